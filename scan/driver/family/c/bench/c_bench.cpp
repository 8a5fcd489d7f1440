// The C family at full speed: ten A4 colour pages at 300 dpi from the
// feeder of the C simulator in a child process over TCP loopback (a bounded
// amount ahead), through the installed driver's exports with identity
// adjustments. Targets:
//   1. the host receives the device's bytes at no less than 0.4 of the rate at
//      which the same bytes cross a plain loopback socket between the same two
//      processes, in the same run;
//   2. the peak memory of the driver's process stays under 100 MB (two 32 MiB
//      rings and the 5 MiB receive buffer) however many pages.
// Blocks of 16 MiB: each is read in pieces of the 5 MiB receive buffer.
// Each figure is printed beside its target; the exit code is 1 when one is missed.
#include <arpa/inet.h>
#include <bench_support.h>
#include <netinet/in.h>
#include <sim/image.h>
#include <sim/c/device.h>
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
// What the device sends a page: the window rounded to 32 pixels and lines.
constexpr uint32_t kInWidth = (kWidth + 31) / 32 * 32, kInHeight = (kHeight + 31) / 32 * 32;
constexpr uint64_t kRawPageBytes = uint64_t{(kInWidth * 3 + 3) / 4 * 4} * kInHeight;
const char kAddress[] = "127.0.92.9";

struct Shared {
  std::atomic<int> state;  // 0 starting, 1 ready, -1 failed
  std::atomic<int> plain_port;
  std::atomic<int> quit;
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

[[noreturn]] void run_device(Shared* sh) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Two raw pages made before either run, so that neither pays for them.
  sim::c::ScanInfo info;
  info.image_type = 4;
  info.in_width = static_cast<int32_t>(kInWidth);
  info.in_length = static_cast<int32_t>(kInHeight);
  auto raw = std::make_shared<std::vector<std::vector<uint8_t>>>();
  for (uint32_t p = 0; p < 2; ++p) raw->push_back(sim::c::raw_page(p, info, 0xA5));
  const std::vector<std::vector<uint8_t>>& pages = *raw;
  int plain_port = 0;
  const int lfd = listen_loopback(&plain_port);
  if (lfd < 0) {
    sh->state = -1;
    _exit(1);
  }
  sh->plain_port = plain_port;
  sim::c::Options o;
  o.sheets = kPages;
  o.block_bytes = 16 << 20;
  o.raw_pages = raw;
  sim::c::Device dev(o);
  std::string err;
  if (!dev.listen_tcp(kAddress, sim::c::kPort, &err)) {
    sh->state = -1;
    _exit(1);
  }
  sh->state = 1;
  // Plain runs: one start byte, then every page's raw bytes in 1 MiB writes.
  std::thread plain([&] {
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      char go = 0;
      if (::recv(fd, &go, 1, MSG_WAITALL) == 1)
        for (int p = 0; p < kPages; ++p)
          if (!send_page(fd, pages[size_t(p) % pages.size()], false)) break;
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

// The simulator's own pace: a bare reader that speaks the exchange and keeps nothing.
double bare_device_seconds() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(sim::c::kPort);
  ::inet_pton(AF_INET, kAddress, &a.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  std::vector<uint8_t> buf(1 << 20);
  auto read_n = [&](size_t n) {
    while (n > 0) {
      ssize_t k = ::recv(fd, buf.data(), std::min(n, buf.size()), 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      n -= size_t(k);
    }
    return true;
  };
  auto request = [&](uint8_t cmd, bool settings) {
    std::vector<uint8_t> r{cmd, 0, 0, 0};
    if (settings) {
      r.resize(164, 0);
      const int32_t v[] = {4, 24, 0, 0, kDpi, kDpi, 0, 0, int32_t(kInWidth), int32_t(kInHeight)};
      std::memcpy(r.data() + 4 + 72, v, sizeof v);
    }
    return send_all(fd, r.data(), r.size());
  };
  uint8_t rsp[8];
  auto response = [&] {
    if (!read_n(8)) return false;
    std::memcpy(rsp, buf.data(), 8);
    return true;
  };
  const auto t0 = Clock::now();
  bool ok = request(0x20, false) && response();
  uint64_t got = 0;
  for (int p = 0; ok && p < kPages; ++p) {
    ok = request(0x21, true) && response();
    while (ok && response() && rsp[0] == 0x54) {
      const uint32_t n = rsp[1] | rsp[2] << 8 | rsp[3] << 16 | uint32_t(rsp[4]) << 24;
      ok = read_n(n);
      got += n;
    }
    ok = ok && request(0x12, false) && response();
  }
  ok = ok && request(0x30, false) && response();
  ::close(fd);
  return ok && got == kRawPageBytes * kPages ? std::chrono::duration<double>(Clock::now() - t0).count() : -1;
}

}  // namespace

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
  if (!make_root("velkor-cbench", &root)) return leave(1);
  use_root(root);
  std::error_code ec;
  install_driver("[TWAIN]\r\nFile Prefix=T7415\r\n");

  if (!wait_ready(sh->state, 24000)) return leave(1);
  std::vector<double> plain;
  for (int r = 0; r < 3; ++r) plain.push_back(plain_seconds(sh->plain_port, kRawPageBytes * kPages));
  std::sort(plain.begin(), plain.end());
  if (plain[0] <= 0) return leave(1);
  const double plain_rate = double(kRawPageBytes * kPages) / plain[1] / 1e6;
  const double bare = bare_device_seconds();
  if (bare <= 0) return leave(1);
  const double bare_rate = double(kRawPageBytes * kPages) / bare / 1e6;

  HMODULE module = LoadLibraryW(kDriver);
  velkor::HostApi d;
  if (!module || d.bind(module, true)) return leave(1);
  using OpenC = int(WINAPI*)(const char*, ScannerHandle*);
  using Push = int(WINAPI*)(ScannerHandle);
  auto open_c = reinterpret_cast<OpenC>(GetProcAddress(module, "Velkor_Open_C"));
  auto push = reinterpret_cast<Push>(GetProcAddress(module, "Velkor_GetNextPushStatus"));
  ScannerHandle h = nullptr;
  if (!open_c || !push || open_c(kAddress, &h) != 0) return leave(1);
  d.SetScanParameter(h, kDpi, kDpi, 2, 0, 0, kEndX, kEndY, 0, 4);
  const int zero[4] = {};
  d.SetScanParameterAdj(h, zero, zero, zero, 10, 128, 0, 0);

  PeakSampler sampler(std::chrono::milliseconds(10));
  std::vector<BYTE> buf(1 << 20);
  std::vector<int64_t> page_done;
  const auto t0 = Clock::now();
  int rc = d.StartScan(h);
  while (rc == 0 && page_done.size() < kPages) {
    rc = read_page(d, h, buf, kPageBytes);
    if (rc != 0) break;
    page_done.push_back(now_ns());
    if (page_done.size() == kPages) break;
    int next = 13;
    while ((next = push(h)) == 13) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (next != 0) break;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sampler.stop();
  const double rss_peak = sampler.peak();
  d.Close(h);
  FreeLibrary(module);
  fs::remove_all(root, ec);

  int failures = 0;
  if (page_done.size() != kPages) {
    std::printf("the job delivered %zu of %d pages (status %d)\n", page_done.size(), kPages, rc);
    return leave(1);
  }
  const double rate = double(kRawPageBytes * kPages) / secs / 1e6;
  std::printf("rate: %.1f MB/s, plain socket %.1f MB/s: %.2f (target >= 0.40)\n", rate, plain_rate, rate / plain_rate);
  failures += rate / plain_rate < 0.4;
  // Not a target: how fast the simulator itself sends to a reader that only counts.
  std::printf("simulator to a bare reader: %.1f MB/s: %.2f of the plain socket, the host %.2f of it\n", bare_rate,
              bare_rate / plain_rate, rate / bare_rate);
  std::printf("peak memory: %.1f MB (target < 100 MB)\n", double(rss_peak));
  failures += rss_peak >= 100;
  return leave(failures ? 1 : 0);
}
