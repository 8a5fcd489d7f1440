// The scripted source through the manager, as the scanning application will meet it: groups of
// pages announced from its dialog, the pattern, the endings and hostile values its script asks
// for, the capability answers, the manual-duplex event, the closing event and its record.
#include <root_test.h>
#include <win/kernel.h>
#include <win/shell.h>
#include <win/twain.h>
#include <win/user.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

// Global because the callback gets no pointer to the fixture. Messages stay in order of arrival
// and tests index them, so SetUp clears the list between tests.
std::vector<TW_UINT16> g_events;
// Only records the message and reports success. The tests do their reactions themselves, after
// pump() returns.
TW_UINT16 WINAPI Callback(pTW_IDENTITY, pTW_IDENTITY, TW_UINT32, TW_UINT16, TW_UINT16 msg, TW_MEMREF) {
  g_events.push_back(msg);
  return TWRC_SUCCESS;
}

// SetUp copies the built source here. script() writes its ini into the same folder, and record()
// gathers the logs from there.
const char16_t kSource[] = u"C:\\Windows\\twain_32\\Sim\\Scripted.ds";

// What one memory transfer returned. data is the whole buffer at its requested length, not cut to
// written, so bytes the source left alone are still zero.
struct Strip {
  TW_UINT16 rc;
  TW_UINT32 bytes_per_row, rows, y, written;
  Bytes data;
};

// A test runs script(), open(), enable() and pump() in that order, then page() and end_transfer()
// for the pages it reads. The script is written before the source is opened.
class ScriptedSource : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    g_events.clear();
    const std::u16string dsm = u"C:\\Program Files (x86)\\TESSARO\\T7415\\TWAINDSM.dll";
    put(DSM_BUILT, dsm);
    put(SCRIPTED_BUILT, kSource);
    // The file must be in place before it is loaded, hence after put(). The entry point is then
    // looked up by ordinal 1, not by name.
    module_ = LoadLibraryW(dsm.c_str());
    ASSERT_NE(module_, nullptr);
    dsm_ = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(module_, MAKEINTRESOURCEA(1)));
    ASSERT_NE(dsm_, nullptr);
  }
  void TearDown() override {
    // Id stays 0 when a test failed before the manager was opened, and then there is nothing to
    // close. The close comes first because it needs both the parent window and the code of the
    // loaded module.
    if (app_.Id) {
      HWND p = parent_;
      dsm_(&app_, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &p);
    }
    if (parent_) DestroyWindow(parent_);
    FreeLibrary(module_);
    RootTest::TearDown();
  }
  // Copies a built binary to the host path behind a Windows path, making the folders and replacing
  // a copy that is already there.
  void put(const char* built, const std::u16string& where) {
    std::string to = host(where);
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(built, to, fs::copy_options::overwrite_existing);
  }
  void script(const std::string& text) { write_file(host(u"C:\\Windows\\twain_32\\Sim\\Scripted.ini"), text); }

  TW_UINT16 call(pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return dsm_(&app_, dest, dg, dat, msg, data);
  }
  void open() {
    parent_ = CreateWindowExW(0, u"STATIC", u"app", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                              nullptr);
    std::strcpy(app_.ProductName, "Test app");
    HWND p = parent_;
    ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &p), TWRC_SUCCESS);
    // The scripted source is the one SetUp installs, so the first source found is taken. The
    // identity filled in here is the destination of the later calls.
    ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &ds_), TWRC_SUCCESS);
    ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &ds_), TWRC_SUCCESS);
    // Registered on the opened source, before it is enabled, so that the first event already
    // reaches g_events.
    TW_CALLBACK cb{reinterpret_cast<TW_MEMREF>(&Callback), 0, 0};
    ASSERT_EQ(call(&ds_, DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, &cb), TWRC_SUCCESS);
  }
  void enable() {
    // The two ones are ShowUI and ModalUI: the source shows its own dialog over parent_. The check
    // after it looks for that popup.
    TW_USERINTERFACE ui{1, 1, parent_};
    ASSERT_EQ(call(&ds_, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    ASSERT_NE(GetWindow(parent_, GW_ENABLEDPOPUP), nullptr);
  }
  // Dispatches posted messages until `n` events in all have come.
  bool pump(size_t n) {
    // PeekMessageW does not wait, so a missing event ends the loop with an empty queue and gives
    // false instead of hanging the test. The count runs from SetUp: after pump(1), pump(2) needs
    // one more event.
    MSG m;
    while (g_events.size() < n && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    return g_events.size() >= n;
  }
  // Reads one page in strips through a buffer of length bytes. The strip that ends the loop is
  // kept too, so back().rc tells how the page ended, be it done, cancelled or failed. The limit of
  // 100 strips stops a source that never ends its page.
  std::vector<Strip> page(DWORD length, TW_IMAGEINFO* info_out = nullptr) {
    TW_IMAGEINFO info{};
    EXPECT_EQ(call(&ds_, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    if (info_out) *info_out = info;
    std::vector<Strip> strips;
    TW_UINT16 rc = TWRC_SUCCESS;
    while (rc == TWRC_SUCCESS && strips.size() < 100) {
      // A fresh zeroed buffer for each strip, so no bytes of the strip before can pass for new
      // data.
      Bytes buffer(length);
      TW_IMAGEMEMXFER x{};
      x.Memory = {TWMF_APPOWNS | TWMF_POINTER, length, buffer.data()};
      rc = call(&ds_, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
      strips.push_back({rc, x.BytesPerRow, x.Rows, x.YOffset, x.BytesWritten, buffer});
    }
    return strips;
  }
  // Ends the current page and returns the pages still pending in the group: 1 after the first page
  // of two, 0 after the second.
  TW_UINT16 end_transfer() {
    TW_PENDINGXFERS p{};
    EXPECT_EQ(call(&ds_, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p), TWRC_SUCCESS);
    return p.Count;
  }
  // The source picks the container type and allocates it; the caller has to free it. 0xDEAD stands
  // for a container that could not be locked, so that a comparison with 0 or 1 fails.
  TW_UINT32 get_one(TW_UINT16 cap) {
    TW_CAPABILITY c{cap, TWON_DONTCARE16, nullptr};
    EXPECT_EQ(call(&ds_, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &c), TWRC_SUCCESS);
    HGLOBAL h = c.hContainer;
    auto* one = static_cast<pTW_ONEVALUE>(GlobalLock(h));
    TW_UINT32 v = one ? TW_UINT32{one->Item} : 0xDEAD;
    GlobalUnlock(h);
    GlobalFree(h);
    return v;
  }
  // Joins the log files in whatever order the directory gives them, so tests search it for single
  // lines and do not rely on order across files.
  std::string record() {
    std::string out;
    for (const auto& e : fs::directory_iterator(host(u"C:\\Windows\\twain_32\\Sim")))
      if (e.path().extension() == ".log") out += read_file(e.path().string());
    return out;
  }

  // dsm_ points into module_, so the library must stay loaded for as long as calls are made.
  HMODULE module_ = nullptr;
  DSMENTRYPROC dsm_ = nullptr;
  TW_IDENTITY app_{}, ds_{};
  HWND parent_ = nullptr;
};

// The pattern's byte x of row y of page p.
BYTE At(int p, int y, int x) { return static_cast<BYTE>(p * 31 + y * 7 + x * 3); }

// Pages 1 and 2 belong to the first group and page 3 to the second. The page2 section overrides
// bits and padding for the second page alone; pages 1 and 3 keep the common values.
TEST_F(ScriptedSource, GroupsOfPatternPagesThenTheClosingEvent) {
  script(
      "[source]\nName=Scripted One\n"
      "[groups]\nCount=2\nClosing=CLOSEDSREQ\n"
      "[group1]\nPages=2\nMergeScan=1\nManualDuplexAfter=1\n[group2]\nPages=1\n"
      "[pages]\nWidth=10\nLength=9\nBits=8\nRowsPerStrip=4\n"
      "[page2]\nBits=24\nPadded=0\n"
      "[caps]\nXferCountCheckStatus=1\n"
      "[save]\nSettingPath=\\TESSARO\\T7415\\\nFolder=C:\\out\nName=doc\nType=jpg\n");
  open();
  ASSERT_STREQ(ds_.ProductName, "Scripted One");
  // CAP_XFERCOUNT answers TWRC_CHECKSTATUS once, then takes the value.
  TW_CAPABILITY c{CAP_XFERCOUNT, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
  // The same container is sent twice and stays the application's, which frees it afterwards. GHND
  // zeroes it, so the value asked for is 0.
  EXPECT_EQ(call(&ds_, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c), TWRC_CHECKSTATUS);
  EXPECT_EQ(call(&ds_, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c), TWRC_SUCCESS);
  GlobalFree(c.hContainer);
  enable();
  ASSERT_TRUE(pump(1));
  EXPECT_EQ(g_events[0], MSG_XFERREADY);

  TW_IMAGEINFO info{};
  // Ten grey pixels take 10 bytes, padded to 12, and the buffer holds four such rows, 48 bytes.
  std::vector<Strip> first = page(4 * 12, &info);
  EXPECT_EQ(TW_INT32{info.ImageWidth}, 10);
  ASSERT_EQ(first.size(), 3u);  // 4 + 4 + 1 rows
  EXPECT_EQ(first.back().rc, TWRC_XFERDONE);
  for (const Strip& s : first) {
    EXPECT_EQ(s.bytes_per_row, 12u) << "padded to 32-bit words";
    EXPECT_EQ(s.written, s.rows * 12);
    // s.y is the strip's first row on the page, so s.y + r is the page row. Row 0 of the third
    // strip is page row 8 and starts with 31 + 56 = 87. The two padding bytes must be 0.
    for (TW_UINT32 r = 0; r < s.rows; ++r)
      for (int x = 0; x < 12; ++x)
        EXPECT_EQ(s.data[r * 12 + x], x < 10 ? At(1, static_cast<int>(s.y + r), x) : 0) << "row " << s.y + r;
  }
  EXPECT_EQ(end_transfer(), 1);
  // Opened just to see whether it exists. The script asks for it after page 1, whose transfer has
  // now ended.
  HANDLE duplex = OpenEventW(READ_CONTROL, FALSE, u"Global\\manual_duplex");
  EXPECT_NE(duplex, nullptr) << "made after the front side";
  if (duplex) CloseHandle(duplex);
  WCHAR appdata[MAX_PATH] = {};
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appdata), S_OK);
  std::string rec = read_file(host(std::u16string(appdata) + u"\\TESSARO\\T7415\\imgSaveSettings.dat"));
  // The length is checked first, so the substr below cannot start past the end. The explicit
  // length 6 there keeps the zero bytes of the UTF-16 text, which a plain literal would lose after
  // its first letter.
  ASSERT_EQ(rec.size(), 2132u);
  // A JPEG batch: the record names the second page before the end of the first transfer.
  EXPECT_EQ(rec.substr(520, 6), std::string("d\0o\0c\0", 6));

  // Ten pixels of 24 bits take 30 bytes; padding would have made them 32.
  std::vector<Strip> second = page(30 * 4);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[0].bytes_per_row, 30u) << "this page is not padded";
  EXPECT_EQ(second[0].data[0], At(2, 0, 0));
  // 0 although a second group follows: the count covers the current group.
  EXPECT_EQ(end_transfer(), 0);
  // Capability numbers from 0x8000 up are custom to a source. This one reads 1 after the group
  // with MergeScan and 0 after the group without it.
  EXPECT_EQ(get_one(0x8125), 1u) << "the merge dialog stays open after the first group";

  // The second group is announced without enabling the source again.
  ASSERT_TRUE(pump(2));
  EXPECT_EQ(g_events[1], MSG_XFERREADY);
  std::vector<Strip> third = page(4 * 12);
  EXPECT_EQ(third[0].data[0], At(3, 0, 0)) << "pages count over the session";
  EXPECT_EQ(end_transfer(), 0);
  EXPECT_EQ(get_one(0x8125), 0u);
  ASSERT_TRUE(pump(3));
  EXPECT_EQ(g_events[2], MSG_CLOSEDSREQ);

  // TWAIN wants the source disabled before it is closed. The manager stays open for TearDown.
  TW_USERINTERFACE off{};
  EXPECT_EQ(call(&ds_, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &off), TWRC_SUCCESS);
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &ds_), TWRC_SUCCESS);
  std::string log = record();
  // In the record, 2 0x103 0x1 is DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, and 1 0x3 0x402 is the
  // MSG_CLOSEDS just sent. Events 0x101 and 0x102 are MSG_XFERREADY and MSG_CLOSEDSREQ.
  EXPECT_NE(log.find("triplet 2 0x103 0x1"), std::string::npos) << log;
  EXPECT_NE(log.find("event 0x101"), std::string::npos);
  EXPECT_NE(log.find("event 0x102"), std::string::npos);
  EXPECT_NE(log.find("triplet 1 0x3 0x402"), std::string::npos);
}

struct Ending {
  // Becomes part of the test's name, so letters, digits and underscores only.
  const char* label;
  const char* page;  // the [pages] lines
  TW_UINT16 last_rc;
  // Counts the strip that reports the ending as well.
  size_t strips;
};
// A whole page would take 40 / 4 = 10 strips, so both cases end early. A cancel at strip 2 means
// one good strip and then the cancelled one.
const Ending kEndings[] = {
    {"CancelAtStripTwo", "End=CANCEL\nEndStrip=2\n", TWRC_CANCEL, 2},
    {"FailureAtStripThree", "End=FAILURE\nEndStrip=3\n", TWRC_FAILURE, 3},
};

class ScriptedEnding : public ScriptedSource, public ::testing::WithParamInterface<Ending> {};

TEST_P(ScriptedEnding, PageEndsWhereTheScriptSays) {
  script(std::string("[pages]\nWidth=8\nLength=40\nRowsPerStrip=4\n") + GetParam().page);
  open();
  enable();
  ASSERT_TRUE(pump(1));
  std::vector<Strip> strips = page(4 * 8);
  ASSERT_EQ(strips.size(), GetParam().strips);
  EXPECT_EQ(strips.back().rc, GetParam().last_rc);
  // MSG_RESET drops whatever is pending, where MSG_ENDXFER would go on to the next page.
  TW_PENDINGXFERS p{};
  EXPECT_EQ(call(&ds_, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &p), TWRC_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Endings, ScriptedEnding, ::testing::ValuesIn(kEndings),
                         [](const auto& i) { return std::string(i.param.label); });

// Hostile values come only when the script asks, and then as asked.
TEST_F(ScriptedSource, HostileValuesOnlyWhenAsked) {
  // The hostile value is set for page 1 alone; page 2 of the same group shows that it does not
  // carry over.
  script("[pages]\nWidth=8\nLength=8\nRowsPerStrip=4\n[page1]\nHostile=overwrite\n[group1]\nPages=2\n");
  open();
  enable();
  ASSERT_TRUE(pump(1));
  std::vector<Strip> bad = page(4 * 8);
  EXPECT_GT(bad[0].written, 4u * 8) << "BytesWritten above the buffer, as scripted";
  EXPECT_EQ(end_transfer(), 1);
  std::vector<Strip> good = page(4 * 8);
  for (const Strip& s : good) EXPECT_LE(s.written, 4u * 8);
}

// Each hostile value as an application's reader meets it on the scripted page (8 × 8 grey,
// strips of 4 rows, rows of 8 bytes), and the next page clean again.
struct HostileCase {
  const char* label;
  const char* hostile;
  // Large enough for the rows delivered, not just those announced: 16 rows leave room for the 12
  // of the morerows case.
  DWORD buffer_rows;  // the reader's buffer, in rows
  TW_INT32 bytes_per_row;
  TW_UINT32 rows;     // of the first strip
  TW_UINT16 rc;       // of the first strip
  TW_UINT32 page_rows;  // delivered over the page
};
const HostileCase kHostile[] = {
    {"NegativeBytesPerRow", "negative", 4, -8, 4, TWRC_SUCCESS, 8},
    // More rows than the page announces, all within the buffer: 8 announced, 12 delivered.
    {"MoreRowsThanAnnounced", "morerows", 16, 8, 12, TWRC_XFERDONE, 12},
};

class ScriptedHostile : public ScriptedSource, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(ScriptedHostile, ReaderSeesTheValueAsScripted) {
  const HostileCase& c = GetParam();
  script(std::string("[pages]\nWidth=8\nLength=8\nRowsPerStrip=4\n[page1]\nHostile=") + c.hostile +
         "\n[group1]\nPages=2\n");
  open();
  enable();
  ASSERT_TRUE(pump(1));
  TW_IMAGEINFO info{};
  std::vector<Strip> bad = page(c.buffer_rows * 8, &info);
  // The announced length stays 8 even where 12 rows are delivered.
  EXPECT_EQ(TW_INT32{info.ImageLength}, 8);
  ASSERT_FALSE(bad.empty());
  // The field is unsigned in TWAIN, so -8 arrives as 0xFFFFFFF8 and the cast brings the sign back.
  EXPECT_EQ(static_cast<TW_INT32>(bad[0].bytes_per_row), c.bytes_per_row);
  EXPECT_EQ(bad[0].rows, c.rows);
  EXPECT_EQ(bad[0].rc, c.rc);
  // 4 rows make 32 bytes in a buffer of 32, 12 rows make 96 in a buffer of 128.
  EXPECT_EQ(bad[0].written, c.rows * 8) << "BytesWritten stays within the buffer";
  EXPECT_LE(bad[0].written, c.buffer_rows * 8);
  // The rows past the announced length still follow the pattern.
  for (TW_UINT32 r = 0; r < bad[0].rows; ++r)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(bad[0].data[r * 8 + x], At(1, static_cast<int>(r), x)) << "row " << r;
  // The negative case adds up 4 + 4 = 8 rows; the other delivers its 12 in a single strip.
  TW_UINT32 delivered = 0;
  for (const Strip& s : bad) delivered += s.rows;
  EXPECT_EQ(delivered, c.page_rows);
  EXPECT_EQ(end_transfer(), 1);
  std::vector<Strip> good = page(c.buffer_rows * 8);
  delivered = 0;
  for (const Strip& s : good) {
    EXPECT_EQ(s.bytes_per_row, 8u);
    delivered += s.rows;
  }
  EXPECT_EQ(delivered, 8u) << "the next page is as announced";
  EXPECT_EQ(good.back().rc, TWRC_XFERDONE);
}

INSTANTIATE_TEST_SUITE_P(Values, ScriptedHostile, ::testing::ValuesIn(kHostile),
                         [](const auto& i) { return std::string(i.param.label); });

// A group's manual-duplex event lasts as long as the group: the next group without one sees none.
TEST_F(ScriptedSource, ManualDuplexEventEndsWithItsGroup) {
  script("[groups]\nCount=2\n[group1]\nPages=2\nManualDuplexAfter=1\n[group2]\nPages=1\n[pages]\nWidth=8\nLength=4\n");
  open();
  enable();
  ASSERT_TRUE(pump(1));
  // The handle is closed at once, because an open handle would itself keep the named event alive
  // and spoil the later checks.
  auto exists = [] {
    HANDLE h = OpenEventW(READ_CONTROL, FALSE, u"Global\\manual_duplex");
    if (h) CloseHandle(h);
    return h != nullptr;
  };
  // The result is dropped; the page is read so that its transfer can be ended. 64 bytes hold the
  // whole page of 4 rows of 8.
  page(64);
  EXPECT_EQ(end_transfer(), 1);
  EXPECT_TRUE(exists()) << "after the front side";
  page(64);
  EXPECT_EQ(end_transfer(), 0);
  EXPECT_FALSE(exists()) << "gone with the group";
  ASSERT_TRUE(pump(2));
  page(64);
  EXPECT_FALSE(exists());
  EXPECT_EQ(end_transfer(), 0);
}

// The application's "output folder missing" takes the source back to state 5 by itself: the next
// group follows without an end of transfer.
TEST_F(ScriptedSource, OutputErrorEndsTheGroupWithoutAnEndOfTransfer) {
  script("[groups]\nCount=2\nClosing=CLOSEDSOK\n[pages]\nWidth=8\nLength=8\n");
  open();
  enable();
  ASSERT_TRUE(pump(1));
  TW_IMAGEINFO info{};
  // Asks about the page but reads no strip, so the error arrives with the transfer still open.
  ASSERT_EQ(call(&ds_, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  HWND dialog = GetWindow(parent_, GW_ENABLEDPOPUP);
  ASSERT_NE(dialog, nullptr);
  // Posted, not sent: the source handles it when pump() dispatches it, and the next group's event
  // comes out of the same loop.
  PostMessageW(dialog, 0xA41, 10, 0);
  ASSERT_TRUE(pump(2));
  EXPECT_EQ(g_events[1], MSG_XFERREADY);
  // Reading this page to its end shows that the source is usable again after the abandoned group.
  EXPECT_EQ(page(64).back().rc, TWRC_XFERDONE);
  EXPECT_EQ(end_transfer(), 0);
  ASSERT_TRUE(pump(3));
  EXPECT_EQ(g_events[2], MSG_CLOSEDSOK);
  EXPECT_NE(record().find("message 0xa41 10 0"), std::string::npos);
}

// A crash asked for inside one triplet ends the process there, as the application's dump expects.
TEST_F(ScriptedSource, CrashesInsideTheTripletItIsToldTo) {
  // In this style the child process runs the test again from its start, so it goes through SetUp,
  // the script and the opening by itself instead of inheriting a forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  script("[crash]\nDat=257\nMsg=1\n");  // DAT_IMAGEINFO MSG_GET, in decimal as profile numbers are
  open();
  enable();
  ASSERT_TRUE(pump(1));
  // Shows that the crash is tied to the scripted pair of numbers and not to just any call after
  // enabling.
  TW_SETUPMEMXFER setup{};
  EXPECT_EQ(call(&ds_, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS) << "other triplets run";
  TW_IMAGEINFO info{};
  // The call is made in the child process; this process goes on with its source still open.
  EXPECT_DEATH(call(&ds_, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), "");
}

}  // namespace
