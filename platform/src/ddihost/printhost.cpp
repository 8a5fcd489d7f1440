// The engine's host side: loading a printer graphics driver, the device context over a spooler
// printer, and playing display lists onto the driver's surface (whole or band by band).
#include <win/kernel.h>
#include <winp/base.h>
#include <winp/printhost.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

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

std::mutex g_drivers_lock;
std::map<std::u16string, std::weak_ptr<Driver>> g_drivers;  // by folded module path

std::u16string fold(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r) c = fold16(c);
  return r;
}

RECTL shift(const RECTL& r, POINTL d) {
  return RECTL{r.left - d.x, r.top - d.y, r.right - d.x, r.bottom - d.y};
}

RECTL normalised(const RECTL& r) {
  return RECTL{std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right),
               std::max(r.top, r.bottom)};
}

bool intersect(const RECTL& a, const RECTL& b, RECTL& out) {
  out = RECTL{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
              std::min(a.bottom, b.bottom)};
  return out.left < out.right && out.top < out.bottom;
}

bool contains(const RECTL& outer, const RECTL& inner) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

RECTL points_bounds(std::initializer_list<POINTL> pts) {
  RECTL r{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  for (const POINTL& p : pts) {
    r.left = std::min(r.left, p.x);
    r.top = std::min(r.top, p.y);
    r.right = std::max(r.right, p.x + 1);
    r.bottom = std::max(r.bottom, p.y + 1);
  }
  return r;
}

// Engine objects made for one drawing call, released when the call is done.
class CallObjects {
 public:
  explicit CallObjects(SURFOBJ* target) : target_(target) {}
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
  CallObjects(const CallObjects&) = delete;
  CallObjects& operator=(const CallObjects&) = delete;

  // The clip of a call whose drawing covers `target` on a band whose surface rectangle is `band`:
  // trivial when the drawing lies inside the band, else the band's rectangle. Null when the call
  // draws nothing on this band.
  CLIPOBJ* clip(const RECTL& target, const RECTL& band, bool force_rect = false) {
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
          if (hbm) EngDeleteSurface(reinterpret_cast<HSURF>(hbm));
          return nullptr;
        }
        surfaces_.push_back(pat);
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
  DWORD dummy = 0;
  if (!error) error = &dummy;
  std::u16string key = fold(name);
  std::lock_guard<std::mutex> lock(g_drivers_lock);
  if (auto it = g_drivers.find(key); it != g_drivers.end())
    if (auto d = it->second.lock()) return d;

  std::u16string z(name);
  HMODULE mod = LoadLibraryW(z.c_str());
  if (!mod) {
    *error = GetLastError();
    return nullptr;
  }
  // A driver that says it runs in kernel mode cannot be hosted in this process.
  if (auto query = reinterpret_cast<PFN_DrvQueryDriverInfo>(GetProcAddress(mod, "DrvQueryDriverInfo"))) {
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
  SetLastError(0);
  if (!enable(engine_version, sizeof ded, &ded)) {
    *error = GetLastError() ? GetLastError() : ERROR_BAD_DRIVER;
    FreeLibrary(mod);
    return nullptr;
  }
  // The table must list the calls without which no device context can exist.
  std::shared_ptr<Driver> d(new Driver);
  d->module_ = mod;
  if (ded.pdrvfn && ded.c > 0 && ded.c <= 4 * INDEX_LAST) d->table_.assign(ded.pdrvfn, ded.pdrvfn + ded.c);
  d->ded_ = ded;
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

Driver::~Driver() {
  if (!module_) return;
  if (auto off = reinterpret_cast<PFN_DrvDisableDriver>(
          reinterpret_cast<void (*)()>(function(INDEX_DrvDisableDriver))))
    off();
  FreeLibrary(module_);
}

PFN Driver::function(ULONG index) const {
  for (const DRVFN& f : table_)
    if (f.iFunc == index) return f.pfn;
  return nullptr;
}

// ---- Image, Path ----------------------------------------------------------------------------------

std::shared_ptr<Image> Image::make(LONG width, LONG height, BYTE fill) {
  auto img = std::make_shared<Image>();
  img->width = std::max<LONG>(width, 0);
  img->height = std::max<LONG>(height, 0);
  img->stride = (img->width + 3) & ~3;
  img->pixels.assign(static_cast<size_t>(img->stride) * img->height, fill);
  return img;
}

Path& Path::move_to(FIX x, FIX y) {
  ops_.push_back({Op::Move, {{x, y}}});
  return *this;
}
Path& Path::line_to(FIX x, FIX y) {
  ops_.push_back({Op::Line, {{x, y}}});
  return *this;
}
Path& Path::bezier_to(FIX x1, FIX y1, FIX x2, FIX y2, FIX x3, FIX y3) {
  ops_.push_back({Op::Bezier, {{x1, y1}, {x2, y2}, {x3, y3}}});
  return *this;
}
Path& Path::close_figure() {
  ops_.push_back({Op::Close, {}});
  return *this;
}
Path& Path::polygon_px(const std::vector<POINTL>& points) {
  for (size_t i = 0; i < points.size(); ++i) {
    if (i == 0)
      move_to_px(points[i].x, points[i].y);
    else
      line_to_px(points[i].x, points[i].y);
  }
  if (!points.empty()) close_figure();
  return *this;
}

RECTL Path::bounds(LONG grow) const {
  bool any = false;
  FIX l = 0, t = 0, r = 0, b = 0;
  for (const Op& op : ops_) {
    int n = op.kind == Op::Bezier ? 3 : op.kind == Op::Close ? 0 : 1;
    for (int i = 0; i < n; ++i) {
      const POINTFIX& p = op.p[i];
      if (!any) {
        l = r = p.x;
        t = b = p.y;
        any = true;
      }
      l = std::min(l, p.x);
      t = std::min(t, p.y);
      r = std::max(r, p.x);
      b = std::max(b, p.y);
    }
  }
  if (!any) return RECTL{0, 0, 0, 0};
  // Floor and ceiling of the 28.4 values; a Bezier stays inside its control points' hull.
  return RECTL{(l >> 4) - grow, (t >> 4) - grow, ((r + 15) >> 4) + 1 + grow, ((b + 15) >> 4) + 1 + grow};
}

PATHOBJ* Path::build(LONG dx, LONG dy) const {
  ddi::PathBuilder pb;
  const FIX fx = dx * 16, fy = dy * 16;
  for (const Op& op : ops_) {
    switch (op.kind) {
      case Op::Move:
        pb.move_to(op.p[0].x + fx, op.p[0].y + fy);
        break;
      case Op::Line:
        pb.line_to(op.p[0].x + fx, op.p[0].y + fy);
        break;
      case Op::Bezier:
        pb.bezier_to(op.p[0].x + fx, op.p[0].y + fy, op.p[1].x + fx, op.p[1].y + fy, op.p[2].x + fx,
                     op.p[2].y + fy);
        break;
      case Op::Close:
        pb.close_figure();
        break;
    }
  }
  return pb.build();
}

// ---- DisplayList ----------------------------------------------------------------------------------

struct DisplayList::Command {
  enum Kind {
    BitBlt,
    CopyBits,
    Stretch,
    Plg,
    Alpha,
    Transparent,
    Gradient,
    Text,
    Fill,
    Stroke,
    StrokeFill,
    Line,
    Paint
  };
  Kind kind;
  RECTL rect{};
  ROP4 rop = 0;
  bool has_brush = false;
  Brush brush;
  bool has_brush2 = false;
  Brush brush2;
  ImagePtr image;
  POINTL pts[3]{};
  ULONG mode = 0;
  BYTE level = 0;
  COLORREF c1 = 0, c2 = 0;
  std::string font;
  LONG height = 0;
  std::u16string str;
  Path path;
};

DisplayList::DisplayList() = default;
DisplayList::~DisplayList() = default;
DisplayList::DisplayList(DisplayList&&) noexcept = default;
DisplayList& DisplayList::operator=(DisplayList&&) noexcept = default;

size_t DisplayList::size() const { return commands_.size(); }
void DisplayList::clear() { commands_.clear(); }

namespace {
std::unique_ptr<DisplayList::Command> command(DisplayList::Command::Kind k) {
  auto c = std::make_unique<DisplayList::Command>();
  c->kind = k;
  return c;
}
}  // namespace

void DisplayList::bit_blt(const RECTL& dst, ROP4 rop, const Brush* brush, ImagePtr src, POINTL src_at) {
  auto c = command(Command::BitBlt);
  c->rect = dst;
  c->rop = rop;
  if (brush) {
    c->has_brush = true;
    c->brush = *brush;
  }
  c->image = std::move(src);
  c->pts[0] = src_at;
  commands_.push_back(std::move(c));
}

void DisplayList::copy_image(ImagePtr src, POINTL at) {
  if (!src) return;
  auto c = command(Command::CopyBits);
  c->rect = RECTL{at.x, at.y, at.x + src->width, at.y + src->height};
  c->image = std::move(src);
  commands_.push_back(std::move(c));
}

void DisplayList::stretch_image(ImagePtr src, const RECTL& dst, ULONG mode) {
  if (!src) return;
  auto c = command(Command::Stretch);
  c->rect = dst;
  c->image = std::move(src);
  c->mode = mode;
  commands_.push_back(std::move(c));
}

void DisplayList::plg_image(ImagePtr src, POINTL a, POINTL b, POINTL cc) {
  if (!src) return;
  auto c = command(Command::Plg);
  c->pts[0] = a;
  c->pts[1] = b;
  c->pts[2] = cc;
  const POINTL d{b.x + cc.x - a.x, b.y + cc.y - a.y};
  c->rect = points_bounds({a, b, cc, d});
  c->image = std::move(src);
  commands_.push_back(std::move(c));
}

void DisplayList::alpha_image(ImagePtr src, const RECTL& dst, BYTE alpha) {
  if (!src) return;
  auto c = command(Command::Alpha);
  c->rect = dst;
  c->image = std::move(src);
  c->level = alpha;
  commands_.push_back(std::move(c));
}

void DisplayList::transparent_image(ImagePtr src, const RECTL& dst, BYTE transparent) {
  if (!src) return;
  auto c = command(Command::Transparent);
  c->rect = dst;
  c->image = std::move(src);
  c->level = transparent;
  commands_.push_back(std::move(c));
}

void DisplayList::gradient(const RECTL& dst, COLORREF from, COLORREF to, bool vertical) {
  auto c = command(Command::Gradient);
  c->rect = dst;
  c->c1 = from;
  c->c2 = to;
  c->mode = vertical ? GRADIENT_FILL_RECT_V : GRADIENT_FILL_RECT_H;
  commands_.push_back(std::move(c));
}

void DisplayList::text(const std::string& font, LONG pixel_height, const std::u16string& s, LONG x, LONG y,
                       COLORREF color, const Brush* opaque) {
  if (s.empty()) return;
  auto c = command(Command::Text);
  c->font = font;
  c->height = pixel_height;
  c->str = s;
  c->pts[0] = POINTL{x, y};
  c->c1 = color;
  if (opaque) {
    c->has_brush2 = true;
    c->brush2 = *opaque;
  }
  commands_.push_back(std::move(c));
}

void DisplayList::fill_path(const Path& path, const Brush& brush, FLONG mode) {
  if (path.empty()) return;
  auto c = command(Command::Fill);
  c->path = path;
  c->has_brush = true;
  c->brush = brush;
  c->mode = mode;
  commands_.push_back(std::move(c));
}

void DisplayList::stroke_path(const Path& path, COLORREF color) {
  if (path.empty()) return;
  auto c = command(Command::Stroke);
  c->path = path;
  c->c1 = color;
  commands_.push_back(std::move(c));
}

void DisplayList::stroke_and_fill_path(const Path& path, COLORREF stroke, const Brush& fill, FLONG mode) {
  if (path.empty()) return;
  auto c = command(Command::StrokeFill);
  c->path = path;
  c->c1 = stroke;
  c->has_brush = true;
  c->brush = fill;
  c->mode = mode;
  commands_.push_back(std::move(c));
}

void DisplayList::line(LONG x1, LONG y1, LONG x2, LONG y2, COLORREF color) {
  auto c = command(Command::Line);
  c->pts[0] = POINTL{x1, y1};
  c->pts[1] = POINTL{x2, y2};
  c->rect = points_bounds({c->pts[0], c->pts[1]});
  c->c1 = color;
  commands_.push_back(std::move(c));
}

void DisplayList::paint(const RECTL& area, const Brush& brush, MIX mix) {
  auto c = command(Command::Paint);
  c->rect = area;
  c->has_brush = true;
  c->brush = brush;
  c->mode = mix;
  commands_.push_back(std::move(c));
}

// ---- DeviceContext --------------------------------------------------------------------------------

void DeviceContext::note(const char* name) const {
  if (trace_) trace_(name, trace_context_);
}

std::unique_ptr<DeviceContext> DeviceContext::create(std::u16string_view printer, const DEVMODEW* devmode,
                                                     DWORD* error, CallTrace trace, void* trace_context) {
  DWORD dummy = 0;
  if (!error) error = &dummy;
  std::unique_ptr<DeviceContext> dc(new DeviceContext);
  dc->trace_ = trace;
  dc->trace_context_ = trace_context;
  dc->printer_name_ = std::u16string(printer);

  PRINTER_DEFAULTSW defaults{nullptr, const_cast<DEVMODEW*>(devmode), PRINTER_ACCESS_USE};
  if (!OpenPrinterW(dc->printer_name_.data(), &dc->printer_, &defaults)) {
    *error = GetLastError();
    dc->printer_ = nullptr;
    return nullptr;
  }

  // The queue's rendering driver, by the path its driver record names.
  DWORD need = 0;
  GetPrinterDriverW(dc->printer_, nullptr, 2, nullptr, 0, &need);
  std::vector<BYTE> info(std::max<DWORD>(need, sizeof(DRIVER_INFO_2W)));
  if (!GetPrinterDriverW(dc->printer_, nullptr, 2, info.data(), DWORD(info.size()), &need)) {
    *error = GetLastError();
    return nullptr;
  }
  const auto* di = reinterpret_cast<const DRIVER_INFO_2W*>(info.data());
  if (!di->pDriverPath || !*di->pDriverPath) {
    *error = ERROR_UNKNOWN_PRINTER_DRIVER;
    return nullptr;
  }
  dc->driver_ = Driver::load(u16(di->pDriverPath), error);
  if (!dc->driver_) return nullptr;

  // The port is the logical address the engine hands the driver.
  need = 0;
  GetPrinterW(dc->printer_, 2, nullptr, 0, &need);
  if (need) {
    std::vector<BYTE> p2(need);
    if (GetPrinterW(dc->printer_, 2, p2.data(), need, &need)) {
      const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(p2.data());
      dc->port_ = u16(pi->pPortName);
    }
  }

  if (!dc->enable_pdev(devmode, dc->pdev_, error)) return nullptr;
  if (auto complete = dc->fn<PFN_DrvCompletePDEV>(INDEX_DrvCompletePDEV)) {
    dc->note("DrvCompletePDEV");
    complete(dc->pdev_.dhpdev, dc->pdev_.hdev);
  }
  if (!dc->enable_surface(error)) return nullptr;
  *error = 0;
  return dc;
}

DeviceContext::~DeviceContext() {
  if (job_ && pso_) abort_doc();
  disable_surface();
  disable_pdev(pdev_);
  if (printer_) ClosePrinter(printer_);
}

bool DeviceContext::enable_pdev(const DEVMODEW* devmode, Pdev& p, DWORD* error) {
  auto enable = fn<PFN_DrvEnablePDEV>(INDEX_DrvEnablePDEV);
  p.hdev = ddi::create_device(&driver_->enable_data());
  if (!p.hdev) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
  // The driver repairs the DEVMODE in place: it gets a copy of its own.
  p.devmode.clear();
  if (devmode) {
    size_t n = size_t(devmode->dmSize) + devmode->dmDriverExtra;
    if (devmode->dmSize < offsetof(DEVMODEW, dmFields) + sizeof(DWORD)) {
      ddi::delete_device(p.hdev);
      p.hdev = nullptr;
      *error = ERROR_INVALID_PARAMETER;
      return false;
    }
    p.devmode.assign(reinterpret_cast<const BYTE*>(devmode), reinterpret_cast<const BYTE*>(devmode) + n);
  }
  HSURF patterns[HS_DDI_MAX] = {};
  std::memset(&p.gdi, 0, sizeof p.gdi);
  std::memset(&p.devinfo, 0, sizeof p.devinfo);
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
  ddi::set_device_pdev(p.hdev, p.dhpdev);
  if (p.devinfo.hpalDefault) ddi::set_device_palette(p.hdev, p.devinfo.hpalDefault);
  // A page the host cannot address is of no use; the driver's PDEV goes again.
  if (p.gdi.ulHorzRes == 0 || p.gdi.ulVertRes == 0 || p.gdi.ulHorzRes > 0x7FFFFFF ||
      p.gdi.ulVertRes > 0x7FFFFFF) {
    disable_pdev(p);
    *error = ERROR_BAD_DRIVER;
    return false;
  }
  return true;
}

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
  pso_ = EngLockSurface(hsurf_);
  if (!pso_) {
    *error = ERROR_INVALID_HANDLE;
    note("DrvDisableSurface");
    fn<PFN_DrvDisableSurface>(INDEX_DrvDisableSurface)(pdev_.dhpdev);
    hsurf_ = nullptr;
    return false;
  }
  return true;
}

void DeviceContext::disable_surface() {
  if (!hsurf_) return;
  if (pso_) EngUnlockSurface(pso_);
  pso_ = nullptr;
  note("DrvDisableSurface");
  fn<PFN_DrvDisableSurface>(INDEX_DrvDisableSurface)(pdev_.dhpdev);
  hsurf_ = nullptr;
}

DWORD DeviceContext::start_doc(const std::u16string& document_name) {
  if (job_) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string name = document_name, type = u"RAW";
  DOC_INFO_1W doc{name.data(), nullptr, type.data()};
  DWORD job = StartDocPrinterW(printer_, 1, reinterpret_cast<LPBYTE>(&doc));
  if (!job) return 0;
  if (auto start = fn<PFN_DrvStartDoc>(INDEX_DrvStartDoc)) {
    note("DrvStartDoc");
    SetLastError(0);
    if (!start(pso_, name.data(), job)) {
      DWORD e = GetLastError() ? GetLastError() : ERROR_BAD_DRIVER;
      AbortPrinter(printer_);
      SetLastError(e);
      return 0;
    }
  }
  job_ = job;
  pages_ = 0;
  return job;
}

bool DeviceContext::reset(const DEVMODEW* devmode) {
  if (devmode) {
    size_t n = size_t(devmode->dmSize) + devmode->dmDriverExtra;
    if (pdev_.devmode.size() == n && std::memcmp(pdev_.devmode.data(), devmode, n) == 0) return true;
  } else if (pdev_.devmode.empty()) {
    return true;
  }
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
  disable_surface();
  disable_pdev(pdev_);
  pdev_ = std::move(fresh);
  if (!enable_surface(&err)) {
    SetLastError(err);
    return false;
  }
  return true;
}

bool DeviceContext::end_page(const DisplayList& page) {
  if (!job_ || !pso_) {
    SetLastError(ERROR_SPL_NO_STARTDOC);
    return false;
  }
  StartPagePrinter(printer_);
  bool ok = true, drawn = true;
  bands_ = 0;
  failed_ = 0;
  const SIZEL surface = pso_->sizlBitmap;
  if (ddi::is_banding_surface(pso_)) {
    auto start = fn<PFN_DrvStartBanding>(INDEX_DrvStartBanding);
    auto next = fn<PFN_DrvNextBand>(INDEX_DrvNextBand);
    auto query = fn<PFN_DrvQueryPerBandInfo>(INDEX_DrvQueryPerBandInfo);
    if (!start || !next) {
      EndPagePrinter(printer_);
      SetLastError(ERROR_NOT_SUPPORTED);
      return false;
    }
    POINTL org{0, 0};
    note("DrvStartBanding");
    ok = start(pso_, &org);
    while (ok && org.x != -1) {
      if (++bands_ > kMaxBands) {
        SetLastError(ERROR_BAD_DRIVER);
        ok = false;
        break;
      }
      for (int pass = 0; pass < kMaxRepeats; ++pass) {
        PERBANDINFO pbi{FALSE, surface, pdev_.gdi.ulHorzRes, pdev_.gdi.ulVertRes};
        if (query) {
          note("DrvQueryPerBandInfo");
          if (!query(pso_, &pbi)) pbi = PERBANDINFO{FALSE, surface, pdev_.gdi.ulHorzRes, pdev_.gdi.ulVertRes};
        }
        SIZEL band{std::min(pbi.szlBand.cx, surface.cx), std::min(pbi.szlBand.cy, surface.cy)};
        if (band.cx <= 0 || band.cy <= 0) band = surface;
        drawn = play(page, org, band) && drawn;
        if (!pbi.bRepeatThisBand) break;
      }
      note("DrvNextBand");
      ok = next(pso_, &org);
    }
  } else {
    if (auto startp = fn<PFN_DrvStartPage>(INDEX_DrvStartPage)) {
      note("DrvStartPage");
      ok = startp(pso_);
    }
    if (ok) {
      drawn = play(page, POINTL{0, 0}, surface);
      if (auto send = fn<PFN_DrvSendPage>(INDEX_DrvSendPage)) {
        note("DrvSendPage");
        ok = send(pso_);
      }
    }
  }
  EndPagePrinter(printer_);
  if (ok) ++pages_;
  return ok && drawn;
}

bool DeviceContext::end_doc() {
  if (!job_) {
    SetLastError(ERROR_SPL_NO_STARTDOC);
    return false;
  }
  bool ok = true;
  if (auto end = fn<PFN_DrvEndDoc>(INDEX_DrvEndDoc)) {
    note("DrvEndDoc");
    ok = end(pso_, 0);
  }
  DWORD err = ok ? 0 : (GetLastError() ? GetLastError() : ERROR_BAD_DRIVER);
  if (!EndDocPrinter(printer_) && ok) {
    ok = false;
    err = GetLastError();
  }
  job_ = 0;
  if (!ok) SetLastError(err);
  return ok;
}

bool DeviceContext::abort_doc() {
  if (!job_) {
    SetLastError(ERROR_SPL_NO_STARTDOC);
    return false;
  }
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
  note("DrvEscape");
  return esc(pso_, code, in_size, const_cast<void*>(in), out_size, out);
}

// Plays every command of the page onto the surface, moved so that the page point `origin` lands at
// the surface's top-left corner and clipped to the band. False when any call failed.
bool DeviceContext::play(const DisplayList& page, POINTL origin, SIZEL band_size) {
  const RECTL band{0, 0, band_size.cx, band_size.cy};
  const FLONG hooks = ddi::surface_hooks(pso_);
  auto hooked = [&](FLONG hook, ULONG index) { return (hooks & hook) && driver_->function(index); };
  POINTL brush_org{-origin.x, -origin.y};  // patterns stay anchored to the page
  bool all_ok = true;

  for (const auto& cp : page.commands_) {
    const DisplayList::Command& c = *cp;
    CallObjects objs(pso_);
    BOOL ok = TRUE;
    RECTL dst = shift(c.rect, origin);
    using K = DisplayList::Command;
    switch (c.kind) {
      case K::BitBlt: {
        CLIPOBJ* pco = objs.clip(dst, band);
        if (!pco) continue;
        BRUSHOBJ* pbo = c.has_brush ? objs.brush(c.brush) : nullptr;
        SURFOBJ* src = c.image ? objs.image(*c.image) : nullptr;
        XLATEOBJ* xo = src ? objs.grey_xlate() : nullptr;
        POINTL sp = c.pts[0];
        RECTL trg = normalised(dst);
        if (hooked(HOOK_BITBLT, INDEX_DrvBitBlt)) {
          note("DrvBitBlt");
          ok = fn<PFN_DrvBitBlt>(INDEX_DrvBitBlt)(pso_, src, nullptr, pco, xo, &trg, src ? &sp : nullptr,
                                                  nullptr, pbo, &brush_org, c.rop);
        } else {
          note("EngBitBlt");
          ok = EngBitBlt(pso_, src, nullptr, pco, xo, &trg, src ? &sp : nullptr, nullptr, pbo, &brush_org,
                         c.rop);
        }
        break;
      }
      case K::CopyBits: {
        CLIPOBJ* pco = objs.clip(dst, band);
        if (!pco) continue;
        SURFOBJ* src = objs.image(*c.image);
        XLATEOBJ* xo = objs.grey_xlate();
        POINTL sp{0, 0};
        if (hooked(HOOK_COPYBITS, INDEX_DrvCopyBits)) {
          note("DrvCopyBits");
          ok = fn<PFN_DrvCopyBits>(INDEX_DrvCopyBits)(pso_, src, pco, xo, &dst, &sp);
        } else {
          note("EngCopyBits");
          ok = EngCopyBits(pso_, src, pco, xo, &dst, &sp);
        }
        break;
      }
      case K::Stretch: {
        CLIPOBJ* pco = objs.clip(dst, band);
        if (!pco) continue;
        SURFOBJ* src = objs.image(*c.image);
        XLATEOBJ* xo = objs.grey_xlate();
        RECTL sr{0, 0, c.image->width, c.image->height};
        if (hooked(HOOK_STRETCHBLT, INDEX_DrvStretchBlt)) {
          note("DrvStretchBlt");
          ok = fn<PFN_DrvStretchBlt>(INDEX_DrvStretchBlt)(pso_, src, nullptr, pco, xo, nullptr, &brush_org,
                                                          &dst, &sr, nullptr, c.mode);
        } else {
          note("EngStretchBlt");
          ok = EngStretchBlt(pso_, src, nullptr, pco, xo, nullptr, &brush_org, &dst, &sr, nullptr, c.mode);
        }
        break;
      }
      case K::Plg: {
        CLIPOBJ* pco = objs.clip(dst, band);
        if (!pco) continue;
        SURFOBJ* src = objs.image(*c.image);
        XLATEOBJ* xo = objs.grey_xlate();
        POINTFIX fx[3];
        for (int i = 0; i < 3; ++i)
          fx[i] = POINTFIX{(c.pts[i].x - origin.x) * 16, (c.pts[i].y - origin.y) * 16};
        RECTL sr{0, 0, c.image->width, c.image->height};
        if (hooked(HOOK_PLGBLT, INDEX_DrvPlgBlt)) {
          note("DrvPlgBlt");
          ok = fn<PFN_DrvPlgBlt>(INDEX_DrvPlgBlt)(pso_, src, nullptr, pco, xo, nullptr, &brush_org, fx, &sr,
                                                  nullptr, COLORONCOLOR);
        } else {
          note("EngPlgBlt");
          ok = EngPlgBlt(pso_, src, nullptr, pco, xo, nullptr, &brush_org, fx, &sr, nullptr, COLORONCOLOR);
        }
        break;
      }
      case K::Alpha: {
        CLIPOBJ* pco = objs.clip(dst, band);
        if (!pco) continue;
        SURFOBJ* src = objs.image(*c.image);
        XLATEOBJ* xo = objs.grey_xlate();
        RECTL sr{0, 0, c.image->width, c.image->height};
        BLENDOBJ blend{{AC_SRC_OVER, 0, c.level, 0}};
        if (hooked(HOOK_ALPHABLEND, INDEX_DrvAlphaBlend)) {
          note("DrvAlphaBlend");
          ok = fn<PFN_DrvAlphaBlend>(INDEX_DrvAlphaBlend)(pso_, src, pco, xo, &dst, &sr, &blend);
        } else {
          note("EngAlphaBlend");
          ok = EngAlphaBlend(pso_, src, pco, xo, &dst, &sr, &blend);
        }
        break;
      }
      case K::Transparent: {
        CLIPOBJ* pco = objs.clip(dst, band);
        if (!pco) continue;
        SURFOBJ* src = objs.image(*c.image);
        XLATEOBJ* xo = objs.grey_xlate();
        RECTL sr{0, 0, c.image->width, c.image->height};
        if (hooked(HOOK_TRANSPARENTBLT, INDEX_DrvTransparentBlt)) {
          note("DrvTransparentBlt");
          ok = fn<PFN_DrvTransparentBlt>(INDEX_DrvTransparentBlt)(pso_, src, pco, xo, &dst, &sr, c.level, 0);
        } else {
          note("EngTransparentBlt");
          ok = EngTransparentBlt(pso_, src, pco, xo, &dst, &sr, c.level, 0);
        }
        break;
      }
      case K::Gradient: {
        CLIPOBJ* pco = objs.clip(dst, band);
        if (!pco) continue;
        XLATEOBJ* xo = objs.rgb_xlate();
        auto vertex = [](LONG x, LONG y, COLORREF c) {
          return TRIVERTEX{x,
                           y,
                           COLOR16((c & 0xFF) << 8),
                           COLOR16(((c >> 8) & 0xFF) << 8),
                           COLOR16(((c >> 16) & 0xFF) << 8),
                           0};
        };
        TRIVERTEX v[2] = {vertex(dst.left, dst.top, c.c1), vertex(dst.right, dst.bottom, c.c2)};
        GRADIENT_RECT mesh{0, 1};
        RECTL ext = normalised(dst);
        if (hooked(HOOK_GRADIENTFILL, INDEX_DrvGradientFill)) {
          note("DrvGradientFill");
          ok = fn<PFN_DrvGradientFill>(INDEX_DrvGradientFill)(pso_, pco, xo, v, 2, &mesh, 1, &ext, &brush_org,
                                                              c.mode);
        } else {
          note("EngGradientFill");
          ok = EngGradientFill(pso_, pco, xo, v, 2, &mesh, 1, &ext, &brush_org, c.mode);
        }
        break;
      }
      case K::Text: {
        FONTOBJ* pfo = nullptr;
        STROBJ* pstro =
            ddi::create_text(c.font, c.height, c.str, c.pts[0].x - origin.x, c.pts[0].y - origin.y, &pfo);
        if (!pstro) {
          ok = FALSE;
          break;
        }
        objs.own(pstro);
        // The driver chooses how it takes glyphs; this engine has bitmaps to offer only.
        if (auto mode = fn<PFN_DrvGetGlyphMode>(INDEX_DrvGetGlyphMode)) {
          note("DrvGetGlyphMode");
          mode(pdev_.dhpdev, pfo);
        }
        RECTL bk = pstro->rclBkGround;
        CLIPOBJ* pco = objs.clip(bk, band);
        if (!pco) continue;
        BRUSHOBJ* fore = objs.brush(Brush::solid(c.c1));
        BRUSHOBJ* back = c.has_brush2 ? objs.brush(c.brush2) : nullptr;
        RECTL* opaque = back ? &bk : nullptr;
        if (hooked(HOOK_TEXTOUT, INDEX_DrvTextOut)) {
          note("DrvTextOut");
          ok = fn<PFN_DrvTextOut>(INDEX_DrvTextOut)(pso_, pstro, pfo, pco, nullptr, opaque, fore, back,
                                                    &brush_org, kMixCopyPen);
        } else {
          note("EngTextOut");
          ok = EngTextOut(pso_, pstro, pfo, pco, nullptr, opaque, fore, back, &brush_org, kMixCopyPen);
        }
        break;
      }
      case K::Fill:
      case K::Stroke:
      case K::StrokeFill: {
        RECTL bounds = shift(c.path.bounds(1), origin);
        CLIPOBJ* pco = objs.clip(bounds, band);
        if (!pco) continue;
        PATHOBJ* ppo = c.path.build(-origin.x, -origin.y);
        if (!ppo) {
          ok = FALSE;
          break;
        }
        objs.own(ppo);
        LINEATTRS la{};
        la.iJoin = JOIN_ROUND;
        la.iEndCap = ENDCAP_ROUND;
        la.elWidth.l = 1;
        XFORMOBJ xfo{};
        if (c.kind == K::Fill) {
          BRUSHOBJ* pbo = objs.brush(c.brush);
          if (hooked(HOOK_FILLPATH, INDEX_DrvFillPath)) {
            note("DrvFillPath");
            ok = fn<PFN_DrvFillPath>(INDEX_DrvFillPath)(pso_, ppo, pco, pbo, &brush_org, kMixCopyPen, c.mode);
          } else {
            note("EngFillPath");
            ok = EngFillPath(pso_, ppo, pco, pbo, &brush_org, kMixCopyPen, c.mode);
          }
        } else if (c.kind == K::Stroke) {
          BRUSHOBJ* pbo = objs.brush(Brush::solid(c.c1));
          if (hooked(HOOK_STROKEPATH, INDEX_DrvStrokePath)) {
            note("DrvStrokePath");
            ok = fn<PFN_DrvStrokePath>(INDEX_DrvStrokePath)(pso_, ppo, pco, &xfo, pbo, &brush_org, &la,
                                                            kMixCopyPen);
          } else {
            note("EngStrokePath");
            ok = EngStrokePath(pso_, ppo, pco, &xfo, pbo, &brush_org, &la, kMixCopyPen);
          }
        } else {
          BRUSHOBJ* stroke = objs.brush(Brush::solid(c.c1));
          BRUSHOBJ* fill = objs.brush(c.brush);
          if (hooked(HOOK_STROKEANDFILLPATH, INDEX_DrvStrokeAndFillPath)) {
            note("DrvStrokeAndFillPath");
            ok = fn<PFN_DrvStrokeAndFillPath>(INDEX_DrvStrokeAndFillPath)(
                pso_, ppo, pco, &xfo, stroke, &la, fill, &brush_org, kMixCopyPen, c.mode);
          } else {
            note("EngStrokeAndFillPath");
            ok = EngStrokeAndFillPath(pso_, ppo, pco, &xfo, stroke, &la, fill, &brush_org, kMixCopyPen,
                                      c.mode);
          }
        }
        break;
      }
      case K::Line: {
        CLIPOBJ* pco = objs.clip(dst, band);
        if (!pco) continue;
        BRUSHOBJ* pbo = objs.brush(Brush::solid(c.c1));
        LONG x1 = c.pts[0].x - origin.x, y1 = c.pts[0].y - origin.y;
        LONG x2 = c.pts[1].x - origin.x, y2 = c.pts[1].y - origin.y;
        RECTL bounds = dst;
        if (hooked(HOOK_LINETO, INDEX_DrvLineTo)) {
          note("DrvLineTo");
          ok = fn<PFN_DrvLineTo>(INDEX_DrvLineTo)(pso_, pco, pbo, x1, y1, x2, y2, &bounds, kMixCopyPen);
        } else {
          note("EngLineTo");
          ok = EngLineTo(pso_, pco, pbo, x1, y1, x2, y2, &bounds, kMixCopyPen);
        }
        break;
      }
      case K::Paint: {
        // The painted area is the clip region itself.
        CLIPOBJ* pco = objs.clip(dst, band, true);
        if (!pco) continue;
        BRUSHOBJ* pbo = objs.brush(c.brush);
        if (hooked(HOOK_PAINT, INDEX_DrvPaint)) {
          note("DrvPaint");
          ok = fn<PFN_DrvPaint>(INDEX_DrvPaint)(pso_, pco, pbo, &brush_org, c.mode);
        } else {
          note("EngPaint");
          ok = EngPaint(pso_, pco, pbo, &brush_org, c.mode);
        }
        break;
      }
    }
    if (!ok) {
      all_ok = false;
      ++failed_;
    }
  }
  return all_ok;
}

// ---- DEVMODE for an application -------------------------------------------------------------------

DEVMODEW plain_devmode(std::u16string_view device_name) {
  DEVMODEW dm{};
  size_t n = std::min<size_t>(device_name.size(), CCHDEVICENAME - 1);
  std::copy_n(device_name.data(), n, dm.dmDeviceName);
  dm.dmSpecVersion = DM_SPECVERSION;
  dm.dmSize = sizeof(DEVMODEW);
  dm.dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH | DM_SCALE | DM_COPIES |
                DM_DEFAULTSOURCE | DM_PRINTQUALITY | DM_COLOR | DM_DUPLEX | DM_YRESOLUTION | DM_COLLATE |
                DM_MEDIATYPE;
  dm.dmOrientation = DMORIENT_PORTRAIT;
  dm.dmPaperSize = DMPAPER_A4;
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

  LONG size = DocumentPropertiesW(nullptr, h, name.data(), nullptr, nullptr, 0);
  if (size >= LONG(sizeof(DEVMODEW))) {
    std::vector<BYTE> dflt(size_t(size) + 0);
    LONG r = DocumentPropertiesW(nullptr, h, name.data(), reinterpret_cast<DEVMODEW*>(dflt.data()), nullptr,
                                 DM_OUT_BUFFER);
    if (r > 0) {
      apply(dflt);
      // The driver UI merges the changed fields into its own DEVMODE, as it would for an application.
      std::vector<BYTE> merged(size_t(size) + 0);
      LONG m = DocumentPropertiesW(nullptr, h, name.data(), reinterpret_cast<DEVMODEW*>(merged.data()),
                                   reinterpret_cast<DEVMODEW*>(dflt.data()), DM_IN_BUFFER | DM_OUT_BUFFER);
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
        if (pi->pDevMode && pi->pDevMode->dmSize >= offsetof(DEVMODEW, dmFields) + sizeof(DWORD)) {
          const BYTE* b = reinterpret_cast<const BYTE*>(pi->pDevMode);
          const size_t pub = pi->pDevMode->dmSize, extra = pi->pDevMode->dmDriverExtra;
          if (pub >= sizeof(DEVMODEW)) {
            out.bytes.assign(b, b + pub + extra);
          } else {
            // A stored DEVMODE of an older, shorter layout grows to the whole public record (the
            // fields it lacks zero) so that every field can be set; its private part follows.
            out.bytes.assign(sizeof(DEVMODEW) + extra, 0);
            std::memcpy(out.bytes.data(), b, pub);
            std::memcpy(out.bytes.data() + sizeof(DEVMODEW), b + pub, extra);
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
  if (out.source != "driver") apply(out.bytes);
  ClosePrinter(h);
  *error = 0;
  return true;
}

}  // namespace winp::print
