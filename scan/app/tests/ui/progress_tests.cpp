// The spinner's pictures, the transparent drawing, the bitmap control and the
// wait window on its own thread.
#include <progress.h>
#include <quillon_app.h>

#include <png.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <cstring>
#include <thread>
#include <vector>

#include "twain_fixture.h"

namespace {

// A 32-bit top-down surface selected into a memory context.
struct Surface {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  // Points into the memory of `bitmap`, which owns it, so it is good only while the Surface lives.
  uint32_t* px = nullptr;
  int w, h;
  Surface(int w_, int h_, uint32_t fill) : w(w_), h(h_) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    // The minus sign makes row 0 the top row, so pixel (x, y) is simply px[y * w + x].
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    dc = CreateCompatibleDC(nullptr);
    void* bits = nullptr;
    bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    px = static_cast<uint32_t*>(bits);
    old = SelectObject(dc, bitmap);
    for (int i = 0; i < w * h; ++i) px[i] = fill;
  }
  ~Surface() {
    // GDI does not delete a bitmap that is still selected into a context, so the old one goes back
    // first.
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
  }
  // The mask drops the top byte, which carries no colour in a 32-bit DIB.
  uint32_t at(int x, int y) const { return px[y * w + x] & 0xFFFFFF; }
};

// These are in DIB order, 0x00RRGGBB. A COLORREF has red in the low byte, so RGB(255, 0, 0) is
// 0x0000FF and must not be compared with kRed.
constexpr uint32_t kWhite = 0xFFFFFF, kGreen = 0x00FF00, kRed = 0xFF0000, kGrey = 0xD3D3D3;
// Needs strong blue and weak red; green is not looked at. 0x0000FF passes, while white and the
// ring's grey 0xD3D3D3 fail on their red byte.
bool IsBlue(uint32_t p) { return (p & 0xFF) > 0xA0 && ((p >> 16) & 0xFF) < 0x40; }

// The bits per pixel the resource's file header gives.
int ResourceBits(UINT id) {
  HRSRC r = FindResourceW(nullptr, MAKEINTRESOURCEW(id), RT_BITMAP);
  if (!r) return 0;
  const BYTE* bytes = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, r)));
  WORD bits = 0;
  // Offset 28 is the 14 bytes of a BITMAPFILEHEADER plus the 14 bytes that come before biBitCount
  // in the BITMAPINFOHEADER, so the data must start with the file header.
  std::memcpy(&bits, bytes + 14 + 14, 2);
  return bits;
}

// The pixels of a bitmap resource, 0x00RRGGBB, top row first.
std::vector<uint32_t> ResourcePixels(UINT id, BITMAP* description) {
  HBITMAP b = LoadBitmapW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id));
  // An absent id gives an empty vector and leaves the description untouched. Callers check the
  // size before they index.
  if (!b) return {};
  GetObjectW(b, sizeof *description, description);
  // Drawing into a 32-bit surface lets GDI convert the bitmap from its own depth, so pixels of
  // different bitmaps can be compared directly.
  Surface s(description->bmWidth, description->bmHeight, 0);
  HDC source = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(source, b);
  BitBlt(s.dc, 0, 0, s.w, s.h, source, 0, 0, SRCCOPY);
  SelectObject(source, old);
  DeleteDC(source);
  DeleteObject(b);
  // Copied out because the surface's memory goes with it at the return.
  std::vector<uint32_t> out(s.px, s.px + s.w * s.h);
  for (auto& p : out) p &= 0xFFFFFF;
  return out;
}

TEST(SpinnerArt, ARingAndTwentyTurningArcs) {
  BITMAP d{};
  const auto ring = ResourcePixels(kSpinnerRing, &d);
  // 60 * 60 pixels. It is an ASSERT because the fixed indexes below would run off a shorter
  // vector.
  ASSERT_EQ(ring.size(), 3600u);
  EXPECT_EQ(d.bmWidth, 60);
  EXPECT_EQ(ResourceBits(kSpinnerRing), 24);
  EXPECT_EQ(ring[0], kWhite);
  EXPECT_EQ(ring[7 * 60 + 30], kGrey);  // the top of the ring
  EXPECT_EQ(ring[30 * 60 + 30], kWhite);
  // Starts empty, so the first frame always differs from it. After that a frame is compared with
  // its direct predecessor, not with all earlier ones.
  std::vector<uint32_t> previous;
  for (UINT id : kSpinnerFrames) {
    BITMAP f{};
    const auto frame = ResourcePixels(id, &f);
    ASSERT_EQ(frame.size(), 3600u) << id;
    EXPECT_EQ(ResourceBits(id), 24) << id;
    size_t blue = 0, grey = 0;
    for (size_t i = 0; i < frame.size(); ++i) {
      blue += IsBlue(frame[i]);
      grey += frame[i] == kGrey;
      // Every arc lies on the ring.
      if (IsBlue(frame[i])) {
        EXPECT_EQ(ring[i], kGrey) << id;
      }
    }
    // Both colours must be there: an arc that can be seen, and a part of the ring it leaves
    // uncovered.
    EXPECT_GT(blue, 40u) << id;
    EXPECT_GT(grey, 40u) << id;
    EXPECT_NE(frame, previous) << id;
    previous = frame;
  }
  for (UINT missing : {159u, 163u}) EXPECT_EQ(LoadBitmapW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(missing)), nullptr);
  EXPECT_NE(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(128)), nullptr);
}

TEST(DrawTransparent, TheKeyColourLeavesTheTargetAlone) {
  Surface source(8, 4, kWhite);
  for (int y = 0; y < 4; ++y)
    for (int x = 4; x < 8; ++x) source.px[y * 8 + x] = kRed;
  Surface target(12, 6, kGreen);
  ASSERT_EQ(DrawTransparent(target.dc, 2, 1, 8, 4, source.dc, 0, 0, RGB(255, 255, 255)), 1);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 12; ++x) {
      // The red half starts at source column 4. Drawn at (2, 1) it covers columns 6 to 9 and rows
      // 1 to 4 of the target, and the white half must leave green behind.
      const bool red = y >= 1 && y < 5 && x >= 6 && x < 10;
      EXPECT_EQ(target.at(x, y), red ? kRed : kGreen) << x << "," << y;
    }
  // The source's background colour is given back.
  EXPECT_EQ(GetBkColor(source.dc), RGB(255, 255, 255));
  // A new context's background is already white, the same as the key, so the check above would
  // also pass if the key were left set. An odd colour shows that the old value really comes back.
  SetBkColor(source.dc, RGB(1, 2, 3));
  DrawTransparent(target.dc, 0, 0, 8, 4, source.dc, 0, 0, RGB(255, 255, 255));
  EXPECT_EQ(GetBkColor(source.dc), RGB(1, 2, 3));
}

TEST(ImageStatic, HoldsOneBitmapAndDrawsItTransparent) {
  CImageStaticUpgrade control;
  EXPECT_EQ(control.m_crKey, RGB(255, 255, 255));
  Surface target(60, 60, kGreen);
  // No bitmap has this id: the handle stays null, the width zero, and the draw that follows must
  // change nothing.
  control.SetBitmapId(999);
  EXPECT_EQ(control.m_hBitmap, nullptr);
  EXPECT_EQ(control.m_Bitmap.bmWidth, 0);
  control.DrawTo(target.dc);
  EXPECT_EQ(target.at(30, 7), kGreen);
  control.SetBitmapId(kSpinnerRing);
  EXPECT_EQ(control.m_Bitmap.bmWidth, 60);
  EXPECT_EQ(control.m_Bitmap.bmHeight, 60);
  control.DrawTo(target.dc);
  // The ring's corner is white, the key colour, so the green shows through. (30, 7) is the grey
  // pixel at the top of the ring.
  EXPECT_EQ(target.at(0, 0), kGreen);
  EXPECT_EQ(target.at(30, 7), kGrey);
  // A second bitmap replaces the first.
  control.SetBitmapId(kSpinnerFrames[5]);
  // Drawn over the ring without clearing the target. The ring holds no blue by IsBlue's measure,
  // so the blue counted comes from the new bitmap.
  control.DrawTo(target.dc);
  size_t blue = 0;
  for (int i = 0; i < 3600; ++i) blue += IsBlue(target.px[i]);
  EXPECT_GT(blue, 40u);
}

class ProgressWindow : public TwainRoot {
 protected:
  void SetUp() override {
    TwainRoot::SetUp();
    g_bRightToLeft = false;
    // These flags are globals shared with the progress thread, so values left by an earlier test
    // must go before a window starts.
    bStopProgress = false;
    bProgressClosed = false;
  }
  void TearDown() override {
    bStopProgress = true;
    // The progress thread uses bitmaps_, which are destroyed after TearDown, so it has to finish
    // first. A test that starts no window would sit out the full ten seconds here.
    wait([] { return bProgressClosed.load(); });
    g_bRightToLeft = false;
    TwainRoot::TearDown();
  }
  template <class F>
  static bool wait(F f, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tried before the clock, so one that already holds returns true at once.
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  HWND window() {
    HWND w = nullptr;
    // The window is made on another thread and may not exist yet, so it is looked up by title
    // until it appears. The result is null after ten seconds.
    wait([&] { return (w = FindWindowW(nullptr, u"Img txt recog")) != nullptr; });
    return w;
  }
  CImageStaticUpgrade bitmaps_[21];
};

// The blue pixels inside `area` (window coordinates) of a picture the layer wrote of the window.
std::set<uint32_t> BlueIn(const std::string& path, const RECT& area) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  // A picture that cannot be read gives an empty set, which the caller leaves out.
  if (!png_image_begin_read_from_file(&img, path.c_str())) return {};
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
  const bool ok = png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr) != 0;
  const int w = int(img.width), h = int(img.height);
  png_image_free(&img);
  std::set<uint32_t> blue;
  if (!ok) return blue;
  for (int y = std::max(0, int(area.top)); y < std::min(h, int(area.bottom)); ++y)
    for (int x = std::max(0, int(area.left)); x < std::min(w, int(area.right)); ++x) {
      const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      // Row and column are packed into one number: row 10, column 5 becomes 0x000A0005. The set
      // thus records where the blue lies, and a turned arc gives a different set.
      if (IsBlue(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2])) blue.insert(uint32_t(y) << 16 | uint32_t(x));
    }
  return blue;
}

TEST_F(ProgressWindow, SpinsInTheAreaUntilStoppedThenCloses) {
  // The progress thread writes each change of its window as a picture itself, so that nothing
  // here reads its pixels while it draws.
  const std::string shots = root() + "/shots";
  std::filesystem::create_directories(shots);
  ::setenv("WINSCREENS", shots.c_str(), 1);
  ASSERT_EQ(StartProgressWindow(bitmaps_), 1);
  HWND w = window();
  ASSERT_NE(w, nullptr);
  WCHAR text[64] = {};
  GetDlgItemTextW(w, 1000, text, 64);
  EXPECT_EQ(std::u16string(text), u"Img processing…");
  // Without a system menu the caption has no close button.
  EXPECT_FALSE(GetWindowLongW(w, GWL_STYLE) & WS_SYSMENU);
  RECT outer{}, inner{};
  GetWindowRect(w, &outer);
  GetWindowRect(GetDlgItem(w, kSpinnerArea), &inner);
  // Both rectangles are in screen coordinates. Taking off the window's corner gives the window
  // coordinates BlueIn expects.
  const RECT area{inner.left - outer.left, inner.top - outer.top, inner.right - outer.left, inner.bottom - outer.top};
  auto pictures = [&] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(shots)) ++n;
    return n;
  };
  EXPECT_TRUE(wait([&] { return pictures() >= 8; }));
  EXPECT_FALSE(bProgressClosed);
  bStopProgress = true;
  // The pictures are read after this, when the thread no longer writes them.
  EXPECT_TRUE(wait([] { return bProgressClosed.load(); }));
  ::unsetenv("WINSCREENS");
  EXPECT_FALSE(IsWindow(w));
  // Frames went by in the spinner's area: its blue pixels changed.
  std::set<std::set<uint32_t>> frames;
  for (const auto& e : std::filesystem::directory_iterator(shots)) {
    std::set<uint32_t> blue = BlueIn(e.path().string(), area);
    // Equal pictures fall together in the outer set, so its size is the number of different arc
    // positions seen.
    if (!blue.empty()) frames.insert(std::move(blue));
  }
  EXPECT_GE(frames.size(), 3u);
}

TEST_F(ProgressWindow, RightToLeftMirrorsTheWindow) {
  g_bRightToLeft = true;
  ASSERT_EQ(StartProgressWindow(bitmaps_), 1);
  HWND w = window();
  ASSERT_NE(w, nullptr);
  const LONG ex = GetWindowLongW(w, GWL_EXSTYLE);
  EXPECT_TRUE(ex & WS_EX_LAYOUTRTL);
  EXPECT_TRUE(ex & WS_EX_RTLREADING);
  EXPECT_TRUE(ex & WS_EX_RIGHT);
}

TEST_F(ProgressWindow, AWindowThatCannotBeMadeStillClosesTheFlag) {
  // A module without dialog 129.
  source("[source]\nName=x\n");
  HMODULE other = LoadLibraryW(u"C:\\Windows\\twain_32\\Sim\\Scripted.ds");
  ASSERT_NE(other, nullptr);
  // The start still reports 1, because the failure shows on the thread, through the closed flag.
  ASSERT_EQ(StartProgressWindow(bitmaps_, other), 1);
  EXPECT_TRUE(wait([] { return bProgressClosed.load(); }));
  // Freed after the closed flag is up, since the thread was given this module to look for the
  // dialog in.
  FreeLibrary(other);
}

}  // namespace
