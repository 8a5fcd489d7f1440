// Writes `count` printer data values named "<prefix><n>" to a printer of the
// root WINROOT names: the other half of the cross-process printer data test.
#include <win/kernel.h>
#include <win/spool.h>
#include <winp/base.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::u16string printer = winp::utf8_to_u16(argv[1]), prefix = winp::utf8_to_u16(argv[2]);
  int count = std::atoi(argv[3]);
  PRINTER_DEFAULTSW pd{nullptr, nullptr, PRINTER_ALL_ACCESS};
  HANDLE h = nullptr;
  if (!OpenPrinterW(printer.data(), &h, &pd)) return 3;
  for (int i = 0; i < count; ++i) {
    std::u16string name = prefix + winp::utf8_to_u16(std::to_string(i));
    DWORD v = static_cast<DWORD>(i);
    if (SetPrinterDataW(h, name.data(), REG_DWORD, reinterpret_cast<LPBYTE>(&v), sizeof v) != 0) return 4;
  }
  ClosePrinter(h);
  return 0;
}
