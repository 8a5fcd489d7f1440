// The open-file and colour dialogs: real dialogs answered by steps, checked
// against their flags and buffers, recorded, and failing without a script.
#include <win/commdlg.h>
#include <win/dlgs.h>
#include <win/windows.h>
#include <winp/ui.h>

#include <stderr_capture.h>
#include <ui_test.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using winp::ui::CommonDialogRecord;

// What the dialog showed when it came up, read by a CBT hook.
struct Shown {
  // Set at the first activation of a dialog that look recognises, and from then on look ignores
  // later activations, so a warning box or a returning focus can't overwrite the record. A test
  // that checks a second dialog must assign a fresh Shown first.
  bool seen = false;
  std::vector<std::u16string> types, files;
  std::u16string folder, name;
  int type_sel = -1;
  bool readonly_box = false;
  // 999 lies outside the 0 to 255 range of a colour part, so a box that was never read can't pass
  // for one that showed 0.
  UINT red = 999, green = 999, blue = 999;
  std::u16string custom1, custom16;
  // Starts true, so the check for a disabled owner passes only if the hook really found it
  // disabled.
  bool owner_enabled = true;
};
// A hook procedure gets no pointer of the caller's, so what it reads has to reach the tests
// through a global.
Shown g_shown;
HHOOK g_hook;
HWND g_owner;

// The zeroed buffer makes a control without text yield an empty string. Text beyond 511 characters
// is cut.
std::u16string text_of(HWND dlg, int id) {
  WCHAR buf[512] = {};
  GetDlgItemTextW(dlg, id, buf, 512);
  return buf;
}

// Serves combo boxes and list boxes alike, as the caller passes the matching count, length and
// text messages. A negative count, the error result, gives an empty list.
std::vector<std::u16string> items(HWND c, UINT count_msg, UINT len_msg, UINT text_msg) {
  std::vector<std::u16string> out;
  LRESULT n = SendMessageW(c, count_msg, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    // The length message leaves out the terminator that the text message writes, so one more
    // character is reserved and then dropped: "logo.bmp" reports 8, is read into 9 and trimmed
    // back to 8.
    std::u16string t(size_t(SendMessageW(c, len_msg, WPARAM(i), 0)) + 1, u'\0');
    SendMessageW(c, text_msg, WPARAM(i), reinterpret_cast<LPARAM>(t.data()));
    t.resize(t.size() - 1);
    out.push_back(t);
  }
  return out;
}

// Reads the dialog at the moment it is about to be activated, with its controls already filled.
// The kind is told by a control only that dialog has: cmb1 for files, COLOR_RED for colours. Other
// windows leave seen false, so the wait goes on.
LRESULT CALLBACK look(int code, WPARAM wp, LPARAM lp) {
  if (code == HCBT_ACTIVATE && !g_shown.seen) {
    HWND d = reinterpret_cast<HWND>(wp);
    if (HWND types = GetDlgItem(d, cmb1)) {
      g_shown.seen = true;
      g_shown.types = items(types, CB_GETCOUNT, CB_GETLBTEXTLEN, CB_GETLBTEXT);
      g_shown.type_sel = int(SendMessageW(types, CB_GETCURSEL, 0, 0));
      g_shown.files = items(GetDlgItem(d, lst1), LB_GETCOUNT, LB_GETTEXTLEN, LB_GETTEXT);
      g_shown.folder = text_of(d, stc4);
      g_shown.name = text_of(d, edt1);
      g_shown.readonly_box = GetDlgItem(d, chx1) != nullptr;
    } else if (GetDlgItem(d, COLOR_RED)) {
      g_shown.seen = true;
      g_shown.red = GetDlgItemInt(d, COLOR_RED, nullptr, FALSE);
      g_shown.green = GetDlgItemInt(d, COLOR_GREEN, nullptr, FALSE);
      g_shown.blue = GetDlgItemInt(d, COLOR_BLUE, nullptr, FALSE);
      g_shown.custom1 = text_of(d, COLOR_CUSTOM1);
      g_shown.custom16 = text_of(d, COLOR_CUSTOM1 + 15);
    }
    // Runs for any window activated before the dialog is recorded, but the value that stays is the
    // one taken at the dialog's own activation, because seen blocks this branch afterwards.
    if (g_owner) g_shown.owner_enabled = IsWindowEnabled(g_owner);
  }
  // The result must be passed on: a nonzero return from a CBT hook would prevent the activation.
  return CallNextHookEx(g_hook, code, wp, lp);
}

// Gives each test empty records, a watching hook and a Pictures folder with known files. A test
// queues its answer first and then makes the call, since the call returns only once the dialog has
// ended.
class CommonDialogs : public winp::testing::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    winp::ui::clear_common_dialogs();
    g_shown = Shown{};
    g_owner = nullptr;
    // The hook covers this thread only, which is where the tests make their dialog calls; a
    // procedure in the same process needs no module handle.
    g_hook = SetWindowsHookExW(WH_CBT, look, nullptr, GetCurrentThreadId());
    // Two bitmaps with extensions in different case and one other picture: the *.bmp type has to
    // list back.BMP and leave out photo.jpg.
    write_file(host(u"C:\\Users\\user\\Pictures\\logo.bmp"), "BM");
    write_file(host(u"C:\\Users\\user\\Pictures\\photo.jpg"), "JF");
    write_file(host(u"C:\\Users\\user\\Pictures\\back.BMP"), "BM");
    std::fill(std::begin(file_), std::end(file_), u'\0');
  }
  void TearDown() override {
    UnhookWindowsHookEx(g_hook);
    if (g_owner) DestroyWindow(g_owner);
    winp::ui::clear_common_dialogs();
    UiTest::TearDown();
  }

  // The open-file call the driver's pages make: filter index 1, 520 characters, an initial folder.
  OPENFILENAMEW browse(const char16_t* filter = kBitmaps, DWORD max = 520) {
    OPENFILENAMEW o{};
    o.lStructSize = sizeof o;
    // Copied now, so a test that wants an owner has to create it before calling browse.
    o.hwndOwner = g_owner;
    o.lpstrFilter = filter;
    o.nFilterIndex = 1;
    // Every record shares this one buffer, and browse doesn't clear it: a second call starts from
    // the name the first one left there.
    o.lpstrFile = file_;
    o.nMaxFile = max;
    o.lpstrInitialDir = u"C:\\Users\\user\\Pictures";
    // These four flags add up to 0x2 + 0x4 + 0x800 + 0x40000 = 0x40806, the value expected in
    // dialogs.txt.
    o.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_NOLONGNAMES;
    return o;
  }
  CommonDialogRecord last() {
    auto r = winp::ui::common_dialogs();
    EXPECT_FALSE(r.empty());
    // A gtest ASSERT can't be used in a function that returns a value, so an empty list is
    // reported above and answered with a blank record instead of calling back() on nothing.
    return r.empty() ? CommonDialogRecord{} : r.back();
  }
  std::string dialogs_file() { return read_file(root() + "/windows/dialogs.txt"); }
  // Runs answer steps as the driver plays them.
  static void play(const char* text) {
    // A failed ASSERT leaves only this function; the test that called play carries on.
    std::vector<winp::ui::Step> s;
    std::string err;
    ASSERT_TRUE(winp::ui::parse_steps(text, s, &err)) << err;
    for (auto& step : s) ASSERT_TRUE(winp::ui::run_step(step, &err)) << err;
  }

  // The written NUL at the end and the literal's own terminator together form the empty string
  // that closes the list. It is static because browse uses it as a default argument.
  static constexpr const char16_t* kBitmaps = u"Bitmaps (*.bmp)\0*.bmp\0All files\0*.*\0";
  // Larger than the 520 characters browse announces, which leaves room to notice a write past
  // nMaxFile.
  WCHAR file_[600];
};

TEST_F(CommonDialogs, AnOpenAnswerFillsTheCallersRecord) {
  g_owner = CreateWindowExW(0, u"STATIC", u"owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr, nullptr,
                            nullptr, nullptr);
  play("answer file C:\\Users\\user\\Pictures\\logo.bmp\n");
  OPENFILENAMEW o = browse();
  ASSERT_TRUE(GetOpenFileNameW(&o));
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  EXPECT_EQ(std::u16string(file_), u"C:\\Users\\user\\Pictures\\logo.bmp");
  // "C:\", "Users\", "user\" and "Pictures\" take 3 + 6 + 5 + 9 = 23 characters, so the name
  // starts at 23, its dot is at 27 and the extension starts at 28.
  EXPECT_EQ(o.nFileOffset, 23);
  EXPECT_EQ(o.nFileExtension, 28);
  EXPECT_EQ(o.nFilterIndex, 1u);
  EXPECT_TRUE(IsWindowEnabled(g_owner));

  // The dialog was a real one: the types, the folder and its bitmaps only, owner disabled.
  ASSERT_TRUE(g_shown.seen);
  EXPECT_EQ(g_shown.types, (std::vector<std::u16string>{u"Bitmaps (*.bmp)", u"All files"}));
  // The list box of types counts from 0 while nFilterIndex counts from 1.
  EXPECT_EQ(g_shown.type_sel, 0);
  EXPECT_EQ(g_shown.folder, u"C:\\Users\\user\\Pictures");
  EXPECT_EQ(g_shown.files, (std::vector<std::u16string>{u"back.BMP", u"logo.bmp"}));
  EXPECT_FALSE(g_shown.readonly_box);  // OFN_HIDEREADONLY
  EXPECT_FALSE(g_shown.owner_enabled);

  CommonDialogRecord r = last();
  EXPECT_EQ(r.kind, CommonDialogRecord::open_file);
  EXPECT_EQ(r.owner, g_owner);
  EXPECT_EQ(r.title, u"Open");
  EXPECT_EQ(r.filters, (std::vector<std::u16string>{u"Bitmaps (*.bmp)", u"*.bmp", u"All files", u"*.*"}));
  EXPECT_TRUE(r.scripted);
  EXPECT_TRUE(r.answered);
  // Tab-separated: kind, title, flags, result and outcome. The outcome is 1 here and 0 for calls
  // that returned FALSE, a Cancel included.
  EXPECT_EQ(dialogs_file(), "open\tOpen\t0x00040806\tC:\\Users\\user\\Pictures\\logo.bmp\t1\n");
}

TEST_F(CommonDialogs, AnswersResolveAgainstTheFolderAndTheChosenType) {
  struct Case {
    const char16_t* answer;
    DWORD filter_index;
    const char16_t* initial;  // lpstrFile's content
    const char16_t* want;
    WORD ext;
    // With two types in the list, both 0 and 9 fall outside 1 to 2 and come back as 1.
    DWORD index_after;
  } cases[] = {
      {u"photo.jpg", 2, u"", u"C:\\Users\\user\\Pictures\\photo.jpg", 29, 2},
      {u"..\\notes", 0, u"", u"C:\\Users\\user\\notes", 19, 1},     // no extension: the NUL's offset
      {u"odd.", 9, u"", u"C:\\Users\\user\\Pictures\\odd.", 0, 1},  // index out of range: the first type
      {u"x.bmp", 1, u"C:\\Users\\user\\start.bmp", u"C:\\Users\\user\\x.bmp", 16, 1},  // a folder in lpstrFile wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winp::u16_to_utf8(c.answer));
    // The path from the previous case must go, as a folder in lpstrFile takes precedence over the
    // initial one. The zeros also terminate the name copied in below without its own NUL.
    std::fill(std::begin(file_), std::end(file_), u'\0');
    std::u16string init = c.initial;
    std::copy(init.begin(), init.end(), file_);
    winp::ui::script_file_answer(c.answer);
    OPENFILENAMEW o = browse();
    o.nFilterIndex = c.filter_index;
    g_shown = Shown{};
    ASSERT_TRUE(GetOpenFileNameW(&o));
    EXPECT_EQ(std::u16string(file_), c.want);
    EXPECT_EQ(o.nFileExtension, c.ext);
    EXPECT_EQ(o.nFilterIndex, c.index_after);
  }
}

TEST_F(CommonDialogs, APathTooLongForTheBufferFailsWithTheSizeNeeded) {
  std::u16string path = u"C:\\Users\\user\\Pictures\\logo.bmp";  // 31 characters
  // The path needs 31 characters and a terminator, so 31 is one short and 32 fits exactly.
  for (DWORD max : {31u, 32u}) {
    SCOPED_TRACE(max);
    // The # marks show which characters the call wrote, while the NUL in front makes the initial
    // name empty.
    std::fill(std::begin(file_), std::end(file_), u'#');
    file_[0] = 0;
    winp::ui::script_file_answer(path);
    OPENFILENAMEW o = browse(kBitmaps, max);
    if (max == 31) {
      EXPECT_FALSE(GetOpenFileNameW(&o));
      EXPECT_EQ(CommDlgExtendedError(), DWORD(FNERR_BUFFERTOOSMALL));
      EXPECT_EQ(file_[0], 32);  // the characters needed, terminator included
      EXPECT_EQ(file_[1], u'#');
    } else {
      EXPECT_TRUE(GetOpenFileNameW(&o));
      EXPECT_EQ(CommDlgExtendedError(), 0u);
      EXPECT_EQ(std::u16string(file_), path);
      // The terminator sits at index 31, so index 32 is the first character beyond the announced
      // size.
      EXPECT_EQ(file_[32], u'#');
    }
  }
}

TEST_F(CommonDialogs, AMissingFolderIsRefusedWithAWarningAndTheDialogStays) {
  // The three answers are used in turn: the refused path by the dialog, OK by the warning box, and
  // the good name by the same dialog, which is still open. Hence one record for two file answers.
  play("answer file C:\\No such folder\\a.bmp\nanswer OK\nanswer file logo.bmp\n");
  OPENFILENAMEW o = browse();
  ASSERT_TRUE(GetOpenFileNameW(&o));
  EXPECT_EQ(std::u16string(file_), u"C:\\Users\\user\\Pictures\\logo.bmp");
  auto boxes = winp::ui::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"C:\\No such folder\\a.bmp\nPath does not exist.\nCheck the path and try again.");
  EXPECT_EQ(boxes[0].answer, IDOK);
  EXPECT_EQ(winp::ui::common_dialogs().size(), 1u);

  // Without OFN_PATHMUSTEXIST the same answer is taken as it is.
  winp::ui::script_file_answer(u"C:\\No such folder\\a.bmp");
  o = browse();
  o.Flags &= ~DWORD(OFN_PATHMUSTEXIST);
  EXPECT_TRUE(GetOpenFileNameW(&o));
  EXPECT_EQ(std::u16string(file_), u"C:\\No such folder\\a.bmp");
  // Still the one box from the first call, so the second gave no warning.
  EXPECT_EQ(winp::ui::message_boxes().size(), 1u);
}

TEST_F(CommonDialogs, WithoutAScriptTheDialogFailsNamingItsTitle) {
  OPENFILENAMEW o = browse();
  o.lpstrTitle = u"Choose a picture";
  file_[0] = u'K';
  // Starts TRUE so that the FALSE checked below can only come from the call.
  BOOL ok = TRUE;
  std::string err = winp::testing::capture_stderr([&] { ok = GetOpenFileNameW(&o); });
  EXPECT_FALSE(ok);
  // Zero is also what Cancel leaves, so a caller can't tell the two apart; the record's answered
  // field can.
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  EXPECT_EQ(file_[0], u'K');
  EXPECT_NE(err.find("open-file dialog: Choose a picture"), std::string::npos) << err;
  EXPECT_FALSE(g_shown.seen);  // never shown
  CommonDialogRecord r = last();
  EXPECT_FALSE(r.scripted);
  EXPECT_FALSE(r.answered);

  // A refused answer with nothing after it ends the same way, as does the warning box unanswered.
  winp::ui::script_file_answer(u"C:\\No such folder\\a.bmp");
  o = browse();
  err = winp::testing::capture_stderr([&] { ok = GetOpenFileNameW(&o); });
  EXPECT_FALSE(ok);
  // Here the dialog did come up, because an answer was waiting for it; only the call with no
  // answer at all ends before showing anything.
  EXPECT_TRUE(g_shown.seen);
  EXPECT_FALSE(last().answered);
  EXPECT_NE(err.find("open-file dialog: Open"), std::string::npos) << err;
  ASSERT_EQ(winp::ui::message_boxes().size(), 1u);
  EXPECT_EQ(winp::ui::message_boxes()[0].answer, 0);

  // Cancel is an answer: FALSE, no error, the buffer as it was.
  winp::ui::script_file_answer(u"");
  o = browse();
  EXPECT_FALSE(GetOpenFileNameW(&o));
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  EXPECT_TRUE(last().answered);
  EXPECT_EQ(file_[0], u'K');
  // One line for each of the three calls. The unanswered ones and the cancelled one look the same
  // here, with no path and a 0.
  EXPECT_EQ(dialogs_file(),
            "open\tChoose a picture\t0x00040806\t\t0\n"
            "open\tOpen\t0x00040806\t\t0\n"
            "open\tOpen\t0x00040806\t\t0\n");
}

TEST_F(CommonDialogs, UnattendedRunsPressOpenOnTheInitialName) {
  ::setenv("WINUI_BOXES", "unattended", 1);
  std::u16string init = u"logo.bmp";
  std::copy(init.begin(), init.end(), file_);
  OPENFILENAMEW o = browse();
  EXPECT_TRUE(GetOpenFileNameW(&o));
  EXPECT_EQ(std::u16string(file_), u"C:\\Users\\user\\Pictures\\logo.bmp");
  // The first call left a full path in the buffer, which would be accepted again as the initial
  // name.
  file_[0] = 0;
  o = browse();
  EXPECT_FALSE(GetOpenFileNameW(&o));  // no name: cancelled
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  ::setenv("WINUI_BOXES", "strict", 1);
}

TEST_F(CommonDialogs, RefusesBadRecords) {
  // Each case starts from a fresh record with a single field changed, so the error code belongs to
  // that field.
  OPENFILENAMEW o = browse();
  o.lStructSize = 100;
  EXPECT_FALSE(GetOpenFileNameW(&o));
  EXPECT_EQ(CommDlgExtendedError(), DWORD(CDERR_STRUCTSIZE));
  o = browse();
  o.lStructSize = OPENFILENAME_SIZE_VERSION_400W;  // the older size is taken
  winp::ui::script_file_answer(u"logo.bmp");
  EXPECT_TRUE(GetOpenFileNameW(&o));
  o = browse();
  o.nMaxFile = 0;
  EXPECT_FALSE(GetOpenFileNameW(&o));
  EXPECT_EQ(CommDlgExtendedError(), DWORD(CDERR_INITIALIZATION));
  o = browse();
  o.Flags |= OFN_ENABLEHOOK;
  EXPECT_FALSE(GetOpenFileNameW(&o));
  EXPECT_EQ(CommDlgExtendedError(), DWORD(CDERR_DIALOGFAILURE));
  EXPECT_FALSE(GetOpenFileNameW(nullptr));
}

// The filter list is read in pairs up to its empty string, never past 4096 characters. Each list
// sits in a buffer of exactly its own size, so a read beyond it is a fault under the sanitizer.
TEST_F(CommonDialogs, FilterListsAreReadWithinTheirBounds) {
  // Copies without adding a terminator, so the allocation ends at the list's last character. The
  // lists are built with explicit lengths because a plain literal would stop at its first NUL.
  auto exact = [](std::u16string s) {
    auto p = std::make_unique<char16_t[]>(s.size());
    std::copy(s.begin(), s.end(), p.get());
    return p;
  };
  // 4096 characters of pairs "T\0*.t\0" with no final empty string; the last pair is cut.
  std::u16string endless;
  while (endless.size() + 6 <= 4096) endless += std::u16string(u"T\0*.t\0", 6);
  // Each pair takes 6 characters, so 682 pairs fill 4092 and the loop stops, as another would
  // reach 4098.
  size_t whole = endless.size() / 6;
  // The 4 characters left hold "Cut" and its NUL: a description whose pattern would lie beyond the
  // limit, so it isn't counted.
  endless += std::u16string(u"Cut\0*.c", 4096 - endless.size()).substr(0, 4096 - endless.size());
  ASSERT_EQ(endless.size(), 4096u);
  struct Case {
    std::u16string list;
    size_t pairs;
    const char16_t* first;
  } cases[] = {
      {std::u16string(u"Bitmaps\0*.bmp\0\0", 15), 1, u"Bitmaps"},
      {std::u16string(u"A\0*.a\0B\0*.b;*.c\0\0", 17), 2, u"A"},
      {std::u16string(u"Lonely\0\0", 8), 0, nullptr},  // a description without its pattern ends the list
      {std::u16string(u"\0", 1), 0, nullptr},
      {endless, whole, u"T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs);
    auto buf = exact(c.list);
    winp::ui::script_file_answer(u"");
    OPENFILENAMEW o = browse(buf.get());
    EXPECT_FALSE(GetOpenFileNameW(&o));
    CommonDialogRecord r = last();
    // The record keeps description and pattern as separate strings, two for each pair: 1364 for
    // the endless list.
    ASSERT_EQ(r.filters.size(), 2 * c.pairs);
    if (c.first) {
      EXPECT_EQ(r.filters[0], c.first);
    }
  }
  winp::ui::script_file_answer(u"");
  OPENFILENAMEW o = browse(nullptr);
  EXPECT_FALSE(GetOpenFileNameW(&o));
  EXPECT_TRUE(last().filters.empty());
  EXPECT_TRUE(g_shown.seen);
}

TEST_F(CommonDialogs, AColourAnswerBecomesTheResult) {
  auto custom = std::make_unique<COLORREF[]>(16);  // exactly 16: a read past them is a fault
  for (int i = 0; i < 16; ++i) custom[size_t(i)] = 0xFFFFFF;
  // A last entry unlike the others proves that the sixteenth box shows the sixteenth colour.
  // COLORREF keeps red in the low byte, so the value is 0x030201 although the box reads #010203.
  custom[15] = RGB(1, 2, 3);
  CHOOSECOLORW cc{};
  cc.lStructSize = sizeof cc;
  cc.rgbResult = RGB(10, 20, 30);
  cc.lpCustColors = custom.get();
  cc.Flags = CC_RGBINIT | CC_FULLOPEN;
  play("answer color 255 128 0\n");
  ASSERT_TRUE(ChooseColorW(&cc));
  EXPECT_EQ(cc.rgbResult, RGB(255, 128, 0));
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  ASSERT_TRUE(g_shown.seen);
  EXPECT_EQ(g_shown.red, 10u);  // CC_RGBINIT: the dialog starts from rgbResult
  EXPECT_EQ(g_shown.green, 20u);
  EXPECT_EQ(g_shown.blue, 30u);
  EXPECT_EQ(g_shown.custom1, u"#FFFFFF");
  EXPECT_EQ(g_shown.custom16, u"#010203");
  CommonDialogRecord r = last();
  EXPECT_EQ(r.kind, CommonDialogRecord::choose_color);
  ASSERT_EQ(r.custom.size(), 16u);
  EXPECT_EQ(r.custom[15], RGB(1, 2, 3));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(custom[size_t(i)], i == 15 ? RGB(1, 2, 3) : 0xFFFFFFu);  // only read

  // Without CC_RGBINIT the dialog starts from black; Cancel leaves rgbResult alone.
  g_shown = Shown{};
  // rgbResult still holds 255, 128, 0 from the first call, so a red of 0 below shows that it
  // wasn't used.
  cc.Flags = CC_FULLOPEN;
  // -1 stands for Cancel; a packed colour is never negative.
  winp::ui::script_color_answer(-1);
  EXPECT_FALSE(ChooseColorW(&cc));
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  EXPECT_EQ(cc.rgbResult, RGB(255, 128, 0));
  EXPECT_EQ(g_shown.red, 0u);
  EXPECT_EQ(dialogs_file(), "color\tColor\t0x00000003\t#FF8000\t1\ncolor\tColor\t0x00000002\t\t0\n");
}

TEST_F(CommonDialogs, TheColourDialogFollowsTheSameNoScriptRule) {
  COLORREF custom[16] = {};
  CHOOSECOLORW cc{};
  cc.lStructSize = sizeof cc;
  cc.rgbResult = RGB(9, 9, 9);
  cc.lpCustColors = custom;
  cc.Flags = CC_RGBINIT;
  BOOL ok = TRUE;
  std::string err = winp::testing::capture_stderr([&] { ok = ChooseColorW(&cc); });
  EXPECT_FALSE(ok);
  EXPECT_NE(err.find("colour dialog: Color"), std::string::npos) << err;
  EXPECT_FALSE(last().answered);
  EXPECT_EQ(cc.rgbResult, RGB(9, 9, 9));

  ::setenv("WINUI_BOXES", "unattended", 1);
  cc.rgbResult = RGB(40, 50, 60);
  // No answer is queued here. The checks up to the reset of WINUI_BOXES are EXPECTs, which don't
  // return on failure, so strict mode is restored for later tests in the process.
  EXPECT_TRUE(ChooseColorW(&cc));  // OK on the initial colour
  EXPECT_EQ(cc.rgbResult, RGB(40, 50, 60));
  ::setenv("WINUI_BOXES", "strict", 1);

  cc.lpCustColors = nullptr;
  EXPECT_FALSE(ChooseColorW(&cc));
  EXPECT_EQ(CommDlgExtendedError(), DWORD(CDERR_INITIALIZATION));
  // Each field is put right before the next is spoiled, so one fault at a time decides the error
  // code.
  cc.lpCustColors = custom;
  cc.lStructSize = 64;
  EXPECT_FALSE(ChooseColorW(&cc));
  EXPECT_EQ(CommDlgExtendedError(), DWORD(CDERR_STRUCTSIZE));
  cc.lStructSize = sizeof cc;
  cc.Flags |= CC_ENABLEHOOK;
  EXPECT_FALSE(ChooseColorW(&cc));
  EXPECT_EQ(CommDlgExtendedError(), DWORD(CDERR_DIALOGFAILURE));
}

TEST(CommonDialogSteps, AnswerFormsAreParsedStrictly) {
  struct Case {
    const char* line;
    bool ok;
    int id;
    // A colour travels packed in the step's index: 1 2 3 becomes 1 + 2 * 256 + 3 * 65536 = 197121,
    // and cancel becomes -1. Other answers carry -1 in this table, but it isn't compared for them.
    int index;
    const char16_t* text;
  } cases[] = {
      {"answer file C:\\My Pictures\\a b.bmp", true, winp::ui::kAnswerFile, -1, u"C:\\My Pictures\\a b.bmp"},
      {"answer file cancel", true, winp::ui::kAnswerFile, -1, u""},
      {"answer color 1 2 3", true, winp::ui::kAnswerColor, int(RGB(1, 2, 3)), u""},
      {"answer color cancel", true, winp::ui::kAnswerColor, -1, u""},
      {"answer yes", true, IDYES, -1, u""},
      {"answer file", false, 0, 0, nullptr},
      {"answer color 1 2", false, 0, 0, nullptr},
      {"answer color 1 2 256", false, 0, 0, nullptr},
      {"answer color -1 2 3", false, 0, 0, nullptr},
      {"answer color 1 2 3 4", false, 0, 0, nullptr},
      {"answer color cancel now", false, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<winp::ui::Step> s;
    std::string err;
    ASSERT_EQ(winp::ui::parse_steps(c.line, s, &err), c.ok) << err;
    if (!c.ok) continue;
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].verb, winp::ui::Step::answer);
    EXPECT_EQ(s[0].id, c.id);
    if (c.id == winp::ui::kAnswerColor) {
      EXPECT_EQ(s[0].index, c.index);
    }
    EXPECT_EQ(s[0].text, c.text);
  }
}

}  // namespace
