// N scanners in description files: an "n usb <port>" or "n tcp <address>
// <port>" block per device, beside the other devices of a description.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/blocks.h"
#include "sim/n/device.h"

namespace sim::n {

struct DeviceSetup {
  enum Kind { kUsb, kTcp } kind = kUsb;
  int line = 0;
  int port = 0;  // USB port or TCP port
  std::string address;
  uint16_t product = 0x2011;
  Options options;
};

using Description = sim::script::Blocks<DeviceSetup>;
// The description with its N blocks taken out; throws sim::ScriptError
// naming the line.
Description split_description(const std::string& text);

// Runs described N devices until stopped or destroyed.
class Runner : public sim::script::DeviceRunner<Device> {
 public:
  // Starts every device (USB ones in `root_dir`, empty: $WINROOT); throws
  // sim::ScriptError when one cannot start. One line per device saying where it is.
  std::vector<std::string> start(const std::vector<DeviceSetup>& setups, const std::string& root_dir = "");
};

}  // namespace sim::n
