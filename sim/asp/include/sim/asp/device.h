// A simulated ASP scanner: the device side of the protocol over USB (a
// sim::UsbDevice on a root's port) and TCP (a sim::TcpListener, port 9200 by
// default), one state for both. It answers lock and unlock, the settings
// commands, the paper query and the handshake, can be told to be busy or to
// refuse commands, sends faults through its Peer, and keeps a record of every
// command it received. Scan jobs plug in through ScanJob.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim/asp/wire.h"
#include "sim/net.h"
#include "sim/peer.h"
#include "sim/usb.h"

namespace sim::asp {

// How the device answers a Lock it cannot grant.
enum class BusyReply {
  kStatus,     // a Lock reply with Status 2
  kCancelCode  // a reply header whose Command is 3 (CancelScanJob), Status 2
};

// What the device sends back in a handshake it accepted.
enum class HandshakeAnswer {
  kGood,         // its challenge and the right digest
  kWrongDigest,  // the digest with one byte changed
  kShort,        // only the 4 challenge bytes (DataLength 4)
  kLong,         // challenge, digest and 300 filler bytes (DataLength 320)
};

struct Options {
  UsbConfig usb = default_usb();
  HandshakeKeys keys = default_keys();
  HandshakeAnswer answer = HandshakeAnswer::kGood;
  uint32_t seed = 1;  // the device's challenges come from a generator with this seed
  BusyReply busy_reply = BusyReply::kStatus;
  bool paper = true;                  // the paper query reports paper in the feeder
  uint32_t paper_status = 0;          // non-zero: the paper query is answered with this status
  uint32_t no_job_status = kRefused;  // StartScanJob without a scan job
  ScanSettings defaults;              // what ResetScanJobSettings restores, and the settings at start

  // Vendor 0x1234, product 0x2010; pipe 0 bulk IN 0x81, 1 bulk OUT 0x02, 2 interrupt IN 0x83.
  static UsbConfig default_usb();
};

// One message the device received, decoded, with what it answered.
struct Received {
  uint64_t seq = 0;
  std::string channel;  // "pipe1", "tcp1", ...
  bool valid = true;    // false: bytes without a signature (noise); `raw` holds them
  Header header;        // host order
  Bytes payload;
  Bytes raw;  // the message as it arrived
  bool replied = false;
  uint32_t reply_status = 0;
};

// The device's state as a test sees it.
struct State {
  bool locked = false;
  std::string lock_owner;  // channel that holds the lock
  bool confirmed = false;  // a handshake was accepted
  bool scanning = false;
  int busy_left = 0;
  ScanSettings settings;
  // What the last scan job sent after the StartScanJob reply.
  uint32_t job_packets = 0;
  uint32_t job_pages = 0;   // e_StartPage packets
  uint64_t job_bytes = 0;   // every byte, headers included
};

class Device;

// What a scan job uses to talk to the host that started it.
class JobLink {
 public:
  JobLink(Device& device, std::string channel) : device_(&device), channel_(std::move(channel)) {}
  // One packet to the host: a header with `type` and a payload.
  void send(uint32_t type, uint32_t param1 = 0, uint32_t status = 0, const Bytes& payload = {});
  // e_StartJob with the device's current settings.
  void start_job();
  // Bytes as they are (a packet built by hand).
  void send_raw(Bytes bytes);
  // The device's settings now.
  ScanSettings settings();
  // The job is over; the device takes StartScanJob again.
  void finish();
  // Whether the transport has taken every packet queued so far (a USB
  // transport takes them only once the host reads the pipe).
  bool taken();
  const std::string& channel() const { return channel_; }
  Device& device() { return *device_; }

 private:
  Device* device_;
  std::string channel_;
};

// A scan job: started by StartScanJob after the device replied to it; sees
// the commands that arrive while it runs (CancelScanJob, NewScanPage).
// Both run on the transport's thread; a job that paces its packets keeps a
// thread of its own and a copy of the link, and calls the link from there.
class ScanJob {
 public:
  virtual ~ScanJob() = default;
  virtual void start(JobLink& link) = 0;
  virtual void command(JobLink& link, const Header& command) {
    (void)link;
    (void)command;
  }
  // The device stops: a job with a thread of its own ends it here.
  virtual void stop() {}
};

// A job that sends a fixed run of packets (each item as it stands) and ends.
class PacketJob : public ScanJob {
 public:
  explicit PacketJob(std::vector<Bytes> packets) : packets_(std::move(packets)) {}
  void start(JobLink& link) override;

 private:
  std::vector<Bytes> packets_;
};

class Device {
 public:
  explicit Device(Options options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // ---- transports ----
  // Plugs the device into USB port `port` of the root `root_dir` (empty: $WINROOT).
  bool attach_usb(int port, const std::string& root_dir = "", std::string* error = nullptr);
  // Listens on `address`:`port` (0: any free port; see tcp_port()).
  bool listen_tcp(const std::string& address = loopback(0), uint16_t port = 9200,
                  std::string* error = nullptr);
  uint16_t tcp_port() const;
  UsbDevice* usb() { return usb_.get(); }
  TcpListener* tcp() { return tcp_.get(); }
  void stop();
  // The underlying peer: its record of raw frames, queues and faults.
  Peer& peer() { return peer_; }

  // ---- behaviour ----
  // The next `n` Lock commands are answered busy, then the device is free.
  void set_busy(int n);
  void set_busy_reply(BusyReply how);
  // The next `count` replies to `command` carry `status` (count -1: every one
  // until cleared with status 0). Takes precedence over the normal answer.
  void fail(uint32_t command, uint32_t status, int count = 1);
  void set_paper(bool present, uint32_t status = 0);
  void set_handshake(HandshakeKeys keys);
  void set_handshake_answer(HandshakeAnswer answer);
  // The challenge the next accepted handshakes send (instead of random ones).
  void set_challenge(std::array<uint8_t, kChallengeSize> challenge);
  // The device's settings now (as a SetScanJobSettings would leave them).
  void set_settings(const ScanSettings& s);
  void set_scan_job(std::shared_ptr<ScanJob> job);
  // The next reply to `command` (fault_next_reply: to any command) goes out
  // with `fault` (see sim::Fault). A fault that drops the link (disconnect, a
  // TCP reset) also drops the lock and the job of that channel.
  void fault_reply(uint32_t command, Fault fault);
  void fault_next_reply(Fault fault);

  // ---- what a test asserts on ----
  State state();
  std::vector<Received> received();
  std::vector<Received> received(uint32_t command);
  // Waits (real time) until `n` messages were received.
  bool wait_received(size_t n, int timeout_ms);
  void clear_record();

 private:
  friend class JobLink;
  struct PendingFault {
    std::optional<uint32_t> command;
    Fault fault;
  };
  void on_frame(const std::string& channel, const Bytes& data);
  void handle(const std::string& channel, Received& r);
  std::string reply_channel(const std::string& channel) const;
  // Queues one reply message on the channel, with a pending fault if one applies.
  void send_reply(const std::string& channel, uint32_t command, Bytes message);
  void send_packet(const std::string& channel, Bytes message);
  std::optional<uint32_t> scripted_failure(uint32_t command);

  Options opt_;
  Peer peer_;
  std::unique_ptr<UsbDevice> usb_;
  std::unique_ptr<TcpListener> tcp_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Bytes> pending_;  // bytes of a message not yet complete, per channel
  std::vector<Received> record_;
  uint64_t seq_ = 0;
  State st_;
  struct Failure {
    uint32_t status;
    int left;  // -1 without end
  };
  std::map<uint32_t, Failure> failures_;
  std::deque<PendingFault> faults_;
  std::optional<std::array<uint8_t, kChallengeSize>> challenge_;
  std::mt19937 rng_;
  std::shared_ptr<ScanJob> job_;
  std::string job_channel_;
};

}  // namespace sim::asp
