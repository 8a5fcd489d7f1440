// The ASP device over TCP, through a plain socket client: requests by hand,
// replies byte by byte, the lock between two connections, faults, and the
// place where scan jobs plug in.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "sim/asp/device.h"
#include "tcp_client.h"

namespace {

using namespace sim::asp;
using asp_test::command_of;
using asp_test::status_of;
using asp_test::TcpClient;
using sim::Bytes;
using sim::from_hex;

class AspTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(dev.listen_tcp(address, 0, &err)) << err;
  }
  std::unique_ptr<TcpClient> connect() {
    auto c = std::make_unique<TcpClient>(address, dev.tcp_port());
    EXPECT_TRUE(c->connected());
    return c;
  }
  const std::string address = sim::loopback(60);
  Device dev;
};

TEST_F(AspTcpTest, DefaultPortIs9200) {
  Device other;
  std::string err;
  ASSERT_TRUE(other.listen_tcp(sim::loopback(59), 9200, &err)) << err;
  TcpClient c(sim::loopback(59), 9200);
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.ask(from_hex("41535001 00000000 00000003 00000000 00000000 00000000 00000000 00000000"), 32),
            from_hex("41535001 00000000 00000000 00000000 00000000 00000000 00000000 00000000"));
}

TEST_F(AspTcpTest, StreamBytesAreCutIntoRequestsWhateverTheirChunks) {
  auto c = connect();
  // Two requests in one send, then one request in three pieces.
  Bytes two = message(kLock, 3);
  Bytes paper = message(kPaperQuery);
  two.insert(two.end(), paper.begin(), paper.end());
  ASSERT_TRUE(c->send(two));
  Bytes r = c->read(64);
  ASSERT_EQ(r.size(), 64u);
  EXPECT_EQ(command_of(r), kLock);
  EXPECT_EQ(command_of(Bytes(r.begin() + 32, r.end())), kPaperQuery);

  Bytes set = message(kSetScanJobSettings, 0, 0, 0, encode(ScanSettings{}));
  ASSERT_TRUE(c->send(Bytes(set.begin(), set.begin() + 5)));
  ASSERT_TRUE(c->send(Bytes(set.begin() + 5, set.begin() + 40)));
  ASSERT_TRUE(c->send(Bytes(set.begin() + 40, set.end())));
  EXPECT_EQ(c->read(32), from_hex("41535001 00000007 00000000 00000000 00000000 00000000 00000000 00000000"));

  // The peer's own record holds whole messages.
  std::vector<sim::Record> frames = dev.peer().received("tcp1");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].data, set);
  EXPECT_EQ(dev.received().at(2).payload, encode(ScanSettings{}));
}

TEST_F(AspTcpTest, TheLockBelongsToOneConnection) {
  auto a = connect();
  auto b = connect();
  EXPECT_EQ(status_of(a->ask(message(kLock), 32)), 0u);
  EXPECT_EQ(status_of(b->ask(message(kLock), 32)), static_cast<uint32_t>(kBusy));
  EXPECT_EQ(status_of(b->ask(message(kUnlock), 32)), static_cast<uint32_t>(kBusy));
  EXPECT_TRUE(dev.state().locked);
  EXPECT_EQ(status_of(a->ask(message(kLock), 32)), 0u);  // the holder may lock again
  EXPECT_EQ(status_of(a->ask(message(kUnlock), 32)), 0u);
  EXPECT_EQ(status_of(b->ask(message(kLock), 32)), 0u);
  EXPECT_EQ(dev.state().lock_owner, "tcp2");
}

TEST_F(AspTcpTest, OversizedRequestIsRefusedWithoutReadingItsPayload) {
  auto c = connect();
  Bytes huge = message(kSetScanJobSettings);
  huge[20] = 0x10;  // 256 MiB announced
  ASSERT_TRUE(c->send(huge));
  EXPECT_EQ(c->read(32), from_hex("41535001 00000007 00000000 00000000 00000001 00000000 00000000 00000000"));
  EXPECT_EQ(status_of(c->ask(message(kUnlock), 32)), 0u);  // the device reads on
}

TEST_F(AspTcpTest, RepliesCarryInjectedFaults) {
  {
    // Garbage in place of the reply.
    auto c = connect();
    dev.fault_reply(kLock, sim::Fault{sim::Fault::kGarbage, 0, 0, sim::bytes("XXXX")});
    ASSERT_TRUE(c->send(message(kLock)));
    EXPECT_EQ(c->read(4), sim::bytes("XXXX"));
    // Short pieces and a stall still deliver the whole reply.
    dev.fault_next_reply(sim::Fault{sim::Fault::kShort, 7, 1, {}});
    EXPECT_EQ(c->ask(message(kGetScanJobSettings), 132).size(), 132u);
    dev.fault_next_reply(sim::Fault{sim::Fault::kStall, 0, 30, {}});
    EXPECT_EQ(status_of(c->ask(message(kPaperQuery), 32)), 0u);
    // The garbled Lock still took the lock, which outlives the client's close.
    EXPECT_EQ(dev.state().lock_owner, "tcp1");
    EXPECT_EQ(status_of(c->ask(message(kUnlock), 32)), 0u);
  }
  {
    // A disconnect in the middle of the settings; the lock of that connection goes with it.
    auto c = connect();
    EXPECT_EQ(status_of(c->ask(message(kLock), 32)), 0u);
    dev.fault_reply(kGetScanJobSettings, sim::Fault{sim::Fault::kDisconnect, 40, 0, {}});
    int err = -1;
    ASSERT_TRUE(c->send(message(kGetScanJobSettings)));
    Bytes r = c->read(132, 5000, &err);
    EXPECT_EQ(r.size(), 40u);
    EXPECT_EQ(err, 0);  // an orderly end of the stream
    EXPECT_FALSE(dev.state().locked);
    EXPECT_EQ(status_of(connect()->ask(message(kLock), 32)), 0u);
  }
  {
    // A reset aborts the connection.
    auto c = connect();
    dev.fault_next_reply(sim::Fault{sim::Fault::kReset, 0, 0, {}});
    int err = 0;
    ASSERT_TRUE(c->send(message(kUnlock)));
    EXPECT_TRUE(c->read(32, 5000, &err).empty());
    EXPECT_EQ(err, ECONNRESET);
  }
}

TEST_F(AspTcpTest, StartScanJobWithoutAJobIsRefused) {
  auto c = connect();
  EXPECT_EQ(c->ask(message(kStartScanJob), 32),
            from_hex("41535001 00000002 00000000 00000000 00000001 00000000 00000000 00000000"));
  EXPECT_FALSE(dev.state().scanning);
}

TEST_F(AspTcpTest, PacketJobFollowsTheStartReply) {
  const Bytes start_job = message(kStartJob, 0, 0, 0, encode(ScanSettings{}));
  const Bytes end_job = from_hex("41535001 0000000c 00000000 00000000 00000000 00000000 00000000 00000000");
  dev.set_scan_job(std::make_shared<PacketJob>(std::vector<Bytes>{start_job, end_job}));
  auto c = connect();
  Bytes all = c->ask(message(kStartScanJob), 32 + 132 + 32);
  ASSERT_EQ(all.size(), 196u);
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 32),
            from_hex("41535001 00000002 00000000 00000000 00000000 00000000 00000000 00000000"));
  EXPECT_EQ(Bytes(all.begin() + 32, all.begin() + 164), start_job);
  EXPECT_EQ(Bytes(all.begin() + 164, all.end()), end_job);
  EXPECT_FALSE(dev.state().scanning);  // ready for the next job
  EXPECT_EQ(c->ask(message(kStartScanJob), 196).size(), 196u);
}

// A job that waits for the host: it answers NewScanPage with a page and ends on a cancel.
class WaitingJob : public ScanJob {
 public:
  void start(JobLink& link) override { link.start_job(); }
  void command(JobLink& link, const Header& h) override {
    seen.push_back(h.command);
    if (h.command == kNewScanPage) link.send(kStartPage);
    if (h.command == kCancelScanJob) {
      link.send(kAbortScanJob, 0, 2);
      link.finish();
    }
  }
  std::vector<uint32_t> seen;
};

TEST_F(AspTcpTest, ARunningJobSeesTheHostsCommands) {
  auto job = std::make_shared<WaitingJob>();
  dev.set_scan_job(job);
  ScanSettings s;
  s.resolution = 300;
  dev.set_settings(s);
  auto c = connect();
  Bytes r = c->ask(message(kStartScanJob), 32 + 132);
  ASSERT_EQ(r.size(), 164u);
  EXPECT_EQ(decode_settings(r.data() + 64, 100)->resolution, 300);  // e_StartJob carries the settings
  EXPECT_TRUE(dev.state().scanning);
  // A second start while the job runs is busy.
  EXPECT_EQ(status_of(c->ask(message(kStartScanJob), 32)), static_cast<uint32_t>(kBusy));
  EXPECT_EQ(c->ask(message(kNewScanPage), 32),
            from_hex("41535001 0000000b 00000000 00000000 00000000 00000000 00000000 00000000"));
  EXPECT_EQ(c->ask(message(kCancelScanJob), 32),
            from_hex("41535001 00000004 00000000 00000000 00000002 00000000 00000000 00000000"));
  EXPECT_FALSE(dev.state().scanning);
  EXPECT_EQ(job->seen, (std::vector<uint32_t>{kNewScanPage, kCancelScanJob}));
}

}  // namespace
