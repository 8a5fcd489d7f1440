// The Tellan mode at full speed: ten A4 colour pages at 300 dpi in the Tellan
// two-sided form (each side a page of its own, one JPEG stream each) from the
// ASP simulator in a child process over TCP loopback, through the installed
// driver's exports with identity adjustments. Reference in the same run: the
// same JPEG streams over a plain loopback socket between the same two
// processes, each decoded by libjpeg. Targets:
//   1. at least 0.5 of the reference's pages per second;
//   2. the peak memory of the driver's process under three decoded pages.
// Each figure is printed beside its target; the exit code is 1 when one is missed.
#include <bench_support.h>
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

#include <malloc.h>

namespace {

namespace fs = std::filesystem;
using namespace velkor_bench;

constexpr int kPages = 10;
constexpr int kDpi = 300;
constexpr int kEndX = 9921, kEndY = 14031;  // A4 in 1/1200 inch
constexpr uint32_t kWidth = kEndX * kDpi / 1200, kHeight = kEndY * kDpi / 1200;
constexpr uint64_t kPageBytes = uint64_t{kWidth} * kHeight * 3;
const char kAddress[] = "127.0.92.9";

struct Shared {
  std::atomic<int> state;  // 0 starting, 1 ready, -1 failed
  std::atomic<int> plain_port;
  std::atomic<int> quit;
};

[[noreturn]] void run_device(Shared* sh) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The streams are made before either run, so that neither pays for them.
  std::vector<std::vector<uint8_t>> jpegs;
  for (uint32_t p = 0; p < kPages; ++p)
    jpegs.push_back(sim::asp::encode_jpeg(sim::asp::pattern_page(p + 1, kWidth, kHeight, 3), 90, kDpi));
  int plain_port = 0;
  const int lfd = listen_loopback(&plain_port);
  if (lfd < 0) {
    sh->state = -1;
    _exit(1);
  }
  sh->plain_port = plain_port;
  sim::asp::JobSetup setup;
  setup.form = sim::asp::DataForm::kJpeg;
  setup.sheets = kPages / 2;
  setup.jpeg.assign(jpegs.begin(), jpegs.end());
  auto job = std::make_shared<sim::asp::ImageJob>(setup);
  sim::asp::Device dev;
  dev.set_scan_job(job);
  std::string err;
  if (!dev.listen_tcp(kAddress, 9200, &err)) {
    sh->state = -1;
    _exit(1);
  }
  sh->state = 1;
  // The plain run: one start byte, then each stream after its length (4 bytes), in 1 MiB writes.
  std::thread plain([&] {
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      char go = 0;
      if (::recv(fd, &go, 1, MSG_WAITALL) == 1)
        for (const auto& p : jpegs)
          if (!send_page(fd, p, true)) break;
      ::close(fd);
    }
  });
  while (!sh->quit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  plain.join();
  dev.stop();
  _exit(0);
}

}  // namespace

struct Run {
  double secs = 0;
  double rss_peak = 0;
  int rc = 0;
  int pages = 0;
};

// One two-sided job of every page through the driver's exports.
Run run_driver(const velkor::HostApi& d) {
  Run run;
  ScannerHandle h = nullptr;
  if (d.Open(kAddress, &h) != 0) {
    run.rc = -1;
    return run;
  }
  d.SetScanParameter(h, kDpi, kDpi, 2, 0, 0, kEndX, kEndY, 0, 3);
  const int zero[4] = {};
  d.SetScanParameterAdj(h, zero, zero, zero, 10, 128, 0, 0);
  PeakSampler sampler(std::chrono::milliseconds(10));
  std::vector<BYTE> buf(1 << 20);
  const auto t0 = Clock::now();
  int rc = d.StartScan(h);
  while (rc == 0 && run.pages < kPages) {
    rc = read_page(d, h, buf, kPageBytes);
    if (rc != 0) break;
    ++run.pages;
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
  // Buffers of a page go back to the system when freed: glibc's sliding
  // threshold would otherwise keep a freed page in the heap after the first,
  // and the figure would count what the driver has given back.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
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

  // A machine root with the driver, its effect library and a Tellan ini.
  std::string root;
  if (!make_root("velkor-tellanbench", &root)) return leave(1);
  use_root(root);
  std::error_code ec;
  install_driver("[TWAIN]\r\nFile Prefix=T7415\r\nIsTellan=TRUE\r\n");

  if (!wait_ready(sh->state, 24000)) return leave(1);
  std::vector<double> plain;
  for (int r = 0; r < 3; ++r) plain.push_back(plain_jpeg_seconds(sh->plain_port, kPages, kPageBytes));
  std::sort(plain.begin(), plain.end());
  if (plain[0] <= 0) return leave(1);
  const double plain_pps = kPages / plain[1];

  HMODULE module = LoadLibraryW(kDriver);
  velkor::HostApi d;
  if (!module || d.bind(module, true)) return leave(1);
  const Run run = run_driver(d);
  FreeLibrary(module);
  fs::remove_all(root, ec);
  if (run.pages != kPages) {
    std::printf("the job delivered %d of %d pages (status %d)\n", run.pages, kPages, run.rc);
    return leave(1);
  }
  int failures = 0;
  const double pps = kPages / run.secs;
  std::printf("Tellan pages: %.2f pages/s, plain socket and libjpeg %.2f pages/s: %.2f (target >= 0.50)\n", pps,
              plain_pps, pps / plain_pps);
  failures += pps / plain_pps < 0.5;
  const double limit = 3.0 * double(kPageBytes) / 1048576.0;
  std::printf("peak memory: %.1f MB (target < %.1f MB)\n", run.rss_peak, limit);
  failures += run.rss_peak >= limit;
  return leave(failures ? 1 : 0);
}
