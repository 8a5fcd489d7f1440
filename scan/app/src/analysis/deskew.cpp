/*
 * Finds a card on a scanned page, turns it straight and upright and writes it to the caller's
 * buffer as rows without gaps, with its size in the IMGInFO. The page passes through
 * StraightenCard, CropCard and IsCardSize in that order, each working on the result of the one
 * before; if one refuses, a card-sized piece of the page's top-left corner is delivered instead.
 * Which way is up is decided by matching a small picture, or by counting marks when the picture is
 * not found.
 */
#include "internal.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "label_templates.inc"

namespace analysis {

namespace {

// [first, end) within [0, limit); false when nothing is left.
bool Clamp(int& first, int& end, int limit) {
  first = std::max(first, 0);
  end = std::min(end, limit);
  return first < end;
}

// A one-channel image comes back sharing its pixels, so the result must not be written to.
cv::Mat Grey(const cv::Mat& image) {
  if (image.channels() == 1) return image;
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

}  // namespace

// Takes the largest dark area on a light ground. On success `box` is the tilted rectangle with its
// angle in [-90, 0) and `bounds` the upright one, both in the coordinates of `image`.
bool FindCardContour(const cv::Mat& image, int threshold, CardContour& out) {
  WriteScanLog("%s\n", Gbk("寻找轮廓四个顶点"));
  cv::Mat dark;
  cv::threshold(Grey(image), dark, threshold, 255, cv::THRESH_BINARY_INV);
  cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(15, 15), cv::Point(-1, -1));
  // Closes gaps in the print and the card's edge, so the card tends to form one outline rather
  // than many.
  cv::morphologyEx(dark, dark, cv::MORPH_CLOSE, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(dark, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE, cv::Point(0, 0));
  int chosen = -1;
  // Starting below 0 lets even a contour of area 0 be chosen, so only an empty list fails.
  int32_t largest = -1;
  for (size_t i = 0; i < contours.size(); ++i) {
    double area = cv::contourArea(contours[i]);
    if (area > largest) {
      chosen = static_cast<int>(i);
      largest = static_cast<int32_t>(area);
    }
  }
  // An empty glass has no contour to take.
  if (chosen < 0) return false;
  out.box = cv::minAreaRect(contours[chosen]);
  out.bounds = cv::boundingRect(contours[chosen]);
  // The rules below are written for angles in [-90, 0); newer minAreaRect
  // reports (0, 90]. The same box in that range is unique.
  while (out.box.angle >= 0) {
    // A quarter turn with the sides swapped is the same rectangle: 300 by 200 at 30 degrees
    // becomes 200 by 300 at -60.
    out.box.angle -= 90;
    std::swap(out.box.size.width, out.box.size.height);
  }
  while (out.box.angle < -90) {
    out.box.angle += 90;
    std::swap(out.box.size.width, out.box.size.height);
  }
  return true;
}

// The square is 1.414 times the longer side, about the diagonal of a square of that side, so
// turning cuts nothing of note. An image of 1000 by 600 gets 207 columns on each side and 407 rows
// above and below.
cv::Mat RotateOnWhite(const cv::Mat& image, double angle) {
  const int side = static_cast<int>(std::max(image.rows, image.cols) * 1.414);
  const int vertical = std::max(0, (side - image.rows) / 2), horizontal = std::max(0, (side - image.cols) / 2);
  cv::Mat square;
  // The isolated flag matters because a region of a page may come in: without it the border would
  // be filled from the pixels around the region.
  cv::copyMakeBorder(image, square, vertical, vertical, horizontal, horizontal,
                     cv::BORDER_CONSTANT | cv::BORDER_ISOLATED, cv::Scalar::all(255));
  cv::Point2f centre(static_cast<float>(square.cols / 2), static_cast<float>(square.rows / 2));
  cv::Mat turn = cv::getRotationMatrix2D(centre, angle, 1.0);
  // White in the new corners keeps them from being taken for the card by the next contour search.
  cv::warpAffine(square, square, turn, square.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(255));
  return square;
}

// `area` is the page without its first 6 mm of rows and columns, so positions found in it need 6
// mm added to be page positions. False when no contour is found or the region is empty or too
// large.
bool StraightenCard(const cv::Mat& page, const cv::Mat& area, int dpi, cv::Mat& out) {
  CardContour found;
  if (!FindCardContour(area, 240, found)) return false;
  cv::Point2f corners[4];
  found.box.points(corners);
  int min_x = 7000, min_y = 70000, max_x = 0, max_y = 0;
  for (const cv::Point2f& c : corners) {
    if (min_x > c.x)
      min_x = static_cast<int>(c.x);
    else if (c.x > max_x)
      max_x = static_cast<int>(c.x);
    if (min_y > c.y)
      min_y = static_cast<int>(c.y);
    else if (c.y > max_y)
      max_y = static_cast<int>(c.y);
  }
  const cv::Rect& b = found.bounds;
  // The contour's upright bounds widen the range taken from the corners, so the whole contour lies
  // inside.
  min_y = std::min(min_y, b.y);
  min_x = std::min(min_x, b.x);
  max_y = std::max(max_y, b.y + b.height);
  max_x = std::max(max_x, b.x + b.width);
  const int m6 = MmToPixels(dpi, 6), m3 = MmToPixels(dpi, 3), m2 = MmToPixels(dpi, 2);
  // At 300 dpi 2 mm are 23 and 6 mm are 70 pixels: a card starting at row 100 of `area` is cut
  // from page row 147. One that touches the edge of `area` starts about 3 mm into the page
  // instead, inside the strip that `area` lacks.
  int first_row = std::max(min_y < 2 ? min_y + m3 : min_y - m2 + m6, 0);
  int first_col = std::max(min_x < 2 ? min_x + m3 : min_x - m2 + m6, 0);
  int end_row = std::min(max_y + m2 + m6, page.rows - 1);
  int end_col = std::min(max_x + m2 + m6, page.cols - 1);
  if (!Clamp(first_row, end_row, page.rows) || !Clamp(first_col, end_col, page.cols)) return false;
  // No card is longer than its diagonal: a larger region cannot be card-sized,
  // and turning it would cost squares of twice its side.
  const int longest = MmToPixels(dpi, 125) + 2 * m2 + m6;
  if (std::max(end_row - first_row, end_col - first_col) > longest) return false;
  cv::Mat region = page(cv::Range(first_row, end_row), cv::Range(first_col, end_col));
  out = RotateOnWhite(region, found.box.angle);
  // The box is taller than wide, so one more quarter turn lays the long side level.
  if (found.box.size.width < found.box.size.height) out = RotateOnWhite(out, 90.0);
  return true;
}

// Searches again, now on the straightened image, and keeps 2 mm around the card.
bool CropCard(const cv::Mat& straightened, int dpi, cv::Mat& out) {
  CardContour found;
  if (!FindCardContour(straightened, 240, found)) return false;
  const int m2 = MmToPixels(dpi, 2);
  const cv::Rect& b = found.bounds;
  int first_row = std::max(b.y - m2, 0), end_row = std::min(b.y + b.height + m2, straightened.rows - 1);
  int first_col = std::max(b.x - m2, 0), end_col = std::min(b.x + b.width + m2, straightened.cols - 1);
  if (!Clamp(first_row, end_row, straightened.rows) || !Clamp(first_col, end_col, straightened.cols)) return false;
  // The copy lets the large square go and has rows without gaps.
  out = straightened(cv::Range(first_row, end_row), cv::Range(first_col, end_col)).clone();
  return true;
}

// Accepts 60 to 100 mm by 35 to 75 mm, limits included; at 300 dpi 708 to 1181 columns and 413 to
// 885 rows.
bool IsCardSize(const cv::Mat& card, int dpi) {
  const double x = dpi / 25.4;
  if (card.cols > static_cast<int>(x * 100) || card.rows > static_cast<int>(x * 75)) return false;
  if (card.cols < static_cast<int>(x * 60) || card.rows < static_cast<int>(x * 35)) return false;
  return true;
}

// 200 dpi shares the picture of 150. Other resolutions give an empty matrix, which
// MatchOrientation treats as no match.
cv::Mat GetLabelTemplate(int dpi) {
  const unsigned char* bytes = nullptr;
  int rows = 0, cols = 0;
  switch (dpi) {
    case 75: bytes = kLabel75, rows = 33, cols = 36; break;
    case 150:
    case 200: bytes = kLabel150, rows = 70, cols = 75; break;
    case 300: bytes = kLabel300, rows = 133, cols = 143; break;
    case 600: bytes = kLabel600, rows = 266, cols = 286; break;
    default: return cv::Mat();
  }
  cv::Mat picture(rows, cols, CV_8UC1, cv::Scalar(255));
  // The sizes above must agree with the table's length, since that many bytes are read from it.
  std::memcpy(picture.data, bytes, size_t(rows) * cols);
  return picture;
}

// `location` is the top-left corner of the better match, upright or turned; it is set only when
// true is returned.
bool MatchOrientation(const cv::Mat& card, int dpi, cv::Point& location) {
  cv::Mat upright = GetLabelTemplate(dpi);
  if (upright.empty()) return false;
  cv::Mat turned;
  // Flipping both axes is a half turn.
  cv::flip(upright, turned, -1);
  cv::Mat grey = Grey(card);
  // A card smaller than the picture has nowhere to hold it.
  if (grey.rows < upright.rows || grey.cols < upright.cols) return false;
  cv::Mat scores, scores_turned;
  cv::matchTemplate(grey, upright, scores, cv::TM_CCOEFF_NORMED);
  cv::matchTemplate(grey, turned, scores_turned, cv::TM_CCOEFF_NORMED);
  double best = 0, best_turned = 0;
  cv::Point at, at_turned;
  cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
  cv::minMaxLoc(scores_turned, nullptr, &best_turned, nullptr, &at_turned);
  if (!(best > 0.75 || best_turned > 0.75)) return false;
  location = best > best_turned ? at : at_turned;
  return true;
}

// Looks at the upper quarter and the left 68 percent of the card and turns it by half when more
// than 14 tall marks lie there. With 700 rows the strip has 175, and a mark counts from 25 rows
// up.
void CheckOrientationByText(cv::Mat& card) {
  const int rows = static_cast<int>(card.rows * 0.25), cols = static_cast<int>(card.cols * 0.68);
  if (rows <= 0 || cols <= 0) return;
  cv::Mat marks;
  cv::threshold(Grey(card(cv::Range(0, rows), cv::Range(0, cols))), marks, 128, 255, cv::THRESH_BINARY_INV);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(marks, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE, cv::Point(0, 0));
  const int tall = static_cast<int>(rows * 0.14);
  int count = 0;
  for (const auto& contour : contours)
    if (cv::boundingRect(contour).height > tall) ++count;
  if (count > 14) cv::flip(card, card, -1);
}

// Adds up to three white columns on the right: 1013 becomes 1016.
void PadWidthToFour(cv::Mat& card) {
  if (card.cols % 4 != 0)
    cv::copyMakeBorder(card, card, 0, 0, 0, 4 - card.cols % 4, cv::BORDER_CONSTANT, cv::Scalar::all(255));
}

// 85.6 by 54 mm, the width brought to a multiple of four: 300 dpi gives 1012 by 637.
void SetDefaultCardSize(IMGInFO* info, int dpi) {
  info->outputImgWidth = static_cast<int>(dpi * 85.6 / 25.4 + 3) / 4 * 4;
  info->outputImgHeight = static_cast<int>(dpi * 54 / 25.4);
}

// Copies in one piece, so the matrix must have no gaps between rows; a result larger than the
// buffer is refused and `info` stays as it was.
bool CopyMatToOutput(IMGInFO* info, BYTE* output, size_t output_size, const cv::Mat& image) {
  const size_t row = size_t(image.cols) * image.elemSize();
  if (!output || !image.isContinuous() || row * size_t(image.rows) > output_size) return false;
  std::memcpy(output, image.data, row * size_t(image.rows));
  info->outputImgWidth = image.cols;
  info->outputImgHeight = image.rows;
  return true;
}

bool ShapeUsable(const IMGInFO* info);

}  // namespace analysis

using namespace analysis;

// Returns 0 with the output size set in `info`; -6 for null input, -5 for inconsistent sizes, -4
// for the channel count, -3 for the resolution, -1 when the output is null or too small or OpenCV
// fails.
int AutoIDCardscanDeskew(const BYTE* data, BYTE* output, IMGInFO* info, size_t output_size) {
  WriteScanLog("%s\n", Gbk("身份证纠偏启动***********************************"));
  if (!data || !info) return -6;
  if (int64_t(info->inputDataHeight) * info->inputDataLineByte != int64_t(info->inputDataByteSize)) {
    WriteScanLog("%s\n", Gbk("警告inputDataHeight*inputDataLineByte != inputDataByteSize ！！！请检查输入信息"));
    return -5;
  }
  if (info->inputDataChannels == 1)
    WriteScanLog("%s\n", Gbk("单通道初始化,pInfo->inputDataHeight, pInfo->inputDataWidth"));
  else if (info->inputDataChannels == 3)
    WriteScanLog("%s\n", Gbk("三通道初始化,pInfo->inputDataHeight, pInfo->inputDataWidth * 3"));
  else
    return -4;
  const int dpi = info->intputDataDPI;
  if (dpi != 75 && dpi != 150 && dpi != 200 && dpi != 300 && dpi != 600) return -3;
  // Rows shorter than their pixels would be read past the input.
  if (!ShapeUsable(info)) return -5;
  try {
    cv::Mat page;
    CopyRowsToMat(info, data, page);
    const int m6 = MmToPixels(dpi, 6);
    cv::Mat card;
    bool found = false;
    if (page.rows > m6 && page.cols > m6) {
      cv::Mat area = page(cv::Range(m6, page.rows), cv::Range(m6, page.cols)).clone();
      cv::Mat straight;
      bool straightened = StraightenCard(page, area, dpi, straight);
      area.release();
      // Evaluated from left to right, so a failed step keeps the next from seeing an empty image.
      found = straightened && CropCard(straight, dpi, card) && IsCardSize(card, dpi);
    }
    // Work goes on in a copy, so the caller's record is unchanged on failure.
    IMGInFO result = *info;
    if (found) {
      cv::Point at;
      if (MatchOrientation(card, dpi, at)) {
        // A match that starts in the upper half means the card is upside down: with 701 rows, at
        // row 350 or above it is turned.
        if (at.y <= card.rows / 2) cv::flip(card, card, -1);
      } else {
        CheckOrientationByText(card);
      }
      // Done after the turn, so the white columns stay on the right.
      PadWidthToFour(card);
      if (!CopyMatToOutput(&result, output, output_size, card)) return -1;
    } else {
      // The page's top-left corner, cut to what the page holds.
      SetDefaultCardSize(&result, dpi);
      int cols = std::min(result.outputImgWidth, page.cols) / 4 * 4;
      int rows = std::min(result.outputImgHeight, page.rows);
      if (cols <= 0 || rows <= 0) return -1;
      // A piece of the page has gaps between its rows; the copy has none, as CopyMatToOutput
      // demands.
      cv::Mat corner = page(cv::Rect(0, 0, cols, rows)).clone();
      if (!CopyMatToOutput(&result, output, output_size, corner)) return -1;
    }
    info->outputImgWidth = result.outputImgWidth;
    info->outputImgHeight = result.outputImgHeight;
    return 0;
  } catch (const cv::Exception&) {
  } catch (const std::bad_alloc&) {
  }
  return -1;
}
