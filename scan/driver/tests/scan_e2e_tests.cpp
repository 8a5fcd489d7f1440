// Scanning end to end: the installed driver and its effect library, loaded by
// their Windows names and driven through the exports only, against the
// simulated ASP device on USB port 0 and on a loopback TCP address (port 9200).
// A host reads exactly each page's bytes and asks the feeder status for the
// next page, as the driver's callers do.
#include <jpeg_decode.h>
#include <root_test.h>
#include <sim/asp/device.h>
#include <sim/asp/job.h>
#include <tamrin/tamrin.h>
#include <unistd.h>
#include <velkor/host_api.h>
#include <velkor/velkor.h>
#include <win/kernel/core.h>
#include <win/kernel/file.h>
#include <win/kernel/module.h>
#include <win/kernel/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sim::asp::DataForm;
using sim::asp::JobSetup;
using sim::asp::PageImage;
using Bytes = std::vector<BYTE>;

const char16_t kDriver[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Velkor.dll";
const char16_t kEffects[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Tamrinx64.dll";
const char16_t kIni[] = u"C:\\Windows\\T7415.ini";
// The simulator's USB ids, accepted for the twain folder T7415; the effect
// library's name carries the model prefix.
const char kIniText[] = "[TWAIN]\r\nFile Prefix=T7415\r\n[LLD]\r\nvid=4660\r\npid1(T7415)=8208\r\n";

// 150 dpi is sent to the device as it is (100, 200 and 400 are resampled);
// widths that are multiples of 3 give windows of whole hundredths of an inch,
// so the device sends exactly the width asked for.
constexpr int kDpi = 150;
constexpr uint32_t kMinDeviceRows = 96;

enum class Link { kUsb, kTcp };
std::string link_name(Link l) { return l == Link::kUsb ? "Usb" : "Tcp"; }

// ---- what the host's callback saw ----

struct Note {
  int message;
  int err;
  DWORD type = 0;   // message 4: the block's DataType
  DWORD width = 0;  // message 4: the block's ImageWidth
  bool operator==(const Note&) const = default;
  friend void PrintTo(const Note& n, std::ostream* os) {
    *os << n.message << "/" << n.err;
    if (n.message == eScnrNotify_readblockinfo) *os << "(type " << n.type << ", width " << n.width << ")";
  }
};

struct Notes {
  std::mutex mu;
  std::vector<Note> list;
  std::vector<Note> take() {
    std::lock_guard<std::mutex> lk(mu);
    return list;
  }
};

int WINAPI note_down(void* receiver, int message, int err, void* data) {
  Note n{message, err};
  if (message == eScnrNotify_readblockinfo && data && err == static_cast<int>(sizeof(DataBlockInfo))) {
    DataBlockInfo info;
    std::memcpy(&info, data, sizeof info);
    n.type = info.DataType;
    n.width = info.ImageWidth;
  }
  auto* notes = static_cast<Notes*>(receiver);
  std::lock_guard<std::mutex> lk(notes->mu);
  notes->list.push_back(n);
  return 0;
}

// Runs of block notes (4) folded into one: how many blocks a page takes is the transport's business.
std::vector<Note> folded(const std::vector<Note>& notes) {
  std::vector<Note> out;
  for (const Note& n : notes)
    if (out.empty() || !(n.message == eScnrNotify_readblockinfo && out.back() == n)) out.push_back(n);
  return out;
}

std::string describe(const std::vector<Note>& notes) {
  std::string s;
  for (const Note& n : notes) {
    s += std::to_string(n.message) + "/" + std::to_string(n.err);
    if (n.message == eScnrNotify_readblockinfo)
      s += "(t" + std::to_string(n.type) + " w" + std::to_string(n.width) + ")";
    s += " ";
  }
  return s;
}

// The notes of a job that ended well: start, then per page its start, its
// blocks of one kind and its end, then the end of the job.
std::vector<Note> clean_job(size_t pages, DWORD type, DWORD width) {
  std::vector<Note> v{{eScnrNotify_startjob, 0}};
  for (size_t i = 0; i < pages; ++i) {
    v.push_back({eScnrNotify_startpage, 0});
    v.push_back({eScnrNotify_readblockinfo, 28, type, width});
    v.push_back({eScnrNotify_endpage, 0});
  }
  v.push_back({eScnrNotify_endjob, 0});
  return v;
}

// ---- what the host should receive ----

// The device's pattern page, with bytes per pixel as the host keeps them.
PageImage pattern(uint32_t page, uint32_t width, uint32_t rows, uint32_t channels) {
  return sim::asp::pattern_page(page, width, rows, channels);
}

// A JPEG stream decoded with the library's defaults, as the driver decodes it.
PageImage decode_jpeg(const sim::Bytes& stream) {
  asp_test::Decoded d = asp_test::decode_jpeg(stream);
  return PageImage{d.width, d.height, d.channels, d.pixels};
}

// The top-left `width` × `rows` of an image, tightly packed; channels swapped end for end when asked.
Bytes crop(const PageImage& im, uint32_t width, uint32_t rows, bool swap_ends = false) {
  Bytes out;
  const uint32_t ch = im.channels;
  for (uint32_t y = 0; y < rows && y < im.height; ++y)
    for (uint32_t x = 0; x < width && x < im.width; ++x)
      for (uint32_t c = 0; c < ch; ++c)
        out.push_back(im.pixels[(size_t{y} * im.width + x) * ch + (swap_ends ? ch - 1 - c : c)]);
  return out;
}

// The device scans 100, 200 and 400 dpi at 150, 300 and 600: the host's page
// row i is device row trunc(1.5 i), its pixel j device pixel trunc(1.5 j), over
// the whole page whatever the blocks.
PageImage resampled(const PageImage& im, int dpi) {
  if (dpi != 100 && dpi != 200 && dpi != 400) return im;
  PageImage out{im.width * 2 / 3, im.height * 2 / 3, im.channels, {}};
  for (uint32_t y = 0; y < out.height; ++y)
    for (uint32_t x = 0; x < out.width; ++x)
      for (uint32_t c = 0; c < im.channels; ++c)
        out.pixels.push_back(im.pixels[(size_t{y * 3 / 2} * im.width + x * 3 / 2) * im.channels + c]);
  return out;
}

// The bits past the width in each one-bit row are clear.
Bytes clear_padding(Bytes bits, uint32_t width) {
  const uint32_t stride = (width + 7) / 8;
  if (width % 8 == 0) return bits;
  for (size_t r = 0; r + 1 <= bits.size() / stride; ++r) bits[r * stride + stride - 1] &= BYTE(0xFF << (8 - width % 8));
  return bits;
}

// White margins in pixels and rows.
struct Margins {
  uint32_t left = 0, top = 0, right = 0, bottom = 0;
};

void whiten(Bytes& page, uint32_t width, uint32_t rows, uint32_t ch, const Margins& m) {
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < width; ++x)
      if (y < m.top || y >= rows - std::min(m.bottom, rows) || x < m.left ||
          x >= width - std::min(m.right, width))
        std::fill_n(page.begin() + (size_t{y} * width + x) * ch, ch, BYTE{0xFF});
}

// One bit per pixel, most significant first, a set bit white: at or above the threshold.
Bytes to_bits(const Bytes& grey, uint32_t width, uint32_t rows, int threshold) {
  const uint32_t stride = (width + 7) / 8;
  Bytes out(size_t{stride} * rows, 0);
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < width; ++x)
      if (grey[size_t{y} * width + x] >= threshold) out[size_t{y} * stride + x / 8] |= BYTE(0x80 >> (x % 8));
  return out;
}

// Where the first difference lies, for a readable failure.
std::string first_difference(const Bytes& got, const Bytes& want, uint32_t row_bytes) {
  if (got.size() != want.size())
    return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return "row " + std::to_string(i / row_bytes) + " byte " + std::to_string(i % row_bytes) + ": " +
             std::to_string(got[i]) + " instead of " + std::to_string(want[i]);
  return "same";
}

// ---- the host ----

class ScanE2E : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    speed_up_clock(20);  // the lock retries, the pre-scan pause and the pools' polls
  }

  void TearDown() override {
    if (h_) api_.Close(h_);
    if (dev_) dev_->stop();
    if (module_) FreeLibrary(module_);
    if (effects_) FreeLibrary(effects_);
    RootTest::TearDown();
  }

  // Installs the driver (and the effect library unless told not to), writes
  // the driver ini and binds the exports.
  void install(bool with_effects = true) {
    auto put = [&](const char* built, std::u16string_view where) {
      std::string to = host(where);
      fs::create_directories(fs::path(to).parent_path());
      fs::copy_file(built, to, fs::copy_options::overwrite_existing);
    };
    put(VELKOR_BUILT, kDriver);
    if (with_effects) put(TAMRIN_BUILT, kEffects);
    write_file(host(kIni), kIniText);
    module_ = LoadLibraryW(kDriver);
    ASSERT_NE(module_, nullptr) << GetLastError();
    const char* missing = api_.bind(module_, true);
    ASSERT_EQ(missing, nullptr) << missing;
  }

  // The device with `job`, plugged into USB port 0 or listening on a loopback
  // address of this process's own (tests run side by side) on port 9200.
  void plug(Link link, std::shared_ptr<sim::asp::ScanJob> job, sim::asp::Options opt = {}) {
    dev_ = std::make_unique<sim::asp::Device>(opt);
    dev_->set_scan_job(std::move(job));
    std::string err;
    if (link == Link::kUsb) {
      ASSERT_TRUE(dev_->attach_usb(0, root(), &err)) << err;
      name_ = "\\\\.\\Usbscan0";
    } else {
      const int pid = static_cast<int>(getpid());
      name_ = "127.87." + std::to_string(pid % 250 + 1) + "." + std::to_string(pid / 250 % 250 + 1);
      ASSERT_TRUE(dev_->listen_tcp(name_, 9200, &err)) << err;
    }
  }

  // The same with the simulator's own scan job, kept for its record.
  void plug(Link link, const JobSetup& setup, sim::asp::Options opt = {}) {
    job_ = std::make_shared<sim::asp::ImageJob>(setup);
    plug(link, job_, opt);
  }

  // Opens the scanner, sets the callback, the margins (`margins`: the
  // family's own; otherwise none) and a window of `width` × `rows` pixels at
  // the origin; checks the size the driver will deliver.
  void open_and_set(int mode, int src, uint32_t width, uint32_t rows, bool margins = false, int gamma = 10,
                    int threshold = 128, int dpi = kDpi) {
    ASSERT_EQ(api_.Open(name_.c_str(), &h_), 0) << debug_output();
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(api_.SetCallBackFun(h_, &note_down, &notes_), 1);
    ASSERT_EQ(api_.SetFillHole(margins ? 0 : 1, 0, 0, 0, 0), 0);
    const int per_pixel = 1200 / dpi;
    ASSERT_EQ(api_.SetScanParameter(h_, dpi, dpi, mode, 0, 0, static_cast<int>(width) * per_pixel,
                                    static_cast<int>(rows) * per_pixel, 0, src),
              0);
    const int zero[4] = {};
    ASSERT_EQ(api_.SetScanParameterAdj(h_, zero, zero, zero, gamma, threshold, 0, 0), 0);
    int w = 0, r = 0;
    ASSERT_EQ(api_.GetScanParameter(h_, &w, &r), 0);
    ASSERT_EQ(w, static_cast<int>(width));
    ASSERT_EQ(r, static_cast<int>(rows));
    mode_ = mode;
    width_ = width;
    rows_ = rows;
  }

  size_t page_bytes() const {
    return size_t{mode_ == 0 ? (width_ + 7) / 8 : width_ * (mode_ >= 2 ? 3 : 1)} * rows_;
  }

  // Reads `bytes` in pieces that do not follow the rows; the status that ended the reading.
  int read(size_t bytes, Bytes& out) {
    BYTE buf[700];
    while (out.size() < bytes) {
      int got = -1;
      const int want = static_cast<int>(std::min(sizeof buf, bytes - out.size()));
      int rc = api_.ReadScanData(h_, buf, want, &got);
      if (rc != 0) {
        EXPECT_EQ(got, 0) << "a failed read delivers nothing";
        return rc;
      }
      if (got <= 0 || got > want) {
        ADD_FAILURE() << "a read of " << want << " gave " << got;
        return -1;
      }
      out.insert(out.end(), buf, buf + got);
    }
    return 0;
  }

  // The whole job as a host runs it: start, each page read whole, then the
  // feeder status (0 another page, 7 the end). The statuses it met go to `adf`.
  std::vector<Bytes> scan(std::vector<int>* adf = nullptr) {
    std::vector<Bytes> pages;
    EXPECT_EQ(api_.StartScan(h_), 0) << debug_output();
    for (int guard = 0; guard < 16; ++guard) {
      Bytes page;
      int rc = read(page_bytes(), page);
      EXPECT_EQ(rc, 0) << "page " << pages.size() + 1;
      if (rc != 0) break;
      pages.push_back(std::move(page));
      int next = api_.GetADFStatus(h_);
      if (adf) adf->push_back(next);
      if (next != 0) break;
    }
    return pages;
  }

  // Closes the scanner; its status.
  int close() {
    int rc = api_.Close(h_);
    h_ = nullptr;
    return rc;
  }

  // What the temporary folder holds.
  std::set<std::string> temp_files() {
    WCHAR t[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, t);
    std::set<std::string> left;
    if (n == 0) return {"(no temporary folder)"};
    fs::path dir(host(std::u16string_view(t, n)));
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return {"(no temporary folder: " + ec.message() + ")"};  // the pools wrote there: it exists
    for (const auto& e : it) left.insert(e.path().filename().string());
    return left;
  }

  // The effect library's identity chain for one-bit output (gamma 1.0: its
  // tone curve alone, then the threshold), applied here to a whole grey page.
  Bytes effect_bits(Bytes grey, uint32_t width, uint32_t rows, int threshold) {
    if (!effects_) effects_ = LoadLibraryW(kEffects);
    EXPECT_NE(effects_, nullptr);
    if (!effects_) return {};
    auto gamma = reinterpret_cast<decltype(&ChangeGamma)>(GetProcAddress(effects_, "ChangeGamma"));
    auto thresh = reinterpret_cast<decltype(&ChangeThreshold)>(GetProcAddress(effects_, "ChangeThreshold"));
    EXPECT_TRUE(gamma && thresh);
    if (!gamma || !thresh) return {};
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(rows);
    ImageInfo src{h, w, w, 8, 0, kDpi};
    ImageInfo dst{h, (w + 7) / 8, w, 1, 0, kDpi};
    EXPECT_EQ(gamma(src, grey.data(), 1.0f), 0);
    EXPECT_EQ(thresh(src, grey.data(), dst, grey.data(), threshold), 0);
    grey.resize(size_t{(width + 7) / 8} * rows);
    return clear_padding(grey, width);
  }

  velkor::HostApi api_;
  HMODULE module_ = nullptr;
  HMODULE effects_ = nullptr;
  std::unique_ptr<sim::asp::Device> dev_;
  std::shared_ptr<sim::asp::ImageJob> job_;
  std::string name_;
  ScannerHandle h_ = nullptr;
  Notes notes_;
  int mode_ = 1;
  uint32_t width_ = 0, rows_ = 0;
};

// ---- colour mode × data form, one flatbed page shorter than the device's 96 rows ----

struct GridCase {
  const char* label;
  int mode;  // 0 line art, 1 grey, 2 colour, 3 colour without the chain
  DataForm form;
  int32_t data_type = 2;  // the device's default DataType (2: planar)
  uint32_t padding = 0;   // filler pixels the device adds to each row
  int gamma = 10;         // 10: the chain changes nothing
  DWORD block_type = 0;   // what the host's block notes carry
  bool swapped = false;   // the device's first and third bytes reach the host the other way round
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.label; }

const GridCase kGrid[] = {
    // A monochrome scan comes as grey rows, DataType 6, whatever the device's layout.
    {"LineArtRaw", 0, DataForm::kRaw, 2, 0, 10, 6},
    {"LineArtAsTheDeviceLays", 0, DataForm::kSettings, 2, 0, 10, 6},
    {"LineArtJpeg", 0, DataForm::kJpeg, 2, 0, 10, 15},
    {"GreyRaw", 1, DataForm::kRaw, 2, 0, 10, 6},
    {"GreyAsTheDeviceLays", 1, DataForm::kSettings, 2, 0, 10, 6},
    {"GreyRawPadded", 1, DataForm::kRaw, 2, 5, 10, 6},
    {"GreyJpeg", 1, DataForm::kJpeg, 2, 0, 10, 15},
    // Raw colour rows in RGB order (DataType 0) pass as they are.
    {"ColourRaw", 2, DataForm::kRaw, 2, 0, 10, 0},
    {"ColourRawPadded", 2, DataForm::kRaw, 2, 5, 10, 0},
    // xRGB blocks lose their fourth byte and have their first and third bytes exchanged.
    {"ColourXrgb", 2, DataForm::kRaw, 1, 0, 10, 1, true},
    // Planes come blue, green, red and are interleaved to RGB (DataType 0).
    {"ColourPlanar", 2, DataForm::kPlanar, 2, 0, 10, 0},
    {"ColourPlanarPadded", 2, DataForm::kPlanar, 2, 3, 10, 0},
    {"ColourAsTheDeviceLays", 2, DataForm::kSettings, 2, 0, 10, 0},
    {"ColourJpeg", 2, DataForm::kJpeg, 2, 0, 10, 15},
    // Colour mode 3 skips the chain: a gamma of 2.0 changes nothing.
    {"PreviewSkipsTheChain", 3, DataForm::kRaw, 2, 0, 20, 0},
};

class ScanGrid : public ScanE2E, public ::testing::WithParamInterface<std::tuple<Link, GridCase>> {};

TEST_P(ScanGrid, RowsAsTheDeviceSentThem) {
  const auto& [link, c] = GetParam();
  const uint32_t W = 30, H = 40;  // 90 colour bytes a row: the driver's raw rows are padded to 92
  const uint32_t device_rows = std::max(H, kMinDeviceRows);
  const uint32_t channels = c.mode >= 2 ? 3 : 1;
  const int threshold = 128;

  JobSetup setup;
  setup.form = c.form;
  setup.padding = c.padding;
  setup.rows_per_block = 16;
  sim::Bytes stream;
  if (c.form == DataForm::kJpeg) {
    stream = sim::asp::encode_jpeg(pattern(1, W, device_rows, channels), 90, kDpi);
    ASSERT_FALSE(stream.empty());
    setup.jpeg = {stream};
  }
  sim::asp::Options opt;
  opt.defaults.data_type = c.data_type;
  install();
  plug(link, setup, opt);
  open_and_set(c.mode, 0, W, H, false, c.gamma, threshold);

  std::vector<int> adf;
  std::vector<Bytes> pages = scan(&adf);
  ASSERT_TRUE(job_->wait_finished(5000));
  EXPECT_EQ(adf, std::vector<int>{Velkor_STATUS_NO_DOCS}) << "a flatbed job has one page";
  EXPECT_EQ(close(), 0) << debug_output();

  sim::asp::JobRecord rec = job_->record();
  ASSERT_EQ(rec.sides.size(), 1u);
  EXPECT_TRUE(rec.ended);
  EXPECT_TRUE(rec.sides[0].complete);
  EXPECT_EQ(rec.sides[0].width, W);
  EXPECT_EQ(rec.sides[0].height, device_rows) << "the driver asks for at least 96 rows";

  // The device's page as the host keeps it, cut to the window.
  PageImage sent = c.form == DataForm::kJpeg ? decode_jpeg(stream) : pattern(1, W, device_rows, channels);
  ASSERT_EQ(sent.channels, channels);
  Bytes want = crop(sent, W, H, c.swapped);
  if (c.mode == 0) {
    Bytes grey = want;
    want = effect_bits(grey, W, H, threshold);
    ASSERT_NE(want, to_bits(grey, W, H, threshold)) << "the tone curve moves pixels across the threshold";
  }
  ASSERT_EQ(pages.size(), 1u);
  const uint32_t row_bytes = c.mode == 0 ? (W + 7) / 8 : W * channels;
  EXPECT_TRUE(pages[0] == want) << first_difference(pages[0], want, row_bytes);

  const DWORD block_width = c.form == DataForm::kJpeg ? W : W + c.padding;
  EXPECT_EQ(folded(notes_.take()), clean_job(1, c.block_type, block_width)) << describe(notes_.take());

  EXPECT_EQ(temp_files(), std::set<std::string>{}) << "page files and spools are gone";
}

INSTANTIATE_TEST_SUITE_P(Forms, ScanGrid,
                         ::testing::Combine(::testing::Values(Link::kUsb, Link::kTcp),
                                            ::testing::ValuesIn(kGrid)),
                         [](const auto& i) {
                           return link_name(std::get<0>(i.param)) + "_" + std::get<1>(i.param).label;
                         });

// ---- resolutions the device scans at another one ----

struct ResolutionCase {
  const char* label;
  int mode;
  DataForm form;
  int32_t data_type;
  int dpi;
  bool swapped = false;
};

void PrintTo(const ResolutionCase& c, std::ostream* os) { *os << c.label; }

const ResolutionCase kResolutions[] = {
    {"LineArt100", 0, DataForm::kRaw, 2, 100},     {"LineArt200Jpeg", 0, DataForm::kJpeg, 2, 200},
    {"Grey200", 1, DataForm::kRaw, 2, 200},        {"Grey400", 1, DataForm::kRaw, 2, 400},
    {"Grey100Jpeg", 1, DataForm::kJpeg, 2, 100},   {"ColourRaw100", 2, DataForm::kRaw, 2, 100},
    {"ColourPlanar100", 2, DataForm::kPlanar, 2, 100}, {"ColourPlanar200", 2, DataForm::kPlanar, 2, 200},
    {"ColourPlanar400", 2, DataForm::kPlanar, 2, 400}, {"ColourXrgb200", 2, DataForm::kRaw, 1, 200, true},
    {"ColourJpeg200", 2, DataForm::kJpeg, 2, 200},
};

class ScanResolution : public ScanE2E,
                       public ::testing::WithParamInterface<std::tuple<Link, ResolutionCase>> {};

// Every data form reaches the host at the resolution it asked for, the page's
// rows whole although the device's blocks (16 rows) do not divide by 1.5.
TEST_P(ScanResolution, ResampledOverTheWholePage) {
  const auto& [link, c] = GetParam();
  // A window of 10 hundredths at 400 dpi, 15 at 100 and 200 (45 device pixels).
  const uint32_t W = c.dpi == 400 ? 40 : 30, H = 100;
  const uint32_t channels = c.mode >= 2 ? 3 : 1;
  JobSetup setup;
  setup.form = c.form;
  setup.rows_per_block = 16;
  const uint32_t DW = W * 3 / 2, DH = H * 3 / 2;
  sim::Bytes stream;
  if (c.form == DataForm::kJpeg) {
    stream = sim::asp::encode_jpeg(pattern(1, DW, DH, channels), 90, c.dpi * 3 / 2);
    ASSERT_FALSE(stream.empty());
    setup.jpeg = {stream};
  }
  sim::asp::Options opt;
  opt.defaults.data_type = c.data_type;
  install();
  plug(link, setup, opt);
  open_and_set(c.mode, 0, W, H, false, 10, 128, c.dpi);
  std::vector<Bytes> pages = scan();
  ASSERT_TRUE(job_->wait_finished(5000));
  EXPECT_EQ(close(), 0) << debug_output();
  sim::asp::JobRecord rec = job_->record();
  ASSERT_EQ(rec.sides.size(), 1u);
  EXPECT_EQ(rec.sides[0].width, DW) << "the device scans at one and a half times the resolution";
  EXPECT_EQ(rec.sides[0].height, DH);
  PageImage sent = c.form == DataForm::kJpeg ? decode_jpeg(stream) : pattern(1, DW, DH, channels);
  Bytes want = crop(resampled(sent, c.dpi), W, H, c.swapped);
  if (c.mode == 0) want = effect_bits(want, W, H, 128);
  ASSERT_EQ(pages.size(), 1u);
  const uint32_t row_bytes = c.mode == 0 ? (W + 7) / 8 : W * channels;
  EXPECT_TRUE(pages[0] == want) << first_difference(pages[0], want, row_bytes);
}

INSTANTIATE_TEST_SUITE_P(Forms, ScanResolution,
                         ::testing::Combine(::testing::Values(Link::kUsb, Link::kTcp),
                                            ::testing::ValuesIn(kResolutions)),
                         [](const auto& i) {
                           return link_name(std::get<0>(i.param)) + "_" + std::get<1>(i.param).label;
                         });

// ---- margins, on a page longer than the device's 96 rows and on a shorter one ----

struct MarginCase {
  const char* label;
  int src;
  uint32_t rows;
  Margins white;  // the family's margins at 150 dpi
};

void PrintTo(const MarginCase& c, std::ostream* os) { *os << c.label; }

const MarginCase kMargins[] = {
    // Flatbed at the origin: 1.5 mm left and 2 mm top; three bands of rows.
    {"FlatbedLongPage", 0, 150, {8, 11, 0, 0}},
    // Feeder: 1.5 mm left, 2.5 mm top, 1.5 mm right and bottom; the bottom one
    // counts from the caller's last row, not from the 96th the device sent.
    {"FeederShortPage", 1, 30, {8, 14, 8, 8}},
};

class ScanMargins : public ScanE2E, public ::testing::WithParamInterface<std::tuple<Link, MarginCase>> {};

TEST_P(ScanMargins, PaintedWhiteOverTheDevicesRows) {
  const auto& [link, c] = GetParam();
  const uint32_t W = 30;
  JobSetup setup;
  setup.rows_per_block = 24;  // blocks that do not follow the 64-row bands
  install();
  plug(link, setup);
  open_and_set(1, c.src, W, c.rows, true);
  std::vector<Bytes> pages = scan();
  ASSERT_TRUE(job_->wait_finished(5000));
  EXPECT_EQ(close(), 0) << debug_output();

  sim::asp::JobRecord rec = job_->record();
  ASSERT_EQ(rec.sides.size(), 1u);
  EXPECT_EQ(rec.sides[0].height, std::max(c.rows, kMinDeviceRows));
  Bytes want = crop(pattern(1, W, rec.sides[0].height, 1), W, c.rows);
  whiten(want, W, c.rows, 1, c.white);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0] == want) << first_difference(pages[0], want, W);
  EXPECT_EQ(temp_files(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Pages, ScanMargins,
                         ::testing::Combine(::testing::Values(Link::kUsb, Link::kTcp),
                                            ::testing::ValuesIn(kMargins)),
                         [](const auto& i) {
                           return link_name(std::get<0>(i.param)) + "_" + std::get<1>(i.param).label;
                         });

// ---- feeder jobs of several pages, one-sided and two-sided ----

struct FeederCase {
  const char* label;
  int mode;
  int src;  // 1 the feeder, 3 automatic two-sided
  DataForm form;
  uint32_t sheets;
  std::vector<uint32_t> pages;  // the device's pattern pages in the order the host reads them
  DWORD block_type;
  int dpi = kDpi;
  bool side_pages = false;  // the device frames each side as a page of its own
};

void PrintTo(const FeederCase& c, std::ostream* os) { *os << c.label; }

const FeederCase kFeeder[] = {
    {"OneSidedColour", 2, 1, DataForm::kPlanar, 2, {1, 2}, 0},
    {"TwoSidedGrey", 1, 3, DataForm::kRaw, 2, {1, 2, 3, 4}, 6},
    {"TwoSidedColourJpeg", 2, 3, DataForm::kJpeg, 2, {1, 2, 3, 4}, 15},
    // Planar colour (the device's default) holds its backs as raw rows do.
    {"TwoSidedColourPlanar", 2, 3, DataForm::kPlanar, 2, {1, 2, 3, 4}, 0},
    {"TwoSidedColourPlanarOwnPages", 2, 3, DataForm::kPlanar, 2, {1, 2, 3, 4}, 0, kDpi, true},
    {"TwoSidedGreyOwnPages", 1, 3, DataForm::kRaw, 2, {1, 2, 3, 4}, 6, kDpi, true},
    {"TwoSidedColourJpegOwnPages", 2, 3, DataForm::kJpeg, 2, {1, 2, 3, 4}, 15, kDpi, true},
    // Backs are resampled as fronts are.
    {"TwoSidedGrey100", 1, 3, DataForm::kRaw, 2, {1, 2, 3, 4}, 6, 100},
    {"TwoSidedColourPlanar200", 2, 3, DataForm::kPlanar, 2, {1, 2, 3, 4}, 0, 200},
};

class ScanFeeder : public ScanE2E, public ::testing::WithParamInterface<std::tuple<Link, FeederCase>> {};

TEST_P(ScanFeeder, EveryPageInOrderThenTheEnd) {
  const auto& [link, c] = GetParam();
  const uint32_t W = 30, H = 40;
  const uint32_t channels = c.mode >= 2 ? 3 : 1;
  const bool two_sided = c.src == 3;
  install();
  // Two-sided: one page per sheet whose data carries both sides, the back's
  // with Param1 1; the library holds the back and delivers it after the front.
  JobSetup setup;
  setup.form = c.form;
  setup.sheets = c.sheets;
  setup.rows_per_block = 32;
  setup.jpeg_piece = 1000;
  setup.side_pages = c.side_pages;
  plug(link, setup);
  open_and_set(c.mode, c.src, W, H, false, 10, 128, c.dpi);
  std::vector<int> adf;
  std::vector<Bytes> pages = scan(&adf);
  if (job_) {
    ASSERT_TRUE(job_->wait_finished(5000));
  }
  EXPECT_EQ(close(), 0) << debug_output();
  if (two_sided) {
    ASSERT_FALSE(dev_->received(sim::asp::kSetScanJobSettings).empty());
    std::optional<sim::asp::ScanSettings> sent =
        sim::asp::decode_settings(dev_->received(sim::asp::kSetScanJobSettings).back().payload);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->source_flags & 0x700, 0x400) << "two-sided feeding asked of the device";
  }

  std::vector<int> want_adf(c.pages.size(), 0);
  want_adf.back() = Velkor_STATUS_NO_DOCS;
  EXPECT_EQ(adf, want_adf) << "0 while a page follows, 7 after the last";
  ASSERT_EQ(pages.size(), c.pages.size());
  sim::asp::JobRecord rec = job_->record();
  for (size_t i = 0; i < pages.size(); ++i) {
    // The device's side as it scanned it: wider and longer at a mapped resolution.
    const uint32_t DW = rec.sides.at(i).width, DH = rec.sides.at(i).height;
    EXPECT_EQ(DW, c.dpi == kDpi ? W : W * 3 / 2);
    PageImage sent = c.form != DataForm::kJpeg
                         ? pattern(c.pages[i], DW, DH, channels)
                         : decode_jpeg(sim::asp::encode_jpeg(pattern(c.pages[i], DW, DH, channels), 90, kDpi));
    Bytes want = crop(resampled(sent, c.dpi), W, H);
    EXPECT_TRUE(pages[i] == want) << "page " << i + 1 << ": "
                                  << first_difference(pages[i], want, W * channels);
  }
  EXPECT_EQ(folded(notes_.take()), clean_job(c.pages.size(), c.block_type, W)) << describe(notes_.take());
  EXPECT_EQ(temp_files(), std::set<std::string>{}) << "page files, the two-sided store and spools are gone";
}

INSTANTIATE_TEST_SUITE_P(Jobs, ScanFeeder,
                         ::testing::Combine(::testing::Values(Link::kUsb, Link::kTcp),
                                            ::testing::ValuesIn(kFeeder)),
                         [](const auto& i) {
                           return link_name(std::get<0>(i.param)) + "_" + std::get<1>(i.param).label;
                         });

// ---- a job that does not end well ----

class BrokenJob : public ScanE2E {
 protected:
  // A grey page longer than the device's 96 rows, in blocks of 8 rows.
  static constexpr uint32_t W = 30, H = 200;
  void start(Link link, JobSetup setup) {
    setup.rows_per_block = 8;
    install();
    plug(link, setup);
    open_and_set(1, 0, W, H);
    ASSERT_EQ(api_.StartScan(h_), 0);
  }
};

// Waits (real time) until the device has sent `n` data packets.
bool device_sent_blocks(sim::asp::ImageJob& job, size_t n) {
  for (int i = 0; i < 500; ++i) {
    const std::vector<uint32_t> p = job.record().packets;
    if (static_cast<size_t>(std::count(p.begin(), p.end(), sim::asp::kScanImageData)) >= n) return true;
    usleep(10000);
  }
  return false;
}

class ScanBroken : public BrokenJob, public ::testing::WithParamInterface<Link> {};

TEST_P(ScanBroken, CancelInTheMiddleOfAPage) {
  JobSetup setup;
  setup.pace_ms = 25;
  start(GetParam(), setup);
  Bytes head;
  ASSERT_EQ(read(size_t{W} * 10, head), 0) << debug_output();
  EXPECT_EQ(head, crop(pattern(1, W, H, 1), W, 10)) << "the rows before the cancel";
  EXPECT_EQ(api_.CancelScan(h_), 0);
  Bytes rest;
  EXPECT_EQ(read(size_t{W} * H, rest), Velkor_STATUS_CANCELLED);
  EXPECT_EQ(api_.GetADFStatus(h_), 0) << "a stopped scanner has nothing to wait for";
  ASSERT_TRUE(job_->wait_finished(5000));
  sim::asp::JobRecord rec = job_->record();
  EXPECT_TRUE(rec.cancelled) << "the device was told";
  ASSERT_EQ(rec.sides.size(), 1u);
  EXPECT_FALSE(rec.sides[0].complete);
  EXPECT_TRUE(rec.ended);
  EXPECT_EQ(close(), Velkor_STATUS_CANCELLED);
  // The device closes the page and ends the job. The cancel is written at once, so the device's
  // end of page may come before any transfer clears the library's cancel error again: the
  // end-of-page note carries 0 or that error; the end of the job carries 0.
  constexpr int kCancelledError = 9;  // the device library's number for a cancelled transfer
  std::vector<Note> got = folded(notes_.take());
  for (Note& n : got)
    if (n.message == eScnrNotify_endpage && n.err == kCancelledError) n.err = 0;
  std::vector<Note> want{{eScnrNotify_startjob, 0},
                         {eScnrNotify_startpage, 0},
                         {eScnrNotify_readblockinfo, 28, e_MonoData, W},
                         {eScnrNotify_endpage, 0},
                         {eScnrNotify_endjob, 0}};
  EXPECT_EQ(got, want) << describe(notes_.take());
  EXPECT_EQ(temp_files(), std::set<std::string>{});
}

TEST_P(ScanBroken, DeviceUnpluggedMidPage) {
  JobSetup setup;
  setup.fault.kind = sim::asp::JobFault::kUnplug;
  setup.fault.block = 3;
  start(GetParam(), setup);
  Bytes page;
  EXPECT_EQ(read(size_t{W} * H, page), Velkor_STATUS_UNCONNECT) << debug_output();
  ASSERT_TRUE(job_->wait_finished(5000));
  EXPECT_FALSE(job_->record().sides.at(0).complete);
  EXPECT_EQ(api_.GetLastError(h_), Velkor_STATUS_UNCONNECT);
  EXPECT_EQ(close(), Velkor_STATUS_UNCONNECT);
  std::vector<Note> notes = folded(notes_.take());
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().message, eScnrNotify_endjob);
  EXPECT_NE(notes.back().err, 0) << describe(notes);
  EXPECT_EQ(temp_files(), std::set<std::string>{});
}

// The device pauses (30 s of real time) before its fourth block: the cancel
// reaches it during the pause, not at its next packet.
TEST_P(ScanBroken, CancelDuringADevicePauseReachesItAtOnce) {
  JobSetup setup;
  setup.fault.kind = sim::asp::JobFault::kStall;
  setup.fault.block = 3;
  setup.fault.stall_ms = 30000;
  start(GetParam(), setup);
  ASSERT_TRUE(device_sent_blocks(*job_, 3));
  usleep(100000);  // the device is in its pause
  EXPECT_EQ(api_.CancelScan(h_), 0);
  ASSERT_TRUE(job_->wait_finished(1000)) << "the device heard the cancel within a second";
  EXPECT_TRUE(job_->record().cancelled);
  Bytes rest;
  EXPECT_EQ(read(size_t{W} * H, rest), Velkor_STATUS_CANCELLED);
  EXPECT_EQ(close(), Velkor_STATUS_CANCELLED);
  EXPECT_EQ(temp_files(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Links, ScanBroken, ::testing::Values(Link::kUsb, Link::kTcp),
                         [](const auto& i) { return link_name(i.param); });

// A device that freezes before its fourth block and ignores the cancel:
// Close breaks the transfer off instead of waiting out the device library's
// time-out.
TEST_P(ScanBroken, CloseAfterACancelReturnsAgainstAFrozenDevice) {
  JobSetup setup;
  setup.fault.kind = sim::asp::JobFault::kFreeze;
  setup.fault.block = 3;
  start(GetParam(), setup);
  ASSERT_TRUE(device_sent_blocks(*job_, 3));
  usleep(100000);
  EXPECT_EQ(api_.CancelScan(h_), 0);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(close(), Velkor_STATUS_CANCELLED);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  EXPECT_EQ(temp_files(), std::set<std::string>{}) << "page files and spools are gone";
}

// Without a temporary folder no page file can be made: the job fails and the read returns
// the failure instead of waiting for a page that can never come.
TEST_P(ScanBroken, NoTemporaryFolderFailsTheReadAndTheJob) {
  JobSetup setup;
  setup.rows_per_block = 8;
  setup.sheets = 2;
  setup.pace_ms = 20;  // the job still runs when the first page begins
  install();
  plug(GetParam(), setup);
  WCHAR t[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, t);
  ASSERT_GT(n, 0u);
  fs::remove_all(host(std::u16string_view(t, n)));
  open_and_set(1, 1, W, H);
  ASSERT_EQ(api_.StartScan(h_), 0);
  Bytes page;
  EXPECT_EQ(read(size_t{W} * H, page), Velkor_STATUS_NO_MEMORY) << debug_output();
  ASSERT_TRUE(job_->wait_finished(5000));
  EXPECT_TRUE(job_->record().cancelled) << "the device is stopped";
  EXPECT_EQ(close(), Velkor_STATUS_NO_MEMORY);
}

// A device abort: its cause as the device library maps it, and as the host sees it.
struct AbortCase {
  const char* label;
  uint32_t cause;  // e_AbortScanJob's Status
  int dev_error;
  int status;
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.label; }

const AbortCase kAborts[] = {
    {"NoPaper", 5, 19, Velkor_STATUS_NO_DOCS},
    {"Jam", 6, 12, Velkor_STATUS_JAMMED},
    {"Busy", 2, 10, Velkor_STATUS_DEVICE_BUSY},
    {"UnknownCause", 12, 9, Velkor_STATUS_CANCELLED},
};

class ScanAbort : public BrokenJob, public ::testing::WithParamInterface<std::tuple<Link, AbortCase>> {};

TEST_P(ScanAbort, ByTheDeviceMidPage) {
  const auto& [link, c] = GetParam();
  JobSetup setup;
  setup.abort = sim::asp::JobAbort{c.cause, 1, 2};
  start(link, setup);
  Bytes page;
  EXPECT_EQ(read(size_t{W} * H, page), c.status) << debug_output();
  ASSERT_TRUE(job_->wait_finished(5000));
  EXPECT_TRUE(job_->record().aborted);
  EXPECT_EQ(close(), c.status);
  std::vector<Note> want{{eScnrNotify_startjob, 0},
                         {eScnrNotify_startpage, 0},
                         {eScnrNotify_readblockinfo, 28, e_MonoData, W},
                         {eScnrNotify_abort, 0},
                         {eScnrNotify_abort, c.dev_error},
                         {eScnrNotify_endjob, c.dev_error}};
  EXPECT_EQ(folded(notes_.take()), want) << describe(notes_.take());
  EXPECT_EQ(temp_files(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Causes, ScanAbort,
                         ::testing::Combine(::testing::Values(Link::kUsb, Link::kTcp),
                                            ::testing::ValuesIn(kAborts)),
                         [](const auto& i) {
                           return link_name(std::get<0>(i.param)) + "_" + std::get<1>(i.param).label;
                         });

// ---- a jam after pages that came whole ----

struct JamCase {
  const char* label;
  int src;
  uint32_t sheets;
  sim::asp::JobAbort jam;       // side counted in delivery order
  std::vector<uint32_t> pages;  // what the host reads before the jam shows
};

void PrintTo(const JamCase& c, std::ostream* os) { *os << c.label; }

const JamCase kJams[] = {
    {"OnSheetTwoOfThree", 1, 3, {6, 2, 0}, {1}},
    {"MidSheetTwoOfThree", 1, 3, {6, 2, 1}, {1}},
    // Front 1, back 1 and front 2 came whole; the back of sheet 2 jams.
    {"OnTheBackOfSheetTwo", 3, 2, {6, 4, 1}, {1, 2, 3}},
};

class ScanJam : public ScanE2E, public ::testing::WithParamInterface<std::tuple<Link, JamCase>> {};

// Whatever the timing, the finished pages come first and the jam after them.
TEST_P(ScanJam, FinishedPagesComeFirstEveryTime) {
  const auto& [link, c] = GetParam();
  const uint32_t W = 30, H = 40;
  install();
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    if (dev_) dev_->stop();
    JobSetup setup;
    setup.form = DataForm::kRaw;
    setup.sheets = c.sheets;
    setup.rows_per_block = 32;
    setup.abort = c.jam;
    plug(link, setup);
    open_and_set(1, c.src, W, H);
    // The jam may show at the feeder question or at the next page's first read.
    ASSERT_EQ(api_.StartScan(h_), 0);
    std::vector<Bytes> pages;
    int ended = 0;
    for (int guard = 0; guard < 8 && ended == 0; ++guard) {
      Bytes page;
      if ((ended = read(page_bytes(), page)) == 0) pages.push_back(std::move(page));
      if (ended == 0) ended = api_.GetADFStatus(h_);
    }
    ASSERT_TRUE(job_->wait_finished(5000));
    EXPECT_TRUE(job_->record().aborted);
    EXPECT_EQ(ended, Velkor_STATUS_JAMMED);
    ASSERT_EQ(pages.size(), c.pages.size());
    for (size_t i = 0; i < pages.size(); ++i)
      EXPECT_TRUE(pages[i] == crop(pattern(c.pages[i], W, kMinDeviceRows, 1), W, H)) << "page " << i + 1;
    EXPECT_EQ(close(), Velkor_STATUS_JAMMED);
    if (HasFailure()) break;
  }
  EXPECT_EQ(temp_files(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Jams, ScanJam,
                         ::testing::Combine(::testing::Values(Link::kUsb, Link::kTcp), ::testing::ValuesIn(kJams)),
                         [](const auto& i) {
                           return link_name(std::get<0>(i.param)) + "_" + std::get<1>(i.param).label;
                         });

// ---- a long pause between sheets ----

class ScanPause : public ScanE2E, public ::testing::WithParamInterface<Link> {
 protected:
  // Layer time runs `scale` times faster: at 200 a second of silence is 200 s to the driver.
  std::vector<int> feed_two_sheets(int gap_ms, std::vector<Bytes>& pages, double scale = 200) {
    speed_up_clock(scale);
    install();
    JobSetup setup;
    setup.sheets = 2;
    setup.sheet_gap_ms = gap_ms;
    plug(GetParam(), setup);
    open_and_set(1, 1, 30, 40);
    std::vector<int> adf;
    pages = scan(&adf);
    return adf;
  }
};

TEST_P(ScanPause, TwoHundredSecondsBetweenSheetsIsNoEnd) {
  std::vector<Bytes> pages;
  std::vector<int> adf = feed_two_sheets(1000, pages);
  ASSERT_TRUE(job_->wait_finished(10000));
  EXPECT_EQ(adf, (std::vector<int>{0, Velkor_STATUS_NO_DOCS}));
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_TRUE(pages[1] == crop(pattern(2, 30, kMinDeviceRows, 1), 30, 40));
  EXPECT_EQ(close(), 0);
}

// Past the device library's 300 s the job ends as the transport's time-out
// (a USB transfer that timed out, a TCP peer taken for gone), never as an
// empty feeder.
TEST_P(ScanPause, ADeviceThatNeverSendsTheNextSheetIsAnError) {
  std::vector<Bytes> pages;
  const ULONGLONG begin = GetTickCount64();
  // The feeder query waits 10 s longer than the device library's 300 s, so that the library's
  // time-out ends the job first: at 50 times faster those 10 s are 200 ms, room enough for a busy
  // machine's scheduling. The next sheet would come after 400 s.
  std::vector<int> adf = feed_two_sheets(8000, pages, 50);
  const int want = GetParam() == Link::kUsb ? Velkor_OverTime : Velkor_STATUS_UNCONNECT;
  EXPECT_GE(GetTickCount64() - begin, 300000u) << "the device had its 300 s";
  EXPECT_EQ(pages.size(), 1u);
  EXPECT_EQ(adf, std::vector<int>{want});
  EXPECT_EQ(api_.GetLastError(h_), want);
}

INSTANTIATE_TEST_SUITE_P(Links, ScanPause, ::testing::Values(Link::kUsb, Link::kTcp),
                         [](const auto& i) { return link_name(i.param); });

// ---- without the effect library ----

// The chain has nothing to call: grey rows pass whatever the gamma, and the
// family packs line art itself (a pixel at or above the threshold is white).
struct BareCase {
  const char* label;
  int mode;
  int gamma;
  int threshold;
};

void PrintTo(const BareCase& c, std::ostream* os) { *os << c.label; }

const BareCase kBare[] = {
    {"GreyWhateverTheGamma", 1, 20, 128},
    {"LineArtByThreshold", 0, 10, 100},
};

class ScanWithoutEffects : public ScanE2E,
                           public ::testing::WithParamInterface<std::tuple<Link, BareCase>> {};

TEST_P(ScanWithoutEffects, RowsAsSent) {
  const auto& [link, c] = GetParam();
  const uint32_t W = 30, H = 40;
  install(false);
  plug(link, JobSetup{});
  open_and_set(c.mode, 0, W, H, false, c.gamma, c.threshold);
  std::vector<Bytes> pages = scan();
  EXPECT_EQ(close(), 0) << debug_output();
  Bytes want = crop(pattern(1, W, kMinDeviceRows, 1), W, H);
  if (c.mode == 0) want = to_bits(want, W, H, c.threshold);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0] == want) << first_difference(pages[0], want, c.mode == 0 ? (W + 7) / 8 : W);
}

INSTANTIATE_TEST_SUITE_P(Modes, ScanWithoutEffects,
                         ::testing::Combine(::testing::Values(Link::kUsb, Link::kTcp),
                                            ::testing::ValuesIn(kBare)),
                         [](const auto& i) {
                           return link_name(std::get<0>(i.param)) + "_" + std::get<1>(i.param).label;
                         });

}  // namespace
