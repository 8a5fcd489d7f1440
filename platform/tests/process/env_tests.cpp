/*
 * Checks what the Windows calls for variables, names, version and start-up information answer on a
 * configured machine. The fixture writes that machine's configuration and conflicting host
 * variables, then resets the layer, and the tests ask through the Windows calls. Much of the
 * checking is about counts: whether a returned size includes the terminating NUL depends on the
 * call and on whether it succeeded.
 */
#include <win/kernel.h>
#include <winp/base.h>
#include <winp/text.h>

#include <cstring>

#include <cstdlib>
#include <thread>

#include "process/identity.h"
#include "root_test.h"

namespace winp::testing {
namespace {

// A machine whose user and computer are not the defaults, with host values
// for the Windows variables that must not leak through.
class Environment : public RootTest {
 protected:
  // The base class runs first because the configuration goes into root(). root_reset comes last,
  // once the file and the host variables are both in place.
  void SetUp() override {
    RootTest::SetUp();
    write_file(root() + "/machine.conf", "user=alice\ncomputer=SCANPC\nacp=1252\n");
    ::setenv("TEMP", "/tmp", 1);
    ::setenv("USERNAME", "hostuser", 1);
    ::setenv("PROBE_HOST_ONLY", "from-host", 1);
    root_reset();
  }
  // setenv changes the whole process, so these values would otherwise reach the tests that run
  // next.
  void TearDown() override {
    ::unsetenv("TEMP");
    ::unsetenv("USERNAME");
    ::unsetenv("PROBE_HOST_ONLY");
    RootTest::TearDown();
  }
  static std::u16string get(const char16_t* name) {
    char16_t buf[512];
    DWORD n = GetEnvironmentVariableW(name, buf, 512);
    // Zero means absent or empty, and 512 or more means the value did not fit; both read as
    // missing. The longest value returned whole has 511 characters.
    return n && n < 512 ? std::u16string(buf, n) : u"<missing>";
  }
};

// TEMP and USERNAME also exist on the host with other values, and the machine's must win. The
// lower-case tmp is answered too, a name foreign to Windows comes through from the host, and
// WINROOT must read as absent.
TEST_F(Environment, MachineVariablesComeFromTheRoot) {
  struct Case {
    const char16_t* name;
    const char16_t* value;
  } cases[] = {
      {u"SystemRoot", u"C:\\Windows"},
      {u"WINDIR", u"C:\\Windows"},
      {u"SystemDrive", u"C:"},
      {u"TEMP", u"C:\\Users\\alice\\AppData\\Local\\Temp"},
      {u"tmp", u"C:\\Users\\alice\\AppData\\Local\\Temp"},
      {u"USERPROFILE", u"C:\\Users\\alice"},
      {u"APPDATA", u"C:\\Users\\alice\\AppData\\Roaming"},
      {u"LOCALAPPDATA", u"C:\\Users\\alice\\AppData\\Local"},
      {u"PUBLIC", u"C:\\Users\\Public"},
      {u"ProgramFiles", u"C:\\Program Files"},
      {u"ProgramFiles(x86)", u"C:\\Program Files (x86)"},
      {u"ProgramData", u"C:\\ProgramData"},
      {u"ALLUSERSPROFILE", u"C:\\ProgramData"},
      {u"COMPUTERNAME", u"SCANPC"},
      {u"USERNAME", u"alice"},
      {u"PROBE_HOST_ONLY", u"from-host"},
      {u"WINROOT", u"<missing>"},
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.name), c.value) << u16_to_utf8(c.name);
}

TEST_F(Environment, GetCountRules) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"Probe_Len", u"abcde"));
  char16_t buf[16] = u"zzzzzzzzzzzzzzz";
  // The value has 5 characters. Without enough room the call returns 6, the size needed with the
  // NUL; when it fits, it returns 5, the characters copied.
  EXPECT_EQ(GetEnvironmentVariableW(u"PROBE_LEN", nullptr, 0), 6u);
  EXPECT_EQ(GetEnvironmentVariableW(u"PROBE_LEN", buf, 5), 6u);  // no room for the NUL
  EXPECT_EQ(buf[0], u'z');
  EXPECT_EQ(GetEnvironmentVariableW(u"PROBE_LEN", buf, 6), 5u);
  EXPECT_EQ(std::u16string(buf), u"abcde");

  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableW(u"PROBE_ABSENT", buf, 16), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));

  ASSERT_TRUE(SetEnvironmentVariableW(u"PROBE_EMPTY", u""));
  // An empty value and an absent one both return 0, so the last error tells them apart. The stale
  // 77 proves that the call clears it.
  SetLastError(77);
  EXPECT_EQ(GetEnvironmentVariableW(u"PROBE_EMPTY", buf, 16), 0u);
  EXPECT_EQ(GetLastError(), 0u);

  char abuf[8];
  EXPECT_EQ(GetEnvironmentVariableA("probe_len", abuf, 5), 6u);
  EXPECT_EQ(GetEnvironmentVariableA("probe_len", abuf, 8), 5u);
  EXPECT_STREQ(abuf, "abcde");
}

// Names that differ in case are one variable: the second set replaces the first, and a null value
// deletes it.
TEST_F(Environment, SetReplacesDeletesAndRejectsBadNames) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"Probe_X", u"1"));
  ASSERT_TRUE(SetEnvironmentVariableW(u"PROBE_x", u"2"));
  EXPECT_EQ(get(u"probe_X"), u"2");
  ASSERT_TRUE(SetEnvironmentVariableW(u"probe_x", nullptr));
  EXPECT_EQ(get(u"PROBE_X"), u"<missing>");
  EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"v"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(SetEnvironmentVariableW(u"", u"v"));
  ASSERT_TRUE(SetEnvironmentVariableA("PROBE_A", "ansi"));
  EXPECT_EQ(get(u"probe_a"), u"ansi");
  // Our variables never reach the host environment.
  EXPECT_EQ(std::getenv("PROBE_A"), nullptr);
}

TEST_F(Environment, Expansion) {
  SetEnvironmentVariableW(u"PROBE_NAME", u"scan");
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"%SystemRoot%\\System32", u"C:\\Windows\\System32"},
      {u"%systemroot%", u"C:\\Windows"},
      {u"%TEMP%\\%Probe_Name%.tmp", u"C:\\Users\\alice\\AppData\\Local\\Temp\\scan.tmp"},
      {u"%NO_SUCH_VAR%\\x", u"%NO_SUCH_VAR%\\x"},
      {u"100%", u"100%"},
      {u"%%", u"%%"},
      {u"a%PROBE_NAME", u"a%PROBE_NAME"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    char16_t buf[260];
    std::u16string want = c.out;
    DWORD n = ExpandEnvironmentStringsW(c.in, buf, 260);
    // The count includes the NUL, so the empty input returns 1 and the unchanged 100% returns 5.
    EXPECT_EQ(n, want.size() + 1) << u16_to_utf8(c.in);
    EXPECT_EQ(std::u16string(buf), want) << u16_to_utf8(c.in);
  }
  char16_t small[4] = u"zzz";
  // C:\Windows has 10 characters, so 11 are needed, and the call returns that size when the buffer
  // holds 4.
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%SystemRoot%", small, 4), 11u);
  char abuf[64];
  EXPECT_EQ(ExpandEnvironmentStringsA("%windir%\\x", abuf, 64), 13u);
  EXPECT_STREQ(abuf, "C:\\Windows\\x");
}

// size goes in as the capacity and comes out as a count, so it is set again before each further
// call.
TEST_F(Environment, UserAndComputerNames) {
  char16_t buf[32];
  DWORD size = 3;
  EXPECT_FALSE(GetUserNameW(buf, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, 6u);
  size = 32;
  ASSERT_TRUE(GetUserNameW(buf, &size));
  EXPECT_EQ(std::u16string(buf), u"alice");
  EXPECT_EQ(size, 6u);  // counts the NUL

  char abuf[32];
  size = 32;
  ASSERT_TRUE(GetUserNameA(abuf, &size));
  EXPECT_STREQ(abuf, "alice");

  // Six holds the letters of SCANPC but not the NUL. The failure reports 7 with it and success
  // reports 6 without it, while the user name call counts the NUL both times.
  size = 6;
  EXPECT_FALSE(GetComputerNameW(buf, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(size, 7u);
  size = 7;
  ASSERT_TRUE(GetComputerNameW(buf, &size));
  EXPECT_EQ(std::u16string(buf), u"SCANPC");
  EXPECT_EQ(size, 6u);  // without the NUL
  size = 32;
  ASSERT_TRUE(GetComputerNameA(abuf, &size));
  EXPECT_STREQ(abuf, "SCANPC");
}

TEST_F(Environment, ImpersonationIsPerThread) {
  std::u16string other;
  {
    // The thread is joined while the identity is still in force, so its alice shows that the
    // change belongs to the calling thread. The check after the block shows that the identity ends
    // with the scope.
    ScopedIdentity as(u"spooluser");
    std::thread t([&] { other = effective_user(); });
    t.join();
    char16_t buf[32];
    DWORD size = 32;
    ASSERT_TRUE(GetUserNameW(buf, &size));
    EXPECT_EQ(std::u16string(buf), u"spooluser");
  }
  EXPECT_EQ(other, u"alice");
  EXPECT_EQ(effective_user(), u"alice");
}

TEST_F(Environment, VersionAndStartupInfo) {
  OSVERSIONINFOEXW vi{};
  vi.dwOSVersionInfoSize = sizeof vi;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&vi)));
  EXPECT_EQ(vi.dwMajorVersion, 10u);
  EXPECT_EQ(vi.dwMinorVersion, 0u);
  EXPECT_EQ(vi.dwBuildNumber, 19045u);
  EXPECT_EQ(vi.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  EXPECT_EQ(vi.wProductType, VER_NT_WORKSTATION);
  OSVERSIONINFOW bad{};
  bad.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExW(&bad));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // Not started by CreateProcess: no flags, and a command line built from argv.
  STARTUPINFOW si;
  // The fill makes a field that the call leaves untouched differ from the values expected below.
  std::memset(&si, 0xAB, sizeof si);
  GetStartupInfoW(&si);
  EXPECT_EQ(si.cb, sizeof si);
  EXPECT_EQ(si.dwFlags, 0u);
  std::u16string line = u16(GetCommandLineW());
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(u16_to_mb(0, line), GetCommandLineA());
}

}  // namespace
}  // namespace winp::testing
