// The pure parts of the layout page, the advanced dialog and the device page: the preview
// tables, the zoomed drawing and the density by their pixels, the zoom text, the INF version
// and the web-site guard.
#include "../../core/tests/entry_test.h"
#include "advanced.h"
#include "device.h"
#include "layout.h"
#include "test_surface.h"

#include <gtest/gtest.h>
#include <win/gdi.h>
#include <win/user.h>

#include <fstream>
#include <set>

namespace {

using pages_test::Surface;

// Checks the helpers behind the pages with fixed inputs instead of an open dialog: bitmap numbers
// from settings, drawing into memory surfaces read back pixel by pixel, and text parsing. The
// layout tests start from Values, which sets three fields and leaves the rest at their defaults
// for the test to change. The DevicePage tests write INF files into the fixture's Windows folder,
// then ask for the driver version, so what a test has written so far decides the answer. The
// web-site test compares return values and then reads the log of opened addresses.
LayoutValues Values(int mu, int order = 0, int orientation = 1) {
  LayoutValues v;
  v.multiple_up = mu;
  v.page_order = order;
  v.orientation = orientation;
  return v;
}

// Each row pairs settings with the bitmap number they must give, where 0 means that there is no
// picture to draw. Bad values go two ways: an orientation outside the known ones falls back to
// portrait, while a page order, border or poster type outside its table gives 0.
TEST(LayoutPreview, TheQuotedEntriesAndTheIndexRules) {
  struct Case {
    const char* what;
    LayoutValues values;
    int bitmap;
  };
  LayoutValues poster = Values(1);
  poster.poster_print = 1;
  // The copies are taken while poster_type still has its default, so each variant below differs
  // from poster in a single field.
  LayoutValues poster2 = poster, poster3 = poster, poster_bad = poster, poster_land = poster;
  poster2.poster_type = 1;
  poster3.poster_type = 2;
  poster_bad.poster_type = 3;
  poster_land.orientation = 2;
  LayoutValues turned_one = Values(1);
  turned_one.rotate = 3;
  LayoutValues turned_land = Values(1, 0, 2);
  turned_land.rotate = 1;  // mixed 0 XOR landscape: turned
  LayoutValues bordered = Values(2);
  bordered.page_border = 1;
  LayoutValues odd_border = Values(2);
  odd_border.page_border = 7;
  LayoutValues mixed = Values(4, 2, 2);
  mixed.mixed_orient = 1;
  // Two rows spell out the index arithmetic instead of a plain number. The bordered one is 7000 +
  // 128 = 7128. The mixed one works from the inside out: 1 + 2 * 4 - 4 = 5, then 1 + 4 * 5 = 21,
  // then 7000 + 4 * 21 = 7084.
  const Case cases[] = {
      {"2 pages, first order", Values(2, 0), 847},
      {"2 pages, second order", Values(2, 1), 839},
      {"4 pages, order 0 counts as the first", Values(4, 0), 835},
      {"4 pages, order 2", Values(4, 2), 835},
      {"4 pages, order 3", Values(4, 3), 857},
      {"4 pages, order 4", Values(4, 4), 851},
      {"4 pages, order 5", Values(4, 5), 876},
      {"9 pages, order 2", Values(9, 2), 831},
      {"9 pages, order 3", Values(9, 3), 800},
      {"9 pages, order 4", Values(9, 4), 813},
      {"9 pages, order 5", Values(9, 5), 812},
      {"poster without turning", Values(22, 0), 860},
      {"one page portrait", Values(1), 888},
      {"one page landscape", Values(1, 0, 2), 886},
      {"a MultipleUp of 3 is one page", Values(3), 888},
      {"orientation 0 is portrait, not a negative index", Values(2, 0, 0), 847},
      {"orientation 7 is portrait", Values(4, 2, 7), 835},
      {"4 pages with order 1 gives order -1: nothing", Values(4, 1), 0},
      {"4 pages with order 6: nothing", Values(4, 6), 0},
      {"2 pages with order 4: nothing", Values(2, 4), 0},
      {"2 pages with order 2: no picture at that place", Values(2, 2), 0},
      {"poster with order 1: no picture at that place", Values(22, 1), 0},
      {"poster print, type 0", poster, 144},
      {"poster print, type 1", poster2, 148},
      {"poster print, type 2", poster3, 154},
      {"poster print, type 3 is outside the table", poster_bad, 0},
      {"poster print in landscape: from the table of 24", poster_land, 7312},
      {"turned one page draws nothing", turned_one, 0},
      {"turned landscape page draws nothing", turned_land, 0},
      {"2 pages with a border", bordered, 7000 + 4 * 4 * 8},
      {"a border of 7 has no place", odd_border, 0},
      {"mixed landscape 4 pages", mixed, 7000 + 4 * (1 + 4 * (1 + 2 * (0 + 2 * 2) - 4))},
  };
  for (const Case& c : cases) EXPECT_EQ(LayoutPreviewBitmap(c.values), c.bitmap) << c.what;
}

// Walks the valid settings and collects the numbers in a set, so two layouts sharing a picture by
// mistake would make the set too small. The loops make 48 combinations of 11 layouts, 528 calls,
// but only 176 different numbers are expected, because different pairs of rotate and mixed_orient
// can lead to the same picture.
TEST(LayoutPreview, EveryReachableLayoutHasItsOwnPicture) {
  std::set<int> seen;
  int reachable = 0;
  for (int o = 1; o <= 2; ++o)
    for (int border = 0; border <= 1; ++border)
      for (int rotate = 0; rotate <= 3; ++rotate)
        for (int mixed = 0; mixed <= 2; ++mixed)
          for (int mu : {2, 4, 9, 22}) {
            // The number of page orders that have a picture: two for 2 pages, one for 22, four for
            // 4 and 9. Together they are the 11 layouts per combination.
            const int orders = mu == 2 ? 2 : mu == 22 ? 1 : 4;
            for (int k = 0; k < orders; ++k) {
              // For 4 and 9 pages the orders run from 2 to 5. Starting at 0 would count the first
              // layout twice, since order 0 stands for order 2, and order 1 has no picture.
              LayoutValues v = Values(mu, mu == 4 || mu == 9 ? k + 2 : k, o);
              v.page_border = border;
              v.rotate = rotate;
              v.mixed_orient = mixed;
              const int id = LayoutPreviewBitmap(v);
              EXPECT_NE(id, 0) << mu << " " << k << " " << o << " " << border << " " << rotate << " " << mixed;
              seen.insert(id);
              ++reachable;
            }
          }
  // 16 combinations of orientation, turn, mixing and border, 11 layouts each.
  EXPECT_EQ(seen.size(), 16u * 11u);
  EXPECT_GT(reachable, 0);
}

// A picture of `w` x `h`: the left half red, the right half blue.
HBITMAP TwoColours(Surface& s) {
  // The split uses integer division, so a picture 3 pixels wide gets one red column and two blue
  // ones.
  for (int y = 0; y < s.h; ++y)
    for (int x = 0; x < s.w; ++x) s.bits[y * s.w + x] = x < s.w / 2 ? 0xFF0000 : 0x0000FF;
  // GDI lets a bitmap be selected into only one device context at a time, so it must leave this
  // surface's before the drawing code can select it into another.
  s.unselect();
  return s.bmp;
}

// The 40 x 20 picture at (5, 5) covers x 5 to 44 and y 5 to 24, which is where the frame must run.
// At 50 percent the image shrinks to x 5 to 24 and y 5 to 14, with red ending at x 14. The samples
// keep clear of these borders, so rounding in the stretch cannot upset them.
TEST(LayoutZoom, HalfSizeInTheTopLeftInsideAFrameOfTheFullSize) {
  Surface picture(40, 20);
  HBITMAP bitmap = TwoColours(picture);
  Surface screen(60, 40);
  screen.fill(0x808080);
  DrawZoomedBitmap(screen.dc, 5, 5, bitmap, 50);
  // The frame of the full picture.
  for (int x = 5; x < 45; ++x) {
    EXPECT_EQ(screen.at(x, 5), 0u) << x;
    EXPECT_EQ(screen.at(x, 24), 0u) << x;
  }
  for (int y = 5; y < 25; ++y) {
    EXPECT_EQ(screen.at(5, y), 0u) << y;
    EXPECT_EQ(screen.at(44, y), 0u) << y;
  }
  // Half size: red then blue in the top-left 20 x 10, white beyond.
  EXPECT_EQ(screen.at(5 + 5, 5 + 6), 0xFF0000u);
  EXPECT_EQ(screen.at(5 + 15, 5 + 6), 0x0000FFu);
  EXPECT_EQ(screen.at(5 + 25, 5 + 6), 0xFFFFFFu);
  EXPECT_EQ(screen.at(5 + 10, 5 + 14), 0xFFFFFFu);
  // Outside the picture nothing changed.
  EXPECT_EQ(screen.at(2, 2), 0x808080u);
  EXPECT_EQ(screen.at(50, 30), 0x808080u);
}

TEST(LayoutZoom, OneToOneAtHundredEnlargedCutAboveAndNothingAtZero) {
  Surface picture(40, 20);
  HBITMAP bitmap = TwoColours(picture);
  Surface screen(60, 40);
  screen.fill(0x808080);
  DrawZoomedBitmap(screen.dc, 5, 5, bitmap, 100);
  EXPECT_EQ(screen.at(5, 5), 0xFF0000u);  // no frame, no white edge at 100
  EXPECT_EQ(screen.at(44, 24), 0x0000FFu);
  EXPECT_EQ(screen.at(45, 25), 0x808080u);

  screen.fill(0x808080);
  // At 200 percent the red half alone is 40 pixels wide and fills the whole area. The sample 30
  // pixels in tells the zooms apart: it would be blue at 100 percent and is red here.
  DrawZoomedBitmap(screen.dc, 5, 5, bitmap, 200);
  // Twice the size, cut at the picture's own: only the red half shows inside the frame.
  EXPECT_EQ(screen.at(5, 5), 0u);
  EXPECT_EQ(screen.at(5 + 30, 5 + 15), 0xFF0000u);
  EXPECT_EQ(screen.at(45, 25), 0x808080u);

  screen.fill(0x808080);
  DrawZoomedBitmap(screen.dc, 5, 5, bitmap, 0);
  // ASSERT stops at the first changed pixel, where EXPECT could report up to 2400 of them.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 60; ++x) ASSERT_EQ(screen.at(x, y), 0x808080u);
}

// Extremes of the size arithmetic: 25 percent of 3 pixels is less than one pixel, and 65535
// percent is over 1900. Heights 1 and 2 leave no room between the top and bottom frame lines. In
// each case the corner must still be framed and a pixel beyond the picture untouched.
TEST(LayoutZoom, TinyPicturesAndHugeZoomsStayInside) {
  for (int h : {1, 2, 4}) {
    Surface picture(3, h);
    HBITMAP bitmap = TwoColours(picture);
    for (unsigned zoom : {25u, 400u, 65535u}) {
      Surface screen(10, 10);
      screen.fill(0x808080);
      DrawZoomedBitmap(screen.dc, 1, 1, bitmap, zoom);
      EXPECT_EQ(screen.at(1, 1), 0u) << h << " " << zoom;
      EXPECT_EQ(screen.at(5, 5 + h), 0x808080u) << h << " " << zoom;
    }
  }
}

// Leading blanks are skipped and parsing stops at the first character that is no digit, but at
// least one digit is needed and a minus sign is refused. Values above 4294967295 do not wrap round
// to a small zoom: the 23-digit text gives 4294967296, one past the 32-bit range.
TEST(LayoutZoom, ZoomTextThroughItsEightBitCopy) {
  struct Case {
    const char16_t* text;
    bool ok;
    long long value;
  } cases[] = {
      {u"150", true, 150},
      {u"  75", true, 75},
      {u"12abc", true, 12},
      {u"", false, 0},
      {u"abc", false, 0},
      {u"-5", false, 0},
      {u"4294967295", true, 4294967295LL},
      {u"99999999999999999999999", true, 4294967296LL},
  };
  for (const Case& c : cases) {
    long long v = -1;
    // The text is narrowed character by character just for the failure message, which is enough
    // because the cases are plain ASCII.
    EXPECT_EQ(ParseZoomText(c.text, &v), c.ok) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  // Far longer than a zoom anyone would type: it must still parse, and as a value too large for 32
  // bits.
  std::u16string very_long(1000, u'7');
  long long v = 0;
  EXPECT_TRUE(ParseZoomText(very_long.c_str(), &v));
  EXPECT_GT(v, 0xFFFFFFFFLL);
}

TEST(AdvancedPreview, EightBitmapsByTheirChecks) {
  // Indexed in the order of the arguments. With all three at 0 the number is 888, the same picture
  // the layout page shows for one portrait page.
  const int expected[2][2][2] = {{{888, 5012}, {5010, 5016}}, {{5009, 5014}, {5013, 5018}}};
  for (int n = 0; n < 2; ++n)
    for (int t = 0; t < 2; ++t)
      for (int m = 0; m < 2; ++m) EXPECT_EQ(AdvancedPreviewBitmap(n, t, m), expected[n][t][m]);
}

TEST(AdvancedPreview, DensityLightensOrDarkensTheInnerNonWhitePixels) {
  const int w = 10, h = 10, stride = 32;  // 30 bytes of pixels padded to 32
  auto image = [&] {
    // Each call builds a new buffer, so the three densities start from equal pixels and image()
    // can later serve as the unchanged reference.
    std::vector<BYTE> bits(stride * h, 0x80);
    // One white pixel inside stays.
    BYTE* white = &bits[5 * stride + 4 * 3];
    white[0] = white[1] = white[2] = 0xFF;
    return bits;
  };
  std::vector<BYTE> light = image(), dark = image(), same = image();
  // Density 0 adds 120 to a byte, 2 takes 40 away and 1 changes nothing. From 0x80, which is 128,
  // that gives 248 and 88.
  ApplyDensity(light.data(), w, h, stride, 0);
  ApplyDensity(dark.data(), w, h, stride, 2);
  ApplyDensity(same.data(), w, h, stride, 1);
  EXPECT_EQ(same, image());
  // Reads only the first of a pixel's three bytes. Its offset in the row decides the edge cases: x
  // = 3 starts at byte 9 and x = 8 at byte 24, both within 7 to 25, while x = 2 and x = 9 fall
  // outside.
  auto px = [&](const std::vector<BYTE>& b, int x, int y) { return b[y * stride + x * 3]; };
  // Rows 3 to h-3 and pixels whose byte offset lies in 7..stride-7 change.
  EXPECT_EQ(px(light, 3, 3), 0x80 + 120 > 255 ? 255 : 0x80 + 120);
  EXPECT_EQ(px(dark, 3, 3), 0x80 - 40);
  EXPECT_EQ(px(dark, 8, 7), 0x80 - 40);
  EXPECT_EQ(px(dark, 2, 5), 0x80);  // byte offset 6: outside
  EXPECT_EQ(px(dark, 9, 5), 0x80);  // byte offset 27 of a 32-byte row: outside
  EXPECT_EQ(px(dark, 5, 2), 0x80);  // row 2
  EXPECT_EQ(px(dark, 5, 8), 0x80);  // row h-2
  EXPECT_EQ(px(dark, 4, 5), 0xFF);  // white stays
  EXPECT_EQ(px(light, 4, 5), 0xFF);
  // A light pixel saturates at 255, a dark one at 0.
  std::vector<BYTE> bright(stride * h, 0xF0), black(stride * h, 0x10);
  // 240 + 120 = 360 must stop at 255 and 16 - 40 = -24 at 0; plain byte arithmetic would wrap to
  // 104 and 232.
  ApplyDensity(bright.data(), w, h, stride, 0);
  ApplyDensity(black.data(), w, h, stride, 2);
  EXPECT_EQ(bright[4 * stride + 12], 0xFF);
  EXPECT_EQ(black[4 * stride + 12], 0);
}

class DevicePage : public EntryTest {
 protected:
  // Creates the folder on first use, so a test that has not called this yet runs without one.
  // Writing the same name again replaces that file, while the others stay for later calls.
  void inf(const char* name, const std::string& text) {
    std::filesystem::create_directories(host(u"C:\\Windows\\inf"));
    write_file(host(u"C:\\Windows\\inf") + "/" + name, text);
  }
  std::u16string version() {
    WCHAR out[DRIVER_VERSION_CHARS];
    // Filled with a non-zero pattern so that an empty result proves the function wrote a
    // terminator itself, even when it found no version.
    std::memset(out, 0x55, sizeof out);
    GetDriverVersionFromInf(out, kDriverName);
    return out;
  }
};

// The section that makes an INF count as the driver's: the printer name as key with a value after
// it. Tests append it after a [Version] section.
const std::string kOurs = "[TESSARO]\nTESSARO T7415 Series=T7415.ppd\n";

TEST_F(DevicePage, VersionFromTheFirstInfThatNamesTheDriver) {
  EXPECT_EQ(version(), u"");  // no folder
  inf("oem0.inf", "[Version]\nDriverVer=01/01/2020,9.9.9.9\n[TESSARO]\nOther Printer=x\n");
  inf("oem1.inf", "[Version]\nDriverVer=05/07/2024,1.2.3.4\n" + kOurs);
  inf("oem2.inf", "[Version]\nDriverVer=05/07/2025,5.6.7.8\n" + kOurs);
  inf("other.inf", "[Version]\nDriverVer=05/07/2023,0.0.0.1\n" + kOurs);
  EXPECT_EQ(version(), u"1.2.3.4");
}

TEST_F(DevicePage, EmptyValueOrNoCommaOrTooLong) {
  inf("oem1.inf", "[Version]\nDriverVer=05/07/2024,1.0\n[TESSARO]\nTESSARO T7415 Series=\n");
  EXPECT_EQ(version(), u"");  // an empty value does not name the driver
  inf("oem2.inf", "[Version]\nDriverVer=1.2.3.4\n" + kOurs);
  EXPECT_EQ(version(), u"");  // no comma, no version
  // Replaces the previous oem2.inf. The 300 digits are cut to 127 characters plus the terminator
  // instead of running past the caller's buffer.
  inf("oem2.inf", "[Version]\nDriverVer=d," + std::string(300, '7') + "\n" + kOurs);
  EXPECT_EQ(version(), std::u16string(127, u'7'));
}

TEST_F(DevicePage, AnOverlongPathIsSkipped) {
  // A name that makes folder + name longer than a path may be: skipped, the next one read.
  std::string long_name = "oem" + std::string(240, 'a') + ".inf";
  // The name has 247 characters; with the 15 of the folder and its backslash that makes 262, over
  // the Windows limit of 260. Reading it anyway would give 6.6.6.6.
  inf(long_name.c_str(), "[Version]\nDriverVer=x,6.6.6.6\n" + kOurs);
  inf("oemz.inf", "[Version]\nDriverVer=x,2.0\n" + kOurs);
  EXPECT_EQ(version(), u"2.0");
}

// The scheme is matched without regard to case and something must follow it. Spaces and non-ASCII
// characters are refused, as are local paths, other schemes and bare program names.
TEST_F(DevicePage, OnlyWebAddressesAreOpened) {
  struct Case {
    const char16_t* address;
    bool opened;
  } cases[] = {
      {u"https://www.tessaro.example/support", true},
      {u"HTTP://example.test/", true},
      {u"http://", false},
      {u"C:\\Windows\\notepad.exe", false},
      {u"file:///etc/passwd", false},
      {u"calc", false},
      {u"https://example.test/a b", false},
      {u"https://ex\u00e4mple.test/", false},
      {u"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(OpenWebSite(nullptr, c.address), c.opened);
  std::ifstream log(root() + "/shell/opened.log");
  // The extra parentheses around the first iterator keep C++ from reading this line as a function
  // declaration.
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("https://www.tessaro.example/support"), std::string::npos) << all;
  EXPECT_NE(all.find("HTTP://example.test/"), std::string::npos) << all;
  // A false return alone would not show that nothing was started, so the log must also lack the
  // refused entries.
  EXPECT_EQ(all.find("notepad"), std::string::npos) << all;
  EXPECT_EQ(all.find("calc"), std::string::npos) << all;
}

}  // namespace
