// ASP scanners in description files (format in sim/asp/README.md): an "asp"
// block per device, beside the generic devices of sim/script.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/asp/device.h"
#include "sim/asp/job.h"
#include "sim/script.h"

namespace sim::asp {

struct DeviceSetup {
  enum Kind { kUsb, kTcp } kind = kUsb;
  int line = 0;
  int port = 0;         // USB port or TCP port
  std::string address;  // TCP
  Options options;
  int busy = 0;
  struct Refusal {
    uint32_t command, status;
    int count;
  };
  std::vector<Refusal> refusals;
  struct ReplyFault {
    uint32_t command;
    Fault fault;
  };
  std::vector<ReplyFault> faults;
  std::optional<JobSetup> job;  // "job", "job-abort", "job-fault": the scan job StartScanJob runs
};

// A description with its ASP blocks taken out: `rest` keeps every other line
// where it was (the ASP lines are blanked) for sim::parse_script.
struct Description {
  std::string rest;
  std::vector<DeviceSetup> devices;
};
// Throws sim::ScriptError naming the line.
Description split_description(const std::string& text);

// Runs described ASP devices until stopped or destroyed.
class Runner {
 public:
  Runner();
  ~Runner();
  // Starts every device (USB ones in `root_dir`, empty: $WINROOT); throws
  // sim::ScriptError when one cannot start. One line per device saying where it is.
  std::vector<std::string> start(const std::vector<DeviceSetup>& setups, const std::string& root_dir = "");
  void stop();
  // The running devices, in the order of the setups.
  std::vector<Device*> devices();

 private:
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace sim::asp
