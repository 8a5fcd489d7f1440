/*
 * Turns the k blocks of a simulator description into device setups and brings those devices up on
 * USB. split_description() takes each block out of the text, starts a DeviceSetup at its "k usb"
 * line and lets statement() fill in that setup's options line by line. What it does not claim is
 * returned in rest. Runner::start() then builds and attaches one Device per setup and keeps it in
 * devices_. Errors in either step go through fail() with the line they came from.
 */
#include "sim/k/script.h"

#include <algorithm>

#include "sim/script.h"

namespace sim::k {
namespace {

using sim::script::fail;
using sim::script::number;

void statement(DeviceSetup& d, const std::vector<std::string>& w, int line) {
  const std::string& k = w[0];
  // w also holds the keyword, so a statement with n values has n + 1 words: "waking 2 0" has
  // three.
  auto need = [&](size_t n) {
    if (w.size() != n + 1) fail(line, k + " needs " + std::to_string(n) + " value(s)");
  };
  auto num = [&](size_t i, long lo, long hi) { return number(w[i], line, lo, hi); };
  Options& o = d.options;
  if (k == "product") {
    need(1);
    o.product = static_cast<uint16_t>(num(1, 0, 0xFFFF));
  } else if (k == "type") {
    need(1);
    o.scanner_type = static_cast<uint8_t>(num(1, 0, 255));
  } else if (k == "sheets") {
    need(1);
    o.sheets = static_cast<uint32_t>(num(1, 0, 1000));
  } else if (k == "chunk") {
    need(1);
    o.chunk = static_cast<uint32_t>(num(1, 0, 16 << 20));
  } else if (k == "quality") {
    need(1);
    o.quality = static_cast<int>(num(1, 1, 100));
  } else if (k == "paper") {
    need(1);
    if (w[1] != "present" && w[1] != "absent") fail(line, "paper is present or absent");
    o.paper = w[1] == "present";
  } else if (k == "busy") {
    need(1);
    o.busy = static_cast<int>(num(1, 0, 1000));
  } else if (k == "waking") {
    need(2);
    o.waking = static_cast<int>(num(1, 0, 1000));
    o.waking_count = static_cast<int>(num(2, 0, 1000));
  } else if (k == "no-image") {
    need(1);
    o.no_image = static_cast<int>(num(1, 0, 100000));
  } else if (k == "status") {
    need(2);
    o.status = static_cast<int>(num(1, 0, 255));
    o.status_after = static_cast<int>(num(2, 0, 1000));
  } else if (k == "sheet") {
    // sheet [dpi N] <front picture> [<back picture>]; a sheet without a back is white behind.
    size_t a = 1;
    // sheet_dpi() moves a past an optional "dpi N": for "sheet dpi 150 f.pgm" a goes from 1 to 3,
    // the index of the front picture.
    const uint32_t dpi = sim::script::sheet_dpi(w, line, &a);
    // a is compared with the size first because the unsigned subtraction would wrap if a were
    // larger.
    if (a >= w.size() || w.size() - a > 2) fail(line, "expected \"sheet [dpi N] <front> [<back>]\"");
    // The list is rebuilt as a copy and swapped in below, so a holder of the old list never sees
    // it change.
    auto pictures = std::make_shared<std::vector<SheetPicture>>(o.images ? *o.images : std::vector<SheetPicture>{});
    SheetPicture front;
    front.dpi = dpi;
    std::string err;
    if (!read_image_file(w[a], &front.image, &err)) fail(line, err);
    // Copying the front gives the back the same dpi and size, which the white fill below relies
    // on.
    SheetPicture back = front;
    if (a + 1 < w.size()) {
      if (!read_image_file(w[a + 1], &back.image, &err)) fail(line, err);
    } else {
      std::fill(back.image.pixels.begin(), back.image.pixels.end(), uint8_t{0xFF});
    }
    pictures->push_back(std::move(front));
    pictures->push_back(std::move(back));
    // Pictures come in pairs, so four make two sheets. The count is only raised here: after
    // "sheets 4", one sheet statement leaves it at 4.
    o.sheets = std::max<uint32_t>(o.sheets == 1 && !o.images ? 0 : o.sheets, static_cast<uint32_t>(pictures->size() / 2));
    o.images = std::move(pictures);
  } else {
    fail(line, "unknown statement \"" + k + "\" in a k block");
  }
}

}  // namespace

Description split_description(const std::string& text) {
  Description out;
  out.rest = sim::script::take_blocks(
      text, "k",
      [&](const std::vector<std::string>& w, int line) {
        if (w.size() != 3 || w[1] != "usb") fail(line, "expected \"k usb <port>\"");
        DeviceSetup d;
        d.line = line;
        d.port = static_cast<int>(number(w[2], line, 0, 126));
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
    // Only an attached device reaches devices_; on failure the unique_ptr destroys this one.
    if (!dev->attach_usb(s.port, root_dir, &err)) fail(s.line, "cannot attach: " + err);
    where.push_back("k usb " + std::to_string(s.port));
    devices_.push_back(std::move(dev));
  }
  return where;
}

}  // namespace sim::k
