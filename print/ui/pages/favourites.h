// The favourites of the basic page: named sets of all print settings kept per user in the
// settings file, chosen, saved and deleted through the page's editable list 1009.
#pragma once

#include "basic_page.h"
#include "ui_context.h"

#include <win/types.h>
#include <win/user.h>

// InitBasicDialog, before the controls are attached: the factory favourite and the current name
// are put into the store when missing.
void FavoritesStartup(UiContext* context);
void FillFavoritesList(BasicPage* page, UiContext* context);
// The favourite part of RefreshBasicPage.
void RefreshFavoriteName(BasicPage* page, UiContext* context);
void LoadFavorite(BasicPage* page, UiContext* context);
void FavoriteNameEdited(BasicPage* page, UiContext* context);
void FavoriteComboLostFocus(BasicPage* page, UiContext* context);
void FavoriteSelectionCancelled(BasicPage* page, UiContext* context);
void SaveFavorite(BasicPage* page, UiContext* context);
void DeleteFavorite(BasicPage* page, UiContext* context);
void RestoreBasicDefaults(BasicPage* page, UiContext* context);
// The commands of 1009, 1181, 1182 and 1064; false for any other control.
bool FavoritesCommand(BasicPage* page, UiContext* context, int id, int code);
// A settings set read from the store, brought into range as a DEVMODE from outside would be,
// with no custom paper sizes carried along.
void RepairLoadedSettings(UiContext* context, const DriverDevmode& before);
