// Snapshots: a window's picture with its frame and children as a PNG, on request (a file of the
// root, made new) and, with WINSCREENS=<folder>, every time a top-level window's pixels change
// (files made new in that folder, at most WINSCREENS_MAX per window).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win/kernel.h>
#include <win/user.h>
#include <winp/base.h>
#include <winp/gdi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gdi/gdi.h"
#include "gdi/png.h"

namespace winp::gdi {

namespace {

// Captures a window by painting plain frames onto its top-level window's surface, reading that
// surface's pixels and cropping them to the window. Both entry points go through capture and
// encode_png: snapshot writes one file on request, while screens_after_draw writes one when the
// picture differs from the last it saved. Frame and crop rectangles are relative to the top-level
// window's upper left corner, and rect_in converts them from screen coordinates. The last digest
// and file count of each window are shared between threads under the mutex in Screens.
RECT rect_in(HWND top, const RECT& screen) {
  RECT tr{};
  GetWindowRect(top, &tr);
  return RECT{screen.left - tr.left, screen.top - tr.top, screen.right - tr.left, screen.bottom - tr.top};
}

// Both corners are mapped and then sorted, because in a mirrored window the client's left edge can
// land to the right of its right edge on screen.
RECT client_in(HWND top, HWND w) {
  RECT c{};
  GetClientRect(w, &c);
  POINT a{0, 0}, b{c.right, c.bottom};
  ClientToScreen(w, &a);
  ClientToScreen(w, &b);
  return rect_in(top, RECT{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)});
}

// Empty or inverted rectangles are skipped, so frame_one can pass strips of zero width.
void fill(HDC dc, RECT r, int color) {
  if (r.left < r.right && r.top < r.bottom) FillRect(dc, &r, GetSysColorBrush(color));
}

// The window's title in the caption band, bold, from the band's leading edge (the right one in a
// right-to-left window), cut at the band.
void caption_text(HDC dc, HWND w, const RECT& band) {
  WCHAR title[256] = {};
  int n = GetWindowTextW(w, title, 256);
  if (n <= 0 || band.bottom - band.top < 6 || band.right - band.left < 8) return;
  // Leaves two pixels above and below, up to 13: a band of 12 gives 8, one of 18 gives 13. The
  // negative height passed below asks for character height without internal leading.
  const int height = std::min<LONG>(band.bottom - band.top - 4, 13);
  HFONT font = CreateFontW(-height, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, u"MS Shell Dlg");
  if (!font) return;
  HGDIOBJ old = SelectObject(dc, font);
  SIZE ext{};
  GetTextExtentPoint32W(dc, title, n, &ext);
  const bool rtl = (GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_LAYOUTRTL) != 0;
  const LONG x = rtl ? band.right - 4 - ext.cx : band.left + 4;
  const LONG y = band.top + (band.bottom - band.top - ext.cy) / 2;
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_CAPTIONTEXT));
  RECT clip{band.left + 2, band.top, band.right - 2, band.bottom};
  ExtTextOutW(dc, x, y, ETO_CLIPPED, &clip, title, UINT(n), nullptr);
  // The font must be out of the DC before it is deleted.
  SelectObject(dc, old);
  DeleteObject(font);
}

// One plain look: the ring between window and client in the face colour, a one-pixel outline,
// and the caption band of a captioned window.
void frame_one(HDC dc, HWND top, HWND w) {
  RECT wr{};
  GetWindowRect(w, &wr);
  wr = rect_in(top, wr);
  RECT cr = client_in(top, w);
  // A window that is all client area gets no frame, not even the outline.
  if (wr.left == cr.left && wr.top == cr.top && wr.right == cr.right && wr.bottom == cr.bottom) return;
  HRGN clip = nullptr;
  if (w != top) {
    // A child's frame must not spill over its parent's border, so it is clipped to the parent's
    // client area. For the top window clip stays null, which means no clipping.
    RECT pc = client_in(top, GetParent(w));
    clip = CreateRectRgn(pc.left, pc.top, pc.right, pc.bottom);
  }
  SelectClipRgn(dc, clip);
  // Four strips surround the client area and leave its pixels alone: top and bottom take the full
  // width, the sides only the height between them.
  fill(dc, RECT{wr.left, wr.top, wr.right, cr.top}, COLOR_BTNFACE);
  fill(dc, RECT{wr.left, cr.bottom, wr.right, wr.bottom}, COLOR_BTNFACE);
  fill(dc, RECT{wr.left, cr.top, cr.left, cr.bottom}, COLOR_BTNFACE);
  fill(dc, RECT{cr.right, cr.top, wr.right, cr.bottom}, COLOR_BTNFACE);
  LONG style = GetWindowLongW(w, GWL_STYLE);
  // WS_CAPTION is made of two style bits, and a window with only a border has one of them, so both
  // are compared.
  if ((style & WS_CAPTION) == WS_CAPTION) {
    // The left border's width serves as the inset on the left, top and right. With the client at
    // (4, 26) in a window at (0, 0), the band runs from y = 4 to 26.
    LONG edge = std::max<LONG>(0, cr.left - wr.left);
    RECT band{wr.left + edge, wr.top + edge, wr.right - edge, std::max(wr.top + edge, cr.top)};
    fill(dc, band, COLOR_ACTIVECAPTION);
    caption_text(dc, w, band);
  }
  // Drawn last, over the strips that cover the same outer pixels.
  FrameRect(dc, &wr, GetSysColorBrush(COLOR_WINDOWFRAME));
  SelectClipRgn(dc, nullptr);
  if (clip) DeleteObject(clip);
}

// p points to the pair on paint_frames' stack, valid because the enumeration ends before that
// returns. TRUE keeps it going past hidden windows.
BOOL CALLBACK frame_child(HWND w, LPARAM p) {
  auto* a = reinterpret_cast<std::pair<HDC, HWND>*>(p);
  if (IsWindowVisible(w)) frame_one(a->first, a->second, w);
  return TRUE;
}

// Frames of the window and its visible descendants, parents first.
void paint_frames(HWND top) {
  HDC dc = surface_dc(top);
  if (!dc) return;
  frame_one(dc, top, top);
  std::pair<HDC, HWND> a{dc, top};
  EnumChildWindows(top, frame_child, reinterpret_cast<LPARAM>(&a));
  // Not through ReleaseDC's hook: drawing frames is no change of its own.
  Dc* d = dc_of(dc);
  remove(d);
  delete d;
}

// The window's pixels (frame included) as 0x00RRGGBB, top row first.
bool capture(HWND hwnd, std::vector<uint32_t>& out, SIZE& size) {
  // The frames must be painted before the pixels are read, or the picture would lack them.
  HWND top = top_window(hwnd);
  if (!top) return false;
  paint_frames(top);
  std::vector<uint32_t> all;
  SIZE ts{};
  if (!winp::ui::window_pixels(top, all, ts)) return false;
  RECT wr{};
  GetWindowRect(hwnd, &wr);
  RECT r = rect_in(top, wr);
  // A child may reach outside the top-level window, so only the overlap is kept: a span of -5 to
  // 40 becomes 0 to 40. No overlap at all is a failure.
  r = RECT{std::max<LONG>(r.left, 0), std::max<LONG>(r.top, 0), std::min<LONG>(r.right, ts.cx), std::min<LONG>(r.bottom, ts.cy)};
  if (r.left >= r.right || r.top >= r.bottom) return false;
  size = SIZE{r.right - r.left, r.bottom - r.top};
  out.resize((size_t)size.cx * size.cy);
  for (LONG y = 0; y < size.cy; ++y)
    std::copy_n(all.data() + (size_t)(r.top + y) * ts.cx + r.left, size.cx, out.data() + (size_t)y * size.cx);
  return true;
}

// The size is mixed into the start value, so the same pixels in another shape, say 2 x 8 and 4 x
// 4, start from different values.
uint64_t digest(const std::vector<uint32_t>& px, SIZE s) {
  uint64_t h = 1469598103934665603ull ^ ((uint64_t)s.cx << 32 | (uint32_t)s.cy);
  for (uint32_t v : px) h = (h ^ v) * 1099511628211ull;
  return h;
}

// mu guards seen. Each entry has the digest of the last picture saved and the number of files
// written for that window.
struct Screens {
  std::mutex mu;
  struct Seen {
    uint64_t digest = 0;
    unsigned count = 0;
  };
  std::map<HWND, Seen> seen;
};
// Left allocated on purpose of lifetime: drawing during process exit can still use it after other
// statics are destroyed.
Screens& screens() {
  static auto* s = new Screens();
  return *s;
}

// Falls back to 1000 when unset, empty, not a plain number or above 1000000. strtoul accepts a
// minus sign and wraps the value, hence the look at the first character. A 0 is valid and stops
// the files.
unsigned screens_max() {
  const char* v = std::getenv("WINSCREENS_MAX");
  if (!v || !*v) return 1000;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  return (end && *end == 0 && v[0] != '-' && n <= 1000000) ? (unsigned)n : 1000;
}

// A new file in the folder the user named (made when missing); an existing name is never reused.
bool write_new_in(const char* folder, const std::string& name, const std::vector<BYTE>& bytes) {
  int dfd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Only the last part of the path is created; a missing parent makes this fail.
  if (dfd < 0 && errno == ENOENT && ::mkdir(folder, 0700) == 0) dfd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  // O_EXCL makes an existing name an error, and opening relative to dfd keeps the file in the
  // folder just opened.
  int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(dfd);
  if (fd < 0) return false;
  size_t done = 0;
  // write may take only part of the bytes or be interrupted, so it is repeated until done or a
  // real error.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t)n;
  }
  ::close(fd);
  return done == bytes.size();
}

// Set while screens_after_draw works, so a call made from within it on the same thread returns at
// once and does not recurse. Other threads have their own flag.
thread_local bool t_in_screens = false;

}  // namespace

void screens_after_draw(HWND top) {
  const char* folder = std::getenv("WINSCREENS");
  if (!folder || !*folder || !top || t_in_screens || !IsWindowVisible(top)) return;
  t_in_screens = true;
  std::vector<uint32_t> px;
  SIZE size{};
  if (capture(top, px, size)) {
    uint64_t d = digest(px, size);
    Screens& s = screens();
    // Taken after the capture and held through encoding and writing, so the digest test and its
    // update belong together.
    std::lock_guard<std::mutex> l(s.mu);
    // Destroyed windows are dropped, so the map doesn't keep growing and a handle used again later
    // can start a fresh count.
    for (auto it = s.seen.begin(); it != s.seen.end();) it = IsWindow(it->first) ? std::next(it) : s.seen.erase(it);
    Screens::Seen& seen = s.seen[top];
    std::vector<BYTE> png;
    // Encoding comes last, so an unchanged picture or a used-up count costs no compression.
    if (d != seen.digest && seen.count < screens_max() && encode_png(px.data(), size.cx, size.cy, png)) {
      char name[96];
      std::snprintf(name, sizeof name, "%u-%llx-%04u-%llums.png", (unsigned)GetCurrentProcessId(),
                    (unsigned long long)reinterpret_cast<uintptr_t>(top), seen.count + 1,
                    (unsigned long long)winp::clock_ms());
      // Recorded only once the file is written: after a failure the next draw tries again, even
      // with the same picture.
      if (write_new_in(folder, name, png)) {
        seen.digest = d;
        ++seen.count;
      }
    }
  }
  t_in_screens = false;
}

}  // namespace winp::gdi

namespace winp::ui {

bool snapshot(HWND hwnd, const std::u16string& path) {
  if (!IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // What is due is painted first, when the window is this thread's.
  if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId())
    RedrawWindow(winp::gdi::top_window(hwnd), nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
  std::vector<uint32_t> px;
  SIZE size{};
  std::vector<BYTE> png;
  if (!winp::gdi::capture(hwnd, px, size)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (!winp::gdi::encode_png(px.data(), size.cx, size.cy, png)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // CREATE_NEW refuses an existing file, and the error from CreateFileW is left for the caller.
  HANDLE f = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD wrote = 0;
  BOOL ok = WriteFile(f, png.data(), (DWORD)png.size(), &wrote, nullptr) && wrote == png.size();
  // Read before CloseHandle and DeleteFileW, which could change it. A short write may leave no
  // error, and then ERROR_WRITE_FAULT stands in.
  DWORD err = ok ? 0 : GetLastError();
  CloseHandle(f);
  if (!ok) {
    // Removes the partial file, after the close because it was opened without sharing.
    DeleteFileW(reinterpret_cast<LPCWSTR>(path.c_str()));
    SetLastError(err ? err : ERROR_WRITE_FAULT);
  }
  return ok;
}

}  // namespace winp::ui
