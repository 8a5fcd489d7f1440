/*
 * Turns the "c" blocks of a simulator description into device setups and starts a device for each.
 * split_description() hands the text to take_blocks() with two callbacks: one opens a setup from a
 * block's first line, the other applies each following statement to the setup opened last. Text
 * outside the blocks is returned as the rest, for other readers. Runner::start() then builds the
 * devices from the setups and keeps them. Errors on either path go through fail() with the line
 * number they belong to.
 */
#include "sim/c/script.h"

#include <algorithm>

#include "sim/image.h"

#include "sim/script.h"

namespace sim::c {
namespace {

using sim::script::fail;
using sim::script::number;

// One statement of a block into its setup.
void statement(DeviceSetup& d, const std::vector<std::string>& w, int line) {
  const std::string& k = w[0];
  // The keyword is counted in w, so n values mean n + 1 words. This must run before num(), which
  // indexes w without checking.
  auto need = [&](size_t n) {
    if (w.size() != n + 1) fail(line, k + " needs " + std::to_string(n) + " value(s)");
  };
  auto num = [&](size_t i, long lo, long hi) { return number(w[i], line, lo, hi); };
  Options& o = d.options;
  // The cuts share one pair of fields, so the last such statement in a block wins.
  auto cut = [&](Cut c) {
    need(1);
    o.cut = c;
    o.cut_at = static_cast<uint64_t>(num(1, 0, 0x7FFFFFFFL));
  };
  if (k == "product") {
    need(1);
    d.product = static_cast<uint16_t>(num(1, 0, 0xFFFF));
  } else if (k == "sheets") {
    need(1);
    o.sheets = static_cast<uint32_t>(num(1, 1, 1000));
  } else if (k == "not-yet") {
    need(1);
    o.not_yet = static_cast<int>(num(1, 0, 100000));
  } else if (k == "block-bytes") {
    need(1);
    o.block_bytes = static_cast<uint32_t>(num(1, 1, 0x7FFFFFFFL));
  } else if (k == "busy") {
    // Shorthand for "fail 32 15 2". Both statements write the same fields, so a later one replaces
    // an earlier one.
    need(0);
    o.fail_cmd = 0x20;
    o.fail_status = 15;
    o.fail_detail = 2;
  } else if (k == "fail") {
    need(3);
    o.fail_cmd = static_cast<int>(num(1, 0, 255));
    o.fail_status = static_cast<int8_t>(num(2, -128, 127));
    o.fail_detail = static_cast<int8_t>(num(3, -128, 127));
  } else if (k == "end-early") {
    cut(Cut::kEndEarly);
  } else if (k == "device-stop") {
    cut(Cut::kStop);
  } else if (k == "drop") {
    cut(Cut::kDrop);
  } else if (k == "t-after-page") {
    need(0);
    o.t_after_page = true;
  } else if (k == "sheet") {
    // sheet [dpi N] <picture>: the feeder's next sheet
    size_t a = 1;
    const uint32_t dpi = sim::script::sheet_dpi(w, line, &a);
    if (w.size() != a + 1) fail(line, "expected \"sheet [dpi N] <picture>\"");
    auto p = std::make_shared<SheetPicture>();
    p->dpi = dpi;
    std::string err;
    if (!read_image_file(w[a], &p->image, &err)) fail(line, err);
    o.pictures.push_back(std::move(p));
    // Only ever raises the count: after "sheets 5" two pictures leave it at 5, and the device
    // repeats them in turn. A "sheets" statement placed after the pictures overrides this.
    o.sheets = std::max<uint32_t>(o.sheets, static_cast<uint32_t>(o.pictures.size()));
  } else if (k == "block-delay") {
    need(1);
    o.block_delay_ms = static_cast<int>(num(1, 0, 60000));
  } else {
    fail(line, "unknown statement \"" + k + "\" in a c block");
  }
}

}  // namespace

Description split_description(const std::string& text) {
  Description out;
  out.rest = sim::script::take_blocks(
      text, "c",
      [&](const std::vector<std::string>& w, int line) {
        DeviceSetup d;
        // Kept so that a failure to attach or listen can still point at the block's first line.
        d.line = line;
        if (w.size() == 3 && w[1] == "usb") {
          d.kind = DeviceSetup::kUsb;
          d.port = static_cast<int>(number(w[2], line, 0, 126));
        } else if (w.size() == 4 && w[1] == "tcp") {
          d.kind = DeviceSetup::kTcp;
          d.address = w[2];
          d.port = static_cast<int>(number(w[3], line, 0, 65535));
        } else {
          fail(line, "expected \"c usb <port>\" or \"c tcp <address> <port>\"");
        }
        out.devices.push_back(std::move(d));
      },
      [&](const std::vector<std::string>& w, int line) { statement(out.devices.back(), w, line); });
  return out;
}

std::vector<std::string> Runner::start(const std::vector<DeviceSetup>& setups, const std::string& root_dir) {
  std::vector<std::string> where;
  for (const DeviceSetup& s : setups) {
    auto dev = std::make_unique<Device>(s.options);
    std::string err;
    if (s.kind == DeviceSetup::kUsb) {
      if (!dev->attach_usb(s.port, root_dir, &err, s.product)) fail(s.line, "cannot attach: " + err);
      where.push_back("c usb " + std::to_string(s.port));
    } else {
      if (!dev->listen_tcp(s.address, static_cast<uint16_t>(s.port), &err)) fail(s.line, "cannot listen: " + err);
      where.push_back("c tcp " + s.address + " " + std::to_string(s.port));
    }
    // A device is stored only once it has started. If one fails, it is destroyed on the way out,
    // while those started before it stay in devices_.
    devices_.push_back(std::move(dev));
  }
  return where;
}

}  // namespace sim::c
