// Fuzzes the other reader of USB frames: the simulated device's parser of
// what the layer sends. A fresh device is attached to port 1 for each input;
// the harness connects to its socket, sends the input's bytes after the first
// (frames or not), ends its side and reads what comes back until the device
// ends the connection. Byte 0 chooses what the device has to give: data on
// the IN pipe (bit 0), an event (bit 1), and a fault on the OUT pipe (bits 2-4).
// The device must end every connection and send nothing but frames (unless
// told to send garbage).
#include <poll.h>
#include <sim/usb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <winp/usbwire.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_root.h"

namespace {

namespace w = winp::usbwire;
using winp::fuzz::kMaxInput;

int connect_device() {
  std::string path = winp::fuzz::root() + "/devices/Usbscan1";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  FUZZ_CHECK(fd >= 0 && path.size() < sizeof sa.sun_path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0);
  return fd;
}

// Checks that `in` is a run of whole frames from a device (replies and DATA).
void check_frames(const std::vector<uint8_t>& in) {
  size_t off = 0;
  while (in.size() - off >= w::kHeaderSize) {
    w::Header h = w::decode(in.data() + off);
    FUZZ_CHECK(h.magic == w::kMagic);
    FUZZ_CHECK(h.length <= w::kMaxPayload);
    FUZZ_CHECK(h.type == w::kData || (h.type & w::kReply));
    if (in.size() - off - w::kHeaderSize < h.length) break;
    off += w::kHeaderSize + h.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  winp::fuzz::root();
  const uint8_t mode = data[0];
  sim::Peer peer;
  sim::UsbDevice dev(peer);
  std::string err;
  if (!dev.attach(1, winp::fuzz::root(), &err)) {
    std::fprintf(stderr, "attach: %s\n", err.c_str());
    FUZZ_CHECK(false);
  }
  if (mode & 1) peer.queue("pipe0", sim::bytes("in-data"));
  if (mode & 2) peer.queue("event", sim::bytes("ev"));
  const int fault = (mode >> 2) & 7;
  if (fault < 6) {
    sim::Fault f;
    f.kind = static_cast<sim::Fault::Kind>(fault);
    f.size = 2;
    f.garbage = sim::bytes("junk");
    peer.inject("pipe1", f);
  }

  int fd = connect_device();
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  std::vector<uint8_t> in;
  bool shut = false;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    pollfd pf{fd, static_cast<short>(POLLIN | (left ? POLLOUT : 0)), 0};
    if (!shut && left == 0) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    int rc = ::poll(&pf, 1, 100);
    if (rc < 0 && errno == EINTR) continue;
    // A device that keeps the connection after the layer's side ended is hung.
    FUZZ_CHECK(std::chrono::steady_clock::now() < give_up);
    if (pf.revents & POLLOUT) {
      ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        p += n;
        left -= static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        left = 0;  // the device has gone
      }
    }
    if (pf.revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) in.insert(in.end(), buf, buf + n);
    }
  }
  ::close(fd);
  if (fault != sim::Fault::kGarbage) check_frames(in);  // garbage is sent outside any frame
  dev.unplug();
  return 0;
}
