// The compact document's pieces on their own: the scaler, the intermediate
// names, the BMP reader's checks against the file and the JPEG decoder's limits.
#include <compactpdf.h>
#include <encoder.h>
#include <root_test.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace brisol;

// Each case fills a source with a known pattern, scales it and compares every output pixel with
// the pattern at the position it should have come from. The cases mix enlarging and shrinking,
// down to a single source pixel, at 1, 4, 8 and 24 bits.
TEST(ScaleImage, EveryOutputPixelComesFromTheNearestSourcePixelInsideTheSource) {
  struct Case {
    int bits, sw, sh, dw, dh;
  } cases[] = {{8, 10, 10, 3, 3}, {8, 3, 7, 10, 1000}, {24, 7, 3, 20, 9}, {24, 2480, 3, 1653, 2},
               {8, 1, 1, 5, 5},   {8, 999, 997, 7, 1001}, {1, 19, 5, 37, 11}, {4, 9, 4, 5, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits " << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    // Rows are padded to whole 4-byte units: 10 pixels at 8 bits are 80 bits, (80 + 31) / 32 = 3
    // units, so 12 bytes.
    const size_t srow = (size_t(c.sw) * c.bits + 31) / 32 * 4, drow = (size_t(c.dw) * c.bits + 31) / 32 * 4;
    // Exactly the source's rows: a row read past the last shows under the sanitiser.
    std::vector<BYTE> src(srow * c.sh), dst(drow * c.dh, 0);
    // Below 8 bits the value wraps at the depth's range so that it fits one pixel: at 4 bits, x =
    // 3 and y = 1 give 34 % 16 = 2.
    auto value = [&](int x, int y) { return (x * 7 + y * 13) % (c.bits < 8 ? 1 << c.bits : 256); };
    auto get = [&](const std::vector<BYTE>& b, size_t row, int x, int y) {
      const BYTE* r = b.data() + row * y;
      if (c.bits == 24) return int(r[x * 3]);
      if (c.bits == 8) return int(r[x]);
      const int per = 8 / c.bits;
      // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 is shifted down by 4 and x =
      // 1 by 0.
      return (r[x / per] >> ((per - 1 - x % per) * c.bits)) & ((1 << c.bits) - 1);
    };
    for (int y = 0; y < c.sh; ++y)
      for (int x = 0; x < c.sw; ++x) {
        BYTE* r = src.data() + srow * y;
        if (c.bits == 24) {
          r[x * 3] = r[x * 3 + 1] = r[x * 3 + 2] = BYTE(value(x, y));
        } else if (c.bits == 8) {
          r[x] = BYTE(value(x, y));
        } else {
          const int per = 8 / c.bits;
          // Packed pixels are OR-ed into their byte, which relies on the vector having started as
          // zeros.
          r[x / per] |= BYTE(value(x, y) << ((per - 1 - x % per) * c.bits));
        }
      }
    ASSERT_EQ(ScaleImage(dst.data(), src.data(), srow, drow, c.bits, c.sw, c.sh, c.dw, c.dh), 1);
    for (int j = 0; j < c.dh; ++j)
      for (int k = 0; k < c.dw; ++k) {
        // From 10 columns to 3, k = 0 and 1 map to 0 and 3, while the last column is pinned to 9
        // instead of the 6 that the division gives.
        int sx = k == c.dw - 1 ? c.sw - 1 : int(int64_t(k) * c.sw / c.dw);
        // The small addend lets a quotient a hair under a whole number count as that number before
        // truncation.
        int sy = j == c.dh - 1 ? c.sh - 1 : std::min(int(double(j) * c.sh / c.dh + 1e-9), c.sh - 1);
        // The running sum may land a row early; never outside and never further off than one.
        int got = get(dst, drow, k, j);
        bool near = got == value(sx, sy) || (sy > 0 && got == value(sx, sy - 1)) ||
                    (sy + 1 < c.sh && got == value(sx, sy + 1));
        ASSERT_TRUE(near) << "at " << k << "," << j;
      }
    // These two checks are exact, without the one-row tolerance allowed in the loop.
    EXPECT_EQ(get(dst, drow, c.dw - 1, 0), value(c.sw - 1, 0)) << "the last column takes the last source pixel";
    EXPECT_EQ(get(dst, drow, 0, c.dh - 1), value(0, c.sh - 1)) << "the last row takes the last source row";
  }
  BYTE one = 0;
  // A null destination and a zero target width are both answered with 0.
  EXPECT_EQ(ScaleImage(nullptr, &one, 4, 4, 8, 1, 1, 1, 1), 0);
  EXPECT_EQ(ScaleImage(&one, &one, 4, 4, 8, 1, 1, 0, 1), 0);
}

TEST(DerivedName, ReplacesTheExtensionOfTheFileNameOnly) {
  EXPECT_EQ(derived_name("C:\\Temp\\pdfA1.tmp", ".bmp"), "C:\\Temp\\pdfA1.bmp");
  EXPECT_EQ(derived_name("C:\\Temp\\pdfA1.bmp", "_t1.JPEG"), "C:\\Temp\\pdfA1_t1.JPEG");
  // Cutting four characters would eat into these names.
  EXPECT_EQ(derived_name("C:\\Temp\\p.jp", "_g.bmp"), "C:\\Temp\\p_g.bmp");
  // A dot in a folder name is no extension, so the suffix is simply appended here.
  EXPECT_EQ(derived_name("C:\\My.Scans\\page", ".bmp"), "C:\\My.Scans\\page.bmp");
  EXPECT_EQ(derived_name("C:\\Temp\\a.b.jpeg", ".bmp"), "C:\\Temp\\a.b.bmp");
}

// Gives the tests below a C:\w folder, a way to put raw bytes into it and a BMP generator whose
// headers can be made to disagree with the data.
class BuilderFiles : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    fs::create_directories(host(u"C:\\w"));
  }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(host(u"C:\\w\\" + winp::utf8_to_u16(name)), std::ios::binary) << bytes;
  }
  // A negative image_size means the true one, stride x height; cut drops that many bytes from the
  // end. For 5 x 3 at 8 bits the stride is 8, the image 24 and the file 54 + 1024 + 24 = 1102
  // bytes.
  static std::string bmp(int32_t width, int32_t height, int bits, int64_t image_size = -1, int cut = 0) {
    const uint32_t stride = uint32_t((int64_t(width) * bits + 31) / 32 * 4);
    const uint32_t image = image_size >= 0 ? uint32_t(image_size) : stride * uint32_t(height);
    const uint32_t palette = bits == 8 ? 1024 : 0;
    // Header fields not set below keep the 0x40 fill, and a height of zero or less gets no pixel
    // bytes.
    std::string b(54 + palette + size_t(stride) * size_t(height > 0 ? height : 0), '\x40');
    auto put32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(10, 54 + palette);
    put32(14, 40);
    put32(18, uint32_t(width));
    put32(22, uint32_t(height));
    // Planes and bit count are 16-bit fields, so their high bytes must be cleared of the fill, or
    // 1 plane would read as 0x4001.
    b[26] = 1;
    b[27] = 0;
    b[28] = char(bits);
    b[29] = 0;
    put32(30, 0);
    put32(34, image);
    b.resize(b.size() - size_t(cut));
    return b;
  }
};

// Both readers get the same files and must agree on which to accept.
TEST_F(BuilderFiles, BmpReadersCheckTheHeadersAgainstTheFile) {
  struct Case {
    const char* what;
    std::string bytes;
    bool good;
  } cases[] = {
      {"grey", bmp(5, 3, 8), true},
      {"colour", bmp(7, 2, 24), true},
      {"zero width", bmp(0, 3, 8), false},
      {"top-down height", bmp(4, -3, 8), false},
      {"1 bit", bmp(8, 2, 1), false},
      {"16 bits", bmp(4, 2, 16), false},
      {"image size not row x height", bmp(5, 3, 8, 8), false},
      {"image size beyond the file", bmp(5, 3, 8, 16 * 3), false},
      {"file cut short", bmp(5, 3, 24, -1, 1), false},
      {"not a bitmap", std::string(80, 'x'), false},
  };
  Intermediates files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write("in.bmp", c.bytes);
    PdfPageJob job;
    job.name = "C:\\w\\in.bmp";
    // The names are set anew for each case because creating an intermediate can change the name it
    // was given.
    std::string grey = "C:\\w\\grey.bmp", jpeg = "C:\\w\\band.JPEG";
    EXPECT_EQ(ImageHandle_Raw(grey, job, 200, files), c.good ? 1 : 0);
    EXPECT_EQ(BmpBandToJpeg(job.name, 0, 2, 50, jpeg, 200, files), c.good ? 1 : 0);
    files.remove(grey);
    files.remove(jpeg);
  }
  // The band must lie inside the image.
  write("in.bmp", bmp(5, 3, 8));
  std::string jpeg = "C:\\w\\band.JPEG";
  // The image has 3 rows: 2+2 and 0+4 run past the end, -1 starts before it, 0+0 is empty and 3+1
  // starts just after the last row.
  for (auto [first, count] : {std::pair{2, 2}, {0, 4}, {-1, 2}, {0, 0}, {3, 1}})
    EXPECT_EQ(BmpBandToJpeg("C:\\w\\in.bmp", first, count, 50, jpeg, 200, files), 0) << first << "+" << count;
  // Rows 1 and 2 end exactly at the image's last row, which is still allowed.
  EXPECT_EQ(BmpBandToJpeg("C:\\w\\in.bmp", 1, 2, 50, jpeg, 200, files), 1);
}

TEST_F(BuilderFiles, IntermediatesTakeAFreshNameAndLeaveWhatWasThere) {
  write("p.bmp", "someone else's");
  const std::string link = host(u"C:\\w") + "/p-1.bmp", target = host(u"C:\\w") + "/target";
  // The link dangles, so a check that follows links would take p-1.bmp for free, and opening it
  // would create the target.
  fs::create_symlink(target, link);
  std::string name = "C:\\w\\p.bmp";
  {
    Intermediates files;
    FILE* f = files.create(name);
    ASSERT_NE(f, nullptr);
    std::fputs("mine", f);
    std::fclose(f);
    // create() rewrites the caller's string: p.bmp and p-1.bmp are taken, so the next number is
    // used.
    EXPECT_EQ(name, "C:\\w\\p-2.bmp");
    EXPECT_EQ(read_file(host(u"C:\\w\\p-2.bmp")), "mine");
  }
  EXPECT_FALSE(fs::exists(host(u"C:\\w\\p-2.bmp"))) << "deleted when the list goes";
  EXPECT_EQ(read_file(host(u"C:\\w\\p.bmp")), "someone else's");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(target)) << "nothing written through the link";
}

TEST_F(BuilderFiles, DecoderRefusesHugeDeclaredSidesAndZeroResolutions) {
  // A valid small JPEG whose frame header then claims 65500 x 65500 pixels.
  APP page;
  // 8 rows of 16 one-byte pixels; 16 is already a multiple of 4, so the rows need no padding.
  ASSERT_TRUE(page.Create(16 * 8, nullptr));
  page.SetInfo(16, 8, 8, 16, 300);
  ASSERT_TRUE(save_jpeg(page, u"C:\\w\\small.jpg", 90));
  std::string bytes = read_file(host(u"C:\\w\\small.jpg"));
  // FF C0 marks the baseline frame header. After the marker come 2 bytes of length and 1 of
  // precision, so the height starts at +5 and the width at +7.
  size_t sof = bytes.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  Intermediates files;
  PdfPageJob job;
  job.name = "C:\\w\\small.jpg";
  job.resolution = 300;
  job.grey = true;
  std::string out = "C:\\w\\small.bmp";
  EXPECT_EQ(JpegToRawData(job, 300, out, files), 1);
  // The decoder fills in the job's sides from the JPEG; they were not set beforehand.
  EXPECT_EQ(job.width, 16);
  EXPECT_EQ(job.height, 8);
  files.remove(out);
  // Both sides become 0xFFDC, high byte first, which is 65500.
  for (size_t at : {sof + 5, sof + 7}) bytes[at] = '\xFF', bytes[at + 1] = '\xDC';
  write("huge.jpg", bytes);
  job.name = "C:\\w\\huge.jpg";
  job.grey = false;
  out = "C:\\w\\huge.bmp";
  EXPECT_EQ(JpegToRawData(job, 200, out, files), -1);
  files.remove(out);
  job.name = "C:\\w\\small.jpg";
  job.resolution = 0;
  out = "C:\\w\\zero.bmp";
  EXPECT_EQ(JpegToRawData(job, 200, out, files), -1);
  job.resolution = -300;
  EXPECT_EQ(JpegToRawData(job, 200, out, files), -1);
  // The job still carries the resolution of -300, so the whole build must fail too, with 0 where
  // the decoder gives -1, and leave no PDF behind.
  EXPECT_EQ(BuildCompactPdf(&job, 1, "C:\\w\\zero.pdf"), 0);
  EXPECT_FALSE(fs::exists(host(u"C:\\w\\zero.pdf")));
}

}  // namespace
