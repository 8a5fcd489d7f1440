// The Tellan mode at full speed: ten A4 colour pages at 300 dpi in the Tellan
// two-sided form (each side a page of its own, one JPEG stream each) from the
// ASP simulator in a child process over TCP loopback, through the installed
// driver's exports with identity adjustments. Reference in the same run: the
// same JPEG streams over a plain loopback socket between the same two
// processes, each decoded by libjpeg. Targets:
//   1. at least 0.5 of the reference's pages per second;
//   2. the peak memory of the driver's process under three decoded pages.
// Each figure is printed beside its target; the exit code is 1 when one is missed.
#include <arpa/inet.h>
#include <netinet/in.h>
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

// libjpeg's header wants <cstdio> first; INT32 is the platform's already.
#define XMD_H
#include <jpeglib.h>
#include <malloc.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 10;
constexpr int kDpi = 300;
constexpr int kEndX = 9921, kEndY = 14031;  // A4 in 1/1200 inch
constexpr uint32_t kWidth = kEndX * kDpi / 1200, kHeight = kEndY * kDpi / 1200;
constexpr uint64_t kPageBytes = uint64_t{kWidth} * kHeight * 3;
const char kAddress[] = "127.0.92.9";
const char16_t kDriver[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Velkor.dll";
const char16_t kEffects[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Tamrinx64.dll";
const char16_t kIni[] = u"C:\\Windows\\T7415.ini";

struct Shared {
  std::atomic<int> state;  // 0 starting, 1 ready, -1 failed
  std::atomic<int> plain_port;
  std::atomic<int> quit;
};

bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

[[noreturn]] void run_device(Shared* sh) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The streams are made before either run, so that neither pays for them.
  std::vector<std::vector<uint8_t>> jpegs;
  for (uint32_t p = 0; p < kPages; ++p)
    jpegs.push_back(sim::asp::encode_jpeg(sim::asp::pattern_page(p + 1, kWidth, kHeight, 3), 90, kDpi));
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    sh->state = -1;
    _exit(1);
  }
  sh->plain_port = ntohs(a.sin_port);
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
        for (const auto& p : jpegs) {
          const uint32_t n = uint32_t(p.size());
          if (!send_all(fd, reinterpret_cast<const uint8_t*>(&n), 4)) break;
          for (size_t off = 0; off < p.size(); off += 1 << 20)
            if (!send_all(fd, p.data() + off, std::min<size_t>(1 << 20, p.size() - off))) break;
        }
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

double status_mb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0) return std::atof(line.c_str() + n + 1) / 1024.0;
  return -1;
}

}  // namespace

// The JPEG reference: the same streams over the plain socket, each decoded by libjpeg.
double plain_jpeg_seconds(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  auto recv_all = [fd](uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::recv(fd, p, n, MSG_WAITALL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  };
  std::vector<uint8_t> stream, pixels(kPageBytes);
  const char go = 2;
  const auto t0 = Clock::now();
  if (::send(fd, &go, 1, MSG_NOSIGNAL) != 1) return -1;
  int pages = 0;
  for (; pages < kPages; ++pages) {
    uint32_t n = 0;
    if (!recv_all(reinterpret_cast<uint8_t*>(&n), 4)) break;
    stream.resize(n);
    if (!recv_all(stream.data(), n)) break;
    jpeg_decompress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, stream.data(), n);
    jpeg_read_header(&c, TRUE);
    jpeg_start_decompress(&c);
    const size_t row = size_t{c.output_width} * c.output_components;
    while (c.output_scanline < c.output_height && (c.output_scanline + 1) * row <= pixels.size()) {
      JSAMPROW r = pixels.data() + c.output_scanline * row;
      jpeg_read_scanlines(&c, &r, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
  }
  ::close(fd);
  return pages == kPages ? std::chrono::duration<double>(Clock::now() - t0).count() : -1;
}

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
  std::atomic<bool> sampling{true};
  std::atomic<double> rss_peak{0};
  std::thread sampler([&] {
    while (sampling) {
      const double v = status_mb("VmRSS:");
      if (v > rss_peak) rss_peak = v;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<BYTE> buf(1 << 20);
  const auto t0 = Clock::now();
  int rc = d.StartScan(h);
  while (rc == 0 && run.pages < kPages) {
    uint64_t got_page = 0;
    while (got_page < kPageBytes) {
      int got = 0;
      const int ask = int(std::min<uint64_t>(buf.size(), kPageBytes - got_page));
      rc = d.ReadScanData(h, buf.data(), ask, &got);
      if (rc != 0 || got <= 0) break;
      got_page += uint64_t(got);
    }
    if (rc != 0) break;
    ++run.pages;
    if (d.GetADFStatus(h) != 0) break;
  }
  run.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sampling = false;
  sampler.join();
  d.Close(h);
  run.rc = rc;
  run.rss_peak = rss_peak;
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
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/velkor-tellanbench-XXXXXX";
  std::string why;
  if (!::mkdtemp(root.data()) || winp::make_root(root, &why) != 0) return leave(1);
  ::setenv("WINROOT", root.c_str(), 1);
  winp::root_reset();
  auto host = [](std::u16string_view win) {
    winp::MappedPath m;
    return winp::map_path(win, m) == 0 ? m.host : std::string();
  };
  std::error_code ec;
  for (auto [from, to] : {std::pair<const char*, const char16_t*>{VELKOR_BUILT, kDriver}, {TAMRIN_BUILT, kEffects}}) {
    fs::create_directories(fs::path(host(to)).parent_path(), ec);
    fs::copy_file(from, host(to), fs::copy_options::overwrite_existing, ec);
  }
  std::ofstream(host(kIni), std::ios::binary) << "[TWAIN]\r\nFile Prefix=T7415\r\nIsTellan=TRUE\r\n";

  for (int i = 0; i < 24000 && sh->state == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (sh->state != 1) return leave(1);
  std::vector<double> plain;
  for (int r = 0; r < 3; ++r) plain.push_back(plain_jpeg_seconds(sh->plain_port));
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
