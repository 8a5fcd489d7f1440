// The documents the print host reads: PDF files (rasterised page by page), PNG and PNM pictures.
// Every page comes out as an 8-bit grey image (0 black, 255 white).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace printdoc {

struct GreyImage {
  int width = 0;
  int height = 0;
  int stride = 0;    // bytes from one row to the next (a multiple of 4)
  double dpi_x = 0;  // 0 when the file does not say
  double dpi_y = 0;
  std::vector<uint8_t> pixels;

  // Sizes the buffer for width x height, all white.
  void allocate(int w, int h);
  uint8_t* row(int y) { return pixels.data() + static_cast<size_t>(y) * stride; }
  const uint8_t* row(int y) const { return pixels.data() + static_cast<size_t>(y) * stride; }
};

// A document of one or more pages.
class PageSource {
 public:
  virtual ~PageSource() = default;
  virtual int page_count() const = 0;
  // Renders page `index` (from 0) at `dpi`; pictures ignore the dpi and keep their own pixels.
  virtual bool render(int index, double dpi, GreyImage& out, std::string& err) = 0;
  // The rows of a band: the first row's place in the area, the rows, their pixels and bytes per row.
  using RowSink = std::function<void(int top, int count, const uint8_t* pixels, size_t stride)>;
  // Renders only the rectangle (x, y, w, h), in pixels at `dpi`, of page `index`, handing its rows to
  // `rows` top to bottom a band at a time, so that no more than a band is held at once. False with
  // `err` empty when the source cannot do it.
  virtual bool render_area_rows(int index, double dpi, int x, int y, int w, int h, const RowSink& rows,
                                std::string& err) {
    (void)index, (void)dpi, (void)x, (void)y, (void)w, (void)h, (void)rows;
    err.clear();
    return false;
  }
  // The same rectangle into `out`, whose buffer is reused when it is large enough.
  bool render_area(int index, double dpi, int x, int y, int w, int h, GreyImage& out, std::string& err);
  // A PDF page's size in inches (0 for pictures, which are fitted to the page).
  virtual bool page_inches(int index, double& w, double& h) const {
    (void)index;
    w = h = 0;
    return false;
  }
};

// Opens a PDF, PNG or PNM file, chosen by its first bytes; null with `err` set when it cannot.
std::unique_ptr<PageSource> open_document(const std::string& path, std::string& err);

// The decoders, for the tests.
bool decode_pnm(const std::string& bytes, GreyImage& out, std::string& err);
bool load_png(const std::string& path, GreyImage& out, std::string& err);

}  // namespace printdoc
