// The page-file modes end to end: the installed driver, opened under the ini
// keys that choose the Tellan or the Pirra A3 mode, against the simulated ASP
// device on USB port 0 and on TCP. The device sends each page as one JPEG
// stream; the expected pages are what djpeg makes of those streams, turned,
// fitted and with margins as the host should deliver them.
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
#include <win/registry.h>

#include <algorithm>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <signal.h>
#include <sys/wait.h>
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
const char kIniText[] =
    "[TWAIN]\r\nFile Prefix=T7415\r\nRegistry=SOFTWARE\\TESSARO\\T7415\r\n%s[LLD]\r\nvid=4660\r\npid1(T7415)=8208\r\n";

constexpr int kDpi = 150;
constexpr uint32_t W = 60, H = 120;  // whole hundredths of an inch at 150 dpi
// The page-file modes remap the caller's threshold around the default one (72): 72 becomes 183.
constexpr int kThreshold = 72, kRemappedThreshold = 183;

enum class Link { kUsb, kTcp };
std::string link_name(Link l) { return l == Link::kUsb ? "Usb" : "Tcp"; }

// ---- images ----

PageImage turned180(PageImage im) {
  const size_t px = size_t{im.width} * im.height, ch = im.channels;
  for (size_t a = 0, b = px ? px - 1 : 0; a < b; ++a, --b)
    std::swap_ranges(im.pixels.begin() + a * ch, im.pixels.begin() + (a + 1) * ch, im.pixels.begin() + b * ch);
  return im;
}

// A quarter turn clockwise: output row i is source column i, read bottom to top.
PageImage turned_right(const PageImage& im) {
  PageImage out{im.height, im.width, im.channels, {}};
  out.pixels.resize(im.pixels.size());
  for (uint32_t y = 0; y < out.height; ++y)
    for (uint32_t x = 0; x < out.width; ++x)
      for (uint32_t c = 0; c < im.channels; ++c)
        out.pixels[(size_t{y} * out.width + x) * im.channels + c] =
            im.pixels[(size_t{im.height - 1 - x} * im.width + y) * im.channels + c];
  return out;
}

// What djpeg makes of a stream, with its defaults.
PageImage djpeg(const sim::Bytes& stream, const std::string& scratch) {
  const std::string in = scratch + "/stream.jpg", out = scratch + "/stream.pnm";
  if (FILE* f = std::fopen(in.c_str(), "wb")) {
    std::fwrite(stream.data(), 1, stream.size(), f);
    std::fclose(f);
  }
  const std::string cmd = "djpeg -pnm '" + in + "' > '" + out + "' 2>/dev/null";
  PageImage im;
  if (std::system(cmd.c_str()) != 0) return im;
  std::string err;
  if (!sim::read_image_file(out, &im, &err)) return PageImage{};
  return im;
}

// `im` on a white page of `w` × `h`, `left` pixels in, cut where it does not fit.
Bytes placed(const PageImage& im, uint32_t w, uint32_t h, uint32_t left = 0) {
  const uint32_t ch = im.channels;
  Bytes out(size_t{w} * h * ch, 0xFF);
  for (uint32_t y = 0; y < h && y < im.height; ++y)
    for (uint32_t x = 0; x < im.width && left + x < w; ++x)
      std::memcpy(&out[(size_t{y} * w + left + x) * ch], &im.pixels[(size_t{y} * im.width + x) * ch], ch);
  return out;
}

void whiten(Bytes& page, uint32_t w, uint32_t h, uint32_t ch, uint32_t m) {
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      if (y < m || y >= h - m || x < m || x >= w - m) std::fill_n(page.begin() + (size_t{y} * w + x) * ch, ch, BYTE{0xFF});
}

std::string first_difference(const Bytes& got, const Bytes& want, uint32_t row_bytes) {
  if (got.size() != want.size())
    return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return "row " + std::to_string(i / row_bytes) + " byte " + std::to_string(i % row_bytes) + ": " +
             std::to_string(got[i]) + " instead of " + std::to_string(want[i]);
  return "same";
}

// ---- the host's callback ----

struct Notes {
  std::mutex mu;
  std::vector<std::pair<int, int>> list;
  std::vector<std::pair<int, int>> take() {
    std::lock_guard<std::mutex> lk(mu);
    return list;
  }
};

int WINAPI note_down(void* receiver, int message, int err, void*) {
  auto* n = static_cast<Notes*>(receiver);
  std::lock_guard<std::mutex> lk(n->mu);
  n->list.emplace_back(message, err);
  return 0;
}

std::vector<std::pair<int, int>> clean_job(size_t pages) {
  std::vector<std::pair<int, int>> v{{eScnrNotify_startjob, 0}};
  for (size_t i = 0; i < pages; ++i) {
    v.emplace_back(eScnrNotify_startpage, 0);
    v.emplace_back(eScnrNotify_endpage, 0);
  }
  v.emplace_back(eScnrNotify_endjob, 0);
  return v;
}

// ---- the host ----

class PageFileE2E : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    speed_up_clock(20);
    scratch_ = root() + "/scratch";
    fs::create_directories(scratch_);
  }

  void TearDown() override {
    if (h_) api_.Close(h_);
    if (dev_) dev_->stop();
    if (module_) FreeLibrary(module_);
    if (effects_) FreeLibrary(effects_);
    RootTest::TearDown();
  }

  // `keys`: the TWAIN section's mode lines.
  void install(const std::string& keys) {
    auto put = [&](const char* built, std::u16string_view where) {
      std::string to = host(where);
      fs::create_directories(fs::path(to).parent_path());
      fs::copy_file(built, to, fs::copy_options::overwrite_existing);
    };
    put(VELKOR_BUILT, kDriver);
    put(TAMRIN_BUILT, kEffects);
    char ini[512];
    std::snprintf(ini, sizeof ini, kIniText, keys.c_str());
    write_file(host(kIni), ini);
    module_ = LoadLibraryW(kDriver);
    ASSERT_NE(module_, nullptr) << GetLastError();
    const char* missing = api_.bind(module_, true);
    ASSERT_EQ(missing, nullptr) << missing;
  }

  void save_images(bool on) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TESSARO\\T7415", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    std::u16string v(on ? u"1" : u"0");
    RegSetValueExW(k, u"Save Images", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * 2));
    RegCloseKey(k);
  }

  void plug(Link link, const JobSetup& setup) {
    job_ = std::make_shared<sim::asp::ImageJob>(setup);
    dev_ = std::make_unique<sim::asp::Device>();
    dev_->set_scan_job(job_);
    std::string err;
    if (link == Link::kUsb) {
      ASSERT_TRUE(dev_->attach_usb(0, root(), &err)) << err;
      name_ = "\\\\.\\Usbscan0";
    } else {
      const int pid = static_cast<int>(getpid());
      name_ = "127.88." + std::to_string(pid % 250 + 1) + "." + std::to_string(pid / 250 % 250 + 1);
      ASSERT_TRUE(dev_->listen_tcp(name_, 9200, &err)) << err;
    }
  }

  // Opens the scanner and sets a window of `width` × `rows` at the origin;
  // `margins` keeps the family's own white margins, otherwise none.
  void open_and_set(int mode, int src, uint32_t width, uint32_t rows, bool margins = false, int dpi = kDpi,
                    int threshold = kThreshold) {
    ASSERT_EQ(api_.Open(name_.c_str(), &h_), 0) << debug_output();
    ASSERT_EQ(api_.SetCallBackFun(h_, &note_down, &notes_), 1);
    ASSERT_EQ(api_.SetFillHole(margins ? 0 : 1, 0, 0, 0, 0), 0);
    const int per_pixel = 1200 / dpi;
    ASSERT_EQ(api_.SetScanParameter(h_, dpi, dpi, mode, 0, 0, static_cast<int>(width) * per_pixel,
                                    static_cast<int>(rows) * per_pixel, 0, src),
              0);
    const int zero[4] = {};
    ASSERT_EQ(api_.SetScanParameterAdj(h_, zero, zero, zero, 10, threshold, 0, 0), 0);
    int w = 0, r = 0;
    ASSERT_EQ(api_.GetScanParameter(h_, &w, &r), 0);
    ASSERT_EQ(w, static_cast<int>(width));
    ASSERT_EQ(r, static_cast<int>(rows));
    mode_ = mode;
    width_ = width;
    rows_ = rows;
    threshold_ = threshold;
  }

  size_t page_bytes() const {
    return size_t{mode_ == 0 ? (width_ + 7) / 8 : width_ * (mode_ >= 2 ? 3 : 1)} * rows_;
  }

  int read(size_t bytes, Bytes& out) {
    std::vector<BYTE> buf(65536);
    while (out.size() < bytes) {
      int got = -1;
      const int want = static_cast<int>(std::min(buf.size(), bytes - out.size()));
      int rc = api_.ReadScanData(h_, buf.data(), want, &got);
      if (rc != 0) return rc;
      if (got <= 0 || got > want) {
        ADD_FAILURE() << "a read of " << want << " gave " << got;
        return -1;
      }
      out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    return 0;
  }

  // The job as a host runs it; the status that ended it (7 the feeder's end).
  int scan(std::vector<Bytes>& pages, bool push = false) {
    EXPECT_EQ(api_.StartScan(h_), 0) << debug_output();
    for (int guard = 0; guard < 32; ++guard) {
      Bytes page;
      int rc = read(page_bytes(), page);
      if (rc != 0) return rc;
      pages.push_back(std::move(page));
      int next = push ? api_.GetNextPushStatus(h_) : api_.GetADFStatus(h_);
      // The push host asks again while the user turns the sheets.
      while (push && next == Velkor_STATUS_PUSH_NO_PAGE) next = api_.GetNextPushStatus(h_);
      if (next != 0) return next;
    }
    return -1;
  }

  int close() {
    int rc = api_.Close(h_);
    h_ = nullptr;
    return rc;
  }

  std::set<std::string> temp_files() {
    WCHAR t[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, t);
    std::set<std::string> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(host(std::u16string_view(t, n))), ec))
      left.insert(e.path().filename().string());
    return left;
  }
  // The temporary folder's host path, ending with a slash.
  std::string temp_dir() {
    WCHAR t[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, t);
    std::string dir = host(std::u16string_view(t, n));
    fs::create_directories(dir);
    return dir.back() == '/' ? dir : dir + "/";
  }

  // The effect library's one-bit chain (its tone curve at gamma 1.0, then the threshold).
  Bytes effect_bits(Bytes grey, uint32_t width, uint32_t rows) {
    if (!effects_) effects_ = LoadLibraryW(kEffects);
    auto gamma = reinterpret_cast<decltype(&ChangeGamma)>(GetProcAddress(effects_, "ChangeGamma"));
    auto thresh = reinterpret_cast<decltype(&ChangeThreshold)>(GetProcAddress(effects_, "ChangeThreshold"));
    EXPECT_TRUE(gamma && thresh);
    if (!gamma || !thresh) return {};
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(rows);
    ImageInfo src{h, w, w, 8, 0, kDpi};
    ImageInfo dst{h, (w + 7) / 8, w, 1, 0, kDpi};
    gamma(src, grey.data(), 1.0f);
    thresh(src, grey.data(), dst, grey.data(), threshold_ == kThreshold ? kRemappedThreshold : threshold_);
    grey.resize(size_t{(width + 7) / 8} * rows);
    if (width % 8)
      for (uint32_t r = 0; r < rows; ++r) grey[size_t{r} * ((width + 7) / 8) + (width + 7) / 8 - 1] &= BYTE(0xFF << (8 - width % 8));
    return grey;
  }

  // The page the host should get from a stream the device sent, as it arrived.
  Bytes expected(const sim::Bytes& stream, bool turn) {
    PageImage im = djpeg(stream, scratch_);
    EXPECT_GT(im.width, 0u) << "djpeg";
    if (turn) im = turned180(im);
    Bytes page = placed(im, width_, rows_);
    if (mode_ == 0) page = effect_bits(page, width_, rows_);
    return page;
  }

  velkor::HostApi api_;
  HMODULE module_ = nullptr;
  HMODULE effects_ = nullptr;
  std::unique_ptr<sim::asp::Device> dev_;
  std::shared_ptr<sim::asp::ImageJob> job_;
  std::string name_, scratch_;
  ScannerHandle h_ = nullptr;
  Notes notes_;
  int mode_ = 1, threshold_ = 128;
  uint32_t width_ = 0, rows_ = 0;
};

// The pattern page the simulator encodes for side `page`, upside down when it sends it so.
sim::Bytes device_stream(uint32_t page, uint32_t channels, bool upside_down) {
  PageImage im = sim::asp::pattern_page(page, W, H, channels);
  if (upside_down) im = turned180(im);
  return sim::asp::encode_jpeg(im, 90, kDpi);
}

// ---- the orders of pages ----

struct Side {
  uint32_t page;      // the simulator's pattern page
  bool sent_turned;   // the device sent it upside down
  bool host_turns;    // the host turns it by 180 degrees
};

struct FlowCase {
  const char* label;
  const char* keys;
  int mode;
  int src;
  uint32_t sheets;
  bool backs_first = false;
  bool back_rotation = false;
  std::vector<Side> pages;  // what reaches the host, in order
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.label; }

const char kPirra[] = "IsPirraA3=TRUE\r\n";
const char kTellan[] = "IsTellan=TRUE\r\n";

const FlowCase kFlows[] = {
    // Device kinds 1, 0, 1, 0: the host gets front 0, back 0, front 1, back 1.
    {"PirraFrontsFirst", kPirra, 2, 3, 2, false, false, {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}},
    // Device kinds 0, 1, 0, 1: the same order, the last back at the job's end.
    {"PirraBacksFirst", kPirra, 1, 3, 2, true, false, {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}},
    {"PirraBackRotation", kPirra, 1, 3, 2, false, true, {{1, 0, 0}, {2, 0, 1}, {3, 0, 0}, {4, 0, 1}}},
    // Without the two-sided state each page is delivered at its own end.
    {"PirraOneSided", kPirra, 2, 1, 3, false, false, {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}},
    {"PirraLineArtFlatbed", kPirra, 0, 0, 1, false, false, {{1, 0, 0}}},
    // The device turns backs; the host turns the second and fourth page back.
    {"TellanTwoSided", kTellan, 2, 3, 2, false, false, {{1, 0, 0}, {2, 1, 1}, {3, 0, 0}, {4, 1, 1}}},
    {"TellanTwoSidedGrey", kTellan, 1, 3, 2, false, false, {{1, 0, 0}, {2, 1, 1}, {3, 0, 0}, {4, 1, 1}}},
    {"TellanLineArtFlatbed", kTellan, 0, 0, 1, false, false, {{1, 0, 0}}},
    {"QK3907Feeder", "IsQK3907=TRUE\r\n", 2, 1, 2, false, false, {{1, 0, 0}, {2, 0, 0}}},
};

class PageFileFlows : public PageFileE2E, public ::testing::WithParamInterface<std::tuple<Link, FlowCase>> {};

TEST_P(PageFileFlows, PagesReachTheHostInOrder) {
  const auto& [link, c] = GetParam();
  install(c.keys);
  JobSetup setup;
  setup.form = DataForm::kJpeg;
  setup.sheets = c.sheets;
  setup.backs_first = c.backs_first;
  setup.jpeg_piece = 1000;  // each page in several data packets
  plug(link, setup);
  if (c.back_rotation) {
    ASSERT_EQ(api_.SetBackRotation(1), 0);
  }
  open_and_set(c.mode, c.src, W, H);
  std::vector<Bytes> pages;
  EXPECT_EQ(scan(pages), Velkor_STATUS_NO_DOCS) << debug_output();
  ASSERT_TRUE(job_->wait_finished(5000));
  EXPECT_EQ(close(), 0);

  const uint32_t channels = c.mode >= 2 ? 3 : 1;
  ASSERT_EQ(pages.size(), c.pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    const Side& s = c.pages[i];
    Bytes want = expected(device_stream(s.page, channels, s.sent_turned), s.host_turns);
    const uint32_t row = c.mode == 0 ? (W + 7) / 8 : W * channels;
    EXPECT_TRUE(pages[i] == want) << "page " << i + 1 << ": " << first_difference(pages[i], want, row);
  }
  EXPECT_EQ(notes_.take(), clean_job(c.pages.size()));
  EXPECT_EQ(temp_files(), std::set<std::string>{}) << "no page file stays";
}

INSTANTIATE_TEST_SUITE_P(Modes, PageFileFlows,
                         ::testing::Combine(::testing::Values(Link::kUsb, Link::kTcp), ::testing::ValuesIn(kFlows)),
                         [](const auto& i) { return link_name(std::get<0>(i.param)) + "_" + std::get<1>(i.param).label; });

class PageFileLinks : public PageFileE2E, public ::testing::WithParamInterface<Link> {};

// Three fronts, the user's turn of the stack, then the backs last sheet first:
// every page from the fourth on is turned.
TEST_P(PageFileLinks, PushScanTurnsThePagesAfterTheWait) {
  install(kTellan);
  JobSetup setup;
  setup.form = DataForm::kJpeg;
  setup.sheets = 3;
  setup.manual_duplex = true;
  setup.wait_ms = 300;
  plug(GetParam(), setup);
  open_and_set(1, 1, W, H);
  std::vector<Bytes> pages;
  EXPECT_NE(scan(pages, true), 0) << debug_output();
  ASSERT_TRUE(job_->wait_finished(5000));
  close();
  const std::vector<Side> order{{1, 0, 0}, {3, 0, 0}, {5, 0, 0}, {6, 0, 1}, {4, 0, 1}, {2, 0, 1}};
  ASSERT_EQ(pages.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    Bytes want = expected(device_stream(order[i].page, 1, false), order[i].host_turns);
    EXPECT_TRUE(pages[i] == want) << "page " << i + 1 << ": " << first_difference(pages[i], want, W);
  }
  EXPECT_EQ(temp_files(), std::set<std::string>{});
}

// Pirra A3, flatbed, A4 at 300 dpi: a landscape page of 3300 × 2400 is turned
// a quarter clockwise, centred 40 pixels in, and gets the 1.5 mm margins.
TEST_P(PageFileLinks, LandscapeFlatbedPageIsTurnedAndCentred) {
  install(kPirra);
  PageImage land = sim::asp::pattern_page(7, 3300, 2400, 1);
  const sim::Bytes stream = sim::asp::encode_jpeg(land, 90, 300);
  JobSetup setup;
  setup.form = DataForm::kJpeg;
  setup.jpeg = {stream};
  plug(GetParam(), setup);
  open_and_set(1, 0, 2480, 3508, true, 300);
  std::vector<Bytes> pages;
  EXPECT_EQ(scan(pages), Velkor_STATUS_NO_DOCS) << debug_output();
  close();
  ASSERT_EQ(pages.size(), 1u);
  PageImage upright = turned_right(djpeg(stream, scratch_));
  ASSERT_EQ(upright.width, 2400u);
  Bytes want = placed(upright, 2480, 3508, 40);
  whiten(want, 2480, 3508, 1, 17);  // 1.5 mm at 300 dpi
  EXPECT_TRUE(pages[0] == want) << first_difference(pages[0], want, 2480);
}

// Pirra A3: the rows above the window's top are cut off the decoded page,
// which moves up and is padded white below; a cut of the whole page leaves it white.
TEST_P(PageFileLinks, PirraTopCutMovesThePageUp) {
  install(kPirra);
  // Multiples of 3 rows are whole hundredths of an inch at 150 dpi.
  for (const uint32_t cut : {21u, H}) {
    SCOPED_TRACE(cut);
    const sim::Bytes stream = device_stream(5, 1, false);
    JobSetup setup;
    setup.form = DataForm::kJpeg;
    setup.jpeg = {stream};
    plug(GetParam(), setup);
    ASSERT_EQ(api_.Open(name_.c_str(), &h_), 0);
    ASSERT_EQ(api_.SetFillHole(1, 0, 0, 0, 0), 0);
    const int per = 1200 / kDpi;
    ASSERT_EQ(api_.SetScanParameter(h_, kDpi, kDpi, 1, 0, int(cut) * per, int(W) * per, int(cut + H) * per, 0, 0), 0);
    const int zero[4] = {};
    ASSERT_EQ(api_.SetScanParameterAdj(h_, zero, zero, zero, 10, kThreshold, 0, 0), 0);
    mode_ = 1;
    width_ = W;
    rows_ = H;
    std::vector<Bytes> pages;
    EXPECT_EQ(scan(pages), Velkor_STATUS_NO_DOCS) << debug_output();
    close();
    dev_->stop();
    ASSERT_EQ(pages.size(), 1u);
    PageImage im = djpeg(stream, scratch_);
    PageImage below{im.width, im.height > cut ? im.height - cut : 0, 1, {}};
    if (below.height) below.pixels.assign(im.pixels.begin() + size_t{cut} * im.width, im.pixels.end());
    const Bytes want = placed(below, W, H);
    EXPECT_TRUE(pages[0] == want) << first_difference(pages[0], want, W);
  }
}

// Tellan: a page wider than the window is cut on the right, a shorter one padded white below.
TEST_P(PageFileLinks, TellanPageIsCutOnTheRightAndPaddedBelow) {
  install(kTellan);
  PageImage wide = sim::asp::pattern_page(3, W + 30, H - 40, 3);
  const sim::Bytes stream = sim::asp::encode_jpeg(wide, 90, kDpi);
  JobSetup setup;
  setup.form = DataForm::kJpeg;
  setup.jpeg = {stream};
  plug(GetParam(), setup);
  open_and_set(2, 0, W, H);
  std::vector<Bytes> pages;
  EXPECT_EQ(scan(pages), Velkor_STATUS_NO_DOCS) << debug_output();
  close();
  ASSERT_EQ(pages.size(), 1u);
  Bytes want = expected(stream, false);
  EXPECT_TRUE(pages[0] == want) << first_difference(pages[0], want, W * 3);
  EXPECT_EQ(std::count(want.end() - W * 3 * 40, want.end(), BYTE{0xFF}), W * 3 * 40) << "padded below";
}

// ---- pages that fail ----

struct FaultCase {
  const char* label;
  const char* keys;
  int status;  // what the host's read ends with
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

const FaultCase kFaults[] = {
    {"CorruptJpeg", kTellan, 27},
    {"CutJpeg", kPirra, 27},
    {"RecordPage", kPirra, 27},
    {"FileCannotBeCreated", kTellan, 27},
    // The stream is lost there: a protocol failure of the device (9), not a page's.
    {"LengthBeyondAnyPage", kTellan, 9},
    // The rest of the payload never comes: the read fails (-1: 12 on TCP, the
    // USB transfer's time-out 14), the page is not kept.
    {"PayloadLongerThanSent", kPirra, -1},
};

class PageFileFaults : public PageFileE2E, public ::testing::WithParamInterface<std::tuple<Link, FaultCase>> {};

// The failed page ends the job (with 27 when the page alone failed): the page before it is delivered, the
// job and the page-file thread end, and no page file stays behind.
TEST_P(PageFileFaults, FailedPageEndsTheJob) {
  const auto& [link, c] = GetParam();
  install(c.keys);
  const std::string label = c.label;
  JobSetup setup;
  setup.form = DataForm::kJpeg;
  setup.sheets = 2;
  sim::Bytes good = device_stream(1, 1, false);
  sim::Bytes bad = device_stream(2, 1, false);
  if (label == "CorruptJpeg") {
    // A start-of-frame marker the decoder refuses.
    for (size_t i = 0; i + 1 < bad.size(); ++i)
      if (bad[i] == 0xFF && bad[i + 1] == 0xC0) bad[i + 1] = 0xCF;
  } else if (label == "CutJpeg") {
    bad.resize(bad.size() / 2);
  }
  setup.jpeg = {good, bad};
  if (label == "RecordPage") {
    setup.jpeg.clear();
    setup.records = true;
    setup.sheets = 1;
  }
  if (label == "LengthBeyondAnyPage") setup.fault = {sim::asp::JobFault::kHugeLength, 2, 0};
  if (label == "PayloadLongerThanSent") setup.fault = {sim::asp::JobFault::kShortData, 2, 0};
  plug(link, setup);
  if (label == "FileCannotBeCreated") fs::create_directories(temp_dir() + "Tellan_1.jpg/x");
  open_and_set(1, 1, W, H);
  const auto begin = std::chrono::steady_clock::now();
  std::vector<Bytes> pages;
  const int status = c.status != -1 ? c.status : link == Link::kUsb ? Velkor_OverTime : Velkor_STATUS_UNCONNECT;
  EXPECT_EQ(scan(pages), status) << debug_output();
  EXPECT_EQ(close(), status);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(40));
  const size_t whole = label == "RecordPage" ? 0 : 1;
  ASSERT_EQ(pages.size(), whole) << "the page before the failed one is delivered";
  if (whole) {
    EXPECT_TRUE(pages[0] == expected(good, false));
  }
  std::set<std::string> left = temp_files();
  left.erase("Tellan_1.jpg");
  EXPECT_EQ(left, std::set<std::string>{}) << "a failed job's page files are removed";
}

INSTANTIATE_TEST_SUITE_P(Faults, PageFileFaults,
                         ::testing::Combine(::testing::Values(Link::kUsb, Link::kTcp), ::testing::ValuesIn(kFaults)),
                         [](const auto& i) { return link_name(std::get<0>(i.param)) + "_" + std::get<1>(i.param).label; });

// ---- the page files themselves ----

TEST_P(PageFileLinks, SaveImagesKeepsThePageFilesUnderTheirNames) {
  install(kPirra);
  save_images(true);
  JobSetup setup;
  setup.form = DataForm::kJpeg;
  setup.sheets = 2;
  plug(GetParam(), setup);
  open_and_set(2, 3, W, H);
  std::vector<Bytes> pages;
  EXPECT_EQ(scan(pages), Velkor_STATUS_NO_DOCS) << debug_output();
  EXPECT_EQ(close(), 0);
  EXPECT_EQ(pages.size(), 4u);
  EXPECT_EQ(temp_files(), (std::set<std::string>{"PirraA3AutoDuplex-F_0.jpg", "PirraA3AutoDuplex-B_0.jpg",
                                                 "PirraA3AutoDuplex-F_1.jpg", "PirraA3AutoDuplex-B_1.jpg"}));
  // The files hold the streams the device sent.
  const sim::Bytes back = device_stream(2, 3, false);
  EXPECT_TRUE(read_file(temp_dir() + "PirraA3AutoDuplex-B_0.jpg") ==
              std::string(reinterpret_cast<const char*>(back.data()), back.size()));
}

TEST_P(PageFileLinks, SaveImagesKeepsTheTellanFiles) {
  install(kTellan);
  save_images(true);
  JobSetup setup;
  setup.form = DataForm::kJpeg;
  setup.sheets = 2;
  plug(GetParam(), setup);
  open_and_set(1, 3, W, H);
  std::vector<Bytes> pages;
  EXPECT_EQ(scan(pages), Velkor_STATUS_NO_DOCS) << debug_output();
  EXPECT_EQ(close(), 0);
  EXPECT_EQ(temp_files(), (std::set<std::string>{"Tellan_0.jpg", "Tellan_1.jpg", "Tellan_2.jpg", "Tellan_3.jpg"}))
      << "no .dat file stays";
}

// A file of that name another process holds open, sharing it, is never
// written into: the page gets a file of its own and the other keeps its bytes.
TEST_P(PageFileLinks, PageFileHeldOpenElsewhereIsNotWrittenInto) {
  install(kTellan);
  save_images(true);
  const std::string held = temp_dir() + "Tellan_0.jpg";
  write_file(held, "keep");
  WCHAR t[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, t);
  const std::u16string name = std::u16string(t, n) + u"Tellan_0.jpg";
  HANDLE other = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  JobSetup setup;
  setup.form = DataForm::kJpeg;
  plug(GetParam(), setup);
  open_and_set(1, 0, W, H);
  std::vector<Bytes> pages;
  EXPECT_EQ(scan(pages), Velkor_STATUS_NO_DOCS) << debug_output();
  EXPECT_EQ(close(), 0);
  char got[16] = {};
  DWORD r = 0;
  ASSERT_TRUE(ReadFile(other, got, sizeof got, &r, nullptr));
  CloseHandle(other);
  EXPECT_EQ(std::string(got, r), "keep");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0] == expected(device_stream(1, 1, false), false));
  EXPECT_GT(read_file(held).size(), 4u) << "the page's own file stands at the name";
}

TEST_P(PageFileLinks, CancelMidJobLeavesNoPageFile) {
  install(kTellan);
  JobSetup setup;
  setup.form = DataForm::kJpeg;
  setup.sheets = 4;
  setup.jpeg_piece = 500;
  setup.pace_ms = 30;
  plug(GetParam(), setup);
  open_and_set(1, 1, W, H);
  ASSERT_EQ(api_.StartScan(h_), 0);
  Bytes page;
  ASSERT_EQ(read(page_bytes(), page), 0) << debug_output();
  ASSERT_EQ(api_.CancelScan(h_), 0);
  Bytes rest;
  EXPECT_EQ(read(page_bytes(), rest), Velkor_STATUS_CANCELLED);
  EXPECT_EQ(close(), Velkor_STATUS_CANCELLED);
  EXPECT_TRUE(job_->record().cancelled);
  EXPECT_EQ(temp_files(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Links, PageFileLinks, ::testing::Values(Link::kUsb, Link::kTcp),
                         [](const auto& i) { return link_name(i.param); });

// ---- scandoc over simdevices ----

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// simdevices running a description, until destroyed.
class SimDevices {
 public:
  SimDevices(const std::string& root, const std::string& file) {
    log_ = root + "/simdevices.out";
    const std::string cmd = std::string("exec '") + SIMDEVICES + "' --root '" + root + "' '" + file + "' > '" + log_ + "' 2>&1";
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && pid_ > 0 && !ready_; ++i) {
      ready_ = slurp(log_).find("ready") != std::string::npos;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~SimDevices() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string log() const { return slurp(log_); }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string log_;
};

// Two sheets scanned two-sided from the feeder in the Tellan mode: the backs
// the device sends upside down reach the files upright, as PNM pages and as
// the pages of one PDF.
TEST_P(PageFileLinks, ScandocScansTwoSidedIntoPnmAndPdf) {
  install(kTellan);
  {
    std::string to = host(u"C:\\Program Files\\corvane\\T7415\\PushScan\\T7415Brisol.dll");
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(BRISOL_BUILT, to, fs::copy_options::overwrite_existing);
  }
  const bool usb = GetParam() == Link::kUsb;
  const int pid = static_cast<int>(getpid());
  const std::string address = "127.89." + std::to_string(pid % 250 + 1) + "." + std::to_string(pid / 250 % 250 + 1);
  const std::string sim = root() + "/asp.sim";
  write_file(sim, std::string(usb ? "asp usb 0\n" : "asp tcp " + address + " 9200\n") + "  job jpeg sheets 2\n");
  SimDevices devices(root(), sim);
  ASSERT_TRUE(devices.ready()) << devices.log();
  const std::string out = root() + "/out";
  fs::create_directories(out);
  const std::string common = "WINROOT='" + root() + "' '" + SCANDOC + "' --device " +
                             (usb ? std::string("usb:0") : "net:" + address) +
                             " --source adf --duplex --mode gray --resolution 150 -x 10.16 -y 20.32 ";
  std::string said = run_command(common + "-o '" + out + "/p%d.pgm' 2>&1; echo rc=$?");
  ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
  mode_ = 1;
  width_ = W;
  rows_ = H;
  const std::string head = "P5\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
  std::vector<Bytes> pnm;
  for (uint32_t p = 1; p <= 4; ++p) {
    const std::string file = out + "/p" + std::to_string(p) + ".pgm";
    const std::string bytes = read_file(file);
    ASSERT_EQ(bytes.substr(0, head.size()), head) << file;
    const Bytes got(bytes.begin() + static_cast<long>(head.size()), bytes.end());
    // Backs come turned from the device and are turned back by the driver.
    Bytes want = expected(device_stream(p, 1, p % 2 == 0), p % 2 == 0);
    // The feeder's margins at 150 dpi: 1.5 mm left, right and below, 2.5 mm on top.
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x)
        if (x < 8 || x >= W - 8 || y < 14 || y >= H - 8) want[size_t{y} * W + x] = 0xFF;
    EXPECT_TRUE(got == want) << file << ": " << first_difference(got, want, W);
    pnm.push_back(got);
  }
  said = run_command(common + "-o '" + out + "/all.pdf' 2>&1; echo rc=$?");
  ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
  const std::string list = run_command("pdfimages -list '" + out + "/all.pdf'");
  size_t images = 0;
  for (size_t at = 0; (at = list.find("    60   120  gray", at)) != std::string::npos; ++at) ++images;
  EXPECT_EQ(images, 4u) << list;
  // Each page's image, as pdfimages writes it, is the PNM page: upright.
  run_command("pdfimages '" + out + "/all.pdf' '" + out + "/img'");
  for (size_t p = 0; p < 4; ++p) {
    char name[32];
    std::snprintf(name, sizeof name, "/img-%03zu.ppm", p);  // JPEG images come out as PPM
    PageImage im;
    std::string err;
    ASSERT_TRUE(sim::read_image_file(out + name, &im, &err)) << err;
    ASSERT_EQ(size_t{im.width} * im.height, pnm[p].size());
    double diff = 0;
    for (size_t i = 0; i < pnm[p].size(); ++i) diff += std::abs(int(im.pixels[i * im.channels]) - int(pnm[p][i]));
    EXPECT_LT(diff / double(pnm[p].size()), 4.0) << "page " << p + 1;
  }
}

TEST_F(PageFileE2E, BothModesAreRefused) {
  install("IsTellan=TRUE\r\nIsPirraA3=TRUE\r\n");
  JobSetup setup;
  plug(Link::kUsb, setup);
  EXPECT_EQ(api_.Open(name_.c_str(), &h_), Velkor_STATUS_UNCONNECT);
  EXPECT_NE(debug_output().find("IsTellan (or IsQK3907) and IsPirraA3 are both set"), std::string::npos);
}

}  // namespace
