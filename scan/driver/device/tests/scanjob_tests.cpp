// The ASP scan job against scripted devices over USB and TCP: the packet
// parser, raw, planar and JPEG reception, two-sided delivery, cancel, device
// aborts, a device that goes away, and the temporary files of reception.
#include <unistd.h>
#include <velkor/device/jpeg_decoder.h>
#include <velkor/device/scanjob.h>
#include <win/kernel.h>
#include <win/registry.h>
#include <winp/base.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <mutex>

#define XMD_H
#include <jpeglib.h>
#undef XMD_H

#include "device_fixture.h"

namespace {

using namespace devtest;
using namespace mvScanApi;
namespace fs = std::filesystem;

// ---- the wire, as the device sends it ----

sim::Bytes packet(uint32_t type, const sim::Bytes& payload = {}, uint32_t p1 = 0, uint32_t status = 0) {
  // The length field is taken from the payload, so a packet built here is consistent with itself.
  // A test that needs a false length has to call wire_header directly.
  return cat(wire_header(type, p1, 0, status, static_cast<uint32_t>(payload.size())), payload);
}

// Builds the 24-byte data header, six big-endian words, in front of the image. The packet length
// covers both parts, so a 200-byte image is announced as 224. Nothing checks that the image
// matches ppr times rows, and some tests rely on that to send mismatched data.
sim::Bytes data_packet(uint32_t type, uint32_t ppr, uint32_t rows, const sim::Bytes& image, uint32_t p1 = 0) {
  sim::Bytes dh;
  for (uint32_t v : {type, 0u, rows, 1u, ppr, ppr}) put_be32(dh, v);
  return packet(e_ScanImageData, cat(dh, image), p1);
}

sim::Bytes pattern(size_t n, uint8_t seed) {
  sim::Bytes b(n);
  // The bytes i * 7 repeat after 256 positions, and adding i / 251 breaks that cycle: with seed 3,
  // byte 0 is 3 and byte 256 is 4. A block that was repeated or moved by 256 bytes would therefore
  // show up in a comparison.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
  return b;
}

// A JPEG of `w` × `h` with `comps` components, every sample `value`.
sim::Bytes make_jpeg(int w, int h, int comps, uint8_t value) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null pointer libjpeg allocates the buffer itself and leaves it to the caller, which is
  // why it is released with free() below and not by jpeg_destroy_compress.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = comps;
  // The colour space has to be set before jpeg_set_defaults, which derives the component layout
  // from it.
  c.in_color_space = comps == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(static_cast<size_t>(w * comps), value);
  // jpeg_write_scanlines advances next_scanline, so the same row is written until the height is
  // reached.
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  // The output pointer and size are final after jpeg_finish_compress, and the bytes are copied
  // before the buffer is freed.
  sim::Bytes b(out, out + size);
  jpeg_destroy_compress(&c);
  free(out);
  return b;
}

// One notification as the callback saw it.
struct Note {
  // The meaning of err depends on the message: the size of the record for block information, the
  // number of bytes for image data, and an error code for an abort or the job end.
  int msg, err;
  DataBlockInfo info{};
  sim::Bytes data;
};

class ScanJobTest : public DeviceTest, public ::testing::WithParamInterface<Transport> {
 protected:
  // The scripted device installs its framer and responder on the peer before the peer is reachable
  // over USB or TCP, so no request can arrive without an answer ready. On TCP usbdev_ stays null,
  // and DeviceGoneMidPage uses that to tell the transports apart.
  void SetUp() override {
    DeviceTest::SetUp();
    peer_ = &make_peer();
    asp_ = std::make_unique<ScriptedAsp>(*peer_);
    if (GetParam() == Transport::Usb) {
      usbdev_ = &attach_usb(*peer_, 0);
      path_ = u"\\\\.\\Usbscan0";
    } else {
      port_ = listen_tcp(*peer_, sim::loopback(72)).port();
      path_ = winp::utf8_to_u16(sim::loopback(72));
    }
    WCHAR t[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, t);
    // The folder is asked for through the same Windows call a driver would use and then mapped to
    // the real path under the test root, so temp_files() can list it directly.
    temp_ = host(std::u16string(t, n));
    fs::create_directories(temp_);
    // This flag is process-wide and reset_flags() does not touch it, so a cancel in an earlier
    // test could otherwise carry over into this one.
    g_bCancelRequest = false;
  }
  void TearDown() override {
    if (h_) mvReleaseScanner(h_);
    DeviceTest::TearDown();
  }

  // The device: the settings reply, then `stream` after the job starts;
  // `later[c]` is sent when command c arrives.
  void script(std::vector<sim::Bytes> stream, std::map<uint32_t, std::vector<sim::Bytes>> later = {}) {
    // The stream and the later replies are captured by value because the answer outlives this
    // call. device_settings_ is read through this at the moment of the reply.
    asp_->set_answer([this, stream, later](const Request& r) -> std::vector<sim::Bytes> {
      if (r.command == e_GetScanJobSettings) return {wire_header(r.command), wire_settings(device_settings_)};
      // The whole stream is queued behind the reply to the start command, without waiting for the
      // host to ask for more.
      if (r.command == e_StartScanJob) return cat_all({wire_header(r.command)}, stream);
      if (auto it = later.find(r.command); it != later.end()) return it->second;
      // Any other command is met with silence. e_PreScanJob is one of them, and a job still
      // succeeds without an answer to it.
      return {};
    });
  }
  static std::vector<sim::Bytes> cat_all(std::vector<sim::Bytes> a, const std::vector<sim::Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Opens, runs one job and returns mvStartScan's answer.
  int run() {
    // The handle is kept, so a second run() in one test is a new job on the same open connection.
    // A test that has to set something on the device before the job creates the handle itself, and
    // this part is then skipped.
    if (!h_) {
      h_ = mvCreateScanner(path_.c_str());
      if (auto* net = dynamic_cast<NetScanDevice*>(h_->device.get())) net->m_port = port_;
      EXPECT_EQ(mvOpenScanner(h_), 0);
      mvSetCallback(h_, &ScanJobTest::callback, this);
    }
    // Clearing the notes invalidates the pointers that of() returned for an earlier run.
    notes_.clear();
    return mvStartScan(h_);
  }

  static int WINAPI callback(void* self, int msg, int err, void* data) {
    auto* t = static_cast<ScanJobTest*>(self);
    Note n{msg, err, {}, {}};
    if (msg == eScnrNotify_readblockinfo) std::memcpy(&n.info, data, sizeof n.info);
    // For image data err is the byte count. The bytes are copied during the call, so the note does
    // not depend on what becomes of the driver's buffer afterwards.
    if (msg == eScnrNotify_imagedata) n.data.assign(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + err);
    t->notes_.push_back(n);
    // The hook runs inside the notification, while mvStartScan is still working, which lets a test
    // cancel or drop the link in the middle of a job. The note has already been stored by then.
    if (t->on_note_) t->on_note_(n);
    return 0;
  }

  std::vector<int> messages() const {
    std::vector<int> m;
    for (const Note& n : notes_) m.push_back(n.msg);
    return m;
  }
  // The pointers lead into notes_ and stay valid until the next run or the next notification.
  std::vector<const Note*> of(int msg) const {
    std::vector<const Note*> v;
    for (const Note& n : notes_)
      if (n.msg == msg) v.push_back(&n);
    return v;
  }
  int commands(uint32_t code) {
    int k = 0;
    // The comparison adds 0 or 1. The request list is not cleared between runs, so the count
    // covers the whole test.
    for (const Request& r : asp_->requests()) k += r.command == code;
    return k;
  }
  std::vector<std::string> temp_files() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(temp_)) v.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted to allow comparison with a
    // literal list.
    std::sort(v.begin(), v.end());
    return v;
  }

  ScanSettings device_settings_;
  sim::Peer* peer_ = nullptr;
  sim::UsbDevice* usbdev_ = nullptr;
  std::unique_ptr<ScriptedAsp> asp_;
  std::u16string path_;
  uint16_t port_ = 0;
  ScanDeviceHandle* h_ = nullptr;
  std::string temp_;
  std::vector<Note> notes_;
  std::function<void(const Note&)> on_note_;
};

INSTANTIATE_TEST_SUITE_P(Transports, ScanJobTest, ::testing::Values(Transport::Usb, Transport::Tcp),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// Kept apart from job_of because the cancel test sends these three packets in answer to the cancel
// command.
const std::vector<sim::Bytes> kEnd = {packet(e_EndPage), packet(e_EndSheet), packet(e_EndJob)};
std::vector<sim::Bytes> job_of(std::vector<sim::Bytes> page_data) {
  // A resolution of 300 is set here but not in device_settings_, so a test can tell which of the
  // two settings the job ended up with.
  ScanSettings s;
  s.Resolution = 300;
  std::vector<sim::Bytes> v = {packet(e_StartJob, wire_settings(s)), packet(e_StartSheet),
                               packet(e_StartPage)};
  v.insert(v.end(), page_data.begin(), page_data.end());
  v.insert(v.end(), kEnd.begin(), kEnd.end());
  return v;
}

TEST_P(ScanJobTest, RawPageInBlocksOfWholeRows) {
  // 6000 bytes by 834 rows is 5004000 bytes, more than one block can hold.
  const sim::Bytes image = pattern(5004000, 3);
  script(job_of({data_packet(e_MonoData, 6000, 834, image)}));
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(h_->device->m_LastError, 0);
  // Messages 2 and 9 enclose the job, 3 and 6 a page, and each 5 with image data follows a 4 that
  // describes it. Sheets give no message of their own.
  EXPECT_EQ(messages(), (std::vector<int>{2, 3, 4, 5, 4, 5, 4, 5, 6, 9}));
  // 349 whole rows of 6000 bytes make 2094000, and a 350th would not fit in the buffer. 349 + 349
  // + 136 gives the 834 rows back.
  const DWORD sizes[] = {2094000, 2094000, 816000}, rows[] = {349, 349, 136};
  sim::Bytes joined;
  auto infos = of(4), blocks = of(5);
  ASSERT_EQ(infos.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // The size of the block record: seven 4-byte fields.
    EXPECT_EQ(infos[i]->err, 28);
    EXPECT_EQ(infos[i]->info.DataType, DWORD(e_MonoData));
    EXPECT_EQ(infos[i]->info.ImageWidth, 6000u);
    EXPECT_EQ(infos[i]->info.BytesPerRow, 6000u);
    EXPECT_EQ(infos[i]->info.BytesPerColor, 1u);
    EXPECT_EQ(infos[i]->info.ScanBlockSize, sizes[i]);
    EXPECT_EQ(infos[i]->info.DataNumberOfRows, rows[i]);
    EXPECT_EQ(blocks[i]->err, static_cast<int>(sizes[i]));
    joined.insert(joined.end(), blocks[i]->data.begin(), blocks[i]->data.end());
  }
  // Compared inside EXPECT_TRUE so that a failure does not print five million bytes.
  EXPECT_TRUE(joined == image);
  // The settings that came with e_StartJob replace the fetched ones.
  EXPECT_EQ(h_->context->settings.Resolution, 300);
  EXPECT_EQ(h_->context->jobResult, 0);
  EXPECT_EQ(commands(e_PreScanJob), 1);
  EXPECT_EQ(commands(e_CancelScanJob), 0);
  EXPECT_TRUE(temp_files().empty());
}

TEST_P(ScanJobTest, PlanarPagesInterleaveThreePlanes) {
  const size_t n = 40 * 5;
  sim::Bytes r = pattern(n, 1), g = pattern(n, 2), b = pattern(n, 3);
  // The fourth plane begins a set that is not completed, so it must not produce a block.
  script(job_of({data_packet(e_Planar, 40, 5, r), data_packet(e_Planar, 40, 5, g),
                 data_packet(e_Planar, 40, 5, b), data_packet(e_Planar, 40, 5, r)}));
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(messages(), (std::vector<int>{2, 3, 4, 5, 6, 9}));
  ASSERT_EQ(of(4).size(), 1u);
  const DataBlockInfo& i = of(4)[0]->info;
  EXPECT_EQ(i.DataType, DWORD(e_RGBPacked));
  // 40 pixels of three bytes each. The five rows then give 600 bytes, three times the 200 of one
  // plane.
  EXPECT_EQ(i.BytesPerRow, 120u);
  EXPECT_EQ(i.ScanBlockSize, 3 * n);
  EXPECT_EQ(i.DataNumberOfRows, 5u);
  const sim::Bytes& out = of(5)[0]->data;
  ASSERT_EQ(out.size(), 3 * n);
  // The planes arrive in the order r, g, b, but the last one to arrive supplies the first byte of
  // each pixel. A step of 37 does not divide the row of 40, so the samples fall in different
  // columns.
  for (size_t k = 0; k < n; k += 37) {
    EXPECT_EQ(out[3 * k], b[k]);
    EXPECT_EQ(out[3 * k + 1], g[k]);
    EXPECT_EQ(out[3 * k + 2], r[k]);
  }
}

TEST_P(ScanJobTest, PlanesThatDisagreeAreDropped) {
  // All five headers announce 40 by 5, but the second packet carries 120 bytes where the others
  // carry 200. The size of the data gives the mismatch away, not the header.
  script(job_of({data_packet(e_Planar, 40, 5, pattern(200, 1)), data_packet(e_Planar, 40, 5, pattern(120, 2)),
                 data_packet(e_Planar, 40, 5, pattern(200, 3)), data_packet(e_Planar, 40, 5, pattern(200, 4)),
                 data_packet(e_Planar, 40, 5, pattern(200, 5))}));
  EXPECT_EQ(run(), 0);
  // The odd plane drops the set; the next three make a page, in step.
  ASSERT_EQ(of(5).size(), 1u);
  // Byte 0 of a pattern equals its seed, so the first pixel must begin with 5 from the last plane
  // and end with 3 from the first plane of the new set.
  EXPECT_EQ(of(5)[0]->data[0], pattern(200, 5)[0]);
  EXPECT_EQ(of(5)[0]->data[2], pattern(200, 3)[0]);
}

TEST_P(ScanJobTest, JpegPageDecodedIntoBlocksAndSpoolRemoved) {
  const sim::Bytes jpeg = make_jpeg(64, 40, 3, 200);
  script(job_of({data_packet(e_JpegData, 64, 40, jpeg)}));
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(messages(), (std::vector<int>{2, 3, 4, 5, 6, 9}));
  ASSERT_EQ(of(4).size(), 1u);
  const DataBlockInfo& i = of(4)[0]->info;
  EXPECT_EQ(i.DataType, 15u);
  EXPECT_EQ(i.ImageHeight, 40u);
  EXPECT_EQ(i.ImageWidth, 64u);
  EXPECT_EQ(i.BytesPerRow, 192u);
  EXPECT_EQ(i.BytesPerColor, 3u);
  EXPECT_EQ(i.DataNumberOfRows, 40u);
  ASSERT_EQ(of(5)[0]->data.size(), 192u * 40);
  // JPEG is lossy, so the samples are compared within a tolerance of 3.
  for (BYTE v : of(5)[0]->data) ASSERT_NEAR(v, 200, 3);
  // This counts the compressed bytes as received, not the 7680 bytes of decoded rows.
  EXPECT_EQ(h_->device->m_PageImageBytes.load(), jpeg.size());
  EXPECT_TRUE(temp_files().empty());
}

TEST_P(ScanJobTest, BrokenJpegEndsThePacketButNotTheJob) {
  sim::Bytes bad = make_jpeg(16, 16, 1, 10);
  bad.resize(20);  // a header cut short
  // The first packet is no JPEG at all, and the second begins like one but stops after 20 bytes.
  // Neither may leave a note, so the messages are those of a page with the one raw block.
  script(job_of({data_packet(e_JpegData, 16, 16, {'n', 'o', 't', 'j', 'p', 'g'}),
                 data_packet(e_JpegData, 16, 16, bad), data_packet(e_MonoData, 4, 2, pattern(8, 1))}));
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(messages(), (std::vector<int>{2, 3, 4, 5, 6, 9}));
  EXPECT_EQ(of(4)[0]->info.DataType, DWORD(e_MonoData));
  EXPECT_NE(debug_output().find("uncompress jpeg, JPEG code has signaled an error"), std::string::npos);
  EXPECT_TRUE(temp_files().empty());
}

TEST_P(ScanJobTest, TwoSidedRawBackReplayedAfterTheFront) {
  g_bAutoDuplex = true;
  const sim::Bytes front = pattern(300, 1), back1 = pattern(300, 2), back2 = pattern(100, 3);
  // A Param1 of 1 marks a packet as belonging to the back. Both sides come between a single page
  // start and page end, yet the host must see two complete pages.
  script(job_of({data_packet(e_MonoData, 100, 3, front), data_packet(e_MonoData, 100, 3, back1, 1),
                 data_packet(e_MonoData, 100, 1, back2, 1)}));
  EXPECT_EQ(run(), 0);
  // The front is finished with 6 before the back starts with 3. The back keeps its packet borders:
  // its 300 and 100 bytes stay two blocks of three rows and one row.
  EXPECT_EQ(messages(), (std::vector<int>{2, 3, 4, 5, 6, 3, 4, 5, 4, 5, 6, 9}));
  auto blocks = of(5);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_TRUE(blocks[0]->data == front);
  EXPECT_TRUE(blocks[1]->data == back1);
  EXPECT_TRUE(blocks[2]->data == back2);
  EXPECT_EQ(of(4)[2]->info.DataNumberOfRows, 1u);
  EXPECT_TRUE(temp_files().empty());
}

TEST_P(ScanJobTest, TwoSidedJpegHeldAndDeliveredAsTwoPages) {
  g_bAutoDuplex = true;
  const sim::Bytes f = make_jpeg(32, 8, 1, 50), b = make_jpeg(32, 8, 1, 150);
  // Each side arrives in two packets that join in their held file.
  const size_t cut = f.size() / 2, cutb = b.size() / 3;
  // Front and back packets alternate, and no single packet holds a complete image. Each side can
  // be decoded only if its pieces are joined in order and kept apart from those of the other side.
  script(job_of({data_packet(e_JpegData, 32, 8, sim::Bytes(f.begin(), f.begin() + cut)),
                 data_packet(e_JpegData, 32, 8, sim::Bytes(b.begin(), b.begin() + cutb), 1),
                 data_packet(e_JpegData, 32, 8, sim::Bytes(f.begin() + cut, f.end())),
                 data_packet(e_JpegData, 32, 8, sim::Bytes(b.begin() + cutb, b.end()), 1)}));
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(messages(), (std::vector<int>{2, 3, 4, 5, 6, 3, 4, 5, 6, 9}));
  auto blocks = of(5);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_NEAR(blocks[0]->data[0], 50, 3);
  EXPECT_NEAR(blocks[1]->data[0], 150, 3);
  // The size is that of the front alone, not the sum of the two held files.
  EXPECT_EQ(h_->device->m_PageImageBytes.load(), f.size());
  EXPECT_TRUE(temp_files().empty());
}

TEST_P(ScanJobTest, TellanTwoSidedSecondPageReplayedBackwardsTurned) {
  g_bTellanAutoDuplex = true;
  ScanSettings s;
  const sim::Bytes p1 = pattern(6, 9), a = {1, 2, 3, 4, 5, 6}, b = {7, 8, 9, 10, 11, 12},
                   c = {13, 14, 15, 16};
  // The first page is passed on as it is. The second arrives as blocks a, b and c and must come
  // out as c, b, a with each block turned by 180 degrees. At one byte a pixel the turn is a plain
  // reversal of the bytes, so 13 to 16 becomes 16 to 13.
  script({packet(e_StartJob, wire_settings(s)), packet(e_StartSheet), packet(e_StartPage),
          data_packet(e_MonoData, 3, 2, p1), packet(e_EndPage), packet(e_StartPage),
          data_packet(e_MonoData, 3, 2, a), data_packet(e_MonoData, 3, 2, b),
          data_packet(e_MonoData, 2, 2, c), packet(e_EndPage), packet(e_EndSheet), packet(e_EndJob)});
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(messages(), (std::vector<int>{2, 3, 4, 5, 6, 3, 4, 5, 4, 5, 4, 5, 6, 9}));
  auto blocks = of(5);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_TRUE(blocks[0]->data == p1);
  EXPECT_EQ(blocks[1]->data, (sim::Bytes{16, 15, 14, 13}));
  EXPECT_EQ(blocks[2]->data, (sim::Bytes{12, 11, 10, 9, 8, 7}));
  EXPECT_EQ(blocks[3]->data, (sim::Bytes{6, 5, 4, 3, 2, 1}));
  EXPECT_TRUE(temp_files().empty());
}

TEST_P(ScanJobTest, CancelSendsCommandThreeOnceAndTheRestStillArrives) {
  script({packet(e_StartJob, wire_settings(ScanSettings{})), packet(e_StartSheet), packet(e_StartPage),
          data_packet(e_MonoData, 10, 1, pattern(10, 1)), data_packet(e_MonoData, 10, 1, pattern(10, 2)),
          data_packet(e_MonoData, 10, 1, pattern(10, 3))},
         {{e_CancelScanJob, kEnd}});
  on_note_ = [this](const Note& n) {
    // Three blocks arrive, so mvCancelScan is called three times while one command may go out.
    if (n.msg == eScnrNotify_imagedata) mvCancelScan(h_);
  };
  // A cancelled job that the device finishes in order counts as a success: the result is 0, and so
  // is the error in the final note.
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(commands(e_CancelScanJob), 1);
  EXPECT_EQ(of(5).size(), 3u);
  EXPECT_EQ(h_->device->m_LastError, 0);
  EXPECT_EQ(h_->device->m_CancelDelivered, 1);
  EXPECT_EQ(of(9).back()->err, 0);
}

TEST_P(ScanJobTest, DeviceAbortByCause) {
  const struct {
    DWORD cause;
    int error;
  } cases[] = {{5, kErrNoPaper}, {6, kErrJam}, {42, kErrCancelled}};
  // The three cases share one handle, so each also shows that a job can be started after the abort
  // before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    script({packet(e_StartJob, wire_settings(ScanSettings{})), packet(e_StartSheet),
            packet(e_AbortScanJob, {}, 0, c.cause)});
    EXPECT_EQ(run(), c.error);
    // The abort is announced twice, first with 0 and then with the error found from the cause. No
    // page had begun, so there is no 3 or 6.
    ASSERT_EQ(messages(), (std::vector<int>{2, 11, 11, 9}));
    EXPECT_EQ(notes_[1].err, 0);
    EXPECT_EQ(notes_[2].err, c.error);
    EXPECT_EQ(notes_[3].err, c.error);
    // The job result is 7 for all three causes; the cause shows in the error alone.
    EXPECT_EQ(h_->context->jobResult, 7);
  }
}

TEST_P(ScanJobTest, DeviceGoneMidPage) {
  sim::Bytes data = data_packet(e_MonoData, 100, 100, pattern(10000, 1));
  // The data packet stops after its first 2000 bytes and the link drops.
  asp_->set_answer([this, data](const Request& r) -> std::vector<sim::Bytes> {
    if (r.command == e_GetScanJobSettings) return {wire_header(r.command), wire_settings(device_settings_)};
    if (r.command != e_StartScanJob) return {};
    // Of the 2000 bytes 56 are headers, which leaves 1944 bytes of image, or 19 whole rows of 100.
    // Even so no block may be delivered from a packet that did not arrive in full.
    return {wire_header(r.command), packet(e_StartJob, wire_settings(ScanSettings{})), packet(e_StartSheet),
            packet(e_StartPage), sim::Bytes(data.begin(), data.begin() + 2000)};
  });
  // The link is dropped on the page-start note, so the loss falls inside the page whatever the
  // timing of the machine.
  on_note_ = [this](const Note& n) {
    if (n.msg == eScnrNotify_startpage) {
      if (usbdev_)
        usbdev_->unplug_soon();
      else
        tcp_.back()->stop();
    }
  };
  int rc = run();
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(of(5).empty());
  ASSERT_FALSE(notes_.empty());
  EXPECT_EQ(notes_.back().msg, 9);
  // The job end is still announced after the link is lost, and it carries the same error that
  // mvStartScan returns.
  EXPECT_EQ(notes_.back().err, rc);
  EXPECT_TRUE(temp_files().empty());
}

TEST_P(ScanJobTest, PacketsOutOfPlace) {
  ScanSettings s;
  // A page straight after the job start, an unknown packet with a payload and
  // a job end inside the page: each is flagged, none loses the stream.
  script({packet(e_StartJob, wire_settings(s)), packet(e_StartPage), packet(77, pattern(5000, 1)),
          data_packet(e_MonoData, 10, 1, pattern(10, 4)), packet(e_EndJob)});
  EXPECT_EQ(run(), 0);
  // There is no 6 because the job ended inside the page. The protocol error travels in the job-end
  // note, while mvStartScan itself returns 0.
  EXPECT_EQ(messages(), (std::vector<int>{2, 3, 4, 5, 9}));
  EXPECT_EQ(notes_.back().err, kErrProtocol);

  // Image data before any page is not read: its payload is taken for a header.
  script({packet(e_StartJob, wire_settings(s)), packet(e_StartSheet),
          data_packet(e_MonoData, 10, 4, pattern(40, 1)), packet(e_EndSheet), packet(e_EndJob)});
  // The first word of the unread data header is the data type, which does not match the signature
  // expected at the start of a packet.
  EXPECT_EQ(run(), kErrSignature);
  EXPECT_EQ(messages(), (std::vector<int>{2, 9}));
}

TEST_P(ScanJobTest, SettingsPayloadOfOtherLengthsKeepsStep) {
  ScanSettings s;
  s.Resolution = 150;
  // 100 bytes of settings and 60 more. The first 100 are used and the rest must be read and
  // dropped, or the next header would be looked for 60 bytes too early.
  sim::Bytes longer = cat(wire_settings(s), pattern(60, 1));
  script({packet(e_StartJob, longer), packet(e_StartSheet), packet(e_EndSheet), packet(e_EndJob)});
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(h_->context->settings.Resolution, 150);
  // 40 bytes are too few for the settings, so they are dropped and the values fetched before the
  // job stay in force.
  script({packet(e_StartJob, pattern(40, 1)), packet(e_StartSheet), packet(e_EndSheet), packet(e_EndJob)});
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(h_->context->settings.Resolution, device_settings_.Resolution);
  EXPECT_EQ(messages(), (std::vector<int>{2, 9}));
}

TEST_P(ScanJobTest, RowsThatCannotBeCutEndThePageOnly) {
  // PixelsPerRowPadded 0, then a row wider than the buffer; the third packet still arrives.
  script(job_of({data_packet(e_MonoData, 0, 1, pattern(64, 1)),
                 data_packet(e_RGBPacked, 800000, 1, pattern(1000, 2)),
                 data_packet(e_MonoData, 8, 1, pattern(8, 3))}));
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(of(5).size(), 1u);
  EXPECT_TRUE(of(5)[0]->data == pattern(8, 3));
}

TEST_P(ScanJobTest, RawDumpsPerPageWhenAsked) {
  // The Registry line names the key created below. Both are in place before run() creates the
  // scanner.
  write_ini("", "Registry=Software\\DumpTest\r\n");
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\DumpTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k, nullptr),
            ERROR_SUCCESS);
  const char16_t one[] = u"1";
  // A REG_SZ value is stored with its terminator, so sizeof, four bytes for two char16_t, is the
  // right length.
  RegSetValueExW(k, u"Save Images", 0, REG_SZ, reinterpret_cast<const BYTE*>(one), sizeof one);
  RegCloseKey(k);
  const sim::Bytes a = pattern(20, 1), b = pattern(30, 2);
  std::vector<sim::Bytes> two = {packet(e_StartJob, wire_settings(ScanSettings{})),
                                 packet(e_StartSheet),
                                 packet(e_StartPage),
                                 data_packet(e_MonoData, 10, 2, a),
                                 packet(e_EndPage),
                                 packet(e_StartPage),
                                 data_packet(e_MonoData, 10, 3, b),
                                 packet(e_EndPage),
                                 packet(e_EndSheet),
                                 packet(e_EndJob)};
  script(two);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(temp_files(), (std::vector<std::string>{"original-1.raw", "original-2.raw"}));
  EXPECT_EQ(read_file(temp_ + "/original-1.raw"), std::string(a.begin(), a.end()));
  EXPECT_EQ(read_file(temp_ + "/original-2.raw"), std::string(b.begin(), b.end()));
  // A new job counts from 1 again, replacing the first dump.
  script(job_of({data_packet(e_MonoData, 10, 3, b)}));
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(read_file(temp_ + "/original-1.raw"), std::string(b.begin(), b.end()));
}

TEST_P(ScanJobTest, SpoolNeverFollowsALinkInItsPlace) {
  const std::string target = root() + "/elsewhere.txt";
  write_file(target, "keep");
  // The link takes the name of the JPEG spool file before the job starts, so a spool opened
  // through it would overwrite the target.
  ASSERT_EQ(symlink(target.c_str(), (temp_ + "/scandata.jpeg.TMP").c_str()), 0);
  script(job_of({data_packet(e_JpegData, 16, 4, make_jpeg(16, 4, 1, 90))}));
  EXPECT_EQ(run(), 0);
  // The page is still delivered. Afterwards the target holds its old text and the link is the sole
  // entry in the folder.
  EXPECT_EQ(of(5).size(), 1u);
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_EQ(temp_files(), (std::vector<std::string>{"scandata.jpeg.TMP"}));
}

// Records every receiver call in order, keeping the job receiver's behaviour.
class RecordingReceiver : public CScanReceiver {
 public:
  using CScanReceiver::CScanReceiver;
  // The call is noted before the base class handles it, as in HandleDataHeader. In the handlers
  // that go through note() the base call is an argument and has finished by the time the name is
  // added.
  bool HandleStartJob(ScanContext* c, const ScanSettings* s) override {
    calls.push_back("job:" + std::to_string(s->Resolution));
    return CScanReceiver::HandleStartJob(c, s);
  }
  bool HandleStartSheet(ScanContext* c) override { return note("sheet", CScanReceiver::HandleStartSheet(c)); }
  bool HandleStartPage(ScanContext* c) override { return note("page", CScanReceiver::HandleStartPage(c)); }
  bool HandleEndPage(ScanContext* c) override { return note("endpage", CScanReceiver::HandleEndPage(c)); }
  bool HandleEndSheet(ScanContext* c) override { return note("endsheet", CScanReceiver::HandleEndSheet(c)); }
  bool HandleEndJob(ScanContext* c) override { return note("endjob", CScanReceiver::HandleEndJob(c)); }
  bool HandleAbortScanJob(ScanContext* c) override {
    return note("abort", CScanReceiver::HandleAbortScanJob(c));
  }
  bool HandleDataHeader(ScanContext* c, const ScanDataHeader* h) override {
    calls.push_back("data:" + std::to_string(h->RowNumber) + "+" + std::to_string(h->NumberOfRows));
    return CScanReceiver::HandleDataHeader(c, h);
  }
  bool HandleNewPage(ScanContext* c) override { return note("newpage", CScanReceiver::HandleNewPage(c)); }
  // Hands the base class's answer back unchanged, so recording has no influence on how the scan
  // goes on.
  bool note(const char* what, bool r) {
    calls.emplace_back(what);
    return r;
  }
  std::vector<std::string> calls;
};

// Unlike data_packet this sets the first row number, which the receiver records. Rows are four
// bytes wide and the pattern is seeded with the row number, so the packets differ in content.
sim::Bytes rows_packet(uint32_t first, uint32_t rows) {
  sim::Bytes dh;
  for (uint32_t v : {uint32_t(e_MonoData), first, rows, 1u, 4u, 4u}) put_be32(dh, v);
  return packet(e_ScanImageData, cat(dh, pattern(4 * rows, static_cast<uint8_t>(first))));
}

TEST_P(ScanJobTest, ReceiverCallsInOrderAndNewPagesAnswered) {
  ScanSettings s;
  s.Resolution = 200;
  script(
      {packet(e_StartJob, wire_settings(s)), packet(e_StartSheet), packet(e_StartPage), rows_packet(0, 3),
       rows_packet(3, 2), packet(e_EndPage), packet(e_NewScanPage)},
      {{e_NewScanPageCmd,
        {packet(e_StartPage), rows_packet(0, 1), packet(e_EndPage), packet(e_EndSheet), packet(e_EndJob)}}});
  // Opened here and not through run(), because the test calls Scan with its own receiver and
  // context in place of mvStartScan.
  h_ = mvCreateScanner(path_.c_str());
  if (auto* net = dynamic_cast<NetScanDevice*>(h_->device.get())) net->m_port = port_;
  ASSERT_EQ(mvOpenScanner(h_), 0);
  mvSetCallback(h_, &ScanJobTest::callback, this);
  ScanContext context;
  RecordingReceiver rec(h_->device.get());
  EXPECT_TRUE(h_->device->Scan(&rec, context.DataBuffer.data(), DWORD(context.DataBuffer.size()), &context));
  // Each data entry is the first row and the number of rows, so "data:3+2" is rows 3 and 4. The
  // new page follows without another sheet start.
  EXPECT_EQ(rec.calls,
            (std::vector<std::string>{"job:200", "sheet", "page", "data:0+3", "data:3+2", "endpage",
                                      "newpage", "page", "data:0+1", "endpage", "endsheet", "endjob"}));
  EXPECT_EQ(rec.m_Blocks, 3);
  EXPECT_EQ(rec.m_Pages, 1);
  EXPECT_EQ(commands(e_NewScanPageCmd), 1);
  EXPECT_EQ(messages(), (std::vector<int>{2, 3, 4, 5, 4, 5, 6, 3, 4, 5, 6, 9}));
  std::vector<DWORD> rows;
  for (const Note* n : of(4)) rows.push_back(n->info.DataNumberOfRows);
  EXPECT_EQ(rows, (std::vector<DWORD>{3, 2, 1}));
  // The context keeps the header of the last data packet, the single row of the second page.
  EXPECT_EQ(context.lastHeader.NumberOfRows, 1u);
  EXPECT_EQ(context.settings.Resolution, 200);
  // The wait time is 0, so the event must already be set when Scan returns.
  EXPECT_EQ(WaitForSingleObject(context.hJobDoneEvent, 0), WAIT_OBJECT_0);
}

// ---- the block helpers ----

TEST(ScanBlocks, ResampleKeepsEveryOneAndAHalfthRowAndPixel) {
  ScanDevice* d = nullptr;
  // The device is not opened; it serves to carry the two resolutions that ResampleBlock reads.
  NetScanDevice dev(u"127.0.0.1");
  d = &dev;
  d->m_RequestedResolution = 100;
  d->m_DeviceResolution = 150;
  const DWORD W = 1500, H = 10;
  std::vector<BYTE> block(W * H);
  // The row goes in the upper four bits and the column modulo 16 in the lower four, so a byte
  // tells where it came from. With ten rows the largest value is 9 * 16 + 15 = 159, which fits.
  for (DWORD r = 0; r < H; ++r)
    for (DWORD c = 0; c < W; ++c) block[r * W + c] = static_cast<BYTE>(r * 16 + c % 16);
  DataBlockInfo info{e_MonoData, 0, W, W, 1, W * H, H};
  ResampleBlock(d, block.data(), &info);
  EXPECT_EQ(info.ImageWidth, 1000u);
  EXPECT_EQ(info.BytesPerRow, 1000u);
  // 10 * 100 / 150 is 6.67 and is cut to 6, so source row 9 is left out although the ratio would
  // reach it.
  EXPECT_EQ(info.DataNumberOfRows, 6u);
  EXPECT_EQ(info.ScanBlockSize, 6000u);
  // Row i comes from source row i * 1.5 rounded down: 2 gives 3, 3 gives 4 and 5 gives 7.
  const int rows[] = {0, 1, 3, 4, 6, 7};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(block[i * 1000u] >> 4, rows[i]) << i;
    EXPECT_EQ(block[i * 1000u + 3] & 15, 4) << i;  // pixel 3 is source pixel 4
  }
}

TEST(ScanBlocks, RotateTurnsWholeRowsAndKeepsTheRest) {
  struct Case {
    sim::Bytes in;
    // bpp counts bytes, not bits. With 2 the pixels change places but the two bytes inside each
    // keep their order, so 1 2 3 4 5 6 7 8 becomes 7 8 5 6 3 4 1 2.
    DWORD bpr, bpp;
    sim::Bytes out;
  } cases[] = {
      {{1, 2, 3, 4, 5, 6}, 3, 1, {6, 5, 4, 3, 2, 1}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 4, 2, {7, 8, 5, 6, 3, 4, 1, 2}},
      {{1, 2, 3, 4, 5, 6, 9}, 3, 1, {6, 5, 4, 3, 2, 1, 9}},  // a partial row stays put
      {{1, 2, 3}, 0, 1, {1, 2, 3}},
  };
  for (auto& c : cases) {
    sim::Bytes b = c.in;
    // The block is turned in place, hence the copy. A row length of 0 must leave it as it is.
    RotateBlock180(b.data(), static_cast<DWORD>(b.size()), c.bpr, c.bpp);
    EXPECT_EQ(b, c.out);
  }
}

// ---- the JPEG decoder on its own ----

class JpegDecoderTest : public winp::testing::RootTest {
 protected:
  // What the sink saw: each block's geometry and a copy of its rows.
  struct Collect : JpegRowSink {
    void Rows(const JpegRows& b) override {
      blocks.push_back(b);
      // The rows are copied because b.data points into the buffer inside decode(), which is gone
      // when that returns. The geometry in blocks stays usable, its data pointers do not.
      bytes.insert(bytes.end(), b.data, b.data + size_t{b.rows} * b.bytesPerRow);
    }
    std::vector<JpegRows> blocks;
    std::vector<BYTE> bytes;
  };

  bool decode(const sim::Bytes& file, DWORD buffer_size, Collect& sink) {
    write_file(host(u"C:\\page.jpg"), std::string(file.begin(), file.end()));
    HANDLE f = CreateFileW(u"C:\\page.jpg", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(f, INVALID_HANDLE_VALUE);
    std::vector<BYTE> buffer(buffer_size);
    // The size of the buffer sets how many rows a block can hold, which the tests use to force the
    // splits they want. The file handle remains the caller's to close.
    bool ok = DecodeJpeg(f, buffer.data(), buffer_size, sink);
    CloseHandle(f);
    return ok;
  }
};

TEST_F(JpegDecoderTest, WholeRowsInBlocksThatFitTheBuffer) {
  struct Case {
    int w, h, comps;
    DWORD buffer;
    // A block holds buffer / row bytes, rounded down. A buffer of 79 bytes and rows of 16 give 4,
    // so ten rows come as 4, 4 and 2.
    std::vector<DWORD> rows;  // rows of each block
  };
  const Case cases[] = {
      {16, 10, 1, 16 * 4, {4, 4, 2}},      // a remainder block
      {16, 10, 1, 16 * 4 + 15, {4, 4, 2}},  // no part rows
      {8, 3, 3, 24 * 3, {3}},               // the buffer holds the page
      {8, 3, 3, 24, {1, 1, 1}},             // one row a block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.comps << " in " << c.buffer);
    Collect sink;
    ASSERT_TRUE(decode(make_jpeg(c.w, c.h, c.comps, 120), c.buffer, sink));
    std::vector<DWORD> rows;
    for (const JpegRows& b : sink.blocks) {
      rows.push_back(b.rows);
      EXPECT_EQ(b.width, static_cast<DWORD>(c.w));
      EXPECT_EQ(b.height, static_cast<DWORD>(c.h));
      EXPECT_EQ(b.components, static_cast<DWORD>(c.comps));
      EXPECT_EQ(b.bytesPerRow, static_cast<DWORD>(c.w * c.comps));
    }
    EXPECT_EQ(rows, c.rows);
    ASSERT_EQ(sink.bytes.size(), size_t(c.w) * c.h * c.comps);
    for (BYTE v : sink.bytes) ASSERT_NEAR(v, 120, 2);
  }
}

TEST_F(JpegDecoderTest, RefusesWhatIsNoWholeImage) {
  const sim::Bytes good = make_jpeg(16, 64, 1, 90);
  Collect none;
  EXPECT_FALSE(decode({'n', 'o', 't', 'j', 'p', 'g'}, 4096, none));
  EXPECT_TRUE(none.blocks.empty());
  Collect narrow;
  EXPECT_FALSE(decode(good, 15, narrow)) << "a row of 16 bytes does not fit";
  EXPECT_TRUE(narrow.blocks.empty());
  // Cut inside the image data (past the tables), one row a block.
  const sim::Bytes page = make_jpeg(256, 512, 1, 90);
  Collect cut;
  // The sink has already been given rows when the failure is found, so the return value is what
  // separates a part of an image from a whole one.
  EXPECT_FALSE(decode(sim::Bytes(page.begin(), page.begin() + page.size() / 2), 256, cut));
  EXPECT_GT(cut.bytes.size(), 0u) << "the rows before the cut were handed over";
  EXPECT_LT(cut.bytes.size(), size_t{256} * 512) << "no made-up filler for the rows after it";
}

// ---- the page-file modes ----

// The mode flags are process-wide: each test sets its own and clears it again.
struct PageFileMode {
  // Sets one of the two modes and clears the other. The destructor also runs when a failed ASSERT
  // leaves the test early.
  explicit PageFileMode(bool pirra) {
    g_bPirraA3Mode = pirra;
    g_bTellanMode = !pirra;
  }
  ~PageFileMode() {
    g_bPirraA3Mode = false;
    g_bTellanMode = false;
  }
};

// What the debugger output tells of page ends, job ends and deliveries, in order:
// "end" for a page end, "job" for the job end, and the leaf of each path sent.
std::vector<std::string> pirra_steps(const std::string& out) {
  std::vector<std::string> steps;
  for (size_t at = 0; at < out.size();) {
    size_t e = out.find("PirraA3_EndPage()", at), j = out.find("PirraA3_EndJob()", at),
           s = out.find("PirraA3_Send(), strFileName = ", at);
    // find() gives npos for a missing marker, and npos is the largest value there is, so the
    // minimum is the nearest marker that exists. It is npos when all three are missing.
    size_t next = std::min({e, j, s});
    if (next == std::string::npos) break;
    if (next == e) {
      steps.push_back("end");
    } else if (next == j) {
      steps.push_back("job");
    } else {
      size_t from = out.find("PirraA3AutoDuplex-", s);
      // "PirraA3AutoDuplex-" is 18 characters long, and the three after it are the side and the
      // number, such as F_0.
      steps.push_back(out.substr(from + 18, 3));
    }
    at = next + 1;
  }
  return steps;
}

struct PirraOrder {
  const char* label;
  bool two_sided;
  std::vector<uint32_t> kinds;  // each page's Param1 as the device sends it
  std::vector<std::string> steps;
};

TEST_P(ScanJobTest, PirraPagesAreDeliveredAlternatingAtPageAndJobEnds) {
  PageFileMode mode(true);
  // When the backs come first, delivery lags behind. The first page end sends nothing because a
  // front has to lead, the second sends F_0, the third B_0 and the fourth F_1, and B_1 waits for
  // the job end. In a one-sided job the pages with Param1 0 are named as fronts.
  const PirraOrder cases[] = {
      // The device's 1 is the host's front.
      {"FrontsFirst", true, {1, 0, 1, 0}, {"end", "F_0", "end", "B_0", "end", "F_1", "end", "B_1", "job"}},
      {"BacksFirst", true, {0, 1, 0, 1}, {"end", "end", "F_0", "end", "B_0", "end", "F_1", "job", "B_1"}},
      {"OneFrontNoBack", true, {1}, {"end", "F_0", "job"}},
      {"OneKind", false, {0, 0, 0}, {"end", "F_0", "end", "F_1", "end", "F_2", "job"}},
  };
  for (const PirraOrder& c : cases) {
    SCOPED_TRACE(c.label);
    ScanSettings st;
    std::vector<sim::Bytes> stream{packet(e_StartJob, wire_settings(st))};
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      const uint32_t k = c.kinds[i];
      stream.push_back(packet(e_StartSheet, {}, k));
      stream.push_back(packet(e_StartPage, {}, k));
      stream.push_back(data_packet(e_JpegData, 8, 8, make_jpeg(8, 8, 1, static_cast<uint8_t>(10 * i)), k));
      stream.push_back(packet(e_EndPage, {}, k));
      stream.push_back(packet(e_EndSheet, {}, k));
    }
    stream.push_back(packet(e_EndJob));
    script(stream);
    const size_t earlier = debug_output().size();  // the earlier cases' lines are not this one's
    if (!h_) {
      h_ = mvCreateScanner(path_.c_str());
      if (auto* net = dynamic_cast<NetScanDevice*>(h_->device.get())) net->m_port = port_;
      ASSERT_EQ(mvOpenScanner(h_), 0);
      mvSetCallback(h_, &ScanJobTest::callback, this);
    }
    // This has to be set after the handle exists and before the job starts, which is why the
    // handle is not left to run().
    h_->device->m_bPirraAutoDuplex = c.two_sided;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(pirra_steps(debug_output().substr(earlier)), c.steps);
    // Each delivery is a path: messages 3, 4, 5 and 6, the record all zero but the length.
    auto infos = of(eScnrNotify_readblockinfo), paths = of(eScnrNotify_imagedata);
    ASSERT_EQ(paths.size(), c.kinds.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      // The length of the path, without a terminator, stands in both the note and ScanBlockSize.
      // The other six fields must be zero, which tells the host that it is getting a path and not
      // rows.
      const DataBlockInfo want{0, 0, 0, 0, 0, static_cast<DWORD>(paths[i]->err), 0};
      EXPECT_EQ(std::memcmp(&infos[i]->info, &want, sizeof want), 0);
      const std::string path(paths[i]->data.begin(), paths[i]->data.end());
      EXPECT_EQ(path.find('\0'), std::string::npos);
      EXPECT_NE(path.find("PirraA3AutoDuplex-"), std::string::npos) << path;
    }
    // The delivered files stay behind after a job, so they are removed here to give the next case
    // an empty folder.
    for (const std::string& f : temp_files()) fs::remove(temp_ + "/" + f);
  }
}

TEST_P(ScanJobTest, PirraRecordPageIsReplayedAsRecords) {
  PageFileMode mode(true);
  ScanSettings st;
  const sim::Bytes rows = pattern(12, 4);
  // The payload is this 28-byte record followed by its 12 bytes of rows, four rows of three. It is
  // copied in the host's byte order and compared as it was, so the record must pass through
  // without a swap.
  DataBlockInfo rec{e_MonoData, 4, 3, 3, 1, 12, 4};
  sim::Bytes payload(reinterpret_cast<const BYTE*>(&rec), reinterpret_cast<const BYTE*>(&rec) + sizeof rec);
  payload.insert(payload.end(), rows.begin(), rows.end());
  script({packet(e_StartJob, wire_settings(st)), packet(e_StartSheet), packet(e_StartPage),
          data_packet(e_RecordData, 3, 4, payload), packet(e_EndPage), packet(e_EndSheet), packet(e_EndJob)});
  EXPECT_EQ(run(), 0);
  // Even in this mode a record page arrives as blocks of image data and not as a path.
  EXPECT_EQ(messages(), (std::vector<int>{2, 3, 4, 5, 6, 9}));
  auto infos = of(eScnrNotify_readblockinfo), blocks = of(eScnrNotify_imagedata);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(std::memcmp(&infos[0]->info, &rec, sizeof rec), 0);
  EXPECT_TRUE(blocks[0]->data == rows);
  EXPECT_TRUE(temp_files().empty()) << "a replayed record file is removed";
}

// A page whose file cannot be made is handed on as a failed page (a path of
// no bytes), never as the previous page's path; its data is read and dropped.
TEST_P(ScanJobTest, TellanPageWithoutItsFileIsHandedOnAsFailed) {
  PageFileMode mode(false);
  ScanSettings st;
  // A directory takes the name of the second page's file, so that file cannot be created. The
  // entry inside keeps the directory from being removed as an empty one.
  fs::create_directories(temp_ + "/Tellan_1.jpg/x");
  const sim::Bytes jpeg = make_jpeg(8, 8, 1, 50);
  script({packet(e_StartJob, wire_settings(st)), packet(e_StartSheet), packet(e_StartPage),
          data_packet(e_JpegData, 8, 8, jpeg), packet(e_EndPage), packet(e_StartPage),
          data_packet(e_JpegData, 8, 8, jpeg), packet(e_EndPage), packet(e_StartPage),
          data_packet(e_JpegData, 8, 8, jpeg), packet(e_EndPage), packet(e_EndSheet), packet(e_EndJob)});
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(messages(), (std::vector<int>{2, 3, 4, 5, 6, 3, 4, 5, 6, 3, 4, 5, 6, 9}));
  auto paths = of(eScnrNotify_imagedata);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_NE(std::string(paths[0]->data.begin(), paths[0]->data.end()).find("Tellan_0.jpg"), std::string::npos);
  EXPECT_EQ(paths[1]->err, 0);
  EXPECT_TRUE(paths[1]->data.empty());
  EXPECT_NE(std::string(paths[2]->data.begin(), paths[2]->data.end()).find("Tellan_2.jpg"), std::string::npos);
  // The files handed on are the host's; nothing else of the job is left.
  EXPECT_EQ(temp_files(), (std::vector<std::string>{"Tellan_0.jpg", "Tellan_1.jpg", "Tellan_2.jpg"}));
  EXPECT_TRUE(fs::is_directory(temp_ + "/Tellan_1.jpg"));
}

// A page file announced longer than any page is refused before it is read.
TEST_P(ScanJobTest, TellanPayloadBeyondAnyPageIsRefused) {
  PageFileMode mode(false);
  ScanSettings st;
  sim::Bytes dh;
  for (uint32_t v : {uint32_t{e_JpegData}, 0u, 8u, 1u, 8u, 8u}) put_be32(dh, v);
  // The header announces 0xFFFFFFF0 bytes, 16 short of 4 GiB, while just the 24 bytes of the data
  // header follow.
  sim::Bytes huge = cat(wire_header(e_ScanImageData, 0, 0, 0, 0xFFFFFFF0u), dh);
  script({packet(e_StartJob, wire_settings(st)), packet(e_StartSheet), packet(e_StartPage), huge,
          packet(e_EndPage), packet(e_EndSheet), packet(e_EndJob)});
  const auto begin = std::chrono::steady_clock::now();
  run();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10)) << "nothing waits for 4 GiB";
  // Here the device's next packet happens to follow: the page alone fails.
  EXPECT_EQ(messages(), (std::vector<int>{2, 3, 4, 5, 6, 9}));
  auto paths = of(eScnrNotify_imagedata);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0]->err, 0) << "handed on as a failed page";
  EXPECT_TRUE(temp_files().empty());
}

TEST_P(ScanJobTest, PathDeliveryRefusesAPathItWouldHaveToCut) {
  h_ = mvCreateScanner(path_.c_str());
  mvSetCallback(h_, &ScanJobTest::callback, this);
  // With its terminator a path of 259 characters fills MAX_PATH, 260, exactly. One more character
  // does not fit, and the page then goes out with an empty path and the same four messages.
  const std::string longest(259, 'a'), longer(260, 'a');
  // The scanner is not opened, since delivering a path needs the callback and no traffic with the
  // device.
  SendPagePath(h_->device.get(), longest.c_str());
  SendPagePath(h_->device.get(), longer.c_str());
  EXPECT_EQ(messages(), (std::vector<int>{3, 4, 5, 6, 3, 4, 5, 6}));
  auto paths = of(eScnrNotify_imagedata);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0]->err, 259);
  EXPECT_EQ(paths[1]->err, 0);
  EXPECT_TRUE(paths[1]->data.empty());
  EXPECT_EQ(of(eScnrNotify_readblockinfo)[1]->info.ScanBlockSize, 0u);
}

}  // namespace
