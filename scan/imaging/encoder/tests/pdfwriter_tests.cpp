// The two PDF writers on their own: layout against the object templates,
// limits, cross-reference offsets and the files they leave behind.
#include <encoder.h>
#include <pdfwriter.h>
#include <root_test.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

namespace {

namespace fs = std::filesystem;
using brisol::kPdfFailed;
using brisol::PdfDocWriter;
using brisol::SimplePdfWriter;

// Runs a shell command and returns its output with the error stream mixed in, so a failed check
// can show the tool's own message.
std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  char buffer[4096];
  size_t n;
  while (p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // If popen failed, or a signal ended the command, the status becomes -1, which no normal exit
  // code can equal.
  int rc = p ? ::pclose(p) : -1;
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

class PdfWriterTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // The writers don't create folders, as the "no such folder" cases below show, so the output
    // folder must exist first.
    fs::create_directories(host(u"C:\\out"));
  }

  // A JPEG file for the writers, which never decode it: real pixels when `real`.
  std::u16string jpeg(const std::string& name, int width, int height, bool grey, bool real = true) {
    std::u16string path = u"C:\\out\\" + winp::utf8_to_u16(name);
    if (!real) {
      // The text is 11 characters plus the name, so "a.jpg" makes a 16-byte file. Width and height
      // are ignored here.
      write_file(host(path), "JPEG-BYTES-" + name);
      return path;
    }
    APP page;
    int bits = grey ? 8 : 24;
    // Rows are padded to a multiple of four bytes: 30 colour pixels take 90 bytes and get a stride
    // of 92.
    int stride = (width * bits + 31) / 32 * 4;
    EXPECT_TRUE(page.Create(DWORD(stride * height), nullptr));
    // The page is marked 300 dpi whatever the test later tells the writer; the PDF's sizes follow
    // the writer's argument.
    page.SetInfo(width, height, bits, stride, 300);
    EXPECT_TRUE(brisol::save_jpeg(page, path.c_str(), 75));
    return path;
  }
  // The byte count goes to the writers as an argument and ends up as the image stream's /Length.
  DWORD size_of(const std::u16string& path) { return DWORD(fs::file_size(host(path))); }

  // Every cross-reference entry points at its object's first line; startxref at the table.
  void expect_xref(const std::string& pdf, int objects) {
    // The line break in front keeps the search from stopping inside the word "startxref"; adding 2
    // then steps over it to the table itself.
    size_t table = pdf.find("\r\nxref\r\n");
    ASSERT_NE(table, std::string::npos);
    table += 2;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pdf, m, std::regex("startxref\r\n(\\d+)\r\n%%EOF\r\n$")));
    EXPECT_EQ(std::stoull(m[1]), table);
    // The count includes entry 0, so a file whose highest object number is 7 is passed as 8.
    std::string head = "xref\r\n0 " + std::to_string(objects) + "\r\n";
    ASSERT_EQ(pdf.substr(table, head.size()), head);
    size_t entry = table + head.size();
    // Entry 0 is the head of the list of free objects. Each entry is exactly 20 bytes with its
    // line end, so entry n starts 20 * n bytes after this one.
    EXPECT_EQ(pdf.substr(entry, 20), "0000000000 65535 f\r\n");
    for (int n = 1; n < objects; ++n) {
      std::string e = pdf.substr(entry + size_t(n) * 20, 20);
      ASSERT_TRUE(std::regex_match(e, std::regex("\\d{10} 00000 n\r\n"))) << e;
      size_t at = std::stoull(e.substr(0, 10));
      std::string line = std::to_string(n) + " 0 obj\r\n";
      // Object numbers need not follow file order, so each one is looked up through its own
      // offset.
      EXPECT_EQ(pdf.substr(at, line.size()), line) << "object " << n;
    }
    // The catalog is expected to carry the highest number, one less than /Size.
    EXPECT_NE(pdf.find("trailer\r\n<</Root " + std::to_string(objects - 1) + " 0 R /Size " +
                       std::to_string(objects) + ">>\r\n"),
              std::string::npos);
  }

  // qpdf exits with 0 when it finds neither errors nor warnings, so the status alone decides and
  // the output serves as the message.
  std::string check_pdf(const std::string& file) {
    int status = 0;
    std::string out = run("qpdf --check '" + file + "'", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }
};

TEST_F(PdfWriterTest, LetterPageFollowsTheTemplates) {
  // Made-up bytes are enough, as this test compares text and runs no PDF tool.
  std::u16string image = jpeg("a.jpg", 0, 0, true, false);
  auto writer = SimplePdfWriter::Create(2550, 3300);
  ASSERT_TRUE(writer);
  ASSERT_EQ(writer->AddPage(image.c_str(), 2550, 3300, 300, size_of(image), true), 0u);
  uint64_t total = 0;
  ASSERT_EQ(writer->EndDocument(&total), 0u);
  ASSERT_EQ(SimplePdfWriter::WriteToFile(u"C:\\out\\a.pdf", std::move(writer)), 0u);
  std::string pdf = read_file(host(u"C:\\out\\a.pdf"));
  // EndDocument has to work out the size before anything is written, and the file must then have
  // exactly that length.
  EXPECT_EQ(pdf.size(), total);
  const std::string jpeg_bytes = "JPEG-BYTES-a.jpg";
  // Object 1, the page tree, comes last although it has the lowest number: pages name it as their
  // parent early, but its list of kids is complete only at the end. 2550 and 3300 pixels at 300
  // dpi are 612 and 792 points. The 42 in object 5 counts the content stream from "q" through the
  // line break after "Q": 3 + 28 + 8 + 3 bytes.
  std::string expected_start =
      std::string("%PDF-1.3\r\n%\xFF---\xFF\r\n") +
      "\r\n2 0 obj\r\n<</Type/XObject/Subtype/Image/Filter/DCTDecode/BitsPerComponent 8"
      "/ColorSpace/DeviceGray/Width 2550/Height 3300/Length 16>>\r\nstream\r\n" +
      jpeg_bytes +
      "\r\nendstream\r\nendobj\r\n"
      "3 0 obj\r\n<</Type/Page/Parent 1 0 R/MediaBox[0 0 612 792]/Contents 4 0 R"
      "/Resources 6 0 R>>\r\nendobj\r\n"
      "4 0 obj\r\n<</Length 5 0 R>>stream\r\nq\r\n 612.00 0 0 792.00 0 0 cm \r\n/I0 Do\r\n"
      "Q\r\nendstream\r\nendobj\r\n"
      "5 0 obj\r\n42\r\nendobj\r\n"
      "6 0 obj\r\n<</ProcSet[/PDF/ImageB]/XObject<</I0 2 0 R>>>>\r\nendobj\r\n"
      "7 0 obj\r\n<</Type/Catalog/Pages 1 0 R>>\r\nendobj\r\n"
      "1 0 obj\r\n<</Type /Pages /Kids [3 0 R] /Count 1>>\r\nendobj\r\n";
  EXPECT_EQ(pdf.substr(0, expected_start.size()), expected_start);
  // The 2 skips the line break and the 11 skips "xref", "0 8" and their line ends, which leads to
  // entry 0.
  EXPECT_EQ(pdf.substr(pdf.find("\r\nxref") + 2 + 11, 20), "0000000000 65535 f\r\n");
  // Another 40 bytes on is entry 2. Object 2 starts at byte 20: 10 for the version line, 8 for the
  // binary comment and 2 for the blank line.
  EXPECT_EQ(pdf.substr(pdf.find("\r\nxref") + 2 + 11 + 40, 20), "0000000020 00000 n\r\n");
  expect_xref(pdf, 8);
  EXPECT_TRUE(exists(host(image))) << "the simple writer leaves its JPEGs to the caller";
}

TEST_F(PdfWriterTest, PagesOfBothKindsAreListedInOrder) {
  auto writer = SimplePdfWriter::Create(0, 0);
  // Real JPEGs, because qpdf examines this document.
  std::u16string grey = jpeg("g.jpg", 50, 40, true), colour = jpeg("c.jpg", 30, 60, false);
  ASSERT_EQ(writer->AddPage(grey.c_str(), 50, 40, 100, size_of(grey), true), 0u);
  ASSERT_EQ(writer->AddPage(colour.c_str(), 30, 60, 150, size_of(colour), false), 0u);
  // The same file may be added twice; it gets an image object of its own each time, 2 and then 12.
  ASSERT_EQ(writer->AddPage(grey.c_str(), 50, 40, 100, size_of(grey), true), 0u);
  ASSERT_EQ(writer->EndDocument(nullptr), 0u);
  ASSERT_EQ(SimplePdfWriter::WriteToFile(u"C:\\out\\b.pdf", std::move(writer)), 0u);
  std::string pdf = read_file(host(u"C:\\out\\b.pdf"));
  check_pdf(host(u"C:\\out\\b.pdf"));
  // Five objects a page (image, page, content, length, resources) take numbers 2 to 16. With the
  // page tree, the catalog at 17 and entry 0 that makes 18.
  expect_xref(pdf, 18);
  EXPECT_NE(pdf.find("/Kids [3 0 R 8 0 R 13 0 R] /Count 3>>"), std::string::npos);
  EXPECT_NE(pdf.find("7 0 obj\r\n/ColorSpace"), 0u);
  EXPECT_NE(pdf.find("/ColorSpace/DeviceRGB/Width 30/Height 60"), std::string::npos);
  EXPECT_NE(pdf.find("11 0 obj\r\n<</ProcSet[/PDF/ImageC]/XObject<</I1 7 0 R>>>>"), std::string::npos);
  EXPECT_NE(pdf.find("16 0 obj\r\n<</ProcSet[/PDF/ImageB]/XObject<</I2 12 0 R>>>>"), std::string::npos);
  // The image is scaled to exact hundredths, 50 * 72 / 100 = 36.00 and 40 * 72 / 100 = 28.80,
  // while the page box below drops fractions.
  EXPECT_NE(pdf.find(" 36.00 0 0 28.80 0 0 cm \r\n/I0 Do"), std::string::npos);
  EXPECT_NE(pdf.find("MediaBox[0 0 14 28]"), std::string::npos);  // 30 * 72 / 150 = 14.4
}

TEST_F(PdfWriterTest, SimpleWriterRefusals) {
  std::u16string image = jpeg("r.jpg", 0, 0, true, false);
  auto writer = SimplePdfWriter::Create(0, 0);
  // The refusal does no lasting harm: the same writer takes 1000 pages further down.
  EXPECT_EQ(writer->EndDocument(nullptr), kPdfFailed) << "a document without pages";
  EXPECT_EQ(writer->AddPage(image.c_str(), 10, 10, 0, 5, true), kPdfFailed) << "no resolution, no page size";
  EXPECT_EQ(writer->AddPage(nullptr, 10, 10, 300, 5, true), kPdfFailed);
  // With its folder this comes to 267 characters, more than the 260 of Windows' MAX_PATH.
  std::u16string long_path = u"C:\\out\\" + std::u16string(260, u'a');
  EXPECT_EQ(writer->AddPage(long_path.c_str(), 10, 10, 300, 5, true), kPdfFailed);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(writer->AddPage(image.c_str(), 10, 10, 300, 5, true), 0u) << i;
  EXPECT_EQ(writer->AddPage(image.c_str(), 10, 10, 300, 5, true), kPdfFailed) << "page 1001";
  // 1000 pages of five objects, plus the page tree and the catalog, make 5002. The refused page
  // 1001 must not have used up a number, and the document can still be ended.
  EXPECT_EQ(writer->EndDocument(nullptr), 0u) << "1000 pages need objects up to 5002";
  // A document can be ended once.
  EXPECT_EQ(writer->EndDocument(nullptr), kPdfFailed);

  auto unended = SimplePdfWriter::Create(0, 0);
  ASSERT_EQ(unended->AddPage(image.c_str(), 10, 10, 300, 5, true), 0u);
  // Writing requires a successful EndDocument first, and without it no file may appear.
  EXPECT_EQ(SimplePdfWriter::WriteToFile(u"C:\\out\\u.pdf", std::move(unended)), kPdfFailed);
  EXPECT_FALSE(exists(host(u"C:\\out\\u.pdf")));

  auto ended = SimplePdfWriter::Create(0, 0);
  ASSERT_EQ(ended->AddPage(image.c_str(), 10, 10, 300, 5, true), 0u);
  ASSERT_EQ(ended->EndDocument(nullptr), 0u);
  DWORD rc = SimplePdfWriter::WriteToFile(u"C:\\no such folder\\x.pdf", std::move(ended));
  EXPECT_EQ(rc, DWORD(ERROR_PATH_NOT_FOUND)) << "the system's error code";
}

TEST_F(PdfWriterTest, OffsetsBeyondTenDigitsFailInsteadOfCorruptingTheTable) {
  std::u16string image = jpeg("big.jpg", 0, 0, true, false);
  auto fits = SimplePdfWriter::Create(0, 0);
  // The size is taken on trust from the argument, so huge offsets can be tested with a tiny file
  // as long as nothing is written.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(fits->AddPage(image.c_str(), 10, 10, 300, 4000000000u, true), 0u);
  uint64_t total = 0;
  EXPECT_EQ(fits->EndDocument(&total), 0u);
  // The total no longer fits in 32 bits, but still has ten digits.
  EXPECT_GT(total, 8000000000ull);
  auto too_big = SimplePdfWriter::Create(0, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(too_big->AddPage(image.c_str(), 10, 10, 300, 4000000000u, true), 0u);
  // Three images pass 12000000000, which has eleven digits and would push the entry beyond its
  // fixed 20 bytes.
  EXPECT_EQ(too_big->EndDocument(&total), kPdfFailed);
}

// Numbers keep their point when the process runs in a locale whose decimal sign is a comma.
TEST_F(PdfWriterTest, RealNumbersUseAPointInEveryLocale) {
  std::string locales = root() + "/locales";
  fs::create_directories(locales);
  int status = 0;
  // The locale is built in the test's own folder, so the test doesn't depend on what the machine
  // has installed; LOCPATH points setlocale there.
  std::string made = run("localedef -i de_DE -f UTF-8 '" + locales + "/de_DE.UTF-8'", &status);
  ::setenv("LOCPATH", locales.c_str(), 1);
  const char* set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  ::unsetenv("LOCPATH");
  if (set == nullptr) GTEST_SKIP() << "no German locale could be made here: " << made;
  char sample[16];
  std::snprintf(sample, sizeof sample, "%.2f", 1.5);
  // Without this check the test could pass in a locale that uses a point anyway.
  EXPECT_STREQ(sample, "1,50") << "the locale is in force";

  std::u16string image = jpeg("l.jpg", 0, 0, true, false);
  auto simple = SimplePdfWriter::Create(0, 0);
  ASSERT_EQ(simple->AddPage(image.c_str(), 2550, 3300, 300, 16, true), 0u);
  ASSERT_EQ(simple->EndDocument(nullptr), 0u);
  ASSERT_EQ(SimplePdfWriter::WriteToFile(u"C:\\out\\l.pdf", std::move(simple)), 0u);
  auto doc = PdfDocWriter::Create();
  ASSERT_EQ(doc->NewPage(300, 0, 2480, 3508), 0u);
  ASSERT_EQ(doc->PDF_AddJpeg(0, 2480, 1382, 0, 300, 16, image.c_str(), true), 0u);
  ASSERT_EQ(doc->EndPage(0), 0u);
  ASSERT_EQ(doc->PDF_EndDocumen(nullptr), 0u);
  ASSERT_EQ(PdfDocWriter::PDF_ToFile(std::move(doc), u"C:\\out\\d.pdf"), 0u);
  // Both files are finished by now, so their numbers were formatted under the comma locale. The
  // setting belongs to the whole process and would otherwise reach later tests.
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_NE(read_file(host(u"C:\\out\\l.pdf")).find(" 612.00 0 0 792.00 0 0 cm "), std::string::npos);
  // 2480 * 72 / 300 = 595.20 and 1382 * 72 / 300 = 331.68. The offset from the bottom is a whole
  // number.
  EXPECT_NE(read_file(host(u"C:\\out\\d.pdf")).find(" 595.20 0 0 331.68 0 510 cm "), std::string::npos);
}

TEST_F(PdfWriterTest, DocWriterPlacesImagesFromTheTopAndDeletesThemWhenWritten) {
  // The files are about a tenth of the sizes given to the writer below, which goes by its
  // arguments and doesn't look inside.
  std::u16string top = jpeg("top.jpg", 248, 138, false), rest = jpeg("rest.jpg", 248, 212, true),
                 next = jpeg("next.jpg", 100, 100, true);
  auto writer = PdfDocWriter::Create();
  ASSERT_TRUE(writer);
  ASSERT_EQ(writer->NewPage(300, 0, 2480, 3508), 0u);
  // The 0 after the height is the distance from the top of the page in pixels. PDF measures from
  // the bottom: below this image lie 3508 - 1382 = 2126 pixels, 510.24 points, written as 510.
  ASSERT_EQ(writer->PDF_AddJpeg(0, 2480, 1382, 0, 300, size_of(top), top.c_str(), false), 0u);
  // Starts where the first image ends, and 1382 + 2126 = 3508 fills the page, so its offset from
  // the bottom is 0.
  ASSERT_EQ(writer->PDF_AddJpeg(0, 2480, 2126, 1382, 300, size_of(rest), rest.c_str(), true), 0u);
  ASSERT_EQ(writer->EndPage(0), 0u);
  ASSERT_EQ(writer->NewPage(200, 1, 1000, 1000), 0u);
  ASSERT_EQ(writer->PDF_AddJpeg(1, 1000, 1000, 0, 200, size_of(next), next.c_str(), true), 0u);
  ASSERT_EQ(writer->EndPage(1), 0u);
  ASSERT_EQ(writer->PDF_EndDocumen(nullptr), 0u);
  ASSERT_EQ(PdfDocWriter::PDF_ToFile(std::move(writer), u"C:\\out\\doc.pdf"), 0u);
  // The writer owns its JPEGs once they are added, unlike the simple writer, which leaves them to
  // the caller.
  for (const auto& f : {top, rest, next}) EXPECT_FALSE(exists(host(f))) << "copied in, then deleted";

  std::string pdf = read_file(host(u"C:\\out\\doc.pdf"));
  check_pdf(host(u"C:\\out\\doc.pdf"));
  // Page one takes two images and four more objects, 2 to 7; page two takes one image and four
  // more, 8 to 12. The catalog is 13, and entry 0 makes 14.
  expect_xref(pdf, 14);
  std::string content =
      "q\r\n 595.20 0 0 331.68 0 510 cm \r\n/I0 Do\r\nQ\r\n"
      "q\r\n 595.20 0 0 510.24 0 0 cm \r\n/I1 Do\r\nQ\r\n";
  std::string page =
      "4 0 obj\r\n<</Type/Page/Parent 1 0 R/MediaBox[0 0 595 841]/Contents 5 0 R/Resources 7 0 R>>"
      "\r\nendobj\r\n5 0 obj\r\n<</Length 6 0 R>>stream\r\n" +
      content + "endstream\r\nendobj\r\n6 0 obj\r\n" + std::to_string(content.size()) +
      "\r\nendobj\r\n7 0 obj\r\n<</XObject<</I0 2 0 R /I1 3 0 R>>>>\r\nendobj\r\n";
  EXPECT_NE(pdf.find(page), std::string::npos);
  EXPECT_NE(pdf.find("/ColorSpace/DeviceRGB/Width 2480/Height 1382"), std::string::npos);
  EXPECT_NE(pdf.find("/ColorSpace/DeviceGray/Width 2480/Height 2126"), std::string::npos);
  EXPECT_NE(pdf.find("<</XObject<</I2 8 0 R>>>>"), std::string::npos) << "indices run through the document";
  EXPECT_NE(pdf.find("/Kids [4 0 R 9 0 R] /Count 2"), std::string::npos);
  EXPECT_EQ(pdf.find("ProcSet"), std::string::npos);
  int status = 0;
  std::string list = run("pdfimages -list '" + host(u"C:\\out\\doc.pdf") + "'", &status);
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 5) << list;  // two header lines, three images
}

TEST_F(PdfWriterTest, DocWriterRefusals) {
  std::u16string image = jpeg("r.jpg", 0, 0, true, false);
  auto writer = PdfDocWriter::Create();
  EXPECT_EQ(writer->NewPage(0, 0, 100, 100), kPdfFailed);
  // Page numbers are the caller's labels: they need not start at 0 or follow one another.
  ASSERT_EQ(writer->NewPage(300, 7, 100, 100), 0u);
  // The page stays open after this refusal, and images are added to it below.
  EXPECT_EQ(writer->EndPage(7), kPdfFailed) << "a page without images";
  EXPECT_EQ(writer->PDF_AddJpeg(8, 10, 10, 0, 300, 5, image.c_str(), true), kPdfFailed) << "no such page";
  EXPECT_EQ(writer->EndPage(8), kPdfFailed);
  for (int i = 0; i < 255; ++i) ASSERT_EQ(writer->PDF_AddJpeg(7, 10, 10, 0, 300, 5, image.c_str(), true), 0u);
  EXPECT_EQ(writer->PDF_AddJpeg(7, 10, 10, 0, 300, 5, image.c_str(), true), kPdfFailed) << "image 256";
  // Opened while page 7 is still open: pages may overlap, and each call finds its page by number.
  ASSERT_EQ(writer->NewPage(300, 9, 100, 100), 0u);
  ASSERT_EQ(writer->EndPage(7), 0u);
  EXPECT_EQ(writer->PDF_AddJpeg(7, 10, 10, 0, 300, 5, image.c_str(), true), kPdfFailed)
      << "page already ended";
  // One page that was begun but never given an image is enough to stop the whole document.
  EXPECT_EQ(writer->PDF_EndDocumen(nullptr), kPdfFailed) << "page 9 has no objects";

  // Object numbers stop at 5002, which 1000 pages of 5 images would pass.
  auto many = PdfDocWriter::Create();
  DWORD rc = 0;
  // Each page needs nine objects, five images and four others, so 555 pages reach number 4996 and
  // the next one passes the limit. The loops stop at the first failure and keep its code.
  for (int p = 0; p < 1000 && rc == 0; ++p) {
    rc = many->NewPage(300, p, 10, 10);
    for (int i = 0; i < 5 && rc == 0; ++i) rc = many->PDF_AddJpeg(p, 10, 10, 0, 300, 5, image.c_str(), true);
    if (rc == 0) rc = many->EndPage(p);
  }
  EXPECT_EQ(rc, kPdfFailed);

  auto pages = PdfDocWriter::Create();
  // Pages count towards the limit as soon as they are begun, with no images and no EndPage.
  for (int p = 0; p < 1000; ++p) ASSERT_EQ(pages->NewPage(300, p, 10, 10), 0u);
  EXPECT_EQ(pages->NewPage(300, 1000, 10, 10), kPdfFailed) << "page 1001";
}

TEST_F(PdfWriterTest, DocWriterFailuresDeleteItsJpegs) {
  // Returns a finished writer ready for writing. The JPEG is made anew each time because every
  // outcome below deletes it, so each later check concerns the call just made.
  auto make = [&](std::u16string& image) {
    image = jpeg("f.jpg", 0, 0, true, false);
    auto writer = PdfDocWriter::Create();
    EXPECT_EQ(writer->NewPage(300, 0, 100, 100), 0u);
    EXPECT_EQ(writer->PDF_AddJpeg(0, 100, 100, 0, 300, size_of(image), image.c_str(), true), 0u);
    EXPECT_EQ(writer->EndPage(0), 0u);
    EXPECT_EQ(writer->PDF_EndDocumen(nullptr), 0u);
    return writer;
  };
  std::u16string image;
  // The 8-bit path holds 256 bytes with its end: a longer one is refused, not cut.
  std::u16string folder = u"C:\\out\\" + std::u16string(200, u'd');
  fs::create_directories(host(folder));
  // The folder has 207 characters; a separator, 43 letters and ".pdf" bring the path to 255, which
  // leaves one byte for the end.
  std::u16string fits = folder + u"\\" + std::u16string(255 - folder.size() - 1 - 4, u'f') + u".pdf";
  ASSERT_EQ(fits.size(), 255u);
  EXPECT_EQ(PdfDocWriter::PDF_ToFile(make(image), fits.c_str()), 0u);
  EXPECT_TRUE(exists(host(fits)));
  // One letter more, 256 characters, no longer fits.
  std::u16string longer = folder + u"\\" + std::u16string(255 - folder.size() - 4, u'f') + u".pdf";
  EXPECT_EQ(PdfDocWriter::PDF_ToFile(make(image), longer.c_str()), kPdfFailed);
  EXPECT_FALSE(exists(host(longer)));
  // The name a cut path would have had, ending in ".pd".
  EXPECT_FALSE(exists(host(longer.substr(0, 255))));
  EXPECT_FALSE(exists(host(image)));

  // For a missing folder this writer reports a different code from the simple one, which returns
  // ERROR_PATH_NOT_FOUND. The JPEG is deleted although nothing was written.
  EXPECT_EQ(PdfDocWriter::PDF_ToFile(make(image), u"C:\\no such folder\\x.pdf"), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(exists(host(image)));
  // Gives up a finished document without writing it; its JPEG must go too.
  PdfDocWriter::Discard(make(image));
  EXPECT_FALSE(exists(host(image)));
}

}  // namespace
