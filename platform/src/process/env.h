// The process's Windows environment. Internal to the platform library.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace winp {

// The Windows variables of this process, in the order they were defined.
std::vector<std::pair<std::u16string, std::u16string>> env_snapshot();
// True for the layer's own variables (WINROOT, WINCWD, ...), kept out of the Windows view.
bool layer_variable(std::string_view name);
// Set by start-up code when the host environment was written by a parent's
// CreateProcess: it then is the Windows environment and wins over the root's defaults.
void env_mark_inherited();

}  // namespace winp
