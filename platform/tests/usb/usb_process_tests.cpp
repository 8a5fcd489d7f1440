// A simulated device in a second process (the simdevices program), driven
// through the layer's USB ports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <root_test.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <win/kernel.h>
#include <win/usbscan.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace {

using winp::testing::RootTest;

// A K-family-like device: two bulk pipe pairs and an event pipe.
constexpr const char* kDevice = R"(
usb 2
  descriptor 0x1234 0x0EF0 0x0105 0x0409
  pipe 0 bulk in 0x81 512
  pipe 1 bulk out 0x01 512
  pipe 2 bulk in 0x82 512
  pipe 3 bulk out 0x02 512
  pipe 4 interrupt in 0x83 8
  echo pipe1 pipe0
  on pipe3 "PING" do reply pipe2 "PONG"
  on pipe3 "CUT" do fault pipe2 disconnect 4; reply pipe2 repeat:100:"0123456789"
  on pipe3 "BUTTON" do event hex:5601020000000000
)";

class UsbProcessTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    speed_up_clock(20);
    std::string desc = root() + "/device.txt";
    write_file(desc, kDevice);
    std::string prog = SIMDEVICES_PATH;
    std::string out = root() + "/simdevices.out";
    char* argv[] = {prog.data(), const_cast<char*>("--root"), const_cast<char*>(root().c_str()), desc.data(),
                    nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Ready once it said so.
    for (int i = 0; i < 500 && read_file(out).find("ready") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(read_file(out).find("ready"), std::string::npos) << read_file(out);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    RootTest::TearDown();
  }
  static HANDLE open(const char16_t* name, DWORD flags = 0) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
  }
  static void set_timeouts(HANDLE h, ULONG s) {
    USBSCAN_TIMEOUT t{s, s, s};
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_SET_TIMEOUT, &t, sizeof t, nullptr, 0, &n, nullptr));
  }
  static std::string read(HANDLE h, DWORD size, DWORD& err) {
    std::string buf(size, '\0');
    DWORD n = 0;
    err = ReadFile(h, buf.data(), size, &n, nullptr) ? 0 : GetLastError();
    buf.resize(n);
    return buf;
  }
  static bool write(HANDLE h, const std::string& s) {
    DWORD n = 0;
    return WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr) && n == s.size();
  }

  pid_t pid_ = 0;
};

TEST_F(UsbProcessTest, DescriptorAndPipeTable) {
  HANDLE h = open(u"\\\\.\\Usbscan2");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DEVICE_DESCRIPTOR d{};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &d, sizeof d, &n, nullptr));
  EXPECT_EQ(d.usVendorId, 0x1234);
  EXPECT_EQ(d.usProductId, 0x0EF0);
  EXPECT_EQ(d.usBcdDevice, 0x0105);
  USBSCAN_PIPE_CONFIGURATION pc{};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_PIPE_CONFIGURATION, nullptr, 0, &pc, sizeof pc, &n, nullptr));
  ASSERT_EQ(pc.NumberOfPipes, 5u);
  const UCHAR endpoints[] = {0x81, 0x01, 0x82, 0x02, 0x83};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pc.PipeInfo[i].EndpointAddress, endpoints[i]) << i;
  EXPECT_EQ(pc.PipeInfo[4].PipeType, USBSCAN_PIPE_INTERRUPT);
  CloseHandle(h);
  EXPECT_EQ(open(u"\\\\.\\Usbscan1"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(UsbProcessTest, ReadsAndWritesOnTwoPipesAndATimeOut) {
  HANDLE in1 = open(u"\\\\.\\Usbscan2\\0"), out1 = open(u"\\\\.\\Usbscan2\\1");
  HANDLE in2 = open(u"\\\\.\\Usbscan2\\2"), out2 = open(u"\\\\.\\Usbscan2\\3");
  for (HANDLE h : {in1, out1, in2, out2}) {
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    set_timeouts(h, 1);
  }
  DWORD err = 0;
  std::string big(100000, 'q');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write(out1, big));  // echoed back as one transfer
  std::string back;
  while (back.size() < big.size()) {
    std::string part = read(in1, 65536, err);
    ASSERT_EQ(err, 0u);
    ASSERT_FALSE(part.empty());
    back += part;
  }
  EXPECT_EQ(back, big);
  ASSERT_TRUE(write(out2, "PING"));
  EXPECT_EQ(read(in2, 64, err), "PONG");
  // Nothing more to read: the driver's time-out ends the read with 995.
  EXPECT_EQ(read(in2, 64, err), "");
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(read(in1, 64, err), "");
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  for (HANDLE h : {in1, out1, in2, out2}) CloseHandle(h);
}

TEST_F(UsbProcessTest, UnplugMidReadGives31) {
  HANDLE in2 = open(u"\\\\.\\Usbscan2\\2"), out2 = open(u"\\\\.\\Usbscan2\\3");
  set_timeouts(in2, 1);
  ASSERT_TRUE(write(out2, "CUT"));
  DWORD err = 0;
  EXPECT_EQ(read(in2, 1000, err), "");
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_FALSE(write(out2, "PING"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  CloseHandle(in2);
  CloseHandle(out2);
}

TEST_F(UsbProcessTest, EventWaitCompletedByTheDevice) {
  HANDLE dev = open(u"\\\\.\\Usbscan2", FILE_FLAG_OVERLAPPED);
  HANDLE out2 = open(u"\\\\.\\Usbscan2\\3");
  ASSERT_NE(dev, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BYTE buf[12] = {};
  DWORD n = 0;
  // Through GetOverlappedResult.
  ASSERT_FALSE(DeviceIoControl(dev, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, buf, sizeof buf, &n, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_TRUE(write(out2, "BUTTON"));
  ASSERT_TRUE(GetOverlappedResult(dev, &ov, &n, TRUE));
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(buf[0], 0x56);
  EXPECT_EQ(buf[2], 0x02);
  // Through a wait on the event.
  buf[0] = 0;
  ASSERT_FALSE(DeviceIoControl(dev, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, buf, sizeof buf, &n, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(write(out2, "BUTTON"));
  ASSERT_EQ(WaitForSingleObject(ov.hEvent, 60000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(dev, &ov, &n, FALSE));
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(buf[0], 0x56);
  CloseHandle(ov.hEvent);
  CloseHandle(out2);
  CloseHandle(dev);
}

}  // namespace
