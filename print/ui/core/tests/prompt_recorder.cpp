// Stands in for the manual-duplex prompt: writes its file name and command line as one line to
// a file of its own in C:\prompt_started (several may start at once), so a test sees what it
// was started as.
#include <win/kernel.h>
#include <winp/base.h>

#include <cstdio>
#include <string>

int main() {
  WCHAR path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::u16string line = std::u16string(path) + u"\t" + GetCommandLineW() + u"\n";
  char bytes[4 * (MAX_PATH + 1024)] = {};
  int n = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), bytes, sizeof(bytes),
                              nullptr, nullptr);
  CreateDirectoryW(u"C:\\prompt_started", nullptr);
  const std::u16string log = u"C:\\prompt_started\\" + winp::utf8_to_u16(std::to_string(GetCurrentProcessId())) + u".log";
  HANDLE f = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(f, bytes, static_cast<DWORD>(n), &written, nullptr);
  CloseHandle(f);
  return 0;
}
