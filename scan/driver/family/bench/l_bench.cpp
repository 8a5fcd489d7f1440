// The L family at full speed: ten A4 colour pages at 300 dpi from the feeder
// of the L simulator in a child process over the layer's USB, through the
// installed driver's exports with identity adjustments, once with the binary
// message set and once with the JSON variant. Reference in the same run: the
// same bytes read from a device on another port through the layer's USB pipe
// in the variant's own pieces (4096 bytes for the binary set, the device's
// frames for JSON), and in 64 KiB pieces beside it. Targets:
//   1. the host receives at least 0.5 of the reference rate;
//   2. the peak memory of the driver's process stays under two pages' bytes.
// Each figure is printed beside its target; the exit code is 1 when one is missed.
#include <bench_support.h>
#include <sim/l/device.h>
#include <sim/peer.h>
#include <sim/usb.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velkor/host_api.h>
#include <velkor/velkor.h>
#include <win/kernel/core.h>
#include <win/kernel/file.h>
#include <win/kernel/module.h>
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
#include <functional>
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
constexpr uint32_t kBlock = 65533;         // binary: the most one data event carries
constexpr uint32_t kFrame = 1u << 20;      // JSON frame bodies
constexpr uint32_t kJsonBlock = 1u << 20;  // JSON blocks

struct Shared {
  std::atomic<int> state;  // 0 starting, 1 ready, -1 failed
  std::atomic<int> quit;
  std::atomic<uint64_t> reference_bytes[2];
};

void put16(sim::Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(sim::Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The transfers of one job as the simulator sends them, one page at a time.
void binary_transfers(const std::vector<std::vector<uint8_t>>& pages, const std::function<void(sim::Bytes)>& out) {
  auto event = [](uint16_t code, size_t n) {
    sim::Bytes b{0x1B, 0x53};
    put16(b, 2);
    put16(b, uint16_t(n + 2));
    put16(b, 0x80);
    put16(b, code);
    return b;
  };
  out(event(8, 0));
  for (const auto& px : pages) {
    out(event(9, 0));
    for (size_t at = 0; at < px.size(); at += kBlock) {
      const size_t n = std::min<size_t>(kBlock, px.size() - at);
      sim::Bytes b = event(0, n);
      b.insert(b.end(), px.begin() + long(at), px.begin() + long(at + n));
      out(std::move(b));
    }
    out(event(7, 0));
  }
  out(event(1, 0));
}

void json_transfers(const std::vector<std::vector<uint8_t>>& pages, const std::function<void(sim::Bytes)>& out) {
  sim::Bytes pending{'O', 'K'};
  auto flush = [&](bool all) {
    while (pending.size() >= kFrame || (all && !pending.empty())) {
      const size_t n = std::min<size_t>(kFrame, pending.size());
      sim::Bytes f{0x1B, 0x4E};
      put16(f, 2);
      put32(f, uint32_t(n));
      put16(f, 0);
      f.insert(f.end(), pending.begin(), pending.begin() + long(n));
      pending.erase(pending.begin(), pending.begin() + long(n));
      out(std::move(f));
    }
  };
  const std::string head = "P6\n# X 300 Y 300\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
  for (size_t p = 0; p < pages.size(); ++p) {
    const auto& px = pages[p];
    for (size_t at = 0; at < px.size(); at += kJsonBlock) {
      const size_t n = std::min<size_t>(kJsonBlock, px.size() - at);
      const std::string h = at == 0 ? head : "";
      const std::string marker = "BLOCK=" + std::to_string(n + h.size()) + "BYTES\n" + h;
      pending.insert(pending.end(), marker.begin(), marker.end());
      pending.insert(pending.end(), px.begin() + long(at), px.begin() + long(at + n));
      flush(false);
    }
    if (p + 1 < pages.size()) {
      const std::string nf = "NEWFILE=000000\n";
      pending.insert(pending.end(), nf.begin(), nf.end());
    }
  }
  const std::string done = "JOBDONE";
  pending.insert(pending.end(), done.begin(), done.end());
  flush(true);
  sim::Bytes end{0x1B, 0x4E};
  put16(end, 2);
  put32(end, 0);
  put16(end, 1);
  out(std::move(end));
}

// A reference device: a write starts the same transfers the simulator would send.
struct Reference {
  sim::Peer peer;
  std::unique_ptr<sim::UsbDevice> usb;
  std::thread job;
  std::atomic<bool> quit{false};
};

[[noreturn]] void run_devices(Shared* sh, const std::string& root) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::setenv("WINROOT", root.c_str(), 1);
  // Made before either run, so that neither pays for them.
  auto images = std::make_shared<std::vector<std::vector<uint8_t>>>();
  for (uint32_t p = 0; p < kPages; ++p) images->push_back(sim::l::page_pixels(p, kWidth, kHeight, 3));
  const std::vector<std::vector<uint8_t>>& pages = *images;
  sim::l::Options bo;
  bo.pages = kPages;
  bo.block_bytes = kBlock;
  bo.images = images;
  bo.keep_pages = false;
  sim::l::Device binary(bo);
  sim::l::Options jo = bo;
  jo.json = true;
  jo.page_width = kWidth;
  jo.page_rows = kHeight;
  jo.frame_bytes = kFrame;
  jo.block_bytes = kJsonBlock;
  sim::l::Device json(jo);
  Reference refs[2];
  std::string err;
  bool ok = binary.attach(0, root, &err) && json.attach(1, root, &err);
  for (int v = 0; v < 2 && ok; ++v) {
    Reference& r = refs[v];
    r.usb = std::make_unique<sim::UsbDevice>(r.peer, sim::UsbConfig{});
    r.peer.set_responder([&r, &pages, v, sh](sim::Peer&, const std::string& ch, const sim::Bytes&) {
      if (ch.rfind("pipe", 0) != 0) return;
      if (r.job.joinable()) r.job.join();
      r.job = std::thread([&r, &pages, v, sh] {
        auto out = [&](sim::Bytes b) {
          while (r.peer.has_queued("pipe0") && !r.quit) std::this_thread::sleep_for(std::chrono::microseconds(100));
          sh->reference_bytes[v] += b.size();
          r.peer.queue("pipe0", std::move(b));
        };
        if (v == 0)
          binary_transfers(pages, out);
        else
          json_transfers(pages, out);
      });
    });
    ok = r.usb->attach(2 + v, root, &err);
  }
  if (!ok) {
    std::fprintf(stderr, "devices: %s\n", err.c_str());
    sh->state = -1;
    _exit(1);
  }
  sh->state = 1;
  while (!sh->quit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (Reference& r : refs) {
    r.quit = true;
    if (r.job.joinable()) r.job.join();
    r.usb->unplug();
  }
  binary.stop();
  json.stop();
  _exit(0);
}

// The reference: every byte of the job from port `port`'s IN pipe in pieces of `piece` bytes.
double reference_seconds(int port, size_t piece, uint64_t want) {
  const std::string dev = "\\\\.\\Usbscan" + std::to_string(port);
  HANDLE in = CreateFileA((dev + "\\0").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE outp = CreateFileA((dev + "\\1").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE || outp == INVALID_HANDLE_VALUE) return -1;
  std::vector<BYTE> buf(piece);
  const BYTE go = 1;
  DWORD n = 0;
  const auto t0 = Clock::now();
  if (!WriteFile(outp, &go, 1, &n, nullptr)) return -1;
  uint64_t got = 0;
  while (got < want) {
    DWORD k = 0;
    if (!ReadFile(in, buf.data(), DWORD(std::min<uint64_t>(piece, want - got)), &k, nullptr) || k == 0) break;
    got += k;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  CloseHandle(in);
  CloseHandle(outp);
  return got == want ? s : -1;
}

// The bytes of one job on the wire, without making its pages.
uint64_t wire_bytes(int variant) {
  if (variant == 0) {
    const uint64_t blocks = (kPageBytes + kBlock - 1) / kBlock;
    return 10 + kPages * (10 + blocks * 10 + kPageBytes + 10) + 10;
  }
  const std::string head = "P6\n# X 300 Y 300\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
  uint64_t stream = 2;
  for (int p = 0; p < kPages; ++p) {
    for (uint64_t at = 0; at < kPageBytes; at += kJsonBlock) {
      const uint64_t n = std::min<uint64_t>(kJsonBlock, kPageBytes - at);
      const uint64_t h = at == 0 ? head.size() : 0;
      stream += 6 + std::to_string(n + h).size() + 6 + h + n;
    }
    if (p + 1 < kPages) stream += 15;
  }
  stream += 7;
  return stream + (stream + kFrame - 1) / kFrame * 10 + 10;
}

}  // namespace

int main() {
  auto* sh = static_cast<Shared*>(::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                         MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (sh == MAP_FAILED) return 1;
  new (sh) Shared{};
  std::string root;
  if (!make_root("velkor-lbench", &root)) return 1;
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) run_devices(sh, root);
  std::error_code ec;
  auto leave = [&](int code) {
    sh->quit = 1;
    int st = 0;
    ::waitpid(child, &st, 0);
    fs::remove_all(root, ec);
    return code;
  };
  use_root(root);
  install_driver("[TWAIN]\r\nFile Prefix=T7415\r\n[LLD]\r\nvid=4660\r\n");
  if (!wait_ready(sh->state, 24000)) return leave(1);

  HMODULE module = LoadLibraryW(kDriver);
  velkor::HostApi d;
  if (!module || d.bind(module, true)) return leave(1);
  using OpenL = int(WINAPI*)(const char*, ScannerHandle*);
  auto open_l = reinterpret_cast<OpenL>(GetProcAddress(module, "Velkor_Open_L"));
  if (!open_l) return leave(1);

  int failures = 0;
  const char* names[2] = {"binary", "json"};
  // The binary run first: opening the JSON product sets the process-wide JSON flag.
  for (int v = 0; v < 2; ++v) {
    ScannerHandle h = nullptr;
    const std::string port = "\\\\.\\Usbscan" + std::to_string(v);
    if (open_l(port.c_str(), &h) != 0) return leave(1);
    d.SetScanParameter(h, kDpi, kDpi, 2, 0, 0, kEndX, kEndY, 0, 1);
    const int zero[4] = {};
    d.SetScanParameterAdj(h, zero, zero, zero, 10, 128, 0, 0);
    const double rss_before = status_mb("VmRSS:");
    PeakSampler sampler(std::chrono::milliseconds(10));
    std::vector<BYTE> buf(1 << 20);
    int pages = 0;
    double in_adf = 0;  // the feeder query's one-second polls between pages
    Clock::time_point first_data{};
    const auto t0 = Clock::now();
    int rc = d.StartScan(h);
    while (rc == 0 && pages < kPages) {
      rc = read_page(d, h, buf, kPageBytes, &first_data);
      if (rc != 0) break;
      ++pages;
      const auto q0 = Clock::now();
      const int next = d.GetADFStatus(h);
      in_adf += std::chrono::duration<double>(Clock::now() - q0).count();
      if (next != 0) break;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    sampler.stop();
    const double rss_peak = sampler.peak();
    d.Close(h);
    if (pages != kPages) {
      std::printf("%s: the job delivered %d of %d pages (status %d)\n", names[v], pages, kPages, rc);
      return leave(1);
    }
    // The reference reads as many bytes as the device sent for the job, from its twin on another port.
    const uint64_t wire = wire_bytes(v);
    const size_t own = v == 0 ? 4096 : kFrame + 10;
    std::vector<double> ref, big;
    for (int r = 0; r < 3; ++r) ref.push_back(reference_seconds(2 + v, own, wire));
    for (int r = 0; r < 3; ++r) big.push_back(reference_seconds(2 + v, 64 * 1024, wire));
    std::sort(ref.begin(), ref.end());
    std::sort(big.begin(), big.end());
    if (ref[0] <= 0 || big[0] <= 0) {
      std::printf("%s: the reference read failed\n", names[v]);
      return leave(1);
    }
    const double rate = double(kPageBytes * kPages) / secs / 1e6;
    const double ref_rate = double(kPageBytes * kPages) / ref[1] / 1e6;
    const double big_rate = double(kPageBytes * kPages) / big[1] / 1e6;
    std::printf("%s: %.1f MB/s; reference in %zu-byte pieces %.1f MB/s: %.2f (target >= 0.50); in 64 KiB pieces %.1f MB/s\n",
                names[v], rate, own, ref_rate, rate / ref_rate, big_rate);
    failures += rate / ref_rate < 0.5;
    // The waits the family prescribes: the 2-s read that clears the device before the job, and
    // the feeder query's one-second polls between pages.
    const double start_wait = std::chrono::duration<double>(first_data - t0).count();
    const double moving = secs - start_wait;
    std::printf("%s: of %.2f s, %.2f s before the first data (the clearing read's time-out) and %.2f s in the feeder "
                "query's one-second polls between pages, while the device sends on; from the first data to the last "
                "page %.1f MB/s: %.2f of the reference\n",
                names[v], secs, start_wait, in_adf, double(kPageBytes * kPages) / moving / 1e6,
                double(kPageBytes * kPages) / moving / 1e6 / ref_rate);
    const double limit = 2.0 * double(kPageBytes) / 1048576.0;
    const double grown = double(rss_peak) - rss_before;
    std::printf("%s: peak memory %.1f MB, %.1f MB above the start (target < %.1f MB)\n", names[v], double(rss_peak),
                grown, limit);
    failures += double(rss_peak) >= limit;
  }
  FreeLibrary(module);
  return leave(failures ? 1 : 0);
}
