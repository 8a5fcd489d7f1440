// Stands in for the manual-duplex prompt: appends its file name and command line, one line each
// start, to C:\prompt_started.log, so a test sees what it was started as.
#include <win/kernel.h>

#include <cstdio>
#include <string>

int main() {
  WCHAR path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::u16string line = std::u16string(path) + u"\t" + GetCommandLineW() + u"\n";
  char bytes[4 * (MAX_PATH + 1024)] = {};
  int n = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), bytes, sizeof(bytes),
                              nullptr, nullptr);
  HANDLE f = CreateFileW(u"C:\\prompt_started.log", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  SetFilePointer(f, 0, nullptr, FILE_END);
  DWORD written = 0;
  WriteFile(f, bytes, static_cast<DWORD>(n), &written, nullptr);
  CloseHandle(f);
  return 0;
}
