// The C family end to end: the installed driver and its effect library,
// loaded by their Windows names and driven through the exports only, against
// the C simulator on USB port 0 and on a loopback TCP address (port 23010).
#include <root_test.h>
#include <signal.h>
#include <sim/c/device.h>
#include <sim/image.h>
#include <sys/wait.h>
#include <tamrin/tamrin.h>
#include <unistd.h>
#include <velkor/host_api.h>
#include <velkor/velkor.h>
#include <win/kernel/core.h>
#include <win/kernel/file.h>
#include <win/kernel/module.h>
#include <win/kernel/sync.h>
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
#include <string>
#include <thread>
#include <vector>

#include "../../tests/family_e2e_fixture.h"

namespace {

// The shared pieces only: this family's fixture counts callbacks, reads whole
// pieces and resets the 1200-dpi switch before unloading, so it stays its own.
using namespace family_e2e;

const char16_t kPortLock[] = u"wxUsbscan0";
// The USB support check of the C family wants the ini's vendor id and its own product.
const char kIniText[] = "[TWAIN]\r\nFile Prefix=T7415\r\n[LLD]\r\nvid=4660\r\n";
constexpr int kDpi = 300;
constexpr int kPer = 1200 / kDpi;

enum class Link { kUsb, kTcp };

std::atomic<int> g_callbacks{0};
int WINAPI count_callback(void*, int, int, void*) {
  ++g_callbacks;
  return 0;
}

using OpenFn = int(WINAPI*)(const char*, ScannerHandle*);
using HandleInt = int(WINAPI*)(ScannerHandle);
using HandleOut2 = int(WINAPI*)(ScannerHandle, int*, int*);
using SetInt = int(WINAPI*)(int);

int round32(int v) { return (v + 31) / 32 * 32; }

// What the caller gets for sheet `sheet` (from 0) of a window of width x rows:
// the device's pattern in R, G, B order (grey: its first channel), the
// margins white.
Bytes expected_page(uint32_t sheet, int mode, int width, int rows, int left, int top) {
  const int ch = mode >= 2 ? 3 : 1;
  Bytes out(size_t(width) * rows * ch, 0xFF);
  for (int y = top; y < rows; ++y)
    for (int x = left; x < width; ++x)
      for (int c = 0; c < ch; ++c)
        out[(size_t(y) * width + x) * ch + c] = sim::pattern(sheet + 1, uint32_t(y), uint32_t(x), uint32_t(c));
  return out;
}

class CScanE2E : public winp::testing::RootTest, public ::testing::WithParamInterface<Link> {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    speed_up_clock(20);
    g_callbacks = 0;
  }
  void TearDown() override {
    if (h_) api_.Close(h_);
    h_ = nullptr;
    if (dev_) dev_->stop();
    dev_.reset();
    if (res1200_) res1200_(0);
    if (module_) FreeLibrary(module_);
    if (effects_) FreeLibrary(effects_);
    module_ = effects_ = nullptr;
    res1200_ = nullptr;
    RootTest::TearDown();
  }

  void install() {
    auto put = [&](const char* built, std::u16string_view where) {
      std::string to = host(where);
      fs::create_directories(fs::path(to).parent_path());
      fs::copy_file(built, to, fs::copy_options::overwrite_existing);
    };
    put(VELKOR_BUILT, kDriver);
    put(TAMRIN_BUILT, kEffects);
    write_file(host(kIni), kIniText);
    module_ = LoadLibraryW(kDriver);
    ASSERT_NE(module_, nullptr);
    const char* missing = api_.bind(module_, true);
    ASSERT_EQ(missing, nullptr) << missing;
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(GetProcAddress(module_, name));
      EXPECT_NE(fn, nullptr) << name;
    };
    get(open_c_, "Velkor_Open_C");
    get(abort_, "Velkor_AbortScan");
    get(push_, "Velkor_GetNextPushStatus");
    get(in_feeder_, "Velkor_IsDocumentInFeeder");
    get(line_num_, "Velkor_GetCurScanLineNum");
    get(transfer_, "Velkor_GetCurTransferSize");
    res1200_ = reinterpret_cast<SetInt>(api_.SetResolution1200);
  }

  void plug(sim::c::Options opt) {
    dev_ = std::make_unique<sim::c::Device>(std::move(opt));
    std::string err;
    if (GetParam() == Link::kUsb) {
      ASSERT_TRUE(dev_->attach_usb(0, root(), &err)) << err;
      name_ = "\\\\.\\Usbscan0";
    } else {
      const int pid = static_cast<int>(getpid());
      name_ = "127.94." + std::to_string(pid % 250 + 1) + "." + std::to_string(pid / 250 % 250 + 1);
      ASSERT_TRUE(dev_->listen_tcp(name_, sim::c::kPort, &err)) << err;
    }
  }

  // Opens with Velkor_Open_C and sets a window of width x rows at `dpi` whose
  // top-left corner is (startX, startY) in 1/1200 inch.
  void open_and_set(int mode, int src, int width, int rows, int startX = 0, int startY = 0, int dpi = kDpi) {
    ASSERT_EQ(open_c_(name_.c_str(), &h_), 0) << debug_output();
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(api_.SetCallBackFun(h_, &count_callback, nullptr), 1);
    const int per = 1200 / dpi;
    ASSERT_EQ(api_.SetScanParameter(h_, dpi, dpi, mode, startX, startY, startX + width * per,
                                    startY + rows * per, 0, src),
              0);
    const int zero[4] = {};
    ASSERT_EQ(api_.SetScanParameterAdj(h_, zero, zero, zero, 10, 128, 0, 0), 0);
    int w = 0, r = 0;
    ASSERT_EQ(api_.GetScanParameter(h_, &w, &r), 0);
    ASSERT_EQ(w, width);
    ASSERT_EQ(r, rows);
    mode_ = mode;
    width_ = width;
    rows_ = rows;
  }

  size_t page_bytes() const {
    return size_t(mode_ == 0 ? (width_ + 7) / 8 : width_ * (mode_ >= 2 ? 3 : 1)) * size_t(rows_);
  }

  // Reads in pieces of `chunk` bytes, never asking less than that: the last
  // read of the page gives what the page still holds. The status that ended
  // the reading (0 once `bytes` came).
  int read(size_t bytes, Bytes& out, int chunk = 4096) {
    std::vector<BYTE> buf(static_cast<size_t>(chunk));
    while (out.size() < bytes) {
      int got = -1;
      const int rc = api_.ReadScanData(h_, buf.data(), chunk, &got);
      if (rc != 0) {
        EXPECT_EQ(got, 0);
        return rc;
      }
      if (got <= 0 || got > chunk) return -1;
      out.insert(out.end(), buf.data(), buf.data() + got);
    }
    return 0;
  }

  int close() {
    const int rc = api_.Close(h_);
    h_ = nullptr;
    return rc;
  }

  bool request_seen(int cmd, int timeout_ms = 3000) {
    for (int i = 0; i < timeout_ms / 5; ++i) {
      const std::vector<int> r = dev_->requests();
      if (std::find(r.begin(), r.end(), cmd) != r.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  static bool port_lock_held() {
    HANDLE m = OpenMutexW(READ_CONTROL, FALSE, kPortLock);
    if (m) CloseHandle(m);
    return m != nullptr;
  }
  bool port_lock_released() {
    if (GetParam() != Link::kUsb) return true;
    for (int i = 0; i < 400 && port_lock_held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !port_lock_held();
  }

  // The effect library's threshold on a whole grey page, gamma 1.0 first as the chain runs it.
  Bytes effect_bits(Bytes grey, int width, int rows) {
    if (!effects_) effects_ = LoadLibraryW(kEffects);
    auto gamma = reinterpret_cast<decltype(&ChangeGamma)>(GetProcAddress(effects_, "ChangeGamma"));
    auto thresh = reinterpret_cast<decltype(&ChangeThreshold)>(GetProcAddress(effects_, "ChangeThreshold"));
    EXPECT_TRUE(gamma && thresh);
    if (!gamma || !thresh) return {};
    ImageInfo src{rows, width, width, 8, 0, kDpi};
    ImageInfo dst{rows, (width + 7) / 8, width, 1, 0, kDpi};
    EXPECT_EQ(gamma(src, grey.data(), 1.0f), 0);
    EXPECT_EQ(thresh(src, grey.data(), dst, grey.data(), 128), 0);
    grey.resize(size_t((width + 7) / 8) * rows);
    if (width % 8)
      for (int y = 0; y < rows; ++y) grey[size_t(y) * ((width + 7) / 8) + (width + 7) / 8 - 1] &= BYTE(0xFF << (8 - width % 8));
    return grey;
  }

  void reset_case() {
    TearDown();
    SetUp();
  }

  velkor::HostApi api_;
  HMODULE module_ = nullptr;
  HMODULE effects_ = nullptr;
  OpenFn open_c_ = nullptr;
  HandleInt abort_ = nullptr, push_ = nullptr, in_feeder_ = nullptr;
  HandleOut2 line_num_ = nullptr, transfer_ = nullptr;
  SetInt res1200_ = nullptr;
  std::unique_ptr<sim::c::Device> dev_;
  std::string name_;
  ScannerHandle h_ = nullptr;
  int mode_ = 1;
  int width_ = 0, rows_ = 0;
};

std::string link_name(const ::testing::TestParamInfo<Link>& i) { return i.param == Link::kUsb ? "Usb" : "Tcp"; }

// ---- one flatbed sheet ----

struct PageCase {
  const char* label;
  int mode;
  int width, rows;
  int startX, startY;  // 1/1200 inch
  uint32_t block_bytes;
};

const PageCase kPages[] = {
    {"LineArt", 0, 50, 120, 0, 0, 4096},
    {"Grey", 1, 50, 120, 0, 0, 4096},
    {"Colour", 2, 50, 120, 0, 0, 5000},
    {"Preview", 3, 50, 120, 0, 0, 4096},
    // 10 pixels in: the left edge rounds up to 12, so 5 of the 17 margin pixels remain; 10 rows down, 13 of 23.
    {"ColourWindowInsideTheMargins", 2, 50, 120, 40, 40, 4096},
    {"WindowBelow96Lines", 1, 50, 40, 0, 0, 4096},
    // 3072 raw bytes a row, 2208 rows: one block of 6.5 MiB for the whole page.
    {"BlockBeyondFiveMiB", 2, 1024, 2200, 0, 0, 8u << 20},
};

class CPages : public CScanE2E {};

TEST_P(CPages, OneFlatbedSheetAsTheCallerWantsIt) {
  for (const PageCase& c : kPages) {
    SCOPED_TRACE(c.label);
    sim::c::Options o;
    o.block_bytes = c.block_bytes;
    install();
    plug(o);
    open_and_set(c.mode, 0, c.width, c.rows, c.startX, c.startY);
    ASSERT_EQ(api_.StartScan(h_), 0);
    Bytes page;
    ASSERT_EQ(read(page_bytes(), page), 0) << debug_output();
    int got = -1;
    BYTE more[16];
    EXPECT_EQ(api_.ReadScanData(h_, more, sizeof more, &got), Velkor_STATUS_EOF) << "after the page's bytes";
    EXPECT_EQ(got, 0);

    const int xPos = (c.startX / kPer + 3) / 4 * 4, yPos = c.startY / kPer;
    const int left = std::max(0, 17 - xPos), top = std::max(0, 23 - yPos);
    Bytes want = expected_page(0, c.mode, c.width, c.rows, left, top);
    if (c.mode == 0) want = effect_bits(want, c.width, c.rows);
    const size_t row = c.mode == 0 ? size_t(c.width + 7) / 8 : size_t(c.width) * (c.mode >= 2 ? 3 : 1);
    EXPECT_TRUE(page == want) << first_difference(page, want, row);

    // The settings record as the device read it.
    ASSERT_TRUE(request_seen(0x30)) << "the job unlocks";
    const std::vector<sim::c::ScanInfo> infos = dev_->scan_infos();
    ASSERT_EQ(infos.size(), 1u);
    const sim::c::ScanInfo& si = infos[0];
    EXPECT_EQ(si.source, 0);
    EXPECT_EQ(si.image_type, c.mode >= 2 ? 4 : 2);
    EXPECT_EQ(si.bits, c.mode >= 2 ? 24 : 8);
    EXPECT_EQ(si.res_x, kDpi);
    EXPECT_EQ(si.res_y, kDpi);
    EXPECT_EQ(si.x_pos, xPos);
    EXPECT_EQ(si.y_pos, yPos);
    EXPECT_EQ(si.in_width, round32(c.width));
    EXPECT_EQ(si.in_length, std::max(96, round32(c.rows)));
    const std::pair<size_t, int32_t> constants[] = {{20, 8500}, {24, 11690}, {28, -127}, {32, 127}, {36, 1},
                                                    {40, -127}, {44, 127},   {48, 1},    {56, 7},   {60, 5100},
                                                    {64, -945}, {68, 1000},  {140, 1},   {144, 0},  {148, 1}};
    for (size_t at = 0; at < 160; at += 4) {
      int32_t v;
      std::memcpy(&v, si.raw.data() + at, 4);
      const auto k = std::find_if(std::begin(constants), std::end(constants), [&](auto& p) { return p.first == at; });
      if (k != std::end(constants)) {
        EXPECT_EQ(v, k->second) << "offset " << at;
      } else if (at != 0 && (at < 72 || at > 108 || at == 80 || at == 84)) {
        EXPECT_EQ(v, 0) << "offset " << at;
      }
    }
    EXPECT_EQ(dev_->requests(), (std::vector<int>{0x20, 0x21, 0x30}));
    EXPECT_TRUE(port_lock_released()) << "the job's end releases the port lock";

    // A finished job stays started: a further start does nothing.
    EXPECT_EQ(api_.StartScan(h_), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(dev_->requests().size(), 3u);
    EXPECT_EQ(g_callbacks, 0) << "this family calls no callback";
    EXPECT_EQ(close(), 0);
    reset_case();
  }
}

TEST_P(CPages, ConstantAnswersAndUntouchedOutputs) {
  install();
  plug({});
  if (GetParam() == Link::kUsb) {
    // Without a name the first USB port with a scanner of this family.
    ScannerHandle first = nullptr;
    ASSERT_EQ(open_c_(nullptr, &first), 0);
    EXPECT_EQ(api_.Close(first), 0);
  }
  open_and_set(1, 0, 64, 96);
  EXPECT_EQ(api_.GetADFStatus(h_), 2);
  EXPECT_EQ(in_feeder_(h_), 0);
  int a = -7, b = -9;
  EXPECT_EQ(line_num_(h_, &a, &b), 0);
  EXPECT_EQ(transfer_(h_, &a, &b), 0);
  EXPECT_EQ(a, -7);
  EXPECT_EQ(b, -9);
  EXPECT_TRUE(dev_->requests().empty()) << "none of them asks the device";
  EXPECT_EQ(close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, CPages, ::testing::Values(Link::kUsb, Link::kTcp), link_name);

// ---- several sheets from the feeder ----

class CSheets : public CScanE2E {};

TEST_P(CSheets, ThreeSheetsInOrderWithTheNextSheetQuestion) {
  sim::c::Options o;
  o.sheets = 3;
  o.not_yet = 3;  // 6 seconds of the layer's clock before each next sheet
  install();
  plug(o);
  open_and_set(2, 4, 50, 100);
  ASSERT_EQ(api_.StartScan(h_), 0);
  std::vector<std::vector<int>> answers;
  for (uint32_t sheet = 0; sheet < 3; ++sheet) {
    SCOPED_TRACE(sheet);
    Bytes page;
    ASSERT_EQ(read(page_bytes(), page), 0) << debug_output();
    const Bytes want = expected_page(sheet, 2, 50, 100, 17, 23);
    EXPECT_TRUE(page == want) << first_difference(page, want, 150);
    std::vector<int> a;
    for (int i = 0; i < 2000; ++i) {
      a.push_back(push_(h_));
      if (a.back() != 13) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    answers.push_back(a);
  }
  // The device takes 6 s of the layer's clock to know of the second sheet:
  // the first answers say so. Later questions may already be answered when
  // the caller gets there.
  ASSERT_GE(answers[0].size(), 2u);
  EXPECT_EQ(answers[0].front(), 13);
  for (size_t s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    for (size_t i = 0; i + 1 < answers[s].size(); ++i) EXPECT_EQ(answers[s][i], 13);
    EXPECT_EQ(answers[s].back(), s < 2 ? 0 : 2);
  }
  ASSERT_TRUE(request_seen(0x30));
  const std::vector<int> r = dev_->requests();
  EXPECT_EQ(std::count(r.begin(), r.end(), 0x21), 3) << "each sheet begins with its settings";
  EXPECT_EQ(std::count(r.begin(), r.end(), 0x12), 2 * (3 + 1) + 1) << "three not yet and a yes for each further sheet, a no after the last";
  EXPECT_EQ(r.front(), 0x20);
  EXPECT_EQ(r.back(), 0x30);
  for (const sim::c::ScanInfo& si : dev_->scan_infos()) EXPECT_EQ(si.source, 0) << "source 4 goes out as 0";
  EXPECT_EQ(g_callbacks, 0);
  EXPECT_EQ(close(), 0);
}

TEST_P(CSheets, ErrorDetailOfTheNextSheetQuestion) {
  sim::c::Options o;
  o.sheets = 2;
  o.fail_cmd = 0x12;
  o.fail_status = 15;
  o.fail_detail = 5;
  install();
  plug(o);
  open_and_set(1, 4, 64, 96);
  ASSERT_EQ(api_.StartScan(h_), 0);
  Bytes page;
  // The question follows the page at once: its error may end the reading.
  const int rc = read(page_bytes(), page);
  EXPECT_TRUE(rc == 0 || rc == 256 + 5) << rc;
  int st = 13;
  for (int i = 0; i < 2000 && st == 13; ++i) {
    st = push_(h_);
    if (st == 13) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(st, 256 + 5);
  EXPECT_EQ(close(), 256 + 5);
}

INSTANTIATE_TEST_SUITE_P(Links, CSheets, ::testing::Values(Link::kUsb, Link::kTcp), link_name);

// ---- how jobs end ----

struct EndCase {
  const char* label;
  void (*setup)(sim::c::Options&);
  int status;  // what the reading and Close end with
};

const EndCase kEnds[] = {
    {"DeviceStops", [](sim::c::Options& o) { o.cut = sim::c::Cut::kStop, o.cut_at = 20000; }, 2},
    {"PageEndsEarly", [](sim::c::Options& o) { o.cut = sim::c::Cut::kEndEarly, o.cut_at = 20000; }, 4},
    {"OtherStatusMidPage", [](sim::c::Options& o) { o.cut = sim::c::Cut::kStatus, o.cut_at = 20000; }, 4},
    {"DroppedMidPage", [](sim::c::Options& o) { o.cut = sim::c::Cut::kDrop, o.cut_at = 20000; }, 12},
    {"BusyLock", [](sim::c::Options& o) { o.fail_cmd = 0x20, o.fail_status = 15, o.fail_detail = 2; }, 3},
    {"LockErrorDetail", [](sim::c::Options& o) { o.fail_cmd = 0x20, o.fail_status = 15, o.fail_detail = 5; }, 9},
    {"SettingsRefused", [](sim::c::Options& o) { o.fail_cmd = 0x21, o.fail_status = 3; }, 9},
};

class CEnds : public CScanE2E {};

TEST_P(CEnds, AsTheDeviceEndsThem) {
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.label);
    sim::c::Options o;
    o.block_bytes = 4096;
    c.setup(o);
    install();
    plug(o);
    open_and_set(2, 0, 50, 120);
    ASSERT_EQ(api_.StartScan(h_), 0);
    Bytes page;
    EXPECT_EQ(read(page_bytes(), page), c.status) << debug_output();
    EXPECT_LT(page.size(), page_bytes());
    EXPECT_EQ(close(), c.status);
    EXPECT_FALSE(GetParam() == Link::kUsb && port_lock_held()) << "no port lock after the job";
    reset_case();
  }
}

TEST_P(CEnds, StrayResponseAfterThePageIsDrainedWithinItsBound) {
  sim::c::Options o;
  o.block_bytes = 4096;
  o.t_after_page = true;
  o.stray_tail = sim::c::kForever;  // the device never stops sending
  install();
  plug(o);
  open_and_set(2, 0, 50, 120);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(api_.StartScan(h_), 0);
  Bytes page;
  const int rc = read(page_bytes(), page);
  // The whole page may reach the caller before the stray response is read.
  EXPECT_TRUE(rc == 0 || rc == 4) << rc;
  EXPECT_EQ(close(), 4);
  // 10 s of the layer's clock (0.5 s here) or 64 MiB: far less than this.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  const std::vector<int> r = dev_->requests();
  EXPECT_EQ(std::count(r.begin(), r.end(), 0x22), 1) << "the drain's cancel";
}

TEST_P(CEnds, PortHeldByAnotherSendsNothing) {
  if (GetParam() != Link::kUsb) GTEST_SKIP() << "the port lock is USB's";
  install();
  plug({});
  // Named objects are lock files of the root, the same for every process of it.
  HANDLE other = CreateMutexW(nullptr, FALSE, kPortLock);
  ASSERT_NE(other, nullptr);
  open_and_set(1, 0, 64, 96);
  ASSERT_EQ(api_.StartScan(h_), 0);
  Bytes page;
  EXPECT_EQ(read(page_bytes(), page), Velkor_STATUS_DEVICE_BUSY);
  EXPECT_EQ(close(), Velkor_STATUS_DEVICE_BUSY);
  EXPECT_TRUE(dev_->requests().empty());
  CloseHandle(other);
}

INSTANTIATE_TEST_SUITE_P(Links, CEnds, ::testing::Values(Link::kUsb, Link::kTcp), link_name);

// ---- the caller's stop ----

class CStop : public CScanE2E {};

TEST_P(CStop, CancelAndAbortMidPageWriteOneCancel) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "AbortScan" : "CancelScan");
    sim::c::Options o;
    o.block_bytes = 4096;
    o.block_delay_ms = 2;
    o.after_cancel_blocks = 3;  // dropped by the host
    install();
    plug(o);
    open_and_set(2, 0, 50, 2000);
    ASSERT_EQ(api_.StartScan(h_), 0);
    ASSERT_TRUE(request_seen(0x21));
    Bytes first;
    ASSERT_EQ(read(4096, first), 0) << "blocks flow";
    if (abort)
      EXPECT_EQ(abort_(h_), 0);
    else
      EXPECT_EQ(api_.CancelScan(h_), 0);
    Bytes page;
    EXPECT_EQ(read(page_bytes(), page), Velkor_STATUS_CANCELLED);
    ASSERT_TRUE(request_seen(0x30)) << "the job still unlocks";
    EXPECT_EQ(close(), Velkor_STATUS_CANCELLED);
    const std::vector<int> r = dev_->requests();
    EXPECT_EQ(std::count(r.begin(), r.end(), 0x22), 1) << "the cancel reaches the device once";
    EXPECT_EQ(r.back(), 0x30);
    reset_case();
  }
}

INSTANTIATE_TEST_SUITE_P(Links, CStop, ::testing::Values(Link::kUsb, Link::kTcp), link_name);

// ---- the first response at 1200 dpi ----

class CTimeout : public CScanE2E {
 protected:
  // A device that never answers after the settings: the seconds of the
  // layer's clock until the read gives up, and its status.
  // Layer seconds from t0, taken before the scan starts (the driver's wait may begin inside
  // StartScan), to the end of a read of a silent device's job.
  double silent_job_seconds(ULONGLONG t0, int* status) {
    Bytes page;
    *status = read(page_bytes(), page);
    return double(GetTickCount64() - t0) / 1000.0;
  }
};

TEST_P(CTimeout, FirstResponseWaitsAsLongAsTheStreamAllows) {
  speed_up_clock(100);
  sim::c::Options o;
  o.silent = true;
  install();
  plug(o);
  // startY 14032 at 1200 dpi: 25 + 130 = 155 seconds for the first response over USB.
  open_and_set(1, 0, 64, 96, 0, 14032, 1200);
  const ULONGLONG t0 = GetTickCount64();
  ASSERT_EQ(api_.StartScan(h_), 0);
  int st = 0;
  const double s = silent_job_seconds(t0, &st);
  EXPECT_EQ(st, Velkor_OverTime);
  if (GetParam() == Link::kUsb) {
    EXPECT_GE(s, 155.0);
    EXPECT_LT(s, 175.0);
    bool noted = false;
    for (const sim::Record& r : dev_->peer().received("control"))
      noted |= std::string(r.data.begin(), r.data.end()) == "timeouts 155 155 155";
    EXPECT_TRUE(noted);
  } else {
    // The TCP stream keeps its own 120 seconds.
    EXPECT_GE(s, 120.0);
    EXPECT_LT(s, 140.0);
  }
  close();
}

TEST_P(CTimeout, TcpStreamWaits180SecondsInThe1200DpiMode) {
  if (GetParam() != Link::kTcp) GTEST_SKIP() << "the stream's own time-out";
  speed_up_clock(100);
  sim::c::Options o;
  o.silent = true;
  install();
  ASSERT_NE(res1200_, nullptr);
  res1200_(1);
  plug(o);
  open_and_set(1, 0, 64, 96, 0, 0, 1200);
  const ULONGLONG t0 = GetTickCount64();
  ASSERT_EQ(api_.StartScan(h_), 0);
  int st = 0;
  const double s = silent_job_seconds(t0, &st);
  EXPECT_EQ(st, Velkor_OverTime);
  EXPECT_GE(s, 180.0);
  EXPECT_LT(s, 200.0);
  close();
}

INSTANTIATE_TEST_SUITE_P(Links, CTimeout, ::testing::Values(Link::kUsb, Link::kTcp), link_name);

}  // namespace

// ---- scandoc over simdevices ----

class CScandoc : public CScanE2E {};

TEST_P(CScandoc, ThreeSheetsFromTheFeederIntoPnmAndTiff) {
  install();
  {
    std::string to = host(u"C:\\Program Files\\corvane\\T7415\\PushScan\\T7415Brisol.dll");
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(BRISOL_BUILT, to, fs::copy_options::overwrite_existing);
  }
  const bool usb = GetParam() == Link::kUsb;
  const int pid = static_cast<int>(getpid());
  const std::string address = "127.95." + std::to_string(pid % 250 + 1) + "." + std::to_string(pid / 250 % 250 + 1);
  const std::string sim = root() + "/c.sim";
  write_file(sim, std::string(usb ? "c usb 0\n" : "c tcp " + address + " 23010\n") + "  sheets 3\n  not-yet 1\n");
  SimDevices devices(root(), sim);
  ASSERT_TRUE(devices.ready()) << devices.log();
  const std::string out = root() + "/out";
  fs::create_directories(out);
  const std::string env = "WINROOT='" + root() + "' ";
  const std::string common = std::string(" --family c --device ") + (usb ? "usb:0" : "net:" + address) +
                             " --source adf --mode color --resolution 300 -x 25.4 -y 25.4 ";
  std::string said = run_command(env + "'" + SCANDOC + "'" + common + "-o '" + out + "/page%d.ppm' 2>&1; echo rc=$?");
  ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
  for (uint32_t p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    const std::string file = out + "/page" + std::to_string(p + 1) + ".ppm";
    EXPECT_NE(run_command("pnmfile '" + file + "' 2>&1").find("PPM raw, 300 by 300  maxval 255"), std::string::npos)
        << run_command("pnmfile '" + file + "' 2>&1");
    const std::string bytes = read_file(file);
    const std::string head = "P6\n300 300\n255\n";
    ASSERT_EQ(bytes.substr(0, head.size()), head);
    const Bytes got(bytes.begin() + static_cast<long>(head.size()), bytes.end());
    const Bytes want = expected_page(p, 2, 300, 300, 17, 23);
    EXPECT_TRUE(got == want) << first_difference(got, want, 900);
  }
  EXPECT_FALSE(fs::exists(out + "/page4.ppm"));
  // Each job opens anew: a finished job leaves its scanner object started.
  said = run_command(env + "'" + SCANDOC + "'" + common + "-o '" + out + "/pages.tif' 2>&1; echo rc=$?");
  ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
  const std::string info = run_command("tiffinfo '" + out + "/pages.tif' 2>&1");
  size_t dirs = 0;
  for (size_t at = 0; (at = info.find("Image Width: 300 Image Length: 300", at)) != std::string::npos; ++at) ++dirs;
  EXPECT_EQ(dirs, 3u) << info;
  EXPECT_NE(info.find("Page Number: 3-3"), std::string::npos) << info;
}

INSTANTIATE_TEST_SUITE_P(Links, CScandoc, ::testing::Values(Link::kUsb, Link::kTcp), link_name);
