// Test support for the image analysis: pages drawn with OpenCV and handed to
// the routines as page buffers or as raw rows, and cards drawn at a known
// angle on a light ground.
#pragma once

#include <analysis.h>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace analysis_test {

// trunc(dpi * mm / 25.4)
int Px(int dpi, double mm);
// Rows padded to 32-bit words, as the data source delivers them.
int PaddedRow(int width, int bits);

// The image's rows copied into a fresh page buffer (8 or 24 bits).
void FillPage(APP& page, const cv::Mat& image, int dpi);
// Raw rows of `image` with `line` bytes per row (0: padded to 32-bit words).
struct Rows {
  std::vector<BYTE> bytes;
  IMGInFO info = {};
};
Rows MakeRows(const cv::Mat& image, int dpi, int line = 0);

// The output of the image routine as a matrix.
cv::Mat OutputImage(const std::vector<BYTE>& output, const IMGInFO& info);

struct CardDrawing {
  int dpi = 300;
  bool colour = true;
  bool portrait = false;  // the card's long side vertical before the turn
  bool upside_down = false;
  bool back = true;       // with the two labels in the lower half
  int tall_marks = 0;     // bars in the top-left area (fronts)
  double angle = 0;       // degrees, counter-clockwise
  double width_mm = 85.6, height_mm = 54;
};
// The card alone, upright, landscape: grey 200 (colour (200, 185, 170)),
// a dark 5 mm marker 3 mm from its top-left corner.
cv::Mat DrawCard(const CardDrawing& d);
// The card turned and laid on a page of ground 250, `offset_mm` from the top left.
cv::Mat DrawPage(const CardDrawing& d, double page_w_mm = 140, double page_h_mm = 140);

// Centre of the pixels darker than 80 in the image (grey or colour).
cv::Point2d DarkCentre(const cv::Mat& image);

}  // namespace analysis_test
