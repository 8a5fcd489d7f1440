// Description files: what they may say and what they refuse.
#include <gtest/gtest.h>

#include "sim/script.h"

namespace {

// One text covers both kinds of device, so it also shows that a new header line ends the block
// before it: the rules and the greeting after "tcp" must land in setups[1], not in the USB device.
TEST(Script, ReadsDevicesRulesAndLiterals) {
  auto setups = sim::parse_script(R"(
# a scanner on port 2
usb 2
  descriptor 0x1234 0x0EF0 0x0100
  pipe 0 bulk in 0x81
  pipe 1 bulk out 0x01 64
  pipe 2 interrupt in 0x83 8
  echo pipe1 pipe0
  on pipe1 "PING" do reply pipe0 "PONG\r\n"; fault pipe0 stall 50
  event hex:5601
tcp 127.0.0.2 9200
  greeting repeat:3:"ab"
  on any * do reply "x\x41#"   # the '#' inside quotes is text
)");
  ASSERT_EQ(setups.size(), 2u);
  const sim::DeviceSetup& u = setups[0];
  EXPECT_EQ(u.port, 2);
  EXPECT_EQ(u.usb.product, 0x0EF0);
  EXPECT_EQ(u.usb.language, 0x0409);  // kept from the default
  ASSERT_EQ(u.usb.pipes.size(), 3u);
  EXPECT_EQ(u.usb.pipes[1].max_packet, 64);
  // 3 is the USB transfer type number for interrupt; bulk is 2.
  EXPECT_EQ(u.usb.pipes[2].type, 3u);
  ASSERT_EQ(u.rules.size(), 2u);
  EXPECT_TRUE(u.rules[0].echo);
  ASSERT_EQ(u.rules[1].actions.size(), 2u);
  EXPECT_EQ(u.rules[1].actions[0].data, sim::bytes("PONG\r\n"));
  EXPECT_EQ(u.rules[1].actions[1].fault.delay_ms, 50);
  ASSERT_EQ(u.initial.size(), 1u);
  EXPECT_EQ(u.initial[0].first, "event");
  const sim::DeviceSetup& t = setups[1];
  // repeat:3:"ab" is expanded while the text is read, so the setup already holds all six bytes.
  EXPECT_EQ(t.greeting, sim::bytes("ababab"));
  ASSERT_EQ(t.rules.size(), 1u);
  EXPECT_TRUE(t.rules[0].any_data);
  EXPECT_EQ(t.rules[0].actions[0].data, sim::bytes("xA#"));
}

TEST(Script, RefusesWhatItCannotReadNamingTheLine) {
  const struct {
    const char* text;
    int line;
  } bad[] = {
      {"descriptor 1 2", 1},                        // before any device
      {"usb 127", 1},                               // no such port
      {"usb 1\n  pipe 1 bulk in 0x81", 2},          // pipes numbered from 0
      {"usb 1\n  pipe 0 bulk in 0x01", 2},          // IN endpoint without bit 7
      {"usb 1\n  on pipe1 \"A\" do dance", 2},      // unknown action
      {"usb 1\n  on pipe1 \"A", 2},                 // unterminated quote
      {"usb 1\n  queue pipe0 hex:123", 2},          // odd hex
      {"usb 1\n  on pipe1 A do reply \"x\"", 2},    // not a literal
      {"tcp 127.0.0.2 9200\n  fault tcp1 jam", 2},  // not a line kind
      // \x takes exactly two hex digits: separators that from_hex would skip are not digits.
      {"tcp 127.0.0.2 9200\n\n  greeting \"\\x  z\"", 3},
      {"tcp 127.0.0.2 9200\n  greeting \"\\x:1z\"", 2},
      {"tcp 127.0.0.2 9200\n  greeting \"\\x-1z\"", 2},
      {"usb 1\n  queue pipe0 \"\\x4\"", 2},
      {"usb 1\n  queue pipe0 \"\\xg0\"", 2},
  };
  for (const auto& c : bad) {
    // Adds the text to the failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.text);
    try {
      sim::parse_script(c.text);
      ADD_FAILURE() << "read without error";
    } catch (const sim::ScriptError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << e.what();
    }
  }
  // The accepted counterpart of the \x cases above: two digits in either case make one byte.
  EXPECT_EQ(sim::parse_bytes("\"\\x41\\x0a\\xfF\""), (sim::Bytes{0x41, 0x0a, 0xff}));
}

}  // namespace

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// Reads until at least n bytes are there, the peer closes, or two seconds pass without data. The
// wait starts anew for each read. The result can be shorter than n, and also longer, because one
// recv takes up to 256 bytes; callers therefore compare the whole string.
std::string recv_for(int fd, size_t n) {
  std::string s;
  while (s.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    char buf[256];
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    s.append(buf, static_cast<size_t>(r));
  }
  return s;
}

// Port 0 lets the system choose a free port, so runs do not collide. The number is then read from
// the end of the line that start() returns for the device.
TEST(ScriptRunner, RunsATcpPeerFromItsDescription) {
  sim::ScriptRunner runner;
  auto lines = runner.start(sim::parse_script(R"(
tcp 127.0.0.4 0
  greeting "hi\n"
  on tcp "bye" do reply "ok"; close
  echo tcp
)"));
  ASSERT_EQ(lines.size(), 1u);
  uint16_t port = static_cast<uint16_t>(std::stoi(lines[0].substr(lines[0].rfind(' ') + 1)));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.4", &sa.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(recv_for(fd, 3), "hi\n");
  ASSERT_EQ(::send(fd, "abc", 3, 0), 3);
  EXPECT_EQ(recv_for(fd, 3), "abc");
  ASSERT_EQ(::send(fd, "bye", 3, 0), 3);
  // Asking for 10 bytes keeps reading past "ok", so a second answer would show up. With the echo
  // rule also applied to "bye" the text would be longer; the earlier matching rule alone must
  // answer.
  EXPECT_EQ(recv_for(fd, 10), "ok");  // then the connection ends
  ::close(fd);
}

// SIM_EXAMPLES has to be a string literal, since the file name is joined to it by the compiler.
TEST(ScriptRunner, TheExampleFileReads) {
  std::ifstream in(SIM_EXAMPLES "/scanner.sim");
  std::stringstream ss;
  ss << in.rdbuf();
  auto setups = sim::parse_script(ss.str());
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_EQ(setups[0].usb.pipes.size(), 3u);
}

}  // namespace
