// Icon data as an .ico file (its first four bytes forced to an icon directory's) and as the group
// and image resources of a module: the readers stay within the bytes, take an image nearest the
// size asked for (the fifth byte's low bits) and either give an icon that draws or refuse with
// null; a destroyed icon leaves no object behind.
#include <win/kernel.h>
#include <win/kernel/memory.h>
#include <win/olectl.h>
#include <win/resource.h>
#include <win/user.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_check.h"

namespace {
WinpResource g_entries[2] = {{nullptr, 14, nullptr, 1, nullptr, 0},  // RT_GROUP_ICON 1
                             {nullptr, 3, nullptr, 1, nullptr, 0}};  // RT_ICON 1
const WinpResourceTable g_table{g_entries, 2};

void draw_and_destroy(HICON ic) {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bm = CreateBitmap(8, 8, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bm);
  FUZZ_CHECK(DrawIconEx(dc, 0, 0, ic, 8, 8, 0, nullptr, DI_NORMAL));
  SelectObject(dc, old);
  DeleteObject(bm);
  DeleteDC(dc);
  FUZZ_CHECK(DestroyIcon(ic));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput || size < 6) return 0;
  static bool registered = (winp_resources_register(&g_table), true);
  (void)registered;
  HANDLE self = GetCurrentProcess();
  DWORD gdi = GetGuiResources(self, GR_GDIOBJECTS), user = GetGuiResources(self, GR_USEROBJECTS);
  std::vector<uint8_t> file(data, data + size);
  file[0] = 0, file[1] = 0, file[2] = 1, file[3] = 0;
  static const int sizes[4] = {0, 16, 18, 48};
  int want = sizes[data[4] & 3];

  // As a file, through the picture loader.
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, size);
  std::memcpy(GlobalLock(mem), file.data(), size);
  IStream* s = nullptr;
  FUZZ_CHECK(CreateStreamOnHGlobal(mem, TRUE, &s) == S_OK);
  IPicture* p = nullptr;
  HRESULT hr = OleLoadPicture(s, (LONG)size, FALSE, IID_IPicture, reinterpret_cast<void**>(&p));
  s->Release();
  if (hr == S_OK) {
    SHORT type = 0;
    FUZZ_CHECK(p->get_Type(&type) == S_OK && type == PICTYPE_ICON);
    FUZZ_CHECK(p->Release() == 0);
  } else {
    FUZZ_CHECK(hr == CTL_E_INVALIDPICTURE);
  }

  // As resources: the group is the input, its first image the bytes after a one-entry directory.
  // Each lies in a block of its exact size.
  std::unique_ptr<uint8_t[]> group(new uint8_t[size]);
  std::memcpy(group.get(), file.data(), size);
  size_t tail = size > 20 ? size - 20 : 0;
  std::unique_ptr<uint8_t[]> image(new uint8_t[tail ? tail : 1]);
  if (tail) std::memcpy(image.get(), file.data() + 20, tail);
  g_entries[0].data = group.get();
  g_entries[0].size = DWORD(size);
  g_entries[1].data = image.get();
  g_entries[1].size = DWORD(tail);
  HICON ic = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(1), IMAGE_ICON, want, want, 0));
  if (ic) draw_and_destroy(ic);
  g_entries[0].data = g_entries[1].data = nullptr;
  g_entries[0].size = g_entries[1].size = 0;

  FUZZ_CHECK(GetGuiResources(self, GR_GDIOBJECTS) == gdi);
  FUZZ_CHECK(GetGuiResources(self, GR_USEROBJECTS) == user);
  return 0;
}
