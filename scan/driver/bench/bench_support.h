// What the driver's benchmarks share: a machine root with the installed driver,
// the plain loopback socket their references run over, and the memory figures.
#pragma once

#include <velkor/host_api.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkor_bench {

using Clock = std::chrono::steady_clock;

// Where the driver, its effect library and its ini stand on the machine.
inline constexpr char16_t kDriver[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Velkor.dll";
inline constexpr char16_t kEffects[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Tamrinx64.dll";
inline constexpr char16_t kIni[] = u"C:\\Windows\\T7415.ini";

// A fresh machine root below $TMPDIR (or /tmp), named `name`-XXXXXX; false when
// it cannot be made. It is not yet the process's root: see use_root.
bool make_root(const char* name, std::string* root);
// Makes `root` the root of this process (WINROOT).
void use_root(const std::string& root);
// The host path of a path in the current root; empty when it does not map.
std::string host_path(std::u16string_view win);
// Copies the built driver and effect library to their places and writes the ini.
void install_driver(const std::string& ini_text);
// Waits up to `tries` times 5 ms while the device child is starting (state 0);
// true when it says it is ready (1).
bool wait_ready(const std::atomic<int>& state, int tries);

// A figure of /proc/self/status ("VmRSS:", ...) in MB; -1 when it is missing.
double status_mb(const char* key);

// Samples VmRSS every `every` until stopped, keeping the peak; `on_sample`, when
// given, sees each sample on the sampling thread.
class PeakSampler {
 public:
  explicit PeakSampler(std::chrono::milliseconds every, std::function<void(double rss_mb)> on_sample = {});
  ~PeakSampler();
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;
  void stop();
  double peak() const { return peak_; }

 private:
  std::atomic<bool> sampling_{true};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// Reads one page of `page_bytes` through the driver's exports in pieces of
// buf's size; returns the last status (0: the page is in). `first_data`, when
// given and still unset, takes the time of the first bytes.
int read_page(const velkor::HostApi& d, ScannerHandle h, std::vector<BYTE>& buf, uint64_t page_bytes,
              Clock::time_point* first_data = nullptr);

// The plain socket: a listening TCP socket on 127.0.0.1 at a free port (in
// *port); -1 when it cannot be made.
int listen_loopback(int* port);
bool send_all(int fd, const uint8_t* p, size_t n);
// A page's bytes in 1 MiB writes, after its length (4 bytes) when `with_length`;
// false when the peer is gone.
bool send_page(int fd, const std::vector<uint8_t>& page, bool with_length);
// The plain reference: after the start byte 1, the seconds until the server
// closes having sent exactly `want` bytes; -1 otherwise.
double plain_seconds(int port, uint64_t want);
// The JPEG reference: after the start byte 2, `pages` streams each after its
// length, each decoded by libjpeg into a buffer of `page_bytes`; the seconds, or
// -1 when fewer came.
double plain_jpeg_seconds(int port, int pages, uint64_t page_bytes);

}  // namespace velkor_bench
