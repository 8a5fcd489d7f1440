// The C scanner simulator's device side, from the wire formats of the C
// family: 4-byte requests (0x21 followed by the 160-byte settings record) in,
// 8-byte 'S' and 'T' responses and data blocks out.
#include <sim/c/device.h>
#include <sim/image.h>

#include <chrono>
#include <cstring>

namespace sim::c {

namespace {

// The four bytes are read low byte first, so 2C 01 00 00 gives 300. Nothing is checked here: the
// caller must make sure that at + 4 bytes exist. Each byte is widened to unsigned before its
// shift, so a high top byte does not overflow a signed int.
int32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<int32_t>(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                              uint32_t(b[at + 3]) << 24);
}

// The status sits in byte 1 and the detail in byte 4. Negative values travel as two's complement,
// so -1 goes out as FF.
Bytes status_response(int8_t st, int8_t detail) {
  return Bytes{0x53, static_cast<uint8_t>(st), 0, 0, static_cast<uint8_t>(detail), 0, 0, 0};
}

// The block length fills bytes 1 to 4, low byte first and unaligned: 1000 (0x3E8) becomes 54 E8 03
// 00 00 00 00 00.
Bytes data_response(uint32_t length) {
  return Bytes{0x54, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
               static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24), 0, 0, 0};
}

}  // namespace

// Offsets count from the start of the record, after the 4-byte request header has been removed. A
// record shorter than 160 bytes keeps its raw bytes but leaves every number at 0.
ScanInfo decode_scan_info(const std::vector<uint8_t>& raw) {
  ScanInfo s;
  s.raw = raw;
  if (raw.size() < 160) return s;
  s.source = get32(raw, 0);
  s.image_type = get32(raw, 72);
  s.bits = get32(raw, 76);
  s.res_x = get32(raw, 88);
  s.res_y = get32(raw, 92);
  s.x_pos = get32(raw, 96);
  s.y_pos = get32(raw, 100);
  s.in_width = get32(raw, 104);
  s.in_length = get32(raw, 108);
  return s;
}

uint32_t raw_row_bytes(const ScanInfo& info) {
  const uint32_t w = info.in_width > 0 ? static_cast<uint32_t>(info.in_width) : 0;
  // Rounds a colour row up to a multiple of 4: 33 pixels are 99 bytes and take 100, while 32
  // pixels are 96 and need no padding. A grey row is exactly as wide as the image.
  return info.image_type == 4 ? (w * 3 + 3) / 4 * 4 : w;
}

std::vector<uint8_t> raw_page(uint32_t sheet, const ScanInfo& info, uint8_t filler) {
  const uint32_t w = info.in_width > 0 ? static_cast<uint32_t>(info.in_width) : 0;
  const uint32_t h = info.in_length > 0 ? static_cast<uint32_t>(info.in_length) : 0;
  const uint32_t row = raw_row_bytes(info);
  const bool colour = info.image_type == 4;
  // The whole page starts as filler, so the loops write only pixels and the padding at each row's
  // end keeps its value. Widening to size_t comes before the multiplication, so a large page does
  // not wrap at 32 bits.
  std::vector<uint8_t> out(size_t{row} * h, filler);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* r = out.data() + size_t{y} * row;
    for (uint32_t x = 0; x < w; ++x) {
      if (colour) {
        r[x * 3] = pattern(sheet + 1, y, x, 2);
        r[x * 3 + 1] = pattern(sheet + 1, y, x, 1);
        r[x * 3 + 2] = pattern(sheet + 1, y, x, 0);
      } else {
        r[x] = pattern(sheet + 1, y, x, 0);
      }
    }
  }
  return out;
}

std::vector<uint8_t> raw_page(const SheetPicture& sheet, const ScanInfo& info, uint8_t filler) {
  const bool colour = info.image_type == 4;
  ScanView v;
  // A missing or negative resolution falls back to 300, which also keeps the divisions below from
  // dividing by zero.
  v.x_dpi = info.res_x > 0 ? info.res_x : 300;
  v.y_dpi = info.res_y > 0 ? info.res_y : 300;
  // The window's edges in hundredths of an inch.
  v.left = int64_t{info.x_pos} * 100 / static_cast<int64_t>(v.x_dpi);
  // Positions count in pixels of the scan resolution: 150 rows at 300 dpi give 150 * 100 / 300 =
  // 50. The product is formed in 64 bits, and a fraction is cut off.
  v.top = int64_t{info.y_pos} * 100 / static_cast<int64_t>(v.y_dpi);
  v.width = info.in_width > 0 ? static_cast<uint32_t>(info.in_width) : 0;
  v.height = info.in_length > 0 ? static_cast<uint32_t>(info.in_length) : 0;
  v.channels = colour ? 3 : 1;
  const PageImage seen = scan_sheet(sheet, v);
  const uint32_t row = raw_row_bytes(info);
  std::vector<uint8_t> out(size_t{row} * v.height, filler);
  for (uint32_t y = 0; y < v.height; ++y) {
    // The scanned image has no padding between its rows, unlike the output, so the two row
    // pointers advance by different strides.
    const uint8_t* in = seen.pixels.data() + size_t{y} * v.width * v.channels;
    uint8_t* r = out.data() + size_t{y} * row;
    for (uint32_t x = 0; x < v.width; ++x) {
      if (colour) {
        r[x * 3] = in[x * 3 + 2];
        r[x * 3 + 1] = in[x * 3 + 1];
        r[x * 3 + 2] = in[x * 3];
      } else {
        r[x] = in[x];
      }
    }
  }
  return out;
}

Device::Device(Options opt) : opt_(std::move(opt)) {
  // The callback holds this, so the object must stay at its address as long as the peer can call
  // it; copying is deleted in the class.
  peer_.set_responder([this](Peer&, const std::string& ch, const Bytes& in) { respond(ch, in); });
}

Device::~Device() { stop(); }

bool Device::attach_usb(int port, const std::string& root, std::string* error, uint16_t product) {
  UsbConfig cfg;  // bulk IN, bulk OUT and interrupt, as pipe mode wants them
  cfg.product = product;
  // From here on a non-null usb_ also selects the USB framing in block_out() and the reply pipe in
  // request().
  usb_ = std::make_unique<UsbDevice>(peer_, cfg);
  return usb_->attach(port, root, error);
}

bool Device::listen_tcp(const std::string& address, uint16_t port, std::string* error) {
  tcp_ = std::make_unique<TcpListener>(peer_, address, port);
  return tcp_->start(error);
}

void Device::stop() {
  // The order matters: quit_ ends the page loops and the wait in send(), then the join makes sure
  // the page thread no longer uses the transports when they are taken down.
  quit_ = true;
  if (page_.joinable()) page_.join();
  if (tcp_) tcp_->stop();
  if (usb_ && usb_->attached()) usb_->unplug();
}

std::vector<int> Device::requests() {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

std::vector<ScanInfo> Device::scan_infos() {
  std::lock_guard<std::mutex> lk(mu_);
  return infos_;
}

void Device::send(const std::string& ch, Bytes b) {
  // A bounded amount ahead of the host: one item waiting at a time.
  while (peer_.has_queued(ch) && !quit_) std::this_thread::sleep_for(std::chrono::microseconds(100));
  // After quit_ the wait ends early, but the item is still queued.
  peer_.queue(ch, std::move(b));
}

void Device::block_out(const std::string& ch, const uint8_t* data, size_t n) {
  Bytes b = data_response(static_cast<uint32_t>(n));
  if (usb_) {
    // Over USB the response and its block are transfers of their own.
    send(ch, std::move(b));
    send(ch, Bytes(data, data + n));
    return;
  }
  // TCP is a byte stream, so response and block can go as one item; the host separates them by the
  // length in the response.
  b.insert(b.end(), data, data + n);
  send(ch, std::move(b));
}

// Queues directly instead of through send(), so answering a request does not wait for earlier
// items to leave.
void Device::status(const std::string& ch, int8_t st, int8_t detail) { peer_.queue(ch, status_response(st, detail)); }

void Device::drop() {
  if (tcp_) tcp_->close_all();
  if (usb_) usb_->unplug_soon();
}

void Device::respond(const std::string& ch, const Bytes& in) {
  // Over USB every write is a frame; over TCP the bytes come as they come.
  Bytes& p = pending_[ch];
  p.insert(p.end(), in.begin(), in.end());
  for (;;) {
    if (p.size() < 4) return;
    // The first byte alone decides the length: 4 + 160 bytes for settings, 4 for any other
    // request. If 168 bytes have gathered and start with 0x21, the loop handles the settings and
    // then one more request; an incomplete rest stays in pending_ for the next call.
    const size_t need = p[0] == 0x21 ? 164 : 4;
    if (p.size() < need) return;
    Bytes body(p.begin() + 4, p.begin() + static_cast<long>(need));
    const uint8_t cmd = p[0];
    p.erase(p.begin(), p.begin() + static_cast<long>(need));
    request(ch, cmd, body);
  }
}

void Device::request(const std::string& ch, uint8_t cmd, const Bytes& body) {
  // Requests from any USB channel whose name starts with "pipe" are answered on pipe0; a TCP
  // request is answered on its own channel.
  const std::string out = usb_ && ch.rfind("pipe", 0) == 0 ? "pipe0" : ch;
  ScanInfo info;
  {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back(cmd);
    if (cmd == 0x21) {
      info = decode_scan_info(body);
      infos_.push_back(info);
    }
    // Checked under the same lock in which finish() clears the flag, so a cancel either finds the
    // page still running or falls through to its own status 1 below.
    if (cmd == 0x22 && page_running_) {
      cancel_ = true;  // the page answers it
      return;
    }
  }
  // The default of -1 matches no request byte. A failed request has already been recorded above,
  // but it changes no sheet state and starts no page.
  if (static_cast<int>(cmd) == opt_.fail_cmd) {
    status(out, opt_.fail_status, opt_.fail_detail);
    return;
  }
  switch (cmd) {
    case 0x20:  // lock
      not_yet_left_ = opt_.not_yet;
      sheet_ = 0;
      status(out, 0);
      return;
    case 0x21:  // settings: the sheet's page follows at once
      // Queued before the thread starts, so the host reads this status ahead of the first 'T'.
      status(out, 0);
      if (opt_.silent) return;
      // The previous thread must be joined before page_ is assigned, as assigning over a joinable
      // std::thread terminates the program. Joining before the flags are set also keeps the old
      // page from clearing them.
      if (page_.joinable()) page_.join();
      cancel_ = false;
      page_running_ = true;
      page_ = std::thread([this, out, info, s = sheet_] { run_page(out, info, s); });
      return;
    case 0x22:  // cancel with no page in progress
      status(out, 1);
      return;
    case 0x12:  // another sheet?
      // The last sheet is tested first, so the final no comes without any 2 before it. With sheets
      // 2 and not_yet 1 the answers are 2, then 0, then no_sheet_status.
      if (sheet_ + 1 >= opt_.sheets) {
        status(out, opt_.no_sheet_status);
      } else if (not_yet_left_ > 0) {
        --not_yet_left_;
        status(out, 2);
      } else {
        ++sheet_;
        not_yet_left_ = opt_.not_yet;
        status(out, 0);
      }
      return;
    case 0x30:
    case 0x46:
    case 0x52:
      status(out, 0);
      return;
  }
  status(out, 9);  // unknown request
}

void Device::run_page(std::string ch, ScanInfo info, uint32_t sheet) {
  const Options& o = opt_;
  const bool given = o.raw_pages && !o.raw_pages->empty();
  std::vector<uint8_t> own;
  if (!given && !o.pictures.empty())
    own = raw_page(*o.pictures[sheet % o.pictures.size()], info, o.filler);
  else if (!given)
    own = raw_page(sheet, info, o.filler);
  const std::vector<uint8_t>& px = given ? (*o.raw_pages)[sheet % o.raw_pages->size()] : own;
  const bool cut_here = o.cut != Cut::kNone && sheet == o.cut_sheet;
  // A block size of 0 would never advance the loop, so it counts as 1.
  const size_t block = o.block_bytes ? o.block_bytes : 1;
  auto finish = [&](int8_t st, int8_t detail) {
    // Clearing the flag and queueing the 'S' are one step under mu_. A cancel that gets the lock
    // afterwards sees no running page, and its answer is queued behind this one.
    std::lock_guard<std::mutex> lk(mu_);
    page_running_ = false;
    peer_.queue(ch, status_response(st, detail));
  };
  auto cancelled = [&] {
    for (uint32_t i = 0; i < o.after_cancel_blocks && !quit_; ++i) {
      send(ch, data_response(static_cast<uint32_t>(block)));
      send(ch, Bytes(block, 0x5C));
    }
    finish(1, 0);
  };
  size_t at = 0;
  while (at < px.size()) {
    if (quit_) return;
    if (cancel_) return cancelled();
    if (o.block_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(o.block_delay_ms));
    size_t n = std::min(block, px.size() - at);
    // True for the one block that contains cut_at. With blocks of 1000 and cut_at 2500 that is the
    // block at 2000, of which 500 bytes still go out; with cut_at 2000 none do. A cut_at at or
    // past the page's size never matches, and the page ends normally.
    if (cut_here && at + n > o.cut_at && at <= o.cut_at) {
      // The cut falls in this block: send up to it, then go wrong.
      const size_t part = o.cut_at - at;
      if (part) {
        send(ch, data_response(static_cast<uint32_t>(part)));
        send(ch, Bytes(px.begin() + static_cast<long>(at), px.begin() + static_cast<long>(at + part)));
      }
      switch (o.cut) {
        case Cut::kEndEarly: return finish(0, 0);
        case Cut::kStop: return finish(1, 0);
        case Cut::kStatus: return finish(o.cut_status, o.cut_detail);
        case Cut::kDrop:
          while (peer_.has_queued(ch) && !quit_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          {
            std::lock_guard<std::mutex> lk(mu_);
            page_running_ = false;
          }
          drop();
          return;
        case Cut::kNone: break;
      }
    }
    block_out(ch, px.data() + at, n);
    at += n;
  }
  // Catches a cancel that came while the last block was going out, after the loop's own check.
  if (cancel_) return cancelled();
  if (o.t_after_page) {
    send(ch, data_response(static_cast<uint32_t>(block)));
    send(ch, Bytes(block, 0x5C));
    // kForever is not reached in practice, so it is quit_ that ends the loop then.
    for (uint64_t sent = 0; sent < o.stray_tail && !quit_;) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(64 * 1024, o.stray_tail - sent));
      send(ch, Bytes(k, 0x5D));
      sent += k;
    }
  }
  // Runs on the page thread without mu_ held, so the callback may call requests() or scan_infos().
  if (o.on_page_end) o.on_page_end(sheet);
  finish(0, 0);
}

}  // namespace sim::c
