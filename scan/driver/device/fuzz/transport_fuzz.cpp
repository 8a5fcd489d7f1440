// Fuzzes the scanner transports below the ASP layer: the families' USB and
// TCP streams and ScanDevice's USB and TCP devices, over a device that answers
// with the input's bytes.
//
// Input: byte 0 picks the transport (low 3 bits: 0-2 the USB stream in pipe,
// N and K mode, 3 the USB device, 4 the TCP stream, 5 the TCP device; bit 3
// the USB device's Pirra mode, bit 4 its Tellan mode); byte 1 the number of
// reads (low 3 bits, plus one), then one size byte per read (below 128 as
// it is, else 2 to the low 4 bits). USB: then the device descriptor and the
// pipe configuration the device reports, and its IN transfers, each a length
// byte and that many bytes: each write releases the next, a write after the
// last unplugs the device. TCP: the rest is what the peer sends before it
// closes.
//
// Every read gives at most what was asked and never more than the device
// sent, fails only with a transport status, and ends once the device is gone.
#include <sim/net.h>
#include <sim/usb.h>
#include <velkor/device/mvscan.h>
#include <velkor/device/stream.h>
#include <velkor/base/values.h>
#include <win/kernel.h>
#include <win/winsock.h>
#include <winp/base.h>
#include <winp/usbwire.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_root.h"

namespace {

using winp::fuzz::kMaxInput;

struct Input {
  const uint8_t* p;
  size_t left;
  bool take(size_t n, const uint8_t*& out) {
    if (left < n) return false;
    out = p;
    p += n;
    left -= n;
    return true;
  }
  // A length byte and that many bytes (as many as there are at the end).
  bool chunk(sim::Bytes& out) {
    if (left == 0) return false;
    size_t n = std::min<size_t>(*p, left - 1);
    out.assign(p + 1, p + 1 + n);
    p += 1 + n;
    left -= 1 + n;
    return true;
  }
};

DWORD read_size(uint8_t b) { return b < 128 ? b : 1u << (b & 15); }

bool stream_status(int s) {
  return s == 0 || s == Velkor_STATUS_UNCONNECT || s == Velkor_OverTime ||
         s == Velkor_STATUS_IO_ERROR;
}

void reset_flags() {
  velkor::g_bIsPlatformC = true;  // one product id (0x1E10) and no ini needed for it
  velkor::g_bIsPlatformK = false;
  velkor::g_bIsPlatformN = false;
  velkor::g_bIsPlatformL = false;
  velkor::g_bResolution1200 = false;
  mvScanApi::g_bPirraA3Mode = false;
  mvScanApi::g_bTellanMode = false;
}

// A USB device with eight bulk pipes (1 OUT, the others IN) whose descriptor and pipe configuration
// replies are the input's. Each write it takes releases the input's next IN
// transfer on every pipe (whichever one the transport reads); a write after
// the last unplugs it, so no read waits for more.
struct FuzzUsb {
  sim::Peer peer;
  std::unique_ptr<sim::UsbDevice> dev;
  std::vector<sim::Bytes> transfers;
  size_t next = 0;
  size_t in_bytes = 0;

  explicit FuzzUsb(Input& in) {
    sim::UsbConfig cfg;
    cfg.pipes.assign(8, sim::UsbPipe{});
    cfg.pipes[1].endpoint = 0x02;  // the device handle's OUT pipe
    dev = std::make_unique<sim::UsbDevice>(peer, cfg);
    sim::Bytes desc, pipes, t;
    if (in.chunk(desc)) dev->override_reply(winp::usbwire::kDescriptor, desc);
    if (in.chunk(pipes)) dev->override_reply(winp::usbwire::kPipes, pipes);
    while (in.chunk(t)) transfers.push_back(t);
    for (const sim::Bytes& b : transfers) in_bytes += b.size();
    peer.set_responder([this](sim::Peer& p, const std::string&, const sim::Bytes&) {
      if (next == transfers.size()) {
        dev->unplug_soon();
        return;
      }
      for (int pipe = 0; pipe < 8; ++pipe) p.queue("pipe" + std::to_string(pipe), transfers[next]);
      ++next;
    });
    std::string err;
    if (!dev->attach(2, winp::fuzz::root(), &err)) {
      std::fprintf(stderr, "attach: %s\n", err.c_str());
      FUZZ_CHECK(false);
    }
  }
  ~FuzzUsb() { dev->unplug(); }
};

void usb_stream(int mode, const uint8_t* sizes, size_t reads, Input& in) {
  velkor::g_bIsPlatformN = mode == 1;
  velkor::g_bIsPlatformK = mode == 2;
  FuzzUsb usb(in);
  velkor::CUSBStream s;
  if (s.Open("\\\\.\\Usbscan2") != 0) return;
  size_t total = 0;
  for (size_t i = 0; i < reads; ++i) {
    int sent = -1;
    FUZZ_CHECK(stream_status(s.Write("cmd", 3, &sent)));
    DWORD n = read_size(sizes[i]);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n ? n : 1]);
    int count = -1;
    int st = s.Read(buf.get(), static_cast<int>(n), &count);
    FUZZ_CHECK(stream_status(st));
    FUZZ_CHECK(count >= 0 && static_cast<DWORD>(count) <= n);
    total += static_cast<size_t>(count);
    if (st != 0) break;
  }
  FUZZ_CHECK(total <= usb.in_bytes);
  s.Close();
}

void usb_device(uint8_t flags, const uint8_t* sizes, size_t reads, Input& in) {
  mvScanApi::g_bPirraA3Mode = (flags & 8) != 0;
  mvScanApi::g_bTellanMode = (flags & 16) != 0;
  FuzzUsb usb(in);
  mvScanApi::UsbScanDevice d(u"\\\\.\\Usbscan2");
  if (!d.Open()) return;
  DWORD before = d.GetTotal();
  for (size_t i = 0; i < reads; ++i) {
    DWORD sent = 0;
    d.Write("cmd", 3, &sent, 1000);
    FUZZ_CHECK(sent <= 3);
    DWORD n = read_size(sizes[i]);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n ? n : 1]);
    DWORD count = 0xDEAD;
    bool ok = d.Read(buf.get(), n, &count, 1000);
    FUZZ_CHECK(count <= n);
    if (!ok) {
      FUZZ_CHECK(count == 0 && d.m_LastError != 0);
      break;
    }
  }
  FUZZ_CHECK(d.GetTotal() - before <= usb.in_bytes);
  if (sizes[0] & 1) d.FlushInput();
  d.Close();
}

// A loopback peer on a free port whose first connection gets `data` and is closed.
struct FuzzPeer {
  sim::Peer peer;
  sim::TcpListener listener{peer, "127.0.0.1", 0};
  int port = 0;

  FuzzPeer(const uint8_t* data, size_t size) {
    peer.inject("tcp1", sim::Fault{sim::Fault::kDisconnect, size, 0, {}});
    peer.queue("tcp1", sim::Bytes(data, data + size));
    std::string err;
    if (!listener.start(&err)) {
      std::fprintf(stderr, "listen: %s\n", err.c_str());
      FUZZ_CHECK(false);
    }
    port = listener.port();
  }
};

void tcp_stream(const uint8_t* sizes, size_t reads, Input& in) {
  FuzzPeer peer(in.p, in.left);
  velkor::CNetworkStream s;
  WSADATA wsa;
  FUZZ_CHECK(WSAStartup(MAKEWORD(2, 2), &wsa) == 0);
  SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(peer.port));
  FUZZ_CHECK(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0);
  s.m_socket = c;
  s.SetTimeout(5);
  size_t total = 0;
  for (size_t i = 0; i < reads; ++i) {
    DWORD n = read_size(sizes[i]);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n ? n : 1]);
    int count = -1;
    int st = s.Read(buf.get(), static_cast<int>(n), &count);
    FUZZ_CHECK(stream_status(st));
    FUZZ_CHECK(count >= 0 && static_cast<DWORD>(count) <= n);
    // A read that succeeds has all it asked for.
    if (st == 0) FUZZ_CHECK(static_cast<DWORD>(count) == n);
    total += static_cast<size_t>(count);
  }
  FUZZ_CHECK(total <= in.left);
  s.Close();
  closesocket(c);
  WSACleanup();
}

void tcp_device(const uint8_t* sizes, size_t reads, Input& in) {
  FuzzPeer peer(in.p, in.left);
  mvScanApi::NetScanDevice d(u"127.0.0.1");
  d.m_port = peer.port;
  if (!d.Open()) {
    std::fprintf(stderr, "connect to port %d: error %d\n", peer.port, d.m_socket.m_lastError);
    FUZZ_CHECK(false);
  }
  // A closed connection's ten one-second retries pass at once.
  winp::set_clock_scale(10000);
  for (size_t i = 0; i < reads; ++i) {
    DWORD n = read_size(sizes[i]);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n ? n : 1]);
    DWORD count = 0xDEAD;
    bool ok = d.Read(buf.get(), n, &count, 2000);
    FUZZ_CHECK(count <= n);
    if (!ok) break;
  }
  FUZZ_CHECK(d.GetTotal() <= in.left);
  d.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  winp::fuzz::root();
  Input in{data, size};
  const uint8_t* head = nullptr;
  in.take(2, head);
  const size_t reads = (head[1] & 7) + 1;
  const uint8_t* sizes = nullptr;
  if (!in.take(reads, sizes)) return 0;
  reset_flags();
  const int transport = head[0] & 7;
  // The device's one-second time-outs pass in 20 ms.
  winp::set_clock_scale(50);
  switch (transport) {
    case 0:
    case 1:
    case 2: usb_stream(transport, sizes, reads, in); break;
    case 3: usb_device(head[0], sizes, reads, in); break;
    case 4: tcp_stream(sizes, reads, in); break;
    case 5: tcp_device(sizes, reads, in); break;
    default: break;
  }
  return 0;
}
