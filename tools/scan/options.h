// The scan host's command line: what to scan, from which device, with which adjustments, and
// where the pages go.
#pragma once

#include <string>

namespace scandoc {

enum class Format { pnm, bmp, jpeg, tiff, pdf };

struct Options {
  std::string root;   // the machine root; empty: WINROOT
  std::string model;  // model prefix; empty: the one installed
  bool list = false;
  bool help = false;
  // The name handed to Velkor_Open: empty for the first USB scanner, "\\.\UsbscanN" or an address.
  std::string device;
  bool device_is_usb = true;
  // The scanner family: 'a' (auto) opens with Velkor_Open, a letter with that family's open.
  char family = 'a';

  int resolution = 300;
  int mode = 2;    // the driver's colour mode: 0 line art, 1 grey, 2 colour
  int source = 0;  // 0 flatbed, 1 feeder, 3 feeder two-sided
  // Scan window in 1/1200 inch.
  int startX = 0, startY = 0, endX = 0, endY = 0;

  int bright[4] = {0, 0, 0, 0};    // all, red, green, blue
  int contrast[4] = {0, 0, 0, 0};  // all, red, green, blue
  int curve[4] = {0, 0, 0, 0};     // all, red, green, blue
  int gamma10 = -1;                // gamma times ten; -1: the driver's default
  int threshold = -2;              // 0..255, -1 halftone, -2: the driver's default
  int descreen = 0;
  int fade = 0;

  std::string output;  // file name pattern; "%d" is the page number
  Format format = Format::pnm;
};

// Fills `o` from the command line; false with a message in `err` for a bad one.
bool parse(int argc, const char* const* argv, Options& o, std::string& err);

const char* usage_text();
const char* format_name(Format f);
// Whether the pattern holds a page number ("%d" or "%0Nd").
bool pattern_has_page(const std::string& pattern);
// The pattern with the page number put in ("%%" is a percent sign).
std::string expand_pattern(const std::string& pattern, int page);

}  // namespace scandoc
