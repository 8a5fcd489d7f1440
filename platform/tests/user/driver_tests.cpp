// The test driver: the step language, steps played at the idle points of
// modal loops on the layer's controls, the failures (a missing target, a
// modal loop left with no step), and steps reaching a program started as a
// process of its own through the root.
#include <ui_test.h>
#include <win/commctrl.h>
#include <win/windows.h>
#include <winp/base.h>
#include <winp/ui.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using winp::testing::UiTest;
using winp::ui::Step;

namespace {

// One WM_COMMAND as dlgproc received it: the control or button id from the low word of wParam, the
// notification code from the high word. Notes stay in arrival order, which the order checks on
// notification codes rely on.
struct Note {
  int id;
  int code;
};
std::vector<Note> g_notes;
// Hooks into dlgproc: g_init runs inside WM_INITDIALOG, g_at_ok when IDOK or IDCANCEL arrives,
// before the dialog is ended. Tests hand in lambdas that capture their locals by reference, so a
// hook must not outlive the test that set it.
std::function<void(HWND)> g_init, g_at_ok;

INT_PTR CALLBACK dlgproc(HWND h, UINT m, WPARAM w, LPARAM) {
  if (m == WM_INITDIALOG) {
    if (g_init) g_init(h);
    // TRUE lets the dialog manager place the initial focus itself; the typing and Tab steps count
    // on the first edit having it.
    return TRUE;
  }
  if (m == WM_COMMAND) {
    // Recorded before the closing branch, so the command that ends the dialog is noted too.
    g_notes.push_back(Note{LOWORD(w), HIWORD(w)});
    if (LOWORD(w) == IDOK || LOWORD(w) == IDCANCEL) {
      // The hook has to run here: after EndDialog the modal loop unwinds and the controls are
      // destroyed, so their state could not be read once run() returns.
      if (g_at_ok) g_at_ok(h);
      // The added 100 tells a close that came through this procedure from a loop that ended by
      // itself: Cancel handled here gives 2 + 100 = 102, while a loop given up for want of steps
      // returns a bare IDCANCEL, 2.
      EndDialog(h, LOWORD(w) + 100);
      return TRUE;
    }
  }
  return FALSE;
}

// The notifications of a control, focus changes left out.
std::vector<int> codes_of(int id, std::vector<int> skip = {}) {
  std::vector<int> v;
  for (auto& n : g_notes)
    if (n.id == id && std::find(skip.begin(), skip.end(), n.code) == skip.end()) v.push_back(n.code);
  return v;
}

// Reads at most 63 characters plus the terminator; longer text is cut. The string is built from
// the returned length, so a missing control or an empty one gives an empty string.
std::u16string item_text(HWND dlg, int id) {
  WCHAR t[64];
  UINT n = GetDlgItemTextW(dlg, id, t, 64);
  return std::u16string(reinterpret_cast<char16_t*>(t), n);
}

class Driver : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The notes are global and would otherwise carry over from the test before.
    g_notes.clear();
    g_init = g_at_ok = nullptr;
  }
  void TearDown() override {
    // Drops the lambdas that still refer to locals of the finished test body.
    g_init = g_at_ok = nullptr;
    UiTest::TearDown();
  }
  // Blocks until the dialog ends, so a test must queue its steps and set its hooks before calling
  // this. The result is the value given to EndDialog, or the one the modal loop ended with.
  static INT_PTR run(int tmpl) { return DialogBoxParamW(nullptr, MAKEINTRESOURCEW(tmpl), nullptr, dlgproc, 0); }
};

TEST_F(Driver, TheParserReadsEachStepAndNamesTheLineOfAFault) {
  std::vector<Step> s;
  std::string err;
  ASSERT_TRUE(winp::ui::parse_steps("# a comment\n\ntype 1001 two words \r\nclick 7\nselect 2001 beta\n"
                                    "select 2003 #2\ncheck 1003 on\ncheck 1004 off\nactivate 1\nok\ncancel\n"
                                    "answer no\nwait 250",
                                    s, &err))
      << err;
  ASSERT_EQ(s.size(), 11u);
  EXPECT_EQ(s[0].verb, Step::type);
  EXPECT_EQ(s[0].id, 1001);
  EXPECT_EQ(s[0].text, u"two words ");  // the rest of the line as typed
  EXPECT_EQ(s[0].line, 3);
  EXPECT_EQ(s[1].verb, Step::click);
  EXPECT_EQ(s[2].text, u"beta");
  // An index of -1 marks an item named by its text; "#2" on the next select fills the index
  // instead.
  EXPECT_EQ(s[2].index, -1);
  EXPECT_EQ(s[3].index, 2);
  EXPECT_TRUE(s[4].on);
  EXPECT_FALSE(s[5].on);
  EXPECT_EQ(s[6].verb, Step::activate);
  EXPECT_EQ(s[6].id, 1);
  EXPECT_EQ(s[7].verb, Step::ok);
  EXPECT_EQ(s[8].verb, Step::cancel);
  // Steps without a control reuse the id field: an answer keeps the button's id there, a wait its
  // milliseconds.
  EXPECT_EQ(s[9].id, IDNO);
  EXPECT_EQ(s[10].id, 250);

  // A faulty script and the exact message it must give, including the line number and the
  // offending word.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"ok\nfly 3", "line 2: unknown step 'fly'"},
      {"click", "line 1: 'click' needs a number, not ''"},
      {"click x1", "line 1: 'click' needs a number, not 'x1'"},
      {"click 70000", "line 1: 'click' needs a number, not '70000'"},
      {"wait -5", "line 1: 'wait' needs a number, not '-5'"},
      {"click 1 2", "line 1: trailing words"},
      {"ok now", "line 1: trailing words"},
      {"type 5", "line 1: 'type' needs text"},
      {"select 5", "line 1: 'select' needs an item"},
      {"select 5 #x", "line 1: bad index"},
      {"check 5 maybe", "line 1: 'check' takes on or off"},
      {"answer later", "line 1: unknown answer"},
      {"type 5 \xff\xfe", "line 1: text is not UTF-8"},
      {"click 99999999999999", "line 1: 'click' needs a number, not '99999999999999'"},
  };
  for (auto& b : bad) {
    std::vector<Step> out;
    // Cleared so that a message left by the previous case cannot pass for this one.
    err.clear();
    EXPECT_FALSE(winp::ui::parse_steps(b.text, out, &err)) << b.text;
    EXPECT_EQ(err, b.error) << b.text;
    // A fault discards the steps read before it as well: in "ok\nfly 3" the first line is valid,
    // yet nothing may come out.
    EXPECT_TRUE(out.empty()) << b.text;
  }
}

TEST_F(Driver, StepsTypeClickAndCheckInAModalDialog) {
  std::u16string edit;
  UINT auto_box = 0, plain_box = 0, radio = 0;
  // The states are copied out while the dialog still exists; the checks below run after it is
  // gone.
  g_at_ok = [&](HWND h) {
    edit = item_text(h, 1001);
    auto_box = IsDlgButtonChecked(h, 1003);
    plain_box = IsDlgButtonChecked(h, 1004);
    radio = IsDlgButtonChecked(h, 1006);
  };
  steps("type 1001 xy\ncheck 1003 on\ncheck 1003 on\ncheck 1004 on\nclick 1006\nok\n");
  EXPECT_EQ(run(100), IDOK + 100);
  // The dialog gave the first edit the focus with its text selected: typing replaces it.
  EXPECT_EQ(edit, u"xy");
  EXPECT_EQ(auto_box, UINT(BST_CHECKED));
  // A plain check box is only told about the click; nobody set its mark.
  EXPECT_EQ(plain_box, UINT(BST_UNCHECKED));
  // Exactly one click was reported, although the box stayed unchecked.
  EXPECT_EQ(codes_of(1004), std::vector<int>{BN_CLICKED});
  // The second "check on" found the box checked and left it alone.
  EXPECT_EQ(codes_of(1003), std::vector<int>{BN_CLICKED});
  EXPECT_EQ(radio, UINT(BST_CHECKED));
  // With no step left over, "ok" was the last one played and none was skipped by the dialog
  // closing early.
  EXPECT_EQ(winp::ui::steps_left(), 0u);
}

TEST_F(Driver, SelectByTextAndIndexGivesAMouseSelectionsNotifications) {
  // -2 is neither an item index nor CB_ERR (-1), so a hook that never ran cannot look like an
  // empty selection.
  int combo_sel = -2, list_sel = -2;
  g_init = [](HWND h) {
    // The items are added in alphabetical order, so "gamma" has index 2 whether or not the combo
    // sorts.
    for (const char16_t* s : {u"alpha", u"beta", u"gamma"}) {
      SendDlgItemMessageW(h, 2001, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
      SendDlgItemMessageW(h, 2003, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    }
  };
  g_at_ok = [&](HWND h) {
    combo_sel = int(SendDlgItemMessageW(h, 2001, CB_GETCURSEL, 0, 0));
    list_sel = int(SendDlgItemMessageW(h, 2003, LB_GETCURSEL, 0, 0));
  };
  // Cancel ends the dialog through the same branch of dlgproc as OK, so g_at_ok still reads both
  // selections.
  steps("select 2001 gamma\nselect 2003 #1\ncancel\n");
  EXPECT_EQ(run(103), IDCANCEL + 100);
  EXPECT_EQ(combo_sel, 2);
  EXPECT_EQ(list_sel, 1);
  // Focus codes are left out because they depend on where the focus was before; what remains is
  // the order of a drop-down opened, picked from and closed.
  EXPECT_EQ(codes_of(2001, {CBN_SETFOCUS, CBN_KILLFOCUS}), (std::vector<int>{CBN_DROPDOWN, CBN_SELCHANGE, CBN_SELENDOK, CBN_CLOSEUP}));
  EXPECT_EQ(codes_of(2003, {LBN_SETFOCUS, LBN_KILLFOCUS}), std::vector<int>{LBN_SELCHANGE});
}

std::u16string g_applied_name;
// 99 is no button state (those are 0, 1 and 2), so it shows that the second page was never
// applied.
UINT g_applied_fast = 99;

// Serves both pages of the sheet. It tells them apart by the controls they hold: 1101 exists on
// the first page, 1111 on the second.
INT_PTR CALLBACK page_proc(HWND h, UINT m, WPARAM, LPARAM l) {
  if (m == WM_INITDIALOG) return TRUE;
  // The sheet notifies each page that has been created, so a single OK collects the values of both
  // pages once "activate 1" has brought up the second.
  if (m == WM_NOTIFY && reinterpret_cast<NMHDR*>(l)->code == UINT(PSN_APPLY)) {
    if (GetDlgItem(h, 1101)) g_applied_name = item_text(h, 1101);
    if (GetDlgItem(h, 1111)) g_applied_fast = IsDlgButtonChecked(h, 1111);
    // A dialog procedure cannot return a notification's result directly: the value goes into
    // DWLP_MSGRESULT and TRUE says that it was handled.
    SetWindowLongPtrW(h, DWLP_MSGRESULT, PSNRET_NOERROR);
    return TRUE;
  }
  return FALSE;
}

TEST_F(Driver, StepsReachTheShownPageOfAPropertySheetAndItsTabs) {
  g_applied_name.clear();
  g_applied_fast = 99;
  PROPSHEETPAGEW psp[2]{};
  HPROPSHEETPAGE pages[2];
  for (int i = 0; i < 2; ++i) {
    psp[i].dwSize = sizeof psp[i];
    // The templates are numbered in sequence: 110 for page 0 and 111 for page 1.
    psp[i].pszTemplate = MAKEINTRESOURCEW(110 + i);
    psp[i].pfnDlgProc = page_proc;
    pages[i] = CreatePropertySheetPageW(&psp[i]);
    ASSERT_NE(pages[i], nullptr);
  }
  PROPSHEETHEADERW hdr{};
  hdr.dwSize = sizeof hdr;
  hdr.pszCaption = u"Sheet";
  hdr.nPages = 2;
  // With dwFlags left at zero the sheet reads this member as page handles, not as an array of
  // PROPSHEETPAGEW, and starts on page 0.
  hdr.phpage = pages;
  // Two of the six steps fail on purpose: "apply" before anything has changed, and "activate 5" in
  // a sheet of two pages. The steps after each must still play, or the sheet would not be closed
  // by "ok".
  steps("apply\ntype 1101 hi\nactivate 1\ncheck 1111 on\nactivate 5\nok\n");
  expect_failures();
  EXPECT_GT(PropertySheetW(&hdr), 0);
  EXPECT_EQ(g_applied_name, u"hi");
  EXPECT_EQ(g_applied_fast, UINT(BST_CHECKED));
  ASSERT_EQ(failures().size(), 2u);
  // Nothing changed yet: Apply is disabled.
  EXPECT_EQ(failures()[0], "line 1: the Apply button is disabled in \"Sheet\"");
  // Finding the text at position 0 makes this a prefix check; the window title after the quote is
  // left open.
  EXPECT_EQ(failures()[1].rfind("line 5: no page 5 in \"", 0), 0u) << failures()[1];
}

TEST_F(Driver, AnAnswerStepPlaysTheNextMessageBox) {
  int box = 0;
  // The box opens inside the handling of the "ok" step and runs a modal loop of its own while the
  // dialog waits beneath it.
  g_at_ok = [&](HWND h) { box = MessageBoxW(h, u"Really?", u"Ask", MB_YESNO); };
  // The answer stands before "ok" because "ok" raises the box: the answer must already be known
  // when the box opens, and it must not be spent on the dialog itself.
  steps("answer no\nok\n");
  EXPECT_EQ(run(101), IDOK + 100);
  EXPECT_EQ(box, IDNO);
  auto rec = winp::ui::message_boxes();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].text, u"Really?");
  EXPECT_EQ(rec[0].answer, IDNO);
}

TEST_F(Driver, AStepWithoutTargetAndAnIdleModalLoopFailNamingTheWindow) {
  expect_failures();
  // At a thousandfold clock the 30 s of layer time pass in roughly 30 ms of real time.
  speed_up_clock(1000);
  steps("click 4242\nselect 1003 x\n");
  uint64_t t0 = winp::clock_ms();
  // The steps fail, then nothing is left to play: the loop ends with IDCANCEL
  // after 30 s of layer time instead of hanging.
  EXPECT_EQ(run(100), IDCANCEL);
  EXPECT_GE(winp::clock_ms() - t0, 30000u);
  auto f = failures();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "line 1: no control 4242 of \"Settings\"");
  EXPECT_EQ(f[1], "line 2: control 1003 of \"Settings\" is no combo or list box");
  EXPECT_EQ(f[2], "a modal loop waited 30 s with no step in \"Settings\"");
}

TEST_F(Driver, AWaitStepHoldsTheNextStepForLayerTime) {
  speed_up_clock(100);
  uint64_t at_ok = 0;
  g_at_ok = [&](HWND) { at_ok = winp::clock_ms(); };
  // Taken before the dialog starts, while at_ok is taken as it closes, so the difference covers
  // the whole wait. If the wait were skipped, "ok" would play at once and the difference would
  // fall far short of 2000.
  uint64_t t0 = winp::clock_ms();
  steps("wait 2000\nok\n");
  EXPECT_EQ(run(101), IDOK + 100);
  EXPECT_GE(at_ok - t0, 2000u);
}

// ---- the steps on common controls, keys and the queries ----

struct Seen {
  // Filled by controls_proc and read by the tests once the dialog has closed. Each test assigns a
  // fresh Seen first, since the one instance is global.
  std::vector<int> deltas;       // UDN_DELTAPOS
  std::vector<int> scrolls;      // WM_HSCROLL codes from the trackbar
  int help_id = 0, help_type = 0;
  HWND help_item = nullptr;
  std::u16string tip = u"Press me";
};
Seen g_seen;

// Answers the messages of the common controls itself and hands the rest to dlgproc, so closing
// still runs g_at_ok and adds 100. WM_INITDIALOG is not passed on, so g_init has no effect with
// this procedure.
INT_PTR CALLBACK controls_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case WM_INITDIALOG: {
      SendDlgItemMessageW(h, 3001, UDM_SETRANGE32, 0, 10);
      // Starting at 5 in a range of 0 to 10, "spin 3" reaches 8, and "spin -10" from there is
      // stopped at 0.
      SendDlgItemMessageW(h, 3001, UDM_SETPOS32, 0, 5);
      HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, 0, 0, 0, 0, h,
                                 nullptr, nullptr, nullptr);
      TOOLINFOW ti{};
      ti.cbSize = sizeof ti;
      // TTF_IDISHWND makes uId a window handle instead of a number; TTF_SUBCLASS lets the tooltip
      // watch the button's mouse messages itself, so the dialog need not relay them.
      ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
      ti.hwnd = h;
      ti.uId = reinterpret_cast<UINT_PTR>(GetDlgItem(h, 3004));
      ti.lpszText = g_seen.tip.data();
      SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
      return TRUE;
    }
    case WM_NOTIFY:
      if (reinterpret_cast<NMHDR*>(l)->code == UINT(UDN_DELTAPOS))
        g_seen.deltas.push_back(reinterpret_cast<NMUPDOWN*>(l)->iDelta);
      // UDN_DELTAPOS asks before the position changes, and a nonzero result would forbid the
      // change.
      return FALSE;
    case WM_HSCROLL: g_seen.scrolls.push_back(LOWORD(w)); return TRUE;
    case WM_HELP: {
      auto* hi = reinterpret_cast<HELPINFO*>(l);
      g_seen.help_id = hi->iCtrlId;
      g_seen.help_type = hi->iContextType;
      g_seen.help_item = reinterpret_cast<HWND>(hi->hItemHandle);
      return TRUE;
    }
    default: return dlgproc(h, m, w, l);
  }
}

TEST_F(Driver, SpinSlideFocusHoverAndHelpReachTheCommonControls) {
  InitCommonControls();
  g_seen = Seen{};
  HWND tip_button = nullptr;
  // The handle is fetched while the button exists and afterwards only compared as a value with the
  // one WM_HELP carried.
  g_at_ok = [&](HWND h) { tip_button = GetDlgItem(h, 3004); };
  steps("spin 3001 3\nselection 3001 = 8\ntext 3002 = 8\nspin 3001 -10\nselection 3001 = 0\n"
        "slide 3003 40\nselection 3003 = 40\nfocus 3004\nhover 3004 = Press me\nhelp 3004\nok\n");
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(105), nullptr, controls_proc, 0), IDOK + 100);
  // Each press asks first; ten presses down from 8 stop at the bottom of the range.
  ASSERT_GE(g_seen.deltas.size(), 3u);
  // Only the first three are compared, one for each press up; how many the presses down add is
  // left open.
  EXPECT_EQ(std::vector<int>(g_seen.deltas.begin(), g_seen.deltas.begin() + 3), (std::vector<int>{1, 1, 1}));
  // The codes of a thumb drag: moving, released at a position, finished.
  EXPECT_EQ(g_seen.scrolls, (std::vector<int>{TB_THUMBTRACK, TB_THUMBPOSITION, TB_ENDTRACK}));
  EXPECT_EQ(g_seen.help_id, 3004);
  EXPECT_EQ(g_seen.help_type, HELPINFO_WINDOW);
  EXPECT_EQ(g_seen.help_item, tip_button);
  auto a = answers();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[3].line, 7);
  EXPECT_EQ(a[3].value, u"40");
  EXPECT_EQ(a[4].verb, Step::hover);
  EXPECT_EQ(a[4].value, u"Press me");
}

TEST_F(Driver, StepsOnTheWrongKindOfControlFailNamingIt) {
  InitCommonControls();
  g_seen = Seen{};
  expect_failures();
  steps("spin 3003 1\nslide 3001 4\nhover 3005\nfocus 3005\nchecked 3002\nitems 3003\nselection 3004\n"
        "double-click 3004 #1\napply\nok\n");
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(105), nullptr, controls_proc, 0), IDOK + 100);
  EXPECT_EQ(failures(), (std::vector<std::string>{
                            "line 1: control 3003 of \"Controls\" is no up-down control",
                            "line 2: control 3001 of \"Controls\" is no trackbar",
                            "line 3: no tooltip shows for control 3005 of \"Controls\"",
                            "line 4: control 3005 of \"Controls\" is disabled",
                            "line 5: control 3002 of \"Controls\" is no button",
                            "line 6: control 3003 of \"Controls\" is no combo or list box",
                            "line 7: control 3004 of \"Controls\" has no selection",
                            "line 8: control 3004 of \"Controls\" is no list box",
                            "line 9: no Apply button in \"Controls\"",
                        }));
}

TEST_F(Driver, QueriesAnswerTheControlsStateAndAMismatchFails) {
  g_init = [](HWND h) {
    for (const char16_t* s : {u"alpha", u"beta", u"gamma"})
      SendDlgItemMessageW(h, 2003, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  };
  // A query step and the value it must answer. Id 0 stands for the dialog itself, items are joined
  // with a bar, and -1 means that nothing is selected.
  struct Case {
    const char* step;
    const char16_t* value;
  } cases[] = {
      {"text 0", u"Lists"},           {"items 2003", u"alpha|beta|gamma"}, {"selection 2003", u"-1"},
      {"items 2001", u""},            {"enabled 2004", u"yes"},            {"visible 2004", u"yes"},
      {"text 2001", u""},
  };
  std::string text;
  for (auto& c : cases) text += std::string(c.step) + "\n";
  text += "select 2003 #2\nselection 2003 = 2\nselection 2003 = 1\ncancel\n";
  expect_failures();
  steps(text);
  EXPECT_EQ(run(103), IDCANCEL + 100);
  auto a = answers();
  // The two added selection queries both answer, even the one whose expectation fails; "select"
  // adds no answer.
  ASSERT_EQ(a.size(), std::size(cases) + 2);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(a[i].value, cases[i].value) << cases[i].step;
  EXPECT_EQ(failures(), std::vector<std::string>{"line 10: selection of control 2003 of \"Lists\" is \"2\", not \"1\""});
}

TEST_F(Driver, TheRectangleQueryGivesTheWindowRectangleOnTheScreen) {
  RECT seen{};
  g_at_ok = [&](HWND h) { GetWindowRect(GetDlgItem(h, 1001), &seen); };
  steps("rect 1001\nchecked 1003\ncheck 1003 on\nchecked 1003 = on\nvisible 1008 = no\nok\n");
  EXPECT_EQ(run(100), IDOK + 100);
  auto a = answers();
  // The rectangle, the two "checked" queries and "visible" answer; "check 1003 on" acts without
  // answering.
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(winp::u16_to_utf8(a[0].value), std::to_string(seen.left) + " " + std::to_string(seen.top) + " " +
                                                 std::to_string(seen.right) + " " + std::to_string(seen.bottom));
  // A rectangle left at its zeros because the hook never ran would fail here.
  EXPECT_LT(seen.left, seen.right);
  EXPECT_EQ(a[1].value, u"off");
}

TEST_F(Driver, KeysGoThroughTheDialogsKeyboardHandling) {
  // The first edit has the focus: Tab goes on, Shift-Tab comes back, letters
  // type (Shift gives capitals), Enter presses the default button.
  steps("key tab\nkey shift+tab\nkey shift+h\nkey i\ntext 1001 = Hi\nkey 1002 7\ntext 1002 = 7\n"
        "key enter\n");
  EXPECT_EQ(run(100), IDOK + 100);
  // A control id before the key directs it to that control. Escape must arrive as an IDCANCEL
  // command, which is why the result is 102 and not a bare 2.
  steps("key 1003 space\nkey escape\n");
  EXPECT_EQ(run(100), IDCANCEL + 100);
}

TEST_F(Driver, ADoubleClickOnAListItemSelectsItThenReportsTheDoubleClick) {
  g_init = [](HWND h) {
    for (const char16_t* s : {u"alpha", u"beta"})
      SendDlgItemMessageW(h, 2003, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  };
  expect_failures();
  steps("double-click 2003 beta\ndouble-click 2003 omega\ncancel\n");
  EXPECT_EQ(run(103), IDCANCEL + 100);
  // Nothing was selected before, so the first click changes the selection and reports it ahead of
  // the double-click. The failed "omega" step sends nothing.
  EXPECT_EQ(codes_of(2003, {LBN_SETFOCUS, LBN_KILLFOCUS}), (std::vector<int>{LBN_SELCHANGE, LBN_DBLCLK}));
  EXPECT_EQ(failures(), std::vector<std::string>{"line 2: no item \"omega\" in control 2003 of \"Lists\""});
}

TEST_F(Driver, StepsPlayInAPeekMessageLoop) {
  // Static because the window procedure below must convert to a plain function pointer and so
  // cannot capture a local.
  static bool clicked;
  clicked = false;
  WNDCLASSW wc{};
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_COMMAND && LOWORD(w) == 5) clicked = true;
    return DefWindowProcW(h, m, w, l);
  };
  wc.lpszClassName = u"PeekLoop";
  RegisterClassW(&wc);
  HWND top = CreateWindowExW(0, u"PeekLoop", u"Polling", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                             nullptr, nullptr, nullptr);
  ASSERT_NE(top, nullptr);
  // For a child window the menu parameter carries the control id, here the 5 that comes back in
  // the low word of WM_COMMAND.
  CreateWindowExW(0, u"BUTTON", u"Go", WS_CHILD | WS_VISIBLE, 5, 5, 50, 20, top, reinterpret_cast<HMENU>(5), nullptr,
                  nullptr);
  steps("text 0 = Polling\nclick 5\n");
  // A program that polls: nothing but PeekMessageW, never waiting in GetMessageW.
  for (int i = 0; i < 100000 && !clicked; ++i) {
    MSG m;
    // Steps play at idle points, and here those are the peeks that find no message. The bound on
    // the loop turns a click that never comes into a failed check instead of a hang.
    if (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }
  EXPECT_TRUE(clicked);
  EXPECT_EQ(answers().size(), 1u);
  DestroyWindow(top);
}

// Copies the helper program to `exe`, runs it with the argument "dialog" and returns its exit
// code. `exe` is the host path of the same file that the command line names by its Windows path,
// so the two must change together.
DWORD run_helper_dialog(const std::string& exe) {
  std::filesystem::create_directories(std::filesystem::path(exe).parent_path());
  std::filesystem::copy_file(HELPER_PATH, exe, std::filesystem::copy_options::overwrite_existing);
  // Kept in a string of its own because CreateProcessW may write to the command line it is given;
  // the quotes are needed for the space in the path.
  std::u16string cmd = u"\"C:\\Program Files\\Ui\\uihelper.exe\" dialog";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // 0xBAD is 2989, which matches none of the exit codes the callers expect (113, 2 and 18).
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0xBAD;
  // An EXPECT because an ASSERT cannot be used in a function that returns a value. After a timeout
  // the exit code reads as STILL_ACTIVE, 259, and the caller's comparison fails too.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

TEST_F(Driver, StepsInTheRootReachAProgramStartedAsItsOwnProcess) {
  std::filesystem::create_directories(root() + "/windows");
  // The steps check the box and type; the answers file plays the box OK raises.
  write_file(root() + "/windows/steps.txt", "type 1001 xy\ncheck 1003 on\nok\n");
  write_file(root() + "/windows/answers.txt", "NO\n");
  DWORD code = run_helper_dialog(host(u"C:\\Program Files\\Ui\\uihelper.exe"));
  // 1 + 16 + 32 + 64 = 113. The 16 also appears in the script test below, which likewise checks
  // box 1003, and is absent where that box is left alone.
  EXPECT_EQ(code, DWORD(IDOK + 16 + 32 + 64));
  EXPECT_EQ(read_file(root() + "/windows/steps.txt"), "");  // taken whole by the process
  // One line for each box, with tabs between caption, text, type and answer: type 4 is MB_YESNO
  // and answer 7 is IDNO, as the answers file asked.
  EXPECT_EQ(read_file(root() + "/windows/boxes.txt"), "Helper\tSave?\t0x00000004\t7\n");
}

TEST_F(Driver, AStartedProgramsStepFailuresReachTheTestThroughTheRoot) {
  std::filesystem::create_directories(root() + "/windows");
  write_file(root() + "/windows/steps.txt", "click 4242\ntext 1001 = nope\ncancel\n");
  expect_failures();
  // The failed steps leave the exit code untouched; they are reported only through
  // process_failures().
  EXPECT_EQ(run_helper_dialog(host(u"C:\\Program Files\\Ui\\uihelper.exe")), DWORD(IDCANCEL));
  EXPECT_EQ(process_failures(), "line 1: no control 4242 of \"Settings\"\n"
                                "line 2: text of control 1001 of \"Settings\" is \"abc\", not \"nope\"\n");
  EXPECT_TRUE(failures().empty());  // none were this process's own
}

TEST_F(Driver, AWinuiScriptFileDrivesAProgramStartedAsItsOwnProcess) {
  std::string script = root() + "/script.txt";
  write_file(script, "# the edit stays as it was\ncheck 1003 on\ncancel\n");
  // The helper is started with a null environment block and so inherits this process's variables,
  // the script path among them.
  ASSERT_TRUE(SetEnvironmentVariableW(u"WINUI_SCRIPT", reinterpret_cast<LPCWSTR>(winp::utf8_to_u16(script).c_str())));
  DWORD code = run_helper_dialog(host(u"C:\\Program Files\\Ui\\uihelper.exe"));
  // A null value removes the variable, so programs started by later tests do not pick up this
  // script.
  SetEnvironmentVariableW(u"WINUI_SCRIPT", nullptr);
  EXPECT_EQ(code, DWORD(IDCANCEL + 16));
  EXPECT_FALSE(exists(root() + "/windows/boxes.txt"));  // Cancel asks nothing
}

}  // namespace
