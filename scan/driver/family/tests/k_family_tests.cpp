// The K family's object in process: its blocks and tables byte for byte, the
// text rules of the lock replies, the reply reader over scripted pipes whose
// transfers are cut as a device cuts them, and whole jobs over those pipes,
// with the faults of a device that sends too little, too much or nothing.
#include <ctscanner_k.h>
#include <gtest/gtest.h>
#include <root_test.h>
#include <sim/image.h>
#include <sim/k/xml.h>
#include <velkor/base/values.h>
#include <win/kernel.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using velkor::CTScanner_K;
using velkor::KChannel;
using Bytes = std::vector<uint8_t>;

// Per channel a queue of transfers: a read takes (the rest of) the first; an
// empty queue is a time-out. Writes are recorded per channel.
class ScriptPipes : public velkor::KPipes {
 public:
  // Index 0 is the lock channel and index 1 the command channel, the order in which KChannel
  // converts to int.
  std::deque<Bytes> in[2];
  std::vector<Bytes> out[2];
  bool empty_transfers = false;  // once the script is out, every read takes an empty transfer
  DWORD Read(KChannel ch, void* buffer, DWORD length, DWORD* got) override {
    *got = 0;
    std::deque<Bytes>& q = in[int(ch)];
    // With the flag set, the read succeeds with 0 bytes instead of timing out. A reader that waits
    // only for an error would then loop without end.
    if (q.empty()) return empty_transfers ? 0 : ERROR_OPERATION_ABORTED;
    Bytes& t = q.front();
    // One read takes from one transfer at most. Asking for 1000 bytes when 333 are at the front
    // returns 333, and the caller must read again; asking for less leaves the rest for the next
    // read.
    const size_t n = std::min<size_t>(length, t.size());
    std::memcpy(buffer, t.data(), n);
    t.erase(t.begin(), t.begin() + static_cast<long>(n));
    if (t.empty()) q.pop_front();
    *got = static_cast<DWORD>(n);
    return 0;
  }
  DWORD Write(KChannel ch, const void* buffer, DWORD length, DWORD* put) override {
    const auto* p = static_cast<const uint8_t*>(buffer);
    // One entry for each Write call, so a block written in two calls would show up as two entries
    // and opcodes() would miss it.
    out[int(ch)].emplace_back(p, p + length);
    *put = length;
    return 0;
  }
  // Nothing waits here: an empty queue answers at once, whatever time-out the driver sets.
  void SetTimeout(int) override {}
};

// Highest byte first, so 4096 is stored as 00 00 10 00.
void be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
// The device's 12-byte status block: a four-byte signature, four zero bytes, and the status in
// byte 8.
Bytes status(uint8_t s) { return {0x00, 0x53, 0x54, 0x53, 0, 0, 0, 0, s, 0, 0, 0}; }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The id matters to the tests: AJobRunsItsMessagesInOrderAndPoolsThePage looks for ID-17 in the
// unlock messages.
Bytes lock_ok(const std::string& id = "ID-17") {
  return text("<task><status>success</status><lockid>" + id + "</lockid></task>");
}

// An image header of 213 bytes with the size of the JPEG data at byte 4 and the width and height,
// in 1/1200 inch, at bytes 21 and 25. These last two are not aligned, so they are written byte by
// byte.
Bytes header(uint32_t size, uint32_t w1200, uint32_t h1200) {
  Bytes h(213, 0);
  be32(&h[4], size);
  be32(&h[21], w1200);
  be32(&h[25], h1200);
  return h;
}

// Keeps the pixels next to their JPEG, so that a page from the driver can be compared with what
// was drawn.
struct Page {
  sim::PageImage image;
  Bytes jpeg;
};
Page make_page(uint32_t w, uint32_t h, uint32_t ch) {
  Page p;
  p.image = sim::pattern_page(1, w, h, ch);
  p.jpeg = sim::encode_jpeg(p.image, 95, 300);
  return p;
}

class KFamily : public winp::testing::RootTest {
 protected:
  // Also called by hand between the cases of a table, after TearDown, to give each case a new
  // scanner and empty pipes.
  void SetUp() override {
    RootTest::SetUp();
    speed_up_clock(200);
    // These globals outlive the scanner, so they are reset both here and in TearDown; otherwise
    // one test's setting would reach the next.
    velkor::g_bZKT = false;
    velkor::g_nAutofeed = 0;
    scanner_ = std::make_unique<CTScanner_K>(u"C:\\nowhere\\none.dll");
    auto p = std::make_unique<ScriptPipes>();
    // The scanner takes ownership of the pipes. This pointer serves for scripting and inspecting
    // them and is valid only as long as scanner_ lives.
    pipes_ = p.get();
    scanner_->use_pipes_for_test(std::move(p));
  }
  void TearDown() override {
    // The scanner goes first, while the test root it was made in still exists. Its pipes go with
    // it, so pipes_ must not be used until the next SetUp.
    scanner_.reset();
    velkor::g_bZKT = false;
    velkor::g_nAutofeed = 0;
    RootTest::TearDown();
  }
  std::deque<Bytes>& lock() { return pipes_->in[0]; }
  std::deque<Bytes>& cmd() { return pipes_->in[1]; }

  // The replies of a job up to its first header request: lock, unlock, lock,
  // version, inquiry (type), configuration, paper, cameras, windows, order, begin.
  void script_to_begin(uint8_t type = 2, uint32_t chunk = 4096, bool two_sided = false, uint8_t paper = 1) {
    // The first lock is released at once and a second one taken for the job, so the lock channel
    // needs three replies before any image data flows.
    lock().push_back(lock_ok());
    lock().push_back(text("<status>success</status>"));
    lock().push_back(lock_ok());
    cmd().push_back({1, 0});
    cmd().push_back(status(0));
    // The scanner type sits at byte 220 of the 236-byte inquiry.
    Bytes inq(236, 0);
    inq[220] = type;
    cmd().push_back(inq);
    cmd().push_back(status(0));
    Bytes cfg(757);
    // Neighbouring bytes differ, so a configuration read at the wrong offset does not look like
    // the right one.
    for (size_t i = 0; i < cfg.size(); ++i) cfg[i] = uint8_t(i);
    cmd().push_back(cfg);
    cmd().push_back(status(0));
    cmd().push_back(status(0));  // set configuration
    // Data and status arrive here in one transfer, while the version, inquiry and configuration
    // replies have them apart. The reader has to cope with both.
    cmd().push_back(cat({paper}, status(0)));
    // One camera reply and one window reply for each side: two, or four when both sides are
    // scanned.
    for (int i = 0; i < (two_sided ? 4 : 2); ++i) cmd().push_back(status(0));  // cameras and windows
    cmd().push_back(status(0));  // order
    // The piece size is the first big-endian number of the eight data bytes. The driver asks for
    // the image in pieces of this size.
    Bytes begin(8, 0);
    be32(&begin[0], chunk);
    cmd().push_back(cat(begin, status(0)));
  }
  // One page: its header and its pieces, each with its status block.
  void script_page(const Bytes& jpeg, uint32_t w, uint32_t h, uint32_t chunk = 4096, size_t split = 0) {
    // The header counts in 1/1200 inch, so 120 pixels at 300 dpi are given as 480.
    cmd().push_back(header(uint32_t(jpeg.size()), w * 4, h * 4));
    cmd().push_back(status(0));
    for (size_t at = 0; at < jpeg.size(); at += chunk) {
      Bytes piece(jpeg.begin() + long(at), jpeg.begin() + long(std::min(jpeg.size(), at + chunk)));
      if (split) {
        // Cuts a piece into transfers without adding a status block between them: 1000 bytes split
        // by 333 arrive as 333, 333, 333 and 1.
        for (size_t s = 0; s < piece.size(); s += split)
          cmd().push_back(Bytes(piece.begin() + long(s), piece.begin() + long(std::min(piece.size(), s + split))));
      } else {
        cmd().push_back(piece);
      }
      // Each piece is closed by its own status block, however many transfers it took.
      cmd().push_back(status(0));
    }
  }
  void script_end() {
    // A status block where a header is expected ends the output. The twelve zero bytes and the
    // status after it answer the scan end, and the text answers the unlock.
    cmd().push_back(status(2));  // end of output in place of a header
    cmd().push_back(Bytes(12, 0));
    cmd().push_back(status(0));
    lock().push_back(text("<status>success</status>"));
  }
  // The opcodes of the command blocks written, in order.
  std::vector<int> opcodes() {
    std::vector<int> ops;
    // Camera, window, order and configuration data go out on the same channel. The length of 20
    // and the CMD tag pick out the command blocks, whose opcode is byte 13.
    for (const Bytes& b : pipes_->out[1])
      if (b.size() == 20 && std::memcmp(b.data(), "CMD", 4) == 0) ops.push_back(b[13]);
    return ops;
  }
  std::vector<std::string> tasks() {
    std::vector<std::string> t;
    for (const Bytes& b : pipes_->out[0]) t.emplace_back(b.begin(), b.end());
    return t;
  }
  // The page the pool holds, read as the caller reads it.
  Bytes pooled(size_t bytes) {
    // Reads the page in one call and shrinks the result to what arrived, so a short page shows in
    // its size.
    Bytes out(bytes);
    int got = 0;
    EXPECT_EQ(scanner_->ReadScanData(out.data(), int(bytes), &got), 0) << debug_output();
    out.resize(size_t(got));
    return out;
  }

  std::unique_ptr<CTScanner_K> scanner_;
  ScriptPipes* pipes_ = nullptr;
};

// ---- blocks and tables ----

TEST(KMessages, CommandBlocksAreBigEndianWithTheirTagsAndFlags) {
  // The rows fix the 20-byte layout: tag, message number, data length, flag, opcode, two parameter
  // bytes and zeros. The Zkt device changes lengths: its inquiry is 257 bytes instead of 236 and
  // its camera block 37.
  struct Case {
    int msg;
    uint32_t value;
    bool zkt;
    const char* hex;  // 20 bytes
  };
  const Case cases[] = {
      {2, 0, false, "434d4400 00000001 00000002 80 01 00 0e 00000000"},
      {4, 0, false, "434d4400 00000004 000000ec 80 10 00 00 00000000"},
      {4, 0, true, "434d4400 00000004 00000101 80 10 00 00 00000000"},
      {15, 0, false, "434d4400 0000000f 000002f5 00 20 00 00 00000000"},
      {16, 0, true, "434d4400 00000010 00000025 00 21 00 00 00000000"},
      {19, 0, false, "434d4400 00000013 00000008 80 30 00 40 00000000"},
      {21, 0, false, "434d4400 00000015 00000000 00 33 00 00 00000000"},
      {255, 0x12345, false, "434d4400 000000ff 00012345 80 32 00 00 00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    const velkor::CmdBlock_K b = velkor::k_cmd_block(c.msg, c.value, c.zkt);
    std::string hex;
    for (size_t i = 0; i < 20; ++i) {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", reinterpret_cast<const uint8_t*>(&b)[i]);
      hex += buf;
    }
    std::string want = c.hex;
    // The blanks in the table are there for reading only and are removed before the comparison.
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    EXPECT_EQ(hex, want);
  }
}

TEST(KMessages, StatusBlocksByDeviceStatusAndSignature) {
  struct Case {
    uint8_t sig[4];
    uint8_t status;
    int result;
  };
  // The status is looked at only behind the right signature. Status 5 gives 28 there, but with the
  // signature shifted by one byte the block gives 2, the same as status 0. Statuses without a
  // result of their own, such as 5, end up as 28.
  const Case cases[] = {
      {{0, 0x53, 0x54, 0x53}, 0, 2},   {{0, 0x53, 0x54, 0x53}, 1, 23}, {{0, 0x53, 0x54, 0x53}, 2, 24},
      {{0, 0x53, 0x54, 0x53}, 3, 8},   {{0, 0x53, 0x54, 0x53}, 4, 25}, {{0, 0x53, 0x54, 0x53}, 6, 26},
      {{0, 0x53, 0x54, 0x53}, 7, 9},   {{0, 0x53, 0x54, 0x53}, 11, 27}, {{0, 0x53, 0x54, 0x53}, 5, 28},
      {{0x53, 0x54, 0x53, 0}, 5, 2},   {{0, 0, 0, 0}, 9, 2},
  };
  for (const Case& c : cases) {
    uint8_t b[12] = {c.sig[0], c.sig[1], c.sig[2], c.sig[3], 0, 0, 0, 0, c.status, 0, 0, 0};
    EXPECT_EQ(velkor::k_status_result(b), c.result) << int(c.status);
  }
}

TEST(KMessages, TaskMessagesByteForByte) {
  const std::string lock = velkor::k_lock_message();
  EXPECT_EQ(lock.size(), 130u);
  EXPECT_EQ(lock,
            "<task bytes='00000000000000000130' id='00000000000000000001' reply='00000000000000000000'>\n"
            "\t<resourcelock></resourcelock>\n</task>\n");
  // An id of 17 characters brings the message to 170 bytes.
  EXPECT_EQ(velkor::k_unlock_message("ABCDEFGHIJKLMNOPQ").size(), 170u);
  // Both read as the device reads them: a task with its three attributes.
  for (const std::string& m : {lock, velkor::k_unlock_message("L-9")}) {
    // Parsed with the simulator's own XML reader, which shows that the device side accepts the
    // messages as well.
    std::string why;
    auto doc = sim::xml::parse(m, &why);
    ASSERT_TRUE(doc) << why;
    EXPECT_EQ(doc->name, "task");
    EXPECT_EQ(doc->attributes.size(), 3u);
    EXPECT_EQ(doc->attributes.at("id"), "00000000000000000001");
  }
  auto unlock = sim::xml::parse(velkor::k_unlock_message("L-9"));
  // The children are checked before they are followed, since a missing one would be a null pointer
  // in the next line.
  ASSERT_TRUE(unlock && unlock->child("resourceunlock") && unlock->child("resourceunlock")->child("lockid"));
  EXPECT_EQ(unlock->child("resourceunlock")->child("lockid")->text, "L-9");
  // The bytes attribute reads 170 for an empty id as well as for one of 26 characters.
  for (const char* id : {"", "1", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}) {
    const std::string m = velkor::k_unlock_message(id);
    EXPECT_EQ(m.substr(0, 34), "<task bytes='00000000000000000170'") << id;
    EXPECT_NE(m.find(std::string("<lockid>") + id + "</lockid></resourceunlock>\n</task>\n"), std::string::npos);
  }
}

TEST(KMessages, LockRepliesByTheirText) {
  struct Case {
    const char* label;
    std::string reply;
    int result;
    // A null pointer stands for the id of 64 x characters, which the comparison below builds
    // itself.
    const char* id;
    bool sleep;
  };
  // The results: 2 is a lock, 21 busy, 20 waking with count 0, 22 waking with another count, and
  // 16 a reply that cannot be used. A refused reply must leave the id empty. The sleep flag is set
  // only for count 0. An id ends at the first closing tag, and 64 characters is the longest
  // accepted.
  const Case cases[] = {
      {"success", "<status>success</status><lockid>L-1</lockid>", 2, "L-1", false},
      {"first closing tag", "<status>success</status><lockid>A</lockid>B</lockid>", 2, "A", false},
      {"no lock id", "<status>success</status>", 16, "", false},
      {"lock id not closed", "<status>success</status><lockid>abc", 16, "", false},
      {"busy", "<status>busy</status>", 21, "", false},
      {"waking count 0", "<status>waking</status><wakingcount>0</wakingcount>", 20, "", true},
      {"waking count 3", "<status>waking</status><wakingcount>3</wakingcount>", 22, "", false},
      {"nothing known", "<status>sleeping</status>", 16, "", false},
      // The id goes back into the unlock message: markup, quotes, control
      // characters and very long ids fail the lock.
      {"markup", "<status>success</status><lockid>a<b>c</lockid>", 16, "", false},
      {"entity", "<status>success</status><lockid>a&amp;</lockid>", 16, "", false},
      {"quote", "<status>success</status><lockid>a'b</lockid>", 16, "", false},
      {"control", "<status>success</status><lockid>a\nb</lockid>", 16, "", false},
      {"64 characters", "<status>success</status><lockid>" + std::string(64, 'x') + "</lockid>", 2, nullptr, false},
      {"65 characters", "<status>success</status><lockid>" + std::string(65, 'x') + "</lockid>", 16, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string id;
    bool sleep = false;
    EXPECT_EQ(velkor::k_lock_reply(c.reply, &id, &sleep), c.result);
    EXPECT_EQ(id, c.id ? std::string(c.id) : std::string(64, 'x'));
    EXPECT_EQ(sleep, c.sleep);
  }
}

TEST(KMessages, DataBlocks) {
  // The filler shows which bytes were left alone: 8, 531 and 754 lie next to replaced ranges and
  // must still be 0xAA.
  Bytes cfg(757, 0xAA);
  velkor::k_set_config(cfg.data(), 0);
  const std::pair<int, uint8_t> flatbed[] = {{0, 1},    {1, 0},    {2, 1},    {3, 0},    {4, 2},    {5, 0},
                                              {6, 2},    {7, 0},    {85, 0},   {86, 0},   {87, 0},   {88, 0},
                                              {89, 0x09}, {90, 0x60}, {91, 0},  {92, 0},   {93, 2},   {94, 2},
                                              {101, 1},  {104, 5},  {532, 0},  {533, 0},  {534, 0x4F}, {535, 0xB0},
                                              {755, 1},  {756, 0},  {8, 0xAA}, {531, 0xAA}, {754, 0xAA}};
  for (auto [at, v] : flatbed) EXPECT_EQ(cfg[at], v) << "flatbed byte " << at;
  // Runs on the buffer already set for the flatbed. Bytes 104 and 755 must go back from 5 and 1 to
  // 0, so the feeder's values have to be written too and not taken for granted.
  velkor::k_set_config(cfg.data(), 2);
  EXPECT_EQ(cfg[104], 0);
  EXPECT_EQ(cfg[755], 0);
  EXPECT_EQ((cfg[534] << 8) | cfg[535], 16800);

  // The first byte is the side's code, the second its number. Without the Zkt flag the block is 36
  // bytes long and ends with 1200 (0x04B0).
  Bytes cam = velkor::k_camera_block(0x13, 1, false);
  EXPECT_EQ(cam, Bytes({0x13, 1, 0, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0,    0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 4, 0xB0, 0, 0, 4, 0xB0}));
  EXPECT_EQ(velkor::k_camera_block(0x12, 0, true).size(), 37u);
  EXPECT_EQ(velkor::k_camera_block(0x12, 0, true).back(), 0);

  struct Win {
    int endX, endY;
    uint32_t w, h;
  };
  // Sizes up to 10204 x 16818 pass. One unit more in either direction replaces both by 9920 x
  // 14032, so even a height of 100 becomes 14032 when the width is 10205. A width of 2000 is
  // raised to 2457.
  for (const Win& c : {Win{12000, 14000, 9920, 14032}, Win{2000, 3000, 2457, 3000}, Win{10204, 16818, 10204, 16818},
                       Win{10205, 100, 9920, 14032}, Win{-5, 16819, 9920, 14032}}) {
    const auto b = velkor::k_window_block(1, 0x13, 2, 300, c.endX, c.endY);
    EXPECT_EQ(velkor::k_be32(&b[16]), c.w) << c.endX;
    EXPECT_EQ(velkor::k_be32(&b[20]), c.h) << c.endY;
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[2], 0x13);
    EXPECT_EQ(b[3], 2);
    EXPECT_EQ((b[4] << 8) | b[5], 300);
    // The same number as 0x0036EE80 in the end-to-end test's window block.
    EXPECT_EQ(velkor::k_be32(&b[69]), 3600000u);
    EXPECT_EQ(b[86], 0xFF);
  }
  EXPECT_EQ(velkor::k_window_block(0, 0x12, 1, 600, 100, 100)[3], 1);
  EXPECT_EQ(velkor::k_order_block(true), (std::array<uint8_t, 4>{0, 1, 0xFF, 0xFF}));
  EXPECT_EQ(velkor::k_order_block(false), (std::array<uint8_t, 4>{0, 0xFF, 0xFF, 0xFF}));
}

// ---- parameters ----

TEST_F(KFamily, SetScanParameterRefusesWhatCannotBeScanned) {
  struct Case {
    const char* label;
    int res, mode, sx, sy, ex, ey;
    int result;
    int width, height;  // afterwards
  };
  // The rows share one scanner, so their order matters. A refused call keeps the size of the last
  // accepted one: 5103 x 500 stays through the refusals until the small window replaces it.
  // Fractions are cut off: 10207 units at 300 dpi are 2551.75 pixels and give 2551. In the huge
  // window, 2000000000 times 1200 does not fit in 32 bits and must still be refused.
  const Case cases[] = {
      {"colour 600 endX 10207", 600, 2, 0, 0, 10207, 1000, 18, 0, 0},
      {"colour 300 endX 10207", 300, 2, 0, 0, 10207, 1000, 0, 2551, 250},
      {"grey 600 endX 10207", 600, 1, 0, 0, 10207, 1000, 0, 5103, 500},
      {"grey 1200 endY 16821", 1200, 1, 0, 0, 1000, 16821, 18, 5103, 500},
      {"resolution above 1200", 2400, 1, 0, 0, 1200, 1200, 18, 5103, 500},
      {"resolution 0", 0, 1, 0, 0, 1200, 1200, 18, 5103, 500},
      {"negative resolution", -300, 1, 0, 0, 1200, 1200, 18, 5103, 500},
      {"end before start", 300, 1, 1200, 0, 600, 1200, 18, 5103, 500},
      {"negative start", 300, 1, -1200, 0, 600, 1200, 18, 5103, 500},
      {"huge window", 1200, 2, 0, 0, 2000000000, 2000000000, 18, 5103, 500},
      {"small", 300, 0, 1200, 1200, 2400, 3600, 0, 300, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(scanner_->SetScanParameter(c.res, c.res, c.mode, c.sx, c.sy, c.ex, c.ey, 0, 0), c.result);
    int w = -1, h = -1;
    scanner_->GetScanParameter(&w, &h);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
}

// ---- replies ----

TEST_F(KFamily, RepliesShorterThanTheirFieldsAreTransferFailures) {
  struct Case {
    const char* label;
    int msg;
    std::vector<Bytes> replies;
    int result;
  };
  // The whole inquiry comes as 221 and 15 bytes, 236 together. A header of 27 bytes ends inside
  // its height field, which starts at byte 25. Scan begin needs 8 data bytes and a 12-byte status,
  // so 16 bytes leave the status cut. A status block in place of data gives that status's own
  // result. The scan end differs from the others: its first 12 bytes count as data even when they
  // look like a status, and a failed read gives 16 instead of 28.
  const Case cases[] = {
      {"inquiry whole", 4, {cat(Bytes(220, 0), {2}), Bytes(15, 0), status(0)}, 2},
      {"inquiry without its type byte", 4, {Bytes(200, 0), status(0)}, 28},
      {"inquiry as a status block", 4, {status(7)}, 9},
      {"configuration cut", 14, {Bytes(700, 0), status(0)}, 28},
      {"header cut before its height", 20, {Bytes(27, 0), status(0)}, 28},
      {"header as a status block", 20, {status(1)}, 23},
      {"scan begin with half its data", 19, {Bytes(4, 0)}, 28},
      {"scan begin with its status cut", 19, {Bytes(16, 0)}, 28},
      {"scan begin, status apart", 19, {Bytes(8, 0), status(4)}, 25},
      {"paper byte alone, status apart", 13, {{1}, status(0)}, 2},
      {"status block cut", 15, {Bytes(6, 0)}, 28},
      {"no reply", 14, {}, 28},
      {"scan end read fails", 22, {}, 16},
      {"scan end's 12 bytes are data", 22, {status(3), status(0)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops what the previous row left unread, which would otherwise be taken as this row's reply.
    cmd().clear();
    for (const Bytes& r : c.replies) cmd().push_back(r);
    scanner_->select(KChannel::Command);
    EXPECT_EQ(scanner_->GetRespond_K(c.msg), c.result);
  }
  // Nothing of a refused reply was taken: the inquiry's type and the configuration stay.
  EXPECT_EQ(scanner_->scanner_type(), 2);
  EXPECT_EQ(scanner_->config(), (std::array<BYTE, 757>{}));
}

TEST_F(KFamily, WakingWithCountZeroPausesBeforeTheLockIsTried) {
  lock().push_back(text("<status>waking</status><wakingcount>0</wakingcount>"));
  scanner_->select(KChannel::Lock);
  const ULONGLONG before = GetTickCount64();
  // The pause takes place inside GetRespond_K, before it returns 20, so the caller can send the
  // next lock straight away.
  EXPECT_EQ(scanner_->GetRespond_K(1), 20);
  EXPECT_GE(GetTickCount64() - before, 1500u);
}

// ---- whole jobs ----

TEST_F(KFamily, AJobRunsItsMessagesInOrderAndPoolsThePage) {
  const Page p = make_page(120, 160, 1);
  // 480 x 640 units at 300 dpi are 120 x 160 pixels, the size of the page made above.
  ASSERT_EQ(scanner_->SetScanParameter(300, 300, 1, 0, 0, 480, 640, 0, 0), 0);
  script_to_begin(2, 1000);
  script_page(p.jpeg, 120, 160, 1000, 333);  // every piece in several transfers
  script_end();
  EXPECT_EQ(scanner_->run_job_for_test(), 0) << debug_output();
  const std::vector<int> ops = opcodes();
  // 0x20 appears twice because the configuration is read and then written back with its changes.
  const std::vector<int> head{0x01, 0x10, 0x20, 0x20, 0x17, 0x21, 0x22, 0x23, 0x30, 0x31};
  ASSERT_GE(ops.size(), head.size());
  EXPECT_EQ(std::vector<int>(ops.begin(), ops.begin() + long(head.size())), head);
  EXPECT_EQ(ops.back(), 0x34);
  // Rounds up, as the last piece may be short: 4001 bytes would take five requests.
  const size_t pieces = (p.jpeg.size() + 999) / 1000;
  EXPECT_EQ(size_t(std::count(ops.begin(), ops.end(), 0x32)), pieces);
  const std::vector<std::string> t = tasks();
  ASSERT_EQ(t.size(), 4u) << "lock, unlock, lock, unlock";
  EXPECT_NE(t[1].find("<lockid>ID-17</lockid>"), std::string::npos);
  EXPECT_NE(t[3].find("<lockid>ID-17</lockid>"), std::string::npos);
  EXPECT_EQ(scanner_->pages_started(), 1);
  // The page was read whole: it is the device's image with the flatbed's white edges.
  const Bytes page = pooled(120 * 160);
  ASSERT_EQ(page.size(), 120u * 160u);
  int diff = 0;
  // Compares the inside only. The flatbed's white edges are 23 rows at the top and 17 pixels on
  // the other sides. The image has the window's orientation, so it is compared unturned although
  // the scanner is of type 2.
  for (uint32_t y = 23; y < 160 - 17; ++y)
    for (uint32_t x = 17; x < 120 - 17; ++x) diff = std::max(diff, std::abs(int(page[y * 120 + x]) - int(p.image.pixels[y * 120 + x])));
  EXPECT_LE(diff, 16) << "JPEG quality 95 of the pattern";
  for (uint32_t x = 0; x < 120; ++x) EXPECT_EQ(page[x], 0xFF);
}

// The scripts in the table reach the fixture through a KJobFaults reference, and protected members
// of KFamily cannot be used that way. The using lines make them public.
class KJobFaults : public KFamily {
 public:
  void begin(uint32_t chunk = 4096) { script_to_begin(2, chunk); }
  using KFamily::cmd;
  using KFamily::lock;
  using KFamily::pipes_;
  using KFamily::script_end;
  using KFamily::script_page;
};

TEST_F(KJobFaults, DeviceFaultsEndTheJobWithItsStatus) {
  struct Case {
    const char* label;
    // The scripts are plain functions without captures and get the fixture and the grey page
    // passed in.
    void (*script)(KJobFaults& t, const Page& p);
    int status;
    bool ended;  // scan end and the unlock went out
  };
  // Faults in the data end with 4, a jam with 6 and an open cover with 8. In each row the scan end
  // and the unlock still go out, even where the script holds no reply for them.
  const Case cases[] = {
      {"chunk size 0",
       [](KJobFaults& t, const Page& p) {
         t.begin(0);
         t.cmd().push_back(header(uint32_t(p.jpeg.size()), 480, 640));
         t.cmd().push_back(status(0));
         t.script_end();
       },
       4, true},
      {"ImageSize beyond any page of the window",
       [](KJobFaults& t, const Page&) {
         t.begin();
         // A size this close to the 32-bit limit would wrap if a few bytes were added to it before
         // it is checked.
         t.cmd().push_back(header(0xFFFFFFF0u, 480, 640));
         t.cmd().push_back(status(0));
         t.script_end();
       },
       4, true},
      {"a piece that never completes",
       [](KJobFaults& t, const Page& p) {
         t.begin();
         t.cmd().push_back(header(uint32_t(p.jpeg.size()), 480, 640));
         t.cmd().push_back(status(0));
         // After these 100 bytes the queue is empty, so the next read is a time-out in the middle
         // of the piece.
         t.cmd().push_back(Bytes(p.jpeg.begin(), p.jpeg.begin() + 100));
       },
       4, true},
      {"a piece answered by empty transfers only",
       [](KJobFaults& t, const Page& p) {
         t.begin();
         t.cmd().push_back(header(uint32_t(p.jpeg.size()), 480, 640));
         t.cmd().push_back(status(0));
         // From here on reads succeed with no data, on both channels. The job has to give up by
         // its own bound, since no error will come.
         t.pipes_->empty_transfers = true;
       },
       4, true},
      {"data that is no JPEG",
       [](KJobFaults& t, const Page&) {
         t.begin();
         t.cmd().push_back(header(2000, 480, 640));
         t.cmd().push_back(status(0));
         // The transfer itself is complete and has a good status, so it is the decoder that has to
         // refuse the data.
         t.cmd().push_back(Bytes(2000, 0x55));
         t.cmd().push_back(status(0));
         t.script_end();
       },
       4, true},
      {"a colour JPEG in a grey job",
       [](KJobFaults& t, const Page&) {
         const Page c = make_page(120, 160, 3);
         t.begin();
         t.script_page(c.jpeg, 120, 160);
         t.script_end();
       },
       4, true},
      {"jam", [](KJobFaults& t, const Page&) {
         t.begin();
         t.cmd().push_back(status(3));
         t.cmd().push_back(Bytes(12, 0));
         t.cmd().push_back(status(0));
         t.lock().push_back(text("<status>success</status>"));
       }, 6, true},
      {"cover open", [](KJobFaults& t, const Page&) {
         t.begin();
         t.cmd().push_back(status(7));
         t.cmd().push_back(Bytes(12, 0));
         t.cmd().push_back(status(0));
         t.lock().push_back(text("<status>success</status>"));
       }, 8, true},
      {"multi-feed has no status", [](KJobFaults& t, const Page&) {
         t.begin();
         t.cmd().push_back(status(4));
         t.cmd().push_back(Bytes(12, 0));
         t.cmd().push_back(status(0));
         t.lock().push_back(text("<status>success</status>"));
       }, 0, true},
      {"ImageSize 0 without end",
       [](KJobFaults& t, const Page&) {
         t.begin();
         // One header more than the 2500 repeats allowed. The job then ends with 0 and without a
         // page.
         for (int i = 0; i < 2501; ++i) {
           t.cmd().push_back(header(0, 480, 640));
           t.cmd().push_back(status(0));
         }
         t.cmd().push_back(Bytes(12, 0));
         t.cmd().push_back(status(0));
         t.lock().push_back(text("<status>success</status>"));
       },
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Gives each case its own scanner and pipes. The test runner's final TearDown closes the last
    // SetUp.
    TearDown();
    SetUp();
    const Page p = make_page(120, 160, 1);
    ASSERT_EQ(scanner_->SetScanParameter(300, 300, 1, 0, 0, 480, 640, 0, 0), 0);
    c.script(*this, p);
    EXPECT_EQ(scanner_->run_job_for_test(), c.status);
    const std::vector<int> ops = opcodes();
    const bool ended = !ops.empty() && ops.back() == 0x34;
    EXPECT_EQ(ended, c.ended);
    const std::vector<std::string> t = tasks();
    EXPECT_NE(t.back().find("resourceunlock"), std::string::npos) << "the scanner is given back";
    // The scanner is in the stop state exactly when the job ended with a status other than 0.
    EXPECT_EQ(scanner_->state() == velkor::KState_Stop, c.status != 0);
  }
}

TEST_F(KFamily, BoundedRepetitionsEnd) {
  // The interface version answered "no image ready" ten times; then the job ends, unlocked.
  ASSERT_EQ(scanner_->SetScanParameter(300, 300, 1, 0, 0, 480, 640, 0, 0), 0);
  lock().push_back(lock_ok());
  lock().push_back(text("<status>success</status>"));
  lock().push_back(lock_ok());
  // Each round is a complete version reply followed by status 1, which makes the driver ask again.
  // The tenth one ends the job with 4.
  for (int i = 0; i < 10; ++i) {
    cmd().push_back({1, 0});
    cmd().push_back(status(1));
  }
  cmd().push_back(Bytes(12, 0));
  cmd().push_back(status(0));
  lock().push_back(text("<status>success</status>"));
  EXPECT_EQ(scanner_->run_job_for_test(), 4);
  const std::vector<int> ops = opcodes();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x01), 10);
  EXPECT_EQ(ops.back(), 0x34);

  // Twenty "waking" answers with count 0, then the job ends without the lock.
  TearDown();
  SetUp();
  ASSERT_EQ(scanner_->SetScanParameter(300, 300, 1, 0, 0, 480, 640, 0, 0), 0);
  lock().push_back(lock_ok());
  lock().push_back(text("<status>success</status>"));
  // Five more than the driver will take, so the job is ended by its own count and not by an empty
  // queue.
  for (int i = 0; i < 25; ++i) lock().push_back(text("<status>waking</status><wakingcount>0</wakingcount>"));
  EXPECT_EQ(scanner_->run_job_for_test(), 4);
  // The lock and unlock of the first round, then twenty attempts at the second lock. No unlock
  // follows, as that lock was not obtained, and no command block was sent either.
  EXPECT_EQ(tasks().size(), 2u + 20u);
  EXPECT_TRUE(opcodes().empty());
}

TEST_F(KFamily, FittingKeepsInsideTheImageAndThePage) {
  struct Case {
    const char* label;
    int sx, sy, ex, ey, src;
    uint32_t iw, ih;  // the device's image
    size_t dark;      // pixels of the image that show
  };
  // The window that lacks ten columns gets a right edge of 17 + 10 = 27, which leaves 56 x 60 dark
  // pixels. For the 8 x 8 image the page is 300 wide and the right edge is 17 + 292 = 309, more
  // than the page, so nothing dark remains. The feeder row leaves 66 x 54 pixels.
  const Case cases[] = {
      {"left edge beyond the image", 2400, 0, 2800, 400, 0, 100, 100, 0},
      {"top edge beyond the image", 0, 2400, 400, 2800, 0, 100, 100, 0},
      // The margins grow by what the image lacks: here more than the whole page.
      {"image far narrower and shorter than the window", 0, 0, 1200, 1200, 0, 8, 8, 0},
      {"image a little narrower", 0, 0, 400, 400, 0, 90, 100, (100 - 17 - (17 + 10)) * (100 - 23 - 17)},
      // 100 x 100 pixels from the image's left edge; the feeder's top margin is 29.
      {"feeder ignores startX", 2400, 0, 2800, 400, 2, 200, 100, (100 - 17 - 17) * (100 - 29 - 17)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    ASSERT_EQ(scanner_->SetScanParameter(300, 300, 1, c.sx, c.sy, c.ex, c.ey, 0, c.src), 0);
    int w = 0, h = 0;
    scanner_->GetScanParameter(&w, &h);
    // The margins come with the window block: 17 pixels at 300 dpi.
    ASSERT_EQ(scanner_->SendWindowAdd_K(0), 2);
    // Opens a page in the pool for FitData2 to fill. The test calls the two directly, without a
    // device image or a decoder in between.
    scanner_->StartPage();
    velkor::KPage page;
    page.width = c.iw;
    page.height = c.ih;
    page.components = 1;
    // One dark value throughout, so counting it tells how much of the image came through.
    page.pixels.assign(size_t(c.iw) * c.ih, 0x10);
    scanner_->FitData2(page);
    Bytes got(size_t(w) * h);
    int n = 0;
    ASSERT_EQ(scanner_->ReadScanData(got.data(), int(got.size()), &n), 0);
    ASSERT_EQ(size_t(n), got.size());
    EXPECT_EQ(size_t(std::count(got.begin(), got.end(), 0x10)), c.dark);
    // Together with the count before it, this shows that the page holds no third value.
    EXPECT_EQ(size_t(std::count(got.begin(), got.end(), 0xFF)), got.size() - c.dark);
  }
}

TEST_F(KFamily, TheFeederQueryLocksTwiceAsksAndUnlocks) {
  lock().push_back(lock_ok());
  lock().push_back(text("<status>success</status>"));
  lock().push_back(lock_ok());
  // The paper byte is 0 and is followed by a good status, so the 0 returned means an empty feeder
  // and not a failed query.
  cmd().push_back(cat({0}, status(0)));
  lock().push_back(text("<status>success</status>"));
  EXPECT_EQ(scanner_->IsDocumentInFeeder(), 0);
  EXPECT_EQ(tasks().size(), 4u);
  // The query sends the paper request alone, without the version, inquiry and configuration steps
  // of a job.
  EXPECT_EQ(opcodes(), std::vector<int>{0x17});
  // The second query needs the full set of replies again, as no lock is kept between queries.
  lock().push_back(lock_ok());
  lock().push_back(text("<status>success</status>"));
  lock().push_back(lock_ok());
  cmd().push_back(cat({1}, status(0)));
  lock().push_back(text("<status>success</status>"));
  EXPECT_EQ(scanner_->IsDocumentInFeeder(), 1);
}

}  // namespace
