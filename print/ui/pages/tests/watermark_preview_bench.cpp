// The watermark preview against the least work its drawing stands for, in the same run: the
// page's 117 x 163 control with "Confidential" against FreeType rendering the same string at the
// same pixel size and angle onto a canvas of that size (at most 2 times), and with a 30 MiB
// picture against reading that file and turning its pixels grey once (at most 3 times). Each case
// is the best of several rounds after a first call that warms the caches.
#include "watermark_preview.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <win/gdi.h>
#include <win/kernel.h>
#include <win/user.h>
#include <winp/base.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace {

// Direct opens this path through FreeType itself. If it cannot be opened, Direct::ok stays false
// and main stops with 1 before anything is timed.
const char* kFontFile = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
const char16_t kText[] = u"Confidential";

// Calls f once untimed, then times each round as a whole and keeps the lowest average per call.
// With 7 rounds of 200 that makes 1401 calls. reps must be positive because the elapsed time is
// divided by it.
double best_ms(const std::function<void()>& f, int rounds, int reps) {
  f();
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / reps);
  }
  return best;
}

WatermarkRecord Confidential() {
  WatermarkRecord r{};
  r.Index = 1;
  r.Kind = 1;
  // sizeof kText is 26 bytes: twelve letters and the terminator, two bytes each.
  std::memcpy(r.Name, kText, sizeof kText);
  std::memcpy(r.Text, kText, sizeof kText);
  std::memcpy(r.FontName, u"Arial", 12);
  r.FontSize = 114;
  r.Transparent = 1;
  r.Angle = 45;
  r.Position = 5;
  r.OffsetX = r.OffsetY = 50;
  r.Darkness = 1;
  return r;
}

// FreeType alone: each glyph turned, rendered and blended over a 32-bit canvas of the control.
struct Direct {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  bool ok = false;
  explicit Direct(int pixels) {
    // If the face fails to open, lib is already set while ok stays false; the destructor then
    // releases just the library.
    if (FT_Init_FreeType(&lib) || FT_New_Face(lib, kFontFile, 0, &face)) return;
    FT_Set_Pixel_Sizes(face, 0, pixels);
    ok = true;
  }
  ~Direct() {
    // The face goes first, because FT_Done_FreeType also discards the faces that belong to the
    // library.
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
  void draw(uint32_t* px, int w, int h) {
    const double a = 45 * M_PI / 180;
    // FreeType matrices are 16.16 fixed point, so cos 45° becomes 46341. FreeType's y axis points
    // up, which makes this a counter-clockwise turn: the text rises to the right.
    FT_Matrix m{(FT_Fixed)std::lround(std::cos(a) * 65536), (FT_Fixed)std::lround(-std::sin(a) * 65536),
                (FT_Fixed)std::lround(std::sin(a) * 65536), (FT_Fixed)std::lround(std::cos(a) * 65536)};
    double pen_x = 20, pen_y = h - 40;
    for (const char16_t* p = kText; *p; ++p) {
      FT_Vector d{0, 0};
      // FreeType applies the transform while loading a glyph, so it has to be set before
      // FT_Load_Glyph. It turns the advance as well, which is why the pen below moves on both
      // axes.
      FT_Set_Transform(face, &m, &d);
      FT_Load_Glyph(face, FT_Get_Char_Index(face, *p), FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING);
      FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
      const FT_Bitmap& b = face->glyph->bitmap;
      // bitmap_top counts upwards from the baseline while canvas rows count downwards, hence the
      // subtraction.
      const int left = int(pen_x) + face->glyph->bitmap_left, top = int(pen_y) - face->glyph->bitmap_top;
      for (unsigned r = 0; r < b.rows; ++r) {
        const int y = top + int(r);
        if (y < 0 || y >= h) continue;
        for (unsigned c = 0; c < b.width; ++c) {
          const int x = left + int(c);
          const uint32_t k = b.buffer[r * b.pitch + c];
          if (x < 0 || x >= w || !k) continue;
          uint32_t& q = px[size_t(y) * w + x];
          // k is the coverage from 0 to 255. The canvas holds greys, so blending one channel is
          // enough: k = 128 over white gives (255 * 127 + 144 * 128) / 255 = 199, and the next
          // line copies it into all three channels.
          const uint32_t v = ((q & 0xFF) * (255 - k) + 0x90 * k) / 255;
          q = v * 0x010101;
        }
      }
      // Advances come in 64ths of a pixel; the pen keeps the fraction and is cut to whole pixels
      // just for placing a bitmap.
      pen_x += face->glyph->advance.x / 64.0;
      pen_y -= face->glyph->advance.y / 64.0;
    }
  }
};

}  // namespace

int main() {
  char dir[] = "/tmp/wm-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string why;
  if (winp::make_root(dir, &why) != 0) {
    std::printf("no root: %s\n", why.c_str());
    return 1;
  }
  setenv("WINROOT", dir, 1);
  winp::root_reset();
  bool pass = true;
  auto report = [&pass](const char* what, double ours, double base, double limit) {
    const double ratio = ours / base;
    std::printf("%-52s %9.3f ms vs %9.3f ms: %.2fx (limit %.1fx)\n", what, ours, base, ratio, limit);
    // Written as a negated comparison so that a NaN ratio, such as 0 / 0, fails too.
    if (!(ratio <= limit)) pass = false;
  };

  const int w = WATERMARK_PREVIEW_PORTRAIT_W, h = WATERMARK_PREVIEW_PORTRAIT_H;
  HWND top = CreateWindowExW(0, u"STATIC", u"", WS_POPUP | WS_VISIBLE, 0, 0, 300, 300, nullptr, nullptr, nullptr, nullptr);
  HWND control = CreateWindowExW(0, u"STATIC", u"", WS_CHILD | WS_VISIBLE, 0, 0, w, h, top, nullptr, nullptr, nullptr);
  if (!control) return 1;

  // The pixel size the preview gives FontSize 114 at the screen's resolution.
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  const int tenths = PreviewFontTenths(114, dpi);
  // Rounds twice, first to tenths of a pixel and then to pixels. For 20 tenths of a point at 96
  // dpi: 26.67 becomes 27, and 2.7 becomes 3.
  const int pixels = int(std::lround(std::lround(tenths * dpi / 72.0) / 10.0));
  Direct ft(pixels);
  if (!ft.ok) {
    std::printf("font file missing: %s\n", kFontFile);
    return 1;
  }
  const WatermarkRecord text = Confidential();
  std::vector<uint32_t> canvas(size_t(w) * h);
  const double preview_text = best_ms([&] { PaintWatermarkPreview(control, text); }, 7, 200);
  const double direct_text = best_ms([&] {
    // Glyphs blend with what is already there, so each timed drawing needs a fresh white canvas.
    std::fill(canvas.begin(), canvas.end(), 0xFFFFFFu);
    ft.draw(canvas.data(), w, h);
  }, 7, 200);
  report("Confidential in the 117 x 163 preview", preview_text, direct_text, 2.0);

  // A 24-bit picture of 4096 x 2559 pixels: 30 MiB with its headers.
  const int pw = 4096, ph = 2559, stride = pw * 3;
  // A row is 12288 bytes, a multiple of 4, so it needs no padding. The total is 31,445,046 bytes,
  // just under 30 MiB.
  std::vector<uint8_t> file(54 + size_t(stride) * ph);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&file[at], &v, 4); };
  file[0] = 'B', file[1] = 'M';
  put32(2, uint32_t(file.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, pw);
  put32(22, ph);
  file[26] = 1, file[28] = 24;
  for (size_t i = 54; i < file.size(); ++i) file[i] = uint8_t(i * 7);
  // The root's c directory is drive C:, so this is the file both timed sides open as C:\big.bmp.
  const std::string host = std::string(dir) + "/c/big.bmp";
  // The temporary stream closes at the end of this statement, so the whole file is written before
  // the first paint.
  std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  file = {};
  WatermarkRecord picture{};
  picture.Index = 4;
  picture.Kind = 2;
  std::memcpy(picture.PicturePath, u"C:\\big.bmp", 22);
  picture.PictureScale = 100;
  picture.Position = 5;

  const double preview_picture = best_ms([&] { PaintWatermarkPreview(control, picture); }, 5, 3);
  const double direct_picture = best_ms([&] {
    HANDLE f = CreateFileW(u"C:\\big.bmp", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER size{};
    GetFileSizeEx(f, &size);
    std::vector<uint8_t> bytes(size_t(size.QuadPart));
    DWORD read = 0;
    ReadFile(f, bytes.data(), DWORD(bytes.size()), &read, nullptr);
    CloseHandle(f);
    for (size_t y = 0; y < size_t(ph); ++y) {
      uint8_t* p = bytes.data() + 54 + y * stride;
      // The bytes are blue, green, red. The weights add up to 256, so white stays 255. The sum is
      // computed before any of the three bytes is overwritten.
      for (int x = 0; x < pw; ++x, p += 3) p[0] = p[1] = p[2] = uint8_t((74 * p[0] + 155 * p[1] + 27 * p[2]) / 256);
    }
    // The volatile read uses a result of the loop, which keeps the compiler from dropping the work
    // being timed.
    volatile uint8_t sink = bytes[54];
    (void)sink;
  }, 5, 3);
  report("a 30 MiB picture in the 117 x 163 preview", preview_picture, direct_picture, 3.0);

  DestroyWindow(top);
  std::filesystem::remove_all(dir);
  std::printf("%s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
