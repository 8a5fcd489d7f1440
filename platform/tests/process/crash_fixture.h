// A root with the crasher installed as C:\Program Files\Crash\crash.exe, and a
// way to run it in a mode and read what its filter saw.
#pragma once

#include <win/kernel.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "root_test.h"

namespace winp::testing {

struct FilterSaw {
  bool ran = false;
  unsigned code = 0;
  unsigned long long param0 = 0, param1 = 0;
  unsigned tid = 0;
  bool rip_is_address = false;
  unsigned flags = 0;
};

class CrashTest : public RootTest {
 protected:
  static constexpr const char16_t* kCrasher = u"C:\\Program Files\\Crash\\crash.exe";

  void SetUp() override {
    RootTest::SetUp();
    std::string dst = host(kCrasher);
    std::filesystem::create_directories(std::filesystem::path(dst).parent_path());
    std::filesystem::copy_file(CRASHER_PATH, dst, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(dst, std::filesystem::perms::owner_all);
  }

  // Runs the crasher with the environment given ("NAME=value" pairs set in
  // this process, which the child inherits) and returns its exit code.
  DWORD run_crasher(const char16_t* mode, const char16_t* answer, bool thread = false, const char16_t* dump = nullptr) {
    SetEnvironmentVariableW(u"CRASH_MODE", mode);
    SetEnvironmentVariableW(u"CRASH_ANSWER", answer);
    SetEnvironmentVariableW(u"CRASH_THREAD", thread ? u"1" : u"0");
    SetEnvironmentVariableW(u"CRASH_DUMP", dump);
    std::u16string cmd = u"\"" + std::u16string(kCrasher) + u"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
      return 0xFFFFFFFF;
    }
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0xDEADBEEF;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
  }

  FilterSaw filter_saw() {
    FilterSaw s;
    std::string path = host(u"C:\\filter.txt");
    if (!exists(path)) return s;
    std::istringstream in(read_file(path));
    in >> std::hex >> s.code >> std::dec >> s.param0 >> std::hex >> s.param1 >> std::dec >> s.tid >> s.rip_is_address >>
        s.flags;
    s.ran = !in.fail();
    return s;
  }

  unsigned fault_tid() {
    std::string path = host(u"C:\\fault_tid.txt");
    return exists(path) ? static_cast<unsigned>(std::stoul(read_file(path))) : 0;
  }
};

}  // namespace winp::testing
