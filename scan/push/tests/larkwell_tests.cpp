// The monitor as its own process in a root, its scan button events coming from simulated devices
// in the test's process.
#include <root_test.h>
#include <sim/usb.h>
#include <win/windows.h>
#include <winp/base.h>
#include <winp/ui.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;
using winp::testing::RootTest;

constexpr const char16_t* kTwain = u"C:\\Windows\\twain_32\\TESSARO\\T7415";
constexpr const char16_t* kIni = u"C:\\Windows\\T7415.ini";

// Runs the monitor as a child process and judges it from outside: by the log file it writes, by
// the command lines recorded in the runs folder, and by the events still queued at the simulated
// devices. Tests plug devices and queue events, call start(), then poll with wait_for.
class MonitorTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    speed_up_clock(30);  // a sweep every 100 ms
    ini(u"TWAIN", u"File Prefix", u"T7415");
    // The ini holds decimal numbers: 4660 is 0x1234 and 8208 is 0x2010, the defaults of plug(), so
    // a device plugged without ids is a supported one.
    ini(u"LLD", u"vid", u"4660");
    ini(u"LLD", u"pid1(T7415)", u"8208");
    ini(u"PushScan", u"Push1", u"T7415");
    twain_ = host(kTwain);
    fs::create_directories(twain_);
    fs::copy_file(LARKWELL, twain_ + "/T7415Larkwell.exe");
    fs::copy_file(PUSHSCAN, twain_ + "/T7415PushScan.exe");
    // The variable has to be set before start(), since the child takes its environment from this
    // process at creation.
    log_ = root() + "/larkwell.log";
    ::setenv("WINDEBUG_FILE", log_.c_str(), 1);
  }
  void TearDown() override {
    // The monitors are ended and waited for first, so that none still runs when the devices and
    // then the root are torn down.
    for (HANDLE p : processes_) {
      TerminateProcess(p, 1);
      WaitForSingleObject(p, 5000);
      CloseHandle(p);
    }
    devices_.clear();
    ::unsetenv("WINDEBUG_FILE");
    RootTest::TearDown();
  }
  void ini(const char16_t* section, const char16_t* key, const char16_t* value) {
    ASSERT_TRUE(WritePrivateProfileStringW(section, key, value, kIni));
  }
  // The handle stays owned by processes_, and TearDown closes it, so callers must not. A failed
  // start is only recorded with EXPECT, because ASSERT cannot be used in a function that returns a
  // value.
  HANDLE start() {
    std::u16string exe = std::u16string(kTwain) + u"\\T7415Larkwell.exe";
    // CreateProcessW may write into its command line, so it gets a copy of its own.
    std::u16string line = exe;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    processes_.push_back(pi.hProcess);
    return pi.hProcess;
  }
  // The returned reference, and one taken from peer(), stay valid when more devices are plugged:
  // the vector holds pointers, so its growth does not move the devices.
  sim::UsbDevice& plug(int port, uint16_t vendor = 0x1234, uint16_t product = 0x2010) {
    auto d = std::make_unique<Device>();
    d->config.vendor = vendor;
    d->config.product = product;
    d->dev = std::make_unique<sim::UsbDevice>(d->peer, d->config);
    EXPECT_TRUE(d->dev->attach(port, root()));
    devices_.push_back(std::move(d));
    return *devices_.back()->dev;
  }
  // This is the peer of the device plugged last, so an event must be queued before the next
  // plug(), and at least one device must exist.
  sim::Peer& peer() { return devices_.back()->peer; }
  std::string log() { return exists(log_) ? read_file(log_) : ""; }
  // The command lines the push-scan stand-in was started with.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    // Until the first run the folder does not exist. With an error code the iterator is then
    // simply at its end and the list stays empty, where the other form would throw.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(twain_ + "/runs", ec))
      if (e.path().extension() == ".txt") out.push_back(read_file(e.path().string()));
    return out;
  }
  template <class F>
  static bool wait_for(F f, int ms = 10000) {
    // The deadline is real time, not the sped-up clock. The condition is tried once more after it,
    // so a result that came during the last sleep still counts.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
  }
  // The whole log is searched, so a line written earlier in the test matches too.
  bool logged(const std::string& s, int ms = 10000) {
    return wait_for([&] { return log().find(s) != std::string::npos; }, ms);
  }
  // Used where a test must show that nothing happens, which polling cannot do.
  static void hold(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  struct Device {
    sim::Peer peer;
    sim::UsbConfig config;
    std::unique_ptr<sim::UsbDevice> dev;
    // Unplugs before any member goes. Members are then destroyed in reverse order, so the device
    // goes before the peer it was built with.
    ~Device() {
      if (dev) dev->unplug();
    }
  };
  std::string twain_, log_;
  std::vector<HANDLE> processes_;
  std::vector<std::unique_ptr<Device>> devices_;
};

const std::string kProgram = "C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415PushScan.exe";

TEST_F(MonitorTest, TheButtonEventStartsThePushScanProgramWithPortAndDigits) {
  plug(3);
  // Queued before the start, so the event is already waiting when the monitor reaches the port.
  // Bytes 01 02 and five zeros become 1200000, and port 3 gives Usbscan3.
  peer().queue("event", sim::from_hex("56 01 02 00 00 00 00 00"));
  start();
  ASSERT_TRUE(wait_for([&] { return !runs().empty(); })) << log();
  EXPECT_EQ(runs(), std::vector<std::string>{kProgram + " -PUSH_PARAM \\\\.\\Usbscan3 1200000 "});
  EXPECT_NE(log().find("get interrupt data: 56 01 02 00 00 00 00 00"), std::string::npos);
}

TEST_F(MonitorTest, OtherEventsStartNothingAndTheNextButtonStillWorks) {
  plug(3);
  // The first three differ from a good event in length (6 and 9 bytes) or in the first byte. The
  // other five hold a byte that would become a blank, a double quote, NUL, DEL or a line feed.
  for (const char* hex : {"56 01 02 00 00 00", "56 01 02 00 00 00 00 00 00", "55 01 02 00 00 00 00 00",
                          "56 F0 00 00 00 00 00 00", "56 F2 00 00 00 00 00", "56 D0 00 00 00 00 00 00",
                          "56 4F 00 00 00 00 00 00", "56 DA 00 00 00 00 00"})
    peer().queue("event", sim::from_hex(hex));
  peer().queue("event", sim::from_hex("56 09 7F 00 00 00 00"));
  start();
  ASSERT_TRUE(wait_for([&] { return !runs().empty(); })) << log();
  hold(300);
  // Only the last event started the program: its digits are the only ones seen.
  EXPECT_EQ(runs(), std::vector<std::string>{kProgram + " -PUSH_PARAM \\\\.\\Usbscan3 9\u00AF0000 "});
  EXPECT_NE(log().find("push scan command line refused"), std::string::npos);
}

TEST_F(MonitorTest, ForeignDevicesAreNotWatched) {
  // Each foreign device has one matching id and one wrong one, so vendor and product are tested
  // separately.
  plug(1, 0x1111, 0x2010);
  peer().queue("event", sim::from_hex("56 01 00 00 00 00 00 00"));
  // Kept now because peer() will mean the next device after the following plug().
  sim::Peer& foreign_vendor = peer();
  plug(2, 0x1234, 0x9999);
  peer().queue("event", sim::from_hex("56 02 00 00 00 00 00 00"));
  sim::Peer& foreign_product = peer();
  plug(5);
  peer().queue("event", sim::from_hex("56 05 00 00 00 00 00 00"));
  start();
  ASSERT_TRUE(wait_for([&] { return !runs().empty(); })) << log();
  hold(300);
  EXPECT_EQ(runs(), std::vector<std::string>{kProgram + " -PUSH_PARAM \\\\.\\Usbscan5 5000000 "});
  // The events are still queued, so these ports were not read at all, rather than read and
  // ignored.
  EXPECT_TRUE(foreign_vendor.has_queued("event"));
  EXPECT_TRUE(foreign_product.has_queued("event"));
  EXPECT_NE(log().find("vid is not support!"), std::string::npos);
  EXPECT_NE(log().find("not support this printer!"), std::string::npos);
}

TEST_F(MonitorTest, PushKeyFolderIsUsedWhenThePrefixFolderHasNoProgram) {
  fs::remove(twain_ + "/T7415PushScan.exe");
  const std::string push1 = host(u"C:\\Windows\\twain_32\\TESSARO\\Push Folder");
  fs::create_directories(push1);
  fs::copy_file(PUSHSCAN, push1 + "/T7415PushScan.exe");
  ini(u"PushScan", u"Push1", u"Push Folder");
  plug(3);
  peer().queue("event", sim::from_hex("56 01 02 00 00 00 00 00"));
  start();
  std::error_code ec;
  // runs() looks only below the prefix folder, so this test searches the folder of Push1 itself.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& e : fs::directory_iterator(push1 + "/runs", ec))
      if (e.path().extension() == ".txt") return true;
    return false;
  }))
      << log();
  std::string line;
  for (const auto& e : fs::directory_iterator(push1 + "/runs"))
    if (e.path().extension() == ".txt") line = read_file(e.path().string());
  // The path holds a blank, so it is quoted.
  EXPECT_EQ(line,
            "\"C:\\Windows\\twain_32\\TESSARO\\Push Folder\\T7415PushScan.exe\" -PUSH_PARAM \\\\.\\Usbscan3 1200000 ");
}

TEST_F(MonitorTest, ASecondStartEndsAtOnce) {
  HANDLE first = start();
  // The first monitor must have come this far before the second starts, or it would not be settled
  // which of the two ends.
  ASSERT_TRUE(logged("StartMonitor2()<-------"));
  HANDLE second = start();
  EXPECT_EQ(WaitForSingleObject(second, 10000), WAIT_OBJECT_0);
  // A timeout of zero only asks for the state: WAIT_TIMEOUT means the first monitor is still
  // running.
  EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_NE(log().find("Larkwell===>Leave"), std::string::npos);
}

TEST_F(MonitorTest, PortsPluggedDuringASuspendWaitForTheResume) {
  start();
  ASSERT_TRUE(logged("StartMonitor2()<-------"));
  // The broadcast is repeated until it reports at least one receiver.
  ASSERT_TRUE(wait_for([] { return winp::ui::broadcast_power(PBT_APMSUSPEND) >= 1; }));
  hold(300);
  plug(4);
  peer().queue("event", sim::from_hex("56 04 00 00 00 00 00 00"));
  hold(1000);  // ten sweeps' time
  EXPECT_TRUE(runs().empty());
  // The event is still at the device, so the port was left alone during the suspend and not just
  // kept from starting the program.
  EXPECT_TRUE(peer().has_queued("event"));
  EXPECT_GE(winp::ui::broadcast_power(PBT_APMRESUMEAUTOMATIC), 1);
  ASSERT_TRUE(wait_for([&] { return !runs().empty(); })) << log();
  EXPECT_EQ(runs(), std::vector<std::string>{kProgram + " -PUSH_PARAM \\\\.\\Usbscan4 4000000 "});
}

TEST_F(MonitorTest, UnpluggingEndsTheThreadAndReplugWatchesAgain) {
  sim::UsbDevice& dev = plug(3);
  start();
  ASSERT_TRUE(logged("MonitorThread(3)<-----"));
  // Waits for a connection so that the unplug hits a device the monitor is really using.
  ASSERT_TRUE(wait_for([&] { return dev.connections() >= 1; }));
  dev.unplug();
  ASSERT_TRUE(logged("MonitorThread(3)----->")) << log();
  EXPECT_TRUE(runs().empty());
  // The unplugged device stays in devices_, and peer() now means the new one on the same port.
  plug(3);
  peer().queue("event", sim::from_hex("56 03 00 00 00 00 00 00"));
  ASSERT_TRUE(wait_for([&] { return !runs().empty(); })) << log();
  EXPECT_EQ(runs(), std::vector<std::string>{kProgram + " -PUSH_PARAM \\\\.\\Usbscan3 3000000 "});
}

}  // namespace
