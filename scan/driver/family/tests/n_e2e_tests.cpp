// The N family end to end: the installed driver and its effect library,
// loaded by their Windows names and driven through the exports only, against
// the N simulator on USB port 0 and on a loopback TCP address (port 9200).
#include <jpeg_decode.h>
#include <root_test.h>
#include <sim/n/device.h>
#include <tamrin/tamrin.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velkor/host_api.h>
#include <velkor/velkor.h>
#include <win/kernel/core.h>
#include <win/kernel/file.h>
#include <win/kernel/module.h>
#include <win/kernel/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "family_e2e_fixture.h"

namespace {

using namespace family_e2e;

// The same number as pid1 in the ini text, 8209 in decimal. The two must agree for the driver to
// match the simulated USB device to its model.
constexpr uint16_t kProduct = 0x2011;
const char kIniText[] = "[TWAIN]\r\nFile Prefix=T7415\r\n[LLD]\r\nvid=4660\r\npid1(T7415)=8209\r\n";
constexpr int kDpi = 300;

enum class Link { kUsb, kTcp };

// The driver calls this during a scan, also from its own scan thread, so the list is touched only
// under the mutex. A run of image-data notes is stored as one: start, data, data, data, end
// becomes start, data, end. The expected lists then do not depend on how many pieces a transfer
// took.
int WINAPI note_down(void* receiver, int message, int, void*) {
  auto* notes = static_cast<Notes*>(receiver);
  int hold = 0;
  {
    std::lock_guard<std::mutex> lk(notes->mu);
    // Cancel checks (5) come as often as the transfer likes: one stands for a run.
    if (message != eScnrNotify_imagedata || notes->list.empty() || notes->list.back() != message)
      notes->list.push_back(message);
    if (message == notes->hold_message) hold = notes->hold_ms;
  }
  // The hold comes after the lock is released, so a slow host is played without keeping other
  // threads away from the list.
  if (hold) std::this_thread::sleep_for(std::chrono::milliseconds(hold));
  return 0;
}

// The decoded pixels of a JPEG stream, as libjpeg gives them.
Bytes djpeg(const Bytes& stream, uint32_t* w, uint32_t* h, uint32_t* c) {
  asp_test::Decoded d = asp_test::decode_jpeg(stream);
  *w = d.width;
  *h = d.height;
  *c = d.channels;
  return d.pixels;
}

// Widths in pixels at 300 dpi, rounded down: 1.5 mm is 17.7 and becomes 17, 2 mm becomes 23 and
// 2.5 mm becomes 29. The flatbed has no white edge at the right or bottom.
struct Margins {
  uint32_t left, top, right, bottom;
};
// The family's white edges at 300 dpi: flatbed left 1.5 mm and top 2 mm; feeder 1.5 mm but the top 2.5 mm.
Margins margins(bool feeder) { return feeder ? Margins{17, 29, 17, 17} : Margins{17, 23, 0, 0}; }

// What the host should get: the device's image cut or padded white to
// width x rows, then the white edges.
Bytes expected_page(const Bytes& device, uint32_t dw, uint32_t dh, uint32_t ch, uint32_t width, uint32_t rows,
                    const Margins& m) {
  // The page starts out all white, so whatever the device does not cover needs no further step.
  // With 70 device rows in a window of 120, rows 70 to 119 simply stay white.
  Bytes out(size_t{width} * rows * ch, 0xFF);
  // The two sides step by different row lengths, width for the page and dw for the device's image.
  // An 80-pixel row in a 64-pixel window loses its last 16 pixels.
  for (uint32_t y = 0; y < std::min(rows, dh); ++y)
    std::memcpy(out.data() + size_t{y} * width * ch, device.data() + size_t{y} * dw * ch, size_t{std::min(width, dw)} * ch);
  // The edges are measured on the host's page and not on the device's image, so they lie over
  // padding as well. The inner min keeps the unsigned subtraction from wrapping when a page is
  // smaller than its margin.
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < width; ++x)
      if (y < m.top || y >= rows - std::min(m.bottom, rows) || x < m.left || x >= width - std::min(m.right, width))
        std::fill_n(out.begin() + (size_t{y} * width + x) * ch, ch, BYTE{0xFF});
  return out;
}

using OpenN = int(WINAPI*)(const char*, ScannerHandle*);
using HandleInt = int(WINAPI*)(ScannerHandle);
using HandleIntInt = int(WINAPI*)(ScannerHandle, int);

// The order in a test is install, plug, open_and_set and then the scan. install loads the driver
// and finds its exports, plug attaches the simulator and chooses the name to open, and
// open_and_set uses both. The parameter selects the link, so every test runs once over USB and
// once over TCP.
class NScanE2E : public FamilyE2E<sim::n::Device>, public ::testing::WithParamInterface<Link> {
 protected:
  NScanE2E() { read_piece_ = 4096; }

  void install(const std::string& extra = "") {
    install_driver(kIniText, extra);
    // An ASSERT inside install_driver only leaves that function, so its failure is checked here
    // before the exports are looked up.
    if (HasFatalFailure()) return;
    // Looked up again at every install, because tests that loop over cases take the fixture down
    // and set it up again in between.
    open_n_ = export_of<OpenN>("Velkor_Open_N");
    cause_ = export_of<HandleInt>("Velkor_GetCancelCause");
    abort_ = export_of<HandleInt>("Velkor_AbortScan");
    push_ = export_of<HandleInt>("Velkor_GetNextPushStatus");
    adf_n_ = export_of<HandleIntInt>("Velkor_GetADFStatus_N");
    feeder_n_ = export_of<HandleIntInt>("Velkor_IsDocumentInFeeder_N");
    ASSERT_TRUE(open_n_ && cause_ && abort_ && push_ && adf_n_ && feeder_n_);
  }

  void plug(sim::n::Options opt) {
    dev_ = std::make_unique<sim::n::Device>(opt);
    std::string err;
    if (GetParam() == Link::kUsb) {
      ASSERT_TRUE(dev_->attach_usb(0, root(), kProduct, &err)) << err;
      name_ = "\\\\.\\Usbscan0";
    } else {
      const int pid = static_cast<int>(getpid());
      // The port is fixed, so the address has to keep test processes running side by side apart.
      // Its last two parts come from the process id and lie between 1 and 250: id 1234 gives 1234
      // % 250 + 1 = 235 and 1234 / 250 % 250 + 1 = 5.
      name_ = "127.89." + std::to_string(pid % 250 + 1) + "." + std::to_string(pid / 250 % 250 + 1);
      ASSERT_TRUE(dev_->listen_tcp(name_, 9200, &err)) << err;
    }
  }

  // Opens (by Velkor_Open_N, or by Velkor_Open under the ini key) and sets a window of width x rows.
  void open_and_set(int mode, int src, uint32_t width, uint32_t rows, bool by_ini = false, int threshold = 128,
                    int dpi = kDpi) {
    if (by_ini)
      ASSERT_EQ(api_.Open(name_.c_str(), &h_), 0) << debug_output();
    else
      ASSERT_EQ(open_n_(name_.c_str(), &h_), 0) << debug_output();
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(api_.SetCallBackFun(h_, &note_down, &notes_), 1);
    // The window is given in 1200ths of an inch, so a pixel is 4 units at 300 dpi and 1 at 1200. A
    // width of 64 pixels is sent as 256. A resolution that does not divide 1200 would not give
    // back the same size below.
    const int per = 1200 / dpi;
    ASSERT_EQ(api_.SetScanParameter(h_, dpi, dpi, mode, 0, 0, int(width) * per, int(rows) * per, 0, src), 0);
    const int zero[4] = {};
    ASSERT_EQ(api_.SetScanParameterAdj(h_, zero, zero, zero, 10, threshold, 0, 0), 0);
    int w = 0, r = 0;
    // The driver works out its own page size from the window. The tests compare whole buffers of
    // width x rows, so a size that differs has to stop here.
    ASSERT_EQ(api_.GetScanParameter(h_, &w, &r), 0);
    ASSERT_EQ(w, int(width));
    ASSERT_EQ(r, int(rows));
    mode_ = mode;
    width_ = width;
    rows_ = rows;
  }

  // The effect library's threshold on a whole grey page (gamma 1.0 first, as the chain runs it),
  // or for threshold -1 its halftone with this family's screen (1).
  Bytes effect_bits(Bytes grey, uint32_t width, uint32_t rows, int threshold) {
    // Loaded at the first use and kept in effects_ for the calls after it.
    if (!effects_) effects_ = LoadLibraryW(kEffects);
    auto gamma = reinterpret_cast<decltype(&ChangeGamma)>(GetProcAddress(effects_, "ChangeGamma"));
    auto thresh = reinterpret_cast<decltype(&ChangeThreshold)>(GetProcAddress(effects_, "ChangeThreshold"));
    auto halftone = reinterpret_cast<decltype(&ChangeHalftone)>(GetProcAddress(effects_, "ChangeHalftone"));
    EXPECT_TRUE(gamma && thresh && halftone);
    // EXPECT reports a missing export but does not stop, so the function has to leave before
    // calling through a null pointer.
    if (!gamma || !thresh || !halftone) return {};
    const int32_t w = int32_t(width), h = int32_t(rows);
    // The source has one byte a pixel. The result has one bit, with rows rounded up to whole
    // bytes: 64 pixels take 8.
    ImageInfo src{h, w, w, 8, 0, kDpi};
    ImageInfo dst{h, (w + 7) / 8, w, 1, 0, kDpi};
    // The bits are written over the grey page itself, so they fill only the front of the buffer.
    // For 64 x 120, 7680 bytes of grey become 960, and the resize below cuts off the rest.
    if (threshold == -1) {
      EXPECT_EQ(halftone(src, grey.data(), dst, grey.data(), 1), 0);
    } else {
      EXPECT_EQ(gamma(src, grey.data(), 1.0f), 0);
      EXPECT_EQ(thresh(src, grey.data(), dst, grey.data(), threshold), 0);
    }
    grey.resize(size_t{(width + 7) / 8} * rows);
    return grey;
  }

  OpenN open_n_ = nullptr;
  HandleInt cause_ = nullptr, abort_ = nullptr, push_ = nullptr;
  HandleIntInt adf_n_ = nullptr, feeder_n_ = nullptr;
  // The device name or address that plug chose, which open_and_set and the feeder queries pass to
  // the driver.
  std::string name_;
};

// Gives the two instances readable endings, as in "Links/NPages.AsTheDeviceSentThem/Usb".
std::string link_name(const ::testing::TestParamInfo<Link>& i) { return i.param == Link::kUsb ? "Usb" : "Tcp"; }

// ---- pages as the device sent them ----

struct PageCase {
  const char* label;
  int mode;            // 0 line art, 1 grey, 2 colour, 3 colour without the chain
  bool feeder;
  uint32_t pages;
  bool jpeg;
  uint32_t dev_width;  // what the device sends, against the 64 x 120 window
  uint32_t dev_rows;
  bool by_ini = false;
  int threshold = 128;  // line art: -1 halftone
};

// Most rows send exactly the window. ShortPagePaddedWhite sends too few rows and WidePageCut too
// many columns, which exercises both halves of expected_page. The fields left out take the
// defaults: Velkor_Open_N and threshold 128.
const PageCase kPages[] = {
    {"GreyFlatbed", 1, false, 1, false, 64, 120},
    {"GreyFlatbedByIniKey", 1, false, 1, false, 64, 120, true},
    {"ColourFlatbed", 2, false, 1, false, 64, 120},
    {"PreviewFlatbed", 3, false, 1, false, 64, 120},
    {"LineArtFlatbed", 0, false, 1, false, 64, 120},
    {"LineArtHalftone", 0, false, 1, false, 64, 120, false, -1},
    {"GreyFeederThreePages", 1, true, 3, false, 64, 120},
    {"ColourFeederTwoPages", 2, true, 2, false, 64, 120},
    {"ShortPagePaddedWhite", 1, false, 1, false, 64, 70},
    {"WidePageCut", 2, false, 1, false, 80, 120},
    {"GreyJpeg", 1, false, 1, true, 64, 120},
    {"ColourJpegFeeder", 2, true, 2, true, 64, 120},
};

class NPages : public NScanE2E {};

TEST_P(NPages, AsTheDeviceSentThem) {
  for (const PageCase& c : kPages) {
    SCOPED_TRACE(c.label);
    sim::n::Options o;
    o.pages = c.pages;
    o.width = c.dev_width;
    o.rows = c.dev_rows;
    // Line art is scanned as one grey channel, and the bits are made on the host. Both colour
    // modes take three.
    o.channels = c.mode >= 2 ? 3 : 1;
    o.jpeg = c.jpeg;
    o.source_byte = c.feeder ? 2 : 1;
    install(c.by_ini ? "IsPlatformN(T7415)=TRUE\r\n" : "");
    plug(o);
    const uint32_t W = 64, H = 120;
    open_and_set(c.mode, c.feeder ? 2 : 0, W, H, c.by_ini, c.threshold);
    std::vector<int> adf;
    std::vector<Bytes> pages = scan(nullptr, &adf);
    ASSERT_EQ(pages.size(), c.pages) << debug_output();
    const uint32_t ch = c.mode >= 2 ? 3 : 1;
    for (uint32_t p = 0; p < c.pages; ++p) {
      Bytes dev;
      uint32_t dw = c.dev_width, dh = c.dev_rows, dc = ch;
      // A JPEG page is compared with the decoding of the very stream the simulator sent, so the
      // losses of compression do not count as differences. The decoder also overwrites dw, dh and
      // dc with the stream's own size.
      if (c.jpeg)
        dev = djpeg(dev_->jpegs().at(p), &dw, &dh, &dc);
      else
        dev = sim::n::page_pixels(p, c.dev_width, c.dev_rows, ch);
      Bytes want = expected_page(dev, dw, dh, ch, W, H, margins(c.feeder));
      // Padding and white edges come first and the threshold last, so the expected bits are made
      // from the finished page.
      if (c.mode == 0) want = effect_bits(want, W, H, c.threshold);
      // The last argument is the length of a row in bytes, used to place a difference: 8 for 64
      // pixels of line art, otherwise 64 times the channels.
      EXPECT_TRUE(pages[p] == want) << "page " << p << ": " << first_difference(pages[p], want, c.mode == 0 ? 8 : W * ch);
    }
    EXPECT_EQ(adf.back(), Velkor_STATUS_NO_DOCS);
    // One start and one end for the job, and for each page start, data and end. The single data
    // note per page relies on note_down folding its runs.
    std::vector<int> notes{eScnrNotify_startjob};
    for (uint32_t p = 0; p < c.pages; ++p)
      notes.insert(notes.end(), {eScnrNotify_startpage, eScnrNotify_imagedata, eScnrNotify_endpage});
    notes.push_back(eScnrNotify_endjob);
    // Close waits for the scan thread, which sends the end of the job after the unlock.
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(notes_.take(), notes);
    EXPECT_EQ(temp_files(), std::set<std::string>{});
    const std::vector<uint8_t> js = dev_->job_setting();
    EXPECT_EQ(js[29], 3) << "reso code of 300 dpi";
    // The bits per pixel asked of the device: line art still says 8, since it arrives as grey.
    EXPECT_EQ(js[28], c.mode >= 2 ? 24 : 8);
    EXPECT_EQ(js[41], c.mode == 3 ? 1 : c.feeder ? 2 : 0) << "Source (colour mode 3: always 1)";
    // Each case gets a fresh root, driver and simulator. The framework's own SetUp and TearDown
    // enclose the whole loop, so the two calls here keep the pairs balanced. notes_ belongs to the
    // fixture object and outlives them, so its list is emptied by hand, after the driver that
    // writes to it has been taken down.
    TearDown();
    notes_.list.clear();
    SetUp();
  }
}

INSTANTIATE_TEST_SUITE_P(Links, NPages, ::testing::Values(Link::kUsb, Link::kTcp), link_name);

// ---- copies of what the device sent, with the output-source flag ----

// A BMP as the copies are written: 54-byte header, a grey palette for one byte a pixel,
// rows bottom-up, padded to 4 bytes, blue-green-red. Gives the rows top-down as sent.
Bytes bmp_rows(const std::string& file, uint32_t* w, uint32_t* h, uint32_t* p) {
  // Reads four bytes, lowest first. The cast to BYTE keeps a char above 127 from being
  // sign-extended into the higher bytes.
  auto u32 = [&](size_t at) { return uint32_t(BYTE(file[at])) | uint32_t(BYTE(file[at + 1])) << 8 |
                                     uint32_t(BYTE(file[at + 2])) << 16 | uint32_t(BYTE(file[at + 3])) << 24; };
  // The header fields are read only once the file is known to hold all 54 bytes. On this return
  // the three sizes keep the caller's values.
  if (file.size() < 54 || file.compare(0, 2, "BM") != 0) return {};
  *w = u32(18);
  *h = u32(22);
  *p = (uint32_t(BYTE(file[28])) | uint32_t(BYTE(file[29])) << 8) / 8;
  // Rows are padded to a multiple of 4: 61 grey pixels take 64 bytes, and 61 colour pixels take
  // 184 for their 183.
  const uint32_t offset = u32(10), row = *w * *p, stride = (row + 3) / 4 * 4;
  // The size has to match to the byte, both as stated in the header and as found on disk. A grey
  // copy of 61 x 90 is 54 + 1024 + 64 * 90 = 6838 bytes. This also keeps the row reads below
  // inside the file.
  if (u32(2) != file.size() || offset != 54 + (*p == 1 ? 1024u : 0u) || file.size() != offset + size_t{stride} * *h)
    return {};
  Bytes out(size_t{row} * *h);
  for (uint32_t y = 0; y < *h; ++y) {
    // Row 0 of the result is the last one in the file, so the copy starts at the end and works
    // back.
    const char* src = file.data() + offset + size_t{*h - 1 - y} * stride;
    for (uint32_t x = 0; x < row; x += *p)
      for (uint32_t k = 0; k < *p; ++k) out[size_t{y} * row + x + k] = BYTE(src[x + (*p == 3 ? 2 - k : k)]);
  }
  return out;
}

// The pixels netpbm's bmptopnm reads from a BMP file, with `channels` per pixel.
Bytes bmptopnm_pixels(const std::string& file, uint32_t channels, uint32_t* w, uint32_t* h) {
  std::string out;
  if (FILE* p = popen(("bmptopnm '" + file + "' 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  char magic[3] = {};
  unsigned max = 0;
  int used = 0;
  // %n stores how far the header reaches but does not count as a conversion, hence 4. One
  // white-space byte separates the header from the pixels: "P5\n61 90\n255\n" gives used = 12 and
  // pixels from 13.
  if (std::sscanf(out.c_str(), "%2s %u %u %u%n", magic, w, h, &max, &used) != 4 || max != 255) return {};
  const uint32_t have = std::string(magic) == "P6" ? 3 : 1;
  const char* px = out.data() + used + 1;
  const size_t n = size_t{*w} * *h;
  if (out.size() < size_t(used) + 1 + n * have) return {};
  Bytes pixels(n * channels);
  // The tool may write a colour file as grey if its pixels are all grey. The one byte is then
  // repeated for each channel, so the result has the form the caller asked for.
  for (size_t i = 0; i < n; ++i)
    for (uint32_t k = 0; k < channels; ++k) pixels[i * channels + k] = BYTE(px[i * have + (have == 3 ? k : 0)]);
  return pixels;
}

class NOutputSource : public NScanE2E {};

TEST_P(NOutputSource, EveryPageIsCopiedAsSentIntoTheOutputFolder) {
  struct Case {
    const char* label;
    int mode;
    bool jpeg;
    uint32_t dev_width;
  };
  // 61 pixels: rows whose bytes are no multiple of 4 (the file pads them, the page does not).
  const Case cases[] = {{"Grey", 1, false, 61}, {"Colour", 2, false, 61}, {"ColourJpeg", 2, true, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The folder is emptied and made again for each case, because the test counts the files in it.
    const std::string out = host(u"C:\\out");
    fs::remove_all(out);
    fs::create_directories(out);
    install("HasOutputSourceData=TRUE\r\nOutputTmpPath=C:\\out\r\n");
    sim::n::Options o;
    o.pages = 2;
    o.width = c.dev_width;
    o.rows = 90;
    o.channels = c.mode >= 2 ? 3 : 1;
    o.jpeg = c.jpeg;
    o.source_byte = 2;
    plug(o);
    // The window is 64 x 120, yet the copies below must have the device's own size, 61 x 90 for
    // two of the cases. They are to hold the page before it is cut, padded or given white edges.
    open_and_set(c.mode, 2, 64, 120);
    ASSERT_EQ(scan().size(), 2u) << debug_output();
    EXPECT_EQ(close(), 0);
    std::vector<std::string> bmps, jpgs;
    // Everything that is not a .bmp counts as a stream, so a stray file of another kind also
    // upsets the count below.
    for (const auto& e : fs::directory_iterator(out))
      (e.path().extension() == ".bmp" ? bmps : jpgs).push_back(e.path().string());
    // A directory is listed in no set order, and the pages are compared by number. The last seven
    // characters are three of the counter and ".bmp", which leaves the rest of the name out of the
    // sorting.
    std::sort(bmps.begin(), bmps.end(), [](const std::string& a, const std::string& b) {
      return a.substr(a.size() - 7) < b.substr(b.size() - 7);  // by the counter before ".bmp"
    });
    ASSERT_EQ(bmps.size(), 2u);
    EXPECT_EQ(jpgs.size(), c.jpeg ? 2u : 0u);
    const uint32_t ch = c.mode >= 2 ? 3 : 1;
    for (uint32_t p = 0; p < 2; ++p) {
      uint32_t w = 0, h = 0, bpp = 0;
      Bytes got = bmp_rows(read_file(bmps[p]), &w, &h, &bpp);
      Bytes dev;
      uint32_t dw = c.dev_width, dh = 90, dc = ch;
      if (c.jpeg)
        dev = djpeg(dev_->jpegs().at(p), &dw, &dh, &dc);
      else
        dev = sim::n::page_pixels(p, c.dev_width, 90, ch);
      EXPECT_EQ(w, dw);
      EXPECT_EQ(h, dh);
      EXPECT_EQ(bpp, ch);
      EXPECT_TRUE(got == dev) << "page " << p << ": " << first_difference(got, dev, size_t{dw} * ch);
      uint32_t nw = 0, nh = 0;
      Bytes netpbm = bmptopnm_pixels(bmps[p], ch, &nw, &nh);
      EXPECT_EQ(nw, dw);
      EXPECT_EQ(nh, dh);
      EXPECT_TRUE(netpbm == dev) << "bmptopnm, page " << p << ": " << first_difference(netpbm, dev, size_t{dw} * ch);
    }
    if (c.jpeg) {
      // Compared as sets, because the streams were not sorted by page. What counts is that each
      // was written byte for byte as it was sent.
      std::set<std::string> streams, sent;
      for (const std::string& j : jpgs) streams.insert(read_file(j));
      for (const Bytes& j : dev_->jpegs()) sent.insert(std::string(j.begin(), j.end()));
      EXPECT_EQ(streams, sent);
    }
    TearDown();
    notes_.list.clear();
    SetUp();
  }
}

INSTANTIATE_TEST_SUITE_P(Links, NOutputSource, ::testing::Values(Link::kUsb, Link::kTcp), link_name);

// ---- how jobs end ----

struct EndCase {
  const char* label;
  void (*setup)(sim::n::Options&);
  bool usb_only;
  // -1 stands for a dropped connection, where either Velkor_STATUS_UNCONNECT or
  // Velkor_STATUS_INVALID_STATE will do.
  int status;  // what the reading ends with (0: every page came)
  int cause;   // Velkor_GetCancelCause afterwards
  uint32_t pages;
};

// The setups capture nothing, so they convert to plain function pointers. The cause the driver
// reports is its own number and not the device's: an abort with 3 is read back as 6, one with 8 as
// 3, and the unknown 11 as 30. An end without an abort leaves the cause at 0.
const EndCase kEnds[] = {
    {"NotReadyWaits", [](sim::n::Options& o) { o.not_ready = 3; }, false, 0, 0, 1},
    {"WarmingUpFirst", [](sim::n::Options& o) { o.warming_up = 1; }, false, Velkor_STATUS_DEVICE_BUSY, 0, 0},
    {"BusyLock", [](sim::n::Options& o) { o.busy = true; }, false, Velkor_STATUS_DEVICE_BUSY, 0, 0},
    {"LostLockReplyRetried", [](sim::n::Options& o) { o.lost_lock_replies = 1; }, false, 0, 0, 1},
    {"AbortAsReply", [](sim::n::Options& o) { o.abort_at_block = 2, o.abort_cause = 3; }, false, 30, 6, 0},
    {"AbortCauseUnknown", [](sim::n::Options& o) { o.abort_at_block = 0, o.abort_cause = 11; }, false, 30, 30, 0},
    {"AbortInsideData", [](sim::n::Options& o) { o.abort_at_block = 1, o.abort_cause = 8, o.abort_inside_data = true; },
     true, 30, 3, 0},
    {"DroppedMidPage", [](sim::n::Options& o) { o.drop_at_block = 2; }, false, -1, 0, 0},
    {"ZeroPixelsPerRow", [](sim::n::Options& o) { o.zero_pixels_per_row = true; }, false, 4, 0, 0},
    {"LengthBelowTwenty", [](sim::n::Options& o) { o.short_length = 8; }, false, 4, 0, 0},
    {"MoreRowsThanTheWindow", [](sim::n::Options& o) { o.extra_rows = 400; }, false, 4, 0, 0},
    {"GreyJpegInAColourJob", [](sim::n::Options& o) { o.jpeg = true, o.jpeg_channels = 1; }, false, 27, 0, 0},
    // "fail!" (1) and "not supported" (3) have no status of their own: the reader still hears the end.
    {"UnmappedReplyEndsTheReader", [](sim::n::Options& o) { o.image_request_status = 1; }, false, 4, 0, 0},
    {"NoPaperInTheFeeder", [](sim::n::Options& o) { o.pages = 2, o.paper = false; }, false, 7, 0, 0},
    {"BareRepliesOverUsb", [](sim::n::Options& o) { o.bare_replies = true; }, true, 0, 0, 1},
    {"NextPageStartAtOnce", [](sim::n::Options& o) { o.pages = 2, o.next_start_at_once = true; }, false, 0, 0, 2},
};

class NEnds : public NScanE2E {};

TEST_P(NEnds, AsTheDeviceEndsThem) {
  for (const EndCase& c : kEnds) {
    // Skipped before anything is installed, so the fixture is still fresh for the next case.
    if (c.usb_only && GetParam() != Link::kUsb) continue;
    SCOPED_TRACE(c.label);
    sim::n::Options o;
    o.channels = 3;
    o.width = 64;
    o.rows = 120;
    // The case's change comes after the common values and can override them. Whether the job uses
    // the feeder is read from the page count afterwards, which is why NoPaperInTheFeeder asks for
    // two pages although none will come.
    c.setup(o);
    const bool feeder = o.pages > 1;
    o.source_byte = feeder ? 2 : 1;
    install();
    plug(o);
    // A host slow over the abort's note leaves the reader time to see the stop before the job ends.
    if (std::string(c.label) == "AbortInsideData") notes_.hold_message = eScnrNotify_abort, notes_.hold_ms = 300;
    open_and_set(2, feeder ? 2 : 0, 64, 120);
    int end = 0;
    std::vector<Bytes> pages = scan(&end);
    // Reset before the next case, so that only the one that asked for it is slowed down.
    notes_.hold_message = -1;
    EXPECT_EQ(pages.size(), c.pages) << debug_output();
    if (c.status >= 0)
      EXPECT_EQ(end, c.status);
    else
      EXPECT_TRUE(end == Velkor_STATUS_UNCONNECT || end == Velkor_STATUS_INVALID_STATE) << end;
    // Asked while the handle is still open; close follows further down.
    EXPECT_EQ(cause_(h_), c.cause);
    if (c.cause) {
      const std::vector<int> n = notes_.take();
      EXPECT_NE(std::find(n.begin(), n.end(), eScnrNotify_abort), n.end());
    }
    if (std::string(c.label) == "LostLockReplyRetried") {
      const std::vector<int> ops = dev_->opcodes();
      // Opcode 0 is the lock. The simulator loses one reply to it, so exactly two must have been
      // sent.
      EXPECT_EQ(std::count(ops.begin(), ops.end(), 0), 2) << "the lock is sent again";
    }
    close();
    EXPECT_EQ(temp_files(), std::set<std::string>{});
    TearDown();
    notes_.list.clear();
    SetUp();
  }
}

INSTANTIATE_TEST_SUITE_P(Links, NEnds, ::testing::Values(Link::kUsb, Link::kTcp), link_name);

// ---- the host's stop ----

class NStop : public NScanE2E {};

TEST_P(NStop, CancelMidPageEndsWithThirtyAndAbortWithTwo) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "AbortScan" : "CancelScan");
    sim::n::Options o;
    // 600 rows in blocks of 4 are 150 blocks, each 5 ms apart. The page takes at least 750 ms,
    // long enough for the stop to land in the middle of it.
    o.rows = 600;
    o.rows_per_block = 4;
    o.block_delay_ms = 5;
    install();
    plug(o);
    open_and_set(1, 0, 64, 600);
    ASSERT_EQ(api_.StartScan(h_), 0);
    // Once blocks flow, the host stops.
    for (int i = 0; i < 400; ++i) {
      // Waits for opcode 5, the sign that the image phase has begun, for about 2 seconds at most.
      // The 30 ms after the loop let some blocks through, so the stop hits a transfer under way.
      const std::vector<int> ops = dev_->opcodes();
      if (std::find(ops.begin(), ops.end(), 5) != ops.end()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (abort)
      EXPECT_EQ(abort_(h_), 0);
    else
      EXPECT_EQ(api_.CancelScan(h_), 0);
    Bytes page;
    const int want = abort ? Velkor_STATUS_CANCELLED : 30;
    // The page the stop cut short may still be delivered, padded white; the job's status is the stop's.
    const int rc = read(page_bytes(), page);
    EXPECT_TRUE(rc == 0 || rc == want) << rc;
    // close gives the job's final status: 30 after CancelScan and Velkor_STATUS_CANCELLED after
    // AbortScan. The read above may still have returned 0.
    EXPECT_EQ(close(), want) << debug_output();
    const std::vector<int> ops = dev_->opcodes();
    // CancelScan sends the stop itself; after AbortScan the scan thread would
    // send it at its next step, but the image phase ends first.
    if (!abort) {
      EXPECT_NE(std::find(ops.begin(), ops.end(), 3), ops.end()) << "the stop request reached the device";
    }
    // Opcode 1 is the unlock. It has to come last even in a stopped job, or the device would stay
    // locked for the next one.
    EXPECT_EQ(ops.back(), 1) << "the job still unlocks";
    TearDown();
    notes_.list.clear();
    SetUp();
  }
}

// A device that goes silent after the image request and ignores the stop:
// Close breaks the transfer off instead of waiting out the stream's time-out.
TEST_P(NStop, CloseAfterAStopReturnsAgainstASilentDevice) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "AbortScan" : "CancelScan");
    sim::n::Options o;
    // The simulator takes the image request and then says nothing more, so neither data nor an
    // answer to the stop can end the transfer.
    o.silent_after_request = true;
    install();
    plug(o);
    open_and_set(1, 0, 64, 120);
    ASSERT_EQ(api_.StartScan(h_), 0);
    for (int i = 0; i < 400; ++i) {
      const std::vector<int> ops = dev_->opcodes();
      if (std::find(ops.begin(), ops.end(), 5) != ops.end()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(abort ? abort_(h_) : api_.CancelScan(h_), 0);
    // Layer time: five silent seconds break the transfer off; without that the
    // stop's wait is 30 s and the stream's read time-out 120 s.
    const ULONGLONG begin = GetTickCount64();
    EXPECT_NE(close(), 0);
    // 15 seconds lie well above the five silent ones and below the 30 of the stop's wait, so
    // falling back to either of the longer waits fails the test.
    EXPECT_LT(GetTickCount64() - begin, 15000u) << debug_output();
    TearDown();
    notes_.list.clear();
    SetUp();
  }
}

INSTANTIATE_TEST_SUITE_P(Links, NStop, ::testing::Values(Link::kUsb, Link::kTcp), link_name);

// ---- manual two-sided, the feeder queries, 1200 dpi ----

class NFeeder : public NScanE2E {};

TEST_P(NFeeder, ManualTwoSidedNotifiesTheWaitOnce) {
  sim::n::Options o;
  o.pages = 2;
  o.duplex_after = 1;
  o.source_byte = 2;
  install();
  plug(o);
  // Source 3 is the manual two-sided job. duplex_after puts the wait behind the first page, and
  // the second page comes once it is over.
  open_and_set(1, 3, 64, 120);
  std::vector<Bytes> pages = scan();
  EXPECT_EQ(pages.size(), 2u) << debug_output();
  const std::vector<int> n = notes_.take();
  EXPECT_EQ(std::count(n.begin(), n.end(), eScnrNotify_startMannalDuplexWait), 1);
  EXPECT_EQ(std::count(n.begin(), n.end(), eScnrNotify_endMannalDuplexWait), 1);
  EXPECT_EQ(dev_->job_setting()[42], 1) << "ManualDuplex";
}

// A push scan reads the state of the wait through Velkor_GetNextPushStatus:
// 24 while the device waits for the user to turn the sheets, 0 once the next
// page is there, 2 after the last.
TEST_P(NFeeder, PushScanHearsTheManualTwoSidedWaitAs24) {
  sim::n::Options o;
  o.pages = 2;
  o.duplex_after = 1;
  o.duplex_polls = 40;
  o.source_byte = 2;
  install();
  plug(o);
  open_and_set(1, 3, 64, 120);
  ASSERT_EQ(api_.StartScan(h_), 0);
  Bytes first;
  ASSERT_EQ(read(page_bytes(), first), 0) << debug_output();
  std::vector<int> seen;
  // Only changes are stored, so any number of 24s in a row counts as one entry. The loop ends at
  // the first 0 or after 200 calls, and a wait that never ends then shows as a lone 24.
  for (int i = 0; i < 200 && (seen.empty() || seen.back() != 0); ++i) {
    const int st = push_(h_);
    if (seen.empty() || seen.back() != st) seen.push_back(st);
  }
  EXPECT_EQ(seen, (std::vector<int>{24, 0})) << debug_output();
  Bytes second;
  ASSERT_EQ(read(page_bytes(), second), 0) << debug_output();
  EXPECT_EQ(push_(h_), 2) << "no page after the last";
  EXPECT_EQ(close(), 0);
}

// A device that goes silent in the manual two-sided wait: the job ends
// within the wait's bound (its polls plus one stream time-out), not never.
class NSilent : public NScanE2E {
 protected:
  // The clock is changed only after the base class has set up its root. The limits in this test
  // are read from GetTickCount64, so they count the layer's time and not real time.
  void SetUp() override {
    NScanE2E::SetUp();
    speed_up_clock(200);
  }
};

TEST_P(NSilent, InTheManualTwoSidedWaitTheJobEndsWithinItsBound) {
  sim::n::Options o;
  o.pages = 2;
  o.duplex_after = 1;
  o.duplex_polls = 2;
  o.silent_in_duplex_wait = true;
  o.source_byte = 2;
  install();
  plug(o);
  open_and_set(1, 3, 64, 120);
  ASSERT_EQ(api_.StartScan(h_), 0);
  Bytes first;
  ASSERT_EQ(read(page_bytes(), first), 0) << debug_output();
  const ULONGLONG begin = GetTickCount64();
  Bytes second;
  const int rc = read(page_bytes(), second);
  const ULONGLONG waited = GetTickCount64() - begin;
  // The second page can never come, so any status but 0 is right. What the test measures is how
  // long the reader had to wait for it.
  EXPECT_NE(rc, 0) << "no second page came";
  // Layer time: 600 polls of 100 ms and one 180-s stream time-out at most.
  EXPECT_LE(waited, 60000u + 180000u + 5000u) << debug_output();
  const ULONGLONG closing = GetTickCount64();
  close();
  // Closing is timed on its own, so a wait that merely moved from the read into close would not go
  // unnoticed.
  EXPECT_LT(GetTickCount64() - closing, 40000u);
}

INSTANTIATE_TEST_SUITE_P(Links, NSilent, ::testing::Values(Link::kUsb, Link::kTcp), link_name);

TEST_P(NFeeder, FeederQueriesAskTheDevice) {
  sim::n::Options o;
  o.source_byte = 2;
  install();
  plug(o);
  // Opened without a window or a scan: both queries have to work on a bare handle, each locking
  // and unlocking the device itself.
  ASSERT_EQ(open_n_(name_.c_str(), &h_), 0);
  EXPECT_EQ(feeder_n_(h_, 1), 1);
  EXPECT_EQ(adf_n_(h_, 1), 0);
  // The paper is taken away while the handle stays open, so the second answer has to come from the
  // device and not from a stored first one.
  dev_->options().paper = false;
  EXPECT_EQ(feeder_n_(h_, 1), 0);
  EXPECT_EQ(api_.GetLastError(h_), Velkor_STATUS_NO_DOCS);
  EXPECT_EQ(dev_->job_setting()[41], 1) << "the feeder check writes the source index";
  const std::vector<int> ops = dev_->opcodes();
  EXPECT_EQ(ops.back(), 1) << "each check unlocks";
}

TEST_P(NFeeder, PlatenAt1200DpiEndsTheJobInTheImagePhase) {
  sim::n::Options o;
  o.width = 96;
  o.rows = 100;
  install();
  plug(o);
  // At 1200 dpi a pixel is one window unit, so 96 x 100 goes out unchanged.
  open_and_set(1, 0, 96, 100, false, 128, 1200);
  std::vector<Bytes> pages = scan();
  EXPECT_EQ(pages.size(), 1u) << debug_output();
  const std::vector<int> ops = dev_->opcodes();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), 4), 1) << "one scan end";
  EXPECT_EQ(ops.back(), 1);
  // Resolution code 5 belongs to 1200 dpi, as 3 does to 300 in the page test.
  EXPECT_EQ(dev_->job_setting()[29], 5);
}

INSTANTIATE_TEST_SUITE_P(Links, NFeeder, ::testing::Values(Link::kUsb, Link::kTcp), link_name);

}  // namespace

// ---- scandoc over simdevices ----

class NScandoc : public NScanE2E {};

TEST_P(NScandoc, ThreeSheetsFromTheFeederIntoPnmAndPdf) {
  install();
  {
    std::string to = host(u"C:\\Program Files\\corvane\\T7415\\PushScan\\T7415Brisol.dll");
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(BRISOL_BUILT, to, fs::copy_options::overwrite_existing);
  }
  const bool usb = GetParam() == Link::kUsb;
  const int pid = static_cast<int>(getpid());
  // Made from the process id as in plug, but in a range of its own.
  const std::string address = "127.91." + std::to_string(pid % 250 + 1) + "." + std::to_string(pid / 250 % 250 + 1);
  const std::string sim = root() + "/n.sim";
  // The simulator's description for a separate process: one N device on the chosen link with three
  // grey sheets of 300 x 300 in the feeder.
  write_file(sim, std::string(usb ? "n usb 0\n  product 0x2011\n" : "n tcp " + address + " 9200\n") +
                      "  source feeder\n  pages 3\n  size 300 300\n  grey\n");
  SimDevices devices(root(), sim);
  // scandoc may only start once the devices answer. They stay up until this object goes out of
  // scope, which covers both rounds of the loop.
  ASSERT_TRUE(devices.ready()) << devices.log();
  const std::string out = root() + "/out";
  fs::create_directories(out);
  const std::string device = usb ? "usb:0" : "net:" + address;
  for (const char* family : {"n", "auto"}) {
    SCOPED_TRACE(family);
    // The first round names the family itself. The second leaves it to be found, which needs the
    // ini key. The key goes in front of "[LLD]" so that it falls into the section before it, and
    // the order of the rounds keeps it out of the first.
    if (std::string(family) == "auto") {
      std::string ini = read_file(host(kIni));
      ini.insert(ini.find("[LLD]"), "IsPlatformN(T7415)=TRUE\r\n");
      write_file(host(kIni), ini);
    }
    const std::string env = "WINROOT='" + root() + "' ";
    // 25.4 mm is one inch, so at 300 dpi the page is 300 x 300 pixels, the size the simulator
    // sends.
    const std::string common = std::string(" --family ") + family + " --device " + device +
                               " --source adf --mode gray --resolution 300 -x 25.4 -y 25.4 ";
    // The exit status is echoed into the text, because the output is what the test goes on to
    // search. The %d in the name counts from 1, hence p + 1 below.
    std::string said = run_command(env + "'" + SCANDOC + "'" + common + "-o '" + out + "/" + family + "%d.pgm' 2>&1; echo rc=$?");
    ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
    for (uint32_t p = 0; p < 3; ++p) {
      const std::string file = out + "/" + family + std::to_string(p + 1) + ".pgm";
      const std::string bytes = read_file(file);
      const std::string head = "P5\n300 300\n255\n";
      // The header is compared first and fixes the size, so everything after it can be taken as
      // pixels.
      ASSERT_EQ(bytes.substr(0, head.size()), head) << file;
      // The sheets come from the feeder, so its margins apply, with a white edge on all four
      // sides.
      Bytes want = expected_page(sim::n::page_pixels(p, 300, 300, 1), 300, 300, 1, 300, 300, margins(true));
      const Bytes got(bytes.begin() + static_cast<long>(head.size()), bytes.end());
      EXPECT_TRUE(got == want) << file << ": " << first_difference(got, want, 300);
    }
    said = run_command(env + "'" + SCANDOC + "'" + common + "-o '" + out + "/" + family + ".pdf' 2>&1; echo rc=$?");
    ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
    const std::string list = run_command("pdfimages -list '" + out + "/" + family + ".pdf'");
    size_t images = 0;
    // Counts the rows of the listing that show a grey image of 300 x 300. The blanks in the search
    // text follow the tool's column widths. Each search starts one place behind the last hit, so
    // no row is counted twice.
    for (size_t at = 0; (at = list.find(" 300   300  gray", at)) != std::string::npos; ++at) ++images;
    EXPECT_EQ(images, 3u) << list;
  }
}

INSTANTIATE_TEST_SUITE_P(Links, NScandoc, ::testing::Values(Link::kUsb, Link::kTcp), link_name);
