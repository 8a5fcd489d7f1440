// The registration library, registered through regserver as an installer would, in a root with a
// simulated scanner; what the registration program it starts makes is the evidence.
#include <win/ole.h>

#include "push_root.h"

namespace push_test {
namespace {

constexpr const char16_t* kLibrary = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Morvath.dll";
const std::u16string kPushFolder = u"C:\\Windows\\twain_32\\TESSARO\\Push Folder";
const std::u16string kPush = kPushFolder + u"\\T7415PushScan.exe";
const std::u16string kFolder = std::u16string(kPrograms) + u"\\Corvane\\TESSARO T7415 Series";

class Library : public PushRoot {
 protected:
  void SetUp() override {
    PushRoot::SetUp();
    copy_program(MORVATH, kLibrary);
    copy_program(REGSERVER, u"C:\\Windows\\regserver.exe");
    // The push-scan program only under a "Push" folder whose name holds a blank.
    ini(u"PushScan", u"Push1", u"Push Folder");
    copy_program(PUSHSCAN, kPush);
    WCHAR temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    temp_ = temp;
    fs::create_directories(host(temp_));
    written_ = temp_ + u"T7415Morvath2.exe";
    image_ = read_file(MORVATH2);
  }
  // regserver's standard output.
  std::string regserver() {
    const std::string out = root() + "/regserver.out";
    const std::string cmd = "'" + std::string(REGSERVER_HOST) + "' 'C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Morvath.dll' > '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(out);
  }
  bool links_made() {
    std::error_code ec;
    return fs::exists(host(kFolder + u"\\Uninstall.lnk"), ec);
  }
  std::u16string temp_, written_;
  std::string image_;
};

TEST_F(Library, TwoParametersReachTheProgramWhenTheApplicationIsInstalled) {
  plug(2);
  ini(u"TWAIN", u"HasInstallAPP", u"TRUE");
  EXPECT_EQ(regserver(), "DllRegisterServer: 0x00000000\n");
  EXPECT_EQ(read_file(host(written_)), image_);
  ASSERT_TRUE(wait_for([&] { return links_made(); })) << log();
  // The push-scan link's target is the whole path with its blank: it came as one parameter.
  const std::string push = lnkinfo(host(kFolder + u"\\Corvane Push Scan Manager.lnk"));
  EXPECT_NE(push.find("Local path\t\t\t: " + winp::u16_to_utf8(kPush)), std::string::npos) << push;
  EXPECT_NE(log().find("HasInstallAPP is true!"), std::string::npos);
}

TEST_F(Library, OtherwiseOnlyThePrefixIsPassed) {
  plug(2);
  for (const char16_t* value : {u"true", static_cast<const char16_t*>(nullptr)}) {
    ini(u"TWAIN", u"HasInstallAPP", value);
    fs::remove(log_);
    EXPECT_EQ(regserver(), "DllRegisterServer: 0x00000000\n");
    ASSERT_TRUE(wait_for([&] { return logged("user name dwSize="); })) << log();
    EXPECT_NE(log().find("the args is 2"), std::string::npos) << log();
    EXPECT_NE(log().find("HasInstallAPP is FALSE!"), std::string::npos);
    EXPECT_FALSE(links_made());
  }
}

TEST_F(Library, WithoutThePushScanProgramNothingIsWrittenOrStarted) {
  fs::remove(host(kPush));
  EXPECT_EQ(regserver(), "DllRegisterServer: 0x00000000\n");
  EXPECT_FALSE(exists(host(written_)));
  EXPECT_NE(log().find("not find push scan Path!"), std::string::npos);
  EXPECT_EQ(log().find("register exe enter"), std::string::npos);
}

TEST_F(Library, OffersNoClassAndOnlyItsFourEntryPoints) {
  HMODULE lib = LoadLibraryW(kLibrary);
  ASSERT_NE(lib, nullptr);
  using GetClass = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
  auto get = reinterpret_cast<GetClass>(GetProcAddress(lib, "DllGetClassObject"));
  ASSERT_NE(get, nullptr);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(get(IID_IUnknown, IID_IUnknown, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  using Plain = HRESULT (*)();
  for (const char* name : {"DllCanUnloadNow", "DllUnregisterServer"}) {
    auto f = reinterpret_cast<Plain>(GetProcAddress(lib, name));
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f(), S_OK) << name;
  }
  for (const char* name : {"GetIniFilePath", "LaunchRegisterExe", "InitInstance"})
    EXPECT_EQ(GetProcAddress(lib, name), nullptr) << name;
  FreeLibrary(lib);
}

// Someone holds the file under the predictable name: only the very image is started there.
TEST_F(Library, AHeldCopyIsReusedOnlyWhenItIsTheImage) {
  ini(u"TWAIN", u"HasInstallAPP", u"true");
  for (const bool equal : {true, false}) {
    const std::string there = equal ? image_ : std::string("\x7f" "ELF not ours");
    // A new file: the earlier iteration's program may still be running from the old one.
    fs::remove(host(written_));
    write_file(host(written_), there);
    // As a running program holds its image: others may read it, nobody may write it.
    HANDLE held = CreateFileW(written_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    fs::remove(log_);
    EXPECT_EQ(regserver(), "DllRegisterServer: 0x00000000\n");
    ASSERT_TRUE(wait_for([&] { return logged("user name dwSize="); })) << equal << "\n" << log();
    CloseHandle(held);
    EXPECT_EQ(read_file(host(written_)), there);
    // A foreign file sends the image into a new folder of the temporary folder, same name.
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(host(temp_)))
      if (e.is_directory() && fs::exists(e.path() / "T7415Morvath2.exe")) copies.push_back(e.path().string());
    if (equal) {
      EXPECT_TRUE(copies.empty());
    } else {
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(read_file(copies[0] + "/T7415Morvath2.exe"), image_);
      fs::remove_all(copies[0]);
    }
  }
}

// A link planted under the name is not written through.
TEST_F(Library, ALinkUnderTheNameIsNotWrittenThrough) {
  ini(u"TWAIN", u"HasInstallAPP", u"true");
  write_file(host(u"C:\\Windows\\precious.exe"), "keep");
  ASSERT_EQ(::symlink(host(u"C:\\Windows\\precious.exe").c_str(), host(written_).c_str()), 0);
  EXPECT_EQ(regserver(), "DllRegisterServer: 0x00000000\n");
  ASSERT_TRUE(wait_for([&] { return logged("user name dwSize="); })) << log();
  EXPECT_EQ(read_file(host(u"C:\\Windows\\precious.exe")), "keep");
}

}  // namespace
}  // namespace push_test
