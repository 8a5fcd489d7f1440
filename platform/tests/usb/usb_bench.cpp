// USB pipe throughput through the layer (ReadFile of 64 KiB from a simulated
// device's bulk IN pipe) against a bare Unix stream socket carrying the same
// transfers, measured in the same run. Fails when the layer falls below
// 500 MB/s or below 0.8 of the bare socket.
#include <sim/usb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <win/kernel.h>
#include <winp/base.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kRead = 64 * 1024;
constexpr size_t kTransfer = 256 * 1024;
constexpr size_t kTotal = size_t(2) << 30;  // bytes per round
constexpr int kSendBuf = 1 << 20;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// MB/s reading kTotal bytes through the layer.
double layer_round(HANDLE h) {
  std::vector<char> buf(kRead);
  size_t got = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (got < kTotal) {
    DWORD n = 0;
    if (!ReadFile(h, buf.data(), kRead, &n, nullptr) || n == 0) {
      std::fprintf(stderr, "ReadFile failed: %u\n", GetLastError());
      std::exit(2);
    }
    got += n;
  }
  return got / seconds_since(t0) / 1e6;
}

// MB/s of the same transfers over a bare Unix stream socket.
double bare_round() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::exit(2);
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &kSendBuf, sizeof kSendBuf);
  std::thread writer([fd = sv[0]] {
    std::vector<char> chunk(kTransfer);
    for (;;) {
      ssize_t r = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (r <= 0) break;
    }
  });
  std::vector<char> buf(kRead);
  size_t got = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (got < kTotal) {
    ssize_t r = ::recv(sv[1], buf.data(), buf.size(), 0);
    if (r <= 0) std::exit(2);
    got += static_cast<size_t>(r);
  }
  double mbs = got / seconds_since(t0) / 1e6;
  ::shutdown(sv[1], SHUT_RDWR);
  ::close(sv[1]);
  writer.join();
  ::close(sv[0]);
  return mbs;
}

}  // namespace

int main() {
  std::string root = std::filesystem::temp_directory_path() / ("usb-bench-" + std::to_string(::getpid()));
  if (winp::make_root(root) != 0) return 2;
  ::setenv("WINROOT", root.c_str(), 1);
  winp::root_reset();

  sim::Peer peer;
  sim::UsbDevice dev(peer);
  dev.set_source(
      0, [](uint8_t*, size_t cap) { return cap; }, kTransfer);
  if (!dev.attach(0, root)) return 2;
  HANDLE h = CreateFileW(u"\\\\.\\Usbscan0\\0", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 2;

  double best_layer = 0, best_bare = 0;
  for (int round = 0; round < 3; ++round) {
    best_bare = std::max(best_bare, bare_round());
    best_layer = std::max(best_layer, layer_round(h));
  }
  CloseHandle(h);
  dev.unplug();
  std::filesystem::remove_all(root);

  double ratio = best_layer / best_bare;
  std::printf(
      "usb pipe through the layer: %.0f MB/s\nbare unix socket:           %.0f MB/s\nratio:                  "
      "    %.2f\n",
      best_layer, best_bare, ratio);
  bool ok = best_layer >= 500 && ratio >= 0.8;
  if (!ok) std::printf("below target (500 MB/s and 0.8 of the bare socket)\n");
  return ok ? 0 : 1;
}
