// Printer information contexts: CreateDCW("WINSPOOL", queue, nullptr, devmode) enables a PDEV of
// the queue's driver through the engine host, without a surface or a document. The context is an
// ordinary DC with no bitmap: its state, mapping and font calls work as on any DC, its device
// capabilities come from the driver's GDIINFO, and drawing on it is refused (draw.cpp).
#include <win/kernel/core.h>
#include <winp/base.h>
#include <winp/printhost.h>

#include <cmath>
#include <memory>

#include "gdi/gdi.h"

namespace winp::gdi {

Brush* stock_brush(int i);
Pen* stock_pen(int i);

struct PrinterInfo {
  std::unique_ptr<winp::print::DeviceContext> device;
};

namespace {

// GDIINFO sizes are millimetres, or micrometres when the driver gives them negative.
int millimetres(ULONG v) {
  LONG s = static_cast<LONG>(v);
  return s < 0 ? static_cast<int>(std::lround(-static_cast<double>(s) / 1000.0)) : static_cast<int>(s);
}

}  // namespace

int printer_caps(const Dc* dc, int index) {
  const GDIINFO& g = dc->printer->device->gdi_info();
  switch (index) {
    case LOGPIXELSX: return static_cast<int>(g.ulLogPixelsX);
    case LOGPIXELSY: return static_cast<int>(g.ulLogPixelsY);
    case HORZRES: return static_cast<int>(g.ulHorzRes);
    case VERTRES: return static_cast<int>(g.ulVertRes);
    case HORZSIZE: return millimetres(g.ulHorzSize);
    case VERTSIZE: return millimetres(g.ulVertSize);
    case BITSPIXEL: return static_cast<int>(g.cBitsPixel);
    case PLANES: return static_cast<int>(g.cPlanes);
    case NUMCOLORS: return static_cast<int>(g.ulNumColors);
    default: return 0;
  }
}

SIZE printer_page(const Dc* dc) {
  const GDIINFO& g = dc->printer->device->gdi_info();
  return SIZE{static_cast<LONG>(g.ulHorzRes), static_cast<LONG>(g.ulVertRes)};
}

SIZE printer_dpi(const Dc* dc) {
  const GDIINFO& g = dc->printer->device->gdi_info();
  LONG x = static_cast<LONG>(g.ulLogPixelsX), y = static_cast<LONG>(g.ulLogPixelsY);
  return SIZE{x > 0 ? x : 96, y > 0 ? y : 96};
}

void close_printer(Dc* dc) {
  delete dc->printer;  // DrvDisablePDEV, then the printer handle goes
  dc->printer = nullptr;
}

}  // namespace winp::gdi

using namespace winp::gdi;

extern "C" HDC WINAPI CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR, const DEVMODEW* devmode) {
  if (!driver || !winp::iequal16(winp::u16(driver), u"WINSPOOL")) {
    // Only printers are devices here; the display has no DC of this kind.
    SetLastError(driver && winp::iequal16(winp::u16(driver), u"DISPLAY") ? ERROR_NOT_SUPPORTED
                                                                         : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!device || !*device) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD err = 0;
  // The DC exists before its context, so that the driver UI's document events carry its handle.
  auto* dc = new Dc();
  auto ctx = winp::print::DeviceContext::create_information(winp::u16(device), devmode, &err, nullptr, nullptr,
                                                            reinterpret_cast<HDC>(dc));
  if (!ctx) {
    delete dc;
    SetLastError(err ? err : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  dc->printer = new PrinterInfo{std::move(ctx)};
  dc->st.bitmap = nullptr;
  dc->st.brush = stock_brush(WHITE_BRUSH);
  dc->st.pen = stock_pen(BLACK_PEN);
  ++dc->st.brush->selected;
  ++dc->st.pen->selected;
  add(dc);
  return reinterpret_cast<HDC>(dc);
}
