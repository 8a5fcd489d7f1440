// The shell's record of what it was asked to open. Internal to the platform library.
#pragma once

#include <win/types.h>

#include <string_view>

namespace winp {

// Appends "verb<TAB>target<TAB>params<TAB>show" to shell/opened.log under the
// root with one write (tabs and line ends inside the fields become blanks).
// 0 or a Windows error.
DWORD record_open(std::u16string_view verb, std::u16string_view target, std::u16string_view params, int show);

}  // namespace winp
