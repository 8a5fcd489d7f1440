// A bitmap resource as an outside library may hold it, with or without the file header: the
// reader stays within the bytes and either makes a bitmap of the size the header gives or
// refuses with null.
#include <win/gdi.h>
#include <win/resource.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_check.h"

namespace {
WinpResource g_entry{nullptr, 2, nullptr, 1, nullptr, 0};  // RT_BITMAP 1 of this program
const WinpResourceTable g_table{&g_entry, 1};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  static bool registered = (winp_resources_register(&g_table), true);
  (void)registered;
  // The bytes lie in a block of their exact size, so a read past them is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) memcpy(copy.get(), data, size);
  g_entry.data = copy.get();
  g_entry.size = DWORD(size);
  HBITMAP bm = LoadBitmapW(nullptr, MAKEINTRESOURCEW(1));
  if (bm) {
    BITMAP b{};
    FUZZ_CHECK(GetObjectW(bm, sizeof b, &b) == (int)sizeof b);
    FUZZ_CHECK(b.bmWidth > 0 && b.bmWidth <= 32768 && b.bmHeight > 0 && b.bmHeight <= 32768);
    FUZZ_CHECK(b.bmBitsPixel == 1 || b.bmBitsPixel == 32);
    FUZZ_CHECK(DeleteObject(bm));
  }
  return 0;
}
