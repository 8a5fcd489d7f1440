// The default family's scanner object end to end in-process: opened on a
// loopback ASP responder (lock, settings, paper), its jobs run by a stand-in
// scan job that sends the device library's notifications as a job would.
#include "ctscanner.h"
#include "families.h"

#include <velkor/base/values.h>
#include <win/kernel.h>

#include <gtest/gtest.h>
#include <root_test.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cstdio>
#define XMD_H
#include <jpeglib.h>
#undef XMD_H

using namespace velkor;
using mvScanApi::ScanSettings;

namespace {

// ---- a loopback device that answers the commands the object sends outside a job ----
class AspResponder {
 public:
  // The loopback address is built from the process id and a counter, so test processes running
  // side by side, and successive responders in one process, seldom meet on port 9200. For pid
  // 12345 and the first responder it is 127.145.124.2. A failed bind or listen only leaves ok_
  // false, which SetUp asserts on.
  AspResponder() {
    static int counter = 0;
    int pid = static_cast<int>(getpid());
    address_ = "127." + std::to_string(100 + pid % 100) + "." + std::to_string(pid / 100 % 250 + 1) + "." +
               std::to_string(++counter % 250 + 1);
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9200);
    inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
    ok_ = bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 4) == 0;
    // Started in the constructor body, when the mutex and the vectors declared after thread_
    // already exist for serve() to use.
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket wakes a blocked accept, and shutting down the connection
  // wakes a blocked recv. Both must happen before the join, or serve() would never return.
  ~AspResponder() {
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    {
      // serve() closes the connection and resets conn_ under this same lock, so the descriptor
      // shut down here cannot be one that was already closed and reused.
      std::lock_guard<std::mutex> lk(mu_);
      if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  std::vector<DWORD> commands() {
    std::lock_guard<std::mutex> lk(mu_);
    return commands_;
  }
  ScanSettings last_settings() {
    std::lock_guard<std::mutex> lk(mu_);
    return settings_;
  }
  void set_paper(bool paper) { paper_ = paper; }

 private:
  // Converts whole 32-bit words; bytes left over after the last full word stay as they are. The
  // swap is its own inverse, so it serves for both received and sent structures.
  static void swap_all(void* p, size_t n) {
    auto* w = static_cast<uint32_t*>(p);
    for (size_t i = 0; i < n / 4; ++i) w[i] = ntohl(w[i]);
  }
  // recv may deliver less than asked, so it is repeated until n bytes are in. False means the peer
  // closed or the socket failed, and what p then holds is incomplete.
  bool read_all(int fd, void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n) {
      ssize_t r = recv(fd, b, n, 0);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // The header is swapped to network order just before sending. MSG_NOSIGNAL makes a peer that has
  // gone away an ignored send error instead of a SIGPIPE that would end the test process.
  void reply(int fd, DWORD code, DWORD param1 = 0) {
    mvScanApi::AspHeader h = mvScanApi::make_header(code, param1);
    swap_all(&h, sizeof h);
    send(fd, &h, sizeof h, MSG_NOSIGNAL);
  }
  // Runs on thread_ and serves one connection at a time; further ones wait in the listen queue.
  // Each command is logged before it is answered, so a test that has seen the answer also finds
  // the command in commands().
  void serve() {
    for (;;) {
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard<std::mutex> lk(mu_);
        conn_ = fd;
      }
      mvScanApi::AspHeader h;
      while (read_all(fd, &h, sizeof h)) {
        swap_all(&h, sizeof h);
        {
          std::lock_guard<std::mutex> lk(mu_);
          commands_.push_back(h.Command);
        }
        // The answer is two parts, the header and then a default-constructed ScanSettings, not the
        // settings stored by an earlier set command.
        if (h.Command == mvScanApi::e_GetScanJobSettings) {
          reply(fd, h.Command);
          ScanSettings s;
          swap_all(&s, sizeof s);
          send(fd, &s, sizeof s, MSG_NOSIGNAL);
        } else if (h.Command == mvScanApi::e_SetScanJobSettings) {
          ScanSettings s;
          // The settings follow the header in the stream and must be read completely before the
          // next header. With another length the stream position would be lost, so the connection
          // is dropped.
          if (h.DataLength != sizeof s || !read_all(fd, &s, sizeof s)) break;
          swap_all(&s, sizeof s);
          {
            std::lock_guard<std::mutex> lk(mu_);
            settings_ = s;
          }
          reply(fd, h.Command);
        } else if (h.Command == mvScanApi::e_PaperQuery) {
          reply(fd, h.Command, paper_ ? 1 : 0);
        } else {
          // Only the header is answered and no payload is read, so a command that carried data
          // here would have that data taken for the next header.
          reply(fd, h.Command);
        }
      }
      // Closing and forgetting the descriptor happen under one lock, which the destructor relies
      // on. The lock ends with this loop round, before the next accept blocks.
      std::lock_guard<std::mutex> lk(mu_);
      close(fd);
      conn_ = -1;
    }
  }

  std::string address_;
  int listen_ = -1;
  // Guarded by mu_; -1 while no client is connected.
  int conn_ = -1;
  bool ok_ = false;
  // Atomic because the test thread changes it while serve() reads it without taking mu_.
  std::atomic<bool> paper_{true};
  std::thread thread_;
  std::mutex mu_;
  std::vector<DWORD> commands_;
  ScanSettings settings_;
};

// ---- the stand-in scan job ----
struct Event {
  // Left implicit so that a script can list bare message numbers, as in
  // push_back({eScnrNotify_startpage}).
  Event(int m = 0) : message(m) {}
  int message;
  // Passed on as the callback's error argument, except for messages 4 and 5, where that argument
  // carries the size of the data instead.
  int err = 0;
  DataBlockInfo head{};         // message 4
  std::vector<BYTE> bytes;      // message 5
  std::function<void()> before;  // runs on the scan thread before the event is sent
};

// Shared by the test thread and the scan thread, hence the mutex. It is global because the start
// function is a plain function pointer that receives nothing but the device handle, so SetUp has
// to clear it for each test.
struct StandInJob {
  std::mutex mu;
  std::vector<Event> script;
  int jobs = 0;
};
StandInJob g_job;

// Plays the script through the device's callback in order, synchronously on the calling thread. It
// returns 0 after the last event, or the cancel error when a cancel request cut the script short.
int stand_in_start_job(mvScanApi::ScanDeviceHandle* h) {
  std::vector<Event> script;
  {
    // The script is copied so that the lock is free while events run: a hook may block for long,
    // and jobs() or script() must still be able to take the mutex.
    std::lock_guard<std::mutex> lk(g_job.mu);
    script = g_job.script;
    ++g_job.jobs;
  }
  mvScanApi::ScanDevice* d = h->device.get();
  // The flag is global, so a cancel left over from an earlier job would otherwise abort this one
  // at its first event.
  mvScanApi::g_bCancelRequest = false;
  auto send = [&](int msg, int err, void* data) { d->m_Callback(d->m_CallbackContext, msg, err, data); };
  for (Event& e : script) {
    // The hook runs before the cancel check. A hook that blocks until the test has cancelled is
    // thus followed by the abort, and its own event is never sent.
    if (e.before) e.before();
    if (mvScanApi::g_bCancelRequest) {
      // The device answers the cancel with an abort, as the job reports it.
      d->m_LastError = mvScanApi::kErrCancelled;
      // The abort is sent twice, first without and then with the error, followed by the end of the
      // job; the cancel test expects exactly this 11, 11, 9 at the end of the message list.
      send(eScnrNotify_abort, 0, nullptr);
      send(eScnrNotify_abort, d->m_LastError, nullptr);
      send(eScnrNotify_endjob, d->m_LastError, nullptr);
      return d->m_LastError;
    }
    // For a block header the error argument is the size of the record, and for image data the
    // number of bytes; the other messages carry e.err and no data.
    if (e.message == eScnrNotify_readblockinfo)
      send(e.message, sizeof(DataBlockInfo), &e.head);
    else if (e.message == eScnrNotify_imagedata)
      send(e.message, static_cast<int>(e.bytes.size()), e.bytes.data());
    else
      send(e.message, e.err, nullptr);
  }
  return 0;
}

// One page of raw rows as blocks of `rowsPerBlock`.
void add_page(std::vector<Event>& s, DataBlockInfo head, const std::vector<BYTE>& rows, DWORD rowsPerBlock) {
  s.push_back({eScnrNotify_startpage});
  // head.BytesPerRow must not be zero, and bytes beyond the last full row are not sent.
  const DWORD total = static_cast<DWORD>(rows.size() / head.BytesPerRow);
  for (DWORD r = 0; r < total; r += rowsPerBlock) {
    // The last block takes what is left: 150 rows in blocks of 40 give 40, 40, 40 and 30.
    DWORD n = std::min(rowsPerBlock, total - r);
    DataBlockInfo h = head;
    // Row count and block size are filled in per block, so the caller's head needs only the type,
    // width and row layout. Tests that want a lying header change the event after add_page.
    h.DataNumberOfRows = n;
    h.ScanBlockSize = n * head.BytesPerRow;
    Event info{eScnrNotify_readblockinfo};
    info.head = h;
    s.push_back(info);
    Event data{eScnrNotify_imagedata};
    data.bytes.assign(rows.begin() + r * head.BytesPerRow, rows.begin() + (r + n) * head.BytesPerRow);
    s.push_back(data);
  }
  s.push_back({eScnrNotify_endpage});
}

struct Calls {
  std::mutex mu;
  std::vector<int> messages;
};

// Called on the scan thread while a test may be reading the list, so both sides lock. The data
// pointer is ignored, so nothing depends on how long the block lives.
int WINAPI record_callback(void* receiver, int message, int, void*) {
  auto* c = static_cast<Calls*>(receiver);
  std::lock_guard<std::mutex> lk(c->mu);
  c->messages.push_back(message);
  return 0;
}

// The scanner talks to responder_ and reports into calls_, so TearDown destroys it explicitly
// while both still exist. Relying on member order would destroy calls_ first.
class DefaultScanner : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    speed_up_clock(20);
    set_fill_hole(FillHole{1, 0, 0, 0, 0});  // no white margins unless a test wants them
    {
      std::lock_guard<std::mutex> lk(g_job.mu);
      g_job.script.clear();
      g_job.jobs = 0;
    }
    const std::u16string win = u"C:\\Windows\\System32\\EffectRecorder.dll";
    std::filesystem::create_directories(std::filesystem::path(host(win)).parent_path());
    // The library is copied into the test's own root first, because the scanner and the
    // LoadLibraryW below both name it by its Windows path.
    std::filesystem::copy_file(RECORDER_BUILT, host(win), std::filesystem::copy_options::overwrite_existing);
    scanner_ = std::make_unique<CTScanner>(win);
    scanner_->set_start_job(&stand_in_start_job);
    auto lib = LoadLibraryW(win.c_str());
    ASSERT_NE(lib, nullptr);
    // The pointer is kept after the FreeLibrary below, so it is usable only while another
    // reference holds the library loaded. Tests therefore call recorded() before they destroy the
    // scanner.
    take_ = reinterpret_cast<int (*)(char*, int)>(GetProcAddress(lib, "Recorder_Take"));
    reinterpret_cast<void (*)()>(GetProcAddress(lib, "Recorder_Reset"))();
    FreeLibrary(lib);
    ASSERT_TRUE(responder_.ok());
    ASSERT_EQ(scanner_->Open(responder_.address().c_str()), 0);
    scanner_->SetCallBackFun(&record_callback, &calls_);
  }
  void TearDown() override {
    // A test may already have closed or destroyed its scanner, so the pointer is checked first.
    if (scanner_) scanner_->Close();
    scanner_.reset();
    // The fill setting is global; the default is put back so that the value from SetUp does not
    // reach other tests.
    set_fill_hole(FillHole{});
    RootTest::TearDown();
  }

  // Has to be called before StartScan, since the job copies the script when it starts and does not
  // see later changes.
  void script(std::vector<Event> s) {
    std::lock_guard<std::mutex> lk(g_job.mu);
    g_job.script = std::move(s);
  }
  int jobs() {
    std::lock_guard<std::mutex> lk(g_job.mu);
    return g_job.jobs;
  }
  std::string recorded() {
    char buf[65536];
    take_(buf, sizeof buf);
    return buf;
  }
  std::vector<int> messages() {
    std::lock_guard<std::mutex> lk(calls_.mu);
    return calls_.messages;
  }
  // Reads one whole page in pieces of `chunk` bytes.
  std::vector<BYTE> read_page(DWORD bytes, int chunk) {
    std::vector<BYTE> page;
    std::vector<BYTE> buf(chunk);
    while (page.size() < bytes) {
      int got = 0;
      // Never asks beyond the page, so the next page's bytes stay for the next call. A page of
      // 13500 bytes read by 1000 ends with a request for 500.
      int want = static_cast<int>(std::min<size_t>(chunk, bytes - page.size()));
      int rc = scanner_->ReadScanData(buf.data(), want, &got);
      EXPECT_EQ(rc, 0);
      // An error or an empty read ends the loop with a short page, which the caller's comparison
      // then reports, instead of looping for ever.
      if (rc != 0 || got <= 0) break;
      page.insert(page.end(), buf.begin(), buf.begin() + got);
    }
    return page;
  }
  // Page files of either pool still in the temporary folder.
  std::vector<std::string> temp_files() {
    WCHAR t[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, t);
    std::vector<std::string> left;
    std::filesystem::path dir(host(t));
    // A folder that was never created counts as empty; iterating over it would throw.
    if (!std::filesystem::exists(dir)) return left;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (n.find("RawData") != std::string::npos || n.find("AdjData") != std::string::npos) left.push_back(n);
    }
    return left;
  }
  // Polls up to 2000 times with 5 ms between, about 10 seconds. The ASSERT leaves only this
  // helper, so after a timeout the calling test continues with its next statement.
  void wait_for(const std::function<bool()>& cond) {
    for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(cond());
  }

  AspResponder responder_;
  std::unique_ptr<CTScanner> scanner_;
  Calls calls_;
  int (*take_)(char*, int) = nullptr;
};

// The colour pixel the caller gets for raw interlaced runs: (run0, run2, run1)
// from the conversion, then red and blue swapped by the adjustment.
std::vector<BYTE> interlaced_rows(DWORD width, DWORD rows, int seed) {
  std::vector<BYTE> v(size_t{width} * 3 * rows);
  // The values wrap at 256 and, as 7 is odd, repeat only after 256 bytes, so neighbouring rows
  // differ. The seed shifts the pattern so that swapped pages would show.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<BYTE>(i * 7 + seed);
  return v;
}
std::vector<BYTE> expected_colour(const std::vector<BYTE>& raw, DWORD width, DWORD rows) {
  std::vector<BYTE> out;
  for (DWORD y = 0; y < rows; ++y) {
    const BYTE* r = raw.data() + size_t{y} * width * 3;
    for (DWORD i = 0; i < width; ++i) {
      // The conversion takes the runs in the order 0, 2, 1 and the swap then exchanges first and
      // last. With a width of 30, the first pixel comes out as raw bytes 30, 60 and 0.
      BYTE p0 = r[i], p1 = r[2 * width + i], p2 = r[width + i];
      out.push_back(p2);
      out.push_back(p1);
      out.push_back(p0);
    }
  }
  return out;
}

TEST_F(DefaultScanner, ColourPagesArriveWholeAndInOrderThroughBandsOfTheChain) {
  // 30 pixels (90 bytes, 92 raw with padding) by 150 rows at 100 dpi: bands of 64, 64 and 22.
  const DWORD W = 30, H = 150;
  // The window is given in 1200ths of an inch, so at 100 dpi one pixel is 12 units and 30 pixels
  // are 360.
  ASSERT_EQ(scanner_->SetScanParameter(100, 100, 2, 0, 0, W * 12, H * 12, 0, 0), 0);
  const int bright[4] = {5, 0, 0, 0}, zero[4] = {};
  scanner_->SetScanParameterAdj(bright, zero, zero, 10, 128, 0, 0);
  DataBlockInfo head{};
  head.DataType = e_BRGInterlaced;
  head.ImageWidth = W;
  head.BytesPerRow = W * 3;
  head.BytesPerColor = 3;
  std::vector<BYTE> page1 = interlaced_rows(W, H, 1), page2 = interlaced_rows(W, H, 2);
  std::vector<Event> s{{eScnrNotify_startjob}};
  // The block sizes of 40 and 64 rows differ on purpose from page to page: the bands of the chain
  // must come out the same for both.
  add_page(s, head, page1, 40);
  add_page(s, head, page2, 64);
  s.push_back({eScnrNotify_endjob});
  script(s);

  ASSERT_EQ(scanner_->StartScan(), 0);
  EXPECT_EQ(read_page(W * 3 * H, 1000), expected_colour(page1, W, H));
  EXPECT_EQ(read_page(W * 3 * H, 4096), expected_colour(page2, W, H));
  // Once the job has ended page_num() is 10000 plus the pages received, so other tests wait for
  // 10000 or more when they only need the end.
  wait_for([&] { return scanner_->page_num() == 10002; });
  EXPECT_EQ(scanner_->GetADFStatus(), Velkor_STATUS_NO_DOCS);
  EXPECT_EQ(scanner_->state(), State_Open);

  // The chain ran once per band, each band told its first row.
  const std::string bands = recorded();
  // The bracket holds rows, bytes per row, pixels, bits per pixel, first row of the band and dpi;
  // the numbers after it begin with the brightness values set above.
  std::string want;
  for (int page = 0; page < 2; ++page)
    for (auto [rows, first] : {std::pair{64, 0}, std::pair{64, 64}, std::pair{22, 128}})
      want += "Change_BrightAndConsent [" + std::to_string(rows) + " 90 30 24 " + std::to_string(first) +
              " 100] 5 0 0 0 0 0 0 0\n";
  EXPECT_EQ(bands, want);
  // Block infos went to the caller; image data did not.
  std::vector<int> m = messages();
  // Page one has four block headers (40, 40, 40, 30 rows) and page two has three (64, 64, 22).
  // Message 5 would stand after each 4 if image data were passed on.
  std::vector<int> expect{2, 3, 4, 4, 4, 4, 6, 3, 4, 4, 4, 6, 9};
  EXPECT_EQ(m, expect);
  // The job's settings reached the device.
  ScanSettings sent = responder_.last_settings();
  EXPECT_EQ(sent.Resolution, 150);  // the device library's own mapping of 100 dpi
  EXPECT_EQ(sent.ScanType, 1);
  EXPECT_EQ(sent.ScanWindow.r, 30);
  EXPECT_EQ(sent.ScanWindow.b, 150);
  EXPECT_EQ(sent.SourceFlags & 0x100, 0x100);
  EXPECT_EQ(scanner_->Close(), 0);
  // The scanner is destroyed before the folder is looked at, so the check covers what is left
  // after both Close and the destructor.
  scanner_.reset();
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(DefaultScanner, AShortWindowGetsExactlyItsRowsOfAMirroredGreyPage) {
  // 50 rows asked for: the device sends 96, the caller's page ends after 50.
  const DWORD W = 16, H = 50;
  ASSERT_EQ(scanner_->SetScanParameter(100, 100, 1, 0, 0, W * 12, H * 12, 0, 1), 0);
  EXPECT_EQ(scanner_->geometry().inLength, 96u);
  DataBlockInfo head{};
  head.DataType = e_MonoDataMirrored;
  head.ImageWidth = W;
  head.BytesPerRow = W;
  head.BytesPerColor = 1;
  std::vector<BYTE> raw(W * 100);  // more rows than the page: the rest is dropped
  // The 16 values within a row are all different, so a row that was not mirrored cannot pass.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<BYTE>(i);
  std::vector<Event> s{{eScnrNotify_startjob}};
  add_page(s, head, raw, 30);
  s.push_back({eScnrNotify_endjob});
  script(s);
  ASSERT_EQ(scanner_->StartScan(), 0);
  // 333 is no multiple of the 16-byte row, so the reads of this 800-byte page end in the middle of
  // rows.
  std::vector<BYTE> page = read_page(W * H, 333);
  ASSERT_EQ(page.size(), W * H);
  for (DWORD y = 0; y < H; ++y)
    for (DWORD x = 0; x < W; ++x) ASSERT_EQ(page[y * W + x], raw[y * W + (W - 1 - x)]) << y << "," << x;
  wait_for([&] { return scanner_->page_num() == 10001; });
  EXPECT_EQ(scanner_->GetADFStatus(), Velkor_STATUS_NO_DOCS);
  // Without an adjustment call the chain is never asked.
  EXPECT_EQ(recorded(), "");
}

TEST_F(DefaultScanner, CancelMidPageEndsTheWaitingReadAndTheErrorSticks) {
  const DWORD W = 8, H = 200;
  ASSERT_EQ(scanner_->SetScanParameter(100, 100, 1, 0, 0, W * 12, H * 12, 0, 0), 0);
  DataBlockInfo head{};
  head.DataType = e_MonoData;
  head.ImageWidth = W;
  head.BytesPerRow = W;
  head.BytesPerColor = 1;
  std::vector<Event> s{{eScnrNotify_startjob}};
  add_page(s, head, std::vector<BYTE>(W * H, 0x40), 20);
  // The device stalls after the first block until the cancel came.
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  // Index 4 is the header of the second block: 0 is the job start, 1 the page start, 2 and 3 the
  // first block. The hook holds references to locals, so the test must not return before the job
  // has ended.
  s[4].before = [&] {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return cancelled; });
  };
  s.push_back({eScnrNotify_endjob});
  script(s);
  ASSERT_EQ(scanner_->StartScan(), 0);
  int readResult = -1;
  std::thread reader([&] {
    BYTE buf[64];
    int got = 0;
    readResult = scanner_->ReadScanData(buf, sizeof buf, &got);
  });
  // Gives the reader time to be waiting inside ReadScanData. The test relies on the 20 rows of the
  // first block not being readable yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(scanner_->CancelScan(), 0);
  {
    std::lock_guard<std::mutex> lk(mu);
    cancelled = true;
  }
  cv.notify_all();
  // The join also makes readResult, written by the reader thread, readable here without a lock.
  reader.join();
  EXPECT_EQ(readResult, Velkor_STATUS_CANCELLED);
  wait_for([&] { return scanner_->page_num() >= 10000; });
  std::vector<int> m = messages();
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(std::vector<int>(m.end() - 3, m.end()), (std::vector<int>{11, 11, 9}));
  // A scanner with a status does not start its device again.
  const int before = jobs();
  EXPECT_EQ(scanner_->StartScan(), Velkor_STATUS_CANCELLED);
  EXPECT_EQ(jobs(), before);
  EXPECT_EQ(scanner_->Close(), Velkor_STATUS_CANCELLED);
  scanner_.reset();
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(DefaultScanner, ABlockThatOverrunsItsBytesEndsTheJobWithAnError) {
  const DWORD W = 24, H = 100;
  ASSERT_EQ(scanner_->SetScanParameter(100, 100, 2, 0, 0, W * 12, H * 12, 0, 0), 0);
  DataBlockInfo head{};
  head.DataType = e_BRGInterlaced;
  head.ImageWidth = W;
  head.BytesPerRow = W * 3;
  head.BytesPerColor = 3;
  std::vector<Event> s{{eScnrNotify_startjob}};
  add_page(s, head, interlaced_rows(W, H, 3), 50);
  // The second block claims a row four times as wide as the bytes that came.
  s[4].head.BytesPerRow = W * 12;
  s[4].head.ScanBlockSize = W * 12 * 50;
  s.push_back({eScnrNotify_endjob});
  script(s);
  ASSERT_EQ(scanner_->StartScan(), 0);
  BYTE buf[256];
  // Starts at a value other than zero so that the check below proves the failing read wrote the
  // count.
  int got = 7;
  EXPECT_EQ(scanner_->ReadScanData(buf, sizeof buf, &got), Velkor_STATUS_IO_ERROR);
  EXPECT_EQ(got, 0);
  wait_for([&] { return scanner_->page_num() >= 10000; });
  EXPECT_EQ(scanner_->GetLastError(), Velkor_STATUS_IO_ERROR);
  EXPECT_EQ(scanner_->Close(), Velkor_STATUS_IO_ERROR);
  scanner_.reset();
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(DefaultScanner, AJamIsReportedAsAJamNotAsTheEndOfThePaper) {
  ASSERT_EQ(scanner_->SetScanParameter(100, 100, 1, 0, 0, 120, 1200, 0, 1), 0);
  std::vector<Event> s{{eScnrNotify_startjob}};
  Event end{eScnrNotify_endjob};
  end.err = mvScanApi::kErrJam;
  // Delays the end of the job so that the status call is already waiting when the jam arrives; the
  // call must then return the jam itself.
  end.before = [] { Sleep(2000); };  // while GetADFStatus waits
  s.push_back(end);
  script(s);
  ASSERT_EQ(scanner_->StartScan(), 0);
  EXPECT_EQ(scanner_->GetADFStatus(), Velkor_STATUS_JAMMED);
}

TEST_F(DefaultScanner, WithTheContinueFlagAFailedJobReopensButItsErrorStaysAndStopsTheNextStart) {
  ASSERT_EQ(scanner_->SetScanParameter(100, 100, 1, 0, 0, 120, 1200, 0, 1), 0);
  EXPECT_EQ(scanner_->SetContinueFlag(true), 1);
  std::vector<Event> s{{eScnrNotify_startjob}};
  Event end{eScnrNotify_endjob};
  end.err = mvScanApi::kErrJam;
  s.push_back(end);
  script(s);
  ASSERT_EQ(scanner_->StartScan(), 0);
  wait_for([&] { return scanner_->page_num() >= 10000; });
  // The state goes back to open although the job failed, but the stored error is not cleared:
  // reads and the next start still return it.
  EXPECT_EQ(scanner_->state(), State_Open);
  BYTE buf[16];
  int got = 0;
  EXPECT_EQ(scanner_->ReadScanData(buf, sizeof buf, &got), Velkor_STATUS_JAMMED);
  EXPECT_EQ(scanner_->StartScan(), Velkor_STATUS_JAMMED);
  // Still one job: the second StartScan was refused before the start function was called.
  EXPECT_EQ(jobs(), 1);
}

TEST_F(DefaultScanner, ASlowManualDuplexTurnKeepsTheBackSides) {
  const DWORD W = 8, H = 100;
  ASSERT_EQ(scanner_->SetScanParameter(100, 100, 1, 0, 0, W * 12, H * 12, 0, 1), 0);
  DataBlockInfo head{};
  head.DataType = e_MonoData;
  head.ImageWidth = W;
  head.BytesPerRow = W;
  head.BytesPerColor = 1;
  std::vector<Event> s{{eScnrNotify_startjob}};
  // The front is filled with 1 and the back with 2, so a lost or repeated side shows in the
  // comparison.
  add_page(s, head, std::vector<BYTE>(W * H, 1), 100);
  s.push_back({eScnrNotify_startMannalDuplexWait});
  Event endWait{eScnrNotify_endMannalDuplexWait};
  endWait.before = [] { Sleep(200000); };  // the user takes 200 s to turn the sheets
  s.push_back(endWait);
  add_page(s, head, std::vector<BYTE>(W * H, 2), 100);
  s.push_back({eScnrNotify_endjob});
  script(s);
  // Replaces the factor from SetUp and has to come before StartScan, so that it already applies
  // when the scan thread reaches the long Sleep.
  speed_up_clock(400);
  ASSERT_EQ(scanner_->StartScan(), 0);
  ASSERT_EQ(scanner_->GetADFStatus(), 0);
  EXPECT_EQ(read_page(W * H, 800), std::vector<BYTE>(W * H, 1));
  // Across the wait, the next page comes: no time-out, no end of the paper.
  ASSERT_EQ(scanner_->GetADFStatus(), 0);
  EXPECT_EQ(read_page(W * H, 800), std::vector<BYTE>(W * H, 2));
  EXPECT_EQ(scanner_->GetADFStatus(), Velkor_STATUS_NO_DOCS);
}

TEST_F(DefaultScanner, FeederQuestionsLockAndAskTheDevice) {
  responder_.set_paper(true);
  EXPECT_EQ(scanner_->IsDocumentInFeeder(), 1);
  EXPECT_EQ(scanner_->GetADFStatus(), 0);  // locked already: no second lock
  responder_.set_paper(false);
  EXPECT_EQ(scanner_->GetADFStatus(), Velkor_STATUS_NO_DOCS);
  // Taken before the autofeed question below, whose paper query would otherwise be in the list as
  // well.
  std::vector<DWORD> c = responder_.commands();
  // One lock for all three questions; the lock this call did not take stays (no unlock).
  std::vector<DWORD> want{mvScanApi::e_Lock, mvScanApi::e_PaperQuery, mvScanApi::e_PaperQuery,
                          mvScanApi::e_PaperQuery};
  EXPECT_EQ(c, want);
  // The feeder is still empty; only this global turns the answer into the autofeed status. It is
  // reset afterwards because it would carry over to later tests, and EXPECT rather than ASSERT
  // makes sure the reset is reached.
  g_nAutofeed = 1;
  EXPECT_EQ(scanner_->GetADFStatus(), Velkor_STATUS_AUTOFEED_NO_DOCS);
  g_nAutofeed = 0;
}

TEST_F(DefaultScanner, ProgressQueriesAnswerOnlyAnOpenScanner) {
  ASSERT_EQ(scanner_->SetScanParameter(100, 100, 1, 0, 0, 1200, 600, 0, 0), 0);
  int current = -1, total = -1;
  // With one pointer missing the call still returns 0 but writes nothing, so current keeps its -1.
  EXPECT_EQ(scanner_->GetCurScanLineNum(&current, nullptr), 0);
  EXPECT_EQ(current, -1);
  EXPECT_EQ(scanner_->GetCurScanLineNum(&current, &total), 0);
  EXPECT_EQ(current, 0);
  // The window asks for 600 / 12 = 50 rows, but the total follows the device's 96.
  EXPECT_EQ(total, 96);  // the rows the device scans, never a data type
  EXPECT_EQ(scanner_->GetCurTransferSize(&current, &total), 0);
  EXPECT_EQ(current, 0);
  // Never opened: both queries return 0 and leave the caller's values alone, so a return of 0 does
  // not mean that the numbers were filled in.
  CTScanner closed(u"C:\\Windows\\System32\\none.dll");
  current = total = -1;
  EXPECT_EQ(closed.GetCurScanLineNum(&current, &total), 0);
  EXPECT_EQ(closed.GetCurTransferSize(&current, &total), 0);
  EXPECT_EQ(current, -1);
  EXPECT_EQ(total, -1);
}

TEST_F(DefaultScanner, OneBitPagesAreOneBitWithOrWithoutTheEffectLibrary) {
  // 20 pixels by 70 rows: the recorder sees the threshold step per band; a
  // scanner without the library still packs the bits (a set bit white).
  const DWORD W = 20, H = 70, rowBytes = 3;
  DataBlockInfo head{};
  head.DataType = e_MonoData;
  head.ImageWidth = W;
  head.BytesPerRow = W;
  head.BytesPerColor = 1;
  std::vector<BYTE> raw(W * H);
  // Even pixels are dark and odd ones light, on either side of the threshold of 128, which gives
  // the bit pattern 0101 and so on.
  for (DWORD i = 0; i < raw.size(); ++i) raw[i] = (i % W) % 2 ? 0xF0 : 0x10;
  std::vector<Event> s{{eScnrNotify_startjob}};
  add_page(s, head, raw, 70);
  s.push_back({eScnrNotify_endjob});
  script(s);
  const int zero[4] = {};

  ASSERT_EQ(scanner_->SetScanParameter(100, 100, 0, 0, 0, W * 12, H * 12, 0, 0), 0);
  scanner_->SetScanParameterAdj(zero, zero, zero, 10, 128, 0, 0);
  ASSERT_EQ(scanner_->StartScan(), 0);
  EXPECT_EQ(read_page(rowBytes * H, 100).size(), rowBytes * H);
  wait_for([&] { return scanner_->page_num() == 10001; });
  const std::string calls = recorded();
  // The first bracket is the 8-bit input and the second the packed output, 20 pixels in 3 bytes.
  // The bands of 64 and 32 rows add up to the 96 rows of the device, not to the 70 of the window.
  EXPECT_NE(calls.find("ChangeThreshold [64 20 20 8 0 100] [64 3 20 1 0 100] same 128"), std::string::npos) << calls;
  EXPECT_NE(calls.find("ChangeThreshold [32 20 20 8 64 100] [32 3 20 1 64 100] same 128"), std::string::npos)
      << calls;
  scanner_->Close();

  CTScanner bare(u"C:\\Windows\\System32\\none.dll");
  bare.set_start_job(&stand_in_start_job);
  ASSERT_EQ(bare.Open(responder_.address().c_str()), 0);
  ASSERT_EQ(bare.SetScanParameter(100, 100, 0, 0, 0, W * 12, H * 12, 0, 0), 0);
  bare.SetScanParameterAdj(zero, zero, zero, 10, 128, 0, 0);
  ASSERT_EQ(bare.StartScan(), 0);
  std::vector<BYTE> page(rowBytes * H);
  size_t have = 0;
  while (have < page.size()) {
    int got = 0;
    ASSERT_EQ(bare.ReadScanData(page.data() + have, static_cast<int>(page.size() - have), &got), 0);
    have += static_cast<size_t>(got);
  }
  for (DWORD y = 0; y < H; ++y) {
    // Eight alternating pixels starting dark give 01010101, or 0x55. The last byte holds only four
    // pixels in its high bits, and its unused low bits are zero: 0x50.
    EXPECT_EQ(page[y * 3], 0x55) << y;
    EXPECT_EQ(page[y * 3 + 1], 0x55) << y;
    EXPECT_EQ(page[y * 3 + 2], 0x50) << y;
  }
  EXPECT_EQ(bare.Close(), 0);
}

TEST_F(DefaultScanner, OpenFailuresAndTheFamilyRegistration) {
  CTScanner other(u"C:\\Windows\\System32\\none.dll");
  // These bytes are not valid UTF-8, so the name cannot be converted.
  EXPECT_EQ(other.Open("\xff\xfe bad"), 1);
  // 100 characters need 101 units with the zero: more than the name may have.
  EXPECT_EQ(other.Open(std::string(100, 'a').c_str()), 1);
  CTScanner none(u"C:\\Windows\\System32\\none.dll");
  EXPECT_EQ(none.Open("127.0.0.1"), Velkor_STATUS_UNCONNECT);  // nothing listens there
  // One page-file mode at a time: both flags refuse the open.
  g_bIsTellan = true;
  g_bIsPirraA3 = true;
  CTScanner both(u"C:\\Windows\\System32\\none.dll");
  EXPECT_EQ(both.Open(responder_.address().c_str()), Velkor_STATUS_UNCONNECT);
  // Only this flag is cleared, so the next scanner opens with the other mode alone. Both flags are
  // global and have to be off again when the test ends.
  g_bIsPirraA3 = false;
  CTScanner tellan(u"C:\\Windows\\System32\\none.dll");
  EXPECT_EQ(tellan.Open(responder_.address().c_str()), 0);
  tellan.Close();
  g_bIsTellan = false;
  const FamilyFactory* f = family_factory(ScannerFamily::Default);
  ASSERT_NE(f, nullptr);
  // The caller owns the object the factory makes, hence the delete.
  IScanner* made = f->create();
  ASSERT_NE(dynamic_cast<CTScanner*>(made), nullptr);
  delete made;
}

// ---- the page-file modes ----

// A grey JPEG of `w` × `h`, every sample `value`, written to `path`.
void write_grey_jpeg(const std::string& path, int w, int h, BYTE value) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  // libjpeg derives its defaults from the input colour space, so that must be set first; the
  // quality changes the tables the defaults created and must come after.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(static_cast<size_t>(w), value);
  while (c.next_scanline < c.image_height) {
    // jpeg_write_scanlines advances next_scanline itself, which is what ends the loop; the same
    // row is written each time.
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  // Finishing flushes the remaining data and the end marker through f, so the file may be closed
  // only afterwards.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

// One page handed over as the device library hands a page file: its path's
// record (all zero but the length), then the path's bytes.
void add_path_page(std::vector<Event>& s, const std::string& path, bool with_record = true) {
  s.push_back({eScnrNotify_startpage});
  if (with_record) {
    Event info{eScnrNotify_readblockinfo};
    info.head.ScanBlockSize = static_cast<DWORD>(path.size());
    s.push_back(info);
  }
  Event data{eScnrNotify_imagedata};
  // Copied by length and without a terminating zero, so a zero byte inside the path reaches the
  // scanner as it is.
  data.bytes.assign(path.begin(), path.end());
  s.push_back(data);
  s.push_back({eScnrNotify_endpage});
}

struct TellanMode {
  // Setting the flag in an object restores it even when a failing ASSERT returns early from the
  // test.
  TellanMode() { g_bIsTellan = true; }
  ~TellanMode() { g_bIsTellan = false; }
};

struct PathCase {
  const char* label;
  int status;  // what the read after the good first page meets
};

// The second page is bad in each case; the first, good, page still reaches
// the caller, and the job ends with 27 within the bound on a missing file.
TEST_F(DefaultScanner, PageFilesThatCannotBeTakenFailTheJobWith27) {
  TellanMode mode;
  const PathCase cases[] = {{"Missing", 27}, {"NoRecord", 27}, {"ZeroInside", 27}, {"RecordBlocks", 27}};
  constexpr DWORD W = 16, H = 8;
  const std::string dir = "C:\\pages.jpg\\";  // a folder whose name ends like a page file
  std::filesystem::create_directories(host(u"C:\\pages.jpg"));
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string label = c.label;
    // SetUp opened its scanner before the mode was switched on, and an error sticks to a scanner,
    // so each case opens a new one with the flag already set.
    scanner_ = std::make_unique<CTScanner>();
    scanner_->set_start_job(&stand_in_start_job);
    ASSERT_EQ(scanner_->Open(responder_.address().c_str()), 0);
    ASSERT_EQ(scanner_->SetScanParameter(150, 150, 1, 0, 0, W * 8, H * 8, 0, 0), 0);
    // Written again for each case because the failed job before it has deleted the file.
    write_grey_jpeg(host(u"C:\\pages.jpg\\Tellan_0.jpg"), W, H, 90);
    std::vector<Event> s{{eScnrNotify_startjob}};
    add_path_page(s, dir + "Tellan_0.jpg");
    if (label == "Missing") {
      add_path_page(s, dir + "Tellan_9.jpg");
    } else if (label == "NoRecord") {
      // The path itself is good here; only the header message that should announce its length is
      // left out.
      add_path_page(s, dir + "Tellan_0.jpg", false);
    } else if (label == "ZeroInside") {
      // Read as a zero-terminated string this would be the good file's path, so the case passes
      // only if the full length is looked at.
      std::string zero = dir + "Tellan_0.jpg";
      zero += '\0';
      zero += "x";
      add_path_page(s, zero);
    } else {
      // A record page: image records, whose bytes are no path.
      s.push_back({eScnrNotify_startpage});
      Event info{eScnrNotify_readblockinfo};
      // Filled by position, so it depends on the order of the fields in DataBlockInfo.
      info.head = DataBlockInfo{e_MonoData, 2, 4, 4, 1, 8, 2};
      s.push_back(info);
      Event data{eScnrNotify_imagedata};
      data.bytes.assign(8, 'a');
      s.push_back(data);
      s.push_back({eScnrNotify_endpage});
    }
    s.push_back({eScnrNotify_endjob});
    script(s);
    // Taken before StartScan so that the whole wait for the missing file is counted; the bounds
    // below are milliseconds of this clock.
    const ULONGLONG begin = GetTickCount64();
    ASSERT_EQ(scanner_->StartScan(), 0);
    std::vector<BYTE> first = read_page(W * H, 50);
    // Compares with the page's own first byte, so the test asks for a flat page and not for an
    // exact grey after JPEG coding. The empty check keeps first[0] from being read when nothing
    // came.
    EXPECT_EQ(first, std::vector<BYTE>(W * H, first.empty() ? 0 : first[0])) << "a flat grey page";
    ASSERT_EQ(first.size(), W * H) << "the good page reaches the caller: the .dat beside it was found";
    int got = 0;
    BYTE buf[16];
    EXPECT_EQ(scanner_->ReadScanData(buf, sizeof buf, &got), c.status);
    EXPECT_EQ(scanner_->Close(), c.status);
    if (label == "Missing") {
      const ULONGLONG took = GetTickCount64() - begin;
      EXPECT_GE(took, 10000u) << "the missing file is waited for";
      EXPECT_LT(took, 30000u) << "but not for ever";
    }
    EXPECT_FALSE(std::filesystem::exists(host(u"C:\\pages.jpg\\Tellan_0.jpg"))) << "a failed job's pages go";
    EXPECT_FALSE(std::filesystem::exists(host(u"C:\\pages.jpg\\Tellan_0.dat")));
    // The folder's name also ends in .jpg, so this shows that the cleanup removes the page files
    // and not the folder that holds them.
    EXPECT_TRUE(std::filesystem::is_directory(host(u"C:\\pages.jpg")));
  }
}

}  // namespace
