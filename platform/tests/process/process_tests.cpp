/*
 * Starts the probe program in several ways and compares what it received, and how it ended, with
 * the Windows rules. A test puts its instructions into PROBE_ variables, which the child inherits;
 * the child writes a report, and report() reads it back after the child has exited. Variables,
 * current directory and report file persist between starts within a test, so a later start has to
 * clear or overwrite what an earlier one left. StdHandles does the same with the test program's
 * own standard descriptors swapped during the start.
 */
#include <win/kernel.h>
#include <win/shell.h>
#include <winp/base.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "probe_fixture.h"

extern char** environ;

namespace winp::testing {
namespace {

using Process = ProbeTest;

// Splits a line on the parent's side, to compare with the argv a child reports. LocalFree releases
// the array together with its strings, so they are copied out first.
std::vector<std::string> to_utf8_argv(const std::u16string& line) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(u16_to_utf8(u16(argv[i])));
  LocalFree(argv);
  return out;
}

TEST_F(Process, RawCommandLineReachesChildUnchanged) {
  install_probe(u"C:\\Windows\\System32\\probe.exe");  // found by the search for the bare name
  std::u16string line = u"probe.exe \"C:\\Program Files\\x\" a\\\\\\\"b \"\" c\"d e\" \\\\server\\share\\ \"tab\tx\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  ASSERT_EQ(run(line, &si), 0u);
  ProbeReport r = report();
  EXPECT_EQ(r.cmdline, u16_to_utf8(line));
  std::vector<std::string> expected = {"probe.exe", "C:\\Program Files\\x", "a\\\"b", "", "cd e",
                                       "\\\\server\\share\\", "tab\tx"};
  EXPECT_EQ(r.argv, expected);
  EXPECT_EQ(to_utf8_argv(line), expected);
  EXPECT_EQ(r.fields["exe"], "C:\\Windows\\System32\\probe.exe");
  EXPECT_EQ(r.fields["show"], "0");
  EXPECT_EQ(r.fields["flags"], "1");
  // 104 bytes is the size of STARTUPINFOW in a 64-bit program.
  EXPECT_EQ(r.fields["cb"], "104");
  EXPECT_EQ(r.fields["wincmdline_env"], "absent");
}

TEST_F(Process, CommandLineLimitIsWindows) {
  install_probe(u"C:\\Windows\\System32\\probe.exe");
  // 32767 characters with the terminator is the longest line that starts.
  std::u16string longest = u"probe.exe " + std::u16string(32766 - 10, u'x');
  // The program name and its blank take 10 characters and the x's 32756, which leaves one of the
  // 32767 for the NUL.
  ASSERT_EQ(longest.size(), 32766u);
  ASSERT_EQ(run(longest), 0u);
  EXPECT_EQ(report().cmdline.size(), 32766u);

  // The report of the run that succeeded must go, or the check at the end would find it.
  std::filesystem::remove(host(u"C:\\probe.txt"));
  std::u16string over = longest + u"y";
  PROCESS_INFORMATION pi{};
  STARTUPINFOW si{};
  si.cb = sizeof si;
  EXPECT_FALSE(CreateProcessW(nullptr, over.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  std::u16string app = u"C:\\Windows\\System32\\probe.exe";
  EXPECT_FALSE(CreateProcessW(app.c_str(), over.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  std::string over_a = u16_to_utf8(over);
  STARTUPINFOA sia{};
  sia.cb = sizeof sia;
  EXPECT_FALSE(CreateProcessA(nullptr, over_a.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &sia, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  // Gives a child started by mistake time to write its report before the file is looked for.
  Sleep(200);
  EXPECT_FALSE(exists(host(u"C:\\probe.txt"))) << "nothing started";
}

TEST_F(Process, ProgramIsSearchedAndExeAppended) {
  install_probe(u"C:\\Windows\\sysprobe.exe");
  install_probe(u"C:\\Users\\user\\Documents\\docprobe.exe");
  ASSERT_EQ(set_current_dir(u"C:\\Users\\user\\Documents"), 0u);
  // sysprobe has no extension and was not installed in the current directory, so this needs both
  // the appended .exe and the search of C:\Windows.
  ASSERT_EQ(run(u"sysprobe arg"), 0u);
  EXPECT_EQ(report().fields["exe"], "C:\\Windows\\sysprobe.exe");
  ASSERT_EQ(run(u"DOCPROBE"), 0u);  // the current directory, any case
  EXPECT_EQ(report().fields["exe"], "C:\\Users\\user\\Documents\\docprobe.exe");
  // An unquoted path with blanks is tried at each blank.
  ASSERT_EQ(run(u"C:\\Program Files\\Probe\\probe.exe one"), 0u);
  // The text before the first blank is C:\Program, which names no program; up to the second blank
  // it is the probe's path. The line still reaches the child as given, with no quotes added.
  ProbeReport r = report();
  EXPECT_EQ(r.fields["exe"], "C:\\Program Files\\Probe\\probe.exe");
  EXPECT_EQ(r.cmdline, "C:\\Program Files\\Probe\\probe.exe one");
}

TEST_F(Process, StartFailuresGiveWindowsErrors) {
  write_file(host(u"C:\\Windows\\notelf.exe"), "#!/bin/sh\necho hi\n");
  // The script is executable on the host, so the refusal has to come from its content and not from
  // its permissions.
  std::filesystem::permissions(host(u"C:\\Windows\\notelf.exe"), std::filesystem::perms::owner_all);
  // Just the four bytes that open an ELF file: the start is right, but there is no program to
  // load.
  write_file(host(u"C:\\Windows\\noexec.exe"), "\x7f" "ELF");
  // With app null the program is taken from the line, otherwise app names it. A missing file and a
  // missing folder give different errors, and a directory named as the program is access denied.
  struct Case {
    const char16_t* app;
    const char16_t* cmd;
    DWORD error;
  } cases[] = {
      {nullptr, u"missing.exe", ERROR_FILE_NOT_FOUND},
      {nullptr, u"missing", ERROR_FILE_NOT_FOUND},
      {nullptr, u"\"C:\\No Such Folder\\x.exe\" a", ERROR_PATH_NOT_FOUND},
      {u"C:\\Windows\\absent.exe", nullptr, ERROR_FILE_NOT_FOUND},
      {nullptr, u"notelf.exe", ERROR_BAD_EXE_FORMAT},
      {nullptr, u"C:\\Windows\\noexec.exe", ERROR_BAD_EXE_FORMAT},
      {u"C:\\Windows", u"x", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    std::u16string cmd = c.cmd ? c.cmd : u"";
    PROCESS_INFORMATION pi{};
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(c.app, c.cmd ? cmd.data() : nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                nullptr, &pi))
        << u16_to_utf8(cmd);
    EXPECT_EQ(GetLastError(), c.error) << u16_to_utf8(c.app ? c.app : c.cmd);
  }
  std::u16string cmd = u"probe.exe";
  PROCESS_INFORMATION pi{};
  EXPECT_FALSE(CreateProcessW(kProbe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, u"C:\\nowhere", nullptr, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

// Windows has no execute bit: a program written as data runs.
TEST_F(Process, ProgramWrittenAsAPlainFileStarts) {
  const std::string image = read_file(HELPER_PATH);
  HANDLE h = CreateFileW(u"C:\\Windows\\written.exe", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, image.data(), static_cast<DWORD>(image.size()), &written, nullptr));
  // The handle has write access and allows no sharing, so it is closed before the program is
  // started.
  CloseHandle(h);
  ASSERT_EQ(run(u"C:\\Windows\\written.exe x"), 0u);
  EXPECT_EQ(report().fields["exe"], "C:\\Windows\\written.exe");
}

// A running program's file cannot be written, as Windows holds the image of a running program.
TEST_F(Process, ARunningProgramsFileIsNotWritable) {
  install_probe(u"C:\\Windows\\running.exe");
  // The child must still be running when its file is opened. It gets its environment at the start,
  // so the variable can be removed again right after.
  SetEnvironmentVariableW(u"PROBE_MODE", u"sleep");
  std::u16string line = u"C:\\Windows\\running.exe";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  SetEnvironmentVariableW(u"PROBE_MODE", nullptr);
  // The report is written once the program runs.
  for (int i = 0; i < 500 && !exists(host(u"C:\\probe.txt")); ++i) Sleep(10);
  SetLastError(0);
  // The loop above has waited up to 5 s (500 times 10 ms) for the report. CREATE_ALWAYS would
  // empty the file if it succeeded, so the refusal also protects the running image.
  HANDLE h = CreateFileW(u"C:\\Windows\\running.exe", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

// In raise-filtered the filter itself exits with the exception's argument, 41; in raise-continued
// it lets RaiseException return, and main returns 9. In exit-again a destructor asks for code 5
// during the exit, but 1000 stands.
TEST_F(Process, ExitCodes) {
  // A host exit status keeps 8 bits, so 1000 would come back as 232. The table therefore asks for
  // wider codes, up to 3221225477, which is 0xC0000005. Deaths by signal are translated: a
  // segmentation fault gives 0xC0000005 and abort gives 3.
  struct Case {
    const char16_t* mode;
    const char16_t* exit;
    DWORD code;
  } cases[] = {
      {u"exit", u"0", 0},           {u"exit", u"7", 7},
      {u"exit", u"1000", 1000},     {u"exit", u"3221225477", 0xC0000005u},
      {u"return", nullptr, 7},      {u"crash", nullptr, 0xC0000005u},
      {u"abort", nullptr, 3},
      // An unhandled exception ends the process with its code; a filter is asked first.
      {u"raise", nullptr, 0xC0000002u},       {u"raise-filtered", nullptr, 41},
      {u"raise-continued", nullptr, 9},
      // ExitProcess on a second thread while main waits for it: its code, never main's.
      {u"exit-thread", u"1000", 1000},        {u"exit-thread", u"0", 0},
      // ... and a static object's destructor that calls it again does not change the code.
      {u"exit-again", u"1000", 1000},
  };
  for (const Case& c : cases) {
    SetEnvironmentVariableW(u"PROBE_MODE", c.mode);
    // A null value deletes the variable, so the code of the row before does not carry over.
    SetEnvironmentVariableW(u"PROBE_EXIT", c.exit);
    EXPECT_EQ(run(u"\"C:\\Program Files\\Probe\\probe.exe\""), c.code) << u16_to_utf8(c.mode);
  }
}

TEST_F(Process, TerminateAndOpenProcess) {
  SetEnvironmentVariableW(u"PROBE_MODE", u"sleep");
  std::u16string cmd = u"probe";
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(kProbe, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, nullptr,
                             &pi));
  EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // A second handle for the same process: ending it through this one must show on both, with the
  // same code 42.
  HANDLE opened = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pi.dwProcessId);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(GetProcessId(opened), pi.dwProcessId);
  ASSERT_TRUE(TerminateProcess(opened, 42));
  EXPECT_EQ(wait_exit(pi.hProcess), 42u);
  EXPECT_EQ(wait_exit(opened), 42u);
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The thread handle is not a process handle.
  EXPECT_FALSE(GetExitCodeProcess(pi.hThread, &code));
  CloseHandle(opened);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  // No process has this id, as it lies far above the largest one Linux hands out.
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Process, OpenProcessOfForeignProcessSeesItEnd) {
  ::setenv("PROBE_MODE", "sleep", 1);
  // The probe is started by its host path without CreateProcessW, so the layer has to find it by
  // its process id.
  std::string exe = host(kProbe);
  const char* argv[] = {"probe", nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  ::unsetenv("PROBE_MODE");
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  ::kill(pid, SIGKILL);
  // This wait comes before waitpid because the id cannot go to another process until this parent
  // reaps the child. waitpid must then still return the pid, so waiting on the handle may not reap
  // it.
  EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
  int status;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  CloseHandle(h);
}

TEST_F(Process, CurrentProcessPseudoHandle) {
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), static_cast<DWORD>(::getpid()));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(Process, GrandchildDoesNotInheritCommandLine) {
  SetEnvironmentVariableW(u"PROBE_MODE", u"spawn");
  // The child puts this path into PROBE_OUT before it spawns the grandchild, so the two reports do
  // not overwrite each other. It also waits for the grandchild, so both files are there when run()
  // returns.
  SetEnvironmentVariableW(u"PROBE_OUT2", u"C:\\grand.txt");
  ASSERT_EQ(run(u"\"C:\\Program Files\\Probe\\probe.exe\" child-only"), 0u);
  ProbeReport child = report();
  EXPECT_EQ(child.cmdline, "\"C:\\Program Files\\Probe\\probe.exe\" child-only");
  EXPECT_EQ(child.fields["wincmdline_env"], "absent");

  ProbeReport grand = report(u"C:\\grand.txt");
  EXPECT_EQ(grand.fields["wincmdline_env"], "absent");
  EXPECT_EQ(grand.cmdline.find("child-only"), std::string::npos) << grand.cmdline;
  // The line built from the grandchild's argv splits back into the same argv.
  std::vector<std::string> argv = to_utf8_argv(utf8_to_u16(grand.cmdline));
  ASSERT_EQ(argv.size(), grand.argv.size()) << grand.cmdline;
  // The first entry is the program's own path, not the name "grandchild" that was passed as
  // argv[0], so the loop starts at 1.
  EXPECT_EQ(argv[0], "C:\\Program Files\\Probe\\probe.exe");
  for (size_t i = 1; i < argv.size(); ++i) EXPECT_EQ(argv[i], grand.argv[i]) << grand.cmdline;
}

TEST_F(Process, ChildEnvironmentAndDirectory) {
  SetEnvironmentVariableW(u"PROBE_VARS", u"probe_color,TEMP,SystemRoot,WINROOT,WINCWD");
  SetEnvironmentVariableW(u"Probe_Color", u"blue");
  ASSERT_EQ(run(u"\"C:\\Program Files\\Probe\\probe.exe\"", nullptr, u"c:\\users\\user\\DOCUMENTS"), 0u);
  ProbeReport r = report();
  EXPECT_EQ(r.fields["var:probe_color"], "blue");
  EXPECT_EQ(r.fields["var:TEMP"], "C:\\Users\\user\\AppData\\Local\\Temp");
  EXPECT_EQ(r.fields["var:SystemRoot"], "C:\\Windows");
  EXPECT_EQ(r.fields["var:WINROOT"], "<missing>");
  EXPECT_EQ(r.fields["var:WINCWD"], "<missing>");
  // The drive letter comes back in upper case, the rest as it was given.
  EXPECT_EQ(r.fields["cwd"], "C:\\users\\user\\DOCUMENTS");

  // Without a directory the child starts in ours.
  ASSERT_EQ(set_current_dir(u"C:\\Windows"), 0u);
  ASSERT_EQ(run(u"\"C:\\Program Files\\Probe\\probe.exe\""), 0u);
  EXPECT_EQ(report().fields["cwd"], "C:\\Windows");

  // A block of our own replaces our variables; the machine's are still answered.
  std::u16string block = std::u16string(u"PROBE_OUT=C:\\probe.txt") + u'\0' + u"PROBE_VARS=probe_color,OTHER,windir" +
                         u'\0' + u"OTHER=x=y" + u'\0' + u'\0';
  // The block is a run of NUL-terminated entries closed by one more NUL, in UTF-16 as the flag
  // says. PROBE_OUT has to be in it: a probe without it writes nothing, and report() would read
  // the file of the run before. OTHER=x=y splits at the first equals sign, so its value is x=y.
  ASSERT_EQ(run(u"\"C:\\Program Files\\Probe\\probe.exe\"", nullptr, nullptr, block.data(),
                CREATE_UNICODE_ENVIRONMENT),
            0u);
  r = report();
  EXPECT_EQ(r.fields["var:probe_color"], "<missing>");
  EXPECT_EQ(r.fields["var:OTHER"], "x=y");
  EXPECT_EQ(r.fields["var:windir"], "C:\\Windows");
}

// What one of our descriptors refers to, as the probe reports its own.
std::string fd_target(int fd) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "closed";
}

// Our standard input, output and error, replaced by other descriptors (closed
// for -1) for a while; nothing may be printed meanwhile.
class StdSwap {
 public:
  explicit StdSwap(std::array<int, 3> fds) {
    // Text still buffered belongs to the old descriptors, so it is written out before they change.
    std::fflush(nullptr);
    for (int i = 0; i < 3; ++i) {
      // The copies start at 3, off the slots being replaced, and close-on-exec keeps them out of
      // programs started meanwhile. The descriptors passed in must lie above 2 as well: {1, 0, 2}
      // would overwrite 0 before it is copied to 1.
      saved_[i] = ::fcntl(i, F_DUPFD_CLOEXEC, 3);
      if (fds[i] < 0) {
        ::close(i);
      } else {
        ::dup2(fds[i], i);
      }
    }
  }
  ~StdSwap() {
    std::fflush(nullptr);
    for (int i = 0; i < 3; ++i) {
      ::dup2(saved_[i], i);
      ::close(saved_[i]);
    }
  }

 private:
  std::array<int, 3> saved_{};
};

class StdHandles : public ProbeTest {
 protected:
  struct Start {
    const char* name;
    BOOL inherit;
    DWORD flags;
    bool own_handles;  // STARTF_USESTDHANDLES, with handles of its own
    bool shell;        // through ShellExecuteExW
  };

  // Starts the probe with `fds` as our standard descriptors and returns what
  // the probe held on 0-2.
  std::array<std::string, 3> child_fds(std::array<int, 3> fds, const Start& s, DWORD code = 0) {
    // A report left by an earlier start could be taken for this one's.
    std::remove(host(u"C:\\probe.txt").c_str());
    HANDLE process = nullptr;
    BOOL started;
    {
      // The results are kept in variables outside this block, because a failed check prints, and
      // that must wait until the descriptors are back.
      StdSwap swap(fds);
      if (s.shell) {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        // Without this mask hProcess is not filled in, and there would be nothing to wait for.
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpFile = kProbe;
        info.nShow = SW_HIDE;
        started = ShellExecuteExW(&info);
        process = info.hProcess;
      } else {
        std::u16string cmd = u"probe";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        // The structure is zeroed, so the handles it passes are null, and the tests expect
        // /dev/null on 0-2 then.
        if (s.own_handles) si.dwFlags = STARTF_USESTDHANDLES;
        PROCESS_INFORMATION pi{};
        started = CreateProcessW(kProbe, cmd.data(), nullptr, nullptr, s.inherit, s.flags, nullptr, nullptr, &si, &pi);
        if (started) CloseHandle(pi.hThread);
        process = pi.hProcess;
      }
    }
    std::array<std::string, 3> got;
    EXPECT_TRUE(started) << s.name << ": " << GetLastError();
    if (!started) return got;
    EXPECT_EQ(wait_exit(process), code) << s.name;
    CloseHandle(process);
    ProbeReport r = report();
    for (int i = 0; i < 3; ++i) got[i] = r.fields["fd" + std::to_string(i)];
    return got;
  }
};

TEST_F(StdHandles, PipesAndFilesOnlyWhenHandlesAreInherited) {
  int in[2], out[2];
  // Close-on-exec keeps these ends from reaching a child on their own; a stray copy of out[1]
  // would also hold back the end of output tested below.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  int file = ::open((root() + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  const std::array<int, 3> ours = {in[0], out[1], file};
  const std::array<std::string, 3> same = {fd_target(in[0]), fd_target(out[1]), fd_target(file)};
  const std::array<std::string, 3> none = {"/dev/null", "/dev/null", "/dev/null"};
  // Pipes and files pass when inheritance is on, and DETACHED_PROCESS does not change that. Null
  // handles under STARTF_USESTDHANDLES give /dev/null even then.
  const struct {
    Start start;
    bool holds;
  } cases[] = {
      {{"no inheritance", FALSE, 0, false, false}, false},
      {{"inheritance", TRUE, 0, false, false}, true},
      {{"inheritance, detached", TRUE, DETACHED_PROCESS, false, false}, true},
      {{"handles of its own", TRUE, 0, true, false}, false},
      {{"shell", FALSE, 0, false, true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(child_fds(ours, c.start), c.holds ? same : none) << c.start.name;
  // With ours closed, what the layer opens for the start lands on 0-2 and must not be lost.
  SetEnvironmentVariableW(u"PROBE_EXIT", u"1000");
  // 1000 does not fit the 8 bits of a host exit status, so getting it back shows that more than
  // that status survived the start.
  EXPECT_EQ(child_fds({-1, -1, -1}, {"ours closed", TRUE, 0, false, false}, 1000), none);
  SetEnvironmentVariableW(u"PROBE_EXIT", nullptr);

  // A reader of our output sees its end while a child that does not hold it still runs.
  SetEnvironmentVariableW(u"PROBE_MODE", u"sleep");
  std::u16string cmd = u"probe";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL started;
  {
    // out[1] is our standard output during the start, yet the child must not keep it. Once the
    // block ends, descriptor 1 is restored and no longer holds the pipe open.
    StdSwap swap(ours);
    started = CreateProcessW(kProbe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  }
  ASSERT_TRUE(started);
  ::close(out[1]);
  // The child's descriptors were set before it started running, so this needs no wait.
  pollfd p{out[0], POLLIN, 0};
  // With no write end left, poll reports POLLHUP at once, even with a timeout of 0.
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  // The child is still running, so its exit did not cause the end of output.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 1));
  wait_exit(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  for (int fd : {in[0], in[1], out[0], file}) ::close(fd);
}

TEST_F(StdHandles, ATerminalIsTheSharedConsole) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminals here";
  int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  const std::string name = fd_target(tty);
  const std::array<std::string, 3> same = {name, name, name};
  const std::array<std::string, 3> none = {"/dev/null", "/dev/null", "/dev/null"};
  // A terminal is shared even without inheritance, unlike a pipe. A detached start, a new console,
  // no console window or handles of its own cut the child off from it; detached does so even with
  // inheritance on.
  const struct {
    Start start;
    bool holds;
  } cases[] = {
      {{"no inheritance", FALSE, 0, false, false}, true},
      {{"shell", FALSE, 0, false, true}, true},
      {{"inheritance", TRUE, 0, false, false}, true},
      {{"detached", TRUE, DETACHED_PROCESS, false, false}, false},
      {{"a console of its own", FALSE, CREATE_NEW_CONSOLE, false, false}, false},
      {{"no console window", FALSE, CREATE_NO_WINDOW, false, false}, false},
      {{"handles of its own", FALSE, 0, true, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(child_fds({tty, tty, tty}, c.start), c.holds ? same : none) << c.start.name;
  ::close(tty);
  ::close(master);
}

TEST_F(Process, CreateProcessAStartsProgram) {
  SetEnvironmentVariableW(u"PROBE_EXIT", u"5");
  char cmd[] = "\"C:\\Program Files\\Probe\\probe.exe\" ansi";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(wait_exit(pi.hProcess), 5u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(report().cmdline, cmd);
}

TEST_F(Process, CreateSuspendedIsRefused) {
  std::u16string cmd = u"probe";
  PROCESS_INFORMATION pi{};
  // The flag asks for a child that does not run yet. The call fails with an error of its own, so
  // the caller is not handed a child that is already running.
  EXPECT_FALSE(CreateProcessW(kProbe, cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                              nullptr, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

}  // namespace
}  // namespace winp::testing
