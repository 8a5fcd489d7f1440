/*
 * Reads the n blocks of a device description and brings their devices up. split_description hands
 * the text to take_blocks, whose head callback appends a DeviceSetup and whose statement callback
 * fills in the latest one through statement(); the text that comes back has those lines blanked,
 * ready for another reader. Runner::start then turns each setup into a Device kept in devices_.
 * Bad input and failed starts end in fail, which throws with the line number.
 */
#include "sim/n/script.h"


#include "sim/script.h"

namespace sim::n {
namespace {

using sim::script::fail;
using sim::script::number;

// One statement of a block into its setup.
void statement(DeviceSetup& d, const std::vector<std::string>& w, int line) {
  const std::string& k = w[0];
  // n counts the values after the keyword, so w must hold n + 1 words: "size 64 120" passes
  // need(2) with three. It has to run before num, which indexes w unchecked.
  auto need = [&](size_t n) {
    if (w.size() != n + 1) fail(line, k + " needs " + std::to_string(n) + " value(s)");
  };
  // number reads with base 0, so 0x2011 and 8209 mean the same, and it throws outside lo..hi
  // before the result is cast to a narrower field.
  auto num = [&](size_t i, long lo, long hi) { return number(w[i], line, lo, hi); };
  Options& o = d.options;
  if (k == "product") {
    need(1);
    d.product = static_cast<uint16_t>(num(1, 0, 0xFFFF));
  } else if (k == "pages") {
    need(1);
    o.pages = static_cast<uint32_t>(num(1, 0, 1000));
  } else if (k == "size") {
    need(2);
    o.width = static_cast<uint32_t>(num(1, 1, 20000));
    o.rows = static_cast<uint32_t>(num(2, 1, 30000));
  } else if (k == "rows-per-block") {
    need(1);
    o.rows_per_block = static_cast<uint32_t>(num(1, 1, 30000));
  } else if (k == "grey" || k == "gray") {
    need(0);
    o.channels = 1;
  } else if (k == "colour" || k == "color") {
    need(0);
    o.channels = 3;
  } else if (k == "jpeg") {
    need(0);
    o.jpeg = true;
  } else if (k == "paper") {
    need(1);
    if (w[1] != "present" && w[1] != "absent") fail(line, "paper is present or absent");
    o.paper = w[1] == "present";
  } else if (k == "source") {
    need(1);
    if (w[1] != "platen" && w[1] != "feeder") fail(line, "source is platen or feeder");
    o.source_byte = w[1] == "platen" ? 1 : 2;
  } else if (k == "busy") {
    need(0);
    o.busy = true;
  } else if (k == "lost-lock") {
    need(1);
    o.lost_lock_replies = static_cast<int>(num(1, 0, 1000));
  } else if (k == "not-ready") {
    need(1);
    o.not_ready = static_cast<int>(num(1, 0, 100000));
  } else if (k == "warming-up") {
    need(1);
    o.warming_up = static_cast<int>(num(1, 0, 100000));
  } else if (k == "duplex-after") {
    need(2);
    o.duplex_after = static_cast<int>(num(1, 0, 1000));
    o.duplex_polls = static_cast<int>(num(2, 0, 100000));
  } else if (k == "abort") {
    // The optional last word rules out need(). "abort 4 3 inside" has four words and sets block 4,
    // cause 3 and the inside flag; a fourth word other than "inside" is an error.
    if (w.size() != 3 && !(w.size() == 4 && w[3] == "inside")) fail(line, "abort <block> <cause> [inside]");
    o.abort_at_block = static_cast<int>(num(1, 0, 1000000));
    o.abort_cause = static_cast<uint32_t>(num(2, 0, 0xFFFFFFFFL));
    o.abort_inside_data = w.size() == 4;
  } else if (k == "bare") {
    need(0);
    o.bare_replies = true;
  } else {
    fail(line, "unknown statement \"" + k + "\" in an n block");
  }
}

}  // namespace

Description split_description(const std::string& text) {
  Description out;
  out.rest = sim::script::take_blocks(
      text, "n",
      [&](const std::vector<std::string>& w, int line) {
        DeviceSetup d;
        d.line = line;
        if (w.size() == 3 && w[1] == "usb") {
          d.kind = DeviceSetup::kUsb;
          d.port = static_cast<int>(number(w[2], line, 0, 126));
        } else if (w.size() == 4 && w[1] == "tcp") {
          d.kind = DeviceSetup::kTcp;
          d.address = w[2];
          d.port = static_cast<int>(number(w[3], line, 0, 65535));
        } else {
          fail(line, "expected \"n usb <port>\" or \"n tcp <address> <port>\"");
        }
        // Appended once the head line has been read in full. The statement callback relies on
        // back(), which holds because take_blocks reports a head before the statements under it.
        out.devices.push_back(std::move(d));
      },
      [&](const std::vector<std::string>& w, int line) { statement(out.devices.back(), w, line); });
  return out;
}

// Starts the devices in order and returns one line of text for each. A failure throws, and the
// devices started before it stay in devices_.
std::vector<std::string> Runner::start(const std::vector<DeviceSetup>& setups, const std::string& root_dir) {
  std::vector<std::string> where;
  for (const DeviceSetup& s : setups) {
    auto dev = std::make_unique<Device>(s.options);
    std::string err;
    if (s.kind == DeviceSetup::kUsb) {
      if (!dev->attach_usb(s.port, root_dir, s.product, &err)) fail(s.line, "cannot attach: " + err);
      where.push_back("n usb " + std::to_string(s.port));
    } else {
      if (!dev->listen_tcp(s.address, static_cast<uint16_t>(s.port), &err)) fail(s.line, "cannot listen: " + err);
      where.push_back("n tcp " + s.address + " " + std::to_string(s.port));
    }
    devices_.push_back(std::move(dev));
  }
  return where;
}

}  // namespace sim::n
