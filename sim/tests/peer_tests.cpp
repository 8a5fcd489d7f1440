// The peer's queues, faults and helpers, without a transport.
#include <gtest/gtest.h>

#include <stdexcept>

#include "sim/peer.h"

namespace {

// The fault is injected while "1" is already waiting, so it belongs to whatever "a" hands out
// next, not to the next item queued. Taking from "b" in between must not use it up. It serves
// once: "2" comes out without a fault.
TEST(Peer, FaultAttachesToTheNextItemOfItsChannelOnly) {
  sim::Peer p;
  p.queue("a", sim::bytes("1"));
  p.inject("a", {sim::Fault::kStall, 0, 10, {}});
  p.queue("b", sim::bytes("x"));
  std::optional<sim::Outgoing> b = p.take("b");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->fault);
  std::optional<sim::Outgoing> a1 = p.take("a");
  ASSERT_TRUE(a1 && a1->fault);
  EXPECT_EQ(a1->fault->delay_ms, 10);
  p.queue("a", sim::bytes("2"));
  std::optional<sim::Outgoing> a2 = p.take("a");
  ASSERT_TRUE(a2);
  EXPECT_FALSE(a2->fault);
  EXPECT_FALSE(p.take("a"));
}

TEST(Peer, HexParsing) {
  EXPECT_EQ(sim::from_hex("56 01:0a-FF"), (sim::Bytes{0x56, 0x01, 0x0a, 0xff}));
  EXPECT_EQ(sim::to_hex({0x00, 0xab}), "00ab");
  // A lone digit is half a byte and is refused rather than padded, while spaces, colons and dashes
  // between bytes are skipped.
  EXPECT_THROW(sim::from_hex("5"), std::invalid_argument);
  EXPECT_THROW(sim::from_hex("zz"), std::invalid_argument);
}

TEST(Peer, ExpectationsInOrderThenResponder) {
  sim::Peer p;
  int responded = 0;
  p.set_responder([&](sim::Peer&, const std::string&, const sim::Bytes&) { ++responded; });
  p.expect("pipe1", sim::bytes("A"), {sim::bytes("ra")}, "pipe0");
  p.deliver("pipe1", sim::bytes("A"));
  // The expectation took the delivery, so the responder must not have run as well.
  EXPECT_EQ(responded, 0);
  std::optional<sim::Outgoing> r = p.take("pipe0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, sim::bytes("ra"));
  p.deliver("pipe1", sim::bytes("B"));  // nothing expected any more: the responder answers
  EXPECT_EQ(responded, 1);
  EXPECT_TRUE(p.expectations_met());
  EXPECT_EQ(p.received().size(), 2u);
}

}  // namespace
