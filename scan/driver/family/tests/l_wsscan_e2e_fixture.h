// The L family over the network end to end, shared by the test programs
// (the JSON-variant flag is process-wide: its run has a program of its own):
// the installed driver against the WS-Scan simulator on a loopback address.
#pragma once

#include <sim/wsscan/device.h>

#include "l_e2e_fixture.h"

namespace l_wsscan_e2e {

using namespace l_e2e;

// Loopback addresses 127.0.0.160 to 127.0.0.189 are the network tests', one per
// test: ctest runs tests side by side and the port is always 65004.
inline std::string address(int n) { return "127.0.0." + std::to_string(160 + n); }
// The JSON-variant program takes 127.0.0.190 on.

struct Picture {
  uint32_t w = 0, h = 0, c = 0;
  Bytes px;
};

// djpeg's decoding of a JPEG (its PNM output).
inline Picture djpeg(const Bytes& jpeg) {
  Picture p;
  char name[] = "/tmp/wsscan_e2e_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return p;
  const bool wrote = write(fd, jpeg.data(), jpeg.size()) == ssize_t(jpeg.size());
  close(fd);
  const std::string pnm = wrote ? run_command(std::string("djpeg -pnm '") + name + "'") : "";
  unlink(name);
  unsigned w = 0, h = 0, max = 0;
  char kind = 0;
  int used = 0;
  if (std::sscanf(pnm.c_str(), "P%c %u %u %u%n", &kind, &w, &h, &max, &used) != 4 || max != 255) return p;
  p.w = w;
  p.h = h;
  p.c = kind == '6' ? 3 : 1;
  p.px.assign(pnm.begin() + used + 1, pnm.end());
  if (p.px.size() != size_t{w} * h * p.c) p = Picture{};
  return p;
}

inline bool xmllint_ok(const std::string& xml) {
  char name[] = "/tmp/wsscan_req_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return false;
  const bool wrote = write(fd, xml.data(), xml.size()) == ssize_t(xml.size());
  close(fd);
  const int rc = std::system((std::string("xmllint --noout --nonet '") + name + "' 2>/dev/null").c_str());
  unlink(name);
  return wrote && rc == 0;
}

inline Bytes to_channels(const Picture& p, uint32_t ch) {
  if (p.c == ch) return p.px;
  Bytes out(size_t{p.w} * p.h * ch);
  for (size_t i = 0; i < size_t{p.w} * p.h; ++i) {
    if (ch == 3) {
      std::memset(&out[i * 3], p.px[i], 3);
    } else {
      const BYTE* s = &p.px[i * 3];
      out[i] = BYTE((299u * s[0] + 587u * s[1] + 114u * s[2] + 500u) / 1000u);
    }
  }
  return out;
}

class LWsScan : public LScanE2E {
 protected:
  void TearDown() override {
    LScanE2E::TearDown();
    if (sim_) sim_->stop();
    sim_.reset();
  }
  void next_case() {
    if (h_) close();
    if (sim_) sim_->stop();
    sim_.reset();
    LScanE2E::next_case();
  }
  void start_sim(const std::string& where, sim::wsscan::Options o) {
    o.address = where;
    sim_ = std::make_unique<sim::wsscan::Device>(o);
    std::string err;
    ASSERT_TRUE(sim_->start(&err)) << err;
  }
  void open_net(const std::string& name, int mode, int src, int dpi, int startX, int startY, int endX, int endY,
                bool by_ini = false) {
    if (by_ini)
      ASSERT_EQ(api_.Open(name.c_str(), &h_), 0) << debug_output();
    else
      ASSERT_EQ(open_l_(name.c_str(), &h_), 0) << debug_output();
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(api_.SetCallBackFun(h_, &note_down, &notes_), 1);
    ASSERT_EQ(api_.SetScanParameter(h_, dpi, dpi, mode, startX, startY, endX, endY, 0, src), 0);
    const int zero[4] = {};
    ASSERT_EQ(api_.SetScanParameterAdj(h_, zero, zero, zero, 10, 128, 0, 0), 0);
    int w = 0, r = 0;
    ASSERT_EQ(api_.GetScanParameter(h_, &w, &r), 0);
    mode_ = mode;
    width_ = static_cast<uint32_t>(w);
    rows_ = static_cast<uint32_t>(r);
  }
  // What the device saw: no check failed, and xmllint takes every request.
  void check_requests() {
    for (const std::string& e : sim_->errors()) ADD_FAILURE() << e;
    for (const sim::wsscan::Request& r : sim_->requests()) EXPECT_TRUE(xmllint_ok(r.body)) << r.body;
  }
  std::vector<std::string> ops() {
    std::vector<std::string> o;
    for (const sim::wsscan::Request& r : sim_->requests()) o.push_back(r.op);
    return o;
  }
  std::unique_ptr<sim::wsscan::Device> sim_;
};

}  // namespace l_wsscan_e2e
