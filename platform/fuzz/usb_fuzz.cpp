// Fuzzes the layer's reader of USB frames from a device. A device listens on
// port 0 of the root; it accepts the open of each connection and then sends
// the input's bytes as they are (frames or not) and ends its side, while the
// harness drives the calls a scanner driver makes on the handle.
//
// Input: byte 0 = number of calls (low 3 bits, plus one; bit 7: a second
// thread reads the IN data meanwhile until the device ends), then one byte per
// call (low 3 bits the call, the rest its size or flavour), then what the
// device sends. Every call must end (the device's end is an end for all of
// them) and give no more than the caller's buffer; a failed read gives nothing.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <win/kernel.h>
#include <win/usbscan.h>
#include <winp/usbwire.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_root.h"

namespace {

namespace w = winp::usbwire;
using winp::fuzz::kMaxInput;

int listener() {
  static int fd = [] {
    std::string dir = winp::fuzz::root() + "/devices";
    ::mkdir(dir.c_str(), 0755);
    std::string path = dir + "/Usbscan0";
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    FUZZ_CHECK(path.size() < sizeof sa.sun_path);
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    FUZZ_CHECK(s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(s, 8) == 0);
    return s;
  }();
  return fd;
}

bool read_all(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    p += r;
    n -= static_cast<size_t>(r);
  }
}

// The device's side of one connection: accept the open, send the bytes, end
// the sending side and take whatever the layer still writes until it closes.
void serve(int fd, const uint8_t* data, size_t size) {
  uint8_t head[w::kHeaderSize];
  if (read_all(fd, head, sizeof head)) {
    w::Header open = w::decode(head);
    w::Header reply;
    reply.type = open.type | w::kReply;
    reply.pipe = open.pipe;
    reply.tag = open.tag;
    uint8_t out[w::kHeaderSize];
    w::encode(reply, out);
    send_all(fd, out, sizeof out);
    send_all(fd, data, size);
  }
  ::shutdown(fd, SHUT_WR);
  uint8_t sink[4096];
  for (;;) {
    ssize_t r = ::recv(fd, sink, sizeof sink, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
  }
  ::close(fd);
}

void calls(HANDLE h, const uint8_t* ops, size_t n) {
  DWORD got = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t op = ops[i] & 7, arg = ops[i] >> 3;
    switch (op) {
      case 0: {
        DEVICE_DESCRIPTOR d;
        std::memset(&d, 0xA5, sizeof d);
        if (DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &d, sizeof d, &got, nullptr))
          FUZZ_CHECK(got == sizeof d);
        break;
      }
      case 1: {
        USBSCAN_PIPE_CONFIGURATION pc;
        if (DeviceIoControl(h, IOCTL_GET_PIPE_CONFIGURATION, nullptr, 0, &pc, sizeof pc, &got, nullptr)) {
          FUZZ_CHECK(got == sizeof pc);
          FUZZ_CHECK(pc.NumberOfPipes <= MAX_NUM_PIPES);
          // Each type is read as the enum it is: only its four values may come.
          for (const USBSCAN_PIPE_INFORMATION& p : pc.PipeInfo) {
            uint32_t type;
            std::memcpy(&type, &p.PipeType, sizeof type);
            FUZZ_CHECK(type <= USBSCAN_PIPE_INTERRUPT);
          }
        }
        break;
      }
      case 2: {
        USBSCAN_TIMEOUT t{arg & 3u, 1, static_cast<ULONG>(arg >> 2)};
        DeviceIoControl(h, IOCTL_SET_TIMEOUT, &t, sizeof t, nullptr, 0, &got, nullptr);
        break;
      }
      case 3: {
        ULONG type = arg & 3;
        DeviceIoControl(h, IOCTL_RESET_PIPE, &type, sizeof type, nullptr, 0, &got, nullptr);
        break;
      }
      case 4:
      case 5: {
        // Exactly the caller's size on the heap, so a longer copy is caught.
        DWORD size = op == 4 ? arg : 1u << (arg & 15);
        std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
        DWORD n = 0xDEAD;
        BOOL ok = ReadFile(h, buf.get(), size, &n, nullptr);
        FUZZ_CHECK(n <= size);
        if (!ok) FUZZ_CHECK(n == 0);
        break;
      }
      case 6: {
        DWORD size = arg + 1;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
        if (DeviceIoControl(h, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, buf.get(), size, &got, nullptr))
          FUZZ_CHECK(got <= size);
        break;
      }
      case 7: {
        // An overlapped event wait, then a cancel or a wait for its end.
        DWORD size = (arg & 15) + 1;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        BOOL ok = DeviceIoControl(h, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, buf.get(), size, &got, &ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
          if (arg & 16) {
            ULONG any = 0;
            DeviceIoControl(h, IOCTL_CANCEL_IO, &any, sizeof any, nullptr, 0, &got, nullptr);
          }
          DWORD n = 0;
          ok = GetOverlappedResult(h, &ov, &n, TRUE);
          FUZZ_CHECK(n <= size);
        }
        CloseHandle(ov.hEvent);
        break;
      }
    }
    if (op == 4 || op == 5) {
      DWORD n = 0;
      const char w8[] = "ping";
      if (arg & 1) WriteFile(h, w8, sizeof w8, &n, nullptr);
      FUZZ_CHECK(n <= sizeof w8);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  int lfd = listener();
  const size_t count = (data[0] & 7) + 1;
  if (size < 1 + count) return 0;
  const uint8_t* ops = data + 1;
  const uint8_t* device = ops + count;
  const size_t device_size = size - 1 - count;

  std::thread dev([&] {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve(fd, device, device_size);
  });
  HANDLE h = CreateFileW(u"\\\\.\\Usbscan0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  FUZZ_CHECK(h != INVALID_HANDLE_VALUE);
  std::thread reader;
  if (data[0] & 0x80)
    reader = std::thread([h] {
      uint8_t buf[64];
      DWORD n = 0;
      while (ReadFile(h, buf, sizeof buf, &n, nullptr)) FUZZ_CHECK(n <= sizeof buf);
    });
  calls(h, ops, count);
  if (reader.joinable()) reader.join();
  CloseHandle(h);
  dev.join();
  return 0;
}
