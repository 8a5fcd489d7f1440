// The data source manager through DSM_Entry (taken by ordinal 1, as the application takes it),
// against small test sources laid out under C:\Windows\twain_32.
#include <win/kernel.h>
#include <win/twain.h>
#include <win/user.h>

#include <root_test.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Event {
  TW_UINT32 from;
  TW_UINT32 to;
  TW_UINT16 msg;
};

std::vector<Event> g_events;
DSMENTRYPROC g_dsm = nullptr;
// What the callback does with the source that raised the event, to stand for an application that
// closes it from inside the callback.
bool g_close_in_callback = false;
TW_IDENTITY* g_app_for_callback = nullptr;

TW_UINT16 WINAPI Callback(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32, TW_UINT16, TW_UINT16 msg, TW_MEMREF) {
  g_events.push_back({origin ? origin->Id : 0, dest ? dest->Id : 0, msg});
  if (g_close_in_callback && g_app_for_callback) {
    TW_IDENTITY source = *origin;
    TW_USERINTERFACE ui{};
    g_dsm(g_app_for_callback, &source, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    g_dsm(g_app_for_callback, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source);
  }
  return TWRC_SUCCESS;
}

class DsmTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    g_events.clear();
    g_close_in_callback = false;
    g_app_for_callback = nullptr;
    place(DSM_DLL, u"C:\\Program Files (x86)\\TESSARO\\T7415\\TWAINDSM.dll");
    dsm_module_ = LoadLibraryW(u"C:\\Program Files (x86)\\TESSARO\\T7415\\TWAINDSM.dll");
    ASSERT_NE(dsm_module_, nullptr);
    g_dsm = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(dsm_module_, MAKEINTRESOURCEA(1)));
    ASSERT_NE(g_dsm, nullptr);
    ASSERT_EQ(reinterpret_cast<void*>(g_dsm), reinterpret_cast<void*>(GetProcAddress(dsm_module_, "DSM_Entry")));
    app_ = Identity("Quillon");
  }
  void TearDown() override {
    if (dsm_module_) FreeLibrary(dsm_module_);
    RootTest::TearDown();
  }

  void place(const std::string& built, std::u16string_view win) {
    std::string to = host(win);
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(built, to, fs::copy_options::overwrite_existing);
  }
  // A test source under twain_32 (sub-path `where`, ending in .ds) with its settings.
  void source(std::u16string_view where, const std::string& settings) {
    std::u16string win = std::u16string(u"C:\\Windows\\twain_32\\") + std::u16string(where);
    place(SOURCE_DLL, win);
    write_file(host(win) + ".ini", "[source]\n" + settings + "\n");
  }

  static TW_IDENTITY Identity(const char* name) {
    TW_IDENTITY id{};
    id.Version.MajorNum = 3;
    id.Version.MinorNum = 5;
    id.ProtocolMajor = 2;
    id.ProtocolMinor = 2;
    id.SupportedGroups = DG_CONTROL | DG_IMAGE;
    std::strncpy(id.ProductName, name, sizeof id.ProductName);
    return id;
  }

  TW_UINT16 call(pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return g_dsm(&app_, dest, dg, dat, msg, data);
  }
  TW_UINT16 status(pTW_IDENTITY dest) {
    TW_STATUS s{};
    EXPECT_EQ(call(dest, DG_CONTROL, DAT_STATUS, MSG_GET, &s), TWRC_SUCCESS);
    return s.ConditionCode;
  }
  TW_UINT16 open_manager() {
    HWND parent = nullptr;
    return call(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &parent);
  }
  TW_UINT16 close_manager() {
    HWND parent = nullptr;
    return call(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &parent);
  }
  std::vector<std::string> listed() {
    std::vector<std::string> names;
    TW_IDENTITY id{};
    TW_UINT16 rc = call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id);
    while (rc == TWRC_SUCCESS) {
      names.emplace_back(id.ProductName, strnlen(id.ProductName, sizeof id.ProductName));
      rc = call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id);
    }
    EXPECT_EQ(rc, TWRC_ENDOFLIST);
    return names;
  }
  TW_UINT16 set_one(pTW_IDENTITY dest, TW_UINT16 cap, TW_UINT16 type, TW_UINT32 value) {
    TW_CAPABILITY c{cap, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
    auto* one = static_cast<pTW_ONEVALUE>(GlobalLock(c.hContainer));
    one->ItemType = type;
    one->Item = value;
    GlobalUnlock(c.hContainer);
    TW_UINT16 rc = call(dest, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
    GlobalFree(c.hContainer);
    return rc;
  }
  TW_UINT16 raise(const TW_IDENTITY& from, TW_UINT16 msg) {
    TW_IDENTITY origin = from;
    TW_IDENTITY dest = app_;
    return g_dsm(&origin, &dest, DG_CONTROL, DAT_NULL, msg, nullptr);
  }
  TW_UINT16 register_callback(pTW_IDENTITY dest, TW_UINT32 refcon = 7) {
    TW_CALLBACK cb{reinterpret_cast<TW_MEMREF>(&Callback), refcon, 0};
    return call(dest, DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, &cb);
  }
  // The triplets the named source logged, in order ("dg dat msg").
  std::vector<std::string> received(const std::string& name) {
    std::vector<std::string> lines;
    std::string out = debug_output();
    std::string prefix = "source " + name + ": ";
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
      size_t end = out.find('\n', at);
      lines.push_back(out.substr(at + prefix.size(), end - at - prefix.size()));
    }
    return lines;
  }

  HMODULE dsm_module_ = nullptr;
  TW_IDENTITY app_{};
};

// The application's order: open the manager, find the source by listing, open it, set the custom
// and the count capabilities, register the callback, enable, take the page announced by the
// event, end the transfer, disable, close the source and the manager.
TEST_F(DsmTest, ApplicationOrderReachesTheSourceAndItsEventsTheCallback) {
  source(u"TESSARO\\T7415\\T7415DS.ds", "Name=T7415 Scanner");
  ASSERT_EQ(open_manager(), TWRC_SUCCESS);
  EXPECT_EQ(TW_UINT32{app_.Id}, 1u);

  TW_IDENTITY ds{};
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &ds), TWRC_SUCCESS);
  EXPECT_STREQ(ds.ProductName, "T7415 Scanner");
  EXPECT_NE(TW_UINT32{ds.Id}, 0u);
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &ds), TWRC_SUCCESS);
  EXPECT_EQ(set_one(&ds, 0x8123, TWTY_BOOL, 1), TWRC_SUCCESS);
  EXPECT_EQ(register_callback(&ds, 0x1234), TWRC_SUCCESS);
  EXPECT_EQ(set_one(&ds, CAP_XFERCOUNT, TWTY_INT16, 1), TWRC_SUCCESS);

  // The container of MSG_GET is the source's GlobalAlloc block, freed here by the application.
  TW_CAPABILITY got{CAP_XFERCOUNT, TWON_DONTCARE16, nullptr};
  ASSERT_EQ(call(&ds, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &got), TWRC_SUCCESS);
  HGLOBAL container = got.hContainer;  // a copy: the packed field is not aligned for a reference
  ASSERT_NE(container, nullptr);
  auto* one = static_cast<pTW_ONEVALUE>(GlobalLock(container));
  EXPECT_EQ(TW_UINT32{one->Item}, 1u);
  GlobalUnlock(container);
  EXPECT_EQ(GlobalFree(container), nullptr);

  TW_USERINTERFACE ui{1, 1, nullptr};
  ASSERT_EQ(call(&ds, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  EXPECT_EQ(TW_BOOL{ui.ModalUI}, 0);

  ASSERT_EQ(raise(ds, MSG_XFERREADY), TWRC_SUCCESS);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].from, TW_UINT32{ds.Id});
  EXPECT_EQ(g_events[0].to, TW_UINT32{app_.Id});
  EXPECT_EQ(g_events[0].msg, MSG_XFERREADY);

  TW_IMAGEINFO info{};
  EXPECT_EQ(call(&ds, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  EXPECT_EQ(TW_INT32{info.ImageWidth}, 8);
  TW_SETUPMEMXFER setup{};
  EXPECT_EQ(call(&ds, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
  unsigned char strip[16] = {};
  TW_IMAGEMEMXFER xfer{};
  xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, sizeof strip, strip};
  EXPECT_EQ(call(&ds, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer), TWRC_XFERDONE);
  EXPECT_EQ(strip[15], 0x5A);
  TW_PENDINGXFERS pending{};
  EXPECT_EQ(call(&ds, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  EXPECT_EQ(TW_UINT16{pending.Count}, 0);

  TW_USERINTERFACE off{};
  EXPECT_EQ(call(&ds, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &off), TWRC_SUCCESS);
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &ds), TWRC_SUCCESS);
  EXPECT_EQ(close_manager(), TWRC_SUCCESS);

  // Discovery's MSG_GET first; the callback registration stays with the manager.
  std::vector<std::string> expected = {
      "1 0x3 0x1",     // identity MSG_GET (discovery)
      "1 0x3 0x401",   // MSG_OPENDS
      "1 0x1 0x6",     // 0x8123 MSG_SET
      "1 0x1 0x6",     // CAP_XFERCOUNT MSG_SET
      "1 0x1 0x1",     // CAP_XFERCOUNT MSG_GET
      "1 0x9 0x502",   // MSG_ENABLEDS
      "2 0x101 0x1",   // DAT_IMAGEINFO
      "1 0x6 0x1",     // DAT_SETUPMEMXFER
      "2 0x103 0x1",   // DAT_IMAGEMEMXFER
      "1 0x5 0x701",   // MSG_ENDXFER
      "1 0x9 0x501",   // MSG_DISABLEDS
      "1 0x3 0x402"};  // MSG_CLOSEDS
  EXPECT_EQ(received("T7415 Scanner"), expected);
}

TEST_F(DsmTest, ApplicationIdsCountFromOneAndTriplesOutOfOrderAreRefused) {
  source(u"a.ds", "Name=Alpha");
  TW_IDENTITY ds{};
  // Nothing before the manager is open: no status either, as there is no session to keep it in.
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &ds), TWRC_FAILURE);

  ASSERT_EQ(open_manager(), TWRC_SUCCESS);
  EXPECT_EQ(TW_UINT32{app_.Id}, 1u);
  TW_IDENTITY second = Identity("Other");
  HWND parent = nullptr;
  ASSERT_EQ(g_dsm(&second, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &parent), TWRC_SUCCESS);
  EXPECT_EQ(TW_UINT32{second.Id}, 2u);
  EXPECT_EQ(g_dsm(&second, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &parent), TWRC_SUCCESS);

  EXPECT_EQ(open_manager(), TWRC_FAILURE);
  EXPECT_EQ(status(nullptr), TWCC_SEQERROR);
  EXPECT_EQ(status(nullptr), TWCC_SUCCESS) << "a status is read once";

  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &ds), TWRC_SUCCESS);
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &ds), TWRC_ENDOFLIST);
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &ds), TWRC_ENDOFLIST);

  // A found source that is not open, and one nobody knows.
  TW_USERINTERFACE ui{1, 1, nullptr};
  EXPECT_EQ(call(&ds, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_FAILURE);
  EXPECT_EQ(status(nullptr), TWCC_SEQERROR);
  TW_IDENTITY stranger = ds;
  stranger.Id = 99;
  EXPECT_EQ(call(&stranger, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_FAILURE);
  EXPECT_EQ(status(nullptr), TWCC_BADDEST);

  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &ds), TWRC_SUCCESS);
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &ds), TWRC_FAILURE);
  EXPECT_EQ(status(nullptr), TWCC_SEQERROR);

  struct Case {
    const char* what;
    TW_UINT32 dg;
    TW_UINT16 dat;
    TW_UINT16 msg;
  };
  // Before any event announced a transfer, in state 4 and then in state 5.
  const Case before_ready[] = {{"image information", DG_IMAGE, DAT_IMAGEINFO, MSG_GET},
                               {"memory set-up", DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET},
                               {"memory transfer", DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET},
                               {"end of transfer", DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER},
                               {"reset", DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET}};
  unsigned char buffer[64] = {};
  auto check_refused = [&](const char* state) {
    for (const Case& c : before_ready) {
      TW_IMAGEMEMXFER xfer{};
      xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, sizeof buffer, buffer};
      EXPECT_EQ(call(&ds, c.dg, c.dat, c.msg, &xfer), TWRC_FAILURE) << c.what << " in " << state;
      EXPECT_EQ(status(&ds), TWCC_SEQERROR) << c.what << " in " << state;
    }
  };
  check_refused("state 4");
  TW_USERINTERFACE off{};
  EXPECT_EQ(call(&ds, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &off), TWRC_FAILURE);
  EXPECT_EQ(status(&ds), TWCC_SEQERROR);

  ASSERT_EQ(call(&ds, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  check_refused("state 5");
  EXPECT_EQ(call(&ds, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_FAILURE);
  EXPECT_EQ(status(&ds), TWCC_SEQERROR);
  EXPECT_EQ(register_callback(&ds), TWRC_FAILURE);
  EXPECT_EQ(status(&ds), TWCC_SEQERROR);
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &ds), TWRC_FAILURE);
  EXPECT_EQ(status(nullptr), TWCC_SEQERROR);
  // The refusals never reached the source; a status the manager did not set comes from it.
  // Discovery for each of the two applications, MSG_OPENDS, MSG_ENABLEDS.
  EXPECT_EQ(received("Alpha"), (std::vector<std::string>{"1 0x3 0x1", "1 0x3 0x1", "1 0x3 0x401", "1 0x9 0x502"}));
  EXPECT_EQ(status(&ds), TWCC_BUMMER);

  EXPECT_EQ(call(&ds, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &off), TWRC_SUCCESS);
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &ds), TWRC_SUCCESS);
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &ds), TWRC_FAILURE);
  EXPECT_EQ(close_manager(), TWRC_SUCCESS);
  EXPECT_EQ(close_manager(), TWRC_FAILURE);
}

// Discovery: every .ds at any depth; files that do not load, lack DS_Entry or refuse their identity
// are skipped, and so is a second source with a name already listed.
TEST_F(DsmTest, DiscoverySkipsWhatCannotServeAndRepeatedNames) {
  source(u"TESSARO\\T7415\\first.ds", "Name=First");
  source(u"TESSARO\\deep\\er\\second.DS", "Name=Second");
  source(u"refusing.ds", "Name=Refusing\nRefuse=1");
  source(u"copy.ds", "Name=First");
  source(u"notasource.dll", "Name=NotListed");
  write_file(host(u"C:\\Windows\\twain_32\\garbage.ds"), "this is not a module");
  place(PLAIN_DLL, u"C:\\Windows\\twain_32\\noentry.ds");

  ASSERT_EQ(open_manager(), TWRC_SUCCESS);
  std::vector<std::string> names = listed();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"First", "Second"}));

  TW_IDENTITY def{};
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &def), TWRC_SUCCESS);
  TW_IDENTITY first{};
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &first), TWRC_SUCCESS);
  EXPECT_EQ(std::memcmp(&def, &first, sizeof def), 0) << "the default is the first source found";
  EXPECT_EQ(close_manager(), TWRC_SUCCESS);
}

TEST_F(DsmTest, NoSourceAtAllGivesEndOfListAndNoDefault) {
  ASSERT_EQ(open_manager(), TWRC_SUCCESS);
  TW_IDENTITY id{};
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_ENDOFLIST);
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &id), TWRC_FAILURE);
  EXPECT_EQ(status(nullptr), TWCC_NODS);
}

// Names are compared within their 34 bytes, letter case counting; a 34-character name fills all
// 34 bytes without a terminator, and two that agree in 30 characters stay two sources.
TEST_F(DsmTest, NamesAreMatchedExactlyWithinTheirThirtyFourBytes) {
  const std::string long_a = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456A";  // 34 characters
  const std::string long_b = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456B";
  ASSERT_EQ(long_a.size(), 34u);
  source(u"case.ds", "Name=Scanner One");
  source(u"la.ds", "Name=" + long_a);
  source(u"lb.ds", "Name=" + long_b);
  ASSERT_EQ(open_manager(), TWRC_SUCCESS);

  std::vector<std::string> names = listed();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{long_a, long_b, "Scanner One"}));

  TW_IDENTITY id{};
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_SUCCESS);
  do {
    if (id.ProductName[0] == 'A') {
      EXPECT_NE(id.ProductName[33], 0) << "the whole 34 bytes are the name";
    }
  } while (call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id) == TWRC_SUCCESS);

  TW_IDENTITY wrong_case = Identity("scanner one");
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &wrong_case), TWRC_FAILURE);
  EXPECT_EQ(status(nullptr), TWCC_NODS);

  TW_IDENTITY by_name{};
  std::memcpy(by_name.ProductName, long_b.data(), 34);
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &by_name), TWRC_SUCCESS);
  EXPECT_EQ(std::string(by_name.ProductName, 34), long_b);
  EXPECT_FALSE(received(long_b).empty());
  EXPECT_EQ(received(long_b).back(), "1 0x3 0x401");
  for (const std::string& line : received(long_a)) EXPECT_NE(line, "1 0x3 0x401");
  EXPECT_EQ(close_manager(), TWRC_SUCCESS);
}

// Events reach the callback only while there is one to reach: a source closed, a source without a
// callback and an application that closed the manager drop them.
TEST_F(DsmTest, EventsReachTheCallbackOnlyWhileItIsThere) {
  source(u"a.ds", "Name=Alpha");
  source(u"b.ds", "Name=Beta");
  ASSERT_EQ(open_manager(), TWRC_SUCCESS);
  TW_IDENTITY alpha = Identity("Alpha"), beta = Identity("Beta");
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &alpha), TWRC_SUCCESS);
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &beta), TWRC_SUCCESS);
  ASSERT_EQ(register_callback(&alpha), TWRC_SUCCESS);

  EXPECT_EQ(raise(beta, MSG_XFERREADY), TWRC_FAILURE) << "Beta has no callback";
  EXPECT_EQ(raise(alpha, MSG_CLOSEDSREQ), TWRC_SUCCESS);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].msg, MSG_CLOSEDSREQ);

  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &alpha), TWRC_SUCCESS);
  EXPECT_EQ(raise(alpha, MSG_XFERREADY), TWRC_FAILURE);
  EXPECT_EQ(g_events.size(), 1u) << "no call after MSG_CLOSEDS";

  // A source opened again starts without the old callback.
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &alpha), TWRC_SUCCESS);
  EXPECT_EQ(raise(alpha, MSG_XFERREADY), TWRC_FAILURE);
  ASSERT_EQ(register_callback(&alpha), TWRC_SUCCESS);
  EXPECT_EQ(close_manager(), TWRC_SUCCESS);
  EXPECT_EQ(raise(alpha, MSG_XFERREADY), TWRC_FAILURE);
  EXPECT_EQ(g_events.size(), 1u) << "no call after MSG_CLOSEDSM";
  EXPECT_NE(debug_output().find("dropped"), std::string::npos);
}

// The application disables and closes the source inside the callback of its own event.
TEST_F(DsmTest, SourceClosedInsideItsCallbackIsGoneAfterwards) {
  source(u"a.ds", "Name=Alpha");
  ASSERT_EQ(open_manager(), TWRC_SUCCESS);
  TW_IDENTITY alpha = Identity("Alpha");
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &alpha), TWRC_SUCCESS);
  ASSERT_EQ(register_callback(&alpha), TWRC_SUCCESS);
  TW_USERINTERFACE ui{1, 1, nullptr};
  ASSERT_EQ(call(&alpha, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);

  // Raised from the source's own code, which runs on after the manager returns to it.
  auto raise_inside = reinterpret_cast<TW_UINT16 (*)(TW_UINT16)>(
      GetProcAddress(GetModuleHandleW(u"a.ds"), "TestSourceRaise"));
  ASSERT_NE(raise_inside, nullptr);
  g_close_in_callback = true;
  g_app_for_callback = &app_;
  EXPECT_EQ(raise_inside(MSG_CLOSEDSREQ), TWRC_SUCCESS);
  g_close_in_callback = false;
  std::vector<std::string> got = received("Alpha");
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 3], "1 0x9 0x501");
  EXPECT_EQ(got[got.size() - 2], "1 0x3 0x402");
  EXPECT_EQ(got.back(), "0 0x0 0x102");
  EXPECT_EQ(raise(alpha, MSG_CLOSEDSOK), TWRC_FAILURE);
  EXPECT_EQ(g_events.size(), 1u);
  // The module the callback's close left loaded is freed by the next call.
  EXPECT_EQ(call(&alpha, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_FAILURE);
  EXPECT_EQ(GetModuleHandleW(u"a.ds"), nullptr);
  EXPECT_EQ(close_manager(), TWRC_SUCCESS);
}

// Closing the manager with an enabled source open disables and closes it first; windows the
// source leaves behind are reported before it is unloaded.
TEST_F(DsmTest, ClosingTheManagerClosesAnOpenSourceFirst) {
  source(u"a.ds", "Name=Alpha\nLeaveWindow=1");
  ASSERT_EQ(open_manager(), TWRC_SUCCESS);
  TW_IDENTITY alpha = Identity("Alpha");
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &alpha), TWRC_SUCCESS);
  TW_USERINTERFACE ui{1, 1, nullptr};
  ASSERT_EQ(call(&alpha, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  EXPECT_EQ(close_manager(), TWRC_SUCCESS);
  std::vector<std::string> got = received("Alpha");
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], "1 0x9 0x501");
  EXPECT_EQ(got.back(), "1 0x3 0x402");
  EXPECT_NE(debug_output().find("source \"Alpha\" left 1 window(s) behind"), std::string::npos);
  EXPECT_EQ(GetModuleHandleW(u"a.ds"), nullptr);
}

}  // namespace
