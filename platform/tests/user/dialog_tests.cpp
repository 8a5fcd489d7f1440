// Dialogs from templates: modal loops, owners, Enter and Esc, Tab order,
// EndDialog at init, nested loops, and the controls' rules.
#include "user_fixture.h"

#include <cstring>
#include <functional>
#include <string>

using winp::testing::UserTest;

namespace {

// Runs dialogs built from templates and checks the dialog manager and the controls against exact
// results, message by message. The dialogs share test_dlgproc, which logs each WM_COMMAND in
// g_notes, then offers the message to the hook g_on, and ends the dialog on OK or Cancel if the
// hook returned zero. Modal tests must do their work inside g_on, because DialogBoxParamW does not
// return until the dialog has ended. Modeless tests create the dialog with modeless() and then
// drive its controls by direct sends or through feed(). Both globals outlive a single test, so the
// fixture resets them.
struct Note {
  int id;
  int code;
};

// The dialog procedure of the tests: records WM_COMMAND and hands the rest to `on`.
std::vector<Note> g_notes;
// Zero from the hook means "not handled" and lets test_dlgproc carry on; any other value is
// returned at once. Most hooks capture test locals by reference.
std::function<INT_PTR(HWND, UINT, WPARAM, LPARAM)> g_on;

INT_PTR CALLBACK test_dlgproc(HWND h, UINT m, WPARAM w, LPARAM l) {
  // Logged before the hook runs, so a command is counted even when the hook handles it.
  if (m == WM_COMMAND) g_notes.push_back(Note{LOWORD(w), HIWORD(w)});
  if (g_on) {
    INT_PTR r = g_on(h, m, w, l);
    if (r) return r;
  }
  // BN_CLICKED is 0, so commands that the dialog manager makes for Enter and Esc pass this test
  // just like real clicks.
  if (m == WM_COMMAND && (LOWORD(w) == IDOK || LOWORD(w) == IDCANCEL) && HIWORD(w) == BN_CLICKED) {
    // The offset tells this path from a bare id or a failure: IDOK (1) gives 101 and IDCANCEL (2)
    // gives 102.
    EndDialog(h, LOWORD(w) + 100);
    return TRUE;
  }
  // TRUE for WM_INITDIALOG asks the dialog manager to set the initial focus itself.
  return m == WM_INITDIALOG;
}

// Posted rather than sent, so that the key passes through the message loop and its dialog keyboard
// handling; a send would go straight to the control's window procedure.
void key(HWND to, WPARAM vk) { PostMessageW(to, WM_KEYDOWN, vk, 0); }

// Keeps the order of arrival, so tests can compare whole sequences; an id with no notes gives an
// empty list.
std::vector<int> codes_of(int id) {
  std::vector<int> v;
  for (auto& n : g_notes)
    if (n.id == id) v.push_back(n.code);
  return v;
}

}  // namespace

class Dialogs : public UserTest {
 protected:
  void SetUp() override {
    UserTest::SetUp();
    g_notes.clear();
    g_on = nullptr;
  }
  void TearDown() override {
    // Must come before the base teardown: the test's locals are gone by now, and a message to a
    // remaining dialog would otherwise call a hook with dangling references.
    g_on = nullptr;
    UserTest::TearDown();
  }
  // A modeless copy of the settings dialog for driving controls directly.
  HWND modeless() {
    HWND d = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(100), nullptr, test_dlgproc, 0);
    // EXPECT, because ASSERT cannot be used in a function that returns a value; on failure the
    // caller gets a null handle.
    EXPECT_NE(d, nullptr);
    // Drops the notifications sent during creation, so that tests can compare exact lists from
    // here on.
    g_notes.clear();
    return d;
  }
  // Feeds a message through the dialog's keyboard handling, as a loop would.
  static void feed(HWND dlg, HWND to, UINT msg, WPARAM w) {
    MSG m{to, msg, w, 0, 0, {}};
    // A nonzero result means the message has already been processed, and dispatching it again
    // would deliver the key twice.
    if (!IsDialogMessageW(dlg, &m)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    MSG more;
    // Drains what the first message caused to be posted, such as a WM_CHAR from TranslateMessage,
    // so the caller sees the final state.
    while (PeekMessageW(&more, nullptr, 0, 0, PM_REMOVE))
      if (!IsDialogMessageW(dlg, &more)) DispatchMessageW(&more);
  }
};

TEST_F(Dialogs, ModalDialogFromATemplateDisablesItsOwnerAndEndsOnEnter) {
  HWND owner = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  bool owner_disabled = false;
  HWND focus_at_init = nullptr;
  std::u16string label;
  RECT edit_rect{};
  g_on = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> INT_PTR {
    if (m == WM_INITDIALOG) {
      owner_disabled = !IsWindowEnabled(owner);
      EXPECT_EQ(l, 42);
      EXPECT_EQ(reinterpret_cast<HWND>(w), GetDlgItem(h, 1001));  // the first tab stop
      WCHAR buf[32];
      // Item ids in a template are 16 bits wide, so the id -1 of a static label is looked up as
      // 65535.
      GetDlgItemTextW(h, -1 & 0xFFFF, buf, 32);
      label = buf;
      GetWindowRect(GetDlgItem(h, 1001), &edit_rect);
      POINT o{0, 0};
      ClientToScreen(h, &o);
      // GetWindowRect answers in screen coordinates; taking off the client origin makes the
      // position comparable with the template's, wherever the dialog was placed.
      OffsetRect(&edit_rect, -o.x, -o.y);
      return TRUE;
    }
    if (m == WM_SHOWWINDOW && w) {
      focus_at_init = GetFocus();
      // The modal loop has not started yet, so the key waits in the queue until it does.
      key(GetFocus(), VK_RETURN);
    }
    return 0;
  };
  INT_PTR r = DialogBoxParamW(nullptr, MAKEINTRESOURCEW(100), owner, test_dlgproc, 42);
  EXPECT_EQ(r, IDOK + 100);
  EXPECT_TRUE(owner_disabled);
  EXPECT_TRUE(IsWindowEnabled(owner));
  EXPECT_EQ(label, u"Label");
  EXPECT_NE(focus_at_init, nullptr);
  // 10,10 100x12 dialog units at 6 x 13 base units.
  EXPECT_EQ(edit_rect.left, 15);
  EXPECT_EQ(edit_rect.top, 16);
  EXPECT_EQ(edit_rect.right - edit_rect.left, 150);
  // Horizontal units scale by 6/4 and vertical ones by 13/8, with fractions dropped: 10 gives 15
  // across and 16 (from 16.25) down, 100 gives 150, and 12 gives 19 (from 19.5).
  EXPECT_EQ(edit_rect.bottom - edit_rect.top, 19);
  EXPECT_EQ(codes_of(IDOK), (std::vector<int>{BN_CLICKED}));
  EXPECT_EQ(FindWindowW(u"#32770", u"Settings"), nullptr);  // destroyed
}

TEST_F(Dialogs, EscapeAndCloseGiveCancel) {
  struct Case {
    const char* what;
    // Runs during WM_INITDIALOG, so each action posts its message for the loop to come instead of
    // acting at once.
    std::function<void(HWND)> act;
  } cases[] = {
      {"Esc", [](HWND h) { key(GetFocus() ? GetFocus() : h, VK_ESCAPE); }},
      {"WM_CLOSE", [](HWND h) { PostMessageW(h, WM_CLOSE, 0, 0); }},
      {"Cancel clicked", [](HWND h) { PostMessageW(GetDlgItem(h, IDCANCEL), BM_CLICK, 0, 0); }},
  };
  for (auto& c : cases) {
    g_notes.clear();
    // Holds a reference to this round's case, so it is replaced on each pass.
    g_on = [&](HWND h, UINT m, WPARAM, LPARAM) -> INT_PTR {
      if (m == WM_INITDIALOG) c.act(h);
      return 0;
    };
    EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(100), nullptr, test_dlgproc, 0), IDCANCEL + 100) << c.what;
    EXPECT_EQ(codes_of(IDCANCEL), (std::vector<int>{BN_CLICKED})) << c.what;
  }
}

TEST_F(Dialogs, EndDialogAtInitNeverShowsTheDialog) {
  bool shown = false;
  g_on = [&](HWND h, UINT m, WPARAM w, LPARAM) -> INT_PTR {
    // The hook still returns zero here, so initialisation finishes normally with the result 9
    // already set.
    if (m == WM_INITDIALOG) EndDialog(h, 9);
    if (m == WM_SHOWWINDOW && w) shown = true;
    return 0;
  };
  HWND owner = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(100), owner, test_dlgproc, 0), 9);
  EXPECT_FALSE(shown);
  EXPECT_TRUE(IsWindowEnabled(owner));
}

TEST_F(Dialogs, NestedModalLoopsDisableEachOwnerInTurn) {
  HWND owner = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  HWND outer = nullptr;
  bool outer_disabled_inside = false, owner_disabled_inside = false, outer_enabled_after = false;
  g_on = [&](HWND h, UINT m, WPARAM, LPARAM) -> INT_PTR {
    // A null `outer` marks the first WM_INITDIALOG as the outer dialog's; the same hook later
    // serves the inner one, which takes the next branch.
    if (m == WM_INITDIALOG && !outer) {
      outer = h;
      // Delays the inner dialog until the outer one is inside its own modal loop, rather than
      // still initialising.
      PostMessageW(h, WM_USER + 50, 0, 0);
    } else if (m == WM_INITDIALOG) {
      outer_disabled_inside = !IsWindowEnabled(outer);
      owner_disabled_inside = !IsWindowEnabled(owner);
      key(GetDlgItem(h, IDOK), VK_RETURN);
    } else if (m == WM_USER + 50) {
      // Blocks inside the outer dialog's message handler while the inner loop runs, and the hook
      // is entered again for the inner dialog's messages.
      INT_PTR inner = DialogBoxParamW(nullptr, MAKEINTRESOURCEW(101), h, test_dlgproc, 0);
      outer_enabled_after = IsWindowEnabled(h);
      EndDialog(h, inner + 1000);
      return TRUE;
    }
    return 0;
  };
  // The inner dialog ends with 1 + 100 = 101, and the outer one adds 1000 to pass it on, giving
  // 1101.
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(100), owner, test_dlgproc, 0), IDOK + 100 + 1000);
  EXPECT_TRUE(outer_disabled_inside);
  EXPECT_TRUE(owner_disabled_inside);
  EXPECT_TRUE(outer_enabled_after);
  EXPECT_TRUE(IsWindowEnabled(owner));
}

TEST_F(Dialogs, FailuresReturnMinusOneAndFreeTheOwner) {
  HWND owner = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(102), owner, test_dlgproc, 0), -1);  // unknown control class
  EXPECT_TRUE(IsWindowEnabled(owner));
  // No template has this id: the modal call reports that as -1, the modeless one as a null handle.
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(555), owner, test_dlgproc, 0), -1);
  EXPECT_EQ(CreateDialogParamW(nullptr, MAKEINTRESOURCEW(555), owner, test_dlgproc, 0), nullptr);
  // A template cut short or with a bad class ordinal is refused.
  struct {
    DLGTEMPLATE t;
    WORD menu, cls, caption;  // the item follows at 24, already aligned
    DLGITEMTEMPLATE item;
    WORD ord_marker, ord, text, extra;
  } bad{};
  // An item must start on a DWORD boundary. The 18-byte header and three empty WORD fields come to
  // 24, so no padding is needed; a changed layout would make the reader see other fields.
  static_assert(offsetof(decltype(bad), item) == 24);
  bad.t.style = WS_POPUP;
  bad.t.cdit = 1;
  bad.ord_marker = 0xFFFF;
  // The predefined control ordinals run from 0x80 to 0x85, so this one names no class.
  bad.ord = 0x99;
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &bad.t, owner, test_dlgproc, 0), -1);
  EXPECT_TRUE(IsWindowEnabled(owner));
}

// A template whose own class is not one made for dialogs is refused, as its dialog procedure would
// never hear a message and a modal loop would wait for ever; a private dialog class works.
TEST_F(Dialogs, OnlyAClassMadeForDialogsCanBeTheDialogsOwn) {
  // A dialog template with no items whose class field is `cls` (an 0xFFFF ordinal or a name).
  auto make_template = [](std::vector<WORD> cls) {
    // The fixed header is 18 bytes, or 9 WORDs, and the variable fields follow it without a gap.
    std::vector<WORD> w(sizeof(DLGTEMPLATE) / 2, 0);
    DLGTEMPLATE t{};
    t.style = WS_POPUP;
    t.cx = 100;
    t.cy = 50;
    std::memcpy(w.data(), &t, sizeof t);
    w.push_back(0);  // no menu
    w.insert(w.end(), cls.begin(), cls.end());
    w.push_back(0);  // no caption
    return w;
  };
  auto name = [](const char16_t* s) {
    std::vector<WORD> v(s, s + std::char_traits<char16_t>::length(s));
    // A class name in a template ends with a NUL, while the 0xFFFF ordinal form has no terminator.
    v.push_back(0);
    return v;
  };
  WNDCLASSW plain{};
  plain.lpfnWndProc = DefWindowProcW;
  plain.lpszClassName = u"NotADialogClass";
  const ATOM plain_atom = RegisterClassW(&plain);
  ASSERT_NE(plain_atom, 0);
  WNDCLASSW own{};
  own.lpfnWndProc = DefDlgProcW;
  // The dialog manager keeps its own per-window state in these extra bytes, so a private dialog
  // class has to reserve them.
  own.cbWndExtra = DLGWINDOWEXTRA;
  own.lpszClassName = u"PrivateDialogClass";
  ASSERT_NE(RegisterClassW(&own), 0);

  HWND owner = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  g_on = [](HWND h, UINT m, WPARAM, LPARAM) -> INT_PTR {
    // Ends working dialogs without any input, and 7 cannot be confused with the failure value -1.
    if (m == WM_INITDIALOG) EndDialog(h, 7);
    return 0;
  };
  struct Case {
    const char* label;
    std::vector<WORD> cls;
    bool works;
  } cases[] = {
      {"button by ordinal", {0xFFFF, 0x80}, false},
      {"static by name", name(u"Static"), false},
      {"no such class", name(u"NoSuchClass"), false},
      {"a plain class by its atom", {0xFFFF, plain_atom}, false},
      {"a plain class by name", name(u"NotADialogClass"), false},
      {"a private dialog class", name(u"PrivateDialogClass"), true},
      {"the dialog class", name(u"#32770"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<WORD> w = make_template(c.cls);
    // A template must be DWORD aligned, which a vector of WORDs does not promise. The size rounds
    // up: an ordinal case has 13 WORDs and needs 7 DWORDs.
    std::vector<DWORD> aligned((w.size() + 1) / 2);
    std::memcpy(aligned.data(), w.data(), w.size() * 2);
    auto* t = reinterpret_cast<const DLGTEMPLATE*>(aligned.data());
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, t, owner, test_dlgproc, 0), c.works ? 7 : -1);
    EXPECT_TRUE(IsWindowEnabled(owner));
    HWND d = CreateDialogIndirectParamW(nullptr, t, owner, test_dlgproc, 0);
    EXPECT_EQ(d != nullptr, c.works);
    if (!c.works) {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_CANNOT_FIND_WND_CLASS));
    }
    // EndDialog at init does not destroy a modeless dialog, so the handle is still valid and has
    // to be released here.
    if (d) DestroyWindow(d);
  }
  UnregisterClassW(u"NotADialogClass", nullptr);
  UnregisterClassW(u"PrivateDialogClass", nullptr);
}

TEST_F(Dialogs, TabWalksTheVisibleEnabledTabStopsInOrder) {
  HWND d = modeless();
  std::vector<int> order;
  HWND f = GetDlgItem(d, 1001);
  SetFocus(f);
  // Seven steps, one for each stop, so the last one also proves that the walk wraps round to its
  // start.
  for (int i = 0; i < 7; ++i) {
    feed(d, GetFocus(), WM_KEYDOWN, VK_TAB);
    order.push_back(GetDlgCtrlID(GetFocus()));
  }
  // 1006 and 1007 are no tab stops, 1008 is hidden.
  EXPECT_EQ(order, (std::vector<int>{1002, 1003, 1004, 1005, 1, 2, 1001}));
  EnableWindow(GetDlgItem(d, 1002), FALSE);
  EXPECT_EQ(GetNextDlgTabItem(d, GetDlgItem(d, 1001), FALSE), GetDlgItem(d, 1003));
  // The disabled 1002 is skipped backwards as well as forwards; these calls just look up a control
  // and leave the focus alone.
  EXPECT_EQ(GetNextDlgTabItem(d, GetDlgItem(d, 1003), TRUE), GetDlgItem(d, 1001));
  // Tabbing into an edit selects its text.
  DWORD a = 9, b = 9;
  SendDlgItemMessageW(d, 1001, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 3u);
  // Enter on a focused push button presses that one, not the default.
  SetFocus(GetDlgItem(d, 2));
  g_notes.clear();
  g_on = [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return 0; };
  feed(d, GetFocus(), WM_KEYDOWN, VK_RETURN);
  EXPECT_EQ(codes_of(2), (std::vector<int>{BN_CLICKED}));
  EXPECT_TRUE(codes_of(1).empty());
  DestroyWindow(d);
}

TEST_F(Dialogs, CheckBoxesAndRadioButtonsFollowTheirKind) {
  HWND d = modeless();
  struct Case {
    int click;
    std::vector<int> checked;  // ids 1003..1007 that are checked afterwards
  } cases[] = {
      {1003, {1003}},              // an auto check box marks itself
      {1003, {}},                  // and unmarks
      {1004, {}},                  // a plain one never changes its own mark
      {1005, {1005}},              // auto radio
      {1006, {1006}},              // the other one of the group clears the first
      {1007, {1006}},              // a plain radio in its own group does nothing
  };
  // The order matters: marks carry over from one case to the next, which is why the second click
  // on 1003 clears it and 1006 is still marked in the last case.
  for (auto& c : cases) {
    g_notes.clear();
    SendDlgItemMessageW(d, c.click, BM_CLICK, 0, 0);
    std::vector<int> got;
    for (int id = 1003; id <= 1007; ++id)
      if (IsDlgButtonChecked(d, id) == BST_CHECKED) got.push_back(id);
    EXPECT_EQ(got, c.checked) << c.click;
    // The parent hears of the click even where the mark does not change.
    EXPECT_EQ(codes_of(c.click), (std::vector<int>{BN_CLICKED})) << c.click;
  }
  CheckDlgButton(d, 1004, BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(d, 1004), UINT(BST_CHECKED));
  // Unmarks the range 1005 to 1006 before marking 1005, so the mark left on 1006 by the cases
  // moves over.
  CheckRadioButton(d, 1005, 1006, 1005);
  EXPECT_EQ(IsDlgButtonChecked(d, 1005), UINT(BST_CHECKED));
  EXPECT_EQ(IsDlgButtonChecked(d, 1006), UINT(BST_UNCHECKED));
  // Push buttons have no mark; a disabled button is not clicked.
  CheckDlgButton(d, IDOK, BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(d, IDOK), 0u);
  EnableWindow(GetDlgItem(d, 1003), FALSE);
  g_notes.clear();
  SendDlgItemMessageW(d, 1003, BM_CLICK, 0, 0);
  EXPECT_TRUE(g_notes.empty());
  // A click by mouse: down then up inside.
  HWND box = GetDlgItem(d, 1004);
  SendMessageW(box, WM_LBUTTONDOWN, 0, MAKELPARAM(2, 2));
  SendMessageW(box, WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
  // The log was just found empty, so this single entry comes from the mouse: the press alone
  // notifies nothing.
  EXPECT_EQ(codes_of(1004), (std::vector<int>{BN_CLICKED}));
  EXPECT_EQ(GetFocus(), box);
  DestroyWindow(d);
}

TEST_F(Dialogs, EditRules) {
  HWND d = modeless();
  HWND e = GetDlgItem(d, 1001);
  auto text = [&] {
    WCHAR buf[64];
    GetWindowTextW(e, buf, 64);
    return std::u16string(buf);
  };
  auto type = [&](const char16_t* s) {
    for (; *s; ++s) SendMessageW(e, WM_CHAR, *s, 0);
  };
  // WM_SETTEXT tells the parent too, and is not bound by the limit.
  SendMessageW(e, EM_LIMITTEXT, 4, 0);
  SetWindowTextW(e, u"longer than four");
  EXPECT_EQ(codes_of(1001), (std::vector<int>{EN_UPDATE, EN_CHANGE}));
  EXPECT_EQ(text(), u"longer than four");
  // Replacing the whole text discards the undo state.
  EXPECT_FALSE(SendMessageW(e, EM_CANUNDO, 0, 0));
  SetWindowTextW(e, u"ab");
  // Puts the caret after "ab", so the typed characters are appended.
  SendMessageW(e, EM_SETSEL, 2, 2);
  g_notes.clear();
  type(u"cde");  // the limit refuses the third
  EXPECT_EQ(text(), u"abcd");
  // Each accepted character gives an update and change pair; the refused "e" gives EN_MAXTEXT
  // alone.
  EXPECT_EQ(codes_of(1001), (std::vector<int>{EN_UPDATE, EN_CHANGE, EN_UPDATE, EN_CHANGE, EN_MAXTEXT}));
  // One level of undo, and undoing again redoes.
  ASSERT_TRUE(SendMessageW(e, EM_UNDO, 0, 0));
  EXPECT_EQ(text(), u"abc");
  SendMessageW(e, EM_UNDO, 0, 0);
  EXPECT_EQ(text(), u"abcd");
  // Selection: the start may come after the end; -1 runs to the end.
  SendMessageW(e, EM_SETSEL, 3, 1);
  DWORD a, b;
  LRESULT both = SendMessageW(e, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 3u);
  // The same range comes back packed in the result, start in the low word and end in the high
  // word.
  EXPECT_EQ(both, MAKELONG(1, 3));
  type(u"X");
  // The selection 1 to 3 covers "bc" of "abcd", and the typed character replaces it.
  EXPECT_EQ(text(), u"aXd");
  SendMessageW(e, EM_SETSEL, 1, -1);
  SendMessageW(e, WM_CHAR, VK_BACK, 0);
  // With a selection, backspace deletes the selected "Xd" and not one character more.
  EXPECT_EQ(text(), u"a");

  HWND n = GetDlgItem(d, 1002);  // ES_NUMBER
  for (const char16_t* s = u"1a2-3"; *s; ++s) SendMessageW(n, WM_CHAR, *s, 0);
  WCHAR buf[16];
  GetWindowTextW(n, buf, 16);
  EXPECT_EQ(std::u16string(buf), u"123");
  BOOL ok;
  EXPECT_EQ(GetDlgItemInt(d, 1002, &ok, FALSE), 123u);
  EXPECT_TRUE(ok);
  SendMessageW(n, EM_SETREADONLY, TRUE, 0);
  SendMessageW(n, WM_CHAR, u'4', 0);
  EXPECT_EQ(GetDlgItemInt(d, 1002, &ok, FALSE), 123u);

  SetFocus(n);
  // Cleared once the focus is on the other edit, so just one gain and one loss for 1001 are
  // counted.
  g_notes.clear();
  SetFocus(e);
  SetFocus(n);
  EXPECT_EQ(codes_of(1001), (std::vector<int>{EN_SETFOCUS, EN_KILLFOCUS}));
  DestroyWindow(d);
}

TEST_F(Dialogs, DialogItemNumbers) {
  HWND d = modeless();
  struct Case {
    const char16_t* text;
    BOOL is_signed;
    UINT value;
    BOOL ok;
  } cases[] = {
      {u"42", FALSE, 42, TRUE},          {u" 7 ", FALSE, 7, TRUE},    {u"-5", TRUE, UINT(-5), TRUE},
      {u"-5", FALSE, 0, FALSE},          {u"12x", FALSE, 0, FALSE},   {u"", FALSE, 0, FALSE},
      {u"4294967295", FALSE, 0xFFFFFFFFu, TRUE}, {u"4294967296", FALSE, 0, FALSE},
      {u"2147483648", TRUE, 0, FALSE},   {u"-2147483648", TRUE, 0x80000000u, TRUE},
  };
  // The whole text must be a number, with blanks allowed around it, and must fit the chosen type:
  // 4294967295 passes unsigned but one more fails, and 2147483648 fails signed while its negative
  // passes as 0x80000000. Failure gives 0, so `ok` is what tells it from a real zero.
  for (auto& c : cases) {
    SetDlgItemTextW(d, 1001, c.text);
    // Neither TRUE nor FALSE, so a call that leaves the flag unwritten is noticed.
    BOOL ok = 2;
    EXPECT_EQ(GetDlgItemInt(d, 1001, &ok, c.is_signed), c.value) << std::string(c.text, c.text + 3);
    EXPECT_EQ(ok, c.ok);
  }
  // The signed flag decides the text: the same bits read as unsigned would be 4294967284.
  SetDlgItemInt(d, 1001, UINT(-12), TRUE);
  WCHAR buf[16];
  GetDlgItemTextW(d, 1001, buf, 16);
  EXPECT_EQ(std::u16string(buf), u"-12");
  DestroyWindow(d);
}

TEST_F(Dialogs, TheDialogClassCanBeCopied) {
  WNDCLASSW wc{};
  ASSERT_TRUE(GetClassInfoW(nullptr, u"#32770", &wc));
  EXPECT_EQ(wc.cbWndExtra, DLGWINDOWEXTRA);
  EXPECT_NE(wc.lpfnWndProc, nullptr);
  // Modeless dialogs report their result only through EndDialog's hiding.
  HWND d = modeless();
  EXPECT_TRUE(IsWindowVisible(d));
  EndDialog(d, 3);
  EXPECT_FALSE(IsWindowVisible(d));
  // EndDialog hides a modeless dialog but leaves the window alive, so its owner must still call
  // DestroyWindow.
  EXPECT_TRUE(IsWindow(d));
  RECT r{0, 0, 4, 8};
  ASSERT_TRUE(MapDialogRect(d, &r));
  // 4 by 8 dialog units make exactly one base unit each way: 4 x 6 / 4 = 6 and 8 x 13 / 8 = 13.
  EXPECT_EQ(r.right, 6);
  EXPECT_EQ(r.bottom, 13);
  DestroyWindow(d);
  // The conversion depends on the dialog's own font, so a destroyed handle makes it fail.
  EXPECT_FALSE(MapDialogRect(d, &r));
}
