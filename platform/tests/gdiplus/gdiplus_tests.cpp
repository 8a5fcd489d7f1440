// Images loaded from BMP and JPEG and saved as PNG, checked with pngcheck,
// libpng's own decoder and a chunk walker of the test's.
#include <gtest/gtest.h>
#include <png.h>
#include <win/gdiplus.h>
#include <win/kernel.h>
#include <winp/base.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "root_test.h"

namespace {

using Bytes = std::string;

// BMP fields are little-endian, so the low byte goes first.
void put16(Bytes& b, uint16_t v) { b.append({char(v & 0xFF), char(v >> 8)}); }
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(char((v >> (8 * i)) & 0xFF));
}

// A BMP of `bits` (1, 8, 24) whose pixel (x, y) (y from the top) is pixel(x, y):
// an index for 1 and 8 bits, 0xRRGGBB for 24.
Bytes make_bmp(int bits, int w, int h, int32_t xppm, int32_t yppm, bool top_down, uint32_t (*pixel)(int, int),
               int palette_size = -1, uint32_t compression = 0) {
  // Rows are padded to 4 bytes: five pixels of 24 bits make 120 bits, (120 + 31) / 32 * 4 is 16
  // bytes for 15 of colour.
  const int stride = (w * bits + 31) / 32 * 4;
  // A palette size of -1 means a full table of 2 or 256 colours; 24-bit pictures have none.
  const int colors = bits <= 8 ? (palette_size < 0 ? 1 << bits : palette_size) : 0;
  Bytes info;
  put32(info, 40);
  put32(info, static_cast<uint32_t>(w));
  // A negative height marks rows stored from the top.
  put32(info, static_cast<uint32_t>(top_down ? -h : h));
  put16(info, 1);
  put16(info, static_cast<uint16_t>(bits));
  put32(info, compression);
  put32(info, static_cast<uint32_t>(stride * h));
  put32(info, static_cast<uint32_t>(xppm));
  put32(info, static_cast<uint32_t>(yppm));
  // Zero colours in this field stands for the full table of the bit depth.
  put32(info, palette_size < 0 ? 0 : static_cast<uint32_t>(palette_size));
  put32(info, 0);
  for (int i = 0; i < colors; ++i) {  // index i is (i, 255 - i, i / 2) as RGB
    // Entries are stored blue, green, red and a spare byte, so index 10 is written as 5, 245, 10,
    // 0.
    info.push_back(char(i / 2));
    info.push_back(char(255 - i));
    info.push_back(char(i));
    info.push_back(0);
  }
  Bytes px(static_cast<size_t>(stride) * h, '\0');
  for (int y = 0; y < h; ++y) {
    // In a bottom-up picture of three rows, row 0 is written to the last place, 3 - 1 - 0 = 2.
    char* row = &px[static_cast<size_t>(stride) * (top_down ? y : h - 1 - y)];
    for (int x = 0; x < w; ++x) {
      uint32_t v = pixel(x, y);
      if (bits == 24) {
        row[3 * x] = char(v & 0xFF);
        row[3 * x + 1] = char((v >> 8) & 0xFF);
        row[3 * x + 2] = char((v >> 16) & 0xFF);
      } else if (bits == 8) {
        row[x] = char(v);
      } else if (v) {
        // The leftmost pixel is the highest bit of its byte: x = 9 sets 0x40 in the second byte.
        row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
      }
    }
  }
  Bytes f = "BM";
  // The file header takes 14 bytes, counted in both the file size here and the offset of the
  // pixels below.
  put32(f, static_cast<uint32_t>(14 + info.size() + px.size()));
  put32(f, 0);
  // The pixels start after both headers and the palette: at 54 for 24 bits, at 54 + 16 * 4 = 118
  // with a palette of 16.
  put32(f, static_cast<uint32_t>(14 + info.size()));
  return f + info + px;
}

// The channels follow x and y differently, so swapped axes or colours show up: (2, 1) is 0x503C1E.
// For the decoded comparisons x stays at 5 or below and y at 3 or below, so each term fits its
// byte.
uint32_t rgb_pattern(int x, int y) { return static_cast<uint32_t>((x * 40) << 16 | (y * 60) << 8 | (x + y) * 10); }
// The result stays within 0 to 255: (3, 2) gives 21 + 26 = 47.
uint32_t index_pattern(int x, int y) { return static_cast<uint32_t>((x * 7 + y * 13) % 256); }
uint32_t bit_pattern(int x, int y) { return static_cast<uint32_t>((x + y) % 3 == 0); }

struct Chunk {
  std::string type;
  size_t offset;  // of the length field
  std::string data;
  // Whether the CRC stored in the file equals the one computed from the type and data.
  bool crc_ok;
};

// Splits a PNG into its chunks in file order. A wrong signature gives an empty list, and a chunk
// cut off by the end of the data ends the walk without being listed.
std::vector<Chunk> chunks(const Bytes& png) {
  std::vector<Chunk> out;
  if (png.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0) return out;
  size_t at = 8;
  // Twelve bytes are the least a chunk takes: length, type and CRC, four each.
  while (at + 12 <= png.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(png.data() + at);
    uint32_t len = uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    if (at + 12 + len > png.size()) break;
    // The CRC covers the type and the data but not the length, so it starts 4 bytes in and runs
    // for len + 4.
    uint32_t crc = static_cast<uint32_t>(crc32(0, p + 4, len + 4));
    const uint8_t* c = p + 8 + len;
    uint32_t stored = uint32_t(c[0]) << 24 | c[1] << 16 | c[2] << 8 | c[3];
    out.push_back({png.substr(at + 4, 4), at, png.substr(at + 8, len), crc == stored});
    at += 12 + len;
  }
  return out;
}

// Reads a big-endian number; the four bytes from `at` must exist, so callers check the size of the
// data or rely on the chunk type.
uint32_t be32(const std::string& s, size_t at) {
  auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// libpng's decoder, to RGB.
bool decode_rgb(const Bytes& png, std::vector<uint8_t>& rgb, uint32_t& w, uint32_t& h) {
  png_image img{};
  // libpng refuses the structure unless the version is set and the rest is zero before reading
  // begins.
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return false;
  // The format is chosen once the header has been read and before the size is computed, because
  // PNG_IMAGE_SIZE depends on it.
  img.format = PNG_FORMAT_RGB;
  rgb.resize(PNG_IMAGE_SIZE(img));
  w = img.width;
  h = img.height;
  bool ok = png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr);
  png_image_free(&img);
  return ok;
}

class GdiplusTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // Version 1 of the interface, with no debug callback.
    GdiplusStartupInput in{1, nullptr, FALSE, FALSE};
    ASSERT_EQ(GdiplusStartup(&token_, &in, nullptr), Ok);
  }
  void TearDown() override {
    // The library is shut down while the test root still exists.
    GdiplusShutdown(token_);
    RootTest::TearDown();
  }

  static CLSID png_clsid() {
    UINT count = 0, size = 0;
    EXPECT_EQ(GdipGetImageEncodersSize(&count, &size), Ok);
    // The size covers the strings behind the records as well, so it is used as it comes and not
    // worked out from the count.
    std::vector<uint8_t> buf(size);
    auto* info = reinterpret_cast<ImageCodecInfo*>(buf.data());
    EXPECT_EQ(GdipGetImageEncoders(count, size, info), Ok);
    for (UINT i = 0; i < count; ++i)
      if (winp::u16(info[i].MimeType) == u"image/png") return info[i].Clsid;
    ADD_FAILURE() << "no PNG encoder";
    // The failure is recorded and the caller goes on with an empty id, which then fails the save.
    return CLSID{};
  }

  // Loads `src` and saves it as PNG under `dst`; returns the PNG's bytes.
  Bytes convert(const char16_t* src, const char16_t* dst) {
    GpImage* img = nullptr;
    EXPECT_EQ(GdipLoadImageFromFile(src, &img), Ok);
    // The failed load is already recorded above; with no image there is nothing to save or dispose
    // of.
    if (!img) return {};
    CLSID clsid = png_clsid();
    EXPECT_EQ(GdipSaveImageToFile(img, dst, &clsid, nullptr), Ok);
    EXPECT_EQ(GdipDisposeImage(img), Ok);
    // Reads the file after the image is disposed of. No file gives empty bytes, which the tests
    // see as a missing picture.
    return exists(host(dst)) ? read_file(host(dst)) : Bytes();
  }

  void expect_pngcheck(const char16_t* win) {
    // The output is thrown away and the exit status alone decides.
    std::string cmd = "pngcheck -q '" + host(win) + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "pngcheck rejects " << host(win);
  }

  // Chunk order IHDR, pHYs, [PLTE], IDAT..., IEND, every CRC right; the pHYs values.
  void expect_layout(const Bytes& png, bool palette, uint32_t xppm, uint32_t yppm) {
    // A fatal check in here leaves this helper but not the calling test, so callers check again
    // what they go on to index.
    std::vector<Chunk> cs = chunks(png);
    ASSERT_GE(cs.size(), 4u);
    for (const Chunk& c : cs) EXPECT_TRUE(c.crc_ok) << c.type;
    EXPECT_EQ(cs[0].type, "IHDR");
    EXPECT_EQ(cs[1].type, "pHYs");
    // The signature takes 8 bytes and IHDR 12 + 13, so the next chunk starts at 33.
    EXPECT_EQ(cs[1].offset, 33u) << "pHYs right after IHDR";
    // Two densities of four bytes each and one byte for the unit.
    ASSERT_EQ(cs[1].data.size(), 9u);
    EXPECT_EQ(be32(cs[1].data, 0), xppm);
    EXPECT_EQ(be32(cs[1].data, 4), yppm);
    EXPECT_EQ(cs[1].data[8], 1) << "unit: metre";
    size_t next = 2;
    if (palette) {
      EXPECT_EQ(cs[next++].type, "PLTE");
    }
    EXPECT_EQ(cs[next].type, "IDAT");
    EXPECT_EQ(cs.back().type, "IEND");
    // Counts the whole list, since a second pHYs later on would pass the checks of the first
    // places.
    int phys = 0;
    for (const Chunk& c : cs) phys += c.type == "pHYs";
    EXPECT_EQ(phys, 1);
  }

  ULONG_PTR token_ = 0;
};

struct BmpCase {
  const char* name;
  int bits, w, h;
  int32_t xppm, yppm;
  bool top_down;
  uint32_t (*pixel)(int, int);
  int palette_size;
  // The densities expected in pHYs, in pixels per metre.
  uint32_t want_x, want_y;
  // The bit depth and colour type expected in IHDR; in the PNG standard 0 is grey, 2 is RGB and 3
  // is palette.
  uint8_t ihdr_depth, ihdr_type;
};

// Makes googletest print the name of a failing case instead of its raw bytes.
void PrintTo(const BmpCase& c, std::ostream* os) { *os << c.name; }

class BmpToPng : public GdiplusTest, public ::testing::WithParamInterface<BmpCase> {};

TEST_P(BmpToPng, KeepsPixelsAndDensity) {
  const BmpCase& c = GetParam();
  write_file(host(u"C:\\in.bmp"), make_bmp(c.bits, c.w, c.h, c.xppm, c.yppm, c.top_down, c.pixel, c.palette_size));
  Bytes png = convert(u"C:\\in.bmp", u"C:\\out.png");
  ASSERT_FALSE(png.empty());
  expect_pngcheck(u"C:\\out.png");
  expect_layout(png, c.bits <= 8, c.want_x, c.want_y);
  std::vector<Chunk> cs = chunks(png);
  // IHDR holds the width at 0, the height at 4, the bit depth at 8 and the colour type at 9.
  EXPECT_EQ(be32(cs[0].data, 0), static_cast<uint32_t>(c.w));
  EXPECT_EQ(be32(cs[0].data, 4), static_cast<uint32_t>(c.h));
  EXPECT_EQ(static_cast<uint8_t>(cs[0].data[8]), c.ihdr_depth);
  EXPECT_EQ(static_cast<uint8_t>(cs[0].data[9]), c.ihdr_type);

  std::vector<uint8_t> rgb;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(decode_rgb(png, rgb, w, h));
  ASSERT_EQ(w, static_cast<uint32_t>(c.w));
  ASSERT_EQ(h, static_cast<uint32_t>(c.h));
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x) {
      uint32_t v = c.pixel(x, y), want;
      if (c.bits == 24) {
        want = v;
      } else if (c.palette_size >= 0 && static_cast<int>(v) >= c.palette_size) {
        want = 0;  // past a short palette: black
      } else {
        // The palette of make_bmp() worked out again: index 47 is red 47, green 208 and blue 23.
        want = v << 16 | (255 - v) << 8 | v / 2;
      }
      const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      ASSERT_EQ(uint32_t(p[0]) << 16 | p[1] << 8 | p[2], want) << "pixel " << x << "," << y;
    }
}

// A BMP without a density counts as 96 dpi: 96 / 0.0254 is 3779.5, rounded to 3780. The other
// cases pass their densities through unchanged, and the one-bit picture keeps a depth of 1.
INSTANTIATE_TEST_SUITE_P(
    Bmp, BmpToPng,
    ::testing::Values(
        BmpCase{"rgb_bottom_up_300dpi", 24, 5, 3, 11811, 11811, false, rgb_pattern, -1, 11811, 11811, 8, 2},
        BmpCase{"rgb_top_down", 24, 6, 4, 2835, 5670, true, rgb_pattern, -1, 2835, 5670, 8, 2},
        BmpCase{"palette_of_256", 8, 17, 9, 3000, 2000, false, index_pattern, -1, 3000, 2000, 8, 3},
        BmpCase{"short_palette", 8, 11, 5, 3937, 3937, true, index_pattern, 16, 3937, 3937, 8, 3},
        BmpCase{"one_bit_without_density", 1, 13, 7, 0, 0, false, bit_pattern, -1, 3780, 3780, 1, 3}),
    [](const ::testing::TestParamInfo<BmpCase>& i) { return std::string(i.param.name); });

// A JPEG made by cjpeg from a PPM or PGM, its JFIF density set afterwards.
Bytes make_jpeg(const std::string& dir, bool grey, int w, int h, uint8_t unit, uint16_t xd, uint16_t yd) {
  // The source format settles the kind of JPEG: a PGM gives a grey one and a PPM a colour one.
  std::string src = dir + (grey ? "/src.pgm" : "/src.ppm");
  FILE* f = std::fopen(src.c_str(), "wb");
  std::fprintf(f, "%s\n%d %d\n255\n", grey ? "P5" : "P6", w, h);
  // One flat colour, grey 200 or RGB (220, 40, 40), so that compression hardly changes it.
  for (int i = 0; i < w * h * (grey ? 1 : 3); ++i) std::fputc(grey ? 200 : (i % 3 == 0 ? 220 : 40), f);
  std::fclose(f);
  std::string out = dir + "/src.jpg";
  std::string cmd = "cjpeg -quality 95 -outfile '" + out + "' '" + src + "'";
  // Without a working cjpeg the result is empty, which the density test reports before it goes on.
  if (std::system(cmd.c_str()) != 0) return {};
  Bytes j;
  if (FILE* in = std::fopen(out.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) j.append(buf, n);
    std::fclose(in);
  }
  // APP0 JFIF right after SOI: units at 13, densities at 14 and 16 (big-endian).
  if (j.size() < 20 || j.compare(6, 5, std::string("JFIF\0", 5)) != 0) return {};
  j[13] = char(unit);
  j[14] = char(xd >> 8);
  j[15] = char(xd & 0xFF);
  j[16] = char(yd >> 8);
  j[17] = char(yd & 0xFF);
  return j;
}

TEST_F(GdiplusTest, JpegDensityBecomesPhys) {
  struct {
    bool grey;
    uint8_t unit;
    uint16_t xd, yd;
    // Pixels per metre: 200 per inch / 0.0254 is 7874 and 118 per cm * 100 is 11800. Unit 0 gives
    // just a ratio, so 96 dpi is expected, 3780.
    uint32_t want_x, want_y;
    uint8_t ihdr_type;
  } cases[] = {
      {true, 1, 200, 300, 7874, 11811, 0},  // per inch
      {false, 2, 118, 59, 11800, 5900, 2},  // per cm
      {false, 0, 1, 1, 3780, 3780, 2},      // aspect only: 96 dpi
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "grey " << c.grey << " unit " << int(c.unit));
    Bytes j = make_jpeg(root(), c.grey, 24, 16, c.unit, c.xd, c.yd);
    ASSERT_FALSE(j.empty());
    // The patched bytes go to a new file, because src.jpg in the root still has the density cjpeg
    // wrote.
    write_file(host(u"C:\\in.jpg"), j);
    Bytes png = convert(u"C:\\in.jpg", u"C:\\out.png");
    expect_pngcheck(u"C:\\out.png");
    expect_layout(png, false, c.want_x, c.want_y);
    std::vector<Chunk> cs = chunks(png);
    ASSERT_FALSE(cs.empty());
    EXPECT_EQ(static_cast<uint8_t>(cs[0].data[9]), c.ihdr_type);
    std::vector<uint8_t> rgb;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(decode_rgb(png, rgb, w, h));
    EXPECT_EQ(w, 24u);
    EXPECT_EQ(h, 16u);
    // A flat picture survives the lossy round trip within a few levels.
    const int want_r = c.grey ? 200 : 220, want_g = c.grey ? 200 : 40;
    // The first pixel stands for the whole picture, which is flat.
    EXPECT_NEAR(rgb[0], want_r, 6);
    EXPECT_NEAR(rgb[1], want_g, 6);
  }
}

TEST_F(GdiplusTest, SavesOverTheFileItWasLoadedFrom) {
  // The file holds a BMP under a .png name, so it loads only if the format is taken from the
  // content. convert() then saves while the image is still open.
  write_file(host(u"C:\\scans\\page.png"), make_bmp(24, 4, 4, 11811, 11811, false, rgb_pattern));
  Bytes png = convert(u"C:\\scans\\page.png", u"C:\\scans\\page.png");
  expect_layout(png, false, 11811, 11811);
  expect_pngcheck(u"C:\\scans\\page.png");
  // Nothing of the temporary name is left beside it.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(host(u"C:\\scans"))) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(GdiplusTest, RefusesWhatItCannotRead) {
  struct {
    const char* name;
    // Offsets 28 and 18 are the bit count and the width in the BMP headers, so the patches make a
    // 4-bit picture and one 65536 pixels wide. The 40 by 40 picture should have 54 + 40 * 120 =
    // 4854 bytes and is cut at 2000.
    Bytes bytes;
    GpStatus want;
  } cases[] = {
      {"garbage", "not an image at all", UnknownImageFormat},
      {"four_bits", make_bmp(8, 4, 4, 0, 0, false, index_pattern).replace(28, 1, 1, '\x04'), UnknownImageFormat},
      {"run_length", make_bmp(8, 4, 4, 0, 0, false, index_pattern, -1, 1), UnknownImageFormat},
      {"truncated_rows", make_bmp(24, 40, 40, 0, 0, false, rgb_pattern).substr(0, 2000), UnknownImageFormat},
      {"zero_width", make_bmp(24, 0, 4, 0, 0, false, rgb_pattern), UnknownImageFormat},
      {"huge", make_bmp(24, 1, 1, 0, 0, false, rgb_pattern).replace(18, 4, "\x00\x00\x01\x00", 4), OutOfMemory},
      {"truncated_jpeg", make_jpeg(root(), false, 16, 16, 1, 72, 72).substr(0, 100), UnknownImageFormat},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(host(u"C:\\bad.img"), c.bytes);
    // Starts as a non-null marker, so that the check for null shows that a failed load clears the
    // pointer.
    GpImage* img = reinterpret_cast<GpImage*>(1);
    EXPECT_EQ(GdipLoadImageFromFile(u"C:\\bad.img", &img), c.want);
    EXPECT_EQ(img, nullptr);
  }
  GpImage* img = nullptr;
  EXPECT_EQ(GdipLoadImageFromFile(u"C:\\missing.bmp", &img), FileNotFound);
}

TEST_F(GdiplusTest, OnlyThePngEncoderSaves) {
  write_file(host(u"C:\\in.bmp"), make_bmp(24, 2, 2, 0, 0, false, rgb_pattern));
  GpImage* img = nullptr;
  ASSERT_EQ(GdipLoadImageFromFile(u"C:\\in.bmp", &img), Ok);
  CLSID other = png_clsid();
  // One flipped bit makes an id that no listed encoder has.
  other.Data1 ^= 1;
  EXPECT_EQ(GdipSaveImageToFile(img, u"C:\\out.png", &other, nullptr), FileNotFound);
  EXPECT_FALSE(exists(host(u"C:\\out.png")));
  CLSID png = png_clsid();
  // A folder that does not exist gives another status than an unknown encoder, and the image can
  // still be disposed of after both failures.
  EXPECT_EQ(GdipSaveImageToFile(img, u"C:\\no such folder\\out.png", &png, nullptr), Win32Error);
  EXPECT_EQ(GdipDisposeImage(img), Ok);
}

TEST_F(GdiplusTest, EncoderListLiesInTheCallersBuffer) {
  UINT count = 0, size = 0;
  ASSERT_EQ(GdipGetImageEncodersSize(&count, &size), Ok);
  ASSERT_EQ(count, 1u);
  // The strings and signatures follow the record in the same block, so the size exceeds the bare
  // structure.
  ASSERT_GT(size, sizeof(ImageCodecInfo));
  std::vector<uint8_t> buf(size);
  auto* info = reinterpret_cast<ImageCodecInfo*>(buf.data());
  // A buffer one byte too small is refused.
  EXPECT_EQ(GdipGetImageEncoders(count, size - 1, info), GenericError);
  ASSERT_EQ(GdipGetImageEncoders(count, size, info), Ok);
  const CLSID want = {0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
  EXPECT_TRUE(IsEqualCLSID(info->Clsid, want));
  EXPECT_EQ(winp::u16(info->MimeType), u"image/png");
  EXPECT_EQ(winp::u16(info->FilenameExtension), u"*.PNG");
  for (const void* p : {static_cast<const void*>(info->MimeType), static_cast<const void*>(info->CodecName),
                        static_cast<const void*>(info->SigPattern), static_cast<const void*>(info->SigMask)}) {
    // The pointers must lead into the caller's block, past the record, so the caller has nothing
    // else to free.
    EXPECT_GE(static_cast<const uint8_t*>(p), buf.data() + sizeof(ImageCodecInfo));
    EXPECT_LT(static_cast<const uint8_t*>(p), buf.data() + size);
  }
  EXPECT_EQ(std::memcmp(info->SigPattern, "\x89PNG", 4), 0);
}

// A plain test without the fixture, because the fixture's set-up would already have started the
// library.
TEST(GdiplusStartupTest, CallsNeedAStartUp) {
  GpImage* img = nullptr;
  UINT count = 0, size = 0;
  EXPECT_EQ(GdipLoadImageFromFile(u"C:\\a.bmp", &img), GdiplusNotInitialized);
  EXPECT_EQ(GdipGetImageEncodersSize(&count, &size), GdiplusNotInitialized);
  ULONG_PTR a = 0, b = 0;
  GdiplusStartupInput v2{2, nullptr, FALSE, FALSE};
  // The refused version starts nothing, so `a` is free for the valid start below.
  EXPECT_EQ(GdiplusStartup(&a, &v2, nullptr), UnsupportedGdiplusVersion);
  GdiplusStartupInput v1{1, nullptr, FALSE, FALSE};
  GdiplusStartupOutput out{};
  ASSERT_EQ(GdiplusStartup(&a, &v1, &out), Ok);
  ASSERT_EQ(GdiplusStartup(&b, &v1, nullptr), Ok);
  // Each start has a token of its own and needs its own shutdown; the library stops with the last
  // one.
  EXPECT_NE(a, b);
  GdiplusShutdown(a);
  EXPECT_EQ(GdipGetImageEncodersSize(&count, &size), Ok) << "the second start-up still holds";
  GdiplusShutdown(b);
  EXPECT_EQ(GdipGetImageEncodersSize(&count, &size), GdiplusNotInitialized);
}

}  // namespace
