// The client GDI's objects. Every handle is the address of one of these, checked against the live
// set before use; bitmaps keep their pixels in an engine surface so the engine does the drawing.
#pragma once

#include <atomic>
#include <win/gdi.h>
#include <winp/ddi.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace winp::gdi {

struct Obj {
  explicit Obj(DWORD t) : type(t) {}
  virtual ~Obj() = default;
  DWORD type;
  bool stock = false;
  std::atomic<int> selected{0};  // DCs holding it: such an object is not deleted (held from any thread)
};

struct Bitmap : Obj {
  Bitmap() : Obj(OBJ_BITMAP) {}
  ~Bitmap() override;
  LONG cx = 0, cy = 0;
  int bpp = 0;
  LONG stride = 0;
  bool top_down = false;
  bool dib = false;
  std::unique_ptr<BYTE[]> own;
  BYTE* bits = nullptr;  // lowest address of the rows
  std::vector<RGBQUAD> colors;
  HSURF surf = nullptr;
  SURFOBJ* so = nullptr;
  HPALETTE pal = nullptr;
};

struct Brush : Obj {
  Brush() : Obj(OBJ_BRUSH) {}
  UINT style = BS_SOLID;
  COLORREF color = 0;
  Bitmap* pattern = nullptr;  // a private copy
  ~Brush() override { delete pattern; }
};

struct Pen : Obj {
  Pen() : Obj(OBJ_PEN) {}
  int style = PS_SOLID;
  int width = 1;
  COLORREF color = 0;
};

struct Font;

struct Region : Obj {
  Region() : Obj(OBJ_REGION) {}
  RECT rc{0, 0, 0, 0};
};

// What SaveDC keeps.
struct DcState {
  Bitmap* bitmap = nullptr;
  Brush* brush = nullptr;
  Pen* pen = nullptr;
  Font* font = nullptr;  // null: the system font
  COLORREF bk = RGB(255, 255, 255), text = 0;
  int bk_mode = OPAQUE;
  UINT align = TA_LEFT | TA_TOP;
  int stretch = BLACKONWHITE;
  DWORD layout = 0;
  int map_mode = MM_TEXT;
  int gmode = GM_COMPATIBLE;
  XFORM xf{1, 0, 0, 1, 0, 0};
  POINT worg{0, 0}, vorg{0, 0};
  SIZE wext{1, 1}, vext{1, 1};
  POINT cur{0, 0};
  bool clipped = false;
  RECT clip{0, 0, 0, 0};  // device coordinates
};

struct PrinterInfo;

struct Dc : Obj {
  Dc() : Obj(OBJ_MEMDC) {}
  ~Dc() override;
  DcState st;
  std::vector<DcState> saved;
  Bitmap* default_bitmap = nullptr;  // the 1 x 1 monochrome bitmap a memory DC starts with
  // A window DC draws into its top-level window's surface: its client area lies at `origin`,
  // `size` large, and paint DCs keep to the update rectangle (`limit`, surface pixels).
  HWND hwnd = nullptr;
  bool screen = false;  // GetDC(NULL): the desktop's own surface
  POINT origin{0, 0};
  SIZE size{0, 0};
  bool limited = false;
  RECT limit{0, 0, 0, 0};
  // A printer information context (printer_dc.cpp): its device's PDEV, no surface.
  PrinterInfo* printer = nullptr;
  std::vector<RECT> holes;  // visible children's rectangles (surface pixels): a parent draws around them
};

void add(Obj* o);
void remove(Obj* o);
Obj* find(const void* h, DWORD type);  // null for a dead handle or another type
inline Dc* dc_of(HDC h) { return static_cast<Dc*>(find(h, OBJ_MEMDC)); }
inline Bitmap* bitmap_of(HGDIOBJ h) { return static_cast<Bitmap*>(find(h, OBJ_BITMAP)); }

// A bitmap of 1, 4, 8, 24 or 32 bits over its own zeroed rows or the caller's (not owned), with a
// palette for the indexed formats. Null with an error for sizes beyond the layer's limits.
Bitmap* make_bitmap(LONG cx, LONG cy, int bpp, bool top_down, const RGBQUAD* colors, size_t ncolors, BYTE* bits);
ULONG format_of(int bpp);

// The width the layout mirrors within: the client area of a window DC, else the bitmap.
LONG surface_width(const Dc* dc);

// A DC of a window's client area (GetDC), or a paint DC limited to `update` (client coordinates).
HDC window_dc(HWND hwnd, const RECT* update);

// A printer information context's answers (printer_dc.cpp): GetDeviceCaps, its page in device
// pixels and its dots per inch; the context's PDEV goes at DeleteDC.
int printer_caps(const Dc* dc, int index);
SIZE printer_page(const Dc* dc);
SIZE printer_dpi(const Dc* dc);
void close_printer(Dc* dc);
// The top-level window of a window, and a DC over its whole surface (frame included; ReleaseDC).
HWND top_window(HWND w);
HDC surface_dc(HWND top);
// After a window DC is released: with WINSCREENS set, writes the window's picture when it changed.
void screens_after_draw(HWND top);

// Logical to device coordinates of a DC (the layout's mirror included).
POINT to_device(const Dc* dc, LONG x, LONG y);
RECT rect_to_device(const Dc* dc, const RECT& r);

// A decoded picture: 0xAARRGGBB top row first (alpha only where the picture has it), and for icon
// images the AND mask (1 = the screen shows through). `end` is the offset after the pixels.
struct Dib {
  LONG w = 0, h = 0;
  int bpp = 0;
  bool mono = false, alpha = false;
  std::vector<uint32_t> px;
  std::vector<BYTE> mask;
  size_t end = 0;
};
bool decode_dib(const BYTE* data, size_t size, bool file, bool icon, Dib& out);
Bitmap* read_bmp(const BYTE* data, size_t size, bool file);
std::vector<BYTE> read_whole_file(LPCWSTR path);  // empty when missing or over 300 MiB

// Live objects that are not stock ones, and live icons (GetGuiResources).
size_t live_objects();
size_t live_icons();

// An icon from the bytes of an .ico file, as LoadImageW takes it from a file; an icon's size.
HICON icon_from_bytes(const BYTE* p, size_t n, int cx, int cy, UINT flags);
bool icon_size(HICON h, LONG& cx, LONG& cy);

// LoadImageW(IMAGE_ICON, ...).
HANDLE load_icon_image(HINSTANCE inst, LPCWSTR name, int cx, int cy, UINT flags);

}  // namespace winp::gdi
