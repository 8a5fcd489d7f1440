// PDF output of the encoder checked with qpdf and poppler's tools.
#include <filesystem>
#include <sstream>

#include "encoder_support.h"

namespace encoder_test {
namespace {

namespace fs = std::filesystem;

// What one page of a finished PDF must look like to the outside tools. expect_pdf takes a list of
// these in page order.
struct PdfPage {
  // Whole points, 72 to the inch, while width and height below are the image's pixels.
  int points_w, points_h;
  int width, height;
  // True for 1-bit pages as well as 8-bit ones: the tests expect colour at depth 24 alone.
  bool grey;
  std::string jpeg;  // the bytes the page's image must have
};

// Multiplying before dividing keeps the precision, and the division drops the fraction: 151 pixels
// at 150 dpi give 10872 / 150 = 72.48, so 72 points.
int points(int pixels, int dpi) { return pixels * 72 / dpi; }

class PdfTest : public EncoderTest {
 protected:
  // The JPEG the encoder makes of a page, as PDF pages must embed it.
  std::string reference_jpeg(APP& page) {
    // The quality has to match the one used for PDF pages, since expect_pdf compares the embedded
    // stream with these bytes one for one.
    EXPECT_EQ(e.SaveAsJPG(&page, out("reference.jpg").c_str(), 90), 1);
    std::string bytes = read_file(out_host("reference.jpg"));
    fs::remove(out_host("reference.jpg"));
    return bytes;
  }

  void expect_pdf(const std::string& file, const std::vector<PdfPage>& pages) {
    int status = 0;
    std::string check = run("qpdf --check '" + file + "'", &status);
    EXPECT_EQ(status, 0) << check;
    EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;
    EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;

    // Given a page range, pdfinfo prints a numbered size line for each page; without one it prints
    // a single "Page size" line, which the search below would not match.
    std::string raw = run("pdfinfo -f 1 -l " + std::to_string(pages.size()) + " '" + file + "'", &status);
    ASSERT_EQ(status, 0) << raw;
    // Runs of blanks become one: the columns' widths are not the point.
    std::string info;
    for (char c : raw)
      if (!(c == ' ' && !info.empty() && info.back() == ' ')) info += c;
    // The line break at each end of the pattern makes it match a whole line, so a count of 1
    // cannot be found inside "Pages: 10".
    EXPECT_NE(info.find("\nPDF version: 1.3\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nPages: " + std::to_string(pages.size()) + "\n"), std::string::npos) << info;
    for (size_t i = 0; i < pages.size(); ++i) {
      std::ostringstream line;
      line << "\nPage " << i + 1 << " size: " << pages[i].points_w << " x " << pages[i].points_h << " pts";
      EXPECT_NE(info.find(line.str()), std::string::npos) << line.str() << "\n" << info;
    }

    std::istringstream list(run("pdfimages -list '" + file + "'", &status));
    ASSERT_EQ(status, 0);
    std::string header;
    // Two reads skip the column names and the dashed rule under them.
    std::getline(list, header);
    std::getline(list, header);
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(list, line);) {
      std::istringstream words(line);
      std::vector<std::string> row;
      for (std::string w; words >> w;) row.push_back(w);
      if (!row.empty()) rows.push_back(row);
    }
    // A wrong count has to stop the function here, because the next loop indexes rows by page.
    ASSERT_EQ(rows.size(), pages.size()) << "one image per page";
    for (size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE(i);
      // Columns used, counted from 0: page, then width at 3, height at 4, colour at 5 and encoding
      // at 8, hence at least nine words.
      ASSERT_GE(rows[i].size(), 9u);
      EXPECT_EQ(rows[i][0], std::to_string(i + 1));
      EXPECT_EQ(rows[i][3], std::to_string(pages[i].width));
      EXPECT_EQ(rows[i][4], std::to_string(pages[i].height));
      EXPECT_EQ(rows[i][5], pages[i].grey ? "gray" : "rgb");
      EXPECT_EQ(rows[i][8], "jpeg");
    }

    fs::create_directories(work_dir());
    std::string prefix = work_dir() + "/image";
    // With -j a JPEG stream is written out as stored, so equal bytes prove that the page was not
    // compressed a second time. An image in another encoding would get another extension and fail
    // the comparison.
    run("pdfimages -j '" + file + "' '" + prefix + "'", &status);
    ASSERT_EQ(status, 0);
    for (size_t i = 0; i < pages.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "-%03zu.jpg", i);
      EXPECT_EQ(read_file(prefix + name), pages[i].jpeg) << "page " << i + 1 << " embeds its JPEG unchanged";
      // The next call uses the same names, and a leftover could pass for its image.
      fs::remove(prefix + name);
    }
  }
};

TEST_F(PdfTest, SaveAsPdfWritesOnePageShowingThePage) {
  // Width, height, depth and dpi. The sizes don't divide evenly: 1201 pixels at 1200 dpi are 72.06
  // points and must come out as 72.
  const PageShape shapes[] = {{151, 61, 1, 150}, {301, 121, 8, 300}, {1201, 601, 24, 1200}};
  for (const PageShape& s : shapes) {
    SCOPED_TRACE(s.bits);
    APP page;
    fill_page(page, s);
    std::u16string path = out("one.pdf");
    ASSERT_EQ(e.SaveAsPDF(&page, path.c_str()), 1);
    expect_pdf(host(path), {{points(s.width, s.dpi), points(s.height, s.dpi), s.width, s.height, s.bits != 24,
                             reference_jpeg(page)}});
  }
  APP empty;
  // A page that was never filled is refused, and no file may remain under the requested name.
  EXPECT_EQ(e.SaveAsPDF(&empty, out("empty.pdf").c_str()), 0);
  EXPECT_FALSE(exists(out_host("empty.pdf")));
}

TEST_F(PdfTest, BatchPagesKeepTheirOwnSizes) {
  struct Batch {
    // The depth given to PDF_Finish decides grey or colour for the whole batch, so the first batch
    // can hold a 1-bit page beside 8-bit ones.
    int bits_argument, dpi;
    std::vector<PageShape> pages;
  } batches[] = {
      {8, 300, {{200, 100, 1, 300}, {250, 120, 8, 300, 0, 1}, {301, 77, 8, 300, 0, 2}}},
      {24, 150, {{160, 90, 24, 150}, {97, 203, 24, 150, 0, 3}}},
      {1, 1200, {{1300, 1250, 1, 1200}}},
  };
  for (const Batch& b : batches) {
    SCOPED_TRACE(b.bits_argument);
    PageFileList list;
    std::vector<PdfPage> expected;
    int n = 0;
    for (const PageShape& s : b.pages) {
      APP page;
      fill_page(page, s);
      CString name;
      // Page numbers start at 1 in each batch, and the call hands back the name of the temporary
      // JPEG it wrote.
      ASSERT_EQ(e.PDF_AddPage(&page, &name, ++n), 1);
      std::u16string temp = winp::user_temp_dir() + u"\\pdf";
      EXPECT_EQ(std::u16string(name.GetString()).substr(0, temp.size()), temp);
      EXPECT_TRUE(exists(host(std::u16string(name.GetString()))));
      list.AddTail(name);
      expected.push_back({points(s.width, b.dpi), points(s.height, b.dpi), s.width, s.height,
                          b.bits_argument != 24, reference_jpeg(page)});
    }
    std::u16string path = out("batch.pdf");
    // The size arguments are the first page's; only resolution and depth are used.
    ASSERT_EQ(e.PDF_Finish(&list, 1, 1, b.dpi, b.bits_argument, path.c_str()), 1);
    expect_pdf(host(path), expected);
    EXPECT_EQ(list.GetCount(), INT_PTR(b.pages.size())) << "the list is the caller's";
  }
  EXPECT_NE(debug_output().find("PDF_AddPage: pagNum = 2"), std::string::npos);
  // The logged size is that of the batch's last page, 97 x 203, not the 1 x 1 passed in.
  EXPECT_NE(debug_output().find("PDF_Finish: dwDocWidth = 97, dwDocHeight = 203, dwResolution = 150"),
            std::string::npos);
}

TEST_F(PdfTest, PageOneForgetsAnEarlierBatch) {
  // Opposite proportions make a stale size visible: the early page would give 96 x 24 points, the
  // late one 24 x 96.
  PageShape early{400, 100, 8, 300}, late{100, 400, 8, 300};
  {
    APP page;
    fill_page(page, early);
    CString a, b;
    ASSERT_EQ(e.PDF_AddPage(&page, &a, 1), 1);
    ASSERT_EQ(e.PDF_AddPage(&page, &b, 2), 1);
    DeleteFileW(a);  // an abandoned batch
    DeleteFileW(b);
  }
  APP page;
  fill_page(page, late);
  CString name;
  // Number 1 starts a new batch. If the two earlier sizes were kept, this page would be paired
  // with the first of them.
  ASSERT_EQ(e.PDF_AddPage(&page, &name, 1), 1);
  PageFileList list;
  list.AddTail(name);
  ASSERT_EQ(e.PDF_Finish(&list, 100, 400, 300, 8, out("late.pdf").c_str()), 1);
  expect_pdf(out_host("late.pdf"), {{24, 96, 100, 400, true, reference_jpeg(page)}});
}

TEST_F(PdfTest, FailedFinishesDeleteTheBatchFiles) {
  PageShape s{64, 32, 8, 300};
  // Numbering restarts at 1 on each call, so every block below begins with a fresh batch.
  auto add_pages = [&](PageFileList& list, int count) {
    APP page;
    fill_page(page, s);
    for (int n = 1; n <= count; ++n) {
      CString name;
      ASSERT_EQ(e.PDF_AddPage(&page, &name, n), 1);
      list.AddTail(name);
    }
  };
  PageFileList none;
  EXPECT_EQ(e.PDF_Finish(&none, 64, 32, 300, 8, out("none.pdf").c_str()), 0);
  EXPECT_EQ(e.PDF_Finish(nullptr, 64, 32, 300, 8, out("none.pdf").c_str()), 0);
  EXPECT_FALSE(exists(out_host("none.pdf")));

  {
    // The writer's limit is 1000 pages.
    PageFileList list;
    add_pages(list, 1001);
    EXPECT_EQ(temp_files().size(), 1001u);
    EXPECT_EQ(e.PDF_Finish(&list, 64, 32, 300, 8, out("big.pdf").c_str()), 0);
    EXPECT_FALSE(exists(out_host("big.pdf")));
    // All 1001 files must go, including the one for the page beyond the limit.
    EXPECT_TRUE(temp_files().empty());
  }
  {
    // A file that vanished, and a padding entry, end the document.
    PageFileList list;
    add_pages(list, 3);
    // FindIndex counts from 0, so this removes the second of three pages; the call must fail
    // rather than write a one-page PDF.
    DeleteFileW(list.GetAt(list.FindIndex(1)));
    list.AddTail(CString());
    EXPECT_EQ(e.PDF_Finish(&list, 64, 32, 300, 8, out("gap.pdf").c_str()), 0);
    EXPECT_FALSE(exists(out_host("gap.pdf")));
  }
  {
    PageFileList list;
    add_pages(list, 2);
    EXPECT_EQ(e.PDF_Finish(&list, 64, 32, 300, 8, u"C:\\no such folder\\x.pdf"), 0);
  }
  {
    // More names than recorded sizes: the finish before emptied them.
    PageFileList list;
    add_pages(list, 1);
    CString extra;
    {
      APP page;
      fill_page(page, s);
      ASSERT_EQ(e.SaveAsJPG(&page, out("extra.jpg").c_str(), 90), 1);
    }
    // A readable JPEG, so the missing size is what makes the call fail. It lies outside the
    // temporary folder and is deleted all the same, because it is on the list.
    list.AddTail(CString(out("extra.jpg").c_str()));
    EXPECT_EQ(e.PDF_Finish(&list, 64, 32, 300, 8, out("extra.pdf").c_str()), 0);
    EXPECT_FALSE(exists(out_host("extra.pdf")));
    EXPECT_FALSE(exists(out_host("extra.jpg")));
  }
}

TEST_F(PdfTest, OnePagePdfIsByteExact) {
  // 16 x 8 grey pixels at 72 dpi: a 16 x 8 point page.
  PageShape s{16, 8, 8, 72};
  APP page;
  fill_page(page, s);
  ASSERT_EQ(e.SaveAsPDF(&page, out("golden.pdf").c_str()), 1);
  std::string golden = read_file(GOLDEN_DIR "/one_page_16x8_grey.pdf");
  // Guards against a missing reference file, where two empty strings might compare equal.
  ASSERT_FALSE(golden.empty());
  // An exact match leaves no room for content that changes from run to run, such as a creation
  // date.
  EXPECT_EQ(read_file(out_host("golden.pdf")), golden);
}

}  // namespace
}  // namespace encoder_test
