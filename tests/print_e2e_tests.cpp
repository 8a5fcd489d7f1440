// Printing end to end: a root staged from the model's description with the built drivers, printed to
// through printdoc on both queues (PJL and ZjStream), each job file read back sheet by sheet by an
// independent decoder (jbgtopbm for the PJL stripes and the ZjStream pages).
#include <gtest/gtest.h>
#include <smalldisk.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// The full-disk test mounts a small disk of its own.
static winp::testing::MountnsSetup mountns;

namespace {

const std::string kPjlQueue = "TESSARO T7415 Series";
const std::string kZjsQueue = "TESSARO T7415 ZJS";
const std::string kUel = "\x1b%-12345X";

struct Outcome {
  int status = -1;
  std::string output;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The output goes through a file, not a pipe: a manual-duplex prompt that printdoc's driver starts
// keeps printdoc's standard handles while it runs.
Outcome run(const std::string& cmd) {
  Outcome r;
  char out[] = "/tmp/print-e2e-out-XXXXXX";
  const int fd = ::mkstemp(out);
  if (fd < 0) return r;
  ::close(fd);
  const int st = std::system((cmd + " >'" + out + "' 2>&1").c_str());
  r.output = slurp(out);
  ::unlink(out);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A value of the spooler's record of the job whose file is `prn` (N.prn beside N.job).
std::string job_field(const std::string& prn, const std::string& key) {
  std::istringstream in(slurp(fs::path(prn).replace_extension(".job").string()));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}
constexpr unsigned kPrinted = 0x1000 | 0x80, kFailed = 0x1000 | 0x2;  // complete and printed / in error

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | uint8_t(s.at(at + k));
  return v;
}
uint32_t be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = (v << 8) | uint8_t(s.at(at + k));
  return v;
}

// The black pixels of a raw PBM (P4) file; -1 when it is not one.
long pbm_black(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  unsigned w = 0, h = 0;
  in >> magic >> w >> h;
  in.get();
  if (magic != "P4" || !in) return -1;
  std::vector<char> rows(size_t((w + 7) / 8) * h);
  in.read(rows.data(), std::streamsize(rows.size()));
  if (!in) return -1;
  long n = 0;
  for (char c : rows) n += std::popcount(uint8_t(c));
  return n;
}

// What the printer is told, in order: each sheet (its black pixels) and the manual two-sided pause.
struct Event {
  bool pause = false;
  long black = 0;
};

class PrintEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/print-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Outcome staged = run("'" WINSTAGE "' --root '" + dir_ + "/root' --description '" STAGE_DESCRIPTION
                     "' --manifest '" MANIFEST "'");
    ASSERT_EQ(staged.status, 0) << staged.output;
    // The driver UI's outside resource libraries (language, bitmaps) are not in the build's manifest;
    // the property pages' fixture libraries go where the installer puts the real ones.
    const std::string drivers = dir_ + "/root/c/Windows/System32/spool/drivers/x64/3/";
    fs::copy_file(LANGUAGE_DLL, drivers + "T7415enus.dll");
    fs::copy_file(BITMAP_DLL, drivers + "T7415ResBmp.dll");
    Outcome pdf = run("qpdf --warning-exit-0 '" DOCUMENT_TEXT "' '" + dir_ + "/document.pdf'");
    ASSERT_EQ(pdf.status, 0) << pdf.output;
  }
  static void TearDownTestSuite() {
    close_prompts();  // none outlives the suite
    fs::remove_all(dir_);
  }

  // The process ids of the manual-duplex prompts with a window in the root.
  static std::vector<pid_t> prompts() {
    std::vector<pid_t> pids;
    std::istringstream in(run("WINROOT='" + dir_ + "/root' '" WINUI "' list").output);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
      if (f.size() > 2 && f[2] == "T7415Ovidra") pids.push_back(pid_t(std::stol(f[1])));
    }
    return pids;
  }
  // Ends each prompt of the root by its close message (0x0478), as a user would with its button; a
  // process still there after ten seconds is ended.
  static void close_prompts() {
    std::istringstream in(run("WINROOT='" + dir_ + "/root' '" WINUI "' list").output);
    std::vector<pid_t> pids;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
      if (f.size() < 3 || f[2] != "T7415Ovidra") continue;
      run("WINROOT='" + dir_ + "/root' '" WINUI "' post " + f[0] + " 0x0478");
      pids.push_back(pid_t(std::stol(f[1])));
    }
    for (pid_t pid : pids) {
      for (int k = 0; k < 100 && ::kill(pid, 0) == 0; ++k) ::usleep(100000);
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
  }

  // Prints with printdoc; the bytes of the job file it names.
  std::string print(const std::string& queue, const std::string& args) {
    Outcome r = run("'" PRINTDOC "' --root '" + dir_ + "/root' --printer '" + queue + "' " + args);
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string tag = " done: ";
    size_t at = r.output.find(tag);
    EXPECT_NE(at, std::string::npos) << r.output;
    if (at == std::string::npos) return {};
    std::string path = r.output.substr(at + tag.size());
    path = path.substr(0, path.find('\n'));
    // Only a job the spooler marked printed is decoded.
    EXPECT_EQ(job_field(path, "status"), std::to_string(kPrinted)) << path;
    std::string job = slurp(path);
    EXPECT_FALSE(job.empty()) << path;
    EXPECT_EQ(job_field(path, "size"), std::to_string(job.size())) << path;
    return job;
  }

  std::string document() const { return "'" + dir_ + "/document.pdf'"; }

  // A fresh folder for one decoding.
  std::string scratch() {
    std::string d = dir_ + "/decode" + std::to_string(++decodes_);
    fs::create_directories(d);
    return d;
  }

  // The PJL job: frames 0B len code ... after the PJL header; each 0x0C opens a sheet whose 0x1A
  // stripes carry JBIG data, given their standard header back for jbgtopbm.
  std::vector<Event> decode_pjl(const std::string& job) {
    std::vector<Event> events;
    const std::string enter = "@PJL ENTER LANGUAGE=PL\r\n";
    size_t at = job.find(enter);
    const size_t end = job.rfind(kUel + "@PJL\r\n@PJL EOJ");
    EXPECT_NE(at, std::string::npos);
    EXPECT_NE(end, std::string::npos) << "no job trailer";
    if (at == std::string::npos || end == std::string::npos) return events;
    at += enter.size();
    const std::string dir = scratch();
    while (at < end) {
      if (job[at] == 0) {  // NUL pairs fill between commands
        at += 2;
        continue;
      }
      EXPECT_EQ(uint8_t(job[at]), 0x0B) << "no frame at " << at;
      if (uint8_t(job[at]) != 0x0B || at + 3 > end) break;
      const size_t len = uint8_t(job[at + 1]);
      const int code = uint8_t(job[at + 2]);
      const std::string cmd = job.substr(at, len);
      at += len;
      if (code == 0x0C) events.push_back({});
      if (code == 0x1B) events.push_back({true, 0});
      if (code != 0x1A) continue;
      const uint32_t n = le32(cmd, 23);
      EXPECT_FALSE(events.empty() || events.back().pause) << "a stripe outside a sheet";
      std::string bih = cmd.substr(3, 4);
      for (uint32_t v : {le32(cmd, 7), le32(cmd, 11), le32(cmd, 15)})
        for (int k = 3; k >= 0; --k) bih.push_back(char(v >> (8 * k)));
      bih += cmd.substr(19, 4);
      std::ofstream(dir + "/s.jbg", std::ios::binary) << bih << job.substr(at, n);
      at += n;
      Outcome d = run("jbgtopbm '" + dir + "/s.jbg' '" + dir + "/s.pbm'");
      EXPECT_EQ(d.status, 0) << "stripe at " << at << ": " << d.output;
      const long black = pbm_black(dir + "/s.pbm");
      EXPECT_GE(black, 0) << "jbgtopbm wrote no bitmap";
      if (!events.empty() && black > 0) events.back().black += black;
    }
    return events;
  }

  // The ZjStream job: UEL, "JZJZ", then chunks (32-bit size with its 16-byte header, 32-bit type).
  // Each page is its image header chunk (4) and data chunks (5) up to its end of image (6): a
  // standard JBIG file for jbgtopbm. A page ends with chunk 3; the pause chunk (11) is counted too.
  std::vector<Event> decode_zjs(const std::string& job) {
    std::vector<Event> events;
    EXPECT_EQ(job.substr(0, kUel.size() + 4), kUel + "JZJZ");
    if (job.size() < 2 * kUel.size() + 4) return events;
    const std::string dir = scratch();
    size_t at = kUel.size() + 4;
    const size_t end = job.size() - kUel.size();
    std::string jbg;
    bool image = false;
    while (at + 16 <= end) {
      const uint32_t size = be32(job, at), type = be32(job, at + 4);
      EXPECT_GE(size, 16u);
      if (size < 16 || at + size > end) break;
      const std::string payload = job.substr(at + 16, size - 16);
      at += size;
      if (type == 11) events.push_back({true, 0});
      if (type == 4) {
        EXPECT_FALSE(image) << "an image inside an image";
        jbg = payload;
        image = true;
      }
      if (type == 5) {
        EXPECT_TRUE(image) << "data outside an image";
        jbg += payload;
      }
      if (type == 6) {
        EXPECT_TRUE(image) << "an image ends that never began";
        image = false;
        std::ofstream(dir + "/page.jbg", std::ios::binary | std::ios::trunc) << jbg;
        Outcome d = run("jbgtopbm '" + dir + "/page.jbg' '" + dir + "/page.pbm'");
        EXPECT_EQ(d.status, 0) << "page " << events.size() << ": " << d.output;
        const long black = pbm_black(dir + "/page.pbm");
        EXPECT_GE(black, 0) << "jbgtopbm wrote no bitmap";
        events.push_back({false, black});
      }
    }
    EXPECT_EQ(at, end) << "the chunks do not end where the job does";
    EXPECT_FALSE(image) << "an image without its end";
    return events;
  }

  static void expect_not_blank(const std::vector<Event>& events) {
    for (size_t i = 0; i < events.size(); ++i)
      if (!events[i].pause) {
        EXPECT_GT(events[i].black, 1000) << "sheet " << i << " is blank";
      }
  }
  static size_t pauses(const std::vector<Event>& events) {
    return size_t(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.pause; }));
  }

  static std::string dir_;
  static int decodes_;  // across the suite, whose folder every test shares
};

std::string PrintEndToEnd::dir_;
int PrintEndToEnd::decodes_ = 0;

// Two copies of the test page: collated, the renderer sends the sheet twice; uncollated, once, and
// the printer makes the copies.
TEST_F(PrintEndToEnd, TestPageTwiceOnThePjlQueue) {
  struct Case {
    const char* args;
    size_t sheets;
  };
  for (const Case& c : {Case{"--copies 2 --collate --test-page", 2}, Case{"--copies 2 --test-page", 1}}) {
    SCOPED_TRACE(c.args);
    std::vector<Event> ev = decode_pjl(print(kPjlQueue, c.args));
    ASSERT_EQ(ev.size(), c.sheets);
    EXPECT_EQ(pauses(ev), 0u);
    expect_not_blank(ev);
    EXPECT_EQ(ev.front().black, ev.back().black) << "the copies differ";
  }
}

// Four pages two to a sheet: two sheets, the second (pages 3 and 4, the longer bars) the darker.
TEST_F(PrintEndToEnd, TwoPagesPerSheetOnTheZjsQueue) {
  std::vector<Event> ev = decode_zjs(print(kZjsQueue, "--pages-per-sheet 2 " + document()));
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(pauses(ev), 0u);
  expect_not_blank(ev);
  EXPECT_LT(ev[0].black, ev[1].black);
}

// Manual two-sided, on either back-end: sheets 1 and 3, the pause, then 4 and 2. Each page's bar is
// longer than the one before, so the sheets' darkness gives their page.
TEST_F(PrintEndToEnd, ManualTwoSidedSendsOddThenPauseThenEven) {
  struct Case {
    const std::string& queue;
    bool zjs;
  };
  for (const Case& c : {Case{kZjsQueue, true}, Case{kPjlQueue, false}}) {
    SCOPED_TRACE(c.queue);
    std::string job = print(c.queue, "--duplex " + document());
    std::vector<Event> ev = c.zjs ? decode_zjs(job) : decode_pjl(job);
    ASSERT_EQ(ev.size(), 5u);
    ASSERT_TRUE(ev[2].pause) << "the pause comes between the odd and the even sheets";
    EXPECT_EQ(pauses(ev), 1u);
    expect_not_blank(ev);
    // Pages 1, 3, 4, 2: darkness ranks 1 < 2 < 4 < 3 by position.
    EXPECT_LT(ev[0].black, ev[4].black);
    EXPECT_LT(ev[4].black, ev[1].black);
    EXPECT_LT(ev[1].black, ev[3].black);
  }
  // The driver started the manual-duplex prompt for the job (one: a second start ends at once).
  std::vector<pid_t> shown;
  for (int k = 0; k < 200 && shown.empty(); ++k) {
    shown = prompts();
    if (shown.empty()) ::usleep(100000);
  }
  EXPECT_EQ(shown.size(), 1u);
  close_prompts();
  EXPECT_TRUE(prompts().empty());
}

// Reverse order: pages 4, 3, 2, 1, each lighter than the one before.
TEST_F(PrintEndToEnd, ReverseOrderOnThePjlQueue) {
  std::vector<Event> ev = decode_pjl(print(kPjlQueue, "--reverse " + document()));
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(pauses(ev), 0u);
  expect_not_blank(ev);
  for (size_t i = 1; i < ev.size(); ++i) EXPECT_GT(ev[i - 1].black, ev[i].black) << "sheet " << i;
}

// A full disk cuts a job: printdoc says it failed, and the spooler's record marks it in error with
// the bytes its file holds. The jobs folder is a 24 KiB disk of the test's own.
TEST_F(PrintEndToEnd, AJobCutByAFullDiskFailsAndIsMarkedInError) {
  winp::testing::SmallDisk disk(dir_ + "/root/spool/jobs", 24 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  Outcome r = run("'" PRINTDOC "' --root '" + dir_ + "/root' --printer '" + kPjlQueue + "' --copies 3 --collate " +
                  document());
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("printdoc: job 1 failed: "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("no space left on the disk"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(" done: "), std::string::npos) << r.output;
  // The copies are sent at the end of the document, so the job ends, cut: marked in error, with
  // the bytes its file holds.
  EXPECT_NE(r.output.find("the document could not be ended"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("marked in error"), std::string::npos) << r.output;
  const std::string prn = disk.dir() + "/1.prn";
  ASSERT_TRUE(fs::exists(prn));
  EXPECT_EQ(job_field(prn, "status"), std::to_string(kFailed));
  EXPECT_EQ(job_field(prn, "size"), std::to_string(fs::file_size(prn)));
  EXPECT_LT(fs::file_size(prn), 24u * 1024);
}

// A paper named on the command line is the driver's: its code, size and name reach the job's
// DEVMODE, on a root whose locale makes Letter the default (the driver's own form name of it).
TEST_F(PrintEndToEnd, APaperByTheDriversNameCarriesItsSizeAndFormName) {
  struct Case {
    const char* paper;
    int code, width, length;
    const char* form;  // as the staged language library names the paper
  };
  const Case cases[] = {
      {"A4", 9, 2100, 2970, "A4 paper"},
      {"b5", 13, 1820, 2570, "B5 (JIS) paper"},
      {"'Envelope DL'", 27, 1100, 2200, "Envelope DL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paper);
    Outcome r = run("'" PRINTDOC "' --root '" + dir_ + "/root' --printer '" + kPjlQueue +
                    "' --test-page --paper " + c.paper);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string tag = " done: ";
    size_t at = r.output.find(tag);
    ASSERT_NE(at, std::string::npos) << r.output;
    std::string path = r.output.substr(at + tag.size());
    path = path.substr(0, path.find('\n'));
    const std::string dm = slurp(fs::path(path).replace_extension(".devmode"));
    ASSERT_GE(dm.size(), 220u);
    auto i16 = [&](size_t off) { return int(int16_t(uint16_t(uint8_t(dm[off]) | uint8_t(dm[off + 1]) << 8))); };
    EXPECT_EQ(i16(78), c.code);
    EXPECT_EQ(i16(82), c.width);
    EXPECT_EQ(i16(80), c.length);
    std::string form;
    for (size_t k = 102; k < 166 && i16(k) != 0; k += 2) form += char(i16(k));
    EXPECT_EQ(form, c.form);
  }
  // Words that begin several of the driver's names choose none of them.
  Outcome r = run("'" PRINTDOC "' --root '" + dir_ + "/root' --printer '" + kPjlQueue +
                  "' --test-page --paper envelope");
  EXPECT_EQ(r.status, 1) << r.output;
  const std::string names = "Envelope Monarch, Envelope DL, Envelope C5, Envelope #10, Envelope B5, Envelope C6";
  EXPECT_NE(r.output.find("may be any of: " + names), std::string::npos) << r.output;
}

}  // namespace
