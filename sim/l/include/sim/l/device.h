// The L scanner simulator: one USB device in pipe mode (bulk IN, bulk OUT,
// interrupt) that speaks either message set of the L family: the binary
// messages (8-byte headers, the 36-byte job setting, events and image data)
// or the JSON variant (10-byte headers, a JSON job ticket and status texts,
// the framed stream of portable-anymap pages). It records what the host
// sent and goes wrong where its options say.
#pragma once

#include <sim/image.h>
#include <sim/peer.h>
#include <sim/usb.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim::l {

constexpr uint16_t kProductBinary = 0x022F;
constexpr uint16_t kProductJson = 0x030B;

struct Options {
  bool json = false;
  uint32_t pages = 1;        // pages of a job (sides, in a two-sided job)
  bool paper = true;         // a document in the feeder (until a job has run)
  bool jam = false;          // the status says jam
  bool cover_open = false;   // the status says cover open
  bool busy = false;         // binary: message 5 answers 0x88; JSON: the status says busy
  uint32_t block_bytes = 3000;  // image bytes per data event or block (rarely whole rows)
  // JSON: the page the device sends (0: the ticket's media size at its resolution).
  uint32_t page_width = 0, page_rows = 0;
  uint32_t frame_bytes = 16384;  // JSON: frame bodies are cut at this size, anywhere in the stream
  bool indented_status = false;  // JSON: status text with blanks after the colons
  bool not_ready = false;        // JSON: "ready": false
  bool flatbed_cover_open = false;

  // ---- faults ----
  bool wrong_message = false;     // binary: the status reply carries message 5
  int data_length_at = -1;        // binary: at this data event (over the job) the data length is...
  uint16_t data_length = 0;       // ...this (0 or 1)
  uint32_t extra_bytes = 0;       // image bytes beyond each page
  bool ignore_cancel = false;     // events (binary) or blocks (JSON) go on after message 15
  int stall_at_block = -1;        // the device stops answering at this block
  int unplug_at_block = -1;       // the device is unplugged at this block
  int cancel_at_block = -1;       // binary: event 3; JSON: "JOBCANCEL" then the end frame
  int jam_at_block = -1;          // binary: event 5
  bool jam_after_cancel = false;  // JSON: the status after "JOBCANCEL" says jam
  uint32_t frame_length = 0;      // JSON: the first image frame announces this body length
  std::string block_count;        // JSON: the first block's count as this text
  bool garbage_stream = false;    // JSON: bytes without markers, without end
  bool empty_frames = false;      // JSON: frames without bodies, without end
  bool zero_transfers = false;    // JSON: transfers without bytes, without end
  bool chatter = false;           // bytes without end from the moment it is plugged in
  int block_delay_ms = 0;         // a pause before each block
  int page_gap_ms = 0;            // a pause before each page after the first
  // Pages to send instead of the pattern (page p: images[p % size], when its size fits the page),
  // and whether the pages sent are kept for pages_sent().
  std::shared_ptr<const std::vector<std::vector<uint8_t>>> images;
  bool keep_pages = true;
  // Sheets in the feeder as pictures: page p is what the sensor reads of sheet p from the glass
  // origin at the job's resolution (pages beyond them are the pattern).
  std::vector<std::shared_ptr<const sim::SheetPicture>> sheets;
};

// What the host's ticket said, member by member (JSON variant).
struct Ticket {
  bool parsed = false;
  std::string text;
  std::string imageComposition;
  int xres = 0, yres = 0;
  std::string ScanDuplex;  // empty when the ticket has none
  int scanSource = -1;
  std::string mediaSize;
};

class Device {
 public:
  explicit Device(Options opt = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Plugs the device into `port` of the root (product 0x022F binary, 0x030B JSON, or `product`).
  bool attach(int port, const std::string& root, std::string* error, uint16_t product = 0);
  void stop();

  Options& options() { return opt_; }
  // Messages received, in order.
  std::vector<int> messages();
  // The last job setting (36 bytes) or ticket.
  std::vector<uint8_t> job_setting();
  Ticket ticket();
  // Tickets that could not be parsed.
  int bad_tickets();
  // The page pixels sent, page by page (from 0), as the device scanned them.
  std::vector<std::vector<uint8_t>> pages_sent();
  // The geometry of the pages sent: width, rows, channels.
  struct Geometry {
    uint32_t width = 0, rows = 0, channels = 1;
  };
  Geometry geometry();
  Peer& peer() { return peer_; }

 private:
  void respond(const std::string& ch, const Bytes& in);
  void respond_binary(int msg, const Bytes& body);
  void respond_json(int msg, const Bytes& body);
  void run_binary(std::vector<uint8_t> setting);
  void run_json(Ticket t);
  void send(Bytes b);
  void join_job();
  Bytes status_json();
  size_t opens();
  void empty_feeder();
  bool feeder_empty();

  Options opt_;
  Peer peer_;
  std::unique_ptr<UsbDevice> usb_;
  std::mutex mu_;
  std::vector<int> messages_;
  std::vector<uint8_t> setting_;
  Ticket ticket_;
  int bad_tickets_ = 0;
  std::vector<std::vector<uint8_t>> pages_;
  Geometry geometry_;
  // A header that announced a body the next write brings.
  int awaiting_msg_ = -1;
  uint32_t awaiting_len_ = 0;
  Bytes awaiting_;
  std::thread job_;
  std::thread chatter_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> quit_{false};
  std::atomic<bool> jam_now_{false};
  std::atomic<bool> emptied_{false};  // a job ran to its end: the feeder is empty until the next open
  std::atomic<size_t> opens_at_empty_{0};
};

// The page the device scans: the shared sim pattern.
std::vector<uint8_t> page_pixels(uint32_t page, uint32_t width, uint32_t rows, uint32_t channels);

}  // namespace sim::l
