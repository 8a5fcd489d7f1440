// The TWAIN client against the manager and the scripted source, and against a
// stand-in entry point for answers no well-behaved source gives.
#include <ctwain.h>

#include <cstring>
#include <vector>

#include "twain_fixture.h"

namespace {

// The scripted source writes a record of each triplet it receives, so these tests check the
// client's own flags and also count the calls that really went out.
class TwainClient : public TwainRoot {};

TEST_F(TwainClient, OpensTheNamedSourceAndEnablesItOnce) {
  source("[source]\nName=Scripted One\n[caps]\nXferCountCheckStatus=1\nXferCount=1\n");
  CTwain twain;
  ASSERT_TRUE(twain.LoadSourceManager(parent()));
  EXPECT_TRUE(twain.m_bDSMOpen);
  EXPECT_STREQ(twain.m_AppId.ProductName, "Quillon");
  EXPECT_STREQ(twain.m_AppId.Manufacturer, "BELDO");
  EXPECT_STREQ(twain.m_AppId.ProductFamily, "Generic");
  EXPECT_STREQ(twain.m_AppId.Version.Info, "3.5");
  // Copies: the record's fields are not aligned.
  const TW_UINT32 groups = twain.m_AppId.SupportedGroups;
  const TW_UINT16 protocol = twain.m_AppId.ProtocolMajor;
  EXPECT_EQ(groups, DG_CONTROL | DG_IMAGE);
  EXPECT_EQ(protocol, 2);

  // Letter case counts.
  EXPECT_FALSE(twain.FindSourceByName("scripted one"));
  EXPECT_FALSE(twain.m_bSourceSelected);
  ASSERT_TRUE(twain.FindSourceByName("Scripted One"));
  ASSERT_TRUE(twain.OpenDataSource());
  // The first MSG_SET of the count answers TWRC_CHECKSTATUS: the source's value goes back unsigned.
  EXPECT_TRUE(twain.SetTransferCount(1));
  EXPECT_EQ(twain.m_nImageCount, 1);
  // Triplets are recorded as group, data type and message: 0x1 0x6 is MSG_SET on a capability and
  // 0x1 0x1 is MSG_GET. Two sets and one get show the client reading the count back after the
  // check status, then setting it once more.
  EXPECT_EQ(count(record(), "triplet 1 0x1 0x6"), 2u);
  EXPECT_EQ(count(record(), "triplet 1 0x1 0x1"), 1u);

  ASSERT_TRUE(twain.EnableDataSource(TRUE));
  EXPECT_EQ(twain.m_nModalUI, 0);
  // Enabled already: refused without a call.
  EXPECT_FALSE(twain.EnableDataSource(TRUE));
  EXPECT_EQ(count(record(), "triplet 1 0x9 0x502"), 1u);

  // Set by hand because no transfer runs here; otherwise the check that closing clears the flag
  // would prove nothing.
  twain.m_bTransferRunning = TRUE;
  twain.CloseDataSource();
  EXPECT_FALSE(twain.m_bSourceEnabled);
  EXPECT_FALSE(twain.m_bSourceOpen);
  EXPECT_FALSE(twain.m_bTransferRunning);
  // Closing an enabled source has to disable it (0x9 0x501) before closing it (0x3 0x402), and
  // each goes out once.
  EXPECT_EQ(count(record(), "triplet 1 0x9 0x501"), 1u);
  EXPECT_EQ(count(record(), "triplet 1 0x3 0x402"), 1u);
}

TEST_F(TwainClient, LongNamesCompareInTheirFirstThirtyCharacters) {
  const std::string common = "Scripted Source With A Long Nam";  // 31 characters
  source("[source]\nName=" + common + "e One\nManufacturer=First\n", "A");
  source("[source]\nName=" + common + "e Two\nManufacturer=Second\n", "B");
  CTwain twain;
  ASSERT_TRUE(twain.LoadSourceManager(parent()));
  // Which one the manager lists first.
  TW_IDENTITY first{};
  ASSERT_TRUE(twain.CallDSM(&twain.m_AppId, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &first));

  // The 31st character is now x where both sources have m, so this finds a source only if the
  // comparison stops after 30.
  const std::string wanted = common.substr(0, 30) + "xxxxxxxxx";
  ASSERT_TRUE(twain.FindSourceByName(wanted.c_str()));
  // Both sources match the shortened name, and only the manufacturer tells them apart. The client
  // must take the first match in the manager's order.
  EXPECT_EQ(std::memcmp(twain.m_Source.Manufacturer, first.Manufacturer, sizeof first.Manufacturer), 0);
  // A difference within the first 30 characters is one.
  CTwain other;
  ASSERT_TRUE(other.LoadSourceManager(parent()));
  EXPECT_FALSE(other.FindSourceByName(("X" + common.substr(1)).c_str()));
}

TEST_F(TwainClient, WithoutTheManagerEveryTripletFailsWithCodeOne) {
  // The library has to be gone before the client tries to load it; each later call then runs with
  // no entry point at all.
  std::filesystem::remove(host(u"C:\\Windows\\System32\\TWAINDSM.dll"));
  CTwain twain;
  EXPECT_FALSE(twain.LoadSourceManager(parent()));
  EXPECT_FALSE(twain.FindSourceByName("Scripted Source"));
  EXPECT_EQ(twain.m_rc, TWRC_FAILURE);
  EXPECT_FALSE(twain.FinishTransfer());
  EXPECT_EQ(twain.m_rc, TWRC_FAILURE);
  // With no manager to call, registration fails. That differs from a manager that is there and
  // refuses, where the client still reports success.
  EXPECT_FALSE(twain.RegisterDSCallback(nullptr, 0));
  EXPECT_FALSE(twain.StartAcquire(1, TRUE));
}

// ---- a stand-in entry point ----

struct Answer {
  TW_UINT16 rc = TWRC_SUCCESS;
  TW_UINT16 container = TWON_ONEVALUE;
  size_t block = sizeof(TW_ONEVALUE);  // 0: no block
  TW_UINT32 item = 0;
  TW_UINT16 count = 0;
  TW_UINT32 eoj = 0;
};
// Shared by the tests and the entry point, which has no other way to receive settings.
// Constructing a FakeTwain resets both globals, so set the answer after the client exists.
Answer g_answer;
std::vector<TW_UINT16> g_calls;  // dat << 8 | msg, for each call but DAT_STATUS

TW_UINT16 WINAPI FakeEntry(pTW_IDENTITY, pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  // Left out of the list so that a status query following a refusal cannot hide the call under
  // test from g_calls.back().
  if (dat == DAT_STATUS) return TWRC_SUCCESS;
  g_calls.push_back(static_cast<TW_UINT16>(dat << 8 | msg));
  if (dat == DAT_CAPABILITY && msg == MSG_GET) {
    auto* cap = static_cast<pTW_CAPABILITY>(data);
    cap->ConType = g_answer.container;
    cap->hContainer = nullptr;
    if (g_answer.block) {
      // GHND zeroes the block, so bytes past the copied value read as 0. The client has to free
      // the block even when it rejects the contents.
      cap->hContainer = GlobalAlloc(GHND, g_answer.block);
      auto* bytes = static_cast<BYTE*>(GlobalLock(cap->hContainer));
      TW_ONEVALUE one{TWTY_UINT32, g_answer.item};
      // The smaller size keeps the copy inside a short block: with 4 bytes, the type and only half
      // of the item are written.
      std::memcpy(bytes, &one, std::min(g_answer.block, sizeof one));
      GlobalUnlock(cap->hContainer);
    }
  }
  if (dat == DAT_PENDINGXFERS) {
    auto* p = static_cast<pTW_PENDINGXFERS>(data);
    p->Count = g_answer.count;
    p->EOJ = g_answer.eoj;
  }
  // The container is filled in before this code is returned, so a refusal can still hand over a
  // block.
  return g_answer.rc;
}

// A client wired to the stand-in, as if the manager and a source were open.
class FakeTwain : public CTwain {
 public:
  FakeTwain() {
    g_answer = {};
    g_calls.clear();
    // Any non-null handle will do to make the library look loaded. It is no real module and must
    // never reach FreeLibrary.
    m_hDSMLib = reinterpret_cast<HMODULE>(this);
    m_pDSMProc = &FakeEntry;
    m_bDSMOpen = m_bSourceOpen = TRUE;
  }
  // Runs before the base destructor, which therefore finds nothing open and no library to release.
  ~FakeTwain() override {
    m_bDSMOpen = m_bSourceOpen = m_bSourceEnabled = FALSE;
    m_hDSMLib = nullptr;
  }
};

TEST(TwainAnswers, OnlyAWholeOneValueBlockIsRead) {
  struct Case {
    const char* what;
    TW_UINT16 rc, container;
    size_t block;
    bool read;
  } cases[] = {
      {"one value", TWRC_SUCCESS, TWON_ONEVALUE, 6, true},
      {"one value in a larger block", TWRC_SUCCESS, TWON_ONEVALUE, 16, true},
      {"short block", TWRC_SUCCESS, TWON_ONEVALUE, 4, false},
      {"an array", TWRC_SUCCESS, TWON_ARRAY, 16, false},
      {"an enumeration", TWRC_SUCCESS, TWON_ENUMERATION, 32, false},
      {"a range", TWRC_SUCCESS, TWON_RANGE, 32, false},
      {"no block", TWRC_SUCCESS, TWON_ONEVALUE, 0, false},
      {"refused with a block", TWRC_FAILURE, TWON_ONEVALUE, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTwain twain;
    g_answer.rc = c.rc;
    g_answer.container = c.container;
    g_answer.block = c.block;
    // Wider than 16 bits, so a read cut to a TW_UINT16 would give 0x2345 and fail.
    g_answer.item = 0x12345;
    // A rejected answer must leave the caller's variable alone, and 7 shows whether it did.
    TW_UINT32 value = 7;
    // Blocks left unfreed show as leaks under the sanitizer build.
    EXPECT_EQ(twain.GetCapOneValue(0x8125, &value), c.read ? TRUE : FALSE);
    EXPECT_EQ(value, c.read ? 0x12345u : 7u);
  }
}

TEST(TwainAnswers, EndOfTransferAndCallbackRegistration) {
  struct Case {
    TW_UINT16 count;
    TW_UINT32 eoj;
    // The end-of-job mark counts only when nothing is pending: {0, 1} ends the job, {2, 1} does
    // not. A count of 0xFFFF must be taken as transfers remaining, not as a negative number.
    BOOL pending, end_of_job;
  } cases[] = {{0, 0, FALSE, FALSE}, {0, 1, FALSE, TRUE}, {2, 1, TRUE, FALSE}, {0xFFFF, 0, TRUE, FALSE}};
  for (const Case& c : cases) {
    FakeTwain twain;
    // Starts as the opposite of the expected value, so FinishTransfer must write the flag in both
    // directions.
    twain.m_bEndOfJob = !c.end_of_job;
    g_answer.count = c.count;
    g_answer.eoj = c.eoj;
    EXPECT_EQ(twain.FinishTransfer(), c.pending) << c.count << " " << c.eoj;
    EXPECT_EQ(twain.m_bEndOfJob, c.end_of_job) << c.count << " " << c.eoj;
  }
  // A new client also clears the answer left by the last case.
  FakeTwain twain;
  g_answer.rc = TWRC_FAILURE;
  EXPECT_FALSE(twain.FinishTransfer());
  // Registration reports success though the manager refused it.
  EXPECT_TRUE(twain.RegisterDSCallback(&FakeEntry, 0));
  ASSERT_FALSE(g_calls.empty());
  EXPECT_EQ(g_calls.back(), DAT_CALLBACK << 8 | MSG_REGISTER_CALLBACK);
  // Not enabled: no image information is asked for.
  g_calls.clear();
  TW_IMAGEINFO info{};
  EXPECT_FALSE(twain.QueryImageInfo(&info));
  EXPECT_TRUE(g_calls.empty());
}

}  // namespace
