// Speed of the compact PDF document and the OFD package on ten A4 pages at
// 300 dpi in colour, each against a plain reference in the same run:
// PDF_DOC_Finish against decoding, nearest scaling to 200 dpi and the band's
// and the rest's encodes in memory, without files; OFD_Finish against
// deflating the same JPEG bytes once through minizip into one zip.
// Prints the numbers; exits 1 when a target is missed.
#include <brisol.h>
#include <minizip/zip.h>
#include <pagebuffer.h>
#include <winp/base.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#define XMD_H
extern "C" {
#include <jpeglib.h>
}

namespace fs = std::filesystem;

namespace {

// Times two finish calls of the library against references that do comparable work on the same
// JPEG bytes. The library is installed in a temporary root, one synthetic page is drawn into a
// page buffer, and PDF_AddPage turns it into batches of page files. An untimed first batch
// supplies the bytes for both references. Each round then makes new batches outside the clock, and
// the best time of each contender goes into the ratios. The exit code is 0 or 1 for the targets
// and 2 when a step fails.
constexpr int kWidth = 2480, kHeight = 3508, kDpi = 300, kPages = 10;

double seconds(const std::function<void()>& f) {
  // The steady clock isn't moved by changes to the system time.
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    // exit skips the clean-up at the end of main, so the root folder stays on disk after a
    // failure.
    std::exit(2);
  }
}

BYTE sample(int x, int y, int c) {
  // The value depends only on position and channel, so each run encodes the same page. Unsigned
  // arithmetic lets the products wrap, and three bits of the hash give noise from 0 to 7. Ink lies
  // at 30 to 37, paper at 200 or more, in runs of rows and columns that resemble lines of text.
  uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u ^ uint32_t(c) * 977u;
  int noise = int((h >> 13) & 7);
  int base = 200 + ((x / 16 + y / 24 + c) % 40) + noise;
  bool ink = (y / 40) % 3 == 0 && (x / 9) % 7 < 4;
  return BYTE(ink ? 30 + noise : std::min(base, 255));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The reference's pieces: libjpeg in memory, errors ignored (the inputs are good).
std::vector<BYTE> decode(const std::string& jpeg, unsigned& w, unsigned& h) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  // The source is read in place, so the string must outlive the decompressor.
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  w = d.output_width;
  h = d.output_height;
  // Three bytes a pixel hold only for a JPEG that decodes to three components, as the colour pages
  // do.
  std::vector<BYTE> pixels(size_t(w) * h * 3);
  while (d.output_scanline < h) {
    JSAMPROW row = pixels.data() + size_t(d.output_scanline) * w * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return pixels;
}

size_t encode(const BYTE* pixels, unsigned w, unsigned h, int quality) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // A null buffer makes jpeg_mem_dest allocate and grow its own, which this function has to free.
  // Pointer and size are final only after jpeg_finish_compress.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set first; they also reset the
  // quality, so that is set afterwards.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < h) {
    JSAMPROW row = const_cast<BYTE*>(pixels) + size_t(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::free(out);
  return size;
}

void reference_compact(const std::vector<std::string>& jpegs) {
  for (const std::string& jpeg : jpegs) {
    unsigned w = 0, h = 0;
    std::vector<BYTE> page = decode(jpeg, w, h);
    // Integer division cuts: 2480 by 3508 becomes 1653 by 2338.
    const unsigned sw = w * 200 / 300, sh = h * 200 / 300;
    std::vector<BYTE> scaled(size_t(sw) * sh * 3);
    for (unsigned y = 0; y < sh; ++y)
      for (unsigned x = 0; x < sw; ++x)
        std::copy_n(&page[(size_t(y * h / sh) * w + x * w / sw) * 3], 3, &scaled[(size_t(y) * sw + x) * 3]);
    // The page must have more than 921 scaled rows, or the unsigned sh - band wraps round. Here
    // 1417 rows are left for the second encode.
    const unsigned band = 921;
    encode(scaled.data(), sw, band, 50);
    encode(scaled.data() + size_t(band) * sw * 3, sw, sh - band, 40);
  }
}

void reference_zip(const std::string& path, const std::vector<std::string>& jpegs) {
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  must(zip != nullptr, "reference zip");
  zip_fileinfo info = {};
  for (size_t i = 0; i < jpegs.size(); ++i) {
    const std::string name = "Res/page" + std::to_string(i) + ".jpg";
    // Level -1 is zlib's default. The JPEG data hardly shrinks, but deflating it is the work being
    // timed.
    must(zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, -1) == ZIP_OK,
         "reference entry");
    must(zipWriteInFileInZip(zip, jpegs[i].data(), unsigned(jpegs[i].size())) == ZIP_OK, "reference write");
    must(zipCloseFileInZip(zip) == ZIP_OK, "reference entry close");
  }
  must(zipClose(zip, nullptr) == ZIP_OK, "reference close");
}

// The caller supplies the pointer type and nothing checks it against the export; a missing name
// ends the program with that name in the message.
template <class F>
F bind(HMODULE m, const char* name) {
  F f = reinterpret_cast<F>(GetProcAddress(m, name));
  must(f != nullptr, name);
  return f;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/document-bench-XXXXXX";
  must(::mkdtemp(tmpl) != nullptr, "root folder");
  std::string root = tmpl;
  must(winp::make_root(root) == 0, "machine root");
  ::setenv("WINROOT", root.c_str(), 1);
  // WINROOT has to name the finished root before the reset, and the reset comes before the first
  // path is mapped or library loaded.
  winp::root_reset();
  fs::create_directories(root + "/c/out");
  const std::u16string folder = u"C:\\Program Files (x86)\\TESSARO\\T7415";
  winp::MappedPath mapped;
  must(winp::map_path(folder + u"\\T7415Brisol.dll", mapped) == 0, "program folder");
  fs::create_directories(fs::path(mapped.host).parent_path());
  fs::copy_file(BRISOL_DLL, mapped.host, fs::copy_options::overwrite_existing);
  // Both libraries are in the program folder before the load, this one under the fixed name
  // zlibwapi.dll.
  fs::copy_file(ZLIBWAPI_DLL, fs::path(mapped.host).parent_path() / "zlibwapi.dll",
                fs::copy_options::overwrite_existing);
  HMODULE m = LoadLibraryW((folder + u"\\T7415Brisol.dll").c_str());
  must(m != nullptr, "LoadLibraryW");
  auto add_page = bind<PDF_AddPageFn>(m, "PDF_AddPage");
  auto doc_finish = bind<PDF_DOC_FinishFn>(m, "PDF_DOC_Finish");
  auto ofd_finish = bind<OFD_FinishFn>(m, "OFD_Finish");

  APP page;
  // Rows are rounded up to 32 bits; 2480 colour pixels take exactly 7440 bytes, so there is no
  // padding at this width.
  const int stride = (kWidth * 24 + 31) / 32 * 4;
  must(page.Create(DWORD(stride) * kHeight, nullptr), "page buffer");
  page.SetInfo(kWidth, kHeight, 24, stride, kDpi);
  for (int y = 0; y < kHeight; ++y) {
    LPBYTE row = nullptr;
    // Each row gets its own window: pixels are written through row, but view is the address that
    // must be unmapped.
    LPVOID view = page.GetDataHandle(DWORD(y * stride), DWORD(stride), &row);
    must(view != nullptr, "page window");
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c) row[x * 3 + c] = sample(x, y, c);
    UnmapViewOfFile(view);
  }
  // A fresh batch for each finish (they delete theirs), with its JPEG bytes.
  auto make_batch = [&](PageFileList& list, std::vector<std::string>* bytes) {
    for (int n = 1; n <= kPages; ++n) {
      CString name;
      must(add_page(&page, &name, n), "PDF_AddPage");
      list.AddTail(name);
      // bytes is null for the timed rounds, which need only the files. When it is given, the files
      // are read here, before a finish deletes them.
      if (bytes) {
        winp::MappedPath p;
        must(winp::map_path(std::u16string(name.GetString()), p) == 0, "batch file");
        bytes->push_back(read_file(p.host));
      }
    }
  };
  std::vector<std::string> jpegs;
  {
    // This untimed round warms up the library and fills jpegs, which every later reference run
    // reuses.
    PageFileList list;
    make_batch(list, &jpegs);
    must(doc_finish(&list, kWidth, kHeight, kDpi, 24, u"C:\\out\\warm.pdf"), "PDF_DOC_Finish");
  }
  const int runs = 3;
  // The huge start values give way to the first measurement, and keeping the minimum drops rounds
  // slowed by other work on the machine.
  double ours = 1e30, plain = 1e30, ofd = 1e30, zip = 1e30;
  for (int r = 0; r < runs; ++r) {
    PageFileList list;
    // The batch is made outside the timed call, so encoding the pages isn't charged to the finish.
    make_batch(list, nullptr);
    ours = std::min(ours, seconds([&] { must(doc_finish(&list, kWidth, kHeight, kDpi, 24, u"C:\\out\\doc.pdf"), "PDF_DOC_Finish"); }));
    plain = std::min(plain, seconds([&] { reference_compact(jpegs); }));
    PageFileList package;
    make_batch(package, nullptr);
    ofd = std::min(ofd, seconds([&] { must(ofd_finish(&package, 0, 0, kDpi, 0, u"C:\\out\\doc.ofd"), "OFD_Finish"); }));
    zip = std::min(zip, seconds([&] { reference_zip(root + "/ref.zip", jpegs); }));
  }
  bool ok = true;
  double ratio = ours / plain;
  std::printf("compact PDF %d pages: PDF_DOC_Finish %7.1f ms  in-memory reference %7.1f ms  ratio %.2f (target 2)\n",
              kPages, ours * 1e3, plain * 1e3, ratio);
  // A ratio equal to the limit still passes: 400 ms against 200 ms is 2.0 and meets the target. ok
  // carries over, so one miss decides the exit code but both lines are printed.
  ok = ok && ratio <= 2.0;
  ratio = ofd / zip;
  std::printf("OFD package %d pages: OFD_Finish %7.1f ms  one minizip deflate %7.1f ms  ratio %.2f (target 1.5)\n",
              kPages, ofd * 1e3, zip * 1e3, ratio);
  ok = ok && ratio <= 1.5;
  // The library was loaded from inside the root, so it is released before the folder is removed.
  FreeLibrary(m);
  fs::remove_all(root);
  std::printf(ok ? "all targets met\n" : "a target was missed\n");
  return ok ? 0 : 1;
}
