// regserver: registers a self-registration library as an installer would. It loads the
// library by its Windows name, calls DllRegisterServer and prints the answer.
//
//   regserver <library's Windows path>      (WINROOT names the machine)
#include <win/windows.h>

#include <cstdio>
#include <string>

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 2) {
    std::fprintf(stderr, "usage: regserver <library's Windows path>\n");
    return 2;
  }
  HMODULE lib = LoadLibraryW(argv[1]);
  if (!lib) {
    std::fprintf(stderr, "regserver: cannot load the library (error %u)\n", static_cast<unsigned>(GetLastError()));
    return 1;
  }
  using Entry = HRESULT (*)();
  auto entry = reinterpret_cast<Entry>(GetProcAddress(lib, "DllRegisterServer"));
  if (!entry) {
    std::fprintf(stderr, "regserver: the library has no DllRegisterServer\n");
    return 1;
  }
  const HRESULT hr = entry();
  std::printf("DllRegisterServer: 0x%08X\n", static_cast<unsigned>(hr));
  FreeLibrary(lib);
  LocalFree(argv);
  return 0;
}
