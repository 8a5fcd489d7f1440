// The output writer: output types and OCR image names, the encoder binding,
// the pages of each type through the real encoder, the manual two-sided
// reorder, the PNG resolution stamp and the hand-off to the OCR runner.
#include <encoder_support.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <memory>
#include <sstream>

#include "writer_support.h"

namespace writer_test {
namespace {

using encoder_test::PageShape;

// ---- types and names ----

TEST(OutputTypes, ByExtension) {
  // The last dot of the file name decides and letter case does not: a.tar.gz goes by "gz". An
  // extension nobody knows, even an empty one as in "a.", still means a recognised PDF, while a
  // name without a dot gives -1. A dot in a folder, as in C:\my.scans\a, does not count.
  const struct {
    std::u16string path;
    int type;
  } cases[] = {
      {u"C:\\s\\a.bmp", kTypeBMP},        {u"C:\\s\\a.PNG", kTypePNG},
      {u"C:\\s\\a.jpg", kTypeJPEG},       {u"C:\\s\\a.JPEG", kTypeJPEG},
      {u"C:\\s\\a.tif", kTypeTIFF},       {u"C:\\s\\a.Tiff", kTypeTIFF},
      {u"C:\\s\\a.pdf", kTypePDF},        {u"C:\\s\\a.ofd", kTypeOFD},
      {u"C:\\s\\a.PDF(\u516C\u6587)", kTypePDFDoc}, {u"C:\\s\\a.pdf(\u516C\u6587)", kTypePDFDoc},
      {u"C:\\s\\report.DOCX", kTypeDOCX}, {u"C:\\s\\a.xls", kTypeXLS},
      {u"C:\\s\\a.xlsx", kTypeXLSX},      {u"C:\\s\\a.pptx", kTypePPTX},
      {u"C:\\s\\a.txt", kTypeTXT},        {u"C:\\s\\a.xyz", kTypeOCRPDF},
      {u"C:\\s\\a.", kTypeOCRPDF},        {u"C:\\s\\a.tar.gz", kTypeOCRPDF},
      {u"C:\\s\\noext", -1},              {u"C:\\my.scans\\a", -1},
      {u"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(OutputTypeOf(c.path.c_str()), c.type) << Utf8(c.path);
}

TEST(OutputTypes, OcrImageNames) {
  // Only the last extension is replaced, so a.b.pptx becomes a.b.tif and the folder tif.d stays as
  // it is. The two long names mark the limit of a 260-character buffer: 3 + 252 + 4 is 259 and
  // just leaves room for the terminator, while 3 + 253 + 4 is 260 and does not.
  const struct {
    std::u16string target, tiff;
  } cases[] = {
      {u"C:\\scans\\report.DOCX", u"C:\\scans\\report.tif"},
      {u"C:\\scans\\a.xls", u"C:\\scans\\a.tif"},
      {u"C:\\scans\\a.txt", u"C:\\scans\\a.tif"},
      // Any other extension: beside the target under its name, never C:\scantif.
      {u"C:\\scans\\a.xyz", u"C:\\scans\\a.tif"},
      {u"C:\\scans\\a.", u"C:\\scans\\a.tif"},
      {u"C:\\tif.d\\a.b.pptx", u"C:\\tif.d\\a.b.tif"},
      {u"C:\\my.scans\\a", u""},
      {u"C:\\" + std::u16string(253, u'n') + u".x", u""},  // 259 characters whose image name would not fit
      {u"C:\\" + std::u16string(252, u'n') + u".x", u"C:\\" + std::u16string(252, u'n') + u".tif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.target));
    // The "?" shows whether a refused name clears the buffer. If OcrTiffName left it alone, the
    // comparison with the empty string would fail.
    WCHAR tiff[260] = {u'?'};
    EXPECT_EQ(OcrTiffName(c.target.c_str(), tiff), c.tiff.empty() ? FALSE : TRUE);
    EXPECT_EQ(std::u16string(tiff), c.tiff);
  }
}

// ---- the reorder ----

std::vector<std::string> Order(std::vector<std::u16string> pages, int front_count) {
  // Fills the page list and the front count directly, so the reorder runs without an encoder, a
  // batch or real files; the names are only labels.
  COutputWriter w;
  for (const auto& p : pages) w.m_PageFiles.AddTail(p.c_str());
  w.m_nFrontCount = front_count;
  w.ReorderPageFiles();
  std::vector<std::string> out;
  // GetNext returns the entry at the position and moves the position on; it becomes null after the
  // last entry, which ends the loop. An empty list starts with null and gives an empty result.
  for (POSITION at = w.m_PageFiles.GetHeadPosition(); at;) out.push_back(Utf8(std::u16string(w.m_PageFiles.GetNext(at))));
  // The reorder splits the pages into these two lists. Both must be used up, or entries left there
  // could turn up in a later reorder by the same writer.
  EXPECT_TRUE(w.m_FrontList.IsEmpty());
  EXPECT_TRUE(w.m_BackList.IsEmpty());
  return out;
}

// The first m_nFrontCount pages are fronts and the rest are backs in reverse. Sheets are paired
// from the last one, so with three fronts and only B3 and B2, F3 and F2 get their backs and F1
// stands alone.
TEST(Reorder, ManualTwoSidedOrders) {
  using V = std::vector<std::string>;
  // Backs come last sheet first.
  EXPECT_EQ(Order({u"F1", u"F2", u"F3", u"B3", u"B2", u"B1"}, 3), (V{"F1", "B1", "F2", "B2", "F3", "B3"}));
  // Only B3 and B2 delivered: the padding falls to the first sheet.
  EXPECT_EQ(Order({u"F1", u"F2", u"F3", u"B3", u"B2"}, 3), (V{"F1", "F2", "B2", "F3", "B3"}));
  // No back delivered at all.
  EXPECT_EQ(Order({u"F1", u"F2"}, 2), (V{"F1", "F2"}));
  EXPECT_EQ(Order({u"F1"}, 1), (V{"F1"}));
  // More pages than the fronts counted: backs left over are kept, not dropped.
  EXPECT_EQ(Order({u"p1", u"p2", u"p3", u"p4", u"p5"}, 2), (V{"p1", "p5", "p2", "p4", "p3"}));
  // Four backs for three fronts: a, b and c pair with g, f and e, taken from the end, and the
  // spare d closes the list.
  EXPECT_EQ(Order({u"a", u"b", u"c", u"d", u"e", u"f", u"g"}, 3), (V{"a", "g", "b", "f", "c", "e", "d"}));
  EXPECT_EQ(Order({u"F1", u"F2", u"B2", u"B1"}, 2), (V{"F1", "B1", "F2", "B2"}));
}

// ---- the PNG stamp ----

std::string Chunk(const char* type, const std::string& data) {
  // Builds a chunk as PNG lays it out: big-endian length, four type letters, data, CRC. Since the
  // CRC is computed here, a file rebuilt with other values has the checksum a correct stamp must
  // produce.
  std::string out;
  auto be32 = [&out](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
  };
  // The length counts the data alone, so a chunk takes 12 bytes more than its data.
  be32(static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  // The CRC covers the type and the data but not the length field.
  be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return out;
}

std::string Be32(uint32_t v) {
  std::string out;
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
  return out;
}

// A 4 x 1 grey PNG; its one row's pixels are `row`, stored uncompressed so
// that the bytes appear as they are inside IDAT.
std::string Png(const std::string& before_idat, const std::string& row = "abcd", const std::string& after_idat = "") {
  // Width 4, height 1, then 8 bits a sample, grey, and zero for compression, filter and interlace.
  // The explicit length 5 is needed because the literal holds zero bytes. Signature and IHDR take
  // 8 + 25 bytes, so `before_idat` starts at offset 33.
  std::string ihdr = Be32(4) + Be32(1) + std::string("\x08\x00\x00\x00\x00", 5);
  // Each PNG row starts with a filter byte; 0 means the pixels are not filtered.
  std::string raw = std::string(1, '\0') + row;
  uLongf n = compressBound(raw.size());
  std::string idat(n, '\0');
  // Level 0 stores the bytes without packing them. compress2 replaces the bound in `n` with the
  // length really used, and the resize that follows cuts the spare bytes, which would otherwise
  // become part of IDAT.
  compress2(reinterpret_cast<Bytef*>(idat.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 0);
  idat.resize(n);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + before_idat + Chunk("IDAT", idat) + after_idat +
         Chunk("IEND", "");
}

// Nine data bytes, two densities and a unit (1 is the metre), so the whole chunk takes 21 bytes.
std::string Phys(uint32_t x, uint32_t y, char unit = 1) { return Chunk("pHYs", Be32(x) + Be32(y) + std::string(1, unit)); }

class StampTest : public winp::testing::RootTest {
 protected:
  // Each call overwrites the same picture, so one test can go through many inputs. The returned
  // host path is for reading the file back; the writer is given the Windows path.
  std::string Put(const std::string& bytes) {
    fs::create_directories(host(u"C:\\scans"));
    write_file(host(u"C:\\scans\\p.png"), bytes);
    return host(u"C:\\scans\\p.png");
  }
};

// The stamp multiplies by 39.5 and not by 39.37: 300 x 39.5 = 11850.
TEST_F(StampTest, ThreeHundredDpiGives11850PixelsPerMetre) {
  std::string file = Put(Png(Phys(2835, 2835)));
  ASSERT_TRUE(COutputWriter::StampPngResolution(u"C:\\scans\\p.png", 300));
  std::string after = read_file(file);
  // Comparing the whole file shows that both densities and the chunk's CRC were rewritten and that
  // no other byte moved.
  EXPECT_EQ(after, Png(Phys(11850, 11850)));
  int status = 0;
  // pngcheck computes the CRC by itself, so a mistake in the Chunk helper could not hide one in
  // the stamp.
  std::string out = encoder_test::run("pngcheck -v '" + file + "'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("11850x11850 pixels/meter"), std::string::npos) << out;

  // 39.5 per inch, truncated; the unit byte stays.
  Put(Png(Phys(1, 1, 0)));
  // 203 x 39.5 = 8018.5, which becomes 8018. Unit 0 must survive, so the stamp writes the two
  // densities and leaves the ninth byte.
  ASSERT_TRUE(COutputWriter::StampPngResolution(u"C:\\scans\\p.png", 203));
  EXPECT_EQ(read_file(file), Png(Phys(8018, 8018, 0)));
}

TEST_F(StampTest, OnlyARealPhysChunkIsPatched) {
  // The text chunk has 8 + 1100 data bytes and 1120 in all. Starting at offset 33 it ends at 1153,
  // which puts the pHYs chunk after it beyond the first 1024 bytes.
  const std::string big_text = Chunk("tEXt", "Comment" + std::string(1, '\0') + std::string(1100, 'x'));
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"pHYs bytes inside the image data", Png("", "pHYs")},
      {"pHYs inside a text chunk", Png(Chunk("tEXt", std::string("k\0pHYs", 6) + Be32(9)))},
      {"no pHYs", Png("")},
      {"pHYs after the image data", Png("", "abcd", Phys(2835, 2835))},
      {"pHYs beyond the first 1024 bytes", Png(big_text + Phys(2835, 2835))},
      {"pHYs of 8 data bytes", Png(Chunk("pHYs", Be32(1) + Be32(2)))},
      {"pHYs cut by the end of the file", Png("").substr(0, 33) + Phys(2835, 2835).substr(0, 15)},
      {"not a PNG", std::string("GIF89a") + Phys(2835, 2835)},
      {"empty", ""},
  };
  // A search for the four letters alone would be fooled by several of these files; the chunks have
  // to be walked by their lengths. In the cut file only 15 of the chunk's 21 bytes are there, so
  // the length it announces runs past the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = Put(c.bytes);
    EXPECT_FALSE(COutputWriter::StampPngResolution(u"C:\\scans\\p.png", 300));
    // A refusal must leave the file byte for byte as it was, even when it is empty or no PNG.
    EXPECT_EQ(read_file(file), c.bytes);
  }
}

// The upper edge of the window: a chunk that ends with the last byte read still counts as
// complete.
TEST_F(StampTest, PhysLastInTheReadBytesIsPatched) {
  // The chunk ends exactly at byte 1024.
  const size_t text_data = 1024 - 33 - 21 - 12;
  // The text holds 958 data bytes, two of them the "k" and its zero byte. Its chunk takes 970
  // bytes from offset 33 to 1003, and the 21 bytes of pHYs then end at 1024.
  std::string bytes = Png(Chunk("tEXt", "k" + std::string(1, '\0') + std::string(text_data - 2, 'x')) + Phys(1, 1));
  // Guards the arithmetic above: if a helper changed its layout, the test would stop here and not
  // quietly check some other offset.
  ASSERT_EQ(bytes.find("pHYs") + 4 + 9 + 4, 1024u);
  std::string file = Put(bytes);
  EXPECT_TRUE(COutputWriter::StampPngResolution(u"C:\\scans\\p.png", 300));
  EXPECT_EQ(read_file(file),
            Png(Chunk("tEXt", "k" + std::string(1, '\0') + std::string(text_data - 2, 'x')) + Phys(11850, 11850)));
}

TEST_F(StampTest, MissingFileIsReported) {
  EXPECT_FALSE(COutputWriter::StampPngResolution(u"C:\\scans\\none.png", 300));
  EXPECT_NE(debug_output().find("Open file 'C:\\scans\\none.png' fail!, the last error code is"), std::string::npos);
}

// ---- the writer with the encoder ----

class WriterTest : public WriterRoot {
 protected:
  void SetUp() override {
    WriterRoot::SetUp();
    fs::create_directories(host(u"C:\\out"));
  }
  // The kept pages and their count are globals that outlive the fixture. Without this reset, a
  // test that sets g_nKeptPages would change how the following tests save their pages.
  void TearDown() override {
    ReleaseKeptPages();
    g_nKeptPages = 0;
    WriterRoot::TearDown();
  }
  void InstallEncoder() {
    Install(BRISOL_DLL, u"C:\\Windows\\System32\\T7415Brisol.dll");
    Install(ZLIBWAPI_DLL, u"C:\\Windows\\System32\\zlibwapi.dll");
  }
  // The engine reads the mode file anew on each call, so the mode has to be in place before
  // FinishBatch starts the runner, not before the binding.
  void InstallOcr(const char* mode = "write") {
    Install(OCR_ENGINE, u"C:\\Windows\\System32\\Quorrel.dll");
    Install(FELDANE, u"C:\\Windows\\System32\\Feldane.exe");
    write_file(host(u"C:\\engine_mode.txt"), mode);
  }
  // The test owns the page; the seed lets pages of one batch differ in content.
  std::unique_ptr<APP> Page(int width, int height, int bits = 24, int dpi = 100, int seed = 0) {
    auto page = std::make_unique<APP>();
    encoder_test::fill_page(*page, PageShape{width, height, bits, dpi, 0, seed});
    return page;
  }
  // The engine writes UTF-16 with the low byte first, so every second byte is dropped. No log file
  // means the engine was never called, and the empty result lets tests check just that.
  std::string EngineCalls() {
    std::string path = host(u"C:\\engine_calls.txt");
    if (!exists(path)) return "";
    std::string raw = read_file(path), out;
    for (size_t i = 0; i + 1 < raw.size(); i += 2) out.push_back(raw[i]);  // ASCII paths in UTF-16
    return out;
  }
  COutputWriter w;
};

TEST_F(WriterTest, BindingNeedsTheEncoder) {
  EXPECT_FALSE(w.BindEncoder());
  EXPECT_NE(debug_output().find("m_hInst == NULL"), std::string::npos);
  EXPECT_NE(debug_output().find("C:\\Windows\\System32\\T7415Brisol.dll"), std::string::npos);

  InstallEncoder();
  // The same writer can bind after a failed attempt. A missing OCR engine does not fail the
  // binding; it only leaves SaveAsOCRFormat null.
  EXPECT_TRUE(w.BindEncoder());
  EXPECT_NE(debug_output().find("Not Find OCR_Dll_File...!"), std::string::npos);
  EXPECT_TRUE(w.SaveFile && w.SaveAsBMP && w.SaveAsJPG && w.SaveAsTIFF && w.PDF_AddPage && w.PDF_Finish &&
              w.OFD_Finish && w.PDF_DOC_Finish);
  EXPECT_EQ(w.SaveAsOCRFormat, nullptr);
  EXPECT_FALSE(g_bOCRError);
}

TEST_F(WriterTest, BindingChecksTheOcrEngine) {
  InstallEncoder();
  // An engine file that is no library: the error flag tells the dialog which message to show.
  write_file(host(u"C:\\Windows\\System32\\Quorrel.dll"), "not a library");
  Install(FELDANE, u"C:\\Windows\\System32\\Feldane.exe");
  // The encoder is there and sound, yet an engine file that cannot be loaded fails the whole
  // binding, unlike an absent one.
  EXPECT_FALSE(w.BindEncoder());
  EXPECT_TRUE(g_bOCRError);
  EXPECT_NE(debug_output().find("m_hInstOCR == NULL"), std::string::npos);

  // A library without the export.
  Install(NO_EXPORT, u"C:\\Windows\\System32\\Quorrel.dll");
  {
    // A new writer, so nothing from the failed binding is reused; the block ends it before the
    // engine file is replaced again. The error flag, still set from the case before, must be
    // cleared: a missing export fails the binding without raising it.
    COutputWriter other;
    EXPECT_FALSE(other.BindEncoder());
    EXPECT_FALSE(g_bOCRError);
  }

  InstallOcr();
  COutputWriter ready;
  EXPECT_TRUE(ready.BindEncoder());
  EXPECT_NE(ready.SaveAsOCRFormat, nullptr);
  EXPECT_EQ(std::u16string(ready.m_strRunnerPath), u"C:\\Windows\\System32\\Feldane.exe");
  HMODULE bound = ready.m_hInst;
  EXPECT_TRUE(ready.BindEncoder());  // both loaded: kept as they are
  EXPECT_EQ(ready.m_hInst, bound);
}

TEST_F(WriterTest, BatchWithoutExtensionFailsAndSavesBmp) {
  InstallEncoder();
  ASSERT_TRUE(w.BindEncoder());
  WCHAR target[260] = u"C:\\out\\noext";
  // False does not stop this batch: the type falls back to BMP and pages are still saved. A batch
  // that must not go on is told apart by IsBatchRefused.
  EXPECT_FALSE(w.BeginBatch(target));
  EXPECT_EQ(w.GetOutputType(), kTypeBMP);
  auto page = Page(40, 30);
  EXPECT_TRUE(w.SavePage(target, page.get()));
  EXPECT_EQ(read_file(host(u"C:\\out\\noext")).substr(0, 2), "BM");
  EXPECT_EQ(w.FinishBatch(6), 1);
}

// Each type of file through the encoder, two pages a batch.
TEST_F(WriterTest, EveryTypeOfFile) {
  InstallEncoder();
  ASSERT_TRUE(w.BindEncoder());
  const struct {
    const char16_t* target;
    std::string magic;
  } cases[] = {
      {u"C:\\out\\a.bmp", "BM"},
      {u"C:\\out\\a.jpg", "\xFF\xD8"},
      {u"C:\\out\\a.tif", "II*"},
      {u"C:\\out\\a.pdf", "%PDF"},
      {u"C:\\out\\a.ofd", "PK"},
  };
  // One writer runs all five batches in turn, so a type or page list left over from one batch
  // would show up in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.target));
    WCHAR target[260];
    // BeginBatch may rewrite the target, so it gets a writable copy. copy() adds no terminator,
    // hence the line after it; 259 leaves room for it.
    std::u16string(c.target).copy(target, 259);
    target[std::u16string(c.target).size()] = 0;
    ASSERT_TRUE(w.BeginBatch(target));
    // The second page is 8-bit after a 24-bit one: a batch may mix depths.
    auto one = Page(64, 48, 24, 150, 1), two = Page(64, 48, 8, 150, 2);
    EXPECT_TRUE(w.SavePage(target, one.get()));
    EXPECT_TRUE(w.SavePage(target, two.get()));
    EXPECT_NE(w.FinishBatch(6), 0);
    EXPECT_EQ(std::u16string(target), c.target);
    EXPECT_EQ(read_file(host(target)).substr(0, c.magic.size()), c.magic);
  }
  int status = 0;
  // tiffinfo prints one width line per directory, so the count is the number of pages in the file.
  // The status is that of grep, the last command in the pipe.
  std::string info = encoder_test::run("tiffinfo '" + host(u"C:\\out\\a.tif") + "' 2>&1 | grep -c 'Image Width'", &status);
  EXPECT_EQ(info, "2\n");
}

TEST_F(WriterTest, DocumentTypeSixListsTheFileItWrites) {
  InstallEncoder();
  ASSERT_TRUE(w.BindEncoder());
  WCHAR target[260] = u"C:\\out\\d.pdf(\u516C\u6587)";
  // BeginBatch drops the bracketed suffix in the caller's buffer itself, which is why the target
  // is compared again afterwards.
  ASSERT_TRUE(w.BeginBatch(target));
  EXPECT_EQ(w.GetOutputType(), kTypePDFDoc);
  // The dialog lists the target after the first page: it must be the file written.
  EXPECT_EQ(std::u16string(target), u"C:\\out\\d.pdf");
  auto page = Page(64, 48);
  EXPECT_TRUE(w.SavePage(target, page.get()));
  EXPECT_NE(w.FinishBatch(6), 0);
  EXPECT_TRUE(exists(host(u"C:\\out\\d.pdf")));
  EXPECT_FALSE(exists(host(u"C:\\out\\d.pdf(\u516C\u6587)")));

  // The type table's spelling is matched exactly, as the ID-card composition does:
  // the document keeps that name, and the list with it.
  WCHAR upper[260] = u"C:\\out\\e.PDF(\u516C\u6587)";
  ASSERT_TRUE(w.BeginBatch(upper));
  EXPECT_EQ(w.GetOutputType(), kTypePDFDoc);
  EXPECT_EQ(std::u16string(upper), u"C:\\out\\e.PDF(\u516C\u6587)");
  EXPECT_EQ(std::u16string(w.m_strDocPath), u"C:\\out\\e.PDF(\u516C\u6587)");
}

// Pages of different sizes: each keeps its own through the reorder.
TEST_F(WriterTest, TwoSidedPdfKeepsEachPagesSize) {
  InstallEncoder();
  ASSERT_TRUE(w.BindEncoder());
  WCHAR target[260] = u"C:\\out\\duplex.pdf";
  ASSERT_TRUE(w.BeginBatch(target));
  // F1 F2 F3, then B3 B2 B1, told apart by their widths.
  const int widths[] = {100, 120, 140, 160, 180, 200};
  const int bits[] = {24, 8, 1, 24, 8, 24};
  for (int i = 0; i < 6; ++i) {
    auto page = Page(widths[i], 60 + 10 * i, bits[i], 100, i);
    EXPECT_TRUE(w.SavePage(target, page.get()));
    // Set after the third page, so pages 0 to 2 are fronts and 3 to 5 are backs. Only the joining
    // in FinishBatch needs the count.
    if (i == 2) w.m_nFrontCount = 3;  // the manual-duplex event, seen after the fronts
  }
  ASSERT_NE(w.FinishBatch(6), 0);
  const std::string pdf = host(u"C:\\out\\duplex.pdf");
  int status = 0;
  std::string check = encoder_test::run("qpdf --check '" + pdf + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  std::string list = encoder_test::run("pdfimages -list '" + pdf + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << list;
  std::istringstream lines(list);
  std::string line;
  std::vector<std::pair<int, int>> sizes;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    int page = 0, num = 0, width = 0, height = 0;
    std::string type;
    // The two heading lines of pdfimages do not start with numbers, so the extraction fails and
    // they are skipped.
    if (f >> page >> num >> type >> width >> height) sizes.emplace_back(width, height);
  }
  // Page i is widths[i] by 60 + 10 * i. The order 0, 5, 1, 4, 2, 3 gives 100 x 60, then 200 x 110,
  // and so on; a page given its neighbour's size would break a pair.
  const std::vector<std::pair<int, int>> expected = {{100, 60}, {200, 110}, {120, 70}, {180, 100}, {140, 80}, {160, 90}};
  EXPECT_EQ(sizes, expected) << list;
  // The encoder removes the page files it joined.
  EXPECT_TRUE(w.m_PageFiles.GetCount() == 6);
  // The list keeps its six names after the batch, although the files behind them are gone.
  for (POSITION at = w.m_PageFiles.GetHeadPosition(); at;) EXPECT_FALSE(exists(host(std::u16string(w.m_PageFiles.GetNext(at)))));
}

TEST_F(WriterTest, PngPagesAreStampedWithTheirResolution) {
#if !__has_include(<win/gdiplus.h>)
  // GTEST_SKIP returns from the test at once, so nothing below runs where the codec header is
  // absent.
  GTEST_SKIP() << "the layer has no image codecs yet";
#endif
  InstallEncoder();
  ASSERT_TRUE(w.BindEncoder());
  WCHAR target[260] = u"C:\\out\\p.png";
  ASSERT_TRUE(w.BeginBatch(target));
  auto page = Page(64, 48, 24, 300);
  EXPECT_TRUE(w.SavePage(target, page.get()));
  int status = 0;
  std::string out = encoder_test::run("pngcheck -v '" + host(u"C:\\out\\p.png") + "'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("11850x11850 pixels/meter"), std::string::npos) << out;
  EXPECT_FALSE(exists(host(u"C:\\out\\p.png.png.new")));
}

// ---- the OCR hand-off ----

class OcrTest : public WriterTest {
 protected:
  // Only the encoder is installed here. Each test picks an engine mode and binds afterwards,
  // because the binding looks for the engine at that moment.
  void SetUp() override {
    WriterTest::SetUp();
    InstallEncoder();
  }
  // Begins an OCR batch and saves `pages` pages; the target becomes the image.
  void Scan(WCHAR (&target)[260], const std::u16string& path, int pages) {
    path.copy(target, 259);
    target[path.size()] = 0;
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
    // its own checks.
    ASSERT_TRUE(w.BeginBatch(target));
    for (int i = 0; i < pages; ++i) {
      auto page = Page(80 + i, 40, 8, 100, i);
      w.SavePage(target, page.get());
    }
  }
};

TEST_F(OcrTest, RunnerMakesTheDocumentAndTheImageGoesAfterIt) {
  InstallOcr("write");
  ASSERT_TRUE(w.BindEncoder());
  fs::create_directories(host(u"C:\\my scans"));
  WCHAR target[260];
  Scan(target, u"C:\\my scans\\report.DOCX", 2);
  EXPECT_EQ(std::u16string(target), u"C:\\my scans\\report.tif");
  // Set by BeginBatch for a target that needs recognition; from then on SavePage writes to the
  // TIFF name now in `target`.
  EXPECT_TRUE(g_bOCRBatch);
  EXPECT_TRUE(exists(host(u"C:\\my scans\\report.tif")));
  EXPECT_EQ(w.FinishBatch(6), 1);
  // The blanks went through as "*" and came back; the image was there while the engine read it.
  EXPECT_EQ(EngineCalls(), "7|C:\\my scans\\report.tif|1\n");
  EXPECT_FALSE(exists(host(u"C:\\my scans\\report.tif")));
  EXPECT_TRUE(exists(host(u"C:\\my scans\\report.docx")));
  EXPECT_TRUE(bStopProgress);
  EXPECT_TRUE(bProgressClosed);
}

// Type 12 has no case of its own in the engine's Extension, so it takes the default "PDF", the
// same name OcrDocumentPath must predict for the writer to find the document.
TEST_F(OcrTest, AnyOtherExtensionMakesAPdfBesideTheTarget) {
  InstallOcr("write");
  ASSERT_TRUE(w.BindEncoder());
  WCHAR target[260];
  Scan(target, u"C:\\scans\\a.xyz", 1);
  EXPECT_EQ(std::u16string(target), u"C:\\scans\\a.tif");
  EXPECT_EQ(std::u16string(w.OcrDocumentPath()), u"C:\\scans\\a.PDF");
  EXPECT_EQ(w.FinishBatch(0), 1);
  EXPECT_EQ(EngineCalls(), "12|C:\\scans\\a.tif|1\n");
  EXPECT_TRUE(exists(host(u"C:\\scans\\a.PDF")));
  EXPECT_FALSE(exists(host(u"C:\\scantif")));
}

TEST_F(OcrTest, NoDocumentMeansNoSuccess) {
  InstallOcr("none");
  ASSERT_TRUE(w.BindEncoder());
  WCHAR target[260];
  Scan(target, u"C:\\scans\\sheet.xlsx", 1);
  // The engine did run, as its log shows, but success depends on the document. The image is
  // deleted all the same.
  EXPECT_EQ(w.FinishBatch(6), 0);
  EXPECT_EQ(EngineCalls(), "9|C:\\scans\\sheet.tif|1\n");
  EXPECT_FALSE(exists(host(u"C:\\scans\\sheet.tif")));
}

TEST_F(OcrTest, RunnerThatDoesNotStart) {
  InstallOcr("write");
  ASSERT_TRUE(w.BindEncoder());
  // Removed after the binding, which has already stored the runner's path, so the failure comes at
  // the start of the process and not in BindEncoder.
  fs::remove(host(u"C:\\Windows\\System32\\Feldane.exe"));
  WCHAR target[260];
  Scan(target, u"C:\\scans\\a.txt", 1);
  EXPECT_EQ(w.FinishBatch(6), 0);
  EXPECT_FALSE(exists(host(u"C:\\scans\\a.tif")));
  EXPECT_NE(debug_output().find("did not start"), std::string::npos);
  EXPECT_TRUE(bProgressClosed);
}

TEST_F(OcrTest, RunnerIsStoppedAfterFiveMinutesAPage) {
  InstallOcr("hang");
  ASSERT_TRUE(w.BindEncoder());
  // The engine never returns in this mode, so only the writer's own time limit can end the wait.
  // The faster clock keeps the test from lasting that long.
  speed_up_clock(2000);
  WCHAR target[260];
  Scan(target, u"C:\\scans\\a.txt", 2);
  EXPECT_EQ(w.FinishBatch(6), 0);
  EXPECT_NE(debug_output().find("the OCR runner took too long"), std::string::npos);
  EXPECT_FALSE(exists(host(u"C:\\scans\\a.tif")));
  EXPECT_FALSE(exists(host(u"C:\\scans\\a.txt")));
}

TEST_F(OcrTest, FailedTransferDeletesTheImageWithoutARunner) {
  InstallOcr("write");
  ASSERT_TRUE(w.BindEncoder());
  WCHAR target[260];
  Scan(target, u"C:\\scans\\a.docx", 1);
  // A cancelled transfer ends before the runner is started: the image is removed and the engine
  // log stays empty.
  EXPECT_EQ(w.FinishBatch(3), 0);  // TWRC_CANCEL
  EXPECT_FALSE(exists(host(u"C:\\scans\\a.tif")));
  EXPECT_EQ(EngineCalls(), "");
}

TEST_F(OcrTest, EmptyOrMissingImageEndsTheBatch) {
  InstallOcr("write");
  ASSERT_TRUE(w.BindEncoder());
  // With the count set, SavePage leaves the writing to the end of the batch, but Scan puts no page
  // into g_PageTable. The first FinishBatch therefore finds no image at all, and the second finds
  // the empty one written in between and deletes it.
  g_nKeptPages = 1;  // pages only counted, none kept
  WCHAR target[260];
  Scan(target, u"C:\\scans\\a.docx", 1);
  EXPECT_EQ(w.FinishBatch(6), 0);
  write_file(host(u"C:\\scans\\a.tif"), "");
  EXPECT_EQ(w.FinishBatch(6), 0);
  EXPECT_FALSE(exists(host(u"C:\\scans\\a.tif")));
  EXPECT_EQ(EngineCalls(), "");
}

TEST_F(OcrTest, KeptPagesGoFrontThenBack) {
  // The writer deletes the image once the batch ends, so the engine's copy is the only place where
  // the page order can still be read.
  InstallOcr("copy");
  ASSERT_TRUE(w.BindEncoder());
  g_nKeptPages = 1;
  WCHAR target[260];
  const std::u16string path = u"C:\\scans\\kept.docx";
  path.copy(target, 259);
  target[path.size()] = 0;
  ASSERT_TRUE(w.BeginBatch(target));
  for (int i = 0; i < 5; ++i) {
    APP* page = new APP;
    encoder_test::fill_page(*page, PageShape{101 + i, 30, 8, 100, 0, i});
    // The table holds raw pointers that must stay valid until FinishBatch writes the pages. The
    // test does not delete them; TearDown calls ReleaseKeptPages.
    g_PageTable[g_nPageCount++] = page;
    w.SavePage(target, page);
  }
  EXPECT_FALSE(exists(host(u"C:\\scans\\kept.tif")));  // nothing written before the batch's end
  EXPECT_EQ(w.FinishBatch(6), 1);
  TIFF* tiff = TIFFOpen(host(u"C:\\ocr_copy.tif").c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  std::vector<uint32_t> widths;
  // TIFFOpen has already read the first directory, so its width is taken before moving on.
  // TIFFReadDirectory returns 0 after the last one.
  do {
    uint32_t width = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    widths.push_back(width);
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  // Pages are taken in turn from the start and the end: of the widths 101 to 105, first 101 and
  // 105, then 102 and 104, and the middle page 103 last.
  EXPECT_EQ(widths, (std::vector<uint32_t>{101, 105, 102, 104, 103}));
}

TEST_F(OcrTest, TakenImageNameRefusesTheBatch) {
  InstallOcr("write");
  ASSERT_TRUE(w.BindEncoder());
  write_file(host(u"C:\\scans\\keep.tif"), "someone's file");
  WCHAR target[260] = u"C:\\scans\\keep.docx";
  // The image would be written as keep.tif, which already exists. The batch is refused before
  // anything is saved, since going on would overwrite that file and delete it at the end.
  EXPECT_FALSE(w.BeginBatch(target));
  EXPECT_TRUE(w.IsBatchRefused());
  EXPECT_FALSE(g_bOCRBatch);
  auto page = Page(40, 30);
  EXPECT_FALSE(w.SavePage(target, page.get()));
  // Ending a refused batch must skip the usual deletion of the image, because the file under that
  // name is not the writer's own.
  EXPECT_EQ(w.FinishBatch(6), 0);
  EXPECT_EQ(read_file(host(u"C:\\scans\\keep.tif")), "someone's file");
  EXPECT_EQ(EngineCalls(), "");
  // The next batch starts afresh.
  WCHAR next[260] = u"C:\\scans\\fresh.docx";
  // BeginBatch clears the refusal, so one taken name does not block the writer for later targets.
  EXPECT_TRUE(w.BeginBatch(next));
  EXPECT_FALSE(w.IsBatchRefused());
}

}  // namespace
}  // namespace writer_test
