// The engine's host side: loading a printer graphics driver, the device context over a spooler
// printer, and playing display lists onto the driver's surface (whole or band by band), one
// function per recorded call.
#include <win/kernel.h>
#include <winp/base.h>
#include <winp/printhost.h>
#include <win/winddiui.h>

#include "display_list.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

// Exported with C linkage under the engine's name so that a driver can resolve it; the bytes go
// straight to the spooler, and its result and last error come back unchanged.
extern "C" WINP_API BOOL APIENTRY EngWritePrinter(HANDLE hPrinter, LPVOID pBuf, DWORD cbBuf,
                                                  LPDWORD pcWritten) {
  return WritePrinter(hPrinter, pBuf, cbBuf, pcWritten);
}

namespace winp::print {

namespace {

// A driver whose band loop never ends is stopped after this many bands of one page.
constexpr ULONG kMaxBands = 100000;
// A band the driver asks to repeat is drawn at most this many times.
constexpr int kMaxRepeats = 16;

// Guards g_drivers. The map holds weak pointers, so it does not keep a driver loaded: the module
// goes with the last context that uses it, and its expired entry stays until the same path is
// loaded again.
std::mutex g_drivers_lock;
std::map<std::u16string, std::weak_ptr<Driver>> g_drivers;  // by folded module path

std::u16string fold(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r) c = fold16(c);
  return r;
}

// Turns page coordinates into surface coordinates by subtracting the band's origin: {100, 2100,
// 300, 2200} on a band starting at (0, 2048) becomes {100, 52, 300, 152}.
RECTL shift(const RECTL& r, POINTL d) {
  return RECTL{r.left - d.x, r.top - d.y, r.right - d.x, r.bottom - d.y};
}

// Puts the edges in order. A mirrored destination has right < left, and the intersection with the
// band would come out empty without this.
RECTL normalised(const RECTL& r) {
  return RECTL{std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right),
               std::max(r.top, r.bottom)};
}

// `out` is written even when the result is false and may then be inverted, so it is to be used
// after a true result. Rectangles that merely touch do not intersect.
bool intersect(const RECTL& a, const RECTL& b, RECTL& out) {
  out = RECTL{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
              std::min(a.bottom, b.bottom)};
  return out.left < out.right && out.top < out.bottom;
}

bool contains(const RECTL& outer, const RECTL& inner) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

// Engine objects made for one drawing call, released when the call is done.
class CallObjects {
 public:
  explicit CallObjects(SURFOBJ* target) : target_(target) {}
  // Brushes go first because a pattern brush was made from a surface and a translation that are
  // released after it. The surface handle is read before the unlock, as the SURFOBJ may not be
  // used afterwards.
  ~CallObjects() {
    for (BRUSHOBJ* b : brushes_) ddi::delete_brush(b);
    for (XLATEOBJ* x : xlates_) ddi::delete_xlate(x);
    for (SURFOBJ* s : surfaces_) {
      HSURF h = s->hsurf;
      EngUnlockSurface(s);
      EngDeleteSurface(h);
    }
    if (clip_) EngDeleteClip(clip_);
    if (path_) ddi::delete_path(path_);
    if (str_) ddi::delete_string(str_);
  }
  // A copy would release the same engine objects a second time.
  CallObjects(const CallObjects&) = delete;
  CallObjects& operator=(const CallObjects&) = delete;

  // The clip of a call whose drawing covers `target` on a band whose surface rectangle is `band`:
  // trivial when the drawing lies inside the band, else the band's rectangle. Null when the call
  // draws nothing on this band.
  CLIPOBJ* clip(const RECTL& target, const RECTL& band, bool force_rect = false) {
    // With a band of {0, 0, 1000, 200}, a target {10, 50, 60, 90} lies inside and gets a trivial
    // clip with those bounds. A target {10, 150, 60, 250} gets the rectangle {10, 150, 60, 200}.
    // There is one slot for the clip, so this is to be called once per object.
    RECTL in;
    if (!intersect(normalised(target), band, in)) return nullptr;
    if (!force_rect && contains(band, normalised(target))) {
      clip_ = EngCreateClip();
      if (!clip_) return nullptr;
      clip_->rclBounds = in;
      clip_->iDComplexity = DC_TRIVIAL;
      clip_->iFComplexity = FC_RECT;
      return clip_;
    }
    clip_ = ddi::create_clip_rect(in);
    return clip_;
  }

  // Colours are turned into indexes of the target surface here, so a brush fits that surface
  // alone. The result belongs to this object and must not outlive the drawing call.
  BRUSHOBJ* brush(const Brush& b) {
    BRUSHOBJ* bo = nullptr;
    switch (b.kind) {
      case Brush::Solid:
        bo = ddi::create_solid_brush(ddi::color_to_index(target_, b.color), target_, b.color);
        break;
      case Brush::Hatch:
        bo = ddi::create_hatch_brush(b.hatch, ddi::color_to_index(target_, b.fore),
                                     ddi::color_to_index(target_, b.back), target_);
        break;
      case Brush::Pattern: {
        // An 8 x 8 one-bit pattern with rows 4 bytes apart, as pattern brushes come from GDI.
        HBITMAP hbm = EngCreateBitmap(SIZEL{8, 8}, 4, BMF_1BPP, BMF_TOPDOWN, nullptr);
        SURFOBJ* pat = hbm ? EngLockSurface(reinterpret_cast<HSURF>(hbm)) : nullptr;
        if (!pat) {
          // The bitmap is not in surfaces_ yet, so the destructor would not find it; it has to be
          // deleted by hand.
          if (hbm) EngDeleteSurface(reinterpret_cast<HSURF>(hbm));
          return nullptr;
        }
        // Registered before anything else can fail, so that the return below still leaves it to
        // the destructor.
        surfaces_.push_back(pat);
        // The step between rows is lDelta and not 1: with rows 4 bytes apart, row 3 of the pattern
        // goes to offset 12, and its one byte holds all 8 pixels.
        for (int y = 0; y < 8; ++y) static_cast<BYTE*>(pat->pvScan0)[y * pat->lDelta] = b.pattern[y];
        XLATEOBJ* xo =
            ddi::create_xlate(nullptr, BMF_1BPP, ddi::surface_palette(target_), target_->iBitmapFormat);
        if (!xo) return nullptr;
        xlates_.push_back(xo);
        bo = ddi::create_pattern_brush(pat, xo, target_);
        break;
      }
    }
    if (bo) brushes_.push_back(bo);
    return bo;
  }

  // An engine bitmap over the picture's own pixels.
  SURFOBJ* image(const Image& img) {
    // The pixels are not copied, so the Image must outlive this object and its buffer must not be
    // resized meanwhile. The const_cast is there for the engine's signature; the bitmap serves as
    // a source.
    HBITMAP hbm = EngCreateBitmap(SIZEL{img.width, img.height}, img.stride, BMF_8BPP, BMF_TOPDOWN,
                                  const_cast<BYTE*>(img.pixels.data()));
    SURFOBJ* so = hbm ? EngLockSurface(reinterpret_cast<HSURF>(hbm)) : nullptr;
    if (!so) {
      if (hbm) EngDeleteSurface(reinterpret_cast<HSURF>(hbm));
      return nullptr;
    }
    surfaces_.push_back(so);
    return so;
  }

  // Grey pictures onto the target's palette.
  XLATEOBJ* grey_xlate() { return xlate(BMF_8BPP); }
  // RGB colours (gradient vertices) onto the target's palette.
  XLATEOBJ* rgb_xlate() { return xlate(BMF_24BPP); }

  // Takes over a path or a string for deletion. There is one slot for each kind, and a second call
  // would overwrite the first pointer.
  void own(PATHOBJ* p) { path_ = p; }
  void own(STROBJ* s) { str_ = s; }

 private:
  XLATEOBJ* xlate(ULONG src_format) {
    XLATEOBJ* xo =
        ddi::create_xlate(nullptr, src_format, ddi::surface_palette(target_), target_->iBitmapFormat);
    if (xo) xlates_.push_back(xo);
    return xo;
  }

  SURFOBJ* target_;
  std::vector<BRUSHOBJ*> brushes_;
  std::vector<XLATEOBJ*> xlates_;
  std::vector<SURFOBJ*> surfaces_;
  CLIPOBJ* clip_ = nullptr;
  PATHOBJ* path_ = nullptr;
  STROBJ* str_ = nullptr;
};

}  // namespace

// ---- Driver -------------------------------------------------------------------------------------

std::shared_ptr<Driver> Driver::load(std::u16string_view name, DWORD* error, ULONG engine_version) {
  // Lets a caller pass no error pointer while the code below writes through it without testing.
  DWORD dummy = 0;
  if (!error) error = &dummy;
  std::u16string key = fold(name);
  // Held through the whole load, driver entry points included, so that two threads asking for the
  // same path cannot both enable it.
  std::lock_guard<std::mutex> lock(g_drivers_lock);
  // A driver still in use is shared as it stands; `engine_version` has an effect only when the
  // module is really loaded.
  if (auto it = g_drivers.find(key); it != g_drivers.end())
    if (auto d = it->second.lock()) return d;

  // A string_view need not end in a zero, which LoadLibraryW requires.
  std::u16string z(name);
  HMODULE mod = LoadLibraryW(z.c_str());
  if (!mod) {
    *error = GetLastError();
    return nullptr;
  }
  // A driver that says it runs in kernel mode cannot be hosted in this process.
  if (auto query = reinterpret_cast<PFN_DrvQueryDriverInfo>(GetProcAddress(mod, "DrvQueryDriverInfo"))) {
    // `user_mode` starts at 0, so a driver that reports success without writing an answer is
    // refused as well. One that lacks the export is accepted.
    DWORD user_mode = 0, needed = 0;
    if (!query(DRVQUERY_USERMODE, &user_mode, sizeof user_mode, &needed) || !user_mode) {
      *error = ERROR_BAD_DRIVER;
      FreeLibrary(mod);
      return nullptr;
    }
  }
  auto enable = reinterpret_cast<PFN_DrvEnableDriver>(GetProcAddress(mod, "DrvEnableDriver"));
  if (!enable) {
    *error = ERROR_PROC_NOT_FOUND;
    FreeLibrary(mod);
    return nullptr;
  }
  DRVENABLEDATA ded{};
  // Cleared so that a driver which fails without setting an error is reported as ERROR_BAD_DRIVER
  // and not with a stale code.
  SetLastError(0);
  if (!enable(engine_version, sizeof ded, &ded)) {
    *error = GetLastError() ? GetLastError() : ERROR_BAD_DRIVER;
    FreeLibrary(mod);
    return nullptr;
  }
  // The table must list the calls without which no device context can exist.
  std::shared_ptr<Driver> d(new Driver);
  // Set before the table is checked: from here on a failure is cleaned up by the destructor, which
  // needs the module.
  d->module_ = mod;
  // The table is copied, so later lookups do not depend on the driver's own array. A missing table
  // or an implausible count leaves the copy empty, and the loop over the required calls then
  // rejects the driver.
  if (ded.pdrvfn && ded.c > 0 && ded.c <= 4 * INDEX_LAST) d->table_.assign(ded.pdrvfn, ded.pdrvfn + ded.c);
  d->ded_ = ded;
  // The stored DRVENABLEDATA has to point at the copy, since enable_pdev hands it to the engine's
  // device.
  d->ded_.pdrvfn = d->table_.data();
  for (ULONG need :
       {INDEX_DrvEnablePDEV, INDEX_DrvDisablePDEV, INDEX_DrvEnableSurface, INDEX_DrvDisableSurface})
    if (!d->function(need)) {
      *error = ERROR_BAD_DRIVER;
      return nullptr;  // the destructor disables and frees the module
    }
  g_drivers[key] = d;
  *error = 0;
  return d;
}

// DrvDisableDriver lives in the module, so it has to run before FreeLibrary. Without a module
// there is nothing to undo.
Driver::~Driver() {
  if (!module_) return;
  if (auto off = reinterpret_cast<PFN_DrvDisableDriver>(
          reinterpret_cast<void (*)()>(function(INDEX_DrvDisableDriver))))
    off();
  FreeLibrary(module_);
}

// Searches the table in order; the first entry with the index wins. Null means the driver does not
// offer the call, which callers use to recognise optional ones.
PFN Driver::function(ULONG index) const {
  for (const DRVFN& f : table_)
    if (f.iFunc == index) return f.pfn;
  return nullptr;
}

// ---- DeviceContext --------------------------------------------------------------------------------

void DeviceContext::note(const char* name) const {
  if (trace_) trace_(name, trace_context_);
}

std::unique_ptr<DeviceContext> DeviceContext::create(std::u16string_view printer, const DEVMODEW* devmode,
                                                     DWORD* error, CallTrace trace, void* trace_context) {
  return open(printer, devmode, error, trace, trace_context, true, nullptr);
}

std::unique_ptr<DeviceContext> DeviceContext::create_information(std::u16string_view printer,
                                                                 const DEVMODEW* devmode, DWORD* error,
                                                                 CallTrace trace, void* trace_context,
                                                                 HDC handle) {
  // Same path as create(), but without a surface: start_doc, end_page and escape then refuse to
  // work. `handle` is the HDC shown to the driver UI in its events.
  return open(printer, devmode, error, trace, trace_context, false, handle);
}

// Without an open printer the answer is "unsupported", which callers let pass because they test
// for DOCUMENTEVENT_FAILURE alone. The event before creation gets a null DC, as none exists yet.
int DeviceContext::event(int code, ULONG in_size, void* in, ULONG out_size, void* out) {
  if (!printer_) return DOCUMENTEVENT_UNSUPPORTED;
  return DocumentEvent(printer_, code == DOCUMENTEVENT_CREATEDCPRE ? nullptr : handle_, code, in_size, in, out_size,
                       out);
}

bool DeviceContext::open_printer(const DEVMODEW* devmode, DWORD* error) {
  PRINTER_DEFAULTSW defaults{nullptr, const_cast<DEVMODEW*>(devmode), PRINTER_ACCESS_USE};
  if (!OpenPrinterW(printer_name_.data(), &printer_, &defaults)) {
    *error = GetLastError();
    // Keeps the destructor from closing a handle that was not opened.
    printer_ = nullptr;
    return false;
  }
  return true;
}

std::unique_ptr<DeviceContext> DeviceContext::open(std::u16string_view printer, const DEVMODEW* devmode,
                                                   DWORD* error, CallTrace trace, void* trace_context,
                                                   bool surface, HDC handle) {
  DWORD dummy = 0;
  if (!error) error = &dummy;
  // From here on an early return undoes the work through the destructor, which skips whatever has
  // not been set up yet.
  std::unique_ptr<DeviceContext> dc(new DeviceContext);
  dc->trace_ = trace;
  dc->trace_context_ = trace_context;
  dc->printer_name_ = std::u16string(printer);
  dc->handle_ = handle;
  if (!dc->open_printer(devmode, error)) return nullptr;

  // The driver UI may refuse the context or hand back a DEVMODE of its own for it; the job takes
  // the DC's DEVMODE from the printer handle, so the handle is opened again with that one.
  std::u16string winspool = u"WINSPOOL";
  // The last member tells the driver UI that this is an information context, which is the case
  // when no surface is wanted.
  DOCEVENT_CREATEDCPRE pre{winspool.data(), dc->printer_name_.data(), const_cast<DEVMODEW*>(devmode), !surface};
  DEVMODEW* given = nullptr;
  SetLastError(0);
  if (dc->event(DOCUMENTEVENT_CREATEDCPRE, sizeof pre, &pre, sizeof given, &given) == DOCUMENTEVENT_FAILURE) {
    *error = GetLastError() ? GetLastError() : ERROR_CANCELLED;
    return nullptr;
  }
  std::vector<BYTE> replaced;
  // The structure is used only if it reaches through dmFields; a shorter one would be read past
  // its end by code that looks at its members.
  if (given && given->dmSize >= offsetof(DEVMODEW, dmFields) + sizeof(DWORD)) {
    const BYTE* b = reinterpret_cast<const BYTE*>(given);
    // The private data follows the public part, so both sizes count: dmSize 220 and dmDriverExtra
    // 100 make 320 bytes. The copy must be taken before ClosePrinter below.
    replaced.assign(b, b + size_t(given->dmSize) + given->dmDriverExtra);
    devmode = reinterpret_cast<const DEVMODEW*>(replaced.data());
    ClosePrinter(dc->printer_);
    dc->printer_ = nullptr;
    // Opened again so that the printer handle carries the replacement as its default DEVMODE.
    if (!dc->open_printer(devmode, error)) return nullptr;
  }
  const bool built = dc->build(devmode, surface, error);
  // The driver learns whether the context came to be: a null DC when it did not.
  HDC made = built ? handle : nullptr;
  // event() sends handle_, so the value for this one event is swapped in and the real one swapped
  // back afterwards.
  std::swap(dc->handle_, made);
  // The DEVMODE it gave, as copied: the library that held it may have gone with the first handle.
  DEVMODEW* kept = replaced.empty() ? nullptr : reinterpret_cast<DEVMODEW*>(replaced.data());
  dc->event(DOCUMENTEVENT_CREATEDCPOST, sizeof kept, &kept);
  std::swap(dc->handle_, made);
  if (!built) return nullptr;
  // Set last, because the destructor sends the DELETEDC event only for a context that was
  // completely created.
  dc->created_ = true;
  *error = 0;
  return dc;
}

bool DeviceContext::build(const DEVMODEW* devmode, bool surface, DWORD* error) {
  // The queue's rendering driver, by the path its driver record names.
  DWORD need = 0;
  // The first call only asks for the size. If it fails with `need` still 0, the buffer holds at
  // least the fixed structure and the second call reports the error.
  GetPrinterDriverW(printer_, nullptr, 2, nullptr, 0, &need);
  std::vector<BYTE> info(std::max<DWORD>(need, sizeof(DRIVER_INFO_2W)));
  if (!GetPrinterDriverW(printer_, nullptr, 2, info.data(), DWORD(info.size()), &need)) {
    *error = GetLastError();
    return false;
  }
  const auto* di = reinterpret_cast<const DRIVER_INFO_2W*>(info.data());
  if (!di->pDriverPath || !*di->pDriverPath) {
    *error = ERROR_UNKNOWN_PRINTER_DRIVER;
    return false;
  }
  driver_ = Driver::load(u16(di->pDriverPath), error);
  if (!driver_) return false;

  // The port is the logical address the engine hands the driver.
  need = 0;
  // A failure here is not fatal: the port name stays empty and enable_pdev passes the driver a
  // null address.
  GetPrinterW(printer_, 2, nullptr, 0, &need);
  if (need) {
    std::vector<BYTE> p2(need);
    if (GetPrinterW(printer_, 2, p2.data(), need, &need)) {
      const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(p2.data());
      port_ = u16(pi->pPortName);
    }
  }

  // The order is the driver's: PDEV, completion with the engine's handle, then the surface. After
  // a failure at any point open() drops the context, and its destructor takes back what was
  // enabled.
  if (!enable_pdev(devmode, pdev_, error)) return false;
  if (auto complete = fn<PFN_DrvCompletePDEV>(INDEX_DrvCompletePDEV)) {
    note("DrvCompletePDEV");
    complete(pdev_.dhpdev, pdev_.hdev);
  }
  if (surface && !enable_surface(error)) return false;
  return true;
}

// Undoes creation in reverse. The job is aborted while there is still a surface to pass to
// DrvEndDoc, the surface goes before its PDEV, and the printer handle is closed last because the
// PDEV was given it.
DeviceContext::~DeviceContext() {
  if (job_ && pso_) abort_doc();
  if (created_) event(DOCUMENTEVENT_DELETEDC, 0, nullptr);
  disable_surface();
  disable_pdev(pdev_);
  if (printer_) ClosePrinter(printer_);
}

// Works on the Pdev it is given and not on pdev_, so reset_pdev can bring up a second one while
// the first is still in use. When it fails, `p` holds no device handle and no driver PDEV.
bool DeviceContext::enable_pdev(const DEVMODEW* devmode, Pdev& p, DWORD* error) {
  auto enable = fn<PFN_DrvEnablePDEV>(INDEX_DrvEnablePDEV);
  // The engine's device comes first because its handle is an argument of DrvEnablePDEV.
  p.hdev = ddi::create_device(&driver_->enable_data());
  if (!p.hdev) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
  // The driver repairs the DEVMODE in place: it gets a copy of its own.
  p.devmode.clear();
  if (devmode) {
    size_t n = size_t(devmode->dmSize) + devmode->dmDriverExtra;
    // dmSize must cover everything through dmFields. The device made above is deleted by hand, as
    // the driver has no PDEV to disable yet.
    if (devmode->dmSize < offsetof(DEVMODEW, dmFields) + sizeof(DWORD)) {
      ddi::delete_device(p.hdev);
      p.hdev = nullptr;
      *error = ERROR_INVALID_PARAMETER;
      return false;
    }
    p.devmode.assign(reinterpret_cast<const BYTE*>(devmode), reinterpret_cast<const BYTE*>(devmode) + n);
  }
  HSURF patterns[HS_DDI_MAX] = {};
  // Anything the driver leaves unwritten reads as zero, so a resolution it did not fill in is
  // caught by the check below.
  std::memset(&p.gdi, 0, sizeof p.gdi);
  std::memset(&p.devinfo, 0, sizeof p.devinfo);
  // The driver receives these as writable strings; the copies keep it from changing the context's
  // own names.
  std::u16string port = port_, name = printer_name_;
  note("DrvEnablePDEV");
  SetLastError(0);
  p.dhpdev =
      enable(p.devmode.empty() ? nullptr : reinterpret_cast<DEVMODEW*>(p.devmode.data()),
             port.empty() ? nullptr : port.data(), HS_DDI_MAX, patterns, sizeof(GDIINFO),
             reinterpret_cast<ULONG*>(&p.gdi), sizeof(DEVINFO), &p.devinfo, p.hdev, name.data(), printer_);
  if (!p.dhpdev) {
    *error = GetLastError() ? GetLastError() : ERROR_BAD_DRIVER;
    ddi::delete_device(p.hdev);
    p.hdev = nullptr;
    return false;
  }
  // Ties the driver's PDEV to the engine's device, so that engine calls made with hdev can find
  // it.
  ddi::set_device_pdev(p.hdev, p.dhpdev);
  if (p.devinfo.hpalDefault) ddi::set_device_palette(p.hdev, p.devinfo.hpalDefault);
  // A page the host cannot address is of no use; the driver's PDEV goes again.
  if (p.gdi.ulHorzRes == 0 || p.gdi.ulVertRes == 0 || p.gdi.ulHorzRes > 0x7FFFFFF ||
      p.gdi.ulVertRes > 0x7FFFFFF) {
    // 0x7FFFFFF is 134217727, the largest whole pixel that fits 28.4 in 32 bits: times 16 it is
    // 2147483632, just below 2^31.
    disable_pdev(p);
    *error = ERROR_BAD_DRIVER;
    return false;
  }
  return true;
}

// The driver's PDEV goes before the engine's device it was tied to. Both handles are set to null,
// so a second call does nothing.
void DeviceContext::disable_pdev(Pdev& p) {
  if (p.dhpdev) {
    note("DrvDisablePDEV");
    fn<PFN_DrvDisablePDEV>(INDEX_DrvDisablePDEV)(p.dhpdev);
    p.dhpdev = nullptr;
  }
  if (p.hdev) {
    ddi::delete_device(p.hdev);
    p.hdev = nullptr;
  }
}

bool DeviceContext::enable_surface(DWORD* error) {
  note("DrvEnableSurface");
  SetLastError(0);
  hsurf_ = fn<PFN_DrvEnableSurface>(INDEX_DrvEnableSurface)(pdev_.dhpdev);
  if (!hsurf_) {
    *error = GetLastError() ? GetLastError() : ERROR_BAD_DRIVER;
    return false;
  }
  // The locked pointer is what the drawing and document calls receive, and a non-null pso_ is
  // their sign that the context can print.
  pso_ = EngLockSurface(hsurf_);
  if (!pso_) {
    *error = ERROR_INVALID_HANDLE;
    note("DrvDisableSurface");
    // The driver did make a surface, so it has to be told to drop it even though the engine could
    // not lock it.
    fn<PFN_DrvDisableSurface>(INDEX_DrvDisableSurface)(pdev_.dhpdev);
    hsurf_ = nullptr;
    return false;
  }
  return true;
}

void DeviceContext::disable_surface() {
  if (!hsurf_) return;
  // Unlocked before DrvDisableSurface, in which the driver deletes the surface.
  if (pso_) EngUnlockSurface(pso_);
  pso_ = nullptr;
  note("DrvDisableSurface");
  fn<PFN_DrvDisableSurface>(INDEX_DrvDisableSurface)(pdev_.dhpdev);
  hsurf_ = nullptr;
}

// Four steps, each of which can refuse: the driver UI's event, the spooler's job, DrvStartDoc, and
// the event after the start. Returns the job id, or 0 with the last error set.
DWORD DeviceContext::start_doc(const std::u16string& document_name) {
  if (job_ || !pso_) {  // an information context has no surface to print on
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string name = document_name, type = u"RAW";
  DOCINFOW info{int(sizeof(DOCINFOW)), name.c_str(), nullptr, nullptr, 0};
  // The event takes the address of a pointer to the DOCINFOW, so the size passed is that of the
  // pointer.
  DOCINFOW* pinfo = &info;
  SetLastError(0);
  if (event(DOCUMENTEVENT_STARTDOCPRE, sizeof pinfo, &pinfo) == DOCUMENTEVENT_FAILURE) {
    if (!GetLastError()) SetLastError(ERROR_CANCELLED);
    return 0;
  }
  DOC_INFO_1W doc{name.data(), nullptr, type.data()};
  DWORD job = StartDocPrinterW(printer_, 1, reinterpret_cast<LPBYTE>(&doc));
  if (!job) return 0;
  if (auto start = fn<PFN_DrvStartDoc>(INDEX_DrvStartDoc)) {
    note("DrvStartDoc");
    SetLastError(0);
    if (!start(pso_, name.data(), job)) {
      DWORD e = GetLastError() ? GetLastError() : ERROR_BAD_DRIVER;
      // The spooler's job exists already but job_ is not set, so abort_doc() would refuse; the
      // printer is aborted directly. The error was saved first because this call may overwrite it.
      AbortPrinter(printer_);
      SetLastError(e);
      return 0;
    }
  }
  // Set before the event below so that a refusal there can go through abort_doc().
  job_ = job;
  pages_ = 0;
  // The driver UI sees the job once it exists; refusing it there ends the job again.
  DWORD id = job;
  SetLastError(0);
  if (event(DOCUMENTEVENT_STARTDOCPOST, sizeof id, &id) == DOCUMENTEVENT_FAILURE) {
    DWORD e = GetLastError() ? GetLastError() : ERROR_CANCELLED;
    abort_doc();
    SetLastError(e);
    return 0;
  }
  return job;
}

// The driver UI may refuse or supply another DEVMODE, which is copied before use. The event after
// the reset is sent whether it worked or not.
bool DeviceContext::reset(const DEVMODEW* devmode) {
  DEVMODEW* asked = const_cast<DEVMODEW*>(devmode);
  DEVMODEW* given = nullptr;
  SetLastError(0);
  if (event(DOCUMENTEVENT_RESETDCPRE, sizeof asked, &asked, sizeof given, &given) == DOCUMENTEVENT_FAILURE) {
    if (!GetLastError()) SetLastError(ERROR_CANCELLED);
    return false;
  }
  std::vector<BYTE> replaced;
  if (given && given->dmSize >= offsetof(DEVMODEW, dmFields) + sizeof(DWORD)) {
    const BYTE* b = reinterpret_cast<const BYTE*>(given);
    replaced.assign(b, b + size_t(given->dmSize) + given->dmDriverExtra);
    devmode = reinterpret_cast<const DEVMODEW*>(replaced.data());
  }
  const bool ok = reset_pdev(devmode);
  // Saved because the event may change the last error, which the caller reads to learn why the
  // reset failed.
  const DWORD e = GetLastError();
  event(DOCUMENTEVENT_RESETDCPOST, sizeof given, &given);
  SetLastError(e);
  return ok;
}

// A DEVMODE equal byte for byte to the one in use needs no work, and neither does null when the
// PDEV was made without one. The comparison is with the copy the driver was free to alter, so a
// request it had repaired counts as different and brings up a new PDEV.
bool DeviceContext::reset_pdev(const DEVMODEW* devmode) {
  if (devmode) {
    size_t n = size_t(devmode->dmSize) + devmode->dmDriverExtra;
    if (pdev_.devmode.size() == n && std::memcmp(pdev_.devmode.data(), devmode, n) == 0) return true;
  } else if (pdev_.devmode.empty()) {
    return true;
  }
  // Enabled while the old PDEV still lives: DrvResetPDEV needs both, and if anything fails up to
  // that call the context goes on with the old one.
  Pdev fresh;
  DWORD err = 0;
  if (!enable_pdev(devmode, fresh, &err)) {
    SetLastError(err);
    return false;
  }
  // The old PDEV hands its job over to the new one.
  if (auto resetp = fn<PFN_DrvResetPDEV>(INDEX_DrvResetPDEV)) {
    note("DrvResetPDEV");
    SetLastError(0);
    if (!resetp(pdev_.dhpdev, fresh.dhpdev)) {
      err = GetLastError() ? GetLastError() : ERROR_BAD_DRIVER;
      disable_pdev(fresh);
      SetLastError(err);
      return false;
    }
  }
  if (auto complete = fn<PFN_DrvCompletePDEV>(INDEX_DrvCompletePDEV)) {
    note("DrvCompletePDEV");
    complete(fresh.dhpdev, fresh.hdev);
  }
  bool had_surface = hsurf_ != nullptr;  // an information context stays one
  // The old surface belongs to the old PDEV, so both go, in this order, before the new PDEV moves
  // in and gets a surface of its own.
  disable_surface();
  disable_pdev(pdev_);
  pdev_ = std::move(fresh);
  // If this fails the context keeps the new PDEV but has no surface, and start_doc and end_page
  // refuse from then on.
  if (had_surface && !enable_surface(&err)) {
    SetLastError(err);
    return false;
  }
  return true;
}

// Plays one recorded page between StartPagePrinter and EndPagePrinter; every way out after the
// start closes the page. `played` runs once the drawing is over, before the page is sent on a
// surface without bands.
bool DeviceContext::end_page(const DisplayList& page, const std::function<void()>& played) {
  if (!job_ || !pso_) {
    SetLastError(ERROR_SPL_NO_STARTDOC);
    return false;
  }
  SetLastError(0);
  if (event(DOCUMENTEVENT_STARTPAGE, 0, nullptr) == DOCUMENTEVENT_FAILURE) {
    if (!GetLastError()) SetLastError(ERROR_CANCELLED);
    return false;
  }
  StartPagePrinter(printer_);
  // `ok` follows the page calls of the driver and can stop the page; `drawn` only remembers that
  // some drawing call failed, and the page still goes out.
  bool ok = true, drawn = true;
  // Both counters are per page.
  bands_ = 0;
  failed_ = 0;
  const SIZEL surface = pso_->sizlBitmap;
  // The application's EndPage: the driver UI may refuse it, and the page is then not sent. On a
  // banding surface the page is drawn only after it, band by band, as the engine plays it.
  auto end_page_event = [&] {
    SetLastError(0);
    if (event(DOCUMENTEVENT_ENDPAGE, 0, nullptr) != DOCUMENTEVENT_FAILURE) return true;
    if (!GetLastError()) SetLastError(ERROR_CANCELLED);
    return false;
  };
  if (ddi::is_banding_surface(pso_)) {
    auto start = fn<PFN_DrvStartBanding>(INDEX_DrvStartBanding);
    auto next = fn<PFN_DrvNextBand>(INDEX_DrvNextBand);
    auto query = fn<PFN_DrvQueryPerBandInfo>(INDEX_DrvQueryPerBandInfo);
    // Both calls are required on a banding surface, while DrvQueryPerBandInfo is optional.
    if (!start || !next) {
      EndPagePrinter(printer_);
      SetLastError(ERROR_NOT_SUPPORTED);
      return false;
    }
    if (!end_page_event()) {
      // EndPagePrinter may change the last error, so the reason for the refusal is kept across it.
      const DWORD e = GetLastError();
      EndPagePrinter(printer_);
      SetLastError(e);
      return false;
    }
    POINTL org{0, 0};
    note("DrvStartBanding");
    // The driver writes the page position of the first band into `org`; DrvNextBand does so for
    // the following ones, and an x of -1 ends the page.
    ok = start(pso_, &org);
    while (ok && org.x != -1) {
      if (++bands_ > kMaxBands) {
        SetLastError(ERROR_BAD_DRIVER);
        ok = false;
        break;
      }
      // The driver asks for another pass over the same band through bRepeatThisBand. If it still
      // asks after the last pass allowed, the loop goes on to the next band.
      for (int pass = 0; pass < kMaxRepeats; ++pass) {
        PERBANDINFO pbi{FALSE, surface, pdev_.gdi.ulHorzRes, pdev_.gdi.ulVertRes};
        if (query) {
          note("DrvQueryPerBandInfo");
          // The defaults are restored, as the driver may have written part of the structure before
          // it failed.
          if (!query(pso_, &pbi)) pbi = PERBANDINFO{FALSE, surface, pdev_.gdi.ulHorzRes, pdev_.gdi.ulVertRes};
        }
        // A band larger than the surface is cut to it, and an empty or negative size falls back to
        // the whole surface. On a 4960 x 512 surface a band of 4960 x 600 becomes 4960 x 512.
        SIZEL band{std::min(pbi.szlBand.cx, surface.cx), std::min(pbi.szlBand.cy, surface.cy)};
        if (band.cx <= 0 || band.cy <= 0) band = surface;
        // play() stands first so that it runs even after an earlier failure; the other way round,
        // one failed call would leave the remaining bands blank.
        drawn = play(page, org, band) && drawn;
        if (!pbi.bRepeatThisBand) break;
      }
      note("DrvNextBand");
      ok = next(pso_, &org);
    }
    if (played) played();
  } else {
    if (auto startp = fn<PFN_DrvStartPage>(INDEX_DrvStartPage)) {
      note("DrvStartPage");
      ok = startp(pso_);
    }
    // If DrvStartPage fails, nothing is drawn or sent and the spooler's page is merely closed.
    if (ok) {
      drawn = play(page, POINTL{0, 0}, surface);
      if (played) played();
      // The driver UI is asked after drawing but before DrvSendPage, so a refusal keeps the page
      // from being sent.
      if (!end_page_event()) {
        const DWORD e = GetLastError();
        EndPagePrinter(printer_);
        SetLastError(e);
        return false;
      }
      if (auto send = fn<PFN_DrvSendPage>(INDEX_DrvSendPage)) {
        note("DrvSendPage");
        ok = send(pso_);
      }
    }
  }
  EndPagePrinter(printer_);
  // A page that was sent counts even if some of its drawing calls failed; the result is false all
  // the same.
  if (ok) ++pages_;
  return ok && drawn;
}

bool DeviceContext::end_doc() {
  if (!job_) {
    SetLastError(ERROR_SPL_NO_STARTDOC);
    return false;
  }
  // Neither end event can stop the document from ending.
  event(DOCUMENTEVENT_ENDDOCPRE, 0, nullptr);
  bool ok = true;
  SetLastError(0);
  // The driver ends its document before EndDocPrinter, while the spooler job can still take what
  // it writes.
  if (auto end = fn<PFN_DrvEndDoc>(INDEX_DrvEndDoc)) {
    note("DrvEndDoc");
    ok = end(pso_, 0);
  }
  DWORD err = ok ? 0 : (GetLastError() ? GetLastError() : ERROR_BAD_DRIVER);
  // Called even if the driver failed, so that the spooler's job is closed; the driver's error then
  // takes precedence over this one.
  if (!EndDocPrinter(printer_) && ok) {
    ok = false;
    err = GetLastError();
  }
  // Cleared on failure too, otherwise the destructor would try to abort a job that has already
  // been ended.
  job_ = 0;
  event(DOCUMENTEVENT_ENDDOCPOST, 0, nullptr);
  if (!ok) SetLastError(err);
  return ok;
}

bool DeviceContext::abort_doc() {
  if (!job_) {
    SetLastError(ERROR_SPL_NO_STARTDOC);
    return false;
  }
  event(DOCUMENTEVENT_ABORTDOC, 0, nullptr);
  // The flag stands just for the length of DrvEndDoc and is taken back afterwards, so the next
  // document on this device does not start as aborted.
  ddi::set_aborted(pdev_.hdev, true);
  if (auto end = fn<PFN_DrvEndDoc>(INDEX_DrvEndDoc)) {
    note("DrvEndDoc");
    end(pso_, ED_ABORTDOC);
  }
  ddi::set_aborted(pdev_.hdev, false);
  job_ = 0;
  return AbortPrinter(printer_);
}

ULONG DeviceContext::escape(ULONG code, ULONG in_size, const void* in, ULONG out_size, void* out) {
  auto esc = fn<PFN_DrvEscape>(INDEX_DrvEscape);
  if (!esc || !pso_) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  DOCEVENT_ESCAPE e{int(code), int(in_size), const_cast<void*>(in)};
  // The driver UI is told of the escape, but its answer is not looked at: DrvEscape is called in
  // any case. It shares the output buffer with the driver.
  event(DOCUMENTEVENT_ESCAPE, sizeof e, &e, out_size, out);
  note("DrvEscape");
  return esc(pso_, code, in_size, const_cast<void*>(in), out_size, out);
}

// ---- Playing a display list -------------------------------------------------------------------------

namespace {

using Command = DisplayList::Command;

// What playing a page on one band needs: the surface and which of its calls the driver hooks,
// where the band lies on the page, and where each call is told.
struct Player {
  SURFOBJ* pso;
  const Driver& driver;
  DHPDEV dhpdev;
  FLONG hooks;
  POINTL origin;     // the page point at the surface's top-left corner
  RECTL band;        // the band, in surface coordinates
  POINTL brush_org;  // patterns stay anchored to the page; the driver may move it
  CallTrace trace;
  void* trace_context;

  void note(const char* name) const {
    if (trace) trace(name, trace_context);
  }
  // Both are needed: the flag on the surface and the function in the driver's table. If either is
  // missing the command goes to the engine's own Eng call.
  bool hooked(FLONG hook, ULONG index) const { return (hooks & hook) && driver.function(index); }
  template <class F>
  F fn(ULONG index) const {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(driver.function(index)));
  }
};

// Each call returns FALSE when the driver or the engine refused it; a call that draws nothing on
// this band is not made and counts as done.

BOOL play_bit_blt(Player& p, const Command& c, CallObjects& objs) {
  RECTL dst = shift(c.rect, p.origin);
  CLIPOBJ* pco = objs.clip(dst, p.band);
  // No clip means nothing to draw on this band, which counts as success.
  if (!pco) return TRUE;
  BRUSHOBJ* pbo = c.has_brush ? objs.brush(c.brush) : nullptr;
  SURFOBJ* src = c.image ? objs.image(*c.image) : nullptr;
  XLATEOBJ* xo = src ? objs.grey_xlate() : nullptr;
  // The source point lies in the picture's own coordinates, so it is not shifted with the band. It
  // is passed only when there is a picture.
  POINTL sp = c.pts[0];
  RECTL trg = normalised(dst);
  if (p.hooked(HOOK_BITBLT, INDEX_DrvBitBlt)) {
    p.note("DrvBitBlt");
    return p.fn<PFN_DrvBitBlt>(INDEX_DrvBitBlt)(p.pso, src, nullptr, pco, xo, &trg, src ? &sp : nullptr, nullptr,
                                                pbo, &p.brush_org, c.rop);
  }
  p.note("EngBitBlt");
  return EngBitBlt(p.pso, src, nullptr, pco, xo, &trg, src ? &sp : nullptr, nullptr, pbo, &p.brush_org, c.rop);
}

// What every command that draws a recorded picture needs: its place on the band, the band's clip
// (null when the place misses the band), the picture as a surface and its grey translation.
struct PictureCall {
  RECTL dst, sr;
  CLIPOBJ* pco;
  SURFOBJ* src;
  XLATEOBJ* xo;
};
// Expects c.image to be set; the recording calls drop a null picture, and the strip player sets
// its own. `dst` is kept unordered, so a mirrored destination reaches the stretch call as
// recorded, while the clip is made from its ordered form.
bool picture_call(Player& p, const Command& c, CallObjects& objs, PictureCall& pc) {
  pc.dst = shift(c.rect, p.origin);
  pc.pco = objs.clip(pc.dst, p.band);
  if (!pc.pco) return false;
  pc.src = objs.image(*c.image);
  pc.xo = objs.grey_xlate();
  pc.sr = RECTL{0, 0, c.image->width, c.image->height};
  return true;
}

BOOL play_copy_bits(Player& p, const Command& c, CallObjects& objs) {
  PictureCall pc;
  if (!picture_call(p, c, objs, pc)) return TRUE;
  POINTL sp{0, 0};
  if (p.hooked(HOOK_COPYBITS, INDEX_DrvCopyBits)) {
    p.note("DrvCopyBits");
    return p.fn<PFN_DrvCopyBits>(INDEX_DrvCopyBits)(p.pso, pc.src, pc.pco, pc.xo, &pc.dst, &sp);
  }
  p.note("EngCopyBits");
  return EngCopyBits(p.pso, pc.src, pc.pco, pc.xo, &pc.dst, &sp);
}

// One strip after another into one reused picture; the strips that miss the band are not made.
BOOL play_copy_strips(Player& p, const Command& c) {
  RECTL in;
  if (!intersect(normalised(shift(c.rect, p.origin)), p.band, in)) return TRUE;
  const LONG height = c.rect.bottom - c.rect.top, rows = c.strip_rows;
  // Surface rows turned into rows of the whole picture: with the picture at page row 500 and the
  // band's origin at 600, surface row 0 is picture row 100.
  const LONG top_in = in.top + p.origin.y - c.rect.top, bottom_in = in.bottom + p.origin.y - c.rect.top;
  auto strip = std::make_shared<Image>();
  strip->width = c.rect.right - c.rect.left;
  strip->stride = (strip->width + 3) & ~3;
  // One CopyBits command is reused, so the strips take the same way to the driver as an ordinary
  // picture.
  Command one{};
  one.kind = Command::CopyBits;
  BOOL ok = TRUE;
  // Starts on the strip boundary at or above the band's first row. With 64 rows per strip, a
  // picture of 300 rows and a band covering rows 150 to 260, 150 / 64 * 64 is 128, so the strips
  // at 128, 192 and 256 are made and the last one has 44 rows.
  for (LONG top = std::max<LONG>(0, top_in) / rows * rows; top < height && top < bottom_in; top += rows) {
    strip->height = std::min(rows, height - top);
    // The buffer is reused without being cleared, so the source has to write every row it is asked
    // for.
    strip->pixels.resize(static_cast<size_t>(strip->stride) * strip->height);
    if (!c.strips(top, *strip)) {
      // A strip that could not be supplied fails the command, but the strips after it are still
      // drawn.
      ok = FALSE;
      continue;
    }
    one.rect = RECTL{c.rect.left, c.rect.top + top, c.rect.right, c.rect.top + top + strip->height};
    one.image = strip;
    // One per strip: its bitmap lies over the strip's pixels and must be gone before the next
    // round resizes or refills them.
    CallObjects objs(p.pso);
    if (!play_copy_bits(p, one, objs)) ok = FALSE;
  }
  return ok;
}

BOOL play_stretch(Player& p, const Command& c, CallObjects& objs) {
  PictureCall pc;
  if (!picture_call(p, c, objs, pc)) return TRUE;
  if (p.hooked(HOOK_STRETCHBLT, INDEX_DrvStretchBlt)) {
    p.note("DrvStretchBlt");
    return p.fn<PFN_DrvStretchBlt>(INDEX_DrvStretchBlt)(p.pso, pc.src, nullptr, pc.pco, pc.xo, nullptr, &p.brush_org,
                                                        &pc.dst, &pc.sr, nullptr, c.mode);
  }
  p.note("EngStretchBlt");
  return EngStretchBlt(p.pso, pc.src, nullptr, pc.pco, pc.xo, nullptr, &p.brush_org, &pc.dst, &pc.sr, nullptr, c.mode);
}

BOOL play_plg(Player& p, const Command& c, CallObjects& objs) {
  PictureCall pc;
  if (!picture_call(p, c, objs, pc)) return TRUE;
  // The three corners in 28.4, relative to the band: page row 2100 on a band starting at 2048
  // gives 52 * 16 = 832. Corners above or left of the band come out negative, and the clip takes
  // care of them.
  POINTFIX fx[3];
  for (int i = 0; i < 3; ++i)
    fx[i] = POINTFIX{(c.pts[i].x - p.origin.x) * 16, (c.pts[i].y - p.origin.y) * 16};
  if (p.hooked(HOOK_PLGBLT, INDEX_DrvPlgBlt)) {
    p.note("DrvPlgBlt");
    return p.fn<PFN_DrvPlgBlt>(INDEX_DrvPlgBlt)(p.pso, pc.src, nullptr, pc.pco, pc.xo, nullptr, &p.brush_org, fx,
                                                &pc.sr, nullptr, COLORONCOLOR);
  }
  p.note("EngPlgBlt");
  return EngPlgBlt(p.pso, pc.src, nullptr, pc.pco, pc.xo, nullptr, &p.brush_org, fx, &pc.sr, nullptr, COLORONCOLOR);
}

BOOL play_alpha(Player& p, const Command& c, CallObjects& objs) {
  PictureCall pc;
  if (!picture_call(p, c, objs, pc)) return TRUE;
  // The recorded level is the constant alpha for the whole picture: 255 is opaque, 128 about half.
  // The last member is 0, so no alpha is looked for in the pixels.
  BLENDOBJ blend{{AC_SRC_OVER, 0, c.level, 0}};
  if (p.hooked(HOOK_ALPHABLEND, INDEX_DrvAlphaBlend)) {
    p.note("DrvAlphaBlend");
    return p.fn<PFN_DrvAlphaBlend>(INDEX_DrvAlphaBlend)(p.pso, pc.src, pc.pco, pc.xo, &pc.dst, &pc.sr, &blend);
  }
  p.note("EngAlphaBlend");
  return EngAlphaBlend(p.pso, pc.src, pc.pco, pc.xo, &pc.dst, &pc.sr, &blend);
}

BOOL play_transparent(Player& p, const Command& c, CallObjects& objs) {
  PictureCall pc;
  if (!picture_call(p, c, objs, pc)) return TRUE;
  if (p.hooked(HOOK_TRANSPARENTBLT, INDEX_DrvTransparentBlt)) {
    p.note("DrvTransparentBlt");
    return p.fn<PFN_DrvTransparentBlt>(INDEX_DrvTransparentBlt)(p.pso, pc.src, pc.pco, pc.xo, &pc.dst, &pc.sr,
                                                                c.level, 0);
  }
  p.note("EngTransparentBlt");
  return EngTransparentBlt(p.pso, pc.src, pc.pco, pc.xo, &pc.dst, &pc.sr, c.level, 0);
}

BOOL play_gradient(Player& p, const Command& c, CallObjects& objs) {
  RECTL dst = shift(c.rect, p.origin);
  CLIPOBJ* pco = objs.clip(dst, p.band);
  if (!pco) return TRUE;
  XLATEOBJ* xo = objs.rgb_xlate();
  // A COLORREF is 0x00BBGGRR, and a vertex takes 16 bits per channel with the value in the high
  // byte: 0x00FF8000 gives red 0, green 0x8000 and blue 0xFF00.
  auto vertex = [](LONG x, LONG y, COLORREF c) {
    return TRIVERTEX{x,
                     y,
                     COLOR16((c & 0xFF) << 8),
                     COLOR16(((c >> 8) & 0xFF) << 8),
                     COLOR16(((c >> 16) & 0xFF) << 8),
                     0};
  };
  // The vertices are the corners of the whole rectangle and not of its part on the band, so the
  // colour ramp continues from one band to the next.
  TRIVERTEX v[2] = {vertex(dst.left, dst.top, c.c1), vertex(dst.right, dst.bottom, c.c2)};
  GRADIENT_RECT mesh{0, 1};
  RECTL ext = normalised(dst);
  if (p.hooked(HOOK_GRADIENTFILL, INDEX_DrvGradientFill)) {
    p.note("DrvGradientFill");
    return p.fn<PFN_DrvGradientFill>(INDEX_DrvGradientFill)(p.pso, pco, xo, v, 2, &mesh, 1, &ext, &p.brush_org,
                                                            c.mode);
  }
  p.note("EngGradientFill");
  return EngGradientFill(p.pso, pco, xo, v, 2, &mesh, 1, &ext, &p.brush_org, c.mode);
}

BOOL play_text(Player& p, const Command& c, CallObjects& objs) {
  FONTOBJ* pfo = nullptr;
  // The text is laid out again for each band, at a position already relative to it, because the
  // glyph positions are part of the string object.
  STROBJ* pstro =
      ddi::create_text(c.font, c.height, c.str, c.pts[0].x - p.origin.x, c.pts[0].y - p.origin.y, &pfo);
  if (!pstro) return FALSE;
  // Handed over at once, so the return for text that misses the band releases it as well.
  objs.own(pstro);
  // The driver chooses how it takes glyphs; this engine has bitmaps to offer only.
  if (auto mode = p.fn<PFN_DrvGetGlyphMode>(INDEX_DrvGetGlyphMode)) {
    p.note("DrvGetGlyphMode");
    mode(p.dhpdev, pfo);
  }
  RECTL bk = pstro->rclBkGround;
  CLIPOBJ* pco = objs.clip(bk, p.band);
  if (!pco) return TRUE;
  BRUSHOBJ* fore = objs.brush(Brush::solid(c.c1));
  BRUSHOBJ* back = c.has_brush2 ? objs.brush(c.brush2) : nullptr;
  // The background rectangle goes along only if its brush was made; without it the driver draws
  // the glyphs alone.
  RECTL* opaque = back ? &bk : nullptr;
  if (p.hooked(HOOK_TEXTOUT, INDEX_DrvTextOut)) {
    p.note("DrvTextOut");
    return p.fn<PFN_DrvTextOut>(INDEX_DrvTextOut)(p.pso, pstro, pfo, pco, nullptr, opaque, fore, back,
                                                  &p.brush_org, kMixCopyPen);
  }
  p.note("EngTextOut");
  return EngTextOut(p.pso, pstro, pfo, pco, nullptr, opaque, fore, back, &p.brush_org, kMixCopyPen);
}

// The path of a fill or stroke on this band and its clip; FALSE when the engine could not build
// the path, TRUE with no path when nothing of it falls on the band.
BOOL band_path(Player& p, const Command& c, CallObjects& objs, PATHOBJ** ppo, CLIPOBJ** pco) {
  *ppo = nullptr;
  // One pixel of margin on each side keeps a one-pixel stroke along the edge of the path inside
  // the clip.
  RECTL bounds = shift(c.path.bounds(1), p.origin);
  *pco = objs.clip(bounds, p.band);
  if (!*pco) return TRUE;
  *ppo = c.path.build(-p.origin.x, -p.origin.y);
  if (!*ppo) return FALSE;
  // `objs` deletes the path once the drawing call is over.
  objs.own(*ppo);
  return TRUE;
}

// Cosmetic lines: one pixel wide, round joins and ends.
LINEATTRS cosmetic_line() {
  LINEATTRS la{};
  la.iJoin = JOIN_ROUND;
  la.iEndCap = ENDCAP_ROUND;
  // A cosmetic width is given in the integer member of the union, in pixels.
  la.elWidth.l = 1;
  return la;
}

BOOL play_fill(Player& p, const Command& c, CallObjects& objs) {
  PATHOBJ* ppo;
  CLIPOBJ* pco;
  if (!band_path(p, c, objs, &ppo, &pco)) return FALSE;
  // band_path succeeded without a path: nothing of it falls on this band.
  if (!ppo) return TRUE;
  BRUSHOBJ* pbo = objs.brush(c.brush);
  if (p.hooked(HOOK_FILLPATH, INDEX_DrvFillPath)) {
    p.note("DrvFillPath");
    return p.fn<PFN_DrvFillPath>(INDEX_DrvFillPath)(p.pso, ppo, pco, pbo, &p.brush_org, kMixCopyPen, c.mode);
  }
  p.note("EngFillPath");
  return EngFillPath(p.pso, ppo, pco, pbo, &p.brush_org, kMixCopyPen, c.mode);
}

BOOL play_stroke(Player& p, const Command& c, CallObjects& objs) {
  PATHOBJ* ppo;
  CLIPOBJ* pco;
  if (!band_path(p, c, objs, &ppo, &pco)) return FALSE;
  if (!ppo) return TRUE;
  LINEATTRS la = cosmetic_line();
  XFORMOBJ xfo{};
  BRUSHOBJ* pbo = objs.brush(Brush::solid(c.c1));
  if (p.hooked(HOOK_STROKEPATH, INDEX_DrvStrokePath)) {
    p.note("DrvStrokePath");
    return p.fn<PFN_DrvStrokePath>(INDEX_DrvStrokePath)(p.pso, ppo, pco, &xfo, pbo, &p.brush_org, &la,
                                                        kMixCopyPen);
  }
  p.note("EngStrokePath");
  return EngStrokePath(p.pso, ppo, pco, &xfo, pbo, &p.brush_org, &la, kMixCopyPen);
}

BOOL play_stroke_fill(Player& p, const Command& c, CallObjects& objs) {
  PATHOBJ* ppo;
  CLIPOBJ* pco;
  if (!band_path(p, c, objs, &ppo, &pco)) return FALSE;
  if (!ppo) return TRUE;
  LINEATTRS la = cosmetic_line();
  XFORMOBJ xfo{};
  // Two brushes for one call: the solid one draws the outline, the recorded one fills the inside.
  // Keeping them in a single command lets a driver that hooks it do both at once.
  BRUSHOBJ* stroke = objs.brush(Brush::solid(c.c1));
  BRUSHOBJ* fill = objs.brush(c.brush);
  if (p.hooked(HOOK_STROKEANDFILLPATH, INDEX_DrvStrokeAndFillPath)) {
    p.note("DrvStrokeAndFillPath");
    return p.fn<PFN_DrvStrokeAndFillPath>(INDEX_DrvStrokeAndFillPath)(p.pso, ppo, pco, &xfo, stroke, &la, fill,
                                                                      &p.brush_org, kMixCopyPen, c.mode);
  }
  p.note("EngStrokeAndFillPath");
  return EngStrokeAndFillPath(p.pso, ppo, pco, &xfo, stroke, &la, fill, &p.brush_org, kMixCopyPen, c.mode);
}

BOOL play_line(Player& p, const Command& c, CallObjects& objs) {
  RECTL dst = shift(c.rect, p.origin);
  CLIPOBJ* pco = objs.clip(dst, p.band);
  if (!pco) return TRUE;
  BRUSHOBJ* pbo = objs.brush(Brush::solid(c.c1));
  // The end points are passed uncut, even if they lie outside the band, so that the line keeps the
  // same slope and pixels on every band; the clip limits what is drawn.
  LONG x1 = c.pts[0].x - p.origin.x, y1 = c.pts[0].y - p.origin.y;
  LONG x2 = c.pts[1].x - p.origin.x, y2 = c.pts[1].y - p.origin.y;
  RECTL bounds = dst;
  if (p.hooked(HOOK_LINETO, INDEX_DrvLineTo)) {
    p.note("DrvLineTo");
    return p.fn<PFN_DrvLineTo>(INDEX_DrvLineTo)(p.pso, pco, pbo, x1, y1, x2, y2, &bounds, kMixCopyPen);
  }
  p.note("EngLineTo");
  return EngLineTo(p.pso, pco, pbo, x1, y1, x2, y2, &bounds, kMixCopyPen);
}

BOOL play_paint(Player& p, const Command& c, CallObjects& objs) {
  RECTL dst = shift(c.rect, p.origin);
  // The painted area is the clip region itself.
  CLIPOBJ* pco = objs.clip(dst, p.band, true);
  if (!pco) return TRUE;
  BRUSHOBJ* pbo = objs.brush(c.brush);
  if (p.hooked(HOOK_PAINT, INDEX_DrvPaint)) {
    p.note("DrvPaint");
    return p.fn<PFN_DrvPaint>(INDEX_DrvPaint)(p.pso, pco, pbo, &p.brush_org, c.mode);
  }
  p.note("EngPaint");
  return EngPaint(p.pso, pco, pbo, &p.brush_org, c.mode);
}

BOOL play_command(Player& p, const Command& c, CallObjects& objs) {
  switch (c.kind) {
    case Command::BitBlt: return play_bit_blt(p, c, objs);
    case Command::CopyBits: return play_copy_bits(p, c, objs);
    // The strips make their own call objects, so `objs` stays empty for this command.
    case Command::CopyStrips: return play_copy_strips(p, c);
    case Command::Stretch: return play_stretch(p, c, objs);
    case Command::Plg: return play_plg(p, c, objs);
    case Command::Alpha: return play_alpha(p, c, objs);
    case Command::Transparent: return play_transparent(p, c, objs);
    case Command::Gradient: return play_gradient(p, c, objs);
    case Command::Text: return play_text(p, c, objs);
    case Command::Fill: return play_fill(p, c, objs);
    case Command::Stroke: return play_stroke(p, c, objs);
    case Command::StrokeFill: return play_stroke_fill(p, c, objs);
    case Command::Line: return play_line(p, c, objs);
    case Command::Paint: return play_paint(p, c, objs);
  }
  return TRUE;
}

}  // namespace

// Plays every command of the page onto the surface, moved so that the page point `origin` lands at
// the surface's top-left corner and clipped to the band. False when any call failed.
bool DeviceContext::play(const DisplayList& page, POINTL origin, SIZEL band_size) {
  // The brush origin is the negated band origin, which keeps patterns continuous: on a band
  // starting at page row 100 it is -100, so surface row 4 uses pattern row (4 + 100) % 8 = 0, as
  // page row 104 should.
  Player player{pso_,
                      *driver_,
                      pdev_.dhpdev,
                      ddi::surface_hooks(pso_),
                      origin,
                      RECTL{0, 0, band_size.cx, band_size.cy},
                      POINTL{-origin.x, -origin.y},
                      trace_,
                      trace_context_};
  bool all_ok = true;
  for (const auto& cp : page.commands_) {
    // Created anew for every command, so its engine objects are released before the next command
    // is played.
    CallObjects objs(pso_);
    if (!play_command(player, *cp, objs)) {
      all_ok = false;
      // A failed command does not stop the page. One command can be counted several times here if
      // it fails on several bands or passes.
      ++failed_;
    }
  }
  return all_ok;
}

// ---- DEVMODE for an application -------------------------------------------------------------------

DEVMODEW plain_devmode(std::u16string_view device_name) {
  DEVMODEW dm{};
  // Leaves room for the ending zero, which the zeroed structure already holds; a longer device
  // name is cut.
  size_t n = std::min<size_t>(device_name.size(), CCHDEVICENAME - 1);
  std::copy_n(device_name.data(), n, dm.dmDeviceName);
  dm.dmSpecVersion = DM_SPECVERSION;
  dm.dmSize = sizeof(DEVMODEW);
  // These flags tell the driver which members are valid, so they have to change together with the
  // assignments below.
  dm.dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH | DM_SCALE | DM_COPIES |
                DM_DEFAULTSOURCE | DM_PRINTQUALITY | DM_COLOR | DM_DUPLEX | DM_YRESOLUTION | DM_COLLATE |
                DM_MEDIATYPE;
  dm.dmOrientation = DMORIENT_PORTRAIT;
  dm.dmPaperSize = DMPAPER_A4;
  // Paper sizes are in tenths of a millimetre: 2970 by 2100 is 297 mm by 210 mm.
  dm.dmPaperLength = 2970;
  dm.dmPaperWidth = 2100;
  dm.dmScale = 100;
  dm.dmCopies = 1;
  dm.dmDefaultSource = DMBIN_AUTO;
  dm.dmPrintQuality = 600;
  dm.dmYResolution = 600;
  dm.dmColor = DMCOLOR_MONOCHROME;
  dm.dmDuplex = DMDUP_SIMPLEX;
  dm.dmCollate = DMCOLLATE_FALSE;
  dm.dmMediaType = DMMEDIA_STANDARD;
  return dm;
}

// Tries three sources in turn: the driver UI's DEVMODE, the one stored with the printer, and a
// plain one. `change` is applied once whichever is used. Failing to open the printer is the only
// error; `source` and `why` tell how the result came about.
bool application_devmode(std::u16string_view printer, void (*change)(DEVMODEW*, void*), void* context,
                         DevmodeResult& out, DWORD* error) {
  DWORD dummy = 0;
  if (!error) error = &dummy;
  out = DevmodeResult{};
  std::u16string name(printer);
  HANDLE h = nullptr;
  if (!OpenPrinterW(name.data(), &h, nullptr)) {
    *error = GetLastError();
    return false;
  }
  auto apply = [&](std::vector<BYTE>& bytes) {
    if (change) change(reinterpret_cast<DEVMODEW*>(bytes.data()), context);
  };

  // With no mode flags the call returns the size needed, private part included. A failure is
  // negative and so falls below the minimum tested next.
  LONG size = DocumentPropertiesW(nullptr, h, name.data(), nullptr, nullptr, 0);
  if (size >= LONG(sizeof(DEVMODEW))) {
    std::vector<BYTE> dflt(size_t(size) + 0);
    LONG r = DocumentPropertiesW(nullptr, h, name.data(), reinterpret_cast<DEVMODEW*>(dflt.data()), nullptr,
                                 DM_OUT_BUFFER);
    if (r > 0) {
      // Changed before the merge, so that the driver UI sees the options as input.
      apply(dflt);
      // The driver UI merges the changed fields into its own DEVMODE, as it would for an application.
      std::vector<BYTE> merged(size_t(size) + 0);
      LONG m = DocumentPropertiesW(nullptr, h, name.data(), reinterpret_cast<DEVMODEW*>(merged.data()),
                                   reinterpret_cast<DEVMODEW*>(dflt.data()), DM_IN_BUFFER | DM_OUT_BUFFER);
      // If the merge fails, the default that already carries the changes is used, and `why` says
      // so.
      out.bytes = m > 0 ? std::move(merged) : std::move(dflt);
      if (m <= 0)
        out.why = "the driver UI library did not merge the options (error " + std::to_string(GetLastError()) +
                  "); they are set in its default DEVMODE as they stand";
      out.source = "driver";
    } else {
      out.why = "the driver UI library gave no DEVMODE (DocumentPropertiesW failed, error " +
                std::to_string(GetLastError()) + ")";
    }
  } else {
    out.why = "the driver UI library gave no DEVMODE (DocumentPropertiesW failed, error " +
              std::to_string(GetLastError()) + ")";
  }

  if (out.bytes.empty()) {
    DWORD need = 0;
    GetPrinterW(h, 2, nullptr, 0, &need);
    if (need) {
      std::vector<BYTE> p2(need);
      if (GetPrinterW(h, 2, p2.data(), need, &need)) {
        const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(p2.data());
        // pDevMode points into p2, so whatever is kept has to be copied before that buffer goes.
        if (pi->pDevMode && pi->pDevMode->dmSize >= offsetof(DEVMODEW, dmFields) + sizeof(DWORD)) {
          const BYTE* b = reinterpret_cast<const BYTE*>(pi->pDevMode);
          const size_t pub = pi->pDevMode->dmSize, extra = pi->pDevMode->dmDriverExtra;
          if (pub >= sizeof(DEVMODEW)) {
            out.bytes.assign(b, b + pub + extra);
          } else {
            // A stored DEVMODE of an older, shorter layout grows to the whole public record (the
            // fields it lacks zero) so that every field can be set; its private part follows.
            out.bytes.assign(sizeof(DEVMODEW) + extra, 0);
            // With a 220-byte record, a stored dmSize of 156 and 20 private bytes, the result has
            // 240 bytes: the old public part at 0, zeros from 156, the private part at 220.
            std::memcpy(out.bytes.data(), b, pub);
            std::memcpy(out.bytes.data() + sizeof(DEVMODEW), b + pub, extra);
            // Readers find the private part at dmSize, so it has to name the new length.
            reinterpret_cast<DEVMODEW*>(out.bytes.data())->dmSize = sizeof(DEVMODEW);
          }
          out.source = "printer";
        }
      }
    }
  }
  if (out.bytes.empty()) {
    DEVMODEW dm = plain_devmode(name);
    const BYTE* b = reinterpret_cast<const BYTE*>(&dm);
    out.bytes.assign(b, b + sizeof dm);
    out.source = "plain";
  }
  // The driver route has applied the change already; a second call could count twice for a
  // callback that is not idempotent.
  if (out.source != "driver") apply(out.bytes);
  ClosePrinter(h);
  *error = 0;
  return true;
}

}  // namespace winp::print
