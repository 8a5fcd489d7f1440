// Devices described in a text file (format in sim/README.md), run by the
// simdevices program and usable in-process.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/net.h"
#include "sim/peer.h"
#include "sim/usb.h"

namespace sim {

// A description that cannot be read; what() names the line.
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Action {
  enum Kind { kReply, kEvent, kFault, kUnplug, kClose } kind = kReply;
  std::string channel;  // reply / fault: where; empty = the arrival channel
  Bytes data;
  Fault fault;
};

struct Rule {
  std::string channel;  // "any" matches every channel
  bool any_data = false;
  Bytes data;
  bool echo = false;  // echo rule: reply the frame itself
  std::vector<Action> actions;
};

struct DeviceSetup {
  enum Kind { kUsb, kTcp, kUdp } kind = kUsb;
  int line = 0;
  int port = 0;         // USB port or IP port
  std::string address;  // TCP / UDP
  UsbConfig usb;
  bool pipes_given = false;
  Bytes greeting;
  std::vector<Rule> rules;
  std::vector<std::pair<std::string, Bytes>> initial;  // queued at start
};

// Parses a whole description; throws ScriptError.
std::vector<DeviceSetup> parse_script(const std::string& text);
// Parses one byte literal ("text" with escapes, hex:..., or repeat:N:<literal>).
Bytes parse_bytes(const std::string& literal);

// Runs described devices until destroyed.
class ScriptRunner {
 public:
  ScriptRunner();
  ~ScriptRunner();
  // Starts every device; `root_dir` for USB devices (empty: $WINROOT).
  // Throws ScriptError when one cannot start. Returns one line per device
  // saying where it listens.
  std::vector<std::string> start(const std::vector<DeviceSetup>& setups, const std::string& root_dir = "");
  void stop();

 private:
  struct Running;
  std::vector<std::unique_ptr<Running>> running_;
};

}  // namespace sim
