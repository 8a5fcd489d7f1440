// The N scanner simulator: one device state served over USB (the device
// handle on the first bulk pipes) and over TCP. It answers the lock, the job
// settings (keeping what the host sent), paper detection and the scan begin,
// streams the pages of a job after the image request, and goes wrong where
// its options say.
#pragma once

#include <sim/net.h>
#include <sim/peer.h>
#include <sim/usb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim::n {

struct Options {
  uint32_t pages = 1;
  uint32_t width = 64;   // pixels per row the device sends
  uint32_t rows = 64;    // rows per page
  uint32_t channels = 1; // 1 grey (DataType 6), 3 colour (DataType 0)
  uint32_t rows_per_block = 16;
  bool jpeg = false;          // one JPEG stream per page (DataType 14)
  uint32_t jpeg_channels = 0; // 0: as `channels`
  bool paper = true;          // paper in the feeder
  uint8_t source_byte = 1;    // paper detection's data byte (1 platen, 2 feeder)
  bool busy = false;          // the lock answers 2
  int lost_lock_replies = 0;  // lock requests left unanswered
  int not_ready = 0;          // replies 19 before each page
  int warming_up = 0;         // replies 9 to the first image request's stream
  // Manual two-sided: after this many pages the device waits for the user
  // (replies 14, `duplex_polls` of them after the two the host reads), then 15.
  int duplex_after = -1;
  int duplex_polls = 3;
  bool silent_in_duplex_wait = false;  // after the wait's replies 14 nothing more comes
  // Abort: at this data block (counted over the job) with this cause.
  int abort_at_block = -1;
  uint32_t abort_cause = 0;
  bool abort_inside_data = false;  // USB: a 32-byte packet inside the block's data
  int drop_at_block = -1;          // unplug or close the connection at this block
  bool bare_replies = false;       // USB: 12-byte reply headers, the rest apart
  // Protocol faults.
  bool zero_pixels_per_row = false;
  uint32_t short_length = 0;      // a data reply whose Length is this (below 20)
  uint32_t extra_rows = 0;        // the last block announces and sends this many more rows
  bool silent_after_request = false;  // no reply at all to the image request
  uint16_t image_request_status = 0;  // non-zero: the image request is answered with this status alone
  bool end_right_after_page = false;  // 18 straight after the last 17
  bool next_start_at_once = false;    // 16 of the next page straight after a 17, then its blocks
  int block_delay_ms = 0;             // a pause before each data block
  // Raw pages to send instead of the pattern (page p: images[p % size], width x rows x channels).
  std::shared_ptr<const std::vector<std::vector<uint8_t>>> images;
  // With `jpeg`: ready JPEG streams to send as they are (page p: jpeg_streams[p % size]).
  std::shared_ptr<const std::vector<std::vector<uint8_t>>> jpeg_streams;
  // Called as each page's end (17) is handed to the transport, with the page index from 0.
  std::function<void(uint32_t)> on_page_end;
};

// The page the device sends: the shared sim pattern.
std::vector<uint8_t> page_pixels(uint32_t page, uint32_t width, uint32_t rows, uint32_t channels);

class Device {
 public:
  explicit Device(Options opt = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool attach_usb(int port, const std::string& root, uint16_t product, std::string* error);
  bool listen_tcp(const std::string& address, uint16_t port, std::string* error);
  void stop();

  Options& options() { return opt_; }
  // The last job setting the host sent (128 bytes), and the opcodes received in order.
  std::vector<uint8_t> job_setting();
  std::vector<int> opcodes();
  // The JPEG streams sent, one per page.
  std::vector<std::vector<uint8_t>> jpegs();
  Peer& peer() { return peer_; }

 private:
  void respond(const std::string& ch, const Bytes& in);
  void reply(const std::string& ch, uint16_t status, const Bytes& data = {});
  void image_reply(const std::string& ch, uint16_t status, uint8_t type, uint32_t row, uint32_t rows,
                   uint32_t ppr, const Bytes& data, uint32_t length_override = 0);
  void run_job(std::string ch);
  void send(const std::string& ch, Bytes b);
  void drop();

  Options opt_;
  Peer peer_;
  std::unique_ptr<UsbDevice> usb_;
  std::unique_ptr<TcpListener> tcp_;
  std::mutex mu_;
  std::vector<uint8_t> setting_;
  std::vector<int> opcodes_;
  std::vector<std::vector<uint8_t>> jpegs_;
  std::thread job_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> quit_{false};
  int blocks_sent_ = 0;
};

}  // namespace sim::n
