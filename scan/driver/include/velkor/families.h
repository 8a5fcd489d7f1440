// Where the scanner families, the device library's probes and the network
// search plug into the exports. Each registers itself when its sources are
// linked into the driver (a static object whose constructor calls the
// register function). Until then the exports answer as for a scanner that
// cannot be found: a family that is not built never opens.
#pragma once

#include <velkor/scanner.h>

#include <vector>

namespace velkor {

enum class ScannerFamily { Default, C, K, L, N };
const char* family_name(ScannerFamily f);

// The family Velkor_Open creates from the family flags: L, else K, else N,
// else the default family.
ScannerFamily choose_family(bool platform_l, bool platform_k, bool platform_n);
// The same from the process-wide flags as they stand.
ScannerFamily choose_open_family();

struct FamilyFactory {
  // A new, unopened scanner object; null when none could be made.
  IScanner* (*create)() = nullptr;
  // N family only: sets the object's m_nSource, and its slot 22 GetCancelCause.
  void (*set_source)(IScanner* scanner, int source) = nullptr;
  int (*cancel_cause)(IScanner* scanner) = nullptr;
};
void register_family(ScannerFamily f, const FamilyFactory& factory);
// Null while the family is not built.
const FamilyFactory* family_factory(ScannerFamily f);

// The handles the open exports gave out, with their families.
void remember_handle(IScanner* h, ScannerFamily f);
void forget_handle(IScanner* h);
bool handle_family(IScanner* h, ScannerFamily* f);

// Velkor_CheckConnect's probe of the USB ports: 0 found, 12 none.
using UsbProbe = int (*)();
void register_usb_probe(UsbProbe probe);
UsbProbe usb_probe();

// One entry of the list of found network scanners (UTF-16, zero-terminated).
struct FoundScanner {
  WCHAR name[1024];    // the wanted-model text that matched
  WCHAR address[256];  // dotted quad, or the IPv6 answer's address text
};
static_assert(sizeof(FoundScanner) == 2560 && offsetof(FoundScanner, address) == 2048);
// The network search: appends the scanners that answer to `found`.
using NetworkSearch = void (*)(std::vector<FoundScanner>& found);
void register_network_search(NetworkSearch search);
NetworkSearch network_search();

// The device library's mode switch (type 1 Pirra A3, 2 Tellan; the width,
// length and flag are kept by it).
using ScanModeSwitch = int (*)(int type, int width, int length, int flag);
void register_scan_mode_switch(ScanModeSwitch fn);
ScanModeSwitch scan_mode_switch();

}  // namespace velkor
