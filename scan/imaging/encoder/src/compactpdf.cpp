// The compact PDF document builder. Intermediate files sit next to the batch's
// JPEG files; every one the builder makes is deleted on every path, and the
// kept JPEGs go with the writer (copied in, or deleted when it is discarded).
#include "compactpdf.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "encoder.h"
#include "pdfwriter.h"

#define XMD_H
extern "C" {
#include <jpeglib.h>
}

namespace brisol {
namespace {

void trace(const char* line) { std::fputs(line, stderr); }

uint32_t get32(const BYTE* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t get16(const BYTE* p) { return uint16_t(p[0] | p[1] << 8); }
void put32(BYTE* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = BYTE(v >> (8 * i));
}
void put16(BYTE* p, uint16_t v) {
  p[0] = BYTE(v);
  p[1] = BYTE(v >> 8);
}

// The length asked for includes the closing zero, which is dropped at the end. An empty result
// means the conversion failed, and callers test for that.
std::u16string wide(const std::string& ansi) {
  int n = MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, nullptr, 0);
  if (n <= 0) return std::u16string();
  std::u16string w(size_t(n), u'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, reinterpret_cast<LPWSTR>(w.data()), n);
  w.resize(size_t(n) - 1);
  return w;
}

bool delete_ansi(const std::string& path) {
  std::u16string w = wide(path);
  return !w.empty() && DeleteFileW(reinterpret_cast<LPCWSTR>(w.c_str()));
}

// Length of a file, or -1.
int64_t file_size(const std::string& path) {
  // A directory counts as no file, so callers get -1 for it as for a missing name.
  std::u16string w = wide(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (w.empty() || !GetFileAttributesExW(reinterpret_cast<LPCWSTR>(w.c_str()), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return -1;
  return int64_t(uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow);
}

uint64_t padded(uint64_t width, int bits) { return (width * uint64_t(bits) + 31) / 32 * 4; }

// The builder's intermediate BMP: bottom-up, 8 bits with a grey palette or 24 bits B, G, R.
bool write_bmp(FILE* out, const BYTE* pixels, int width, int height, int bits, size_t stride, int resolution) {
  const uint32_t palette = bits == 8 ? 1024 : 0;
  const uint64_t image = uint64_t(stride) * uint64_t(height);
  // The header stores both sizes in 32 bits, so a larger image is refused before anything is
  // written.
  if (image + 54 + palette > 0xFFFFFFFFu) return false;
  BYTE head[54] = {'B', 'M'};
  put32(head + 2, uint32_t(54 + palette + image));
  put32(head + 10, 54 + palette);
  put32(head + 14, 40);
  put32(head + 18, uint32_t(width));
  put32(head + 22, uint32_t(height));
  put16(head + 26, 1);
  put16(head + 28, uint16_t(bits));
  put32(head + 34, uint32_t(image));
  // Cut, not rounded: 200 dots per inch become 7874 per metre. read_bmp adds a half when it
  // converts back, which returns 200.
  const int32_t ppm = int32_t(float(resolution) * 1000.0f / 25.4f);
  put32(head + 38, uint32_t(ppm));
  put32(head + 42, uint32_t(ppm));
  if (std::fwrite(head, 1, sizeof head, out) != sizeof head) return false;
  if (bits == 8) {
    BYTE ramp[1024];
    for (int i = 0; i < 256; ++i) {
      ramp[i * 4] = ramp[i * 4 + 1] = ramp[i * 4 + 2] = BYTE(i);
      ramp[i * 4 + 3] = 0;
    }
    if (std::fwrite(ramp, 1, sizeof ramp, out) != sizeof ramp) return false;
  }
  return std::fwrite(pixels, 1, size_t(image), out) == size_t(image);
}

// The decoded page, bottom-up at the target depth, pre-filled with white.
struct Decoded {
  // Allocated with malloc; whoever receives a filled Decoded must free it.
  BYTE* pixels;
  unsigned width, height;
  size_t stride;
};

// Everything the error path needs after a longjmp. It lives on the heap because plain locals
// changed after setjmp have no reliable value once the jump is taken. It is zeroed at the start,
// so image and row can be freed at any stage.
struct DecodeState {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jmp_buf jump;
  BYTE* image;
  BYTE* row;
};

// The library requires that this handler does not return, and its default one ends the process.
// The state is found by stepping back from the address of its err member, then the jump lands in
// run_decompress.
void on_decode_error(j_common_ptr cinfo) {
  DecodeState* state =
      reinterpret_cast<DecodeState*>(reinterpret_cast<char*>(cinfo->err) - offsetof(DecodeState, err));
  longjmp(state->jump, 1);
}

// Keeps the library's messages off the console. Warnings are still counted in num_warnings, which
// is read after decoding.
void on_decode_message(j_common_ptr) {}

// As the compressor: this frame and the library hold only trivially
// destructible objects, and the buffers live in the state so the error path frees them.
bool run_decompress(DecodeState* state, FILE* in, int depth, Decoded* out) {
  jpeg_decompress_struct* cinfo = &state->cinfo;
  cinfo->err = jpeg_std_error(&state->err);
  state->err.error_exit = on_decode_error;
  state->err.output_message = on_decode_message;
  // Has to come before jpeg_create_decompress, as that call can already fail and jump here. A
  // library error at any later step also arrives here, and frees whatever had been allocated by
  // then.
  if (setjmp(state->jump)) {
    trace("uncompress jpeg, JPEG code has signaled an error\n");
    jpeg_destroy_decompress(cinfo);
    std::free(state->image);
    std::free(state->row);
    state->image = state->row = nullptr;
    return false;
  }
  jpeg_create_decompress(cinfo);
  jpeg_stdio_src(cinfo, in);
  jpeg_read_header(cinfo, TRUE);
  jpeg_start_decompress(cinfo);
  const unsigned width = cinfo->output_width, height = cinfo->output_height;
  const int components = cinfo->output_components;
  // The stride follows the depth asked for, not the file's components: a grey JPEG in a colour
  // batch still gets rows of 24 bits.
  const uint64_t stride = padded(width, depth);
  // Sized in 64 bits and capped: the header's sides are the file's word, not a promise.
  if ((components != 1 && components != 3) || width == 0 || height == 0 || width > 0x7FFFFFFF ||
      height > 0x7FFFFFFF || stride * height > kMaxImageBytes ||
      uint64_t(width) * unsigned(components) * height > kMaxImageBytes) {
    // Nothing has been allocated for the pixels yet, so only the library's own state needs
    // releasing.
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  state->row = static_cast<BYTE*>(std::malloc(size_t(width) * unsigned(components)));
  state->image = static_cast<BYTE*>(std::malloc(size_t(stride * height)));
  if (state->row == nullptr || state->image == nullptr) {
    trace(state->row ? "JpegToRawData: pBmpData = NULL\n" : "JpegToRawData: pImageData = NULL\n");
    jpeg_destroy_decompress(cinfo);
    std::free(state->image);
    std::free(state->row);
    state->image = state->row = nullptr;
    return false;
  }
  std::memset(state->image, 255, size_t(stride * height));
  while (cinfo->output_scanline < height) {
    const unsigned y = cinfo->output_scanline;
    JSAMPROW rows[1] = {state->row};
    if (jpeg_read_scanlines(cinfo, rows, 1) != 1) break;
    const BYTE* s = state->row;
    // JPEG rows arrive from the top and the BMP is bottom-up: with 100 rows, scanline 0 goes to
    // row 99.
    BYTE* d = state->image + uint64_t(height - 1 - y) * stride;
    // The decoder delivers R, G, B. For a colour target the order is turned round; for a grey one
    // the three are weighted into one byte.
    if (components == 3 && depth == 24) {
      for (unsigned x = 0; x < width; ++x) {
        d[x * 3] = s[x * 3 + 2];
        d[x * 3 + 1] = s[x * 3 + 1];
        d[x * 3 + 2] = s[x * 3];
      }
    } else if (components == 3) {
      for (unsigned x = 0; x < width; ++x)
        d[x] = BYTE((155 * s[x * 3 + 1] + 74 * s[x * 3] + 27 * s[x * 3 + 2]) >> 8);
    } else if (depth == 24) {
      // A grey page in a colour batch: its grey in all three colours.
      for (unsigned x = 0; x < width; ++x) d[x * 3] = d[x * 3 + 1] = d[x * 3 + 2] = s[x];
    } else {
      std::memcpy(d, s, width);
    }
  }
  // Finishing reads to the end of the image and can raise further warnings or an error, so the
  // damage test comes after it.
  jpeg_finish_decompress(cinfo);
  // The batch's JPEGs are the encoder's own: a warning (a cut or damaged file,
  // its rest filled in by the library) is a lost page, not a page.
  const bool damaged = state->err.num_warnings != 0;
  jpeg_destroy_decompress(cinfo);
  std::free(state->row);
  state->row = nullptr;
  if (damaged) {
    trace("uncompress jpeg, JPEG code has signaled an error\n");
    std::free(state->image);
    state->image = nullptr;
    return false;
  }
  // The pixels now belong to the caller. decode_jpeg frees the state alone, not the buffer it
  // still points at.
  out->pixels = state->image;
  out->width = width;
  out->height = height;
  out->stride = size_t(stride);
  return true;
}

// calloc leaves both buffer pointers null, as the error path of run_decompress needs. On failure
// that function has already freed the buffers.
bool decode_jpeg(FILE* in, int depth, Decoded* out) {
  DecodeState* state = static_cast<DecodeState*>(std::calloc(1, sizeof(DecodeState)));
  if (state == nullptr) return false;
  bool ok = run_decompress(state, in, depth, out);
  std::free(state);
  return ok;
}

struct FreeDeleter {
  void operator()(BYTE* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<BYTE, FreeDeleter>;

struct BandRows {
  const BmpImage* bmp;
  int first;
};

const BYTE* band_row(void* context, unsigned k) {
  const BandRows* b = static_cast<const BandRows*>(context);
  // The band's rows are held bottom-up: image row first + k is held row rows - 1 - k.
  const int held = b->bmp->rows - 1 - int(k);
  return b->bmp->pixels.data() + size_t(held) * b->bmp->stride;
}

// The resolution a page is stored at: up to 200 it stays, 300 and 400 become 200, and any other
// value becomes 300, so 600 comes down while 250 goes up.
int office_resolution(int resolution) {
  if (resolution <= 200) return resolution;
  if (resolution == 300 || resolution == 400) return 200;
  return 300;
}

}  // namespace

// Deletes what is still listed. Files leave the list early through remove, or through forget once
// something else owns them.
Intermediates::~Intermediates() {
  for (const std::string& name : names_) delete_ansi(name);
}

// Opens a new file and lists it for deletion. If p_t.JPEG is taken it tries p_t-1.JPEG and so on
// up to 99, and path is changed to the name that worked, so callers must go on with that one. The
// caller closes the file.
FILE* Intermediates::create(std::string& path) {
  if (path.size() > 511) return nullptr;
  const size_t dot = path.rfind('.');
  const std::string stem = path.substr(0, dot), ext = dot == std::string::npos ? "" : path.substr(dot);
  for (int n = 0; n < 100; ++n) {
    std::string name = n == 0 ? path : stem + "-" + std::to_string(n) + ext;
    if (name.size() > 511) return nullptr;
    FILE* f = nullptr;
    // "x": created new, so neither an earlier file nor a planted link is written through.
    errno_t e = fopen_s(&f, name.c_str(), "wb+x");
    if (e == 0 && f) {
      names_.push_back(name);
      path = name;
      return f;
    }
    // A missing folder or a bad name stays so; anything else (a file, a link) means taken.
    if (e == ENOENT || e == EINVAL) return nullptr;
  }
  return nullptr;
}

// Deletes only names that create has listed. A caller may therefore pass a name whose creation
// failed, and a file of that name made by someone else stays.
void Intermediates::remove(const std::string& path) {
  auto it = std::find(names_.begin(), names_.end(), path);
  if (it == names_.end()) return;
  delete_ansi(path);
  names_.erase(it);
}

// Drops the name but leaves the file, for one whose ownership has passed on or that has been moved
// away.
void Intermediates::forget(const std::string& path) {
  auto it = std::find(names_.begin(), names_.end(), path);
  if (it != names_.end()) names_.erase(it);
}

// Replaces the extension, but only when the dot lies in the last path part: C:\a.b\p1 keeps its
// folder and becomes C:\a.b\p1_t.JPEG, and p1.jpg becomes p1_t.JPEG.
std::string derived_name(const std::string& name, const char* suffix) {
  const size_t slash = name.find_last_of("\\/");
  const size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has_ext ? name.substr(0, dot) : name) + suffix;
}

// Accepts just the layout write_bmp produces, and checks it against the file's real length before
// memory is taken. A negative count asks for the whole image. height stays that of the full image,
// while first and rows describe what was read. On failure out may be partly filled.
bool read_bmp(FILE* in, BmpImage& out, int first, int count) {
  BYTE head[54];
  if (std::fseek(in, 0, SEEK_SET) != 0 || std::fread(head, 1, sizeof head, in) != sizeof head) return false;
  const int32_t width = int32_t(get32(head + 18)), height = int32_t(get32(head + 22));
  const int bits = get16(head + 28);
  if (head[0] != 'B' || head[1] != 'M' || get32(head + 14) != 40 || width <= 0 || height <= 0 ||
      (bits != 8 && bits != 24) || get32(head + 30) != 0)
    return false;
  const uint64_t stride = padded(uint64_t(width), bits);
  const uint64_t image = get32(head + 34);
  const uint32_t offset = 54 + (bits == 8 ? 1024 : 0);
  // The stored size must equal the one worked out from the sides, so the sides, the cap and the
  // buffer all speak of the same number of bytes.
  if (image != stride * uint64_t(height) || image > kMaxImageBytes || get32(head + 10) != offset) return false;
  if (_fseeki64(in, 0, SEEK_END) != 0) return false;
  const int64_t length = _ftelli64(in);
  if (length < 0 || uint64_t(length) < offset + image) return false;
  out.width = width;
  out.height = height;
  out.bits = bits;
  out.stride = size_t(stride);
  // The half makes up for the cut at writing: 7874 * 25.4 / 1000 is 199.9996, which rounds to 200.
  out.resolution = int(int32_t(get32(head + 38)) * 25.4 / 1000 + 0.5);
  // Only the rows asked for are read: the stored rows of image rows [first, first + count).
  if (count < 0) {
    first = 0;
    count = height;
  }
  // Added in 64 bits, so a large first and count cannot wrap round and pass.
  if (first < 0 || count < 0 || int64_t(first) + count > height) return false;
  out.first = first;
  out.rows = count;
  const uint64_t bytes = stride * uint64_t(count);
  out.pixels.resize(size_t(bytes));
  // The bottom row is stored first, so a band at the top lies at the end of the file. For rows 0
  // to 39 of 100, 60 stored rows are skipped.
  const uint64_t start = offset + stride * uint64_t(height - first - count);
  if (_fseeki64(in, int64_t(start), SEEK_SET) != 0) return false;
  if (std::fread(out.pixels.data(), 1, size_t(bytes), in) != size_t(bytes)) {
    trace("nRet != biSizeImage\n");
    return false;
  }
  return true;
}

// Resizes by picking the nearest earlier source pixel, without blending. Returns 1, or 0 for null
// buffers, sides below 1 or another depth. The caller provides dst with dst_row bytes for each of
// dst_height rows.
int ScaleImage(BYTE* dst, const BYTE* src, size_t src_row, size_t dst_row, int bits, int src_width,
               int src_height, int dst_width, int dst_height) {
  if (dst == nullptr || src == nullptr || src_width <= 0 || src_height <= 0 || dst_width <= 0 ||
      dst_height <= 0 || (bits != 1 && bits != 4 && bits != 8 && bits != 24))
    return 0;
  // The source column of each output column, worked out once.
  std::vector<int> columns(static_cast<size_t>(dst_width));
  for (int k = 0; k < dst_width; ++k)
    columns[size_t(k)] = k == dst_width - 1 ? src_width - 1
                                            : std::min(int(int64_t(k) * src_width / dst_width), src_width - 1);
  const double step = double(src_height) / double(dst_height);
  double sum = 0;
  int r = 0;
  for (int j = 0; j < dst_height; ++j) {
    if (j > 0) {
      // Rows follow the same pattern through a running sum: 6 rows to 4 step by 1.5, giving 0, 1,
      // 3, and then the pinned 5.
      sum += step;
      r = int(sum);
    }
    // The last row takes the source's last row, as the last column does.
    if (j == dst_height - 1) r = src_height - 1;
    // The running sum can reach the height: the last row is as far as it goes.
    const int row = std::min(r, src_height - 1);
    const BYTE* s = src + size_t(row) * src_row;
    BYTE* d = dst + size_t(j) * dst_row;
    if (bits == 24) {
      for (int k = 0; k < dst_width; ++k) std::memcpy(d + size_t(k) * 3, s + size_t(columns[size_t(k)]) * 3, 3);
      continue;
    }
    if (bits == 8) {
      for (int k = 0; k < dst_width; ++k) d[k] = s[columns[size_t(k)]];
      continue;
    }
    for (int k = 0; k < dst_width; ++k) {
      const int x = columns[size_t(k)];
      if (bits == 24) {
        std::memcpy(d + size_t(k) * 3, s + size_t(x) * 3, 3);
      } else if (bits == 8) {
        d[k] = s[x];
      } else {
        // Packed pixels have the first one in the highest bits. At 1 bit, column 10 is in byte 1
        // with a shift of 5; at 4 bits, column 3 is in byte 1 with a shift of 0.
        const int per = 8 / bits, mask = (1 << bits) - 1;
        const int shift_s = (per - 1 - x % per) * bits, shift_d = (per - 1 - k % per) * bits;
        const int value = (s[x / per] >> shift_s) & mask;
        // Replaces only this pixel's bits, since its neighbours share the byte.
        d[k / per] = BYTE((d[k / per] & ~(mask << shift_d)) | (value << shift_d));
      }
    }
  }
  return 1;
}

// Decodes job.name into a new BMP, scaled to resolution d where that is possible. Returns 1 or -1.
// On success the job holds the size and resolution actually written, and bmp the name actually
// used. A BMP left by a failure is still listed in files and goes with it.
int JpegToRawData(PdfPageJob& job, int d, std::string& bmp, Intermediates& files) {
  trace("uncompress jpeg data BEGIN\n");
  // The resolution divides below.
  if (job.resolution <= 0 || d <= 0) return -1;
  FILE* in = nullptr;
  if (fopen_s(&in, job.name.c_str(), "rb") != 0 || in == nullptr) {
    trace("JpegToRawData: pInputFile = NULL\n");
    return -1;
  }
  FILE* out = files.create(bmp);
  if (out == nullptr) {
    trace("JpegToRawData: RawFile.open false\n");
    std::fclose(in);
    return -1;
  }
  const int depth = job.grey ? 8 : 24;
  Decoded image{};
  bool ok = decode_jpeg(in, depth, &image);
  std::fclose(in);
  // Takes over the malloc buffer at once, so every way out below frees it.
  Buffer decoded(ok ? image.pixels : nullptr);
  if (ok) {
    // The decoded size is the page's own, whatever the first page's was.
    job.width = job.scanned_width = int(image.width);
    job.height = job.scanned_height = int(image.height);
    const BYTE* pixels = decoded.get();
    size_t stride = image.stride;
    int width = job.width, height = job.height, resolution = job.resolution;
    Buffer scaled;
    // From 300 to 200, a page of 2480 by 3508 becomes 1653 by 2338; fractions are cut.
    if (d != job.resolution) {
      const int64_t w = int64_t(d) * job.width / job.resolution, h = int64_t(d) * job.height / job.resolution;
      const uint64_t s = padded(uint64_t(std::max<int64_t>(w, 0)), depth);
      // When the scaled image would be empty or too large, or memory runs out, the page is not
      // lost: it is written at its scanned size and keeps its resolution.
      if (w > 0 && h > 0 && w <= 0x7FFFFFFF && h <= 0x7FFFFFFF && s * uint64_t(h) <= kMaxImageBytes) {
        scaled.reset(static_cast<BYTE*>(std::calloc(size_t(s * uint64_t(h)), 1)));
        if (scaled && ScaleImage(scaled.get(), pixels, stride, size_t(s), depth, width, height, int(w), int(h))) {
          // Frees the full-size image before the BMP is written, since scaled now holds all that
          // is needed.
          decoded.reset();
          pixels = scaled.get();
          stride = size_t(s);
          width = int(w);
          height = int(h);
          resolution = d;
        }
      }
    }
    ok = write_bmp(out, pixels, width, height, depth, stride, resolution);
    if (ok) {
      // Set only once the BMP is written; the scanned sides above stay as decoded for the page
      // box.
      job.width = width;
      job.height = height;
      job.resolution = resolution;
    }
  }
  // A failed flush at closing makes the page a failure too.
  if (std::fclose(out) != 0) ok = false;
  trace("uncompress jpeg data END\n");
  return ok ? 1 : -1;
}

// Writes a grey copy of the BMP in job.name, so the job must already point at the decoded page and
// not at its JPEG. Returns 1 or 0, and grey receives the name used.
int ImageHandle_Raw(std::string& grey, const PdfPageJob& job, int resolution, Intermediates& files) {
  FILE* in = nullptr;
  if (fopen_s(&in, job.name.c_str(), "rb") != 0 || in == nullptr) {
    trace("srcFile.open false\n");
    return 0;
  }
  BmpImage src;
  bool ok = read_bmp(in, src);
  std::fclose(in);
  if (!ok) return 0;
  std::fprintf(stderr, "nSrcHeight = %d, nSrcWidth = %d, nSrcBytesPerRow = %d\r\n", src.height, src.width,
               int(src.stride));
  std::fprintf(stderr, "nSrcbiBitCount = %d, biSizeImage = %d, nSrcBytesPerRow = %d\r\n", src.bits,
               int(src.pixels.size()), int(src.stride));
  const size_t stride = size_t(padded(uint64_t(src.width), 8));
  std::vector<BYTE> pixels(stride * size_t(src.height), 0);
  // Source and copy are both bottom-up, so rows go across in stored order.
  for (int y = 0; y < src.rows; ++y) {
    const BYTE* s = src.pixels.data() + size_t(y) * src.stride;
    BYTE* d = pixels.data() + size_t(y) * stride;
    if (src.bits == 8) {
      std::memcpy(d, s, size_t(src.width));
    } else {
      // Pixels are B, G, R here. The weights 155, 74 and 27 add up to 256, so white stays 255
      // after the shift and no sum can leave the byte.
      for (int x = 0; x < src.width; ++x)
        d[x] = BYTE((155 * s[x * 3 + 1] + 74 * s[x * 3 + 2] + 27 * s[x * 3]) >> 8);
    }
  }
  FILE* out = files.create(grey);
  if (out == nullptr) {
    trace("ImageHandle_Raw: dstFile.open false\n");
    return 0;
  }
  ok = write_bmp(out, pixels.data(), src.width, src.height, 8, stride, resolution);
  if (std::fclose(out) != 0) ok = false;
  return ok ? 1 : 0;
}

// Encodes image rows first to first + count - 1, counted from the top, into a new JPEG. A band
// that does not fit in the image is refused by read_bmp before the output is created. Returns 1 or
// 0.
int BmpBandToJpeg(const std::string& bmp, int first, int count, int quality, std::string& jpeg, int resolution,
                  Intermediates& files) {
  FILE* in = nullptr;
  if (fopen_s(&in, bmp.c_str(), "rb") != 0 || in == nullptr) {
    trace("srcFile.open false\n");
    return 0;
  }
  BmpImage src;
  bool ok = first >= 0 && count > 0 && read_bmp(in, src, first, count);
  std::fclose(in);
  if (!ok) return 0;
  if (src.bits == 24)
    for (int y = 0; y < src.rows; ++y) {
      BYTE* row = src.pixels.data() + size_t(y) * src.stride;
      // The compressor is given R, G, B as in the other converter. Only the copy in memory
      // changes, so the same BMP can be read again for the next band.
      for (int x = 0; x < src.width; ++x) std::swap(row[size_t(x) * 3], row[size_t(x) * 3 + 2]);
    }
  FILE* out = files.create(jpeg);
  if (out == nullptr) {
    trace("open jpeg file = NULL\n");
    return 0;
  }
  JpegImage image;
  image.width = unsigned(src.width);
  image.height = unsigned(count);
  image.components = src.bits == 24 ? 3 : 1;
  image.quality = quality;
  image.density = resolution > 0 ? unsigned(resolution) : 0;
  // src must outlive the compress_jpeg call, because band_row hands out pointers into its pixels.
  BandRows rows{&src, first};
  ok = compress_jpeg(out, image, band_row, &rows);
  if (std::fclose(out) != 0) ok = false;
  return ok ? 1 : 0;
}

namespace {

// One image of a page placed into the writer, which owns the file from then on.
bool place(PdfDocWriter& writer, Intermediates& files, const std::string& jpeg, int key, const PdfPageJob& job,
           int rows, int offset, bool grey) {
  // An absent or empty file would leave a hole in the page, so both are refused before the writer
  // sees them.
  const int64_t size = file_size(jpeg);
  if (size < 0) {
    trace("DEBUG: access rawdatafile fail!\n");
    return false;
  }
  if (size == 0) {
    trace("DEBUG: rawdata file size is 0!\n");
    return false;
  }
  std::u16string name = wide(jpeg);
  if (size > 0xFFFFFFFFll || name.empty() ||
      writer.PDF_AddJpeg(key, DWORD(job.width), DWORD(rows), DWORD(offset), DWORD(job.resolution), DWORD(size),
                         reinterpret_cast<LPCWSTR>(name.c_str()), grey) != 0) {
    trace("PDF_AddJpeg fail.\n");
    return false;
  }
  // Only after the writer has accepted the file. On the failures above it stays listed and is
  // deleted with the others.
  files.forget(jpeg);
  return true;
}

// Rows [first, first + rows) made grey and in the page's own mode; the smaller is placed.
bool place_smaller(PdfDocWriter& writer, Intermediates& files, const PdfPageJob& job, int key, int first, int rows,
                   int quality) {
  std::string grey_bmp = derived_name(job.name, "_g.bmp");
  std::string grey = derived_name(job.name, "_gt.JPEG");
  bool have_grey = false;
  // The grey version is optional: if any step of it fails, the page goes on with the colour one. A
  // failure of the second encoding below ends the page.
  if (ImageHandle_Raw(grey_bmp, job, job.resolution, files) == 1) {
    have_grey = BmpBandToJpeg(grey_bmp, first, rows, quality, grey, job.resolution, files) == 1;
    if (!have_grey) files.remove(grey);
  }
  // The grey BMP has served its purpose once the JPEG exists. If it was never created, remove
  // finds no entry and does nothing.
  files.remove(grey_bmp);
  std::string colour = derived_name(job.name, "_t.JPEG");
  if (BmpBandToJpeg(job.name, first, rows, quality, colour, job.resolution, files) != 1) {
    trace("DEBUG: save to jpeg fail!\n");
    return false;
  }
  if (have_grey) {
    const int64_t g = file_size(grey), c = file_size(colour);
    // Grey wins only when strictly smaller: 40000 against 52000 bytes takes grey, while equal
    // sizes keep the page's own mode. The loser is deleted at once.
    if (g > 0 && (c < 0 || g < c)) {
      files.remove(colour);
      return place(writer, files, grey, key, job, rows, first, true);
    }
    files.remove(grey);
  }
  return place(writer, files, colour, key, job, rows, first, job.grey);
}

// Decodes one page, opens it in the writer, places one or two JPEG bands and closes it. Early
// returns leave their files to the caller's Intermediates, and the caller discards the writer
// after any failure.
bool build_page(PdfDocWriter& writer, Intermediates& files, PdfPageJob& job, int i, int count) {
  const int scanned_resolution = job.resolution;
  if (scanned_resolution <= 0) return false;
  const int d = office_resolution(scanned_resolution);
  std::string bmp = derived_name(job.name, ".bmp");
  if (JpegToRawData(job, d, bmp, files) != 1) return false;
  // From here the job names the BMP, which the band functions read and from which the names of the
  // JPEGs are derived.
  job.name = bmp;
  // The MediaBox keeps the page's size in points as scanned.
  if (writer.NewPage(DWORD(scanned_resolution), i, DWORD(job.scanned_width), DWORD(job.scanned_height)) != 0)
    return false;
  // With a quality of 80, the first and last page use 55 and those between use 50. A quality of 50
  // or less is used as it is.
  const int q = job.quality > 50 ? (i == 0 || i == count - 1 ? job.quality - 25 : job.quality - 30) : job.quality;
  bool ok;
  if (i == 0) {
    // At 200 dots per inch this is 921 rows. A page of 2338 rows is then split into a top band of
    // 921 in its own mode and a rest of 1417, encoded 10 quality steps lower and in whichever mode
    // is smaller.
    const int band = int(d * 117 / 25.4);
    std::string top = derived_name(job.name, "_t1.JPEG");
    // A page not taller than the band is the band alone: there is no rest to encode.
    const int rows = std::min(band, job.height);
    ok = BmpBandToJpeg(job.name, 0, rows, q, top, job.resolution, files) == 1;
    if (!ok) trace("DEBUG: save to jpeg fail!\n");
    ok = ok && place(writer, files, top, i, job, rows, 0, job.grey);
    if (ok && job.height > band) ok = place_smaller(writer, files, job, i, band, job.height - band, q - 10);
  } else if (i == count - 1) {
    std::string last = derived_name(job.name, "_t.jpeg");
    ok = BmpBandToJpeg(job.name, 0, job.height, q, last, job.resolution, files) == 1;
    if (!ok) trace("DEBUG: save to jpeg fail!\n");
    ok = ok && place(writer, files, last, i, job, job.height, 0, job.grey);
  } else {
    ok = place_smaller(writer, files, job, i, 0, job.height, q);
  }
  // Removed page by page, so a long batch does not pile up decoded bitmaps on the disk.
  files.remove(bmp);
  return ok && writer.EndPage(i) == 0;
}

}  // namespace

// Builds every page in order, ends the document and moves it into place. Returns 1 or 0. The jobs
// are changed on the way: name, size and resolution end up describing the decoded BMP, so the
// array cannot be used for a second build.
int BuildCompactPdf(PdfPageJob* jobs, int count, const char* target) {
  if (jobs == nullptr || count < 1 || target == nullptr) return 0;
  std::unique_ptr<PdfDocWriter> writer = PdfDocWriter::Create();
  if (!writer) return 0;
  // Its destructor runs on every return below and deletes the intermediate files that are still
  // listed.
  Intermediates files;
  for (int i = 0; i < count; ++i) {
    if (!build_page(*writer, files, jobs[i], i, count)) {
      PdfDocWriter::Discard(std::move(writer));
      return 0;
    }
  }
  uint64_t total = 0;
  if (writer->PDF_EndDocumen(&total) != 0) {
    trace("PDF_EndDocumen fail.\n");
    PdfDocWriter::Discard(std::move(writer));
    return 0;
  }
  // Written under a fresh name beside the target and moved over it: the target
  // is a whole document or as it was.
  std::string part = std::string(target) + ".part";
  FILE* reserve = files.create(part);
  if (reserve == nullptr) {
    trace("PDF_ToFile fail.\n");
    PdfDocWriter::Discard(std::move(writer));
    return 0;
  }
  // The empty file only reserves a free name. It is closed so that PDF_ToFile can open that name
  // itself, and it stays listed, so a failure below deletes it.
  std::fclose(reserve);
  std::u16string part_w = wide(part), target_w = wide(target);
  if (part_w.empty() || target_w.empty() ||
      PdfDocWriter::PDF_ToFile(std::move(writer), reinterpret_cast<LPCWSTR>(part_w.c_str())) != 0 ||
      !MoveFileExW(reinterpret_cast<LPCWSTR>(part_w.c_str()), reinterpret_cast<LPCWSTR>(target_w.c_str()),
                   MOVEFILE_REPLACE_EXISTING)) {
    // Still set when a name could not be converted, because the conditions stop before the writer
    // is handed over.
    if (writer) PdfDocWriter::Discard(std::move(writer));
    trace("PDF_ToFile fail.\n");
    return 0;
  }
  // The move has used up the part file. Without this the destructor would try to delete a name
  // that is no longer the builder's.
  files.forget(part);
  return 1;
}

}  // namespace brisol
