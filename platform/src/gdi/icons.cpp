// Icons: .ico files and RT_GROUP_ICON/RT_ICON resources, the system's built-in pictures, and
// drawing by the mask then the colour. An icon keeps private copies of its pixels, so the module
// it came from may go while it lives.
#include <win/kernel.h>
#include <win/resource.h>
#include <win/user.h>
#include <winp/gdi.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "gdi/gdi.h"
#include "gdi/png.h"

namespace winp::gdi {

struct Icon {
  LONG cx = 0, cy = 0;
  Bitmap* color = nullptr;  // 32 bits; shows where the mask is 0, is xored where it is 1
  Bitmap* mask = nullptr;   // 1 bit: 1 lets the screen through
  bool shared = false;      // LoadIconW's and LR_SHARED ones: DestroyIcon leaves them
  bool system = false;      // the built-in IDI_ pictures: the system's, not the process's
};

namespace {

std::mutex g_mu;
std::set<const Icon*>& icons() {
  static auto* s = new std::set<const Icon*>();
  return *s;
}

Icon* icon_of(HICON h) {
  std::lock_guard<std::mutex> l(g_mu);
  auto it = icons().find(reinterpret_cast<const Icon*>(h));
  return it == icons().end() ? nullptr : const_cast<Icon*>(*it);
}

void free_icon(Icon* ic) {
  for (Bitmap* b : {ic->color, ic->mask}) {
    if (!b) continue;
    remove(b);
    delete b;
  }
  delete ic;
}

uint32_t u16(const BYTE* p) { return p[0] | p[1] << 8; }
uint32_t u32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// The picture scaled to cx x cy (nearest pixel). A picture with its own alpha takes its mask
// from it: what is less than half opaque lets the screen through.
Icon* make_icon(const Dib& d, LONG cx, LONG cy) {
  if (cx <= 0 || cy <= 0 || cx > 256 * 16 || cy > 256 * 16) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool alpha = d.alpha && std::any_of(d.px.begin(), d.px.end(), [](uint32_t v) { return v >> 24; });
  Bitmap* color = make_bitmap(cx, cy, 32, true, nullptr, 0, nullptr);
  Bitmap* mask = color ? make_bitmap(cx, cy, 1, true, nullptr, 0, nullptr) : nullptr;
  if (!mask) {
    if (color) remove(color), delete color;
    return nullptr;
  }
  color->stock = mask->stock = true;  // reached through the icon only: no DeleteObject, not counted
  for (LONG y = 0; y < cy; ++y) {
    size_t sy = (size_t)((int64_t)y * d.h / cy);
    auto* crow = reinterpret_cast<uint32_t*>(color->bits + (size_t)y * color->stride);
    BYTE* mrow = mask->bits + (size_t)y * mask->stride;
    for (LONG x = 0; x < cx; ++x) {
      size_t i = sy * d.w + (size_t)((int64_t)x * d.w / cx);
      uint32_t c = d.px[i];
      bool through = alpha ? (c >> 24) < 128 : (!d.mask.empty() && d.mask[i]);
      if (alpha && through) c = 0;
      crow[x] = c & 0xFFFFFF;
      if (through) mrow[x / 8] |= (BYTE)(0x80 >> (x & 7));
    }
  }
  auto* ic = new Icon();
  ic->cx = cx;
  ic->cy = cy;
  ic->color = color;
  ic->mask = mask;
  std::lock_guard<std::mutex> l(g_mu);
  icons().insert(ic);
  return ic;
}

bool decode_image(const BYTE* p, size_t n, Dib& d) {
  if (is_png(p, n)) return decode_png(p, n, d);
  return decode_dib(p, n, false, true, d);
}

struct Entry {
  int w, h, bpp;
  uint32_t size, where;  // a file's offset, or the RT_ICON id of a group
};

// The directory of an .ico file (16-byte entries) or of an RT_GROUP_ICON resource (14 bytes).
bool read_directory(const BYTE* p, size_t n, bool group, std::vector<Entry>& out) {
  if (!p || n < 6 || u16(p) != 0 || u16(p + 2) != 1) return false;
  size_t count = u16(p + 4), esz = group ? 14 : 16;
  if (!count || n < 6 + count * esz) return false;
  for (size_t i = 0; i < count; ++i) {
    const BYTE* e = p + 6 + i * esz;
    out.push_back(Entry{e[0] ? e[0] : 256, e[1] ? e[1] : 256, (int)u16(e + 6), u32(e + 8),
                        group ? u16(e + 12) : u32(e + 12)});
  }
  return true;
}

// The entry nearest the size asked for: the smallest at least that large, else the largest;
// among equals the deepest colours.
size_t choose(const std::vector<Entry>& es, LONG cx, LONG cy) {
  auto key = [&](const Entry& e) {
    bool big = e.w >= cx && e.h >= cy;
    return std::make_tuple(big ? 0 : 1, std::abs(e.w - cx) + std::abs(e.h - cy), -e.bpp);
  };
  size_t best = 0;
  for (size_t i = 1; i < es.size(); ++i)
    if (key(es[i]) < key(es[best])) best = i;
  return best;
}

void wanted_size(int cx, int cy, UINT flags, LONG& wx, LONG& wy, bool& natural) {
  natural = !cx && !cy && !(flags & LR_DEFAULTSIZE);
  wx = cx ? cx : GetSystemMetrics(SM_CXICON);
  wy = cy ? cy : GetSystemMetrics(SM_CYICON);
}

Icon* icon_from_ico(const std::vector<BYTE>& f, int cx, int cy, UINT flags) {
  std::vector<Entry> es;
  if (!read_directory(f.data(), f.size(), false, es)) return SetLastError(ERROR_INVALID_DATA), nullptr;
  LONG wx, wy;
  bool natural;
  wanted_size(cx, cy, flags, wx, wy, natural);
  const Entry& e = es[choose(es, wx, wy)];
  if (e.where > f.size() || e.size > f.size() - e.where) return SetLastError(ERROR_INVALID_DATA), nullptr;
  Dib d;
  if (!decode_image(f.data() + e.where, e.size, d)) return nullptr;
  return make_icon(d, natural ? d.w : wx, natural ? d.h : wy);
}

Icon* icon_from_file(LPCWSTR path, int cx, int cy, UINT flags) {
  std::vector<BYTE> f = read_whole_file(path);
  if (f.empty()) {
    if (GetLastError() == 0) SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return icon_from_ico(f, cx, cy, flags);
}

const BYTE* resource_bytes(HMODULE m, LPCWSTR name, LPCWSTR type, DWORD& n) {
  HRSRC r = FindResourceW(m, name, type);
  if (!r) return nullptr;
  n = SizeofResource(m, r);
  return static_cast<const BYTE*>(LockResource(LoadResource(m, r)));
}

Icon* icon_from_resource(HMODULE m, LPCWSTR name, int cx, int cy, UINT flags) {
  DWORD n = 0;
  const BYTE* g = resource_bytes(m, name, RT_GROUP_ICON, n);
  if (!g) return nullptr;
  std::vector<Entry> es;
  if (!read_directory(g, n, true, es)) return SetLastError(ERROR_INVALID_DATA), nullptr;
  LONG wx, wy;
  bool natural;
  wanted_size(cx, cy, flags, wx, wy, natural);
  const Entry& e = es[choose(es, wx, wy)];
  DWORD in = 0;
  const BYTE* img = resource_bytes(m, MAKEINTRESOURCEW(e.where), RT_ICON, in);
  if (!img) return nullptr;
  Dib d;
  if (!decode_image(img, in, d)) return nullptr;
  return make_icon(d, natural ? d.w : wx, natural ? d.h : wy);
}

// The system's icons as plain pictures: a shape in one colour with a mark in another.
Icon* builtin(uintptr_t id, LONG n) {
  Dib d;
  d.w = d.h = n;
  d.px.assign((size_t)n * n, 0);
  d.mask.assign((size_t)n * n, 1);
  auto set = [&](LONG x, LONG y, uint32_t c) {
    if (x < 0 || y < 0 || x >= n || y >= n) return;
    d.px[(size_t)y * n + x] = c;
    d.mask[(size_t)y * n + x] = 0;
  };
  double r = n / 2.0 - 0.5, c0 = (n - 1) / 2.0;
  auto disk = [&](uint32_t c) {
    for (LONG y = 0; y < n; ++y)
      for (LONG x = 0; x < n; ++x)
        if (std::hypot(x - c0, y - c0) <= r) set(x, y, c);
  };
  auto box = [&](double l, double t, double rr, double b, uint32_t c) {
    for (LONG y = (LONG)(t * n); y < (LONG)(b * n); ++y)
      for (LONG x = (LONG)(l * n); x < (LONG)(rr * n); ++x) set(x, y, c);
  };
  switch (id) {
    case 32513:  // hand: a red disk with a white bar
      disk(0xD83030);
      box(0.25, 0.42, 0.75, 0.58, 0xFFFFFF);
      break;
    case 32514:  // question: a blue disk with a white mark and dot
      disk(0x2060C0);
      box(0.42, 0.2, 0.58, 0.58, 0xFFFFFF);
      box(0.42, 0.66, 0.58, 0.8, 0xFFFFFF);
      break;
    case 32515:  // exclamation: a yellow triangle with a black mark and dot
      for (LONG y = 0; y < n; ++y) {
        double half = (y + 1) * 0.5;
        for (LONG x = 0; x < n; ++x)
          if (std::fabs(x - c0) <= half) set(x, y, 0xF0C020);
      }
      box(0.44, 0.3, 0.56, 0.68, 0x000000);
      box(0.44, 0.76, 0.56, 0.88, 0x000000);
      break;
    case 32516:  // asterisk: a blue disk with a white dot and stem
      disk(0x2060C0);
      box(0.42, 0.2, 0.58, 0.34, 0xFFFFFF);
      box(0.42, 0.42, 0.58, 0.8, 0xFFFFFF);
      break;
    case 32518:  // shield: blue and yellow quarters
      box(0.15, 0.1, 0.5, 0.5, 0x2060C0);
      box(0.5, 0.1, 0.85, 0.5, 0xF0C020);
      box(0.15, 0.5, 0.5, 0.9, 0xF0C020);
      box(0.5, 0.5, 0.85, 0.9, 0x2060C0);
      break;
    default:  // application and logo: a window with a blue title bar
      box(0.06, 0.12, 0.94, 0.88, 0x404040);
      box(0.1, 0.16, 0.9, 0.3, 0x2060C0);
      box(0.1, 0.3, 0.9, 0.84, 0xFFFFFF);
      break;
  }
  return make_icon(d, n, n);
}

bool is_builtin(HINSTANCE inst, LPCWSTR name) {
  if (inst || !IS_INTRESOURCE(name)) return false;
  uintptr_t id = reinterpret_cast<uintptr_t>(name);
  return id >= 32512 && id <= 32518;
}

// Shared icons by module, name and the resource's bytes (a later module at the same address
// with other bytes gets its own).
using SharedKey = std::tuple<HINSTANCE, std::u16string, const void*, LONG, LONG>;
std::map<SharedKey, Icon*>& shared() {
  static auto* m = new std::map<SharedKey, Icon*>();
  return *m;
}
std::mutex g_shared_mu;

std::u16string name_key(LPCWSTR name) {
  if (IS_INTRESOURCE(name)) return u"#" + std::u16string(1, (char16_t)reinterpret_cast<uintptr_t>(name));
  std::u16string s;
  for (LPCWSTR p = name; *p; ++p) s += (char16_t)(*p < 128 ? std::tolower(*p) : *p);
  return s;
}

Icon* load_shared(HINSTANCE inst, LPCWSTR name, LONG cx, LONG cy, UINT flags) {
  const void* bytes = nullptr;
  if (!is_builtin(inst, name)) {
    DWORD n = 0;
    bytes = resource_bytes(reinterpret_cast<HMODULE>(inst), name, RT_GROUP_ICON, n);
    if (!bytes) return nullptr;
  }
  SharedKey k{inst, name_key(name), bytes, cx, cy};
  std::lock_guard<std::mutex> l(g_shared_mu);
  Icon*& slot = shared()[k];
  if (slot) return slot;
  Icon* ic = bytes ? icon_from_resource(reinterpret_cast<HMODULE>(inst), name, cx, cy, flags)
                   : builtin(reinterpret_cast<uintptr_t>(name), cx ? cx : GetSystemMetrics(SM_CXICON));
  if (!ic) {
    shared().erase(k);
    return nullptr;
  }
  ic->shared = true;
  ic->system = !bytes;
  slot = ic;
  return ic;
}

}  // namespace

HICON icon_from_bytes(const BYTE* p, size_t n, int cx, int cy, UINT flags) {
  if (!p) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  return reinterpret_cast<HICON>(icon_from_ico(std::vector<BYTE>(p, p + n), cx, cy, flags));
}

bool icon_size(HICON h, LONG& cx, LONG& cy) {
  Icon* ic = icon_of(h);
  if (!ic) return false;
  cx = ic->cx;
  cy = ic->cy;
  return true;
}

size_t live_icons() {
  std::lock_guard<std::mutex> l(g_mu);
  return (size_t)std::count_if(icons().begin(), icons().end(), [](const Icon* ic) { return !ic->system; });
}

}  // namespace winp::gdi

namespace winp::ui {

BOOL draw_image(HDC hdc, const RECT& area, HANDLE image, UINT type, bool centre) {
  LONG w = 0, h = 0;
  if (type == IMAGE_ICON) {
    auto* ic = winp::gdi::icon_of(static_cast<HICON>(image));
    if (!ic) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    w = ic->cx;
    h = ic->cy;
  } else if (type == IMAGE_BITMAP) {
    BITMAP bm{};
    if (GetObjectW(image, sizeof bm, &bm) != (int)sizeof bm) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    w = bm.bmWidth;
    h = bm.bmHeight;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int x = area.left, y = area.top;
  if (centre) {
    x = (int)(area.left + ((int64_t)area.right - area.left - w) / 2);
    y = (int)(area.top + ((int64_t)area.bottom - area.top - h) / 2);
  }
  if (type == IMAGE_ICON) return DrawIconEx(hdc, x, y, static_cast<HICON>(image), w, h, 0, nullptr, DI_NORMAL);
  HDC mem = CreateCompatibleDC(hdc);
  HGDIOBJ old = SelectObject(mem, image);
  BOOL ok = old && BitBlt(hdc, x, y, w, h, mem, 0, 0, SRCCOPY);
  if (old) SelectObject(mem, old);
  DeleteDC(mem);
  return ok;
}

}  // namespace winp::ui

using namespace winp::gdi;

extern "C" {

HICON WINAPI LoadIconW(HINSTANCE inst, LPCWSTR name) {
  if (!name) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  return reinterpret_cast<HICON>(
      load_shared(inst, name, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), LR_DEFAULTSIZE));
}

BOOL WINAPI DestroyIcon(HICON h) {
  Icon* ic = icon_of(h);
  if (!ic) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
  if (ic->shared) return TRUE;
  {
    std::lock_guard<std::mutex> l(g_mu);
    icons().erase(ic);
  }
  free_icon(ic);
  return TRUE;
}

BOOL WINAPI DrawIconEx(HDC hdc, int x, int y, HICON h, int cx, int cy, UINT, HBRUSH flicker, UINT flags) {
  Icon* ic = icon_of(h);
  if (!ic || !dc_of(hdc)) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
  if (!(flags & DI_NORMAL)) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  if (!cx) cx = (flags & DI_DEFAULTSIZE) ? GetSystemMetrics(SM_CXICON) : ic->cx;
  if (!cy) cy = (flags & DI_DEFAULTSIZE) ? GetSystemMetrics(SM_CYICON) : ic->cy;
  if (flicker) {
    RECT r{x, y, x + cx, y + cy};
    FillRect(hdc, &r, flicker);
  }
  // An icon's bitmaps go into one DC at a time: threads drawing shared icons take turns.
  static std::mutex draw_mu;
  std::lock_guard<std::mutex> turn(draw_mu);
  HDC mem = CreateCompatibleDC(hdc);
  if (!mem) return FALSE;
  // The mask meets the target as black (0) and white (1) whatever the DC's colours are.
  COLORREF text = SetTextColor(hdc, RGB(0, 0, 0)), bk = SetBkColor(hdc, RGB(255, 255, 255));
  int mode = SetStretchBltMode(hdc, COLORONCOLOR);
  HGDIOBJ old = SelectObject(mem, ic->mask);
  BOOL ok = old != nullptr;
  if (ok && (flags & DI_MASK))
    ok = StretchBlt(hdc, x, y, cx, cy, mem, 0, 0, ic->cx, ic->cy, (flags & DI_IMAGE) ? SRCAND : SRCCOPY);
  if (ok && (flags & DI_IMAGE)) {
    ok = SelectObject(mem, ic->color) != nullptr &&
         StretchBlt(hdc, x, y, cx, cy, mem, 0, 0, ic->cx, ic->cy, (flags & DI_MASK) ? SRCINVERT : SRCCOPY);
  }
  if (old) SelectObject(mem, old);
  DeleteDC(mem);
  SetTextColor(hdc, text);
  SetBkColor(hdc, bk);
  SetStretchBltMode(hdc, mode);
  return ok;
}

BOOL WINAPI DrawIcon(HDC hdc, int x, int y, HICON h) {
  return DrawIconEx(hdc, x, y, h, 0, 0, 0, nullptr, DI_NORMAL | DI_DEFAULTSIZE);
}

}  // extern "C"

namespace winp::gdi {

// LoadImageW's icons (pictures.cpp hands them over).
HANDLE load_icon_image(HINSTANCE inst, LPCWSTR name, int cx, int cy, UINT flags) {
  if (!name) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  if (flags & LR_LOADFROMFILE) {
    if (IS_INTRESOURCE(name)) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    return icon_from_file(name, cx, cy, flags);
  }
  LONG wx, wy;
  bool natural;
  wanted_size(cx, cy, flags, wx, wy, natural);
  if ((flags & LR_SHARED) || is_builtin(inst, name)) return load_shared(inst, name, natural ? 0 : wx, natural ? 0 : wy, flags);
  return icon_from_resource(reinterpret_cast<HMODULE>(inst), name, cx, cy, flags);
}

}  // namespace winp::gdi
