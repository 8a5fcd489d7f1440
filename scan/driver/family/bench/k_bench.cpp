// The K family at full speed: ten A4 colour pages at 300 dpi as JPEG
// (quality 85) from the K simulator in a child process over the layer's USB,
// through the installed driver's exports with identity adjustments. The
// reference, in the same run: the same JPEG bytes read through a pipe of the
// layer's USB from the same child, in pieces of the same size, and decoded by
// libjpeg-turbo in this process. Targets:
//   1. the driver delivers at least 0.5 of the reference's pages per second;
//   2. the peak memory of the driver's process stays under three decoded pages.
// Each figure is printed beside its target; the exit code is 1 when one is missed.
#include <bench_support.h>
#include <jpeg_decode.h>
#include <malloc.h>
#include <sim/image.h>
#include <sim/k/device.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velkor/host_api.h>
#include <velkor/velkor.h>
#include <win/kernel.h>
#include <winp/base.h>

#include <algorithm>
#include <atomic>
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
constexpr uint32_t kChunk = 256 * 1024;

struct Shared {
  std::atomic<int> state;  // 0 starting, 1 ready, -1 failed
  std::atomic<int> quit;
};

[[noreturn]] void run_device(Shared* sh, const std::string& root,
                             std::shared_ptr<const std::vector<sim::k::PreparedPage>> pages) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  sim::k::Options o;
  o.sheets = kPages;
  o.chunk = kChunk;
  o.prepared = pages;
  sim::k::Device dev(o);
  std::string err;
  // The reference: one bulk IN pipe that streams every page's JPEG bytes, one transfer per piece.
  sim::Peer peer;
  sim::UsbConfig cfg;
  cfg.pipes = {{512, 0x81, 0, 2}};
  sim::UsbDevice plain(peer, cfg);
  size_t page = 0, off = 0;
  plain.set_source(
      0,
      [&](uint8_t* buf, size_t cap) -> size_t {
        // The pages over and over: each reference run reads the next ten.
        const sim::Bytes& j = (*pages)[page % pages->size()].jpeg;
        const size_t n = std::min(cap, j.size() - off);
        std::memcpy(buf, j.data() + off, n);
        off += n;
        if (off == j.size()) ++page, off = 0;
        return n;
      },
      kChunk);
  if (!dev.attach_usb(0, root, &err) || !plain.attach(1, root, &err)) {
    std::fprintf(stderr, "k_bench: %s\n", err.c_str());
    sh->state = -1;
    _exit(1);
  }
  sh->state = 1;
  while (!sh->quit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  plain.unplug();
  dev.stop();
  _exit(0);
}

// The reference: each page's bytes read from the pipe in pieces, then decoded.
double reference_seconds(HANDLE pipe, const std::vector<size_t>& sizes) {
  const auto t0 = Clock::now();
  bool ok = true;
  for (size_t p = 0; p < sizes.size() && ok; ++p) {
    sim::Bytes jpeg(sizes[p]);
    size_t at = 0;
    while (at < jpeg.size()) {
      DWORD got = 0;
      const DWORD want = DWORD(std::min<size_t>(kChunk, jpeg.size() - at));
      if (!ReadFile(pipe, jpeg.data() + at, want, &got, nullptr) || got == 0) {
        ok = false;
        break;
      }
      at += got;
    }
    const asp_test::Decoded d = asp_test::decode_jpeg(jpeg);
    ok = ok && d.width == kWidth && d.height == kHeight && d.channels == 3;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok ? secs : -1;
}

struct Run {
  double seconds = -1;
  double peak = 0, peak_three = 0, base = 0;
  int pages = 0, status = 0;
};

// One job of ten pages through the installed driver's exports.
Run driver_run(const velkor::HostApi& d, HMODULE module) {
  Run out;
  using OpenK = int(WINAPI*)(const char*, ScannerHandle*);
  auto open_k = reinterpret_cast<OpenK>(GetProcAddress(module, "Velkor_Open_K"));
  ScannerHandle h = nullptr;
  if (!open_k || open_k("\\\\.\\Usbscan0", &h) != 0) return out;
  d.SetScanParameter(h, kDpi, kDpi, 2, 0, 0, kEndX, kEndY, 0, 1);
  const int zero[4] = {};
  d.SetScanParameterAdj(h, zero, zero, zero, 10, 128, 0, 0);
  out.base = status_mb("VmRSS:");
  std::atomic<double> peak_three{0};
  std::atomic<int> pages_read{0};
  PeakSampler sampler(std::chrono::milliseconds(2), [&](double v) {
    if (pages_read < 3 && v > peak_three) peak_three = v;
  });
  std::vector<BYTE> buf(1 << 20);
  const auto t0 = Clock::now();
  int rc = d.StartScan(h);
  while (rc == 0 && pages_read < kPages) {
    rc = read_page(d, h, buf, kPageBytes);
    if (rc != 0) break;
    ++pages_read;
    if (d.GetADFStatus(h) != 0) break;
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  sampler.stop();
  d.Close(h);
  out.peak = sampler.peak();
  out.peak_three = peak_three;
  out.pages = pages_read;
  out.status = rc;
  return out;
}

}  // namespace

int main() {
  // Large buffers straight from the system and back to it when freed, so that
  // each run's peak is its own and not what an earlier run left in the heap.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The pages, made before the child starts so that neither run pays for them.
  auto pages = std::make_shared<std::vector<sim::k::PreparedPage>>();
  std::vector<size_t> sizes;
  for (uint32_t p = 0; p < kPages; ++p) {
    sim::PageImage im = sim::pattern_page(p + 1, kWidth, kHeight, 3);
    pages->push_back({sim::encode_jpeg(im, 85, kDpi), kWidth, kHeight});
    sizes.push_back(pages->back().jpeg.size());
  }
  std::string root;
  if (!make_root("velkor-kbench", &root)) return 1;
  use_root(root);

  auto* sh = static_cast<Shared*>(
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (sh == MAP_FAILED) return 1;
  new (sh) Shared{};
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) run_device(sh, root, pages);
  // This process keeps only the sizes: the pages' bytes are the device's.
  pages.reset();
  ::malloc_trim(0);
  std::error_code ec;
  auto leave = [&](int code) {
    sh->quit = 1;
    int st = 0;
    ::waitpid(child, &st, 0);
    fs::remove_all(root, ec);
    return code;
  };

  install_driver("[TWAIN]\r\nFile Prefix=T7415\r\n[LLD]\r\nvid=4660\r\n");
  if (!wait_ready(sh->state, 24000)) return leave(1);

  // Three runs of each, one after the other; the medians are compared.
  HANDLE pipe = CreateFileA("\\\\.\\Usbscan1\\0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return leave(1);
  HMODULE module = LoadLibraryW(kDriver);
  velkor::HostApi d;
  if (!module || d.bind(module, true)) return leave(1);
  std::vector<double> refs, drivers;
  Run worst;
  for (int r = 0; r < 3; ++r) {
    const double ref = reference_seconds(pipe, sizes);
    if (ref <= 0) {
      std::printf("the reference run failed\n");
      return leave(1);
    }
    refs.push_back(ref);
    ::malloc_trim(0);
    const Run run = driver_run(d, module);
    if (run.pages != kPages) {
      std::printf("the job delivered %d of %d pages (status %d)\n", run.pages, kPages, run.status);
      return leave(1);
    }
    drivers.push_back(run.seconds);
    if (run.peak > worst.peak) worst = run;
  }
  CloseHandle(pipe);
  FreeLibrary(module);
  std::sort(refs.begin(), refs.end());
  std::sort(drivers.begin(), drivers.end());

  int failures = 0;
  const double rate = kPages / drivers[1], ref_rate = kPages / refs[1];
  std::printf("pages: %.2f/s (median of %.2f %.2f %.2f s), reference read and decode %.2f/s (median of %.2f %.2f "
              "%.2f s): %.2f (target >= 0.50)\n",
              rate, drivers[0], drivers[1], drivers[2], ref_rate, refs[0], refs[1], refs[2], rate / ref_rate);
  failures += rate / ref_rate < 0.5;
  const double decoded = double(kPageBytes) / 1048576.0;
  std::printf("peak memory: %.1f MB (%.1f MB before the job, %.1f MB over its first three pages; target < %.1f MB, "
              "three decoded pages)\n",
              worst.peak, worst.base, worst.peak_three, 3 * decoded);
  failures += worst.peak >= 3 * decoded;
  return leave(failures ? 1 : 0);
}
