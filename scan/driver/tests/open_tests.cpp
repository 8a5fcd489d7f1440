// The open exports with stand-in families registered in the family factory,
// the family choice, the N-only exports and the network search's two calls.
#include "exports.h"
#include "families.h"

#include <root_test.h>
#include <velkor/base/config.h>
#include <velkor/base/values.h>
#include <velkor/device/mvscan.h>
#include <velkor/velkor.h>
#include <winp/base.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using velkor::FamilyFactory;
using velkor::ScannerFamily;

// A scanner object that records what the exports do to it.
struct Trace {
  int opens = 0;
  // Counts Close calls apart from destructions, so a test can tell that an export closed the
  // object and also deleted it.
  int closes = 0;
  int destroyed = 0;
  // Only GetADFStatus raises this. A feeder query through IsDocumentInFeeder leaves no count.
  int adf = 0;
  int source = 0;
  std::string opened_name;
};
// The counters live outside the scanner so that they can still be read after Velkor_Close has
// deleted it.
Trace g_trace;
// Read at the moment of the call, so a test can change the outcome between two opens.
int g_openStatus = 0;
int g_closeStatus = 0;

// The methods whose results the tests check return distinct values (9, 24, 7, 2550 by 3300), so a
// wrong number shows that an export reached the wrong method. Keep them distinct when adding one.
class FakeScanner : public IScanner {
 public:
  ~FakeScanner() override { ++g_trace.destroyed; }
  int Open(const char* name) override {
    ++g_trace.opens;
    // A std::string must not be built from a null pointer. The marker also lets a test prove that
    // a null name reaches Open unchanged.
    g_trace.opened_name = name ? name : "(null)";
    return g_openStatus;
  }
  int Close() override {
    ++g_trace.closes;
    return g_closeStatus;
  }
  int LockDevice() override { return 0; }
  int UnlockScanner() override { return 0; }
  int SetScanParameter(int, int, int, int, int, int, int, int, int) override { return 0; }
  int GetScanParameter(int* w, int* h) override {
    *w = 2550;
    *h = 3300;
    return 0;
  }
  int StartScan() override { return 0; }
  int AbortScan() override { return 0; }
  // 1 or 2 instead of 1 or 0 makes the converted flag visible in the export's result: 0x100 has a
  // zero low byte and gives 2, 0x101 gives 1.
  int SetContinueFlag(bool on) override { return on ? 1 : 2; }
  int GetLastError() override { return 9; }
  int ReadScanData(BYTE*, int, int*) override { return 0; }
  int SetScanParameterAdj(const int*, const int*, const int*, int, int, int, int) override { return 0; }
  int CancelScan() override { return 0; }
  int GetNextPushStatus() override { return 24; }
  int GetADFStatus() override {
    ++g_trace.adf;
    return 7;
  }
  int SetCallBackFun(pCallBackFun, void*) override { return 1; }
  int GetCurScanLineNum(int*, int*) override { return 0; }
  int GetCurTransferSize(int*, int*) override { return 0; }
  int IsDocumentInFeeder() override { return 1; }
  int m_nSource = 0;
};

// Creating through a plain function leaves no way to pass in per-test data, which is why the
// fake's behaviour is steered by globals.
IScanner* make_fake() { return new FakeScanner; }
IScanner* make_nothing() { return nullptr; }
// The cast holds only for objects from make_fake, so this hook must not be paired with a create
// function that returns another scanner class.
void set_source(IScanner* s, int source) {
  static_cast<FakeScanner*>(s)->m_nSource = source;
  g_trace.source = source;
}
int cancel_cause(IScanner*) { return 77; }

// SetUp and TearDown walk this list, so a family left out would keep its built-in factory during
// the tests. The enum values also index saved_ and must stay within 0 to 4.
const ScannerFamily kAll[] = {ScannerFamily::Default, ScannerFamily::C, ScannerFamily::K, ScannerFamily::L,
                              ScannerFamily::N};

class OpenTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    g_trace = Trace();
    g_openStatus = 0;
    g_closeStatus = 0;
    // These flags are process-wide and steer Velkor_Open. Velkor_Open_N turns the N flag on, so
    // without this reset one test would change the family chosen in the next.
    velkor::g_bIsPlatformL = velkor::g_bIsPlatformK = velkor::g_bIsPlatformN = false;
    // Stand-ins only: whatever the build plugs in is put aside for the test.
    for (ScannerFamily f : kAll) {
      // Copied by value before the registration is replaced. A null result is stored as an empty
      // factory, which TearDown then registers.
      const FamilyFactory* built = velkor::family_factory(f);
      saved_[static_cast<int>(f)] = built ? *built : FamilyFactory{};
      // An empty factory means "not plugged in" and makes an open return 12. A factory whose
      // create function returns null gives 10 instead.
      velkor::register_family(f, FamilyFactory{});
    }
  }
  void TearDown() override {
    for (ScannerFamily f : kAll) velkor::register_family(f, saved_[static_cast<int>(f)]);
    RootTest::TearDown();
  }
  FamilyFactory saved_[5];
  // Replaces the family's empty registration for the current test; TearDown puts the saved one
  // back.
  static void plug(ScannerFamily f, IScanner* (*create)() = make_fake) {
    FamilyFactory factory;
    factory.create = create;
    // Only N gets the two extra hooks, which the N-only exports need to pass on a source and to
    // fetch the cancel cause.
    if (f == ScannerFamily::N) {
      factory.set_source = set_source;
      factory.cancel_cause = cancel_cause;
    }
    velkor::register_family(f, factory);
  }
};

TEST(FamilyChoice, LBeforeKBeforeNBeforeDefault) {
  struct Case {
    bool l, k, n;
    ScannerFamily want;
  };
  const Case cases[] = {
      {false, false, false, ScannerFamily::Default}, {true, false, false, ScannerFamily::L},
      {false, true, false, ScannerFamily::K},        {false, false, true, ScannerFamily::N},
      {true, true, true, ScannerFamily::L},          {false, true, true, ScannerFamily::K},
      {true, false, true, ScannerFamily::L},
  };
  for (const Case& c : cases) {
    // The flags print as words run together, so the case {false, true, true} is reported as
    // "falsetruetrue".
    SCOPED_TRACE(::testing::Message() << c.l << c.k << c.n);
    EXPECT_EQ(velkor::choose_family(c.l, c.k, c.n), c.want);
  }
}

TEST_F(OpenTest, SuccessfulOpenHandsOutTheObjectAndCloseDestroysIt) {
  plug(ScannerFamily::Default);
  ScannerHandle h = nullptr;
  ASSERT_EQ(Velkor_Open("\\\\.\\USBSCAN3", &h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(g_trace.opened_name, "\\\\.\\USBSCAN3");
  int w = 0, l = 0;
  EXPECT_EQ(Velkor_GetScanParameter(h, &w, &l), 0);
  EXPECT_EQ(w, 2550);
  EXPECT_EQ(l, 3300);
  EXPECT_EQ(Velkor_GetLastError(h), 9);
  EXPECT_EQ(Velkor_SetContinueFlag(h, 0x100), 2);  // only the low byte counts
  EXPECT_EQ(Velkor_SetContinueFlag(h, 0x101), 1);
  EXPECT_EQ(Velkor_GetNextPushStatus(h), 24);
  // A non-zero status shows two things at once: it is handed back to the caller, and the object is
  // destroyed even so.
  g_closeStatus = 6;
  EXPECT_EQ(Velkor_Close(h), 6);  // the object's last status
  EXPECT_EQ(g_trace.closes, 1);
  EXPECT_EQ(g_trace.destroyed, 1);
  std::string log = debug_output();
  EXPECT_LT(log.find("in Velkor_Close"), log.find("out Velkor_Close"));
}

TEST_F(OpenTest, FailedOpenDestroysTheObjectAndKeepsTheCallersHandle) {
  plug(ScannerFamily::Default);
  for (int status : {12, 3, 1}) {
    g_openStatus = status;
    // Reset in each round, so the check below counts this round's object alone.
    g_trace.destroyed = 0;
    // A non-null marker that is only compared. Starting from null could not tell a handle left
    // alone from one that was cleared.
    ScannerHandle h = reinterpret_cast<ScannerHandle>(&g_trace);
    EXPECT_EQ(Velkor_Open("10.1.2.3", &h), status);
    EXPECT_EQ(h, reinterpret_cast<ScannerHandle>(&g_trace));
    EXPECT_EQ(g_trace.destroyed, 1);
  }
}

TEST_F(OpenTest, ObjectThatCannotBeCreatedIs10) {
  plug(ScannerFamily::Default, make_nothing);
  plug(ScannerFamily::C, make_nothing);
  plug(ScannerFamily::N, make_nothing);
  ScannerHandle h = nullptr;
  EXPECT_EQ(Velkor_Open(nullptr, &h), 10);
  EXPECT_EQ(Velkor_Open_C(nullptr, &h), 10);
  EXPECT_EQ(Velkor_Open_N(nullptr, &h), 10);
  EXPECT_FALSE(velkor::g_bIsPlatformN) << "no N object, so the N flag stays as it was";
  EXPECT_EQ(h, nullptr);
}

TEST_F(OpenTest, FamilyExportsOpenTheirFamilyOnly) {
  plug(ScannerFamily::K);
  ScannerHandle h = nullptr;
  EXPECT_EQ(Velkor_Open_C(nullptr, &h), 12);  // C is not plugged in
  EXPECT_EQ(g_trace.opens, 0);
  ASSERT_EQ(Velkor_Open_K(nullptr, &h), 0);
  EXPECT_EQ(g_trace.opened_name, "(null)");
  EXPECT_EQ(Velkor_Close(h), 0);
  // Velkor_Open without a K flag makes the default family, which is not plugged in.
  EXPECT_EQ(Velkor_Open(nullptr, &h), 12);
  // The flag is read when Velkor_Open runs: the same call that gave 12 now creates the K object.
  velkor::g_bIsPlatformK = true;
  ASSERT_EQ(Velkor_Open(nullptr, &h), 0);
  EXPECT_EQ(Velkor_Close(h), 0);
}

TEST_F(OpenTest, NOnlyExportsReachOnlyNHandlesWhileTheNFlagIsSet) {
  plug(ScannerFamily::Default);
  plug(ScannerFamily::N);
  ScannerHandle d = nullptr, n = nullptr;
  // The default handle has to be opened first. Velkor_Open_N sets the N flag, and after that
  // Velkor_Open would choose the N family.
  ASSERT_EQ(Velkor_Open(nullptr, &d), 0);
  ASSERT_EQ(Velkor_Open_N("192.168.1.5", &n), 0);
  EXPECT_TRUE(velkor::g_bIsPlatformN);

  EXPECT_EQ(Velkor_GetCancelCause(n), 77);
  EXPECT_EQ(Velkor_GetCancelCause(d), 0);  // even with the N flag set
  // The 7 comes from the fake's GetADFStatus, and the source must have been set on the object by
  // then.
  EXPECT_EQ(Velkor_GetADFStatus_N(n, 1), 7);
  EXPECT_EQ(g_trace.source, 1);
  EXPECT_EQ(static_cast<FakeScanner*>(n)->m_nSource, 1);
  // The second argument is mapped, not copied: 1 selects source 1, as above, and 0 selects source
  // 2.
  EXPECT_EQ(Velkor_IsDocumentInFeeder_N(n, 0), 1);
  EXPECT_EQ(g_trace.source, 2);
  // Clears the count left by the query on the N handle, so that the zero below speaks for the
  // default handle alone.
  g_trace.adf = 0;
  EXPECT_EQ(Velkor_GetADFStatus_N(d, 1), 0);
  EXPECT_EQ(Velkor_IsDocumentInFeeder_N(d, 1), 0);
  EXPECT_EQ(g_trace.adf, 0);
  EXPECT_NE(debug_output().find("Velkor_GetADFStatus_N, scanner->m_nSource=1"), std::string::npos);

  // The handle is still an N object, yet the exports now answer 0: both the object's family and
  // the flag are required. Closing does not depend on the flag.
  velkor::g_bIsPlatformN = false;
  EXPECT_EQ(Velkor_GetCancelCause(n), 0);
  EXPECT_EQ(Velkor_GetADFStatus_N(n, 1), 0);
  EXPECT_EQ(Velkor_Close(n), 0);
  EXPECT_EQ(Velkor_Close(d), 0);
}

TEST_F(OpenTest, NullOutPointerOpensNothing) {
  plug(ScannerFamily::Default);
  // The missing out pointer is reported as 4 although a working family is plugged in, and the
  // scanner's Open is not reached.
  EXPECT_EQ(Velkor_Open(nullptr, nullptr), 4);
  EXPECT_EQ(Velkor_Open_N(nullptr, nullptr), 4);
  EXPECT_EQ(g_trace.opens, 0);
}

TEST_F(OpenTest, DetectNetMFPOpensAndClosesAtOnce) {
  plug(ScannerFamily::Default);
  EXPECT_EQ(Velkor_DetectNetMFP("10.0.0.9"), 0);
  EXPECT_EQ(g_trace.opened_name, "10.0.0.9");
  EXPECT_EQ(g_trace.closes, 1);
  EXPECT_EQ(g_trace.destroyed, 1);
  // When the open fails, its status becomes the result of the detection.
  g_openStatus = 12;
  EXPECT_EQ(Velkor_DetectNetMFP("10.0.0.10"), 12);
}

TEST_F(OpenTest, CheckConnectSearchesThePortsUnlessToldNotTo) {
  // The test's root has no USB device on any port.
  EXPECT_EQ(Velkor_CheckConnect(0, nullptr), 0);
  // With no device present, the first argument alone decides between 0 and 12, so a 0 from this
  // export does not prove that a scanner is there.
  EXPECT_EQ(Velkor_CheckConnect(1, nullptr), 12);
}

// Three scanners answer; the host asks for ten.
void three_found(std::vector<velkor::FoundScanner>& found) {
  const char16_t* addrs[] = {u"192.168.0.10", u"192.168.0.11", u"fe80::1%\u00e9"};
  for (const char16_t* a : addrs) {
    // Zeroed first because the copy below leaves out the terminator; the zeros behind the text end
    // the string. The text must be shorter than the address array, as nothing here checks its
    // length.
    velkor::FoundScanner s{};
    std::u16string text(a);
    std::copy(text.begin(), text.end(), s.address);
    found.push_back(s);
  }
}

TEST_F(OpenTest, BroadcastSearchesThenHandsOverAndEmptiesTheList) {
  static int searches = 0;
  // The static keeps its value when the test is repeated in one process, so it starts from zero
  // here.
  searches = 0;
  const velkor::NetworkSearch search = [](std::vector<velkor::FoundScanner>& found) {
    ++searches;
    three_found(found);
  };
  int count = 0;
  // A null buffer asks for the number only. The addresses found stay in the list for the next
  // call.
  ASSERT_EQ(velkor::broadcast_mfp(search, &count, nullptr), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(searches, 1);

  // Room for ten slots of 256 bytes. The 'x' filling makes any byte the copy did not write
  // recognisable.
  std::vector<char> slots(10 * 256, 'x');
  // On input the count is the number of slots the buffer offers.
  count = 10;
  ASSERT_EQ(velkor::broadcast_mfp(search, &count, slots.data()), 0);
  EXPECT_EQ(searches, 1) << "the second call copies, it does not search";
  EXPECT_STREQ(slots.data(), "192.168.0.10");
  EXPECT_STREQ(slots.data() + 256, "192.168.0.11");
  EXPECT_STREQ(slots.data() + 512, "fe80::1%\xe9");  // in the ANSI code page
  // Each used slot must be zero from the end of its text to its last byte: the first address has
  // 12 characters, so bytes 12 to 255 are checked.
  for (int i = 0; i < 3; ++i)
    for (int b = static_cast<int>(std::strlen(slots.data() + i * 256)); b < 256; ++b)
      ASSERT_EQ(slots[i * 256 + b], 0) << "slot " << i << " byte " << b;
  EXPECT_EQ(slots[3 * 256], 'x') << "only as many slots as were found";

  // The list is empty again: the next call searches.
  ASSERT_EQ(velkor::broadcast_mfp(search, &count, slots.data()), 0);
  EXPECT_EQ(searches, 2);
  EXPECT_EQ(count, 3);
  // The search just made has filled the list again with three. The next call copies into one slot
  // and empties it, so the null call after that has to search, which brings the total to 3.
  count = 1;
  ASSERT_EQ(velkor::broadcast_mfp(search, &count, slots.data()), 0);
  ASSERT_EQ(velkor::broadcast_mfp(search, &count, nullptr), 0);
  EXPECT_EQ(searches, 3) << "a copy of fewer than found still empties the list";
}

TEST_F(OpenTest, ProcessWideSetters) {
  // This setting is sticky: a later 0 does not clear it. The back rotation below behaves the same
  // and stays at 3, while autofeed follows its last call.
  Velkor_SetExtraParam(1);
  Velkor_SetExtraParam(0);
  EXPECT_NE(velkor::g_nExtraParam.load(), 0);
  Velkor_SetBackRotation(3);
  Velkor_SetBackRotation(0);
  EXPECT_EQ(velkor::g_nBackRotation.load(), 3);
  Velkor_SetAutofeed(1);
  Velkor_SetAutofeed(0);
  EXPECT_EQ(velkor::g_nAutofeed.load(), 0);
  // Only the low byte counts here too, so 0x100 means off and 0x101 means on.
  Velkor_SetResolution1200(0x100);
  EXPECT_FALSE(velkor::g_bResolution1200);
  Velkor_SetResolution1200(0x101);
  EXPECT_TRUE(velkor::g_bResolution1200);
  Velkor_SetFillHole(1, 10, 20, 30, 40);
  velkor::FillHole f = velkor::fill_hole();
  EXPECT_EQ(f.enable, 1);
  EXPECT_EQ(f.left, 10);
  EXPECT_EQ(f.bottom, 40);
  EXPECT_EQ(Velkor_IsScanCustom(5), 5);
  EXPECT_EQ(velkor::g_nScanCustom.load(), 5);
}

TEST_F(OpenTest, TellanAndPirraKeysSwitchTheDeviceLibrarysMode) {
  // This test program stands for the installed module: C:\Windows\System32\velkor_unit_tests
  // gives the ini file C:\Windows\velkor_.ini.
  struct Case {
    const char* ini;
    bool tellan, pirra;  // the device library's modes afterwards
  };
  const Case cases[] = {
      {"[TWAIN]\nIsTellan=TRUE\n", true, false},
      {"[TWAIN]\nIsQK3907=TRUE\n", true, false},
      {"[TWAIN]\nIsPirraA3=TRUE\n", false, true},
      {"[TWAIN]\nIsTellan=TRUE\nIsQK3907=TRUE\n", true, false},
      {"[TWAIN]\nIsTellan=True\nIsPirraA3=\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    // Both modes are cleared in each round, so a mode that is on afterwards was switched on by
    // this round's keys.
    mvScanApi::g_bTellanMode = false;
    mvScanApi::g_bPirraA3Mode = false;
    write_file(host(u"C:\\Windows\\velkor_.ini"), c.ini);
    ScannerHandle h = nullptr;
    // With every family unplugged the open ends with 12, but the keys have been applied by then.
    EXPECT_EQ(Velkor_Open(nullptr, &h), 12);
    EXPECT_EQ(mvScanApi::g_bTellanMode.load(), c.tellan);
    EXPECT_EQ(mvScanApi::g_bPirraA3Mode.load(), c.pirra);
  }
  // The driver's own flags stay set from the earlier rounds, although the last case switched
  // neither mode on: "True" does not match "TRUE", and an empty value does not count.
  EXPECT_TRUE(velkor::g_bIsTellan);
  EXPECT_TRUE(velkor::g_bIsPirraA3);
  // The fixture's SetUp does not clear these modes itself, so the test leaves them off for
  // whatever runs next.
  mvScanApi::g_bTellanMode = false;
  mvScanApi::g_bPirraA3Mode = false;
}

TEST_F(OpenTest, ConfigLookupFromModulePaths) {
  struct Case {
    const char16_t* module;
    const char16_t* ini;
    const char16_t* folder;
  };
  // The ini name is the module's file name less its last 10 characters: "T7415Velkor.dll" has 15,
  // which leaves "T7415". The order of the cases matters, since the third expects the folder left
  // by the second.
  const Case cases[] = {
      {u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Velkor.dll", u"C:\\Windows\\T7415.ini", u"T7415"},
      {u"D:\\a\\b\\Velkor.dll", u"C:\\Windows\\.ini", u"b"},  // 10 characters or fewer are cut whole
      {u"C:\\Velkor.dll", u"C:\\Windows\\.ini", u"b"},        // one backslash keeps the folder of before
      {u"C:\\Windows\\twain_32\\a-folder-name-of-more-than-fifty-characters-is-kept-whole\\T7415Velkor.dll",
       u"C:\\Windows\\T7415.ini", u"a-folder-name-of-more-than-fifty-characters-is-kept-whole"},
  };
  for (const Case& c : cases) {
    std::u16string module(c.module);
    EXPECT_EQ(velkor::config_lookup_from(u"C:\\Windows", &module), c.ini);
    // Reports the folder of the latest lookup, so it has to be read before the next one.
    EXPECT_EQ(velkor::twain_folder(), c.folder);
  }
  // A null module gives an empty path and leaves the remembered folder as it was.
  EXPECT_EQ(velkor::config_lookup_from(u"C:\\Windows", nullptr), u"");
  EXPECT_EQ(velkor::twain_folder(), u"a-folder-name-of-more-than-fifty-characters-is-kept-whole");
  // "System32" is not "system32": no search of the "Push%d" folders.
  write_file(host(u"C:\\Windows\\T7415.ini"), "[PushScan]\nPush1=Corv\n");
  std::filesystem::create_directories(root() + "/c/Windows/twain_32/corvane/Corv");
  std::u16string sys(u"C:\\Windows\\System32\\T7415Velkor.dll");
  velkor::config_lookup_from(u"C:\\Windows", &sys);
  EXPECT_EQ(velkor::twain_folder(), u"System32");
  // With "system32" in lower case the parent folder is not taken. The lookup goes through the ini
  // file written above, where Push1 names Corv, the folder created under twain_32.
  std::u16string lower(u"C:\\Windows\\system32\\T7415Velkor.dll");
  velkor::config_lookup_from(u"C:\\Windows", &lower);
  EXPECT_EQ(velkor::twain_folder(), u"Corv");
}

}  // namespace
