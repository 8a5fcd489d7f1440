/*
 * Turns a PDF, PNG or PNM file into pages of 8-bit grey pixels. open_document picks the reader by
 * the file's first bytes: a picture is decoded at once and held as a one-page document, while a
 * PDF is opened and rendered when a page is asked for. Sizes taken from a file or a caller pass
 * size_ok before an image is allocated for them. The PDF source renders an area in bands into one
 * bitmap that the next band overwrites, so a row sink must use the rows during its call;
 * render_area passes such a sink and copies them into one image.
 */
#include "page_source.h"

#include <png.h>
#include <ErrorCodes.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <SplashOutputDev.h>
#include <goo/GooString.h>
#include <splash/SplashBitmap.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace printdoc {

namespace {

// Larger pictures than this are refused rather than allocated (an A3 page at 1200 dpi is ~280 M).
constexpr int64_t kMaxPixels = int64_t(1) << 29;
constexpr int kMaxSide = 1 << 17;

// Both sides are held to 131072 before they are multiplied, so the product stays within 2^34 and
// cannot overflow. The pixel limit can refuse alone: 20000 x 30000 has acceptable sides, but its
// 600000000 pixels exceed 536870912.
bool size_ok(int64_t w, int64_t h, std::string& err) {
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || w * h > kMaxPixels) {
    err = "unsupported picture size " + std::to_string(w) + " x " + std::to_string(h);
    return false;
  }
  return true;
}

// The weights add up to 1000 and the 500 rounds to nearest: white gives 255500 / 1000 = 255, pure
// red 76745 / 1000 = 76.
uint8_t luma(unsigned r, unsigned g, unsigned b) {
  return static_cast<uint8_t>((r * 299 + g * 587 + b * 114 + 500) / 1000);
}

bool read_all(const std::string& path, std::string& bytes, std::string& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "cannot open " + path;
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  bytes = ss.str();
  return true;
}

// One picture as a one-page document.
class PictureSource : public PageSource {
 public:
  explicit PictureSource(GreyImage img) : img_(std::move(img)) {}
  int page_count() const override { return 1; }
  // The resolution is ignored: the picture comes out in its own pixels. It is copied, not moved,
  // so that it can be rendered again.
  bool render(int index, double, GreyImage& out, std::string& err) override {
    if (index != 0) {
      err = "no such page";
      return false;
    }
    out = img_;
    return true;
  }

 private:
  GreyImage img_;
};

// PDF pages through poppler's own renderer, anti-aliased 8-bit grey on white paper. Its bitmap is
// read in place and lives on from band to band and page to page: a band costs its pixels once.
class PdfSource : public PageSource {
  static constexpr int kBands = 3;  // fewer bands cost memory, more cost time: each runs the whole page

 public:
  explicit PdfSource(std::unique_ptr<PDFDoc> doc) : doc_(std::move(doc)) {}
  int page_count() const override { return doc_->getNumPages(); }
  bool page_inches(int index, double& w, double& h) const override {
    Page* p = page(index);
    if (!p) return false;
    w = p->getMediaWidth() / 72.0;
    h = p->getMediaHeight() / 72.0;
    // The media size is that of the unturned page, so a quarter turn swaps the sides: 612 x 792
    // points turned by 90 degrees is 11 x 8.5 inches.
    if (p->getRotate() == 90 || p->getRotate() == 270) std::swap(w, h);
    return true;
  }
  bool render(int index, double dpi, GreyImage& out, std::string& err) override {
    if (!page(index)) {
      err = "cannot read page " + std::to_string(index + 1);
      return false;
    }
    double w = 0, h = 0;
    page_inches(index, w, h);
    // The page's size comes from the file: compared before it is made an integer.
    const double pw = w * dpi + 1, ph = h * dpi + 1;
    // The negated form also refuses a NaN, for which every comparison here is false. With the 1
    // added above, truncating to an integer never falls short of the size rounded up: 826.4 pixels
    // become 827.
    if (!(pw >= 1 && ph >= 1 && pw <= kMaxSide + 1 && ph <= kMaxSide + 1)) {
      err = "unsupported page size " + std::to_string(w) + " x " + std::to_string(h) + " inches";
      return false;
    }
    if (!size_ok(int64_t(pw), int64_t(ph), err)) return false;
    const SplashBitmap* bm = slice(index, dpi, -1, -1, -1, -1);
    if (!bm) {
      err = "cannot render page " + std::to_string(index + 1);
      return false;
    }
    out.allocate(bm->getWidth(), bm->getHeight());
    out.dpi_x = out.dpi_y = dpi;
    for (int y = 0; y < bm->getHeight(); ++y)
      std::memcpy(out.row(y), bm->getDataPtr() + static_cast<size_t>(y) * bm->getRowSize(), bm->getWidth());
    return true;
  }

  bool render_area_rows(int index, double dpi, int x, int y, int w, int h, const RowSink& rows,
                        std::string& err) override {
    if (w <= 0 || h <= 0 || !size_ok(w, h, err)) {
      if (err.empty()) err = "empty page area";
      return false;
    }
    if (!page(index)) {
      err = "cannot read page " + std::to_string(index + 1);
      return false;
    }
    // Every band as tall as the first, the last running past the area, so that one bitmap serves
    // them all, page after page.
    const int band_rows = (h + kBands - 1) / kBands;
    // For h = 100 the bands are 34 rows tall and start at 0, 34 and 68; the last one passes on
    // only 32 rows. When a later band fails, the sink has already received the earlier ones.
    for (int top = 0; top < h; top += band_rows) {
      const int n = std::min(band_rows, h - top);
      const SplashBitmap* bm = slice(index, dpi, x, y + top, w, band_rows);
      // The sink may read w pixels from each row, so a bitmap of another size is refused before
      // its pointer is handed out.
      if (!bm || bm->getWidth() != w || bm->getHeight() != band_rows) {
        err = "cannot render page " + std::to_string(index + 1);
        return false;
      }
      rows(top, n, bm->getDataPtr(), static_cast<size_t>(bm->getRowSize()));
    }
    return true;
  }

 private:
  Page* page(int index) const {
    return index >= 0 && index < doc_->getNumPages() ? doc_->getPage(index + 1) : nullptr;
  }
  // Renders the slice (x, y, w, h) of page `index` (all -1: the whole page) into the bitmap.
  const SplashBitmap* slice(int index, double dpi, int x, int y, int w, int h) {
    // Made at the first slice and kept, so startDoc runs once for the document. Rows are padded to
    // 4 bytes and stored top row first, which the callers rely on when they step down from
    // getDataPtr().
    if (!out_) {
      SplashColor paper = {0xFF, 0xFF, 0xFF};
      out_ = std::make_unique<SplashOutputDev>(splashModeMono8, 4, false, paper, true);
      out_->setFontAntialias(true);
      out_->setFreeTypeHinting(false, false);
      out_->setVectorAntialias(true);
      out_->startDoc(doc_.get());
    }
    doc_->displayPageSlice(out_.get(), index + 1, dpi, dpi, 0, false, true, false, x, y, w, h, nullptr, nullptr,
                           nullptr, nullptr, true);
    const SplashBitmap* bm = out_->getBitmap();
    return bm && bm->getMode() == splashModeMono8 && bm->getDataPtr() ? bm : nullptr;
  }

  // Members are destroyed in reverse order, so out_ goes before the document it was started with;
  // keep doc_ first.
  std::unique_ptr<PDFDoc> doc_;
  std::unique_ptr<SplashOutputDev> out_;
};

// PNM header tokens: numbers separated by blanks, with '#' comments to the end of the line.
bool pnm_number(const std::string& s, size_t& pos, int64_t& v) {
  // Blanks and comments may alternate, so the search starts over after each comment. On success
  // pos ends just after the last digit, where decode_pnm looks for the blank before a binary
  // raster.
  for (;;) {
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos < s.size() && s[pos] == '#') {
      while (pos < s.size() && s[pos] != '\n' && s[pos] != '\r') ++pos;
      continue;
    }
    break;
  }
  if (pos >= s.size() || !std::isdigit(static_cast<unsigned char>(s[pos]))) return false;
  v = 0;
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
    v = v * 10 + (s[pos++] - '0');
    // Tested after each digit, so v never grows past about ten times 2^32 and cannot overflow,
    // however long the number is.
    if (v > (int64_t(1) << 32)) return false;
  }
  return true;
}

}  // namespace

bool PageSource::render_area(int index, double dpi, int x, int y, int w, int h, GreyImage& out, std::string& err) {
  if (w <= 0 || h <= 0 || !size_ok(w, h, err)) {
    if (err.empty()) err = "empty page area";
    return false;
  }
  // Sized at the first band: a source that cannot render an area leaves `out` as it was.
  bool sized = false;
  return render_area_rows(
      index, dpi, x, y, w, h,
      [&](int top, int count, const uint8_t* pixels, size_t stride) {
        if (!sized) {
          out.width = w;
          out.height = h;
          out.stride = (w + 3) & ~3;
          out.pixels.resize(static_cast<size_t>(out.stride) * h);  // every row is written
          out.dpi_x = out.dpi_y = dpi;
          sized = true;
        }
        for (int k = 0; k < count; ++k) std::memcpy(out.row(top + k), pixels + static_cast<size_t>(k) * stride, w);
      },
      err);
}

void GreyImage::allocate(int w, int h) {
  width = w;
  height = h;
  // Rounds up to a multiple of 4: a width of 5 gives 8, a width of 8 stays 8.
  stride = (w + 3) & ~3;
  pixels.assign(static_cast<size_t>(stride) * h, 0xFF);
}

// Kinds 1 to 3 hold their samples as text, 4 to 6 as bytes. When a plain raster breaks off, out
// has already been resized and partly filled, so its content counts only after a true result.
bool decode_pnm(const std::string& s, GreyImage& out, std::string& err) {
  if (s.size() < 2 || s[0] != 'P' || s[1] < '1' || s[1] > '6') {
    err = "not a PNM file";
    return false;
  }
  const int kind = s[1] - '0';
  size_t pos = 2;
  int64_t w = 0, h = 0, maxval = 1;
  if (!pnm_number(s, pos, w) || !pnm_number(s, pos, h) ||
      ((kind != 1 && kind != 4) && !pnm_number(s, pos, maxval))) {
    err = "bad PNM header";
    return false;
  }
  if (maxval < 1 || maxval > 65535) {
    err = "bad PNM maximum value";
    return false;
  }
  if (!size_ok(w, h, err)) return false;
  const bool binary = kind >= 4;
  if (binary) {
    if (pos >= s.size() || !std::isspace(static_cast<unsigned char>(s[pos]))) {
      err = "bad PNM header";
      return false;
    }
    ++pos;  // the single blank before the raster
  }
  const int channels = (kind == 3 || kind == 6) ? 3 : 1;
  const int sample_bytes = maxval > 255 ? 2 : 1;
  int64_t need = 0;
  if (kind == 4)
    need = (w + 7) / 8 * h;
  else if (binary)
    need = w * h * channels * sample_bytes;
  // This one test covers the whole binary raster: the bitmap branch and sample() index it without
  // checking the end. A plain raster has no length known beforehand and is checked sample by
  // sample.
  if (binary && int64_t(s.size() - pos) < need) {
    err = "PNM raster is truncated";
    return false;
  }
  out.allocate(int(w), int(h));
  out.dpi_x = out.dpi_y = 0;
  // Clamps to maxval, then rounds to nearest: with a maximum of 15, a 7 gives (1785 + 7) / 15 =
  // 119 and a 20 gives 255.
  auto scale = [&](int64_t v) -> unsigned {
    return static_cast<unsigned>((std::min(v, maxval) * 255 + maxval / 2) / maxval);
  };
  auto sample = [&](int64_t& v) -> bool {
    if (!binary) return pnm_number(s, pos, v);
    v = static_cast<unsigned char>(s[pos++]);
    if (sample_bytes == 2) v = (v << 8) | static_cast<unsigned char>(s[pos++]);
    return true;
  };
  for (int y = 0; y < h; ++y) {
    uint8_t* row = out.row(y);
    // The highest bit is the leftmost pixel and a set bit is black: 0xA0 starts black, white,
    // black. Each row starts on a whole byte, so 10 pixels take 2 bytes.
    if (kind == 4) {
      const unsigned char* src = reinterpret_cast<const unsigned char*>(s.data()) + pos + (w + 7) / 8 * y;
      for (int x = 0; x < w; ++x) row[x] = (src[x / 8] & (0x80 >> (x % 8))) ? 0 : 255;
      continue;
    }
    for (int x = 0; x < w; ++x) {
      int64_t v[3] = {0, 0, 0};
      for (int c = 0; c < channels; ++c) {
        if (kind == 1) {
          // Plain bitmaps may run their digits together.
          while (pos < s.size() && (std::isspace(static_cast<unsigned char>(s[pos])) || s[pos] == '#')) {
            if (s[pos] == '#')
              while (pos < s.size() && s[pos] != '\n') ++pos;
            else
              ++pos;
          }
          if (pos >= s.size() || (s[pos] != '0' && s[pos] != '1')) {
            err = "PNM raster is truncated";
            return false;
          }
          v[c] = s[pos++] == '1' ? 0 : 1;
        } else if (!sample(v[c])) {
          err = "PNM raster is truncated";
          return false;
        }
      }
      row[x] =
          channels == 3 ? luma(scale(v[0]), scale(v[1]), scale(v[2])) : static_cast<uint8_t>(scale(v[0]));
    }
  }
  return true;
}

bool load_png(const std::string& path, GreyImage& out, std::string& err) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) {
    err = std::string("bad PNG file: ") + img.message;
    return false;
  }
  if (!size_ok(img.width, img.height, err)) {
    png_image_free(&img);
    return false;
  }
  // Grey without alpha; transparent parts composite onto white paper.
  img.format = PNG_FORMAT_GRAY;
  png_color white{255, 255, 255};
  out.allocate(int(img.width), int(img.height));
  if (!png_image_finish_read(&img, &white, out.pixels.data(), out.stride, nullptr)) {
    err = std::string("bad PNG file: ") + img.message;
    png_image_free(&img);
    return false;
  }
  // The simplified reader does not report the resolution; read pHYs with the full one.
  out.dpi_x = out.dpi_y = 0;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = p ? png_create_info_struct(p) : nullptr;
    // A libpng error jumps back to here with a nonzero value; the block is then skipped, the
    // clean-up below still runs and the resolution stays 0.
    if (p && info && !setjmp(png_jmpbuf(p))) {
      png_init_io(p, f);
      png_read_info(p, info);
      png_uint_32 rx = 0, ry = 0;
      int unit = 0;
      // Without the metre unit the two numbers give only the shape of a pixel. In metres, 11811
      // comes to about 300 dpi.
      if (png_get_pHYs(p, info, &rx, &ry, &unit) && unit == PNG_RESOLUTION_METER && rx && ry) {
        out.dpi_x = rx * 0.0254;
        out.dpi_y = ry * 0.0254;
      }
    }
    png_destroy_read_struct(p ? &p : nullptr, info ? &info : nullptr, nullptr);
    std::fclose(f);
  }
  return true;
}

std::unique_ptr<PageSource> open_document(const std::string& path, std::string& err) {
  std::string head;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      err = "cannot open " + path;
      return nullptr;
    }
    char buf[8] = {};
    in.read(buf, sizeof buf);
    head.assign(buf, static_cast<size_t>(in.gcount()));
  }
  if (head.rfind("%PDF", 0) == 0) {
    // Poppler needs globalParams before a document is opened; it is made once and shared by later
    // documents.
    if (!globalParams) globalParams = std::make_unique<GlobalParams>();
    auto doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(path));
    if (!doc->isOk()) {
      err = doc->getErrorCode() == errEncrypted ? "the PDF file " + path + " is password-protected"
                                                : "cannot read the PDF file " + path;
      return nullptr;
    }
    // Refused here so that a PDF source starts out with at least one page.
    if (doc->getNumPages() <= 0) {
      err = "the PDF file " + path + " has no pages";
      return nullptr;
    }
    return std::make_unique<PdfSource>(std::move(doc));
  }
  GreyImage img;
  if (head.size() >= 8 && std::memcmp(head.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    if (!load_png(path, img, err)) return nullptr;
    return std::make_unique<PictureSource>(std::move(img));
  }
  if (head.size() >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6') {
    std::string bytes;
    if (!read_all(path, bytes, err)) return nullptr;
    if (!decode_pnm(bytes, img, err)) return nullptr;
    return std::make_unique<PictureSource>(std::move(img));
  }
  err = path + " is neither a PDF, a PNG nor a PNM file";
  return nullptr;
}

}  // namespace printdoc
