// The compact PDF document: each page of a batch decoded, brought to an office
// resolution, re-encoded small (as grey when that is smaller) and placed on a
// PdfDocWriter page; the first page's top band is kept at a better quality.
// Names are 8-bit, in the ANSI code page.
#pragma once

#include <win/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brisol {

struct PdfPageJob {
  std::string name;  // the page's current file: the batch's JPEG, then each intermediate
  int width = 0, height = 0, resolution = 0;
  int kind = 1;  // the source is a JPEG file
  bool grey = false;
  int quality = 75;
  // The decoded page's size at its own resolution, before any scaling: the MediaBox's.
  int scanned_width = 0, scanned_height = 0;
};

// The builder's work files: created exclusively (a name already taken gives a
// fresh one), never through a link, and deleted when the list goes unless
// handed on with forget().
class Intermediates {
 public:
  Intermediates() = default;
  Intermediates(const Intermediates&) = delete;
  Intermediates& operator=(const Intermediates&) = delete;
  ~Intermediates();
  // Creates `path` (or a fresh name beside it, written back) for binary writing.
  FILE* create(std::string& path);
  void remove(const std::string& path);
  void forget(const std::string& path);

 private:
  std::vector<std::string> names_;
};

// `name` with the extension after the last "." of its file name replaced by `suffix`.
std::string derived_name(const std::string& name, const char* suffix);

// The largest decoded or converted page buffer the builder holds.
constexpr uint64_t kMaxImageBytes = uint64_t(1) << 30;

int BuildCompactPdf(PdfPageJob* jobs, int count, const char* target);
// 1, or -1 on failure. Writes the decoded page as a BMP at resolution d
// (scaling when it differs); `bmp` receives the name actually made.
int JpegToRawData(PdfPageJob& job, int d, std::string& bmp, Intermediates& files);
// 1 when an 8-bit copy of the job's BMP was written to `grey` (name written back), else 0.
int ImageHandle_Raw(std::string& grey, const PdfPageJob& job, int resolution, Intermediates& files);
// Rows first .. first + count - 1 (from the top) of the BMP as a JPEG; 1 / 0.
int BmpBandToJpeg(const std::string& bmp, int first, int count, int quality, std::string& jpeg,
                  int resolution, Intermediates& files);
// Nearest neighbour; 1 / 0 (null buffers or sizes not positive).
int ScaleImage(BYTE* dst, const BYTE* src, size_t src_row, size_t dst_row, int bits, int src_width,
               int src_height, int dst_width, int dst_height);

// An intermediate BMP's rows, bottom-up as stored, after its headers were
// checked against the file: image rows [first, first + rows) counted from the top.
struct BmpImage {
  int width = 0, height = 0, bits = 0, resolution = 0;
  int first = 0, rows = 0;
  size_t stride = 0;
  std::vector<BYTE> pixels;
};
// The whole image when `count` is negative; false when the rows lie outside it.
bool read_bmp(FILE* in, BmpImage& out, int first = 0, int count = -1);

}  // namespace brisol
