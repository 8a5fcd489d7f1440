// The C scanner simulator: one device state served over USB (bulk IN, bulk
// OUT and interrupt pipes) and over TCP. It answers the 4-byte requests with
// 8-byte responses, decodes and keeps every settings record, sends each page
// as 'T' responses with their blocks and an 'S' response, answers the
// next-sheet question, and goes wrong where its options say.
#pragma once

#include <sim/image.h>
#include <sim/net.h>
#include <sim/peer.h>
#include <sim/usb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim::c {

constexpr uint16_t kProduct = 0x1E10;
constexpr uint16_t kPort = 23010;

// Where a page goes wrong, once `cut_at` of its bytes have gone out.
enum class Cut {
  kNone,
  kEndEarly,  // 'S' status 0 before the page is complete
  kStop,      // 'S' status 1: the device stops the job
  kStatus,    // 'S' with `cut_status` and `cut_detail`
  kDrop,      // USB unplugged, TCP connection closed
};

struct Options {
  uint32_t sheets = 1;             // sheets in the feeder
  int not_yet = 0;                 // answers 2 to each next-sheet question before the real one
  int8_t no_sheet_status = 1;      // the answer when no sheet follows
  uint32_t block_bytes = 64 * 1024;  // bytes per 'T' block (any size, beyond 5 MiB too)
  uint8_t filler = 0xA5;           // the bytes that pad a raw row to its size
  // One request answered with an 'S' of this status and detail (status 15,
  // detail 2 on the lock is a busy device).
  int fail_cmd = -1;
  int8_t fail_status = 15;
  int8_t fail_detail = 0;
  Cut cut = Cut::kNone;
  uint64_t cut_at = 0;
  uint32_t cut_sheet = 0;          // the sheet (from 0) the cut applies to
  int8_t cut_status = 15;
  int8_t cut_detail = 0;
  bool t_after_page = false;       // a 'T' and its block after the page, before its 'S'
  uint64_t stray_tail = 0;         // bytes sent after that stray 'T' block; kForever: until stopped
  uint32_t after_cancel_blocks = 0;  // blocks still sent after a cancel, before the 'S' status 1
  bool silent = false;             // no page at all after the settings
  int block_delay_ms = 0;          // a pause before each block
  // Sheets given as pictures (sheet s: pictures[s % size]), scanned through
  // the window of the job's settings, in place of the pattern.
  std::vector<std::shared_ptr<const SheetPicture>> pictures;
  // Raw pages to send in place of the pattern (sheet s: raw_pages[s % size]),
  // each exactly as raw_page() lays it out for the job's settings.
  std::shared_ptr<const std::vector<std::vector<uint8_t>>> raw_pages;
  // Called as each page's 'S' response is handed to the transport, with the sheet from 0.
  std::function<void(uint32_t)> on_page_end;
};
constexpr uint64_t kForever = ~uint64_t{0};

// A settings record as the device read it.
struct ScanInfo {
  int32_t source = 0, image_type = 0, bits = 0, res_x = 0, res_y = 0, x_pos = 0, y_pos = 0, in_width = 0,
          in_length = 0;
  std::vector<uint8_t> raw;  // the 160 bytes
};
ScanInfo decode_scan_info(const std::vector<uint8_t>& raw);

// Bytes of one raw row: the image width, three bytes a pixel padded to 4 in colour.
uint32_t raw_row_bytes(const ScanInfo& info);
// The page the device sends for sheet `sheet` (from 0): the shared sim pattern
// of page sheet + 1, colour pixels in B, G, R order, each row padded with `filler`.
std::vector<uint8_t> raw_page(uint32_t sheet, const ScanInfo& info, uint8_t filler);
// The same for a sheet given as a picture: what the window of `info` sees of it.
std::vector<uint8_t> raw_page(const SheetPicture& sheet, const ScanInfo& info, uint8_t filler);

class Device {
 public:
  explicit Device(Options opt = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool attach_usb(int port, const std::string& root, std::string* error, uint16_t product = kProduct);
  bool listen_tcp(const std::string& address, uint16_t port, std::string* error);
  void stop();

  Options& options() { return opt_; }
  // Every request id received, in order, and every settings record.
  std::vector<int> requests();
  std::vector<ScanInfo> scan_infos();
  Peer& peer() { return peer_; }
  UsbDevice* usb() { return usb_.get(); }

 private:
  void respond(const std::string& ch, const Bytes& in);
  void request(const std::string& ch, uint8_t cmd, const Bytes& body);
  void status(const std::string& ch, int8_t st, int8_t detail = 0);
  void send(const std::string& ch, Bytes b);
  void block_out(const std::string& ch, const uint8_t* data, size_t n);
  void run_page(std::string ch, ScanInfo info, uint32_t sheet);
  void drop();

  Options opt_;
  Peer peer_;
  std::unique_ptr<UsbDevice> usb_;
  std::unique_ptr<TcpListener> tcp_;
  std::mutex mu_;
  std::vector<int> requests_;
  std::vector<ScanInfo> infos_;
  std::map<std::string, Bytes> pending_;
  std::thread page_;
  std::atomic<bool> page_running_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> quit_{false};
  uint32_t sheet_ = 0;      // the sheet being scanned
  int not_yet_left_ = 0;
};

}  // namespace sim::c
