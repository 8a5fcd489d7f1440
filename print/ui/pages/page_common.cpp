// What the pages of this library do alike.
#include "page_common.h"

#include "resource_string.h"
#include "routines.h"

#include <win/gdi.h>

#include <cstring>

// Gives the pages shared steps: strings from the context's language library, help topics, the
// modified-settings name, pictures in controls, and bounded wide text. WriteModifiedName takes its
// text through ModifiedName, and AppendBounded finishes through CopyBounded, so its cut and
// terminator hold for both. A bitmap handed to SetStaticPicture belongs to the control until
// another replaces it or ClearStaticPicture takes it out.
void SetLabels(HWND window, const UiContext* context, const LabelRow* rows, size_t count) {
  if (!context || !context->language) return;
  for (size_t i = 0; i < count; ++i) {
    HWND control = GetDlgItem(window, rows[i].control);
    WCHAR text[512];
    if (control && LoadStringW(context->language, rows[i].string, text, 512) > 0) SetWindowTextW(control, text);
  }
}

void SetTitleString(HWND window, const UiContext* context, UINT string) {
  WCHAR text[512];
  if (context && context->language && LoadStringW(context->language, string, text, 512) > 0)
    SetWindowTextW(window, text);
}

void HelpFromTable(HWND window, LPARAM help_info, const HelpRow* rows, size_t count) {
  const auto* info = reinterpret_cast<const HELPINFO*>(help_info);
  if (!info) return;
  for (size_t i = 0; i < count; ++i)
    if (rows[i].control == info->iCtrlId) {
      ShowContextHelp(window, rows[i].topic);
      return;
    }
}

int ModifiedName(const UiContext* context, WCHAR out[130]) {
  int n = LoadModifiedName(out, context);
  if (n > 0) return n;
  return static_cast<int>(CopyBounded(out, 130, u"Untitled"));
}

void WriteModifiedName(UiContext* context) {
  if (!context || !context->priv) return;
  WCHAR name[130];
  ModifiedName(context, name);
  CopyBounded(context->priv->FavoriteName, 256, name);
}

void SetStaticPicture(HWND control, HBITMAP bitmap) {
  if (!control) {
    if (bitmap) DeleteObject(bitmap);
    return;
  }
  auto previous = reinterpret_cast<HGDIOBJ>(
      SendMessageW(control, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap)));
  // Setting the same bitmap twice hands back the handle now on display, which must not be deleted.
  if (previous && previous != bitmap) DeleteObject(previous);
}

void ClearStaticPicture(HWND control) {
  if (!control) return;
  auto previous = reinterpret_cast<HGDIOBJ>(SendMessageW(control, STM_SETIMAGE, IMAGE_BITMAP, 0));
  if (previous) DeleteObject(previous);
}

void DrawCentredBitmap(const DRAWITEMSTRUCT* draw, HMODULE library, int bitmap_id) {
  if (!draw || !library) return;
  HBITMAP bitmap = LoadBitmapW(library, MAKEINTRESOURCEW(bitmap_id));
  if (!bitmap) return;
  BITMAP info{};
  if (GetObjectW(bitmap, sizeof info, &info)) {
    const RECT& item = draw->rcItem;
    RECT r;
    // Half the spare room goes before the bitmap: an item from 10 to 110 and a bitmap 40 wide give
    // left 10 + 60 / 2 = 40. A bitmap larger than the item overhangs it on both sides.
    r.left = item.left + (item.right - item.left - info.bmWidth) / 2;
    r.top = item.top + (item.bottom - item.top - info.bmHeight) / 2;
    r.right = r.left + info.bmWidth;
    r.bottom = r.top + info.bmHeight;
    StretchMaskedBitmap(draw->hDC, bitmap, &r, 0xCED3D6);
  }
  DeleteObject(bitmap);
}

size_t CopyBounded(WCHAR* out, size_t capacity, const WCHAR* text) {
  if (!out || capacity == 0) return 0;
  size_t n = 0;
  // Null text copies as empty. One place is kept for the zero: with capacity 4, "abcde" becomes
  // "abc" and 3 comes back.
  if (text)
    for (; n + 1 < capacity && text[n]; ++n) out[n] = text[n];
  out[n] = 0;
  return n;
}

size_t AppendBounded(WCHAR* out, size_t capacity, const WCHAR* text) {
  if (!out || capacity == 0) return 0;
  size_t n = 0;
  while (n < capacity && out[n]) ++n;
  // No zero within the capacity: the last character gives way to one, and nothing is appended.
  if (n == capacity) {
    out[capacity - 1] = 0;
    return capacity - 1;
  }
  return n + CopyBounded(out + n, capacity - n, text);
}

bool SameText(const WCHAR* a, const WCHAR* b) {
  // Two nulls are the same; null and an empty string are not.
  if (!a || !b) return a == b;
  for (; *a && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

void WidenAscii(WCHAR* out, size_t capacity, const char* text) {
  if (!out || capacity == 0) return;
  size_t n = 0;
  for (; n + 1 < capacity && text && text[n]; ++n) out[n] = static_cast<unsigned char>(text[n]);
  out[n] = 0;
}
