// The K scanner simulator: a USB device with four bulk pipes (the lock
// channel on endpoints 0x81 and 0x01, the command channel on 0x82 and 0x02).
// It answers the XML task messages of the lock channel, checks and records
// every command block and data block of the command channel, and sends each
// page as one JPEG in the pieces the host asks for. Its options say where it
// goes wrong.
#pragma once

#include <sim/image.h>
#include <sim/peer.h>
#include <sim/usb.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::k {

constexpr uint16_t kVendor = 0x1234;
constexpr uint16_t kProduct = 0x0EF0;
constexpr uint16_t kProductZkt = 0xFF3F;  // 257-byte inquiry, 37-byte camera block

// A page encoded beforehand: sent as it is, whatever the window.
struct PreparedPage {
  Bytes jpeg;
  uint32_t width = 0, height = 0;
};

struct Options {
  uint16_t product = kProduct;
  uint8_t scanner_type = 2;  // inquiry byte 220
  uint32_t chunk = 64 * 1024;
  uint32_t sheets = 1;       // sheets in the feeder (or scans of the glass); two sides each with two cameras
  bool paper = true;         // paper detection's byte
  int quality = 85;
  // Pages come landscape: -1 on a type-2 scanner for a portrait window, 0 never, 1 always.
  int landscape = -1;
  // Sheets given as pictures (sheet s side f: images[(s * sides + f) % size]); else the pattern.
  std::shared_ptr<const std::vector<SheetPicture>> images;
  // Pages encoded beforehand (page n: prepared[n % size]); they are not kept in jpegs().
  std::shared_ptr<const std::vector<PreparedPage>> prepared;

  // The lock channel.
  int busy = 0;                 // lock answers "busy" (this many)
  int waking = 0;               // lock answers "waking" (this many) with `waking_count`
  int waking_count = 0;
  std::string lock_id = "LOCK-00000000042";  // handed out with each lock

  // Before each page's header: "no image ready" answers and headers with ImageSize 0.
  int no_image = 0;
  int zero_size = 0;
  // A device status in place of the header after this many pages (3, 4, 6, 7, 11; 0 none).
  int status = 0;
  int status_after = 0;

  // Faults.
  uint32_t image_size = 0;     // non-zero: the headers' ImageSize
  uint32_t split = 0;          // each piece in transfers of at most this many bytes
  int short_reply = 0;         // this opcode's data reply comes cut to half its fields
  int status_for_data = 0;     // this opcode's data reply is a 12-byte status block alone
  int stall_piece = -1;        // this piece (counted over the job) comes after `stall_ms` real ms
  int stall_ms = 0;
  int unplug_piece = -1;       // the device goes before this piece
  bool never_answer_image = false;  // the image requests get nothing at all
  bool ignore_stop = false;         // a stop request is answered and recorded, but the job goes on
};

// One command block as it came, with its data block when it has one.
struct Command {
  uint8_t opcode = 0;
  uint8_t direction = 0;
  uint32_t tag = 0;
  uint32_t length = 0;
  std::vector<uint8_t> data;
};

// The image of one page side before encoding, as the device scans it upright.
PageImage upright_page(const Options& o, uint32_t sheet, uint32_t side, uint32_t width, uint32_t height,
                       uint32_t channels, uint32_t dpi);

class Device {
 public:
  explicit Device(Options opt = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool attach_usb(int port, const std::string& root, std::string* error);
  void stop();
  Options& options() { return opt_; }
  Peer& peer() { return peer_; }

  // What came: the command blocks in order (with data), the task messages'
  // texts, the lock ids the unlocks carried, the JPEG streams sent per page,
  // and everything the device found wrong in what it got.
  std::vector<Command> commands();
  std::vector<std::vector<uint8_t>> data_of(uint8_t opcode);  // data blocks of one opcode
  std::vector<std::string> tasks();
  std::vector<std::string> unlock_ids();
  std::vector<std::vector<uint8_t>> jpegs();
  std::vector<std::string> errors();
  int stops();  // stop requests received
  // The configuration the device hands out (757 bytes).
  static std::vector<uint8_t> configuration();

 private:
  void respond(const std::string& ch, const Bytes& in);
  void on_task(const Bytes& in);
  void on_command(const Bytes& in);
  void on_data(Command& c);
  void status(uint8_t s);
  void data_reply(uint8_t opcode, Bytes data, bool with_status);
  void start_scan();
  bool next_page();
  void error(std::string what);

  Options opt_;
  Peer peer_;
  std::unique_ptr<UsbDevice> usb_;
  std::mutex mu_;
  std::vector<Command> commands_;
  std::vector<std::string> tasks_, unlock_ids_, errors_;
  std::vector<std::vector<uint8_t>> jpegs_;
  bool awaiting_data_ = false;
  Command pending_;
  // the job as the host described it
  int res_ = 300, channels_ = 1;
  uint32_t win_w_ = 0, win_h_ = 0;  // 1/1200 inch
  int cameras_ = 0;
  int busy_left_ = 0, waking_left_ = 0;
  bool locked_ = false;
  bool scanning_ = false, stopped_ = false;
  uint32_t sheet_ = 0, side_ = 0, pages_sent_ = 0;
  int no_image_left_ = 0, zero_left_ = 0;
  bool status_sent_ = false;
  Bytes page_;
  PageImage last_shape_;
  size_t page_off_ = 0;
  bool page_ready_ = false;
  int pieces_ = 0;
  int stops_ = 0;
};

}  // namespace sim::k
