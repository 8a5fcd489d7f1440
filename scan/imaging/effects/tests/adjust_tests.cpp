// The adjustment exports on small bands. Expected values come from the
// published formulas, worked out here on their own, and from OpenCV where
// the operation means exactly the same.
#include <root_test.h>
#include <tamrin/tamrin.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using Table = std::array<int, 256>;

// ---- the formulas, worked out independently of the library ----
namespace ref {

int trunc_clamp(double v) { return v <= 0 ? 0 : v >= 255 ? 255 : int(v); }

// Solves the Bezier's x(t) = x for t, a quadratic with leading coefficient e, then evaluates y at
// that t. For (127,190), (192,255), (255,255) at x = 255: e = -2, d = sqrt(4225 - 256) = 63, t =
// (-65 + 63) / -2 = 1, and the result is 255.
int q(double x, double x0, double y0, double x1, double y1, double x2, double y2) {
  double e = x0 - 2 * x1 + x2, t;
  if (e != 0) {
    // The maximum keeps a tiny negative rounding error out of the square root.
    double d = std::sqrt(std::max(0.0, (x1 - x0) * (x1 - x0) - e * (x0 - x)));
    t = ((x0 - x1) + d) / e;
    // The curve piece covers t from 0 to 1, so a root outside that range is exchanged for the
    // other one.
    if (t < 0 || t > 1) t = ((x0 - x1) - d) / e;
  } else {
    // With e = 0, x runs linearly in t. If x0 equals x1 as well, all three x are the same and the
    // division would be by zero, so the starting point is taken.
    t = x0 == x1 ? 0 : (x0 - x) / (2 * x0 - 2 * x1);
  }
  // Adding 0.5 before the truncation rounds to the nearest level.
  return trunc_clamp((1 - t) * (1 - t) * y0 + 2 * t * (1 - t) * y1 + t * t * y2 + 0.5);
}

// Maps the range -100..100 to -127..127 by truncation: 50 gives 63, and 150 would give 190 but is
// limited to 127.
int scaled(int value) { return std::clamp(int(value * 1.27), -127, 127); }

// One half of the range is shifted by v, the other bends so that its far end stays put. For value
// 50, v = 63: entry 0 becomes 63 and 127 becomes 190, while the curve from there ends at 255 for
// 255. A negative v bends the dark half instead and keeps 0 at 0.
Table brightness(int value) {
  int v = scaled(value);
  Table t;
  for (int i = 0; i < 256; ++i) {
    if (v < 0)
      t[i] = i < 128 ? q(i, 0, 0, -v, 0, 127, 127 + v) : std::clamp(i + v, 0, 255);
    else
      t[i] = i < 128 ? std::clamp(i + v, 0, 255) : q(i, 127, 127 + v, 255 - v, 255, 255, 255);
  }
  return t;
}

// Zero or less scales the distance from 127: for -50, v = -63 and entry 0 becomes 127 - 64 = 63.
// Above zero, four Bezier pieces form an S through (x1,y1), (127,127) and (x3,y3), which steepens
// the middle and flattens both ends.
Table contrast(int value) {
  int v = scaled(value);
  Table t;
  if (v <= 0) {
    for (int i = 0; i < 256; ++i) t[i] = std::clamp(127 + int((v + 127.0) * (i - 127) / 127), 0, 255);
    return t;
  }
  double h = v / 2.0;
  int x1 = int(64 + h), y1 = int(64 - h), x3 = int(191 - h), y3 = int(191 + h);
  // Neighbouring loops share their end entry and the later one wins, so their order matters. At
  // full contrast x1 and x3 are both 127, and entry 127 is written as 0, 0, 127 and finally 254.
  for (int i = 0; i <= x1; ++i) t[i] = q(i, 0, 0, v, 0, x1, y1);
  for (int i = x1; i <= 127; ++i) t[i] = q(i, x1, y1, 127, 127 - v, 127, 127);
  for (int i = 127; i <= x3; ++i) t[i] = q(i, 127, 127, 127, 127 + v, x3, y3);
  for (int i = x3; i <= 255; ++i) t[i] = q(i, x3, y3, 255 - v, 255, 255, 255);
  return t;
}

Table identity() {
  Table t;
  for (int i = 0; i < 256; ++i) t[i] = i;
  return t;
}

// Chains two tables, k first: the output of k is the index into l.
Table then(const Table& k, const Table& l) {
  Table out;
  for (int i = 0; i < 256; ++i) out[i] = l[k[i]];
  return out;
}

// The order depends on the sign of the contrast, and the results differ: for brightness 50 and
// contrast 100, entry 0 is lifted to 63 and then pushed back to 0, whereas contrast first would
// leave it at 63.
Table pair(const Table& k, int b, int c) {
  return c > 0 ? then(then(k, brightness(b)), contrast(c)) : then(then(k, contrast(c)), brightness(b));
}

// A fitted pre-curve, in three pieces for colour and two for grey, followed by the power law with
// exponent 1 / gamma. With gamma 1 the power law changes nothing and the pre-curve shows alone.
Table gamma_table(bool colour, double gamma) {
  Table t;
  for (int i = 0; i < 256; ++i) {
    double p;
    if (colour)
      p = i < 50    ? i * 326.56441 / (i + 223.04027)
          : i < 160 ? 1.3679907 * i + 1.3433091 - 0.0028273626 * i * i + 9.1069919e-06 * i * i * i
                    : 382.17813 - 0.2533356 * i - 3965432.2 / (i * i);
    else
      p = i < 80 ? 1.8279807 * i + 0.56917985 - 0.015226293 * i * i + 0.00013340606 * i * i * i
                 : 1.4804465 * i + 2.4442346 - 0.0024925889 * i * i + 5.6432708e-06 * i * i * i;
    // The pre-curve is cut to a whole level before the power law, so its fraction must not be
    // carried on. Grey 255 gives about 311 here and is limited to 255.
    int pc = trunc_clamp(p);
    t[i] = std::min(255, int(std::floor(std::pow(pc / 255.0, 1 / gamma) * 255 + 0.5)));
  }
  return t;
}

// Starts from the identity, so a number outside 1 to 4 changes nothing.
Table kind(int k) {
  Table t = identity();
  for (int i = 0; i < 256; ++i) {
    if (k == 1) t[i] = std::min(255, int(i * 307.24079 / (i + 57.375479) + 0.5));
    if (k == 2) t[i] = std::min(255, int(0.0015186405 * i * i + 0.60740167 * i + 1.6013889 + 0.5));
    // The three pieces meet at (78,38) and (172,225). The middle one is integer arithmetic: at 172
    // it gives 38 + 187 * 94 / 94 = 225, which is where the last curve starts.
    if (k == 3) t[i] = i < 78 ? q(i, 0, 0, 58, 0, 78, 38) : i <= 172 ? 38 + 187 * (i - 78) / 94
                                                                     : q(i, 172, 225, 187, 255, 255, 255);
    if (k == 4) t[i] = 255 - i;
  }
  return t;
}

// Exact fractions, so that the fading correction's formula is worked out
// without any rounding but its one truncation.
struct Frac {
  // Kept reduced and with a positive denominator, so that equal values have equal fields, as ==
  // needs. The denominator passed in must not be zero.
  int64_t n, d;
  Frac(int64_t num, int64_t den = 1) : n(num), d(den) {
    // Moves the sign to the numerator; < multiplies crosswise and would turn round with a negative
    // denominator.
    if (d < 0) n = -n, d = -d;
    // Reducing after each operation also keeps the products of the next one small enough for 64
    // bits.
    int64_t g = std::gcd(n, d);
    if (g > 1) n /= g, d /= g;
  }
  friend Frac operator+(Frac a, Frac b) { return Frac(a.n * b.d + b.n * a.d, a.d * b.d); }
  friend Frac operator-(Frac a, Frac b) { return Frac(a.n * b.d - b.n * a.d, a.d * b.d); }
  friend Frac operator*(Frac a, Frac b) { return Frac(a.n * b.n, a.d * b.d); }
  friend Frac operator/(Frac a, Frac b) { return Frac(a.n * b.d, a.d * b.n); }
  friend bool operator<(Frac a, Frac b) { return a.n * b.d < b.n * a.d; }
  friend bool operator==(Frac a, Frac b) { return a.n == b.n && a.d == b.d; }
  int64_t truncated() const { return n / d; }  // toward zero, as C++ divides
};

// One pixel, step by step as the formula goes, for level 1, 2 or 3.
void fade(BYTE* px, int level) {
  // The contrast factor for the level: 1.1, 1.5 or 2.5, with the level taken to be 1, 2 or 3.
  const Frac a = level == 1 ? Frac(11, 10) : level == 2 ? Frac(3, 2) : Frac(5, 2);
  // Both extremes are taken before the pixel is overwritten, since all three channels depend on
  // them.
  const Frac m(*std::max_element(px, px + 3), 255), n(*std::min_element(px, px + 3), 255);
  // Greys stay as they are. The return also keeps black and white from dividing zero by zero in
  // the saturation below.
  if (m == n) return;
  const Frac l = (m + n) / 2;
  // Lightness and saturation as in the HSL colour model, with a different divisor for the light
  // half.
  const Frac s = l < Frac(1, 2) ? (m - n) / (m + n) : (m - n) / (Frac(2) - m - n);
  // A saturation below 0.65 is replaced by 0.65, which limits the push v to 7/13; a fully
  // saturated colour gets v = 0.
  const Frac t = s + Frac(35, 100) < Frac(1) ? Frac(65, 100) : s;
  const Frac v = Frac(1) / t - 1;
  for (int k = 0; k < 3; ++k) {
    const Frac x(px[k]);
    // Pushes the channel away from the lightness by v, then scales its distance from 127 by a. For
    // (200,100,50) at level 1, l is 125/255, s = 0.6 and v = 7/13: 200 becomes 240.4 and then
    // 251.7, cut to 251; 100 ends as 82, and 50 reaches -2, limited to 0.
    const int64_t out = (a * (x + v * (x - Frac(255) * l) - 127) + 127).truncated();
    px[k] = BYTE(std::clamp<int64_t>(out, 0, 255));
  }
}

// The whole band in place: rows of height x line bytes, only the pixels touched.
void fade(BYTE* data, const ImageInfo& im, int level) {
  for (int r = 0; r < im.iHeight; ++r)
    for (int j = 0; j < im.iWidth; ++j) fade(data + r * im.iLineBytes + j * 3, level);
}

// Row by row and channel by channel, left to right in place, each window read
// from the buffer as it stands.
void descreen(BYTE* data, const ImageInfo& im) {
  const int ch = im.iBitsPerPixel / 8;
  // A narrower row has no pixel with two neighbours on both sides.
  if (im.iWidth < 5) return;
  for (int r = 0; r < im.iHeight; ++r) {
    BYTE* p = data + r * im.iLineBytes;
    // The two pixels at either end of a row have no full window and keep their values.
    for (int x = 2; x <= im.iWidth - 3; ++x)
      for (int c = 0; c < ch; ++c) {
        // Reads the live buffer, so the two left neighbours are already smoothed while the pixel
        // itself and the right ones are still the originals.
        auto at = [&](int i) { return int(p[i * ch + c]); };
        // The weights 1, 2, 3, 2, 1 add up to 9, so a flat area keeps its value; the division
        // truncates.
        p[x * ch + c] = BYTE((at(x - 2) + 2 * at(x - 1) + 3 * at(x) + 2 * at(x + 1) + at(x + 2)) / 9);
      }
  }
}

}  // namespace ref

// A band of one row holding every grey level, or three-byte pixels of given values.
std::vector<BYTE> ramp() {
  std::vector<BYTE> v(256);
  for (int i = 0; i < 256; ++i) v[i] = BYTE(i);
  return v;
}
// The ImageInfo values run height, bytes per line, width, bits per pixel, start line and
// resolution. Rows from these two helpers have no padding.
ImageInfo grey_row(int w) { return ImageInfo{1, w, w, 8, 0, 300}; }
ImageInfo colour_rows(int h, int w) { return ImageInfo{h, w * 3, w, 24, 0, 300}; }

// Puts the byte order and the grey-curve flag back to their load-time values.
struct SettingsGuard {
  // The settings are process-wide and would leak into later tests. A destructor resets them even
  // when an ASSERT leaves the test early.
  ~SettingsGuard() {
    SetRGBorder(1);
    SetGrayPreviewFlag(0);
  }
};

// ---- brightness and contrast ----

TEST(BrightContrast, PublishedPointsOfTheAllChannelCurve) {
  struct Case {
    int bright, contrast, in, out;
  };
  const Case cases[] = {
      {50, 0, 0, 63},   {50, 0, 127, 190}, {50, 0, 255, 255},   // brightening lifts the dark end
      {0, -50, 0, 63},  {0, -50, 127, 127}, {0, -50, 255, 191},  // lowering contrast flattens around 127
      {0, -100, 0, 127}, {0, -100, 255, 127},                    // ... down to one grey
  };
  for (const Case& c : cases) {
    auto px = ramp();
    // The arguments are four brightness values, all channels, red, green and blue, followed by
    // four contrast values in the same order.
    ASSERT_EQ(Change_BrightAndConsent(grey_row(256), px.data(), c.bright, 0, 0, 0, c.contrast, 0, 0, 0), 0);
    EXPECT_EQ(px[c.in], c.out) << c.bright << "/" << c.contrast << " at " << c.in;
  }
}

// The step lies between 126 and 127. Both 254 and 255 are accepted above it, because the last
// curve piece starts at 254 and rises to 255.
TEST(BrightContrast, FullContrastIsAStep) {
  auto px = ramp();
  ASSERT_EQ(Change_BrightAndConsent(grey_row(256), px.data(), 0, 0, 0, 0, 100, 0, 0, 0), 0);
  for (int i = 0; i < 127; ++i) EXPECT_EQ(px[i], 0) << i;
  for (int i = 127; i < 256; ++i) EXPECT_TRUE(px[i] == 254 || px[i] == 255) << i;
}

TEST(BrightContrast, CurveOfEveryPairFollowsTheFormulas) {
  // 150 and -150 lie past the limit and must give the same curve as 100 and -100; 1 and -1 are the
  // smallest values that still scale to something other than zero.
  const int values[] = {-150, -100, -63, -50, -1, 0, 1, 20, 37, 50, 99, 100, 150};
  for (int b : values)
    for (int c : values) {
      BYTE table[256];
      ASSERT_EQ(Curve_BrightAndConsent(b, c, table), 0);
      Table want = ref::pair(ref::identity(), b, c);
      for (int i = 0; i < 256; ++i) ASSERT_EQ(table[i], want[i]) << "b " << b << " c " << c << " entry " << i;
    }
  EXPECT_EQ(Curve_BrightAndConsent(10, 10, nullptr), 1);
}

TEST(BrightContrast, ChannelCurvesFirstThenTheAllChannelCurve) {
  // Byte order 1: R, G, B.
  std::vector<BYTE> px;
  // Three different ramps, so that a curve applied to the wrong channel shows up.
  for (int i = 0; i < 256; ++i) px.insert(px.end(), {BYTE(i), BYTE(255 - i), BYTE(i / 2)});
  auto orig = px;
  ASSERT_EQ(Change_BrightAndConsent(colour_rows(1, 256), px.data(), -20, 30, 0, -40, 25, 0, -60, 70), 0);
  // The expected tables chain each channel's own pair with the all-channel pair last. The tables
  // are not linear, so the opposite order would give other values.
  Table all = ref::pair(ref::identity(), -20, 25);
  Table r = ref::then(ref::pair(ref::identity(), 30, 0), all);
  Table g = ref::then(ref::pair(ref::identity(), 0, -60), all);
  Table b = ref::then(ref::pair(ref::identity(), -40, 70), all);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(px[i * 3], r[orig[i * 3]]) << i;
    ASSERT_EQ(px[i * 3 + 1], g[orig[i * 3 + 1]]) << i;
    ASSERT_EQ(px[i * 3 + 2], b[orig[i * 3 + 2]]) << i;
  }
}

TEST(BrightContrast, CurveAppliedToABandMatchesLut) {
  std::mt19937 rng(7);
  cv::Mat band(64, 301, CV_8UC1);
  cv::randu(band, 0, 256);
  BYTE table[256];
  ASSERT_EQ(Curve_BrightAndConsent(35, -20, table), 0);
  cv::Mat expected;
  cv::LUT(band, cv::Mat(1, 256, CV_8UC1, table), expected);
  // Rows padded to 304 bytes.
  std::vector<BYTE> px(64 * 304, 0xAB);
  // Copies 301 pixels into each row of 304 bytes; the three bytes left over keep the 0xAB that is
  // checked below.
  for (int r = 0; r < 64; ++r) std::memcpy(&px[r * 304], band.ptr(r), 301);
  ASSERT_EQ(Change_BrightAndConsent(ImageInfo{64, 304, 301, 8, 0, 300}, px.data(), 35, 0, 0, 0, -20, 0, 0, 0), 0);
  for (int r = 0; r < 64; ++r) {
    ASSERT_EQ(std::memcmp(&px[r * 304], expected.ptr(r), 301), 0) << r;
    EXPECT_EQ(px[r * 304 + 301], 0xAB);  // padding untouched
  }
}

// With all values zero each table is the identity, so the call succeeds without changing a byte.
TEST(BrightContrast, AllZeroLeavesTheBandAndNullFails) {
  auto px = ramp();
  EXPECT_EQ(Change_BrightAndConsent(grey_row(256), px.data(), 0, 0, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(px, ramp());
  EXPECT_EQ(Change_BrightAndConsent(grey_row(256), nullptr, 10, 0, 0, 0, 0, 0, 0, 0), 1);
}

// ---- the byte-order setting ----

TEST(ByteOrder, WhichByteTheRedAndBlueValuesReach) {
  SettingsGuard guard;
  struct Case {
    int order;
    int bright_byte;  // the byte a red brightness changes
    int curve_byte;   // the byte a red curve kind changes
  };
  // Order 1 puts red on the first byte and order 0 on the third. With order 2 the two effects
  // differ: brightness reaches the third byte, the curve kind the first.
  const Case cases[] = {{1, 0, 0}, {0, 2, 2}, {2, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    EXPECT_EQ(SetRGBorder(c.order), c.order);
    std::vector<BYTE> px = {100, 100, 100, 100, 100, 100};
    // Red brightness 50 scales to 63, so 100 becomes 163 on the byte it reaches.
    ASSERT_EQ(Change_BrightAndConsent(colour_rows(1, 2), px.data(), 0, 50, 0, 0, 0, 0, 0, 0), 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(px[k], k == c.bright_byte ? 163 : 100) << k;
    // The brightness call changed the pixels, so they are reset before the curve is tried.
    px.assign(6, 100);
    // The kinds are given for all channels, red, green and blue. Kind 4 on red inverts 100 to 155.
    ASSERT_EQ(ColorCurse_Ajust(colour_rows(1, 2), px.data(), 0, 4, 0, 0), 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(px[k], k == c.curve_byte ? 155 : 100) << k;
  }
}

// An 8-bit band has just the first byte's curve, so the byte order decides which colour value acts
// on it: red under order 1, blue under order 0.
TEST(ByteOrder, GreyTakesTheFirstBytesValues) {
  SettingsGuard guard;
  auto px = ramp();
  ASSERT_EQ(Change_BrightAndConsent(grey_row(256), px.data(), 0, 0, 0, 50, 0, 0, 0, 0), 0);
  EXPECT_EQ(px, ramp());  // blue lands on the third byte, which grey has not
  ASSERT_EQ(Change_BrightAndConsent(grey_row(256), px.data(), 0, 50, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(px[0], 63);
  SetRGBorder(0);
  // The ramp was changed by the red brightness above and has to start afresh.
  px = ramp();
  ASSERT_EQ(Change_BrightAndConsent(grey_row(256), px.data(), 0, 0, 0, 50, 0, 0, 0, 0), 0);
  EXPECT_EQ(px[0], 63);
}

// ---- gamma ----

TEST(Gamma, PreCurvesAndThePowerLaw) {
  SettingsGuard guard;
  struct Case {
    const char* name;
    int bits;
    int grey_flag;
    float gamma;
    // Which pre-curve is expected. It follows the depth unless the grey flag is set, which gives a
    // 24-bit band the grey one.
    bool colour_curve;
  };
  const Case cases[] = {
      {"grey, pre-curve alone", 8, 0, 1.0f, false},  {"grey, 1.5", 8, 0, 1.5f, false},
      {"grey, 0.6", 8, 0, 0.6f, false},              {"colour, pre-curve alone", 24, 0, 1.0f, true},
      {"colour, 2.2", 24, 0, 2.2f, true},            {"colour with the grey flag", 24, 1, 1.8f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetGrayPreviewFlag(c.grey_flag);
    const int bpp = c.bits / 8;
    std::vector<BYTE> px(256 * bpp);
    // Gives all bytes of pixel i the level i, so one expected table serves both depths.
    for (int i = 0; i < 256 * bpp; ++i) px[i] = BYTE(i / bpp);
    ASSERT_EQ(ChangeGamma(ImageInfo{1, 256 * bpp, 256, c.bits, 0, 300}, px.data(), c.gamma), 0);
    // The float goes into the reference as it is, so 0.6f is the same slightly inexact number on
    // both sides.
    Table want = ref::gamma_table(c.colour_curve, c.gamma);
    for (int i = 0; i < 256 * bpp; ++i) ASSERT_EQ(px[i], want[i / bpp]) << "entry " << i / bpp;
  }
}

// The fitted pieces do not join smoothly, and the jumps are part of the expected result: grey
// falls from 115 at 79 to 107 at 80, and colour rises from 58 at 49 to 63 at 50. Gamma 1 leaves
// the pre-curve visible.
TEST(Gamma, StepsWhereThePreCurvePiecesMeet) {
  SettingsGuard guard;
  auto px = ramp();
  ASSERT_EQ(ChangeGamma(grey_row(256), px.data(), 1.0f), 0);
  EXPECT_EQ(px[79], 115);
  EXPECT_EQ(px[80], 107);
  EXPECT_EQ(px[255], 255);
  std::vector<BYTE> c = {49, 49, 49, 50, 50, 50};
  ASSERT_EQ(ChangeGamma(colour_rows(1, 2), c.data(), 1.0f), 0);
  EXPECT_EQ(c, (std::vector<BYTE>{58, 58, 58, 63, 63, 63}));
}

// ---- colour curves ----

TEST(ColourCurves, TheFourKinds) {
  struct Point {
    int kind, in, out;
  };
  // Kind 1 tops out at 251 and kind 2 starts at 2, so neither uses the full range; the two points
  // of kind 3 are where its pieces meet.
  const Point points[] = {{1, 64, 162}, {1, 255, 251}, {2, 0, 2}, {2, 128, 104}, {2, 255, 255}, {4, 0, 255},
                          {4, 200, 55}, {3, 78, 38},   {3, 172, 225}};
  for (const Point& p : points) {
    std::vector<BYTE> px = {BYTE(p.in)};
    ASSERT_EQ(ColorCurse_Ajust(grey_row(1), px.data(), p.kind, 0, 0, 0), 0);
    EXPECT_EQ(px[0], p.out) << "kind " << p.kind << " at " << p.in;
  }
  // 5 and -1 are no known kinds and must leave the ramp as it is while still answering 0.
  for (int k : {1, 2, 3, 4, 5, -1}) {
    auto px = ramp();
    ASSERT_EQ(ColorCurse_Ajust(grey_row(256), px.data(), k, 0, 0, 0), 0);
    Table want = ref::kind(k);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(px[i], want[i]) << "kind " << k << " entry " << i;
  }
}

TEST(ColourCurves, AllChannelKindActsOnTopOfTheChannelsOwn) {
  std::vector<BYTE> px = {10, 20, 30};
  // Red inverted twice, green and blue once.
  ASSERT_EQ(ColorCurse_Ajust(colour_rows(1, 1), px.data(), 4, 4, 0, 0), 0);
  EXPECT_EQ(px, (std::vector<BYTE>{10, 235, 225}));
  px = {10, 20, 30};
  ASSERT_EQ(ColorCurse_Ajust(colour_rows(1, 1), px.data(), 1, 0, 2, 0), 0);
  Table one = ref::kind(1), two = ref::kind(2);
  // Green shows the order: 20 goes through kind 2 first and its result through kind 1. Red and
  // blue have no kind of their own and get kind 1 alone.
  EXPECT_EQ(px, (std::vector<BYTE>{BYTE(one[10]), BYTE(one[two[20]]), BYTE(one[30])}));
}

// ---- descreen ----

TEST(Descreen, FiveTapSmoothingWithTheLeftNeighboursAlreadyNew) {
  const std::vector<int> row = {0, 90, 180, 0, 255, 30, 60, 200, 10};
  // Updated in place, so want[x - 2] and want[x - 1] are already new. At x = 2 the sum is 975,
  // giving 108; at x = 3 it is 90 + 2 * 108 + 0 + 2 * 255 + 30 = 846, giving 94.
  std::vector<int> want = row;
  for (size_t x = 2; x + 2 < row.size(); ++x)
    want[x] = (want[x - 2] + 2 * want[x - 1] + 3 * row[x] + 2 * row[x + 1] + row[x + 2]) / 9;
  std::vector<BYTE> grey(row.begin(), row.end());
  ASSERT_EQ(Descreen(grey_row(9), grey.data()), 0);
  EXPECT_EQ(std::vector<int>(grey.begin(), grey.end()), want);
  // Colour: each channel on its own; two rows alike.
  std::vector<BYTE> colour;
  // The second channel is the inverted row and the third is constant, so a mix between channels
  // would show. Two equal rows must give equal results, as a window never crosses into the next
  // row.
  for (int r = 0; r < 2; ++r)
    for (int v : row) colour.insert(colour.end(), {BYTE(v), BYTE(255 - v), 7});
  ASSERT_EQ(Descreen(colour_rows(2, 9), colour.data()), 0);
  // Each entry is 255 minus the one in row. It needs its own expected values, since the truncating
  // division does not mirror exactly.
  std::vector<int> inv = {255, 165, 75, 255, 0, 225, 195, 55, 245}, want_inv = inv;
  for (size_t x = 2; x + 2 < inv.size(); ++x)
    want_inv[x] = (want_inv[x - 2] + 2 * want_inv[x - 1] + 3 * inv[x] + 2 * inv[x + 1] + inv[x + 2]) / 9;
  for (int r = 0; r < 2; ++r)
    for (int x = 0; x < 9; ++x) {
      EXPECT_EQ(colour[(r * 9 + x) * 3], want[x]);
      EXPECT_EQ(colour[(r * 9 + x) * 3 + 1], want_inv[x]);
      EXPECT_EQ(colour[(r * 9 + x) * 3 + 2], 7);
    }
}

// Rows under five pixels and 1-bit bands count as success with nothing done, while a null pointer
// is an error.
TEST(Descreen, NothingToDo) {
  std::vector<BYTE> four = {0, 200, 0, 200};
  EXPECT_EQ(Descreen(grey_row(4), four.data()), 0);
  EXPECT_EQ(four, (std::vector<BYTE>{0, 200, 0, 200}));
  std::vector<BYTE> bits = {0x55, 0xAA};
  EXPECT_EQ(Descreen(ImageInfo{1, 2, 16, 1, 0, 300}, bits.data()), 0);
  EXPECT_EQ(bits, (std::vector<BYTE>{0x55, 0xAA}));
  EXPECT_EQ(Descreen(grey_row(4), nullptr), 1);
}

// ---- fading correction ----

TEST(Fading, StretchesColoursAndKeepsGreys) {
  // Six pixels: strong and weak colours, a grey in third place, and a pure green whose saturation
  // is 1.
  std::vector<BYTE> px = {200, 100, 50, 10, 20, 30, 128, 128, 128, 250, 240, 245, 0, 255, 0, 90, 92, 91};
  for (int level : {1, 2, 3}) {
    SCOPED_TRACE(level);
    auto got = px, want = px;
    ASSERT_EQ(CorrectFading(colour_rows(1, 6), got.data(), level), 0);
    for (int i = 0; i < 6; ++i) ref::fade(&want[i * 3], level);
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::vector<BYTE>(got.begin() + 6, got.begin() + 9), (std::vector<BYTE>{128, 128, 128}));
  }
  // Levels outside 1 to 3 are accepted and change nothing.
  for (int level : {0, 4, -1}) {
    auto got = px;
    EXPECT_EQ(CorrectFading(colour_rows(1, 6), got.data(), level), 0);
    EXPECT_EQ(got, px);
  }
  auto grey = ramp();
  // An 8-bit band has no colour to restore, so it too answers 0 and stays as it was.
  EXPECT_EQ(CorrectFading(grey_row(256), grey.data(), 3), 0);
  EXPECT_EQ(grey, ramp());
  EXPECT_EQ(CorrectFading(colour_rows(1, 6), nullptr, 1), 1);
}

// ---- descreen and fading on many bands, against the formulas ----

// Bands of every shape the fast paths split differently: heights around the
// groups of rows worked together, widths around the columns worked at once,
// rows with padding after the pixels; contents random, only the extremes 0
// and 255, near-grey, or flat.
struct BandCase {
  ImageInfo info;
  std::vector<BYTE> bytes;
  std::string name;
};

const std::vector<int> kAllHeights = {0, 1, 2, 3, 4, 7, 8, 9, 15, 31, 32, 33, 36, 40, 63, 64, 65, 71};

std::vector<BandCase> shaped_bands(int bpp, unsigned seed, const std::vector<int>& heights = kAllHeights) {
  std::mt19937 rng(seed);
  std::vector<BandCase> out;
  // Counts the bands made so far and selects padding and content. There are 31 widths per height,
  // so a width meets a different combination at the next height.
  int k = 0;
  for (int h : heights)
    for (int w : {0, 1, 4, 5, 6, 7, 8, 15, 16, 17, 18, 20, 44, 45, 46, 47, 48, 88, 90, 127, 128, 129, 130, 131, 132,
                  133, 255, 258, 260, 387, 1001}) {
      // Gives paddings of 0, 4, 6, 1, 3 and 7 bytes in turn, so rows start at varying alignments.
      const int pad = (k % 3) * 3 + (k % 2);
      const int line = w * bpp + pad;
      const int content = k++ % 4;
      // The extra byte after the last row reveals a write past the band, and it keeps the buffer
      // from being empty when the height or the width is 0.
      BandCase c{ImageInfo{h, line, w, bpp * 8, 0, 300}, std::vector<BYTE>(size_t(h) * line + 1), {}};
      c.name = "h " + std::to_string(h) + " w " + std::to_string(w) + " pad " + std::to_string(pad) + " content " +
               std::to_string(content);
      const BYTE flat = BYTE(rng());
      int base = 0;
      for (size_t i = 0; i < c.bytes.size(); ++i) {
        // A new base for every three bytes; content 2 spreads the bytes by up to 4 on either side
        // of it, which makes nearly grey pixels.
        if (i % 3 == 0) base = int(rng() % 256);
        switch (content) {
          case 0: c.bytes[i] = BYTE(rng()); break;
          case 1: c.bytes[i] = rng() & 1 ? 255 : 0; break;
          case 2: c.bytes[i] = BYTE(std::clamp(base + int(rng() % 9) - 4, 0, 255)); break;
          default: c.bytes[i] = flat; break;
        }
      }
      out.push_back(std::move(c));
    }
  return out;
}

// Where two bands first differ, for a message shorter than the bands.
std::string first_difference(const std::vector<BYTE>& got, const std::vector<BYTE>& want) {
  // Both vectors must have the same length, as mismatch is bounded by the first. An empty string
  // means equal, and the tests compare against that.
  auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin());
  if (g == got.end()) return {};
  return "byte " + std::to_string(g - got.begin()) + " is " + std::to_string(*g) + ", not " + std::to_string(*w);
}

TEST(Descreen, EveryBandShapeEqualsTheFormula) {
  for (int bpp : {1, 3})
    for (BandCase& c : shaped_bands(bpp, 7 + bpp)) {
      SCOPED_TRACE(c.name + (bpp == 1 ? " grey" : " colour"));
      auto want = c.bytes;
      // The reference works on a copy taken before the call, because the library overwrites
      // c.bytes in place.
      ref::descreen(want.data(), c.info);
      ASSERT_EQ(Descreen(c.info, c.bytes.data()), 0);
      ASSERT_EQ(first_difference(c.bytes, want), "");  // padding and the byte past the band untouched as well
    }
}

TEST(Fading, EveryBandShapeEqualsTheFormula) {
  for (int level : {1, 2, 3})
    for (BandCase& c : shaped_bands(3, 20 + level, {0, 1, 2, 3, 9})) {  // the rows are worked alike
      SCOPED_TRACE(c.name + " level " + std::to_string(level));
      auto want = c.bytes;
      ref::fade(want.data(), c.info, level);
      ASSERT_EQ(CorrectFading(c.info, c.bytes.data(), level), 0);
      ASSERT_EQ(first_difference(c.bytes, want), "");
    }
}

// Each byte's result depends on the pixel's largest and smallest bytes and on
// itself: every pair of extremes, in every position, with middles at both ends
// and between.
TEST(Fading, EveryPairOfExtremesEqualsTheFormula) {
  // One long row: 256 * 257 / 2 = 32,896 pairs with three pixels each, 98,688 pixels in all.
  std::vector<BYTE> px;
  std::mt19937 rng(5);
  for (int hi = 0; hi < 256; ++hi)
    for (int lo = 0; lo <= hi; ++lo) {
      // The divisor is at least 1, even when hi equals lo. Those pairs produce greys, which must
      // come through unchanged.
      const int mid = lo + int(rng() % (hi - lo + 1));
      const int order = int(rng() % 6);
      const int p[6][3] = {{hi, mid, lo}, {hi, lo, mid}, {mid, hi, lo}, {mid, lo, hi}, {lo, hi, mid}, {lo, mid, hi}};
      px.insert(px.end(), {BYTE(p[order][0]), BYTE(p[order][1]), BYTE(p[order][2])});
      // These two pixels put the middle value at the bottom and at the top of the range.
      px.insert(px.end(), {BYTE(hi), BYTE(lo), BYTE(lo)});
      px.insert(px.end(), {BYTE(lo), BYTE(hi), BYTE(hi)});
    }
  const int w = int(px.size() / 3);
  for (int level : {1, 2, 3}) {
    SCOPED_TRACE(level);
    auto got = px, want = px;
    ref::fade(want.data(), colour_rows(1, w), level);
    ASSERT_EQ(CorrectFading(colour_rows(1, w), got.data(), level), 0);
    // Compares pixel by pixel so that a failure can print the input beside both results.
    for (int j = 0; j < w; ++j)
      ASSERT_TRUE(std::equal(&got[3 * j], &got[3 * j + 3], &want[3 * j]))
          << int(px[3 * j]) << " " << int(px[3 * j + 1]) << " " << int(px[3 * j + 2]) << " gave " << int(got[3 * j])
          << " " << int(got[3 * j + 1]) << " " << int(got[3 * j + 2]) << ", not " << int(want[3 * j]) << " "
          << int(want[3 * j + 1]) << " " << int(want[3 * j + 2]);
  }
}

// ---- bad descriptors ----

TEST(Checks, BadDescriptorsAnswerOneAndTouchNothing) {
  struct Case {
    const char* name;
    ImageInfo info;
  };
  // Together with a width or height this large, size arithmetic in 32 bits would overflow; the
  // check has to refuse it before using any offset.
  const int kBig = std::numeric_limits<int>::max();
  const Case cases[] = {
      {"negative height", {-1, 48, 16, 24, 0, 300}},
      {"negative width", {1, 48, -16, 24, 0, 300}},
      {"negative line", {1, -48, 16, 24, 0, 300}},
      {"rows shorter than the width", {1, 47, 16, 24, 0, 300}},
      {"width overflowing the row", {1, 48, kBig, 24, 0, 300}},
      {"height beyond any buffer", {kBig, 48, 16, 24, 0, 300}},
  };
  std::vector<BYTE> px(48, 77);
  const auto same = px;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dividing the line length by 3 carries the fault over: 47 becomes 15, still too short for 16
    // pixels.
    ImageInfo grey = c.info;  // the same fault in an 8-bit descriptor
    grey.iBitsPerPixel = 8;
    grey.iLineBytes = c.info.iLineBytes / 3;
    EXPECT_EQ(Change_BrightAndConsent(c.info, px.data(), 10, 0, 0, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(ChangeGamma(c.info, px.data(), 1.5f), 1);
    EXPECT_EQ(ColorCurse_Ajust(c.info, px.data(), 1, 0, 0, 0), 1);
    EXPECT_EQ(Descreen(c.info, px.data()), 1);
    EXPECT_EQ(CorrectFading(c.info, px.data(), 2), 1);
    // Copies the source's height and width but has a valid line of its own, since 16 pixels need 2
    // bytes. With a faulty line length the refusal must therefore come from the source.
    ImageInfo dst{grey.iHeight, 6, grey.iWidth, 1, 0, 300};
    EXPECT_EQ(ChangeThreshold(grey, px.data(), dst, px.data(), 128), 1);
    EXPECT_EQ(ChangeHalftone(grey, px.data(), dst, px.data(), 0), 1);
    EXPECT_EQ(px, same);
  }
  // Depths and gammas the curve effects refuse.
  ImageInfo sixteen{1, 32, 16, 16, 0, 300};
  // The 32-byte line fits 16 pixels of 16 bits, so the depth is the one thing wrong here.
  EXPECT_EQ(Change_BrightAndConsent(sixteen, px.data(), 10, 0, 0, 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(ColorCurse_Ajust(sixteen, px.data(), 1, 0, 0, 0), 1);
  EXPECT_EQ(ChangeGamma(sixteen, px.data(), 1.0f), 1);
  // NaN is listed because comparisons with it are false, so a test for g <= 0 alone would let it
  // through.
  for (float g : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()})
    EXPECT_EQ(ChangeGamma(colour_rows(1, 16), px.data(), g), 1) << g;
  EXPECT_EQ(ChangeGamma(colour_rows(1, 16), nullptr, 1.0f), 1);
  EXPECT_EQ(px, same);
}

// ---- threshold ----

std::vector<BYTE> random_band(int h, int stride, unsigned seed) {
  // A fixed seed makes the band the same in each run; the padding bytes are random as well.
  std::mt19937 rng(seed);
  std::vector<BYTE> v(size_t(h) * stride);
  for (auto& b : v) b = BYTE(rng());
  return v;
}

// Pixel 0 is the top bit of byte 0, so j = 10 is read from byte 1 shifted right by 5.
bool bit(const std::vector<BYTE>& v, int stride, int r, int j) { return (v[r * stride + j / 8] >> (7 - j % 8)) & 1; }

TEST(Threshold, BelowClearsAtOrAboveSets) {
  std::vector<BYTE> grey = {127, 128, 0, 255, 129, 126, 128, 1, 200, 127};
  // Run once over zeros and once over ones, because bits past the width must keep what the
  // destination held.
  std::vector<BYTE> dst(2, 0x00);
  ASSERT_EQ(ChangeThreshold(grey_row(10), grey.data(), ImageInfo{1, 2, 10, 1, 0, 300}, dst.data(), 128), 0);
  EXPECT_EQ(dst[0], 0b01011010);
  EXPECT_EQ(dst[1], 0b10000000);  // the six bits past the width kept their 0
  dst = {0xFF, 0xFF};
  ASSERT_EQ(ChangeThreshold(grey_row(10), grey.data(), ImageInfo{1, 2, 10, 1, 0, 300}, dst.data(), 128), 0);
  EXPECT_EQ(dst[1], 0b10111111);  // ... or their 1
}

TEST(Threshold, MatchesOpenCvInPlaceOnABand) {
  // A packed output row takes 38 bytes against 304 in the source. Writing in place works because
  // the output stays behind the source rows still to be read.
  const int h = 64, w = 301, stride = 304, out = (w + 7) / 8;
  auto px = random_band(h, stride, 3);
  cv::Mat src(h, w, CV_8UC1, px.data(), stride), expected;
  // src is a view of px, so the expected picture has to be made before the call overwrites those
  // bytes.
  cv::threshold(src, expected, 99, 255, cv::THRESH_BINARY);  // set where grey > 99, i.e. >= 100
  expected = expected.clone();
  ASSERT_EQ(ChangeThreshold(ImageInfo{h, stride, w, 8, 0, 300}, px.data(), ImageInfo{h, out, w, 1, 0, 300},
                            px.data(), 100),
            0);
  for (int r = 0; r < h; ++r)
    for (int j = 0; j < w; ++j) ASSERT_EQ(bit(px, out, r, j), expected.at<BYTE>(r, j) != 0) << r << "," << j;
}

TEST(Threshold, DepthsAndPointers) {
  std::vector<BYTE> a(16), b(16);
  const ImageInfo src = grey_row(16), dst{1, 2, 16, 1, 0, 300};
  ImageInfo dst8 = dst;
  dst8.iBitsPerPixel = 8;
  ImageInfo src24 = src;
  src24.iBitsPerPixel = 24;
  // The destination has to be 1 bit deep and the source 8; the next four checks each break one of
  // these or drop a pointer.
  EXPECT_EQ(ChangeThreshold(src, a.data(), dst8, b.data(), 1), 1);
  EXPECT_EQ(ChangeThreshold(src24, a.data(), dst, b.data(), 1), 1);
  EXPECT_EQ(ChangeThreshold(src, nullptr, dst, b.data(), 1), 1);
  EXPECT_EQ(ChangeThreshold(src, a.data(), dst, nullptr, 1), 1);
  // A destination with fewer rows or pixels than the source.
  EXPECT_EQ(ChangeThreshold(ImageInfo{2, 8, 8, 8, 0, 300}, a.data(), ImageInfo{1, 1, 8, 1, 0, 300}, b.data(), 1), 1);
  // Nine pixels still fit the 2-byte line, so it is the width that gets refused. The next line
  // keeps the width and shortens the line to 1 byte, which holds 8 of the 16 pixels.
  EXPECT_EQ(ChangeThreshold(src, a.data(), ImageInfo{1, 2, 9, 1, 0, 300}, b.data(), 1), 1);
  EXPECT_EQ(ChangeThreshold(src, a.data(), ImageInfo{1, 1, 16, 1, 0, 300}, b.data(), 1), 1);
}

// ---- halftone ----

class Halftone : public winp::testing::RootTest {
 protected:
  // Set bits of a uniform 128 x 128 band of grey g through the screen.
  int white_cells(int g, int dpi, int screen) {
    // The band has the size of the screen, so each threshold is met exactly once and the count of
    // set bits is the number of thresholds at or below g.
    std::vector<BYTE> px(128 * 128, BYTE(g));
    EXPECT_EQ(ChangeHalftone(ImageInfo{128, 128, 128, 8, 0, dpi}, px.data(), ImageInfo{128, 16, 128, 1, 0, dpi},
                             px.data(), screen),
              0);
    int n = 0;
    // The output is packed in place at the start of px, 128 pixels in 16 bytes per row.
    for (int r = 0; r < 128; ++r)
      for (int k = 0; k < 16; ++k) n += __builtin_popcount(px[r * 16 + k]);
    return n;
  }
};

// Raising the grey by one turns on just the cells whose threshold is that level, so the difference
// of two counts gives the level's cells. The promise adds up: 188 * 64 + 66 * 65 + 62 = 16,384.
TEST_F(Halftone, EveryLevelOccursAsOftenAsTheScreenPromises) {
  std::vector<int> cells(256);
  int previous = white_cells(0, 300, 0);
  EXPECT_EQ(previous, 0);  // no threshold is 0
  for (int g = 1; g < 256; ++g) {
    int now = white_cells(g, 300, 0);
    cells[g] = now - previous;
    previous = now;
  }
  EXPECT_EQ(previous, 128 * 128);
  int sixty_two = 0;
  for (int g = 1; g < 256; ++g) {
    if (cells[g] == 62)
      ++sixty_two;
    else
      EXPECT_TRUE(cells[g] == 64 || cells[g] == 65) << "level " << g << ": " << cells[g];
  }
  // Together with the total above, this pins the uneven share to a single level.
  EXPECT_EQ(sixty_two, 1);
}

TEST_F(Halftone, SecondScreenIsTheFirstCappedAt253) {
  // Below 253 the cap changes no comparison, so both screens give the same count.
  for (int g : {1, 100, 252})
    EXPECT_EQ(white_cells(g, 300, 1), white_cells(g, 300, 0)) << g;
  // The first screen still holds thresholds of 254 and 255, which grey 253 does not reach; capped
  // at 253, they are all met.
  EXPECT_LT(white_cells(253, 300, 0), 128 * 128);
  EXPECT_EQ(white_cells(253, 300, 1), 128 * 128);
  // Only the low byte of the flag chooses.
  EXPECT_EQ(white_cells(253, 300, 0x101), 128 * 128);
  // A flag of 2 selects the first screen: the low byte has to be 1 for the second, not merely
  // different from zero.
  EXPECT_LT(white_cells(253, 300, 2), 128 * 128);
}

TEST_F(Halftone, ToneCurveBelow300Dpi) {
  EXPECT_EQ(white_cells(38, 299, 0), 0);  // black up to 38
  EXPECT_EQ(white_cells(230, 299, 0), 128 * 128);
  int previous = 0;
  // The tone curve never falls, so a lighter grey may not give fewer white cells. Equal counts are
  // allowed, as neighbouring greys can share a tone.
  for (int g = 39; g <= 230; ++g) {
    int now = white_cells(g, 299, 0);
    EXPECT_GE(now, previous) << g;
    previous = now;
  }
  // The call is also expected to report the source's resolution in the debug output.
  EXPECT_NE(debug_output().find("ChangeHalftone(): st_SrcImg.iResolution = 299"), std::string::npos);
}

TEST_F(Halftone, BandsJoinAtTheirPageRow) {
  // 200 columns and 256 rows both exceed 128, so the screen has to repeat in both directions.
  const int w = 200, out = 25;
  auto page = random_band(256, w, 11);
  // The whole page in one call.
  auto whole = page;
  ASSERT_EQ(ChangeHalftone(ImageInfo{256, w, w, 8, 0, 300}, whole.data(), ImageInfo{256, out, w, 1, 0, 300},
                           whole.data(), 0),
            0);
  // In bands of 64 rows, each with its first row's place in the page; the
  // band at row 200 starts at screen row 72.
  for (int a = 0; a < 256; a += 64) {
    std::vector<BYTE> band(page.begin() + a * w, page.begin() + (a + 64) * w);
    ASSERT_EQ(ChangeHalftone(ImageInfo{64, w, w, 8, a, 300}, band.data(), ImageInfo{64, out, w, 1, a, 300},
                             band.data(), 0),
              0);
    // Row r of a band is row a + r of the page, and both must have the same bits.
    for (int r = 0; r < 64; ++r) ASSERT_EQ(std::memcmp(&band[r * out], &whole[(a + r) * out], out), 0) << a + r;
  }
  std::vector<BYTE> at200(page.begin() + 200 * w, page.begin() + 201 * w), at72(at200);
  ASSERT_EQ(ChangeHalftone(ImageInfo{1, w, w, 8, 200, 300}, at200.data(), ImageInfo{1, out, w, 1, 0, 300},
                           at200.data(), 0), 0);
  ASSERT_EQ(ChangeHalftone(ImageInfo{1, w, w, 8, 72, 300}, at72.data(), ImageInfo{1, out, w, 1, 0, 300},
                           at72.data(), 0), 0);
  EXPECT_EQ(std::memcmp(at200.data(), at72.data(), out), 0);
}

// A negative start line would give a negative row in the screen table, so the call must answer 1
// before it writes anything.
TEST_F(Halftone, NegativeStartLineIsRefused) {
  std::vector<BYTE> px(16, 100);
  const auto same = px;
  EXPECT_EQ(ChangeHalftone(ImageInfo{1, 16, 16, 8, -1, 300}, px.data(), ImageInfo{1, 2, 16, 1, 0, 300}, px.data(), 0),
            1);
  EXPECT_EQ(px, same);
}

}  // namespace
