// Scriptable peers for tests and demos: byte queues per channel (a USB pipe, a
// TCP connection, a UDP socket), expectations on what arrives, a record of
// every frame received and faults to inject into what goes out. Protocol
// neutral: protocol responders sit on top through a Responder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// Bytes of a text, as written.
Bytes bytes(std::string_view text);
// Parses hex digits ("56 01 02", "560102"); throws std::invalid_argument on bad input.
Bytes from_hex(std::string_view hex);
std::string to_hex(const Bytes& b);

// One fault, applied to the next item sent on a channel.
struct Fault {
  enum Kind {
    kShort,       // send in pieces of `size` bytes, `delay_ms` apart: the receiver sees short reads
    kStall,       // hold the item back `delay_ms`
    kTimeout,     // drop the item: the receiver waits in vain
    kReset,       // TCP: abort the connection (RST); USB: fail the transfer (ERROR_GEN_FAILURE)
    kGarbage,     // send `garbage` raw in place of the item (USB: outside any frame)
    kDisconnect,  // send only the first `size` bytes, then drop the link (USB: unplug)
  };
  Kind kind = kStall;
  size_t size = 0;
  int delay_ms = 0;
  Bytes garbage;
};

// What a peer received: one frame on one channel, in arrival order.
struct Record {
  uint64_t seq = 0;
  std::string channel;
  Bytes data;
};

class Peer;
// Called for every frame that no expectation answered; queues replies on `peer`.
using Responder = std::function<void(Peer& peer, const std::string& channel, const Bytes& data)>;
// Given the bytes gathered so far on a stream channel, the size of the first
// whole frame, or 0 while it is incomplete. The default takes what came.
using Framer = std::function<size_t(const Bytes& pending)>;

// An item waiting to go out on a channel, with the fault that applies to it.
struct Outgoing {
  Bytes data;
  std::optional<Fault> fault;
};

class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // ---- what the peer sends ----
  // Queues one item (one USB transfer, one datagram, a run of stream bytes).
  void queue(const std::string& channel, Bytes data);
  // The next fault on `channel` applies to the next item queued there or waiting there.
  void inject(const std::string& channel, Fault fault);
  bool has_queued(const std::string& channel);
  // Waits until nothing waits on the channel, at most `ms`; true when drained.
  bool wait_drained(const std::string& channel, int ms);
  // Transports take the next item (with its fault, if any).
  std::optional<Outgoing> take(const std::string& channel);
  // Channels with items waiting.
  std::vector<std::string> queued_channels();
  // The next fault of `channel` on its own, for transports that answer
  // without a queued item (a USB write's acknowledgement).
  std::optional<Fault> take_fault(const std::string& channel);

  // ---- what arrives ----
  // The next frame on `channel` ("" for any channel) must equal `want`; then
  // each reply is queued (on `reply_channel`, or the arrival channel when empty).
  void expect(const std::string& channel, Bytes want, std::vector<Bytes> replies = {},
              const std::string& reply_channel = "");
  void expect_match(const std::string& channel, std::function<bool(const Bytes&)> match, std::string what,
                    std::vector<Bytes> replies = {}, const std::string& reply_channel = "");
  // Every expectation was met and nothing arrived that broke one.
  bool expectations_met();
  std::vector<std::string> failures();
  void set_responder(Responder r);
  void set_framer(Framer f);
  Framer framer();

  // ---- the record ----
  std::vector<Record> received();
  std::vector<Record> received(const std::string& channel);
  // Every byte that arrived on `channel`, in order (a stream's frames joined).
  Bytes received_bytes(const std::string& channel);
  // Waits (real time) until at least `count` frames arrived on `channel` ("" any).
  bool wait_received(const std::string& channel, size_t count, int timeout_ms);
  void clear_record();

  // ---- for transports ----
  // Records a frame, checks it against the expectations, runs the responder.
  void deliver(const std::string& channel, Bytes data);
  // Only records a frame (transport events such as USB control requests).
  void note(const std::string& channel, Bytes data);
  // Transports register a wake-up to learn that something was queued.
  int add_wakeup(std::function<void()> fn);
  void remove_wakeup(int id);

 private:
  struct Expectation {
    std::string channel;
    std::function<bool(const Bytes&)> match;
    std::string what;
    std::vector<Bytes> replies;
    std::string reply_channel;
  };
  void wake();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Outgoing>> out_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::deque<Expectation> expected_;
  std::vector<std::string> failures_;
  std::vector<Record> record_;
  uint64_t seq_ = 0;
  Responder responder_;
  Framer framer_;
  std::map<int, std::function<void()>> wakeups_;
  int next_wakeup_ = 1;
};

// "127.0.0.2" for 0, "127.0.0.3" for 1, ...: addresses for peers that tests
// with fixed ports can use side by side.
std::string loopback(int index);

}  // namespace sim
