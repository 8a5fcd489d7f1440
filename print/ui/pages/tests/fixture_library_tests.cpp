// The fixture libraries of the property pages: each picture has the colour of its id.
#include "fixture_picture.h"

#include <gtest/gtest.h>
#include <root_test.h>
#include <win/gdi.h>
#include <win/kernel.h>
#include <win/user.h>

#include <filesystem>
#include <vector>

namespace {

// Copies a prebuilt picture library into the staged System32 under the name given by the test,
// loads it with LoadLibraryW and looks at its resources. For bitmaps, the pixels are converted to
// COLORREFs so that the corner pixels can be compared with FixtureColour of the resource id. The
// tests own the module handles and bitmaps and free them on success. The colour function has a
// test of its own that needs no library, and the digit check relies on what that test proves.
class FixtureLibraries : public winp::testing::RootTest {
 protected:
  HMODULE load(const char* file, const char* as) {
    std::filesystem::copy_file(file, host(u"C:\\Windows\\System32") + "/" + as,
                               std::filesystem::copy_options::overwrite_existing);
    std::u16string path = u"C:\\Windows\\System32\\";
    for (const char* p = as; *p; ++p) path += char16_t(*p);
    return LoadLibraryW(path.c_str());
  }
  // The bitmap's pixels as colours, top row first.
  static std::vector<COLORREF> pixels(HBITMAP bitmap, int w, int h) {
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = w;
    // A negative height asks for rows from the top down; a positive one would make front() the
    // bottom left pixel.
    bmi.bmiHeader.biHeight = -h;
    bmi.bmiHeader.biPlanes = 1;
    // With 32 bits a pixel the rows need no padding, so w * h words hold the picture whether the
    // bitmap has 8 or 24 bits.
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    std::vector<uint32_t> bgra(size_t(w) * h);
    HDC dc = CreateCompatibleDC(nullptr);
    int lines = GetDIBits(dc, bitmap, 0, h, bgra.data(), &bmi, DIB_RGB_COLORS);
    DeleteDC(dc);
    std::vector<COLORREF> out;
    // A short read gives an empty vector, which the caller's size check turns into a failure.
    if (lines != h) return out;
    // The DIB word has red in the high byte, a COLORREF has it in the low one: 0x00112233 becomes
    // 0x00332211.
    for (uint32_t p : bgra) out.push_back(RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF));
    return out;
  }
};

TEST_F(FixtureLibraries, EachBitmapHasTheColourOfItsIdAndShowsDigits) {
  struct Case {
    const char* file;
    const char* as;
    WORD id;
  } cases[] = {
      {PAGES_BITMAP_DLL, "T7415ResBmp.dll", 902},   // 24 bits
      {PAGES_BITMAP_DLL, "T7415ResBmp.dll", 901},   // 8 bits
      {PAGES_ARABIC_DLL, "T7415arsa.dll", 1058},     // the right-to-left library carries them too
      {PAGES_ENGLISH_DLL, "T7415enus.dll", 115},     // a picture of every language library
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    HMODULE library = load(c.file, c.as);
    ASSERT_NE(library, nullptr);
    HBITMAP bitmap = LoadBitmapW(library, MAKEINTRESOURCEW(c.id));
    ASSERT_NE(bitmap, nullptr);
    BITMAP info{};
    ASSERT_NE(GetObjectW(bitmap, sizeof info, &info), 0);
    std::vector<COLORREF> px = pixels(bitmap, info.bmWidth, info.bmHeight);
    ASSERT_EQ(px.size(), size_t(info.bmWidth) * info.bmHeight);
    EXPECT_EQ(px.front(), FixtureColour(c.id));
    EXPECT_EQ(px.back(), FixtureColour(c.id));
    int black = 0;
    // Black can only come from the digits, because FixtureColour gives no black background.
    for (COLORREF p : px) black += p == RGB(0, 0, 0);
    EXPECT_GT(black, 0) << "the id's digits";
    DeleteObject(bitmap);
    FreeLibrary(library);
  }
}

TEST_F(FixtureLibraries, OnlyTheRightToLeftAndBitmapLibrariesCarryEveryPicture) {
  HMODULE english = load(PAGES_ENGLISH_DLL, "T7415enus.dll");
  ASSERT_NE(english, nullptr);
  EXPECT_EQ(LoadBitmapW(english, MAKEINTRESOURCEW(902)), nullptr);
  HMODULE bitmaps = load(PAGES_BITMAP_DLL, "T7415ResBmp.dll");
  ASSERT_NE(bitmaps, nullptr);
  EXPECT_NE(FindResourceW(bitmaps, MAKEINTRESOURCEW(1077), RT_GROUP_ICON), nullptr);
  FreeLibrary(bitmaps);
  FreeLibrary(english);
}

TEST(FixtureColours, NoPictureIsBlackOrWhiteAndNeighboursDiffer) {
  // The last round compares 6999 with 7000, so neighbours are covered past the loop's end.
  for (uint32_t id = 1; id < 7000; ++id) {
    const uint32_t c = FixtureColour(id);
    EXPECT_NE(c, 0u);
    EXPECT_NE(c, 0xFFFFFFu);
    EXPECT_NE(c, FixtureColour(id + 1)) << id;
  }
}

}  // namespace
