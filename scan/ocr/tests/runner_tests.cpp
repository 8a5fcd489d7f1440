// The OCR runner: its argument handling, and the program run as a process
// against an engine that records what it was given.
#include <feldane/runner.h>
#include <root_test.h>
#include <win/kernel.h>
#include <win/user.h>
#include <winp/text.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// The extra folder with a blank in its name makes the engine path depend on restored blanks as
// well.
const char16_t kEngine[] = u"C:\\Program Files (x86)\\TESSARO\\T7415\\OCR Engine\\Quorrel.dll";
const char16_t kNoExport[] = u"C:\\Program Files (x86)\\TESSARO\\T7415\\NotAnEngine.dll";
const char16_t kRunner[] = u"C:\\Program Files (x86)\\TESSARO\\T7415\\Feldane.exe";

// Copies the recording engine, the library without the export and the runner to their places in a
// test root. Tests can then call RunOcr in this process or start the program, and read the same
// record file afterwards.
class Runner : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // Naming std::pair in the first entry lets the type of the list be deduced; the other entries
    // follow it.
    for (auto [from, to] : {std::pair{TEST_ENGINE, kEngine}, {NO_EXPORT, kNoExport}, {FELDANE, kRunner}}) {
      fs::create_directories(fs::path(host(to)).parent_path());
      fs::copy_file(from, host(to), fs::copy_options::overwrite_existing);
    }
  }
  // The engine's record of its calls, emptied.
  std::string calls() {
    const std::string p = host(u"C:\\ocr_calls.txt");
    if (!exists(p)) return "";
    std::string raw = read_file(p);
    // Removing the file makes each reading cover just the runs since the last one, so one case
    // cannot see another's calls.
    fs::remove(p);
    // The engine writes UTF-16, two bytes a unit, hence half the byte count.
    return winp::u16_to_utf8(std::u16string(reinterpret_cast<const char16_t*>(raw.data()), raw.size() / 2));
  }
};

// What the application writes: the three arguments two blanks apart, blanks inside as "*".
std::u16string starred(std::u16string s) {
  // Leaves no blank in the path, so the command line split keeps it as one argument without
  // quotes.
  for (auto& c : s)
    if (c == u' ') c = u'*';
  return s;
}

// Runs RunOcr in this process and checks both ends: 5 is the recording engine's answer, -1 means
// it was not called. The quoted type argument keeps its leading blanks through the split, so "
// -12abc" tests blank skipping, the sign and the stop at the first letter together.
TEST_F(Runner, ArgumentsReachTheEngineAsTheApplicationMeantThem) {
  const std::u16string engine = starred(kEngine);
  struct Case {
    const char* label;
    std::u16string args;  // after the program
    std::string call;     // what the engine saw ("" when it was not called)
    int result;
  };
  const Case cases[] = {
      {"blanks restored in both paths", engine + u"  C:\\My*Scans\\page*one.tif  7", "7|C:\\My Scans\\page one.tif\n", 5},
      {"no digits give 0", engine + u"  C:\\a.tif  pdf", "0|C:\\a.tif\n", 5},
      {"blanks and a sign before the digits", engine + u"  C:\\a.tif  \"  -12abc\"", "-12|C:\\a.tif\n", 5},
      {"a fourth argument is ignored", engine + u"  C:\\a.tif  11  extra", "11|C:\\a.tif\n", 5},
      {"beyond the int range", engine + u"  C:\\a.tif  99999999999999", "2147483647|C:\\a.tif\n", 5},
      {"two arguments load nothing", engine + u"  C:\\a.tif", "", -1},
      {"none at all", u"", "", -1},
      {"a bare engine name is not searched for", u"Quorrel.dll  C:\\a.tif  7", "", -1},
      {"an engine that is missing", u"C:\\Nowhere\\Quorrel.dll  C:\\a.tif  7", "", -1},
      {"a library without the export", starred(kNoExport) + u"  C:\\a.tif  7", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::u16string line = u"\"" + std::u16string(kRunner) + u"\"  " + c.args;
    EXPECT_EQ(feldane::RunOcr(line.c_str()), c.result);
    EXPECT_EQ(calls(), c.call);
  }
}

TEST_F(Runner, TraceLinesNameWhatHappened) {
  const std::u16string program = u"\"" + std::u16string(kRunner) + u"\"  ";
  const std::pair<std::u16string, const char*> cases[] = {
      {program + starred(kEngine) + u"  C:\\a.tif  7", "Load libaray successful!OCR start!OCR end!"},
      {program + u"C:\\Nowhere\\Quorrel.dll  C:\\a.tif  7", "Load libaray failed!"},
      {program + starred(kNoExport) + u"  C:\\a.tif  7", "Load libaray successful!Load SaveAsOCRFormat failed!"},
      {program + u"C:\\a.tif", ""},
  };
  for (const auto& [line, traces] : cases) {
    debug_output();
    // The length of the output before the run marks where this run's own text begins.
    const std::string before = debug_output();
    feldane::RunOcr(line.c_str());
    std::string out = debug_output().substr(before.size());
    // Messages are gathered in the order of the list below, not by time, so the expected strings
    // must follow that order. Searching on from each hit makes a repeated message count twice.
    std::string lines;
    for (const char* t : {"Load libaray successful!", "Load libaray failed!", "Load SaveAsOCRFormat failed!",
                          "OCR start!", "OCR end!"})
      for (size_t at = out.find(t); at != std::string::npos; at = out.find(t, at + 1)) lines += t;
    EXPECT_EQ(lines, traces) << winp::u16_to_utf8(line);
    // Discards the engine's record of this case.
    calls();
  }
}

TEST(OutputType, ParsedLikeTheCLibraryWithinBounds) {
  const std::pair<const char16_t*, int> cases[] = {
      {u"7", 7}, {u"  12", 12}, {u"+3x", 3}, {u"-4", -4}, {u"", 0}, {u"x7", 0}, {u"-", 0},
      {u"-99999999999999999999", INT_MIN}, {u"\t9", 9},
  };
  for (auto [text, want] : cases) EXPECT_EQ(feldane::ParseOutputType(text), want) << winp::u16_to_utf8(text);
  // Only the start of a very long argument is read.
  std::u16string longer(100000, u'1');
  // Of the 100000 ones 63 are read, still far beyond the int range, so the value is clamped.
  EXPECT_EQ(feldane::ParseOutputType(longer.c_str()), INT_MAX);
  // The first 63 of the 70 blanks fill the part that is read, so no digit is seen.
  std::u16string padded = std::u16string(70, u' ') + u"5";
  EXPECT_EQ(feldane::ParseOutputType(padded.c_str()), 0) << "the digits lie beyond the 63 characters read";
}

// The program itself: started hidden as the application does, it ends with 0 in every case.
TEST_F(Runner, TheProgramEndsWithZeroAndShowsNothing) {
  // The child process inherits this variable, and its trace lines are then read back from the
  // file; it must be set before the process starts.
  const std::string log = host(u"C:\\feldane.log");
  ::setenv("WINDEBUG_FILE", log.c_str(), 1);
  struct Case {
    std::u16string args;
    std::string call;
    const char* traces;
  };
  // A null traces entry demands an empty or absent log, while the others need only contain the
  // given message.
  const Case cases[] = {
      {starred(kEngine) + u"  C:\\My*Scans\\a*b.tif  12", "12|C:\\My Scans\\a b.tif\n", "Load libaray successful!"},
      {u"C:\\Nowhere\\Quorrel.dll  C:\\a.tif  7", "", "Load libaray failed!"},
      {u"C:\\a.tif", "", nullptr},
  };
  for (const Case& c : cases) {
    std::u16string cmd = u"\"" + std::u16string(kRunner) + u"\"  " + c.args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // The exit code means something only once the process has ended, so a timeout stops the test
    // here.
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0xDEAD;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The engine ran in the child process; its record reaches this test through the file in the
    // shared root.
    EXPECT_EQ(calls(), c.call);
    const std::string traces = exists(log) ? read_file(log) : "";
    if (c.traces)
      EXPECT_NE(traces.find(c.traces), std::string::npos) << traces;
    else
      EXPECT_EQ(traces, "");
    // Without this the next case could find the messages of the one before.
    fs::remove(log);
  }
  ::unsetenv("WINDEBUG_FILE");
}

}  // namespace
