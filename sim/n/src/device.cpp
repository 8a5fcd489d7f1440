// The N scanner simulator's device side: replies to each message and the
// image stream of a job, from the wire formats of the N family.
#include <sim/image.h>
#include <sim/n/device.h>

#include <chrono>
#include <cstring>

namespace sim::n {

namespace {

// First field of the 12-byte header in both directions; respond ignores a message that starts with
// another value.
constexpr uint32_t kMagic = 0x41535001;

// Low byte first whatever the host's byte order: 0x12345678 is appended as 78 56 34 12.
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Does no bounds check: the caller must know that at + 4 bytes are present, as the framer and
// respond do by testing for 12 first.
uint32_t get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// length counts only what follows these 12 bytes. Bytes 6 and 7 hold the status here and the
// opcode in a request.
Bytes header(uint16_t status, uint32_t length) {
  Bytes h;
  put32(h, kMagic);
  put16(h, 0);
  put16(h, status);
  put32(h, length);
  return h;
}

}  // namespace

std::vector<uint8_t> page_pixels(uint32_t page, uint32_t width, uint32_t rows, uint32_t channels) {
  return sim::pattern_page(page, width, rows, channels).pixels;
}

// The setting starts as 128 zero bytes, so opcode 6 has a full-sized answer before the host has
// sent one. The framer returns 0 until a whole message is there: a Length of 128 at offset 8 makes
// it wait for 140 bytes.
Device::Device(Options opt) : opt_(opt), setting_(128, 0) {
  peer_.set_framer([](const Bytes& pending) -> size_t {
    if (pending.size() < 12) return 0;
    const size_t n = 12 + size_t(get32(pending, 8));
    return pending.size() >= n ? n : 0;
  });
  peer_.set_responder([this](Peer&, const std::string& ch, const Bytes& in) { respond(ch, in); });
}

Device::~Device() { stop(); }

bool Device::attach_usb(int port, const std::string& root, uint16_t product, std::string* error) {
  UsbConfig cfg;
  cfg.product = product;
  // A non-null usb_ also changes behaviour elsewhere: respond sends pipe replies to "pipe0", and
  // bare_replies takes effect.
  usb_ = std::make_unique<UsbDevice>(peer_, cfg);
  return usb_->attach(port, root, error);
}

bool Device::listen_tcp(const std::string& address, uint16_t port, std::string* error) {
  tcp_ = std::make_unique<TcpListener>(peer_, address, port);
  return tcp_->start(error);
}

void Device::stop() {
  // Set before the join, because send's wait and run_job's loops test it; otherwise a job whose
  // host has stopped reading could hold the join up. The transports are closed only once the job
  // thread has ended.
  quit_ = true;
  if (job_.joinable()) job_.join();
  if (tcp_) tcp_->stop();
  if (usb_ && usb_->attached()) usb_->unplug();
}

std::vector<uint8_t> Device::job_setting() {
  std::lock_guard<std::mutex> lk(mu_);
  return setting_;
}
std::vector<int> Device::opcodes() {
  std::lock_guard<std::mutex> lk(mu_);
  return opcodes_;
}
std::vector<std::vector<uint8_t>> Device::jpegs() {
  std::lock_guard<std::mutex> lk(mu_);
  return jpegs_;
}

// Paces the job thread, while reply queues directly without waiting. Once quit_ is set the wait is
// skipped but the bytes are still queued.
void Device::send(const std::string& ch, Bytes b) {
  // A bounded amount ahead of the host: one item waiting at a time.
  while (!quit_ && !peer_.wait_drained(ch, 20)) {
  }
  peer_.queue(ch, std::move(b));
}

void Device::reply(const std::string& ch, uint16_t status, const Bytes& data) {
  Bytes b = header(status, static_cast<uint32_t>(data.size()));
  // The split form needs data to split off; a reply without data is its 12-byte header either way.
  if (usb_ && opt_.bare_replies && !data.empty()) {
    peer_.queue(ch, b);
    peer_.queue(ch, data);
    return;
  }
  b.insert(b.end(), data.begin(), data.end());
  peer_.queue(ch, std::move(b));
}

void Device::image_reply(const std::string& ch, uint16_t status, uint8_t type, uint32_t row, uint32_t rows,
                         uint32_t ppr, const Bytes& data, uint32_t length_override) {
  // Builds the 20-byte image header: four single bytes, then four 32-bit fields.
  Bytes idh;
  idh.push_back(type);
  idh.push_back(0);
  idh.push_back(1);
  idh.push_back(static_cast<uint8_t>(opt_.pages ? 50 : 0));
  put32(idh, row);
  put32(idh, rows);
  put32(idh, opt_.zero_pixels_per_row ? 0 : ppr);
  // Rounds the row up to a multiple of 4: 65 becomes 68, and 64 stays 64.
  put32(idh, (ppr + 3) / 4 * 4);
  if (usb_ && opt_.bare_replies && status != 0) {
    // The bare form of a status: its 12 bytes alone.
    send(ch, header(status, 0));
    return;
  }
  // An override changes only the announced Length; the data sent below stays the same, which is
  // how short and cut-off blocks are simulated.
  const uint32_t length = length_override ? length_override : static_cast<uint32_t>(20 + data.size());
  Bytes b = header(status, length);
  if (usb_ && opt_.bare_replies) {
    send(ch, b);
    send(ch, idh);
  } else {
    b.insert(b.end(), idh.begin(), idh.end());
    send(ch, std::move(b));
  }
  // Over USB the data is transfers of its own, so that a packet can come between.
  if (!data.empty()) send(ch, data);
}

void Device::drop() {
  if (tcp_) tcp_->close_all();
  if (usb_) usb_->unplug_soon();
}

void Device::respond(const std::string& ch, const Bytes& in) {
  if (in.size() < 12 || get32(in, 0) != kMagic) return;
  const int opcode = in[6] | in[7] << 8;
  // The test is for a name starting with "pipe". Such USB channels are all answered on "pipe0",
  // while other channels are answered on themselves.
  const std::string out = usb_ && ch.rfind("pipe", 0) == 0 ? "pipe0" : ch;
  {
    std::lock_guard<std::mutex> lk(mu_);
    opcodes_.push_back(opcode);
    // 140 is the 12-byte header plus the 128-byte setting. A shorter message is still acknowledged
    // below but leaves the stored setting unchanged.
    if (opcode == 7 && in.size() >= 140) setting_.assign(in.begin() + 12, in.begin() + 140);
  }
  switch (opcode) {
    case 0:  // lock
      if (opt_.lost_lock_replies > 0) {
        // Counts down per request: with 2, the first two locks get no answer and the third does.
        --opt_.lost_lock_replies;
        return;
      }
      reply(out, opt_.busy ? 2 : 0);
      return;
    case 1:  // unlock
    case 2:  // scan begin
    case 4:  // scan end
      reply(out, 0);
      return;
    case 6: {  // get job setting
      std::lock_guard<std::mutex> lk(mu_);
      Bytes s = setting_;
      reply(out, 0, s);
      return;
    }
    case 7:  // set job setting
      reply(out, 0);
      return;
    case 11: {  // paper detection
      Bytes d{opt_.source_byte, 0, 0, 0};
      reply(out, opt_.paper ? 0 : 5, d);
      return;
    }
    case 3:  // the host's stop
      stop_requested_ = true;
      return;
    case 5:  // image request
      if (opt_.silent_after_request) return;
      if (opt_.image_request_status) {
        image_reply(out, opt_.image_request_status, 0, 0, 0, 0, {});
        return;
      }
      // Assigning to a std::thread that is still joinable ends the process, so the earlier job is
      // joined first. The stop flag is cleared only after that, so a stop meant for the old job
      // can't be lost to the new one.
      if (job_.joinable()) job_.join();
      stop_requested_ = false;
      job_ = std::thread([this, out] { run_job(out); });
      return;
  }
  reply(out, 3);  // not supported
}

void Device::run_job(std::string ch) {
  // Values read through o stay fixed for the whole job, but image_reply and send work on the
  // members themselves.
  const Options o = opt_;
  const uint32_t jch = o.jpeg && o.jpeg_channels ? o.jpeg_channels : o.channels;
  const uint8_t type = o.jpeg ? 14 : o.channels == 3 ? 0 : 6;
  for (int i = 0; i < o.warming_up; ++i) image_reply(ch, 9, 0, 0, 0, 0, {});
  for (uint32_t page = 0; page < o.pages && !quit_; ++page) {
    // The default of -1 matches no page. With duplex_after 1 and duplex_polls 3, the second page
    // is preceded by five replies 14 and then one 15.
    if (static_cast<int>(page) == o.duplex_after) {
      for (int i = 0; i < 2 + o.duplex_polls; ++i) image_reply(ch, 14, 0, 0, 0, 0, {});
      if (o.silent_in_duplex_wait) return;
      image_reply(ch, 15, 0, 0, 0, 0, {});
    }
    for (int i = 0; i < o.not_ready; ++i) image_reply(ch, 19, 0, 0, 0, 0, {});
    image_reply(ch, 16, type, 0, 0, o.width, {});
    const size_t want = size_t{o.width} * o.rows * (o.jpeg ? jch : o.channels);
    // A supplied page is used only if its size fits exactly, for example 4096 bytes for 64 x 64
    // grey; otherwise the pattern is sent instead.
    const bool given = o.images && !o.images->empty() && (*o.images)[page % o.images->size()].size() == want;
    const bool ready = o.jpeg && o.jpeg_streams && !o.jpeg_streams->empty();
    const std::vector<uint8_t> px =
        ready ? std::vector<uint8_t>{}
        : given ? (*o.images)[page % o.images->size()]
                : page_pixels(page, o.width, o.rows, o.jpeg ? jch : o.channels);
    std::vector<std::pair<uint32_t, Bytes>> blocks;  // rows, bytes
    if (o.jpeg) {
      Bytes j = ready ? (*o.jpeg_streams)[page % o.jpeg_streams->size()]
                      : sim::encode_jpeg(sim::PageImage{o.width, o.rows, jch, px});
      {
        std::lock_guard<std::mutex> lk(mu_);
        jpegs_.push_back(j);
      }
      blocks.push_back({o.rows, j});
    } else {
      const size_t rowBytes = size_t{o.width} * o.channels;
      for (uint32_t y = 0; y < o.rows; y += o.rows_per_block) {
        // The last block takes what is left: 40 rows at 16 per block give 16, 16 and 8.
        const uint32_t n = std::min(o.rows_per_block, o.rows - y);
        blocks.push_back({n, Bytes(px.begin() + y * rowBytes, px.begin() + (y + n) * rowBytes)});
      }
      // These rows lie beyond the page's own count and are filled with 0x80.
      if (o.extra_rows) blocks.push_back({o.extra_rows, Bytes(rowBytes * o.extra_rows, 0x80)});
    }
    uint32_t row = 0;
    for (auto& [n, data] : blocks) {
      if (o.block_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(o.block_delay_ms));
      // Leaves only the block loop, so a stopped job still sends the page end 17 and the final 18
      // below.
      if (stop_requested_ || quit_) break;
      // Not reset per page, so drop_at_block and abort_at_block can point into later pages: with 4
      // blocks a page, index 5 on a new device is the second block of the second page.
      const int index = blocks_sent_++;
      if (index == o.drop_at_block) {
        // Announces the full block but sends none of its data, so the connection goes away while
        // the host still expects bytes.
        image_reply(ch, 0, type, row, n, o.width, {}, static_cast<uint32_t>(20 + data.size()));
        drop();
        return;
      }
      if (index == o.abort_at_block && !o.abort_inside_data) {
        Bytes cause;
        put32(cause, o.abort_cause);
        // 32 bytes in all: the header, the cause at offset 12, and zeros up to the 20 announced
        // bytes.
        Bytes b = header(13, 20);
        b.insert(b.end(), cause.begin(), cause.end());
        b.resize(32, 0);
        send(ch, b);
        return;
      }
      if (index == o.abort_at_block) {
        // The block's header goes out first with its full length, so the abort packet arrives
        // where the host expects image data.
        image_reply(ch, 0, type, row, n, o.width, {}, static_cast<uint32_t>(20 + data.size()));
        Bytes b = header(13, 20);
        put32(b, o.abort_cause);
        b.resize(32, 0);
        send(ch, b);
        // The rest of the block still comes; then the device waits for the host's end of the job.
        send(ch, data);
        return;
      }
      // short_length 0 means no override, and the Length is then 20 plus the data size.
      image_reply(ch, 0, type, row, n, o.width, data, o.short_length);
      row += n;
    }
    image_reply(ch, 17, type, 0, 0, o.width, {});
    if (o.on_page_end) o.on_page_end(page);
    if (stop_requested_) break;
    if (o.next_start_at_once && page + 1 < o.pages) image_reply(ch, 16, type, 0, 0, o.width, {});
  }
  image_reply(ch, 18, 0, 0, 0, 0, {});
}

}  // namespace sim::n
