// The built driver as a host sees it: installed into a staged root, loaded by
// its Windows name and driven through its exports only.
#include <netns.h>
#include <root_test.h>
#include <velkor/scanner.h>
#include <win/kernel/core.h>
#include <win/kernel/file.h>
#include <win/kernel/module.h>
#include <win/registry.h>
#include <winp/base.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The network search broadcasts and multicasts: the whole program runs in a
// private network namespace with only its loopback, so nothing leaves the machine.
static winp::testing::NetnsSetup netns({});

const char* const kExports[] = {
    "Velkor_Open",
    "Velkor_Open_C",
    "Velkor_Open_K",
    "Velkor_Open_L",
    "Velkor_Open_N",
    "Velkor_Close",
    "Velkor_SetScanParameter",
    "Velkor_GetScanParameter",
    "Velkor_SetScanParameterAdj",
    "Velkor_SetCallBackFun",
    "Velkor_SetContinueFlag",
    "Velkor_StartScan",
    "Velkor_ReadScanData",
    "Velkor_CancelScan",
    "Velkor_AbortScan",
    "Velkor_GetLastError",
    "Velkor_GetADFStatus",
    "Velkor_GetNextPushStatus",
    "Velkor_IsDocumentInFeeder",
    "Velkor_GetCurScanLineNum",
    "Velkor_GetCurTransferSize",
    "Velkor_GetCancelCause",
    "Velkor_GetADFStatus_N",
    "Velkor_IsDocumentInFeeder_N",
    "Velkor_SetResolution1200",
    "Velkor_SetHorizontal",
    "Velkor_SetAutofeed",
    "Velkor_SetExtraParam",
    "Velkor_SetBackRotation",
    "Velkor_SetFillHole",
    "Velkor_SetIDScan",
    "Velkor_SetPushScan",
    "Velkor_IsScanCustom",
    "Velkor_GetImagePara",
    "Velkor_CheckConnect",
    "Velkor_DetectNetMFP",
    "Velkor_BroadcastMFP",
    "Velkor_LocateMFP",
};
static_assert(sizeof(kExports) / sizeof(kExports[0]) == 38);

const char16_t kTwainInstall[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Velkor.dll";
const char16_t kIni[] = u"C:\\Windows\\T7415.ini";

using OpenFn = int (*)(const char*, ScannerHandle*);
using HandleFn = int (*)(ScannerHandle);
using IntFn = int (*)(int);

class VelkorHost : public winp::testing::RootTest {
 protected:
  void TearDown() override {
    if (module_) FreeLibrary(module_);
    RootTest::TearDown();
  }

  // Copies the built library to `where` in the root and loads it from there.
  void install_and_load(std::u16string_view where = kTwainInstall) {
    std::string to = host(where);
    ASSERT_FALSE(to.empty());
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(VELKOR_BUILT, to, fs::copy_options::overwrite_existing);
    module_ = LoadLibraryW(std::u16string(where).c_str());
    ASSERT_NE(module_, nullptr) << GetLastError();
  }

  template <class Fn>
  Fn fn(const char* name) {
    FARPROC p = GetProcAddress(module_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<Fn>(p);
  }

  void write_ini(const std::string& text) { write_file(host(kIni), text); }

  // The debug output since the last call.
  std::string new_output() {
    std::string all = debug_output();
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }

  // Velkor_Open with a USB name on a machine without scanners: it answers "no
  // scanner", gives out nothing, and its trace names the family it chose.
  std::string open_family() {
    ScannerHandle h = reinterpret_cast<ScannerHandle>(this);
    const int rc = fn<OpenFn>("Velkor_Open")("\\\\.\\Usbscan0", &h);
    EXPECT_EQ(h, reinterpret_cast<ScannerHandle>(this)) << "a failed open gives out no handle";
    std::string out = new_output();
    last_open_ = out;
    for (const char* f : {"default", "C", "K", "L", "N"})
      if (out.find(std::string("Velkor_Open: ") + f + " family scanner") != std::string::npos) {
        // The L family hands on its USB stream's -1 for a port without a device.
        EXPECT_EQ(rc, std::string(f) == "L" ? -1 : 12) << f;
        return f;
      }
    return "none";
  }

  HMODULE module_ = nullptr;
  size_t seen_ = 0;
  std::string last_open_;  // the debug output of the last open_family()
};

TEST_F(VelkorHost, ExportsEveryEntryPointByName) {
  install_and_load();
  for (const char* name : kExports) EXPECT_NE(GetProcAddress(module_, name), nullptr) << name;
  EXPECT_EQ(GetProcAddress(module_, "DebugPrint"), nullptr);
  EXPECT_EQ(GetProcAddress(module_, "Velkor_Unknown"), nullptr);
}

TEST_F(VelkorHost, NullHandlesDoNothingAndAnswerZero) {
  install_and_load();
  for (const char* name : {"Velkor_Close", "Velkor_StartScan", "Velkor_CancelScan", "Velkor_AbortScan",
                           "Velkor_GetLastError", "Velkor_GetADFStatus", "Velkor_GetNextPushStatus",
                           "Velkor_IsDocumentInFeeder", "Velkor_GetCancelCause"})
    EXPECT_EQ(fn<HandleFn>(name)(nullptr), 0) << name;
  int a = 7, b = 8;
  EXPECT_EQ(fn<int (*)(ScannerHandle, int*, int*)>("Velkor_GetScanParameter")(nullptr, &a, &b), 0);
  EXPECT_EQ(fn<int (*)(ScannerHandle, int*, int*)>("Velkor_GetCurScanLineNum")(nullptr, &a, &b), 0);
  EXPECT_EQ(fn<int (*)(ScannerHandle, int*, int*)>("Velkor_GetCurTransferSize")(nullptr, &a, &b), 0);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 8);
  BYTE buf[4] = {1, 2, 3, 4};
  int got = 99;
  EXPECT_EQ(fn<int (*)(ScannerHandle, BYTE*, int, int*)>("Velkor_ReadScanData")(nullptr, buf, 4, &got), 0);
  EXPECT_EQ(got, 99);
  EXPECT_EQ(fn<int (*)(ScannerHandle, int, int, int, int, int, int, int, int, int)>(
                "Velkor_SetScanParameter")(nullptr, 300, 300, 2, 0, 0, 1200, 1200, 0, 0),
            0);
  int four[4] = {};
  EXPECT_EQ(fn<int (*)(ScannerHandle, const int*, const int*, const int*, int, int, int, int)>(
                "Velkor_SetScanParameterAdj")(nullptr, four, four, four, 10, 128, 0, 0),
            0);
  EXPECT_EQ(
      fn<int (*)(ScannerHandle, pCallBackFun, void*)>("Velkor_SetCallBackFun")(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(fn<int (*)(ScannerHandle, int)>("Velkor_SetContinueFlag")(nullptr, 1), 0);
  EXPECT_EQ(fn<int (*)(ScannerHandle, int)>("Velkor_GetADFStatus_N")(nullptr, 1), 0);
  EXPECT_EQ(fn<int (*)(ScannerHandle, int)>("Velkor_IsDocumentInFeeder_N")(nullptr, 1), 0);
}

TEST_F(VelkorHost, SettersAndScannerlessExports) {
  install_and_load();
  for (const char* name :
       {"Velkor_SetResolution1200", "Velkor_SetHorizontal", "Velkor_SetAutofeed", "Velkor_SetExtraParam",
        "Velkor_SetBackRotation", "Velkor_SetIDScan", "Velkor_SetPushScan"}) {
    EXPECT_EQ(fn<IntFn>(name)(1), 0) << name;
    EXPECT_EQ(fn<IntFn>(name)(0), 0) << name;
  }
  EXPECT_EQ(fn<int (*)(int, int, int, int, int)>("Velkor_SetFillHole")(1, 10, 20, 30, 40), 0);
  for (int v : {5, 0, -3}) EXPECT_EQ(fn<IntFn>("Velkor_IsScanCustom")(v), v);

  // Without "DefaultGamma" and "DefaultThreshold": -1 and 72.
  int gamma = 0, threshold = 0;
  fn<void (*)(int*, int*)>("Velkor_GetImagePara")(&gamma, &threshold);
  EXPECT_EQ(gamma, -1);
  EXPECT_EQ(threshold, 72);
  EXPECT_NE(new_output().find("Velkor ====== DefaultThreshold == 72"), std::string::npos);

  auto check = fn<int (*)(int, void*)>("Velkor_CheckConnect");
  EXPECT_EQ(check(0, this), 0);
  EXPECT_EQ(check(1, nullptr), 12);  // no USB port holds a scanner
  EXPECT_EQ(fn<int (*)(const void*)>("Velkor_LocateMFP")(this), 12);
  EXPECT_EQ(fn<int (*)(const char*)>("Velkor_DetectNetMFP")("127.0.0.1"), 12);

  auto broadcast = fn<int (*)(int*, char*)>("Velkor_BroadcastMFP");
  std::string why;
  ASSERT_TRUE(winp::testing::netns_ready(&why)) << why;
  speed_up_clock(50);  // the search listens for seconds on every address
  EXPECT_EQ(broadcast(nullptr, nullptr), 4);
  int count = 5;
  EXPECT_EQ(broadcast(&count, nullptr), 0);
  EXPECT_EQ(count, 0);  // nothing found: the search answers an empty list

  // Every family open fails without a scanner, and gives out nothing; without a name the L
  // family takes the network way, whose open fails with 9.
  for (const char* name : {"Velkor_Open_C", "Velkor_Open_K", "Velkor_Open_L", "Velkor_Open_N"}) {
    ScannerHandle h = nullptr;
    // The K and L families reach their scanners by a USB name only: without one they answer 9.
    const std::string n(name);
    EXPECT_EQ(fn<OpenFn>(name)(nullptr, &h), n == "Velkor_Open_K" || n == "Velkor_Open_L" ? 9 : 12) << name;
    EXPECT_EQ(h, nullptr);
  }
}

// One driver ini file and the family Velkor_Open chooses under it.
struct FamilyCase {
  const char* label;
  const char* ini;
  const char* family;
  friend void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.label; }
};

class VelkorFamilyChoice : public VelkorHost, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(VelkorFamilyChoice, FromTheIniFile) {
  const FamilyCase& c = GetParam();
  if (*c.ini) write_ini(c.ini);
  install_and_load();
  EXPECT_EQ(open_family(), c.family);
}

INSTANTIATE_TEST_SUITE_P(
    Ini, VelkorFamilyChoice,
    ::testing::Values(
        FamilyCase{"NoIniFile", "", "default"},
        FamilyCase{"NoFamilyKey", "[TWAIN]\nFile Prefix=T7415\n", "default"},
        FamilyCase{"L", "[TWAIN]\nIsPlatformL(T7415)=TRUE\n", "L"},
        FamilyCase{"K", "[TWAIN]\nIsPlatformK(T7415)=TRUE\n", "K"},
        FamilyCase{"N", "[TWAIN]\nIsPlatformN(T7415)=TRUE\n", "N"},
        FamilyCase{"LBeforeK", "[TWAIN]\nIsPlatformK(T7415)=TRUE\nIsPlatformL(T7415)=TRUE\n", "L"},
        FamilyCase{"KBeforeN", "[TWAIN]\nIsPlatformN(T7415)=TRUE\nIsPlatformK(T7415)=TRUE\n", "K"},
        FamilyCase{"KeyOfAnotherFolder", "[TWAIN]\nIsPlatformL(T7416)=TRUE\nIsPlatformL=TRUE\n", "default"},
        FamilyCase{"CapitalisedTrue", "[TWAIN]\nIsPlatformL(T7415)=True\n", "default"},
        FamilyCase{"LowerCaseTrue", "[TWAIN]\nIsPlatformK(T7415)=true\n", "default"},
        FamilyCase{"TrailingBlank", "[TWAIN]\nIsPlatformN(T7415)=\"TRUE \"\n", "default"},
        FamilyCase{"One", "[TWAIN]\nIsPlatformN(T7415)=1\n", "default"},
        FamilyCase{"OtherSection", "[LLD]\nIsPlatformL(T7415)=TRUE\n", "default"}),
    [](const ::testing::TestParamInfo<FamilyCase>& i) { return std::string(i.param.label); });

TEST_F(VelkorHost, FamilyFlagsOfEarlierOpensStay) {
  write_ini("[TWAIN]\nIsPlatformK(T7415)=TRUE\n");
  install_and_load();
  EXPECT_EQ(open_family(), "K");
  write_ini("[TWAIN]\n");
  EXPECT_EQ(open_family(), "K");  // whatever the ini file says now
  write_ini("[TWAIN]\nIsPlatformL(T7415)=TRUE\n");
  EXPECT_EQ(open_family(), "L");  // L wins over the K flag of before
  DeleteFileW(kIni);
  EXPECT_EQ(open_family(), "L");

  // Velkor_Open_N sets the N flag before its open fails (nothing listens on
  // that loopback address: the stream's connect failure); a later
  // Velkor_Open still picks L, which comes first.
  ScannerHandle h = nullptr;
  EXPECT_EQ(fn<OpenFn>("Velkor_Open_N")("127.0.0.254", &h), Velkor_STATUS_IO_ERROR);
  new_output();
  EXPECT_EQ(open_family(), "L");
}

TEST_F(VelkorHost, OpenNSetsTheNFlagForLaterOpens) {
  install_and_load();
  EXPECT_EQ(open_family(), "default");
  ScannerHandle h = nullptr;
  EXPECT_EQ(fn<OpenFn>("Velkor_Open_N")(nullptr, &h), 12);
  EXPECT_NE(new_output().find("Velkor_Open: N family scanner"), std::string::npos);
  EXPECT_EQ(open_family(), "N");
}

TEST_F(VelkorHost, BooleanKeysAreTrueOnlyForExactlyTRUE) {
  install_and_load();
  struct Key {
    const char* key;
    const char* logged;  // "Velkor_Open: <this> = TRUE"
  };
  const Key keys[] = {{"IsTellan", "g_bIsTellan"},
                      {"IsQK3907", "g_bIsTellan"},
                      {"HasHalftone", "HasHalftone"},
                      {"IsPirraA3", "g_bIsPirraA3"},
                      {"IsSafe20", "g_bSafe20"},
                      {"HasIDCardScanNoImageProcess", "HasIDCardScanNoImageProcess"},
                      {"IsZKT", "g_bZKT"},
                      {"HasOutputSourceData", "g_bHasOutputSourceData"}};
  const std::pair<const char*, bool> values[] = {{"TRUE", true},  {"\"TRUE\"", true},   {"True", false},
                                                 {"true", false}, {"\"TRUE \"", false}, {"1", false},
                                                 {"", false},     {"YES", false}};
  for (const Key& k : keys) {
    for (const auto& [value, on] : values) {
      SCOPED_TRACE(std::string(k.key) + "=" + value);
      write_ini(std::string("[TWAIN]\n") + k.key + "=" + value + "\n");
      open_family();
      bool logged = last_open_.find(std::string("Velkor_Open: ") + k.logged + " = TRUE") != std::string::npos;
      EXPECT_EQ(logged, on);
    }
  }
}

TEST_F(VelkorHost, DefaultGammaAndThresholdFromTheIniFile) {
  install_and_load();
  auto para = [&] {
    int g = 0, t = 0;
    fn<void (*)(int*, int*)>("Velkor_GetImagePara")(&g, &t);
    return std::make_pair(g, t);
  };
  write_ini("[TWAIN]\nDefaultGamma=15\nDefaultThreshold=90\n");
  open_family();
  EXPECT_EQ(para(), std::make_pair(15, 90));
  // -1 and missing keys keep what an earlier open set.
  write_ini("[TWAIN]\nDefaultGamma=-1\n");
  open_family();
  EXPECT_EQ(para(), std::make_pair(15, 90));
  write_ini("[TWAIN]\nDefaultThreshold=0\n");
  open_family();
  EXPECT_EQ(para(), std::make_pair(15, 0));
}

TEST_F(VelkorHost, SaveImagesFromTheRegistryKeyTheIniNames) {
  install_and_load();
  write_ini("[TWAIN]\nRegistry=SOFTWARE\\TESSARO\\T7415\n");
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TESSARO\\T7415", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &k, nullptr),
            ERROR_SUCCESS);
  auto set = [&](const char16_t* text) {
    std::u16string v(text);
    RegSetValueExW(k, u"Save Images", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * 2));
  };
  auto saving = [&] {
    open_family();
    return last_open_.find("Velkor_Open: Save Images = TRUE") != std::string::npos;
  };
  EXPECT_FALSE(saving());  // no value
  set(u"1");
  EXPECT_TRUE(saving());
  set(u"0");
  EXPECT_FALSE(saving());  // each open decides afresh
  set(u"yes");
  EXPECT_TRUE(saving());
  RegCloseKey(k);
  write_ini("[TWAIN]\nRegistry=SOFTWARE\\Elsewhere\n");
  EXPECT_FALSE(saving());
}

// The twain folder name: the folder of the installed module, or for an
// install into the system folder the first "Push%d" folder that exists.
struct FolderCase {
  const char* label;
  const char16_t* install;
  const char* ini;
  const char* corvane_folder;  // made under C:\Windows\twain_32\corvane, or null
  const char* twain_folder;
  friend void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.label; }
};

class VelkorTwainFolder : public VelkorHost, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(VelkorTwainFolder, FoundAsTheModuleLies) {
  const FolderCase& c = GetParam();
  // Windows reports the system folder as "system32"; give the root that spelling.
  std::error_code ec;
  fs::rename(root() + "/c/Windows/System32", root() + "/c/Windows/system32", ec);
  ASSERT_FALSE(ec) << ec.message();
  winp::root_reset();
  if (c.corvane_folder) fs::create_directories(root() + "/c/Windows/twain_32/corvane/" + c.corvane_folder);
  write_ini(c.ini);
  install_and_load(c.install);
  std::string family = open_family();
  EXPECT_NE(
      last_open_.find(std::string("iniPath = C:\\Windows\\T7415.ini, g_twainFolder = ") + c.twain_folder),
      std::string::npos)
      << last_open_;
  // The "%s" keys carry that name.
  EXPECT_EQ(family, "K");
}

const char16_t kSystemInstall[] = u"C:\\Windows\\system32\\T7415Velkor.dll";

INSTANTIATE_TEST_SUITE_P(
    Install, VelkorTwainFolder,
    ::testing::Values(
        FolderCase{"TwainFolder", kTwainInstall, "[TWAIN]\nIsPlatformK(T7415)=TRUE\n[PushScan]\nPush1=Corv\n",
                   "Corv", "T7415"},
        FolderCase{"SystemFolderFirstExistingPush", kSystemInstall,
                   "[TWAIN]\nIsPlatformK(Corv)=TRUE\n[PushScan]\nPush1=Missing\nPush2=Corv\nPush3=Other\n",
                   "Corv", "Corv"},
        FolderCase{"SystemFolderSearchEndsAtEmptyValue", kSystemInstall,
                   "[TWAIN]\nIsPlatformK(system32)=TRUE\n[PushScan]\nPush1=Missing\nPush3=Corv\n", "Corv",
                   "system32"},
        FolderCase{"SystemFolderWithoutPushFolder", kSystemInstall,
                   "[TWAIN]\nIsPlatformK(system32)=TRUE\n[PushScan]\nPush1=Corv\n", nullptr, "system32"}),
    [](const ::testing::TestParamInfo<FolderCase>& i) { return std::string(i.param.label); });

}  // namespace
