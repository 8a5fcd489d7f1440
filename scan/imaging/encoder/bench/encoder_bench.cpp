// Speed of the encoder on an A4 page at 300 dpi, against the reference tools
// on the same pixels: SaveAsJPG against cjpeg, SaveAsTIFF against tiffcp, and
// PDF batches of 10, 50 and 100 pages, whose time per page must stay flat.
// Prints the numbers; exits 1 when a target is missed.
#include <brisol.h>
#include <pagebuffer.h>
#include <tiffio.h>
#include <winp/base.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 2480, kHeight = 3508, kDpi = 300;

// Times a single call by the wall clock. steady_clock never steps back, so a change to the system
// time during a run cannot give a negative or shortened result.
double seconds(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of `runs`: the least disturbed measurement.
double best(int runs, const std::function<void()>& f) {
  // Larger than any real measurement, so the first run replaces it. With runs at 0 this value
  // itself would come back.
  double b = 1e30;
  for (int i = 0; i < runs; ++i) b = std::min(b, seconds(f));
  return b;
}

// Best of `runs` for two contenders, taken in turns so both meet the same load.
std::pair<double, double> best_pair(int runs, const std::function<void()>& a,
                                    const std::function<void()>& b) {
  // Each contender keeps its own minimum, so the two results may come from different turns.
  double ba = 1e30, bb = 1e30;
  for (int i = 0; i < runs; ++i) {
    ba = std::min(ba, seconds(a));
    bb = std::min(bb, seconds(b));
  }
  return {ba, bb};
}

// Ends the whole program with code 2, which keeps a broken set-up or a failed call apart from the
// code 1 that main returns for a missed target.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::exit(2);
  }
}

// Any non-zero status from the command ends the bench, so a missing reference tool is reported
// rather than timed. The time taken around this call includes starting the shell and the tool as
// well as its file reading and writing.
void shell(const std::string& command) { must(std::system(command.c_str()) == 0, command.c_str()); }

// Scan-like content: a smooth background with fine noise and dark text-like bars.
BYTE sample(int x, int y, int c) {
  // A hash of position and channel instead of a random generator: the same pixel has the same
  // value in every run, so timings compare like with like. Three bits of it give noise from 0 to
  // 7.
  uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u ^ uint32_t(c) * 977u;
  int noise = int((h >> 13) & 7);
  // Ranges from 200 to 246: 200, plus a slope of 0 to 39, plus noise of 0 to 7.
  int base = 200 + ((x / 16 + y / 24 + c) % 40) + noise;
  // Ink fills the first 40 rows of every 120, and there the first 36 columns of every 63. At x =
  // 40, x / 9 is 4, so that pixel is background.
  bool ink = (y / 40) % 3 == 0 && (x / 9) % 7 < 4;
  return BYTE(ink ? 30 + noise : std::min(base, 255));
}

struct Page {
  APP app;
  std::vector<BYTE> pixels;  // the same rows, for the reference tools
};

// Fills the mapped page and the plain vector with the same values. The stride is rounded up to 4
// bytes; at this width it comes to 2480 for grey and 7440 for colour, so the rows carry no padding
// here.
void make_page(Page& page, int bits) {
  int stride = (kWidth * bits + 31) / 32 * 4;
  must(page.app.Create(DWORD(stride) * kHeight, nullptr), "page buffer");
  page.app.SetInfo(kWidth, kHeight, bits, stride, kDpi);
  int channels = bits / 8;
  page.pixels.resize(size_t(kWidth) * kHeight * channels);
  for (int y = 0; y < kHeight; ++y) {
    LPBYTE row = nullptr;
    // Maps a window over one row at a time. row points at the pixels inside the view, while view
    // is what has to be unmapped, once per row.
    LPVOID view = page.app.GetDataHandle(DWORD(y * stride), DWORD(stride), &row);
    must(view != nullptr, "page window");
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < channels; ++c) {
        BYTE v = sample(x, y, c);
        row[x * channels + c] = v;
        page.pixels[(size_t(y) * kWidth + x) * channels + c] = v;
      }
    UnmapViewOfFile(view);
  }
}

void write_pnm(const std::string& path, const Page& page, int channels) {
  std::ofstream out(path, std::ios::binary);
  out << (channels == 1 ? "P5" : "P6") << "\n" << kWidth << " " << kHeight << "\n255\n";
  // The vector is already in PNM order, top row first without padding, so it goes out in one
  // write.
  out.write(reinterpret_cast<const char*>(page.pixels.data()), std::streamsize(page.pixels.size()));
}

void write_raw_tiff(const std::string& path, const Page& page, int channels) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  must(tif != nullptr, "reference TIFF");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(kWidth));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(kHeight));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(channels));
  // Strips of at most 8 KB: 8192 / 2480 gives 3 rows for grey, and 8192 / 7440 gives 1 row for
  // colour.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(8192 / (kWidth * channels)));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  for (int y = 0; y < kHeight; ++y)
    must(TIFFWriteScanline(tif, const_cast<BYTE*>(&page.pixels[size_t(y) * kWidth * channels]), uint32_t(y),
                           0) == 1,
         "reference row");
  TIFFClose(tif);
}

template <class F>
F bind(HMODULE m, const char* name) {
  // Looks the export up by its plain name, and stops the bench with that name when it is not
  // there, so main never calls through a null pointer.
  F f = reinterpret_cast<F>(GetProcAddress(m, name));
  must(f != nullptr, name);
  return f;
}

}  // namespace

int main() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/encoder-bench-XXXXXX";
  must(::mkdtemp(tmpl) != nullptr, "root folder");
  std::string root = tmpl;
  must(winp::make_root(root) == 0, "machine root");
  ::setenv("WINROOT", root.c_str(), 1);
  winp::root_reset();
  std::string work = root + "/work";
  fs::create_directories(work);
  // The host side of C:\out, where the save calls below put their files.
  fs::create_directories(root + "/c/out");
  const std::u16string dll = u"C:\\Program Files (x86)\\TESSARO\\T7415\\T7415Brisol.dll";
  winp::MappedPath mapped;
  must(winp::map_path(dll, mapped) == 0, "program folder");
  // The DLL must stand at its Windows path before LoadLibraryW is asked for it, so the path is
  // mapped to the host, its folders made and the built library copied in.
  fs::create_directories(fs::path(mapped.host).parent_path());
  fs::copy_file(BRISOL_DLL, mapped.host, fs::copy_options::overwrite_existing);
  HMODULE m = LoadLibraryW(dll.c_str());
  must(m != nullptr, "LoadLibraryW");
  auto save_jpg = bind<SaveAsJPGFn>(m, "SaveAsJPG");
  auto save_tiff = bind<SaveAsTIFFFn>(m, "SaveAsTIFF");
  auto add_page = bind<PDF_AddPageFn>(m, "PDF_AddPage");
  auto finish = bind<PDF_FinishFn>(m, "PDF_Finish");

  bool ok = true;
  const int runs = 7;
  // The colour pass reuses the file names of the grey one and overwrites its reference inputs.
  for (int bits : {8, 24}) {
    const int channels = bits / 8;
    const char* kind = bits == 8 ? "grey" : "colour";
    Page page;
    make_page(page, bits);
    std::string pnm = work + "/page.pnm", raw = work + "/page.tif";
    write_pnm(pnm, page, channels);
    write_raw_tiff(raw, page, channels);

    auto [ours, cjpeg] = best_pair(
        runs, [&] { must(save_jpg(&page.app, u"C:\\out\\page.jpg", 90), "SaveAsJPG"); },
        [&] { shell("cjpeg -quality 90 -baseline -outfile '" + work + "/ref.jpg' '" + pnm + "'"); });
    // Below 1 the encoder is the faster one. With cjpeg at 40 ms, 44 ms gives 1.10 and meets the
    // target, while 48 ms gives 1.20 and misses it.
    double ratio = ours / cjpeg;
    std::printf("JPEG %-6s SaveAsJPG %7.1f ms  cjpeg %7.1f ms  ratio %.2f (target 1.15)\n", kind, ours * 1e3,
                cjpeg * 1e3, ratio);
    // A miss is only remembered, so the remaining measurements still run and print.
    ok = ok && ratio <= 1.15;

    auto [tiff, tiffcp] = best_pair(
        runs, [&] { must(save_tiff(&page.app, u"C:\\out\\page.tif", 0), "SaveAsTIFF"); },
        [&] { shell("tiffcp -c lzw '" + raw + "' '" + work + "/ref.tif'"); });
    ratio = tiff / tiffcp;
    std::printf("TIFF %-6s SaveAsTIFF %7.1f ms tiffcp %7.1f ms  ratio %.2f (target 1.2)\n", kind, tiff * 1e3,
                tiffcp * 1e3, ratio);
    ok = ok && ratio <= 1.2;

    double per_page[3];
    int counts[3] = {10, 50, 100};
    for (int i = 0; i < 3; ++i) {
      // The timed part covers the whole batch: encoding each page to its temporary JPEG and then
      // assembling the document.
      double t = best(3, [&] {
        PageFileList list;
        for (int n = 1; n <= counts[i]; ++n) {
          CString name;
          // The same page is added each time under a rising number from 1, and the names join the
          // list in page order for PDF_Finish.
          must(add_page(&page.app, &name, n), "PDF_AddPage");
          list.AddTail(name);
        }
        must(finish(&list, kWidth, kHeight, kDpi, bits, u"C:\\out\\batch.pdf"), "PDF_Finish");
      });
      // 10 pages in 500 ms make 50 ms per page; 100 pages in 6000 ms make 60 ms, a growth of 1.20,
      // which passes.
      per_page[i] = t / counts[i];
      std::printf("PDF  %-6s %3d pages %8.1f ms  %6.1f ms per page\n", kind, counts[i], t * 1e3,
                  per_page[i] * 1e3);
    }
    // Linear growth: the time per page at 100 pages stays within a quarter of that at 10.
    double growth = per_page[2] / per_page[0];
    std::printf("PDF  %-6s per-page time 100 vs 10 pages: %.2f (target 1.25)\n", kind, growth);
    ok = ok && growth <= 1.25;
  }
  // The four function pointers are dead from here on. The library file lies under root, so it is
  // unloaded before the folder is removed.
  FreeLibrary(m);
  fs::remove_all(root);
  std::printf(ok ? "all targets met\n" : "a target was missed\n");
  return ok ? 0 : 1;
}
