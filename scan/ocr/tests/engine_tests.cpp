// The runner with the engine stand-in: a two-page TIFF of three lines of
// DejaVu Sans at 12 points and 300 dpi per page, converted by Feldane.exe
// through Quorrel.dll into text, a searchable PDF and a word-processing
// package, each checked with an outside reader.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <root_test.h>
#include <tiffio.h>
#include <win/kernel.h>
#include <win/user.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char16_t kDir[] = u"C:\\Program Files (x86)\\TESSARO\\T7415";
const char kFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// At 300 dpi the width is about 8.27 inches; 700 rows leave room for the three baselines at 150,
// 300 and 450.
constexpr int kWidth = 2480, kHeight = 700;

const std::vector<std::vector<std::string>> kPages = {
    {"The quick brown fox jumps over", "the lazy dog near the river bank", "while seven owls watch quietly"},
    {"Scanned pages become searchable", "documents with their words kept", "in the order they were printed"},
};

// White pages with black text, 12 points at 300 dpi (50 pixels), one line every 150 rows.
bool write_tiff(const std::string& path) {
  FT_Library ft;
  FT_Face face;
  if (FT_Init_FreeType(&ft) || FT_New_Face(ft, kFont, 0, &face)) return false;
  // The size is in 64ths of a point, so 12 * 64 at 300 dpi gives 12 * 300 / 72 = 50 pixels. A
  // width of 0 means the same as the height.
  FT_Set_Char_Size(face, 0, 12 * 64, 300, 300);
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  for (size_t p = 0; p < kPages.size(); ++p) {
    std::vector<uint8_t> px(size_t{kWidth} * kHeight, 255);
    for (size_t l = 0; l < kPages[p].size(); ++l) {
      int pen = 150;
      const int baseline = 150 + int(l) * 150;
      for (char c : kPages[p][l]) {
        if (FT_Load_Char(face, FT_ULong(c), FT_LOAD_RENDER)) continue;
        const FT_Bitmap& b = face->glyph->bitmap;
        for (unsigned y = 0; y < b.rows; ++y)
          for (unsigned x = 0; x < b.width; ++x) {
            // bitmap_top counts upward from the baseline while rows grow downward, so it is
            // subtracted.
            const int X = pen + face->glyph->bitmap_left + int(x), Y = baseline - face->glyph->bitmap_top + int(y);
            if (X >= 0 && X < kWidth && Y >= 0 && Y < kHeight) {
              uint8_t& d = px[size_t(Y) * kWidth + size_t(X)];
              // Glyph coverage is taken off white: 200 leaves 55. Keeping the darker value stops a
              // neighbour's overlapping box from erasing ink already drawn.
              d = uint8_t(std::min<int>(d, 255 - b.buffer[y * unsigned(b.pitch) + x]));
            }
          }
        // The advance is in 64ths of a pixel; the shift keeps the whole pixels.
        pen += int(face->glyph->advance.x >> 6);
      }
    }
    // The fields belong to the current TIFF directory, and TIFFWriteDirectory starts a fresh one,
    // so each page sets them again before its first scanline.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_PAGENUMBER, uint16_t(p), uint16_t(kPages.size()));
    for (int y = 0; y < kHeight; ++y)
      if (TIFFWriteScanline(t, px.data() + size_t(y) * kWidth, uint32_t(y), 0) < 0) return false;
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  FT_Done_Face(face);
  FT_Done_FreeType(ft);
  return true;
}

// Words in order, blanks and line ends folded to one blank.
std::string words(const std::string& s) {
  std::string out;
  for (char c : s) {
    const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f';
    if (blank) {
      // A blank is added only after a non-blank, which drops leading blanks and folds a run such
      // as a blank and a line end into one.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Edit distance by character, divided by the wanted length: "cut" for "cat" is one replacement in
// three, 0.33. An empty wanted text counts as 1.0, so a missing expectation cannot pass as a
// match.
double error_rate(const std::string& got, const std::string& want) {
  std::vector<size_t> prev(got.size() + 1), cur(got.size() + 1);
  for (size_t j = 0; j <= got.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= want.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= got.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (want[i - 1] == got[j - 1] ? 0 : 1)});
    // Each row needs just the one before it. After the swap the finished row is in prev, which is
    // why the result is read from there.
    std::swap(prev, cur);
  }
  return want.empty() ? 1.0 : double(prev[got.size()]) / double(want.size());
}

// Collects standard output and drops the exit status, so callers must make success visible in the
// text itself, as with "&& echo ok". A pipe that cannot be opened gives an empty string.
std::string run_command(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Installs the runner and the engine in a test root and puts the scan under a path with blanks, so
// every conversion also depends on the asterisks being restored.
class Engine : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    const std::string dir = host(kDir);
    fs::create_directories(dir);
    fs::copy_file(FELDANE, dir + "/Feldane.exe", fs::copy_options::overwrite_existing);
    fs::copy_file(QUORREL, dir + "/Quorrel.dll", fs::copy_options::overwrite_existing);
    fs::create_directories(host(u"C:\\Scans\\My Documents"));
    ASSERT_TRUE(write_tiff(host(u"C:\\Scans\\My Documents\\report one.tif")));
    // The six lines are joined by single blanks, the same form words() gives the recognised text,
    // so the two can be compared directly.
    for (const auto& page : kPages)
      for (const auto& line : page) expected_ += (expected_.empty() ? "" : " ") + line;
  }
  // Runs the runner as the application does; its exit code.
  DWORD convert(int type) {
    // The type is written as two digits, so 7 goes out as "07" and 12 as "12"; it must lie between
    // 0 and 99. The string is not const because CreateProcessW may write into its command line
    // buffer.
    std::u16string cmd = u"\"" + std::u16string(kDir) +
                         u"\\Feldane.exe\"  C:\\Program*Files*(x86)\\TESSARO\\T7415\\Quorrel.dll  "
                         u"C:\\Scans\\My*Documents\\report*one.tif  " +
                         std::u16string(1, char16_t(u'0' + type / 10)) + char16_t(u'0' + type % 10);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0xDEAD;
    // If the wait runs out, the exit code read next is STILL_ACTIVE (259), which fails the
    // callers' check for 0.
    WaitForSingleObject(pi.hProcess, 200000);
    DWORD code = 0xDEAD;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
  }
  std::string out(const char* ext) { return host(u"C:\\Scans\\My Documents") + "/report one" + ext; }
  std::string expected_;
};

// The expected text has 189 characters, so 2 percent allows three wrong ones (0.016) but not four
// (0.021). The exit code is 0 even when the conversion fails, so the existence of the output file
// is the real sign of success.
TEST_F(Engine, TextComesBackWithinTwoPercent) {
  ASSERT_EQ(convert(11), 0u);
  ASSERT_TRUE(exists(out(".txt")));
  const std::string got = words(read_file(out(".txt")));
  EXPECT_LE(error_rate(got, expected_), 0.02) << got;
}

TEST_F(Engine, SearchablePdfHasEveryPageAndItsWords) {
  ASSERT_EQ(convert(12), 0u);
  ASSERT_TRUE(exists(out(".PDF")));
  const std::string info = run_command("pdfinfo '" + out(".PDF") + "' 2>&1");
  const size_t at = info.find("Pages:");
  ASSERT_NE(at, std::string::npos) << info;
  // Six characters skip "Pages:", and atoi passes over the blanks before the number.
  EXPECT_EQ(std::atoi(info.c_str() + at + 6), 2) << info;
  const std::string text = words(run_command("pdftotext '" + out(".PDF") + "' - 2>/dev/null"));
  EXPECT_LE(error_rate(text, expected_), 0.02) << text;
}

TEST_F(Engine, WordPackageHoldsTheLines) {
  ASSERT_EQ(convert(7), 0u);
  ASSERT_TRUE(exists(out(".docx")));
  // unzip tests the checksums of the whole package; "ok" is printed only when that succeeds.
  EXPECT_EQ(run_command("unzip -tq '" + out(".docx") + "' >/dev/null 2>&1 && echo ok"), "ok\n");
  std::string xml = run_command("unzip -p '" + out(".docx") + "' word/document.xml");
  // The paragraphs' text, without the markup.
  std::string text;
  // True from "<" to the next ">", so markup is skipped. Each bare "<w:p>" adds a blank; without
  // it the last word of one paragraph would join the first of the next.
  bool in_tag = false;
  for (size_t i = 0; i < xml.size(); ++i) {
    const char c = xml[i];
    if (c == '<') {
      in_tag = true;
      if (xml.compare(i, 5, "<w:p>") == 0) text += ' ';
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      text += c;
    }
  }
  EXPECT_LE(error_rate(words(text), expected_), 0.02) << text;
}

// The four types share one root, so a file left by an earlier type would also show up in a later
// listing. The exit code stays 0 even though nothing is written.
TEST_F(Engine, TypesWithoutAWriterWriteNothing) {
  for (int type : {8, 9, 10, 99}) {
    EXPECT_EQ(convert(type), 0u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(host(u"C:\\Scans\\My Documents"))) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"report one.tif"}) << type;
  }
}

}  // namespace
