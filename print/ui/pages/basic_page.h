// The basic page: copies and collation, reverse order, resolution and two-sided printing, with
// the information icons that say why the two-sided choices are locked.
#pragma once

#include "controls.h"
#include "option_tracker.h"
#include "ui_context.h"

#include <win/types.h>
#include <win/user.h>

#include <memory>

#define BASIC_TOOLTIP_CHARS 1024

struct BasicPage {
  IntSpin copies_spin;
  NumberField copies;
  PlainControl favorites;
  RadioGroup duplex_group;
  OptionControl option1240, option1125, option1241, option1414;
  RadioGroup resolution_group;
  OptionControl option1243, option1242;
  OptionControl collate, reverse;
  PlainControl save, remove;
  HWND window = nullptr;
  std::unique_ptr<OptionTracker> tracker;
  WCHAR last_name[260] = {};
  bool restore_suppressed = false;
  LONG duplex_allowed = 1;
  HWND tooltips[3] = {};
  // The tooltip text handed out last; it outlives the notification.
  WCHAR tooltip_text[BASIC_TOOLTIP_CHARS + 1] = {};
};

INT_PTR CALLBACK BasicPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
BasicPage* ThreadBasicPage();

void UpdateFavoriteName(BasicPage* page, UiContext* context);
void RefreshBasicPage(BasicPage* page, UiContext* context);
void SetDuplexAvailable(BasicPage* page, bool on);
void SetBookletDuplex(BasicPage* page, UiContext* context, bool on);
void SetDuplexPicture(BasicPage* page, const UiContext* context, int duplex, int orientation);
// The bitmap of picture 1453 for these settings.
int DuplexPictureId(int duplex, int orientation);
// Icon 1447's reasons joined with string 408, at most BASIC_TOOLTIP_CHARS characters.
void DuplexLockReasons(const UiContext* context, WCHAR* out, size_t capacity);
