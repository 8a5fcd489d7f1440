// The L scanner simulator's device side, written from the L family's wire
// formats: the replies and events of the binary messages, and the JSON
// variant's texts and framed image stream.
#include <sim/image.h>
#include <sim/l/device.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace sim::l {

namespace {

// Replies, events and image data all leave through this one channel, so has_queued() in send()
// sees waiting replies too.
constexpr const char* kIn = "pipe0";

// Low byte first, like all numbers in both message sets: 0x0280 becomes 80 02.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Neither reader checks the size; callers must make sure that the bytes at the offset exist.
uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Eight bytes: two fixed ones, then message, body length and status. Message 4 with status 0x280
// is 1B 53 04 00 00 00 80 02.
Bytes binary_header(uint16_t msg, uint16_t length, uint16_t status) {
  Bytes b{0x1B, 0x53};
  put16(b, msg);
  put16(b, length);
  put16(b, status);
  return b;
}

// Two bytes longer than the binary header because the length takes 32 bits here.
Bytes json_header(uint16_t msg, uint32_t length, uint16_t flag) {
  Bytes b{0x1B, 0x4E};
  put16(b, msg);
  put32(b, length);
  put16(b, flag);
  return b;
}

// An event is message 2 whose body starts with the code. The length counts those two bytes plus
// any data the caller appends, hence the default of 2.
Bytes event(uint16_t code, uint16_t length = 2) {
  Bytes b = binary_header(2, length, 0x80);
  put16(b, code);
  return b;
}

// Media sizes in millimetres (the US sizes converted from inches).
bool media_mm(const std::string& name, double* w, double* h) {
  static const struct {
    const char* name;
    double w, h;
  } kSizes[] = {{"A4", 210, 297},       {"A5", 148, 210},       {"A6", 105, 148},      {"A3", 297, 420},
                {"B5", 182, 257},       {"Letter", 215.9, 279.4}, {"Legal", 215.9, 355.6}, {"Folio", 215.9, 330.2}};
  for (const auto& s : kSizes)
    if (name == s.name) {
      *w = s.w;
      *h = s.h;
      return true;
    }
  // w and h stay untouched for an unknown name, so the caller's defaults remain in force.
  return false;
}

// The page the device scans: a given image when one fits, else the pattern.
Bytes pixels(const Options& o, uint32_t page, uint32_t width, uint32_t rows, uint32_t ch, int dpi) {
  // Sheet pictures win over raw images, and a null entry falls through to them.
  if (page < o.sheets.size() && o.sheets[page]) {
    sim::ScanView v;
    v.x_dpi = v.y_dpi = dpi > 0 ? dpi : 300;
    v.width = width;
    v.height = rows;
    v.channels = ch;
    return sim::scan_sheet(*o.sheets[page], v).pixels;
  }
  // Images repeat: with two of them, page 2 is image 0 again. One whose byte count does not match
  // the requested geometry gives way to the pattern.
  if (o.images && !o.images->empty()) {
    const auto& im = (*o.images)[page % o.images->size()];
    if (im.size() == size_t{width} * rows * ch) return im;
  }
  return sim::pattern_page(page, width, rows, ch).pixels;
}

}  // namespace

// Returns the pattern alone, whatever images or sheets a device was given.
std::vector<uint8_t> page_pixels(uint32_t page, uint32_t width, uint32_t rows, uint32_t channels) {
  return sim::pattern_page(page, width, rows, channels).pixels;
}

Device::Device(Options opt) : opt_(std::move(opt)) {
  peer_.set_responder([this](Peer&, const std::string& ch, const Bytes& in) { respond(ch, in); });
}

Device::~Device() { stop(); }

bool Device::attach(int port, const std::string& root, std::string* error, uint16_t product) {
  UsbConfig cfg;
  cfg.vendor = 0x1234;
  // An explicit product wins; otherwise the message set chooses it. The product does not select
  // the protocol, which follows opt_.json alone.
  cfg.product = product ? product : opt_.json ? kProductJson : kProductBinary;
  usb_ = std::make_unique<UsbDevice>(peer_, cfg);
  if (!usb_->attach(port, root, error)) return false;
  // The thread starts only after a successful attach, and stop() ends it through quit_.
  if (opt_.chatter)
    chatter_ = std::thread([this] {
      while (!quit_) send(Bytes(4096, 0x55));
    });
  return true;
}

// Waits until the job thread has ended. It has to run before job_ is assigned again, because
// assigning to a joinable std::thread terminates the program.
void Device::join_job() {
  if (job_.joinable()) job_.join();
}

// quit_ must be set before the joins: a job may be waiting in send() for a host that no longer
// reads, or be in one of the endless fault loops. A second call finds nothing left to join or
// unplug, so the destructor may follow an explicit stop(). quit_ is never cleared, so a stopped
// device sends no more job data.
void Device::stop() {
  quit_ = true;
  join_job();
  if (chatter_.joinable()) chatter_.join();
  if (usb_ && usb_->attached()) usb_->unplug();
}

std::vector<int> Device::messages() {
  std::lock_guard<std::mutex> lk(mu_);
  return messages_;
}
std::vector<uint8_t> Device::job_setting() {
  std::lock_guard<std::mutex> lk(mu_);
  return setting_;
}
Ticket Device::ticket() {
  std::lock_guard<std::mutex> lk(mu_);
  return ticket_;
}
int Device::bad_tickets() {
  std::lock_guard<std::mutex> lk(mu_);
  return bad_tickets_;
}
std::vector<std::vector<uint8_t>> Device::pages_sent() {
  std::lock_guard<std::mutex> lk(mu_);
  return pages_;
}
Device::Geometry Device::geometry() {
  std::lock_guard<std::mutex> lk(mu_);
  return geometry_;
}

// Counts the control records that begin with "open". The size is checked first so that memcmp
// never reads past a short record.
size_t Device::opens() {
  size_t n = 0;
  for (const Record& r : peer_.received("control"))
    if (r.data.size() >= 4 && std::memcmp(r.data.data(), "open", 4) == 0) ++n;
  return n;
}

// A job that ran to its end leaves the feeder empty until the device is opened again (a user refills it between hosts).
void Device::empty_feeder() {
  // The count is stored before the flag. The other way round, feeder_empty() could compare with an
  // old count and refill the feeder at once.
  opens_at_empty_ = opens();
  emptied_ = true;
}

// If a job ended after the second open, the feeder stays empty until a third one is recorded.
bool Device::feeder_empty() {
  if (emptied_ && opens() > opens_at_empty_) emptied_ = false;
  return emptied_;
}

void Device::send(Bytes b) {
  // One transfer waiting at a time: the device keeps pace with the host.
  while (peer_.has_queued(kIn) && !quit_) std::this_thread::sleep_for(std::chrono::microseconds(100));
  // Once quit_ is set the transfer is dropped instead of queued. Replies do not come through here:
  // they are queued directly and so never wait for the host.
  if (!quit_) peer_.queue(kIn, std::move(b));
}

// Cuts the host's writes into messages. A header may bring its body along or only announce it; in
// the second case the awaiting_ fields carry the state to the next writes. With 120 bytes
// announced, writes of 100 and 20 bytes complete the message on the second one.
void Device::respond(const std::string& ch, const Bytes& in) {
  if (ch.rfind("pipe", 0) != 0) return;
  if (awaiting_msg_ >= 0) {
    // The body that the last header announced.
    awaiting_.insert(awaiting_.end(), in.begin(), in.end());
    if (awaiting_.size() < awaiting_len_) return;
    const int msg = awaiting_msg_;
    // Cleared before the message is handled, so the next write is read as a header again.
    awaiting_msg_ = -1;
    Bytes body = std::move(awaiting_);
    awaiting_.clear();
    if (opt_.json)
      respond_json(msg, body);
    else
      respond_binary(msg, body);
    return;
  }
  const size_t head = opt_.json ? 10 : 8;
  // A header has to arrive whole in one write; shorter writes and those with other leading bytes
  // are ignored and not recorded.
  if (in.size() < head) return;
  const bool ok = opt_.json ? (in[0] == 0x1B && in[1] == 0x4E) : (in[0] == 0x1B && in[1] == 0x53);
  if (!ok) return;
  const int msg = get16(in, 2);
  // Both headers hold the length at offset 4, but it is 32 bits wide in JSON and 16 in binary.
  const uint32_t len = opt_.json ? get32(in, 4) : get16(in, 4);
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Recorded as soon as the header arrives, so a message whose body never comes is still listed.
    messages_.push_back(msg);
  }
  Bytes body(in.begin() + static_cast<long>(head), in.end());
  if (body.size() < len) {
    awaiting_msg_ = msg;
    awaiting_len_ = len;
    awaiting_ = std::move(body);
    return;
  }
  if (opt_.json)
    respond_json(msg, body);
  else
    respond_binary(msg, body);
}

// ---- binary ----

void Device::respond_binary(int msg, const Bytes& body) {
  switch (msg) {
    case 6:
      peer_.queue(kIn, binary_header(6, 0, 0x80));
      return;
    case 4: {
      // One condition is reported at a time: a jam hides an open cover, and both hide the paper
      // state.
      const uint16_t word = opt_.jam ? 0x380 : opt_.cover_open ? 0x480 : opt_.paper && !feeder_empty() ? 0x280 : 0x180;
      peer_.queue(kIn, binary_header(opt_.wrong_message ? 5 : 4, 0, word));
      return;
    }
    case 5:
      peer_.queue(kIn, binary_header(5, 0, opt_.busy ? 0x88 : 0x80));
      return;
    case 1: {
      {
        std::lock_guard<std::mutex> lk(mu_);
        setting_ = body;
      }
      Bytes r = binary_header(1, 1, 0x80);
      r.push_back(0);
      // The reply is queued before join_job(), which may block until the previous job has
      // finished.
      peer_.queue(kIn, r);
      join_job();
      // Cleared only after the join; earlier, a previous job that had been told to cancel would
      // miss it and run on.
      cancel_ = false;
      job_ = std::thread([this, body] { run_binary(body); });
      return;
    }
    case 15:
      // Only raises the flag. The job thread notices it at its next check and sends the closing
      // event itself.
      cancel_ = true;
      return;
  }
}

void Device::run_binary(std::vector<uint8_t> setting) {
  // The fields read below lie within these 36 bytes, so a shorter setting starts no scan.
  if (setting.size() < 36) return;
  // The job works on its own copy, so changes made through options() take effect with the next
  // job.
  const Options o = opt_;
  const uint32_t width = get32(setting, 4), rows = get32(setting, 8);
  const uint32_t ch = setting[0] == 3 ? 3 : 1;
  const bool duplex = setting[25] == 2;
  {
    std::lock_guard<std::mutex> lk(mu_);
    geometry_ = {width, rows, ch};
    pages_.clear();
  }
  // Counts over the whole job, not per page, so the fault positions can fall on later pages. Their
  // default of -1 never matches.
  int block = 0;
  // Returns true when the job must end, having already sent what the host should see: event 3, or
  // event 8 over and over until stop() with ignore_cancel.
  auto cancelled = [&]() {
    if (!cancel_) return false;
    if (o.ignore_cancel) {
      // Events without end: only the host's own bound ends the job.
      while (!quit_) {
        send(event(8));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return true;
    }
    send(event(3));
    return true;
  };
  send(event(8));
  for (uint32_t page = 0; page < o.pages && !quit_; ++page) {
    if (cancelled()) return;
    const bool back = duplex && page % 2 == 1;
    // The pause between sheets is filled with calibration events, as a device keeps its host waiting.
    for (int waited = 0; page > 0 && waited < o.page_gap_ms && !quit_; waited += 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      send(event(8));
    }
    send(event(back ? 0x209 : 9));
    Bytes px = pixels(o, page, width, rows, ch, get16(setting, 20));
    if (o.keep_pages) {
      std::lock_guard<std::mutex> lk(mu_);
      // Stored before extra_bytes are appended, so pages_sent() shows the page alone.
      pages_.push_back(px);
    }
    px.insert(px.end(), o.extra_bytes, 0x80);
    // A page of 7000 bytes in blocks of 3000 goes out as 3000, 3000 and 1000. block_bytes must be
    // above zero for the loop to advance.
    for (size_t at = 0; at < px.size(); at += o.block_bytes, ++block) {
      if (o.block_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(o.block_delay_ms));
      if (cancelled()) return;
      // A stall ends the job without any event, so the host is left waiting.
      if (block == o.stall_at_block) return;
      if (block == o.unplug_at_block) {
        usb_->unplug_soon();
        return;
      }
      if (block == o.cancel_at_block) {
        send(event(3));
        return;
      }
      if (block == o.jam_at_block) {
        send(event(5));
        return;
      }
      const size_t n = std::min<size_t>(o.block_bytes, px.size() - at);
      if (block == o.data_length_at) {
        // This event takes the place of the block: its pixels are skipped and counting goes on.
        // The two code bytes are still sent, although the length announces fewer.
        send(event(0, o.data_length));
        continue;
      }
      // The length includes the two bytes of the code and has 16 bits, so a block can hold at most
      // 65533 image bytes.
      Bytes b = event(0, static_cast<uint16_t>(n + 2));
      b.insert(b.end(), px.begin() + static_cast<long>(at), px.begin() + static_cast<long>(at + n));
      send(std::move(b));
    }
    send(event(7));
  }
  // A cancel that arrives after the last block still ends the job with event 3, and the feeder
  // then keeps its paper.
  if (cancelled()) return;
  // Done before the final event, so a host that asks for the status right after it already finds
  // the feeder empty.
  empty_feeder();
  send(event(1));
}

// ---- JSON ----

Bytes Device::status_json() {
  // ordered_json keeps the members in the order written here, where plain json would sort them by
  // name.
  nlohmann::ordered_json j;
  j["adfCoverOpen"] = opt_.cover_open;
  j["jamPresent"] = opt_.jam || jam_now_;
  j["adfPaperLoaded"] = opt_.paper && !feeder_empty();
  j["busy"] = opt_.busy;
  j["flatbedCoverOpen"] = opt_.flatbed_cover_open;
  j["ready"] = !opt_.not_ready;
  const std::string s = opt_.indented_status ? j.dump(4) : j.dump();
  return Bytes(s.begin(), s.end());
}

void Device::respond_json(int msg, const Bytes& body) {
  auto reply = [&](int m, const std::string& text) {
    Bytes b = json_header(static_cast<uint16_t>(m), static_cast<uint32_t>(text.size()), 0x80);
    b.insert(b.end(), text.begin(), text.end());
    peer_.queue(kIn, b);
  };
  switch (msg) {
    case 3:
      reply(3, nlohmann::json{{"model", "L simulator"}, {"firmware", "1.0"}}.dump());
      return;
    case 4: {
      const Bytes s = status_json();
      reply(4, std::string(s.begin(), s.end()));
      return;
    }
    case 1: {
      Ticket t;
      t.text.assign(body.begin(), body.end());
      // With exceptions turned off, bad text gives a discarded value, which is checked next.
      const nlohmann::json j = nlohmann::json::parse(t.text, nullptr, false);
      if (!j.is_discarded() && j.is_object()) {
        t.parsed = true;
        t.imageComposition = j.value("imageComposition", "");
        if (j.contains("resolution") && j["resolution"].contains("value")) {
          const auto& v = j["resolution"]["value"];
          t.xres = v.value("xres", 0);
          t.yres = v.value("yres", 0);
        }
        t.ScanDuplex = j.value("ScanDuplex", "");
        t.scanSource = j.value("scanSource", -1);
        t.mediaSize = j.value("mediaSize", "");
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        setting_ = body;
        ticket_ = t;
        // A bad ticket is stored and counted too, with parsed left false.
        if (!t.parsed) ++bad_tickets_;
      }
      reply(1, nlohmann::json{{"status", "starting scan"}}.dump());
      // The host gets the same reply for a bad ticket, but no image stream follows.
      if (!t.parsed) return;
      join_job();
      cancel_ = false;
      // Reset after the join, since the previous job may still have set it.
      jam_now_ = false;
      job_ = std::thread([this, t] { run_json(t); });
      return;
    }
    case 15:
      cancel_ = true;
      return;
  }
}

void Device::run_json(Ticket t) {
  const Options o = opt_;
  const uint32_t ch = t.imageComposition == "RGB24BIT" ? 3 : 1;
  const int res = t.xres > 0 ? t.xres : 300;
  uint32_t width = o.page_width, rows = o.page_rows;
  // Both sizes must be given to override the ticket. Otherwise A4 at 300 dpi gives 210 * 300 /
  // 25.4 = 2480 pixels and 3507 rows, fractions cut off.
  if (!width || !rows) {
    double w = 210, h = 297;
    media_mm(t.mediaSize, &w, &h);
    width = static_cast<uint32_t>(w * res / 25.4);
    rows = static_cast<uint32_t>(h * res / 25.4);
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    geometry_ = {width, rows, ch};
    pages_.clear();
  }
  // The stream is cut into frames wherever frame_bytes falls.
  Bytes pending;
  bool first_frame = true;
  // Sends full frames and, with all set, the remainder as well. With frames of 16384 and 40000
  // bytes pending, flush(false) sends two and keeps 7232. A false result tells the job to stop.
  auto flush = [&](bool all) {
    while (!quit_ && (pending.size() >= o.frame_bytes || (all && !pending.empty()))) {
      const size_t n = std::min<size_t>(pending.size(), o.frame_bytes);
      const uint32_t announced = first_frame && o.frame_length ? o.frame_length : static_cast<uint32_t>(n);
      first_frame = false;
      Bytes f = json_header(2, announced, 0);
      f.insert(f.end(), pending.begin(), pending.begin() + static_cast<long>(n));
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
      send(std::move(f));
      // After a frame whose announced length is not its real one, the rest is thrown away.
      if (announced != n) {
        pending.clear();
        return false;
      }
    }
    return !quit_;
  };
  auto add = [&](const std::string& s) { pending.insert(pending.end(), s.begin(), s.end()); };
  auto end_frame = [&]() {
    flush(true);
    // The flag 1 on an empty frame marks the end of the stream; empty_frames sends the same header
    // with flag 0.
    send(json_header(2, 0, 1));
  };
  // Only placed in pending here: it leaves with the first frame, so the faults that send nothing
  // but empty transfers or frames never deliver it.
  add("OK");
  if (o.garbage_stream) {
    while (!quit_) {
      pending.insert(pending.end(), o.frame_bytes, 'x');
      if (!flush(false)) return;
    }
    return;
  }
  if (o.zero_transfers) {
    while (!quit_) send(Bytes{});
    return;
  }
  if (o.empty_frames) {
    while (!quit_) {
      send(json_header(2, 0, 0));
    }
    return;
  }
  int block = 0;
  for (uint32_t page = 0; page < o.pages && !quit_; ++page) {
    Bytes px = pixels(o, page, width, rows, ch, res);
    if (o.keep_pages) {
      std::lock_guard<std::mutex> lk(mu_);
      pages_.push_back(px);
    }
    px.insert(px.end(), o.extra_bytes, 0x80);
    char head[128];
    std::snprintf(head, sizeof head, "%s\n# X %d Y %d\n%u %u\n255\n", ch == 3 ? "P6" : "P5", res, res, width, rows);
    const std::string header = head;
    // at is advanced at the bottom of the body, by the size of each block.
    for (size_t at = 0; at < px.size(); ++block) {
      if (o.block_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(o.block_delay_ms));
      if (cancel_) {
        if (o.ignore_cancel) {
          // Blocks without end: only the host's own bound ends the transfer.
          while (!quit_) {
            add("BLOCK=100BYTES\n");
            pending.insert(pending.end(), 100, 0x80);
            if (!flush(true)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          return;
        }
        // A cancel from the host ends the stream without a closing word, after whatever was still
        // pending.
        end_frame();
        return;
      }
      if (block == o.stall_at_block) {
        // Bytes already collected are sent first, so the host stops in mid-stream with no end
        // frame.
        flush(true);
        return;
      }
      if (block == o.unplug_at_block) {
        flush(true);
        usb_->unplug_soon();
        return;
      }
      if (block == o.cancel_at_block) {
        add("JOBCANCEL");
        // Set before the end frame, so the status the host asks for afterwards already shows the
        // jam.
        if (o.jam_after_cancel) jam_now_ = true;
        end_frame();
        return;
      }
      const size_t n = std::min<size_t>(o.block_bytes, px.size() - at);
      const bool with_header = at == 0;
      // The first block of a page also carries the picture header, and its count includes it: 3000
      // image bytes and a 31-byte header are announced as 3031.
      const size_t count = n + (with_header ? header.size() : 0);
      const std::string shown = with_header && page == 0 && !o.block_count.empty() ? o.block_count : std::to_string(count);
      add("BLOCK=" + shown + "BYTES\n");
      if (with_header) add(header);
      pending.insert(pending.end(), px.begin() + static_cast<long>(at), px.begin() + static_cast<long>(at + n));
      at += n;
      if (!flush(false)) return;
    }
    // The separator stands between pages only; after the last one comes the closing word.
    if (page + 1 < o.pages) add("NEWFILE=000000\n");
  }
  if (quit_) return;
  add("JOBDONE");
  // As in the binary job, the feeder is emptied before the host can see the end.
  empty_feeder();
  end_frame();
}

}  // namespace sim::l
