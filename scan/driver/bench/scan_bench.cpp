// Scanning at full speed: ten A4 pages at 300 dpi in colour from the feeder of
// a simulated ASP scanner in a child process, over TCP loopback, through the
// installed driver's exports as a host drives them. It checks four targets:
//   1. the host receives at least 0.7 of the rate at which the same bytes cross
//      a plain loopback TCP socket between the same two processes;
//   2. the last row of each page reaches the host within 300 ms of the device
//      handing its end-of-page packet to the transport;
//   3. the peak memory of the driver's process stays under 200 MB;
//   4. within a page, the thread that reads the device is never held 20 ms.
// Each figure is printed beside its target; the exit code is 1 when one is
// missed or the scan itself goes wrong.
#include <arpa/inet.h>
#include <bench_support.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sim/asp/device.h>
#include <sim/asp/job.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velkor/host_api.h>
#include <velkor/velkor.h>
#include <win/kernel/core.h>
#include <win/kernel/module.h>
#include <winp/base.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- what is measured, and against what ----

constexpr double kRateTarget = 0.7;  // of the plain socket's rate
constexpr double kLatencyTargetMs = 300;
constexpr double kHeldTargetMs = 20;  // longest hold of the device's reader in a page
constexpr double kMemoryTargetMB = 200;

// A4 at 300 dpi, the window in 1/1200 inch.
constexpr int kDpi = 300;
constexpr int kEndX = 9921;   // 210 mm
constexpr int kEndY = 14031;  // 297 mm
constexpr int kFeeder = 1;    // scanSrc: the feeder, one side
constexpr int kColour = 2;
constexpr int kMaxPages = 64;

// The simulator listens on port 9200 (the device library's port) of an
// address no other test of the tree uses.
const char kDeviceAddress[] = "127.0.91.7";

const char16_t kDriver[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Velkor.dll";
const char16_t kEffects[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Tamrinx64.dll";
const char16_t kIni[] = u"C:\\Windows\\T7415.ini";
const char kIniText[] = "[TWAIN]\r\nFile Prefix=T7415\r\n[LLD]\r\nvid=4660\r\npid1(T7415)=8208\r\n";

struct Options {
  int pages = 10;
  int chunk_rows = 140;  // rows per Velkor_ReadScanData (about 1 MiB in colour)
  // Bytes the device may run ahead of the driver: its own buffer and the sockets'.
  uint64_t window = uint64_t{16} << 20;
  int plain_runs = 3;
  // Diagnosis only: the layer's clock runs this much faster, which shortens
  // every fixed pause and poll of the driver (the targets then say nothing).
  double clock_scale = 1.0;
};

// ---- shared between the host (parent) and the device (child) ----

struct Shared {
  std::atomic<int> child_state;  // 0 starting, 1 ready, -1 failed
  std::atomic<int> plain_port;
  std::atomic<int> quit;                  // the host is done: the child leaves
  std::atomic<uint64_t> driver_received;  // image bytes the driver has taken in
  std::atomic<int> job_state;             // 0 running, 1 the job's record is below
  int sides;
  int64_t end_page_sent_ns[kMaxPages];  // steady clock, -1 never sent
  int sides_complete;
  int64_t flow_wait_ns;  // time the device spent waiting for the driver
  char error[256];
};

int64_t ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
double ms_between(int64_t a_ns, int64_t b_ns) { return static_cast<double>(b_ns - a_ns) / 1e6; }

// Geometry as the driver and the device compute it for the window above.
constexpr uint32_t kWidth = static_cast<uint32_t>(kEndX) * kDpi / 1200;   // 2480
constexpr uint32_t kHeight = static_cast<uint32_t>(kEndY) * kDpi / 1200;  // 3507
constexpr uint64_t kRowBytes = uint64_t{kWidth} * 3;
constexpr uint64_t kPageBytes = kRowBytes * kHeight;

// ---- the device side ----

using velkor_bench::send_all;

// Plain TCP: each connection sends one byte to start; the server answers with
// every page's bytes in 1 MiB writes and closes.
void serve_plain(int listen_fd, const std::vector<sim::asp::PageImage>& pages, int runs) {
  for (int r = 0; r < runs; ++r) {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    char go = 0;
    if (::recv(fd, &go, 1, MSG_WAITALL) == 1)
      for (const auto& p : pages) {
        bool ok = true;
        for (size_t off = 0; off < p.pixels.size() && ok; off += 1 << 20)
          ok = send_all(fd, p.pixels.data() + off, std::min<size_t>(1 << 20, p.pixels.size() - off));
        if (!ok) break;
      }
    ::close(fd);
  }
}

[[noreturn]] void run_device(Shared* sh, const Options& o) {
  // The device never outlives its host, however the host ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) _exit(1);
  auto failed = [&](const std::string& why) {
    std::snprintf(sh->error, sizeof sh->error, "%s", why.c_str());
    sh->child_state = -1;
    _exit(1);
  };
  std::vector<sim::asp::PageImage> pages;
  for (int p = 1; p <= o.pages; ++p) pages.push_back(sim::asp::pattern_page(p, kWidth, kHeight, 3));

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
    failed("plain socket: " + std::string(std::strerror(errno)));
  sh->plain_port = ntohs(a.sin_port);

  sim::asp::Options dopt;
  dopt.defaults.data_type = 0;  // RGB rows, as the device sends them at full speed
  sim::asp::Device dev(dopt);
  std::string err;
  if (!dev.listen_tcp(kDeviceAddress, 9200, &err)) failed(err);
  sim::asp::JobSetup setup;
  setup.sheets = static_cast<uint32_t>(o.pages);
  setup.images = pages;
  const uint64_t window = o.window;
  setup.flow = [sh, window](uint64_t sent) {
    // A device with a bounded buffer: it sends only while the driver keeps up.
    auto t0 = Clock::now();
    while (sent > sh->driver_received.load() + window && !sh->quit.load())
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    sh->flow_wait_ns += ns(Clock::now()) - ns(t0);
  };
  auto job = std::make_shared<sim::asp::ImageJob>(setup);
  dev.set_scan_job(job);
  sh->child_state = 1;

  std::thread plain([&] { serve_plain(lfd, pages, o.plain_runs); });
  while (!sh->quit.load() && !job->wait_finished(50)) {
  }
  sim::asp::JobRecord rec = job->record();
  sh->sides = static_cast<int>(std::min<size_t>(rec.sides.size(), kMaxPages));
  sh->sides_complete = 0;
  for (int i = 0; i < sh->sides; ++i) {
    const auto& s = rec.sides[static_cast<size_t>(i)];
    sh->end_page_sent_ns[i] = s.end_page_sent ? ns(*s.end_page_sent) : -1;
    if (s.complete) ++sh->sides_complete;
  }
  sh->job_state = 1;
  while (!sh->quit.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  plain.join();
  dev.stop();
  _exit(0);
}

// ---- the host side ----

// Receives one plain run: the bytes and the seconds from the start byte to the last byte.
bool plain_run(int port, uint64_t expect, double* secs) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::vector<uint8_t> buf(1 << 20);
  const char go = 1;
  auto t0 = Clock::now();
  if (::send(fd, &go, 1, MSG_NOSIGNAL) != 1) {
    ::close(fd);
    return false;
  }
  uint64_t got = 0;
  for (;;) {
    ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<uint64_t>(k);
  }
  *secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  return got == expect;
}

// Peak and current resident sizes of this process, in MB.
using velkor_bench::status_mb;

// What the driver's callback saw, on the scan thread.
struct Seen {
  Shared* shared = nullptr;
  std::atomic<int64_t> start_job_ns{0};
  std::atomic<int> start_pages{0}, end_pages{0};
  int64_t start_page_ns[kMaxPages] = {};
  int64_t first_block_ns[kMaxPages] = {};  // the page's first block, after the driver's page-start work
  int64_t end_page_ns[kMaxPages] = {};
  // The longest stretch of a page between two notifications of the scan
  // thread: its work on one block and the wait for the next, an upper bound of
  // the time the thread that reads the device is held.
  int64_t longest_gap_ns[kMaxPages] = {};
  int64_t last_note_ns = 0;
  bool in_page = false;
};

int WINAPI on_notify(void* receiver, int message, int err, void* data) {
  auto* s = static_cast<Seen*>(receiver);
  const int64_t now = ns(Clock::now());
  if (message == eScnrNotify_readblockinfo && data && err == static_cast<int>(sizeof(DataBlockInfo))) {
    DataBlockInfo info;
    std::memcpy(&info, data, sizeof info);
    s->shared->driver_received += info.ScanBlockSize;
    const int i = s->start_pages - 1;
    if (s->in_page && i >= 0 && i < kMaxPages) {
      if (s->first_block_ns[i] == 0) s->first_block_ns[i] = now;
      s->longest_gap_ns[i] = std::max(s->longest_gap_ns[i], now - s->last_note_ns);
      s->last_note_ns = now;
    }
  } else if (message == eScnrNotify_startjob) {
    s->start_job_ns = now;
  } else if (message == eScnrNotify_startpage) {
    int i = s->start_pages++;
    if (i < kMaxPages) s->start_page_ns[i] = now;
    s->last_note_ns = now;
    s->in_page = true;
  } else if (message == eScnrNotify_endpage) {
    int i = s->end_pages++;
    if (i < kMaxPages) {
      s->end_page_ns[i] = now;
      s->longest_gap_ns[i] = std::max(s->longest_gap_ns[i], now - s->last_note_ns);
    }
    s->in_page = false;
  }
  return 0;
}

// Checks a sample of the rows as they pass: every 61st row away from the
// painted margins must be the page's pattern, unchanged.
class Checker {
 public:
  explicit Checker(uint32_t page) : page_(page) {}
  void take(const BYTE* p, uint64_t offset, uint64_t n) {
    const uint64_t first = offset / kRowBytes, last = (offset + n - 1) / kRowBytes;
    for (uint64_t row = first; row <= last; ++row) {
      if (row < kEdge || row + kEdge >= kHeight || row % 61 != 0) continue;
      const uint64_t lo = std::max(offset, row * kRowBytes + kEdge * 3);
      const uint64_t hi = std::min(offset + n, (row + 1) * kRowBytes - kEdge * 3);
      for (uint64_t b = lo; b < hi; ++b) {
        const uint32_t col = static_cast<uint32_t>((b - row * kRowBytes) / 3),
                       ch = static_cast<uint32_t>(b % 3);
        if (p[b - offset] != sim::asp::pattern(page_, static_cast<uint32_t>(row), col, ch)) ++bad_;
        ++checked_;
      }
    }
  }
  uint64_t bad() const { return bad_; }
  uint64_t checked() const { return checked_; }

 private:
  static constexpr uint64_t kEdge = 40;  // wider than every margin the driver paints white
  uint32_t page_;
  uint64_t bad_ = 0, checked_ = 0;
};

bool stage_root(std::string* dir, std::string* why) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/velkor-scanbench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    *why = "mkdtemp: " + std::string(std::strerror(errno));
    return false;
  }
  *dir = tmpl;
  if (DWORD e = winp::make_root(*dir, why); e != 0) return false;
  ::setenv("WINROOT", dir->c_str(), 1);
  winp::root_reset();
  auto host = [](std::u16string_view win) {
    winp::MappedPath m;
    return winp::map_path(win, m) == 0 ? m.host : std::string();
  };
  std::error_code ec;
  const std::pair<const char*, const char16_t*> files[] = {{VELKOR_BUILT, kDriver}, {TAMRIN_BUILT, kEffects}};
  for (auto [from, to] : files) {
    std::string h = host(to);
    fs::create_directories(fs::path(h).parent_path(), ec);
    fs::copy_file(from, h, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      *why = "staging " + std::string(from) + ": " + ec.message();
      return false;
    }
  }
  std::ofstream(host(kIni), std::ios::binary) << kIniText;
  return true;
}

struct PageResult {
  int64_t last_row_ns = 0;
  int64_t first_byte_ns = 0;
  uint64_t bytes = 0;
  uint64_t bad = 0, checked = 0;
  int reads = 0;
};

void usage() {
  std::fprintf(stderr,
               "usage: velkor_scan_bench [--pages N] [--chunk-rows N] [--window MiB] [--plain-runs N] "
               "[--clock-scale N]\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto num = [&](int lo, int hi) {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      int v = std::atoi(argv[++i]);
      if (v < lo || v > hi) {
        usage();
        std::exit(2);
      }
      return v;
    };
    if (a == "--pages") {
      o.pages = num(1, kMaxPages);
    } else if (a == "--chunk-rows") {
      o.chunk_rows = num(1, static_cast<int>(kHeight));
    } else if (a == "--window") {
      o.window = uint64_t(num(1, 4096)) << 20;
    } else if (a == "--plain-runs") {
      o.plain_runs = num(1, 20);
    } else if (a == "--clock-scale") {
      o.clock_scale = num(1, 1000);
    } else {
      usage();
      return 2;
    }
  }

  // The device runs in a process of its own, forked before this one starts a thread.
  auto* sh = static_cast<Shared*>(
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (sh == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  new (sh) Shared{};
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) run_device(sh, o);

  int failures = 0;
  auto leave = [&](int code) {
    sh->quit = 1;
    int st = 0;
    ::waitpid(child, &st, 0);
    return code;
  };
  const double hwm_before = status_mb("VmHWM:");

  std::string root, why;
  if (!stage_root(&root, &why)) {
    std::fprintf(stderr, "cannot stage the machine root: %s\n", why.c_str());
    return leave(1);
  }
  struct RootGone {
    std::string dir;
    ~RootGone() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } root_gone{root};
  winp::set_clock_scale(o.clock_scale);

  for (int waited = 0; sh->child_state.load() == 0 && waited < 120000; waited += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (sh->child_state.load() != 1) {
    std::fprintf(stderr, "the simulated scanner did not start: %s\n", sh->error);
    return leave(1);
  }

  // ---- the plain socket, same bytes, same two processes ----
  const uint64_t total = kPageBytes * static_cast<uint64_t>(o.pages);
  std::vector<double> plain;
  for (int r = 0; r < o.plain_runs; ++r) {
    double s = 0;
    if (!plain_run(sh->plain_port.load(), total, &s)) {
      std::fprintf(stderr, "plain TCP run %d did not deliver %llu bytes\n", r + 1,
                   static_cast<unsigned long long>(total));
      return leave(1);
    }
    plain.push_back(s);
  }
  std::sort(plain.begin(), plain.end());
  const double plain_secs = plain[plain.size() / 2];
  const double plain_rate = static_cast<double>(total) / plain_secs / 1e6;

  // ---- the driver, as a host drives it ----
  HMODULE module = LoadLibraryW(kDriver);
  velkor::HostApi d;
  const char* missing = module ? d.bind(module, true) : nullptr;
  if (!module || missing) {
    if (missing)
      std::fprintf(stderr, "the driver has no export %s\n", missing);
    else
      std::fprintf(stderr, "cannot load the driver (%u)\n", static_cast<unsigned>(GetLastError()));
    return leave(1);
  }
  const double hwm_loaded = status_mb("VmHWM:");
  Seen seen;
  seen.shared = sh;
  ScannerHandle h = nullptr;
  int rc = d.Open(kDeviceAddress, &h);
  if (rc != 0 || !h) {
    std::fprintf(stderr, "Velkor_Open(%s) = %d\n", kDeviceAddress, rc);
    return leave(1);
  }
  d.SetCallBackFun(h, &on_notify, &seen);
  d.SetScanParameter(h, kDpi, kDpi, kColour, 0, 0, kEndX, kEndY, 0, kFeeder);
  const int zero[4] = {0, 0, 0, 0};
  d.SetScanParameterAdj(h, zero, zero, zero, 10, 128, 0, 0);  // neutral: gamma 1.0, no curve, no descreen
  int ppl = 0, lines = 0;
  d.GetScanParameter(h, &ppl, &lines);
  if (static_cast<uint32_t>(ppl) != kWidth || static_cast<uint32_t>(lines) != kHeight) {
    std::fprintf(stderr, "the driver reports %d x %d, expected %u x %u\n", ppl, lines, kWidth, kHeight);
    d.Close(h);
    return leave(1);
  }

  // Peak resident size, sampled while the job runs.
  std::atomic<bool> sampling{true};
  std::atomic<double> rss_peak{0};
  std::thread sampler([&] {
    while (sampling) {
      double v = status_mb("VmRSS:");
      if (v > rss_peak) rss_peak = v;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  const uint64_t chunk = kRowBytes * static_cast<uint64_t>(o.chunk_rows);
  std::vector<BYTE> buf(chunk);
  std::vector<PageResult> pages;
  std::string scan_error;
  const int64_t t0 = ns(Clock::now());
  rc = d.StartScan(h);
  if (rc != 0) scan_error = "Velkor_StartScan = " + std::to_string(rc);
  while (scan_error.empty()) {
    PageResult pr;
    Checker check(static_cast<uint32_t>(pages.size() + 1));
    while (pr.bytes < kPageBytes) {
      const int ask = static_cast<int>(std::min<uint64_t>(chunk, kPageBytes - pr.bytes));
      int got = 0;
      rc = d.ReadScanData(h, buf.data(), ask, &got);
      if (rc != 0 || got <= 0 || got > ask) {
        scan_error = "page " + std::to_string(pages.size() + 1) +
                     ": Velkor_ReadScanData = " + std::to_string(rc) + " with " + std::to_string(got) +
                     " bytes after " + std::to_string(pr.bytes);
        break;
      }
      if (pr.bytes == 0) pr.first_byte_ns = ns(Clock::now());
      check.take(buf.data(), pr.bytes, static_cast<uint64_t>(got));
      pr.bytes += static_cast<uint64_t>(got);
      ++pr.reads;
    }
    if (!scan_error.empty()) break;
    pr.last_row_ns = ns(Clock::now());
    pr.bad = check.bad();
    pr.checked = check.checked();
    pages.push_back(pr);
    rc = d.GetADFStatus(h);
    if (rc == Velkor_STATUS_NO_DOCS) break;
    if (rc != 0) {
      scan_error =
          "Velkor_GetADFStatus after page " + std::to_string(pages.size()) + " = " + std::to_string(rc);
      break;
    }
    if (static_cast<int>(pages.size()) >= o.pages) {
      scan_error = "the driver announces a page beyond the " + std::to_string(o.pages) + " sent";
      break;
    }
  }
  const int64_t t_end = pages.empty() ? ns(Clock::now()) : pages.back().last_row_ns;
  if (!scan_error.empty()) d.CancelScan(h);
  rc = d.Close(h);
  if (scan_error.empty() && rc != 0) scan_error = "Velkor_Close = " + std::to_string(rc);
  sampling = false;
  sampler.join();
  const double hwm = status_mb("VmHWM:");
  FreeLibrary(module);

  for (int waited = 0; sh->job_state.load() == 0 && waited < 10000; waited += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // ---- the figures ----
  std::printf("scan: %d A4 pages %ux%u RGB at %d dpi from the feeder, %.1f MB of image data\n", o.pages,
              kWidth, kHeight, kDpi, static_cast<double>(total) / 1e6);
  std::printf("plain TCP: %.1f ms (runs:", plain_secs * 1e3);
  for (double s : plain) std::printf(" %.1f", s * 1e3);
  std::printf(" ms), %.0f MB/s\n", plain_rate);
  if (!scan_error.empty()) {
    std::printf("FAILED: %s\n", scan_error.c_str());
    return leave(1);
  }
  if (static_cast<int>(pages.size()) != o.pages || sh->job_state.load() != 1 || sh->sides != o.pages ||
      sh->sides_complete != o.pages) {
    std::printf("FAILED: %zu pages read, the device sent %d sides (%d complete)\n", pages.size(), sh->sides,
                sh->sides_complete);
    return leave(1);
  }
  uint64_t bad = 0, checked = 0;
  for (const PageResult& p : pages) {
    bad += p.bad;
    checked += p.checked;
  }
  if (bad != 0 || checked == 0) {
    std::printf("FAILED: %llu of %llu sampled bytes differ from the pages sent\n",
                static_cast<unsigned long long>(bad), static_cast<unsigned long long>(checked));
    ++failures;
  }

  // The table: per page, ms from Velkor_StartScan.
  std::printf("\n%-4s %8s %8s %8s %8s %8s %8s | %8s %8s %8s %8s | %8s %8s\n", "page", "start", "block1",
              "dev-end", "drv-end", "first", "last", "held", "gap", "recv", "tail", "last-dev", "last-drv");
  double worst = 0, held = 0, recv = 0, tail = 0, longest_gap = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    const PageResult& p = pages[i];
    const int64_t dev_end = sh->end_page_sent_ns[i];
    const double lat_dev = dev_end > 0 ? ms_between(dev_end, p.last_row_ns) : 1e9;
    const double lat_drv = ms_between(seen.end_page_ns[i], p.last_row_ns);
    const double h_ms = ms_between(seen.start_page_ns[i], seen.first_block_ns[i]);
    const double r_ms = ms_between(seen.first_block_ns[i], seen.end_page_ns[i]);
    const double g_ms = static_cast<double>(seen.longest_gap_ns[i]) / 1e6;
    longest_gap = std::max(longest_gap, g_ms);
    worst = std::max(worst, lat_dev);
    held += h_ms;
    recv += r_ms;
    tail += lat_drv;
    std::printf("%-4zu %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f | %8.1f %8.1f %8.1f %8.1f | %8.1f %8.1f\n", i + 1,
                ms_between(t0, seen.start_page_ns[i]), ms_between(t0, seen.first_block_ns[i]),
                ms_between(t0, dev_end), ms_between(t0, seen.end_page_ns[i]), ms_between(t0, p.first_byte_ns),
                ms_between(t0, p.last_row_ns), h_ms, g_ms, r_ms, lat_drv, lat_dev, lat_drv);
  }
  std::printf(
      "start: the driver's start-page callback; block1: its first block of the page; dev-end: the device "
      "hands\n"
      "e_EndPage to the transport; drv-end: the driver's end-page callback; first, last: the host's first "
      "byte\n"
      "and last row. held = block1 - start (the scan thread's page start), gap = the longest time between\n"
      "two of the page's notifications (one block's work and the next block's arrival), recv = drv-end - "
      "block1\n"
      "(the page's blocks), tail = last - drv-end (adjustment and delivery after the page's end).\n");
  const double job_ms = ms_between(t0, t_end);
  const double setup_ms = ms_between(t0, seen.start_job_ns.load());
  const double data_ms = ms_between(seen.start_job_ns.load(), t_end);
  std::printf(
      "\njob start (lock, settings, pre-scan pause) %.1f ms; pages held at their start %.1f ms in all;\n"
      "receiving %.1f ms in all (%.0f MB/s while blocks come); tails %.1f ms in all\n",
      setup_ms, held, recv, static_cast<double>(total) / (recv / 1e3) / 1e6, tail);
  std::printf("the device waited %.1f ms for the driver (window %llu MiB); %llu sampled bytes checked\n",
              static_cast<double>(sh->flow_wait_ns) / 1e6, static_cast<unsigned long long>(o.window >> 20),
              static_cast<unsigned long long>(checked));
  if (o.clock_scale != 1.0)
    std::printf("the layer's clock ran %.0f times fast: a diagnosis, not a measurement of the targets\n",
                o.clock_scale);

  auto verdict = [&](bool ok) {
    if (!ok) ++failures;
    return ok ? "ok" : "MISSED";
  };
  // The rate counts from the job's start on the wire (e_StartJob) to the last
  // row, as the plain run counts from its start byte to its last byte; the
  // whole call, with the job's fixed start, is shown beside it.
  const double data_rate = static_cast<double>(total) / (data_ms / 1e3) / 1e6;
  const double job_rate = static_cast<double>(total) / (job_ms / 1e3) / 1e6;
  const double ratio = data_rate / plain_rate;
  std::printf(
      "\nrate:    host %.0f MB/s (%.1f ms from e_StartJob) = %.3f of plain TCP   target >= %.2f   %s\n",
      data_rate, data_ms, ratio, kRateTarget, verdict(ratio >= kRateTarget));
  std::printf("         (from Velkor_StartScan: %.0f MB/s in %.1f ms = %.3f of plain TCP)\n", job_rate,
              job_ms, job_rate / plain_rate);
  std::printf("latency: worst last row %.1f ms after the device's e_EndPage   target <= %.0f ms   %s\n",
              worst, kLatencyTargetMs, verdict(worst <= kLatencyTargetMs));
  std::printf("held:    the device's reader held at most %.1f ms in a page (page start or one block)"
              "   target < %.0f ms   %s\n",
              longest_gap, kHeldTargetMs, verdict(longest_gap < kHeldTargetMs));
  std::printf(
      "memory:  peak %.1f MB (VmHWM; %.1f MB before the driver was loaded, %.1f MB after; sampled\n"
      "         VmRSS peak %.1f MB)   target < %.0f MB   %s\n",
      hwm, hwm_before, hwm_loaded, rss_peak.load(), kMemoryTargetMB, verdict(hwm < kMemoryTargetMB));
  std::printf("%s\n", failures ? "scan bench: target missed" : "scan bench: every target met");
  return leave(failures ? 1 : 0);
}
