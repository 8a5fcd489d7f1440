// Blank pages by the two measures on the page without its 3 mm margin: the
// spread of the pixel values and dark marks larger than the resolution's limit.
#include "analysis_support.h"

#include <internal.h>
#include <root_test.h>
#include <winp/base.h>

#include <gtest/gtest.h>
#include <iconv.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>

namespace {

using namespace analysis_test;

class BlankTest : public winp::testing::RootTest {
 protected:
  int Blank(const cv::Mat& image, int dpi) {
    APP page;
    FillPage(page, image, dpi);
    return IsBlankPage(&page);
  }
  std::string Log() { return read_file(host(winp::user_temp_dir() + u"\\scanlld_debug.log")); }
};

// The limits and margins the detection works with, by resolution.
struct Resolution {
  int dpi, limit, margin;
};
const Resolution kResolutions[] = {{75, 17, 8},   {150, 17, 17}, {200, 30, 23}, {300, 70, 35},
                                   {600, 275, 70}, {1200, 400, 141}, {100, 0, 11}, {400, 0, 47}};

class BlankByResolution : public BlankTest, public ::testing::WithParamInterface<Resolution> {
 protected:
  // A white page whose cut leaves `w` x `h` pixels.
  cv::Mat Page(int w, int h, int type = CV_8UC1, int level = 255) {
    const int m = GetParam().margin;
    return cv::Mat(h + 2 * m, w + 2 * m, type, cv::Scalar::all(level));
  }
};

TEST_P(BlankByResolution, MarginsAndLimitsFollowTheResolution) {
  const Resolution r = GetParam();
  EXPECT_EQ(analysis::MmToPixels(r.dpi, 3), r.margin);
  EXPECT_EQ(analysis::BlankAreaLimit(r.dpi), r.limit);
}

TEST_P(BlankByResolution, SpreadOfExactly15IsBlankAndAboveIsNot) {
  const Resolution r = GetParam();
  const int m = r.margin;
  // Two levels above 220 in equal numbers: deviation half their distance, 15.0.
  cv::Mat page = Page(400, 200);
  for (int y = m; y < page.rows - m; ++y)
    for (int x = m; x < page.cols - m; ++x) page.at<uchar>(y, x) = (x - m) % 2 ? 225 : 255;
  EXPECT_EQ(analysis::Spread(page(cv::Rect(m, m, 400, 200))), 15.0f);
  EXPECT_EQ(Blank(page, r.dpi), 1);
  // 224 and 255 with a share p of 224 chosen for a deviation just over 15.
  const double p = 0.5 - std::sqrt(0.25 - std::pow(15.01 / 31, 2));
  const int dark_rows = static_cast<int>(std::ceil(p * 200));
  for (int y = m; y < page.rows - m; ++y)
    for (int x = m; x < page.cols - m; ++x) page.at<uchar>(y, x) = y - m < dark_rows ? 224 : 255;
  const float spread = analysis::Spread(page(cv::Rect(m, m, 400, 200)));
  EXPECT_GT(spread, 15.0f);
  EXPECT_LT(spread, 15.1f);
  EXPECT_EQ(Blank(page, r.dpi), 0);
}

TEST_P(BlankByResolution, AMarkCountsOnlyAboveTheLimit) {
  const Resolution r = GetParam();
  // A one-pixel line of area = limit does not count, one pixel more does.
  // (Limit 0: every mark counts.)
  for (int length : {std::max(r.limit, 1), r.limit + 1}) {
    cv::Mat page = Page(900, 400);
    cv::line(page, {r.margin + 100, r.margin + 100}, {r.margin + 100 + length - 1, r.margin + 100}, 0);
    EXPECT_EQ(Blank(page, r.dpi), length <= r.limit ? 1 : 0) << "line of " << length;
  }
}

TEST_P(BlankByResolution, MarksInsideTheMarginAreIgnored) {
  const Resolution r = GetParam();
  cv::Mat page = Page(900, 400);
  const int m = r.margin;
  // Black bands filling all four margins: neither spread nor mark.
  page(cv::Rect(0, 0, page.cols, m)).setTo(0);
  page(cv::Rect(0, page.rows - m, page.cols, m)).setTo(0);
  page(cv::Rect(0, 0, m, page.rows)).setTo(0);
  page(cv::Rect(page.cols - m, 0, m, page.rows)).setTo(0);
  EXPECT_EQ(Blank(page, r.dpi), 1);
  // One pixel inside the cut is a mark of its own.
  page.at<uchar>(m, m + 200) = 0;
  page.at<uchar>(m, m + 201) = 0;
  EXPECT_EQ(Blank(page, r.dpi), r.limit < 2 ? 0 : 1);
}

TEST_P(BlankByResolution, UniformTintIsBlankAbove220Only) {
  const Resolution r = GetParam();
  EXPECT_EQ(Blank(Page(600, 300, CV_8UC1, 221), r.dpi), 1);
  EXPECT_EQ(Blank(Page(600, 300, CV_8UC1, 220), r.dpi), 0);
  EXPECT_EQ(Blank(Page(600, 300, CV_8UC3, 221), r.dpi), 1);
  EXPECT_EQ(Blank(Page(600, 300, CV_8UC3, 220), r.dpi), 0);
}

TEST_P(BlankByResolution, OneBitPagesAreNeverBlank) {
  const Resolution r = GetParam();
  APP page;
  const int w = 800, h = 400, row = PaddedRow(w, 1);
  ASSERT_TRUE(page.Create(row * h, nullptr));
  page.SetInfo(w, h, 1, row, r.dpi);
  LPBYTE data;
  LPVOID view = page.GetDataHandle(0, row * h, &data);
  std::memset(data, 0xFF, row * h);  // set bits are white
  UnmapViewOfFile(view);
  EXPECT_EQ(IsBlankPage(&page), 0);
}

INSTANTIATE_TEST_SUITE_P(Dpi, BlankByResolution, ::testing::ValuesIn(kResolutions),
                         [](const auto& info) { return std::to_string(info.param.dpi); });

TEST_F(BlankTest, AHoleInAMarkIsAContourOfItsOwn) {
  cv::Mat page(400, 400, CV_8UC1, cv::Scalar(255));
  // A 40-pixel ring with a 20-pixel hole, wider than the closing can fill.
  cv::rectangle(page, cv::Rect(150, 150, 40, 40), 0, cv::FILLED);
  cv::rectangle(page, cv::Rect(160, 160, 20, 20), 255, cv::FILLED);
  EXPECT_EQ(Blank(page, 300), 0);
  std::string log = Log();
  // The count's record (in code page 936 bytes): two contours, outer and inner.
  EXPECT_NE(log.find(std::string(analysis::Gbk("函数中检测到的轮廓数量=")) + "2\r\n"), std::string::npos);
}

// An A4 page at 300 dpi, ground 245 with Gaussian noise.
cv::Mat NoisyA4(double sigma, bool colour, int seed = 7) {
  cv::Mat page(3508, 2480, colour ? CV_8UC3 : CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(page, cv::RNG::NORMAL, cv::Scalar::all(245), cv::Scalar::all(sigma));
  return page;
}

struct Noise {
  double sigma;
  bool colour, blank;
};

class BlankNoise : public BlankTest, public ::testing::WithParamInterface<Noise> {};

TEST_P(BlankNoise, NoiseOnAnA4Page) {
  const Noise n = GetParam();
  EXPECT_EQ(Blank(NoisyA4(n.sigma, n.colour), 300), n.blank ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Sigma, BlankNoise,
                         // Grey sigma 8 sits on the edge: depending on the draw, one closed cluster
// of noise reaches 72 to 84 px², so the table stops at 7.
                         ::testing::Values(Noise{2, false, true}, Noise{5, false, true}, Noise{7, false, true},
                                           Noise{10, false, false}, Noise{8, true, true}, Noise{12, true, true},
                                           Noise{14, true, false}),
                         [](const auto& info) {
                           return std::string(info.param.colour ? "colour" : "grey") +
                                  std::to_string(int(info.param.sigma));
                         });

TEST_F(BlankTest, NoiseSpreadIsTheDeviationOfEveryChannel) {
  // The spread of the cut page follows sigma (saturation aside), in grey and in colour.
  for (bool colour : {false, true}) {
    cv::Mat page = NoisyA4(8, colour);
    const float s = analysis::Spread(page(cv::Rect(35, 35, 2480 - 70, 3508 - 70)));
    EXPECT_NEAR(s, 7.3, 0.2) << colour;
  }
}

TEST_F(BlankTest, SmallMarksAndALineOfGlyphsAtA4) {
  cv::Mat page(3508, 2480, CV_8UC1, cv::Scalar(245));
  cv::rectangle(page, cv::Rect(1000, 1000, 8, 8), 0, cv::FILLED);  // 64 px²
  EXPECT_EQ(Blank(page, 300), 1);
  cv::rectangle(page, cv::Rect(1000, 1000, 9, 9), 0, cv::FILLED);  // 81 px²
  EXPECT_EQ(Blank(page, 300), 0);
  cv::Mat text(3508, 2480, CV_8UC1, cv::Scalar(245));
  for (int i = 0; i < 40; ++i) cv::rectangle(text, cv::Rect(300 + i * 40, 500, 25, 30), 0, 2);
  EXPECT_EQ(Blank(text, 300), 0);
}

TEST_F(BlankTest, APageNoLargerThanTwiceTheMarginIsNotBlank) {
  EXPECT_EQ(Blank(cv::Mat(70, 800, CV_8UC1, cv::Scalar(255)), 300), 0);
  EXPECT_EQ(Blank(cv::Mat(800, 70, CV_8UC1, cv::Scalar(255)), 300), 0);
  EXPECT_EQ(Blank(cv::Mat(71, 800, CV_8UC1, cv::Scalar(255)), 300), 1);
}

TEST_F(BlankTest, DetectRefusesBadInputAndLeavesTheFlag) {
  cv::Mat white(300, 301, CV_8UC1, cv::Scalar(255));
  Rows r = MakeRows(white, 300);
  int flag = 7;
  EXPECT_EQ(blankPageDetect(nullptr, &r.info, &flag), -6);
  IMGInFO bad = r.info;
  bad.inputDataByteSize += 1;
  EXPECT_EQ(blankPageDetect(r.bytes.data(), &bad, &flag), -5);
  bad = r.info;
  bad.inputDataChannels = 2;
  EXPECT_EQ(blankPageDetect(r.bytes.data(), &bad, &flag), -4);
  EXPECT_EQ(flag, 7);
  // Padded rows are copied row by row, exact ones at once; both read the same.
  EXPECT_EQ(blankPageDetect(r.bytes.data(), &r.info, &flag), 0);
  EXPECT_EQ(flag, 1);
  Rows exact = MakeRows(white, 300, 301);
  flag = 7;
  EXPECT_EQ(blankPageDetect(exact.bytes.data(), &exact.info, &flag), 0);
  EXPECT_EQ(flag, 1);
  std::string log = Log();
  EXPECT_NE(log.find("LineByte = inputDataWidth * inputDataChannels\r\n"), std::string::npos);
  EXPECT_NE(log.find("pInfo->inputDataLineByte == pInfo->inputDataWidth * pInfo->inputDataChannels\r\n"),
            std::string::npos);
}

TEST_F(BlankTest, APageBeyondItsBufferIsNotExamined) {
  APP page;
  FillPage(page, cv::Mat(400, 400, CV_8UC1, cv::Scalar(255)), 300);
  ASSERT_EQ(IsBlankPage(&page), 1);
  page.m_nHeight = 401;  // one row more than the buffer holds
  EXPECT_EQ(IsBlankPage(&page), 0);
  page.m_nHeight = 400;
  page.m_nWidth = 0x7FFFFFF0;  // a row length that overflows 32 bits
  EXPECT_EQ(IsBlankPage(&page), 0);
}

std::string ToGbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  std::string in = utf8, out(in.size() * 2 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

TEST_F(BlankTest, TheLogHasOneTimeStampedRecordPerStepInGbkWithCrLf) {
  cv::Mat page(300, 300, CV_8UC1, cv::Scalar(255));
  page(cv::Rect(100, 100, 50, 50)).setTo(0);
  EXPECT_EQ(Blank(page, 300), 0);
  EXPECT_EQ(Blank(cv::Mat(300, 300, CV_8UC1, cv::Scalar(255)), 300), 1);
  const std::string log = Log();
  ASSERT_FALSE(log.empty());
  // Every record a time stamp and a message ending CR LF; no bare line feed.
  EXPECT_TRUE(std::regex_match(log, std::regex(R"((\d{4}-\d\d-\d\d  \d\d:\d\d:\d\d ---->[^\r\n]*\r\n)+)")));
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(ToGbk("---->空白页检测启动=======\r\n")), 2u);
  EXPECT_EQ(count(ToGbk("---->单通道初始化,pInfo->inputDataHeight, pInfo->inputDataWidth\r\n")), 2u);
  EXPECT_EQ(count(ToGbk("---->输入图像宽=300\r\n")), 2u);
  EXPECT_EQ(count(ToGbk("---->像素标准差值0\r\n")), 1u);
  EXPECT_EQ(count(ToGbk("---->空白页标志位信息=0\r\n")), 1u);
  EXPECT_EQ(count(ToGbk("---->空白页标志位信息=1\r\n")), 1u);
  EXPECT_EQ(count("---->Over***********************************\r\n"), 2u);
  // The log grows across calls, never truncated.
  const size_t before = log.size();
  Blank(page, 300);
  EXPECT_GT(Log().size(), before);
  EXPECT_EQ(Log().compare(0, before, log), 0);
}

TEST_F(BlankTest, LongMessagesAreCutToTheBufferAndAFolderInThePlaceLosesTheRecord) {
  std::string long_text(5000, 'x');
  WriteScanLog("%s\n", long_text.c_str());
  std::string log = Log();
  EXPECT_GT(log.size(), 1000u);
  EXPECT_LT(log.size(), 2100u);
  std::string path = host(winp::user_temp_dir() + u"\\scanlld_debug.log");
  std::remove(path.c_str());
  std::filesystem::create_directory(path);
  WriteScanLog("%s\n", "lost");
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

}  // namespace
