// ID-card deskew on cards drawn at known angles: landscape, upright, cut
// with a 2 mm margin and a width of a multiple of 4; the fallback corner
// when no card-sized region is found.
#include "analysis_support.h"

#include <internal.h>
#include <root_test.h>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using namespace analysis_test;

class DeskewTest : public winp::testing::RootTest {
 protected:
  // Runs the image routine on the page; the output as an image, or empty.
  cv::Mat Deskew(const cv::Mat& page, int dpi, int* result = nullptr, size_t output_size = 0) {
    Rows rows = MakeRows(page, dpi);
    if (output_size == 0) output_size = size_t(3 * (dpi * 110 / 25.4) * (dpi * 80 / 25.4));
    std::vector<BYTE> output(output_size, 0x5A);
    int r = AutoIDCardscanDeskew(rows.bytes.data(), output.data(), &rows.info, output.size());
    if (result) *result = r;
    if (r != 0) return cv::Mat();
    return OutputImage(output, rows.info);
  }
};

// Tilt left after straightening: the card's rectangle angle folded to [-45, 45].
double Tilt(const cv::Mat& card) {
  analysis::CardContour c;
  if (!analysis::FindCardContour(card, 240, c)) return 90;
  double a = c.box.angle;
  return std::min(std::fabs(a), std::fabs(a + 90));
}

struct Angles {
  int dpi;
  bool colour, portrait, upside_down;
};

class DeskewAngles : public DeskewTest, public ::testing::WithParamInterface<Angles> {};

TEST_P(DeskewAngles, CardsComeOutLandscapeUprightAndCutToTheirMargins) {
  const Angles p = GetParam();
  const int m2 = Px(p.dpi, 2);
  const int card_w = Px(p.dpi, 85.6), card_h = Px(p.dpi, 54);
  const bool upside_down = p.upside_down;
  {
    for (int angle = -40; angle <= 40; angle += 5) {
      CardDrawing d;
      d.dpi = p.dpi, d.colour = p.colour, d.portrait = p.portrait, d.upside_down = upside_down, d.angle = angle;
      SCOPED_TRACE(::testing::Message() << "angle " << angle << (upside_down ? " upside down" : ""));
      cv::Mat out = Deskew(DrawPage(d), p.dpi);
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.channels(), p.colour ? 3 : 1);
      EXPECT_EQ(out.cols % 4, 0);
      EXPECT_GE(out.cols, card_w + 2 * m2 - 2);
      EXPECT_LE(out.cols, card_w + 2 * m2 + 2 + 3);
      EXPECT_NEAR(out.rows, card_h + 2 * m2, 2);
      EXPECT_LE(Tilt(out), 0.5);
      // The marker back at the top left: landscape and never upside down.
      cv::Point2d marker = DarkCentre(out);
      EXPECT_LT(marker.x, out.cols / 4.0);
      EXPECT_LT(marker.y, out.rows / 3.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, DeskewAngles,
                         ::testing::Values(Angles{75, true, false, false}, Angles{75, false, true, true},
                                           Angles{150, true, false, true}, Angles{150, true, true, false},
                                           Angles{200, false, false, false}, Angles{200, true, true, true},
                                           Angles{300, true, false, false}, Angles{300, true, false, true},
                                           Angles{300, false, true, false}, Angles{300, false, true, true},
                                           Angles{600, false, false, true}, Angles{600, true, true, false}),
                         [](const auto& info) {
                           return std::to_string(info.param.dpi) + (info.param.colour ? "_colour" : "_grey") +
                                  (info.param.portrait ? "_portrait" : "_landscape") + (info.param.upside_down ? "_turned" : "");
                         });

TEST_F(DeskewTest, MinAreaRectAnglesAreFoldedBelowZero) {
  // A straight card: whatever the library reports, the folded box lies in
  // [-90, 0) with the width its long side at -90 or its short side at 0.
  for (int angle : {0, 10, -10, 45, -45, 89}) {
    CardDrawing d;
    d.angle = angle;
    d.back = false;
    analysis::CardContour c;
    ASSERT_TRUE(analysis::FindCardContour(DrawPage(d), 240, c));
    EXPECT_GE(c.box.angle, -90);
    EXPECT_LT(c.box.angle, 0);
  }
}

TEST_F(DeskewTest, FrontsWithMoreThan14TallMarksTopLeftAreTurned) {
  for (int dpi : {150, 300}) {
    for (int bars : {13, 14}) {
      CardDrawing d;
      d.dpi = dpi, d.back = false, d.tall_marks = bars, d.angle = 10;
      // With the marker, 14 or 15 tall marks.
      cv::Mat out = Deskew(DrawPage(d), dpi);
      ASSERT_FALSE(out.empty());
      cv::Point2d marker = DarkCentre(out(cv::Rect(0, 0, out.cols, out.rows)));
      SCOPED_TRACE(::testing::Message() << dpi << " dpi, " << bars << " bars");
      if (bars + 1 > 14)
        EXPECT_GT(marker.y, out.rows / 2.0);
      else
        EXPECT_LT(marker.y, out.rows / 2.0);
    }
  }
}

TEST_F(DeskewTest, TheLabelPicturesAreThoseOfTheirResolution) {
  const int sizes[][3] = {{75, 33, 36}, {150, 70, 75}, {200, 70, 75}, {300, 133, 143}, {600, 266, 286}};
  for (const auto& s : sizes) {
    cv::Mat t = analysis::GetLabelTemplate(s[0]);
    EXPECT_EQ(t.rows, s[1]);
    EXPECT_EQ(t.cols, s[2]);
    // Dark text on a light ground.
    EXPECT_GT(cv::mean(t)[0], 150);
    EXPECT_LT(cv::countNonZero(t < 160), int(t.total() / 3));
    EXPECT_GT(cv::countNonZero(t < 160), int(t.total() / 40));
  }
  EXPECT_TRUE(analysis::GetLabelTemplate(400).empty());
  EXPECT_EQ(cv::norm(analysis::GetLabelTemplate(200), analysis::GetLabelTemplate(150)), 0);
}

TEST_F(DeskewTest, ANarrowCardGivesThePagesTopLeftCorner) {
  // A 55 mm card cuts to 695 columns at 300 dpi, below the 708 of the window.
  CardDrawing d;
  d.width_mm = 55, d.back = false;
  cv::Mat page = DrawPage(d);
  cv::Mat out = Deskew(page, 300);
  ASSERT_EQ(out.cols, 1012);
  ASSERT_EQ(out.rows, 637);
  EXPECT_EQ(cv::norm(out, page(cv::Rect(0, 0, 1012, 637)), cv::NORM_INF), 0);
  // 58 mm cuts to 731: a card.
  d.width_mm = 58;
  out = Deskew(DrawPage(d), 300);
  EXPECT_NEAR(out.cols, Px(300, 58) + 2 * 23, 5);
}

TEST_F(DeskewTest, FallbackSizes) {
  const int sizes[][3] = {{75, 252, 159}, {150, 508, 318}, {200, 676, 425}, {300, 1012, 637}, {600, 2024, 1275}};
  for (const auto& s : sizes) {
    IMGInFO info = {};
    analysis::SetDefaultCardSize(&info, s[0]);
    EXPECT_EQ(info.outputImgWidth, s[1]);
    EXPECT_EQ(info.outputImgHeight, s[2]);
  }
}

TEST_F(DeskewTest, EmptyGlassAndSmallPagesFallBackToWhatThePageHolds) {
  // No contour at all: the corner.
  cv::Mat glass(1600, 1300, CV_8UC3, cv::Scalar::all(255));
  cv::Mat out = Deskew(glass, 300);
  EXPECT_EQ(out.size(), cv::Size(1012, 637));
  // A page smaller than the corner: all of it, its width cut to a multiple of 4.
  cv::Mat small(300, 403, CV_8UC1, cv::Scalar(128));
  out = Deskew(small, 300);
  EXPECT_EQ(out.size(), cv::Size(400, 300));
  // A page within the cut strips.
  out = Deskew(cv::Mat(50, 50, CV_8UC1, cv::Scalar(0)), 300);
  EXPECT_EQ(out.size(), cv::Size(48, 50));
  int result = 0;
  EXPECT_TRUE(Deskew(cv::Mat(50, 3, CV_8UC1, cv::Scalar(0)), 300, &result).empty());
  EXPECT_EQ(result, -1);
}

TEST_F(DeskewTest, InputChecksInOrderLeaveRecordAndOutputAlone) {
  cv::Mat page(400, 400, CV_8UC1, cv::Scalar(255));
  Rows r = MakeRows(page, 1200);
  std::vector<BYTE> output(1000, 0x5A);
  IMGInFO before = r.info;
  EXPECT_EQ(AutoIDCardscanDeskew(r.bytes.data(), output.data(), &r.info, output.size()), -3);
  r.info.inputDataChannels = 4;
  EXPECT_EQ(AutoIDCardscanDeskew(r.bytes.data(), output.data(), &r.info, output.size()), -4);
  r.info.inputDataByteSize = 5;
  EXPECT_EQ(AutoIDCardscanDeskew(r.bytes.data(), output.data(), &r.info, output.size()), -5);
  EXPECT_EQ(AutoIDCardscanDeskew(nullptr, output.data(), &r.info, output.size()), -6);
  r.info = before;
  r.info.intputDataDPI = 300;
  // An output buffer too small for the image: refused, nothing written.
  EXPECT_EQ(AutoIDCardscanDeskew(r.bytes.data(), output.data(), &r.info, output.size()), -1);
  EXPECT_EQ(r.info.outputImgWidth, before.outputImgWidth);
  EXPECT_EQ(std::count(output.begin(), output.end(), 0x5A), 1000);
}

TEST_F(DeskewTest, PaddingToFourAddsWhiteColumnsOnTheRight) {
  cv::Mat card(10, 1011, CV_8UC3, cv::Scalar::all(7));
  analysis::PadWidthToFour(card);
  ASSERT_EQ(card.cols, 1012);
  EXPECT_EQ(card.at<cv::Vec3b>(5, 1011), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(card.at<cv::Vec3b>(5, 1010), cv::Vec3b(7, 7, 7));
}

// Resident-set sizes of this process, in bytes ("VmRSS", "VmHWM").
long long Status(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key) + 1)) * 1024;
  return -1;
}

TEST_F(DeskewTest, ADarkWholePageFallsBackWithoutTurningIt) {
  // At 600 dpi an A4 page in colour; its dark region is far larger than any
  // card, so it is never turned (squares of 295 and 590 MB).
  cv::Mat page(7016, 4960, CV_8UC3, cv::Scalar::all(20));
  Rows rows = MakeRows(page, 600);
  page.release();
  std::vector<BYTE> output(size_t(3 * (600 * 110 / 25.4) * (600 * 80 / 25.4)), 0);
  const long long page_size = rows.bytes.size();
#if defined(__SANITIZE_ADDRESS__)
  const bool measure = false;  // the sanitizer's own heap keeps freed blocks
#else
  // Reset the peak to the present size, then read the peak after the call.
  const bool measure = bool(std::ofstream("/proc/self/clear_refs") << "5");
#endif
  const long long before = Status("VmRSS:");
  ASSERT_EQ(AutoIDCardscanDeskew(rows.bytes.data(), output.data(), &rows.info, output.size()), 0);
  const long long peak = Status("VmHWM:");
  EXPECT_EQ(rows.info.outputImgWidth, 2024);
  EXPECT_EQ(rows.info.outputImgHeight, 1275);
  if (measure) {
    EXPECT_LT(peak - before, 3 * page_size) << "peak " << peak << " before " << before;
    RecordProperty("peak_over_page", std::to_string(double(peak - before) / page_size));
  }
}

}  // namespace
