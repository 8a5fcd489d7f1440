// Stands for the push-scan program, which is outside the package: each start writes its
// command line (UTF-8) to a file of its own, "runs\<process id>.txt" beside the program.
#include <win/windows.h>
#include <win/crt.h>

#include <string>

int main() {
  WCHAR self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  WCHAR* slash = wcsrchr(self, u'\\');
  if (!slash) return 1;
  slash[1] = 0;
  WCHAR folder[MAX_PATH + 8];
  swprintf_s(folder, MAX_PATH + 8, u"%sruns", self);
  CreateDirectoryW(folder, nullptr);
  // Written under a passing name and renamed, so that a reader never sees half a line.
  WCHAR part[MAX_PATH + 32], file[MAX_PATH + 32];
  swprintf_s(part, MAX_PATH + 32, u"%s\\%u.part", folder, static_cast<unsigned>(GetCurrentProcessId()));
  swprintf_s(file, MAX_PATH + 32, u"%s\\%u.txt", folder, static_cast<unsigned>(GetCurrentProcessId()));
  const WCHAR* line = GetCommandLineW();
  char utf8[4096];
  int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof utf8, nullptr, nullptr);
  if (n <= 0) return 1;
  HANDLE h = CreateFileW(part, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(h, utf8, static_cast<DWORD>(n - 1), &written, nullptr);
  CloseHandle(h);
  return MoveFileExW(part, file, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
