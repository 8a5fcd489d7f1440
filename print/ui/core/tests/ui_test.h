// A root with the stand-in language library where the settings core looks for it.
#pragma once

#include <root_test.h>
#include <winp/base.h>

#include <filesystem>
#include <string>

class UiCoreTest : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    install_language_library();
  }

  // The test program reports itself in C:\Windows\System32, the folder the loader searches.
  void install_language_library(const char* as = "T7415enus.dll") {
    std::filesystem::copy_file(LANGUAGE_DLL, host(u"C:\\Windows\\System32") + "/" + as,
                               std::filesystem::copy_options::overwrite_existing);
  }
  void remove_language_library(const char* name = "T7415enus.dll") {
    std::filesystem::remove(host(u"C:\\Windows\\System32") + "/" + name);
  }

  // Adds a line to the machine's settings and makes the layer read them again.
  void machine_setting(const std::string& line) {
    std::string conf = read_file(root() + "/machine.conf");
    write_file(root() + "/machine.conf", conf + line + "\n");
    winp::root_reset();
  }
};
