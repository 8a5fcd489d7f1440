// What the module component tells the rest of the platform library about
// loaded modules. Internal.
#pragma once

#include <win/types.h>

namespace winp {

// The load address of a live module's ELF object (the base dladdr reports for
// addresses inside it); NULL stands for the program. nullptr when `module` is
// not a live module.
const void* module_base(HMODULE module);

}  // namespace winp
