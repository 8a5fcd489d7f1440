// The K family end to end: the installed driver and its effect library,
// loaded by their Windows names and driven through the exports only, against
// the K simulator on USB port 0.
#include <jpeg_decode.h>
#include <root_test.h>
#include <sim/k/device.h>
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

// The K product ids are built into the driver; the ini names the vendor.
const char kIniText[] = "[TWAIN]\r\nFile Prefix=T7415\r\n[LLD]\r\nvid=4660\r\n";
// The number at the end of the name is the USB port: plug() attaches the simulator to port 0, so
// the two must change together.
const char kName[] = "\\\\.\\Usbscan0";

// A message that comes with an error or with data is stored negated. One comparison of the list
// with the plain notification codes therefore checks all three arguments.
int WINAPI note_down(void* receiver, int message, int err, void* data) {
  auto* notes = static_cast<Notes*>(receiver);
  std::lock_guard<std::mutex> lk(notes->mu);
  notes->list.push_back(err == 0 && data == nullptr ? message : -message);
  return 0;
}

// Widths of the white edges in pixels at the scan's resolution, not in 1/1200 inch.
struct Margins {
  uint32_t left, top, right, bottom;
};
// 1.5 mm at the sides and bottom, 2 mm at the top of the flatbed, 2.5 mm from the feeder.
Margins margins(bool feeder, int dpi = 300) {
  // The cast cuts the fraction off, it does not round: at 300 dpi 1.5 mm is 17.7 and gives 17, 2
  // mm gives 23 and 2.5 mm gives 29. Rounding here would shift the expected edges by a pixel.
  const auto px = [&](double mm) { return uint32_t(dpi * mm / 25.4); };
  return {px(1.5), px(feeder ? 2.5 : 2.0), px(1.5), px(1.5)};
}

// The device's decoded page as the driver should deliver it: turned a quarter
// anticlockwise when asked, cut from (x0, y0) to width x rows, white where the
// image ends, then the white edges (grown by what the image lacks).
Bytes expected_page(Bytes dev, uint32_t dw, uint32_t dh, uint32_t ch, bool turn, uint32_t x0, uint32_t y0,
                    uint32_t width, uint32_t rows, Margins m) {
  // Row i of the turned page is the device's column dw - 1 - i read downwards, so the right-hand
  // column becomes the top row. With dw = 3 and dh = 2 the first row is made of (2, 0) and (2, 1).
  // Width and height are swapped afterwards, as the cut below works in turned coordinates.
  if (turn) {
    Bytes t(dev.size());
    for (uint32_t i = 0; i < dw; ++i)
      for (uint32_t j = 0; j < dh; ++j)
        std::memcpy(&t[(size_t(i) * dh + j) * ch], &dev[(size_t(j) * dw + (dw - 1 - i)) * ch], ch);
    dev.swap(t);
    std::swap(dw, dh);
  }
  // The page starts out white and the copy stops at the image's end, so pixels the image lacks
  // stay 0xFF. A start beyond the image copies nothing.
  Bytes out(size_t{width} * rows * ch, 0xFF);
  for (uint32_t y = 0; y < rows && y0 + y < dh; ++y)
    for (uint32_t x = 0; x < width && x0 + x < dw; ++x)
      std::memcpy(&out[(size_t(y) * width + x) * ch], &dev[(size_t(y0 + y) * dw + x0 + x) * ch], ch);
  // The shortfall is taken from the whole image size, without x0 and y0. An image of 780 rows for
  // a page of 800 at 300 dpi gives a bottom edge of 17 + 20 = 37 rows.
  const uint32_t bottom = m.bottom + (dh < rows ? rows - dh : 0), right = m.right + (dw < width ? width - dw : 0);
  // The tests add to y and x instead of subtracting from rows and width. The values are unsigned,
  // and an edge larger than the page would wrap in a subtraction; as written it whitens the whole
  // page.
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < width; ++x)
      if (y < m.top || y + bottom >= rows || x < m.left || x + right >= width)
        std::fill_n(out.begin() + (size_t{y} * width + x) * ch, ch, BYTE{0xFF});
  return out;
}

// Two lower-case digits a byte without separators, so byte n starts at character 2n. The
// substr(32, 16) calls further down rely on this to pick bytes 16 to 23.
std::string hex(const std::vector<uint8_t>& b) {
  std::string s;
  char buf[4];
  for (uint8_t v : b) {
    std::snprintf(buf, sizeof buf, "%02x", v);
    s += buf;
  }
  return s;
}

using OpenFn = int(WINAPI*)(const char*, ScannerHandle*);
using HandleInt = int(WINAPI*)(ScannerHandle);
using IntInt = int(WINAPI*)(int);

class KScanE2E : public FamilyE2E<sim::k::Device> {
 protected:
  KScanE2E() { read_piece_ = 65536; }

  // Takes extra ini lines for the case at hand. A fatal failure inside install_driver leaves that
  // function and not this one, hence the check before the exports are looked up.
  void install(const std::string& extra = "") {
    install_driver(kIniText, extra);
    if (HasFatalFailure()) return;
    open_k_ = export_of<OpenFn>("Velkor_Open_K");
    abort_ = export_of<HandleInt>("Velkor_AbortScan");
    feeder_ = export_of<HandleInt>("Velkor_IsDocumentInFeeder");
    autofeed_ = export_of<IntInt>("Velkor_SetAutofeed");
    ASSERT_TRUE(open_k_ && abort_ && feeder_ && autofeed_);
  }

  // The loops below run install, plug and open_and_set in this order. The simulator must be
  // attached before the open, since the driver finds it by its port.
  void plug(sim::k::Options o) {
    dev_ = std::make_unique<sim::k::Device>(o);
    std::string err;
    ASSERT_TRUE(dev_->attach_usb(0, root(), &err)) << err;
  }

  // Opens (Velkor_Open_K, or Velkor_Open under the ini key) and sets the window, in 1/1200 inch.
  int open_and_set(int mode, int src, int dpi, int sx, int sy, int ex, int ey, bool by_ini = false) {
    const int opened = by_ini ? api_.Open(kName, &h_) : open_k_(kName, &h_);
    // The ASSERT macros need a function returning void, so this one uses EXPECT and returns -1
    // itself. The callers assert on 0 and stop there.
    EXPECT_EQ(opened, 0) << debug_output();
    if (opened != 0 || !h_) return -1;
    EXPECT_EQ(api_.SetCallBackFun(h_, &note_down, &notes_), 1);
    // The answer is kept and returned at the end. A refused window, such as the one answered by 18
    // in WindowLimitsAndRefusals, therefore still leaves an open handle with its callback set.
    const int rc = api_.SetScanParameter(h_, dpi, dpi, mode, sx, sy, ex, ey, 0, src);
    const int zero[4] = {};
    EXPECT_EQ(api_.SetScanParameterAdj(h_, zero, zero, zero, 10, 128, 0, 0), 0);
    int w = 0, r = 0;
    EXPECT_EQ(api_.GetScanParameter(h_, &w, &r), 0);
    mode_ = mode;
    // Width and rows are what the driver reports, not what the test computes, so that
    // PagesAsTheDeviceSentThem can compare them with its own figures.
    width_ = uint32_t(w);
    rows_ = uint32_t(r);
    return rc;
  }

  // The effect library's threshold on a whole grey page, gamma 1.0 first as the chain runs it.
  Bytes effect_bits(Bytes grey, uint32_t width, uint32_t rows, int threshold) {
    // The library is loaded on the first call and its handle kept in effects_ for later pages.
    if (!effects_) effects_ = LoadLibraryW(kEffects);
    auto gamma = reinterpret_cast<decltype(&ChangeGamma)>(GetProcAddress(effects_, "ChangeGamma"));
    auto thresh = reinterpret_cast<decltype(&ChangeThreshold)>(GetProcAddress(effects_, "ChangeThreshold"));
    EXPECT_TRUE(gamma && thresh);
    // EXPECT_TRUE does not leave the function, and calling a null pointer would end the whole test
    // run. The empty result makes the page comparison fail instead.
    if (!gamma || !thresh) return {};
    const int32_t w = int32_t(width), h = int32_t(rows);
    ImageInfo src{h, w, w, 8, 0, 300};
    // A one-bit row is rounded up to whole bytes: 601 pixels take (601 + 7) / 8 = 76 bytes.
    ImageInfo dst{h, (w + 7) / 8, w, 1, 0, 300};
    EXPECT_EQ(gamma(src, grey.data(), 1.0f), 0);
    // Source and destination are the same buffer. A packed row is no longer than the grey row it
    // comes from, so the result fits, and the resize below drops the grey bytes left behind it.
    EXPECT_EQ(thresh(src, grey.data(), dst, grey.data(), threshold), 0);
    grey.resize(size_t{(width + 7) / 8} * rows);
    // Clears the unused bits of each row's last byte, so that the comparison expects zeros there.
    // At 601 pixels one bit of byte 75 is in use and the mask is 0x80.
    if (width % 8)
      for (uint32_t y = 0; y < rows; ++y) grey[size_t(y) * ((width + 7) / 8) + width / 8] &= BYTE(0xFF << (8 - width % 8));
    return grey;
  }

  // The device's n-th JPEG page decoded.
  Bytes device_page(size_t n, uint32_t* w, uint32_t* h, uint32_t* c) {
    const std::vector<std::vector<uint8_t>> j = dev_->jpegs();
    // The expectation only reports a missing page; the return after it prevents the access beyond
    // the list. The three sizes are then left untouched, which is why the caller sets them to 0
    // first.
    EXPECT_LT(n, j.size());
    if (n >= j.size()) return {};
    asp_test::Decoded d = asp_test::decode_jpeg(j[n]);
    *w = d.width;
    *h = d.height;
    *c = d.channels;
    return d.pixels;
  }

  // Builds a fresh list on each call. The cancel tests poll it while a job is running to see how
  // far the device has got.
  std::vector<int> opcodes() {
    std::vector<int> ops;
    for (const sim::k::Command& c : dev_->commands()) ops.push_back(c.opcode);
    return ops;
  }

  OpenFn open_k_ = nullptr;
  HandleInt abort_ = nullptr, feeder_ = nullptr;
  IntInt autofeed_ = nullptr;
};

// ---- pages as the device sent them ----

struct PageCase {
  // Shown through SCOPED_TRACE, so that a failure inside the loop names its row.
  const char* label;
  int mode;  // 0 line art, 1 grey, 2 colour
  int src;   // 0 flatbed, 1 feeder, 3 two-sided
  uint32_t sheets;
  int sx, sy, ex, ey;  // 1/1200 inch at 300 dpi
  // Type 2 sends a portrait window as a landscape image, which the driver has to turn; the type 0
  // row expects no turn.
  uint8_t type = 2;
  // With -1 the type 2 rows get a landscape page; 1 asks for one whatever the type, as the type 0
  // row does.
  int landscape = -1;
  // Opens through Velkor_Open, with an ini line that names the prefix as a K platform.
  bool by_ini = false;
  uint16_t product = sim::k::kProduct;
};

// The rows differ from the plain grey page in one or two points each. The inset one cuts 100
// pixels at the left and 150 at the top. The line-art one is 2404 / 4 = 601 pixels wide, so its
// rows do not end on a byte. The feeder one asks for a start of 800 / 4 = 200 pixels and must come
// out as if that were 0.
const PageCase kPages[] = {
    {"GreyFlatbed", 1, 0, 1, 0, 0, 2400, 3200},
    {"GreyFlatbedByIniKey", 1, 0, 1, 0, 0, 2400, 3200, 2, -1, true},
    {"ColourFlatbedInset", 2, 0, 1, 400, 600, 2800, 3600},
    {"LineArtFlatbed", 0, 0, 1, 0, 0, 2404, 3200},
    {"GreyFeederStartXIgnored", 1, 1, 2, 800, 400, 3200, 3600},
    {"ColourTwoSided", 2, 3, 2, 0, 0, 2400, 3200},
    {"QuarterTurnOnType2", 1, 1, 1, 0, 0, 2400, 3200, 2, 1},
    {"NoTurnOnType0", 1, 1, 1, 0, 0, 2400, 3200, 0, 1},
    {"Zkt", 1, 0, 1, 0, 0, 2400, 3200, 2, -1, false, sim::k::kProductZkt},
};

// Each row runs a whole job. The pages are compared with the simulator's own JPEGs put through
// expected_page, and then the blocks the device received are compared byte for byte.
TEST_F(KScanE2E, PagesAsTheDeviceSentThem) {
  for (const PageCase& c : kPages) {
    SCOPED_TRACE(c.label);
    sim::k::Options o;
    o.sheets = c.sheets;
    o.scanner_type = c.type;
    o.landscape = c.landscape;
    o.product = c.product;
    o.chunk = 10000;
    install(c.by_ini ? "IsPlatformK(T7415)=TRUE\r\n" : "");
    plug(o);
    ASSERT_EQ(open_and_set(c.mode, c.src, 300, c.sx, c.sy, c.ex, c.ey, c.by_ini), 0);
    // At 300 dpi a pixel is four units of 1/1200 inch, so 2400 x 3200 becomes 600 x 800.
    const uint32_t W = uint32_t(c.ex - c.sx) / 4, H = uint32_t(c.ey - c.sy) / 4;
    ASSERT_EQ(width_, W);
    ASSERT_EQ(rows_, H);
    const bool two = c.src == 3;
    std::vector<Bytes> pages = scan();
    const size_t want_pages = c.sheets * (two ? 2 : 1);
    ASSERT_EQ(pages.size(), want_pages) << debug_output();
    const uint32_t ch = c.mode == 2 ? 3 : 1;
    const bool feeder = c.src != 0;
    // From the feeder the horizontal start is dropped while the vertical one still counts.
    const uint32_t x0 = feeder ? 0 : uint32_t(c.sx) / 4, y0 = uint32_t(c.sy) / 4;
    for (size_t p = 0; p < want_pages; ++p) {
      uint32_t dw = 0, dh = 0, dc = 0;
      Bytes dev = device_page(p, &dw, &dh, &dc);
      ASSERT_EQ(dc, ch);
      // Every window here is portrait: a type-2 scanner sends it landscape and the driver turns it.
      const bool turn = c.type == 2;
      // Checks the simulator rather than the driver: if the image did not arrive landscape, the
      // turn would go untested.
      EXPECT_EQ(dw > dh, c.type == 2 || c.landscape == 1);
      Bytes want = expected_page(dev, dw, dh, ch, turn, x0, y0, W, H, margins(feeder));
      // The white edges are put on before the threshold is applied, so they pass through the
      // effect library together with the image.
      if (c.mode == 0) want = effect_bits(want, W, H, 128);
      EXPECT_TRUE(pages[p] == want) << "page " << p << ": "
                                    << first_difference(pages[p], want, c.mode == 0 ? (W + 7) / 8 : W * ch);
    }
    EXPECT_EQ(close(), 0);
    // The notes are compared after the close, when the job is over. Start and end must alternate
    // page by page, and an entry stored negated by note_down fails the comparison.
    std::vector<int> notes{eScnrNotify_startjob};
    for (size_t p = 0; p < want_pages; ++p) notes.insert(notes.end(), {eScnrNotify_startpage, eScnrNotify_endpage});
    notes.push_back(eScnrNotify_endjob);
    EXPECT_EQ(notes_.take(), notes);
    EXPECT_EQ(temp_files(), std::set<std::string>{});
    EXPECT_EQ(dev_->errors(), std::vector<std::string>{});
    // The blocks as the device recorded them.
    const bool zkt = c.product == sim::k::kProductZkt;
    // Five leading bytes, 25 zero bytes and six more make 36; the Zkt product gets one zero byte
    // on top. The first byte tells the two sides apart and the second counts them. 0x04b0 is 1200.
    const std::string cam0 = "1200000114" + std::string(50, '0') + "04b0000004b0" + (zkt ? "00" : "");
    const std::string cam1 = "1301000114" + std::string(50, '0') + "04b0000004b0" + (zkt ? "00" : "");
    std::vector<std::string> cams;
    for (const auto& b : dev_->data_of(0x21)) cams.push_back(hex(b));
    const std::vector<std::string> want_cams = two ? std::vector<std::string>{cam0, cam1} : std::vector<std::string>{cam0};
    EXPECT_EQ(cams, want_cams);
    const std::vector<std::vector<uint8_t>> wins = dev_->data_of(0x22);
    ASSERT_EQ(wins.size(), two ? 2u : 1u);
    for (size_t i = 0; i < wins.size(); ++i) {
      // The window goes out with its end, raised to at least 2457 in both directions, so 2400 x
      // 3200 is sent as 2457 x 3200. Its start is sent as zero: the driver cuts the start off
      // itself, which is why expected_page is given x0 and y0.
      const uint32_t ww = std::max<uint32_t>(uint32_t(c.ex), 2457), wh = std::max<uint32_t>(uint32_t(c.ey), 2457);
      char head[64];
      // Twenty-four bytes: the window's number, 01, the side, the colour mode, 300 (0x012c) twice,
      // a zero start and the size. Line art is asked for as grey, since the driver makes the
      // one-bit page itself.
      std::snprintf(head, sizeof head, "%02zx01%02x%02x012c012c0000000000000000%08x%08x", i, i ? 0x13 : 0x12,
                    c.mode == 2 ? 2 : 1, ww, wh);
      // The remaining 63 bytes, which bring the block to 87. The value 0x0036ee80, 3600000, lands
      // at byte 69 and the closing ff at byte 86.
      const std::string tail = "02" "00" "64" "00000000" "6464646464" "02" "00" "02" "ff" "01" "64" +
                               std::string(42, '0') + "01" "00" "03" "000000" "0036ee80" "00" "64" "01" "00" "02"
                               "00" "64" "00" "64" "64" "000000" "ff";
      EXPECT_EQ(hex(wins[i]), std::string(head) + tail) << "window " << i;
    }
    const std::vector<std::vector<uint8_t>> order = dev_->data_of(0x23);
    ASSERT_EQ(order.size(), 1u);
    // The window numbers in scanning order, with unused places filled by ff.
    EXPECT_EQ(hex(order[0]), two ? "0001ffff" : "00ffffff");
    const std::vector<std::vector<uint8_t>> cfg = dev_->data_of(0x20);
    ASSERT_EQ(cfg.size(), 1u);
    // The driver sends the device's own configuration back with certain bytes replaced. Starting
    // from the simulator's copy also proves that the other bytes came back unchanged.
    std::vector<uint8_t> want_cfg = sim::k::Device::configuration();
    // Bytes 534 and 535 form one big-endian number: 0x41A0 is 16800 for the feeder, 0x4FB0 is
    // 20400 for the flatbed. Bytes 104 and 755 differ by source as well.
    const std::pair<int, uint8_t> repl[] = {{0, 1},     {1, 0},   {2, 1},   {3, 0},   {4, 2},    {5, 0},  {6, 2},
                                            {7, 0},     {85, 0},  {86, 0},  {87, 0},  {88, 0},   {89, 9}, {90, 0x60},
                                            {91, 0},    {92, 0},  {93, 2},  {94, 2},  {101, 1},  {532, 0}, {533, 0},
                                            {534, feeder ? 0x41 : 0x4F}, {535, feeder ? 0xA0 : 0xB0},
                                            {104, feeder ? 0 : 5}, {755, feeder ? 0 : 1}, {756, 0}};
    for (auto [at, v] : repl) want_cfg[size_t(at)] = v;
    EXPECT_EQ(hex(cfg[0]), hex(want_cfg));
    const std::vector<std::string> tasks = dev_->tasks();
    ASSERT_EQ(tasks.size(), 4u) << "lock, unlock, lock, unlock";
    // Both unlocks must carry the id the device gave out with its lock.
    EXPECT_EQ(dev_->unlock_ids(), (std::vector<std::string>{"LOCK-00000000042", "LOCK-00000000042"}));
    next_case();
  }
}

TEST_F(KScanE2E, WindowLimitsAndRefusals) {
  install();
  plug({});
  // Too large for 600 dpi colour; accepted at 300 dpi and in grey.
  EXPECT_EQ(open_and_set(2, 1, 600, 0, 0, 10207, 12000), 18);
  // The same handle goes on being used after the refusal, so a refused window must not spoil it.
  EXPECT_EQ(api_.SetScanParameter(h_, 300, 300, 2, 0, 0, 10207, 12000, 0, 1), 0);
  EXPECT_EQ(api_.SetScanParameter(h_, 600, 600, 1, 0, 0, 10207, 12000, 0, 1), 0);
  EXPECT_EQ(api_.SetScanParameter(h_, 2400, 2400, 1, 0, 0, 1200, 1200, 0, 1), 18);
  // 12000 units at 75 dpi are 750 pixels each way. This call goes round open_and_set, so the
  // fixture's mode and size are set by hand below.
  EXPECT_EQ(api_.SetScanParameter(h_, 75, 75, 1, 0, 0, 12000, 12000, 0, 1), 0);
  mode_ = 1;
  width_ = 750;
  rows_ = 750;
  std::vector<Bytes> pages = scan();
  EXPECT_EQ(pages.size(), 1u);
  ASSERT_EQ(dev_->data_of(0x22).size(), 1u);
  // Characters 32 to 47 are the window's width and height. A width of 12000 is over the limit, and
  // then both sides are replaced, although the height alone would have passed.
  EXPECT_EQ(hex(dev_->data_of(0x22)[0]).substr(32, 16), "000026c0000036d0") << "9920 x 14032";
  close();
  next_case();
  install();
  plug({});
  ASSERT_EQ(open_and_set(1, 1, 300, 0, 0, 2000, 3000), 0);
  scan();
  ASSERT_EQ(dev_->data_of(0x22).size(), 1u);
  // The width of 2000 is raised to the minimum of 2457, while 3000 is above it and stays.
  EXPECT_EQ(hex(dev_->data_of(0x22)[0]).substr(32, 16), "0000099900000bb8") << "2457 x 3000";
}

// ---- how jobs end ----

struct EndCase {
  const char* label;
  // A plain function pointer, so the lambdas in the table cannot capture anything; they work on
  // the options they are handed.
  void (*setup)(sim::k::Options&);
  int src;
  int status;   // what the reading ends with (0: every page came)
  size_t pages;
  int close;    // Velkor_Close's answer
};

// In these rows the close gives the same answer as the reading. A waking device is asked again
// when its count is 0 but ends the job when it is 5.
const EndCase kEnds[] = {
    {"EmptyFeeder", [](sim::k::Options& o) { o.paper = false; }, 1, 7, 0, 7},
    {"Jam", [](sim::k::Options& o) { o.status = 3; }, 1, 6, 0, 6},
    {"CoverOpen", [](sim::k::Options& o) { o.status = 7; }, 1, 8, 0, 8},
    {"CriticalError", [](sim::k::Options& o) { o.status = 6; }, 1, 19, 0, 19},
    {"CleaningNeeded", [](sim::k::Options& o) { o.status = 11; }, 1, 4, 0, 4},
    {"MultiFeedHasNoStatus", [](sim::k::Options& o) { o.status = 4; }, 1, 14, 0, 14},
    {"Busy", [](sim::k::Options& o) { o.busy = 1; }, 1, 3, 0, 3},
    {"WakingCountZeroLocksAgain", [](sim::k::Options& o) { o.waking = 1; }, 1, 0, 1, 0},
    {"WakingWithACountEnds", [](sim::k::Options& o) { o.waking = 1, o.waking_count = 5; }, 1, 14, 0, 14},
    {"FlatbedOnType0", [](sim::k::Options& o) { o.scanner_type = 0; }, 0, 16, 0, 16},
    {"ChunkSizeZero", [](sim::k::Options& o) { o.chunk = 0; }, 1, 4, 0, 4},
    {"ImageSizeBeyondAnyPage", [](sim::k::Options& o) { o.image_size = 0x7FFFFFFF; }, 1, 4, 0, 4},
    {"PieceInManyTransfers", [](sim::k::Options& o) { o.split = 777; }, 1, 0, 1, 0},
    {"HeaderCutShort", [](sim::k::Options& o) { o.short_reply = 0x31; }, 1, 4, 0, 4},
    {"ConfigurationCutShort", [](sim::k::Options& o) { o.short_reply = 0x20; }, 1, 4, 0, 4},
    {"InquiryAnsweredByAStatusBlock", [](sim::k::Options& o) { o.status_for_data = 0x10; }, 0, 16, 0, 16},
    {"LockIdWithMarkup", [](sim::k::Options& o) { o.lock_id = "a<b/>c"; }, 1, 4, 0, 4},
    {"StallPastThePipeTimeOut", [](sim::k::Options& o) { o.stall_piece = 1, o.stall_ms = 1500; }, 1, 4, 0, 4},
    {"UnplugMidPage", [](sim::k::Options& o) { o.unplug_piece = 1; }, 1, 4, 0, 4},
    {"ZeroImageSizesThenAPage", [](sim::k::Options& o) { o.zero_size = 30; }, 1, 0, 1, 0},
};

TEST_F(KScanE2E, JobsEndAsTheDeviceEndsThem) {
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.label);
    sim::k::Options o;
    // Set before the row's setup runs, so that ChunkSizeZero can replace it.
    o.chunk = 4000;
    c.setup(o);
    install();
    plug(o);
    ASSERT_EQ(open_and_set(1, c.src, 300, 0, 0, 2400, 3200), 0);
    int end = 0;
    std::vector<Bytes> pages = scan(&end);
    EXPECT_EQ(pages.size(), c.pages) << debug_output();
    EXPECT_EQ(end, c.status);
    EXPECT_EQ(close(), c.close);
    // The labels also select the extra checks below. Renaming a row without changing the
    // comparison would silently drop its check.
    const std::string label = c.label;
    const std::vector<std::string> tasks = dev_->tasks();
    if (label == "Busy") {
      ASSERT_FALSE(tasks.empty());
      EXPECT_NE(tasks.back().find("resourceunlock"), std::string::npos) << "the busy scanner is unlocked";
    }
    if (label == "WakingCountZeroLocksAgain") {
      EXPECT_EQ(tasks.size(), 5u) << "lock, unlock, lock (waking), lock, unlock";
    }
    if (label == "LockIdWithMarkup") {
      // The first lock's reply is refused because of its id, so the job sends nothing after that
      // one message.
      EXPECT_EQ(tasks.size(), 1u) << "no unlock carries the id";
      EXPECT_TRUE(dev_->errors().empty());
    }
    const std::vector<int> ops = opcodes();
    if (label == "ImageSizeBeyondAnyPage") {
      // The size in the header has to be refused before the first request for image data, 0x32,
      // goes out.
      EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x32), 0) << "no piece of a page beyond the window is asked for";
    }
    if (label == "Jam" || label == "CoverOpen" || label == "ChunkSizeZero" || label == "EmptyFeeder") {
      ASSERT_FALSE(ops.empty());
      EXPECT_EQ(ops.back(), 0x34) << "the scan end is sent";
      EXPECT_NE(tasks.back().find("resourceunlock"), std::string::npos);
    }
    EXPECT_EQ(temp_files(), std::set<std::string>{});
    next_case();
  }
}

TEST_F(KScanE2E, AutofeedTurnsAnEmptyFeederIntoAFlatbedJob) {
  sim::k::Options o;
  o.paper = false;
  install();
  plug(o);
  // The setting takes no handle and is made before the open; it is put back to 0 at the end of the
  // test.
  ASSERT_EQ(autofeed_(1), 0);
  ASSERT_EQ(open_and_set(1, 1, 300, 0, 0, 2400, 3200), 0);
  std::vector<Bytes> pages = scan();
  EXPECT_EQ(pages.size(), 1u);
  const std::vector<std::vector<uint8_t>> cfg = dev_->data_of(0x20);
  // Byte 104 shows the source: 0 in the first configuration for the feeder, 5 in the second for
  // the flatbed.
  ASSERT_EQ(cfg.size(), 2u) << "configured again for the flatbed";
  EXPECT_EQ(cfg[0][104], 0);
  EXPECT_EQ(cfg[1][104], 5);
  const std::vector<int> ops = opcodes();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x10), 2) << "the inquiry again";
  autofeed_(0);
}

TEST_F(KScanE2E, NoImageWaitsRunOutAndTheReaderGivesUpAfterAMinute) {
  // Not faster: the pipes' 10-second time-out shrinks with the clock, and a loaded machine must still answer within it.
  sim::k::Options o;
  // Far more than the 2500 repeats the job allows, so it is the driver's own bound that ends the
  // wait.
  o.no_image = 100000;
  install();
  plug(o);
  ASSERT_EQ(open_and_set(1, 1, 300, 0, 0, 2400, 3200), 0);
  ASSERT_EQ(api_.StartScan(h_), 0);
  Bytes page;
  const ULONGLONG before = GetTickCount64();
  EXPECT_EQ(read(page_bytes(), page), Velkor_OverTime);
  const ULONGLONG waited = GetTickCount64() - before;
  // 301 polls of 200 ms come to 60.2 seconds; the lower limit leaves a little over a second for
  // the clock.
  EXPECT_GE(waited, 59000u);
  // 301 polls of 200 ms, and what each poll itself takes on a busy machine.
  EXPECT_LE(waited, 90000u);
  // The job itself asks 2500 times, then ends the scan and unlocks.
  EXPECT_EQ(close(), Velkor_OverTime);
  const std::vector<int> ops = opcodes();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x31), 2501);
  EXPECT_EQ(ops.back(), 0x34);
  EXPECT_NE(dev_->tasks().back().find("resourceunlock"), std::string::npos);
}

TEST_F(KScanE2E, CancelMidPageStopsTheDeviceAndCloseReturns) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "AbortScan" : "CancelScan");
    sim::k::Options o;
    o.sheets = 3;
    o.chunk = 512;
    install();
    plug(o);
    ASSERT_EQ(open_and_set(2, 1, 300, 0, 0, 2400, 3200), 0);
    ASSERT_EQ(api_.StartScan(h_), 0);
    // Waits until three pieces have been asked for, so that the cancel falls inside a page. Small
    // pieces of 512 bytes and three sheets leave the device plenty still to send.
    for (int i = 0; i < 2000; ++i) {
      const std::vector<int> ops = opcodes();
      if (std::count(ops.begin(), ops.end(), 0x32) >= 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The job's pipes are its own: the feeder query answers from the job.
    EXPECT_EQ(feeder_(h_), 1);
    // Lock, unlock and lock belong to the running job. A query that took its own lock would raise
    // the count.
    EXPECT_EQ(dev_->tasks().size(), 3u) << "no lock from the caller's thread";
    EXPECT_EQ(abort ? abort_(h_) : api_.CancelScan(h_), 0);
    Bytes page;
    EXPECT_EQ(read(page_bytes(), page), Velkor_STATUS_CANCELLED);
    EXPECT_EQ(close(), Velkor_STATUS_CANCELLED);
    EXPECT_EQ(dev_->stops(), 1) << "Msg_ScanRequestStop_K";
    EXPECT_NE(dev_->tasks().back().find("resourceunlock"), std::string::npos);
    EXPECT_LT(dev_->jpegs().size(), 3u);
    EXPECT_EQ(temp_files(), std::set<std::string>{});
    next_case();
  }
}

TEST_F(KScanE2E, CancelEndsTheEndlessEmptyHeaders) {
  // Headers with ImageSize 0 are asked again at once; a cancel ends them at
  // the next round, even when the device carries on after the stop.
  sim::k::Options o;
  o.zero_size = 100000000;
  o.ignore_stop = true;
  install();
  plug(o);
  ASSERT_EQ(open_and_set(1, 1, 300, 0, 0, 2400, 3200), 0);
  ASSERT_EQ(api_.StartScan(h_), 0);
  // Lets the job get well into its repeated header requests before the cancel is sent.
  for (int i = 0; i < 5000; ++i) {
    const std::vector<int> ops = opcodes();
    if (std::count(ops.begin(), ops.end(), 0x31) >= 50) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(api_.CancelScan(h_), 0);
  Bytes page;
  EXPECT_EQ(read(page_bytes(), page), Velkor_STATUS_CANCELLED);
  EXPECT_EQ(close(), Velkor_STATUS_CANCELLED);
  // The device ignores the stop but still counts it, so the driver must have sent it exactly once.
  EXPECT_EQ(dev_->stops(), 1);
  const std::vector<int> ops = opcodes();
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back(), 0x34);
  EXPECT_LT(std::count(ops.begin(), ops.end(), 0x31), 2500) << "ended by the cancel, not by the bound";
}

TEST_F(KScanE2E, FeederQueryWhileNoJobRuns) {
  install();
  plug({});
  ASSERT_EQ(open_and_set(1, 1, 300, 0, 0, 2400, 3200), 0);
  EXPECT_EQ(feeder_(h_), 1);
  // The paper is taken out of the attached device, so the second query must ask again instead of
  // repeating its first answer.
  dev_->options().paper = false;
  EXPECT_EQ(feeder_(h_), 0);
  EXPECT_EQ(dev_->tasks().size(), 8u) << "lock, unlock, lock, unlock, twice";
  // An empty feeder is an answer to the query and leaves no error behind.
  EXPECT_EQ(api_.GetLastError(h_), 0);
}

// ---- scandoc over simdevices ----

TEST_F(KScanE2E, ScandocScansTwoSidedFromTheFeederIntoPdfAndTiff) {
  install();
  {
    std::string to = host(u"C:\\Program Files\\corvane\\T7415\\PushScan\\T7415Brisol.dll");
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(BRISOL_BUILT, to, fs::copy_options::overwrite_existing);
  }
  const std::string sim = root() + "/k.sim";
  // Two sheets scanned on both sides give the four pages counted in each output file.
  write_file(sim, "k usb 0\n  sheets 2\n  chunk 65536\n");
  SimDevices devices(root(), sim);
  ASSERT_TRUE(devices.ready()) << devices.log();
  const std::string out = root() + "/out";
  fs::create_directories(out);
  const std::string env = "WINROOT='" + root() + "' ";
  // 101.6 mm is 4 inches and 127 mm is 5, so 150 dpi gives 600 x 750 pixels, the size searched for
  // in both listings.
  const std::string common = " --family k --device usb:0 --source adf --duplex --resolution 150 -x 101.6 -y 127 ";
  // The command's output is what comes back, so the shell appends the exit status to it as text.
  std::string said = run_command(env + "'" + SCANDOC + "'" + common + "--mode color -o '" + out + "/k.pdf' 2>&1; echo rc=$?");
  ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
  const std::string list = run_command("pdfimages -list '" + out + "/k.pdf'");
  size_t images = 0;
  // Moving one character past a match keeps the next search from finding the same entry again.
  for (size_t at = 0; (at = list.find(" 600   750  rgb", at)) != std::string::npos; ++at) ++images;
  EXPECT_EQ(images, 4u) << list;
  said = run_command(env + "'" + SCANDOC + "'" + common + "--mode gray -o '" + out + "/k.tif' 2>&1; echo rc=$?");
  ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
  const std::string info = run_command("tiffinfo '" + out + "/k.tif' 2>&1");
  size_t dirs = 0;
  // tiffinfo prints this line for each directory, and a page is one directory.
  for (size_t at = 0; (at = info.find("Image Width: 600 Image Length: 750", at)) != std::string::npos; ++at) ++dirs;
  EXPECT_EQ(dirs, 4u) << info;
}

}  // namespace
