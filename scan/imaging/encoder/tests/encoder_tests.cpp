// The encoder driven as the scanning application drives it: loaded by its
// Windows name, fed page buffers, its files checked by outside readers.
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "encoder_support.h"

namespace encoder_test {
namespace {

namespace fs = std::filesystem;

// Each row here needs padding: 5 bytes become 8, 33 become 36, 93 become 96 and 87 become 88.
// Tests pick entries by index, and the TIFF batch saves them as pages 1 to 4, so the order
// matters.
const PageShape kPages[] = {
    {37, 11, 1, 150},  // odd width, bits across byte ends
    {33, 9, 8, 300},
    {31, 7, 24, 1200},
    {29, 13, 24, 300},
};

// Serves both as a trace label and as a file name, for example 1bit_37x11_150.
std::string name_of(const PageShape& s) {
  return std::to_string(s.bits) + "bit_" + std::to_string(s.width) + "x" + std::to_string(s.height) + "_" +
         std::to_string(s.dpi);
}

uint32_t le32(const std::string& b, size_t at) {
  // The casts to uint8_t prevent sign extension: where char is signed, a byte of 0xEE would
  // otherwise widen to 0xFFFFFFEE and spoil the higher bytes.
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
uint32_t le16(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8;
}

// An independent reader of the bitmap the encoder writes: headers, palette and every pixel.
void expect_bmp(const std::string& file, const PageShape& s) {
  const int stride = padded_stride(s.width, s.bits);
  // Four bytes per colour: 8 bytes for 1 bit, 1024 for 8 bits, none for 24 bits.
  const uint32_t palette = s.bits < 24 ? (1u << s.bits) * 4 : 0;
  // Asserted, not just expected, because the reads below index the string at offsets derived from
  // this size.
  ASSERT_EQ(file.size(), 54 + palette + size_t(stride) * s.height);
  EXPECT_EQ(file.substr(0, 2), "BM");
  EXPECT_EQ(le32(file, 2), file.size());
  EXPECT_EQ(le32(file, 6), 0u);
  EXPECT_EQ(le32(file, 10), 54 + palette);
  EXPECT_EQ(le32(file, 14), 40u);
  EXPECT_EQ(int32_t(le32(file, 18)), s.width);
  EXPECT_EQ(int32_t(le32(file, 22)), s.height);
  EXPECT_EQ(le16(file, 26), 1u);
  EXPECT_EQ(le16(file, 28), uint32_t(s.bits));
  EXPECT_EQ(le32(file, 30), 0u);
  EXPECT_EQ(le32(file, 34), uint32_t(stride * s.height));
  // The conversion truncates: 150 dpi is 5905.5 pixels per metre and becomes 5905, 300 dpi becomes
  // 11811. BmpToJpg later has to undo this loss.
  uint32_t ppm = uint32_t(s.dpi / 25.4 * 1000);
  EXPECT_EQ(le32(file, 38), ppm);
  EXPECT_EQ(le32(file, 42), ppm);
  EXPECT_EQ(le32(file, 46), 0u);
  EXPECT_EQ(le32(file, 50), 0u);
  for (uint32_t i = 0; i < palette / 4; ++i) {
    // The last entry is forced to white. For 1 bit this gives 0 and 255; for 8 bits entry 255
    // already equals its index, so the palette is a plain grey ramp.
    uint32_t level = i + 1 == palette / 4 ? 255 : i;
    EXPECT_EQ(le32(file, 54 + i * 4), level | level << 8 | level << 16) << "palette entry " << i;
  }
  long wrong = 0;
  for (int y = 0; y < s.height; ++y) {
    // The page's top row is stored last. For the 33x9 page at 8 bits, y = 0 lies at 54 + 1024 + 8
    // * 36 = 1366.
    size_t row = 54 + palette + size_t(s.height - 1 - y) * stride;  // bottom-up
    for (int x = 0; x < s.width; ++x) {
      if (s.bits == 1) {
        // The leftmost pixel is the highest bit of its byte, matching the 0x80 >> (x % 8) in
        // fill_page.
        int bit = (uint8_t(file[row + x / 8]) >> (7 - x % 8)) & 1;
        wrong += bit != (pixel(s, x, y, 0) ? 1 : 0);
      } else if (s.bits == 8) {
        wrong += uint8_t(file[row + x]) != pixel(s, x, y, 0);
      } else {
        for (int c = 0; c < 3; ++c)
          wrong += uint8_t(file[row + x * 3 + (2 - c)]) != pixel(s, x, y, c);  // B, G, R
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(EncoderTest, OcrFormatExportDoesNothingAndSucceeds) {
  // The call reports success although no file appears, so a result of 1 from this export does not
  // mean that a document exists.
  EXPECT_EQ(e.SaveAsOCRFormat(7, out("x.docx").c_str()), 1);
  EXPECT_FALSE(exists(out_host("x.docx")));
}

TEST_F(EncoderTest, BmpHoldsThePageBottomUpWithItsPaletteAndDensity) {
  for (const PageShape& s : kPages) {
    SCOPED_TRACE(name_of(s));
    APP page;
    fill_page(page, s);
    std::u16string path = out(name_of(s) + ".bmp");
    ASSERT_EQ(e.SaveAsBMP(&page, path.c_str()), 1);
    expect_bmp(read_file(host(path)), s);
  }
}

TEST_F(EncoderTest, JpegHasThePixelsDensityAndBaselineFrame) {
  for (const PageShape& s : kPages) {
    SCOPED_TRACE(name_of(s));
    APP page;
    fill_page(page, s);
    // A 24-bit page saved as BMP first must still give the right colours.
    ASSERT_EQ(e.SaveAsBMP(&page, out("first.bmp").c_str()), 1);
    std::u16string path = out(name_of(s) + ".jpg");
    ASSERT_EQ(e.SaveAsJPG(&page, path.c_str(), 90), 1);
    Pnm image;
    std::string listing;
    ASSERT_TRUE(djpeg(host(path), work_dir(), image, &listing)) << listing;
    // The trailing 1 is the JFIF unit code for dots per inch. Without it the same numbers could be
    // read as dots per centimetre or as a bare aspect ratio.
    EXPECT_NE(listing.find("density " + std::to_string(s.dpi) + "x" + std::to_string(s.dpi) + "  1"),
              std::string::npos)
        << listing;
    // 0xc0 marks a baseline frame; a progressive file would list 0xc2.
    EXPECT_NE(listing.find("Start Of Frame 0xc0"), std::string::npos) << "baseline";
    expect_matches(image, s);
  }
}

TEST_F(EncoderTest, JpegStepsRowsByTheRecordedBytesPerRow) {
  // The data source may deliver rows longer than the padded stride.
  PageShape s{21, 6, 24, 300, 80};
  // The pixels take 63 bytes and the padded stride would be 64, but the page records 80. An
  // encoder stepping by 64 would start its second row 16 bytes early, inside the 0xEE filler.
  APP page;
  fill_page(page, s);
  ASSERT_EQ(e.SaveAsJPG(&page, out("wide.jpg").c_str(), 95), 1);
  Pnm image;
  ASSERT_TRUE(djpeg(out_host("wide.jpg"), work_dir(), image));
  expect_matches(image, s);
}

TEST_F(EncoderTest, RecordsThatWouldBeReadPastAreRefused) {
  PageShape s{40, 10, 24, 300};
  APP page;
  fill_page(page, s);
  // Rows shorter than the pixels need: the JPEG writer would read past each row's window.
  page.m_nBytesPerRow = 100;
  // 40 pixels of 3 bytes need 120 bytes, so a row of 100 is too short.
  EXPECT_EQ(e.SaveAsJPG(&page, out("short.jpg").c_str(), 90), 0);
  // 120 is the true row length again, so the next refusals can come from the height alone.
  page.m_nBytesPerRow = 120;
  // More rows than the file holds: the writers stop at the first missing row.
  page.m_nHeight = 11;
  // Eleven rows ask for 1320 bytes where the buffer was created with 1200.
  EXPECT_EQ(e.SaveAsJPG(&page, out("tall.jpg").c_str(), 90), 0);
  EXPECT_EQ(e.SaveAsBMP(&page, out("tall.bmp").c_str()), 0);
  EXPECT_EQ(e.SaveAsTIFF(&page, out("tall.tif").c_str(), 0), 0);
  EXPECT_NE(debug_output().find("Brisol::GetDataHandle : size error"), std::string::npos);
  // The height is put back first, so that the bit depth is the one wrong field in the loop below.
  page.m_nHeight = 10;
  for (int bits : {0, 4, 32}) {
    page.m_nBitsPerPixel = bits;
    EXPECT_EQ(e.SaveFile(&page, out("odd.bmp").c_str()), 0) << bits;
  }
  // A null page must come back as 0, not as a crash in the calling application.
  EXPECT_EQ(e.SaveAsBMP(nullptr, out("none.bmp").c_str()), 0);
  EXPECT_EQ(e.SaveAsJPG(nullptr, out("none.jpg").c_str(), 90), 0);
}

TEST_F(EncoderTest, JpegLibraryErrorsAreFailedSaves) {
  // Wider than JPEG allows: the library reports an error while starting, which must come back as 0.
  PageShape s{70000, 2, 8, 300};
  // JPEG stores the width in 16 bits, so 70000 cannot be expressed; the largest possible value is
  // 65535.
  APP page;
  fill_page(page, s);
  EXPECT_EQ(e.SaveAsJPG(&page, out("wide.jpg").c_str(), 90), 0);
  CString name;
  EXPECT_EQ(e.PDF_AddPage(&page, &name, 1), 0);
  // A failed add must leave the name empty, or a caller could put a page that was never saved on
  // its list.
  EXPECT_TRUE(name.IsEmpty());
  EXPECT_NE(debug_output().find("SaveAsJPG fail!"), std::string::npos);
  // The process goes on, and the next save works.
  for (const auto& f : temp_files())
    if (f.rfind("pdf", 0) == 0) DeleteFileW((winp::user_temp_dir() + u"\\" + winp::utf8_to_u16(f)).c_str());
  APP small;
  // A normal page after the two failures shows that the error path left the encoder usable in the
  // same process.
  fill_page(small, kPages[1]);
  EXPECT_EQ(e.SaveAsJPG(&small, out("small.jpg").c_str(), 90), 1);
}

// One directory of a TIFF file as tiffinfo lists it.
struct TiffDir {
  // Runs from one directory heading up to the next, so has() cannot match a line that belongs to
  // another page.
  std::string text;
  bool has(const std::string& s) const { return text.find(s) != std::string::npos; }
};
std::vector<TiffDir> tiffinfo(const std::string& file) {
  int status = 0;
  std::string out = run("tiffinfo '" + file + "'", &status);
  std::vector<TiffDir> dirs;
  // A failing tiffinfo yields no directories, which the callers' size assertions then report.
  if (status != 0) return dirs;
  size_t at = 0;
  while ((at = out.find("TIFF Directory at offset", at)) != std::string::npos) {
    // The search starts one past the current heading; starting at it would find the same heading
    // again.
    size_t next = out.find("TIFF Directory at offset", at + 1);
    dirs.push_back({out.substr(at, next == std::string::npos ? std::string::npos : next - at)});
    // After the last directory the position moves to the end of the text, where the next find
    // fails and ends the loop.
    at = next == std::string::npos ? out.size() : next;
  }
  return dirs;
}

// Reads directory `index` back with libtiff and compares it with the page.
void expect_tiff_pixels(const std::string& file, int index, const PageShape& s) {
  // This setting is global to libtiff in the process and is not put back afterwards.
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(file.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  // libtiff counts directories from 0, so page n of a batch is passed as n - 1.
  ASSERT_TRUE(TIFFSetDirectory(tif, tdir_t(index)));
  std::vector<uint8_t> line(size_t(TIFFScanlineSize(tif)));
  long wrong = 0;
  for (int y = 0; y < s.height; ++y) {
    ASSERT_EQ(TIFFReadScanline(tif, line.data(), uint32_t(y), 0), 1);
    for (int x = 0; x < s.width; ++x) {
      // Colour samples are compared in R, G, B order here, while the bitmap reader expects B, G,
      // R. For 8-bit pages the inner loop runs once, since 8 / 8 is 1.
      if (s.bits == 1)
        wrong += ((line[x / 8] >> (7 - x % 8)) & 1) != (pixel(s, x, y, 0) ? 1 : 0);
      else
        for (int c = 0; c < s.bits / 8; ++c) wrong += line[x * (s.bits / 8) + c] != pixel(s, x, y, c);
    }
  }
  TIFFClose(tif);
  EXPECT_EQ(wrong, 0);
}

TEST_F(EncoderTest, TiffPagesAppendWithTheirNumbersAndNames) {
  std::u16string path = out("batch.tif");
  // The order is part of the test: number 1 starts the file and 2 to 4 append to it. The pages
  // differ in depth, size and density, so a value carried over from the previous page would show.
  for (int n = 1; n <= 4; ++n) {
    const PageShape& s = kPages[n - 1];
    APP page;
    fill_page(page, s);
    ASSERT_EQ(e.SaveAsTIFF(&page, path.c_str(), n), 1) << n;
  }
  std::vector<TiffDir> dirs = tiffinfo(host(path));
  ASSERT_EQ(dirs.size(), 4u);
  for (int n = 1; n <= 4; ++n) {
    const PageShape& s = kPages[n - 1];
    const TiffDir& d = dirs[size_t(n - 1)];
    SCOPED_TRACE(d.text);
    EXPECT_TRUE(
        d.has("Image Width: " + std::to_string(s.width) + " Image Length: " + std::to_string(s.height)));
    // The depth is per sample, so a 24-bit page lists 8 bits with 3 samples per pixel.
    EXPECT_TRUE(d.has("Bits/Sample: " + std::to_string(s.bits == 1 ? 1 : 8)));
    EXPECT_TRUE(d.has("Samples/Pixel: " + std::to_string(s.bits == 24 ? 3 : 1)));
    EXPECT_TRUE(d.has("Compression Scheme: LZW"));
    EXPECT_TRUE(d.has(s.bits == 24 ? "Photometric Interpretation: RGB color"
                                   : "Photometric Interpretation: min-is-black"));
    EXPECT_TRUE(
        d.has("Resolution: " + std::to_string(s.dpi) + ", " + std::to_string(s.dpi) + " pixels/inch"));
    EXPECT_TRUE(d.has("Subfile Type: multi-page document (2 = 0x2)"));
    // The page's own number stands in both halves. Page 1 still reads 1-1 after three more pages,
    // so appending does not rewrite the earlier directories.
    EXPECT_TRUE(d.has("Page Number: " + std::to_string(n) + "-" + std::to_string(n)));
    EXPECT_TRUE(d.has("PageName: Page " + std::to_string(n)));
    // Counts pixel bytes without the buffer's padding, because the strips hold unpadded rows.
    int line = s.bits == 24 ? s.width * 3 : s.bits == 8 ? s.width : (s.width + 7) / 8;
    // A strip holds as many whole rows as fit in 8192 bytes: 8192 / 5 = 1638 for the 1-bit page,
    // 248 for 33 bytes, 88 for 93 and 94 for 87. These exceed the page heights, so each page fits
    // in one strip.
    EXPECT_TRUE(d.has("Rows/Strip: " + std::to_string(8192 / line)));
    expect_tiff_pixels(host(path), n - 1, s);
  }

  // Page 1 of a new batch under the same name starts the file again.
  APP page;
  fill_page(page, kPages[1]);
  ASSERT_EQ(e.SaveAsTIFF(&page, path.c_str(), 1), 1);
  dirs = tiffinfo(host(path));
  // One directory shows that the four earlier pages are gone; appending would have given five.
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(dirs[0].has("Page Number: 1-1"));
  expect_tiff_pixels(host(path), 0, kPages[1]);
}

TEST_F(EncoderTest, TiffSingleImageReplacesAStaleTiff) {
  APP page;
  fill_page(page, kPages[1]);
  std::u16string path = out("single.tif");
  APP older;
  fill_page(older, kPages[0]);
  // The older file gets two pages, so that replacing it (1 directory) differs from appending to it
  // (3) and from overwriting just its first page (2).
  ASSERT_EQ(e.SaveAsTIFF(&older, path.c_str(), 1), 1);
  ASSERT_EQ(e.SaveAsTIFF(&older, path.c_str(), 2), 1);
  // Number 0 asks for a single image, which carries no page number or name and has subfile type 0.
  ASSERT_EQ(e.SaveAsTIFF(&page, path.c_str(), 0), 1);
  std::vector<TiffDir> dirs = tiffinfo(host(path));
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_FALSE(dirs[0].has("Page Number"));
  EXPECT_FALSE(dirs[0].has("PageName"));
  EXPECT_TRUE(dirs[0].has("Subfile Type: (0 = 0x0)"));
  expect_tiff_pixels(host(path), 0, kPages[1]);
}

// A file that is not TIFF is never written over, whether the save starts a file or adds a page;
// a file shorter than a TIFF header (an empty one, say) gets a new header.
TEST_F(EncoderTest, TiffSaveLeavesFilesThatAreNotTiffAlone) {
  APP page;
  fill_page(page, kPages[1]);
  ASSERT_EQ(e.SaveAsJPG(&page, out("photo.jpg").c_str(), 90), 1);
  const std::string jpeg = read_file(out_host("photo.jpg"));
  ASSERT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  std::string text;
  while (text.size() < 100) text += "notes about the scan, kept by hand. ";
  // Cut to exactly 100 bytes, well above the 8 bytes of a TIFF header, so the text is refused for
  // its content and not its length.
  text.resize(100);
  struct Case {
    const char* what;
    std::string bytes;
    int result;
  } cases[] = {
      {"text", text, 0},
      {"jpeg", jpeg, 0},
      {"nine bytes", "123456789", 0},
      {"big-endian magic, bad version", std::string("MM\0\x2b\0\x04\0\0", 8), 0},
      {"empty", "", 1},
      {"shorter than a header", "abcde", 1},
  };
  // 0 saves a single image, 1 starts a batch and 3 adds a page. The outcome must not depend on
  // which of them is used.
  for (int number : {0, 1, 3}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", page " + std::to_string(number));
      const std::string name = "other" + std::to_string(number) + ".tif";
      // Written anew for each case, since the cases of one number share a file name and the
      // successful ones change the file.
      write_file(out_host(name), c.bytes);
      EXPECT_EQ(e.SaveAsTIFF(&page, out(name).c_str(), number), c.result);
      if (c.result == 0) {
        EXPECT_EQ(read_file(out_host(name)), c.bytes);
      } else {
        // The explicit length keeps the final zero byte, which a plain C string would lose. The
        // four bytes are the little-endian TIFF mark, with the version 42 written as '*'.
        EXPECT_EQ(read_file(out_host(name)).substr(0, 4), std::string("II*\0", 4));
        // Even number 3 gives one directory here, as there was no earlier page to append to.
        ASSERT_EQ(tiffinfo(out_host(name)).size(), 1u);
        expect_tiff_pixels(out_host(name), 0, kPages[1]);
      }
    }
  }
}

TEST_F(EncoderTest, SaveFileChoosesTheWriterByExtension) {
  APP page;
  fill_page(page, kPages[2]);
  struct Case {
    const char* name;
    int result;
    std::string magic;
  } cases[] = {
      {"a.bmp", 1, "BM"},  {"b.JPEG", 1, "\xFF\xD8\xFF"}, {"c.Jpg", 1, "\xFF\xD8\xFF"},
      {"d.tif", 1, "II*"}, {"e.TIFF", 1, "II*"},          {"f.pdf", 1, "%PDF-1.3"},
      {"g.png", 0, ""},    {"noextension", 0, ""},
  };
  // The mixed-case names show that the extension is compared without regard to case. An unknown or
  // absent extension must return 0 and create no file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(e.SaveFile(&page, out(c.name).c_str()), c.result);
    if (c.result)
      EXPECT_EQ(read_file(out_host(c.name)).substr(0, c.magic.size()), c.magic);
    else
      EXPECT_FALSE(exists(out_host(c.name)));
  }
  Pnm image;
  // Matching the first bytes says little about the image, so one JPEG is also decoded and
  // compared.
  ASSERT_TRUE(djpeg(out_host("b.JPEG"), work_dir(), image));
  expect_matches(image, kPages[2]);
  std::vector<TiffDir> dirs = tiffinfo(out_host("d.tif"));
  ASSERT_EQ(dirs.size(), 1u);
  // Choosing by extension saves a TIFF as a single image, without batch numbering.
  EXPECT_FALSE(dirs[0].has("Page Number"));
  EXPECT_EQ(e.SaveFile(nullptr, out("x.bmp").c_str()), 0);
  EXPECT_EQ(e.SaveFile(&page, nullptr), 0);
}

TEST_F(EncoderTest, BmpToJpgConvertsBmpFilesAndDeletesThem) {
  for (const PageShape& s : {kPages[0], kPages[1], kPages[3]}) {
    SCOPED_TRACE(name_of(s));
    APP page;
    fill_page(page, s);
    ASSERT_EQ(e.SaveAsBMP(&page, out("in.bmp").c_str()), 1);
    // This export takes narrow paths, unlike the others, and names files on both ends instead of a
    // page buffer.
    ASSERT_EQ(e.BmpToJpg("C:\\out\\in.bmp", 90, "C:\\out\\conv.jpg"), 1);
    // The source is gone after a successful conversion, so each pass has to write in.bmp again.
    EXPECT_FALSE(exists(out_host("in.bmp")));
    Pnm image;
    std::string listing;
    ASSERT_TRUE(djpeg(out_host("conv.jpg"), work_dir(), image, &listing));
    // Pixels per metre back to dots per inch, snapped: 5905 -> 149 -> 150, 11811 -> 299 -> 300.
    EXPECT_NE(listing.find("density " + std::to_string(s.dpi) + "x" + std::to_string(s.dpi) + "  1"),
              std::string::npos)
        << listing;
    expect_matches(image, s);
  }
  EXPECT_EQ(e.BmpToJpg("C:\\out\\missing.bmp", 90, "C:\\out\\x.jpg"), 0);
  EXPECT_NE(debug_output().find("fopen error!"), std::string::npos);
}

TEST_F(EncoderTest, BmpToJpgSnapsTheDensity) {
  struct Case {
    uint32_t per_metre;
    int dpi;
  } cases[] = {{11772, 300}, {3780, 95}, {2835, 70}, {47244, 1200}};
  PageShape s{16, 4, 8, 300};
  // 11772 per metre is 299.009 dpi and comes out as 300; 3780 is 96.01 and gives 95; 2835 is 72.01
  // and gives 70. The expected values fit rounding to the nearest multiple of 5, so common screen
  // densities such as 96 and 72 are not kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.per_metre);
    APP page;
    fill_page(page, s);
    ASSERT_EQ(e.SaveAsBMP(&page, out("d.bmp").c_str()), 1);
    std::string bmp = read_file(out_host("d.bmp"));
    // Overwrites the horizontal density at offset 38, lowest byte first: 47244 is 0xB88C and is
    // stored as 8C B8 00 00.
    for (int i = 0; i < 4; ++i) bmp[38 + i] = char(c.per_metre >> (8 * i));
    write_file(out_host("d.bmp"), bmp);
    ASSERT_EQ(e.BmpToJpg("C:\\out\\d.bmp", 90, "C:\\out\\d.jpg"), 1);
    Pnm image;
    std::string listing;
    ASSERT_TRUE(djpeg(out_host("d.jpg"), work_dir(), image, &listing));
    // The vertical density at offset 42 still says 11811, yet both output values must be the
    // changed one: the horizontal field decides for both axes.
    EXPECT_NE(listing.find("density " + std::to_string(c.dpi) + "x" + std::to_string(c.dpi) + "  1"),
              std::string::npos);
  }
}

TEST_F(EncoderTest, BmpToJpgRefusesHeadersItCannotRead) {
  PageShape s{24, 6, 8, 300};
  APP page;
  fill_page(page, s);
  ASSERT_EQ(e.SaveAsBMP(&page, out("good.bmp").c_str()), 1);
  const std::string good = read_file(out_host("good.bmp"));
  // Returns a copy of the good file with the bytes from offset `at` replaced, so each case breaks
  // one field. FA FF FF FF at 22 is -6, the page's 6 rows stored top-down, and 0x36 at 10 is 54,
  // where an 8-bit file has its palette and not its pixels at 1078.
  auto with = [&](size_t at, std::initializer_list<int> bytes) {
    std::string b = good;
    size_t i = at;
    for (int v : bytes) b[i++] = char(v);
    return b;
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"top-down height", with(22, {0xFA, 0xFF, 0xFF, 0xFF})},
      {"4 bits per pixel", with(28, {4, 0})},
      {"32 bits per pixel", with(28, {32, 0})},
      {"info header of 108 bytes", with(14, {108})},
      {"palette of 16 colours", with(46, {16})},
      {"pixels elsewhere", with(10, {0x36, 0x00})},
      {"compressed", with(30, {1})},
      {"not a bitmap", with(0, {'P', 'K'})},
      {"width 0", with(18, {0, 0, 0, 0})},
      {"short pixel data", good.substr(0, good.size() - 1)},
      {"header only", good.substr(0, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written again for each case under the same name, so the existence check below concerns this
    // case's file.
    write_file(out_host("bad.bmp"), c.bytes);
    EXPECT_EQ(e.BmpToJpg("C:\\out\\bad.bmp", 90, "C:\\out\\bad.jpg"), 0);
    // Deletion of the source belongs to success; after a refusal it may be the user's one copy of
    // the scan.
    EXPECT_TRUE(exists(out_host("bad.bmp"))) << "a refused file stays";
    EXPECT_FALSE(exists(out_host("bad.jpg")));
  }
}

}  // namespace
}  // namespace encoder_test
