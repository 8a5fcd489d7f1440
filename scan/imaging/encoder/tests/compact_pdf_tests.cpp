// The compact PDF document, batches made through PDF_AddPage and finished with
// PDF_DOC_Finish, checked with qpdf and poppler's tools: pages and MediaBoxes,
// the images per page with their sizes, modes, resolutions and JPEG qualities
// (from the quantisation tables), and every page rendered against its source.
#include <filesystem>
#include <sstream>

#include "encoder_support.h"

namespace encoder_test {
namespace {

namespace fs = std::filesystem;

// libjpeg's standard luminance table (natural order) and the zigzag order tables are stored in.
const int kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                            14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                            18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                            49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                         41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                         30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The quality whose scaled standard table is the file's first (luminance) table; 0 when none is.
int jpeg_quality(const std::string& jpeg) {
  size_t at = jpeg.find("\xFF\xDB");
  if (at == std::string::npos || at + 5 + 64 > jpeg.size() || (jpeg[at + 4] & 0xF0) != 0) return 0;
  const unsigned char* table = reinterpret_cast<const unsigned char*>(jpeg.data()) + at + 5;
  for (int q = 1; q <= 100; ++q) {
    const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    bool same = true;
    for (int i = 0; i < 64 && same; ++i) {
      long v = std::clamp((long(kLuminance[kZigzag[i]]) * scale + 50) / 100, 1L, 255L);
      same = v == table[i];
    }
    if (same) return q;
  }
  return 0;
}

struct Image {
  int page, width, height;
  bool grey;
  int ppi, quality;
};

struct Expected {
  std::vector<std::pair<int, int>> media;  // points per page
  std::vector<Image> images;
};

class CompactPdfTest : public EncoderTest {
 protected:
  // A batch through PDF_AddPage, finished with the first page's values as the application passes them.
  int finish(const std::vector<PageShape>& shapes, const std::u16string& target, PageFileList* kept = nullptr) {
    PageFileList list;
    int n = 0;
    for (const PageShape& s : shapes) {
      APP page;
      fill_page(page, s);
      CString name;
      EXPECT_EQ(e.PDF_AddPage(&page, &name, ++n), 1);
      list.AddTail(name);
    }
    if (kept) kept->AddTail(&list);
    const PageShape& f = shapes.front();
    return e.PDF_DOC_Finish(&list, f.width, f.height, f.dpi, f.bits, target.c_str());
  }

  std::vector<Image> images(const std::string& file) {
    int status = 0;
    std::istringstream list(run("pdfimages -list '" + file + "'", &status));
    EXPECT_EQ(status, 0);
    std::string line;
    std::getline(list, line);
    std::getline(list, line);
    std::vector<Image> found;
    while (std::getline(list, line)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string word; words >> word;) w.push_back(word);
      if (w.size() < 14) continue;
      EXPECT_EQ(w[8], "jpeg");
      found.push_back({std::stoi(w[0]), std::stoi(w[3]), std::stoi(w[4]), w[5] == "gray", std::stoi(w[12]), 0});
    }
    fs::create_directories(work_dir());
    const std::string prefix = work_dir() + "/img";
    run("pdfimages -j '" + file + "' '" + prefix + "'", &status);
    for (size_t i = 0; i < found.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "-%03zu.jpg", i);
      found[i].quality = jpeg_quality(read_file(prefix + name));
      fs::remove(prefix + name);
    }
    return found;
  }

  void expect_document(const std::string& file, const Expected& want) {
    int status = 0;
    std::string check = run("qpdf --check '" + file + "'", &status);
    EXPECT_EQ(status, 0) << check;
    EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
    std::string raw = run("pdfinfo -f 1 -l 99 '" + file + "'", &status);
    ASSERT_EQ(status, 0) << raw;
    std::string info;
    for (char c : raw)
      if (!(c == ' ' && !info.empty() && info.back() == ' ')) info += c;
    EXPECT_NE(info.find("\nPages: " + std::to_string(want.media.size()) + "\n"), std::string::npos) << info;
    for (size_t i = 0; i < want.media.size(); ++i) {
      std::ostringstream line;
      line << "\nPage " << i + 1 << " size: " << want.media[i].first << " x " << want.media[i].second << " pts";
      EXPECT_NE(info.find(line.str()), std::string::npos) << line.str() << "\n" << info;
    }
    std::vector<Image> got = images(file);
    ASSERT_EQ(got.size(), want.images.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "image " << i);
      const Image &g = got[i], &w = want.images[i];
      EXPECT_EQ(g.page, w.page);
      EXPECT_EQ(g.width, w.width);
      EXPECT_EQ(g.height, w.height);
      if (w.quality != 45) {  // 45: the smaller of grey and colour, either
        EXPECT_EQ(g.grey, w.grey);
      }
      EXPECT_NEAR(g.ppi, w.ppi, 1);
      EXPECT_EQ(g.quality, w.quality);
    }
  }

  // Each page rendered in grey at its scanned resolution against the source's grey.
  void expect_renders(const std::string& file, const std::vector<PageShape>& shapes, double bound = 8.0) {
    fs::create_directories(work_dir());
    for (size_t p = 0; p < shapes.size(); ++p) {
      const PageShape& s = shapes[p];
      // A 4 x 3-pixel checker does not survive whole-point placement and rendering; line art's
      // pixels are compared in its images instead.
      if (s.bits == 1) continue;
      SCOPED_TRACE(testing::Message() << "page " << p + 1);
      const std::string out = work_dir() + "/render";
      int status = 0;
      const std::string n = std::to_string(p + 1);
      run("pdftoppm -gray -r " + std::to_string(s.dpi) + " -f " + n + " -l " + n + " -singlefile '" + file +
              "' '" + out + "'",
          &status);
      ASSERT_EQ(status, 0);
      Pnm image;
      ASSERT_TRUE(read_pnm(out + ".pgm", image));
      fs::remove(out + ".pgm");
      EXPECT_NEAR(image.width, s.width, s.width / 50 + 2);
      EXPECT_NEAR(image.height, s.height, s.height / 50 + 2);
      // Images sit on whole points, so a band may land a pixel or two off: each strip of
      // rows is compared at its best small vertical shift. Wrong pixels, a wrong scale
      // or a flipped page stay far off.
      auto want = [&](int x, int y) {
        return s.bits == 24 ? (77 * pixel(s, x, y, 0) + 150 * pixel(s, x, y, 1) + 29 * pixel(s, x, y, 2)) >> 8
                            : pixel(s, x, y, 0);
      };
      const int w = std::min(image.width, s.width), h = std::min(image.height, s.height);
      double total = 0;
      int strips = 0;
      for (int y0 = 4; y0 + 4 < h; y0 += 64, ++strips) {
        const int y1 = std::min(y0 + 64, h - 4);
        double best = 1e30;
        for (int dy = -4; dy <= 4; ++dy) {
          double sum = 0;
          for (int y = y0; y < y1; ++y)
            for (int x = 0; x < w; ++x) sum += std::abs(image.at(x, y, 0) - want(x, y + dy));
          best = std::min(best, sum / (double(y1 - y0) * w));
        }
        total += best;
      }
      ASSERT_GT(strips, 0);
      const double count = strips;
      EXPECT_LT(total / count, bound);
    }
  }
};

TEST_F(CompactPdfTest, OnePageAt300DpiIsABetterBandAndACheaperRestAt200Dpi) {
  const std::vector<PageShape> shapes = {{600, 1800, 24, 300}};
  ASSERT_EQ(finish(shapes, out("one.pdf")), 1);
  // 400 x 1200 at 200 dpi: 921 rows at 50, 279 at 40 in whichever mode is smaller (grey here).
  expect_document(out_host("one.pdf"), {{{144, 432}}, {{1, 400, 921, false, 200, 50}, {1, 400, 279, true, 200, 40}}});
  expect_renders(out_host("one.pdf"), shapes);
}

TEST_F(CompactPdfTest, ThreePagesAt600DpiGoTo300) {
  const std::vector<PageShape> shapes = {
      {1200, 3000, 24, 600}, {1200, 3000, 24, 600, 0, 1}, {1200, 3000, 24, 600, 0, 2}};
  ASSERT_EQ(finish(shapes, out("three.pdf")), 1);
  expect_document(out_host("three.pdf"), {{{144, 360}, {144, 360}, {144, 360}},
                                          {{1, 600, 1381, false, 300, 50},
                                           {1, 600, 119, true, 300, 40},
                                           {2, 600, 1500, true, 300, 45},
                                           {3, 600, 1500, false, 300, 50}}});
  expect_renders(out_host("three.pdf"), shapes);
}

TEST_F(CompactPdfTest, LowResolutionsStayAndOddOnesGoTo300) {
  {
    // 150 dpi is kept: the band is 690 rows. Odd sides in a grey batch.
    const std::vector<PageShape> shapes = {{301, 901, 8, 150}, {203, 405, 8, 150, 0, 1}};
    ASSERT_EQ(finish(shapes, out("150.pdf")), 1);
    expect_document(out_host("150.pdf"), {{{144, 432}, {97, 194}},
                                          {{1, 301, 690, true, 150, 50},
                                           {1, 301, 211, true, 150, 40},
                                           {2, 203, 405, true, 150, 50}}});
    expect_renders(out_host("150.pdf"), shapes);
  }
  {
    // 250 dpi is enlarged to 300: 600 x 1800.
    const std::vector<PageShape> shapes = {{500, 1500, 24, 250}};
    ASSERT_EQ(finish(shapes, out("250.pdf")), 1);
    expect_document(out_host("250.pdf"),
                    {{{144, 432}}, {{1, 600, 1381, false, 300, 50}, {1, 600, 419, true, 300, 40}}});
    expect_renders(out_host("250.pdf"), shapes);
  }
  {
    // Line art: the JPEGs are grey, the batch is grey.
    const std::vector<PageShape> shapes = {{640, 1500, 1, 200}};
    ASSERT_EQ(finish(shapes, out("1bit.pdf")), 1);
    expect_document(out_host("1bit.pdf"),
                    {{{230, 540}}, {{1, 640, 921, true, 200, 50}, {1, 640, 579, true, 200, 40}}});
    // Not scaled at 200 dpi: the band's pixels are the page's first 921 rows.
    int status = 0;
    fs::create_directories(work_dir());
    run("pdfimages -j '" + out_host("1bit.pdf") + "' '" + work_dir() + "/art'", &status);
    ASSERT_EQ(status, 0);
    Pnm band;
    ASSERT_TRUE(djpeg(work_dir() + "/art-000.jpg", work_dir(), band));
    PageShape top = shapes[0];
    top.height = 921;
    expect_matches(band, top);
  }
}

TEST_F(CompactPdfTest, AShortFirstPageIsTheBandAlone) {
  // A6 across, 148 x 105 mm at 300 dpi: 1165 x 826 at 200, under the 921-row band.
  const std::vector<PageShape> shapes = {{1748, 1240, 24, 300}};
  ASSERT_EQ(finish(shapes, out("a6.pdf")), 1);
  expect_document(out_host("a6.pdf"), {{{419, 297}}, {{1, 1165, 826, false, 200, 50}}});
  expect_renders(out_host("a6.pdf"), shapes);
}

TEST_F(CompactPdfTest, PagesOfOtherSizesAndDepthsKeepTheirOwn) {
  // The finish is told the first page's size and depth; each page is decoded at its own
  // size, and a grey page in a colour batch becomes colour with its grey in all three.
  const std::vector<PageShape> shapes = {
      {600, 1800, 24, 300}, {450, 1000, 8, 300, 0, 1}, {333, 777, 1, 300, 0, 2}};
  ASSERT_EQ(finish(shapes, out("mixed.pdf")), 1);
  expect_document(out_host("mixed.pdf"), {{{144, 432}, {108, 240}, {79, 186}},
                                          {{1, 400, 921, false, 200, 50},
                                           {1, 400, 279, true, 200, 40},
                                           {2, 300, 666, true, 200, 45},
                                           {3, 222, 518, false, 200, 50}}});
  expect_renders(out_host("mixed.pdf"), shapes);
}

TEST_F(CompactPdfTest, FailuresLeaveNoDocumentAndNoFiles) {
  const std::vector<PageShape> shapes = {{300, 700, 24, 300}, {300, 700, 24, 300, 0, 1}};
  {
    PageFileList kept;
    EXPECT_EQ(finish(shapes, u"C:\\missing\\doc.pdf", &kept), 0);
    EXPECT_FALSE(exists(host(u"C:\\missing\\doc.pdf")));
    for (POSITION pos = kept.GetHeadPosition(); pos;)
      EXPECT_FALSE(exists(host(std::u16string(kept.GetNext(pos).GetString()))));
  }
  {
    // The second page's JPEG is cut: the whole document goes, after the first page was made.
    PageFileList list;
    int n = 0;
    for (const PageShape& s : shapes) {
      APP page;
      fill_page(page, s);
      CString name;
      ASSERT_EQ(e.PDF_AddPage(&page, &name, ++n), 1);
      list.AddTail(name);
    }
    const std::string second = host(std::u16string(list.GetTail().GetString()));
    std::string bytes = read_file(second);
    write_file(second, bytes.substr(0, bytes.size() / 3));
    write_file(out_host("doc.pdf"), "the earlier document");
    EXPECT_EQ(e.PDF_DOC_Finish(&list, 300, 700, 300, 24, out("doc.pdf").c_str()), 0);
    EXPECT_EQ(read_file(out_host("doc.pdf")), "the earlier document") << "the target is left as it was";
  }
  {
    PageFileList empty;
    EXPECT_EQ(e.PDF_DOC_Finish(&empty, 300, 700, 300, 24, out("doc.pdf").c_str()), 0);
    EXPECT_EQ(e.PDF_DOC_Finish(nullptr, 300, 700, 300, 24, out("doc.pdf").c_str()), 0);
  }
  // The temporary folder ends empty: checked as every test ends.
}

TEST_F(CompactPdfTest, NamesAlreadyTakenAreLeftAloneAndTheDocumentStillMade) {
  const std::vector<PageShape> shapes = {{300, 1500, 24, 200}};
  PageFileList list;
  {
    APP page;
    fill_page(page, shapes[0]);
    CString name;
    ASSERT_EQ(e.PDF_AddPage(&page, &name, 1), 1);
    list.AddTail(name);
  }
  // What the builder would call its decoded page and its band already lie there.
  const std::string jpeg = host(std::u16string(list.GetHead().GetString()));
  const std::string stem = jpeg.substr(0, jpeg.rfind('.'));
  write_file(stem + ".bmp", "not the builder's");
  write_file(stem + "_t1.JPEG", "not the builder's either");
  EXPECT_EQ(e.PDF_DOC_Finish(&list, 300, 1500, 200, 24, out("taken.pdf").c_str()), 1);
  EXPECT_EQ(read_file(stem + ".bmp"), "not the builder's");
  EXPECT_EQ(read_file(stem + "_t1.JPEG"), "not the builder's either");
  fs::remove(stem + ".bmp");
  fs::remove(stem + "_t1.JPEG");
  expect_document(out_host("taken.pdf"), {{{108, 540}}, {{1, 300, 921, false, 200, 50}, {1, 300, 579, true, 200, 40}}});
}

}  // namespace
}  // namespace encoder_test
