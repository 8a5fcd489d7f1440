// The print host's picture decoders: every PNM variant to grey, malformed files refused, PNG
// transparency composited onto white paper and its resolution read; PDF pages too large to render
// refused.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "page_source.h"

namespace {

using printdoc::GreyImage;

// Feeds small hand-made pictures and documents to the decoders and compares the grey pixels, sizes
// and error texts that come back. PNM bytes go to decode_pnm straight from memory, while PNG and
// PDF data are first written to a temporary file, as load_png and open_document take a path. The
// two PDF tests share WritePdf, then draw through render or render_area into a GreyImage the
// caller owns.
struct PnmCase {
  const char* name;
  // Rasters hold zero bytes, so cases with such bytes build the string with an explicit length; a
  // bare literal would end at the first zero.
  std::string bytes;
  int width, height;
  std::vector<int> first_row;  // grey values of row 0
};

TEST(PnmDecoder, EveryVariantBecomesGrey) {
  const std::string p6 = std::string("P6 2 1 255\n") + std::string("\xff\x00\x00\xff\xff\xff", 6);
  // Ten one-bit pixels take two bytes: the top bit of 0x80 blackens pixel 0, the second bit of
  // 0x40 pixel 9, and the last six bits are padding.
  const std::string p4 = std::string("P4\n10 1\n") + std::string("\x80\x40", 2);
  const std::string p16 = std::string("P5 2 1 65535\n") + std::string("\xff\xff\x80\x00", 4);
  // Expected greys are scaled to 0-255: 5 of a maximum of 15 gives 85, and 0x8000 of 65535 gives
  // 127.5, taken as 128. Colours are weighted by brightness, so full red gives 76 and full green
  // 150.
  const PnmCase cases[] = {
      {"P5 grey", std::string("P5\n3 1\n255\n") + std::string("\x00\x80\xff", 3), 3, 1, {0, 128, 255}},
      {"P2 plain with comment", "P2\n# made by hand\n3 2\n15\n0 15 5\n1 1 1\n", 3, 2, {0, 255, 85}},
      {"P6 colour", p6, 2, 1, {76, 255}},
      {"P3 plain colour", "P3 1 1 255\n0 255 0\n", 1, 1, {150}},
      {"P4 bits, 1 = black", p4, 10, 1, {0, 255, 255, 255, 255, 255, 255, 255, 255, 0}},
      {"P1 plain bits run together", "P1\n3 1\n101\n", 3, 1, {0, 255, 0}},
      {"P5 sixteen bits", p16, 2, 1, {255, 128}},
  };

  for (const auto& c : cases) {
    GreyImage img;
    std::string err;
    ASSERT_TRUE(printdoc::decode_pnm(c.bytes, img, err)) << c.name << ": " << err;
    EXPECT_EQ(img.width, c.width) << c.name;
    EXPECT_EQ(img.height, c.height) << c.name;
    // Rows are padded to four bytes, so a row of 10 pixels takes at least 12; pixels are reached
    // through row(), not by multiplying by the width.
    EXPECT_EQ(img.stride % 4, 0) << c.name;
    for (size_t x = 0; x < c.first_row.size(); ++x)
      EXPECT_EQ(img.row(0)[x], c.first_row[x]) << c.name << " x " << x;
  }
}

TEST(PnmDecoder, MalformedFilesAreRefused) {
  // The raster cases stop one value short: 15 bytes of 16, and 3 numbers of 4. A maximum of 0
  // would leave nothing to scale the samples by.
  const std::pair<const char*, std::string> cases[] = {
      {"not PNM", "PX 1 1 255\n"},
      {"missing size", "P5\n255\n"},
      {"truncated raster", std::string("P5 4 4 255\n") + std::string(15, '\0')},
      {"truncated plain raster", "P2 2 2 255\n1 2 3\n"},
      {"maximum 0", "P5 1 1 0\n\x01"},
      {"side beyond limits", "P5 200000 1 255\n"},
      {"area beyond limits", "P5 100000 100000 255\n"},
      {"no blank before raster", "P5 1 1 255"},
  };
  for (const auto& [name, bytes] : cases) {
    // A fresh err for each case keeps an earlier message from passing for this one.
    GreyImage img;
    std::string err;
    EXPECT_FALSE(printdoc::decode_pnm(bytes, img, err)) << name;
    EXPECT_FALSE(err.empty()) << name;
  }
}

TEST(PngDecoder, TransparencyLandsOnWhitePaperAndTheResolutionIsRead) {
  char path[] = "/tmp/printdoc_png_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp only reserves a unique name here; the file is opened again by path below.
  close(fd);
  // Two pixels of grey with alpha: opaque black, fully transparent black; 300 dpi.
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  FILE* f = std::fopen(path, "wb");
  ASSERT_TRUE(f);
  png_init_io(p, f);
  png_set_IHDR(p, info, 2, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // 11811 pixels per metre times 0.0254 is 299.9994 dpi, hence the tolerance below.
  png_set_pHYs(p, info, 11811, 11811, PNG_RESOLUTION_METER);
  png_write_info(p, info);
  // Each pixel is a grey and an alpha byte. Both greys are 0, so only the alpha can make the
  // second pixel come out as 255.
  png_byte row[4] = {0, 255, 0, 0};
  png_write_row(p, row);
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  // Closing flushes the buffered bytes, which must be on disk before load_png reads the path.
  std::fclose(f);

  GreyImage img;
  std::string err;
  ASSERT_TRUE(printdoc::load_png(path, img, err)) << err;
  EXPECT_EQ(img.width, 2);
  EXPECT_EQ(img.row(0)[0], 0);
  EXPECT_EQ(img.row(0)[1], 255);
  EXPECT_NEAR(img.dpi_x, 300.0, 0.1);

  auto doc = printdoc::open_document(path, err);
  ASSERT_TRUE(doc) << err;
  EXPECT_EQ(doc->page_count(), 1);
  std::remove(path);

  EXPECT_FALSE(printdoc::open_document("/nonexistent/file.png", err));
  EXPECT_NE(err.find("cannot open"), std::string::npos);
}

// A one-page PDF with the given media box, written to a temporary file.
std::string WritePdf(const std::string& media_box, const std::string& content = {}) {
  // An object's number is its place in this list plus one, so the references 2, 3 and 4 depend on
  // the order.
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                   "<< /Type /Page /Parent 2 0 R /MediaBox [" + media_box + "]" +
                                       (content.empty() ? std::string() : " /Contents 4 0 R") + " >>"};
  if (!content.empty())
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[24];
    // A cross-reference entry is exactly 20 bytes, line end included, because readers find entries
    // by multiplication; the offset is padded to ten digits for that.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  char path[] = "/tmp/printdoc_pdf_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, pdf.data(), pdf.size()), static_cast<ssize_t>(pdf.size()));
  close(fd);
  return path;
}

TEST(PdfPages, APageLargerThanAnyPictureIsRefusedWithAMessage) {
  struct Case {
    const char* media_box;
    bool renders;
  } cases[] = {
      {"0 0 72 36", true},
      {"0 0 222222222222222222222222222222144 72", false},  // beyond every integer type
      {"0 0 72 -222222222222222222222222222222144", false},
      {"0 0 20000 72", false},  // 277 inches: wider than any picture at 600 dpi
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media_box);
    std::string path = WritePdf(c.media_box);
    std::string err;
    auto doc = printdoc::open_document(path, err);
    // Even an oversized page opens; the refusal comes from render, once the resolution is known.
    ASSERT_TRUE(doc) << err;
    GreyImage img;
    EXPECT_EQ(doc->render(0, 600, img, err), c.renders) << err;
    if (c.renders) {
      EXPECT_NEAR(img.width, 600, 1);
      EXPECT_NEAR(img.height, 300, 1);
    } else {
      EXPECT_NE(err.find("unsupported"), std::string::npos) << err;
    }
    std::remove(path.c_str());
  }
}

// A part of a page rendered in bands is the same part of the whole page rendered at once, whatever
// the buffer held before. (Anti-aliased lines may differ by a few levels where poppler clips them to
// a band, so the page holds shapes only, some of them on fractional pixels.)
TEST(PdfPages, AnAreaIsThatPartOfTheWholePage) {
  std::string path = WritePdf("0 0 144 108",
                              "0 g 10 10 50 30 re f 0.5 g 70 20 60 80 re f 0.2 g 5.3 60.7 40 40 re f "
                              "0.7 g 100.25 3.5 40 100 re f\n");
  std::string err;
  auto doc = printdoc::open_document(path, err);
  ASSERT_TRUE(doc) << err;
  GreyImage whole, part;
  ASSERT_TRUE(doc->render(0, 144, whole, err)) << err;
  ASSERT_GE(whole.width, 288);
  ASSERT_GE(whole.height, 216);
  struct Case {
    int x, y, w, h;
    uint8_t stale;  // what the buffer held before
  } cases[] = {{0, 0, 288, 216, 0xFF}, {10, 7, 250, 190, 0x00}, {31, 101, 17, 113, 0x55}, {0, 0, 30, 200, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.x << "," << c.y);
    // The buffer starts with 90000 stale bytes, more than the largest area's 62208 pixels, so a
    // pixel that render_area fails to write shows up as a difference.
    part.pixels.assign(size_t(300) * 300, c.stale);
    ASSERT_TRUE(doc->render_area(0, 144, c.x, c.y, c.w, c.h, part, err)) << err;
    ASSERT_EQ(part.width, c.w);
    ASSERT_EQ(part.height, c.h);
    long dark = 0;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        int a = part.row(y)[x], b = whole.row(c.y + y)[c.x + x];
        ASSERT_EQ(a, b) << "pixel " << x << "," << y;
        // Counting dark pixels proves that each area cuts a shape, since two blank areas would
        // also compare equal.
        dark += a < 128;
      }
    EXPECT_GT(dark, 0);
  }
  std::remove(path.c_str());
}

}  // namespace
