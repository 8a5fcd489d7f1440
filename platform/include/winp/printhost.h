// The graphics engine's host side: what the spooler's engine does with a printer graphics driver.
// It loads the driver by its Windows name, enables it, makes a device context over a spooler
// printer (PDEV, surface, document, pages), records each page's drawing as a display list and
// plays it onto the driver's surface, through the driver's hooked Drv* calls where the surface
// asks for them and the engine's Eng* services otherwise, in bands when the surface is a banding
// one. Not Windows API: the layer's own, used by the print host and by tests.
#pragma once

#include <win/ddi.h>
#include <winp/ddi.h>
#include <win/devmode.h>
#include <win/kernel/module.h>
#include <win/spool.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef ERROR_BAD_DRIVER_LEVEL
#define ERROR_BAD_DRIVER_LEVEL 119L
#endif
#ifndef ERROR_BAD_DRIVER
#define ERROR_BAD_DRIVER 2001L
#endif

namespace winp::print {

// ---- a loaded driver ----------------------------------------------------------------------------

// One printer graphics driver module and the DDI table its DrvEnableDriver handed back. Unloading
// calls DrvDisableDriver and frees the module.
class WINP_API Driver {
 public:
  // Loads the driver (a Windows path or name, as LoadLibraryW takes it), asks DrvQueryDriverInfo
  // whether it runs in user mode when it exports that, and enables it for `engine_version`. One
  // load per module and process: a second load of a loaded driver shares it. Null with *error set
  // (the driver's last error when DrvEnableDriver fails, ERROR_PROC_NOT_FOUND without the export,
  // ERROR_BAD_DRIVER for a kernel-mode driver or a table without the PDEV and surface calls).
  static std::shared_ptr<Driver> load(std::u16string_view name, DWORD* error,
                                      ULONG engine_version = DDI_DRIVER_VERSION_NT5);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The driver's function for a DDI index, or null when its table has none.
  PFN function(ULONG index) const;
  const DRVENABLEDATA& enable_data() const { return ded_; }
  HMODULE module() const { return module_; }

 private:
  Driver() = default;
  HMODULE module_ = nullptr;
  DRVENABLEDATA ded_{};
  std::vector<DRVFN> table_;  // a copy of the driver's table, by index
};

// ---- what a page is drawn with ------------------------------------------------------------------

// An 8-bit grey picture (0 black, 255 white), rows top-down.
struct Image {
  LONG width = 0;
  LONG height = 0;
  LONG stride = 0;  // bytes per row, a multiple of 4
  std::vector<BYTE> pixels;

  static std::shared_ptr<Image> make(LONG width, LONG height, BYTE fill = 0xFF);
  BYTE* row(LONG y) { return pixels.data() + static_cast<size_t>(y) * stride; }
  const BYTE* row(LONG y) const { return pixels.data() + static_cast<size_t>(y) * stride; }
};
using ImagePtr = std::shared_ptr<const Image>;

// A brush as the host describes it; realised for the device at each use.
struct Brush {
  enum Kind { Solid, Pattern, Hatch } kind = Solid;
  COLORREF color = 0;                  // Solid: 0x00BBGGRR
  std::array<BYTE, 8> pattern{};       // Pattern: 8 x 8 one-bit rows, MSB leftmost, 1 = white
  ULONG hatch = HS_CROSS;              // Hatch: HS_* style
  COLORREF fore = 0, back = 0xFFFFFF;  // Hatch: line and gap colours

  static Brush solid(COLORREF c) { return Brush{Solid, c, {}, HS_CROSS, 0, 0xFFFFFF}; }
  static Brush grey(BYTE level) { return solid(RGB_GREY(level)); }
  static Brush bits(const std::array<BYTE, 8>& rows) {
    return Brush{Pattern, 0, rows, HS_CROSS, 0, 0xFFFFFF};
  }
  static Brush hatched(ULONG style, COLORREF fore, COLORREF back) {
    return Brush{Hatch, 0, {}, style, fore, back};
  }
  static constexpr COLORREF RGB_GREY(BYTE v) { return v | (v << 8) | (COLORREF(v) << 16); }
};

// A path in page pixels, 28.4 fixed point (multiply whole pixels by 16).
class WINP_API Path {
 public:
  Path& move_to(FIX x, FIX y);
  Path& line_to(FIX x, FIX y);
  Path& bezier_to(FIX x1, FIX y1, FIX x2, FIX y2, FIX x3, FIX y3);
  Path& close_figure();
  Path& move_to_px(LONG x, LONG y) { return move_to(x * 16, y * 16); }
  Path& line_to_px(LONG x, LONG y) { return line_to(x * 16, y * 16); }
  // Figures of straight lines through the points, closed.
  Path& polygon_px(const std::vector<POINTL>& points);

  bool empty() const { return ops_.empty(); }
  // Bounds in whole pixels (inclusive-exclusive), grown by `grow` on each side.
  RECTL bounds(LONG grow = 0) const;
  // The engine's path object, moved by (dx, dy) whole pixels; delete with winp::ddi::delete_path.
  PATHOBJ* build(LONG dx, LONG dy) const;

 private:
  struct Op {
    enum { Move, Line, Bezier, Close } kind;
    POINTFIX p[3];
  };
  std::vector<Op> ops_;
};

// Cosmetic-line mix and the usual copy mix of fills and text.
inline constexpr MIX kMixCopyPen = R2_COPYPEN | (R2_COPYPEN << 8);

// One page's drawing calls, in page pixels (the device's coordinates: GDIINFO ulHorzRes x
// ulVertRes). Recording draws nothing; `DeviceContext::end_page` plays the list once per band.
class WINP_API DisplayList {
 public:
  DisplayList();
  ~DisplayList();
  DisplayList(DisplayList&&) noexcept;
  DisplayList& operator=(DisplayList&&) noexcept;

  // Bit-block transfer of a brush and/or a picture onto `dst` with a ROP4.
  void bit_blt(const RECTL& dst, ROP4 rop, const Brush* brush, ImagePtr src = nullptr,
               POINTL src_at = {0, 0});
  void fill_rect(const RECTL& dst, const Brush& brush) { bit_blt(dst, ROP4_PATCOPY, &brush); }
  // A picture copied 1:1 with its top-left corner at `at` (DrvCopyBits).
  void copy_image(ImagePtr src, POINTL at);
  // Fills the rows [top, top + strip.height) of a picture the list does not hold into `strip`
  // (width and stride set); false when they cannot be had.
  using StripSource = std::function<bool(LONG top, Image& strip)>;
  // A picture of width x height copied 1:1 with its top-left corner at `at`, kept by its owner in
  // a form of its own: each time the page is played, `source` fills one strip of at most
  // `strip_rows` rows after another and each strip is copied (DrvCopyBits) as it is filled, so the
  // whole picture is never held as pixels. The strips off a band are not asked for.
  void copy_strips(POINTL at, LONG width, LONG height, StripSource source, LONG strip_rows = 64);
  // A picture stretched onto `dst` (DrvStretchBlt, COLORONCOLOR or HALFTONE).
  void stretch_image(ImagePtr src, const RECTL& dst, ULONG mode = COLORONCOLOR);
  // A picture onto the parallelogram whose corners are `a` (its top-left), `b` (top-right) and
  // `c` (bottom-left) (DrvPlgBlt).
  void plg_image(ImagePtr src, POINTL a, POINTL b, POINTL c);
  // A picture blended onto `dst` with a constant opacity 0..255 (DrvAlphaBlend).
  void alpha_image(ImagePtr src, const RECTL& dst, BYTE alpha);
  // A picture onto `dst` leaving out its pixels of grey level `transparent` (DrvTransparentBlt).
  void transparent_image(ImagePtr src, const RECTL& dst, BYTE transparent);
  // A linear grey gradient over `dst`, left to right or top to bottom (DrvGradientFill).
  void gradient(const RECTL& dst, COLORREF from, COLORREF to, bool vertical);
  // Text in a fontconfig family or font file at a pixel height, baseline origin (x, y).
  void text(const std::string& font, LONG pixel_height, const std::u16string& s, LONG x, LONG y,
            COLORREF color = 0, const Brush* opaque = nullptr);
  // Paths: filled (FP_ALTERNATEMODE or FP_WINDINGMODE), stroked with cosmetic lines, or both.
  void fill_path(const Path& path, const Brush& brush, FLONG mode = FP_ALTERNATEMODE);
  void stroke_path(const Path& path, COLORREF color);
  void stroke_and_fill_path(const Path& path, COLORREF stroke, const Brush& fill,
                            FLONG mode = FP_ALTERNATEMODE);
  // A cosmetic line; its last pixel is not drawn.
  void line(LONG x1, LONG y1, LONG x2, LONG y2, COLORREF color);
  // A rectangle painted with a brush and a mix (DrvPaint over a rectangular clip).
  void paint(const RECTL& area, const Brush& brush, MIX mix = kMixCopyPen);

  size_t size() const;
  void clear();

  struct Command;  // one recorded call

 private:
  friend class DeviceContext;
  std::vector<std::unique_ptr<Command>> commands_;
};

// ---- a device context over a spooler printer ----------------------------------------------------

// What the host tells about each call it makes into the driver (for tests and diagnostics): the
// DDI name ("DrvEnablePDEV", "DrvBitBlt", ...) or the engine service that stood in ("EngBitBlt").
using CallTrace = void (*)(const char* name, void* context);

class WINP_API DeviceContext {
 public:
  // Opens `printer` with the DEVMODE (null: the driver finds the printer's default itself), loads
  // its rendering driver (GetPrinterDriverW level 2), enables the PDEV and the surface. Null with
  // *error set on failure (the step's Windows error number), nothing left open.
  //
  // Through the context's life the queue's driver UI library gets its document events as a
  // printer DC's (DocumentEvent): CREATEDCPRE (its failure fails the creation; a DEVMODE it hands
  // back replaces the caller's) and CREATEDCPOST here, STARTDOCPRE and STARTDOCPOST around the
  // start of a document, STARTPAGE and ENDPAGE in each page, ENDDOCPRE and ENDDOCPOST around its
  // end, ABORTDOC, RESETDCPRE and RESETDCPOST, ESCAPE, and DELETEDC when the context goes. The
  // engine's context has no GDI handle of its own: its events carry a null DC.
  static std::unique_ptr<DeviceContext> create(std::u16string_view printer, const DEVMODEW* devmode,
                                               DWORD* error, CallTrace trace = nullptr,
                                               void* trace_context = nullptr);
  // An information context: the same without the surface, for asking what the device is (its
  // GDIINFO and DEVINFO); no document can be started on it. The driver may be inside a page call of
  // another context meanwhile: each context has a PDEV of its own.
  // `handle` is the GDI handle that stands for the context, passed with its document events.
  static std::unique_ptr<DeviceContext> create_information(std::u16string_view printer, const DEVMODEW* devmode,
                                                           DWORD* error, CallTrace trace = nullptr,
                                                           void* trace_context = nullptr, HDC handle = nullptr);
  ~DeviceContext();  // ends an open document (aborting it), disables surface, PDEV, closes the printer
  DeviceContext(const DeviceContext&) = delete;
  DeviceContext& operator=(const DeviceContext&) = delete;

  // What the driver reported for the current PDEV.
  const GDIINFO& gdi_info() const { return pdev_.gdi; }
  const DEVINFO& dev_info() const { return pdev_.devinfo; }
  LONG page_width() const { return LONG(pdev_.gdi.ulHorzRes); }
  LONG page_height() const { return LONG(pdev_.gdi.ulVertRes); }
  // The DEVMODE the current PDEV was enabled with, as the driver left it (empty when none was given).
  const std::vector<BYTE>& devmode() const { return pdev_.devmode; }
  SURFOBJ* surface() const { return pso_; }
  HANDLE printer() const { return printer_; }
  const std::shared_ptr<Driver>& driver() const { return driver_; }

  // StartDocPrinterW, then DrvStartDoc. The job id, 0 on failure (GetLastError tells why).
  DWORD start_doc(const std::u16string& document_name);
  // Replaces the PDEV for a new DEVMODE between pages (DrvEnablePDEV, DrvResetPDEV, ...); a DEVMODE
  // equal to the current one changes nothing. False when the driver refuses; the old PDEV stays.
  bool reset(const DEVMODEW* devmode);
  // Plays one page: DrvStartPage, the list, DrvSendPage; or, on a banding surface, DrvStartBanding,
  // the list once per band, DrvNextBand until the driver ends the page. Needs a started document.
  // `played`, when given, is called once the list has been played for the last time (before
  // DrvSendPage on a whole-page surface): from then on the list's pictures are not read, and their
  // pixels may be reused while the driver finishes the page.
  bool end_page(const DisplayList& page, const std::function<void()>& played = nullptr);
  // DrvEndDoc, EndDocPrinter.
  bool end_doc();
  // Marks the job aborted (EngCheckAbort), DrvEndDoc with ED_ABORTDOC, AbortPrinter.
  bool abort_doc();
  // DrvEscape; 0 when the driver has none (ERROR_NOT_SUPPORTED).
  ULONG escape(ULONG code, ULONG in_size, const void* in, ULONG out_size, void* out);

  bool in_document() const { return job_ != 0; }
  DWORD job_id() const { return job_; }
  ULONG pages_sent() const { return pages_; }
  ULONG bands_last_page() const { return bands_; }
  // Drawing calls of the last page that the driver or the engine refused (the page was still sent).
  ULONG failed_calls_last_page() const { return failed_; }

 private:
  DeviceContext() = default;
  struct Pdev {
    HDEV hdev = nullptr;
    DHPDEV dhpdev = nullptr;
    GDIINFO gdi{};
    DEVINFO devinfo{};
    std::vector<BYTE> devmode;
  };
  static std::unique_ptr<DeviceContext> open(std::u16string_view printer, const DEVMODEW* devmode, DWORD* error,
                                             CallTrace trace, void* trace_context, bool surface, HDC handle);
  bool open_printer(const DEVMODEW* devmode, DWORD* error);
  bool reset_pdev(const DEVMODEW* devmode);
  bool build(const DEVMODEW* devmode, bool surface, DWORD* error);
  // A document event to the driver UI library (DOCUMENTEVENT_UNSUPPORTED without a printer).
  int event(int code, ULONG in_size, void* in, ULONG out_size = 0, void* out = nullptr);
  bool enable_pdev(const DEVMODEW* devmode, Pdev& out, DWORD* error);
  void disable_pdev(Pdev& p);
  bool enable_surface(DWORD* error);
  void disable_surface();
  void note(const char* name) const;
  template <class F>
  F fn(ULONG index) const {
    // Through the generic function pointer type, as a table entry's type is the caller's to know.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(driver_->function(index)));
  }
  bool play(const DisplayList& page, POINTL origin, SIZEL band);

  std::shared_ptr<Driver> driver_;
  HANDLE printer_ = nullptr;
  std::u16string printer_name_;
  std::u16string port_;
  Pdev pdev_;
  HSURF hsurf_ = nullptr;
  SURFOBJ* pso_ = nullptr;
  DWORD job_ = 0;
  ULONG pages_ = 0;
  ULONG bands_ = 0;
  ULONG failed_ = 0;
  CallTrace trace_ = nullptr;
  void* trace_context_ = nullptr;
  HDC handle_ = nullptr;
  bool created_ = false;  // CREATEDCPOST was sent for a context that exists: DELETEDC ends it
};

// The DEVMODE an application would get for a printer: the driver UI library's default through
// DocumentPropertiesW, `change` applied to it (it sets fields and their dmFields bits) and merged
// back by the driver UI (DM_IN_BUFFER | DM_OUT_BUFFER); when the driver UI gives none, the printer's
// stored default, else a plain DEVMODEW, each with `change` applied. `source` says which one
// ("driver", "printer", "plain"), `why` why the driver UI's answer was not had or not merged. False
// only when the printer cannot be opened (*error).
struct DevmodeResult {
  std::vector<BYTE> bytes;
  std::string source;
  std::string why;
  DEVMODEW* get() { return reinterpret_cast<DEVMODEW*>(bytes.data()); }
};
WINP_API bool application_devmode(std::u16string_view printer, void (*change)(DEVMODEW*, void*),
                                  void* context, DevmodeResult& out, DWORD* error);

// A plain public DEVMODEW with the usual defaults (A4, portrait, one copy, 600 dpi, monochrome).
WINP_API DEVMODEW plain_devmode(std::u16string_view device_name);

}  // namespace winp::print
