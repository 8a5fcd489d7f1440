// A simulated still-image USB device attached to a port of a machine root:
// it listens on $WINROOT/devices/UsbscanN and speaks winp/usbwire.h with the
// layer, in this process or another.
//
// Channels of its Peer:
//   "pipe<N>"  OUT pipe N: every write is one frame. IN pipe N: every queued
//              item is one transfer. The device handle's writes go to the
//              first bulk OUT pipe and its reads come from the first bulk IN.
//              A fault injected on an OUT pipe applies to the next write's
//              acknowledgement (stall, time-out, reset = a failed transfer,
//              short = only `size` bytes taken, disconnect = unplug).
//   "event"    every queued item answers one device-event wait.
//   "control"  a text note of each control request: "open 255", "descriptor",
//              "pipes", "timeouts 120 120 120", "reset 3", "read 0", "cancel 0".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sim/peer.h"

namespace sim {

struct UsbPipe {
  uint16_t max_packet = 512;
  uint8_t endpoint = 0x81;  // bit 7: IN
  uint8_t interface = 0;
  uint32_t type = 2;  // 0 control, 1 isochronous, 2 bulk, 3 interrupt
};

struct UsbConfig {
  uint16_t vendor = 0x1234;
  uint16_t product = 0x5678;
  uint16_t bcd = 0x0100;
  uint16_t language = 0x0409;
  // Pipe 0 bulk IN, pipe 1 bulk OUT, pipe 2 interrupt (events).
  std::vector<UsbPipe> pipes = {{512, 0x81, 0, 2}, {512, 0x02, 0, 2}, {8, 0x83, 0, 3}};
};

struct UsbState;

class UsbDevice {
 public:
  explicit UsbDevice(Peer& peer, UsbConfig config = {});
  ~UsbDevice();
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  // Plugs the device into `port` (0 to 126) of the root folder `root_dir`
  // (host path; empty: $WINROOT). False with `error` when it cannot.
  bool attach(int port, std::string root_dir = "", std::string* error = nullptr);
  // Pulls the plug: every connection ends, the port's socket goes.
  void unplug();
  // The same without waiting; safe from the device's own thread (a responder).
  void unplug_soon();
  bool attached();
  int port() const { return port_; }

  // Endless IN data for bulk pipe `pipe`: while its queue is empty and its
  // reader keeps up, `fill` writes a transfer of up to `cap` bytes into the
  // buffer and returns its size (0: nothing now).
  void set_source(int pipe, std::function<size_t(uint8_t* buf, size_t cap)> fill,
                  size_t transfer_size = 256 * 1024);
  // Sends bytes as they are on every open connection, outside any frame.
  void send_raw(Bytes raw);
  // The payload of every later reply to request `type` (usbwire::Type) becomes `payload`.
  void override_reply(uint8_t type, Bytes payload);
  // Connections open now; waits (real time) for exactly `n`.
  size_t connections();
  bool wait_connections(size_t n, int timeout_ms);

 private:
  void run();
  Peer& peer_;
  UsbConfig config_;
  int port_ = -1;
  std::shared_ptr<UsbState> st_;
  std::thread thread_;
  int wake_id_ = 0;
};

}  // namespace sim
