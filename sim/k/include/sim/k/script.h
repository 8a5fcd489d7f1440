// K scanners in description files: a "k usb <port>" block per device, beside
// the other devices of a description.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/blocks.h"
#include "sim/k/device.h"

namespace sim::k {

struct DeviceSetup {
  int line = 0;
  int port = 0;
  Options options;
};

using Description = sim::script::Blocks<DeviceSetup>;
// The description with its K blocks taken out; throws sim::ScriptError
// naming the line.
Description split_description(const std::string& text);

// Runs described K devices until stopped or destroyed.
class Runner : public sim::script::DeviceRunner<Device> {
 public:
  // Starts every device in `root_dir` (empty: $WINROOT); throws
  // sim::ScriptError when one cannot start. One line per device saying where it is.
  std::vector<std::string> start(const std::vector<DeviceSetup>& setups, const std::string& root_dir = "");
};

}  // namespace sim::k
