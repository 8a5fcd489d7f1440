// Printer information contexts over the host's test driver: capabilities from its GDIINFO, the DC
// state calls working, drawing refused, the PDEV gone at DeleteDC, and a context made while the
// same driver sends a page.
#include <win/gdi.h>
#include <win/kernel.h>
#include <winp/printhost.h>

#include <root_test.h>
#include <test_printer.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char16_t kQueue[] = u"Info Printer";
constexpr char16_t kDriverPath[] = u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\HostTestDrv.dll";

class PrinterDc : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    ASSERT_EQ(ddihost_testing::stage_test_printer(TEST_DRIVER, kQueue), 0u);
  }

  static DEVMODEW devmode(short dpi, short orientation = DMORIENT_PORTRAIT) {
    DEVMODEW dm = winp::print::plain_devmode(kQueue);
    dm.dmPrintQuality = dpi;
    dm.dmPaperSize = DMPAPER_A4;
    dm.dmOrientation = orientation;
    return dm;
  }

  // How often the driver was asked for each call since the test began.
  int calls(const std::string& name) {
    std::istringstream in(debug_output());
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == "testdrv: " + name;
    return n;
  }
};

TEST_F(PrinterDc, CapabilitiesComeFromTheDriversPdev) {
  struct Case {
    short dpi, orientation;
    int horzres, vertres, horzsize, vertsize;
  } cases[] = {
      {300, DMORIENT_PORTRAIT, 2480, 3507, 209, 296},  // A4: 2100 x 2970 tenths of a millimetre
      {600, DMORIENT_LANDSCAPE, 7015, 4960, 296, 209},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    DEVMODEW dm = devmode(c.dpi, c.orientation);
    HDC dc = CreateDCW(u"WINSPOOL", kQueue, nullptr, &dm);
    ASSERT_NE(dc, nullptr) << GetLastError();
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), c.dpi);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), c.dpi);
    EXPECT_EQ(GetDeviceCaps(dc, HORZRES), c.horzres);
    EXPECT_EQ(GetDeviceCaps(dc, VERTRES), c.vertres);
    EXPECT_EQ(GetDeviceCaps(dc, HORZSIZE), c.horzsize);
    EXPECT_EQ(GetDeviceCaps(dc, VERTSIZE), c.vertsize);
    EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), 8);
    RECT clip{};
    EXPECT_EQ(GetClipBox(dc, &clip), SIMPLEREGION);
    EXPECT_EQ(clip.right, c.horzres);
    EXPECT_EQ(clip.bottom, c.vertres);
    EXPECT_TRUE(DeleteDC(dc));
  }
  // Two PDEVs enabled and disabled; no surface, no document.
  EXPECT_EQ(calls("DrvEnablePDEV"), 2);
  EXPECT_EQ(calls("DrvDisablePDEV"), 2);
  EXPECT_EQ(calls("DrvEnableSurface"), 0);
  EXPECT_EQ(calls("DrvStartDoc"), 0);
}

TEST_F(PrinterDc, StateCallsWorkAndDrawingIsRefused) {
  DEVMODEW dm = devmode(300);
  HDC dc = CreateDCW(u"winspool", kQueue, nullptr, &dm);
  ASSERT_NE(dc, nullptr) << GetLastError();

  // Saved states, the advanced mode with a world transform, and mappings at the printer's resolution.
  int level = SaveDC(dc);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(SetGraphicsMode(dc, GM_ADVANCED), GM_COMPATIBLE);
  XFORM twice{2, 0, 0, 2, 0, 0};
  EXPECT_TRUE(SetWorldTransform(dc, &twice));
  POINT p{600, 600};
  EXPECT_TRUE(DPtoLP(dc, &p, 1));
  EXPECT_EQ(p.x, 300);
  EXPECT_EQ(p.y, 300);
  EXPECT_TRUE(RestoreDC(dc, level));
  EXPECT_FALSE(SetWorldTransform(dc, &twice));  // back in the compatible mode
  SetMapMode(dc, MM_LOMETRIC);
  p = POINT{300, 300};  // one inch at 300 dots per inch
  EXPECT_TRUE(DPtoLP(dc, &p, 1));
  EXPECT_EQ(p.x, 254);
  EXPECT_EQ(p.y, -254);
  SetMapMode(dc, MM_TEXT);

  HDC mem = CreateCompatibleDC(dc);
  ASSERT_NE(mem, nullptr);
  HBITMAP bm = CreateCompatibleBitmap(mem, 8, 8);
  SelectObject(mem, bm);
  RECT r{0, 0, 4, 4};
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
  bmi.bmiHeader.biWidth = 1;
  bmi.bmiHeader.biHeight = 1;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  DWORD pixel = 0;
  struct Draw {
    const char* name;
    bool (*call)(HDC dc, HDC mem, const RECT& r, BITMAPINFO& bmi, DWORD& px);
  } draws[] = {
      {"PatBlt", [](HDC d, HDC, const RECT&, BITMAPINFO&, DWORD&) { return bool(PatBlt(d, 0, 0, 4, 4, PATCOPY)); }},
      {"BitBlt to",
       [](HDC d, HDC m, const RECT&, BITMAPINFO&, DWORD&) { return bool(BitBlt(d, 0, 0, 4, 4, m, 0, 0, SRCCOPY)); }},
      {"BitBlt from",
       [](HDC d, HDC m, const RECT&, BITMAPINFO&, DWORD&) { return bool(BitBlt(m, 0, 0, 4, 4, d, 0, 0, SRCCOPY)); }},
      {"FillRect", [](HDC d, HDC, const RECT& r, BITMAPINFO&,
                      DWORD&) { return FillRect(d, &r, HBRUSH(GetStockObject(BLACK_BRUSH))) != 0; }},
      {"Rectangle", [](HDC d, HDC, const RECT&, BITMAPINFO&, DWORD&) { return bool(Rectangle(d, 0, 0, 4, 4)); }},
      {"LineTo", [](HDC d, HDC, const RECT&, BITMAPINFO&, DWORD&) { return bool(LineTo(d, 4, 4)); }},
      {"StretchDIBits",
       [](HDC d, HDC, const RECT&, BITMAPINFO& b, DWORD& px) {
         return StretchDIBits(d, 0, 0, 4, 4, 0, 0, 1, 1, &px, &b, DIB_RGB_COLORS, SRCCOPY) != 0;
       }},
  };
  for (const Draw& d : draws) {
    SCOPED_TRACE(d.name);
    SetLastError(0);
    EXPECT_FALSE(d.call(dc, mem, r, bmi, pixel));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  }
  // It has no surface to take a bitmap into.
  EXPECT_EQ(SelectObject(dc, bm), nullptr);
  DeleteDC(mem);
  DeleteObject(bm);
  EXPECT_TRUE(DeleteDC(dc));
  EXPECT_FALSE(DeleteDC(dc));
  EXPECT_EQ(calls("DrvDisablePDEV"), 1);
}

TEST_F(PrinterDc, RefusesWhatIsNoPrinter) {
  struct Case {
    const char16_t* driver;
    const char16_t* device;
    DWORD error;
  } cases[] = {
      {u"DISPLAY", nullptr, ERROR_NOT_SUPPORTED},
      {nullptr, kQueue, ERROR_INVALID_PARAMETER},
      {u"WINSPOOL", nullptr, ERROR_INVALID_PARAMETER},
      {u"WINSPOOL", u"No Such Printer", ERROR_INVALID_PRINTER_NAME},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateDCW(c.driver, c.device, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(calls("DrvEnablePDEV"), 0);
}

// The driver's own page call may make a context of its queue (as a renderer that measures its
// watermark text does); each has a PDEV of its own and the page is still sent.
struct Inside {
  int dpi = 0;
  int vertres = 0;
  BOOL deleted = FALSE;
  int calls = 0;
};

void make_context_inside(void* ctx) {
  auto* in = static_cast<Inside*>(ctx);
  ++in->calls;
  DEVMODEW dm = winp::print::plain_devmode(kQueue);
  dm.dmPrintQuality = 150;
  dm.dmPaperSize = DMPAPER_A4;
  HDC dc = CreateDCW(u"WINSPOOL", kQueue, nullptr, &dm);
  if (!dc) return;
  in->dpi = GetDeviceCaps(dc, LOGPIXELSY);
  in->vertres = GetDeviceCaps(dc, VERTRES);
  in->deleted = DeleteDC(dc);
}

TEST_F(PrinterDc, MayBeMadeWhileTheDriverSendsAPage) {
  DEVMODEW dm = devmode(50);
  DWORD err = 0;
  auto printing = winp::print::DeviceContext::create(kQueue, &dm, &err);
  ASSERT_TRUE(printing) << err;
  HMODULE drv = GetModuleHandleW(kDriverPath);
  ASSERT_NE(drv, nullptr);
  auto in_send = reinterpret_cast<void (*)(void (*)(void*), void*)>(GetProcAddress(drv, "TestDrvInSendPage"));
  ASSERT_NE(in_send, nullptr);
  Inside seen;
  in_send(make_context_inside, &seen);
  ASSERT_NE(printing->start_doc(u"page with a context"), 0u);
  winp::print::DisplayList page;
  page.fill_rect(RECTL{10, 10, 100, 100}, winp::print::Brush::grey(0));
  bool sent = printing->end_page(page);
  in_send(nullptr, nullptr);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(printing->end_doc());
  EXPECT_EQ(printing->pages_sent(), 1u);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.dpi, 150);
  EXPECT_EQ(seen.vertres, 1753);
  EXPECT_TRUE(seen.deleted);
  EXPECT_EQ(printing->gdi_info().ulLogPixelsY, 50u);  // the printing PDEV is untouched
  printing.reset();
  EXPECT_EQ(calls("DrvEnablePDEV"), 2);
  EXPECT_EQ(calls("DrvDisablePDEV"), 2);
}

}  // namespace
