// A root with the data source manager beside the test program and scripted
// sources under twain_32, and a window to own them.
#pragma once

#include <root_test.h>
#include <win/kernel.h>
#include <win/user.h>

#include <filesystem>
#include <string>

class TwainRoot : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // Unit tests run as C:\Windows\System32\<program>: the manager goes beside it.
    put(DSM_BUILT, u"C:\\Windows\\System32\\TWAINDSM.dll");
  }
  void TearDown() override {
    if (parent_) DestroyWindow(parent_);
    RootTest::TearDown();
  }
  void put(const char* built, const std::u16string& where) {
    const std::string to = host(where);
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(built, to, std::filesystem::copy_options::overwrite_existing);
  }
  // A scripted source named `file` (A.ds, ...) with its script.
  void source(const std::string& script, const std::string& file = "Scripted") {
    const std::u16string name(file.begin(), file.end());
    put(SCRIPTED_BUILT, u"C:\\Windows\\twain_32\\Sim\\" + name + u".ds");
    write_file(host(u"C:\\Windows\\twain_32\\Sim\\" + name + u".ini"), script);
  }
  // Every line the scripted sources recorded.
  std::string record() {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(host(u"C:\\Windows\\twain_32\\Sim"), ec))
      if (e.path().extension() == ".log") out += read_file(e.path().string());
    return out;
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  HWND parent() {
    if (!parent_)
      parent_ = CreateWindowExW(0, u"STATIC", u"app", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr,
                                nullptr, nullptr);
    return parent_;
  }
  HWND parent_ = nullptr;
};
