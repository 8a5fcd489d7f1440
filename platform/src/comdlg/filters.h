// The open-file dialog's reading of a filter list, for the fuzz harness.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace winp::comdlg {

inline constexpr size_t kFilterLimit = 4096;
std::vector<std::pair<std::u16string, std::u16string>> walk_filters(const char16_t* filter);

}  // namespace winp::comdlg
