// A dialog template as an outside resource library may hold it: the dialog
// calls read it within the resource's size, and either make a dialog whose
// controls all exist or refuse with -1 / null.
#include <win/windows.h>
#include <win/resource.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_root.h"

namespace {

WinpResource g_entry{nullptr, 5, nullptr, 1, nullptr, 0};  // RT_DIALOG 1 of this program
const WinpResourceTable g_table{&g_entry, 1};

INT_PTR CALLBACK end_at_init(HWND h, UINT m, WPARAM, LPARAM) {
  if (m == WM_INITDIALOG) EndDialog(h, 5);
  return FALSE;
}

INT_PTR CALLBACK keep(HWND, UINT m, WPARAM, LPARAM) { return m == WM_INITDIALOG; }

// The template's style: at offset 12 of an extended template (version 1, signature 0xFFFF),
// else its first four bytes.
bool child_template(const uint8_t* p, size_t n) {
  auto u32 = [&](size_t at) {
    return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24;
  };
  const bool ex = n >= 4 && p[0] == 1 && p[1] == 0 && p[2] == 0xFF && p[3] == 0xFF;
  const size_t at = ex ? 12 : 0;
  if (n < at + 4) return false;
  return (u32(at) & (WS_CHILD | DS_CONTROL)) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  static bool registered = [] {
    winp::fuzz::root();
    winp_resources_register(&g_table);
    InitCommonControls();
    return true;
  }();
  (void)registered;
  // The bytes lie in a block of their exact size, so a read past them is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) memcpy(copy.get(), data, size);
  g_entry.data = copy.get();
  g_entry.size = DWORD(size);

  INT_PTR r = DialogBoxParamW(nullptr, MAKEINTRESOURCEW(1), nullptr, end_at_init, 0);
  FUZZ_CHECK(r == 5 || r == -1);
  HWND d = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(1), nullptr, keep, 0);
  // A child dialog (WS_CHILD or DS_CONTROL) has no window to live in here: the modal call makes it
  // a popup, the modeless one refuses it. Otherwise both make it or both refuse it.
  FUZZ_CHECK((d != nullptr) == (r == 5 && !child_template(data, size)));
  if (d) {
    for (HWND c = GetWindow(d, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
      FUZZ_CHECK(IsWindow(c) && GetParent(c) == d);
      WCHAR cls[64];
      FUZZ_CHECK(GetClassNameW(c, cls, 64) > 0);
    }
    FUZZ_CHECK(DestroyWindow(d));
  }
  FUZZ_CHECK(GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS) == 0);
  return 0;
}
