// A root with the probe program installed as C:\Program Files\Probe\probe.exe,
// and helpers to read back what a probe reported.
#pragma once

#include <win/kernel.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "root_test.h"

namespace winp::testing {

struct ProbeReport {
  std::string cmdline;
  std::vector<std::string> argv;
  std::map<std::string, std::string> fields;  // every other key=value line
};

class ProbeTest : public RootTest {
 protected:
  static constexpr const char16_t* kProbe = u"C:\\Program Files\\Probe\\probe.exe";

  void SetUp() override {
    RootTest::SetUp();
    install_probe(kProbe);
    ASSERT_TRUE(SetEnvironmentVariableW(u"PROBE_OUT", u"C:\\probe.txt"));
  }

  // Copies the probe into the root under a Windows name.
  void install_probe(std::u16string_view win) {
    std::string dst = host(win);
    ASSERT_FALSE(dst.empty());
    std::filesystem::create_directories(std::filesystem::path(dst).parent_path());
    std::filesystem::copy_file(HELPER_PATH, dst, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(dst, std::filesystem::perms::owner_all);
  }

  // Waits for a process handle and returns its exit code.
  static DWORD wait_exit(HANDLE h) {
    EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
    DWORD code = 0xDEADBEEF;
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    return code;
  }

  // Starts `cmdline` (no application name), waits and returns the exit code.
  DWORD run(std::u16string cmdline, STARTUPINFOW* si = nullptr, const char16_t* cwd = nullptr,
            void* env = nullptr, DWORD flags = 0) {
    STARTUPINFOW local{};
    local.cb = sizeof local;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, FALSE, flags, env, cwd, si ? si : &local, &pi)) {
      ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
      return 0xFFFFFFFF;
    }
    DWORD code = wait_exit(pi.hProcess);
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
  }

  ProbeReport report(std::u16string_view win = u"C:\\probe.txt") {
    ProbeReport r;
    std::string text = read_file(host(win));
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(start, nl - start);
      start = nl + 1;
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "cmdline") {
        r.cmdline = value;
      } else if (key == "argv") {
        r.argv.push_back(value);
      } else {
        r.fields[key] = value;
      }
    }
    return r;
  }
};

}  // namespace winp::testing
