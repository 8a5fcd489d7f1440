// List boxes and combo boxes: items, selection, the combo's edit part, the
// order of a drop-down's notifications and the no-change rule.
#include "user_fixture.h"

#include <winp/ui.h>

#include <string>

using winp::testing::UserTest;

namespace {

std::vector<std::pair<int, int>> g_cmds;  // id, code
// Copies, since the structure a WM_MEASUREITEM points to is valid only while the message is
// handled.
std::vector<MEASUREITEMSTRUCT> g_measured;
// Once set, lists_proc stops recording and answering measurements, so g_measured holds only those
// that came before WM_INITDIALOG.
bool g_init_seen = false;

INT_PTR CALLBACK lists_proc(HWND, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_COMMAND) g_cmds.emplace_back(LOWORD(w), HIWORD(w));
  if (m == WM_MEASUREITEM && !g_init_seen) {
    auto* mi = reinterpret_cast<MEASUREITEMSTRUCT*>(l);
    // Copied before the height is filled in, so the record shows the request as the control sent
    // it.
    g_measured.push_back(*mi);
    // Two different heights, 22 for the edit part and 18 for items, so a mix-up of the two would
    // show when they are read back.
    mi->itemHeight = mi->itemID == UINT(-1) ? 22 : 18;
    return TRUE;
  }
  if (m == WM_INITDIALOG) g_init_seen = true;
  return m == WM_INITDIALOG;
}

std::vector<int> codes(int id) {
  std::vector<int> v;
  for (auto& [i, c] : g_cmds)
    if (i == id) v.push_back(c);
  return v;
}

}  // namespace

class Lists : public UserTest {
 protected:
  void SetUp() override {
    UserTest::SetUp();
    // The globals are reset before the dialog is created because the measurements arrive during
    // its creation; clearing them afterwards would lose what the owner-draw test checks.
    g_cmds.clear();
    g_measured.clear();
    g_init_seen = false;
    dlg = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(103), nullptr, lists_proc, 0);
    ASSERT_NE(dlg, nullptr);
    combo = GetDlgItem(dlg, 2001);
    drop = GetDlgItem(dlg, 2002);
    list = GetDlgItem(dlg, 2003);
    // Deliberately not in alphabetical order: the sorted combo turns them into A4, Legal, Letter,
    // while the other two keep Letter, A4, Legal.
    for (const char16_t* s : {u"Letter", u"A4", u"Legal"}) {
      SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
      SendMessageW(drop, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
      SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    }
    // Forgets whatever creating and filling the dialog sent, so each test sees only its own
    // notifications.
    g_cmds.clear();
  }
  // Asks for the length first, since CB_GETLBTEXT takes no buffer size. The extra character holds
  // the terminator and is trimmed off again; a bad index gives "<err>".
  std::u16string item(HWND c, int i) {
    LRESULT n = SendMessageW(c, CB_GETLBTEXTLEN, i, 0);
    if (n < 0) return u"<err>";
    std::u16string s(size_t(n) + 1, u'\0');
    SendMessageW(c, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(s.data()));
    s.resize(size_t(n));
    return s;
  }
  std::u16string text(HWND c) {
    WCHAR buf[64];
    GetWindowTextW(c, buf, 64);
    return buf;
  }
  HWND dlg, combo, drop, list;
};

TEST_F(Lists, ItemsSortedFoundAndCarryData) {
  // The sorted combo keeps them in order, the others as added.
  EXPECT_EQ(item(combo, 0), u"A4");
  EXPECT_EQ(item(combo, 2), u"Letter");
  EXPECT_EQ(item(drop, 0), u"Letter");
  // The list is now Letter, B5, A4, Legal, which the indexes below build on. Index 9 lies past the
  // end and is refused, not appended.
  EXPECT_EQ(SendMessageW(drop, CB_INSERTSTRING, 1, reinterpret_cast<LPARAM>(u"B5")), 1);
  EXPECT_EQ(SendMessageW(drop, CB_INSERTSTRING, 9, reinterpret_cast<LPARAM>(u"X")), CB_ERR);
  EXPECT_EQ(SendMessageW(drop, CB_GETCOUNT, 0, 0), 4);
  // -1 searches from the top. The exact search ignores case but wants the whole string, so "legal"
  // finds item 3 and "Leg" finds nothing.
  EXPECT_EQ(SendMessageW(drop, CB_FINDSTRINGEXACT, -1, reinterpret_cast<LPARAM>(u"legal")), 3);
  EXPECT_EQ(SendMessageW(drop, CB_FINDSTRINGEXACT, -1, reinterpret_cast<LPARAM>(u"Leg")), CB_ERR);
  EXPECT_EQ(SendMessageW(drop, CB_FINDSTRING, -1, reinterpret_cast<LPARAM>(u"Le")), 0);
  EXPECT_EQ(SendMessageW(drop, CB_FINDSTRING, 0, reinterpret_cast<LPARAM>(u"Le")), 3);  // after item 0
  EXPECT_EQ(SendMessageW(drop, CB_SETITEMDATA, 2, 0x55), TRUE);
  EXPECT_EQ(SendMessageW(drop, CB_GETITEMDATA, 2, 0), 0x55);
  EXPECT_EQ(SendMessageW(drop, CB_GETITEMDATA, 7, 0), CB_ERR);
  EXPECT_EQ(SendMessageW(drop, CB_GETLBTEXTLEN, 7, 0), CB_ERR);
  SendMessageW(drop, CB_SETCURSEL, 3, 0);
  // Deleting B5 leaves three items, the returned count, and moves the selected Legal from index 3
  // to 2.
  EXPECT_EQ(SendMessageW(drop, CB_DELETESTRING, 1, 0), 3);
  EXPECT_EQ(SendMessageW(drop, CB_GETCURSEL, 0, 0), 2);  // the selection follows its item
  SendMessageW(drop, CB_RESETCONTENT, 0, 0);
  EXPECT_EQ(SendMessageW(drop, CB_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(SendMessageW(drop, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_TRUE(g_cmds.empty());  // nothing here is a user's action

  EXPECT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 3);
  WCHAR buf[16];
  // The returned length, 2 for "A4", leaves out the terminator.
  EXPECT_EQ(SendMessageW(list, LB_GETTEXT, 1, reinterpret_cast<LPARAM>(buf)), 2);
  EXPECT_EQ(std::u16string(buf), u"A4");
}

TEST_F(Lists, AMouseSelectionNotifiesInOrderEitherWay) {
  ASSERT_TRUE(winp::ui::combo_pick(drop, 1));
  EXPECT_EQ(codes(2002), (std::vector<int>{CBN_DROPDOWN, CBN_SELCHANGE, CBN_SELENDOK, CBN_CLOSEUP}));
  EXPECT_EQ(SendMessageW(drop, CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(text(drop), u"A4");
  g_cmds.clear();
  // The other order: the list closes before the change is reported, so a handler of CBN_CLOSEUP
  // runs ahead of CBN_SELCHANGE.
  ASSERT_TRUE(winp::ui::combo_pick(drop, 2, /*closeup_first=*/true));
  EXPECT_EQ(codes(2002), (std::vector<int>{CBN_DROPDOWN, CBN_SELENDOK, CBN_CLOSEUP, CBN_SELCHANGE}));
  g_cmds.clear();
  ASSERT_TRUE(winp::ui::combo_cancel(drop));
  EXPECT_EQ(codes(2002), (std::vector<int>{CBN_DROPDOWN, CBN_SELENDCANCEL, CBN_CLOSEUP}));
  // Cancelling keeps the earlier pick, item 2.
  EXPECT_EQ(SendMessageW(drop, CB_GETCURSEL, 0, 0), 2);
  // Three items end at index 2, so 3 is refused; the next line is refused because a list box is no
  // combo.
  EXPECT_FALSE(winp::ui::combo_pick(drop, 3));
  EXPECT_FALSE(winp::ui::combo_pick(list, 0));
  // Clicking the closed combo drops it; clicking again dismisses it.
  g_cmds.clear();
  SendMessageW(drop, WM_LBUTTONDOWN, 0, 0);
  EXPECT_TRUE(SendMessageW(drop, CB_GETDROPPEDSTATE, 0, 0));
  SendMessageW(drop, WM_LBUTTONDOWN, 0, 0);
  EXPECT_EQ(codes(2002), (std::vector<int>{CBN_SETFOCUS, CBN_DROPDOWN, CBN_SELENDCANCEL, CBN_CLOSEUP}));
}

TEST_F(Lists, TypingInTheEditPartClearsTheSelection) {
  // Index 1 in sorted order is Legal, although it was added last.
  SendMessageW(combo, CB_SETCURSEL, 1, 0);
  EXPECT_EQ(text(combo), u"Legal");
  EXPECT_TRUE(g_cmds.empty());  // a program's selection sends nothing
  SetWindowTextW(combo, u"Le");
  EXPECT_TRUE(g_cmds.empty());  // neither does its text
  // The character goes in after "Le". Typed input, unlike the text set above, drops the selection
  // and sends both edit notifications, the update before the change.
  SendMessageW(combo, WM_CHAR, u't', 0);
  EXPECT_EQ(text(combo), u"Let");
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_EQ(codes(2001), (std::vector<int>{CBN_EDITUPDATE, CBN_EDITCHANGE}));
  SendMessageW(combo, CB_LIMITTEXT, 3, 0);
  g_cmds.clear();
  // "Let" already fills the limit of 3, so the character is refused and no notification goes out.
  SendMessageW(combo, WM_CHAR, u'x', 0);
  EXPECT_EQ(text(combo), u"Let");
  EXPECT_TRUE(g_cmds.empty());
  // From 0 to -1 selects the whole text, so the Z replaces it and fits within the limit.
  SendMessageW(combo, CB_SETEDITSEL, 0, MAKELPARAM(0, -1));
  SendMessageW(combo, WM_CHAR, u'Z', 0);
  EXPECT_EQ(text(combo), u"Z");
  // A drop-down list has no edit part: typing changes nothing.
  SendMessageW(drop, WM_CHAR, u'q', 0);
  EXPECT_EQ(text(drop), u"");
  EXPECT_EQ(SendMessageW(drop, CB_LIMITTEXT, 3, 0), FALSE);
}

TEST_F(Lists, ChangesThatChangeNothingRepaintNothing) {
  // A hidden window collects no update region, so the checks below would prove nothing without
  // this.
  ShowWindow(dlg, SW_SHOW);
  SendMessageW(drop, CB_SETCURSEL, 1, 0);
  SendMessageW(drop, CB_SETITEMHEIGHT, 0, 18);
  // Starts from an empty update region, so what GetUpdateRect finds below comes from the messages
  // repeated after it.
  ValidateRect(drop, nullptr);
  RECT u;
  SendMessageW(drop, CB_SETCURSEL, 1, 0);
  SendMessageW(drop, CB_SETITEMHEIGHT, 0, 18);
  EXPECT_FALSE(GetUpdateRect(drop, &u, FALSE));
  SendMessageW(drop, CB_SETITEMHEIGHT, 0, 20);
  EXPECT_TRUE(GetUpdateRect(drop, &u, FALSE));
  EXPECT_EQ(SendMessageW(drop, CB_GETITEMHEIGHT, 0, 0), 20);
}

TEST_F(Lists, OwnerDrawnCombosAreMeasuredBeforeInit) {
  // Edit part (-1) and items, both before WM_INITDIALOG.
  ASSERT_EQ(g_measured.size(), 2u);
  EXPECT_EQ(g_measured[0].CtlID, 2002u);
  EXPECT_EQ(g_measured[0].CtlType, UINT(ODT_COMBOBOX));
  EXPECT_EQ(g_measured[0].itemID, UINT(-1));
  EXPECT_EQ(g_measured[1].itemID, 0u);
  // As wParam, -1 asks for the height of the edit part and 0 for that of the items; both return
  // what lists_proc answered.
  EXPECT_EQ(SendMessageW(drop, CB_GETITEMHEIGHT, WPARAM(-1), 0), 22);
  EXPECT_EQ(SendMessageW(drop, CB_GETITEMHEIGHT, 0, 0), 18);
}

TEST_F(Lists, ListBoxesNotifyOnlyWithLbsNotify) {
  ASSERT_TRUE(winp::ui::list_pick(list, 2));
  EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), 2);
  // The first pick also moves the focus to the list, hence LBN_SETFOCUS ahead of the change; the
  // later picks find it there already.
  EXPECT_EQ(codes(2003), (std::vector<int>{LBN_SETFOCUS, LBN_SELCHANGE}));
  g_cmds.clear();
  ASSERT_TRUE(winp::ui::list_pick(list, 2, /*double_click=*/true));
  EXPECT_EQ(codes(2003), (std::vector<int>{LBN_DBLCLK}));  // no change, no LBN_SELCHANGE
  g_cmds.clear();
  // The arrow key moves the selection from 2 to 1 and notifies just as a click does.
  SendMessageW(list, WM_KEYDOWN, VK_UP, 0);
  EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(codes(2003), (std::vector<int>{LBN_SELCHANGE}));

  // This list box lacks LBS_NOTIFY: the pick still selects the item, but the parent hears nothing
  // of it.
  HWND quiet = GetDlgItem(dlg, 2004);
  SendMessageW(quiet, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"one"));
  g_cmds.clear();
  ASSERT_TRUE(winp::ui::list_pick(quiet, 0));
  EXPECT_EQ(SendMessageW(quiet, LB_GETCURSEL, 0, 0), 0);
  EXPECT_TRUE(codes(2004).empty());
  EXPECT_FALSE(winp::ui::list_pick(quiet, 1));
}
