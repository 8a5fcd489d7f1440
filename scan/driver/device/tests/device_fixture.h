// What the device-library tests share: a fresh root with the driver ini file
// where the driver looks for it, simulated USB devices and TCP peers, and a
// small scripted ASP device (one reply per command, decided by the test).
#pragma once

#include <gtest/gtest.h>
#include <root_test.h>
#include <sim/net.h>
#include <sim/peer.h>
#include <sim/usb.h>
#include <velkor/base/config.h>
#include <velkor/device/asp.h>
#include <velkor/device/mvscan.h>
#include <velkor/device/stream.h>
#include <velkor/base/values.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace devtest {

constexpr uint16_t kVid = 0x1234;  // the sim's default vendor, our [LLD] vid
constexpr uint16_t kPid = 0x5678;  // listed for our own twain folder

inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put_be32(sim::Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// A header as it crosses the wire.
inline sim::Bytes wire_header(uint32_t cmd, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t status = 0,
                              uint32_t length = 0, uint32_t signature = mvScanApi::kAspSignature) {
  sim::Bytes b;
  for (uint32_t v : {signature, cmd, p1, p2, status, length, 0u, 0u}) put_be32(b, v);
  return b;
}

inline sim::Bytes wire_settings(const mvScanApi::ScanSettings& s) {
  sim::Bytes b(sizeof s);
  std::memcpy(b.data(), &s, sizeof s);
  mvScanApi::swap_words(b.data(), b.size());
  return b;
}

inline sim::Bytes cat(sim::Bytes a, const sim::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One request as the device saw it.
struct Request {
  uint32_t command, p1, p2, status, length;
  sim::Bytes payload;
};

inline Request decode(const sim::Bytes& frame) {
  Request r{};
  if (frame.size() < 32) return r;
  r.command = be32(&frame[4]);
  r.p1 = be32(&frame[8]);
  r.p2 = be32(&frame[12]);
  r.status = be32(&frame[16]);
  r.length = be32(&frame[20]);
  r.payload.assign(frame.begin() + 32, frame.end());
  return r;
}

enum class Transport { Usb, Tcp };
inline const char* name_of(Transport t) { return t == Transport::Usb ? "Usb" : "Tcp"; }

class DeviceTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // 120-second device time-outs pass in 1.2 s; the layer's 5-second USB
    // control time-out stays well above a busy machine's scheduling delays.
    speed_up_clock(100);
    reset_flags();
    write_ini("");
  }
  void TearDown() override {
    for (auto& d : usb_) d->unplug();
    for (auto& l : tcp_) l->stop();
    reset_flags();
    RootTest::TearDown();
  }

  static void reset_flags() {
    velkor::g_bIsPlatformC = false;
    velkor::g_bIsPlatformL = false;
    velkor::g_bIsPlatformK = false;
    velkor::g_bIsPlatformN = false;
    velkor::g_bIsPlatformL_RGB = false;
    velkor::g_bZKT = false;
    velkor::g_bResolution1200 = false;
    mvScanApi::g_bPirraA3Mode = false;
    mvScanApi::g_bTellanMode = false;
    mvScanApi::g_bAutoDuplex = false;
    mvScanApi::g_bTellanAutoDuplex = false;
  }

  // The driver ini file with our vendor and product, the model prefix, `twain_keys`
  // in its TWAIN section and `extra` lines at the end.
  void write_ini(const std::string& extra, const std::string& twain_keys = "") {
    ini_ = velkor::config_lookup();
    std::string folder = winp::u16_to_utf8(velkor::twain_folder());
    write_file(host(ini_), "[TWAIN]\r\nFile Prefix=T7415\r\n" + twain_keys +
                               "[LLD]\r\nvid=" + std::to_string(kVid) + "\r\npid1(" + folder +
                               ")=" + std::to_string(kPid) + "\r\n" + extra);
  }
  // Raw ini text, nothing added.
  void write_raw_ini(const std::string& text) {
    ini_ = velkor::config_lookup();
    write_file(host(ini_), text);
  }

  sim::UsbDevice& attach_usb(sim::Peer& peer, int port, sim::UsbConfig cfg = {}) {
    usb_.push_back(std::make_unique<sim::UsbDevice>(peer, cfg));
    std::string err;
    EXPECT_TRUE(usb_.back()->attach(port, root(), &err)) << err;
    return *usb_.back();
  }
  sim::TcpListener& listen_tcp(sim::Peer& peer, const std::string& address, uint16_t port = 0) {
    tcp_.push_back(std::make_unique<sim::TcpListener>(peer, address, port));
    std::string err;
    EXPECT_TRUE(tcp_.back()->start(&err)) << err;
    return *tcp_.back();
  }

  // Peers outlive the devices and listeners that serve them.
  sim::Peer& make_peer() {
    peers_.push_back(std::make_unique<sim::Peer>());
    return *peers_.back();
  }

  std::u16string ini_;
  std::vector<std::unique_ptr<sim::Peer>> peers_;
  std::vector<std::unique_ptr<sim::UsbDevice>> usb_;
  std::vector<std::unique_ptr<sim::TcpListener>> tcp_;
};

// A scripted ASP device on either transport: every request is decoded and
// recorded, and `answer` returns the bytes to send back (nothing: silence).
class ScriptedAsp {
 public:
  using Answer = std::function<std::vector<sim::Bytes>(const Request&)>;

  explicit ScriptedAsp(sim::Peer& peer) : peer_(peer) {
    peer_.set_framer([](const sim::Bytes& b) -> size_t {
      if (b.size() < 32) return 0;
      size_t need = 32 + std::min<uint32_t>(be32(&b[20]), 1u << 20);
      return b.size() >= need ? need : 0;
    });
    peer_.set_responder([this](sim::Peer& p, const std::string& ch, const sim::Bytes& in) {
      Request r = decode(in);
      std::vector<sim::Bytes> out;
      {
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back(r);
        if (answer_) out = answer_(r);
      }
      const std::string reply = ch.rfind("pipe", 0) == 0 ? "pipe0" : ch;
      for (auto& b : out) p.queue(reply, b);
    });
  }
  void set_answer(Answer a) {
    std::lock_guard<std::mutex> lk(mu_);
    answer_ = std::move(a);
  }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  sim::Peer& peer_;
  std::mutex mu_;
  Answer answer_;
  std::vector<Request> requests_;
};

}  // namespace devtest
