/*
 * Holds the scripted side of a conversation in memory: output and faults queued per channel, a
 * record of what arrived, and the expectations that judge it. Transports call deliver for input
 * and take for output, and register wake-ups to learn of new work. One mutex guards all of this
 * state; the responder and the wake-ups are copied under it and called without it, because they
 * may call back into the peer.
 */
#include "sim/peer.h"

#include <chrono>
#include <stdexcept>

namespace sim {

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Pairs digits across separators, so "a b" gives the single byte 0xab. Empty text gives no bytes;
// other characters and an odd digit count throw.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c == ' ' || c == ':' || c == '-' || c == '\t')
      continue;
    else
      throw std::invalid_argument("bad hex digit in \"" + std::string(hex) + "\"");
    if (hi < 0) {
      hi = v;
    } else {
      // "a5" arrives here with hi 10 and v 5, giving 0xa0 | 0x05 = 0xa5.
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd number of hex digits in \"" + std::string(hex) + "\"");
  return out;
}

std::string to_hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t v : b) {
    s.push_back(digits[v >> 4]);
    s.push_back(digits[v & 15]);
  }
  return s;
}

std::string loopback(int index) { return "127.0.0." + std::to_string(2 + index); }

void Peer::queue(const std::string& channel, Bytes data) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    out_[channel].push_back(Outgoing{std::move(data), std::nullopt});
  }
  // Must stay outside the block above: wake locks mu_ itself and would deadlock.
  wake();
}

// Keeps the fault until an item is taken from this channel, or take_fault asks for it.
void Peer::inject(const std::string& channel, Fault fault) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    faults_[channel].push_back(std::move(fault));
  }
  wake();
}

bool Peer::has_queued(const std::string& channel) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = out_.find(channel);
  return it != out_.end() && !it->second.empty();
}

// True once the last item has been taken, which is before it is sent: a transport may still hold
// it in its plan.
bool Peer::wait_drained(const std::string& channel, int ms) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
    auto it = out_.find(channel);
    return it == out_.end() || it->second.empty();
  });
}

std::optional<Outgoing> Peer::take(const std::string& channel) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = out_.find(channel);
  if (it == out_.end() || it->second.empty()) return std::nullopt;
  std::optional<Outgoing> o(std::move(it->second.front()));
  it->second.pop_front();
  if (it->second.empty()) cv_.notify_all();
  // Each item uses up at most the oldest fault of its channel. With two items and one fault, the
  // first carries it and the second goes out as queued.
  auto f = faults_.find(channel);
  if (f != faults_.end() && !f->second.empty()) {
    o->fault.emplace(f->second.front());
    f->second.pop_front();
  }
  return o;
}

std::vector<std::string> Peer::queued_channels() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> v;
  for (auto& [name, q] : out_)
    if (!q.empty()) v.push_back(name);
  return v;
}

std::optional<Fault> Peer::take_fault(const std::string& channel) {
  std::lock_guard<std::mutex> lk(mu_);
  auto f = faults_.find(channel);
  if (f == faults_.end() || f->second.empty()) return std::nullopt;
  Fault out = std::move(f->second.front());
  f->second.pop_front();
  return out;
}

// Only records: no expectation is checked and no responder is called.
void Peer::note(const std::string& channel, Bytes data) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    record_.push_back(Record{++seq_, channel, std::move(data)});
  }
  cv_.notify_all();
}

void Peer::expect(const std::string& channel, Bytes want, std::vector<Bytes> replies,
                  const std::string& reply_channel) {
  // Built before want is moved into the matcher, which leaves it unspecified.
  std::string what = "\"" + to_hex(want) + "\"";
  expect_match(
      channel, [w = std::move(want)](const Bytes& b) { return b == w; }, what, std::move(replies),
      reply_channel);
}

// An empty channel accepts input from any channel, and an empty reply_channel sends the replies
// back to the channel the input came from.
void Peer::expect_match(const std::string& channel, std::function<bool(const Bytes&)> match, std::string what,
                        std::vector<Bytes> replies, const std::string& reply_channel) {
  std::lock_guard<std::mutex> lk(mu_);
  expected_.push_back(
      Expectation{channel, std::move(match), std::move(what), std::move(replies), reply_channel});
}

bool Peer::expectations_met() {
  std::lock_guard<std::mutex> lk(mu_);
  return expected_.empty() && failures_.empty();
}

// Adds the expectations still open to the mismatches already noted, so the list is complete only
// once the exchange is over.
std::vector<std::string> Peer::failures() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> f = failures_;
  for (const Expectation& e : expected_) f.push_back("still expected on '" + e.channel + "': " + e.what);
  return f;
}

void Peer::set_responder(Responder r) {
  std::lock_guard<std::mutex> lk(mu_);
  responder_ = std::move(r);
}

void Peer::set_framer(Framer f) {
  std::lock_guard<std::mutex> lk(mu_);
  framer_ = std::move(f);
}

Framer Peer::framer() {
  std::lock_guard<std::mutex> lk(mu_);
  return framer_;
}

std::vector<Record> Peer::received() {
  std::lock_guard<std::mutex> lk(mu_);
  return record_;
}

std::vector<Record> Peer::received(const std::string& channel) {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Record> v;
  for (const Record& r : record_)
    if (r.channel == channel) v.push_back(r);
  return v;
}

// Joins the records in order of arrival, so the borders between messages are lost.
Bytes Peer::received_bytes(const std::string& channel) {
  std::lock_guard<std::mutex> lk(mu_);
  Bytes all;
  for (const Record& r : record_)
    if (r.channel == channel) all.insert(all.end(), r.data.begin(), r.data.end());
  return all;
}

// An empty channel counts the records of all channels. The count covers what is held now, so
// clear_record starts it again.
bool Peer::wait_received(const std::string& channel, size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  auto enough = [&] {
    size_t n = 0;
    for (const Record& r : record_)
      if (channel.empty() || r.channel == channel) ++n;
    return n >= count;
  };
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), enough);
}

void Peer::clear_record() {
  std::lock_guard<std::mutex> lk(mu_);
  // seq_ runs on, so later records still sort after earlier ones.
  record_.clear();
}

void Peer::deliver(const std::string& channel, Bytes data) {
  Responder responder;
  bool answered = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    record_.push_back(Record{++seq_, channel, data});
    // The first expectation that concerns this channel decides.
    for (auto it = expected_.begin(); it != expected_.end(); ++it) {
      if (!it->channel.empty() && it->channel != channel) continue;
      // Runs with mu_ held, so a matcher must not call into this peer.
      if (it->match(data)) {
        const std::string& to = it->reply_channel.empty() ? channel : it->reply_channel;
        for (Bytes& r : it->replies) out_[to].push_back(Outgoing{std::move(r), std::nullopt});
        expected_.erase(it);
        answered = true;
      } else {
        // The expectation stays in place after a mismatch, and the data still goes to the
        // responder.
        failures_.push_back("on '" + channel + "' expected " + it->what + ", got \"" + to_hex(data) + "\"");
      }
      break;
    }
    if (!answered) responder = responder_;
  }
  cv_.notify_all();
  if (responder) responder(*this, channel, data);
  // Needed here because the replies of an expectation go straight into out_, without queue and its
  // wake.
  wake();
}

int Peer::add_wakeup(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  int id = next_wakeup_++;
  wakeups_[id] = std::move(fn);
  return id;
}

void Peer::remove_wakeup(int id) {
  std::lock_guard<std::mutex> lk(mu_);
  wakeups_.erase(id);
}

// Calls copies without the lock, so a callback may run shortly after remove_wakeup and must keep
// alive what it uses.
void Peer::wake() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, fn] : wakeups_) fns.push_back(fn);
  }
  for (auto& fn : fns) fn();
}

}  // namespace sim
