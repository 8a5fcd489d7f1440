// The favourites of the basic page.
#include "favourites.h"

#include "devmode_merge.h"
#include "framework.h"
#include "language.h"
#include "page_common.h"
#include "resource_string.h"
#include "routines.h"
#include "settings_stores.h"
#include "ui_helpers.h"

#include <win/commctrl.h>
#include <win/kernel.h>

#include <cstring>
#include <memory>

namespace {

// Lets every early return free the list.
struct NameListFree {
  void operator()(NameList* list) const { FreeNameList(list); }
};
using Names = std::unique_ptr<NameList, NameListFree>;

void Changed(HWND page) { SendMessageW(GetParent(page), PSM_CHANGED, reinterpret_cast<WPARAM>(page), 0); }

void EnableControl(const ControlWrapper& control, bool on) { EnableWindow(control.window(), on ? TRUE : FALSE); }

// Message boxes follow the reading direction of the interface language.
UINT RtlFlags() { return LanguageIsRightToLeft() ? MB_RTLREADING | MB_RIGHT : 0; }

int Box(HWND owner, const UiContext* c, UINT text_id, UINT caption_id, UINT flags) {
  // Zeroed, so that a load which writes nothing leaves an empty string to show.
  WCHAR text[520] = {}, caption[520] = {};
  LoadResourceString(c ? c->language : nullptr, text_id, text, 520);
  LoadResourceString(c ? c->language : nullptr, caption_id, caption, 520);
  return MessageBoxW(owner, text, caption, flags | RtlFlags());
}

int ErrorBox(HWND owner, const WCHAR* text) { return MessageBoxW(owner, text, u"Error", MB_OK | RtlFlags()); }

int LocaleDefaultPaper() { return LocaleUsesA4() ? DMPAPER_A4 : DMPAPER_LETTER; }

void LanguageString(const UiContext* c, UINT id, WCHAR* out, int capacity) {
  // Only a string the library has: a missing one names no reserved name.
  out[0] = 0;
  if (!c || !c->language || LoadStringW(c->language, id, out, capacity) <= 0) out[0] = 0;
}

// The list's edit text, at most 256 characters, trimmed in place; its start.
WCHAR* ListText(const BasicPage* p, WCHAR text[257]) {
  // Stays empty when the list has no window, and callers treat that as no name. The result points
  // into the caller's buffer, which must outlive its use.
  text[0] = 0;
  if (p->favorites.window()) GetWindowTextW(p->favorites.window(), text, 257);
  text[256] = 0;
  return TrimText(text);
}

void PutListText(const BasicPage* p, const WCHAR* text) {
  if (!p->favorites.window()) return;
  SetWindowTextW(p->favorites.window(), text);
  const int n = lstrlenW(text);
  // Equal start and end put the caret behind the last character, so typing goes on from there.
  SendMessageW(p->favorites.window(), CB_SETEDITSEL, 0, MAKELPARAM(n, n));
}

// The first item whose text equals `name` exactly (case included), or -1.
int FindItem(const BasicPage* p, const WCHAR* name) {
  HWND list = p->favorites.window();
  if (!list) return -1;
  const int count = static_cast<int>(SendMessageW(list, CB_GETCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    const LRESULT len = SendMessageW(list, CB_GETLBTEXTLEN, i, 0);
    // CB_GETLBTEXT takes no buffer size, so the length is checked beforehand: 256 characters and
    // the terminator just fill item.
    if (len < 0 || len > 256) continue;
    WCHAR item[257] = {};
    SendMessageW(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item));
    if (SameText(item, name)) return i;
  }
  return -1;
}

// chars leaves out the terminator: 31 gives a room of 32, and 255 or more gives the whole 256.
void SetFavoriteName(UiContext* c, const WCHAR* name, size_t chars) {
  if (c && c->priv) CopyBounded(c->priv->FavoriteName, chars + 1 < 256 ? chars + 1 : 256, name);
}

// The settings set of the process-wide defaults, or null before any context was made.
const DriverDevmode* DefaultSettings() {
  const UiContext* saved = SavedUiContext();
  return saved ? &saved->settings : nullptr;
}

// The store reads a settings set through these pointers.
struct SettingsView {
  // The pointers aim into this object's own record. A copied SettingsView would still point at the
  // source's record, and a view is valid just as long as the object it came from.
  DriverDevmode record;
  PrivateDevmode* priv = &record.priv;
  DEVMODEW* pub = &record.dm;
  FavoriteContext view() { return FavoriteContext{&record, &priv, &pub}; }
};

// The name in the process-wide defaults comes first; string 202 stands in when there are no
// defaults or their name is empty.
void FactoryName(const UiContext* c, WCHAR out[256]) {
  out[0] = 0;
  if (const DriverDevmode* d = DefaultSettings()) CopyBounded(out, 256, d->priv.FavoriteName);
  if (!out[0]) LanguageString(c, 202, out, 256);
}

void NewSnapshot(BasicPage* p, UiContext* c) {
  if (p->tracker && p->tracker->snapshot && c) p->tracker->snapshot->TakeSnapshot(&c->settings);
}

void RedrawCollation(BasicPage* p) { InvalidateRect(GetDlgItem(p->window, 1176), nullptr, TRUE); }

// The first watermark of the store whose Index is `index`; with `first`, the store's first one.
bool FindWatermark(WORD index, WatermarkRecord* match, WatermarkRecord* first, bool* have_first) {
  WatermarkStore store;
  *have_first = false;
  Names names(CreateNameList());
  if (!names) return false;
  const int n = store.List(names->names, names->count);
  for (int i = 0; i < n; ++i) {
    WatermarkRecord record{};
    // An unreadable entry is passed over, so the first record handed out is the first readable
    // one, not always the first listed.
    if (!store.Get(names->names[i], &record, sizeof record)) continue;
    if (!*have_first) {
      *first = record;
      *have_first = true;
    }
    if (record.Index == index) {
      *match = record;
      return true;
    }
  }
  return false;
}

}  // namespace

// Sets the loaded values aside, puts the earlier settings back and merges the loaded ones over
// them, so that stored values reach the context through MergeDevmode rather than directly.
void RepairLoadedSettings(UiContext* c, const DriverDevmode& before) {
  DriverDevmode loaded;
  std::memcpy(&loaded, &c->settings, sizeof loaded);
  std::memcpy(&c->settings, &before, sizeof before);
  // Both pointers are aimed at the context's own record, the one the merge below works on.
  c->priv = &c->settings.priv;
  c->pub = &c->settings.dm;
  // The stored header says nothing the merge may trust: it is the context's own.
  std::memcpy(loaded.dm.dmDeviceName, before.dm.dmDeviceName, sizeof loaded.dm.dmDeviceName);
  loaded.dm.dmSpecVersion = before.dm.dmSpecVersion;
  loaded.dm.dmDriverVersion = before.dm.dmDriverVersion;
  // The sizes describe this build's layout, whatever the stored record claimed.
  loaded.dm.dmSize = sizeof(DEVMODEW);
  loaded.dm.dmDriverExtra = PRIVATE_DEVMODE_SIZE;
  loaded.dm.dmFields = before.dm.dmFields;
  loaded.priv.Signature = before.priv.Signature;
  MergeDevmode(&c->settings, &loaded.dm);
  // What the merge leaves of the private part it has validated; the name is the favourite's own.
  std::memset(c->settings.priv.CustomPaperSize, 0, sizeof c->settings.priv.CustomPaperSize);
}

// Settles the current name first, then adds the factory favourite and the current one if the store
// lacks them. Needs both settings pointers of the context.
void FavoritesStartup(UiContext* c) {
  if (!c || !c->priv || !c->pub) return;
  WCHAR factory[256], modified[130];
  FactoryName(c, factory);
  ModifiedName(c, modified);
  const DEVMODEW* dm = c->pub;
  // Settings that differ from the factory values may not carry the factory name. In an A4 locale,
  // for example, Letter paper under that name turns it into the modified name.
  if (SameText(c->priv->FavoriteName, factory) &&
      (dm->dmPaperSize != LocaleDefaultPaper() || dm->dmDuplex != 1 || dm->dmDefaultSource != 7))
    CopyBounded(c->priv->FavoriteName, 256, modified);
  FavoriteStore store;
  // Get with a null view serves as a test for existence. An empty factory name is not stored.
  if (factory[0] && !store.Get(factory, nullptr, 0)) {
    SettingsView defaults;
    if (const DriverDevmode* d = DefaultSettings())
      std::memcpy(&defaults.record, d, sizeof defaults.record);
    else
      std::memcpy(&defaults.record, &c->settings, sizeof defaults.record);
    FavoriteContext view = defaults.view();
    store.Add(factory, &view, 0);
  }
  // The modified name marks settings that belong to no favourite, so no entry is made for it here.
  if (c->priv->FavoriteName[0] && !SameText(c->priv->FavoriteName, modified) &&
      !store.Get(c->priv->FavoriteName, nullptr, 0)) {
    FavoriteContext view = FavoriteContextOf(c);
    store.Add(c->priv->FavoriteName, &view, 0);
  }
}

void FillFavoritesList(BasicPage* p, UiContext* c) {
  if (!p || !c || !c->priv) return;
  FavoriteStore store;
  if (!store.Prepare()) return;
  int count = store.Count();
  if (count == 0) {
    // Names past 31 characters are not stored, the same limit SaveFavorite cuts to. The list then
    // stays as it was.
    if (lstrlenW(c->priv->FavoriteName) > 31) return;
    FavoriteContext view = FavoriteContextOf(c);
    store.Add(c->priv->FavoriteName, &view, 0);
    store.SaveCurrent(c->priv->FavoriteName, &view, 0);
    // Assumed rather than counted again: if the add failed, the listing below does not come to 1
    // and the function leaves.
    count = 1;
  }
  Names names(CreateNameList());
  if (!names) return;
  const int listed = store.List(names->names, names->count);
  // Checked before the reset, so a listing that disagrees with the count leaves the old items in
  // place.
  if (listed != count) return;
  HWND list = p->favorites.window();
  SendMessageW(list, CB_RESETCONTENT, 0, 0);
  for (int i = 0; i < listed; ++i) SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(names->names[i]));
  // Nothing is selected yet; RefreshFavoriteName picks the item.
  SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
}

// Brings list and settings into step: a name found in the list is selected, and one that is
// missing is replaced by the modified name in both places.
void RefreshFavoriteName(BasicPage* p, UiContext* c) {
  if (!p || !c || !c->priv || !p->favorites.window()) return;
  WCHAR name[257];
  CopyBounded(name, 257, c->priv->FavoriteName);
  WCHAR modified[130];
  ModifiedName(c, modified);
  const int match = FindItem(p, name);
  if (match < 0) {
    SetFavoriteName(c, modified, 255);
    SetWindowTextW(p->favorites.window(), modified);
  } else {
    // Selecting the item shows its text; setting it again would read as typing.
    SendMessageW(p->favorites.window(), CB_SETCURSEL, match, 0);
  }
  // Deleting is offered from the second item on: index 0 and a missing name (-1) both switch it
  // off.
  EnableControl(p->remove, match > 0);
}

void LoadFavorite(BasicPage* p, UiContext* c) {
  if (!p || !c || !c->priv) return;
  // Set ahead of the early returns, so that a CBN_CLOSEUP coming after this leaves the list text
  // alone instead of putting the stored name back.
  p->restore_suppressed = true;
  WCHAR text[257];
  if (p->favorites.ComboSelectedText(text, 257) < 0) {
    EnableControl(p->save, false);
    return;
  }
  WCHAR* name = TrimText(text);
  if (!name[0]) {
    Box(p->window, c, 2064, 2060, MB_OK);
    return;
  }
  // No return here: choosing the current favourite again still reads it from the store and drops
  // changes made since.
  if (SameText(name, c->priv->FavoriteName)) {
    EnableControl(p->save, false);
    if (SameText(name, p->last_name)) EnableControl(p->remove, true);
    CopyBounded(p->last_name, 260, name);
  }
  // Get writes into the context's settings, so the values from before must be kept for
  // RepairLoadedSettings to merge onto.
  auto before = std::make_unique<DriverDevmode>();
  std::memcpy(before.get(), &c->settings, sizeof *before);
  FavoriteStore store;
  FavoriteContext view = FavoriteContextOf(c);
  if (!store.Get(name, &view, 0)) {
    Box(p->window, c, 2062, 2060, MB_OK);
    return;
  }
  RepairLoadedSettings(c, *before);
  // Comes after the repair, which rewrites the whole settings set, name included.
  SetFavoriteName(c, name, 255);
  DEVMODEW* dm = c->pub;
  // The custom paper may have been deleted since the favourite was saved; its code then gives way
  // to the locale's default paper.
  if (dm->dmPaperSize >= CUSTOM_PAPER_FIRST_CODE) {
    CustomPaperRecord paper{};
    if (!FindPreparedCustomPaper(dm->dmPaperSize, &paper)) dm->dmPaperSize = LocaleDefaultPaper();
  }
  WatermarkRecord match{}, first{};
  bool have_first = false;
  // A watermark that is no longer in the store is replaced by the first one there. With no
  // readable watermark at all, the favourite's own data stays.
  if (!FindWatermark(c->priv->WatermarkData.Index, &match, &first, &have_first) && have_first)
    c->priv->WatermarkData = first;
  RefreshBasicPage(p, c);
  // FavoriteComboLostFocus puts this name back when the text is left empty.
  CopyBounded(p->last_name, 260, name);
  WCHAR reserved[257];
  LanguageString(c, 4011, reserved, 257);
  // A missing string leaves reserved empty, and the first test keeps that from counting as a
  // match.
  if (reserved[0] && SameText(name, reserved)) {
    const bool a4 = LocaleUsesA4();
    dm->dmPaperSize = a4 ? DMPAPER_A4 : DMPAPER_LETTER;
    // In tenths of a millimetre: A4 is 210.0 by 297.0, Letter 215.9 by 279.4.
    dm->dmPaperWidth = a4 ? 2100 : 2159;
    dm->dmPaperLength = a4 ? 2970 : 2794;
    EnableControl(p->save, false);
    EnableControl(p->remove, false);
  }
  EnableControl(p->save, false);
  Changed(p->window);
}

void FavoriteNameEdited(BasicPage* p, UiContext* c) {
  if (!p) return;
  WCHAR buffer[257];
  WCHAR* text = ListText(p, buffer);
  if (!text[0]) {
    EnableControl(p->save, false);
    EnableControl(p->remove, false);
    return;
  }
  // The cleaned text goes back into the list and the function stops, so the buttons are not judged
  // on a name that is no longer shown.
  if (!IsValidFavoriteName(text)) {
    StripInvalidNameChars(text);
    PutListText(p, text);
    return;
  }
  WCHAR r4011[257], r5005[257];
  LanguageString(c, 4011, r4011, 257);
  LanguageString(c, 5005, r5005, 257);
  // The two reserved names cannot be saved under; an empty string means the library lacks that
  // name and is not compared.
  if ((r4011[0] && SameText(text, r4011)) || (r5005[0] && SameText(text, r5005))) {
    EnableControl(p->save, false);
  } else {
    CopyBounded(p->last_name, 260, text);
    if (lstrlenW(text) <= 16) EnableControl(p->save, true);
  }
  // Typed text is not a chosen entry, so deleting waits until a favourite is selected or saved.
  EnableControl(p->remove, false);
}

// Acts just on an empty text: the last remembered name returns, so the list does not stay blank.
void FavoriteComboLostFocus(BasicPage* p, UiContext* c) {
  if (!p) return;
  WCHAR buffer[257];
  if (ListText(p, buffer)[0]) return;
  PutListText(p, p->last_name);
  WCHAR modified[130];
  ModifiedName(c, modified);
  if (SameText(p->last_name, modified)) EnableControl(p->save, false);
}

// Moving onto the factory entry and then cancelling must not leave buttons that would overwrite or
// delete it.
void FavoriteSelectionCancelled(BasicPage* p, UiContext* c) {
  if (!p) return;
  WCHAR text[257];
  if (p->favorites.ComboSelectedText(text, 257) < 0) return;
  WCHAR factory[257];
  LanguageString(c, 202, factory, 257);
  if (factory[0] && SameText(TrimText(text), factory)) {
    EnableControl(p->save, false);
    EnableControl(p->remove, false);
  }
}

void SaveFavorite(BasicPage* p, UiContext* c) {
  if (!p || !c || !c->priv) return;
  WCHAR buffer[257];
  WCHAR* name = ListText(p, buffer);
  if (!name[0]) {
    Box(p->window, c, 2062, 2000, MB_OK);
    return;
  }
  FavoriteStore store;
  const int count = store.Count();
  // Tested before the name is looked up, so a full store also turns down saving over an existing
  // favourite.
  if (count >= SETTINGS_STORE_CAPACITY) {
    Box(p->window, c, 2061, 2000, MB_OK);
    return;
  }
  if (count > 0) {
    Names names(CreateNameList());
    if (!names) return;
    // With a partial listing an existing name could be missed and replaced without the question
    // below, so saving stops.
    if (store.List(names->names, names->count) < count) return;
    if (NameListContains(names.get(), name)) {
      if (Box(p->window, c, 2063, 2000, MB_YESNO | MB_ICONWARNING) != IDYES) return;
      // The old item goes before the name is added again below, or the list would show it twice.
      // The search covers the whole list and ignores case.
      const LRESULT at = SendMessageW(p->favorites.window(), CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                      reinterpret_cast<LPARAM>(name));
      if (at >= 0) SendMessageW(p->favorites.window(), CB_DELETESTRING, at, 0);
    }
  }
  // A typed name of 40 characters is cut to 31; from here on the store and the list both use the
  // cut name in the settings.
  SetFavoriteName(c, name, 31);
  FavoriteContext view = FavoriteContextOf(c);
  if (!store.Add(c->priv->FavoriteName, &view, 0)) return;
  const LRESULT at = SendMessageW(p->favorites.window(), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(c->priv->FavoriteName));
  // CB_ADDSTRING returns the place the item took, which in a sorted list need not be the end.
  SendMessageW(p->favorites.window(), CB_SETCURSEL, at, 0);
  p->favorites.ComboFitDropWidth();
  EnableControl(p->save, false);
  EnableControl(p->remove, true);
  Changed(p->window);
}

void DeleteFavorite(BasicPage* p, UiContext* c) {
  if (!p || !c) return;
  WCHAR buffer[257];
  WCHAR* name = ListText(p, buffer);
  if (!name[0]) return;
  FavoriteStore store;
  const int count = store.Count();
  // The last remaining favourite is kept, so deleting cannot empty the store.
  if (count <= 1) {
    ErrorBox(p->window, u"The default settings can not be deleted");
    return;
  }
  Names names(CreateNameList());
  if (!names) return;
  if (store.List(names->names, names->count) < count) {
    ErrorBox(p->window, u"Get setting error");
    return;
  }
  if (!NameListContains(names.get(), name)) return;
  if (!store.Remove(name)) return;
  // Text that was typed leaves no selection, so the item is then looked up by its name. The store
  // entry is already gone by now.
  LRESULT at = SendMessageW(p->favorites.window(), CB_GETCURSEL, 0, 0);
  if (at < 0) at = FindItem(p, name);
  if (at >= 0) SendMessageW(p->favorites.window(), CB_DELETESTRING, at, 0);
  p->favorites.ComboFitDropWidth();
  // If the deleted favourite was the current one, the refresh no longer finds its name and
  // switches to the modified name.
  RefreshBasicPage(p, c);
  Changed(p->window);
}

// Resets copies, duplex, collation, print quality and the opposite option; paper, watermark and
// other settings stay as they are.
void RestoreBasicDefaults(BasicPage* p, UiContext* c) {
  if (!p || !c || !c->priv || !c->pub) return;
  WCHAR factory[257];
  LanguageString(c, 202, factory, 257);
  SetFavoriteName(c, factory, 255);
  auto factory_settings = std::make_unique<SettingsView>();
  FavoriteStore store;
  FavoriteContext view = factory_settings->view();
  const DriverDevmode* from = nullptr;
  if (factory[0] && store.Get(factory, &view, 0))
    from = &factory_settings->record;
  else
    from = DefaultSettings();  // the store could not be written at start-up
  if (from) {
    c->pub->dmCopies = from->dm.dmCopies;
    c->pub->dmDuplex = from->dm.dmDuplex;
    // The duplex choice is held in both the public and the private part, so the two are set
    // together.
    c->priv->Duplex = from->dm.dmDuplex;
    c->pub->dmCollate = from->dm.dmCollate;
    c->pub->dmPrintQuality = from->dm.dmPrintQuality;
    SetPublicField(c, DM_OPPOSITE_SELECTOR, static_cast<SHORT>(from->priv.option_Opposite));
  }
  WCHAR buffer[257];
  // Since just some settings were reset, the factory name is kept only if the list already shows
  // it; otherwise the settings count as modified.
  if (!SameText(ListText(p, buffer), factory)) {
    WCHAR modified[130];
    ModifiedName(c, modified);
    SetFavoriteName(c, modified, 23);
  }
  EnableControl(p->save, false);
  EnableControl(p->remove, false);
  RefreshBasicPage(p, c);
}

bool FavoritesCommand(BasicPage* p, UiContext* c, int id, int code) {
  switch (id) {
    case 1009:
      switch (code) {
        case CBN_SELCHANGE:
          LoadFavorite(p, c);
          // Taken after the load, so the snapshot holds the favourite's values and not the earlier
          // ones.
          NewSnapshot(p, c);
          RedrawCollation(p);
          break;
        case CBN_EDITCHANGE:
          FavoriteNameEdited(p, c);
          NewSnapshot(p, c);
          break;
        case CBN_KILLFOCUS:
          FavoriteComboLostFocus(p, c);
          break;
        case CBN_DROPDOWN:
          // Each opening starts with restoring allowed; LoadFavorite blocks it once a selection is
          // handled.
          p->restore_suppressed = false;
          break;
        case CBN_CLOSEUP:
          // The list closed with no favourite loaded, so the text returns to the name in the
          // settings.
          if (!p->restore_suppressed) {
            if (c && c->priv) {
              WCHAR name[257];
              CopyBounded(name, 257, c->priv->FavoriteName);
              SetWindowTextW(p->favorites.window(), name);
            }
            InvalidateRect(p->favorites.window(), nullptr, TRUE);
          } else {
            p->restore_suppressed = false;
          }
          break;
        case CBN_SELENDCANCEL:
          FavoriteSelectionCancelled(p, c);
          break;
      }
      return true;
    case 1181:
      SaveFavorite(p, c);
      return true;
    case 1182:
      DeleteFavorite(p, c);
      return true;
    case 1064:
      RestoreBasicDefaults(p, c);
      RedrawCollation(p);
      Changed(p->window);
      // The refresh may have moved or disabled controls, so the focus is put back on the pressed
      // button.
      SetFocus(GetDlgItem(p->window, 1064));
      return true;
  }
  return false;
}
