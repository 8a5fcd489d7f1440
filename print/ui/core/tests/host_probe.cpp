// Built under the file names of two host processes the library tells apart; answers one question
// by its exit code.
//   probe color             DrvDeviceCapabilities(DC_COLORDEVICE)
//   probe copies <printer>  dmCopies of a new UI context for the printer
#include "entry_points.h"
#include "ui_context.h"

#include <win/kernel.h>
#include <winp/base.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "color") == 0)
    return static_cast<int>(DrvDeviceCapabilities(nullptr, nullptr, DC_COLORDEVICE, nullptr, nullptr));
  if (argc >= 3 && std::strcmp(argv[1], "copies") == 0) {
    std::u16string name = winp::utf8_to_u16(argv[2]);
    HANDLE printer = nullptr;
    if (!OpenPrinterW(name.data(), &printer, nullptr)) return 200;
    UiContext* c = CreateUiContext(printer, nullptr);
    int copies = c ? c->settings.dm.dmCopies : 201;
    ReleaseUiContext(c);
    ClosePrinter(printer);
    return copies;
  }
  return 202;
}
