// The data source over the scanner driver, end to end: a host (not the application) loads
// TWAINDSM.dll from the program folder of a root laid out as the package installs it, opens the
// source, drives its dialog through the window layer's test driver, and takes the pages of the
// simulated ASP scanner (USB port 0, or loopback TCP port 9200) by memory transfer.
#include <root_test.h>
#include <sim/asp/device.h>
#include <sim/asp/job.h>
#include <tamrin/tamrin.h>
#include <ui_test.h>
#include <unistd.h>
#include <win/kernel.h>
#include <win/shell.h>
#include <win/twain.h>
#include <win/user.h>
#include <winp/ui.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;
using sim::asp::DataForm;
using sim::asp::JobSetup;
using sim::asp::PageImage;

const char16_t kTwain[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\";
const char16_t kProgram[] = u"C:\\Program Files (x86)\\TESSARO\\T7415\\";
const char kIniText[] =
    "[TWAIN]\r\nFile Prefix=T7415\r\nSetting Folder=\\TESSARO\r\nSetting Path=\\TESSARO\\T7415\\\r\n"
    "[LLD]\r\nvid=4660\r\npid1(T7415)=8208\r\n";
const char kSourceName[] = "TESSARO T7415 Scanner";

enum class Link { kUsb, kTcp };

std::vector<TW_UINT16> g_events;
TW_UINT16 WINAPI Callback(pTW_IDENTITY, pTW_IDENTITY, TW_UINT32, TW_UINT16, TW_UINT16 msg, TW_MEMREF) {
  g_events.push_back(msg);
  return TWRC_SUCCESS;
}

// The top-left `width` × `rows` of an image, tightly packed.
Bytes crop(const PageImage& im, uint32_t width, uint32_t rows) {
  Bytes out;
  for (uint32_t y = 0; y < rows && y < im.height; ++y)
    for (uint32_t x = 0; x < width && x < im.width; ++x)
      for (uint32_t c = 0; c < im.channels; ++c) out.push_back(im.pixels[(size_t{y} * im.width + x) * im.channels + c]);
  return out;
}

std::string first_difference(const Bytes& got, const Bytes& want, size_t row_bytes) {
  if (got.size() != want.size()) return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return "row " + std::to_string(i / row_bytes) + " byte " + std::to_string(i % row_bytes) + ": " +
             std::to_string(got[i]) + " instead of " + std::to_string(want[i]);
  return "same";
}

struct Page {
  TW_IMAGEINFO info{};
  Bytes rows;                // packed, as the page's rows
  size_t strips = 0;
  std::vector<std::u16string> names;  // the record's file name before each later page
  bool duplex_event = false;          // "Global\manual_duplex" existed after the end of transfer
};

bool duplex_event_exists() {
  HANDLE h = OpenEventW(READ_CONTROL, FALSE, u"Global\\manual_duplex");
  if (h) CloseHandle(h);
  return h != nullptr;
}

// The device's jobs in turn: the fronts of a stack, then the same stack turned over, whose backs
// are pattern pages of their own (the back of sheet s is page 10 + s), last sheet first.
class TurnedStack : public sim::asp::ScanJob {
 public:
  explicit TurnedStack(const JobSetup& fronts)
      : setup_(fronts), fronts_(std::make_shared<sim::asp::ImageJob>(fronts)) {}
  void start(sim::asp::JobLink& link) override {
    if (++runs_ == 2) {
      const sim::asp::JobRecord sent = fronts_->record();
      JobSetup backs = setup_;
      if (!sent.sides.empty()) {
        const auto& side = sent.sides[0];
        for (uint32_t s = setup_.sheets; s >= 1; --s)
          backs.images.push_back(sim::asp::pattern_page(10 + s, side.width, side.height, side.channels));
      }
      backs_ = std::make_shared<sim::asp::ImageJob>(backs);
    }
    current()->start(link);
  }
  void command(sim::asp::JobLink& link, const sim::asp::Header& h) override { current()->command(link, h); }
  void stop() override {
    fronts_->stop();
    if (backs_) backs_->stop();
  }
  int runs() const { return runs_; }
  std::shared_ptr<sim::asp::ImageJob> fronts() const { return fronts_; }
  std::shared_ptr<sim::asp::ImageJob> backs() const { return backs_; }

 private:
  sim::asp::ScanJob* current() { return runs_ >= 2 && backs_ ? backs_.get() : fronts_.get(); }
  JobSetup setup_;
  std::shared_ptr<sim::asp::ImageJob> fronts_, backs_;
  std::atomic<int> runs_{0};
};

class TwainE2E : public winp::testing::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    speed_up_clock(20);
    g_events.clear();
  }
  void TearDown() override {
    if (dsm_ && app_.Id) {
      HWND p = parent_;
      dsm_(&app_, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &p);
    }
    if (parent_) DestroyWindow(parent_);
    if (dev_) dev_->stop();
    if (effects_) FreeLibrary(effects_);
    if (module_) FreeLibrary(module_);
    UiTest::TearDown();
  }

  void put(const char* built, const std::u16string& where) {
    std::string to = host(where);
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(built, to, fs::copy_options::overwrite_existing);
  }

  void install(const std::string& answers) {
    put(DSM_BUILT, std::u16string(kProgram) + u"TWAINDSM.dll");
    put(DS_BUILT, std::u16string(kTwain) + u"T7415DS.ds");
    put(VELKOR_BUILT, std::u16string(kTwain) + u"T7415Velkor.dll");
    put(TAMRIN_BUILT, std::u16string(kTwain) + u"T7415Tamrinx64.dll");
    write_file(host(u"C:\\Windows\\T7415.ini"), kIniText);
    std::string f = host(u"C:\\ProgramData\\TESSARO\\T7415\\twainds.ini");
    fs::create_directories(fs::path(f).parent_path());
    write_file(f, answers);
    fs::create_directories(host(u"C:\\scans"));
    module_ = LoadLibraryW((std::u16string(kProgram) + u"TWAINDSM.dll").c_str());
    ASSERT_NE(module_, nullptr);
    dsm_ = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(module_, MAKEINTRESOURCEA(1)));
    ASSERT_NE(dsm_, nullptr);
  }

  void plug(Link link, JobSetup setup) {
    job_ = std::make_shared<sim::asp::ImageJob>(setup);
    plug(link, job_);
  }
  void plug(Link link, std::shared_ptr<sim::asp::ScanJob> job) {
    dev_ = std::make_unique<sim::asp::Device>();
    dev_->set_scan_job(std::move(job));
    std::string err;
    if (link == Link::kUsb) {
      ASSERT_TRUE(dev_->attach_usb(0, root(), &err)) << err;
    } else {
      const int pid = static_cast<int>(getpid());
      address_ = "127.88." + std::to_string(pid % 250 + 1) + "." + std::to_string(pid / 250 % 250 + 1);
      ASSERT_TRUE(dev_->listen_tcp(address_, 9200, &err)) << err;
    }
  }

  TW_UINT16 call(pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return dsm_(&app_, dest, dg, dat, msg, data);
  }
  TW_UINT16 condition() {
    TW_STATUS s{};
    call(&ds_, DG_CONTROL, DAT_STATUS, MSG_GET, &s);
    return s.ConditionCode;
  }

  // The application's opening order, up to the source's own dialog.
  void open_and_enable() {
    parent_ = CreateWindowExW(0, u"STATIC", u"host", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr,
                              nullptr, nullptr);
    ASSERT_NE(parent_, nullptr);
    app_ = {};
    app_.ProtocolMajor = 2;
    app_.ProtocolMinor = 2;
    app_.SupportedGroups = DG_CONTROL | DG_IMAGE;
    std::strcpy(app_.ProductName, "Test host");
    HWND p = parent_;
    ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &p), TWRC_SUCCESS);
    ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &ds_), TWRC_SUCCESS);
    ASSERT_STREQ(ds_.ProductName, kSourceName);
    ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &ds_), TWRC_SUCCESS);
    set_one(0x8123, TWTY_BOOL, 1);
    TW_CALLBACK cb{reinterpret_cast<TW_MEMREF>(&Callback), 1, 0};
    ASSERT_EQ(call(&ds_, DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, &cb), TWRC_SUCCESS);
    set_one(CAP_XFERCOUNT, TWTY_INT16, 1);
    TW_USERINTERFACE ui{1, 1, parent_};
    ASSERT_EQ(call(&ds_, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    dialog_ = GetWindow(parent_, GW_ENABLEDPOPUP);
    ASSERT_NE(dialog_, nullptr) << "the source's dialog is an enabled pop-up of the host's window";
  }

  void set_one(TW_UINT16 cap, TW_UINT16 type, TW_UINT32 value) {
    TW_CAPABILITY c{cap, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
    auto* one = static_cast<pTW_ONEVALUE>(GlobalLock(c.hContainer));
    one->ItemType = type;
    one->Item = value;
    GlobalUnlock(c.hContainer);
    EXPECT_EQ(call(&ds_, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c), TWRC_SUCCESS);
    GlobalFree(c.hContainer);
  }

  TW_UINT32 get_one(TW_UINT16 cap) {
    TW_CAPABILITY c{cap, TWON_DONTCARE16, nullptr};
    EXPECT_EQ(call(&ds_, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &c), TWRC_SUCCESS);
    auto* one = static_cast<pTW_ONEVALUE>(GlobalLock(c.hContainer));
    TW_UINT32 v = one ? TW_UINT32{one->Item} : 0xDEAD;
    GlobalUnlock(c.hContainer);
    GlobalFree(c.hContainer);
    return v;
  }

  // Answers for the source's prompts, played by the test driver in the prompt's own modal loop.
  void queue(const std::string& lines) {
    std::vector<winp::ui::Step> s;
    std::string err;
    ASSERT_TRUE(winp::ui::parse_steps(lines, s, &err)) << err;
    winp::ui::queue_steps(std::move(s));
  }

  // What page `side` of the device looks like through the driver in grey or colour: its window
  // cut to the page and the driver's own feeder margins at 150 dpi (1.5 mm left, right and bottom,
  // 2.5 mm top) white.
  static Bytes seen(const PageImage& side, uint32_t W, uint32_t H) {
    Bytes want = crop(side, W, H);
    const uint32_t ch = side.channels;
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x)
        if (y < 14 || y >= H - 8 || x < 8 || x >= W - 8)
          std::fill_n(want.begin() + (size_t{y} * W + x) * ch, ch, BYTE{0xFF});
    return want;
  }

  DWORD record_dword(size_t offset) {
    std::string rec = record();
    DWORD v = 0xDEAD;
    if (rec.size() >= offset + 4) std::memcpy(&v, rec.data() + offset, 4);
    return v;
  }

  void step(const std::string& line) {
    std::vector<winp::ui::Step> s;
    std::string err;
    ASSERT_TRUE(winp::ui::parse_steps(line, s, &err)) << err;
    for (const auto& one : s) ASSERT_TRUE(winp::ui::run_step(one, &err)) << line << ": " << err;
  }

  // Runs the thread's posted messages until an event arrives (or nothing is left).
  bool wait_event() {
    for (int i = 0; i < 1000 && g_events.empty(); ++i) {
      MSG m;
      bool any = false;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        any = true;
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      if (!any) break;
    }
    return !g_events.empty();
  }

  // Takes every pending page, each strip into a buffer of `strip_rows` padded rows and 3 bytes,
  // with guard bytes behind it. `reset_after_strips`: a MSG_RESET after that many strips of the
  // first page.
  std::vector<Page> take_pages(DWORD strip_rows, size_t reset_after_strips = 0) {
    std::vector<Page> pages;
    for (int guard = 0; guard < 10; ++guard) {
      Page page;
      if (call(&ds_, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &page.info) != TWRC_SUCCESS) {
        ADD_FAILURE() << "image information, condition " << condition();
        break;
      }
      TW_SETUPMEMXFER setup{};
      EXPECT_EQ(call(&ds_, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
      const size_t packed = page.info.BitsPerPixel == 1 ? (page.info.ImageWidth + 7) / 8
                                                        : size_t(page.info.ImageWidth) * (page.info.BitsPerPixel / 8);
      const DWORD strip_bytes = static_cast<DWORD>((packed + 3) / 4 * 4) * strip_rows + 3;
      Bytes buffer(strip_bytes + 64, 0xEE);
      TW_UINT16 rc = TWRC_SUCCESS;
      TW_UINT32 next_row = 0;
      while (rc == TWRC_SUCCESS) {
        TW_IMAGEMEMXFER x{};
        x.Memory = {TWMF_APPOWNS | TWMF_POINTER, strip_bytes, buffer.data()};
        rc = call(&ds_, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
        if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) {
          ADD_FAILURE() << "memory transfer " << rc << ", condition " << condition();
          break;
        }
        ++page.strips;
        // Copies: the packed record's fields are not aligned for the checks' references.
        const TW_UINT32 bytes_per_row = x.BytesPerRow, rows = x.Rows, y_offset = x.YOffset,
                        written = x.BytesWritten;
        EXPECT_EQ(bytes_per_row % 4, 0u) << "rows padded to 32-bit words";
        EXPECT_GE(bytes_per_row, packed);
        EXPECT_EQ(y_offset, next_row);
        EXPECT_EQ(written, bytes_per_row * rows);
        EXPECT_LE(written, strip_bytes);
        EXPECT_TRUE(std::all_of(buffer.begin() + strip_bytes, buffer.end(), [](BYTE b) { return b == 0xEE; }))
            << "nothing written past the buffer";
        for (TW_UINT32 r = 0; r < rows; ++r) {
          const BYTE* row = buffer.data() + size_t{r} * bytes_per_row;
          page.rows.insert(page.rows.end(), row, row + packed);
          EXPECT_TRUE(std::all_of(row + packed, row + bytes_per_row, [](BYTE b) { return b == 0; }));
        }
        next_row += rows;
        if (reset_after_strips && page.strips == reset_after_strips) {
          TW_PENDINGXFERS pending{};
          EXPECT_EQ(call(&ds_, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS);
          EXPECT_EQ(TW_UINT16{pending.Count}, 0);
          pages.push_back(std::move(page));
          return pages;
        }
      }
      TW_PENDINGXFERS pending{};
      EXPECT_EQ(call(&ds_, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
      page.duplex_event = duplex_event_exists();
      if (pending.Count != 0) page.names.push_back(record_name());
      pages.push_back(std::move(page));
      if (pending.Count == 0 || rc != TWRC_XFERDONE) break;
    }
    return pages;
  }

  std::string record_path() {
    WCHAR appdata[MAX_PATH] = {};
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appdata), S_OK);
    return host(std::u16string(appdata) + u"\\TESSARO\\T7415\\imgSaveSettings.dat");
  }
  std::string record() { return read_file(record_path()); }
  static std::u16string wide_at(const std::string& rec, size_t offset) {
    std::u16string s;
    for (size_t i = offset; i + 1 < rec.size() && i < offset + 520; i += 2) {
      char16_t c = static_cast<char16_t>(BYTE(rec[i]) | (BYTE(rec[i + 1]) << 8));
      if (!c) break;
      s += c;
    }
    return s;
  }
  std::u16string record_name() { return wide_at(record(), 520); }

  Bytes line_art(Bytes grey, uint32_t width, uint32_t rows) {
    if (!effects_) effects_ = LoadLibraryW((std::u16string(kTwain) + u"T7415Tamrinx64.dll").c_str());
    EXPECT_NE(effects_, nullptr);
    auto gamma = reinterpret_cast<decltype(&ChangeGamma)>(GetProcAddress(effects_, "ChangeGamma"));
    auto thresh = reinterpret_cast<decltype(&ChangeThreshold)>(GetProcAddress(effects_, "ChangeThreshold"));
    if (!gamma || !thresh) return {};
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(rows);
    ImageInfo src{h, w, w, 8, 0, 150};
    ImageInfo dst{h, (w + 7) / 8, w, 1, 0, 150};
    EXPECT_EQ(gamma(src, grey.data(), 1.0f), 0);
    EXPECT_EQ(thresh(src, grey.data(), dst, grey.data(), 128), 0);
    grey.resize(size_t{(width + 7) / 8} * rows);
    if (width % 8)
      for (uint32_t r = 0; r < rows; ++r) grey[size_t{r} * ((width + 7) / 8) + (width + 7) / 8 - 1] &= BYTE(0xFF << (8 - width % 8));
    return grey;
  }

  std::set<std::string> temp_files() {
    WCHAR t[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, t);
    std::set<std::string> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(host(std::u16string_view(t, n)), ec))
      left.insert(e.path().filename().string());
    return left;
  }

  void close_all() {
    TW_USERINTERFACE off{};
    EXPECT_EQ(call(&ds_, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &off), TWRC_SUCCESS);
    EXPECT_FALSE(IsWindow(dialog_)) << "the dialog goes with MSG_DISABLEDS";
    EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &ds_), TWRC_SUCCESS);
    HWND p = parent_;
    EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &p), TWRC_SUCCESS);
    app_.Id = 0;
  }

  HMODULE module_ = nullptr;
  HMODULE effects_ = nullptr;
  DSMENTRYPROC dsm_ = nullptr;
  TW_IDENTITY app_{}, ds_{};
  HWND parent_ = nullptr, dialog_ = nullptr;
  std::unique_ptr<sim::asp::Device> dev_;
  std::shared_ptr<sim::asp::ImageJob> job_;
  std::string address_;
};

struct ModeCase {
  const char* label;
  const char* mode;  // as the dialog lists it
  const char* type;
  int bits;
};
const ModeCase kModes[] = {{"LineArt", "Line art", "jpg", 1}, {"Grey", "Grey", "pdf", 8}, {"Colour", "Colour", "tif", 24}};

class TwainFeeder : public TwainE2E, public ::testing::WithParamInterface<std::tuple<Link, ModeCase>> {};

// Three feeder pages of card size at 150 dpi, chosen in the dialog, each strip checked against
// the device's pattern, then the record the application reads.
TEST_P(TwainFeeder, ThreePagesStripByStrip) {
  const auto& [link, c] = GetParam();
  JobSetup setup;
  setup.form = DataForm::kRaw;
  setup.sheets = 3;
  setup.rows_per_block = 32;
  plug(link, setup);
  install("[scan]\nResolution=150\nPaper=Card\nSource=Feeder\n[save]\nFolder=C:\\scans\nName=doc\n");
  open_and_enable();
  step(std::string("select 1011 ") + c.mode);
  step(std::string("select 1003 ") + c.type);
  if (link == Link::kTcp) step("type 1014 " + address_);
  step("check 1006 on");
  step("click 1");
  ASSERT_TRUE(wait_event());
  ASSERT_EQ(g_events, std::vector<TW_UINT16>{MSG_XFERREADY});

  // The record is written before the event, for the application to read at the batch start.
  std::string rec = record();
  ASSERT_EQ(rec.size(), 2132u);
  EXPECT_EQ(wide_at(rec, 0), u"C:\\scans");
  EXPECT_EQ(wide_at(rec, 520), u"doc");
  std::string t(c.type);
  EXPECT_EQ(wide_at(rec, 1040), std::u16string(t.begin(), t.end()));
  auto dword_at = [&](size_t o) { DWORD v; std::memcpy(&v, rec.data() + o, 4); return v; };
  EXPECT_EQ(dword_at(1560), 0u);
  EXPECT_EQ(dword_at(1568), 1u) << "send by mail";
  EXPECT_EQ(dword_at(2100), 0u);
  EXPECT_EQ(dword_at(2108), 0u);

  // Strips of 7 rows and a bit: never a whole number of rows.
  std::vector<Page> pages = take_pages(7);
  ASSERT_TRUE(job_->wait_finished(5000));
  ASSERT_EQ(pages.size(), 3u);
  sim::asp::JobRecord sent = job_->record();
  ASSERT_EQ(sent.sides.size(), 3u);
  for (size_t i = 0; i < pages.size(); ++i) {
    const Page& p = pages[i];
    EXPECT_EQ(TW_INT16{p.info.BitsPerPixel}, c.bits);
    EXPECT_EQ(TW_INT16{p.info.XResolution.Whole}, 150);
    const uint32_t W = static_cast<uint32_t>(p.info.ImageWidth), H = static_cast<uint32_t>(p.info.ImageLength);
    EXPECT_GT(p.strips, 2u);
    const auto& side = sent.sides[i];
    Bytes want = c.bits == 24 ? crop(sim::asp::pattern_page(side.page, side.width, side.height, 3), W, H)
                              : crop(sim::asp::pattern_page(side.page, side.width, side.height, 1), W, H);
    // The driver's own feeder margins at 150 dpi: 1.5 mm left, right and bottom, 2.5 mm top.
    const uint32_t ch = c.bits == 24 ? 3 : 1;
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x)
        if (y < 14 || y >= H - 8 || x < 8 || x >= W - 8) std::fill_n(want.begin() + (size_t{y} * W + x) * ch, ch, BYTE{0xFF});
    if (c.bits == 1) want = line_art(want, W, H);
    const size_t row_bytes = c.bits == 1 ? (W + 7) / 8 : W * (c.bits / 8);
    EXPECT_TRUE(p.rows == want) << "page " << i + 1 << ": " << first_difference(p.rows, want, row_bytes);
  }
  // One file per page: the record names the next page before the end of each transfer.
  if (c.bits == 1) {
    EXPECT_EQ(pages[0].names, std::vector<std::u16string>{u"doc_002"});
    EXPECT_EQ(pages[1].names, std::vector<std::u16string>{u"doc_003"});
  } else {
    EXPECT_EQ(pages[0].names, std::vector<std::u16string>{u"doc"});
  }
  close_all();
  EXPECT_EQ(temp_files(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Modes, TwainFeeder,
                         ::testing::Combine(::testing::Values(Link::kUsb, Link::kTcp), ::testing::ValuesIn(kModes)),
                         [](const auto& i) {
                           return std::string(std::get<0>(i.param) == Link::kUsb ? "Usb_" : "Tcp_") +
                                  std::get<1>(i.param).label;
                         });

class TwainBroken : public TwainE2E, public ::testing::WithParamInterface<Link> {};

// A reset in the middle of a page reaches the device, and the scanner is closed.
TEST_P(TwainBroken, ResetDuringAPageCancelsTheDeviceJob) {
  JobSetup setup;
  setup.form = DataForm::kRaw;
  setup.sheets = 2;
  setup.rows_per_block = 8;
  setup.pace_ms = 20;
  plug(GetParam(), setup);
  install(std::string("[scan]\nResolution=150\nPaper=Card\nSource=Feeder\nMode=Grey\n") +
          (GetParam() == Link::kTcp ? "Address=" + address_ + "\n" : std::string()) +
          "[save]\nFolder=C:\\scans\nName=doc\nType=pdf\n");
  open_and_enable();
  step("click 1");
  ASSERT_TRUE(wait_event());
  std::vector<Page> pages = take_pages(4, 2);
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_TRUE(job_->wait_finished(5000));
  sim::asp::JobRecord sent = job_->record();
  EXPECT_TRUE(sent.cancelled) << "the device was told";
  ASSERT_FALSE(sent.sides.empty());
  EXPECT_FALSE(sent.sides[0].complete);
  EXPECT_NE(debug_output().find("out Velkor_Close"), std::string::npos) << "the scanner was closed";
  close_all();
  EXPECT_EQ(temp_files(), std::set<std::string>{});
}

// The application closes the source in the middle of a page: the job ends and the scanner is closed.
TEST_P(TwainBroken, CloseInTheMiddleOfAPageClosesTheScanner) {
  JobSetup setup;
  setup.form = DataForm::kRaw;
  setup.sheets = 1;
  setup.rows_per_block = 8;
  setup.pace_ms = 20;
  plug(GetParam(), setup);
  install(std::string("[scan]\nResolution=150\nPaper=Card\nSource=Feeder\nMode=Grey\n") +
          (GetParam() == Link::kTcp ? "Address=" + address_ + "\n" : std::string()) + "[save]\nFolder=C:\\scans\n");
  open_and_enable();
  step("click 1");
  ASSERT_TRUE(wait_event());
  TW_IMAGEINFO info{};
  ASSERT_EQ(call(&ds_, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  Bytes buffer(4 * 508);
  TW_IMAGEMEMXFER x{};
  x.Memory = {TWMF_APPOWNS | TWMF_POINTER, static_cast<TW_UINT32>(buffer.size()), buffer.data()};
  ASSERT_EQ(call(&ds_, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_SUCCESS);
  HWND p = parent_;
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &p), TWRC_SUCCESS);
  app_.Id = 0;
  ASSERT_TRUE(job_->wait_finished(5000));
  EXPECT_TRUE(job_->record().cancelled);
  EXPECT_NE(debug_output().find("out Velkor_Close"), std::string::npos);
  EXPECT_EQ(debug_output().find("window(s) behind"), std::string::npos) << "no window left behind";
  EXPECT_EQ(temp_files(), std::set<std::string>{});
}

// No scanner on the port: the first triplet of the group fails with a condition code and the
// dialog says why.
TEST_F(TwainE2E, NoScannerFailsTheTripletAndShowsInTheDialog) {
  install("[scan]\nResolution=150\nPaper=Card\n[save]\nFolder=C:\\scans\n");
  open_and_enable();
  step("click 1");
  ASSERT_TRUE(wait_event());
  TW_IMAGEINFO info{};
  EXPECT_EQ(call(&ds_, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_FAILURE);
  EXPECT_EQ(condition(), TWCC_CHECKDEVICEONLINE);
  WCHAR text[128] = {};
  GetDlgItemTextW(dialog_, 1020, text, 128);
  EXPECT_EQ(std::u16string(text), u"No scanner is connected.");
  TW_PENDINGXFERS pending{};
  EXPECT_EQ(call(&ds_, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS);
  close_all();
}

// The application finds the output folder missing and posts 0xA41 (wParam 10) to the dialog: the
// source says so, stops the job and is back in state 5 without an end of transfer.
TEST_P(TwainBroken, OutputFolderMissingEndsTheJob) {
  JobSetup setup;
  setup.form = DataForm::kRaw;
  setup.sheets = 2;
  setup.rows_per_block = 8;
  setup.pace_ms = 20;
  plug(GetParam(), setup);
  install(std::string("[scan]\nResolution=150\nPaper=Card\nSource=Feeder\nMode=Grey\n") +
          (GetParam() == Link::kTcp ? "Address=" + address_ + "\n" : std::string()) + "[save]\nFolder=C:\\gone\n");
  open_and_enable();
  step("click 1");
  ASSERT_TRUE(wait_event());
  // The first strip of the page, as the application takes it before it looks at the folder.
  TW_IMAGEINFO info{};
  ASSERT_EQ(call(&ds_, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  Bytes buffer(8 * 508);
  TW_IMAGEMEMXFER x{};
  x.Memory = {TWMF_APPOWNS | TWMF_POINTER, static_cast<TW_UINT32>(buffer.size()), buffer.data()};
  ASSERT_EQ(call(&ds_, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_SUCCESS);
  g_events.clear();
  PostMessageW(dialog_, 0xA41, 10, 0);
  wait_event();
  ASSERT_TRUE(job_->wait_finished(5000));
  WCHAR text[128] = {};
  GetDlgItemTextW(dialog_, 1020, text, 128);
  EXPECT_EQ(std::u16string(text), u"The output folder is missing.");
  // State 5 again: Scan announces a new group.
  step("click 1");
  ASSERT_TRUE(wait_event());
  EXPECT_EQ(g_events, std::vector<TW_UINT16>{MSG_XFERREADY});
  TW_PENDINGXFERS pending{};
  EXPECT_EQ(call(&ds_, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS);
  close_all();
}

// A user's run: the answers of twainds.ini are played through the test driver in the host's own
// message loop, which chooses the mode and presses Scan.
TEST_F(TwainE2E, AnswersArePlayedThroughTheTestDriver) {
  JobSetup setup;
  setup.form = DataForm::kRaw;
  setup.sheets = 1;
  plug(Link::kUsb, setup);
  install("[scan]\nResolution=150\nPaper=Card\nSource=Feeder\nMode=Grey\n[save]\nFolder=C:\\scans\nName=doc\n"
          "[answers]\nStep1=select 1011 Colour\nStep2=select 1003 #6\nStep3=click 1\n");
  open_and_enable();
  SetTimer(parent_, 1, 100, nullptr);  // the loop looks at the clock at least this often
  const DWORD until = GetTickCount() + 10000;
  MSG m;
  while (g_events.empty() && GetTickCount() < until && GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  KillTimer(parent_, 1);
  ASSERT_EQ(g_events, std::vector<TW_UINT16>{MSG_XFERREADY});
  EXPECT_EQ(wide_at(record(), 1040), u"PDF(公文)");
  std::vector<Page> pages = take_pages(16);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(TW_INT16{pages[0].info.BitsPerPixel}, 24) << "the answer chose colour";
  close_all();
}

class TwainTwoSided : public TwainE2E, public ::testing::WithParamInterface<Link> {
 protected:
  std::string answers(const std::string& scan = "", const std::string& more = "") {
    return "[scan]\nResolution=150\nPaper=Card\nSource=Flatbed\nMode=Grey\n" + scan +
           (GetParam() == Link::kTcp ? "Address=" + address_ + "\n" : std::string()) +
           "[save]\nFolder=C:\\scans\nName=doc\nType=pdf\n" + more;
  }
};

// Manual two-sided scanning in one transfer group: the three fronts from the feeder, the event
// once they are in, the prompt to turn the stack (answered OK by the test driver inside the end
// of transfer), then the three backs, last sheet first, each page as the device sent it.
TEST_P(TwainTwoSided, FrontsThenTheEventThenTheBacksInOneGroup) {
  JobSetup setup;
  setup.form = DataForm::kRaw;
  setup.sheets = 3;
  setup.rows_per_block = 32;
  auto stack = std::make_shared<TurnedStack>(setup);
  plug(GetParam(), stack);
  install(answers());
  open_and_enable();
  step("checked 1015 = off");
  step("check 1015 on");
  step("click 1");
  ASSERT_TRUE(wait_event());
  ASSERT_EQ(g_events, std::vector<TW_UINT16>{MSG_XFERREADY});
  EXPECT_EQ(record_dword(2092), 1u) << "manual two-sided in the record";
  EXPECT_EQ(record_dword(2104), 1u) << "with the reorder flag";
  EXPECT_FALSE(duplex_event_exists());

  queue("ok\n");
  std::vector<Page> pages = take_pages(16);
  EXPECT_EQ(winp::ui::steps_left(), 0u) << "the prompt took its answer";
  EXPECT_EQ(winp::ui::step_failures(), std::vector<std::string>{});
  ASSERT_EQ(pages.size(), 6u);
  ASSERT_EQ(stack->runs(), 2) << "a second job for the backs";
  ASSERT_TRUE(stack->backs()->wait_finished(5000));
  std::vector<bool> events;
  for (const Page& p : pages) events.push_back(p.duplex_event);
  EXPECT_EQ(events, (std::vector<bool>{false, false, true, true, true, false}))
      << "made after the last front, gone with the group";
  EXPECT_EQ(g_events, std::vector<TW_UINT16>{MSG_XFERREADY}) << "one group";

  const sim::asp::JobRecord fronts = stack->fronts()->record(), backs = stack->backs()->record();
  ASSERT_EQ(fronts.sides.size(), 3u);
  ASSERT_EQ(backs.sides.size(), 3u);
  for (size_t i = 0; i < pages.size(); ++i) {
    const Page& p = pages[i];
    const uint32_t W = static_cast<uint32_t>(p.info.ImageWidth), H = static_cast<uint32_t>(p.info.ImageLength);
    const auto& side = i < 3 ? fronts.sides[i] : backs.sides[i - 3];
    // Fronts are pattern pages 1 to 3; the backs 13, 12 and 11: the turned stack's last sheet first.
    const uint32_t number = i < 3 ? static_cast<uint32_t>(i + 1) : static_cast<uint32_t>(13 - (i - 3));
    if (i < 3) {
      EXPECT_EQ(side.page, number);
    }
    Bytes want = seen(sim::asp::pattern_page(number, side.width, side.height, 1), W, H);
    EXPECT_TRUE(p.rows == want) << "page " << i + 1 << ": " << first_difference(p.rows, want, W);
  }
  EXPECT_EQ(GetWindow(parent_, GW_ENABLEDPOPUP), dialog_) << "the prompt is gone";
  close_all();
  EXPECT_EQ(temp_files(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Links, TwainTwoSided, ::testing::Values(Link::kUsb, Link::kTcp),
                         [](const auto& i) { return std::string(i.param == Link::kUsb ? "Usb" : "Tcp"); });

// A user's run: the answers file's [prompts] Turn answers the prompt. OK scans the backs; Cancel
// ends the group with the fronts alone, a one-sided batch without the event.
class TwainTurnAnswer : public TwainE2E, public ::testing::WithParamInterface<std::tuple<Link, bool>> {};

TEST_P(TwainTurnAnswer, TheAnswersFileTurnsTheStackOrNot) {
  const auto& [link, turn] = GetParam();
  JobSetup setup;
  setup.form = DataForm::kRaw;
  setup.sheets = 2;
  setup.rows_per_block = 32;
  auto stack = std::make_shared<TurnedStack>(setup);
  plug(link, stack);
  install(std::string("[scan]\nResolution=150\nPaper=Card\nMode=Grey\nManualDuplex=1\n") +
          (link == Link::kTcp ? "Address=" + address_ + "\n" : std::string()) +
          "[save]\nFolder=C:\\scans\nName=doc\nType=pdf\n[prompts]\nTurn=" + (turn ? "ok" : "cancel") + "\n");
  open_and_enable();
  step("checked 1015 = on");
  step("click 1");
  ASSERT_TRUE(wait_event());
  std::vector<Page> pages = take_pages(16);
  ASSERT_EQ(pages.size(), turn ? 4u : 2u);
  EXPECT_EQ(stack->runs(), turn ? 2 : 1);
  EXPECT_FALSE(pages[0].duplex_event);
  EXPECT_EQ(pages[1].duplex_event, turn) << "after the fronts when the stack was turned";
  EXPECT_FALSE(duplex_event_exists()) << "gone with the group";
  EXPECT_EQ(winp::ui::step_failures(), std::vector<std::string>{});
  close_all();
  EXPECT_EQ(temp_files(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Answers, TwainTurnAnswer,
                         ::testing::Combine(::testing::Values(Link::kUsb, Link::kTcp), ::testing::Bool()),
                         [](const auto& i) {
                           return std::string(std::get<0>(i.param) == Link::kUsb ? "Usb_" : "Tcp_") +
                                  (std::get<1>(i.param) ? "Ok" : "Cancel");
                         });

// A merge or an ID-card batch: its dialog is open from Scan until the batch's last group, and
// its capability reads 1 meanwhile (the other one 0); between groups the prompt asks whether
// another follows.
struct BatchCase {
  const char* label;
  const char* check;  // the dialog's check box
  TW_UINT16 cap, other;
  const char* prompts;  // the answers file's [prompts]; empty: the test driver answers
  size_t groups;
  const char* type;
};
const BatchCase kBatches[] = {
    {"MergeFromTheAnswers", "1016", 0x8125, 0x8126, "Next1=ok\nNext2=ok\nNext3=cancel\n", 3, "jpg"},
    {"IDCardByTheTestDriver", "1017", 0x8126, 0x8125, "", 2, "pdf"},
};

class TwainBatch : public TwainE2E, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(TwainBatch, DialogOpenMeansMoreGroups) {
  const BatchCase& c = GetParam();
  JobSetup setup;
  setup.form = DataForm::kRaw;
  setup.sheets = 2;
  setup.rows_per_block = 64;
  plug(Link::kUsb, setup);
  install(std::string("[scan]\nResolution=150\nPaper=Card\nSource=Feeder\nMode=Grey\n[save]\nFolder=C:\\scans\n"
                      "Name=doc\nType=") + c.type + "\n[prompts]\n" + c.prompts);
  open_and_enable();
  EXPECT_EQ(get_one(c.cap), 0u) << "no dialog before Scan";
  step(std::string("check ") + c.check + " on");
  step("click 1");
  EXPECT_EQ(record_dword(c.cap == 0x8125 ? 2100 : 2108), 1u);
  for (size_t group = 1; group <= c.groups; ++group) {
    g_events.clear();
    ASSERT_TRUE(wait_event()) << "group " << group;
    ASSERT_EQ(g_events, std::vector<TW_UINT16>{MSG_XFERREADY});
    EXPECT_EQ(get_one(c.cap), 1u) << "the dialog is open during group " << group;
    EXPECT_EQ(get_one(c.other), 0u);
    EXPECT_EQ(GetWindow(parent_, GW_ENABLEDPOPUP), dialog_) << "the output error still reaches the source's dialog";
    // ID card: the prompt after the first side only; a card has two.
    if (!*c.prompts && group == 1) queue("ok\n");
    std::vector<Page> pages = take_pages(32);
    ASSERT_EQ(pages.size(), 2u) << "group " << group;
    ASSERT_TRUE(job_->wait_finished(5000));
    const bool last = group == c.groups;
    EXPECT_EQ(get_one(c.cap), last ? 0u : 1u) << "as the application reads it after group " << group;
    EXPECT_EQ(get_one(c.other), 0u);
    if (std::string(c.type) == "jpg" && !last) {
      // One file per page over the batch: the next group's first page has a name of its own.
      std::string n = "doc_00" + std::to_string(2 * group + 1);
      EXPECT_EQ(record_name(), std::u16string(n.begin(), n.end()));
    }
  }
  EXPECT_EQ(winp::ui::step_failures(), std::vector<std::string>{}) << "no prompt went unanswered";
  g_events.clear();
  wait_event();
  EXPECT_EQ(g_events, std::vector<TW_UINT16>{}) << "no group after the last";
  close_all();
  EXPECT_EQ(temp_files(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Kinds, TwainBatch, ::testing::ValuesIn(kBatches),
                         [](const auto& i) { return std::string(i.param.label); });

INSTANTIATE_TEST_SUITE_P(Links, TwainBroken, ::testing::Values(Link::kUsb, Link::kTcp),
                         [](const auto& i) { return std::string(i.param == Link::kUsb ? "Usb" : "Tcp"); });

}  // namespace
