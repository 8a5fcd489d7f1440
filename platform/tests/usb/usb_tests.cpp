// Still-image USB ports against a simulated device in the test's own process.
#include <gtest/gtest.h>
#include <root_test.h>
#include <sim/usb.h>
#include <usb_test.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <win/kernel.h>
#include <win/usbscan.h>
#include <winp/usbwire.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

namespace {

namespace w = winp::usbwire;
using winp::testing::RootTest;
using winp::testing::open_usb;
using winp::testing::set_usb_timeouts;
using winp::testing::usb_read;
using winp::testing::usb_write;

// Turns recorded bytes into a string, so that the device's notes can be compared with literals
// such as "open 1".
std::string text(const sim::Bytes& b) { return std::string(b.begin(), b.end()); }

// Fixture with the device in the test's own process, which lets a test act on both ends. Through
// peer it queues transfers, injects faults and reads what the device received; dev puts that peer
// on a port below root(), where open_usb finds it by name. The "control" records are the device's
// notes of opens, requests and cancels, and tests use them both as evidence and to learn that a
// call has reached the device.
class UsbTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    speed_up_clock(20);  // a 1-second driver time-out passes in 50 ms
  }
  void TearDown() override {
    // Also runs for tests that never attached dev or have already unplugged it, so unplug() has to
    // accept both.
    dev.unplug();
    RootTest::TearDown();
  }
  void attach(int port = 0) {
    std::string err;
    // A fatal failure in a helper leaves the helper, not the test that called it.
    ASSERT_TRUE(dev.attach(port, root(), &err)) << err;
  }
  sim::Peer peer;
  // Built from peer, so it has to be declared after it: members are constructed in this order and
  // destroyed in reverse.
  sim::UsbDevice dev{peer};
};

TEST_F(UsbTest, NamesThatOpenAndNamesThatDoNot) {
  EXPECT_EQ(open_usb(u"\\\\.\\Usbscan0"), INVALID_HANDLE_VALUE);  // nothing attached
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  attach(5);
  // With port 5 attached, each name is wrong in its own way: another port, a leading zero, no
  // number, a trailing letter, a backslash with no pipe after it, and the same kinds of mistake in
  // the pipe number. Numbers must match in full, so "05" is not 5 and "01" is not 1.
  const char16_t* bad[] = {u"\\\\.\\Usbscan4",     u"\\\\.\\Usbscan05",    u"\\\\.\\Usbscan127",
                           u"\\\\.\\Usbscan",      u"\\\\.\\Usbscan5x",    u"\\\\.\\Usbscan5\\",
                           u"\\\\.\\Usbscan5\\01", u"\\\\.\\Usbscan5\\1x", u"\\\\.\\Usbscan5\\9"};
  for (const char16_t* name : bad) {
    SCOPED_TRACE(winp::u16_to_utf8(name));
    // Clears the code of the previous name, which would otherwise satisfy the check below.
    SetLastError(0);
    EXPECT_EQ(open_usb(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }
  // Case does not matter, and a pipe number may follow the port.
  const char16_t* good[] = {u"\\\\.\\Usbscan5", u"\\\\.\\USBSCAN5", u"\\\\.\\usbscan5\\2"};
  for (const char16_t* name : good) {
    SCOPED_TRACE(winp::u16_to_utf8(name));
    HANDLE h = open_usb(name, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
  }
  HANDLE a = CreateFileA("\\\\.\\Usbscan5\\1", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  CloseHandle(a);
  // The newest note shows that the pipe number in the name travels to the device with the open.
  EXPECT_EQ(text(peer.received("control").back().data), "open 1");
}

TEST_F(UsbTest, DescriptorAndPipeConfiguration) {
  attach();
  HANDLE h = open_usb(u"\\\\.\\Usbscan0");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DEVICE_DESCRIPTOR d{};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &d, sizeof d, &n, nullptr));
  // Four 16-bit fields.
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(d.usVendorId, 0x1234);
  EXPECT_EQ(d.usProductId, 0x5678);
  EXPECT_EQ(d.usBcdDevice, 0x0100);
  EXPECT_EQ(d.usLanguageId, 0x0409);
  USBSCAN_PIPE_CONFIGURATION pc{};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_PIPE_CONFIGURATION, nullptr, 0, &pc, sizeof pc, &n, nullptr));
  // 68 is a 4-byte count and eight entries of 8 bytes. The record has its full size even though
  // this device has three pipes.
  EXPECT_EQ(n, 68u);
  ASSERT_EQ(pc.NumberOfPipes, 3u);
  EXPECT_EQ(pc.PipeInfo[0].EndpointAddress, 0x81);
  EXPECT_EQ(pc.PipeInfo[0].PipeType, USBSCAN_PIPE_BULK);
  EXPECT_EQ(pc.PipeInfo[1].EndpointAddress, 0x02);
  EXPECT_EQ(pc.PipeInfo[2].PipeType, USBSCAN_PIPE_INTERRUPT);
  EXPECT_EQ(pc.PipeInfo[2].MaximumPacketSize, 8);
  // A buffer too small for the record, and a code the driver does not know.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &d, 7, &n, nullptr));
  // Seven bytes is one short of the record, so the call fails instead of cutting the record off.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_FALSE(DeviceIoControl(h, 0x80002030, nullptr, 0, &d, sizeof d, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  ULONG all = ALL_PIPE;
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_RESET_PIPE, &all, sizeof all, nullptr, 0, &n, nullptr));
  set_usb_timeouts(h, 7);
  std::vector<std::string> notes;
  for (const sim::Record& r : peer.received("control")) notes.push_back(text(r.data));
  // The notes tell which calls reached the device. An open without a pipe number is noted as 255,
  // and the two refused calls above left nothing: there is one "descriptor" note, although the
  // descriptor was asked for twice.
  EXPECT_EQ(notes,
            (std::vector<std::string>{"open 255", "descriptor", "pipes", "reset 3", "timeouts 7 7 7"}));
  CloseHandle(h);
}

TEST_F(UsbTest, PipesCarryTransfersBothWays) {
  attach();
  // A command on the OUT pipe is answered on the IN pipe, in two transfers.
  peer.expect("pipe1", sim::bytes("HELLO"), {sim::bytes("ABCDE"), sim::bytes("FG")}, "pipe0");
  HANDLE out = open_usb(u"\\\\.\\Usbscan0\\1");
  HANDLE in = open_usb(u"\\\\.\\Usbscan0\\0");
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  DWORD n = 0, err = 0;
  ASSERT_TRUE(usb_write(out, "HELLO", &n));
  EXPECT_EQ(n, 5u);
  // A read returns at most the rest of one transfer.
  EXPECT_EQ(usb_read(in, 3, err), "ABC");
  // The rest of "ABCDE" comes alone. The buffer has room for "FG" as well, but two transfers are
  // not joined in one read.
  EXPECT_EQ(usb_read(in, 100, err), "DE");
  EXPECT_EQ(usb_read(in, 100, err), "FG");
  EXPECT_EQ(err, 0u);
  EXPECT_TRUE(peer.expectations_met());
  // The device handle reads the first bulk IN pipe and writes the first bulk OUT pipe.
  HANDLE devh = open_usb(u"\\\\.\\Usbscan0");
  ASSERT_TRUE(usb_write(devh, "X"));
  // "HELLO" was the first record on this pipe and "X" is the second.
  ASSERT_TRUE(peer.wait_received("pipe1", 2, 2000));
  // The next read is meant to find nothing, and this makes it end after 50 ms of real time.
  set_usb_timeouts(devh, 1);
  EXPECT_EQ(usb_read(devh, 10, err), "");  // asks for the pipe's data from now on
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // Queued after the read above on purpose: the handle in is still open on the same pipe, and
  // without that read it would be the newest reader.
  peer.queue("pipe0", sim::bytes("to-device-handle"));
  EXPECT_EQ(usb_read(devh, 100, err), "to-device-handle");  // the newest reader gets it
  CloseHandle(devh);
  CloseHandle(in);
  CloseHandle(out);
}

TEST_F(UsbTest, ReadTimesOutOnTheLayersClock) {
  attach();
  HANDLE in = open_usb(u"\\\\.\\Usbscan0\\0");
  set_usb_timeouts(in, 1);
  DWORD err = 0;
  EXPECT_EQ(usb_read(in, 64, err), "");
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // A transfer held back for less than the time-out still arrives.
  peer.inject("pipe0", {sim::Fault::kStall, 0, 20, {}});
  // The fault is set before the transfer is queued, so it is in place when the transfer goes out.
  peer.queue("pipe0", sim::bytes("late"));
  EXPECT_EQ(usb_read(in, 64, err), "late");
  EXPECT_EQ(err, 0u);
  CloseHandle(in);
}

TEST_F(UsbTest, TransferFaults) {
  attach();
  HANDLE in = open_usb(u"\\\\.\\Usbscan0\\0");
  HANDLE out = open_usb(u"\\\\.\\Usbscan0\\1");
  set_usb_timeouts(in, 1);
  set_usb_timeouts(out, 1);
  DWORD err = 0, n = 0;
  // A failed transfer fails one read; the next transfer reads normally.
  peer.inject("pipe0", {sim::Fault::kReset, 0, 0, {}});
  peer.queue("pipe0", sim::bytes("lost"));
  peer.queue("pipe0", sim::bytes("next"));
  EXPECT_EQ(usb_read(in, 64, err), "");
  // The bytes of the failed transfer are dropped with it: "lost" does not turn up in a later read.
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(usb_read(in, 64, err), "next");
  // A transfer sent in pieces comes as several short reads.
  peer.inject("pipe0", {sim::Fault::kShort, 2, 0, {}});
  peer.queue("pipe0", sim::bytes("abcde"));
  // Pieces of 2 split the five bytes into 2, 2 and 1. Each piece ends a read, although the buffer
  // holds 64.
  EXPECT_EQ(usb_read(in, 64, err), "ab");
  EXPECT_EQ(usb_read(in, 64, err), "cd");
  EXPECT_EQ(usb_read(in, 64, err), "e");
  // Writes: a device that takes part of it, and one that never answers.
  peer.inject("pipe1", {sim::Fault::kShort, 3, 0, {}});
  EXPECT_TRUE(usb_write(out, "123456", &n));
  // A write that is taken in part still succeeds, so a caller has to look at the count as well as
  // the result.
  EXPECT_EQ(n, 3u);
  peer.inject("pipe1", {sim::Fault::kTimeout, 0, 0, {}});
  EXPECT_FALSE(usb_write(out, "x", &n));
  // A device that stays silent gives the time-out's error, unlike the reset below, which gives a
  // device failure.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  peer.inject("pipe1", {sim::Fault::kReset, 0, 0, {}});
  EXPECT_FALSE(usb_write(out, "y", &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  // The handle still works afterwards.
  EXPECT_TRUE(usb_write(out, "ok", &n));
  // The count and the device's last record both belong to this write, so the unanswered one before
  // it has not put requests and replies out of step.
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(text(peer.received("pipe1").back().data), "ok");
  CloseHandle(in);
  CloseHandle(out);
}

TEST_F(UsbTest, UnplugMidReadGives31ThenThePortIsEmpty) {
  attach();
  HANDLE in = open_usb(u"\\\\.\\Usbscan0\\0");
  set_usb_timeouts(in, 1);
  DWORD err = 0;
  peer.inject("pipe0", {sim::Fault::kDisconnect, 10, 0, {}});
  peer.queue("pipe0", sim::Bytes(1000, 'z'));
  // The transfer is cut before its 1000 bytes are through, and the read reports the failure
  // instead of a partial result.
  EXPECT_EQ(usb_read(in, 1000, err), "");
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(usb_read(in, 10, err), "");  // the handle stays dead
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_FALSE(usb_write(in, "x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  CloseHandle(in);
  // The device side goes away on its own time, so this polls for up to a second (200 times 5 ms)
  // before checking that the port is gone.
  for (int i = 0; i < 200 && dev.attached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(open_usb(u"\\\\.\\Usbscan0"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(UsbTest, TransfersSentBeforeAnUnplugAreStillRead) {
  attach();
  HANDLE devh = open_usb(u"\\\\.\\Usbscan0");
  set_usb_timeouts(devh, 1);
  DWORD err = 0;
  // The result does not matter: with nothing queued the read runs into its time-out.
  usb_read(devh, 1, err);  // asks for the pipe's data
  peer.queue("pipe0", sim::bytes("last"));
  peer.queue("pipe0", sim::bytes("words"));
  dev.unplug_soon();
  // Waits up to 2 seconds (400 times 5 ms) for the device to be gone, so that the calls below meet
  // a closed connection with two transfers still unread.
  for (int i = 0; i < 400 && dev.attached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The control request meets the transfers first and keeps them for the reads.
  DEVICE_DESCRIPTOR d{};
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(devh, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &d, sizeof d, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  // Order and transfer borders survive: two reads, each with room for both, get one transfer each.
  EXPECT_EQ(usb_read(devh, 64, err), "last");
  EXPECT_EQ(usb_read(devh, 64, err), "words");
  // The loss of the device is reported to reads after the kept transfers are used up.
  EXPECT_EQ(usb_read(devh, 64, err), "");
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_GEN_FAILURE));
  CloseHandle(devh);
}

TEST_F(UsbTest, UnplugWhileAReadWaits) {
  attach();
  HANDLE in = open_usb(u"\\\\.\\Usbscan0\\0");  // the default 120 s time-out
  DWORD err = 0;
  // The unplug waits until the device has noted the read request, so it hits a read in progress
  // and not one about to start.
  std::thread t([&] {
    ASSERT_TRUE(peer.wait_received("control", 2, 2000));  // "open 0", "read 0"
    dev.unplug();
  });
  EXPECT_EQ(usb_read(in, 10, err), "");
  // The time-out would have given ERROR_OPERATION_ABORTED, so this code shows that the unplug
  // ended the read.
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_GEN_FAILURE));
  t.join();
  CloseHandle(in);
}

TEST_F(UsbTest, CancellingTheDataPipeEndsAWaitingReadOnly) {
  attach();
  HANDLE in = open_usb(u"\\\\.\\Usbscan0\\0");  // the default 120 s time-out
  DWORD err = 0;
  std::thread t([&] {
    ASSERT_TRUE(peer.wait_received("control", 2, 2000));  // "open 0", "read 0"
    // The device's note says that the request has arrived, not that the reader is already waiting.
    // The pause gives it time to get there, because a cancel that finds no waiting read is not
    // kept.
    Sleep(50);
    ULONG pipe = READ_DATA_PIPE;
    DWORD n = 0;
    // Sent on the same handle from another thread while the read blocks, so the call must not have
    // to wait for that read to finish.
    EXPECT_TRUE(DeviceIoControl(in, IOCTL_CANCEL_IO, &pipe, sizeof pipe, nullptr, 0, &n, nullptr));
  });
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(usb_read(in, 10, err), "");
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // A time-out and a cancel give the same error, so the elapsed time has to tell them apart; the
  // limit is half of the 120 seconds.
  EXPECT_LT(GetTickCount64() - start, 60000u) << "ended by the cancel, not the time-out";
  t.join();
  // The cancel is not kept for later reads: the next one waits for the device and gets its bytes.
  peer.queue("pipe0", sim::bytes("after"));
  EXPECT_EQ(usb_read(in, 64, err), "after");
  EXPECT_EQ(err, 0u);
  // One past the highest pipe value the call accepts.
  ULONG bad = ALL_PIPE + 1;
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(in, IOCTL_CANCEL_IO, &bad, sizeof bad, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(in);
}

// ---- device events ----

class UsbEventTest : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    attach(3);
    h = open_usb(u"\\\\.\\Usbscan3", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Manual reset, so a test can wait on the event and then still find it signaled in
    // GetOverlappedResult.
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  void TearDown() override {
    // A test may end with its wait still pending. Closing the handle ends that wait, so it comes
    // before the event that the wait would signal is closed.
    CloseHandle(h);
    CloseHandle(ov.hEvent);
    UsbTest::TearDown();
  }
  // Starts an event wait that stays pending after the call. The device's answer is later written
  // to buf and reported through ov, so both are members and outlive this function. Tests start one
  // wait at a time, since a second one would share the same buffer and OVERLAPPED.
  void start_wait() {
    DWORD n = 0;
    ASSERT_FALSE(DeviceIoControl(h, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, buf, sizeof buf, &n, &ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  HANDLE h = INVALID_HANDLE_VALUE;
  OVERLAPPED ov{};
  // Larger than the events the tests send (2 to 8 bytes), so the returned count shows the event's
  // real length.
  BYTE buf[12] = {};
};

TEST_F(UsbEventTest, CompletedByTheDeviceThroughGetOverlappedResult) {
  start_wait();
  DWORD n = 0;
  // Asking without waiting reports that the request is incomplete and leaves it pending, so the
  // same ov can be asked again below.
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  peer.queue("event", sim::from_hex("56 01 02 00 00 00 00 00"));
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(sim::Bytes(buf, buf + n), sim::from_hex("5601020000000000"));
}

TEST_F(UsbEventTest, CompletedByTheDeviceThroughAWaitOnTheEvent) {
  start_wait();
  // A pending wait must leave the event unsignaled; the zero time-out looks at it without
  // blocking.
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  peer.queue("event", sim::from_hex("56 09 00 00 00 00 00"));
  ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
  DWORD n = 0;
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, FALSE));
  // Seven bytes were queued, so the count follows the event and is not a fixed record size.
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(buf[0], 0x56);
  EXPECT_EQ(buf[1], 0x09);
}

TEST_F(UsbEventTest, CancelEndsTheWaitWith995) {
  start_wait();
  ULONG pipe = EVENT_PIPE;
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_CANCEL_IO, &pipe, sizeof pipe, nullptr, 0, &n, nullptr));
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  // The same code as a read that is cancelled or times out; an unplug gives ERROR_GEN_FAILURE
  // instead.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // The open is the first note and the cancel the second. It travels to the device apart from the
  // local result, so the test waits for it.
  ASSERT_TRUE(peer.wait_received("control", 2, 2000));
  EXPECT_EQ(text(peer.received("control").back().data), "cancel 0");
  // An event that comes later answers the next wait, not the cancelled one.
  start_wait();
  peer.queue("event", sim::from_hex("5602"));
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  // Two bytes, the length of the event queued after the cancel.
  EXPECT_EQ(n, 2u);
}

TEST_F(UsbEventTest, UnplugEndsTheWaitWith31) {
  start_wait();
  dev.unplug();
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
}

TEST_F(UsbEventTest, DataReadsOnTheSameHandleWhileTheWaitIsPending) {
  start_wait();
  // Two seconds are 100 ms of real time, well above the 10 ms the feeder holds each transfer back.
  set_usb_timeouts(h, 2);
  DWORD err = 0;
  for (int i = 0; i < 3; ++i) {
    std::string want = "transfer" + std::to_string(i);
    // The delay lets the read start first, so that a read and the event wait are open on one
    // handle together. The thread uses want by reference and is joined before the loop pass ends.
    std::thread feeder([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      peer.queue("pipe0", sim::bytes(want));
    });
    EXPECT_EQ(usb_read(h, 64, err), want);
    EXPECT_EQ(err, 0u);
    feeder.join();
  }
  // Three data transfers have passed and the wait is still pending: data must neither complete it
  // nor land in its buffer.
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  peer.queue("event", sim::from_hex("5603"));
  DWORD n = 0;
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(buf[1], 0x03);
}

TEST_F(UsbEventTest, ClosingTheHandleEndsTheWait) {
  start_wait();
  CloseHandle(h);
  // Without this TearDown would close the old handle a second time.
  h = open_usb(u"\\\\.\\Usbscan3");  // for TearDown
  DWORD n = 0;
  // The handle passed here is not the one that started the wait. The result comes from ov, which
  // the close has completed.
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

// ---- frames a broken device sends ----

sim::Bytes header(uint8_t type, uint32_t tag, uint32_t length, uint16_t magic = w::kMagic) {
  w::Header h;
  h.magic = magic;
  h.type = type;
  h.tag = tag;
  h.length = length;
  // Only the header is built, whatever length claims. A test appends the payload itself or leaves
  // it out on purpose, and writes the status at byte 12 afterwards if it needs one.
  sim::Bytes b(w::kHeaderSize);
  w::encode(h, b.data());
  return b;
}

TEST_F(UsbEventTest, AnErrorTheDeviceReportsKeepsItsNumber) {
  start_wait();  // request 2, after the open
  sim::Bytes reply = header(w::kEvent | w::kReply, 2, 0);
  // A reply carries its status at byte 12. The number must come out of GetOverlappedResult
  // unchanged and not be folded into ERROR_GEN_FAILURE.
  w::put32(reply.data() + 12, ERROR_SEM_TIMEOUT);
  dev.send_raw(reply);
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
}

TEST_F(UsbTest, BadFramesFailTheCallWithoutHanging) {
  struct Case {
    const char* name;
    sim::Bytes raw;  // sent before the descriptor request
    bool short_descriptor;
  };
  // The open is request 1, so the descriptor request is 2. The wrong-type case therefore answers
  // the right number with the wrong kind of reply, while 999 matches no request at all. The length
  // case is one past the limit and sends no payload, so it has to be refused from the header.
  const Case cases[] = {
      {"bad magic", header(w::kData, 0, 4, 0x1234), false},
      {"unknown frame type", header(0x33, 0, 0), false},
      {"length above the limit", header(w::kData, 0, w::kMaxPayload + 1), false},
      {"reply to a request never sent", header(w::kDescriptor | w::kReply, 999, 0), false},
      {"reply of the wrong type", header(w::kPipes | w::kReply, 2, 0), false},
      {"descriptor of the wrong length", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case, because a bad frame spoils its connection. Both objects go at
    // the end of the pass, which frees port 9 for the next one.
    sim::Peer p;
    sim::UsbDevice d(p);
    ASSERT_TRUE(d.attach(9, root()));
    // Five bytes where the descriptor has eight.
    if (c.short_descriptor) d.override_reply(w::kDescriptor, sim::from_hex("0102030405"));
    HANDLE h = open_usb(u"\\\\.\\Usbscan9");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    if (!c.raw.empty()) {
      d.send_raw(c.raw);
      // The note shows that the device has handled the open; the short sleep then gives the raw
      // frame time to arrive ahead of the request.
      ASSERT_TRUE(p.wait_received("control", 1, 2000));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    DEVICE_DESCRIPTOR desc{};
    DWORD n = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(
        DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &desc, sizeof desc, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    // Measured in real time. The requests' 5 seconds are 250 ms at this clock speed, so 2 seconds
    // leave room for a slow machine and still show a call that overruns.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    CloseHandle(h);
  }
}

// A pipe configuration the driver would index or read past its range is a
// device failure, not a record handed on.
TEST_F(UsbTest, PipeConfigurationOutOfRangeIsADeviceFailure) {
  struct Case {
    const char* name;
    uint32_t count;
    int entry;  // the entry whose type is `type`
    uint32_t type;
    bool ok;
  };
  // Eight is all the record has room for, so nine would lead past its end. The last case has two
  // pipes and a bad type in entry 7: the types of unused entries are checked as well.
  const Case cases[] = {
      {"three bulk pipes", 3, 0, USBSCAN_PIPE_BULK, true},
      {"eight pipes", 8, 7, USBSCAN_PIPE_INTERRUPT, true},
      {"nine pipes", 9, 0, USBSCAN_PIPE_BULK, false},
      {"type 4", 3, 1, 4, false},
      {"a huge type in an unused entry", 2, 7, 0x17878, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Peer p;
    sim::UsbDevice d(p);
    ASSERT_TRUE(d.attach(9, root()));
    sim::Bytes rec(w::kPipesSize, 0);
    w::put32(rec.data(), c.count);
    // An entry starts at 4 + 8 * index and has its type 4 bytes in. For entry 7 that is 4 + 56 + 4
    // = 64, the last four bytes of the 68. The other entries keep type 0, so the patched one
    // decides the case.
    w::put32(rec.data() + 4 + 8 * c.entry + 4, c.type);
    d.override_reply(w::kPipes, rec);
    HANDLE h = open_usb(u"\\\\.\\Usbscan9");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    USBSCAN_PIPE_CONFIGURATION pc{};
    DWORD n = 0;
    // The BOOL is made a real bool first, since any nonzero value means success.
    EXPECT_EQ(DeviceIoControl(h, IOCTL_GET_PIPE_CONFIGURATION, nullptr, 0, &pc, sizeof pc, &n, nullptr) != FALSE,
              c.ok);
    if (c.ok)
      EXPECT_EQ(pc.NumberOfPipes, c.count);
    else
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    CloseHandle(h);
  }
}

// IN data nobody reads is kept while a request waits for its reply, but only
// so much: a device that floods past the bound fails the request, and what was
// kept is still read.
TEST_F(UsbTest, AFloodOfUnreadDataIsADeviceFailure) {
  struct Case {
    const char* name;
    size_t frames, size;
  };
  // The first case has a great many transfers but 65537 payload bytes in all; the second has five,
  // each as large as a frame may be. The bound therefore has to cover the number of kept transfers
  // as well as their bytes.
  const Case cases[] = {{"many small transfers", 65537, 1}, {"large transfers", 5, w::kMaxPayload}};
  speed_up_clock(1);  // the requests' 5 seconds in real time: moving the flood takes a while
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Peer p;
    sim::UsbDevice d(p);
    ASSERT_TRUE(d.attach(9, root()));
    HANDLE h = open_usb(u"\\\\.\\Usbscan9");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    sim::Bytes raw;
    raw.reserve(c.frames * (w::kHeaderSize + c.size));
    for (size_t i = 0; i < c.frames; ++i) {
      // Each frame is filled with one letter, starting with 'a', so the read at the end can tell
      // the oldest transfer from a later one.
      sim::Bytes f = header(w::kData, 0, static_cast<uint32_t>(c.size));
      raw.insert(raw.end(), f.begin(), f.end());
      raw.resize(raw.size() + c.size, static_cast<uint8_t>('a' + i % 26));
    }
    // Sent as one block, so the device puts no other frame between these.
    d.send_raw(std::move(raw));
    // The first request may reach the device before the flood does; the
    // second is answered after it.
    DEVICE_DESCRIPTOR desc{};
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &desc, sizeof desc, &n, nullptr);
    if (ok) ok = DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &desc, sizeof desc, &n, nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    DWORD err = 0;
    // The request has failed, but what was kept can still be read from the front: the whole first
    // transfer and nothing of the second.
    std::string first = usb_read(h, static_cast<DWORD>(c.size), err);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(first, std::string(c.size, 'a'));
    CloseHandle(h);
  }
}

TEST_F(UsbTest, RandomFramesFromADeviceNeverHangOrCrash) {
  const uint8_t types[] = {w::kData,
                           w::kDescriptor | w::kReply,
                           w::kPipes | w::kReply,
                           w::kWrite | w::kReply,
                           w::kEvent | w::kReply,
                           0x00,
                           0x7F,
                           0xFF};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    // Names the seed in a failure, so that its run can be repeated.
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    sim::Peer p;
    sim::UsbDevice d(p);
    ASSERT_TRUE(d.attach(8, root()));
    HANDLE h = open_usb(u"\\\\.\\Usbscan8");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    set_usb_timeouts(h, 1);
    sim::Bytes raw;
    for (int i = 0; i < 6; ++i) {
      // Mostly plausible frames get further than pure noise. Tags of 0 to 5 lie near the numbers
      // of real requests, two lengths in three are below 40 and the rest are any 32-bit value, and
      // four frames in five have the right magic.
      sim::Bytes f = header(types[rng() % 8], rng() % 6, rng() % 3 ? rng() % 40 : rng(),
                            rng() % 5 ? w::kMagic : static_cast<uint16_t>(rng()));
      w::put32(f.data() + 12, rng() % 4 ? 0 : rng());  // status
      // Up to 47 bytes, chosen apart from the length in the header, so a reader that trusts the
      // length may take the next header for payload or the payload for a header.
      size_t body = rng() % 48;
      for (size_t k = 0; k < body; ++k) f.push_back(static_cast<uint8_t>(rng()));
      raw.insert(raw.end(), f.begin(), f.end());
    }
    d.send_raw(raw);
    // Whatever came, each call ends within its time-out with a result or an error.
    for (int call = 0; call < 4; ++call) {
      auto t0 = std::chrono::steady_clock::now();
      DEVICE_DESCRIPTOR desc{};
      char buf[64];
      DWORD n = 0;
      // Calls 0 and 2 ask for the descriptor, calls 1 and 3 read data, so both paths meet what the
      // other has left behind.
      BOOL ok = call % 2 ? ReadFile(h, buf, sizeof buf, &n, nullptr)
                         : DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &desc, sizeof desc, &n,
                                           nullptr);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
      if (ok) {
        // Random frames may happen to form a good answer, so success is allowed, but the count
        // must stay within the caller's buffer.
        EXPECT_LE(n, call % 2 ? sizeof buf : sizeof desc);
      } else {
        EXPECT_NE(GetLastError(), 0u);
      }
    }
    CloseHandle(h);
  }
}

TEST_F(UsbTest, DeviceThatClosesOrNeverAnswers) {
  // A device that accepts the connection and closes it at once.
  sim::Peer p;
  sim::UsbDevice d(p);
  ASSERT_TRUE(d.attach(4, root()));
  HANDLE h = open_usb(u"\\\\.\\Usbscan4");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The open has already succeeded, so the loss is first met by the request below.
  d.unplug();
  DEVICE_DESCRIPTOR desc{};
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &desc, sizeof desc, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  CloseHandle(h);
  // A socket nobody serves: the open gives up on the layer's clock.
  std::string path = root() + "/devices/Usbscan6";
  // A port is a Unix stream socket below the root's devices directory, so a listening socket made
  // by hand can stand in for a device.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The kernel completes connections from the backlog without an accept, so connecting succeeds
  // and the open is left waiting for an answer.
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(open_usb(u"\\\\.\\Usbscan6"), INVALID_HANDLE_VALUE);
  // The port exists but its device is silent, so the error differs from ERROR_FILE_NOT_FOUND for
  // an empty port.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  ::close(fd);
}

TEST_F(UsbTest, DeepRootStillReachesTheDevice) {
  // Socket paths are limited to 107 bytes; the port must work below any root.
  std::string deep = root() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  // The two levels add 122 characters (2 times 60 and two slashes), more than the limit by
  // themselves. The upper directory is made here, ahead of the root inside it.
  ASSERT_EQ(::mkdir((root() + "/" + std::string(60, 'd')).c_str(), 0755), 0);
  ASSERT_EQ(winp::make_root(deep), 0u);
  ::setenv("WINROOT", deep.c_str(), 1);
  // WINROOT changes in the middle of the test, so the layer has to drop the root it was using.
  winp::root_reset();
  sim::Peer p;
  sim::UsbDevice d(p);
  std::string err;
  // Attached below the deep root, not root(): device and layer must agree on where the port is.
  ASSERT_TRUE(d.attach(1, deep, &err)) << err;
  HANDLE h = open_usb(u"\\\\.\\Usbscan1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DEVICE_DESCRIPTOR desc{};
  DWORD n = 0;
  // A full request and reply, not just an open, has to work over the long path.
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &desc, sizeof desc, &n, nullptr));
  CloseHandle(h);
}

}  // namespace

namespace {

// Built on RootTest directly: the test begins with a plain file and attaches its own device later,
// and the clock is not sped up here.
class OverlappedResultTest : public winp::testing::RootTest {};

TEST_F(OverlappedResultTest, ReportsWhatTheStreamLeftInTheOverlapped) {
  write_file(host(u"C:\\data.bin"), "abcdef");
  HANDLE f = CreateFileW(u"C:\\data.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  ov.Offset = 2;
  char buf[16];
  DWORD n = 0;
  // The return value is left alone, since an overlapped read may finish at once or stay pending;
  // GetOverlappedResult with waiting covers both.
  ReadFile(f, buf, sizeof buf, nullptr, &ov);
  ASSERT_TRUE(GetOverlappedResult(f, &ov, &n, TRUE));
  // Six bytes read from offset 2 leave "cdef", four bytes, although the buffer holds 16.
  EXPECT_EQ(n, 4u);
  ov.Offset = 100;  // past the end
  ReadFile(f, buf, sizeof buf, nullptr, &ov);
  EXPECT_FALSE(GetOverlappedResult(f, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  // Without an OVERLAPPED there is no request to report on, so this is a parameter error.
  EXPECT_FALSE(GetOverlappedResult(f, nullptr, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(f);
  // A USB transfer read with an OVERLAPPED: its count, then a failed transfer.
  sim::Peer peer;
  sim::UsbDevice dev(peer);
  ASSERT_TRUE(dev.attach(0, root()));
  HANDLE in = CreateFileW(u"\\\\.\\Usbscan0\\0", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  peer.queue("pipe0", sim::bytes("xyz"));
  OVERLAPPED uov{};
  uov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A transfer read completes inside the call even with an OVERLAPPED, so it returns TRUE and not
  // ERROR_IO_PENDING, and the event is signaled by the next line.
  ASSERT_TRUE(ReadFile(in, buf, sizeof buf, nullptr, &uov));
  ASSERT_EQ(WaitForSingleObject(uov.hEvent, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(in, &uov, &n, FALSE));
  EXPECT_EQ(n, 3u);
  peer.inject("pipe0", {sim::Fault::kReset, 0, 0, {}});
  peer.queue("pipe0", sim::bytes("lost"));
  EXPECT_FALSE(ReadFile(in, buf, sizeof buf, nullptr, &uov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  // The failed read has replaced the earlier count of 3 in uov, so asking again gives the same
  // error as the read itself.
  EXPECT_FALSE(GetOverlappedResult(in, &uov, &n, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  CloseHandle(uov.hEvent);
  CloseHandle(in);
}

}  // namespace
