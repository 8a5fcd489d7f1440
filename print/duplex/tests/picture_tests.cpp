// The animated picture control against the object library with real windows:
// frame timing by the layer's clock, the order of frames and their restart,
// disposal methods and the transparent index by pixels, single pictures (one
// frame, another GIF version, BMP, JPEG), stops before every free, and data
// that breaks the GIF's bounds.
#include "gif_builder.h"
#include "picture_ex.h"

#include <root_test.h>
#include <win/windows.h>
#include <winp/base.h>
#include <winp/gdi.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr COLORREF kFace = RGB(240, 240, 240);

std::string ReadHost(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class PictureTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    top_ = CreateWindowExW(0, u"STATIC", u"host", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr, nullptr,
                           nullptr);
    ASSERT_NE(top_, nullptr);
    HWND child = CreateWindowExW(0, u"STATIC", u"", WS_CHILD | WS_VISIBLE, 10, 20, 50, 50, top_, nullptr, nullptr,
                                 nullptr);
    ASSERT_NE(child, nullptr);
    pic_ = new CPictureEx;
    ASSERT_TRUE(pic_->SubclassWindow(child));
  }
  void TearDown() override {
    delete pic_;  // destroys the window it still holds
    if (top_) DestroyWindow(top_);
    RootTest::TearDown();
  }

  BOOL Load(const std::string& bytes) {
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes.size() ? bytes.size() : 1);
    std::memcpy(GlobalLock(mem), bytes.data(), bytes.size());
    GlobalUnlock(mem);
    const BOOL ok = pic_->LoadFromMemory(mem, DWORD(bytes.size()));
    GlobalFree(mem);
    return ok;
  }
  COLORREF At(int x, int y) {
    std::vector<COLORREF> px;
    if (!pic_->SurfacePixels(px)) return 0xFFFFFFFF;
    const SIZE s = pic_->PictureSize();
    return px[size_t(y) * s.cx + x];
  }
  // Polls (1 ms of layer time apart) until `done` holds or `layer_ms` pass.
  bool WaitFor(const std::function<bool()>& done, uint64_t layer_ms = 10000) {
    const uint64_t end = winp::clock_ms() + layer_ms;
    while (winp::clock_ms() < end) {
      if (done()) return true;
      Sleep(1);
    }
    return done();
  }
  // Each change of the frame index: the new index, the last layer time the old one was seen and the
  // first time the new one was, so the change lies between the two.
  struct Change {
    UINT frame;
    uint64_t before, after;
  };
  std::vector<Change> Transitions(size_t count, uint64_t layer_ms) {
    std::vector<Change> seen;
    UINT last = pic_->CurrentFrame();
    uint64_t last_seen = winp::clock_ms();
    const uint64_t end = last_seen + layer_ms;
    while (seen.size() < count && winp::clock_ms() < end) {
      const uint64_t before = winp::clock_ms();
      const UINT now = pic_->CurrentFrame();
      if (now != last) {
        seen.push_back({now, last_seen, winp::clock_ms()});
        last = now;
      }
      last_seen = before;
      Sleep(1);
    }
    return seen;
  }
  // The longest the real gap between two changes can have been, however late the polls came.
  static uint64_t LongestGap(const Change& a, const Change& b) { return b.after - a.before; }

  HWND top_ = nullptr;
  CPictureEx* pic_ = nullptr;
};

TEST_F(PictureTest, TheModelAnimationAdvancesEvery100msAndRestartsAtTheFirstFrame) {
  speed_up_clock(2);
  ASSERT_TRUE(pic_->LoadFromResource(132, u"GIF"));
  EXPECT_TRUE(pic_->IsGif());
  EXPECT_EQ(pic_->FrameCount(), 126u);
  EXPECT_EQ(pic_->PictureSize().cx, 250);
  EXPECT_EQ(pic_->PictureSize().cy, 180);
  RECT rc;
  GetWindowRect(pic_->m_hWnd, &rc);
  EXPECT_EQ(rc.right - rc.left, 250);  // the control takes the picture's size
  EXPECT_EQ(rc.bottom - rc.top, 180);
  EXPECT_EQ(pic_->Background(), kFace);
  EXPECT_FALSE(pic_->StartAnimation());  // a thread plays it: nothing drawn at once
  ASSERT_TRUE(WaitFor([&] { return pic_->IsPlaying(); }));
  auto seen = Transitions(130, 30000);
  ASSERT_EQ(seen.size(), 130u);
  bool wrapped = false;
  for (size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    // The frames keep their order; a poll that comes late on a loaded machine may miss one or a
    // few, and then at least their waits have passed.
    const size_t step = (seen[i].frame + 126 - seen[i - 1].frame) % 126;
    EXPECT_GE(step, 1u);
    EXPECT_LE(step, 5u);
    EXPECT_GE(LongestGap(seen[i - 1], seen[i]), 100u * step);
    wrapped |= seen[i].frame < seen[i - 1].frame;
  }
  EXPECT_TRUE(wrapped);
}

TEST_F(PictureTest, EachFrameKeepsItsDelayInOrder) {
  GifFrame none = SolidFrame(0, 0, 4, 4, 3);
  none.control = false;  // no delay of its own: 100 ms
  const std::string gif = BuildGif(4, 4, {SolidFrame(0, 0, 4, 4, 0, 30), SolidFrame(0, 0, 4, 4, 1, 5),
                                          SolidFrame(0, 0, 4, 4, 2, 2), none});
  ASSERT_TRUE(Load(gif));
  ASSERT_EQ(pic_->FrameCount(), 4u);
  pic_->StartAnimation();
  // The index moves once the frame before has been waited for: the gaps are the waits.
  auto seen = Transitions(9, 20000);
  ASSERT_EQ(seen.size(), 9u);
  const uint64_t wait_of[4] = {300, 50, 100, 100};
  for (size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    const UINT shown = seen[i - 1].frame;
    EXPECT_EQ(seen[i].frame, (shown + 1) % 4);
    EXPECT_GE(LongestGap(seen[i - 1], seen[i]), wait_of[shown]);
  }
}

TEST_F(PictureTest, DisposalTransparencyAndTheRestartByPixels) {
  // Disposal 2 clears the frame's rectangle to the button face; the area no frame covered keeps the
  // surface's first fill.
  {
    ASSERT_TRUE(Load(BuildGif(8, 8, {SolidFrame(0, 0, 4, 4, 0, 50, 2), SolidFrame(4, 4, 4, 4, 2, 50, 1)})));
    pic_->StartAnimation();
    ASSERT_TRUE(WaitFor([&] { return At(5, 5) == GdiColor(2); }));
    EXPECT_EQ(At(1, 1), kFace);
    EXPECT_EQ(At(6, 1), GetSysColor(COLOR_MENU));
  }
  // Disposal 3 puts back what was under the frame.
  {
    ASSERT_TRUE(Load(BuildGif(8, 8, {SolidFrame(0, 0, 8, 8, 1, 50), SolidFrame(0, 0, 4, 4, 0, 50, 3),
                                     SolidFrame(4, 4, 4, 4, 2, 50)})));
    pic_->StartAnimation();
    ASSERT_TRUE(WaitFor([&] { return At(1, 1) == GdiColor(0); }));
    ASSERT_TRUE(WaitFor([&] { return At(5, 5) == GdiColor(2); }));
    EXPECT_EQ(At(1, 1), GdiColor(1));
  }
  // The transparent index leaves the frame below visible.
  {
    GifFrame half = SolidFrame(0, 0, 8, 8, 0, 50);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 4; ++x) half.pixels[size_t(y) * 8 + x] = 5;
    half.transparent = 5;
    ASSERT_TRUE(Load(BuildGif(8, 8, {SolidFrame(0, 0, 8, 8, 1, 50), half})));
    pic_->StartAnimation();
    ASSERT_TRUE(WaitFor([&] { return At(6, 3) == GdiColor(0); }));
    EXPECT_EQ(At(1, 3), GdiColor(1));
  }
  // After the last frame the surface is cleared and the first frame drawn again.
  {
    ASSERT_TRUE(Load(BuildGif(8, 8, {SolidFrame(0, 0, 4, 4, 0, 20), SolidFrame(0, 0, 8, 8, 2, 20)})));
    pic_->StartAnimation();
    ASSERT_TRUE(WaitFor([&] { return At(7, 7) == GdiColor(2); }));
    ASSERT_TRUE(WaitFor([&] { return At(7, 7) == kFace; }));
    EXPECT_EQ(At(1, 1), GdiColor(0));
  }
}

TEST_F(PictureTest, SinglePicturesDrawOnceWithoutAThread) {
  // One frame: drawn at once, and the paint handler copies it into the window.
  {
    ASSERT_TRUE(Load(BuildGif(6, 5, {SolidFrame(0, 0, 6, 5, 4, 10)})));
    EXPECT_TRUE(pic_->IsGif());
    EXPECT_EQ(pic_->FrameCount(), 0u);
    EXPECT_TRUE(pic_->StartAnimation());
    EXPECT_FALSE(pic_->HasThread());
    EXPECT_EQ(At(5, 4), GdiColor(4));
    UpdateWindow(top_);
    UpdateWindow(pic_->m_hWnd);
    std::vector<uint32_t> px;
    SIZE size{};
    ASSERT_TRUE(winp::ui::window_pixels(top_, px, size));
    // The control's top-left corner on the window's surface (frame included).
    RECT wr, cr;
    GetWindowRect(top_, &wr);
    GetWindowRect(pic_->m_hWnd, &cr);
    const int x = cr.left - wr.left + 2, y = cr.top - wr.top + 2;
    EXPECT_EQ(px[size_t(y) * size.cx + x], kGifPalette[4]);
  }
  // "GIF" with another version is no GIF here: the system loader decodes its first image.
  {
    std::string gif = BuildGif(6, 5, {SolidFrame(0, 0, 6, 5, 2), SolidFrame(0, 0, 6, 5, 3)});
    gif.replace(3, 3, "88a");
    ASSERT_TRUE(Load(gif));
    EXPECT_FALSE(pic_->IsGif());
    EXPECT_TRUE(pic_->StartAnimation());
    EXPECT_FALSE(pic_->HasThread());
    EXPECT_EQ(At(0, 0), GdiColor(2));
  }
  // A JPEG and a BMP by their physical size at the screen's dots per inch.
  {
    const std::string jpeg = ReadHost(std::string(OLE_DATA_DIR) + "/halves.jpg");
    ASSERT_FALSE(jpeg.empty());
    ASSERT_TRUE(Load(jpeg));
    EXPECT_FALSE(pic_->IsGif());
    EXPECT_GT(pic_->PictureSize().cx, 0);
    EXPECT_TRUE(pic_->StartAnimation());
  }
  {
    // 3 x 2, 24 bits: blue, green, red on the top row.
    std::string bmp = "BM";
    auto p32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) bmp += char((v >> (8 * i)) & 0xFF); };
    auto p16 = [&](uint16_t v) { bmp += char(v & 0xFF), bmp += char(v >> 8); };
    p32(54 + 24), p32(0), p32(54);
    p32(40), p32(3), p32(2), p16(1), p16(24), p32(0), p32(24), p32(0), p32(0), p32(0), p32(0);
    const char rows[] = "\x10\x10\x10\x10\x10\x10\x10\x10\x10\0\0\0"  // bottom row, grey
                        "\xFF\0\0\0\xFF\0\0\0\xFF\0\0\0";                // top row: blue, green, red
    bmp.append(rows, 24);
    ASSERT_TRUE(Load(bmp));
    EXPECT_EQ(pic_->PictureSize().cx, 3);
    EXPECT_EQ(pic_->PictureSize().cy, 2);
    EXPECT_TRUE(pic_->StartAnimation());
    EXPECT_EQ(At(0, 0), RGB(0, 0, 255));
    EXPECT_EQ(At(2, 0), RGB(255, 0, 0));
    EXPECT_EQ(At(0, 1), RGB(16, 16, 16));
  }
}

TEST_F(PictureTest, LoadingOrDestroyingWhilePlayingStopsTheThreadFirst) {
  const std::string gif = BuildGif(8, 8, {SolidFrame(0, 0, 8, 8, 0, 5), SolidFrame(0, 0, 8, 8, 1, 5)});
  ASSERT_TRUE(Load(gif));
  pic_->StartAnimation();
  ASSERT_TRUE(WaitFor([&] { return pic_->IsPlaying(); }));
  // A new load joins the old thread before it frees the frames the thread draws.
  ASSERT_TRUE(Load(gif));
  EXPECT_FALSE(pic_->HasThread());
  EXPECT_FALSE(pic_->IsPlaying());
  pic_->StartAnimation();
  ASSERT_TRUE(WaitFor([&] { return pic_->IsPlaying(); }));
  DestroyWindow(pic_->m_hWnd);
  EXPECT_FALSE(pic_->HasThread());
  EXPECT_FALSE(pic_->IsPlaying());
}

TEST_F(PictureTest, ReloadingLeavesNoGdiObjectsBehind) {
  const std::string gif = BuildGif(8, 8, {SolidFrame(0, 0, 8, 8, 0, 5), SolidFrame(0, 0, 4, 4, 1, 5, 3)});
  auto cycle = [&] {
    ASSERT_TRUE(Load(gif));
    pic_->StartAnimation();
  };
  cycle();
  const DWORD before = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  for (int i = 0; i < 100; ++i) cycle();
  pic_->StopAnimation();
  // The save context of disposal 3 may be alive at a stop: at most that one pair more.
  EXPECT_LE(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), before + 2);
  pic_->ReleasePicture();
  EXPECT_LT(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), before);
}

// Data the walk must refuse or bound, and GIFs it must still walk in step.
TEST_F(PictureTest, DataOutsideTheGifsBoundsLeavesTheControlEmpty) {
  const std::string two = BuildGif(8, 8, {SolidFrame(0, 0, 8, 8, 0), SolidFrame(0, 0, 8, 8, 1)});
  auto patched = [&](size_t at, std::string bytes) {
    std::string g = two;
    g.replace(at, bytes.size(), bytes);
    return g;
  };
  // Offsets in the test GIF: 13-byte header, 48-byte colour table, then the first GCE at 61.
  const size_t first_block = 13 + 48;
  struct Case {
    const char* name;
    std::string data;
  };
  const Case refused[] = {
      {"header only", two.substr(0, 10)},
      {"colour table cut", two.substr(0, 40)},
      {"image descriptor cut", two.substr(0, first_block + 8 + 5)},
      {"sub-block runs past the end", two.substr(0, first_block + 8 + 10 + 1) + "\x7F" + "abc"},
      {"unknown block", patched(first_block, "\x99")},
      {"screen of 65535 x 65535", patched(6, "\xFF\xFF\xFF\xFF")},
      {"empty", ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Load(c.data));
    EXPECT_FALSE(pic_->StartAnimation());
    EXPECT_EQ(pic_->FrameCount(), 0u);
    EXPECT_EQ(pic_->Background(), 0xFFFFFFu);
  }
  // A graphic control extension of 5 bytes is walked with its sub-blocks: both frames are found.
  {
    std::string g = two.substr(0, first_block);
    g += std::string("\x21\xF9\x05\x04\x05\x00\x00\x00\x00", 9);
    g += two.substr(first_block + 8);
    ASSERT_TRUE(Load(g));
    EXPECT_EQ(pic_->FrameCount(), 2u);
  }
  // A frame wholly outside the logical screen is left out.
  {
    ASSERT_TRUE(Load(BuildGif(8, 8, {SolidFrame(0, 0, 8, 8, 0), SolidFrame(20, 20, 4, 4, 1),
                                     SolidFrame(4, 4, 8, 8, 2)})));
    EXPECT_EQ(pic_->FrameCount(), 2u);
  }
  // More than 4096 frames: nothing is decoded.
  {
    std::vector<GifFrame> many(4097, SolidFrame(0, 0, 1, 1, 0));
    EXPECT_FALSE(Load(BuildGif(1, 1, many)));
    EXPECT_EQ(pic_->FrameCount(), 0u);
  }
}

}  // namespace
