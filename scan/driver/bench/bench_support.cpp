/*
 * Prepares a temporary machine root for a benchmark, runs the plain socket references and measures
 * time and memory. The root functions depend on order: make_root, then use_root, then
 * install_driver, because host_path maps through the root current at the time of the call. On the
 * socket side, listen_loopback and send_page serve the device process, while plain_seconds and
 * plain_jpeg_seconds are their clients and start a run with one byte.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <winp/base.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

// libjpeg's header wants <cstdio> first; INT32 is the platform's already.
#define XMD_H
#include <jpeglib.h>

namespace velkor_bench {

namespace fs = std::filesystem;

bool make_root(const char* name, std::string* root) {
  const char* tmp = std::getenv("TMPDIR");
  *root = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
  std::string why;
  // mkdtemp replaces the X characters inside the caller's string, so *root holds the final name
  // afterwards.
  return ::mkdtemp(root->data()) && winp::make_root(*root, &why) == 0;
}

void use_root(const std::string& root) {
  ::setenv("WINROOT", root.c_str(), 1);
  // Comes after the variable is set, so that a root resolved from here on is the new one.
  winp::root_reset();
}

std::string host_path(std::u16string_view win) {
  winp::MappedPath m;
  return winp::map_path(win, m) == 0 ? m.host : std::string();
}

void install_driver(const std::string& ini_text) {
  std::error_code ec;
  for (auto [from, to] : {std::pair<const char*, const char16_t*>{VELKOR_BUILT, kDriver}, {TAMRIN_BUILT, kEffects}}) {
    fs::create_directories(fs::path(host_path(to)).parent_path(), ec);
    fs::copy_file(from, host_path(to), fs::copy_options::overwrite_existing, ec);
  }
  // Written after the loop: creating the driver's folder also creates the Windows folder the ini
  // goes into.
  std::ofstream(host_path(kIni), std::ios::binary) << ini_text;
}

bool wait_ready(const std::atomic<int>& state, int tries) {
  // Any state other than 0 ends the wait, so a failed child (-1) gives false at once. 24000 tries
  // make at least 120 s.
  for (int i = 0; i < tries && state == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return state == 1;
}

double status_mb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0) return std::atof(line.c_str() + n + 1) / 1024.0;
  return -1;
}

// The thread starts inside the initialiser list and uses sampling_ and peak_ immediately, so
// thread_ has to stay declared after them.
PeakSampler::PeakSampler(std::chrono::milliseconds every, std::function<void(double)> on_sample)
    : thread_([this, every, on_sample = std::move(on_sample)] {
        while (sampling_) {
          const double v = status_mb("VmRSS:");
          // Only this thread writes peak_, so the separate compare and store lose no update.
          if (v > peak_) peak_ = v;
          if (on_sample) on_sample(v);
          std::this_thread::sleep_for(every);
        }
      }) {}

PeakSampler::~PeakSampler() { stop(); }

// Can be called again, as the destructor does, because a joined thread is no longer joinable. It
// may wait for one sampling interval, and must not be called from on_sample, where the thread
// would join itself.
void PeakSampler::stop() {
  sampling_ = false;
  if (thread_.joinable()) thread_.join();
}

int read_page(const velkor::HostApi& d, ScannerHandle h, std::vector<BYTE>& buf, uint64_t page_bytes,
              Clock::time_point* first_data) {
  uint64_t got_page = 0;
  int rc = 0;
  while (got_page < page_bytes) {
    int got = 0;
    // Capped at the rest of the page so that a read never asks for bytes of the next one. A page
    // of 26,092,080 bytes with a 1 MiB buffer takes 24 full reads and a last one of 926,256, if
    // each read is filled.
    const int ask = int(std::min<uint64_t>(buf.size(), page_bytes - got_page));
    rc = d.ReadScanData(h, buf.data(), ask, &got);
    if (rc != 0 || got <= 0) break;
    // The zero time point stands for unset, so one variable passed for several pages keeps the
    // first page's time.
    if (first_data && *first_data == Clock::time_point{}) *first_data = Clock::now();
    got_page += uint64_t(got);
  }
  return rc;
}

int listen_loopback(int* port) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  // Port 0, from the zeroed address, lets the system choose a free port; getsockname then tells
  // which.
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    if (lfd >= 0) ::close(lfd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return lfd;
}

bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. A partial send is continued from where it stopped.
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

bool send_page(int fd, const std::vector<uint8_t>& page, bool with_length) {
  if (with_length) {
    // The length goes out in host byte order, which plain_jpeg_seconds reads back unchanged on the
    // same machine.
    const uint32_t n = uint32_t(page.size());
    if (!send_all(fd, reinterpret_cast<const uint8_t*>(&n), 4)) return false;
  }
  for (size_t off = 0; off < page.size(); off += 1 << 20)
    if (!send_all(fd, page.data() + off, std::min<size_t>(1 << 20, page.size() - off))) return false;
  return true;
}

namespace {

// Connects to the plain server at `port` and sends the start byte `go`, taking
// the time just before it in *t0; the socket, or -1.
int start_plain(int port, char go, Clock::time_point* t0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  *t0 = Clock::now();
  if (::send(fd, &go, 1, MSG_NOSIGNAL) != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

double plain_seconds(int port, uint64_t want) {
  // Allocated before the clock starts, so the reference does not pay for it.
  std::vector<uint8_t> buf(1 << 20);
  Clock::time_point t0;
  const int fd = start_plain(port, 1, &t0);
  if (fd < 0) return -1;
  uint64_t got = 0;
  for (;;) {
    ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k < 0 && errno == EINTR) continue;
    // The stream has no length, so the server's close marks its end; the byte count below tells a
    // full run from a broken one.
    if (k <= 0) break;
    got += uint64_t(k);
  }
  ::close(fd);
  return got == want ? std::chrono::duration<double>(Clock::now() - t0).count() : -1;
}

double plain_jpeg_seconds(int port, int pages, uint64_t page_bytes) {
  std::vector<uint8_t> stream, pixels(page_bytes);
  Clock::time_point t0;
  const int fd = start_plain(port, 2, &t0);
  if (fd < 0) return -1;
  auto recv_all = [fd](uint8_t* p, size_t n) {
    while (n > 0) {
      // Even with MSG_WAITALL a signal can cut a receive short, hence the loop.
      ssize_t k = ::recv(fd, p, n, MSG_WAITALL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  };
  int done = 0;
  for (; done < pages; ++done) {
    uint32_t n = 0;
    if (!recv_all(reinterpret_cast<uint8_t*>(&n), 4)) break;
    stream.resize(n);
    if (!recv_all(stream.data(), n)) break;
    jpeg_decompress_struct c;
    jpeg_error_mgr e;
    // The error handler has to be in place before the decompressor is created, since creation can
    // already report errors. libjpeg's standard handler exits the process on a fatal error.
    c.err = jpeg_std_error(&e);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, stream.data(), n);
    jpeg_read_header(&c, TRUE);
    jpeg_start_decompress(&c);
    const size_t row = size_t{c.output_width} * c.output_components;
    // A row is decoded only if it ends within page_bytes. With rows of 7440 bytes and 26,092,080
    // bytes, the last of 3507 rows ends exactly at the limit.
    while (c.output_scanline < c.output_height && (c.output_scanline + 1) * row <= pixels.size()) {
      JSAMPROW r = pixels.data() + c.output_scanline * row;
      jpeg_read_scanlines(&c, &r, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
  }
  ::close(fd);
  return done == pages ? std::chrono::duration<double>(Clock::now() - t0).count() : -1;
}

}  // namespace velkor_bench
