// Shell links written through the component interfaces, read back by an independent reader
// (lnkinfo), and the special folders as item lists.
#include <root_test.h>
#include <win/kernel.h>
#include <win/shlobj.h>
#include <winp/base.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace winp::testing {
namespace {

// CoInitialize must return S_OK and not S_FALSE, so a COM setup left open on this thread by an
// earlier test would stop the next one here.
class Links : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    RootTest::TearDown();
  }
  // Runs the tool on a host path and returns all it printed. Its error output is merged in so that
  // a failed check shows the reason. If the pipe can't be opened the result is empty, which makes
  // the searches for expected text fail.
  static std::string lnkinfo(const std::string& file) {
    std::string out;
    FILE* p = ::popen(("lnkinfo '" + file + "' 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }
};

TEST_F(Links, SavedLinkReadsBackWithTargetArgumentsFolderAndShowCommand) {
  std::filesystem::create_directories(host(u"C:\\Program Files\\Corvane\\App"));
  std::filesystem::create_directories(host(u"C:\\Users\\Public\\Desktop"));
  // The five bytes matter: this length is looked for again in the saved link as the target's size.
  write_file(host(u"C:\\Program Files\\Corvane\\App\\T7415App.exe"), "12345");
  IShellLinkW* link = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                             reinterpret_cast<void**>(&link)),
            S_OK);
  EXPECT_EQ(link->SetPath(u"C:\\Program Files\\Corvane\\App\\T7415App.exe"), S_OK);
  EXPECT_EQ(link->SetArguments(u"\"TESSARO T7415 Série\""), S_OK);
  EXPECT_EQ(link->SetWorkingDirectory(u"C:\\Program Files\\Corvane\\App\\"), S_OK);
  EXPECT_EQ(link->SetShowCmd(SW_SHOW), S_OK);
  IPersistFile* file = nullptr;
  // Both pointers lead to the same link object: what was set through one is saved through the
  // other. Each holds its own reference, so both are released.
  ASSERT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
  EXPECT_EQ(file->Save(u"C:\\Users\\Public\\Desktop\\Scan.lnk", TRUE), S_OK);
  LPWSTR cur = nullptr;
  EXPECT_EQ(file->GetCurFile(&cur), S_OK);
  EXPECT_EQ(std::u16string(cur), u"C:\\Users\\Public\\Desktop\\Scan.lnk");
  // GetCurFile hands over a string from the COM task allocator, and the caller has to free it
  // there.
  CoTaskMemFree(cur);
  file->Release();
  link->Release();

  const std::string out = lnkinfo(host(u"C:\\Users\\Public\\Desktop\\Scan.lnk"));
  EXPECT_NE(out.find("Local path\t\t\t: C:\\Program Files\\Corvane\\App\\T7415App.exe"), std::string::npos) << out;
  EXPECT_NE(out.find("Command line arguments\t\t: \"TESSARO T7415 Série\""), std::string::npos) << out;
  EXPECT_NE(out.find("Working directory\t\t: C:\\Program Files\\Corvane\\App\\"), std::string::npos) << out;
  // lnkinfo (20181227) prints the target's size as the show command: the header's own field.
  const std::string bytes = read_file(host(u"C:\\Users\\Public\\Desktop\\Scan.lnk"));
  // 76 bytes is the fixed header of a shell link; with fewer, the offsets below would not be there
  // to read.
  ASSERT_GE(bytes.size(), 76u);
  // The show command is a little-endian number at offset 60, and SW_SHOW is 5. The length is given
  // because the literal holds zero bytes, which would otherwise end the string after the first
  // byte.
  EXPECT_EQ(bytes.substr(60, 4), std::string("\x05\0\0\0", 4));
  // The header opens with its own size, 0x4c or 76, followed by the sixteen bytes of the shell
  // link class id.
  EXPECT_EQ(bytes.substr(0, 20), std::string("\x4c\0\0\0\x01\x14\x02\0\0\0\0\0\xc0\0\0\0\0\0\0\x46", 20));
  EXPECT_NE(out.find("File size\t\t\t: 5 bytes"), std::string::npos) << out;
}

TEST_F(Links, UnsetStringsAreLeftOutAndOtherInterfacesRefused) {
  IShellLinkW* link = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                             reinterpret_cast<void**>(&link)),
            S_OK);
  // Starts non-null, so that the null below shows the refused query cleared it.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(link->QueryInterface(IID_IMalloc, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  // The test never creates this target. Saving must still work and keep the path as given.
  link->SetPath(u"C:\\Windows\\absent.exe");
  IPersistFile* file = nullptr;
  ASSERT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
  EXPECT_EQ(file->Save(u"C:\\Windows\\a.lnk", FALSE), S_OK);
  // A folder that is not there: the save fails with the file error.
  EXPECT_EQ(file->Save(u"C:\\No Folder\\a.lnk", FALSE), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  file->Release();
  link->Release();
  const std::string out = lnkinfo(host(u"C:\\Windows\\a.lnk"));
  EXPECT_NE(out.find("Local path\t\t\t: C:\\Windows\\absent.exe"), std::string::npos) << out;
  // A string that was never set must leave no entry at all, not an empty one, so the label itself
  // is searched for.
  EXPECT_EQ(out.find("Command line arguments"), std::string::npos) << out;
  EXPECT_EQ(out.find("Working directory"), std::string::npos) << out;
}

TEST_F(Links, SpecialFolderLocationGivesItsPath) {
  IMalloc* malloc = nullptr;
  ASSERT_EQ(SHGetMalloc(&malloc), S_OK);
  PIDLIST_ABSOLUTE pidl = nullptr;
  // The folder is made before its location is asked for, so the lookup does not depend on what a
  // fresh root holds.
  std::filesystem::create_directories(host(u"C:\\Users\\Public\\Desktop"));
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_COMMON_DESKTOPDIRECTORY, &pidl), S_OK);
  WCHAR path[MAX_PATH];
  ASSERT_TRUE(SHGetPathFromIDListW(pidl, path));
  EXPECT_EQ(std::u16string(path), u"C:\\Users\\Public\\Desktop");
  // The list came from the shell's allocator, so it goes back through that interface, which is
  // released only afterwards.
  malloc->Free(pidl);
  malloc->Release();
}

}  // namespace
}  // namespace winp::testing
