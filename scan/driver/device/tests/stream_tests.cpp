// The byte streams, the support check and the port mutexes.
#include <win/kernel.h>
#include <winp/base.h>

#include "device_fixture.h"

namespace {

using namespace devtest;
using velkor::CNetworkStream;
using velkor::CUSBStream;

// The same error can map differently by direction: 433, 995 and 5 give 12 or 14 on a read but 9 on
// a write, while 31 and 2 give 12 both ways. This is why there are two mapping functions, and
// merging them would break three of these rows.
TEST(StatusMapping, UsbStreamErrors) {
  struct Case {
    DWORD error;
    int read, write;
  } cases[] = {{31, 12, 12}, {2, 12, 12}, {433, 12, 9}, {995, 14, 9}, {5, 14, 9}, {87, 9, 9}, {1167, 9, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(velkor::usb_read_status(c.error), c.read);
    EXPECT_EQ(velkor::usb_write_status(c.error), c.write);
  }
}

// Winsock codes share the USB statuses: a time-out (10060) gives 14, a reset or aborted connection
// (10054, 10053) gives 12, and a socket that is not connected (10057) gives 9.
TEST(StatusMapping, NetworkStreamErrors) {
  EXPECT_EQ(velkor::net_status(10060), 14);
  EXPECT_EQ(velkor::net_status(10054), 12);
  EXPECT_EQ(velkor::net_status(10053), 12);
  EXPECT_EQ(velkor::net_status(10057), 9);
}

// The prefix is required, letter case is ignored, and the number must be plain decimal without
// sign, leading zero or trailing characters. The row ending in "5\\0" holds a real backslash
// followed by the digit 0, not a terminator, so it tests trailing text.
TEST(PortNames, OnlyThePortsZeroTo126) {
  struct Case {
    const char* name;
    int port;  // -1: not a port name
  } cases[] = {{"\\\\.\\Usbscan0", 0},   {"\\\\.\\Usbscan126", 126}, {"\\\\.\\USBSCAN5", 5},
               {"\\\\.\\usbScan42", 42}, {"\\\\.\\Usbscan127", -1},  {"\\\\.\\Usbscan05", -1},
               {"\\\\.\\Usbscan", -1},   {"\\\\.\\Usbscan5 ", -1},   {"Usbscan5", -1},
               {"\\\\.\\Usbscan-1", -1}, {"\\\\.\\Usbscan5\\0", -1}, {"", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The odd start value shows that a rejected name leaves the output untouched, so a caller must
    // test the result before using the port.
    int port = -7;
    EXPECT_EQ(velkor::IsUsbPortName(c.name, &port), c.port >= 0);
    EXPECT_EQ(port, c.port >= 0 ? c.port : -7);
  }
  // A null name is simply no port name, and the output pointer may be null when just the yes or no
  // is wanted.
  EXPECT_FALSE(velkor::IsUsbPortName(nullptr, nullptr));
  EXPECT_TRUE(velkor::IsUsbPortName("\\\\.\\Usbscan3", nullptr));
}

class SupportTest : public DeviceTest {};

// Product lists are separate per family: 0x022F passes under L but fails under C and K, and with
// the three flags off no built-in row matches. The vendor must match as well, as the 0x1111 rows
// show.
TEST_F(SupportTest, BuiltInListsFollowTheFamilyFlags) {
  write_raw_ini("[LLD]\r\nvid=4660\r\n");  // 0x1234
  struct Case {
    bool c, l, k;
    uint16_t vid, pid;
    bool supported;
  } cases[] = {
      {true, false, false, kVid, 0x1E10, true},   {true, false, false, 0x1111, 0x1E10, false},
      {true, false, false, kVid, 0x022F, false},  {false, true, false, kVid, 0x022F, true},
      {false, true, false, kVid, 0x0EC2, true},   {false, true, false, 0x1111, 0x0EC2, false},
      {false, true, false, kVid, 0x0EF0, false},  {false, false, true, kVid, 0x0EF0, true},
      {false, false, true, kVid, 0xFF5D, true},   {false, false, true, kVid, 0x022F, false},
      {false, false, false, kVid, 0x022F, false}, {false, false, false, kVid, 0x1E10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.c << c.l << c.k << " " << std::hex << c.vid << " " << c.pid);
    // The flags are globals, so all three are set for each row; otherwise a row would inherit the
    // family of the one before it.
    velkor::g_bIsPlatformC = c.c;
    velkor::g_bIsPlatformL = c.l;
    velkor::g_bIsPlatformK = c.k;
    EXPECT_EQ(velkor::isSupportScanner(c.vid, c.pid), c.supported);
  }
}

// isSupportScanner is more than a query: matching certain products also sets a global flag. The
// plain product 0x022F comes first to show that an ordinary L match leaves the RGB flag off before
// 0x030B turns it on.
TEST_F(SupportTest, SideEffectsOfTheRgbAndZktRows) {
  write_raw_ini("[LLD]\r\nvid=4660\r\n");
  velkor::g_bIsPlatformL = true;
  EXPECT_TRUE(velkor::isSupportScanner(kVid, 0x022F));
  EXPECT_FALSE(velkor::g_bIsPlatformL_RGB);
  EXPECT_TRUE(velkor::isSupportScanner(kVid, 0x030B));
  EXPECT_TRUE(velkor::g_bIsPlatformL_RGB);
  velkor::g_bIsPlatformL = false;
  velkor::g_bIsPlatformK = true;
  EXPECT_FALSE(velkor::g_bZKT);
  EXPECT_TRUE(velkor::isSupportScanner(kVid, 0xFF3F));
  EXPECT_TRUE(velkor::g_bZKT);
  EXPECT_NE(debug_output().find("g_bZKT = TRUE"), std::string::npos);
}

TEST_F(SupportTest, IniListsOfTheOwnFolderAndThePushFolders) {
  std::string own = winp::u16_to_utf8(velkor::twain_folder());
  // Ini ids are decimal while the table below is in hex: 256 is 0x0100, 768 is 0x0300, 1280 is
  // 0x0500. Numbered keys are read upward from 1 and a list stops at its first missing or zero
  // entry, both for pidN within a folder and for pushN.
  write_raw_ini("[LLD]\r\nvid=4660\r\npid1(" + own + ")=256\r\npid2(" + own + ")=512\r\npid4(" + own +
                ")=1024\r\npid1(Alpha)=768\r\npid1(Beta)=0\r\npid2(Beta)=1280\r\n"
                "pid1(Gamma)=1536\r\n[PushScan]\r\npush1=Alpha\r\npush2=Beta\r\npush4=Gamma\r\n");
  struct Case {
    uint16_t vid, pid;
    bool supported;
  } cases[] = {
      {kVid, 0x0100, true},     // own folder, our vendor
      {kVid, 0x0200, true},     // the second entry
      {0x9999, 0x0100, false},  // own folder needs our vendor
      {kVid, 0x0400, false},    // behind the gap at pid3
      {0x9999, 0x0300, true},   // a push folder's list takes any vendor
      {kVid, 0x0500, false},    // Beta's list ends at its zero
      {kVid, 0x0600, false},    // Gamma lies behind the missing push3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.vid << " " << c.pid);
    EXPECT_EQ(velkor::isSupportScanner(c.vid, c.pid), c.supported);
  }
}

TEST_F(SupportTest, AnEmptyFirstPushKeyEndsTheFolderList) {
  // Alpha lists 768, which is 0x0300, so the lookup would succeed if the search went on past the
  // empty push1 to push2.
  write_raw_ini("[LLD]\r\nvid=4660\r\npid1(Alpha)=768\r\n[PushScan]\r\npush1=\r\npush2=Alpha\r\n");
  EXPECT_FALSE(velkor::isSupportScanner(kVid, 0x0300));
}

class UsbStreamTest : public DeviceTest {};

TEST_F(UsbStreamTest, PipeModeFindsThePipesAndCarriesTransfers) {
  sim::Peer& peer = make_peer();
  attach_usb(peer, 3);
  CUSBStream s;
  ASSERT_EQ(s.Open("\\\\.\\USBSCAN3"), 0);  // case is ignored
  EXPECT_STREQ(s.m_szName, "\\\\.\\USBSCAN3");
  EXPECT_NE(s.m_hRead, nullptr);
  EXPECT_NE(s.m_hWrite, nullptr);
  EXPECT_NE(s.m_hEvent, nullptr);
  // The reply is set up before the write because it is triggered by it: PING arriving on pipe1,
  // the out pipe, queues PONG on pipe0, the in pipe.
  peer.expect("pipe1", sim::bytes("PING"), {sim::bytes("PONG")}, "pipe0");
  int n = 0;
  EXPECT_EQ(s.Write("PING", 4, &n), 0);
  EXPECT_EQ(n, 4);
  char buf[16] = {};
  // Sixteen bytes are asked for and four arrive, yet the status is 0. A short USB read counts as
  // success, so the caller must go by n.
  EXPECT_EQ(s.Read(buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "PONG");
  EXPECT_TRUE(peer.expectations_met());
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(s.m_hRead, nullptr);
}

TEST_F(UsbStreamTest, OpenSearchesForTheFirstSupportedPort) {
  sim::Peer& other = make_peer();
  sim::Peer& ours = make_peer();
  sim::UsbConfig foreign;
  foreign.vendor = 0x4321;
  attach_usb(other, 1, foreign);
  attach_usb(ours, 4);
  // A name that is not a valid port name starts a search instead of failing. The cast is needed
  // because a bare nullptr has its own type and the list's element type could not be deduced.
  for (const char* name : {"\\\\.\\Usbscan127", "anything", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(name ? name : "null");
    CUSBStream s;
    ASSERT_EQ(s.Open(name), 0);
    // The name kept is that of the port found, not the one asked for. Port 1 has a foreign vendor
    // and is passed over.
    EXPECT_STREQ(s.m_szName, "\\\\.\\Usbscan4");
    s.Close();
  }
  EXPECT_NE(debug_output().find("not support printer!"), std::string::npos);
}

TEST_F(UsbStreamTest, NoUsableDevice) {
  sim::Peer& peer = make_peer();
  sim::UsbConfig no_event;
  no_event.pipes = {{512, 0x81, 0, 2}, {512, 0x02, 0, 2}};  // no interrupt pipe
  attach_usb(peer, 0, no_event);
  CUSBStream s;
  // A failed Open leaves no handles behind, even though both bulk pipes exist here.
  EXPECT_EQ(s.Open("\\\\.\\Usbscan0"), -1);
  EXPECT_EQ(s.m_hRead, nullptr);
  EXPECT_EQ(s.m_hWrite, nullptr);
  // The search fails too, since the one attached device lacks a pipe that this mode needs.
  EXPECT_EQ(s.Open(nullptr), -1);
}

TEST_F(UsbStreamTest, NModeDrainsWhatTheDeviceHadQueued) {
  sim::Peer& peer = make_peer();
  attach_usb(peer, 2);
  // Two records are queued, a 4096-byte one and a short one, and both must be gone after Open, or
  // the first real read would return old data.
  peer.queue("pipe0", sim::Bytes(4096, 'a'));
  peer.queue("pipe0", sim::bytes("stale"));
  velkor::g_bIsPlatformN = true;
  CUSBStream s;
  ASSERT_EQ(s.Open("\\\\.\\Usbscan2"), 0);
  // In N mode one handle serves as device, read and write handle, so it can be closed just once.
  EXPECT_EQ(s.m_hDevice, s.m_hRead);
  EXPECT_EQ(s.m_hDevice, s.m_hWrite);
  EXPECT_FALSE(peer.has_queued("pipe0"));
  std::vector<std::string> notes;
  for (const sim::Record& r : peer.received("control")) notes.emplace_back(r.data.begin(), r.data.end());
  // Draining runs under short time-outs, so an empty pipe ends it quickly. The long ones must be
  // the last setting made, or later reads would give up too early.
  EXPECT_NE(std::find(notes.begin(), notes.end(), "timeouts 1 1 1"), notes.end());
  EXPECT_EQ(notes.back(), "timeouts 120 120 120");
  peer.queue("pipe0", sim::bytes("fresh"));
  char buf[16];
  int n = 0;
  EXPECT_EQ(s.Read(buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "fresh");
  s.Close();
}

TEST_F(UsbStreamTest, KModeOpensTheFourEndpoints) {
  sim::Peer& peer = make_peer();
  sim::UsbConfig k;
  // In an endpoint address the bit 0x80 marks the in direction, so this is two in/out pairs. The
  // position in the list gives the pipe name used below: 0x02 is at index 3, hence pipe3.
  k.pipes = {{512, 0x81, 0, 2}, {512, 0x01, 0, 2}, {512, 0x82, 1, 2}, {512, 0x02, 1, 2}};
  attach_usb(peer, 6, k);
  velkor::g_bIsPlatformK = true;
  velkor::g_bIsPlatformN = true;  // K wins
  CUSBStream s;
  ASSERT_EQ(s.Open("\\\\.\\Usbscan6"), 0);
  EXPECT_EQ(s.m_mode, velkor::UsbMode::K);
  EXPECT_NE(s.m_hWrite, nullptr);
  EXPECT_NE(s.m_hRead, nullptr);
  EXPECT_NE(s.m_hIn2, nullptr);
  EXPECT_NE(s.m_hOut2, nullptr);
  DWORD n = 0;
  // Writing straight to the handle shows that m_hOut2 is bound to the second out endpoint and not
  // to the first.
  ASSERT_TRUE(WriteFile(s.m_hOut2, "X", 1, &n, nullptr));
  ASSERT_TRUE(peer.wait_received("pipe3", 1, 2000));
  s.Close();
  EXPECT_EQ(s.m_hOut2, nullptr);
}

TEST_F(UsbStreamTest, ReadErrorsBecomeStatuses) {
  sim::Peer& peer = make_peer();
  attach_usb(peer, 0);
  CUSBStream s;
  ASSERT_EQ(s.Open("\\\\.\\Usbscan0"), 0);
  char buf[8];
  int n = 0;
  EXPECT_EQ(s.Read(buf, sizeof buf, &n), 14);  // nothing within the read time-out: 995
  // The fault is placed ahead of the data, so the read meets the error although bytes are waiting.
  // Without it this read would return "lost" with status 0.
  peer.inject("pipe0", {sim::Fault::kReset, 0, 0, {}});
  peer.queue("pipe0", sim::bytes("lost"));
  EXPECT_EQ(s.Read(buf, sizeof buf, &n), 12);  // a transfer error: 31
  std::string out = debug_output();
  EXPECT_NE(out.find("1::ReadFile error: (995)"), std::string::npos);
  EXPECT_NE(out.find("1::ReadFile error: (31)"), std::string::npos);
  s.Close();
}

class PortMutexTest : public DeviceTest {};

TEST_F(PortMutexTest, BusyMutexNamesThePortAndKeepsOthersOff) {
  sim::Peer& peer = make_peer();
  attach_usb(peer, 7);
  CUSBStream first;
  // Sixteen characters are enough: the longest port name, with number 126, takes 4 + 7 + 3 = 14
  // plus the terminator.
  WCHAR path[16] = {};
  ASSERT_EQ(velkor::PortBusyMutex(&first, path, nullptr), 0);
  EXPECT_EQ(std::u16string(path), u"\\\\.\\Usbscan7");
  ASSERT_NE(first.m_hMutex, nullptr);
  // Opening by name succeeds only if the mutex exists. Its name is a fixed prefix plus the port
  // name without the leading device path.
  HANDLE seen = OpenMutexW(READ_CONTROL, FALSE, u"Global\\T7415_signUsbscan7");
  ASSERT_NE(seen, nullptr);
  CloseHandle(seen);
  CUSBStream second;
  // Status 3 means the port is taken, and the refused stream is left without a mutex handle.
  EXPECT_EQ(velkor::PortBusyMutex(&second, path, "\\\\.\\Usbscan7"), 3);
  EXPECT_EQ(second.m_hMutex, nullptr);
  first.Close();  // releases the lock
  EXPECT_EQ(first.m_hMutex, nullptr);
  EXPECT_EQ(velkor::PortBusyMutex(&second, path, "\\\\.\\Usbscan7"), 0);
}

// Without a name the port must be found by searching, which needs a device; with a name the mutex
// is taken unchecked. Holding it therefore says nothing about a device being there, and the Open
// at the end still fails.
TEST_F(PortMutexTest, NamedPortIsTakenWithoutADevice) {
  CUSBStream s;
  WCHAR path[16] = {};
  EXPECT_EQ(velkor::PortBusyMutex(&s, path, nullptr), 12);  // nothing attached anywhere
  EXPECT_NE(debug_output().find("unconnected!"), std::string::npos);
  ASSERT_EQ(velkor::PortBusyMutex(&s, path, "\\\\.\\Usbscan9"), 0);
  EXPECT_EQ(std::u16string(path), u"\\\\.\\Usbscan9");
  EXPECT_EQ(s.Open("\\\\.\\Usbscan9"), -1);
}

TEST_F(PortMutexTest, PortLockIsKnownByExistenceAlone) {
  CUSBStream s;
  // LockPort takes the port from m_szName, so the name is filled in by hand here in place of an
  // Open.
  std::strcpy(s.m_szName, "\\\\.\\Usbscan12");
  EXPECT_EQ(velkor::port_lock_name(s.m_szName), u"wxUsbscan12");
  ASSERT_EQ(velkor::LockPort(&s), 0);
  HANDLE seen = OpenMutexW(READ_CONTROL, FALSE, u"wxUsbscan12");
  ASSERT_NE(seen, nullptr);
  // A named mutex lives as long as any handle to it is open. Keeping this one would make the last
  // LockPort below return 3 even after UnlockPort.
  CloseHandle(seen);
  // The refusal must leave the first lock's handle in place, because the UnlockPort that follows
  // still has to release it.
  EXPECT_EQ(velkor::LockPort(&s), 3);  // its own earlier lock counts too
  EXPECT_EQ(velkor::UnlockPort(&s), 0);
  EXPECT_EQ(s.m_hMutex, nullptr);
  EXPECT_EQ(velkor::LockPort(&s), 0);
  velkor::UnlockPort(&s);
}

TEST_F(PortMutexTest, ProbeBehindCheckConnect) {
  EXPECT_FALSE(velkor::ProbeSupportedScanner());
  sim::Peer& foreign_peer = make_peer();
  sim::Peer& peer = make_peer();
  sim::UsbConfig foreign;
  // Only the product differs from the default configuration, so the probe must check more than the
  // presence of a device. The later success at port 30 shows that an unsupported port 0 and the
  // empty ports between do not end the search.
  foreign.product = 0x0001;
  attach_usb(foreign_peer, 0, foreign);
  EXPECT_FALSE(velkor::ProbeSupportedScanner());
  attach_usb(peer, 30);
  EXPECT_TRUE(velkor::ProbeSupportedScanner());
  EXPECT_NE(debug_output().find("\\\\.\\Usbscan30 find  MFP !"), std::string::npos);
}

class NetStreamTest : public DeviceTest {};

TEST_F(NetStreamTest, ConnectsToThePortOfTheFamily) {
  sim::Peer& peer = make_peer();
  // The peer echoes whatever it receives on the same channel, so the read below gets back exactly
  // what was written.
  peer.set_responder([](sim::Peer& p, const std::string& ch, const sim::Bytes& in) { p.queue(ch, in); });
  listen_tcp(peer, sim::loopback(61), 23010);
  CNetworkStream s;
  ASSERT_EQ(s.Open(sim::loopback(61).c_str()), 0);
  int n = 0;
  EXPECT_EQ(s.Write("hello", 5, &n), 0);
  EXPECT_EQ(n, 5);
  char buf[5];
  EXPECT_EQ(s.Read(buf, 5, &n), 0);
  EXPECT_EQ(std::string(buf, n), "hello");
  EXPECT_EQ(s.Close(), 0);
  // The port is chosen at Open, so the same stream object, once closed, follows the changed flag
  // on its next Open.
  velkor::g_bIsPlatformN = true;  // port 9200 now: nobody listens there
  EXPECT_EQ(s.Open(sim::loopback(61).c_str()), 9);
}

// Unlike the USB stream, a network read succeeds only when the full length has arrived. On failure
// n still tells how many bytes came in this call, so 3 of 8 bytes is status 14 with n at 3.
TEST_F(NetStreamTest, ClosedOrSilentPeerEndsInAnError) {
  sim::Peer& peer = make_peer();
  sim::TcpListener& l = listen_tcp(peer, sim::loopback(62), 23010);
  CNetworkStream s;
  ASSERT_EQ(s.Open(sim::loopback(62).c_str()), 0);
  ASSERT_TRUE(l.wait_accepted(1, 2000));
  char buf[8];
  // The start value of -1 shows that Read sets the count itself, even when no byte arrives.
  int n = -1;
  EXPECT_EQ(s.Read(buf, 8, &n), 14);  // silent: the 120-second time-out
  EXPECT_EQ(n, 0);
  peer.queue("tcp1", sim::bytes("abc"));
  ASSERT_TRUE(peer.wait_received("", 0, 0));
  EXPECT_EQ(s.Read(buf, 8, &n), 14);  // some bytes, then silence
  EXPECT_EQ(n, 3);
  peer.queue("tcp1", sim::bytes("de"));
  // The two bytes are queued before the close, so they are delivered first and counted. The result
  // is 2 and not 5, as the count starts afresh with each call.
  l.close_all();
  EXPECT_EQ(s.Read(buf, 8, &n), 12);  // closed before all came
  EXPECT_EQ(n, 2);
  s.Close();
}

}  // namespace
