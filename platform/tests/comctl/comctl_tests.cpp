// The up-down and trackbar controls: ranges, the delta veto, buddies and the
// scroll codes they report.
#include <root_test.h>
#include <win/windows.h>
#include <winp/ui.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// One scroll message as the parent received it. The position in pos means something only for the
// thumb codes.
struct Report {
  UINT msg;
  int code;
  int pos;
};

std::vector<Report> g_reports;
// Copies of the delta questions, kept because the control's own record need not outlive the
// notification.
std::vector<NMUPDOWN> g_asked;
bool g_veto = false;
// Answers a tooltip's request for text; while empty, such requests go to DefWindowProcW.
std::function<void(NMTTDISPINFOW&)> g_dispinfo;

// Stands in for a dialog that owns the controls: it records what they send and answers from the
// globals, which a test changes between steps.
LRESULT CALLBACK parent_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NOTIFY) {
    auto* hdr = reinterpret_cast<NMHDR*>(l);
    if (hdr->code == UDN_DELTAPOS) {
      g_asked.push_back(*reinterpret_cast<NMUPDOWN*>(l));
      // A nonzero answer to UDN_DELTAPOS forbids the move.
      return g_veto ? 1 : 0;
    }
    if (hdr->code == TTN_GETDISPINFOW && g_dispinfo) {
      g_dispinfo(*reinterpret_cast<NMTTDISPINFOW*>(l));
      return 0;
    }
  }
  // The code is in the low word and the position in the high word; the cast to short keeps
  // negative positions negative.
  if (m == WM_HSCROLL || m == WM_VSCROLL) g_reports.push_back(Report{m, LOWORD(w), short(HIWORD(w))});
  return DefWindowProcW(h, m, w, l);
}

// Gives each test a parent window whose procedure logs into the globals. These outlive a test, so
// SetUp clears them.
class CommonControls : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
    ASSERT_TRUE(InitCommonControlsEx(&icc));
    WNDCLASSW wc{};
    wc.lpfnWndProc = parent_proc;
    wc.lpszClassName = u"CommonParent";
    WNDCLASSW have;
    // A window class may outlast the test that registered it, and registering it twice would fail,
    // so an existing one is used.
    if (!GetClassInfoW(nullptr, wc.lpszClassName, &have)) {
      ASSERT_NE(RegisterClassW(&wc), 0);
    }
    parent = CreateWindowExW(0, u"CommonParent", u"", WS_POPUP, 0, 0, 300, 200, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(parent, nullptr);
    g_reports.clear();
    g_asked.clear();
    g_veto = false;
    g_dispinfo = nullptr;
  }
  void TearDown() override {
    // Destroying the parent takes its child controls with it, while the layer they live in is
    // still set up.
    DestroyWindow(parent);
    RootTest::TearDown();
  }
  // The id doubles as the menu argument, which is how a child window gets its control id.
  HWND child(const char16_t* cls, DWORD style, int id) {
    return CreateWindowExW(0, cls, u"", WS_CHILD | WS_VISIBLE | style, 10, 10, 20, 40, parent,
                           reinterpret_cast<HMENU>(INT_PTR(id)), nullptr, nullptr);
  }
  HWND parent = nullptr;
};

TEST_F(CommonControls, InitNeedsTheRecordSize) {
  // 3 bytes cannot even hold the size field, so the call must refuse the record.
  INITCOMMONCONTROLSEX icc{3, ICC_WIN95_CLASSES};
  EXPECT_FALSE(InitCommonControlsEx(&icc));
  EXPECT_FALSE(InitCommonControlsEx(nullptr));
  WNDCLASSW wc;
  EXPECT_TRUE(GetClassInfoW(nullptr, UPDOWN_CLASSW, &wc));
  EXPECT_TRUE(GetClassInfoW(nullptr, TRACKBAR_CLASSW, &wc));
}

TEST_F(CommonControls, UpDownAsksBeforeItMovesAndHonoursAVeto) {
  // UDS_AUTOBUDDY picks the window just before the control in z-order, so the edit has to be
  // created first.
  HWND buddy = CreateWindowExW(0, u"EDIT", u"", WS_CHILD, 0, 0, 40, 20, parent, reinterpret_cast<HMENU>(5), nullptr,
                               nullptr);
  HWND ud = child(UPDOWN_CLASSW, UDS_AUTOBUDDY | UDS_SETBUDDYINT | UDS_ARROWKEYS, 6);
  ASSERT_NE(ud, nullptr);
  EXPECT_EQ(reinterpret_cast<HWND>(SendMessageW(ud, UDM_GETBUDDY, 0, 0)), buddy);
  // The default range is 100..0: the up arrow gives a negative delta.
  EXPECT_EQ(SendMessageW(ud, UDM_GETRANGE, 0, 0), MAKELONG(0, 100));
  // Moving up heads for the upper end, here 0, so one step from 50 asks for a delta of -1 and
  // lands on 49.
  SendMessageW(ud, UDM_SETPOS32, 0, 50);
  ASSERT_TRUE(winp::ui::spin(ud, 1));
  ASSERT_EQ(g_asked.size(), 1u);
  EXPECT_EQ(g_asked[0].iPos, 50);
  EXPECT_EQ(g_asked[0].iDelta, -1);
  EXPECT_EQ(g_asked[0].hdr.idFrom, 6u);
  EXPECT_EQ(SendMessageW(ud, UDM_GETPOS32, 0, 0), 49);
  WCHAR buf[16];
  GetWindowTextW(buddy, buf, 16);
  EXPECT_EQ(std::u16string(buf), u"49");
  // One spin gives two messages: the new position, then the end of the scrolling.
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[0].msg, UINT(WM_VSCROLL));
  EXPECT_EQ(g_reports[0].code, SB_THUMBPOSITION);
  EXPECT_EQ(g_reports[0].pos, 49);
  EXPECT_EQ(g_reports[1].code, SB_ENDSCROLL);

  // A veto keeps the position and reports nothing.
  g_veto = true;
  g_reports.clear();
  // Spinning down in the falling range asks for +1, which would give 50; the veto leaves 49.
  winp::ui::spin(ud, -1);
  EXPECT_EQ(g_asked.back().iDelta, 1);
  EXPECT_EQ(SendMessageW(ud, UDM_GETPOS32, 0, 0), 49);
  EXPECT_TRUE(g_reports.empty());
  g_veto = false;

  // A rising range, steps of 5 and clamping at its ends; thousands get a separator.
  SendMessageW(ud, UDM_SETRANGE32, 0, 1002);
  // Zero seconds means the step of 5 applies at once.
  UDACCEL acc{0, 5};
  SendMessageW(ud, UDM_SETACCEL, 1, reinterpret_cast<LPARAM>(&acc));
  SendMessageW(ud, UDM_SETPOS32, 0, 995);
  // Three steps of 5 from 995 would reach 1010, so the position stops at the upper end, 1002.
  winp::ui::spin(ud, 3);
  EXPECT_EQ(SendMessageW(ud, UDM_GETPOS32, 0, 0), 1002);
  GetWindowTextW(buddy, buf, 16);
  EXPECT_EQ(std::u16string(buf), u"1,002");
  // The buddy's text is read back; text that is no number is an error.
  SetWindowTextW(buddy, u"12");
  // Starts as TRUE so that the FALSE below proves the control wrote it.
  BOOL err = TRUE;
  EXPECT_EQ(SendMessageW(ud, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&err)), 12);
  EXPECT_FALSE(err);
  SetWindowTextW(buddy, u"x1");
  SendMessageW(ud, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&err));
  EXPECT_TRUE(err);
  SendMessageW(ud, UDM_SETPOS32, 0, 5000);  // clamped
  EXPECT_EQ(SendMessageW(ud, UDM_GETPOS32, 0, 0), 1002);
}

TEST_F(CommonControls, TrackbarReportsEachMoveThenEndTrack) {
  HWND tb = child(TRACKBAR_CLASSW, TBS_AUTOTICKS, 7);
  ASSERT_NE(tb, nullptr);
  // The low word is the minimum and the high word the maximum.
  SendMessageW(tb, TBM_SETRANGE, TRUE, MAKELONG(0, 10));
  SendMessageW(tb, TBM_SETPOS, TRUE, 4);
  EXPECT_EQ(SendMessageW(tb, TBM_GETPOS, 0, 0), 4);
  EXPECT_TRUE(g_reports.empty());  // a program's move reports nothing
  SendMessageW(tb, TBM_SETPAGESIZE, 0, 3);
  // The rows run in order on one trackbar, each starting where the last one stopped: 4, right 5,
  // left 4, page 7, page 10, page back 7, home 0, end 10. The page size of 3 set above explains
  // the jumps.
  struct Case {
    WPARAM key;
    int code;
    int pos;
  } cases[] = {
      {VK_RIGHT, TB_LINEDOWN, 5}, {VK_LEFT, TB_LINEUP, 4}, {VK_NEXT, TB_PAGEDOWN, 7},
      {VK_NEXT, TB_PAGEDOWN, 10}, {VK_PRIOR, TB_PAGEUP, 7}, {VK_HOME, TB_TOP, 0}, {VK_END, TB_BOTTOM, 10},
  };
  for (auto& c : cases) {
    g_reports.clear();
    SendMessageW(tb, WM_KEYDOWN, c.key, 0);
    EXPECT_EQ(SendMessageW(tb, TBM_GETPOS, 0, 0), c.pos) << c.key;
    // Each key gives its own code and then TB_ENDTRACK. The position is read from the control
    // because these codes carry none.
    ASSERT_EQ(g_reports.size(), 2u) << c.key;
    EXPECT_EQ(g_reports[0].msg, UINT(WM_HSCROLL));
    EXPECT_EQ(g_reports[0].code, c.code);
    EXPECT_EQ(g_reports[1].code, TB_ENDTRACK);
  }
  g_reports.clear();
  ASSERT_TRUE(winp::ui::slide(tb, 3));
  // A drag reports tracking, then the final position, then the end, one message more than a key.
  ASSERT_EQ(g_reports.size(), 3u);
  EXPECT_EQ(g_reports[0].code, TB_THUMBTRACK);
  EXPECT_EQ(g_reports[0].pos, 3);
  EXPECT_EQ(g_reports[1].code, TB_THUMBPOSITION);
  EXPECT_EQ(g_reports[1].pos, 3);
  EXPECT_EQ(g_reports[2].code, TB_ENDTRACK);
  SendMessageW(tb, TBM_SETRANGEMAX, TRUE, 2);  // the position follows into the range
  EXPECT_EQ(SendMessageW(tb, TBM_GETPOS, 0, 0), 2);
  // The parent is no trackbar, so the helper has to refuse it.
  EXPECT_FALSE(winp::ui::slide(parent, 1));
}

TEST_F(CommonControls, TooltipsAskForTheirTextAndReadSzTextWithinItsLength) {
  HWND button = child(u"BUTTON", BS_PUSHBUTTON, 8);
  HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, 0, 0,
                             0, 0, parent, nullptr, nullptr, nullptr);
  ASSERT_NE(tip, nullptr);
  TOOLINFOW ti{};
  ti.cbSize = sizeof ti;
  // TTF_IDISHWND makes uId a window handle, so the whole button is the tool and no rectangle is
  // needed. TTF_SUBCLASS lets the tooltip watch the button's mouse messages itself.
  ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  ti.hwnd = parent;
  ti.uId = reinterpret_cast<UINT_PTR>(button);
  // With this value the control asks ti.hwnd for the text by TTN_GETDISPINFOW, which parent_proc
  // passes to g_dispinfo.
  ti.lpszText = LPSTR_TEXTCALLBACKW;
  ASSERT_TRUE(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti)));
  EXPECT_EQ(SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0), 1);
  // The message returns the previous width; -1 means that no limit was set.
  EXPECT_EQ(SendMessageW(tip, TTM_SETMAXTIPWIDTH, 0, 300), -1);
  EXPECT_EQ(SendMessageW(tip, TTM_GETMAXTIPWIDTH, 0, 0), 300);
  SendMessageW(tip, TTM_SETTIPBKCOLOR, RGB(1, 2, 3), 0);
  EXPECT_EQ(COLORREF(SendMessageW(tip, TTM_GETTIPBKCOLOR, 0, 0)), RGB(1, 2, 3));

  // Static so that the captureless lambda can use it and the pointer stays valid after the answer.
  // At 120 characters it cannot have come through the 80 of szText.
  static std::u16string long_text(120, u'L');
  struct Case {
    const char* what;
    std::function<void(NMTTDISPINFOW&)> answer;
    std::u16string shown;
  } cases[] = {
      {"lpszText wins", [](NMTTDISPINFOW& d) { d.lpszText = long_text.data(); }, long_text},
      {"szText", [](NMTTDISPINFOW& d) { std::copy_n(u"Short", 6, d.szText); }, u"Short"},
      // szText filled to the brim without its NUL: 80 characters and no more.
      {"full szText", [](NMTTDISPINFOW& d) { std::fill(std::begin(d.szText), std::end(d.szText), u'S'); },
       std::u16string(80, u'S')},
  };
  for (auto& c : cases) {
    g_dispinfo = c.answer;
    EXPECT_EQ(winp::ui::hover(button), c.shown) << c.what;
  }
  // From here on the text is stored in the tool, so no callback is needed to show it.
  g_dispinfo = nullptr;
  ti.lpszText = const_cast<LPWSTR>(u"Plain tip");
  SendMessageW(tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
  EXPECT_EQ(winp::ui::hover(button), u"Plain tip");
  // An inactive tooltip keeps its tools but shows none, so the hover finds an empty text.
  SendMessageW(tip, TTM_ACTIVATE, FALSE, 0);
  EXPECT_EQ(winp::ui::hover(button), u"");
  SendMessageW(tip, TTM_ACTIVATE, TRUE, 0);
  // The tool is found again by hwnd and uId, which must still match those it was added with.
  SendMessageW(tip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
  EXPECT_EQ(winp::ui::hover(button), u"");
  ti.cbSize = 8;  // no record of any known size
  EXPECT_FALSE(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti)));
  DestroyWindow(tip);
}

}  // namespace
