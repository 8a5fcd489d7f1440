// scandoc end to end: a root with the stand-in driver installed under the driver's name, scanning
// its synthetic pages by script; PNM pages checked pixel by pixel, the driver calls by its journal,
// and pages saved through the real image encoder checked with djpeg and pdfinfo.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <win/kernel.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "root_test.h"
#include "smalldisk.h"
#include "stub_pattern.h"

// Runs scandoc as a child process inside a test root and judges it from outside: by its exit
// status, its two output streams, the files it saves and the journal the stub driver appends to. A
// test first writes the driver's script, then calls scandoc(), which is start() followed by
// finish(); the tests that send signals call the two halves themselves to act in between. The
// driver and expect_pattern() both take their pixels from stub_pattern.h, so no reference images
// are needed. The journal grows over all runs of a test, so a check on one run alone needs it
// removed first.
extern char** environ;

// The full-disk test mounts a small disk of its own.
static winp::testing::MountnsSetup mountns;

namespace {

namespace fs = std::filesystem;

// Paths as Windows code sees them; host() turns them into paths of the machine running the test
// before any file operation. Both file names begin with the prefix that SetUp() writes to
// T7415.ini.
constexpr char16_t kDriver[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Velkor.dll";
constexpr char16_t kEncoder[] = u"C:\\Program Files\\corvane\\T7415\\PushScan\\T7415Brisol.dll";

// What one run left behind. The status stays -1 when the process could not be started or did not
// exit by itself, for example when a signal killed it, so it differs from every real exit code.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// A decoded PNM header with the raw raster after it. For P4 the pixels are packed eight to a byte,
// so the size of the raster is not width times height.
struct Picture {
  std::string magic;
  int width = 0, height = 0;
  std::string pixels;
};

// A binary PNM as written by scandoc and djpeg: magic, width, height, maximum (not for P4).
bool read_pnm(const std::string& bytes, Picture& p) {
  std::istringstream in(bytes);
  // P4 has no maximum in its header, so the 1 set here stands for it in the check below; the other
  // kinds must say 255, which means one byte per sample.
  int maxval = 1;
  in >> p.magic >> p.width >> p.height;
  if (p.magic != "P4") in >> maxval;
  if (!in || maxval != (p.magic == "P4" ? 1 : 255)) return false;
  // Exactly one whitespace byte separates the header from the raster. Skipping more would eat
  // pixels, since a pixel byte may have the value of a space or a newline.
  in.get();
  p.pixels = bytes.substr(size_t(in.tellg()));
  return true;
}

// Shared fixture: each test gets the stub driver installed and an empty folder for the pages, and
// drives scandoc through the helpers below.
class ScandocTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    ASSERT_TRUE(WritePrivateProfileStringW(u"TWAIN", u"File Prefix", u"T7415", u"C:\\Windows\\T7415.ini"));
    install(STUB_DRIVER, kDriver);
    out_ = root() + "/out";
    fs::create_directories(out_);
  }

  // Copies a built library to its Windows path in the root, making the folders on the way. The
  // ASSERT leaves only this helper, as in any function called from a test, but the test is still
  // marked as failed.
  void install(const std::string& built, const char16_t* win) {
    std::string to = host(win);
    ASSERT_FALSE(to.empty());
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(built, to, fs::copy_options::overwrite_existing);
  }

  // The keys need a newline after each one. The driver reads the script again at every query, so a
  // new script counts from the next run on, without reinstalling anything.
  void script(const std::string& keys) { write_file(host(u"C:\\ScanStub\\script.ini"), "[Scanner]\n" + keys); }
  std::string journal() { return read_file(host(u"C:\\ScanStub\\journal.txt")); }

  // Starts scandoc without waiting for it and returns its pid, or -1. The arguments are split at
  // whitespace with no quoting, so a path with a space in it would arrive as two words. Both
  // streams go to fixed files that each start truncates, so finish() has to read them before the
  // next start.
  pid_t start(const std::string& args) {
    std::vector<std::string> words{SCANDOC};
    std::istringstream in(args);
    for (std::string w; in >> w;) words.push_back(w);
    std::vector<char*> argv;
    // The pointers are taken only once the list of words is complete: a later push_back could move
    // the strings and leave argv pointing at freed memory.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (root() + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (root() + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, SCANDOC, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  // Waits for the process before reading its streams, so the text is complete. The test for pid >
  // 0 matters because waitpid(-1) would wait for any child at all.
  Outcome finish(pid_t pid) {
    Outcome r;
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.out = read_file(root() + "/stdout.txt");
    r.err = read_file(root() + "/stderr.txt");
    return r;
  }

  Outcome scandoc(const std::string& args) { return finish(start(args)); }

  // Waits (a bounded number of looks) until the journal holds `line`.
  bool journal_reaches(const std::string& line) {
    // 2000 looks, 5 ms apart, give up after ten seconds at the earliest. The match is on any part
    // of the journal, so "Close" also finds "Close \\.\Usbscan0".
    for (int i = 0; i < 2000; ++i) {
      if (journal().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Every pixel of a PNM page against the pattern of that page.
  void expect_pattern(const std::string& file, int mode, int page, int width, int height) {
    // The header and the raster's size are asserted before the loops, because these index the
    // raster without further checks.
    Picture p;
    ASSERT_TRUE(read_pnm(read_file(file), p)) << file;
    EXPECT_EQ(p.magic, mode == 0 ? "P4" : mode == 1 ? "P5" : "P6");
    ASSERT_EQ(p.width, width);
    ASSERT_EQ(p.height, height);
    // Bytes per row, with line art rounded up to whole bytes: 201 pixels take (201 + 7) / 8 = 26
    // bytes in line art, 201 in grey and 603 in colour.
    const size_t row = mode == 0 ? (size_t(width) + 7) / 8 : size_t(width) * (mode == 1 ? 1 : 3);
    ASSERT_EQ(p.pixels.size(), row * height) << file;
    int wrong = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const unsigned char* r = reinterpret_cast<const unsigned char*>(p.pixels.data()) + size_t(y) * row;
        bool ok;
        if (mode == 0)
          ok = (((r[x / 8] >> (7 - x % 8)) & 1) != 0) == stub::black(page, x, y);  // PBM: 1 is black
        else if (mode == 1)
          ok = r[x] == stub::grey(page, x, y);
        else
          ok = r[3 * x] == stub::channel(page, x, y, 0) && r[3 * x + 1] == stub::channel(page, x, y, 1) &&
               r[3 * x + 2] == stub::channel(page, x, y, 2);
        // Only the first three wrong pixels are reported one by one; the rest are just counted, so
        // that a shifted page does not flood the log.
        if (!ok && ++wrong <= 3) ADD_FAILURE() << file << ": pixel " << x << "," << y;
      }
    EXPECT_EQ(wrong, 0) << file;
  }

  // Returns the standard output of a shell command. Its exit status is dropped and its stderr is
  // not captured unless the command redirects it, so a tool that cannot run shows up as text that
  // fails the caller's checks. The bytes are appended by count because djpeg's image output can
  // hold zeros.
  static std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
  }

  // Nothing of a scan stays in the root's temporary folder.
  bool temp_folder_empty() {
    // The error_code overloads do not throw, and a folder that was never created counts as empty.
    std::error_code ec;
    const std::string temp = host(u"C:\\Users\\user\\AppData\\Local\\Temp");
    return !fs::exists(temp, ec) || fs::is_empty(temp, ec);
  }

  std::string out_;
};

TEST_F(ScandocTest, EveryModeIsSavedAsItsPnmKindPixelByPixel) {
  // Reads of 777 bytes end inside rows: the host must join them.
  script("ports=0\nchunk=777\n");
  struct Case {
    const char* mode;
    int code;
  };
  // The code is the mode expect_pattern() takes. With 777 bytes a read, the first one ends 23
  // bytes into row 30 of the line art (29 x 26 = 754), and 174 bytes into row 4 in grey and row 2
  // in colour.
  for (const Case c : {Case{"lineart", 0}, Case{"gray", 1}, Case{"color", 2}}) {
    SCOPED_TRACE(c.mode);
    // 2 x 1 inches at 100 dpi; 201 pixels so that line-art rows end inside a byte.
    const std::string file = out_ + "/" + c.mode + "%d.pnm";
    Outcome r = scandoc(std::string("--mode ") + c.mode + " --resolution 100 -x 51.054 -y 25.4 -o " + file);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page1 = out_ + "/" + c.mode + "1.pnm";
    expect_pattern(page1, c.code, 1, 201, 100);
    EXPECT_NE(r.out.find(page1), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("page 1: [########################################] 100% done"), std::string::npos)
        << r.err;
    // Pages are written under a .part name first; a finished page must not leave that file behind.
    EXPECT_FALSE(exists(page1 + ".part"));
  }
  const std::string j = journal();
  // The grey run's call. The area is given in 1/1200 inch whatever the resolution: 51.054 mm is
  // 2.01 inches, so 2412, and 25.4 mm is 1200.
  EXPECT_NE(j.find("SetScanParameter 100 100 1 0 0 2412 1200 0 0\n"), std::string::npos) << j;
  EXPECT_NE(j.find("Open (first USB)\n"), std::string::npos) << j;
  EXPECT_NE(j.find("Close \\\\.\\Usbscan0\n"), std::string::npos) << j;
}

// Follows each option to the argument it becomes in the driver's calls, then checks what is sent
// when no adjustment is given.
TEST_F(ScandocTest, CommandLineReachesTheDriver) {
  script("ports=0,3\npages=1\n");
  Outcome r = scandoc("--device usb:3 --resolution 1200 --source adf --duplex -l 10 -t 20 -x 10 -y 5 --mode lineart "
                      "--threshold 140 --brightness 10,1,2,3 --contrast -5 --curve darken --gamma 2.2 --descreen "
                      "--fade 1 -o " + out_ + "/a%d.pbm");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string j = journal();
  // The far corner is the rounded start plus the rounded size, not the rounded sum: 10 mm is 472,
  // so the right edge is 472 + 472 = 944, although the top at 20 mm rounds to 945. A single
  // contrast value fills the first of four places and leaves zeros in the others, gamma 2.2
  // travels as 22, and the duplex feeder is source 3.
  EXPECT_NE(j.find("Open \\\\.\\Usbscan3\nSetResolution1200 1\nSetScanParameter 1200 1200 0 472 945 944 1181 0 3\n"
                   "SetScanParameterAdj 10,1,2,3 -5,0,0,0 2,0,0,0 22 140 1 1\nGetADFStatus 0\nStartScan\n"),
            std::string::npos)
      << j;
  expect_pattern(out_ + "/a1.pbm", 0, 1, 472, 236);

  // Without adjustments the driver's own defaults for gamma and threshold go back to it.
  script("ports=0\ngamma=15\nthreshold=99\n");
  // The driver appends to the journal, so without this the check that the file does not exist
  // would see the run before.
  fs::remove(host(u"C:\\ScanStub\\journal.txt"));
  r = scandoc("--mode lineart --net-less");
  EXPECT_EQ(r.status, 2);  // an unknown option: nothing reaches the driver
  EXPECT_NE(r.err.find("unknown option --net-less"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(host(u"C:\\ScanStub\\journal.txt")));
  r = scandoc("--mode lineart --resolution 50 -x 10 -y 10 -o " + out_ + "/d%d.pbm");
  ASSERT_EQ(r.status, 0) << r.err;
  j = journal();
  EXPECT_NE(j.find("SetResolution1200 0\n"), std::string::npos) << j;
  EXPECT_NE(j.find("SetScanParameterAdj 0,0,0,0 0,0,0,0 0,0,0,0 15 99 0 0\n"), std::string::npos) << j;
}

TEST_F(ScandocTest, FamilyLetterOpensWithThatFamilysExport) {
  script("ports=0\npages=1\n");
  fs::remove(host(u"C:\\ScanStub\\journal.txt"));
  Outcome r = scandoc("--family n --source adf --mode gray -x 10 -y 10 -o " + out_ + "/n%d.pgm");
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind() with position 0 matches only at the very start, so this checks that the N export is
  // the first call of all.
  EXPECT_EQ(journal().rfind("Open_N (first USB)\n", 0), 0u) << journal();
  // The N family's feeder is its source 2.
  EXPECT_NE(journal().find("SetScanParameter 300 300 1 0 0 472 472 0 2\n"), std::string::npos) << journal();
  // A family the driver does not export is said plainly.
  r = scandoc("--family k --mode gray -x 10 -y 10 -o " + out_ + "/k%d.pgm");
  // The stub exports only Velkor_Open and Velkor_Open_N, so family k has nothing to resolve.
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("lacks the export Velkor_Open_K"), std::string::npos) << r.err;
}

TEST_F(ScandocTest, FeederJobOfTwoPagesGivesTwoFiles) {
  script("ports=0\npages=2\nwait_after=1\n");
  // The pattern's %02d gives the page number two digits, so page 1 becomes p01.pgm. The manual
  // duplex notice comes from wait_after=1: the driver calls back once, when it is asked for its
  // status after page 1.
  Outcome r = scandoc("--source adf --mode gray --resolution 100 -x 25.4 -y 12.7 -o " + out_ + "/p%02d.pgm");
  ASSERT_EQ(r.status, 0) << r.err;
  expect_pattern(out_ + "/p01.pgm", 1, 1, 100, 50);
  expect_pattern(out_ + "/p02.pgm", 1, 2, 100, 50);
  EXPECT_FALSE(exists(out_ + "/p03.pgm"));
  EXPECT_NE(r.err.find("turn the sheets over"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2 page(s) scanned"), std::string::npos) << r.err;
  // Paper checked before the start; after each page: the next one, then the end.
  const std::string j = journal();
  EXPECT_NE(j.find("GetADFStatus 0\nStartScan\nGetADFStatus 0\nGetADFStatus 7\nClose"), std::string::npos) << j;
}

// An empty feeder is found by the status query before the start, so the journal must not hold a
// StartScan.
TEST_F(ScandocTest, EmptyFeederStartsNoScan) {
  script("ports=0\npaper=0\n");
  Outcome r = scandoc("--source adf -o " + out_ + "/p%d.pnm");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no document in the feeder (status 7)"), std::string::npos) << r.err;
  EXPECT_EQ(journal().find("StartScan"), std::string::npos);
}

TEST_F(ScandocTest, AnOutputFolderThatCannotTakeThePagesStartsNothing) {
  script("ports=0\npages=1\n");
  const std::string file = out_ + "/plain";
  write_file(file, "x");
  struct Case {
    std::string output, message;
  } cases[] = {
      {out_ + "/missing/p%d.pnm", "does not exist"},
      {file + "/p%d.pnm", "is not a folder"},
  };
  // The journal is shared by both cases, which works because neither may open the device at all.
  for (const Case& c : cases) {
    Outcome r = scandoc("-o " + c.output);
    EXPECT_EQ(r.status, 1) << c.output;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(journal().find("Open"), std::string::npos) << "the device was not opened: " << journal();
  }
}

TEST_F(ScandocTest, CtrlCCancelsMidPageThroughTheDriver) {
  // Page 2 stops delivering after ten rows, as a stuck device would; the read blocks in the driver.
  script("ports=0\npages=3\nstall_page=2\nstall_row=10\n");
  // start() rather than scandoc(), since the signal has to arrive while the read is blocked. The
  // journal line "stalled 2" marks that moment; a fixed delay would be a guess.
  pid_t pid = start("--source adf --mode gray --resolution 100 -x 25.4 -y 25.4 -o " + out_ + "/c%d.pgm");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(journal_reaches("stalled 2")) << journal();
  kill(pid, SIGINT);
  Outcome r = finish(pid);
  // 130 is 128 plus SIGINT's number 2, returned by a normal exit. Had the signal simply killed the
  // process, finish() would report -1.
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.err.find("scan cancelled"), std::string::npos) << r.err;
  expect_pattern(out_ + "/c1.pgm", 1, 1, 100, 100);
  EXPECT_FALSE(exists(out_ + "/c2.pgm"));
  EXPECT_FALSE(exists(out_ + "/c2.pgm.part"));
  const std::string j = journal();
  // CancelScan must follow directly after the stall: it is what releases the blocked read, which
  // otherwise waits about 30 seconds before giving up.
  EXPECT_NE(j.find("stalled 2\nCancelScan\n"), std::string::npos) << j;
  EXPECT_NE(j.find("Close"), std::string::npos) << j;
}

// The driver's Close takes long; a second Ctrl-C ends scandoc at once and
// takes this job's page files out of the temporary folder, and only those.
TEST_F(ScandocTest, ASecondCtrlCStopsAndLeavesNoPageFiles) {
  script("ports=0\npages=3\nstall_page=2\nstall_row=10\nclose_ms=20000\n");
  WCHAR t[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, t);
  ASSERT_GT(n, 0u);
  const std::string temp = host(std::u16string_view(t, n));
  fs::create_directories(temp);
  // The stub writes no raw or adjusted page files, so the test plants them: this one before the
  // job starts, as another job's, and two more while page 2 is stalled, as this job's own.
  write_file(temp + "/RawData20260101000000-001.dat", "another job's");
  pid_t pid = start("--source adf --mode gray --resolution 100 -x 25.4 -y 25.4 -o " + out_ + "/c%d.pgm");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(journal_reaches("stalled 2")) << journal();
  write_file(temp + "/RawData20261219120000-002.dat", "raw");
  write_file(temp + "/AdjData20261219120000-001.dat", "adjusted");
  kill(pid, SIGINT);
  // The driver writes "Close" to the journal before it sleeps, so from here on scandoc sits inside
  // the 20 second Close and the next signal is the second one.
  ASSERT_TRUE(journal_reaches("Close")) << journal();
  const auto begin = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  Outcome r = finish(pid);
  // Far below the 20 seconds Close would take, so passing means scandoc did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_FALSE(exists(temp + "/RawData20261219120000-002.dat"));
  EXPECT_FALSE(exists(temp + "/AdjData20261219120000-001.dat"));
  EXPECT_TRUE(exists(temp + "/RawData20260101000000-001.dat")) << "another job's file stays";
}

TEST_F(ScandocTest, DriverErrorsEndWithTheirStatus) {
  struct Case {
    const char* script;
    const char* args;
    const char* message;
    const char* kept;  // a file that must exist afterwards, or ""
    const char* gone;  // one that must not
  };
  // The second case differs from the others: the driver answers "no documents" after page 2 as in
  // a good job and keeps status 9 only as its last error. The host has to ask for that error, and
  // the two finished pages stay.
  const Case cases[] = {
      {"ports=0\nfail_page=1\nfail_row=5\nfail_status=6\n", "--mode gray", "page 1: paper jam (status 6)", "",
       "e1.pnm"},
      {"ports=0\npages=2\nend_status=9\n", "--source adf --mode gray",
       "after page 2: input/output error (status 9)", "e2.pnm", "e3.pnm"},
      {"ports=0\nopen_status=3\n", "", "cannot open the first USB scanner: the scanner is busy (status 3)", "",
       "e1.pnm"},
      {"ports=0\n", "--device usb:5", "cannot open \\\\.\\Usbscan5: no supported scanner there", "", "e1.pnm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The second case leaves e1.pnm behind, which the third and fourth require to be absent, so
    // each case begins with an empty folder.
    fs::remove_all(out_);
    fs::create_directories(out_);
    script(c.script);
    Outcome r = scandoc(std::string(c.args) + " --resolution 100 -x 10 -y 10 -o " + out_ + "/e%d.pnm");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (*c.kept) {
      EXPECT_TRUE(exists(out_ + "/" + c.kept));
    }
    EXPECT_FALSE(exists(out_ + "/" + c.gone));
    EXPECT_FALSE(exists(out_ + "/" + c.gone + ".part"));
  }
}

TEST_F(ScandocTest, ListShowsUsbPortsAndNetworkScanners) {
  script("ports=0,3\naddresses=127.0.0.2,127.0.0.3\n");
  Outcome r = scandoc("--list");
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole output is compared: USB ports first, each with its device name after a tab, then the
  // network scanners, in the script's order.
  EXPECT_EQ(r.out, "usb:0\t\\\\.\\Usbscan0\nusb:3\t\\\\.\\Usbscan3\nnet:127.0.0.2\nnet:127.0.0.3\n");

  script("");
  r = scandoc("--list");
  // Finding nothing is not an error: the status stays 0, stdout stays empty and the message goes
  // to stderr.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no scanners found"), std::string::npos) << r.err;
}

TEST_F(ScandocTest, MissingDriverOrEncoderIsSaidPlainly) {
  script("ports=0\n");
  // The plain fixture installs the driver but no encoder, so JPEG output fails for the encoder
  // alone. The PNM run below then shows the message for the driver.
  Outcome r = scandoc("--format jpeg -o " + out_ + "/x%d.jpg");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("T7415Brisol.dll is not installed"), std::string::npos) << r.err;

  fs::remove(host(kDriver));
  r = scandoc("-o " + out_ + "/x%d.pnm");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("T7415Velkor.dll is not installed"), std::string::npos) << r.err;
}

// The same fixture with the real encoder installed as well. Where it is not built, the skip in
// SetUp() keeps the test body from running, so the tests show as skipped, not failed.
class ScandocEncoderTest : public ScandocTest {
 protected:
  void SetUp() override {
    ScandocTest::SetUp();
    if (std::string(BRISOL_BUILT).empty()) GTEST_SKIP() << "the image encoder is not built in this tree";
    install(BRISOL_BUILT, kEncoder);
  }
};

TEST_F(ScandocEncoderTest, ColourPageSavedAsJpegDecodesToThePattern) {
  script("ports=0\n");
  Outcome r = scandoc("--mode color --resolution 100 -x 25.4 -y 12.7 -o " + out_ + "/j%d.jpg");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string jpg = out_ + "/j1.jpg";
  ASSERT_TRUE(exists(jpg)) << r.err;
  Picture p;
  ASSERT_TRUE(read_pnm(run("djpeg -pnm '" + jpg + "'"), p));
  EXPECT_EQ(p.magic, "P6");
  ASSERT_EQ(p.width, 100);
  ASSERT_EQ(p.height, 50);
  ASSERT_EQ(p.pixels.size(), 100u * 50 * 3);
  // JPEG is lossy: the mean error stays small where the pattern is smooth (away from the blue wrap).
  double sum = 0;
  int n = 0;
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 100; ++x)
      for (int c = 0; c < 2; ++c) {
        // The cast to unsigned char keeps samples of 128 and more from turning negative where char
        // is signed. Red and green of 100 x 50 pixels give 10,000 samples, so the differences may
        // add up to just under 40,000.
        sum += std::abs(int(static_cast<unsigned char>(p.pixels[(size_t(y) * 100 + x) * 3 + c])) -
                        int(stub::channel(1, x, y, c)));
        ++n;
      }
  EXPECT_LT(sum / n, 4.0);
  // The JFIF density is the scan's resolution; the temporary files in the root are gone.
  EXPECT_NE(run("djpeg -verbose -pnm '" + jpg + "' 2>&1 >/dev/null").find("density 100x100"), std::string::npos);
  EXPECT_TRUE(temp_folder_empty());
}

TEST_F(ScandocEncoderTest, FeederJobSavedAsOnePdf) {
  script("ports=0\npages=2\n");
  const std::string pdf = out_ + "/doc.pdf";
  Outcome r = scandoc("--source adf --mode gray --resolution 100 -x 25.4 -y 12.7 -o " + pdf);
  ASSERT_EQ(r.status, 0) << r.err;
  // One document means one line on stdout, however many pages went into it.
  EXPECT_EQ(r.out, pdf + "\n");
  const std::string info = run("pdfinfo '" + pdf + "' 2>&1");
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  // One 100 x 50 grey image per page.
  const std::string images = run("pdfimages -list '" + pdf + "' 2>&1");
  std::istringstream in(images);
  std::string line;
  int grey_images = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string page, num, type, width, height, color;
    f >> page >> num >> type >> width >> height >> color;
    // The fields are compared as text, so the table's heading and rule lines simply do not match.
    if (type == "image" && width == "100" && height == "50" && color == "gray") ++grey_images;
  }
  EXPECT_EQ(grey_images, 2) << images;
  EXPECT_TRUE(temp_folder_empty());
}

TEST_F(ScandocEncoderTest, LineArtFeederJobSavedAsOneMultiPageTiff) {
  script("ports=0\npages=2\n");
  const std::string tif = out_ + "/pages.tif";
  // 25.654 mm is 1.01 inches, so 101 pixels: as with 201 above, the row ends inside a byte and the
  // encoder must cope with the padding.
  Outcome r = scandoc("--source adf --mode lineart --resolution 100 -x 25.654 -y 12.7 -o " + tif);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string info = run("tiffinfo '" + tif + "' 2>&1");
  // Two 101 x 50 one-bit images, numbered as pages 1 and 2.
  size_t dirs = 0;
  // The step past each hit is needed, or find() would return the same one for ever.
  for (size_t at = 0; (at = info.find("Image Width: 101 Image Length: 50", at)) != std::string::npos; ++at) ++dirs;
  EXPECT_EQ(dirs, 2u) << info;
  EXPECT_NE(info.find("Bits/Sample: 1"), std::string::npos) << info;
  EXPECT_NE(info.find("Page Number: 1-1"), std::string::npos) << info;
  EXPECT_NE(info.find("Page Number: 2-2"), std::string::npos) << info;
  EXPECT_TRUE(temp_folder_empty());
}

// A full disk, where the pages are saved or where the encoder works: each format fails saying
// there is no space and leaves nothing: no cut file under its final name, no temporary one beside
// it, nothing in the root's temporary folder. The disks are the test's own, smaller than a page.
TEST_F(ScandocEncoderTest, AFullDiskLeavesNoCutFileAndSaysNoSpace) {
  script("ports=0\npages=2\n");
  struct Case {
    const char* format;
    const char* name;  // the output pattern
    bool uses_temp;    // saved through the root's temporary folder
  } cases[] = {
      {"PDF, one document", "doc.pdf", true}, {"PDF, a file a page", "doc%d.pdf", true},
      {"TIFF, multi-page", "pages.tif", true}, {"TIFF, a file a page", "page%d.tif", true},
      {"JPEG", "j%d.jpg", true},                {"BMP", "b%d.bmp", true},
      {"PNM", "p%d.pnm", false},
  };
  const std::string temp = host(u"C:\\Users\\user\\AppData\\Local\\Temp");
  for (bool temp_full : {false, true}) {
    SCOPED_TRACE(temp_full ? "the temporary folder is full" : "the output folder is full");
    // A 4.3 MB page: more than either disk.
    const std::string out = temp_full ? out_ : root() + "/small";
    // 101.6 mm at 300 dpi is 1200 pixels, so a page has 1200 x 1200 x 3 = 4,320,000 bytes, against
    // 1 MiB for the temporary folder or 64 KiB for the output.
    winp::testing::SmallDisk disk(temp_full ? temp : out, temp_full ? 1024 * 1024 : 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    for (const Case& c : cases) {
      // PNM pages do not pass through the temporary folder, so filling it would not make that
      // format fail.
      if (temp_full && !c.uses_temp) continue;
      SCOPED_TRACE(c.format);
      Outcome r = scandoc("--source adf --mode color --resolution 300 -x 101.6 -y 101.6 -o " + out + "/" + c.name);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("no space left on the disk"), std::string::npos) << r.err;
      // A page's name goes to stdout once it is saved, so a job that saved nothing prints nothing
      // there.
      EXPECT_EQ(r.out, "");
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(out))
        left.push_back(e.path().filename().string() + " (" + std::to_string(e.file_size()) + " bytes)");
      // left.front() is evaluated only when the check fails, that is, when the list has an entry.
      EXPECT_TRUE(left.empty()) << left.front();
      EXPECT_TRUE(temp_folder_empty());
      // Clears what a failing format left, so that it does not count against the next one or use
      // up its space.
      for (const auto& e : fs::directory_iterator(out)) fs::remove(e.path());
    }
  }
}

}  // namespace
