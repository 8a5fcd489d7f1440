// The image routines' own steps, shared by the routines and their tests.
#pragma once

#include <analysis.h>

#include <opencv2/core.hpp>

namespace analysis {

// The message text in code page 936, converted once per literal.
const char* Gbk(const char* utf8);
// printf-style line to the debugger output (bounded).
void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A wide path as UTF-8, for the debugger lines.
std::string Utf8(LPCWSTR text);

// trunc(dpi * mm / 25.4).
int MmToPixels(int dpi, double mm);
// Contour area limit of the blank test for a resolution.
int BlankAreaLimit(int dpi);
// Average of the per-channel standard deviations.
float Spread(const cv::Mat& image);

// The input rows as a gap-free matrix of the record's shape: over the input
// itself when its rows have no gaps (read only), else a copy.
void CopyRowsToMat(const IMGInFO* info, const BYTE* data, cv::Mat& image);

struct CardContour {
  cv::RotatedRect box;  // angle in [-90, 0)
  cv::Rect bounds;
};
// The largest outer contour of the parts at or below `threshold`; false when there is none.
bool FindCardContour(const cv::Mat& image, int threshold, CardContour& out);
cv::Mat RotateOnWhite(const cv::Mat& image, double angle);
// False when no card region can be had (no contour, empty or oversized region).
bool StraightenCard(const cv::Mat& page, const cv::Mat& area, int dpi, cv::Mat& out);
bool CropCard(const cv::Mat& straightened, int dpi, cv::Mat& out);
bool IsCardSize(const cv::Mat& card, int dpi);
cv::Mat GetLabelTemplate(int dpi);
bool MatchOrientation(const cv::Mat& card, int dpi, cv::Point& location);
void CheckOrientationByText(cv::Mat& card);
void PadWidthToFour(cv::Mat& card);
void SetDefaultCardSize(IMGInFO* info, int dpi);
// False (nothing written) when the image needs more than `output_size` bytes.
bool CopyMatToOutput(IMGInFO* info, BYTE* output, size_t output_size, const cv::Mat& image);

}  // namespace analysis
