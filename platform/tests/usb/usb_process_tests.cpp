// A simulated device in a second process (the simdevices program), driven
// through the layer's USB ports.
#include <gtest/gtest.h>
#include <root_test.h>
#include <usb_test.h>
#include <win/kernel.h>
#include <win/usbscan.h>

#include <string>

namespace {

using winp::testing::RootTest;
using winp::testing::open_usb;
using winp::testing::set_usb_timeouts;
using winp::testing::usb_read;
using winp::testing::usb_write;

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

// Fixture that runs the device in another process, so a test acts on it through port 2 alone: a
// word written to pipe 3 fires the matching rule in kDevice, and the result comes back on pipe 2
// or as an event, while bytes on pipe 1 are echoed on pipe 0.
class UsbProcessTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // At 20 times speed a 1-second driver time-out costs 50 ms of real time.
    speed_up_clock(20);
    std::string out = devices_.start(SIMDEVICES_PATH, root(), kDevice, "device.txt");
    // The program has to report "ready" before a test opens a port. If it does not, the fatal
    // failure skips the test body, but TearDown still runs.
    ASSERT_NE(out.find("ready"), std::string::npos) << out;
  }
  void TearDown() override {
    // The reverse of SetUp: the program was started on root(), so it stops before the base fixture
    // ends.
    devices_.stop();
    RootTest::TearDown();
  }

  winp::testing::SimDevicesProcess devices_;
};

TEST_F(UsbProcessTest, DescriptorAndPipeTable) {
  HANDLE h = open_usb(u"\\\\.\\Usbscan2");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DEVICE_DESCRIPTOR d{};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &d, sizeof d, &n, nullptr));
  // These are the first three numbers of the script's descriptor line, in order.
  EXPECT_EQ(d.usVendorId, 0x1234);
  EXPECT_EQ(d.usProductId, 0x0EF0);
  EXPECT_EQ(d.usBcdDevice, 0x0105);
  USBSCAN_PIPE_CONFIGURATION pc{};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_PIPE_CONFIGURATION, nullptr, 0, &pc, sizeof pc, &n, nullptr));
  ASSERT_EQ(pc.NumberOfPipes, 5u);
  // The table keeps the script's pipe order. Bit 7 of an address marks an IN endpoint, so 0x81 and
  // 0x01 are the two directions of endpoint number 1.
  const UCHAR endpoints[] = {0x81, 0x01, 0x82, 0x02, 0x83};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pc.PipeInfo[i].EndpointAddress, endpoints[i]) << i;
  EXPECT_EQ(pc.PipeInfo[4].PipeType, USBSCAN_PIPE_INTERRUPT);
  CloseHandle(h);
  EXPECT_EQ(open_usb(u"\\\\.\\Usbscan1"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(UsbProcessTest, ReadsAndWritesOnTwoPipesAndATimeOut) {
  HANDLE in1 = open_usb(u"\\\\.\\Usbscan2\\0"), out1 = open_usb(u"\\\\.\\Usbscan2\\1");
  HANDLE in2 = open_usb(u"\\\\.\\Usbscan2\\2"), out2 = open_usb(u"\\\\.\\Usbscan2\\3");
  for (HANDLE h : {in1, out1, in2, out2}) {
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    set_usb_timeouts(h, 1);
  }
  DWORD err = 0;
  std::string big(100000, 'q');
  // The letters depend on the position, so a chunk of 65536 bytes that is lost or swapped changes
  // the text (65536 % 26 is 16, not 0).
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(usb_write(out1, big));  // echoed back as one transfer
  std::string back;
  // With 65536 bytes at most per read, 100000 bytes take two reads or more. The check for an empty
  // part keeps a read that succeeds with nothing from looping forever.
  while (back.size() < big.size()) {
    std::string part = usb_read(in1, 65536, err);
    ASSERT_EQ(err, 0u);
    ASSERT_FALSE(part.empty());
    back += part;
  }
  EXPECT_EQ(back, big);
  ASSERT_TRUE(usb_write(out2, "PING"));
  EXPECT_EQ(usb_read(in2, 64, err), "PONG");
  // Nothing more to read: the driver's time-out ends the read with 995.
  EXPECT_EQ(usb_read(in2, 64, err), "");
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(usb_read(in1, 64, err), "");
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  for (HANDLE h : {in1, out1, in2, out2}) CloseHandle(h);
}

TEST_F(UsbProcessTest, UnplugMidReadGives31) {
  HANDLE in2 = open_usb(u"\\\\.\\Usbscan2\\2"), out2 = open_usb(u"\\\\.\\Usbscan2\\3");
  set_usb_timeouts(in2, 1);
  ASSERT_TRUE(usb_write(out2, "CUT"));
  DWORD err = 0;
  // The reply would be 1000 bytes (100 times 10 digits), but the cut transfer gives the read an
  // error and none of its bytes.
  EXPECT_EQ(usb_read(in2, 1000, err), "");
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_GEN_FAILURE));
  // The fault was set on pipe 2, yet the whole device is gone, so the handle on pipe 3 fails too.
  EXPECT_FALSE(usb_write(out2, "PING"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  CloseHandle(in2);
  CloseHandle(out2);
}

TEST_F(UsbProcessTest, EventWaitCompletedByTheDevice) {
  HANDLE dev = open_usb(u"\\\\.\\Usbscan2", FILE_FLAG_OVERLAPPED);
  HANDLE out2 = open_usb(u"\\\\.\\Usbscan2\\3");
  ASSERT_NE(dev, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  // A manual-reset event stays signaled until something resets it, which the second half relies
  // on.
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BYTE buf[12] = {};
  DWORD n = 0;
  // Through GetOverlappedResult.
  ASSERT_FALSE(DeviceIoControl(dev, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, buf, sizeof buf, &n, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_TRUE(usb_write(out2, "BUTTON"));
  ASSERT_TRUE(GetOverlappedResult(dev, &ov, &n, TRUE));
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(buf[0], 0x56);
  EXPECT_EQ(buf[2], 0x02);
  // Through a wait on the event.
  buf[0] = 0;
  ASSERT_FALSE(DeviceIoControl(dev, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, buf, sizeof buf, &n, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // An event still signaled from the first completion would show here: starting a wait has to
  // reset it.
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(usb_write(out2, "BUTTON"));
  ASSERT_EQ(WaitForSingleObject(ov.hEvent, 60000), WAIT_OBJECT_0);
  // The event is signaled, so the result must be there without waiting.
  ASSERT_TRUE(GetOverlappedResult(dev, &ov, &n, FALSE));
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(buf[0], 0x56);
  CloseHandle(ov.hEvent);
  CloseHandle(out2);
  CloseHandle(dev);
}

}  // namespace
