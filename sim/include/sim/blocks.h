// The pieces every protocol's block reader shares (n, c, k, l, wsscan): what
// it leaves of a description and the runner of its devices.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace sim::script {

// A description with one protocol's blocks taken out: `rest` keeps every other
// line where it was (the block's lines are blanked) for the other readers.
template <class Setup>
struct Blocks {
  std::string rest;
  std::vector<Setup> devices;
};

// Runs described devices of one kind until stopped or destroyed; each
// protocol's runner adds how they start.
template <class Device>
class DeviceRunner {
 public:
  void stop() {
    for (auto& d : devices_) d->stop();
    devices_.clear();
  }

 protected:
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace sim::script
