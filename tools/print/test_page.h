// The print host's built-in test page: text, lines, filled and stroked paths, pattern and hatch
// brushes, pictures and gradients, so that every drawing call a driver can hook is made.
#pragma once

#include <winp/printhost.h>

#include <string>

namespace printdoc {

// Records the test page for a page of `width` x `height` pixels at `dpi` into `page`.
void build_test_page(winp::print::DisplayList& page, LONG width, LONG height, LONG dpi,
                     const std::u16string& printer);

}  // namespace printdoc
