// Property sheets: the order of the page notifications on activation, apply
// and cancel, the kill-active veto, an invalid apply, and the page callbacks.
#include <root_test.h>
#include <win/gdi.h>
#include <win/windows.h>
#include <winp/gdi.h>
#include <winp/propsheet.h>
#include <winp/ui.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// A page record with a driver's own data after it, as drivers hand them over.
struct PageRecord {
  // Must stay the first member: callbacks get a PROPSHEETPAGEW pointer and cast it to the whole
  // record.
  PROPSHEETPAGEW psp;
  // 10 for the first page and 11 for the second, so the log shows whether the extra data reached
  // the callbacks.
  int mine;
};

// Events in the order they arrived; the tests compare whole sequences, so an extra or missing
// notification fails them too.
std::vector<std::string> g_log;
// What the user does while the sheet is open. It runs inside PropertySheetW, which does not return
// until the sheet closes, so it has to end by closing the sheet.
std::function<void(HWND frame)> g_script;
// The page's reply to a notification; while empty, each one is answered with 0, which means
// consent.
std::function<LRESULT(int page, UINT code)> g_answer;
// Set when a page gets WM_INITDIALOG, so an entry is current only once that page has been shown in
// this run.
HWND g_pages[2];

std::string code_name(UINT c) {
  switch (c) {
    case PSN_SETACTIVE: return "setactive";
    case PSN_KILLACTIVE: return "killactive";
    case PSN_APPLY: return "apply";
    case PSN_RESET: return "reset";
    case PSN_QUERYCANCEL: return "querycancel";
    case PSN_HELP: return "help";
    default: return "?";
  }
}

// Shared by both pages: it logs each notification with the page's index and lets g_answer decide
// the reply. The first page also starts the script, by a timer set during its creation.
INT_PTR page_proc(int index, HWND h, UINT m, WPARAM, LPARAM l) {
  switch (m) {
    case WM_INITDIALOG: {
      // For a property page, lParam of WM_INITDIALOG points to the page's record.
      auto* rec = reinterpret_cast<PageRecord*>(l);
      g_pages[index] = h;
      // The host's pages are bare records: only a longer record carries the driver's data.
      int mine = rec->psp.dwSize >= sizeof(PageRecord) ? rec->mine : -1;
      g_log.push_back("init" + std::to_string(index) + " mine=" + std::to_string(mine) +
                      " child=" + ((GetWindowLongPtrW(h, GWL_STYLE) & WS_CHILD) ? "yes" : "no"));
      // The script must wait until the sheet's message loop runs, and a timer message arrives only
      // there. One page does this, so the script runs once.
      if (index == 0) SetTimer(h, 1, 10, nullptr);
      return TRUE;
    }
    case WM_TIMER:
      // Stopped before the script starts, because the script may dispatch messages and the timer
      // would start it a second time.
      KillTimer(h, 1);
      if (g_script) g_script(GetParent(h));
      return TRUE;
    case WM_NOTIFY: {
      auto* n = reinterpret_cast<PSHNOTIFY*>(l);
      std::string e = code_name(n->hdr.code) + std::to_string(index);
      // lParam tells OK, which closes the sheet, from Apply, which leaves it open.
      if (n->hdr.code == PSN_APPLY) e += n->lParam ? "(close)" : "(apply)";
      g_log.push_back(e);
      // A dialog procedure's return value only says that the message was handled; the answer
      // itself travels in DWLP_MSGRESULT.
      SetWindowLongPtrW(h, DWLP_MSGRESULT, g_answer ? g_answer(index, n->hdr.code) : 0);
      return TRUE;
    }
    default:
      return FALSE;
  }
}
INT_PTR CALLBACK page0(HWND h, UINT m, WPARAM w, LPARAM l) { return page_proc(0, h, m, w, l); }
INT_PTR CALLBACK page1(HWND h, UINT m, WPARAM w, LPARAM l) { return page_proc(1, h, m, w, l); }

// Logs the life of a page record apart from its window: addref, create and release.
UINT CALLBACK page_callback(HWND hwnd, UINT msg, PROPSHEETPAGEW* p) {
  auto* rec = reinterpret_cast<PageRecord*>(p);
  const char* what = msg == PSPCB_ADDREF ? "addref" : msg == PSPCB_CREATE ? "create" : "release";
  std::string e = std::string(what) + std::to_string(rec->mine);
  // Release has to come after the windows are gone, since a driver may free data here that its
  // page procedure still uses.
  if (msg == PSPCB_RELEASE) e += (hwnd == nullptr && !IsWindow(g_pages[0])) ? " (no window)" : " (window!)";
  g_log.push_back(e);
  // Nonzero lets the page be created when the message is PSPCB_CREATE; for the other two the value
  // is ignored.
  return 1;
}

void click(HWND frame, int id) { SendMessageW(GetDlgItem(frame, id), BM_CLICK, 0, 0); }

// Prepares two page records and shows them as one sheet by run(). A test may change recs, g_script
// and g_answer before that call.
class PropertySheets : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    ::setenv("WINUI_BOXES", "strict", 1);
    // The 10 ms timer that starts the script then takes about 0.5 ms of real time.
    speed_up_clock(20);
    g_log.clear();
    g_script = nullptr;
    g_answer = nullptr;
    for (int i = 0; i < 2; ++i) {
      recs[i] = PageRecord{};
      // The size covers the extra member too; with the bare size page_proc would log mine=-1.
      recs[i].psp.dwSize = sizeof(PageRecord);
      recs[i].psp.dwFlags = PSP_USECALLBACK;
      recs[i].psp.pszTemplate = MAKEINTRESOURCEW(300 + i);
      recs[i].psp.pfnDlgProc = i == 0 ? page0 : page1;
      recs[i].psp.pfnCallback = page_callback;
      recs[i].mine = 10 + i;
    }
  }
  // Returns when the script has closed the sheet: 1 after OK, 0 after Cancel, -1 when no sheet
  // could be shown.
  INT_PTR run() {
    HPROPSHEETPAGE pages[2] = {CreatePropertySheetPageW(&recs[0].psp), CreatePropertySheetPageW(&recs[1].psp)};
    EXPECT_TRUE(pages[0] && pages[1]);
    PROPSHEETHEADERW h{};
    h.dwSize = sizeof h;
    // Adds the Help button that one test clicks. Without PSH_PROPSHEETPAGE the header's pages are
    // read as handles, which is what phpage holds.
    h.dwFlags = PSH_HASHELP;
    h.pszCaption = u"Properties";
    h.nPages = 2;
    h.phpage = pages;
    return PropertySheetW(&h);
  }
  PageRecord recs[2];
};

TEST_F(PropertySheets, ActivateThenOkAppliesEveryCreatedPageThenReleases) {
  g_script = [](HWND frame) {
    EXPECT_TRUE(winp::ui::activate_page(frame, 1));
    click(frame, IDOK);
  };
  EXPECT_EQ(run(), 1);
  // Both records are created before any window exists, but the second page's window is made only
  // when it is first activated. OK asks the current page to give up activation, then applies to
  // the pages in index order.
  EXPECT_EQ(g_log, (std::vector<std::string>{
                       "addref10", "addref11", "create10", "create11",
                       "init0 mine=10 child=yes", "setactive0",
                       "killactive0", "init1 mine=11 child=yes", "setactive1",
                       "killactive1", "apply0(close)", "apply1(close)",
                       "release10 (no window)", "release11 (no window)"}));
}

TEST_F(PropertySheets, TheTabStripHasATabPerPageAndAClickOnATabAsksThePageFirst) {
  // The statics let the captureless lambdas share results with the test body. They are set again
  // here because they keep their values when the test is repeated in one process.
  static int vetoes;
  vetoes = 1;
  g_answer = [](int page, UINT code) -> LRESULT {
    // Uses up the one veto and returns TRUE, so the first click on the other tab is refused and
    // the second passes.
    if (page == 0 && code == PSN_KILLACTIVE && vetoes > 0) return vetoes--, TRUE;
    return 0;
  };
  static std::vector<std::u16string> titles;
  static std::vector<int> selected;
  static bool page_in_body;
  static int label_ink;
  label_ink = 0;
  titles.clear();
  selected.clear();
  page_in_body = false;
  g_script = [](HWND frame) {
    HWND tabs = GetDlgItem(frame, 0x3020);
    ASSERT_NE(tabs, nullptr);
    for (int i = 0; i < int(SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0)); ++i) {
      WCHAR t[32];
      TCITEMW item{};
      item.mask = TCIF_TEXT;
      item.pszText = t;
      item.cchTextMax = 32;
      SendMessageW(tabs, TCM_GETITEMW, WPARAM(i), reinterpret_cast<LPARAM>(&item));
      titles.push_back(t);
    }
    RECT r{};
    // The first tab's label is drawn: dark ink inside its outline.
    ASSERT_TRUE(SendMessageW(tabs, TCM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r)));
    InvalidateRect(tabs, nullptr, TRUE);
    UpdateWindow(tabs);
    {
      // One pixel is left out on every side, so the tab's dark outline is not counted as label
      // text.
      const int w = r.right - r.left - 2, hgt = r.bottom - r.top - 2;
      BITMAPINFO bmi{};
      // The negative height makes the bitmap top-down; at 32 bits a pixel the rows have no
      // padding, so the loop can read them as one array.
      bmi.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, -hgt, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
      HDC mem = CreateCompatibleDC(nullptr);
      void* bits = nullptr;
      HBITMAP bm = CreateDIBSection(mem, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
      HGDIOBJ keep = SelectObject(mem, bm);
      HDC tdc = GetDC(tabs);
      BitBlt(mem, 0, 0, w, hgt, tdc, r.left + 1, r.top + 1, SRCCOPY);
      ReleaseDC(tabs, tdc);
      for (int i = 0; i < w * hgt; ++i) {
        const uint32_t px = static_cast<const uint32_t*>(bits)[i];
        // Adds up the three colour channels: black gives 0 and counts, a light grey of 192 each
        // gives 576 and does not.
        if ((px & 0xFF) + (px >> 8 & 0xFF) + (px >> 16 & 0xFF) < 200) ++label_ink;
      }
      // A bitmap cannot be deleted while it is selected, so the old one goes back first.
      SelectObject(mem, keep);
      DeleteObject(bm);
      DeleteDC(mem);
    }
    ASSERT_TRUE(SendMessageW(tabs, TCM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&r)));
    // The centre of the second tab, in the strip's client coordinates as mouse messages need them.
    LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    for (int round = 0; round < 2; ++round) {  // refused, then taken
      SendMessageW(tabs, WM_LBUTTONDOWN, MK_LBUTTON, at);
      SendMessageW(tabs, WM_LBUTTONUP, 0, at);
      // Read after each click: 0 while the veto held, 1 once the page let go.
      selected.push_back(int(SendMessageW(tabs, TCM_GETCURSEL, 0, 0)));
    }
    // The shown page lies in the strip's display area.
    RECT body{}, page{};
    GetWindowRect(tabs, &body);
    // FALSE turns the strip's window rectangle into the area left for a page, still in screen
    // coordinates.
    SendMessageW(tabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&body));
    GetWindowRect(g_pages[1], &page);
    page_in_body = IsWindowVisible(g_pages[1]) && !IsWindowVisible(g_pages[0]) && page.left == body.left &&
                   page.top == body.top;
    click(frame, IDOK);
  };
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(titles, (std::vector<std::u16string>{u"First", u"Second"}));  // the templates' captions
  EXPECT_EQ(selected, (std::vector<int>{0, 1}));
  EXPECT_TRUE(page_in_body);
  EXPECT_GT(label_ink, 0) << "the tab's label";
  // Cuts off the two addref and two create entries in front and the two releases at the end.
  std::vector<std::string> mid(g_log.begin() + 4, g_log.end() - 2);
  // killactive0 appears twice, once for each click; page 1 gets no window until the second.
  EXPECT_EQ(mid, (std::vector<std::string>{"init0 mine=10 child=yes", "setactive0", "killactive0", "killactive0",
                                           "init1 mine=11 child=yes", "setactive1", "killactive1", "apply0(close)",
                                           "apply1(close)"}));
}

TEST_F(PropertySheets, AKillActiveVetoKeepsThePage) {
  g_answer = [](int page, UINT code) -> LRESULT { return page == 0 && code == PSN_KILLACTIVE ? TRUE : 0; };
  g_script = [](HWND frame) {
    EXPECT_FALSE(winp::ui::activate_page(frame, 1));
    EXPECT_EQ(reinterpret_cast<HWND>(SendMessageW(frame, PSM_GETCURRENTPAGEHWND, 0, 0)), g_pages[0]);
    // The veto is lifted so that it cannot affect how the sheet closes.
    g_answer = nullptr;
    click(frame, IDCANCEL);
  };
  EXPECT_EQ(run(), 0);
  std::vector<std::string> mid(g_log.begin() + 4, g_log.end() - 2);
  // Cancel asks with querycancel and then sends reset. Page 1 was never created, so it hears
  // neither.
  EXPECT_EQ(mid, (std::vector<std::string>{"init0 mine=10 child=yes", "setactive0", "killactive0", "querycancel0",
                                           "reset0"}));
}

TEST_F(PropertySheets, ApplyThenAnEditThenCancelReachesOnlyTheApply) {
  g_script = [](HWND frame) {
    HWND apply = GetDlgItem(frame, ID_APPLY_NOW);
    EXPECT_FALSE(IsWindowEnabled(apply));
    // A page reports an edit by this message, and only then does Apply become available.
    SendMessageW(frame, PSM_CHANGED, reinterpret_cast<WPARAM>(g_pages[0]), 0);
    EXPECT_TRUE(IsWindowEnabled(apply));
    click(frame, ID_APPLY_NOW);
    EXPECT_FALSE(IsWindowEnabled(apply));  // applied: nothing left to apply
    // The second edit leaves something unsaved, so Cancel has a change to discard.
    SendMessageW(frame, PSM_CHANGED, reinterpret_cast<WPARAM>(g_pages[0]), 0);
    click(frame, IDHELP);
    click(frame, IDCANCEL);
  };
  EXPECT_EQ(run(), 0);
  std::vector<std::string> mid(g_log.begin() + 4, g_log.end() - 2);
  // Apply also sends killactive first, though the page stays. The result is 0 because the sheet
  // ended by Cancel, even after a successful apply.
  EXPECT_EQ(mid, (std::vector<std::string>{"init0 mine=10 child=yes", "setactive0", "killactive0", "apply0(apply)",
                                           "help0", "querycancel0", "reset0"}));
}

TEST_F(PropertySheets, AnInvalidApplyShowsItsPageAndKeepsTheSheet) {
  static int refusals;
  refusals = 1;
  g_answer = [](int page, UINT code) -> LRESULT {
    if (page == 1 && code == PSN_APPLY && refusals > 0) {
      --refusals;
      return PSNRET_INVALID;
    }
    return 0;
  };
  g_script = [](HWND frame) {
    // Visiting page 1 creates its window, since an uncreated page gets no apply. Going back puts
    // page 0 in front, so the refusal has to change the page visibly.
    winp::ui::activate_page(frame, 1);
    winp::ui::activate_page(frame, 0);
    click(frame, IDOK);  // page 1 refuses: it comes forward, the sheet stays
    EXPECT_EQ(reinterpret_cast<HWND>(SendMessageW(frame, PSM_GETCURRENTPAGEHWND, 0, 0)), g_pages[1]);
    EXPECT_TRUE(IsWindowVisible(g_pages[1]));
    EXPECT_FALSE(IsWindowVisible(g_pages[0]));
    click(frame, IDOK);
  };
  EXPECT_EQ(run(), 1);
  int applies = 0;
  // rfind with start 0 matches only at the beginning, and the comparison adds 1 for each such
  // entry.
  for (auto& e : g_log) applies += e.rfind("apply", 0) == 0;
  EXPECT_EQ(applies, 4);  // two rounds over both pages, the first stopped at page 1
}

TEST_F(PropertySheets, RecordsAreCheckedAndAPageCanDecline) {
  PROPSHEETPAGEW small{};
  small.dwSize = 12;
  // 12 bytes are too few for any page record, so no handle is made.
  EXPECT_EQ(CreatePropertySheetPageW(&small), nullptr);
  PROPSHEETHEADERW h{};
  h.dwSize = sizeof h;
  h.nPages = 0;
  EXPECT_EQ(PropertySheetW(&h), -1);
  // A page whose callback answers 0 to PSPCB_CREATE is left out.
  recs[1].psp.pfnCallback = [](HWND, UINT msg, PROPSHEETPAGEW*) -> UINT { return msg == PSPCB_CREATE ? 0 : 1; };
  g_script = [](HWND frame) {
    // The declined page has no place in the sheet, so index 1 cannot be activated; page 0 alone
    // still makes a working sheet.
    EXPECT_FALSE(winp::ui::activate_page(frame, 1));
    click(frame, IDOK);
  };
  EXPECT_EQ(run(), 1);
}

TEST_F(PropertySheets, ASheetWhosePagesCannotBeMadeFailsInsteadOfWaiting) {
  // With no page window there is no timer and no script to close the sheet, so only the failure
  // return lets run() come back.
  recs[0].psp.pszTemplate = MAKEINTRESOURCEW(999);
  recs[1].psp.pszTemplate = MAKEINTRESOURCEW(998);
  EXPECT_EQ(run(), -1);
  // The records are still released, even though no window was ever made for them.
  EXPECT_EQ(g_log.back(), "release11 (no window)");
}

// A driver's sheet export as the host plays it with windows.
LONG CALLBACK driver_sheet(PPROPSHEETUI_INFO info, LPARAM lparam) {
  // The host calls this once for each stage. Entries written here begin with a capital letter,
  // which host_events() uses to tell them from the pages' own.
  switch (info->Reason) {
    case PROPSHEETUI_REASON_INIT: {
      g_log.push_back("INIT");
      for (int i = 0; i < 2; ++i) {
        PROPSHEETPAGEW psp{};
        // A bare record without the extra member, so page_callback, which reads that member,
        // cannot serve here and a separate callback is used.
        psp.dwSize = sizeof psp;
        psp.dwFlags = PSP_USECALLBACK;
        psp.pszTemplate = MAKEINTRESOURCEW(300 + i);
        psp.pfnDlgProc = i == 0 ? page0 : page1;
        psp.pfnCallback = [](HWND hwnd, UINT msg, PROPSHEETPAGEW*) -> UINT {
          if (msg == PSPCB_RELEASE) g_log.push_back(hwnd ? "RELEASE(window!)" : "RELEASE");
          if (msg == PSPCB_CREATE) g_log.push_back("CREATE");
          return 1;
        };
        // The pages go to the host through the function it supplied; if it refuses one, -1 ends
        // the start of the sheet.
        if (!info->pfnComPropSheet(info->hComPropSheet, CPSFUNC_ADD_PROPSHEETPAGEW, reinterpret_cast<LPARAM>(&psp),
                                   0))
          return -1;
      }
      return 1;
    }
    case PROPSHEETUI_REASON_GET_INFO_HEADER: {
      g_log.push_back("HEADER");
      reinterpret_cast<PROPSHEETUI_INFO_HEADER*>(lparam)->pTitle = const_cast<LPWSTR>(u"Printer Settings");
      return 1;
    }
    case PROPSHEETUI_REASON_SET_RESULT:
      g_log.push_back("SET_RESULT " + std::to_string(reinterpret_cast<SETRESULT_INFO*>(lparam)->Result));
      return 1;
    case PROPSHEETUI_REASON_DESTROY:
      // lparam is nonzero when the sheet ended by OK.
      g_log.push_back(std::string("DESTROY ") + (lparam ? "ok" : "cancel"));
      return 1;
    default:
      return 1;
  }
}

// Keeps the driver's entries and leaves out the lower-case page notifications, so the order of the
// stages can be compared alone.
std::vector<std::string> host_events() {
  std::vector<std::string> v;
  for (auto& e : g_log)
    if (!e.empty() && isupper(static_cast<unsigned char>(e[0]))) v.push_back(e);
  return v;
}

TEST_F(PropertySheets, TheHostShowsTheDriversSheetAndSetsTheResultOnlyAfterOk) {
  static std::u16string caption;
  g_script = [](HWND frame) {
    WCHAR buf[64];
    GetWindowTextW(frame, buf, 64);
    caption = buf;
    click(frame, IDOK);
  };
  {
    // The inner scope destroys the host before the log is compared, so whatever its destruction
    // logs is included.
    winp::PropertySheetHost host(driver_sheet, 0);
    EXPECT_EQ(host.show(nullptr), CPSUI_OK);
  }
  EXPECT_EQ(caption, u"Printer Settings");
  // The result is set after both pages are released and before the driver is told to clean up.
  EXPECT_EQ(host_events(), (std::vector<std::string>{"INIT", "HEADER", "CREATE", "CREATE", "RELEASE", "RELEASE",
                                                     "SET_RESULT 1", "DESTROY ok"}));

  // Apply, another edit, then Cancel: the caller hears no result.
  g_log.clear();
  g_script = [](HWND frame) {
    SendMessageW(frame, PSM_CHANGED, 0, 0);
    click(frame, ID_APPLY_NOW);
    SendMessageW(frame, PSM_CHANGED, 0, 0);
    click(frame, IDCANCEL);
  };
  {
    // A second host on the cleared log, so nothing of the OK run counts here.
    winp::PropertySheetHost host(driver_sheet, 0);
    EXPECT_EQ(host.show(nullptr), CPSUI_CANCEL);
  }
  EXPECT_EQ(host_events(), (std::vector<std::string>{"INIT", "HEADER", "CREATE", "CREATE", "RELEASE", "RELEASE",
                                                     "DESTROY cancel"}));
  // The page itself did get the apply; only the caller's result is withheld.
  EXPECT_NE(std::find(g_log.begin(), g_log.end(), "apply0(apply)"), g_log.end());
}

}  // namespace

namespace {

// The first page's picture: red over the whole control.
INT_PTR CALLBACK picture_page(HWND h, UINT m, WPARAM w, LPARAM l) {
  // An owner-drawn control sends this to its parent, the page, which paints it; every other
  // message takes the usual path.
  if (m == WM_DRAWITEM) {
    auto* di = reinterpret_cast<DRAWITEMSTRUCT*>(l);
    HBRUSH red = CreateSolidBrush(RGB(230, 0, 0));
    FillRect(di->hDC, &di->rcItem, red);
    DeleteObject(red);
    return TRUE;
  }
  return page_proc(0, h, m, w, l);
}
INT_PTR CALLBACK group_page(HWND h, UINT m, WPARAM w, LPARAM l) { return page_proc(1, h, m, w, l); }

// How many pixels of the window's rectangle `r` (screen) have the colour 0x00RRGGBB.
int count_in(HWND top, const RECT& r, uint32_t colour) {
  std::vector<uint32_t> px;
  SIZE size{};
  // -1 differs from any real count, so a failed capture cannot pass for zero matching pixels.
  if (!winp::ui::window_pixels(top, px, size)) return -1;
  RECT tr{};
  GetWindowRect(top, &tr);
  int n = 0;
  // Moves the screen rectangle to coordinates of the window's picture; pixels outside that picture
  // are skipped.
  for (LONG y = r.top - tr.top; y < r.bottom - tr.top; ++y)
    for (LONG x = r.left - tr.left; x < r.right - tr.left; ++x)
      if (x >= 0 && y >= 0 && x < size.cx && y < size.cy) n += px[size_t(y) * size.cx + x] == colour;
  return n;
}

}  // namespace

// A page shown over another is erased under its own controls too: the inside of its group box
// shows the page's background, not the picture the previous page drew there.
TEST_F(PropertySheets, APageShownOverAnotherShowsNothingOfIt) {
  for (int i = 0; i < 2; ++i) recs[i].psp.pszTemplate = MAKEINTRESOURCEW(302 + i);
  recs[0].psp.pfnDlgProc = picture_page;
  recs[1].psp.pfnDlgProc = group_page;
  static int red_first, red_after, face_after, area;
  // -1 fails the checks below if the script stops before it has measured.
  red_first = red_after = face_after = area = -1;
  g_script = [](HWND frame) {
    // The same red as RGB(230, 0, 0) in picture_page, since 230 is 0xE6.
    constexpr uint32_t kRed = 0xE60000;
    const COLORREF f = GetSysColor(COLOR_BTNFACE);
    // A COLORREF keeps red in its low byte, while count_in compares 0x00RRGGBB, so red and blue
    // change places.
    const uint32_t face = uint32_t(GetRValue(f)) << 16 | GetGValue(f) << 8 | GetBValue(f);
    RedrawWindow(frame, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    RECT picture{};
    GetWindowRect(GetDlgItem(g_pages[0], 3201), &picture);
    red_first = count_in(frame, picture, kRed);
    ASSERT_TRUE(winp::ui::activate_page(frame, 1));
    // Without RDW_INVALIDATE this paints only what is already marked invalid, so an area the page
    // change forgot would still show red.
    RedrawWindow(frame, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    // The picture's place less the check box, which paints itself.
    RECT check{};
    GetWindowRect(GetDlgItem(g_pages[1], 3302), &check);
    RECT below{picture.left, check.bottom, picture.right, picture.bottom};
    area = int((below.right - below.left) * (below.bottom - below.top));
    // Red is looked for in the whole old picture, but the face colour only in the part below the
    // check box.
    red_after = count_in(frame, picture, kRed);
    face_after = count_in(frame, below, face);
    click(frame, IDCANCEL);
  };
  EXPECT_EQ(run(), 0);
  EXPECT_GT(red_first, 1000) << "the first page's picture";
  EXPECT_EQ(red_after, 0) << "nothing of it shows on the second page";
  EXPECT_GT(area, 0);
  // Inside the group box, below the check box: the page's face but for the box's own frame line.
  EXPECT_GE(face_after, area * 9 / 10);
}

// The frame grows to hold its largest page: the page's corner control lies inside the tab strip's
// display area, and the buttons lie below the strip, inside the frame.
TEST_F(PropertySheets, TheFrameGrowsToHoldItsLargestPage) {
  // Only the second page is large, so the frame must be sized from all pages and not just the one
  // shown first.
  recs[1].psp.pszTemplate = MAKEINTRESOURCEW(304);
  static RECT corner, strip, ok, client;
  g_script = [](HWND frame) {
    ASSERT_TRUE(winp::ui::activate_page(frame, 1));
    GetWindowRect(GetDlgItem(g_pages[1], 3401), &corner);
    HWND tabs = FindWindowExW(frame, nullptr, WC_TABCONTROLW, nullptr);
    ASSERT_NE(tabs, nullptr);
    GetWindowRect(tabs, &strip);
    // From here strip is the display area inside the tab control, which is what must hold the
    // page.
    SendMessageW(tabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&strip));
    GetWindowRect(GetDlgItem(frame, IDOK), &ok);
    GetClientRect(frame, &client);
    // Treats the rectangle as two points and moves it to screen coordinates, which the other three
    // rectangles already use.
    MapWindowPoints(frame, nullptr, reinterpret_cast<POINT*>(&client), 2);
    click(frame, IDCANCEL);
  };
  EXPECT_EQ(run(), 0);
  EXPECT_GE(corner.left, strip.left);
  EXPECT_LE(corner.right, strip.right);
  EXPECT_LE(corner.bottom, strip.bottom);
  // The button may touch the display area's lower edge but must not overlap it.
  EXPECT_GE(ok.top, strip.bottom);
  EXPECT_LE(ok.bottom, client.bottom);
  EXPECT_LE(ok.right, client.right);
}
