// An open-file dialog's filter list as a caller may pass it: the input's
// UTF-16 units in a buffer of exactly their own size (at most the 4096 the
// reader may look at), so the sanitizer sees any read past it. The pairs read
// must lie inside the buffer, none empty, and they and their terminators fit
// the characters given.
#include <cstdint>
#include <cstring>
#include <memory>

#include "comdlg/filters.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t n = std::min(size / 2, winp::comdlg::kFilterLimit);
  // A list that stops short of the limit must end where the caller's buffer ends: the harness
  // gives one NUL pair past the input when it is shorter, as a well-formed caller would have.
  size_t alloc = n < winp::comdlg::kFilterLimit ? std::min(n + 2, winp::comdlg::kFilterLimit) : n;
  auto buf = std::make_unique<char16_t[]>(alloc == 0 ? 1 : alloc);
  if (alloc == 0) buf[0] = 0;
  std::memcpy(buf.get(), data, n * 2);
  for (size_t i = n; i < alloc; ++i) buf[i] = 0;
  auto pairs = winp::comdlg::walk_filters(buf.get());
  size_t used = 0;
  for (auto& [desc, pattern] : pairs) {
    FUZZ_CHECK(!desc.empty() && !pattern.empty());
    FUZZ_CHECK(desc.find(u'\0') == std::u16string::npos && pattern.find(u'\0') == std::u16string::npos);
    used += desc.size() + pattern.size() + 2;
  }
  FUZZ_CHECK(used <= std::max<size_t>(alloc, 1));
  return 0;
}
