/*
 * Turns the "l" blocks of a description into device options and starts a device for each.
 * split_description gives take_blocks two callbacks: one checks a block's opening line and appends
 * a DeviceSetup, the other passes each following statement to the newest setup. Lines outside
 * these blocks come back in rest for other readers. Runner::start then attaches the setups in
 * order, and bad input at either stage goes to fail with the line number it belongs to.
 */
#include "sim/l/script.h"


#include "sim/script.h"

namespace sim::l {
namespace {

using sim::script::fail;
using sim::script::number;

void statement(DeviceSetup& d, const std::vector<std::string>& w, int line) {
  const std::string& k = w[0];
  // n counts the values after the keyword, so "size 64 120" passes need(2) with three words. Call
  // it before reading w[1] or w[2], which don't exist on a short line.
  auto need = [&](size_t n) {
    if (w.size() != n + 1) fail(line, k + " needs " + std::to_string(n) + " value(s)");
  };
  auto num = [&](size_t i, long lo, long hi) { return number(w[i], line, lo, hi); };
  Options& o = d.options;
  if (k == "pages") {
    need(1);
    o.pages = static_cast<uint32_t>(num(1, 0, 1000));
  } else if (k == "paper") {
    need(1);
    if (w[1] != "present" && w[1] != "absent") fail(line, "paper is present or absent");
    o.paper = w[1] == "present";
  } else if (k == "jam") {
    need(0);
    o.jam = true;
  } else if (k == "cover-open") {
    need(0);
    o.cover_open = true;
  } else if (k == "busy") {
    need(0);
    o.busy = true;
  } else if (k == "size") {
    need(2);
    o.page_width = static_cast<uint32_t>(num(1, 1, 20000));
    o.page_rows = static_cast<uint32_t>(num(2, 1, 30000));
  } else if (k == "block-bytes") {
    need(1);
    o.block_bytes = static_cast<uint32_t>(num(1, 1, 65000));
  } else if (k == "frame-bytes") {
    need(1);
    o.frame_bytes = static_cast<uint32_t>(num(1, 1, 1 << 24));
  } else if (k == "sheet") {
    // sheet [dpi N] <picture>: the next sheet of the feeder
    size_t a = 1;
    // a ends on the picture's word: 1 for "sheet x.pgm", 3 for "sheet dpi 150 x.pgm". The check
    // below then rejects a missing picture or trailing words.
    const uint32_t dpi = sim::script::sheet_dpi(w, line, &a);
    if (a + 1 != w.size()) fail(line, "expected \"sheet [dpi N] <picture>\"");
    auto pic = std::make_shared<sim::SheetPicture>();
    pic->dpi = dpi;
    std::string err;
    if (!sim::read_image_file(w[a], &pic->image, &err)) fail(line, err);
    o.sheets.push_back(pic);
    // The page count follows the sheets read so far, replacing an earlier "pages" value; a "pages"
    // statement after the last sheet wins.
    o.pages = static_cast<uint32_t>(o.sheets.size());
  } else {
    fail(line, "unknown statement \"" + k + "\" in an l block");
  }
}

}  // namespace

Description split_description(const std::string& text) {
  Description out;
  out.rest = sim::script::take_blocks(
      text, "l",
      [&](const std::vector<std::string>& w, int line) {
        if (w.size() != 4 || w[1] != "usb" || (w[3] != "binary" && w[3] != "json"))
          fail(line, "expected \"l usb <port> binary\" or \"l usb <port> json\"");
        DeviceSetup d;
        d.line = line;
        d.port = static_cast<int>(number(w[2], line, 0, 126));
        d.options.json = w[3] == "json";
        // Must happen before the block's statements are read, because they go to
        // out.devices.back().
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
    // The line kept from the block's opening lets a failed attach point back into the description.
    // Devices attached before it are already in devices_.
    if (!dev->attach(s.port, root_dir, &err)) fail(s.line, "cannot attach: " + err);
    where.push_back("l usb " + std::to_string(s.port) + (s.options.json ? " json" : " binary"));
    devices_.push_back(std::move(dev));
  }
  return where;
}

}  // namespace sim::l
