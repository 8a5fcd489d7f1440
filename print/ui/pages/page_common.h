// What the pages of this library do alike: labels and titles from the language library, the help
// tables, the modified-settings name, pictures set into and drawn in controls, and bounded text.
#pragma once

#include "ui_context.h"

#include <win/types.h>
#include <win/user.h>

#include <cstddef>

struct LabelRow {
  int control;
  UINT string;
};
// Each label whose string and control both exist.
void SetLabels(HWND window, const UiContext* context, const LabelRow* rows, size_t count);
// The window text from a language string, when the string exists.
void SetTitleString(HWND window, const UiContext* context, UINT string);

struct HelpRow {
  int control;
  DWORD topic;
};
// WM_HELP: the topic of the control asked about; controls not in the table open nothing.
void HelpFromTable(HWND window, LPARAM help_info, const HelpRow* rows, size_t count);

// Language string 5005, or "Untitled" when it cannot be loaded; its length.
int ModifiedName(const UiContext* context, WCHAR out[130]);
// FavoriteName becomes the modified-settings name (cut to the field's 255 characters).
void WriteModifiedName(UiContext* context);

// Sets a bitmap into a static control and deletes the one it replaces (STM_SETIMAGE hands the
// previous image back); without the control the bitmap is deleted at once.
void SetStaticPicture(HWND control, HBITMAP bitmap);
// Takes the picture out of a static control and deletes it (the page's WM_DESTROY).
void ClearStaticPicture(HWND control);
// Draws a bitmap of `library` at its own size, centred in the owner-drawn item.
void DrawCentredBitmap(const DRAWITEMSTRUCT* draw, HMODULE library, int bitmap_id);

// Copies at most capacity - 1 characters and terminates; the length copied.
size_t CopyBounded(WCHAR* out, size_t capacity, const WCHAR* text);
// Appends within `capacity`; the new length.
size_t AppendBounded(WCHAR* out, size_t capacity, const WCHAR* text);
bool SameText(const WCHAR* a, const WCHAR* b);
// 8-bit text into UTF-16 (ASCII only, which is all the number formats write).
void WidenAscii(WCHAR* out, size_t capacity, const char* text);
