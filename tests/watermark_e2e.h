// The printed watermark's end-to-end fixture: a staged root with both queues, printdoc runs, the
// jobs decoded sheet by sheet with jbgtopbm (PJL stripes, ZjStream pages), and the measures of the
// ink that the marked sheets have and the same pages printed without a watermark do not.
#pragma once

#include <gtest/gtest.h>

#include <devmode_model.h>
#include <driver_devmode.h>
#include <win/kernel.h>
#include <win/spool.h>
#include <winp/base.h>
#include <winp/spool.h>
#include <usb_test.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Prints documents through a staged driver and turns the resulting job files back into bitmaps
// that tests can measure. set_default stores a watermark record in a queue's default settings;
// print then runs printdoc, finds the job's path in its output and passes the job to that queue's
// decoder, which rebuilds the sheets through append_pbm. print_both does this without and with the
// record, and mark_of, lost_black and glyph_share compare the two results pixel by pixel. The
// staged root and its queue defaults are shared by the tests of a suite, so a default stays in
// force until the next set_default.
inline const std::string kPjlQueue = "TESSARO T7415 Series";
inline const std::string kZjsQueue = "TESSARO T7415 ZJS";
inline const std::string kUel = "\x1b%-12345X";

struct Outcome {
  int status = -1;
  std::string output;
};

// Folds stderr into the output so that a failed check can show the error text. The status is -1
// when the pipe cannot be opened or the shell was ended by a signal, so 0 means a normal,
// successful exit.
inline Outcome run(const std::string& cmd) {
  Outcome r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts at the highest byte, so 78 56 34 12 gives 0x12345678. The cast to uint8_t keeps bytes
// from 0x80 up from being sign-extended, and at() throws if the string ends too early.
inline uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | uint8_t(s.at(at + k));
  return v;
}
inline uint32_t be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = (v << 8) | uint8_t(s.at(at + k));
  return v;
}

// One printed sheet, a pixel per byte (1 black).
struct Sheet {
  long w = 0, h = 0;
  std::vector<uint8_t> px;
  // Rows lie back to back without padding, so px holds w * h entries. There is no range check: the
  // caller keeps x and y inside the sheet.
  bool black(long x, long y) const { return px[size_t(y) * size_t(w) + size_t(x)] != 0; }
  bool operator==(const Sheet& o) const { return w == o.w && h == o.h && px == o.px; }
};

// Appends the rows of a raw PBM file to the sheet; false when it is not one of the sheet's width.
inline bool append_pbm(const std::string& path, Sheet& s) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  long w = 0, h = 0;
  in >> magic >> w >> h;
  // One whitespace byte separates the header from the raster. Skipping more could swallow pixel
  // bytes that happen to look like spaces.
  in.get();
  if (magic != "P4" || !in || w <= 0 || h <= 0 || (s.w && s.w != w)) return false;
  // Rows are padded to whole bytes, leftmost pixel in the highest bit: at width 10 a row takes (10
  // + 7) / 8 = 2 bytes, and pixel 9 is bit 7 - 9 % 8 = 6 of the second.
  std::vector<char> rows(size_t((w + 7) / 8) * size_t(h));
  in.read(rows.data(), std::streamsize(rows.size()));
  if (!in) return false;
  // The sheet changes only once header and rows have been read, so a rejected file leaves it as it
  // was. The first file fixes the width, and later ones add their height below.
  s.w = w;
  for (long y = 0; y < h; ++y)
    for (long x = 0; x < w; ++x) s.px.push_back((uint8_t(rows[size_t(y) * size_t((w + 7) / 8) + size_t(x / 8)]) >> (7 - x % 8)) & 1);
  s.h += h;
  return true;
}

// What a set of black pixels looks like: count, centre, principal axis (degrees, rising to the
// right positive), extent along that axis, bounding box.
struct Ink {
  long n = 0;
  double cx = 0, cy = 0, angle = 0, length = 0;
  long x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};

// Scans the box three times (sums, covariance, extent), so the predicate must answer the same way
// each time. The box excludes bx1 and by1, while the returned x1 and y1 are inclusive. A negative
// bx1 selects the whole page and overrides by1 too. Without ink, x0 and y0 are w and h, x1 and y1
// are -1, and the rest is 0.
template <class Pred>
Ink ink_of(long w, long h, Pred on, long bx0 = 0, long by0 = 0, long bx1 = -1, long by1 = -1) {
  if (bx1 < 0) bx1 = w, by1 = h;
  Ink k;
  double sx = 0, sy = 0;
  k.x0 = w, k.y0 = h;
  for (long y = by0; y < by1; ++y)
    for (long x = bx0; x < bx1; ++x)
      if (on(x, y)) {
        ++k.n;
        sx += x;
        sy += y;
        k.x0 = std::min(k.x0, x), k.x1 = std::max(k.x1, x), k.y0 = std::min(k.y0, y), k.y1 = std::max(k.y1, y);
      }
  if (!k.n) return k;
  k.cx = sx / k.n, k.cy = sy / k.n;
  double cxx = 0, cyy = 0, cxy = 0;
  for (long y = by0; y < by1; ++y)
    for (long x = bx0; x < bx1; ++x)
      if (on(x, y)) {
        double dx = x - k.cx, dy = y - k.cy;
        cxx += dx * dx, cyy += dy * dy, cxy += dx * dy;
      }
  // The page's rows run down: an axis rising to the right has a negative covariance.
  double a = 0.5 * std::atan2(-2 * cxy, cxx - cyy);
  // For two pixels at (0, 1) and (1, 0), cxx = cyy = 0.5 and cxy = -0.5, so a is half of atan2(1,
  // 0), which is 45 degrees.
  k.angle = a * 180 / M_PI;
  double lo = 1e18, hi = -1e18;
  for (long y = by0; y < by1; ++y)
    for (long x = bx0; x < bx1; ++x)
      if (on(x, y)) {
        // Projects the pixel onto the axis; y is subtracted because rows run down. The two pixels
        // at (0, 1) and (1, 0) land at about -0.71 and 0.71, a length of 1.41.
        double t = (x - k.cx) * std::cos(a) - (y - k.cy) * std::sin(a);
        lo = std::min(lo, t), hi = std::max(hi, t);
      }
  k.length = hi - lo;
  return k;
}

// The watermark: black on the marked sheet, white on the plain one.
inline Ink mark_of(const Sheet& marked, const Sheet& plain, long bx0 = 0, long by0 = 0, long bx1 = -1, long by1 = -1) {
  return ink_of(marked.w, marked.h, [&](long x, long y) { return marked.black(x, y) && !plain.black(x, y); }, bx0, by0,
                bx1, by1);
}

// Black of the plain sheet that the marked one lost.
inline long lost_black(const Sheet& marked, const Sheet& plain) {
  long n = 0;
  for (size_t i = 0; i < plain.px.size() && i < marked.px.size(); ++i) n += plain.px[i] && !marked.px[i];
  return n;
}

// The black share of the marked sheet inside the glyphs: the median over the 16 x 16 cells (the
// halftone's period) that lie on white page content and whose every neighbour carries ink.
inline double glyph_share(const Sheet& marked, const Sheet& plain) {
  // Whole cells only: the division drops a partial column at the right and a partial row at the
  // bottom, so each count is out of 256 pixels.
  const long cw = marked.w / 16, ch = marked.h / 16;
  std::vector<int> count(size_t(cw * ch)), page(size_t(cw * ch));
  for (long y = 0; y < ch * 16; ++y)
    for (long x = 0; x < cw * 16; ++x) {
      size_t c = size_t(y / 16 * cw + x / 16);
      count[c] += marked.black(x, y);
      page[c] += plain.black(x, y);
    }
  std::vector<double> shares;
  for (long y = 1; y + 1 < ch; ++y)
    for (long x = 1; x + 1 < cw; ++x) {
      // Requiring ink in all nine cells keeps out glyph edges, whose partly covered cells would
      // lower the share. One black page pixel in any of them also rules the cell out.
      bool inside = true;
      for (long dy = -1; dy <= 1 && inside; ++dy)
        for (long dx = -1; dx <= 1 && inside; ++dx) {
          size_t c = size_t((y + dy) * cw + x + dx);
          inside = count[c] > 0 && page[c] == 0;
        }
      if (inside) shares.push_back(count[size_t(y * cw + x)] / 256.0);
    }
  // No cell lies deep enough inside a glyph; -1 cannot be mistaken for a share, which runs from 0
  // to 1.
  if (shares.empty()) return -1;
  std::nth_element(shares.begin(), shares.begin() + long(shares.size() / 2), shares.end());
  return shares[shares.size() / 2];
}

// A BMP file: 24 bits, bottom-up, each pixel from `colour` (x, y from the top).
template <class F>
std::string bmp24(long w, long h, F colour) {
  // Rows are padded to a multiple of 4 bytes: 65 pixels need 195 bytes and take 196.
  const long stride = (w * 3 + 3) / 4 * 4;
  std::string f(54 + size_t(stride * h), '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) f[at + size_t(k)] = char(v >> (8 * k));
  };
  f[0] = 'B', f[1] = 'M';
  put32(2, uint32_t(f.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, uint32_t(w));
  put32(22, uint32_t(h));
  f[26] = 1, f[28] = 24;
  for (long y = 0; y < h; ++y)
    for (long x = 0; x < w; ++x) {
      uint8_t g = colour(x, y);
      // Row 0 of the picture is stored last, after 54 bytes of headers, because a positive height
      // means bottom-up rows.
      size_t at = 54 + size_t((h - 1 - y) * stride + x * 3);
      f[at] = f[at + 1] = f[at + 2] = char(g);
    }
  return f;
}

class WatermarkEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/wm-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Outcome staged = run("'" WINSTAGE "' --root '" + dir_ + "/root' --description '" STAGE_DESCRIPTION
                         "' --manifest '" MANIFEST "'");
    ASSERT_EQ(staged.status, 0) << staged.output;
    const std::string drivers = dir_ + "/root/c/Windows/System32/spool/drivers/x64/3/";
    fs::copy_file(LANGUAGE_DLL, drivers + "T7415enus.dll");
    fs::copy_file(BITMAP_DLL, drivers + "T7415ResBmp.dll");
    Outcome pdf = run("qpdf --warning-exit-0 '" DOCUMENT_TEXT "' '" + dir_ + "/document.pdf'");
    ASSERT_EQ(pdf.status, 0) << pdf.output;
    // The spooler calls made in this process must reach the same root that printdoc is given by
    // --root, so the variable is set before the reset.
    setenv("WINROOT", (dir_ + "/root").c_str(), 1);
    winp::root_reset();
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The built-in "Confidential" record's values.
  static WatermarkRecord confidential() {
    // Zero-filling also ends the strings, since the copies below bring no terminator.
    WatermarkRecord r{};
    r.Index = 1;
    r.Kind = 1;
    const std::u16string name = u"Confidential", face = u"Arial";
    std::copy(name.begin(), name.end(), r.Name);
    std::copy(name.begin(), name.end(), r.Text);
    std::copy(face.begin(), face.end(), r.FontName);
    r.FontSize = 114;
    r.Transparent = 1;
    r.Angle = 45;
    r.Position = 5;
    r.FontChosen = 1;
    r.OffsetX = r.OffsetY = 50;
    r.Darkness = 1;
    return r;
  }
  static WatermarkRecord picture(const std::u16string& path, bool transparent) {
    WatermarkRecord r{};
    r.Index = 3;
    r.Kind = 2;
    const std::u16string name = u"Picture";
    std::copy(name.begin(), name.end(), r.Name);
    std::copy(path.begin(), path.end(), r.PicturePath);
    r.FontSize = 72;
    r.Transparent = transparent ? 1 : 0;
    r.PictureScale = 100;
    r.Position = 5;
    r.Darkness = 1;
    return r;
  }

  // Makes the queue's default DEVMODE the settings core's defaults with this record; printdoc's
  // driver UI starts from it.
  static void set_default(const std::string& queue, const WatermarkRecord& mark, WORD multiple_up = 1,
                          bool first_only = false) {
    std::u16string name(queue.begin(), queue.end());
    HANDLE h = nullptr;
    PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
    ASSERT_TRUE(OpenPrinterW(name.data(), &h, &admin)) << GetLastError();
    // Starting from fresh defaults keeps page layout and first-page settings of an earlier test
    // from leaking into this one.
    DriverDevmode d{};
    ASSERT_EQ(SetDefaultDevmode(&d, name.c_str()), 1);
    d.priv.WatermarkData = mark;
    d.priv.MultipleUp = multiple_up;
    d.priv.FirstPageOnly = first_only ? 1 : 0;
    // Level 8 carries the printer's global default DEVMODE.
    PRINTER_INFO_8W info{&d.dm};
    EXPECT_TRUE(SetPrinterW(h, 8, reinterpret_cast<LPBYTE>(&info), 0)) << GetLastError();
    ClosePrinter(h);
  }

  // Prints and decodes; `seconds` how long printdoc took.
  std::vector<Sheet> print(const std::string& queue, const std::string& args, double* seconds = nullptr) {
    const size_t jobs_before = winp::list_jobs().size();
    auto start = std::chrono::steady_clock::now();
    // If printdoc hangs, timeout ends it and exits with 124, which fails the status check below.
    Outcome r = run("timeout 120 '" PRINTDOC "' --root '" + dir_ + "/root' --printer '" + queue + "' " + args);
    if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.output;
    // One job for the document: the printer context of the watermark starts none.
    EXPECT_EQ(winp::list_jobs().size(), jobs_before + 1);
    const std::string tag = " done: ";
    size_t at = r.output.find(tag);
    EXPECT_NE(at, std::string::npos) << r.output;
    if (at == std::string::npos) return {};
    std::string path = r.output.substr(at + tag.size());
    path = path.substr(0, path.find('\n'));
    const std::string job = slurp(path);
    return queue == kZjsQueue ? decode_zjs(job) : decode_pjl(job);
  }

  std::string scratch() {
    // A new directory per job keeps one decode from picking up a bitmap left by another.
    std::string d = dir_ + "/decode" + std::to_string(++decodes_);
    fs::create_directories(d);
    return d;
  }

  std::vector<Sheet> decode_pjl(const std::string& job) {
    std::vector<Sheet> sheets;
    const std::string enter = "@PJL ENTER LANGUAGE=PL\r\n";
    size_t at = job.find(enter);
    const size_t end = job.rfind(kUel + "@PJL\r\n@PJL EOJ");
    if (at == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << "not a PJL job";
      return sheets;
    }
    at += enter.size();
    const std::string dir = scratch();
    while (at < end) {
      // Zero bytes between frames are stepped over in pairs.
      if (job[at] == 0) {
        at += 2;
        continue;
      }
      if (uint8_t(job[at]) != 0x0B || at + 3 > end) {
        ADD_FAILURE() << "no frame at " << at;
        break;
      }
      // The second byte is the length of the whole frame, so adding it lands on the next frame, or
      // on the stripe data that follows a 0x1A frame.
      const size_t len = uint8_t(job[at + 1]);
      const int code = uint8_t(job[at + 2]);
      const std::string cmd = job.substr(at, len);
      at += len;
      if (code == 0x0C) sheets.emplace_back();
      if (code != 0x1A) continue;
      const uint32_t n = le32(cmd, 23);
      // Rebuilds the 20-byte JBIG header that jbgtopbm expects: 4 bytes as they stand, three
      // numbers turned from little-endian to big-endian, 4 more bytes as they stand. A width of
      // 4960 stored as 60 13 00 00 becomes 00 00 13 60.
      std::string bih = cmd.substr(3, 4);
      for (uint32_t v : {le32(cmd, 7), le32(cmd, 11), le32(cmd, 15)})
        for (int k = 3; k >= 0; --k) bih.push_back(char(v >> (8 * k)));
      bih += cmd.substr(19, 4);
      std::ofstream(dir + "/s.jbg", std::ios::binary | std::ios::trunc) << bih << job.substr(at, n);
      at += n;
      Outcome d = run("jbgtopbm '" + dir + "/s.jbg' '" + dir + "/s.pbm'");
      EXPECT_EQ(d.status, 0) << d.output;
      if (sheets.empty() || !append_pbm(dir + "/s.pbm", sheets.back())) ADD_FAILURE() << "a stripe that is no bitmap";
    }
    return sheets;
  }

  std::vector<Sheet> decode_zjs(const std::string& job) {
    std::vector<Sheet> sheets;
    if (job.substr(0, kUel.size() + 4) != kUel + "JZJZ") {
      ADD_FAILURE() << "not a ZjStream job";
      return sheets;
    }
    const std::string dir = scratch();
    size_t at = kUel.size() + 4;
    const size_t end = job.size() - kUel.size();
    std::string jbg;
    while (at + 16 <= end) {
      const uint32_t size = be32(job, at), type = be32(job, at + 4);
      // The size includes the 16-byte record header. A smaller value would make the payload length
      // below wrap around.
      if (size < 16 || at + size > end) break;
      const std::string payload = job.substr(at + 16, size - 16);
      at += size;
      // Type 4 starts a page's data afresh, type 5 extends it and type 6 has it decoded into a new
      // sheet.
      if (type == 4) jbg = payload;
      if (type == 5) jbg += payload;
      if (type == 6) {
        std::ofstream(dir + "/page.jbg", std::ios::binary | std::ios::trunc) << jbg;
        Outcome d = run("jbgtopbm '" + dir + "/page.jbg' '" + dir + "/page.pbm'");
        EXPECT_EQ(d.status, 0) << d.output;
        sheets.emplace_back();
        if (!append_pbm(dir + "/page.pbm", sheets.back())) ADD_FAILURE() << "a page that is no bitmap";
      }
    }
    // A bad record or stray bytes stop the loop early, which shows here as a position short of the
    // end.
    EXPECT_EQ(at, end);
    return sheets;
  }

  // The same pages with the record and without a watermark.
  struct Pair {
    std::vector<Sheet> marked, plain;
  };
  Pair print_both(const std::string& queue, const WatermarkRecord& mark, const std::string& args, WORD up = 1,
                  bool first_only = false) {
    Pair p;
    // An all-zero record stands for no watermark. Layout and first-page settings are the same in
    // both runs, so differences come from the mark. The queue is left with the marked default.
    set_default(queue, WatermarkRecord{}, up, first_only);
    p.plain = print(queue, args);
    set_default(queue, mark, up, first_only);
    p.marked = print(queue, args);
    EXPECT_EQ(p.marked.size(), p.plain.size());
    return p;
  }

  std::string document() const { return "'" + dir_ + "/document.pdf'"; }
  std::string host_file(const std::string& name) const { return dir_ + "/root/c/marks/" + name; }
  // Names the file that host_file places under root/c/marks. Widening byte by byte suits ASCII
  // names only.
  static std::u16string win_file(const std::string& name) {
    std::string w = "C:\\marks\\" + name;
    return std::u16string(w.begin(), w.end());
  }
  void write(const std::string& name, const std::string& bytes) {
    fs::create_directories(dir_ + "/root/c/marks");
    std::ofstream(host_file(name), std::ios::binary | std::ios::trunc) << bytes;
  }
  // A uniform grey picture the size of the printable A4 page, scaled up by printdoc.
  std::string grey_page(int level) {
    const std::string path = dir_ + "/grey" + std::to_string(level) + ".pgm";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "P5\n592 848\n255\n" << std::string(592 * 848, char(level));
    return "'" + path + "'";
  }

  inline static std::string dir_;
  inline static int decodes_ = 0;
};
