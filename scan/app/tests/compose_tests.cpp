// The stored ID cards composed onto one white sheet and saved through the
// real encoder; each saved page is decoded outside the system and compared
// with the sheet the layout rules give.
#include "analysis_support.h"

#include <encoder_support.h>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace analysis_test;
using encoder_test::Pnm;
using encoder_test::run;

// A BMP file as the page buffer holds it: rows top-down, colour in R, G, B.
cv::Mat ReadBmp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The two headers take 54 bytes, so this check must come before the fixed-offset reads below.
  // Each failure returns an empty matrix, which the size and norm checks in the tests then reject.
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return cv::Mat();
  auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, b.data() + at, 4); return v; };
  auto u16 = [&](size_t at) { uint16_t v; std::memcpy(&v, b.data() + at, 2); return v; };
  const uint32_t offset = u32(10);
  const int w = int(u32(18)), h = int(u32(22)), bits = u16(28);
  // Rows in the file are padded to 32-bit words: 1240 pixels of 24 bits need 3720 bytes and no
  // padding. The size check below uses this stride, so the row copies cannot run past the data.
  const size_t stride = (size_t(w) * bits + 31) / 32 * 4;
  if (b.size() < offset + stride * h || (bits != 8 && bits != 24)) return cv::Mat();
  cv::Mat image(h, w, bits == 24 ? CV_8UC3 : CV_8UC1);
  for (int y = 0; y < h; ++y) {
    // The file stores the bottom row first, so row 0 of the image is read from the last stride.
    const unsigned char* row = reinterpret_cast<const unsigned char*>(b.data()) + offset + stride * (h - 1 - y);
    std::memcpy(image.ptr(y), row, size_t(w) * bits / 8);
  }
  // Colour is swapped to the channel order of the page buffer, which lets the tests compare it
  // directly with Card and Sheet. Eight-bit files are compared by their raw values, and the
  // palette is not read.
  if (bits == 24) cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
  return image;
}

cv::Mat FromPnm(const Pnm& p) {
  cv::Mat m(p.height, p.width, p.channels == 3 ? CV_8UC3 : CV_8UC1);
  // The decoded data must be exactly width x height x channels bytes, since its own length decides
  // how much is written into the matrix.
  std::memcpy(m.data, p.data.data(), p.data.size());
  return m;
}

cv::Mat ReadTiffPage(const std::string& path, int page) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return cv::Mat();
  cv::Mat image;
  // Pages count from 0. A page that does not exist leaves the image empty, and the file is closed
  // on either path.
  if (TIFFSetDirectory(t, uint16_t(page))) {
    uint32_t w = 0, h = 0;
    uint16_t spp = 1;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    // The defaulted getter supplies one sample per pixel when the file has no such tag, so grey
    // pages get a one-channel matrix.
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    image.create(int(h), int(w), spp == 3 ? CV_8UC3 : CV_8UC1);
    for (uint32_t y = 0; y < h; ++y) TIFFReadScanline(t, image.ptr(int(y)), y);
  }
  TIFFClose(t);
  return image;
}

// Card k: a flat colour with a dark band on its top rows, so position and
// clipping both show.
cv::Mat Card(int w, int h, int k, bool colour = true) {
  const cv::Scalar fill = k == 0 ? cv::Scalar(40, 90, 140) : cv::Scalar(150, 60, 30);
  cv::Mat card(h, w, colour ? CV_8UC3 : CV_8UC1, colour ? fill : cv::Scalar(k == 0 ? 60 : 140));
  // The band is at most 20 rows, so it also fits a very low card. Its level of 10 differs from
  // both fills, which makes a shift by a single row visible.
  card(cv::Rect(0, 0, w, std::min(h, 20))).setTo(cv::Scalar::all(10));
  return card;
}

// The sheet the rules give: white, each card at its place, clipped.
cv::Mat Sheet(int w, int h, int type, const std::vector<std::pair<cv::Mat, cv::Point>>& cards) {
  cv::Mat sheet(h, w, type, cv::Scalar::all(255));
  for (const auto& [card, at] : cards) {
    cv::Rect place(at, card.size());
    // Only the part of the card on the sheet is copied, and its source starts at clipped.tl() -
    // at. A card of 885 rows placed at y = -4 is read from its row 4 and gives 881 rows. Later
    // cards cover earlier ones where they overlap.
    cv::Rect clipped = place & cv::Rect(0, 0, w, h);
    if (clipped.empty()) continue;
    card(cv::Rect(clipped.tl() - at, clipped.size())).copyTo(sheet(clipped));
  }
  return sheet;
}

// Connects an IDCardStore to the real encoder and runs card storing and merging against it. Tests
// store cards first, set the output type, then merge. A merge releases the cards but does not
// reset m_nIDCardNum, so a test that stores again must set it to 0 itself.
class ComposeTest : public encoder_test::EncoderTest {
 protected:
  void SetUp() override {
    EncoderTest::SetUp();
    // The zip library the OFD writer binds lies beside the encoder, as the package installs it.
    const std::string zip = host(u"C:\\Program Files (x86)\\TESSARO\\T7415\\zlibwapi.dll");
    // Overwriting keeps the copy from throwing when the library is already in place.
    fs::copy_file(ZLIBWAPI_DLL, zip, fs::copy_options::overwrite_existing);
    // The merge reaches the encoder through these pointers in the store, so a test can replace a
    // single one, as the finishing test does with its spy.
    store.SaveAsBMP = e.SaveAsBMP;
    store.SaveAsJPG = e.SaveAsJPG;
    store.SaveAsTIFF = e.SaveAsTIFF;
    store.PDF_AddPage = e.PDF_AddPage;
    store.PDF_Finish = e.PDF_Finish;
    store.OFD_Finish = e.OFD_Finish;
    store.PDF_DOC_Finish = e.PDF_DOC_Finish;
  }
  void TearDown() override {
    // Every merge must have released its cards: no file is left behind.
    EXPECT_EQ(store.m_pIDCard[0], nullptr);
    EXPECT_EQ(store.m_pIDCard[1], nullptr);
    // Releases whatever a failed test left in the slots before the base fixture takes down its
    // environment.
    store.ReleaseCards();
    EncoderTest::TearDown();
  }
  // Returns 1 when the card got a slot and 0 when none was free. The page is local and ends with
  // this call, so the store has to keep a card of its own.
  int StoreCard(const cv::Mat& image, int dpi) {
    APP page;
    FillPage(page, image, dpi);
    return CreateIDCardFile(store, u"", &page);
  }
  IDCardStore store;
};

// One case of the layout test: the layout number, the resolution, and the sheet size in pixels
// expected from them. Layout 3 uses a sheet of half the height.
struct Layout {
  int layout, dpi, sheet_w, sheet_h;
};

class ComposeLayouts : public ComposeTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(ComposeLayouts, CardsLandWhereTheLayoutPutsThem) {
  const Layout l = GetParam();
  // The width is cut to a multiple of 4 so that rows need no padding: at 300 dpi 1011 becomes
  // 1008. The height is 637 + 3 = 640.
  const int w = Px(l.dpi, 85.6) / 4 * 4, h = Px(l.dpi, 54) + 3;
  cv::Mat a = Card(w, h, 0), b = Card(w, h, 1);
  ASSERT_EQ(StoreCard(a, l.dpi), 1);
  ASSERT_EQ(StoreCard(b, l.dpi), 1);
  EXPECT_EQ(store.m_nIDCardNum, 2);
  const int pw = l.sheet_w, ph = l.sheet_h;
  cv::Point first, second;
  // Each card is centred in its own cell: the upper and lower halves for 0, the top two quarters
  // for 1, the left and right of the upper half for 2, the left and right of the whole sheet for
  // 3. Halving the sheet before subtracting the card matters for the rounding. For layout 0 at 300
  // dpi this gives x = 736 and y = 557 and 2311.
  switch (l.layout) {
    case 0: first = {(pw - w) / 2, (ph / 2 - h) / 2}, second = {(pw - w) / 2, ph / 2 + (ph / 2 - h) / 2}; break;
    case 1: first = {(pw - w) / 2, (ph / 4 - h) / 2}, second = {(pw - w) / 2, ph / 4 + (ph / 4 - h) / 2}; break;
    case 2: first = {(pw / 2 - w) / 2, (ph / 2 - h) / 2}, second = {pw / 2 + (pw / 2 - w) / 2, (ph / 2 - h) / 2}; break;
    default: first = {(pw / 2 - w) / 2, (ph - h) / 2}, second = {pw / 2 + (pw / 2 - w) / 2, (ph - h) / 2};
  }
  store.m_ImgTypeIDCard = 0;
  ASSERT_EQ(IDCardMerge(store, out("card.bmp").c_str(), l.layout), 1);
  cv::Mat saved = ReadBmp(out_host("card.bmp"));
  ASSERT_EQ(saved.size(), cv::Size(pw, ph));
  // BMP is lossless, so the largest difference in any channel must be 0; a card off by one pixel
  // would already fail.
  EXPECT_EQ(cv::norm(saved, Sheet(pw, ph, CV_8UC3, {{a, first}, {b, second}}), cv::NORM_INF), 0);
  EXPECT_TRUE(debug_output().find("IDCardMerge:: create output file! m_ImgTypeIDCard=0") != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sheets, ComposeLayouts,
                         ::testing::Values(Layout{0, 300, 2480, 3508}, Layout{1, 300, 2480, 3508},
                                           Layout{2, 300, 2480, 3508}, Layout{3, 300, 2480, 1748},
                                           Layout{0, 200, 1656, 2339}, Layout{3, 150, 1240, 874}),
                         [](const auto& info) {
                           // Test names must be unique within the suite, and the same layout
                           // occurs at two resolutions, so the name carries both.
                           return "layout" + std::to_string(info.param.layout) + "_" + std::to_string(info.param.dpi);
                         });

TEST_F(ComposeTest, TheFiguresOfLayoutZeroAt300Dpi) {
  // A width of 1012 gives x = (2480 - 1012) / 2 = 734, and a height of 640 gives y = (1754 - 640)
  // / 2 = 557, with the second card 1754 rows lower at 2311.
  cv::Mat a = Card(1012, 640, 0), b = Card(1012, 640, 1);
  ASSERT_EQ(StoreCard(a, 300), 1);
  ASSERT_EQ(StoreCard(b, 300), 1);
  ASSERT_EQ(IDCardMerge(store, out("card.bmp").c_str(), 0), 1);
  const std::string debug = debug_output();
  EXPECT_NE(debug.find("IDCardMerge:: xOffset=734, yOffset=557"), std::string::npos);
  EXPECT_NE(debug.find("2:IDCardMerge:: xOffset=734, yOffset=2311, ibitcount=24"), std::string::npos);
  EXPECT_NE(debug.find("IDCardMerge:: out_height=3508, out_width=2480, outLineBytes=7440"), std::string::npos);
  cv::Mat saved = ReadBmp(out_host("card.bmp"));
  EXPECT_EQ(cv::norm(saved, Sheet(2480, 3508, CV_8UC3, {{a, {734, 557}}, {b, {734, 2311}}}), cv::NORM_INF), 0);
}

TEST_F(ComposeTest, EveryOutputTypeDecodesToTheSheet) {
  const int dpi = 150;
  const int w = 504, h = 318;
  const int pw = 1240, ph = 1754;
  // The cards come to (368, 279) and (368, 1156), so the second one ends at row 1474.
  const cv::Point first((pw - w) / 2, (ph / 2 - h) / 2), second((pw - w) / 2, ph / 2 + (ph / 2 - h) / 2);
  for (int type : {2, 3, 4}) {
    SCOPED_TRACE(::testing::Message() << "type " << type);
    cv::Mat a = Card(w, h, 0), b = Card(w, h, 1);
    ASSERT_EQ(StoreCard(a, dpi), 1);
    ASSERT_EQ(StoreCard(b, dpi), 1);
    cv::Mat expected = Sheet(pw, ph, CV_8UC3, {{a, first}, {b, second}});
    store.m_ImgTypeIDCard = type;
    // Indexed by the output type; this loop uses only entries 2 to 4.
    const std::string names[] = {"", "", "card.jpg", "card.tif", "card.pdf", "card.ofd", "card.pdf(公文)"};
    std::u16string target = out(names[type]);
    store.m_strDocPath = target.c_str();
    ASSERT_EQ(IDCardMerge(store, target.c_str(), 0), 1);
    // Without this reset the next type would find no free slot for its cards.
    store.m_nIDCardNum = 0;
    cv::Mat decoded;
    fs::create_directories(work_dir());
    if (type == 2) {
      Pnm p;
      ASSERT_TRUE(encoder_test::djpeg(out_host("card.jpg"), work_dir(), p));
      decoded = FromPnm(p);
    } else if (type == 3) {
      EXPECT_NE(run("tiffinfo '" + out_host("card.tif") + "'").find("Image Width: 1240 Image Length: 1754"),
                std::string::npos);
      decoded = ReadTiffPage(out_host("card.tif"), 0);
    } else {
      const std::string pdf = out_host("card.pdf");
      // With -j the embedded JPEG is written out as it is, and the first image is named
      // img-000.jpg.
      run("pdfimages -j '" + pdf + "' '" + work_dir() + "/img'");
      Pnm p;
      ASSERT_TRUE(encoder_test::djpeg(work_dir() + "/img-000.jpg", work_dir(), p));
      decoded = FromPnm(p);
      EXPECT_NE(run("pdfimages -list '" + pdf + "'").find("1240  1754  rgb"), std::string::npos);
    }
    ASSERT_EQ(decoded.size(), cv::Size(pw, ph));
    ASSERT_EQ(decoded.channels(), 3);
    cv::Mat diff;
    cv::absdiff(decoded, expected, diff);
    // Lossy types: the card interiors within a few levels, the sheet around them white.
    const double limit = type == 3 ? 0 : 12;
    // The compared area stays 20 pixels away from the sides and the bottom and starts 40 rows
    // down, past the 20-row band, because lossy coding smears sharp edges. That leaves 464 x 258
    // pixels.
    cv::Rect inner_a(first + cv::Point(20, 40), cv::Size(w - 40, h - 60));
    cv::Rect inner_b(second + cv::Point(20, 40), cv::Size(w - 40, h - 60));
    EXPECT_LE(cv::mean(diff(inner_a))[0], limit);
    EXPECT_LE(cv::mean(diff(inner_b))[0], limit);
    // Rows 1554 to 1703 lie below the second card, so this strip must be almost pure white.
    EXPECT_LE(cv::mean(diff(cv::Rect(0, ph - 200, pw, 150)))[0], type == 3 ? 0 : 3);
    if (type == 3) {
      EXPECT_EQ(cv::norm(decoded, expected, cv::NORM_INF), 0);
    }
  }
}

// What the finishing exports are handed, then the encoder's own answer.
std::u16string g_finish_path;
// The finishing exports are plain function pointers with no room for a context, so the spy records
// into globals. A value of -1 means that it was not called.
int g_finish_pages = -1, g_finish_size[4], g_finish_result = -1;
PDF_FinishFn g_real_finish = nullptr;
// Stands in for a finishing export. It notes the arguments before calling the real one, so the
// page count is what the merge handed over, whatever the encoder does to the list.
BOOL WINAPI SpyFinish(PageFileList* list, int width, int height, int resolution, int bits, LPCWSTR path) {
  g_finish_path = path;
  g_finish_pages = int(list->GetCount());
  g_finish_size[0] = width, g_finish_size[1] = height, g_finish_size[2] = resolution, g_finish_size[3] = bits;
  g_finish_result = g_real_finish(list, width, height, resolution, bits, path);
  return g_finish_result;
}

TEST_F(ComposeTest, OfdAndOfficialPdfTargetsGoToTheirFinishingExports) {
  // The exports get the sheet's size, the ".pdf" name for the 公文 type (the
  // ending matched exactly, as the output writer does) and the one page; the
  // merge answers what they answer and leaves no temporary JPEG.
  struct Case {
    int type;
    std::string target, handed;
    // A pointer to member lets one loop replace and restore either finishing slot.
    PDF_FinishFn IDCardStore::*slot;
    int made;  // what the encoder answers: the compact document takes only names of the ANSI code page
  };
  const Case cases[] = {{5, "card.ofd", "card.ofd", &IDCardStore::OFD_Finish, 1},
                        {6, "card.pdf(公文)", "card.pdf", &IDCardStore::PDF_DOC_Finish, 1},
                        {6, "card.PDF(公文)", "card.PDF(公文)", &IDCardStore::PDF_DOC_Finish, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The real function must be saved before the slot is replaced, or the spy would end up calling
    // itself.
    g_real_finish = store.*c.slot;
    store.*c.slot = SpyFinish;
    g_finish_pages = -1, g_finish_result = -1;
    ASSERT_EQ(StoreCard(Card(504, 318, 0), 150), 1);
    store.m_ImgTypeIDCard = c.type;
    store.m_strDocPath = out(c.target).c_str();
    // The assertion takes its arguments by reference, so g_finish_result is read after the merge
    // has run and the spy has set it. If the spy was never reached it is still -1 and the check
    // fails.
    EXPECT_EQ(IDCardMerge(store, out(c.target).c_str(), 0), g_finish_result);
    EXPECT_EQ(g_finish_result, c.made);
    EXPECT_EQ(fs::exists(out_host(c.handed)), c.made == 1);
    // Restored before the next case, which may use the same slot and would otherwise save the spy
    // as the real function.
    store.*c.slot = g_real_finish;
    store.m_nIDCardNum = 0;
    EXPECT_EQ(g_finish_path, out(c.handed));
    EXPECT_EQ(g_finish_pages, 1);
    // The handed values are the sheet at 150 dpi, 1240 x 1754, then the resolution and the 24 bits
    // of the stored card.
    EXPECT_EQ(std::vector<int>(g_finish_size, g_finish_size + 4), (std::vector<int>{1240, 1754, 150, 24}));
    EXPECT_EQ(store.m_PageFiles.GetCount(), 0);
    EXPECT_TRUE(temp_files().empty());
  }
}

TEST_F(ComposeTest, OneCardIsPlacedAloneAndAThirdIsDropped) {
  cv::Mat a = Card(1012, 640, 0);
  ASSERT_EQ(StoreCard(a, 300), 1);
  // With the second slot empty the merge still succeeds, and the lower half stays white.
  ASSERT_EQ(IDCardMerge(store, out("one.bmp").c_str(), 0), 1);
  EXPECT_EQ(cv::norm(ReadBmp(out_host("one.bmp")), Sheet(2480, 3508, CV_8UC3, {{a, {734, 557}}}), cv::NORM_INF), 0);
  store.m_nIDCardNum = 0;
  // A third card finds no slot: released at once, the two kept.
  ASSERT_EQ(StoreCard(a, 300), 1);
  ASSERT_EQ(StoreCard(a, 300), 1);
  // The pointers are kept to show that the refused card neither replaces nor moves the stored
  // ones.
  APP* kept[2] = {store.m_pIDCard[0], store.m_pIDCard[1]};
  EXPECT_EQ(StoreCard(a, 300), 0);
  EXPECT_EQ(store.m_pIDCard[0], kept[0]);
  EXPECT_EQ(store.m_pIDCard[1], kept[1]);
  // Each stored card has one temporary file, so a third file would mean that the refused card was
  // not released.
  EXPECT_EQ(temp_files().size(), 2u);
  EXPECT_NE(debug_output().find("no free slot"), std::string::npos);
  // No merge follows here, so the cards are released by hand for the slot checks in TearDown.
  store.ReleaseCards();
}

TEST_F(ComposeTest, ALayoutOutsideTheTableSavesNothingAndReleasesTheCards) {
  ASSERT_EQ(StoreCard(Card(1012, 640, 0), 300), 1);
  ASSERT_EQ(StoreCard(Card(1012, 640, 1), 300), 1);
  // Layouts run from 0 to 3. The failing merge must still release both cards, which the empty
  // temporary folder shows.
  EXPECT_EQ(IDCardMerge(store, out("none.bmp").c_str(), 4), 0);
  EXPECT_FALSE(fs::exists(out_host("none.bmp")));
  EXPECT_TRUE(temp_files().empty());
  // An output type beyond the table likewise.
  ASSERT_EQ(StoreCard(Card(1012, 640, 0), 300), 0);  // the count was not reset: no slot
  store.m_nIDCardNum = 0;
  ASSERT_EQ(StoreCard(Card(1012, 640, 0), 300), 1);
  // 6 is the highest output type the tests save with; 7 must be refused before any file is
  // created.
  store.m_ImgTypeIDCard = 7;
  EXPECT_EQ(IDCardMerge(store, out("none.bmp").c_str(), 0), 0);
  EXPECT_FALSE(fs::exists(out_host("none.bmp")));
  // No card at all.
  store.m_nIDCardNum = 0;
  EXPECT_EQ(IDCardMerge(store, out("none.bmp").c_str(), 0), 0);
}

TEST_F(ComposeTest, ATallCardInLayoutOneIsClippedToTheSheet) {
  // 75 mm at 300 dpi is 885 rows, taller than the 877-row quarter: the
  // first card starts above the sheet and loses its top rows.
  const int w = 1012, h = 885;
  cv::Mat a = Card(w, h, 0), b = Card(w, h, 1);
  ASSERT_EQ(StoreCard(a, 300), 1);
  ASSERT_EQ(StoreCard(b, 300), 1);
  ASSERT_EQ(IDCardMerge(store, out("tall.bmp").c_str(), 1), 1);
  const int q = 3508 / 4;
  // The first card starts at y = (877 - 885) / 2 = -4 and the second at 873. The first reaches
  // down to row 880, so the two overlap by 8 rows and the second must lie on top, the order in
  // which Sheet draws them.
  const cv::Point first((2480 - w) / 2, (q - h) / 2), second((2480 - w) / 2, q + (q - h) / 2);
  // Guards the purpose of the test: if the first card began on the sheet, nothing would be clipped
  // at the top.
  ASSERT_LT(first.y, 0);
  EXPECT_EQ(cv::norm(ReadBmp(out_host("tall.bmp")), Sheet(2480, 3508, CV_8UC3, {{a, first}, {b, second}}),
                     cv::NORM_INF),
            0);
}

TEST_F(ComposeTest, ACardOfAnotherDepthIsNotPlaced) {
  cv::Mat a = Card(1012, 640, 0), b = Card(1012, 640, 1, false);
  ASSERT_EQ(StoreCard(a, 300), 1);
  ASSERT_EQ(StoreCard(b, 300), 1);
  // The sheet takes the 24 bits of the first card. The 8-bit card is skipped, yet the merge still
  // answers 1.
  ASSERT_EQ(IDCardMerge(store, out("mixed.bmp").c_str(), 0), 1);
  EXPECT_EQ(cv::norm(ReadBmp(out_host("mixed.bmp")), Sheet(2480, 3508, CV_8UC3, {{a, {734, 557}}}), cv::NORM_INF),
            0);
  EXPECT_NE(debug_output().find("card of 8 bits per pixel not placed"), std::string::npos);
}

TEST_F(ComposeTest, WithoutDeskewPagesGoToTheTopOfEachHalfClipped) {
  // Whole pages, the first wider than the sheet and both taller than half of it.
  const int dpi = 150;
  cv::Mat a = Card(1300, 1000, 0, false), b = Card(1000, 1000, 1, false);
  ASSERT_EQ(StoreCard(a, dpi), 1);
  ASSERT_EQ(StoreCard(b, dpi), 1);
  ASSERT_EQ(IDCardMergewithoutDeskew(store, out("plain.bmp").c_str()), 1);
  const int ph = 1754, pw = 1300;  // the first page's width, wider than 1240
  cv::Mat saved = ReadBmp(out_host("plain.bmp"));
  ASSERT_EQ(saved.size(), cv::Size(pw, ph));
  // The half starts at row 877, so the second page covers the last 123 rows of the first and
  // itself loses its bottom 123 rows at the sheet's end.
  EXPECT_EQ(cv::norm(saved, Sheet(pw, ph, CV_8UC1, {{a, {0, 0}}, {b, {0, ph / 2}}}), cv::NORM_INF), 0);
  EXPECT_NE(debug_output().find("IDCardMerge1:: out_height=1754, out_width=1300"), std::string::npos);
}

TEST_F(ComposeTest, ResolutionsOutsideTheRangeStoreNothing) {
  for (int dpi : {0, -300, 1200}) {
    APP page;
    // The resolution is only recorded with the page and does not affect its size, so even 0 and
    // -300 give a well-formed buffer.
    FillPage(page, Card(400, 300, 0), dpi);
    EXPECT_EQ(AutoIDCardscanDeskew(store, u"", &page), 0) << dpi;
    EXPECT_EQ(CreateIDCardFile(store, u"", &page), 0) << dpi;
    EXPECT_EQ(store.m_nIDCardNum, 0);
    // Clears both slots and the count even if an expectation failed, so that one resolution cannot
    // affect the next.
    store.ReleaseCards();
    store.m_nIDCardNum = 0;
  }
}

TEST_F(ComposeTest, DeskewedCardsAreStoredAndMerged) {
  CardDrawing d;
  d.dpi = 300, d.angle = 12;
  for (int k = 0; k < 2; ++k) {
    APP page;
    FillPage(page, DrawPage(d), 300);
    // The card is found on the page, straightened and stored in one call, so no StoreCard is
    // needed before the merge.
    ASSERT_EQ(AutoIDCardscanDeskew(store, u"", &page), 1);
  }
  ASSERT_EQ(store.m_nIDCardNum, 2);
  APP* card = store.m_pIDCard[0];
  EXPECT_EQ(card->m_nWidth % 4, 0);
  // This holds only without padding: a width divisible by 4 makes three bytes per pixel fill whole
  // 32-bit words.
  EXPECT_EQ(card->m_nBytesPerRow, card->m_nWidth * 3);
  EXPECT_EQ(card->m_nBitsPerPixel, 24);
  ASSERT_EQ(IDCardMerge(store, out("deskewed.bmp").c_str(), 0), 1);
  cv::Mat saved = ReadBmp(out_host("deskewed.bmp"));
  ASSERT_EQ(saved.size(), cv::Size(2480, 3508));
  // Both cards on the sheet: dark markers in the upper and the lower half.
  EXPECT_LT(cv::mean(saved(cv::Rect(0, 0, 2480, 1754)))[0], 250);
  EXPECT_LT(cv::mean(saved(cv::Rect(0, 1754, 2480, 1754)))[0], 250);
  // The deskew log sits in the temporary folder; it is the only file there.
  auto left = temp_files();
  ASSERT_EQ(left, std::vector<std::string>{"scanlld_debug.log"});
  // Removed so that the temporary folder is empty again when the fixture is taken down.
  fs::remove(host(winp::user_temp_dir() + u"\\scanlld_debug.log"));
}

}  // namespace
