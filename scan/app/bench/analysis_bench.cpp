// Blank-page detection and ID-card deskew on an A4 300-dpi colour page read
// from a page buffer, each beside the same OpenCV calls on a matrix already
// in memory: the difference is what the page buffer, the mapping and the
// log records cost.
#include <internal.h>

#include <benchmark/benchmark.h>
#include <winp/base.h>

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A4 is 210 x 297 mm: 210 / 25.4 * 300 gives about 2480 pixels across and 297 / 25.4 * 300 about
// 3508 down.
const int kWidth = 2480, kHeight = 3508, kDpi = 300;

// Owns a temporary folder for the whole process: the constructor creates it and points WINROOT at
// it before the reset, and the destructor deletes the tree, ignoring errors.
struct Root {
  Root() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/analysis-bench-XXXXXX";
    // mkdtemp replaces the X's inside tmpl itself, so the template has to be a writable string.
    dir = ::mkdtemp(tmpl.data());
    winp::make_root(dir);
    ::setenv("WINROOT", dir.c_str(), 1);
    winp::root_reset();
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

Root& TheRoot() {
  // Built on the first call and destroyed at exit, so every benchmark shares one folder.
  static Root root;
  return root;
}

// A text-like page (blank test) or a page with a card turned by 12 degrees.
cv::Mat Page(bool card) {
  cv::Mat page(kHeight, kWidth, CV_8UC3, cv::Scalar::all(250));
  cv::RNG rng(3);
  cv::Mat noise(kHeight, kWidth, CV_8UC3);
  // The matrix is unsigned, so negative samples saturate to 0 and the noise only brightens: values
  // run from 250 to 255. The fixed seed gives the same page in every run.
  rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(3));
  page += noise;
  if (card) {
    // At 300 dpi, 1011 x 637 pixels is about 85.6 x 53.9 mm, the size of an ID card.
    cv::RotatedRect box(cv::Point2f(800, 700), cv::Size2f(1011, 637), 12);
    cv::Point2f p[4];
    box.points(p);
    std::vector<cv::Point> corners(p, p + 4);
    cv::fillConvexPoly(page, corners, cv::Scalar(200, 185, 170));
  } else {
    for (int i = 0; i < 40; ++i) cv::rectangle(page, cv::Rect(300 + i * 45, 500, 25, 30), cv::Scalar::all(0), 2);
  }
  return page;
}

struct Buffer {
  explicit Buffer(const cv::Mat& image) {
    TheRoot();
    // Rows are padded to 4 bytes: 2480 * 24 bits gives 7440 bytes, here without padding.
    const DWORD row = (image.cols * 24 + 31) / 32 * 4;
    page.Create(row * image.rows, nullptr);
    page.SetInfo(image.cols, image.rows, 24, row, kDpi);
    LPBYTE data;
    LPVOID view = page.GetDataHandle(0, row * image.rows, &data);
    // Copied row by row because the matrix and the buffer may have different strides.
    for (int y = 0; y < image.rows; ++y) std::memcpy(data + size_t(y) * row, image.ptr(y), image.cols * 3);
    UnmapViewOfFile(view);
  }
  APP page;
};

void BM_IsBlankPage(benchmark::State& state) {
  Buffer b(Page(false));
  WriteScanLog("%s\n", "bench");  // the log exists, as after the first page
  for (auto _ : state) benchmark::DoNotOptimize(IsBlankPage(&b.page));
}
BENCHMARK(BM_IsBlankPage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The detection's OpenCV calls on a matrix in memory.
void BM_BlankCallsOnAMatrix(benchmark::State& state) {
  cv::Mat page = Page(false);
  for (auto _ : state) {
    const int m = analysis::MmToPixels(kDpi, 3);
    cv::Mat work = page(cv::Range(m, page.rows - m), cv::Range(m, page.cols - m)).clone();
    benchmark::DoNotOptimize(analysis::Spread(work));
    cv::Mat grey, marks;
    cv::cvtColor(work, grey, cv::COLOR_BGR2GRAY);
    // Inverted because findContours traces non-zero pixels: the black strokes become 255 and the
    // paper, 250 or more, becomes 0.
    cv::threshold(grey, marks, 220, 255, cv::THRESH_BINARY_INV);
    cv::morphologyEx(marks, marks, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7)));
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(marks, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_NONE);
    int count = 0;
    // Adds 1 for each contour whose bounding box exceeds 70 pixels. The tree mode also returns
    // holes, so a hollow box counts by its inner edge too.
    for (const auto& c : contours) count += cv::boundingRect(c).area() > 70;
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_BlankCallsOnAMatrix)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Deskew(benchmark::State& state) {
  Buffer b(Page(true));
  const int64_t row = b.page.m_nBytesPerRow;
  // Room for three channels of 110 x 80 mm, about 3.68 million bytes, allocated once outside the
  // timed loop.
  std::vector<BYTE> output(size_t(3 * (kDpi * 110 / 25.4) * (kDpi * 80 / 25.4)));
  for (auto _ : state) {
    LPBYTE data;
    // Mapped and unmapped within each pass, so the mapping is part of the measured time.
    LPVOID view = b.page.GetDataHandle(0, DWORD(row * kHeight), &data);
    // Filled afresh each pass because the deskew writes its output dimensions into the record.
    IMGInFO info = {};
    info.inputDataHeight = kHeight;
    info.inputDataWidth = kWidth;
    info.inputDataChannels = 3;
    info.inputDataLineByte = int32_t(row);
    info.inputDataByteSize = int32_t(row * kHeight);
    info.intputDataDPI = kDpi;
    benchmark::DoNotOptimize(AutoIDCardscanDeskew(data, output.data(), &info, output.size()));
    UnmapViewOfFile(view);
  }
}
BENCHMARK(BM_Deskew)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The deskew's OpenCV calls on a matrix in memory.
void BM_DeskewCallsOnAMatrix(benchmark::State& state) {
  cv::Mat page = Page(true);
  for (auto _ : state) {
    const int m6 = analysis::MmToPixels(kDpi, 6);
    cv::Mat area = page(cv::Range(m6, page.rows), cv::Range(m6, page.cols)).clone();
    cv::Mat straight, card;
    // Each step needs the previous one's result, so the chain stops at the first failure.
    if (analysis::StraightenCard(page, area, kDpi, straight) && analysis::CropCard(straight, kDpi, card) &&
        analysis::IsCardSize(card, kDpi)) {
      cv::Point at;
      // The text check runs only when matching finds no orientation.
      if (!analysis::MatchOrientation(card, kDpi, at)) analysis::CheckOrientationByText(card);
      analysis::PadWidthToFour(card);
    }
    benchmark::DoNotOptimize(card.data);
  }
}
BENCHMARK(BM_DeskewCallsOnAMatrix)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace


namespace {
void BM_MapAndTouch(benchmark::State& state) {
  Buffer b(Page(false));
  const int64_t row = b.page.m_nBytesPerRow;
  for (auto _ : state) {
    LPBYTE data;
    LPVOID view = b.page.GetDataHandle(0, DWORD(row * kHeight), &data);
    unsigned sum = 0;
    // One byte per 4096 is enough to fault in each page of that size: 26,099,520 bytes take 6372
    // reads.
    for (int64_t i = 0; i < row * kHeight; i += 4096) sum += data[i];
    benchmark::DoNotOptimize(sum);
    UnmapViewOfFile(view);
  }
}
BENCHMARK(BM_MapAndTouch)->Unit(benchmark::kMillisecond);
void BM_Log(benchmark::State& state) {
  TheRoot();
  for (auto _ : state) WriteScanLog("%s\n", "bench");
}
BENCHMARK(BM_Log)->Unit(benchmark::kMicrosecond);
}
BENCHMARK_MAIN();
