// How fast the simulated scanner's full-speed sender delivers a scan job over
// TCP to a host that only reads: pages of A4 at 300 dpi in colour, raw rows.
#include <chrono>
#include <cstdio>
#include <memory>

#include "../tests/tcp_client.h"
#include "sim/asp/device.h"
#include "sim/asp/job.h"

using namespace sim::asp;

namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// One job read to its end; the image bytes received, 0 when it broke off.
uint64_t read_job(asp_test::TcpClient& c) {
  if (!c.send(message(kStartScanJob)) || c.read(32).size() != 32) return 0;
  uint64_t image = 0;
  for (;;) {
    sim::Bytes h = c.read(32);
    if (h.size() != 32 || be32(h.data()) != kSignature) return 0;
    const uint32_t type = be32(&h[4]), length = be32(&h[20]);
    if (type == kStartJob && c.read(100).size() != 100) return 0;
    if (type == kScanImageData) {
      if (c.read(length).size() != length) return 0;
      image += length - kDataHeaderSize;
    }
    if (type == kEndJob) return image;
    if (type == kAbortScanJob) return 0;
  }
}

}  // namespace

int main() {
  Device dev;
  std::string err;
  if (!dev.listen_tcp(sim::loopback(9), 0, &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  ScanSettings s;
  s.resolution = 300;
  s.data_type = 0;  // RGB rows
  dev.set_settings(s);
  JobSetup setup;
  setup.sheets = 4;
  auto job = std::make_shared<ImageJob>(setup);
  dev.set_scan_job(job);
  asp_test::TcpClient c(sim::loopback(9), dev.tcp_port());
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t bytes = read_job(c);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    job->wait_finished(10000);
    if (bytes == 0) {
      std::fprintf(stderr, "the job broke off\n");
      return 1;
    }
    std::printf("asp job over tcp: %d pages 2550x3300 rgb, %.1f MB in %.3f s: %.1f MB/s\n", setup.sheets,
                bytes / 1e6, secs, bytes / 1e6 / secs);
  }
  dev.stop();
  return 0;
}
