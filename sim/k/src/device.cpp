// The K scanner simulator's device side, from the K family's wire formats.
#include <sim/k/device.h>
#include <sim/k/xml.h>

#include <algorithm>
#include <cstring>

namespace sim::k {

namespace {

// Plays the scanner's side of two USB conversations: frames arriving on the lock or command pipe
// reach respond, and each answer is queued on the matching IN pipe. Lock messages are parsed as
// XML. Command blocks are checked against a table, and one that announces data is held until its
// bytes are in. Data blocks set the job's resolution, colour, window and cameras, so they must
// come before the scan that uses them: opcode 0x30 resets the job, 0x31 prepares a page and sends
// its header, 0x32 hands out its bytes. The record lists are filled and copied under mu_.
const char kLockIn[] = "pipe1";    // OUT endpoint 0x01
const char kLockOut[] = "pipe0";   // IN endpoint 0x81
const char kCmdIn[] = "pipe3";     // OUT endpoint 0x02
const char kCmdOut[] = "pipe2";    // IN endpoint 0x82

// Big-endian, so 00 00 02 F5 reads as 757. The casts come before the shifts because a byte
// promoted to int could overflow when shifted by 24.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Always 12 bytes; only byte 8, the status code, varies.
Bytes status_block(uint8_t s) { return Bytes{0x00, 0x53, 0x54, 0x53, 0, 0, 0, 0, s, 0, 0, 0}; }

// What a command block must carry: `number` is the expected tag except where it is 2, `flag` must
// equal byte 15, and the product decides which of the two lengths applies.
struct Expect {
  int number;
  uint8_t direction;
  uint32_t length;      // 0xFFFFFFFF: any above 0
  uint32_t zkt_length;
  uint8_t flag;
};

// The command table by opcode and direction.
const Expect* expect_of(uint8_t opcode, uint8_t direction) {
  // Opcode 0x20 stands here twice, once per direction, so a lookup needs both keys. The table is
  // static because callers keep a pointer into it.
  static const struct {
    uint8_t opcode;
    Expect e;
  } table[] = {
      {0x01, {2, 0x80, 2, 2, 0x0E}},     {0x10, {4, 0x80, 236, 257, 0}},  {0x17, {13, 0x80, 1, 1, 0}},
      {0x20, {14, 0x80, 757, 757, 0}},   {0x20, {15, 0x00, 757, 757, 0}}, {0x21, {16, 0x00, 36, 37, 0}},
      {0x22, {17, 0x00, 87, 87, 0}},     {0x23, {18, 0x00, 4, 4, 0}},     {0x30, {19, 0x80, 8, 8, 0x40}},
      {0x31, {20, 0x80, 213, 213, 0}},   {0x32, {255, 0x80, 0xFFFFFFFF, 0xFFFFFFFF, 0}},
      {0x33, {21, 0x00, 0, 0, 0}},       {0x34, {22, 0x80, 12, 12, 0}},
  };
  for (const auto& t : table)
    if (t.opcode == opcode && t.e.direction == direction) return &t.e;
  return nullptr;
}

std::string lock_reply(const std::string& body) {
  return "<task bytes='00000000000000000000' id='00000000000000000001' reply='00000000000000000001'>\n" + body +
         "</task>\n";
}

// Clockwise: what a scanner that feeds the sheet sideways sends of an upright page.
PageImage turn_clockwise(const PageImage& u) {
  // Width and height swap, and column `col` of the result is read from source row height - 1 -
  // col. For a page 2 wide and 3 high, the bottom left pixel (row 2, column 0) lands top left and
  // the old top left pixel lands top right.
  PageImage d{u.height, u.width, u.channels, Bytes(u.pixels.size())};
  const uint32_t c = u.channels;
  for (uint32_t r = 0; r < d.height; ++r)
    for (uint32_t col = 0; col < d.width; ++col)
      std::memcpy(&d.pixels[(size_t(r) * d.width + col) * c],
                  &u.pixels[(size_t(u.height - 1 - col) * u.width + r) * c], c);
  return d;
}

}  // namespace

PageImage upright_page(const Options& o, uint32_t sheet, uint32_t side, uint32_t width, uint32_t height,
                       uint32_t channels, uint32_t dpi) {
  // A sheet always takes two places in the list, even when one camera scans: with three pictures,
  // sheet 1 side 0 gets index 2 and side 1 wraps to index 0. One-sided jobs thus step over every
  // second place.
  if (o.images && !o.images->empty()) {
    const size_t sides = 2;
    const SheetPicture& pic = (*o.images)[(sheet * sides + side) % o.images->size()];
    ScanView v;
    v.x_dpi = v.y_dpi = dpi;
    v.width = width;
    v.height = height;
    v.channels = channels;
    return scan_sheet(pic, v);
  }
  return pattern_page(sheet * 2 + side + 1, width, height, channels);
}

Device::Device(Options opt) : opt_(std::move(opt)) {
  peer_.set_responder([this](Peer&, const std::string& ch, const Bytes& in) { respond(ch, in); });
}

// The mutex and the lists are declared after usb_ and so destroyed before it; the plug is pulled
// first, while what the responder uses still exists.
Device::~Device() { stop(); }

bool Device::attach_usb(int port, const std::string& root, std::string* error) {
  UsbConfig cfg;
  cfg.vendor = kVendor;
  cfg.product = opt_.product;
  // The position in this list gives each pipe its channel name, so reordering it means changing
  // the four channel constants too. The product id is fixed here, while on_command reads the
  // option again for each block.
  cfg.pipes = {{512, 0x81, 0, 2}, {512, 0x01, 0, 2}, {512, 0x82, 0, 2}, {512, 0x02, 0, 2}};
  usb_ = std::make_unique<UsbDevice>(peer_, cfg);
  return usb_->attach(port, root, error);
}

void Device::stop() {
  if (usb_ && usb_->attached()) usb_->unplug();
}

std::vector<Command> Device::commands() {
  std::lock_guard<std::mutex> lk(mu_);
  return commands_;
}
std::vector<std::vector<uint8_t>> Device::data_of(uint8_t opcode) {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::vector<uint8_t>> out;
  // Read commands are recorded too, but without data; the direction test keeps reads of 0x20 apart
  // from writes of it.
  for (const Command& c : commands_)
    if (c.opcode == opcode && c.direction == 0 && !c.data.empty()) out.push_back(c.data);
  return out;
}
std::vector<std::string> Device::tasks() {
  std::lock_guard<std::mutex> lk(mu_);
  return tasks_;
}
std::vector<std::string> Device::unlock_ids() {
  std::lock_guard<std::mutex> lk(mu_);
  return unlock_ids_;
}
std::vector<std::vector<uint8_t>> Device::jpegs() {
  std::lock_guard<std::mutex> lk(mu_);
  return jpegs_;
}
std::vector<std::string> Device::errors() {
  std::lock_guard<std::mutex> lk(mu_);
  return errors_;
}
int Device::stops() {
  std::lock_guard<std::mutex> lk(mu_);
  return stops_;
}

std::vector<uint8_t> Device::configuration() {
  std::vector<uint8_t> c(757);
  // The value wraps at 256: byte 0 is 3, byte 1 is 10 and byte 37 is 6 (262 - 256). The pattern
  // repeats only every 256 bytes, which makes a shifted copy show.
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(i * 7 + 3);
  return c;
}

void Device::error(std::string what) {
  // Takes mu_, which is not recursive, so a caller must not hold it already.
  std::lock_guard<std::mutex> lk(mu_);
  errors_.push_back(std::move(what));
}

void Device::respond(const std::string& ch, const Bytes& in) {
  if (ch == kLockIn) on_task(in);
  if (ch == kCmdIn) on_command(in);
}

void Device::on_task(const Bytes& in) {
  const std::string text(in.begin(), in.end());
  {
    std::lock_guard<std::mutex> lk(mu_);
    tasks_.push_back(text);
  }
  std::string why;
  std::optional<xml::Element> doc = xml::parse(text, &why);
  if (!doc || doc->name != "task" || !doc->attributes.count("bytes") || !doc->attributes.count("id") ||
      !doc->attributes.count("reply")) {
    error("task message not understood: " + (doc ? "root " + doc->name : why));
    peer_.queue(kLockOut, bytes(lock_reply("\t<status>fail</status>\n")));
    return;
  }
  if (doc->child("resourcelock")) {
    // A wrong size is only recorded; the lock request still gets its normal answer.
    if (doc->attributes["bytes"] != "00000000000000000130" || text.size() != 130)
      error("lock message of " + std::to_string(text.size()) + " bytes");
    std::string body;
    // Busy answers run out before waking ones start: with busy 2 and waking 1, the fourth request
    // is the first to succeed. A new scan does not reset these counters.
    if (opt_.busy > busy_left_) {
      ++busy_left_;
      body = "\t<status>busy</status>\n";
    } else if (opt_.waking > waking_left_) {
      ++waking_left_;
      body = "\t<status>waking</status>\n\t<wakingcount>" + std::to_string(opt_.waking_count) + "</wakingcount>\n";
    } else {
      locked_ = true;
      body = "\t<status>success</status>\n\t<lockid>" + opt_.lock_id + "</lockid>\n";
    }
    peer_.queue(kLockOut, bytes(lock_reply(body)));
    return;
  }
  if (const xml::Element* u = doc->child("resourceunlock")) {
    const xml::Element* id = u->child("lockid");
    const std::string got = id ? id->text : "";
    {
      std::lock_guard<std::mutex> lk(mu_);
      unlock_ids_.push_back(got);
    }
    // Success needs a held lock and its id. The lock is dropped either way, so another unlock
    // fails until a new lock is granted.
    const bool ok = locked_ && got == opt_.lock_id;
    if (!ok) error("unlock with lock id \"" + got + "\"");
    locked_ = false;
    peer_.queue(kLockOut, bytes(lock_reply(ok ? "\t<status>success</status>\n" : "\t<status>fail</status>\n")));
    return;
  }
  error("task without resourcelock or resourceunlock");
  peer_.queue(kLockOut, bytes(lock_reply("\t<status>fail</status>\n")));
}

void Device::status(uint8_t s) { peer_.queue(kCmdOut, status_block(s)); }

void Device::data_reply(uint8_t opcode, Bytes data, bool with_status) {
  // The two faults are tested first and replace the whole normal reply; their default 0 matches no
  // opcode in the table. A shortened reply gets no status after it: a 213-byte header goes out as
  // 106 bytes alone.
  if (opt_.status_for_data == opcode) {
    status(0);
    return;
  }
  if (opt_.short_reply == opcode) {
    data.resize(data.size() / 2);
    peer_.queue(kCmdOut, std::move(data));
    return;
  }
  // With `with_status` the status block ends the same transfer as the data; otherwise it follows
  // as a transfer of its own.
  if (with_status) {
    Bytes s = status_block(0);
    data.insert(data.end(), s.begin(), s.end());
    peer_.queue(kCmdOut, std::move(data));
    return;
  }
  peer_.queue(kCmdOut, std::move(data));
  status(0);
}

void Device::on_command(const Bytes& in) {
  // While data is owed, each frame counts as data, whatever it looks like. A 757-byte block sent
  // as 512 and 245 bytes is complete, recorded and acted on only at the second frame.
  if (awaiting_data_) {
    pending_.data.insert(pending_.data.end(), in.begin(), in.end());
    if (pending_.data.size() < pending_.length) return;
    awaiting_data_ = false;
    if (pending_.data.size() > pending_.length) error("data block longer than its command said");
    {
      std::lock_guard<std::mutex> lk(mu_);
      commands_.push_back(pending_);
    }
    on_data(pending_);
    return;
  }
  if (in.size() != 20) {
    error("command block of " + std::to_string(in.size()) + " bytes");
    status(5);
    return;
  }
  Command c;
  c.tag = be32(&in[4]);
  c.length = be32(&in[8]);
  c.direction = in[12];
  c.opcode = in[13];
  const bool zkt = opt_.product == kProductZkt;
  const Expect* e = expect_of(c.opcode, c.direction);
  if (std::memcmp(in.data(), "CMD\0", 4) != 0) error("command block without its signature");
  if (!e) {
    error("unknown opcode " + std::to_string(c.opcode) + " direction " + std::to_string(c.direction));
    status(5);
    return;
  }
  const uint32_t want_len = zkt ? e->zkt_length : e->length;
  // The tag is the table's number, such as 4 for opcode 0x10, except that opcode 0x01 has number 2
  // and tag 1. Mismatches from here on are recorded, but the command is still carried out.
  const uint32_t want_tag = e->number == 2 ? 1u : static_cast<uint32_t>(e->number);
  if (c.tag != want_tag) error("opcode " + std::to_string(c.opcode) + " with tag " + std::to_string(c.tag));
  if (want_len == 0xFFFFFFFF ? c.length == 0 : c.length != want_len)
    error("opcode " + std::to_string(c.opcode) + " with length " + std::to_string(c.length));
  if (in[15] != e->flag) error("opcode " + std::to_string(c.opcode) + " with byte 15 " + std::to_string(in[15]));
  if (in[14] != 0 || in[16] || in[17] || in[18] || in[19]) error("command block with stray bytes");
  // The status for such a command waits until its data block has been handled by on_data.
  if (c.direction == 0 && c.length > 0) {
    pending_ = c;
    awaiting_data_ = true;
    return;
  }
  {
    // The lock ends with this block, because the stop case and next_page take mu_ again.
    std::lock_guard<std::mutex> lk(mu_);
    commands_.push_back(c);
  }
  switch (c.opcode) {
    case 0x01:
      data_reply(c.opcode, Bytes{0x01, 0x00}, false);
      return;
    case 0x10: {
      Bytes d(want_len, 0);
      d[220] = opt_.scanner_type;
      data_reply(c.opcode, std::move(d), false);
      return;
    }
    case 0x17:
      data_reply(c.opcode, Bytes{static_cast<uint8_t>(opt_.paper ? 1 : 0)}, true);
      return;
    case 0x20:
      // Forgets the cameras of an earlier job; otherwise a one-sided job after a two-sided one
      // would still count two.
      cameras_ = 0;
      data_reply(c.opcode, configuration(), false);
      return;
    case 0x30: {
      Bytes d(8);
      put_be32(&d[0], opt_.chunk);
      put_be32(&d[4], 14032);
      start_scan();
      data_reply(c.opcode, std::move(d), true);
      return;
    }
    case 0x31: {
      if (!scanning_ || stopped_) {
        status(2);
        return;
      }
      // Sent once per job, when exactly `status_after` pages are done; 0 puts it before the first
      // header.
      if (opt_.status && !status_sent_ && pages_sent_ == static_cast<uint32_t>(opt_.status_after)) {
        status_sent_ = true;
        status(static_cast<uint8_t>(opt_.status));
        return;
      }
      // A page already prepared skips this part, so asking again repeats its header. For a new
      // page, the "no image" answers come first, then the zero headers, then the page: with 2 and
      // 1, the fourth request gets it.
      if (!page_ready_) {
        if (sheet_ >= opt_.sheets) {
          status(2);
          return;
        }
        if (no_image_left_ > 0) {
          --no_image_left_;
          status(1);
          return;
        }
        if (zero_left_ > 0) {
          --zero_left_;
          data_reply(c.opcode, Bytes(213, 0), false);
          return;
        }
        if (!next_page()) {
          status(6);
          return;
        }
      }
      Bytes h(213, 0);
      // The option changes only the announced size; the pieces still follow the real length of
      // page_.
      put_be32(&h[4], opt_.image_size ? opt_.image_size : static_cast<uint32_t>(page_.size()));
      const PageImage& shape = last_shape_;
      // Back from pixels to 1/1200 inch, after any turn: 2550 pixels at 300 dpi give 10200.
      put_be32(&h[21], shape.width * 1200 / res_);
      put_be32(&h[25], shape.height * 1200 / res_);
      data_reply(c.opcode, std::move(h), false);
      return;
    }
    case 0x32: {
      if (opt_.never_answer_image) return;
      const int piece = pieces_++;
      if (piece == opt_.unplug_piece) {
        // This runs inside the responder, on the device's own thread, where the waiting unplug
        // must not be used.
        usb_->unplug_soon();
        return;
      }
      // Injected before the piece is queued, since a fault applies to the next item; with `split`
      // set only one transfer is held back.
      if (piece == opt_.stall_piece) peer_.inject(kCmdOut, Fault{Fault::kStall, 0, opt_.stall_ms, {}});
      // The last piece is what remains: 150000 bytes asked for by 65536 come as 65536, 65536 and
      // 18928. The inner min keeps the subtraction from wrapping, and with nothing left only the
      // status goes out.
      const size_t n = std::min<size_t>(c.length, page_.size() - std::min(page_off_, page_.size()));
      Bytes d(page_.begin() + static_cast<long>(page_off_), page_.begin() + static_cast<long>(page_off_ + n));
      page_off_ += n;
      if (opt_.split && d.size() > opt_.split) {
        for (size_t at = 0; at < d.size(); at += opt_.split)
          peer_.queue(kCmdOut, Bytes(d.begin() + static_cast<long>(at),
                                     d.begin() + static_cast<long>(std::min(d.size(), at + opt_.split))));
      } else if (!d.empty()) {
        peer_.queue(kCmdOut, std::move(d));
      }
      status(0);
      // Clearing page_ready_ keeps a page from being counted twice and makes the next 0x31 prepare
      // another. With two cameras, side 0 leads to side 1, and then to side 0 of the next sheet.
      if (page_ready_ && page_off_ >= page_.size()) {
        page_ready_ = false;
        ++pages_sent_;
        if (++side_ >= static_cast<uint32_t>(std::max(cameras_, 1))) {
          side_ = 0;
          ++sheet_;
        }
        no_image_left_ = opt_.no_image;
        zero_left_ = opt_.zero_size;
      }
      return;
    }
    case 0x33: {
      std::lock_guard<std::mutex> lk(mu_);
      ++stops_;
      // After an obeyed stop, header requests get status 2 until a new 0x30.
      if (!opt_.ignore_stop) {
        stopped_ = true;
        page_ready_ = false;
      }
    }
      status(0);
      return;
    case 0x34:
      scanning_ = false;
      data_reply(c.opcode, Bytes(12, 0), false);
      return;
  }
  status(5);
}

void Device::on_data(Command& c) {
  switch (c.opcode) {
    case 0x20:
      if (c.data.size() != 757) error("configuration of " + std::to_string(c.data.size()) + " bytes");
      break;
    case 0x21:
      // Byte 1 counts from 0 and the highest wins, so blocks for 0 and 1 give two cameras in
      // either order.
      if (c.data.size() >= 2) cameras_ = std::max(cameras_, c.data[1] + 1);
      break;
    case 0x22:
      if (c.data.size() == 87) {
        // Bytes 01 2C give 300. The floor of 1 keeps the header's division by res_ from dividing
        // by zero.
        res_ = std::max(1, (c.data[4] << 8) | c.data[5]);
        channels_ = c.data[3] == 2 ? 3 : 1;
        win_w_ = be32(&c.data[16]);
        win_h_ = be32(&c.data[20]);
      }
      break;
  }
  status(0);
}

void Device::start_scan() {
  scanning_ = true;
  stopped_ = false;
  sheet_ = side_ = pages_sent_ = 0;
  page_ready_ = false;
  status_sent_ = false;
  pieces_ = 0;
  no_image_left_ = opt_.no_image;
  zero_left_ = opt_.zero_size;
}

bool Device::next_page() {
  if (opt_.prepared && !opt_.prepared->empty()) {
    const PreparedPage& p = (*opt_.prepared)[pages_sent_ % opt_.prepared->size()];
    page_ = p.jpeg;
    last_shape_ = PageImage{p.width, p.height, 0, {}};
    page_off_ = 0;
    page_ready_ = true;
    return true;
  }
  // The window is in 1/1200 inch: 10200 at 300 dpi gives 2550 pixels. The product is formed in 64
  // bits because the host's window value may fill all 32.
  const uint32_t w = static_cast<uint32_t>(uint64_t(win_w_) * res_ / 1200);
  const uint32_t h = static_cast<uint32_t>(uint64_t(win_h_) * res_ / 1200);
  PageImage im = upright_page(opt_, sheet_, side_, w, h, static_cast<uint32_t>(channels_), static_cast<uint32_t>(res_));
  const bool portrait = w < h;
  if (opt_.landscape == 1 || (opt_.landscape == -1 && opt_.scanner_type == 2 && portrait)) im = turn_clockwise(im);
  page_ = encode_jpeg(im, opt_.quality, static_cast<uint32_t>(res_));
  // page_ready_ stays false here, so the host gets status 6 and its next header request tries the
  // same side again.
  if (page_.empty()) return false;
  last_shape_ = PageImage{im.width, im.height, im.channels, {}};
  page_off_ = 0;
  page_ready_ = true;
  std::lock_guard<std::mutex> lk(mu_);
  jpegs_.push_back(page_);
  return true;
}

}  // namespace sim::k
