// A machine root for the save settings and the output writer: the driver ini
// under the name the test program gives, and helpers to install the encoder,
// the OCR runner and engine, and programs that record their command lines in
// the program folder (C:\Windows\System32, where the test program "lies").
#pragma once

#include <output_writer.h>
#include <root_test.h>
#include <save_settings.h>
#include <win/registry.h>
#include <win/shell.h>
#include <win/windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace writer_test {

namespace fs = std::filesystem;

inline std::string Utf8(std::u16string_view s) {
  std::string out;
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  out.resize(n);
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

inline void Copy260(WCHAR (&to)[260], std::u16string_view from) {
  size_t n = 0;
  for (; n < from.size() && n < 260; ++n) to[n] = from[n];
  if (n < 260) to[n] = 0;
}

inline SaveSettings Record(std::u16string_view folder, std::u16string_view name, std::u16string_view extension) {
  SaveSettings r{};
  Copy260(r.szFolder, folder);
  Copy260(r.szFileName, name);
  Copy260(r.szExtension, extension);
  return r;
}

class WriterRoot : public winp::testing::RootTest {
 protected:
  static constexpr char16_t kProgramFolder[] = u"C:\\Windows\\System32\\";

  void SetUp() override {
    RootTest::SetUp();
    ini_ = std::u16string(static_cast<LPCWSTR>(DriverIniPath()));
    ASSERT_FALSE(ini_.empty());
    write_file(host(ini_),
               "[TWAIN]\r\nFile Prefix=T7415\r\nSetting Folder=\\TESSARO\r\nSetting Path=\\TESSARO\\T7415\\\r\n");
    WCHAR appdata[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, appdata), S_OK);
    appdata_ = appdata;
    fs::create_directories(host(u"C:\\Windows\\System32"));
    fs::create_directories(host(u"C:\\scans"));
  }

  std::u16string settings_file() const { return appdata_ + u"\\TESSARO\\T7415\\imgSaveSettings.dat"; }

  void WriteRecord(const SaveSettings& r, size_t bytes = sizeof(SaveSettings)) {
    fs::create_directories(fs::path(host(settings_file())).parent_path());
    write_file(host(settings_file()), std::string_view(reinterpret_cast<const char*>(&r), bytes));
  }

  // A program of the root (copied from the build) under a Windows path.
  void Install(const char* built, std::u16string_view win) {
    fs::create_directories(fs::path(host(win)).parent_path());
    fs::copy_file(built, host(win), fs::copy_options::overwrite_existing);
  }

  // The command lines the recording program at `win` was started with, in order of start.
  std::vector<std::string> Runs(std::u16string_view win) {
    std::vector<std::string> runs;
    fs::path folder = fs::path(host(win)).parent_path() / "runs";
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().extension() == ".txt") files.push_back(e.path());
    for (const auto& f : files) runs.push_back(read_file(f.string()));
    return runs;
  }

  // Waits (real time, bounded) until the recording program has written `count` runs.
  std::vector<std::string> WaitRuns(std::u16string_view win, size_t count) {
    for (int i = 0; i < 1000; ++i) {
      auto runs = Runs(win);
      if (runs.size() >= count) return runs;
      ::usleep(10000);
    }
    return Runs(win);
  }

  static void SetDefault(HKEY root, LPCWSTR sub, const std::u16string* value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    if (value) {
      RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                     static_cast<DWORD>((value->size() + 1) * 2));
    } else {
      RegDeleteValueW(key, nullptr);
    }
    RegCloseKey(key);
  }
  // The default value, or "<none>".
  static std::u16string GetDefault(HKEY root, LPCWSTR sub) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, sub, 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<none>";
    WCHAR buffer[300] = {};
    DWORD type = 0, size = sizeof buffer - 2;
    LSTATUS rc = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::u16string(buffer) : u"<none>";
  }

  std::u16string ini_;
  std::u16string appdata_;
};

}  // namespace writer_test
