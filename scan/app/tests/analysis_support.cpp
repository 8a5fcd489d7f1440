/*
 * Draws synthetic cards and pages, packs them into a page buffer or raw rows, and turns results
 * back into matrices or positions a test can compare. Lengths in millimetres pass through Px, so
 * they truncate alike wherever they are used. Both packers fill the padding with 0xEE, which a
 * routine that mistakes padding for white pixels would notice.
 */
#include "analysis_support.h"

#include <internal.h>

#include <opencv2/imgproc.hpp>

#include <cstring>

namespace analysis_test {

int Px(int dpi, double mm) { return static_cast<int>(dpi * mm / 25.4); }
// 301 pixels of 8 bits are 2408 bits, rounded up to 76 words, so a row takes 304 bytes.
int PaddedRow(int width, int bits) { return (width * bits + 31) / 32 * 4; }

void FillPage(APP& page, const cv::Mat& image, int dpi) {
  const int bits = image.channels() * 8;
  const int row = PaddedRow(image.cols, bits);
  ASSERT_TRUE(page.Create(DWORD(row) * image.rows, nullptr));
  page.SetInfo(image.cols, image.rows, bits, row, dpi);
  LPBYTE data = nullptr;
  LPVOID view = page.GetDataHandle(0, DWORD(row) * image.rows, &data);
  ASSERT_NE(view, nullptr);
  std::memset(data, 0xEE, size_t(row) * image.rows);
  for (int y = 0; y < image.rows; ++y) std::memcpy(data + size_t(y) * row, image.ptr(y), image.cols * image.elemSize());
  // The view is the address to unmap; data is only where the pixels are written.
  UnmapViewOfFile(view);
}

Rows MakeRows(const cv::Mat& image, int dpi, int line) {
  Rows r;
  const int row_bytes = image.cols * int(image.elemSize());
  // A caller's own line length must be at least row_bytes, because every copy below writes that
  // many bytes whatever the stride.
  if (line == 0) line = PaddedRow(image.cols, image.channels() * 8);
  r.bytes.assign(size_t(line) * image.rows, 0xEE);
  for (int y = 0; y < image.rows; ++y) std::memcpy(r.bytes.data() + size_t(y) * line, image.ptr(y), row_bytes);
  r.info.inputDataHeight = image.rows;
  r.info.inputDataWidth = image.cols;
  r.info.inputDataChannels = uint8_t(image.channels());
  r.info.inputDataDepth = uint8_t(image.channels() * 8);
  r.info.inputDataLineByte = line;
  r.info.inputDataByteSize = line * image.rows;
  r.info.intputDataDPI = dpi;
  r.info.Cformat = image.channels() == 1;
  r.info.outputImgHeight = image.rows;
  r.info.outputImgWidth = image.cols;
  return r;
}

cv::Mat OutputImage(const std::vector<BYTE>& output, const IMGInFO& info) {
  cv::Mat m(info.outputImgHeight, info.outputImgWidth, info.inputDataChannels == 3 ? CV_8UC3 : CV_8UC1);
  // One copy is enough because a newly created matrix has no gaps between rows; the output must be
  // just as tightly packed.
  std::memcpy(m.data, output.data(), m.total() * m.elemSize());
  return m;
}

cv::Mat DrawCard(const CardDrawing& d) {
  const int w = Px(d.dpi, d.width_mm), h = Px(d.dpi, d.height_mm);
  const cv::Scalar card = d.colour ? cv::Scalar(200, 185, 170) : cv::Scalar(200);
  cv::Mat image(h, w, d.colour ? CV_8UC3 : CV_8UC1, card);
  const int mark = Px(d.dpi, 5), inset = Px(d.dpi, 3);
  cv::rectangle(image, cv::Rect(inset, inset, mark, mark), cv::Scalar::all(30), cv::FILLED);
  if (d.back) {
    cv::Mat label = analysis::GetLabelTemplate(d.dpi);
    if (!label.empty()) {
      if (d.colour) cv::cvtColor(label, label, cv::COLOR_GRAY2BGR);
      label.copyTo(image(cv::Rect(w * 45 / 100, h * 60 / 100, label.cols, label.rows)));
    }
  }
  // Bars 0.6 mm wide and 3 mm tall, right of the marker in the top-left area.
  const int bar_w = std::max(1, Px(d.dpi, 0.6)), bar_h = Px(d.dpi, 3);
  // At 300 dpi bars are 7 pixels wide with gaps of 7, the first at x = 35 + 59 + 14 = 108; odd
  // bars sit 8 pixels lower.
  for (int i = 0; i < d.tall_marks; ++i)
    cv::rectangle(image, cv::Rect(inset + mark + bar_w * (2 * i + 2), inset + (i % 2) * bar_h / 4, bar_w, bar_h),
                  cv::Scalar::all(20), cv::FILLED);
  // The half turn comes before the quarter turn, so an upside-down portrait card has its marker at
  // the bottom left.
  if (d.upside_down) cv::flip(image, image, -1);
  if (d.portrait) cv::rotate(image, image, cv::ROTATE_90_CLOCKWISE);
  return image;
}

cv::Mat DrawPage(const CardDrawing& d, double page_w_mm, double page_h_mm) {
  cv::Mat card = DrawCard(d);
  const int pw = Px(d.dpi, page_w_mm), ph = Px(d.dpi, page_h_mm);
  const cv::Scalar ground = cv::Scalar::all(250);
  cv::Mat page(ph, pw, card.type(), ground);
  // The card's centre at the page's centre, turned about it.
  const cv::Point2f centre(pw / 2.0f, ph / 2.0f);
  cv::Mat placed(ph, pw, card.type(), ground);
  // The unturned card must fit the page, or taking this region throws.
  card.copyTo(placed(cv::Rect(pw / 2 - card.cols / 2, ph / 2 - card.rows / 2, card.cols, card.rows)));
  cv::Mat turn = cv::getRotationMatrix2D(centre, d.angle, 1.0);
  cv::warpAffine(placed, page, turn, page.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, ground);
  return page;
}

cv::Point2d DarkCentre(const cv::Mat& image) {
  cv::Mat grey = image;
  if (image.channels() == 3) cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  cv::Mat dark = grey < 80;
  cv::Moments m = cv::moments(dark, true);
  // No dark pixel gives (-1, -1), a point outside the image, instead of dividing by zero.
  if (m.m00 == 0) return {-1, -1};
  return {m.m10 / m.m00, m.m01 / m.m00};
}

}  // namespace analysis_test
