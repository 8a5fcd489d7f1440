/*
 * Tests the service control calls against services described in an ini file. The fixture writes
 * two services, one depending on the other, and opens the service manager; tests then rewrite keys
 * to bring about refusals, delays and hangs. Changes to the file take effect through handles that
 * are already open, so a test can move a service to another state between two calls.
 */
#include <root_test.h>
#include <win/kernel.h>
#include <win/winsvc.h>
#include <winp/base.h>

#include <gtest/gtest.h>

#include <vector>

namespace winp::testing {
namespace {

constexpr const char16_t* kFile = u"C:\\Windows\\System32\\config\\services.ini";

class Services : public RootTest {
 protected:
  // The config directory has to exist before the first key is written. "Gone" is named as a
  // dependent but gets no section of its own.
  void SetUp() override {
    RootTest::SetUp();
    CreateDirectoryW(u"C:\\Windows\\System32\\config", nullptr);
    set(u"stisvc", u"state", u"running");
    set(u"stisvc", u"dependents", u"WiaRpc, Gone");
    set(u"WiaRpc", u"state", u"running");
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(scm_, nullptr);
  }
  void TearDown() override {
    CloseServiceHandle(scm_);
    RootTest::TearDown();
  }
  // The section is the service, and an empty value is how the tests switch a key off again. The
  // ASSERT leaves only this helper, not the test that called it.
  static void set(const char16_t* svc, const char16_t* key, const char16_t* value) {
    ASSERT_TRUE(WritePrivateProfileStringW(svc, key, value, kFile));
  }
  // Needs scm_ from SetUp. The caller closes the handle it gets.
  SC_HANDLE open(const char16_t* name, DWORD access = SERVICE_ALL_ACCESS) { return OpenServiceW(scm_, name, access); }
  static SERVICE_STATUS_PROCESS status(SC_HANDLE h) {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &needed));
    EXPECT_EQ(needed, sizeof st);
    return st;
  }
  SC_HANDLE scm_ = nullptr;
};

TEST_F(Services, OpenFailures) {
  SetLastError(0);
  EXPECT_EQ(open(u"nosuch"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  set(u"stisvc", u"denied", u"1");
  EXPECT_EQ(open(u"stisvc"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // A right not asked for is refused on use.
  set(u"stisvc", u"denied", u"");
  // Opening succeeds with the query right alone; the stop is what gets refused, as rights are
  // checked against those asked for at open time.
  SC_HANDLE h = open(u"stisvc", SERVICE_QUERY_STATUS);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseServiceHandle(h);
  EXPECT_FALSE(CloseServiceHandle(h));
}

TEST_F(Services, DependentsAreListedSizeFirstAndMustStopFirst) {
  SC_HANDLE h = open(u"stisvc");
  ASSERT_NE(h, nullptr);
  // Starts at 7 so that the later check for 0 shows the failing call really wrote it.
  DWORD needed = 0, count = 7;
  EXPECT_FALSE(EnumDependentServicesW(h, SERVICE_ACTIVE, nullptr, 0, &needed, &count));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(count, 0u);
  // More than one structure, because the names its pointers refer to are stored in the same
  // buffer. Allocating by count alone would be too small.
  ASSERT_GT(needed, sizeof(ENUM_SERVICE_STATUSW));
  std::vector<BYTE> buf(needed);
  auto* list = reinterpret_cast<LPENUM_SERVICE_STATUSW>(buf.data());
  ASSERT_TRUE(EnumDependentServicesW(h, SERVICE_ACTIVE, list, needed, &needed, &count));
  // Of the two dependents in the file only WiaRpc is listed; "Gone" has no section.
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::u16string(list[0].lpServiceName), u"WiaRpc");
  EXPECT_EQ(list[0].ServiceStatus.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEPENDENT_SERVICES_RUNNING));
  SC_HANDLE dep = open(u"WiaRpc", SERVICE_STOP | SERVICE_QUERY_STATUS);
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(dep, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // No active dependent is left, so even a null buffer is large enough and the call succeeds.
  EXPECT_TRUE(EnumDependentServicesW(h, SERVICE_ACTIVE, nullptr, 0, &needed, &count));
  EXPECT_EQ(count, 0u);
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, nullptr));
  EXPECT_EQ(status(h).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  CloseServiceHandle(dep);
  CloseServiceHandle(h);
  const std::string log = read_file(host(u"C:\\Windows\\System32\\config\\services.log"));
  EXPECT_NE(log.find(" stop WiaRpc\n"), std::string::npos);
  // Compares with the last stop of stisvc, so a line from the attempt refused earlier would not
  // upset the order.
  EXPECT_LT(log.find(" stop WiaRpc\n"), log.rfind(" stop stisvc\n"));
}

TEST_F(Services, ASlowStopIsPendingForItsLayerTime) {
  speed_up_clock(100);
  set(u"WiaRpc", u"state", u"stopped");
  // 20 s of layer time: 200 ms here, long enough that a loaded machine still reads it pending.
  set(u"stisvc", u"stop_ms", u"20000");
  set(u"stisvc", u"wait_hint", u"500");
  SC_HANDLE h = open(u"stisvc");
  // Taken before the stop is sent, so the measured span covers the whole wait.
  const uint64_t t0 = clock_ms();
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, nullptr));
  SERVICE_STATUS_PROCESS st = status(h);
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(st.dwWaitHint, 500u);
  while (status(h).dwCurrentState == SERVICE_STOP_PENDING) Sleep(100);
  // Allows 1000 ms less than the configured 20000.
  EXPECT_GE(clock_ms() - t0, 19000u);
  CloseServiceHandle(h);
}

TEST_F(Services, RefusedStopAndStarts) {
  set(u"WiaRpc", u"state", u"stopped");
  set(u"stisvc", u"refuse_stop", u"1");
  SC_HANDLE h = open(u"stisvc");
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  // The refused stop left the service running, which is why starting it fails too.
  EXPECT_FALSE(StartServiceW(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

  set(u"stisvc", u"state", u"stopped");
  set(u"stisvc", u"start_hangs", u"1");
  ASSERT_TRUE(StartServiceW(h, 0, nullptr));
  // Two queries in a row: a hanging start stays pending while its checkpoint still goes up.
  const DWORD first = status(h).dwCheckPoint;
  SERVICE_STATUS_PROCESS st = status(h);
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_GT(st.dwCheckPoint, first);

  set(u"stisvc", u"state", u"stopped");
  set(u"stisvc", u"start_hangs", u"");
  ASSERT_TRUE(StartServiceW(h, 0, nullptr));
  EXPECT_EQ(status(h).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  CloseServiceHandle(h);
}

}  // namespace
}  // namespace winp::testing
