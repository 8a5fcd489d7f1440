// The hooks that root_reset() runs before it forgets the root.
#pragma once

namespace winp {

// Runs every hook added with on_root_reset or SetRootResetHandler, each once, in the order added.
void run_root_reset_hooks();

}  // namespace winp
