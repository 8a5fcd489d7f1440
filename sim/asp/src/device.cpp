/*
 * Plays the scanner's side of the protocol: bytes from a USB pipe or a TCP connection collect per
 * channel, are cut into messages, answered in order and recorded. on_frame drives this under mu_;
 * handle picks the status and changes the state, and send_reply applies a planned fault before it
 * queues the reply. Job calls wait until the replies are queued and mu_ is released, because a job
 * comes back through JobLink, which takes the same mutex. The setters take it too, so behaviour
 * can change between messages while the links run.
 */
#include "sim/asp/device.h"

#include <algorithm>
#include <chrono>

namespace sim::asp {

UsbConfig Options::default_usb() {
  UsbConfig c;
  c.vendor = 0x1234;
  c.product = 0x2010;
  return c;
}

// ---- scan jobs ----

void JobLink::send(uint32_t type, uint32_t param1, uint32_t status, const Bytes& payload) {
  device_->send_packet(channel_, message(type, param1, 0, status, payload));
}

// settings() has released mu_ by the time send takes it again in send_packet; one thread cannot
// lock a std::mutex twice.
void JobLink::start_job() { send(kStartJob, 0, 0, encode(settings())); }

void JobLink::send_raw(Bytes bytes) { device_->send_packet(channel_, std::move(bytes)); }

ScanSettings JobLink::settings() {
  std::lock_guard<std::mutex> lk(device_->mu_);
  return device_->st_.settings;
}

// Clearing the flag lets the next StartScanJob be accepted, and clearing the channel stops later
// cancels from being passed to the job.
void JobLink::finish() {
  std::lock_guard<std::mutex> lk(device_->mu_);
  device_->st_.scanning = false;
  device_->job_channel_.clear();
}

// Replies and job packets share the channel, so a reply still queued also makes this false.
bool JobLink::taken() { return !device_->peer_.has_queued(device_->reply_channel(channel_)); }

// Queues everything on the thread that called on_frame and ends the run there, before on_frame
// returns.
void PacketJob::start(JobLink& link) {
  for (const Bytes& p : packets_) link.send_raw(p);
  link.finish();
}

// ---- the device ----

Device::Device(Options options) : opt_(std::move(options)), rng_(opt_.seed) {
  st_.settings = opt_.defaults;
  peer_.set_framer([](const Bytes& pending) { return cut(pending); });
  peer_.set_responder(
      [this](Peer&, const std::string& channel, const Bytes& data) { on_frame(channel, data); });
}

Device::~Device() { stop(); }

bool Device::attach_usb(int port, const std::string& root_dir, std::string* error) {
  // An earlier device is unplugged before it is replaced. The new one stays in usb_ even when
  // attach fails.
  if (usb_) usb_->unplug();
  usb_ = std::make_unique<UsbDevice>(peer_, opt_.usb);
  return usb_->attach(port, root_dir, error);
}

bool Device::listen_tcp(const std::string& address, uint16_t port, std::string* error) {
  if (tcp_) tcp_->stop();
  tcp_ = std::make_unique<TcpListener>(peer_, address, port);
  return tcp_->start(error);
}

uint16_t Device::tcp_port() const { return tcp_ ? tcp_->port() : 0; }

void Device::stop() {
  std::shared_ptr<ScanJob> job;
  {
    // Only the pointer is fetched under the lock. Stopping a job may join its thread, and that
    // thread may be waiting for mu_ in send_packet, so holding the lock here would deadlock.
    std::lock_guard<std::mutex> lk(mu_);
    job = job_;
  }
  // The job ends before the links do, since its thread may still be using them.
  if (job) job->stop();
  if (usb_) usb_->unplug();
  if (tcp_) tcp_->stop();
}

void Device::set_busy(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  st_.busy_left = std::max(0, n);
}

void Device::set_busy_reply(BusyReply how) {
  std::lock_guard<std::mutex> lk(mu_);
  opt_.busy_reply = how;
}

void Device::fail(uint32_t command, uint32_t status, int count) {
  std::lock_guard<std::mutex> lk(mu_);
  // A negative count is kept and never runs out, because scripted_failure counts down only
  // positive ones.
  if (status == 0 || count == 0)
    failures_.erase(command);
  else
    failures_[command] = Failure{status, count};
}

void Device::set_paper(bool present, uint32_t status) {
  std::lock_guard<std::mutex> lk(mu_);
  opt_.paper = present;
  opt_.paper_status = status;
}

void Device::set_handshake(HandshakeKeys keys) {
  std::lock_guard<std::mutex> lk(mu_);
  opt_.keys = std::move(keys);
}

void Device::set_handshake_answer(HandshakeAnswer answer) {
  std::lock_guard<std::mutex> lk(mu_);
  opt_.answer = answer;
}

void Device::set_challenge(std::array<uint8_t, kChallengeSize> challenge) {
  std::lock_guard<std::mutex> lk(mu_);
  challenge_ = challenge;
}

void Device::set_settings(const ScanSettings& s) {
  std::lock_guard<std::mutex> lk(mu_);
  st_.settings = s;
}

void Device::set_scan_job(std::shared_ptr<ScanJob> job) {
  std::lock_guard<std::mutex> lk(mu_);
  job_ = std::move(job);
}

void Device::fault_reply(uint32_t command, Fault fault) {
  std::lock_guard<std::mutex> lk(mu_);
  faults_.push_back(PendingFault{command, std::move(fault)});
}

void Device::fault_next_reply(Fault fault) {
  std::lock_guard<std::mutex> lk(mu_);
  // Without a command the fault fits whichever reply comes next. It shares one list with the
  // faults for a named command, and the earliest match wins.
  faults_.push_back(PendingFault{std::nullopt, std::move(fault)});
}

State Device::state() {
  std::lock_guard<std::mutex> lk(mu_);
  return st_;
}

std::vector<Received> Device::received() {
  std::lock_guard<std::mutex> lk(mu_);
  return record_;
}

std::vector<Received> Device::received(uint32_t command) {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Received> v;
  for (const Received& r : record_)
    if (r.valid && r.header.command == command) v.push_back(r);
  return v;
}

// Counts the whole record, not just what arrives during the call: with 3 messages recorded,
// waiting for the next one takes n = 4.
bool Device::wait_received(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return record_.size() >= n; });
}

void Device::clear_record() {
  std::lock_guard<std::mutex> lk(mu_);
  record_.clear();
}

// Replies to the USB device handle's writes go to the first bulk IN pipe; a
// TCP connection gets its replies on its own channel.
std::string Device::reply_channel(const std::string& channel) const {
  if (channel.rfind("pipe", 0) != 0) return channel;
  for (size_t i = 0; i < opt_.usb.pipes.size(); ++i) {
    const UsbPipe& p = opt_.usb.pipes[i];
    // Type 2 is bulk and bit 0x80 of the endpoint address means IN: with 0x02 at index 0 and 0x81
    // at index 1, both bulk, the result is "pipe1".
    if (p.type == 2 && (p.endpoint & 0x80)) return "pipe" + std::to_string(i);
  }
  return "pipe0";
}

// The caller holds mu_, which guards faults_ and the lock state changed here.
void Device::send_reply(const std::string& channel, uint32_t command, Bytes msg) {
  const std::string to = reply_channel(channel);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->command && *it->command != command) continue;
    // A link the device drops takes its lock and its job with it: the host
    // that reconnects is a new one.
    const Fault::Kind k = it->fault.kind;
    const bool tcp = to.rfind("tcp", 0) == 0;
    if (k == Fault::kDisconnect || (tcp && k == Fault::kReset)) {
      // Ownership is kept under the channel the command came in on, which for USB can differ from
      // the pipe the reply leaves by, so the comparison uses channel and not to.
      if (st_.lock_owner == channel) {
        st_.locked = false;
        st_.lock_owner.clear();
      }
      if (job_channel_ == channel) {
        st_.scanning = false;
        job_channel_.clear();
      }
    }
    // The fault goes in ahead of the message so that it is in place when this reply is queued. One
    // reply uses up at most one fault.
    peer_.inject(to, std::move(it->fault));
    faults_.erase(it);
    break;
  }
  peer_.queue(to, std::move(msg));
}

void Device::send_packet(const std::string& channel, Bytes msg) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++st_.job_packets;
    st_.job_bytes += msg.size();
    std::optional<Header> h = decode_header(msg);
    // A packet whose signature was spoilt on purpose counts as a packet but not as a page.
    if (h && h->signature == kSignature && h->command == kStartPage) ++st_.job_pages;
  }
  peer_.queue(reply_channel(channel), std::move(msg));
}

std::optional<uint32_t> Device::scripted_failure(uint32_t command) {
  auto it = failures_.find(command);
  if (it == failures_.end()) return std::nullopt;
  uint32_t status = it->second.status;
  // A count of 2 drops to 1 on the first call and is erased on the second, so the third request is
  // handled normally.
  if (it->second.left > 0 && --it->second.left == 0) failures_.erase(it);
  return status;
}

void Device::on_frame(const std::string& channel, const Bytes& data) {
  // Job callbacks run after the lock is released: they call back into the device.
  std::vector<std::pair<bool, Header>> job_calls;  // (start, command)
  // The shared pointer keeps the job alive through the calls below even if set_scan_job replaces
  // it meanwhile.
  std::shared_ptr<ScanJob> job;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Each channel has its own buffer, so a message split over several writes is not mixed with
    // another link's bytes. A 132-byte SetScanJobSettings that comes as 100 and 32 bytes is
    // handled on the second call.
    Bytes& buf = pending_[channel];
    buf.insert(buf.end(), data.begin(), data.end());
    for (;;) {
      size_t n = cut(buf);
      if (n == 0) break;
      Received r;
      r.seq = ++seq_;
      r.channel = channel;
      r.raw.assign(buf.begin(), buf.begin() + static_cast<long>(n));
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(n));
      std::optional<Header> h = decode_header(r.raw);
      r.valid = h && h->signature == kSignature;
      // Noise keeps what its first 32 bytes would say, if it has them.
      if (h)
        r.header = *h;
      else
        r.header.signature = 0;
      if (r.valid) {
        if (r.raw.size() > kHeaderSize) r.payload.assign(r.raw.begin() + kHeaderSize, r.raw.end());
        // st_.scanning is also true after a start refused because a job is running; the value from
        // before tells a new run from that case.
        bool was_scanning = st_.scanning;
        handle(channel, r);
        if (r.header.command == kStartScanJob && st_.scanning && !was_scanning) {
          job_calls.emplace_back(true, r.header);
          job = job_;
        } else if (was_scanning && channel == job_channel_ &&
                   (r.header.command == kCancelScanJob || r.header.command == kNewScanPage)) {
          // Only the channel that started the job can cancel it or answer its page announcements.
          job_calls.emplace_back(false, r.header);
          job = job_;
        }
      }
      // Recorded after handling, so the entry already says whether and how it was answered.
      record_.push_back(std::move(r));
    }
  }
  cv_.notify_all();
  if (!job) return;
  JobLink link(*this, channel);
  for (auto& [start, h] : job_calls) {
    if (start)
      job->start(link);
    else
      job->command(link, h);
  }
}

// Answers one whole message (under the lock).
void Device::handle(const std::string& channel, Received& r) {
  const Header& h = r.header;
  const uint32_t code = h.command;
  // `as` replaces the code in the reply header only; faults are still matched by the command that
  // was asked.
  auto reply = [&](uint32_t status, uint32_t param1 = 0, const Bytes& payload = {}, uint32_t as = ~0u) {
    r.replied = true;
    r.reply_status = status;
    send_reply(channel, code, message(as == ~0u ? code : as, param1, 0, status, payload));
  };
  if (!has_reply(code)) return;  // CancelScanJob, PreScanJob, NewScanPage: recorded only
  // A header that announced more than the device takes: refused, payload not read.
  if (h.data_length > kMaxCommandPayload || r.payload.size() != h.data_length) return reply(kRefused);
  // Comes after the size check and before any state change: a malformed request does not use up a
  // planned failure, and a failed command has no effect.
  if (std::optional<uint32_t> f = scripted_failure(code)) {
    return reply(*f, code == kPaperQuery && opt_.paper ? 1 : 0);
  }
  const bool held_elsewhere = st_.locked && st_.lock_owner != channel;
  auto busy = [&] {
    if (opt_.busy_reply == BusyReply::kCancelCode)
      reply(kBusy, 0, {}, kCancelScanJob);
    else
      reply(kBusy);
  };
  switch (code) {
    case kLock:
      // Planned busy replies come first, even for the channel that already holds the lock. With
      // busy_left at 2, the third Lock is the first that can succeed.
      if (st_.busy_left > 0) {
        --st_.busy_left;
        return busy();
      }
      if (held_elsewhere) return busy();
      st_.locked = true;
      st_.lock_owner = channel;
      return reply(kOk);
    case kUnlock:
      // Unlocking a device that nobody holds is also answered with kOk.
      if (held_elsewhere) return reply(kBusy);
      st_.locked = false;
      st_.lock_owner.clear();
      return reply(kOk);
    case kStartScanJob:
      if (st_.scanning) return reply(kBusy);
      if (!job_) return reply(opt_.no_job_status);
      // Set before on_frame looks at the state again: this change is what makes it start the job.
      st_.scanning = true;
      st_.job_packets = st_.job_pages = 0;
      st_.job_bytes = 0;
      job_channel_ = channel;
      return reply(kOk);
    case kGetScanJobSettings:
      return reply(kOk, 0, encode(st_.settings));
    case kSetScanJobSettings: {
      std::optional<ScanSettings> s = decode_settings(r.payload);
      if (!s || r.payload.size() != kSettingsSize) return reply(kRefused);
      st_.settings = *s;
      return reply(kOk);
    }
    case kResetScanJobSettings:
      st_.settings = opt_.defaults;
      return reply(kOk);
    case kPaperQuery:
      return reply(opt_.paper_status, opt_.paper ? 1 : 0);
    case kTwoConfirm: {
      if (r.payload.size() != kHandshakePayload) return reply(kRefused);
      // The two directions use different words, host_word here and device_word for the answer, so
      // the host's own digest cannot simply be echoed back as the device's.
      auto want = digest(r.payload.data(), opt_.keys.host_word, opt_.keys.shared);
      if (!std::equal(want.begin(), want.end(), r.payload.begin() + kChallengeSize)) return reply(kRefused);
      if (held_elsewhere) return reply(kBusy);
      // The host counts a passed handshake as holding the lock; so does the device.
      st_.confirmed = true;
      st_.locked = true;
      st_.lock_owner = channel;
      std::array<uint8_t, kChallengeSize> c;
      if (challenge_) {
        c = *challenge_;
      } else {
        // Gives 1 to 255 and never a zero byte: a remainder of 254 becomes 255, and 0 becomes 1.
        // The same seed repeats the same challenges.
        for (uint8_t& b : c) b = static_cast<uint8_t>(rng_() % 255 + 1);
      }
      auto d = digest(c.data(), opt_.keys.device_word, opt_.keys.shared);
      Bytes answer(kHandshakePayload);
      std::copy(c.begin(), c.end(), answer.begin());
      std::copy(d.begin(), d.end(), answer.begin() + kChallengeSize);
      // The variants change only the payload. The status stays kOk and the device counts the lock
      // as held, even when the host rejects the answer.
      switch (opt_.answer) {
        case HandshakeAnswer::kGood:
          break;
        case HandshakeAnswer::kWrongDigest:
          // XOR with a nonzero value always changes the byte, here byte 11 of the answer, so the
          // digest is sure to be wrong.
          answer[kChallengeSize + 7] ^= 0x5A;
          break;
        case HandshakeAnswer::kShort:
          answer.resize(kChallengeSize);
          break;
        case HandshakeAnswer::kLong:
          // 20 bytes grow to 320, with the correct challenge and digest still at the front.
          answer.resize(answer.size() + 300, 0xA5);
          break;
      }
      return reply(kOk, 0, answer);
    }
    default:
      return reply(kRefused);
  }
}

}  // namespace sim::asp
