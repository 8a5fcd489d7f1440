// The basic page.
#include "basic_page.h"

#include "favourites.h"

#include "framework.h"
#include "resource_string.h"
#include "page_common.h"
#include "paper_page.h"
#include "routines.h"

#include <win/commctrl.h>
#include <win/gdi.h>

#include <cstdlib>
#include <new>

namespace {

// Connects a property-sheet page to the print settings in the context's public and private
// devmode. BasicPageProc sets the page up at WM_INITDIALOG and later passes commands, spin steps,
// tooltips and sheet notifications to handlers that update the devmode, the marks, the favourite
// name and the sheet's changed state. Two-sided printing, reverse order, collation, media type,
// poster and booklet limit one another, so changing one has to lock or free others and show the
// matching icon. Other pages work on the same settings, so SetActive brings the controls back into
// line when the user returns.
const LabelRow kLabels[] = {{1181, 1201}, {1182, 1202}, {1018, 1006}, {1008, 1010}, {1242, 3112},
                            {1243, 3113}, {1395, 4002}, {1396, 4003}, {1397, 4004}, {1394, 4005},
                            {1240, 4006}, {1125, 4007}, {1241, 4008}, {1398, 4009}, {1064, 1011},
                            {1414, 129}};

const HelpRow kHelp[] = {{1009, 3091}, {1181, 3091}, {1182, 3091}, {1240, 1109}, {1125, 1109}, {1241, 1109},
                         {1414, 1109}, {1019, 1154}, {1008, 1154}, {1394, 1154}, {1242, 1155}, {1243, 1155},
                         {1064, 2001}};

// The order matters: tooltips[i] is created for kIcons[i]. 1447 shows while the two-sided choices
// are locked, 1448 while reverse order is locked and 1450 while booklet holds collation on.
const int kIcons[3] = {1447, 1448, 1450};

// PSM_CHANGED makes the sheet enable its Apply button, so a handler that finds nothing to change
// returns before calling this.
void Changed(HWND page) { SendMessageW(GetParent(page), PSM_CHANGED, reinterpret_cast<WPARAM>(page), 0); }

void ShowIcon(HWND page, int id, bool show) { ShowWindow(GetDlgItem(page, id), show ? SW_SHOW : SW_HIDE); }

bool Booklet(const UiContext* c) { return c->priv && c->priv->BookletFlag == 1; }
// MultipleUp 22 is the poster layout, which excludes two-sided printing throughout this page.
bool Poster(const UiContext* c) { return c->priv && c->priv->MultipleUp == 22; }

// The paper page keeps its own object, which may be absent; the flag is then simply not set.
void SetMediaAllowed(bool on) {
  if (PaperPage* paper = ThreadPaperPage()) paper->media_allowed = on ? 1 : 0;
}

// A failed allocation gives null instead of an exception, and ThreadBasicPage's callers here test
// for null.
void* CreateBasicPage() { return new (std::nothrow) BasicPage; }
void DestroyBasicPage(void* object) { delete static_cast<BasicPage*>(object); }
OptionTracker* TrackerOf(void* object) { return static_cast<BasicPage*>(object)->tracker.get(); }
void UpdateNameOf(void* object, UiContext* context) { UpdateFavoriteName(static_cast<BasicPage*>(object), context); }

// Runs for each new dialog window while the BasicPage object may be older. The window handles are
// therefore attached afresh, but the option lists and the tracker are built only when still empty.
void AttachBasicControls(BasicPage* p, HWND page, UiContext* context) {
  p->window = page;
  for (int i = 0; i < 3; ++i) {
    InitWarningIcon(page, kIcons[i], context);
    p->tooltips[i] = CreateToolTip(page, kIcons[i], context);
  }
  p->copies_spin.Attach(page, 1020);
  p->copies.Attach(page, 1019);
  // The limits are floating point and are compared with whole numbers, so they sit slightly
  // outside 1 and 999 to let both ends pass: 999 is below 999.0001, while 1000 is refused.
  p->copies.maximum = 999.0001f;
  p->copies.minimum = 0.9999f;
  p->copies.max_decimals = 0;
  p->copies.max_length = 3;
  p->copies.negatives = false;
  // The spin keeps a pointer to the field and steps by reading and rewriting its text, so the
  // limits above also stop the arrows.
  p->copies_spin.Bind(&p->copies);
  p->save.Attach(page, 1181);
  p->remove.Attach(page, 1182);
  p->favorites.Attach(page, 1009);
  SendMessageW(p->favorites.window(), CB_LIMITTEXT, 16, 0);
  if (PaperPage* paper = ThreadPaperPage()) paper->source_selectable = 0;
  p->option1240.Attach(page, 1240);
  p->option1125.Attach(page, 1125);
  p->option1241.Attach(page, 1241);
  p->option1414.Attach(page, 1414);
  // Attached again on every new sheet: the lists are built once per object.
  if (p->duplex_group.members().empty()) {
    // The groups store pointers, and Select reads an option's id only when it runs, so 1242 and
    // 1243 may be added before their own Attach below. Adding them again for a second sheet would
    // duplicate the entries.
    p->duplex_group.AddOption(&p->option1240);
    p->duplex_group.AddOption(&p->option1125);
    p->duplex_group.AddOption(&p->option1241);
    p->resolution_group.AddOption(&p->option1242);
    p->resolution_group.AddOption(&p->option1243);
  }
  p->duplex_group.Attach(page, 1240);
  p->option1243.Attach(page, 1243);
  p->option1242.Attach(page, 1242);
  p->resolution_group.Attach(page, 1242);
  p->collate.Attach(page, 1008);
  p->reverse.Attach(page, 1394);
  // The list has to be filled before RefreshBasicPage, which puts the favourite name into the same
  // control.
  FillFavoritesList(p, context);
  EnableWindow(p->save.window(), FALSE);
  EnableWindow(p->remove.window(), FALSE);
  p->restore_suppressed = false;
  RefreshBasicPage(p, context);
  // Read back only after the refresh, so that last_name starts out as the name the user really
  // sees.
  WCHAR text[257] = {};
  if (p->favorites.window()) GetWindowTextW(p->favorites.window(), text, 257);
  CopyBounded(p->last_name, 260, text);
  if (!p->tracker) p->tracker = std::make_unique<OptionTracker>(p);
}

void InitBasicDialog(HWND page, UiContext* context) {
  SetTitleString(page, context, 106);
  SetLabels(page, context, kLabels, std::size(kLabels));
  FavoritesStartup(context);
  BasicPage* p = ThreadBasicPage();
  if (!p) return;
  AttachBasicControls(p, page, context);
  // A snapshot that is already there is renewed from the current settings, so changes made before
  // this sheet opened do not count as changes made on it.
  if (p->tracker && context) {
    if (p->tracker->snapshot)
      p->tracker->snapshot->TakeSnapshot(&context->settings);
    else
      CheckOptionChanges(p->tracker.get(), 0, &context->settings);
    p->tracker->owning_page = 1;
  }
  // Marks this page as the current one. The PSN_SETACTIVE that follows the creation of the page
  // then finds last_page 1, and SetActive returns without repeating the work.
  if (context) context->last_page = 1;
  SetClassLongPtrW(page, GCL_HCURSOR, 0);
}

// Applies one two-sided choice. Going to two sides fixes the media type at 1 and locks reverse
// order; going back to one side frees both. Ids 1240, 1125 and 1241 store 1, 2 and 3 in dmDuplex,
// and the check box 1414 stores 5 or 1.
void SelectDuplex(BasicPage* p, UiContext* c, int id) {
  DEVMODEW* dm = c->pub;
  PrivateDevmode* priv = c->priv;
  HWND page = p->window;
  const bool portrait = dm->dmOrientation == 1;
  if (id == 1240) {
    // A click on the choice already in force must not rename the favourite or enable Apply.
    if (dm->dmDuplex == 1) return;
    p->duplex_group.Select(1240);
    dm->dmDuplex = 1;
    UpdateFavoriteName(p, c);
    Changed(page);
    SetMediaAllowed(true);
    p->reverse.Enable(true);
    ShowIcon(page, 1448, false);
    SetDuplexPicture(p, c, 1, dm->dmOrientation);
    return;
  }
  if (id == 1125 || id == 1241) {
    const short value = id == 1125 ? 2 : 3;
    if (dm->dmDuplex == value) return;
    dm->dmMediaType = 1;
    SetMediaAllowed(false);
    UpdateFavoriteName(p, c);
    // A poster cannot be two-sided. The user is told when the language library is there, and the
    // mark and dmDuplex go back to one side.
    if (Poster(c)) {
      if (c->language) ShowDuplexPosterWarning(page, c);
      p->duplex_group.Select(1240);
      dm->dmDuplex = 1;
      UpdateFavoriteName(p, c);
      return;
    }
    // Reverse order and two-sided printing exclude each other, so the box is locked and icon 1448
    // explains why.
    p->reverse.Enable(false);
    ShowIcon(page, 1448, true);
    p->duplex_group.Select(id);
    dm->dmDuplex = value;
    UpdateFavoriteName(p, c);
    SetDuplexPicture(p, c, value, portrait ? 1 : 2);
    Changed(page);
    return;
  }
  // 1414, the two-sided check box, whose mark the page reads.
  if (Poster(c)) {
    if (c->language) ShowDuplexPosterWarning(page, c);
    p->duplex_group.Select(1240);
    dm->dmDuplex = 1;
    priv->Duplex = 1;
    UpdateFavoriteName(p, c);
    return;
  }
  // The mark already shows the new state here, so it is copied to the settings. Both devmodes get
  // the same value, because SetBookletDuplex reads the private one and the drawing code the public
  // one.
  if (IsDlgButtonChecked(page, 1414) == BST_CHECKED) {
    dm->dmDuplex = 5;
    priv->Duplex = 5;
    p->reverse.Enable(false);
    ShowIcon(page, 1448, true);
    dm->dmMediaType = 1;
    SetMediaAllowed(false);
  } else {
    dm->dmDuplex = 1;
    priv->Duplex = 1;
    p->reverse.Enable(true);
    ShowIcon(page, 1448, false);
    SetMediaAllowed(true);
  }
  UpdateFavoriteName(p, c);
  Changed(page);
}

// Acts only when the mark and dmCollate agree, and then flips both. Marked with dmCollate 1
// becomes unmarked with 0; if they disagree, for example marked with 0, nothing is touched.
void ToggleCollate(BasicPage* p, UiContext* c) {
  const bool checked = IsDlgButtonChecked(p->window, 1008) == BST_CHECKED;
  if (c->pub->dmCollate == 1 && checked) {
    p->collate.SetChecked(false);
    c->pub->dmCollate = 0;
  } else if (c->pub->dmCollate != 1 && !checked) {
    p->collate.SetChecked(true);
    c->pub->dmCollate = 1;
  } else {
    return;
  }
  UpdateFavoriteName(p, c);
  Changed(p->window);
}

// Flips the mark and the stored selector together, again only when they agree. Switching it on
// locks the two-sided choices; switching it off frees them only if nothing else holds them.
void ToggleReverseOrder(BasicPage* p, UiContext* c) {
  SHORT on = 0;
  GetPublicField(c, DM_OPPOSITE_SELECTOR, &on);
  const bool checked = IsDlgButtonChecked(p->window, 1394) == BST_CHECKED;
  if (on && checked) {
    p->reverse.SetChecked(false);
    SetPublicField(c, DM_OPPOSITE_SELECTOR, 0);
    // Reverse order is just one of four locks. With media type 1 but MultipleUp 22, the poster
    // still keeps the two-sided choices locked after this box is cleared.
    const bool allowed = c->pub->dmMediaType == 1 && !Poster(c) && c->priv->BookletFlag == 0;
    p->duplex_allowed = allowed ? 1 : 0;
    SetDuplexAvailable(p, allowed);
  } else if (!on && !checked) {
    p->reverse.SetChecked(true);
    SetPublicField(c, DM_OPPOSITE_SELECTOR, 1);
    p->duplex_group.Enable(false);
    p->option1414.Enable(false);
    ShowIcon(p->window, 1447, true);
  } else {
    return;
  }
  UpdateFavoriteName(p, c);
  Changed(p->window);
}

// The copies field's number; false when it holds none.
bool ReadCopies(BasicPage* p, long long* value) {
  WCHAR text[FIELD_TEXT_CHARS] = {};
  GetWindowTextW(p->copies.window(), text, FIELD_TEXT_CHARS);
  return p->copies.ParseValue(value, text) == 1;
}

// Runs when the field loses the focus and settles its text. Empty text, unreadable text and 0 all
// become 1.
void CopiesEdited(BasicPage* p, UiContext* c) {
  long long copies = 0;
  if (!ReadCopies(p, &copies)) copies = 0;
  if (copies < 1) copies = 1;
  // The field holds three digits; a longer number put in it otherwise is out of range and keeps
  // the stored copies.
  if (copies > 999) copies = c->pub->dmCopies;
  // Written back even when the number is unchanged, so that text such as 007 is shown as 7.
  // SetValue sets the field's restoring flag, which keeps the resulting EN_CHANGE from being
  // checked as typing.
  p->copies.SetValue(copies);
  // Leaving the field without a new number must not count as a change.
  if (copies == c->pub->dmCopies) return;
  SendMessageW(p->copies_spin.window(), UDM_SETPOS, 0, static_cast<LPARAM>(copies));
  SetPublicField(c, DM_COPIES, static_cast<SHORT>(copies));
  Changed(p->window);
  p->collate.Enable(true);
  UpdateFavoriteName(p, c);
  Changed(p->window);
}

void BasicPageCommand(BasicPage* p, UiContext* c, int id, int code) {
  switch (id) {
    case 1240:
    case 1125:
    case 1241:
    case 1414:
      SelectDuplex(p, c, id);
      break;
    case 1242:
    case 1243: {
      // Choice 1242 means 600 and 1243 means 1200, the same pairing that RefreshBasicPage reads
      // back.
      c->pub->dmPrintQuality = id == 1242 ? 600 : 1200;
      if (IsDlgButtonChecked(p->window, id) == BST_CHECKED) break;
      p->resolution_group.Select(id);
      UpdateFavoriteName(p, c);
      Changed(p->window);
      break;
    }
    case 1008:
      ToggleCollate(p, c);
      // Picture 1176 is drawn from the collate and reverse settings, so it has to be repainted
      // once either has changed.
      InvalidateRect(GetDlgItem(p->window, 1176), nullptr, TRUE);
      break;
    case 1394:
      ToggleReverseOrder(p, c);
      InvalidateRect(GetDlgItem(p->window, 1176), nullptr, TRUE);
      break;
    case 1019:
      // The two codes have different jobs: EN_CHANGE checks each edit as it is typed, and the
      // number is stored only when the focus leaves.
      if (code == EN_KILLFOCUS) CopiesEdited(p, c);
      if (code == EN_CHANGE) p->copies.LiveCheck();
      break;
    case 1009:
    case 1181:
    case 1182:
    case 1064:
      FavoritesCommand(p, c, id, code);
      break;
    default:
      break;
  }
}

// Picks a bitmap for an owner-drawn control from the current settings. Combo boxes and unknown ids
// are left undrawn.
void DrawBasicPicture(const UiContext* c, const DRAWITEMSTRUCT* draw) {
  if (!draw || draw->CtlType == ODT_COMBOBOX) return;
  int id = 0;
  HMODULE library = c->bitmaps;
  switch (draw->CtlID) {
    case 1022: id = 115, library = c->language; break;
    case 1032: id = c->priv->FeedOrient <= 1 ? 902 : 903; break;
    case 1387: id = 902; break;
    case 1033: id = 905; break;
    case 1066: id = 901; break;
    case 1174: id = 631; break;
    case 1176: {
      const bool collate = c->pub->dmCollate == 1, reverse = c->priv->option_Opposite != 0;
      // Two settings give four pictures: neither 425, collate alone 426, reverse alone 5021, both
      // 5008.
      id = collate ? (reverse ? 5008 : 426) : (reverse ? 5021 : 425);
      break;
    }
    default: return;
  }
  DrawCentredBitmap(draw, library, id);
}

void DisableForReadOnly(HWND page) {
  for (int id : {1181, 1018, 1008, 1400, 1028, 1255, 1404, 1009, 1064})
    if (HWND control = GetDlgItem(page, id)) EnableWindow(control, FALSE);
  if (HWND remove = GetDlgItem(page, 1182)) EnableWindow(remove, TRUE);
}

void CopiesSpun(BasicPage* p, UiContext* c, const NMUPDOWN* change) {
  // The up-down control reports a negative delta for the up arrow in this page's use, hence the
  // comparison. Step returns false at a limit, and the settings then stay as they are.
  if (!p->copies_spin.Step(change->iDelta < 0)) return;
  UpdateFavoriteName(p, c);
  long long copies = 0;
  // Read again from the field, because Step hands back only success. The range test keeps the
  // narrowing to SHORT within 1 to 999.
  if (ReadCopies(p, &copies) && copies >= 1 && copies <= 999) SetPublicField(c, DM_COPIES, static_cast<SHORT>(copies));
  Changed(p->window);
}

void ToolTipText(BasicPage* p, const UiContext* c, NMTTDISPINFOW* info) {
  p->tooltip_text[0] = 0;
  // The tooltip's tool id is the window handle of the icon, not its control number, so it is
  // compared with the handles from GetDlgItem.
  HWND tool = reinterpret_cast<HWND>(info->hdr.idFrom);
  auto load = [&](UINT id) { LoadResourceString(c->language, id, p->tooltip_text, BASIC_TOOLTIP_CHARS + 1); };
  if (tool == GetDlgItem(p->window, 1447)) {
    DuplexLockReasons(c, p->tooltip_text, BASIC_TOOLTIP_CHARS + 1);
  } else if (tool == GetDlgItem(p->window, 1448)) {
    // Booklet is tested first because it is the reason that counts even when dmDuplex is also not
    // 1.
    if (Booklet(c))
      load(6010);
    else if (c->pub->dmDuplex != 1)
      load(5039);
  } else if (tool == GetDlgItem(p->window, 1450)) {
    if (Booklet(c)) load(6013);
  }
  AnswerToolTip(info, p->tooltip_text);
}

// Brings the page into line after a visit to another page; returning from no other page does
// nothing. When the tracker reports changes, the favourite name is updated and a new snapshot is
// taken, so the same changes are not reported twice.
void SetActive(BasicPage* p, UiContext* c) {
  if (c->last_page == 1) return;
  if (p->tracker) {
    p->tracker->owning_page = 1;
    if (CheckOptionChanges(p->tracker.get(), c->last_page, &c->settings) == 1) {
      UpdateFavoriteName(p, c);
      if (p->tracker->snapshot) p->tracker->snapshot->TakeSnapshot(&c->settings);
    }
  }
  c->last_page = 1;
  bool allowed = false;
  if (c->pub->dmMediaType == 1) {
    if (c->priv->option_Opposite != 0 || Poster(c)) {
      allowed = false;
    } else if (Booklet(c)) {
      // Booklet shows choice 1241 and locks it, so allowed stays false while the private devmode
      // takes the matching value 3.
      SetBookletDuplex(p, c, true);
      c->priv->Duplex = 3;
    } else {
      // Must come before SetBookletDuplex, which decides from priv->Duplex whether reverse order
      // may be used. An old value, such as the 3 left by booklet, would keep the box locked.
      c->priv->Duplex = static_cast<WORD>(c->pub->dmDuplex);
      SetBookletDuplex(p, c, false);
      allowed = true;
    }
  }
  p->duplex_allowed = allowed ? 1 : 0;
  SetDuplexAvailable(p, allowed);
  SetDuplexPicture(p, c, c->pub->dmDuplex, c->pub->dmOrientation);
}

// False keeps the page active.
LRESULT KillActive(BasicPage* p, UiContext* c) {
  if (p->tracker) p->tracker->owning_page = 0;
  HWND page = p->window;
  SetWindowLongPtrW(page, DWLP_MSGRESULT, FALSE);
  if (!p->copies.window()) return 0;  // a template without the copies field
  WCHAR text[257] = {};
  GetWindowTextW(p->copies.window(), text, 257);
  // An empty field gets the stored number back and a warning, and the user stays here to look at
  // it.
  if (!text[0]) {
    p->copies.SetValue(c->pub->dmCopies);
    ShowWarning(page, c, 2001);
    SetWindowLongPtrW(page, DWLP_MSGRESULT, TRUE);
    return TRUE;
  }
  BOOL ok = FALSE;
  long long copies = static_cast<int>(GetDlgItemInt(page, 1019, &ok, TRUE));
  if (!ok) {
    // The leading integer of the text, saturated: a number past 32 bits is out of range.
    const WCHAR* s = text;
    while (*s == u' ') ++s;
    bool negative = *s == u'-';
    if (negative) ++s;
    copies = 0;
    for (; *s >= u'0' && *s <= u'9'; ++s)
      if (copies < 100000) copies = copies * 10 + (*s - u'0');
    if (negative) copies = -copies;
  }
  // Here the stored number returns without a warning, but the page still stays active.
  if (copies < 1 || copies > 999) {
    p->copies.SetValue(c->pub->dmCopies);
    SetWindowLongPtrW(page, DWLP_MSGRESULT, TRUE);
    return TRUE;
  }
  SetWindowLongPtrW(page, DWLP_MSGRESULT, FALSE);
  // The focus may still be in the field, so a valid number not yet stored is taken over here.
  if (copies != c->pub->dmCopies) {
    p->copies.SetValue(copies);
    SetPublicField(c, DM_COPIES, static_cast<SHORT>(copies));
    Changed(page);
  }
  return 0;
}

LRESULT BasicPageNotify(BasicPage* p, UiContext* c, const NMHDR* hdr) {
  switch (hdr->code) {
    case UDN_DELTAPOS:
      if (hdr->idFrom == 1020) CopiesSpun(p, c, reinterpret_cast<const NMUPDOWN*>(hdr));
      return 0;
    case TTN_GETDISPINFOW:
      ToolTipText(p, c, reinterpret_cast<NMTTDISPINFOW*>(const_cast<NMHDR*>(hdr)));
      return 0;
    case PSN_SETACTIVE:
      // Accept the activation: no answer left from an earlier notification may move the sheet.
      SetWindowLongPtrW(p->window, DWLP_MSGRESULT, 0);
      SetActive(p, c);
      return 0;
    case PSN_KILLACTIVE:
      return KillActive(p, c);
    case PSN_APPLY:
      return ApplySettings(p->window, c);
    case PSN_RESET:
      c->applied = 0;
      return 0;
    case PSN_HELP:
      ShowContextHelp(p->window, 500);
      return 1;
    default:
      return 0;
  }
}

}  // namespace

BasicPage* ThreadBasicPage() { return static_cast<BasicPage*>(GetBasicPage()); }

// Orientation 1 and any other orientation have separate picture sets. Duplex 1 and 2 have their
// own picture, and every other value shares the last one: orientation 1 with duplex 3 or 5 gives
// 905.
int DuplexPictureId(int duplex, int orientation) {
  if (orientation == 1) return duplex == 1 ? 631 : duplex == 2 ? 902 : 905;
  return duplex == 1 ? 1056 : duplex == 2 ? 1058 : 1057;
}

// Collects each lock that applies, since several can hold at once and removing one would not free
// the choices. Media type 2 with reverse order gives string 5031, the separator 408 and string
// 5040.
void DuplexLockReasons(const UiContext* c, WCHAR* out, size_t capacity) {
  if (!out || capacity == 0) return;
  out[0] = 0;
  if (!c || !c->pub || !c->priv) return;
  // One slot for each of the four tests below; a new reason needs a larger array.
  UINT reasons[4];
  int n = 0;
  if (c->pub->dmMediaType != 1) reasons[n++] = 5031;
  if (c->priv->MultipleUp == 22) reasons[n++] = 5049;
  if (c->priv->BookletFlag == 1) reasons[n++] = 6007;
  if (c->priv->option_Opposite != 0) reasons[n++] = 5040;
  WCHAR part[512];
  for (int i = 0; i < n; ++i) {
    // The separator goes before every reason but the first, so the text neither starts nor ends
    // with it.
    if (i) {
      LoadResourceString(c->language, 408, part, 512);
      AppendBounded(out, capacity, part);
    }
    LoadResourceString(c->language, reasons[i], part, 512);
    AppendBounded(out, capacity, part);
  }
}

// Shows that the settings no longer match a chosen favourite by replacing its name with the one
// from ModifiedName. The handlers call it after a change, and it does nothing once that name is
// showing.
void UpdateFavoriteName(BasicPage* p, UiContext* context) {
  if (!p) return;
  WCHAR text[257] = {};
  if (p->favorites.window()) GetWindowTextW(p->favorites.window(), text, 257);
  // The window's own context is preferred; the argument serves only when the window has none.
  UiContext* c = ContextOfWindow(p->window);
  if (!c) c = context;
  WCHAR modified[130];
  ModifiedName(c, modified);
  if (SameText(text, modified)) return;
  EnableWindow(p->save.window(), FALSE);
  EnableWindow(p->remove.window(), FALSE);
  if (p->favorites.window()) SetWindowTextW(p->favorites.window(), modified);
  CopyBounded(p->last_name, 260, modified);
  // A range of 0 to -1 selects the whole name, so that typing replaces it.
  SendMessageW(p->favorites.window(), CB_SETEDITSEL, 0, MAKELPARAM(0, -1));
  if (c && c->priv) CopyBounded(c->priv->FavoriteName, 256, modified);
}

// Keeps the choices and icon 1447 opposite to each other: the icon appears exactly when the
// choices are locked.
void SetDuplexAvailable(BasicPage* p, bool on) {
  p->duplex_group.Enable(on);
  p->option1414.Enable(on);
  ShowIcon(p->window, 1447, !on);
}

// Sets the controls for entering or leaving booklet. It does not write dmDuplex or priv->Duplex,
// and with on false it reads both, so the caller must have set them first.
void SetBookletDuplex(BasicPage* p, UiContext* c, bool on) {
  HWND page = p->window;
  if (on) {
    p->reverse.Enable(false);
    ShowIcon(page, 1448, true);
    // A booklet needs collated copies: the setting is forced on and its box locked, with icon 1450
    // as the explanation.
    p->collate.SetChecked(true);
    c->pub->dmCollate = 1;
    p->collate.Enable(false);
    ShowIcon(page, 1450, true);
    p->duplex_group.Select(1241);
    return;
  }
  const bool single = c->priv->Duplex == 1;
  p->reverse.Enable(single);
  ShowIcon(page, 1448, !single);
  p->collate.Enable(true);
  ShowIcon(page, 1450, false);
  p->duplex_group.Select(c->pub->dmDuplex == 1 ? 1240 : c->pub->dmDuplex == 2 ? 1125 : 1241);
}

// Skipped without a bitmap library or on a template that lacks the picture control.
void SetDuplexPicture(BasicPage* p, const UiContext* c, int duplex, int orientation) {
  if (!p || !c || !c->bitmaps) return;
  HWND control = GetDlgItem(p->window, 1453);
  if (!control) return;
  SetStaticPicture(control, LoadBitmapW(c->bitmaps, MAKEINTRESOURCEW(DuplexPictureId(duplex, orientation))));
}

// Loads all controls from the settings, first correcting combinations that cannot stand. It sends
// no change message to the sheet, because loading is not a user's edit.
void RefreshBasicPage(BasicPage* p, UiContext* c) {
  if (!p || !c || !c->pub || !c->priv) return;
  DEVMODEW* dm = c->pub;
  PrivateDevmode* priv = c->priv;
  HWND page = p->window;
  RefreshFavoriteName(p, c);
  if (dm->dmCopies < 1) dm->dmCopies = 1;
  p->copies.SetValue(dm->dmCopies);
  // Any quality other than 1200 is shown as the 600 choice.
  p->resolution_group.Select(dm->dmPrintQuality == 1200 ? 1243 : 1242);
  p->collate.SetChecked(dm->dmCollate == 1);
  p->collate.Enable(true);
  p->reverse.SetChecked(priv->option_Opposite != 0);
  // The same four conditions as in DuplexLockReasons, with booklet added below, so icon 1447 never
  // appears without a reason to give.
  bool allowed = dm->dmMediaType == 1 && priv->option_Opposite == 0 && priv->MultipleUp != 22;
  if (priv->BookletFlag == 1) {
    p->collate.SetChecked(true);
    dm->dmCollate = 1;
    p->collate.Enable(false);
    ShowIcon(page, 1450, true);
    allowed = false;
  }
  SetDuplexPicture(p, c, dm->dmDuplex, dm->dmOrientation);
  p->duplex_group.Select(dm->dmDuplex == 2 ? 1125 : dm->dmDuplex == 3 ? 1241 : 1240);
  // The media list is free only for one-sided printing outside booklet.
  SetMediaAllowed(dm->dmDuplex == 1 && priv->BookletFlag != 1);
  ShowIcon(page, 1448, dm->dmDuplex != 1);
  p->duplex_allowed = allowed ? 1 : 0;
  SetDuplexAvailable(p, allowed);
  if (priv->BookletFlag != 1 && dm->dmDuplex <= 1) {
    p->reverse.Enable(true);
    ShowIcon(page, 1448, false);
  } else {
    p->reverse.Enable(false);
    ShowIcon(page, 1448, true);
  }
  SetSourceFromTray(priv->SourceTray, c);
}

INT_PTR CALLBACK BasicPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
  // Handled before the lookup below, since it is this message's lparam that supplies the context.
  if (message == WM_INITDIALOG) {
    InitBasicDialog(page, InitPageContext(page, lparam));
    return TRUE;
  }
  UiContext* c = ContextOfWindow(page);
  BasicPage* p = c ? ThreadBasicPage() : nullptr;
  // Messages can arrive before the page is set up. Leaving them unhandled here lets the handlers
  // use both devmodes without testing them again.
  if (!c || !p || !c->pub || !c->priv) return 0;
  switch (message) {
    case WM_COMMAND:
      BasicPageCommand(p, c, LOWORD(wparam), HIWORD(wparam));
      return 0;
    case WM_NOTIFY: {
      // The handlers that answer the sheet store their answer in DWLP_MSGRESULT themselves.
      return BasicPageNotify(p, c, reinterpret_cast<const NMHDR*>(lparam));
    }
    case WM_DRAWITEM:
      DrawBasicPicture(c, reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
      return TRUE;
    case WM_SHOWWINDOW:
      // Done on showing, after the set-up has enabled controls by its own rules, so that read-only
      // has the last word.
      if (c->read_only) DisableForReadOnly(page);
      return 0;
    case WM_HELP:
      HelpFromTable(page, lparam, kHelp, std::size(kHelp));
      return TRUE;
    case WM_DESTROY:
      // The two-sided picture belongs to the page, not to the control.
      ClearStaticPicture(GetDlgItem(page, 1453));
      return 0;
    default:
      return 0;
  }
}

namespace {
// The page puts itself into the document table and the page-object slots when the library loads.
const bool kRegistered = [] {
  RegisterDocumentPage(1, BasicPageProc);
  PageKind kind{CreateBasicPage, DestroyBasicPage, TrackerOf, UpdateNameOf};
  RegisterPageKind(kBasicPlace, kind);
  return true;
}();
}  // namespace
