// The description reader of L blocks: statements into options, every other
// line left in place, errors naming their line.
#include <gtest/gtest.h>
#include <sim/l/script.h>
#include <sim/n/script.h>
#include <sim/script.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// An n block sits between the two l blocks, and both kinds contain "pages 2", so a statement
// credited to the wrong block would show up in the counts or options.
TEST(LScript, BlocksBecomeDevicesAndOtherLinesStay) {
  const std::string text =
      "usb 0\n"
      "  descriptor 0x1 0x2 0x100 0x409\n"
      "l usb 3 binary\n"
      "  pages 2\n"
      "  paper absent\n"
      "  block-bytes 1000\n"
      "n usb 4\n"
      "  pages 2\n"
      "l usb 5 json\n"
      "  size 64 120\n"
      "  frame-bytes 7\n"
      "  jam\n";
  sim::l::Description d = sim::l::split_description(text);
  // ASSERT rather than EXPECT, since the indexing below would run past the vector if a block were
  // lost.
  ASSERT_EQ(d.devices.size(), 2u);
  const sim::l::DeviceSetup& b = d.devices[0];
  EXPECT_EQ(b.port, 3);
  EXPECT_FALSE(b.options.json);
  EXPECT_EQ(b.options.pages, 2u);
  EXPECT_FALSE(b.options.paper);
  EXPECT_EQ(b.options.block_bytes, 1000u);
  const sim::l::DeviceSetup& j = d.devices[1];
  EXPECT_EQ(j.port, 5);
  EXPECT_TRUE(j.options.json);
  EXPECT_EQ(j.options.page_width, 64u);
  EXPECT_EQ(j.options.page_rows, 120u);
  EXPECT_EQ(j.options.frame_bytes, 7u);
  EXPECT_TRUE(j.options.jam);
  // The other devices keep their lines for their own readers.
  EXPECT_EQ(sim::n::split_description(d.rest).devices.size(), 1u);
  // Each reader removes its own blocks: taking out l and then n must leave just the "usb 0" device
  // with its descriptor line.
  EXPECT_EQ(sim::parse_script(sim::n::split_description(d.rest).rest).size(), 1u);
}

TEST(LScript, BadStatementsNameTheirLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"l usb 1\n", "line 1"},
      {"l usb 1 text\n", "binary"},
      {"l usb 2 binary\n  pages\n", "line 2"},
      {"l usb 2 json\n  paper maybe\n", "paper is present or absent"},
      {"l usb 1 binary\n  frobnicate\n", "unknown statement"},
  };
  for (const auto& [text, message] : cases) {
    try {
      sim::l::split_description(text);
      // Reached only when nothing was thrown, so input that is wrongly accepted fails the test
      // too.
      ADD_FAILURE() << text;
    } catch (const sim::ScriptError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << text << ": " << e.what();
    }
  }
}

TEST(LScript, SheetsAreReadFromPictures) {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/siml-sheetXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string pic = std::string(dir) + "/sheet.pgm";
  {
    // The inner scope closes the stream, which flushes the picture to disk before
    // split_description opens it.
    std::ofstream f(pic, std::ios::binary);
    // A binary grey PGM of 4 by 2 pixels with maximum 255, so exactly 8 data bytes follow the
    // header.
    f << "P5\n4 2\n255\n";
    f.write("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  }
  sim::l::Description d = sim::l::split_description("l usb 1 binary\n  sheet dpi 150 " + pic + "\n  sheet " + pic + "\n");
  ASSERT_EQ(d.devices.size(), 1u);
  const sim::l::Options& o = d.devices[0].options;
  ASSERT_EQ(o.sheets.size(), 2u);
  // No "pages" statement is given; the 2 comes from the number of sheets.
  EXPECT_EQ(o.pages, 2u);
  EXPECT_EQ(o.sheets[0]->dpi, 150u);
  // The second sheet names no dpi and so gets the default of 300; the 150 of the sheet before must
  // not carry over.
  EXPECT_EQ(o.sheets[1]->dpi, 300u);
  EXPECT_EQ(o.sheets[0]->image.width, 4u);
  // The last of the 8 bytes, which shows the picture was read to its end.
  EXPECT_EQ(o.sheets[0]->image.pixels[7], 8);
  EXPECT_THROW(sim::l::split_description("l usb 1 json\n  sheet " + std::string(dir) + "/none.png\n"), sim::ScriptError);
  // The picture goes first because rmdir removes only empty directories.
  std::remove(pic.c_str());
  rmdir(dir);
}

// Keeps the example file in step with the reader: it must hold exactly two l blocks, the binary
// one before the json one.
TEST(LScript, TheExampleReads) {
  std::ifstream in(std::string(SIM_EXAMPLES) + "/l.sim");
  std::stringstream ss;
  ss << in.rdbuf();
  sim::l::Description d = sim::l::split_description(ss.str());
  ASSERT_EQ(d.devices.size(), 2u);
  EXPECT_FALSE(d.devices[0].options.json);
  EXPECT_TRUE(d.devices[1].options.json);
}

}  // namespace
