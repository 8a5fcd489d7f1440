// The network search in a private network namespace: one virtual link, the
// simulated device at its far end in the peer namespace. Nothing leaves the
// namespaces this program made.
#include "discovery.h"

#include <netns.h>
#include <sim/discovery.h>
#include <velkor/base/values.h>
#include <velkor/scanner.h>
#include <win/kernel/core.h>
#include <win/kernel/module.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sim::discovery::Device;
using sim::discovery::Hostile;
using sim::discovery::Responder;
using velkor::FoundScanner;

// Entered before main, while the process has one thread.
winp::testing::NetnsSetup g_netns(std::vector<winp::testing::VethLink>{{"10.9.0.1/24", "10.9.0.2/24"}});

// Chooses which services a simulated device starts. Tests fill it by position (slp, dns, slp6), so
// Listen{true, true, false} answers SLP and DNS over IPv4 and stays out of the IPv6 group; the
// default is SLP over IPv4 alone.
struct Listen {
  bool slp = true;
  bool dns = false;
  bool slp6 = false;
};

// Holds the simulated devices of one test and runs the search on a fast clock, so the search's
// full waiting times pass in a fraction of a second.
class DiscoveryNetns : public winp::testing::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before the rest of the setup goes on.
    if (HasFatalFailure()) return;
    // The flag is a global that outlives a test. It is reset here and again in TearDown, so a test
    // that turns on the L family cannot change the next one.
    velkor::g_bIsPlatformL = false;
    // 8 s per local address and as much for the IPv6 group, in 160 ms.
    speed_up_clock(100);
  }
  void TearDown() override {
    // The responders go before the base class takes down its own state; left to the member's
    // destructor, they would go after it.
    devices_.clear();
    velkor::g_bIsPlatformL = false;
    NetnsTest::TearDown();
  }

  // A device at the far end of the link.
  Responder* device(Device d, Listen l = Listen()) {
    auto r = std::make_unique<Responder>(d);
    bool ok = false;
    std::string err;
    // A socket belongs to the network namespace of the thread that opens it, so the services have
    // to be started from a thread in the peer namespace.
    std::thread t = winp::testing::peer_thread([&] {
      // A socket on [::] would also take the IPv4 broadcasts: the device's IPv6
      // service is IPv6 only.
      if (l.slp6 && !ipv6_only(&err)) return;
      // Each line reads "not asked for, or started", and && stops at the first service that fails,
      // leaving its reason in err.
      ok = (!l.slp || r->start_slp("0.0.0.0", sim::discovery::kSlpPort, &err)) &&
           (!l.dns || r->start_dns("0.0.0.0", sim::discovery::kDnsPort, &err)) &&
           (!l.slp6 || join6(*r, &err));
    });
    // The thread writes ok and err by reference, so it must have ended before they are read.
    t.join();
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A failed start marks the test as failed but still returns the device.
    EXPECT_TRUE(ok) << "device: " << err;
    // The vector owns the device. The returned pointer stays valid when later devices make the
    // vector grow, since only the unique_ptr moves, not the Responder.
    devices_.push_back(std::move(r));
    return devices_.back().get();
  }

  // The group can be joined once the new link's IPv6 routes are in place,
  // which a busy machine may take a moment (real time) to finish.
  static bool join6(Responder& r, std::string* err) {
    // 150 tries with 20 ms between them give the link about 3 seconds; after that err holds the
    // message of the last try.
    for (int tries = 0; tries < 150; ++tries) {
      if (r.start_slp6(sim::discovery::kSlpGroup6, sim::discovery::kSlpPort, err)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Sockets of the calling thread's network namespace bound to [::] take IPv6 only.
  static bool ipv6_only(std::string* err) {
    // The setting belongs to the namespace of the thread that opens the file, and a socket takes
    // it over when it is created. This must therefore run in the peer thread before any service
    // starts.
    std::FILE* f = std::fopen("/proc/sys/net/ipv6/bindv6only", "w");
    bool ok = f && std::fputs("1\n", f) >= 0;
    // The text is buffered, so a refusal by the kernel may show only when fclose flushes it.
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) *err = "cannot set net.ipv6.bindv6only in the peer namespace";
    return ok;
  }

  static Device model(const std::string& m, const std::string& address = "10.9.0.2") {
    Device d;
    d.model = m;
    d.address = address;
    return d;
  }

  static std::vector<std::u16string> addresses(const std::vector<FoundScanner>& list) {
    std::vector<std::u16string> out;
    for (const FoundScanner& r : list) out.push_back(r.address);
    return out;
  }

  std::vector<FoundScanner> search(const std::u16string& wanted) {
    // The three blank records are there to be dropped: a search that merely appended would return
    // them too and break the exact list comparisons.
    std::vector<FoundScanner> list(3);  // a search starts from an empty list
    velkor::SearchNetMFP(list, wanted);
    return list;
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The scan moves on by one character after a hit, so overlapping hits would count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::vector<std::unique_ptr<Responder>> devices_;
};

TEST_F(DiscoveryNetns, SlpDeviceIsFoundOnceWithTheWantedTextAsItsName) {
  // The device listens on all three services although one is expected to be used. A count of 0 for
  // the others then means that nothing was sent, not that nobody was listening.
  Responder* dev = device(model("T7415 MFP"), Listen{true, true, true});
  const std::u16string wanted = u"T7410 MFP,T7415 MFP,T7420";
  std::vector<FoundScanner> list = search(wanted);
  ASSERT_EQ(addresses(list), std::vector<std::u16string>{u"10.9.0.2"});
  EXPECT_EQ(std::u16string(list[0].name), wanted) << "the wanted text, not the reported model";

  // Four requests, each answered: four answers from one address leave one record.
  EXPECT_EQ(dev->received(Responder::kSlp), 4u);
  EXPECT_EQ(dev->answered(Responder::kSlp), 4u);
  for (const sim::Record& r : dev->peer(Responder::kSlp)->received("udp"))
    EXPECT_EQ(r.data, sim::Bytes(velkor::kSlpAttrRequest.begin(), velkor::kSlpAttrRequest.end()));
  EXPECT_EQ(dev->received(Responder::kDns), 0u) << "the DNS query is the L family's";
  EXPECT_EQ(dev->received(Responder::kSlp6), 0u) << "IPv4 found the device: no IPv6 search";
  std::string out = debug_output();
  // The message appears once per matching answer, before repeated addresses are dropped, hence 4
  // messages for one record.
  EXPECT_EQ(count(out, "SearchNetMFP: A device Found! atchPrintName = T7415 MFP"), 4u);
  EXPECT_NE(out.find("SearchNetMFP: the  if_count= 1"), std::string::npos) << "127.0.0.1 is skipped";
}

TEST_F(DiscoveryNetns, LFamilySendsTheDnsQueryAndNeedsTheWholeWantedText) {
  velkor::g_bIsPlatformL = true;
  Responder* dev = device(model("T7415 L Series"), Listen{true, true, false});
  struct Case {
    const char16_t* wanted;
    bool found;
  };
  // Here the wanted text must lie inside the device's text, the reverse of the SLP match, where
  // the reported model must lie inside the wanted text.
  const Case cases[] = {
      {u"T7415 L", true},            // inside the answer's text
      {u"t7415 l", false},           // with case
      {u"T7415 L Series 2", false},  // the whole wanted text must be there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wanted, c.wanted + std::char_traits<char16_t>::length(c.wanted)));
    std::vector<FoundScanner> list = search(c.wanted);
    if (c.found) {
      ASSERT_EQ(addresses(list), std::vector<std::u16string>{u"10.9.0.2"});
      EXPECT_EQ(std::u16string(list[0].name), c.wanted);
    } else {
      EXPECT_TRUE(list.empty());
    }
  }
  // Three searches with four queries each make 12. The searches that find nothing are answered as
  // well, so their empty lists come from the comparison and not from silence.
  EXPECT_EQ(dev->received(Responder::kDns), 12u);
  EXPECT_EQ(dev->answered(Responder::kDns), 12u);
  for (const sim::Record& r : dev->peer(Responder::kDns)->received("udp"))
    EXPECT_EQ(r.data, sim::Bytes(velkor::kDnsQuery.begin(), velkor::kDnsQuery.end()));
  EXPECT_EQ(dev->received(Responder::kSlp), 0u);
  // 71 is the size of the query: a 12-byte header and two questions of 29 and 30 bytes.
  EXPECT_EQ(count(debug_output(), "sendto requestCmd_L 71"), 12u);
}

TEST_F(DiscoveryNetns, ModelIsMatchedAgainstTheWantedText) {
  Responder* dev = device(model("t7415"));
  struct Case {
    const char* model;
    const char16_t* wanted;
    bool found;
  };
  const Case cases[] = {
      {"t7415", u"T7410,T7415", true},  // without case
      {"T741", u"T7410,T7415", true},   // anywhere inside the wanted text
      {"T7430", u"T7410,T7415", false},
      {"T7415", u"", false},  // nothing wanted, nothing found
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // One responder serves all cases; its description is replaced between searches, so the model
    // it was started with is never searched for.
    dev->set_device(model(c.model));
    EXPECT_EQ(search(c.wanted).size(), c.found ? 1u : 0u);
  }
}

TEST_F(DiscoveryNetns, HostileAnswersAreIgnored) {
  struct Case {
    const char* what;
    Hostile hostile;
    bool l_family;
    std::string model;
    bool found;
    std::string wanted;
  };
  // The SLP cases' wanted text holds a 300-character model, which fits the 1023-byte room
  // but not 255 characters.
  const std::string wanted8 = "T7415 " + std::string(400, 'Q');
  // Each protocol also has a well-behaved case with the same setup, which shows that the rejected
  // cases fail because of the answer and not because of the network.
  const Case cases[] = {
      {"SLP, wrong transaction id", Hostile::kWrongXid, false, "T7415", false, wanted8},
      {"SLP, model past its room", Hostile::kLongModel, false, "T7415", false, wanted8},
      {"SLP, model of 300 characters", Hostile::kNone, false, wanted8.substr(0, 300), false, wanted8},
      {"SLP, well-behaved", Hostile::kNone, false, "T7415", true, wanted8},
      {"DNS, wrong id", Hostile::kWrongXid, true, "T7415 L", false, "T7415 L"},
      {"DNS, well-behaved", Hostile::kNone, true, "T7415 L", true, "T7415 L"},
  };
  Responder* dev = device(model("T7415"), Listen{true, true, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device d = model(c.model);
    d.hostile = c.hostile;
    dev->set_device(d);
    velkor::g_bIsPlatformL = c.l_family;
    // The counters run on through all cases, so the test compares with their earlier value. A case
    // uses one of the two protocols, and the sum serves both.
    size_t before = dev->answered(Responder::kSlp) + dev->answered(Responder::kDns);
    // Remembers where this case's output begins, so that messages of earlier cases are not
    // counted.
    size_t seen = debug_output().size();
    std::vector<FoundScanner> list = search(std::u16string(c.wanted.begin(), c.wanted.end()));
    EXPECT_EQ(dev->answered(Responder::kSlp) + dev->answered(Responder::kDns), before + 4)
        << "the device answered";
    std::string out = debug_output().substr(seen);
    // Four received answers show that an empty list below means rejection, not lost packets.
    EXPECT_EQ(count(out, "nRecv = "), 4u) << "the answers arrived";
    if (c.found) {
      EXPECT_EQ(addresses(list), std::vector<std::u16string>{u"10.9.0.2"});
    } else {
      EXPECT_TRUE(list.empty());
      EXPECT_EQ(out.find("A device Found!"), std::string::npos);
    }
  }
}

TEST_F(DiscoveryNetns, Ipv6GroupIsAskedWhenIpv4FindsNothing) {
  // On IPv4 the device reports a model nobody wants; the group's answer names
  // a wanted one, with the device's address in its attributes.
  Responder* v4 = device(model("OTHER"), Listen{true, false, false});
  // This device shares the port number with the first one; they can coexist because its socket
  // takes IPv6 only.
  Responder* v6 = device(model("T7415", "10.9.0.2"), Listen{false, false, true});
  std::vector<FoundScanner> list = search(u"T7415");
  // The answer travels over IPv6, so an IPv4 address in the result must have been read from the
  // attributes and not from the sender.
  EXPECT_EQ(addresses(list), std::vector<std::u16string>{u"10.9.0.2"});
  EXPECT_EQ(v4->received(Responder::kSlp), 4u);
  ASSERT_EQ(v6->received(Responder::kSlp6), 4u);
  for (const sim::Record& r : v6->peer(Responder::kSlp6)->received("udp"))
    EXPECT_EQ(r.data, sim::Bytes(velkor::kSlpAttrRequest.begin(), velkor::kSlpAttrRequest.end()));
  std::string out = debug_output();
  EXPECT_EQ(count(out, "SearchNetByIPV6: sendto. sent bytes = 56"), 4u);
  EXPECT_NE(out.find("SearchNetByIPV6: A device Found! atchPrintName = T7415"), std::string::npos);

  // An IPv6 literal is an address too.
  v6->set_device(model("T7415", "fd00::9"));
  // The IPv4 device still reports the unwanted model, so this second search falls through to the
  // group again.
  EXPECT_EQ(addresses(search(u"T7415")), std::vector<std::u16string>{u"fd00::9"});
}

TEST_F(DiscoveryNetns, Ipv6AnswersWithoutAValidAddressAreIgnored) {
  // Nothing answers over IPv4, so each search goes on to the IPv6 group.
  Responder* v6 = device(model("T7415"), Listen{false, false, true});
  struct Case {
    const char* what;
    Hostile hostile;
    std::string address;
  };
  const Case cases[] = {
      {"not an address", Hostile::kBadAddress, "10.9.0.300"},
      {"an address and more", Hostile::kBadAddress, "10.9.0.2; reboot"},
      {"no address at all", Hostile::kNone, ""},
      {"wrong transaction id", Hostile::kWrongXid, "10.9.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device d = model("T7415", c.address);
    d.hostile = c.hostile;
    d.bad_address = c.address;
    v6->set_device(d);
    size_t before = v6->answered(Responder::kSlp6);
    EXPECT_TRUE(search(u"T7415").empty());
    // The device did answer four times, so the empty list is the search's refusal of the address
    // or the transaction id.
    EXPECT_EQ(v6->answered(Responder::kSlp6), before + 4);
  }
}

// ---- the built library, loaded by its Windows name ----

const char16_t kTwainInstall[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Velkor.dll";
// The tests write this file before they load the library, so its settings are in place from the
// start.
const char16_t kIni[] = u"C:\\Windows\\T7415.ini";

// Tests the search from outside, through the function the built library exports, with the wanted
// models taken from the INI file.
class DiscoveryHost : public DiscoveryNetns {
 protected:
  void TearDown() override {
    // The library is unloaded while the devices still exist. The handle is null when loading
    // failed.
    if (module_) FreeLibrary(module_);
    DiscoveryNetns::TearDown();
  }
  void install_and_load() {
    std::string to = host(kTwainInstall);
    ASSERT_FALSE(to.empty());
    fs::create_directories(fs::path(to).parent_path());
    // Without overwrite_existing, copy_file would throw if a copy were already there.
    fs::copy_file(VELKOR_BUILT, to, fs::copy_options::overwrite_existing);
    module_ = LoadLibraryW(kTwainInstall);
    ASSERT_NE(module_, nullptr) << GetLastError();
    // The cast fixes the signature the calls use: a count passed in and out, and a buffer of
    // 256-byte slots that may be null.
    broadcast_ = reinterpret_cast<int (*)(int*, char*)>(GetProcAddress(module_, "Velkor_BroadcastMFP"));
    ASSERT_NE(broadcast_, nullptr);
  }
  HMODULE module_ = nullptr;
  int (*broadcast_)(int*, char*) = nullptr;
};

TEST_F(DiscoveryHost, BroadcastFindsTheDeviceThenHandsOutItsAddress) {
  Responder* dev = device(model("T7415 MFP"));
  // The device's model is part of this longer text, which is enough for a match.
  write_file(host(kIni), "[LLD]\r\nSearched Devices=TESSARO T7415 MFP\r\n");
  install_and_load();

  int count = 0;
  // With a null buffer the call searches and reports how many scanners it found; the next call,
  // with a buffer, hands out the addresses from that result.
  ASSERT_EQ(broadcast_(&count, nullptr), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(dev->received(Responder::kSlp), 4u);
  // Two slots filled with 'x' make each written byte visible, including a write into the second
  // slot.
  std::vector<char> slots(2 * 256, 'x');
  count = 2;
  ASSERT_EQ(broadcast_(&count, slots.data()), 0);
  EXPECT_STREQ(slots.data(), "10.9.0.2");
  // The address takes 8 characters, so bytes 8 to 255 must be zero: the slot is cleared to its
  // end, not just terminated.
  for (size_t b = std::strlen("10.9.0.2"); b < 256; ++b) ASSERT_EQ(slots[b], 0) << b;
  EXPECT_EQ(slots[256], 'x') << "one scanner found, one slot written";
  EXPECT_EQ(dev->received(Responder::kSlp), 4u) << "the second call does not search";
  EXPECT_NE(debug_output().find("Velkor_Open: g_bIsPlatformL = FALSE"), std::string::npos);
}

TEST_F(DiscoveryHost, LFamilyKeySwitchesTheLibraryToTheDnsQuery) {
  Responder* dev = device(model("T7415 L"), Listen{true, true, false});
  // The key switches the protocol for this model. The wanted text must then stand whole in the DNS
  // answer, so it equals the device's model.
  write_file(host(kIni), "[TWAIN]\r\nIsPlatformL(T7415)=TRUE\r\n[LLD]\r\nSearched Devices=T7415 L\r\n");
  install_and_load();
  int count = 0;
  ASSERT_EQ(broadcast_(&count, nullptr), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(dev->received(Responder::kDns), 4u);
  // The device also listens for SLP, so 0 shows that no SLP request was sent.
  EXPECT_EQ(dev->received(Responder::kSlp), 0u);
  EXPECT_NE(debug_output().find("Velkor_Open: g_bIsPlatformL = TRUE"), std::string::npos);
}

}  // namespace
