// Previews, histogram, resize and rotation, with OpenCV as the reference
// where it means exactly the same (turns, histogram counts and spread).
#include <gtest/gtest.h>
#include <tamrin/tamrin.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// Calls the library directly on small in-memory images and compares the results with hand-worked
// bytes, with a reference computed in the test, or with OpenCV. An ImageInfo starts with height,
// bytes per row, width and bits per pixel, and the pixels travel beside it as a plain pointer, so
// the tests spoil one or the other to provoke a refusal, which returns 1. Random images come from
// a seeded mt19937, whose sequence the standard fixes, so a failure repeats on the next run. Known
// starting contents in the result buffers show what a call left alone.
std::vector<BYTE> random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<BYTE> v(n);
  for (auto& b : v) b = BYTE(rng());
  return v;
}

// A stride of 0 means packed rows of w * 3 bytes, with no rounding up to four.
ImageInfo colour(int h, int w, int stride = 0) { return ImageInfo{h, stride ? stride : w * 3, w, 24, 0, 300}; }

// ---- previews ----

TEST(Previews, GreyAndThreshold) {
  std::vector<BYTE> px = {128, 1, 2, 127, 250, 250, 9, 77, 200};
  auto grey = px;
  // The preview spreads the middle byte of each pixel over all three: 128, 1, 2 becomes 1, where a
  // weighted sum would give 39.
  ASSERT_EQ(ChangeToGray_Preview(colour(1, 3), grey.data()), 0);
  EXPECT_EQ(grey, (std::vector<BYTE>{1, 1, 1, 250, 250, 250, 77, 77, 77}));
  auto thr = px;
  // The limit itself is white: 128 passes at 128 and 127 does not, although its other two bytes
  // are 250.
  ASSERT_EQ(Theashold_Preview(colour(1, 3), thr.data(), 128), 0);
  EXPECT_EQ(thr, (std::vector<BYTE>{255, 255, 255, 0, 0, 0, 0, 0, 0}));  // only the first byte counts
}

// Two routes must agree: ChangeHalftone packs a grey plane into bits, and Halftone_Preview paints
// the same decision over the colour pixels. The two resolutions take different grey sources, so
// both are run.
TEST(Previews, HalftonePreviewShowsTheFirstScreensBits) {
  const int h = 70, w = 150;
  for (int dpi : {300, 200}) {
    SCOPED_TRACE(dpi);
    auto px = random_bytes(size_t(h) * w * 3, 5);
    // The grey the screen compares: the first byte, or below 300 dpi the weighted sum.
    std::vector<BYTE> grey(size_t(h) * w);
    for (size_t i = 0; i < grey.size(); ++i)
      grey[i] = dpi >= 300 ? px[i * 3] : BYTE(0.299 * px[i * 3] + 0.587 * px[i * 3 + 1] + 0.114 * px[i * 3 + 2]);
    // 150 pixels fill 18 bytes and 6 bits of a 19th, so the end of a row is tested on a partial
    // byte. The bits are written over the grey plane they come from.
    const int out = (w + 7) / 8;
    ASSERT_EQ(ChangeHalftone(ImageInfo{h, w, w, 8, 40, dpi}, grey.data(), ImageInfo{h, out, w, 1, 40, dpi},
                             grey.data(), 0),
              0);
    ASSERT_EQ(Halftone_Preview(ImageInfo{h, w * 3, w, 24, 40, dpi}, px.data()), 0);
    for (int r = 0; r < h; ++r)
      for (int j = 0; j < w; ++j) {
        // The leftmost pixel is the highest bit: pixel 10 is bit 5 of byte 1.
        bool white = (grey[r * out + j / 8] >> (7 - j % 8)) & 1;
        const BYTE* p = &px[(size_t(r) * w + j) * 3];
        ASSERT_EQ(p[0], white ? 255 : 0) << r << "," << j;
        ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]);
      }
  }
}

TEST(Previews, RefuseOtherDepthsAndNull) {
  std::vector<BYTE> px(16, 9);
  ImageInfo grey{1, 16, 16, 8, 0, 300};
  EXPECT_EQ(ChangeToGray_Preview(grey, px.data()), 1);
  EXPECT_EQ(Theashold_Preview(grey, px.data(), 1), 1);
  EXPECT_EQ(Halftone_Preview(grey, px.data()), 1);
  EXPECT_EQ(ChangeToGray_Preview(colour(1, 5), nullptr), 1);
  // Five colour pixels fit the 15-byte row, so this refusal comes from the fifth field, -64, where
  // 40 was accepted above.
  EXPECT_EQ(Halftone_Preview(ImageInfo{1, 15, 5, 24, -64, 300}, px.data()), 1);
  // One byte short: five colour pixels need 15.
  EXPECT_EQ(Theashold_Preview(ImageInfo{1, 14, 5, 24, 0, 300}, px.data(), 1), 1);
  EXPECT_EQ(px, std::vector<BYTE>(16, 9));
}

// ---- histogram ----

std::unique_ptr<HistogramResult> cleared() {
  auto r = std::make_unique<HistogramResult>();
  // GetHistogramData adds to the counts it finds, so a result has to start from zeros.
  std::memset(r.get(), 0, sizeof *r);
  return r;
}

TEST(Histogram, TwoPixelsAndOne) {
  auto h = cleared();
  std::vector<BYTE> px = {10, 10, 10, 30, 30, 30};
  ASSERT_EQ(GetHistogramData(h.get(), colour(1, 2), px.data()), 0);
  EXPECT_EQ(h->pixels, 2);
  for (const int32_t* t : {h->first, h->second, h->third, h->level}) {
    EXPECT_EQ(t[10], 1);
    EXPECT_EQ(t[30], 1);
  }
  for (int k = 0; k < 4; ++k) {
    // The median takes the lower of two levels: half of two pixels is one, and the running count
    // reaches one at level 10. The spread divides by n - 1, so (100 + 100) / 1 gives the root of
    // 200.
    EXPECT_DOUBLE_EQ(h->mean[k], 20);
    EXPECT_DOUBLE_EQ(h->median[k], 10);
    EXPECT_DOUBLE_EQ(h->stddev[k], std::sqrt(200.0));
  }
  auto one = cleared();
  std::vector<BYTE> single = {100, 150, 200};
  ASSERT_EQ(GetHistogramData(one.get(), colour(1, 1), single.data()), 0);
  for (int k = 0; k < 4; ++k) {
    EXPECT_DOUBLE_EQ(one->median[k], 0);  // half of one pixel is none, reached at level 0
    // With one pixel n - 1 is zero, and the spread is reported as 0 instead of the outcome of that
    // division.
    EXPECT_DOUBLE_EQ(one->stddev[k], 0);
  }
  // The level is not the weighted grey used for the halftone, which would be 140 for these bytes.
  EXPECT_EQ(one->level[150], 1);
}

TEST(Histogram, MatchesOpenCvOnABand) {
  const int h = 64, w = 333;
  auto px = random_bytes(size_t(h) * w * 3, 9);
  // The channels cover 0 to 127, 40 to 167 and 80 to 207, so nothing wraps in a byte and swapped
  // tables would be noticed.
  for (size_t i = 0; i < px.size(); ++i) px[i] = BYTE(px[i] / 2 + (i % 3) * 40);  // channels apart
  auto r = cleared();
  ASSERT_EQ(GetHistogramData(r.get(), colour(h, w), px.data()), 0);
  ASSERT_EQ(r->pixels, h * w);
  // The Mat only borrows px, whose rows are packed as the constructor assumes here.
  cv::Mat img(h, w, CV_8UC3, px.data());
  std::vector<cv::Mat> planes;
  cv::split(img, planes);
  const int32_t* tables[3] = {r->first, r->second, r->third};
  for (int c = 0; c < 3; ++c) {
    cv::Mat hist;
    int channels[] = {0}, size[] = {256};
    // The upper bound is exclusive, so 256 is needed for level 255 to be counted.
    float range[] = {0, 256};
    const float* ranges[] = {range};
    cv::calcHist(&planes[c], 1, channels, cv::Mat(), hist, 1, size, ranges);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(tables[c][i], int(hist.at<float>(i))) << c << " " << i;
    cv::Scalar mean, sd;
    cv::meanStdDev(planes[c], mean, sd);
    const double n = double(h) * w;
    // Slots 1 to 3 of the statistics follow the byte order of the pixel; slot 0 is not compared
    // here.
    EXPECT_NEAR(r->mean[c + 1], mean[0], 1e-9);
    EXPECT_NEAR(r->stddev[c + 1], sd[0] * std::sqrt(n / (n - 1)), 1e-9);  // OpenCV divides by n
    // The median: the first level whose running count reaches half, one
    // lower when more than half the pixels lie at or above it.
    const int total = h * w, half = total / 2;
    int level = 0, running = 0;
    for (; level < 256; ++level) {
      running += int(hist.at<float>(level));
      if (running >= half) break;
    }
    // The left side is the count below the level plus the count up to and including it. Of 10
    // pixels, 4 below and 4 at the level give 4 + 8 = 12, so the answer moves one down; 1 below
    // and 8 at it give 1 + 9 = 10, and it stays. Level 0 has nothing below it to move to.
    if (level > 0 && 2 * running - int(hist.at<float>(level)) > total) --level;
    EXPECT_EQ(r->median[c + 1], level);
  }
  int64_t level_total = 0;
  // The level has no OpenCV counterpart here, so the check is that each pixel landed in exactly
  // one of its 256 entries or the sum would be off.
  for (int i = 0; i < 256; ++i) level_total += r->level[i];
  EXPECT_EQ(level_total, h * w);
}

TEST(Histogram, CountsAddUpAndGreyGivesOnlyTheCount) {
  auto r = cleared();
  std::vector<BYTE> px = {5, 6, 7};
  ASSERT_EQ(GetHistogramData(r.get(), colour(1, 1), px.data()), 0);
  ASSERT_EQ(GetHistogramData(r.get(), colour(1, 1), px.data()), 0);
  EXPECT_EQ(r->first[5], 2);
  auto g = cleared();
  std::vector<BYTE> grey(12, 40);
  // An 8-bit image succeeds and sets the pixel count, but its tables stay at zero, so a caller
  // can't read a grey histogram from them.
  ASSERT_EQ(GetHistogramData(g.get(), ImageInfo{3, 4, 4, 8, 0, 300}, grey.data()), 0);
  EXPECT_EQ(g->pixels, 12);
  EXPECT_EQ(g->first[40], 0);
  EXPECT_EQ(GetHistogramData(nullptr, colour(1, 1), px.data()), 1);
  EXPECT_EQ(GetHistogramData(g.get(), colour(1, 1), nullptr), 1);
  EXPECT_EQ(GetHistogramData(g.get(), ImageInfo{1, 2, 16, 1, 0, 300}, grey.data()), 1);
  // A colour pixel needs three bytes and this row has two.
  EXPECT_EQ(GetHistogramData(g.get(), ImageInfo{2, 2, 1, 24, 0, 300}, grey.data()), 1);
}

// ---- resize ----

TEST(Resize, CornerAlignedBilinear) {
  // 4 x 4 to 2 x 2: both fractions 0, so source pixels (0,0), (2,0), (0,2), (2,2) unchanged.
  std::vector<BYTE> src(16);
  for (int i = 0; i < 16; ++i) src[i] = BYTE(i * 10);
  std::vector<BYTE> dst(4);
  // The step is 4 / 2 = 2, so the samples fall on whole pixels, whose values are ten times their
  // index.
  ASSERT_EQ(ChangeSize(ImageInfo{4, 4, 4, 8, 0, 300}, src.data(), ImageInfo{2, 2, 2, 8, 0, 300}, dst.data()), 0);
  EXPECT_EQ(dst, (std::vector<BYTE>{0, 20, 80, 100}));

  // 2 x 2 to 4 x 4: the last column takes the last source column's values.
  std::vector<BYTE> small = {0, 100, 200, 40}, big(16);
  ASSERT_EQ(ChangeSize(ImageInfo{2, 2, 2, 8, 0, 300}, small.data(), ImageInfo{4, 4, 4, 8, 0, 300}, big.data()), 0);
  // Column 3 samples x = 3 * 0.5 = 1.5. Its right neighbour would be column 2, which is clamped to
  // column 1, so both weights fall on 100.
  EXPECT_EQ(big[3], 100);
  EXPECT_EQ(big[15], 40);
  EXPECT_EQ(big[1], 50);   // halfway along the top row
  EXPECT_EQ(big[5], 85);   // (0 + 100 + 200 + 40) / 4, truncated
}

TEST(Resize, ColourFollowsTheWeights) {
  // Source rows carry one byte of padding after 15 bytes of pixels, so a mix-up of width and
  // stride would show. The four extra destination bytes stand guard behind the last row.
  const int sh = 3, sw = 5, dh = 4, dw = 7, stride = 16;
  auto src = random_bytes(size_t(sh) * stride, 21);
  std::vector<BYTE> dst(size_t(dh) * dw * 3 + 4, 0xEE);
  ASSERT_EQ(ChangeSize(ImageInfo{sh, stride, sw, 24, 0, 300}, src.data(), ImageInfo{dh, dw * 3, dw, 24, 0, 300},
                       dst.data()),
            0);
  const double fy = double(sh) / dh, fx = double(sw) / dw;
  for (int i = 0; i < dh; ++i)
    for (int j = 0; j < dw; ++j) {
      double y = fy * i, x = fx * j;
      int y0 = int(y), x0 = int(x), y1 = std::min(y0 + 1, sh - 1), x1 = std::min(x0 + 1, sw - 1);
      // Positions are held in double but weights in float, and the sum is cut, not rounded. The
      // comparison is exact, so a change of type or of the order of terms here can shift a result
      // by one.
      float dy = float(y - y0), dx = float(x - x0);
      for (int c = 0; c < 3; ++c) {
        auto s = [&](int yy, int xx) { return src[yy * stride + xx * 3 + c]; };
        int want = int(dx * dy * s(y1, x1) + dx * (1 - dy) * s(y0, x1) + (1 - dx) * (1 - dy) * s(y0, x0) +
                       dy * (1 - dx) * s(y1, x0));
        ASSERT_EQ(dst[(i * dw + j) * 3 + c], want) << i << "," << j << "," << c;
      }
    }
  EXPECT_EQ(dst.back(), 0xEE);
}

// One-bit images return success without touching the destination. Among the refusals, the short
// destination has four pixels that need 12 bytes at three each, and its rows have 8, although they
// would do for 8-bit pixels.
TEST(Resize, OneBitAndBadDescriptors) {
  std::vector<BYTE> a(64, 1), b(64, 2);
  EXPECT_EQ(ChangeSize(ImageInfo{4, 2, 16, 1, 0, 300}, a.data(), ImageInfo{2, 1, 8, 1, 0, 300}, b.data()), 0);
  EXPECT_EQ(b, std::vector<BYTE>(64, 2));
  EXPECT_EQ(ChangeSize(ImageInfo{2, 2, 2, 8, 0, 300}, nullptr, ImageInfo{2, 2, 2, 8, 0, 300}, b.data()), 1);
  // Destination rows too short for its width at the source's depth.
  EXPECT_EQ(ChangeSize(ImageInfo{2, 6, 2, 24, 0, 300}, a.data(), ImageInfo{4, 8, 4, 8, 0, 300}, b.data()), 1);
  // Nothing to sample from.
  EXPECT_EQ(ChangeSize(ImageInfo{0, 6, 2, 24, 0, 300}, a.data(), ImageInfo{2, 6, 2, 24, 0, 300}, b.data()), 1);
  EXPECT_EQ(b, std::vector<BYTE>(64, 2));
}

// ---- rotation ----

struct Img {
  // px holds h * stride bytes, and info() describes them without copying; the pointer is passed
  // separately.
  int h, w, bits, stride;
  std::vector<BYTE> px;
  ImageInfo info() const { return ImageInfo{h, stride, w, bits, 0, 300}; }
};

Img make(int h, int w, int bits, unsigned seed) {
  // Rows are rounded up to whole bytes and then to four: 131 colour pixels take 393 bytes and get
  // 396. The padding is random as well, so spare bits dragged into a turned picture would show.
  int stride = ((w * bits + 7) / 8 + 3) / 4 * 4;
  return Img{h, w, bits, stride, random_bytes(size_t(h) * stride, seed)};
}

Img rotated_blank(const Img& s, int angle) {
  // Quarter turns swap height and width; a half turn keeps them. The zero fill is required for
  // one-bit quarter turns, which do not clear old bits.
  int h = angle == 180 ? s.h : s.w, w = angle == 180 ? s.w : s.h;
  int stride = ((w * s.bits + 7) / 8 + 3) / 4 * 4;
  return Img{h, w, s.bits, stride, std::vector<BYTE>(size_t(h) * stride, 0)};
}

TEST(Rotation, MatchesOpenCvForWholeBytePixels) {
  // Angles count counter-clockwise, so 270 is a single clockwise quarter turn.
  const std::pair<int, cv::RotateFlags> turns[] = {
      {90, cv::ROTATE_90_COUNTERCLOCKWISE}, {180, cv::ROTATE_180}, {270, cv::ROTATE_90_CLOCKWISE}};
  for (int bits : {8, 24, 32})
    for (auto [angle, flag] : turns) {
      SCOPED_TRACE(testing::Message() << bits << " bits, " << angle);
      Img s = make(67, 131, bits, unsigned(bits + angle));  // more than one 64 x 64 tile, odd sizes
      Img d = rotated_blank(s, angle);
      ASSERT_EQ(RotationImg(angle, s.info(), s.px.data(), d.info(), d.px.data()), 0);
      cv::Mat src(s.h, s.w, CV_8UC(bits / 8), s.px.data(), s.stride), expected;
      cv::rotate(src, expected, flag);
      // Rows are compared one by one over their pixels alone, because d pads its rows and OpenCV's
      // result has its own step.
      for (int r = 0; r < d.h; ++r)
        ASSERT_EQ(std::memcmp(&d.px[r * d.stride], expected.ptr(r), size_t(d.w) * bits / 8), 0) << "row " << r;
    }
}

// One-bit pixels unpacked to bytes, for OpenCV.
cv::Mat unpack(const Img& im) {
  cv::Mat m(im.h, im.w, CV_8UC1);
  // Only the w pixels of a row are copied, so spare bits at its end can't affect a comparison.
  for (int r = 0; r < im.h; ++r)
    for (int j = 0; j < im.w; ++j) m.at<BYTE>(r, j) = (im.px[r * im.stride + j / 8] >> (7 - j % 8)) & 1;
  return m;
}

TEST(Rotation, OneBitTurns) {
  // Neither side is a multiple of 8, so rows end inside a byte before and after each turn, and a
  // half turn has to shift bits as well as reverse them.
  Img s = make(37, 53, 1, 4);
  const std::pair<int, cv::RotateFlags> turns[] = {
      {90, cv::ROTATE_90_COUNTERCLOCKWISE}, {180, cv::ROTATE_180}, {270, cv::ROTATE_90_CLOCKWISE}};
  for (auto [angle, flag] : turns) {
    SCOPED_TRACE(angle);
    Img d = rotated_blank(s, angle);
    ASSERT_EQ(RotationImg(angle, s.info(), s.px.data(), d.info(), d.px.data()), 0);
    cv::Mat expected;
    cv::rotate(unpack(s), expected, flag);
    cv::Mat got = unpack(d);
    ASSERT_EQ(cv::countNonZero(got != expected), 0);
  }
  // There and back again.
  Img q = rotated_blank(s, 90), back = rotated_blank(q, 270);
  ASSERT_EQ(RotationImg(90, s.info(), s.px.data(), q.info(), q.px.data()), 0);
  ASSERT_EQ(RotationImg(270, q.info(), q.px.data(), back.info(), back.px.data()), 0);
  // The unpacked pictures are compared, not the bytes: the random padding of s has no reason to
  // survive two turns.
  EXPECT_EQ(cv::countNonZero(unpack(back) != unpack(s)), 0);
}

TEST(Rotation, QuarterTurnOfBitsOnlySetsBits) {
  Img s{8, 8, 1, 1, std::vector<BYTE>(8, 0)};
  s.px[0] = 0x80;  // the top-left pixel alone
  Img d{8, 8, 1, 1, std::vector<BYTE>(8, 0)};
  d.px[3] = 0x01;  // an old set bit
  ASSERT_EQ(RotationImg(90, s.info(), s.px.data(), d.info(), d.px.data()), 0);
  EXPECT_EQ(d.px[7], 0x80);  // top-left goes to bottom-left on a counter-clockwise turn
  EXPECT_EQ(d.px[3], 0x01);  // never cleared
  // A half turn writes every bit.
  Img h{8, 8, 1, 1, std::vector<BYTE>(8, 0xFF)};
  ASSERT_EQ(RotationImg(180, s.info(), s.px.data(), h.info(), h.px.data()), 0);
  EXPECT_EQ(h.px[7], 0x01);
  EXPECT_EQ(h.px[0], 0x00);
}

TEST(Rotation, RefusesAnglesSizesAndPointers) {
  Img s = make(4, 6, 8, 1);
  Img d = rotated_blank(s, 90);
  // Angles are not reduced by full turns: -90 is not taken as 270, and 0 and 360 are refused
  // rather than copied.
  for (int angle : {0, 45, -90, 360}) EXPECT_EQ(RotationImg(angle, s.info(), s.px.data(), d.info(), d.px.data()), 1);
  EXPECT_EQ(RotationImg(90, s.info(), nullptr, d.info(), d.px.data()), 1);
  // A destination that is not the turned size.
  ImageInfo unturned = d.info();
  std::swap(unturned.iWidth, unturned.iHeight);
  // Eight bytes are enough for six grey pixels, so only the unturned size can cause the refusal.
  unturned.iLineBytes = 8;
  EXPECT_EQ(RotationImg(90, s.info(), s.px.data(), unturned, d.px.data()), 1);
  ImageInfo short_rows = d.info();
  short_rows.iLineBytes = 3;
  EXPECT_EQ(RotationImg(270, s.info(), s.px.data(), short_rows, d.px.data()), 1);
  EXPECT_EQ(d.px, std::vector<BYTE>(d.px.size(), 0));
  // Depths it does not turn: nothing written, success.
  ImageInfo sixteen = s.info();
  sixteen.iBitsPerPixel = 16;
  // Six 16-bit pixels would not fit the 8-byte rows, and d has the size of a quarter turn, yet the
  // result is 0: the depth is settled before those checks.
  EXPECT_EQ(RotationImg(180, sixteen, s.px.data(), d.info(), d.px.data()), 0);
  EXPECT_EQ(d.px, std::vector<BYTE>(d.px.size(), 0));
}

}  // namespace
