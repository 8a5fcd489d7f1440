// The scanner families behind the open exports: which family an open
// creates, the factory of each family this build carries, and the handles
// given out. A family without a factory answers as a scanner that cannot be
// found: a family that is not built never opens.
#pragma once

#include <velkor/scanner.h>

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
// The built families are in place before the first look-up; a registration
// replaces a family's factory (an empty one takes the family away).
void register_family(ScannerFamily f, const FamilyFactory& factory);
// Null while the family is not built.
const FamilyFactory* family_factory(ScannerFamily f);

// The handles the open exports gave out, with their families.
void remember_handle(IScanner* h, ScannerFamily f);
void forget_handle(IScanner* h);
bool handle_family(IScanner* h, ScannerFamily* f);

}  // namespace velkor
