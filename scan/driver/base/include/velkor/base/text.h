// Text between UTF-16 and a code page (CP_ACP, CP_UTF8), through the Windows
// conversion calls; characters the code page lacks become '?'.
#pragma once

#include <win/types.h>

#include <string>
#include <string_view>

namespace velkor {

std::u16string from_code_page(UINT code_page, std::string_view text);
std::string to_code_page(UINT code_page, std::u16string_view text);

}  // namespace velkor
