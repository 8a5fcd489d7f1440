// Devices described in a text file (format in sim/README.md), run by the
// simdevices program and usable in-process.
#pragma once

#include <functional>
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

// The pieces of the language, for the protocol blocks that extend it
// (sim/asp). Each throws ScriptError naming the line.
namespace script {
[[noreturn]] void fail(int line, const std::string& what);
// Words of a line: quoted literals stay whole (quotes kept), ';' is a word of
// its own, '#' outside quotes ends the line.
std::vector<std::string> words(const std::string& line, int lineno);
// A number (decimal, 0x hex or 0 octal) within lo..hi.
long number(const std::string& s, int line, long lo, long hi);
// A byte literal, as parse_bytes reads it.
Bytes literal(const std::string& s, int line);
// A reply fault from w[at] on: short <size> [<ms>], stall <ms>, timeout, reset,
// garbage <bytes> or disconnect <bytes sent first>; nothing may follow it.
Fault fault(const std::vector<std::string>& w, size_t at, int line);

// A sheet statement's optional "dpi N" after its name: the resolution (300 when
// not given); *at moves past it to the first picture.
uint32_t sheet_dpi(const std::vector<std::string>& w, int line, size_t* at);

// Whether a first word starts a device of any kind, ending the block above it.
bool starts_device(const std::string& word);
// Takes the blocks headed by the word `head` out of a description: `on_head`
// gets each head line's words, `on_statement` each other line of its block.
// Returns the text with those lines (and blank lines within a block) blanked in
// place, so the other readers see every other line where it was.
using LineFn = std::function<void(const std::vector<std::string>& words, int line)>;
std::string take_blocks(const std::string& text, const std::string& head, const LineFn& on_head,
                        const LineFn& on_statement);
}  // namespace script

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
