// WS-Scan scanners in description files: a "wsscan <address> [<port>]" block
// per device, beside the other devices of a description.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/blocks.h"
#include "sim/wsscan/device.h"

namespace sim::wsscan {

struct DeviceSetup {
  int line = 0;
  Options options;
};

using Description = sim::script::Blocks<DeviceSetup>;
// The description with its wsscan blocks taken out; throws sim::ScriptError
// naming the line.
Description split_description(const std::string& text);

// Runs described WS-Scan devices until stopped or destroyed.
class Runner : public sim::script::DeviceRunner<Device> {
 public:
  // Starts every device; throws sim::ScriptError when one cannot start. One
  // line per device saying where it is.
  std::vector<std::string> start(const std::vector<DeviceSetup>& setups);
};

}  // namespace sim::wsscan
