// Code-page internals shared by the text component's sources.
#pragma once

#include <win/types.h>

#include <string>
#include <string_view>

namespace winp {

// CP_ACP, CP_OEMCP and CP_THREAD_ACP resolved to a real code page number.
UINT resolve_code_page(UINT cp);
// Whether `cp` (already resolved) can be converted.
bool code_page_known(UINT cp);
// UTF-16 to code page `cp`, unmappable characters becoming `dflt`.
std::string u16_to_mb_with(UINT cp, std::u16string_view s, std::string_view dflt, bool* ok);

}  // namespace winp
