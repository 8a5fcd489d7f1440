// The K simulator's XML reader and its description blocks.
#include <gtest/gtest.h>
#include <sim/k/script.h>
#include <sim/k/xml.h>
#include <sim/script.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

TEST(KXml, ReadsTheTaskMessagesAsTheDriverSendsThem) {
  const std::string unlock =
      "<task bytes='00000000000000000170' id='00000000000000000001' reply='00000000000000000000'>\n"
      "\t<resourceunlock>\n\t<lockid>LOCK-1</lockid></resourceunlock>\n</task>\n";
  auto doc = sim::xml::parse(unlock);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->name, "task");
  EXPECT_EQ(doc->attributes.at("bytes"), "00000000000000000170");
  EXPECT_EQ(doc->attributes.at("reply"), "00000000000000000000");
  // The blanks and tabs around the elements must not get in the way of finding a child by name.
  const sim::xml::Element* u = doc->child("resourceunlock");
  ASSERT_NE(u, nullptr);
  ASSERT_NE(u->child("lockid"), nullptr);
  EXPECT_EQ(u->child("lockid")->text, "LOCK-1");
  EXPECT_EQ(doc->child("resourcelock"), nullptr);
}

TEST(KXml, ReportsBrokenDocumentsAndLeavesEntitiesAndDtdsAlone) {
  struct Case {
    const char* label;
    const char* text;
  };
  // Each case must give no document and also a reason, including the empty text.
  const Case broken[] = {
      {"unclosed", "<task bytes='1'><resourcelock></task>"},
      {"empty", ""},
      {"text only", "resourcelock"},
      {"two roots", "<task/><task/>"},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.label);
    std::string why;
    EXPECT_FALSE(sim::xml::parse(c.text, &why));
    EXPECT_FALSE(why.empty());
  }
  // An internal entity stays unexpanded; an external one is never fetched.
  auto doc = sim::xml::parse(
      "<!DOCTYPE task [<!ENTITY big 'EXPANDED'><!ENTITY ext SYSTEM 'http://127.0.0.1:1/x'>]>"
      "<task><lockid>&big;&ext;</lockid></task>");
  ASSERT_TRUE(doc);
  ASSERT_NE(doc->child("lockid"), nullptr);
  // The reference is left as a node of its own in the tree, which the reader does not copy into
  // the text.
  EXPECT_EQ(doc->child("lockid")->text.find("EXPANDED"), std::string::npos);
  std::string why;
  // The named DTD does not exist, so this passes because the parser does not try to load it.
  EXPECT_TRUE(sim::xml::parse("<!DOCTYPE task SYSTEM '/nonexistent/task.dtd'><task/>", &why)) << why;
}

TEST(KScript, ReadsKBlocksAndLeavesTheRest) {
  const std::string text =
      "usb 3\n  vendor 0x1234\nk usb 1\n  type 0\n  sheets 4\n  chunk 1000\n  paper absent\n"
      "  waking 2 0\n  status 3 1\nn usb 2\n  pages 1\n";
  sim::k::Description d = sim::k::split_description(text);
  ASSERT_EQ(d.devices.size(), 1u);
  const sim::k::Options& o = d.devices[0].options;
  EXPECT_EQ(d.devices[0].port, 1);
  EXPECT_EQ(o.scanner_type, 0);
  EXPECT_EQ(o.sheets, 4u);
  EXPECT_EQ(o.chunk, 1000u);
  EXPECT_FALSE(o.paper);
  EXPECT_EQ(o.waking, 2);
  EXPECT_EQ(o.waking_count, 0);
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.status_after, 1);
  // The seven lines of the k block become seven empty lines, so every later line keeps its number
  // and errors from the next reader still point at the right place.
  EXPECT_EQ(d.rest, "usb 3\n  vendor 0x1234\n\n\n\n\n\n\n\nn usb 2\n  pages 1\n");
  // Three ways to fail: an unknown statement, a header that is not "k usb <port>", and a port
  // above 126.
  EXPECT_THROW(sim::k::split_description("k usb 1\n  colour\n"), sim::ScriptError);
  EXPECT_THROW(sim::k::split_description("k tcp 127.0.0.1 9200\n"), sim::ScriptError);
  EXPECT_THROW(sim::k::split_description("k usb 200\n"), sim::ScriptError);
}

// simdevices reads k blocks before the c ones: a c (or later) block ends a k block.
TEST(KScript, EndsItsBlockAtEveryOtherDeviceKind) {
  const std::string others = "c usb 2\n  sheets 3\nl usb 3 json\n  pages 1\nwsscan 127.0.0.1\n  pages 1\n";
  sim::k::Description d = sim::k::split_description("k usb 1\n  sheets 2\n" + others);
  ASSERT_EQ(d.devices.size(), 1u);
  EXPECT_EQ(d.devices[0].options.sheets, 2u);
  // Only the two lines of the k block are blanked; the "sheets 3" of the c block must not reach
  // the k device, which keeps 2.
  EXPECT_EQ(d.rest, "\n\n" + others);
}

TEST(KScript, SheetsArePicturesScannedAtTheWindowsResolution) {
  const std::string dir = ::testing::TempDir();
  const std::string front = dir + "/k_front.pgm", back = dir + "/k_back.pgm";
  std::string pgm = "P5\n4 2\n255\n";
  // Eight pixels from 0 to 210 in steps of 30, all different, so a shifted or mirrored page would
  // show.
  for (int i = 0; i < 8; ++i) pgm.push_back(char(i * 30));
  std::ofstream(front, std::ios::binary) << pgm;
  std::ofstream(back, std::ios::binary) << "P5\n4 2\n255\n" << std::string(8, char(7));
  // The first sheet names both sides, the second only a front with its own resolution, which
  // covers both forms of the statement.
  sim::k::Description d = sim::k::split_description("k usb 0\n  sheet " + front + " " + back + "\n  sheet dpi 150 " +
                                                    front + "\n");
  ASSERT_EQ(d.devices.size(), 1u);
  const sim::k::Options& o = d.devices[0].options;
  EXPECT_EQ(o.sheets, 2u);
  ASSERT_TRUE(o.images);
  // Two pictures per sheet, front then back, even where the back was not given.
  ASSERT_EQ(o.images->size(), 4u);
  // Sheet 0 at 300 dpi as it is, its back; sheet 1's back is white.
  const sim::PageImage f = sim::k::upright_page(o, 0, 0, 4, 2, 1, 300);
  EXPECT_EQ(f.pixels, (std::vector<uint8_t>{0, 30, 60, 90, 120, 150, 180, 210}));
  EXPECT_EQ(sim::k::upright_page(o, 0, 1, 4, 2, 1, 300).pixels, std::vector<uint8_t>(8, 7));
  EXPECT_EQ(sim::k::upright_page(o, 1, 1, 2, 1, 1, 150).pixels, std::vector<uint8_t>(2, 0xFF));
  // A picture that cannot be read is reported while the description is split, before any device
  // exists.
  EXPECT_THROW(sim::k::split_description("k usb 0\n  sheet /nonexistent.pgm\n"), sim::ScriptError);
}

TEST(KScript, TheExampleReads) {
  std::ifstream in(std::string(SIM_EXAMPLES) + "/k.sim");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  sim::k::Description d = sim::k::split_description(text);
  // If the example could not be opened, text would be empty and this check would stop the test
  // before devices[0] is used.
  ASSERT_EQ(d.devices.size(), 1u);
  EXPECT_EQ(d.devices[0].options.sheets, 3u);
}

}  // namespace
