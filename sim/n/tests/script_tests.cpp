// The description reader of N blocks: statements into options, every other
// line left in place, errors naming their line.
#include <gtest/gtest.h>
#include <sim/n/script.h>
#include <sim/script.h>

#include <fstream>
#include <sstream>

namespace {

// Mixes a generic usb device with two n blocks, so that one text shows both results of the split:
// the filled setups and the lines left over.
TEST(NScript, BlocksBecomeDevicesAndOtherLinesStay) {
  const std::string text =
      "usb 0\n"
      "  descriptor 0x1 0x2 0x100 0x409\n"
      "n usb 3\n"
      "  product 0x2011\n"
      "  pages 2\n"
      "  size 64 120\n"
      "  colour\n"
      "  source feeder\n"
      "  abort 4 3 inside\n"
      "n tcp 127.0.0.9 9200\n"
      "  jpeg\n"
      "  duplex-after 1 5\n"
      "  paper absent\n";
  sim::n::Description d = sim::n::split_description(text);
  // ASSERT rather than EXPECT, because the references below index the vector and must not run on a
  // shorter one.
  ASSERT_EQ(d.devices.size(), 2u);
  const sim::n::DeviceSetup& u = d.devices[0];
  EXPECT_EQ(u.kind, sim::n::DeviceSetup::kUsb);
  EXPECT_EQ(u.port, 3);
  EXPECT_EQ(u.product, 0x2011);
  EXPECT_EQ(u.options.pages, 2u);
  EXPECT_EQ(u.options.width, 64u);
  EXPECT_EQ(u.options.rows, 120u);
  EXPECT_EQ(u.options.channels, 3u);
  // feeder is stored as 2, platen as 1.
  EXPECT_EQ(u.options.source_byte, 2);
  EXPECT_EQ(u.options.abort_at_block, 4);
  EXPECT_EQ(u.options.abort_cause, 3u);
  EXPECT_TRUE(u.options.abort_inside_data);
  const sim::n::DeviceSetup& t = d.devices[1];
  EXPECT_EQ(t.kind, sim::n::DeviceSetup::kTcp);
  EXPECT_EQ(t.address, "127.0.0.9");
  EXPECT_EQ(t.port, 9200);
  EXPECT_TRUE(t.options.jpeg);
  EXPECT_EQ(t.options.duplex_after, 1);
  EXPECT_EQ(t.options.duplex_polls, 5);
  EXPECT_FALSE(t.options.paper);
  // The generic device keeps its lines, at their places; the N lines are blank.
  EXPECT_EQ(d.rest.substr(0, d.rest.find("\n\n")), "usb 0\n  descriptor 0x1 0x2 0x100 0x409");
  // parse_script rejects a line that starts with n, so a clean parse into one device also shows
  // that no block line was left behind.
  EXPECT_EQ(sim::parse_script(d.rest).size(), 1u);
}

TEST(NScript, BadStatementsNameTheirLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"n usb\n", "line 1"},
      {"n usb 2\n  pages\n", "line 2"},
      {"n tcp 127.0.0.1 9200\n  paper maybe\n", "paper is present or absent"},
      {"n usb 1\n  frobnicate\n", "unknown statement"},
      {"n usb 1\n  abort 1 2 outside\n", "abort <block> <cause> [inside]"},
  };
  for (const auto& [text, message] : cases) {
    try {
      sim::n::split_description(text);
      // Reached only when nothing was thrown; without it an accepted faulty text would pass
      // unnoticed.
      ADD_FAILURE() << text;
    } catch (const sim::ScriptError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << text << ": " << e.what();
    }
  }
}

// A file that cannot be opened gives an empty text and no devices, so the size check fails before
// devices[1] is touched.
TEST(NScript, TheExampleReads) {
  std::ifstream in(std::string(SIM_EXAMPLES) + "/n.sim");
  std::stringstream ss;
  ss << in.rdbuf();
  sim::n::Description d = sim::n::split_description(ss.str());
  ASSERT_EQ(d.devices.size(), 2u);
  EXPECT_EQ(d.devices[1].options.not_ready, 2);
}

}  // namespace
