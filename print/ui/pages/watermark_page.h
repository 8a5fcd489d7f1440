// The watermark page: the list of named watermarks of the settings file, the one chosen into
// the settings, the new, edit and delete commands, its preview, and on apply the copy of a
// picture into the shared configuration folder.
#pragma once

#include "controls.h"
#include "driver_devmode.h"
#include "settings_stores.h"
#include "ui_context.h"

#include <win/types.h>
#include <win/user.h>

#define WATERMARK_STORE_LIMIT 16
// The largest picture file the apply step publishes.
#define WATERMARK_COPY_LIMIT 31457280ULL

// The page object of the calling thread.
struct WatermarkPage {
  HWND page = nullptr;
  PlainControl list;  // 1145
};

INT_PTR CALLBACK WatermarkPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);

// ---- page operations ----
void InitWatermarkPage(HWND page);
void RefreshWatermarkPage(HWND page);
void UpdateWatermarkButtons(HWND page, int index, bool locked);
// 1, or 0 without a private part.
int ResetWatermarkSettings(PrivateDevmode* priv);
void DrawWatermarkPageItem(HWND page, const DRAWITEMSTRUCT* draw);

// ---- the built-in records and the page's state, kept per thread ----
// Record 1..5: none, "Confidential", "Watermark", the new text and the new picture.
const WatermarkRecord& BuiltInWatermark(int number);
// Gives the built-ins their names in the language of `context` (strings 146 and 5025).
void LocalizeBuiltInWatermarks(const UiContext* context);
// 1193 portrait, 1350 landscape.
int WatermarkPreviewControl();
bool WatermarkPicturesAllowed();

// ---- list operations on the calling thread's page ----
int FillWatermarkList();
bool SelectCurrentWatermark(int index);
void SetCurrentWatermark(const WatermarkRecord& record);
void DeleteSelectedWatermark();
int ChooseListedWatermark(int previous_index);
void MarkSettingsModified();

// ---- the store ----
// A malloc'ed array of the stored records in store order (free with free()); seeds an empty
// store with the built-in records 1 to 3.
WatermarkRecord* ListWatermarks(int* count);
WatermarkRecord* ListWatermarks(SettingsStore& store, int* count);
// The largest stored Index plus 1; past 65535 the lowest free index above 2.
WORD NextWatermarkIndex();
WORD NextWatermarkIndex(const WatermarkRecord* records, int count);
bool AddWatermark(const WatermarkRecord& record);
bool AddWatermark(SettingsStore& store, const WatermarkRecord& record);
bool ReplaceWatermark(const WatermarkRecord& record);
// Rewrites the store in Index order; on a failed add every record not stored is added back.
// True when the store was already in order or was rewritten.
bool SortWatermarkStore(SettingsStore& store);

// ---- apply ----
// "<public folder>\TESSARO\Config" (or under the common documents folder); empty on failure.
void WatermarkConfigFolder(WCHAR out[MAX_PATH]);
// Copies a regular BMP file of at most the limit into the folder under its own name, through
// an exclusive temporary file renamed over the old copy. True when copied.
bool PublishWatermarkPicture(const WCHAR* path);
// The overlay name as the page shows it: without everything from its last '.'.
void OverlayDisplayName(WCHAR* out, const WCHAR* overlay, size_t capacity);
