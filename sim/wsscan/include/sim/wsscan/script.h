// WS-Scan scanners in description files: a "wsscan <address> [<port>]" block
// per device, beside the other devices of a description.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/wsscan/device.h"

namespace sim::wsscan {

struct DeviceSetup {
  int line = 0;
  Options options;
};

// A description with its wsscan blocks taken out: `rest` keeps every other
// line where it was (the wsscan lines are blanked) for the other readers.
struct Description {
  std::string rest;
  std::vector<DeviceSetup> devices;
};
// Throws sim::ScriptError naming the line.
Description split_description(const std::string& text);

// Runs described WS-Scan devices until stopped or destroyed.
class Runner {
 public:
  // Starts every device; throws sim::ScriptError when one cannot start. One
  // line per device saying where it is.
  std::vector<std::string> start(const std::vector<DeviceSetup>& setups);
  void stop();

 private:
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace sim::wsscan
