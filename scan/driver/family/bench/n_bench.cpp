// The N family at full speed: ten A4 colour pages at 300 dpi, raw rows, from
// the feeder of the N simulator in a child process over TCP loopback, through
// the installed driver's exports with identity adjustments. Targets:
//   1. the host receives at least 0.5 of the rate at which the same bytes
//      cross a plain loopback socket between the same two processes;
//   2. each page reaches the host within 300 ms of the device handing its
//      page-end reply to the transport;
//   3. the peak memory of the driver's process stays under four pages' bytes;
//   4. the same pages as JPEG streams (one per page) reach the host at least at
//      0.5 of the pages per second of a reference that moves the same streams
//      over a plain loopback socket and decodes them with libjpeg.
// Each figure is printed beside its target; the exit code is 1 when one is missed.
#include <bench_support.h>
#include <sim/image.h>
#include <sim/n/device.h>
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
using namespace velkor_bench;

constexpr int kPages = 10;
constexpr int kDpi = 300;
constexpr int kEndX = 9921, kEndY = 14031;  // A4 in 1/1200 inch
constexpr uint32_t kWidth = kEndX * kDpi / 1200, kHeight = kEndY * kDpi / 1200;
constexpr uint64_t kPageBytes = uint64_t{kWidth} * kHeight * 3;
const char kAddress[] = "127.0.91.9";
const char kJpegAddress[] = "127.0.91.10";

struct Shared {
  std::atomic<int> state;  // 0 starting, 1 ready, -1 failed
  std::atomic<int> plain_port;
  std::atomic<int> quit;
  std::atomic<int64_t> page_end_ns[kPages];
  std::atomic<int64_t> jpeg_page_end_ns[kPages];
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

[[noreturn]] void run_device(Shared* sh) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Made before either run, so that neither pays for them.
  auto images = std::make_shared<std::vector<std::vector<uint8_t>>>();
  auto jpegs = std::make_shared<std::vector<std::vector<uint8_t>>>();
  for (uint32_t p = 0; p < kPages; ++p) {
    images->push_back(sim::n::page_pixels(p, kWidth, kHeight, 3));
    jpegs->push_back(sim::encode_jpeg(sim::PageImage{kWidth, kHeight, 3, images->back()}));
  }
  const std::vector<std::vector<uint8_t>>& pages = *images;
  int plain_port = 0;
  const int lfd = listen_loopback(&plain_port);
  if (lfd < 0) {
    sh->state = -1;
    _exit(1);
  }
  sh->plain_port = plain_port;
  sim::n::Options o;
  o.pages = kPages;
  o.width = kWidth;
  o.rows = kHeight;
  o.channels = 3;
  o.rows_per_block = 64;
  o.source_byte = 2;
  o.images = images;
  o.on_page_end = [sh](uint32_t page) {
    if (page < kPages) sh->page_end_ns[page] = now_ns();
  };
  sim::n::Device dev(o);
  sim::n::Options oj = o;
  oj.jpeg = true;
  oj.images = nullptr;
  oj.jpeg_streams = jpegs;
  oj.on_page_end = [sh](uint32_t page) {
    if (page < kPages) sh->jpeg_page_end_ns[page] = now_ns();
  };
  sim::n::Device jdev(oj);
  std::string err;
  if (!dev.listen_tcp(kAddress, 9200, &err) || !jdev.listen_tcp(kJpegAddress, 9200, &err)) {
    sh->state = -1;
    _exit(1);
  }
  sh->state = 1;
  // Plain runs: one start byte, then every page's bytes in 1 MiB writes.
  std::thread plain([&] {
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      // 1: the raw pages; 2: the JPEG streams, each after its length (4 bytes).
      char go = 0;
      if (::recv(fd, &go, 1, MSG_WAITALL) == 1)
        for (const auto& p : go == 2 ? *jpegs : pages)
          if (!send_page(fd, p, go == 2)) break;
      ::close(fd);
    }
  });
  while (!sh->quit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  plain.join();
  dev.stop();
  jdev.stop();
  _exit(0);
}

}  // namespace

struct Run {
  double secs = 0;
  double rss_peak = 0;
  int rc = 0;
  std::vector<int64_t> page_done;
};

// One job of every page from the device at `address`, through the driver's exports.
Run run_driver(const velkor::HostApi& d, HMODULE module, const char* address) {
  Run run;
  using OpenN = int(WINAPI*)(const char*, ScannerHandle*);
  auto open_n = reinterpret_cast<OpenN>(GetProcAddress(module, "Velkor_Open_N"));
  ScannerHandle h = nullptr;
  if (!open_n || open_n(address, &h) != 0) {
    run.rc = -1;
    return run;
  }
  d.SetScanParameter(h, kDpi, kDpi, 2, 0, 0, kEndX, kEndY, 0, 2);
  const int zero[4] = {};
  d.SetScanParameterAdj(h, zero, zero, zero, 10, 128, 0, 0);
  PeakSampler sampler(std::chrono::milliseconds(10));
  std::vector<BYTE> buf(1 << 20);
  const auto t0 = Clock::now();
  int rc = d.StartScan(h);
  while (rc == 0 && run.page_done.size() < kPages) {
    rc = read_page(d, h, buf, kPageBytes);
    if (rc != 0) break;
    run.page_done.push_back(now_ns());
    if (d.GetADFStatus(h) != 0) break;
  }
  run.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sampler.stop();
  d.Close(h);
  run.rc = rc;
  run.rss_peak = sampler.peak();
  return run;
}

int main() {
  auto* sh = static_cast<Shared*>(::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                         MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (sh == MAP_FAILED) return 1;
  new (sh) Shared{};
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) run_device(sh);
  auto leave = [&](int code) {
    sh->quit = 1;
    int st = 0;
    ::waitpid(child, &st, 0);
    return code;
  };

  // A machine root with the driver and its effect library installed.
  std::string root;
  if (!make_root("velkor-nbench", &root)) return leave(1);
  use_root(root);
  install_driver("[TWAIN]\r\nFile Prefix=T7415\r\n");
  std::error_code ec;

  if (!wait_ready(sh->state, 24000)) return leave(1);
  // Each reference just before its driver run; the raw run first, so that its
  // peak memory holds nothing of the JPEG rows.
  std::vector<double> plain, plain_jpeg;
  for (int r = 0; r < 3; ++r) plain.push_back(plain_seconds(sh->plain_port, kPageBytes * kPages));
  std::sort(plain.begin(), plain.end());
  if (plain[0] <= 0) return leave(1);
  const double plain_rate = double(kPageBytes * kPages) / plain[1] / 1e6;

  HMODULE module = LoadLibraryW(kDriver);
  velkor::HostApi d;
  if (!module || d.bind(module, true)) return leave(1);
  const Run raw = run_driver(d, module, kAddress);
  for (int r = 0; r < 3; ++r) plain_jpeg.push_back(plain_jpeg_seconds(sh->plain_port, kPages, kPageBytes));
  std::sort(plain_jpeg.begin(), plain_jpeg.end());
  if (plain_jpeg[0] <= 0) return leave(1);
  const double plain_jpeg_pps = kPages / plain_jpeg[1];
  const Run jpeg = run_driver(d, module, kJpegAddress);
  FreeLibrary(module);
  fs::remove_all(root, ec);

  int failures = 0;
  for (const Run* r : {&raw, &jpeg})
    if (r->page_done.size() != kPages) {
      std::printf("a %s job delivered %zu of %d pages (status %d)\n", r == &raw ? "raw" : "JPEG", r->page_done.size(),
                  kPages, r->rc);
      return leave(1);
    }
  const double rate = double(kPageBytes * kPages) / raw.secs / 1e6;
  std::printf("rate: %.1f MB/s, plain socket %.1f MB/s: %.2f (target >= 0.50)\n", rate, plain_rate, rate / plain_rate);
  failures += rate / plain_rate < 0.5;
  double worst = 0;
  for (int p = 0; p < kPages; ++p) worst = std::max(worst, double(raw.page_done[size_t(p)] - sh->page_end_ns[p]) / 1e6);
  std::printf("page end to host: worst %.1f ms (target <= 300)\n", worst);
  failures += worst > 300;
  const double limit = 4.0 * double(kPageBytes) / 1048576.0;
  std::printf("peak memory: %.1f MB (target < %.1f MB)\n", raw.rss_peak, limit);
  failures += raw.rss_peak >= limit;
  const double pps = kPages / jpeg.secs;
  std::printf("JPEG pages: %.2f pages/s, plain socket and libjpeg %.2f pages/s: %.2f (target >= 0.50)\n", pps,
              plain_jpeg_pps, pps / plain_jpeg_pps);
  failures += pps / plain_jpeg_pps < 0.5;
  return leave(failures ? 1 : 0);
}
