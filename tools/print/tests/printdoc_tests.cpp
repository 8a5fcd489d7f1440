// printdoc end to end: a staged root whose printer uses the host's test driver; a PNG, a PDF made
// here and the test page go through the driver into the job file, with copies, paper and
// orientation from the command line.
#include <gtest/gtest.h>
#include <png.h>
#include <win/spool.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "root_test.h"
#include "test_printer.h"

namespace {

// Runs the printdoc program as a child process inside a scratch root, then checks its exit status,
// its output and the files the spooler kept for the job. The fixture stages one printer, and tests
// that need a stored DEVMODE or a driver UI stage another before they call printdoc(). From there
// job_lines() and field() read what the driver wrote, while the job's DEVMODE is read as raw
// bytes. All calls within one test share the root, so jobs add up and the last one listed is taken
// as the newest.
constexpr char16_t kPrinter[] = u"Office Printer";

struct Outcome {
  // Stays -1 when the child could not be started or was ended by a signal, which keeps a crash
  // apart from the exit status 1 of a refused request.
  int status = -1;
  std::string output;  // standard output and error together
};

class PrintdocTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so the tests can count on this
    // printer.
    ASSERT_EQ(ddihost_testing::stage_test_printer(TEST_DRIVER, kPrinter), 0u);
  }

  // Builds one shell line, so callers must quote names that hold spaces themselves. env is placed
  // before the program and has to be in the form NAME='value'; like WINROOT it then holds for this
  // child only.
  Outcome printdoc(const std::string& args, const std::string& env = "") {
    std::string cmd = "WINROOT='" + root() + "' " + env + " '" PRINTDOC "' " + args + " 2>&1";
    Outcome r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    // The output is read to its end before pclose, as closing the pipe earlier could kill a child
    // that is still writing.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

  // The lines of the newest job's file.
  std::vector<std::string> job_lines() {
    auto jobs = winp::list_jobs();
    std::vector<std::string> out;
    // With no job the result is empty, and the callers' check on the number of lines fails before
    // they index into it.
    if (jobs.empty()) return out;
    // Only a job the spooler marked printed is read.
    const std::string printed = "\nstatus=" + std::to_string(JOB_STATUS_COMPLETE | JOB_STATUS_PRINTED) + "\n";
    // The line breaks around the text make it match a whole line, so a longer number that begins
    // with the same digits does not pass.
    EXPECT_NE(read_file(winp::job_info_path(jobs.back())).find(printed), std::string::npos);
    std::istringstream in(read_file(winp::job_data_path(jobs.back())));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Returns the word that follows key, so "copy" in a record with "copy 1/2" gives "1/2". A
  // missing key, or one that ends the record, gives an empty string, on which std::stod throws and
  // so fails the test.
  static std::string field(const std::string& record, const std::string& key) {
    std::istringstream in(record);
    for (std::string w; in >> w;)
      if (w == key && (in >> w)) return w;
    return {};
  }

  std::string temp_file(const std::string& name) { return root() + "/" + name; }

  // A grey PNG whose left half is black.
  void write_png(const std::string& path, int w, int h) {
    png_image img{};
    // libpng's simplified API refuses an image whose version is not set.
    img.version = PNG_IMAGE_VERSION;
    img.width = w;
    img.height = h;
    img.format = PNG_FORMAT_GRAY;
    std::vector<png_byte> px(size_t(w) * h, 255);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w / 2; ++x) px[size_t(y) * w + x] = 0;
    // The stride w matches px, which has no padding between rows. A failed ASSERT leaves only this
    // helper, not the test that called it.
    ASSERT_TRUE(png_image_write_to_file(&img, path.c_str(), 0, px.data(), w, nullptr));
  }

  // A PDF whose pages each hold one black square of the given side (points) at (72, 72).
  void write_pdf(const std::string& path, const std::vector<int>& sides) {
    std::vector<std::string> objs;
    std::string kids;
    const int n = int(sides.size());
    objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    // Page i is object 3 + 2i and its content object 4 + 2i, so two pages give the kids 3 and 5.
    for (int i = 0; i < n; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
    objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
    // Each turn must add the page first and its content second, or the numbers worked out above
    // point at the wrong objects.
    for (int i = 0; i < n; ++i) {
      std::string content =
          "0 g 72 72 " + std::to_string(sides[i]) + " " + std::to_string(sides[i]) + " re f\n";
      objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " +
                     std::to_string(4 + 2 * i) + " 0 R >>");
      objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                     "endstream");
    }
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objs.size(); ++i) {
      // Taken before the object is appended, so it is the position of its first byte, as the
      // cross-reference table needs.
      offsets.push_back(pdf.size());
      pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    size_t xref = pdf.size();
    // The count includes the free entry 0: two pages make 6 objects and 7 entries.
    pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
      char line[32];
      // Ten digits of offset keep each entry at the fixed 20 bytes of the format.
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
      pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    write_file(path, pdf);
  }
};

TEST_F(PrintdocTest, PngIsFittedToThePageAndCopiesAreHonoured) {
  const std::string png = temp_file("half.png");
  write_png(png, 200, 100);
  Outcome r = printdoc("--printer 'Office Printer' --quality 50 --copies 2 '" + png + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  // The test driver answers no document-property call: the host says so and goes on.
  EXPECT_NE(r.output.find("the driver UI library gave no DEVMODE"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("using a plain DEVMODE"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("page 1 of 1 sent"), std::string::npos) << r.output;

  auto lines = job_lines();
  // One DOC line, one PAGE line for each of the two copies, and END. The page is A4 at 50 dpi: 210
  // mm is 413.4 pixels and 297 mm is 584.6, both cut to whole pixels.
  ASSERT_EQ(lines.size(), 4u) << r.output;
  EXPECT_EQ(lines[0].rfind("DOC half.png job ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("PAGE 1 413x584 copy 1/2 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("PAGE 1 413x584 copy 2/2 ", 0), 0u) << lines[2];
  // END counts the pages of the document, not the copies: 1 here in spite of two PAGE lines.
  EXPECT_EQ(lines[3], "END 1");
  // Fitted to the width (413 x 206): its black half covers about 206 x 206 pixels.
  double dark = std::stod(field(lines[1], "dark"));
  // The allowance is about six pixel columns of the square's 206, for the scaled edge between
  // black and white.
  EXPECT_NEAR(dark, 206.0 * 206.0, 206.0 * 6);

  // The job's DEVMODE carries the copies the driver was given.
  auto jobs = winp::list_jobs();
  std::string dm = read_file(winp::job_devmode_path(jobs.back()));
  // Driver data may follow the public structure, so the file can be longer but must not be shorter
  // than what the cast below reads.
  ASSERT_GE(dm.size(), sizeof(DEVMODEW));
  EXPECT_EQ(reinterpret_cast<const DEVMODEW*>(dm.data())->dmCopies, 2);
}

TEST_F(PrintdocTest, EveryPdfPageIsRasterisedAtTheDeviceResolution) {
  const std::string pdf = temp_file("squares.pdf");
  // The squares differ in size, so pages sent in the wrong order would fail the dark counts. The
  // page box of 595 x 842 points is A4, like the paper, which keeps the scale near 1.
  write_pdf(pdf, {144, 72});
  Outcome r = printdoc("--printer 'Office Printer' '" + pdf + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("page 1 of 2 sent"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("page 2 of 2 sent"), std::string::npos) << r.output;
  auto lines = job_lines();
  ASSERT_EQ(lines.size(), 4u) << r.output;
  // At 600 dpi a square of 2 inches is 1200 pixels a side, one of 1 inch 600.
  EXPECT_EQ(lines[1].rfind("PAGE 1 4960x7015 ", 0), 0u) << lines[1];
  // The allowance is eight pixel columns of the square's 1200.
  EXPECT_NEAR(std::stod(field(lines[1], "dark")), 1200.0 * 1200.0, 1200.0 * 8);
  EXPECT_EQ(lines[2].rfind("PAGE 2 4960x7015 ", 0), 0u) << lines[2];
  EXPECT_NEAR(std::stod(field(lines[2], "dark")), 600.0 * 600.0, 600.0 * 8);
  EXPECT_EQ(lines[3], "END 2");
}

TEST_F(PrintdocTest, TestPageUsesEveryHookAndTheOptionsReachTheDriver) {
  const std::string log = temp_file("debug.log");
  Outcome r =
      printdoc("--printer 'Office Printer' --test-page --quality 100 --paper A5 --orientation landscape",
               "WINDEBUG_FILE='" + log + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  auto lines = job_lines();
  ASSERT_EQ(lines.size(), 3u) << r.output;
  // A5 landscape at 100 dpi.
  EXPECT_EQ(lines[1].rfind("PAGE 1 826x582 ", 0), 0u) << lines[1];
  // Guards against a page that has the right size but is almost blank.
  EXPECT_GT(std::stoul(field(lines[1], "dark")), 10000u);
  const std::string calls = read_file(log);
  // The prefix and the line break pin the whole name, so a longer name that starts the same way
  // does not count as this hook.
  for (const char* hook : {"DrvBitBlt", "DrvStretchBlt", "DrvPlgBlt", "DrvTextOut", "DrvPaint",
                           "DrvStrokePath", "DrvFillPath", "DrvStrokeAndFillPath", "DrvLineTo", "DrvCopyBits",
                           "DrvTransparentBlt", "DrvAlphaBlend", "DrvGradientFill"})
    EXPECT_NE(calls.find(std::string("testdrv: ") + hook + "\n"), std::string::npos) << hook;
}

// Papers are the driver's: by its name or the name's first words in any letter case, or by code;
// the job's DEVMODE carries the driver's size and name for the code. A code the driver does not
// list goes as it is, without a size or a name.
TEST_F(PrintdocTest, PapersAreTheOnesTheDriverLists) {
  struct Case {
    const char* paper;
    const char* page;  // at 100 dpi
    // Sizes are in tenths of a millimetre, as in a DEVMODE: 1480 is 148 mm, which at 100 dpi is
    // 582.7 and prints as 582 pixels.
    short code, width, length;
    const char16_t* form;
  };
  // "a5" and "11" must end in the same DEVMODE, since 11 is the code of A5. For "70" only the code
  // changes: A6 would be 1050 x 1480, yet the A4 size of 2100 x 2970 is expected and the page is
  // drawn at that size.
  const Case cases[] = {
      {"a5", "582x826", DMPAPER_A5, 1480, 2100, u"A5"},
      {"LETTER", "850x1100", DMPAPER_LETTER, 2159, 2794, u"Letter"},
      {"11", "582x826", DMPAPER_A5, 1480, 2100, u"A5"},
      {"70", "826x1169", DMPAPER_A6, 2100, 2970, u""},  // the plain DEVMODE's size stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paper);
    Outcome r = printdoc(std::string("--printer 'Office Printer' --test-page --quality 100 --paper ") + c.paper);
    ASSERT_EQ(r.status, 0) << r.output;
    auto lines = job_lines();
    ASSERT_EQ(lines.size(), 3u) << r.output;
    EXPECT_EQ(lines[1].rfind(std::string("PAGE 1 ") + c.page + " ", 0), 0u) << lines[1];
    std::string bytes = read_file(winp::job_devmode_path(winp::list_jobs().back()));
    ASSERT_GE(bytes.size(), sizeof(DEVMODEW));
    const auto* dm = reinterpret_cast<const DEVMODEW*>(bytes.data());
    EXPECT_EQ(dm->dmPaperSize, c.code);
    EXPECT_EQ(dm->dmPaperWidth, c.width);
    EXPECT_EQ(dm->dmPaperLength, c.length);
    EXPECT_EQ(std::u16string(dm->dmFormName), c.form);
  }
}

TEST_F(PrintdocTest, PrintersStoredDefaultIsUsedWhenTheDriverUiGivesNone) {
  DEVMODEW dm{};
  dm.dmSize = sizeof dm;
  dm.dmSpecVersion = DM_SPECVERSION;
  // A DEVMODE field counts only when its bit is set here, so paper, resolution and copies are the
  // settings this default offers.
  dm.dmFields = DM_PAPERSIZE | DM_PRINTQUALITY | DM_COPIES;
  dm.dmPaperSize = DMPAPER_LETTER;
  dm.dmPrintQuality = 50;
  dm.dmCopies = 1;
  const BYTE* b = reinterpret_cast<const BYTE*>(&dm);
  ASSERT_EQ(ddihost_testing::stage_test_printer(TEST_DRIVER, u"Letter Printer",
                                                std::vector<BYTE>(b, b + sizeof dm)),
            0u);
  Outcome r = printdoc("--printer 'Letter Printer' --test-page --copies 3");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("using the printer's stored default DEVMODE"), std::string::npos) << r.output;
  auto lines = job_lines();
  // DOC, three copies and END, so lines[3] is the last copy. Letter at 50 dpi is 8.5 x 50 = 425 by
  // 11 x 50 = 550, which shows the stored paper and resolution in use, while --copies 3 replaces
  // the stored 1.
  ASSERT_EQ(lines.size(), 5u) << r.output;
  EXPECT_EQ(lines[1].rfind("PAGE 1 425x550 copy 1/3 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[3].rfind("PAGE 1 425x550 copy 3/3 ", 0), 0u) << lines[3];
}

TEST_F(PrintdocTest, DriverUiDevmodeIsTakenWhenTheDriverUiAnswers) {
  ASSERT_EQ(ddihost_testing::stage_test_printer(TEST_DRIVER, u"UI Printer", {}, TEST_UI), 0u);
  Outcome r = printdoc("--printer 'UI Printer' --test-page --copies 2 --orientation landscape");
  ASSERT_EQ(r.status, 0) << r.output;
  // Both fallback messages contain the word DEVMODE, so its absence shows that neither fallback
  // was taken.
  EXPECT_EQ(r.output.find("DEVMODE"), std::string::npos) << r.output;
  auto lines = job_lines();
  ASSERT_EQ(lines.size(), 4u) << r.output;
  // The driver UI's default resolution (50 dpi) with the command line's copies and orientation.
  EXPECT_EQ(lines[1].rfind("PAGE 1 584x413 copy 1/2 ", 0), 0u) << lines[1];
  auto jobs = winp::list_jobs();
  std::string dm = read_file(winp::job_devmode_path(jobs.back()));
  // The exact size shows that the driver UI's 8 private bytes, which follow the public structure,
  // reached the job uncut.
  ASSERT_EQ(dm.size(), sizeof(DEVMODEW) + 8);
  EXPECT_EQ(dm.substr(sizeof(DEVMODEW), 4), "HUI!");
}

// --properties: the driver's sheet shown over the DEVMODE and driven by a steps file.
TEST_F(PrintdocTest, PropertiesSheetDecidesWhetherAndWithWhatToPrint) {
  ASSERT_EQ(ddihost_testing::stage_test_printer(TEST_DRIVER, u"Sheet Printer", {}, TEST_SHEET_UI), 0u);
  const std::string ok = temp_file("ok.steps"), cancel = temp_file("cancel.steps"), bad = temp_file("bad.steps");
  // A text step compares and does not set: 1201 must already show the 3 from --copies. The file
  // "wrong" below asks for 4 under the same option and has to fail.
  write_file(ok, "# the copies the command line gave, a picture of each tab, then OK\ntext 1201 = 3\n"
                 "snapshot C:\\sheet-basic.png\nactivate 1\nsnapshot C:\\sheet-paper.png\nok\n");
  write_file(cancel, "cancel\n");
  write_file(bad, "frobnicate 12\n");
  const std::string wrong = temp_file("wrong.steps");
  write_file(wrong, "text 1201 = 4\nok\n");

  Outcome r = printdoc("--printer 'Sheet Printer' --copies 3 --properties '" + ok + "' --test-page");
  ASSERT_EQ(r.status, 0) << r.output;
  auto jobs = winp::list_jobs();
  ASSERT_EQ(jobs.size(), 1u) << r.output;
  // The job's DEVMODE is the one the sheet gave back: shown with DM_IN_PROMPT.
  std::string dm = read_file(winp::job_devmode_path(jobs.back()));
  // The 12 private bytes are a four-byte tag, four bytes not looked at here, and the mode at
  // offset 8.
  ASSERT_GE(dm.size(), sizeof(DEVMODEW) + 12) << r.output;
  EXPECT_EQ(dm.substr(sizeof(DEVMODEW), 4), "TSTD");
  DWORD mode = 0;
  // Copied out with memcpy, as the bytes of a string need not be aligned for a DWORD.
  std::memcpy(&mode, dm.data() + sizeof(DEVMODEW) + 8, 4);
  // The two buffer flags mean that the sheet starts from the DEVMODE passed in and hands its
  // result back in another.
  EXPECT_EQ(mode, static_cast<DWORD>(DM_IN_PROMPT | DM_IN_BUFFER | DM_OUT_BUFFER));
  EXPECT_EQ(reinterpret_cast<const DEVMODEW*>(dm.data())->dmCopies, 3);
  // The pictures of the tabs, kept with the test output.
  for (const char16_t* tab : {u"C:\\sheet-basic.png", u"C:\\sheet-paper.png"}) {
    std::string png = read_file(host(tab));
    ASSERT_GT(png.size(), 8u) << r.output;
    // A PNG signature has the letters "PNG" at bytes 1 to 3, after one non-text byte.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    std::filesystem::create_directories(SHEET_PNG_DIR);
    // Overwriting is needed because the directory outlives a run, and copy_file would otherwise
    // throw on the second one.
    std::filesystem::copy_file(host(tab), std::string(SHEET_PNG_DIR) + "/" + host(tab).substr(host(tab).rfind('/') + 1),
                               std::filesystem::copy_options::overwrite_existing);
  }

  r = printdoc("--printer 'Sheet Printer' --properties '" + cancel + "' --test-page");
  // Cancelling is a normal end with status 0, unlike the failures below, which give 1. The job
  // count stays at the 1 left by the first run.
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("cancelled; nothing printed"), std::string::npos) << r.output;
  EXPECT_EQ(winp::list_jobs().size(), 1u);

  const std::pair<std::string, std::string> failures[] = {
      {"--printer 'Sheet Printer' --properties '" + bad + "' --test-page", "line 1"},
      {"--printer 'Sheet Printer' --copies 3 --properties '" + wrong + "' --test-page", "failed"},
      {"--printer 'Sheet Printer' --properties '" + root() + "/none.steps' --test-page", "cannot read"},
      // A driver UI without sheets.
      {"--printer 'Office Printer' --properties '" + ok + "' --test-page", "settings"},
  };
  for (const auto& [args, message] : failures) {
    r = printdoc(args);
    EXPECT_EQ(r.status, 1) << args << "\n" << r.output;
    EXPECT_NE(r.output.find(message), std::string::npos) << args << "\n" << r.output;
  }
  EXPECT_EQ(winp::list_jobs().size(), 1u);
}

TEST_F(PrintdocTest, BadRequestsFailClearlyWithoutAJob) {
  ASSERT_EQ(ddihost_testing::stage_test_printer(TEST_DRIVER, u"UI Printer", {}, TEST_UI), 0u);
  const std::string bad = temp_file("bad.pnm");
  // The header promises 100 bytes of raster and only 5 follow.
  write_file(bad, "P5 10 10 255\nshort");
  const std::string text = temp_file("notes.txt");
  write_file(text, "just words");
  // The cases also settle which fault is reported first: a missing printer together with --paper
  // A4 must name the printer, as paper names come from its driver.
  const std::pair<std::string, std::string> cases[] = {
      {"--printer 'Office Printer' '" + bad + "'", "truncated"},
      {"--printer 'Office Printer' '" + text + "'", "neither a PDF"},
      {"--printer 'Office Printer' '" + root() + "/missing.pdf'", "cannot open"},
      {"--printer 'No Such Printer' --test-page", "cannot open the printer"},
      {"--printer 'Office Printer' --copies 0 --test-page", "--copies"},
      {"--printer 'Office Printer' --paper Z9 --test-page", "unknown paper"},
      {"--printer 'Office Printer' --paper A --test-page", "unknown paper"},  // words, not letters
      // A driver UI that lists no papers knows none by name.
      {"--printer 'UI Printer' --paper A4 --test-page", "unknown paper"},
      {"--printer 'No Such Printer' --paper A4 --test-page", "cannot open the printer"},
      {"--test-page", "--printer is required"},
      {"--printer 'Office Printer' --pages-per-sheet 3 --test-page", "--pages-per-sheet takes 1, 2, 4 or 9"},
      {"--printer 'Office Printer' --pages-per-sheet 16 --test-page", "--pages-per-sheet takes 1, 2, 4 or 9"},
      // Neither a plain DEVMODE nor a driver UI's foreign one has the private settings.
      {"--printer 'Office Printer' --pages-per-sheet 2 --test-page", "no settings of its own"},
      {"--printer 'UI Printer' --reverse --test-page", "no settings of its own"},
  };
  for (const auto& [args, message] : cases) {
    Outcome r = printdoc(args);
    EXPECT_EQ(r.status, 1) << args << "\n" << r.output;
    EXPECT_NE(r.output.find(message), std::string::npos) << args << "\n" << r.output;
  }
  // One check after the loop is enough, since a job left by any of the calls would still be
  // listed.
  EXPECT_TRUE(winp::list_jobs().empty());
}

}  // namespace
