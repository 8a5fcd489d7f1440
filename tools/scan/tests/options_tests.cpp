// The scan host's command line: what good lines turn into, and the message of each bad one.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "options.h"

namespace {

using scandoc::Format;
using scandoc::Options;

// Checks the command line parser by running whole lines through it and comparing the resulting
// Options or the error text. words splits a line at white space and puts a program name in front,
// and run turns the words into an argument array for scandoc::parse. Tables hold accepted lines
// with their expected fields and refused lines with a piece of their message, and the last test
// calls the file name pattern helpers directly. Since there is no quoting, an argument in these
// lines cannot contain a space.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out{"scandoc"};
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// argv only points into the strings of w, so w must stay unchanged until parse returns.
bool run(const std::string& line, Options& o, std::string& err) {
  auto w = words(line);
  std::vector<const char*> argv;
  for (auto& s : w) argv.push_back(s.c_str());
  return scandoc::parse(int(argv.size()), argv.data(), o, err);
}

// Rows are filled by position, so the field order matters. Mode is 0 for line art, 1 for grey and
// 2 for colour; source is 0 for the flatbed, 1 for the feeder and 3 for duplex. The coordinates
// are in 1/1200 inch.
struct Good {
  const char* line;
  const char* device;
  int mode, source, startX, startY, endX, endY;
  Format format;
  const char* output;
};

// -x and -y are sizes, not end points: -l 25.4 with -x 50.8 starts at 1200 and ends at 1200 + 2400
// = 3600. A4's 297 mm would be about 14031 units, hence the cut to 14028. Without --format the
// type follows the file extension in either case, and without -o the default name follows the
// format.
TEST(ScanhostOptions, GoodLinesGiveTheDriversValues) {
  const Good cases[] = {
      // Defaults: the whole flatbed in colour, PNM pages.
      {"", "", 2, 0, 0, 0, 10368, 14028, Format::pnm, "scan%d.pnm"},
      {"--device usb:3 --mode gray", "\\\\.\\Usbscan3", 1, 0, 0, 0, 10368, 14028, Format::pnm, "scan%d.pnm"},
      {"--device=net:10.0.0.7 --mode=lineart", "10.0.0.7", 0, 0, 0, 0, 10368, 14028, Format::pnm, "scan%d.pnm"},
      // Millimetres to 1/1200 inch: 25.4 mm is 1200.
      {"-l 25.4 -t 12.7 -x 50.8 -y 25.4", "", 2, 0, 1200, 600, 3600, 1800, Format::pnm, "scan%d.pnm"},
      // A4 is 297 mm long, a hair more than the flatbed: it is cut to the flatbed.
      {"--paper A4", "", 2, 0, 0, 0, 9921, 14028, Format::pnm, "scan%d.pnm"},
      {"--source adf --paper legal -o p%03d.pgm", "", 2, 1, 0, 0, 10200, 16800, Format::pnm, "p%03d.pgm"},
      {"--duplex -o book.pdf", "", 2, 3, 0, 0, 10200, 14028, Format::pdf, "book.pdf"},
      {"--source adf --format tiff -o pages", "", 2, 1, 0, 0, 10200, 14028, Format::tiff, "pages"},
      {"-o scan.JPEG", "", 2, 0, 0, 0, 10368, 14028, Format::jpeg, "scan.JPEG"},
      {"--format bmp", "", 2, 0, 0, 0, 10368, 14028, Format::bmp, "scan%d.bmp"},
  };
  for (const auto& c : cases) {
    Options o;
    std::string err;
    // Stops the test at the first refused line, because its fields would mean nothing; the checks
    // below carry on after a mismatch.
    ASSERT_TRUE(run(c.line, o, err)) << c.line << ": " << err;
    EXPECT_EQ(o.device, c.device) << c.line;
    EXPECT_EQ(o.mode, c.mode) << c.line;
    EXPECT_EQ(o.source, c.source) << c.line;
    EXPECT_EQ(o.startX, c.startX) << c.line;
    EXPECT_EQ(o.startY, c.startY) << c.line;
    EXPECT_EQ(o.endX, c.endX) << c.line;
    EXPECT_EQ(o.endY, c.endY) << c.line;
    EXPECT_EQ(o.format, c.format) << c.line;
    EXPECT_EQ(o.output, c.output) << c.line;
  }
}

// Covers both ways of giving a value, after a space or after "=", and a capital letter that must
// come out small.
TEST(ScanhostOptions, FamilyPicksTheOpenExport) {
  const std::pair<const char*, char> cases[] = {{"", 'a'}, {"--family auto", 'a'}, {"--family N", 'n'},
                                                {"--family=c", 'c'}, {"--family k", 'k'}, {"--family l", 'l'}};
  for (const auto& [line, family] : cases) {
    Options o;
    std::string err;
    ASSERT_TRUE(run(line, o, err)) << line << ": " << err;
    EXPECT_EQ(o.family, family) << line;
  }
}

// A single value sets only the first of the four entries, so bright[1] stays 0, while a list sets
// them in order. Curves may be names or numbers: invert and 4 both give 4. Gamma is kept in
// tenths, 1.8 as 18.
TEST(ScanhostOptions, AdjustmentsFillTheDriversRecord) {
  Options o;
  std::string err;
  ASSERT_TRUE(run("--brightness 20 --contrast -10,1,2,3 --curve invert,none,brighten,4 --gamma 1.8 --descreen "
                  "--fade 2 --resolution 600",
                  o, err))
      << err;
  EXPECT_EQ(o.bright[0], 20);
  EXPECT_EQ(o.bright[1], 0);
  EXPECT_EQ(o.contrast[0], -10);
  EXPECT_EQ(o.contrast[3], 3);
  EXPECT_EQ(o.curve[0], 4);
  EXPECT_EQ(o.curve[1], 0);
  EXPECT_EQ(o.curve[2], 1);
  EXPECT_EQ(o.curve[3], 4);
  EXPECT_EQ(o.gamma10, 18);
  EXPECT_EQ(o.descreen, 1);
  EXPECT_EQ(o.fade, 2);
  EXPECT_EQ(o.resolution, 600);
  EXPECT_EQ(o.threshold, -2);  // the driver's default

  ASSERT_TRUE(run("--mode lineart --threshold 128", o, err)) << err;
  EXPECT_EQ(o.threshold, 128);
  // The same Options object is used again, so -1 has to replace the 128 from the line before.
  ASSERT_TRUE(run("--mode lineart --halftone", o, err)) << err;
  EXPECT_EQ(o.threshold, -1);
}

// Each row pairs a line with a fragment of its message, so the rest of the wording may change
// freely. The flatbed is 10368 by 14028 units, about 219.5 by 296.9 mm, so -x 230 is too wide and
// -t 200 with -y 100 ends at 300 mm, too low. At 50 dpi, 0.2 mm is about 0.4 pixel.
TEST(ScanhostOptions, BadLinesAreRefusedWithAMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"--resolution 20", "--resolution takes"},
      {"--resolution 300dpi", "--resolution takes"},
      {"--resolution", "--resolution needs a value"},
      {"--mode sepia", "--mode takes"},
      {"--device usb:127", "--device takes"},
      {"--device net:", "--device takes"},
      {"--device 10.0.0.7", "--device takes"},
      {"--source tray", "--source takes"},
      {"--source flatbed --duplex", "--duplex needs the feeder"},
      {"--brightness 101", "--brightness takes"},
      {"--contrast 1,2", "--contrast takes"},
      {"--curve wavy", "--curve takes"},
      {"--gamma 0", "--gamma takes"},
      {"--fade 4", "--fade takes"},
      {"--threshold 100", "applies to --mode lineart"},
      {"--mode lineart --threshold 256", "--threshold takes"},
      {"-x 0", "-x takes"},
      {"-l -3", "-l takes"},
      {"-x 230", "outside the flatbed"},
      {"-t 200 -y 100", "outside the flatbed"},
      {"--paper legal", "outside the flatbed"},
      {"--paper tabloid", "unknown paper"},
      {"--paper a4 -x 100", "either --paper or -x"},
      {"--resolution 50 -x 0.2", "smaller than one pixel"},
      {"--source adf -o page.pnm", "needs a %d"},
      {"-o scan%s.pnm", "may only hold %d"},
      {"-o a%d-%d.pnm", "more than one page number"},
      {"-o scan.png", "cannot tell the format"},
      {"--format gif", "--format takes"},
      {"--family x", "--family is auto, c, k, l or n"},
      {"--family", "--family needs a value"},
      {"--frobnicate", "unknown option --frobnicate"},
      {"stray", "unexpected argument"},
  };
  for (const auto& [line, message] : cases) {
    Options o;
    std::string err;
    // Does not stop the loop, so one run shows every row that fails.
    EXPECT_FALSE(run(line, o, err)) << line;
    EXPECT_NE(err.find(message), std::string::npos) << line << ": " << err;
  }
}

// "%%" stands for a plain percent sign and does not count as a page number, while a width such as
// %2d still does.
TEST(ScanhostOptions, PatternsTakeThePageNumber) {
  EXPECT_EQ(scandoc::expand_pattern("page%d.pnm", 7), "page7.pnm");
  EXPECT_EQ(scandoc::expand_pattern("p%03d.pnm", 7), "p007.pnm");
  EXPECT_EQ(scandoc::expand_pattern("100%%-%d", 2), "100%-2");
  EXPECT_TRUE(scandoc::pattern_has_page("x%2d"));
  EXPECT_FALSE(scandoc::pattern_has_page("100%%.pdf"));
}

}  // namespace
