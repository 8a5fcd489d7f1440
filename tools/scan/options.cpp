/*
 * Turns the argument list into a checked Options and builds page file names from the output
 * pattern. parse works in two stages: a loop judges each value by itself, then the steps after it
 * judge combinations, so those checks do not depend on the order of the options. The later steps
 * have a fixed sequence, because the source decides the area limits and the format decides whether
 * the pattern needs a page number. expand_pattern and pattern_has_page do no checking of their own
 * and rely on pattern_ok having accepted the pattern first. Errors come back as text in err; no
 * state is kept between calls.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace scandoc {
namespace {

// About 47.24 units to the millimetre: the 210 mm width of A4 becomes 9921 units after rounding.
constexpr double kUnitsPerMm = 1200.0 / 25.4;
// What each source can take, in 1/1200 inch: the flatbed 8.64 x 11.69 inches, the feeder 8.5 x 15.
constexpr int kFlatbedW = 10368, kFlatbedH = 14028;
// Legal paper, 355.6 mm or 16800 units long, fits here but not on the flatbed.
constexpr int kFeederW = 10200, kFeederH = 18000;
// Paper sizes are rounded to whole millimetres: A4 on the flatbed may overhang by that much.
constexpr int kSlack = 48;

struct Paper {
  const char* name;
  double w, h;  // millimetres
};
// The names are in lower case because parse lowers the --paper argument before comparing it with
// them.
constexpr Paper kPapers[] = {
    {"a4", 210, 297},      {"a5", 148, 210},         {"a6", 105, 148},      {"b5", 182, 257},
    {"letter", 215.9, 279.4}, {"legal", 215.9, 355.6}, {"executive", 184.2, 266.7},
};

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char may hold
  // for bytes above 127.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts a whole decimal number from lo to hi; on failure out keeps its old value.
bool parse_int(const std::string& s, int lo, int hi, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  // *end catches trailing text such as "300dpi", errno a number too large for long. The range test
  // is done on the long, before the cast to int could cut it short.
  if (*end || errno || v < lo || v > hi) return false;
  out = int(v);
  return true;
}

bool parse_double(const std::string& s, double lo, double hi, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // NaN has to be refused explicitly, since both range comparisons are false for it and would let
  // it through.
  if (*end || !std::isfinite(v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

// "A" or "A,R,G,B": the all-channel value and optionally one per colour.
bool parse_quad(const std::string& s, int lo, int hi, int out[4], int (*word)(const std::string&)) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    parts.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // An empty part still counts, so "1,,2,3" has four parts and is refused further down, when
  // parse_int meets the empty one.
  if (parts.size() != 1 && parts.size() != 4) return false;
  // A single value leaves the three colours at 0: "20" gives {20, 0, 0, 0}.
  int v[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    // A word is tried first and a number second, so --curve takes both "darken" and "2". Without a
    // word function the -1 sends every part to parse_int.
    int w = word ? word(lower(parts[i])) : -1;
    if (w >= 0)
      v[i] = w;
    else if (!parse_int(parts[i], lo, hi, v[i]))
      return false;
  }
  // Copied only once every part has parsed, so a bad list leaves out untouched.
  std::memcpy(out, v, sizeof v);
  return true;
}

// The position in the list is the value stored in Options::curve, so the order must not change; -1
// means that it is no known word.
int curve_word(const std::string& s) {
  static const char* const names[] = {"none", "brighten", "darken", "contrast", "invert"};
  for (int i = 0; i < 5; ++i)
    if (s == names[i]) return i;
  return -1;
}

// Returns false only for an extension it does not recognise. A name without an extension is
// acceptable and returns true with known false, leaving f as it was.
bool extension_format(const std::string& pattern, Format& f, bool& known) {
  size_t slash = pattern.find_last_of('/');
  size_t dot = pattern.find_last_of('.');
  known = false;
  // A dot before the last slash belongs to a folder: "out.d/scan" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return true;
  std::string ext = lower(pattern.substr(dot + 1));
  if (ext == "pnm" || ext == "pbm" || ext == "pgm" || ext == "ppm")
    f = Format::pnm;
  else if (ext == "bmp")
    f = Format::bmp;
  else if (ext == "jpg" || ext == "jpeg")
    f = Format::jpeg;
  else if (ext == "tif" || ext == "tiff")
    f = Format::tiff;
  else if (ext == "pdf")
    f = Format::pdf;
  else
    return false;
  known = true;
  return true;
}

// A pattern may hold one page number ("%d", "%0Nd") and "%%"; any other conversion is refused, so
// that the name never comes from an unchecked format.
bool pattern_ok(const std::string& p, std::string& err) {
  int pages = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') continue;
    size_t j = i + 1;
    if (j < p.size() && p[j] == '%') {
      i = j;
      continue;
    }
    while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j;
    // j - i counts the percent sign and the digits, so a limit of 3 allows two digits at most:
    // "%03d" passes, "%100d" does not.
    if (j >= p.size() || p[j] != 'd' || j - i > 3) {
      err = "the output pattern \"" + p + "\" may only hold %d (or %0Nd) and %%";
      return false;
    }
    ++pages;
    // Continues after the 'd', so that the conversion is not looked at twice.
    i = j;
  }
  if (pages > 1) {
    err = "the output pattern \"" + p + "\" holds more than one page number";
    return false;
  }
  return true;
}

}  // namespace

// The ranges and names in this text are written out by hand; a change to the limits in parse or to
// kPapers has to be repeated here.
const char* usage_text() {
  return "usage: scandoc [--root DIR] [--model PREFIX] [--device usb[:N]|net:ADDRESS] [--list]\n"
         "               [--family auto|c|k|l|n]\n"
         "               [--resolution DPI] [--mode lineart|gray|color] [--source flatbed|adf] [--duplex]\n"
         "               [-l MM] [-t MM] [-x MM] [-y MM] [--paper NAME]\n"
         "               [--brightness N[,R,G,B]] [--contrast N[,R,G,B]] [--curve K[,R,G,B]]\n"
         "               [--gamma G] [--threshold N | --halftone] [--descreen] [--fade 0-3]\n"
         "               [--output PATTERN] [--format pnm|bmp|jpeg|tiff|pdf]\n"
         "  -l -t: left and top edge of the scan area, -x -y: its width and height, in millimetres\n"
         "  papers: A4, A5, A6, B5, Letter, Legal, Executive\n"
         "  brightness and contrast: -100 to 100; curves: none, brighten, darken, contrast, invert\n"
         "  gamma: 0.1 to 10 (1 leaves the image as it is); threshold: 0 to 255, line art only\n"
         "  PATTERN: file names, %d standing for the page number (default scan%d.<format>);\n"
         "  without %d a TIFF or PDF holds every page\n";
}

// These are file extensions as well as names: parse appends them to the default pattern, giving
// "scan%d.jpg" for JPEG.
const char* format_name(Format f) {
  switch (f) {
    case Format::pnm: return "pnm";
    case Format::bmp: return "bmp";
    case Format::jpeg: return "jpg";
    case Format::tiff: return "tif";
    case Format::pdf: return "pdf";
  }
  return "pnm";
}

bool pattern_has_page(const std::string& p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') continue;
    if (i + 1 < p.size() && p[i + 1] == '%') {
      // Skips both percent signs; otherwise the second one in "%%d" would be taken for the start
      // of a page number.
      ++i;
      continue;
    }
    return true;  // pattern_ok let only page numbers through
  }
  return false;
}

std::string expand_pattern(const std::string& p, int page) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    if (i + 1 < p.size() && p[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    int width = 0;
    // A leading 0 selects zero padding and is then also read as a digit of the width, which it
    // does not change. Page 7 gives "007" for "%03d" and two spaces and a 7 for "%3d".
    bool zero = j < p.size() && p[j] == '0';
    while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) width = width * 10 + (p[j++] - '0');
    std::string n = std::to_string(page);
    // Pads only; a page number longer than the width is kept whole, so page 100 under "%02d" gives
    // "100".
    if (int(n.size()) < width) n.insert(0, size_t(width) - n.size(), zero ? '0' : ' ');
    out += n;
    i = j;  // the 'd'
  }
  return out;
}

bool parse(int argc, const char* const* argv, Options& o, std::string& err) {
  // Starts from the defaults, so nothing from an earlier use of o survives. After a failure o may
  // be partly filled.
  o = Options{};
  // -1 marks a size that was not given; the parser accepts no size below 0.1, so the two cannot be
  // confused.
  double left = 0, top = 0, width = -1, height = -1;
  std::string paper;
  bool format_given = false, duplex = false, source_flatbed = false, source_adf = false;
  bool threshold_given = false;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string inline_value;
    bool has_inline = false;
    // Only long options take "=value". The value must be cut out before a is shortened to the bare
    // option name that the chain below compares.
    if (a.rfind("--", 0) == 0) {
      size_t eq = a.find('=');
      if (eq != std::string::npos) {
        inline_value = a.substr(eq + 1);
        a = a.substr(0, eq);
        has_inline = true;
      }
    }
    bool missing = false;
    // Takes the next argument whatever it looks like, so "--brightness -20" works. It advances i,
    // so a branch must call it exactly once.
    auto value = [&]() -> std::string {
      if (has_inline) return inline_value;
      if (i + 1 >= argc) {
        missing = true;
        return std::string();
      }
      return argv[++i];
    };
    // Reports a missing value in preference to the branch's own message. This works because each
    // branch calls value() before bad().
    auto bad = [&](const std::string& what) {
      err = missing ? a + " needs a value" : what;
      return false;
    };

    if (a == "--root") {
      o.root = value();
      if (o.root.empty()) return bad("--root needs a folder");
    } else if (a == "--family") {
      std::string v = lower(value());
      if (v == "auto")
        o.family = 'a';
      else if (v == "c" || v == "k" || v == "l" || v == "n")
        o.family = v[0];
      else
        return bad("--family is auto, c, k, l or n");
    } else if (a == "--model") {
      o.model = value();
      if (o.model.empty()) return bad("--model needs a model prefix");
    } else if (a == "--device" || a == "-d") {
      std::string v = value();
      std::string lv = lower(v);
      int port = 0;
      if (lv == "usb") {
        o.device.clear();
        o.device_is_usb = true;
      } else if (lv.rfind("usb:", 0) == 0 && parse_int(v.substr(4), 0, 126, port)) {
        // The number is parsed in the condition above, so "usb:200" fails there and ends in the
        // error branch.
        o.device = "\\\\.\\Usbscan" + std::to_string(port);
        o.device_is_usb = true;
      } else if (lv.rfind("net:", 0) == 0 && v.size() > 4) {
        // Cut from v, not from the lowered copy, to keep the address as it was typed.
        o.device = v.substr(4);
        o.device_is_usb = false;
      } else {
        return bad("--device takes usb, usb:N (N from 0 to 126) or net:ADDRESS, not \"" + v + "\"");
      }
    } else if (a == "--list" || a == "-L") {
      o.list = true;
    } else if (a == "--resolution") {
      if (!parse_int(value(), 50, 1200, o.resolution)) return bad("--resolution takes a number from 50 to 1200 dpi");
    } else if (a == "--mode") {
      std::string v = lower(value());
      if (v == "lineart")
        o.mode = 0;
      else if (v == "gray" || v == "grey")
        o.mode = 1;
      else if (v == "color" || v == "colour")
        o.mode = 2;
      else
        return bad("--mode takes lineart, gray or color");
    } else if (a == "-l" || a == "-t" || a == "-x" || a == "-y") {
      double v = 0;
      bool size = a == "-x" || a == "-y";
      if (!parse_double(value(), size ? 0.1 : 0.0, 1000.0, v))
        return bad(a + (size ? " takes a size in millimetres above 0" : " takes a position in millimetres, 0 or more"));
      (a == "-l" ? left : a == "-t" ? top : a == "-x" ? width : height) = v;
    } else if (a == "--paper") {
      paper = lower(value());
      bool known = false;
      for (const auto& p : kPapers) known |= paper == p.name;
      if (!known) return bad("unknown paper \"" + paper + "\" (A4, A5, A6, B5, Letter, Legal, Executive)");
    } else if (a == "--brightness" || a == "--contrast") {
      if (!parse_quad(value(), -100, 100, a == "--brightness" ? o.bright : o.contrast, nullptr))
        return bad(a + " takes a number from -100 to 100, or four of them (all,red,green,blue)");
    } else if (a == "--curve") {
      if (!parse_quad(value(), 0, 4, o.curve, curve_word))
        return bad("--curve takes none, brighten, darken, contrast or invert (or 0 to 4), or four of them");
    } else if (a == "--gamma") {
      double g = 0;
      if (!parse_double(value(), 0.1, 10.0, g)) return bad("--gamma takes a number from 0.1 to 10");
      // Stored in tenths: 2.2 becomes 22. The smallest accepted gamma gives 1, so the result never
      // collides with the -1 that stands for the driver's default.
      o.gamma10 = int(std::lround(g * 10));
    } else if (a == "--threshold") {
      // The range starts at 0, which keeps -1 and -2 free for halftone and the driver's default.
      if (!parse_int(value(), 0, 255, o.threshold)) return bad("--threshold takes a grey level from 0 to 255");
      threshold_given = true;
    } else if (a == "--halftone") {
      o.threshold = -1;
      threshold_given = true;
    } else if (a == "--descreen") {
      o.descreen = 1;
    } else if (a == "--fade") {
      if (!parse_int(value(), 0, 3, o.fade)) return bad("--fade takes a level from 0 to 3");
    } else if (a == "--source") {
      std::string v = lower(value());
      if (v == "flatbed") {
        // Two flags rather than one, so that an explicit flatbed can be told from no --source at
        // all: --duplex alone implies the feeder, but contradicts --source flatbed. The last
        // --source wins.
        source_flatbed = true;
        source_adf = false;
      } else if (v == "adf") {
        source_adf = true;
        source_flatbed = false;
      } else {
        return bad("--source takes flatbed or adf");
      }
    } else if (a == "--duplex") {
      duplex = true;
    } else if (a == "--output" || a == "-o") {
      o.output = value();
      if (o.output.empty()) return bad("--output needs a file name pattern");
    } else if (a == "--format") {
      std::string v = lower(value());
      if (v == "pnm")
        o.format = Format::pnm;
      else if (v == "bmp")
        o.format = Format::bmp;
      else if (v == "jpeg" || v == "jpg")
        o.format = Format::jpeg;
      else if (v == "tiff" || v == "tif")
        o.format = Format::tiff;
      else if (v == "pdf")
        o.format = Format::pdf;
      else
        return bad("--format takes pnm, bmp, jpeg, tiff or pdf");
      format_given = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else {
      err = a.empty() || a[0] == '-' ? "unknown option " + a : "unexpected argument \"" + a + "\"";
      return false;
    }
    if (missing) {
      err = a + " needs a value";
      return false;
    }
  }
  // Placed after the loop, so a malformed option is still reported. The source, scan window and
  // output name are not worked out for these two.
  if (o.help || o.list) return true;

  if (duplex && source_flatbed) {
    err = "--duplex needs the feeder (--source adf)";
    return false;
  }
  o.source = duplex ? 3 : source_adf ? 1 : 0;
  if (threshold_given && o.mode != 0) {
    err = o.threshold == -1 ? "--halftone applies to --mode lineart only"
                            : "--threshold applies to --mode lineart only";
    return false;
  }

  // The area: a paper or an explicit size, placed at -l, -t.
  const bool feeder = o.source != 0;
  const int limit_w = feeder ? kFeederW : kFlatbedW, limit_h = feeder ? kFeederH : kFlatbedH;
  if (!paper.empty() && (width >= 0 || height >= 0)) {
    err = "give either --paper or -x and -y";
    return false;
  }
  // Positions and sizes are at most 1000 mm, or 47244 units, so the sums below cannot overflow an
  // int.
  int sx = int(std::lround(left * kUnitsPerMm)), sy = int(std::lround(top * kUnitsPerMm));
  int w = 0, h = 0;
  if (!paper.empty()) {
    for (const auto& p : kPapers)
      if (paper == p.name) {
        w = int(std::lround(p.w * kUnitsPerMm));
        h = int(std::lround(p.h * kUnitsPerMm));
      }
  } else {
    // A size that was not given runs from the start position to the edge. For the feeder the
    // default length ends at the flatbed's 14028 units, not at the feeder's 18000; a longer scan
    // needs -y or --paper.
    w = width >= 0 ? int(std::lround(width * kUnitsPerMm)) : limit_w - sx;
    h = height >= 0 ? int(std::lround(height * kUnitsPerMm)) : (feeder ? kFlatbedH : limit_h) - sy;
  }
  auto mm = [](int units) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", units / kUnitsPerMm);
    return std::string(buf);
  };
  // A start position beyond the edge makes a default size zero or negative, which the first two
  // tests catch.
  if (w <= 0 || h <= 0 || sx + w > limit_w + kSlack || sy + h > limit_h + kSlack) {
    err = std::string("the scan area lies outside the ") + (feeder ? "feeder's" : "flatbed's") + " " +
          mm(limit_w) + " x " + mm(limit_h) + " mm";
    return false;
  }
  o.startX = sx;
  o.startY = sy;
  // Cuts off the overhang that kSlack let through: A4 is 14031 units long, so on the flatbed endY
  // becomes 14028.
  o.endX = std::min(sx + w, limit_w);
  o.endY = std::min(sy + h, limit_h);
  // Also catches a window that the cut above turned inside out: -l 220 -x 0.1 on the flatbed
  // starts at 10394 but ends at 10368. At 50 dpi a pixel takes 24 units, so a width of 5 units is
  // refused, while at 300 dpi it gives one pixel.
  if (int64_t(o.endX - o.startX) * o.resolution / 1200 < 1 || int64_t(o.endY - o.startY) * o.resolution / 1200 < 1) {
    err = "the scan area is smaller than one pixel at " + std::to_string(o.resolution) + " dpi";
    return false;
  }

  // The output: its format from --format or the name's extension.
  if (!o.output.empty()) {
    if (!pattern_ok(o.output, err)) return false;
    Format by_name = Format::pnm;
    bool known = false;
    // The pattern is expanded first so that the extension is read from a real file name. With
    // --format an unknown extension is accepted, and a known one does not override the option.
    if (!extension_format(expand_pattern(o.output, 1), by_name, known) && !format_given) {
      err = "cannot tell the format of \"" + o.output + "\" by its extension; give --format";
      return false;
    }
    // With neither --format nor an extension, the format stays at the PNM default.
    if (!format_given && known) o.format = by_name;
  } else {
    o.output = std::string("scan%d.") + format_name(o.format);
  }
  const bool document = o.format == Format::tiff || o.format == Format::pdf;
  // TIFF and PDF can hold all pages in one file; for the other formats each sheet needs a name of
  // its own.
  if (feeder && !document && !pattern_has_page(o.output)) {
    err = "the feeder may give several pages: the output pattern needs a %d for the page number";
    return false;
  }
  return true;
}

}  // namespace scandoc
