// Velkor_CheckConnect of the installed driver reaches the USB probe that the
// device library registers.
#include <gtest/gtest.h>
#include <root_test.h>
#include <sim/usb.h>
#include <win/kernel.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

const char16_t kInstall[] = u"C:\\Windows\\twain_32\\TESSARO\\T7415\\T7415Velkor.dll";
const char16_t kIni[] = u"C:\\Windows\\T7415.ini";

class CheckConnect : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    speed_up_clock(100);
    std::string to = host(kInstall);
    fs::create_directories(fs::path(to).parent_path());
    // The library is copied to its installed place inside the test root, and this has to happen
    // before LoadLibraryW looks for it there.
    fs::copy_file(VELKOR_BUILT, to, fs::copy_options::overwrite_existing);
    module_ = LoadLibraryW(kInstall);
    ASSERT_NE(module_, nullptr) << GetLastError();
    check_ = reinterpret_cast<int (*)(int, void*)>(GetProcAddress(module_, "Velkor_CheckConnect"));
    ASSERT_NE(check_, nullptr);
  }
  void TearDown() override {
    dev_.unplug();
    if (module_) FreeLibrary(module_);
    RootTest::TearDown();
  }
  HMODULE module_ = nullptr;
  int (*check_)(int, void*) = nullptr;
  // Declared before dev_, which holds on to it, so that it is built first and destroyed last.
  sim::Peer peer_;
  sim::UsbDevice dev_{peer_};  // vendor 0x1234, product 0x5678
};

TEST_F(CheckConnect, FindsOnlyASupportedScanner) {
  write_file(host(kIni), "[TWAIN]\r\nFile Prefix=T7415\r\n[LLD]\r\nvid=4660\r\npid1(T7415)=22136\r\n");
  // With 0 the answer is 0 though nothing is attached; with 1 the bus is searched and the empty
  // bus gives 12.
  EXPECT_EQ(check_(0, nullptr), 0);  // no probe at all
  EXPECT_EQ(check_(1, nullptr), 12);
  std::string err;
  ASSERT_TRUE(dev_.attach(17, root(), &err)) << err;
  EXPECT_EQ(check_(1, nullptr), 0);
  // The ini file holds decimal numbers: 4660 is 0x1234 and 22136 is 0x5678. With 22137 the product
  // is one off, so the attached device no longer matches, which also shows that the file is read
  // again on this call.
  write_file(host(kIni), "[TWAIN]\r\nFile Prefix=T7415\r\n[LLD]\r\nvid=4660\r\npid1(T7415)=22137\r\n");
  EXPECT_EQ(check_(1, nullptr), 12);  // attached, but not one of ours
}

}  // namespace
