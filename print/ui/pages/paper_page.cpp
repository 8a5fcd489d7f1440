// The paper page.
#include "paper_page.h"

#include "basic_page.h"
#include "custom_paper.h"
#include "framework.h"
#include "language.h"
#include "page_common.h"
#include "paper.h"
#include "resource_string.h"
#include "routines.h"
#include "settings_stores.h"
#include "ui_helpers.h"

#include <win/commctrl.h>
#include <win/kernel.h>
#include <win/gdi.h>

#include <cmath>
#include <cstdio>
#include <new>

// Keeps paper, media, source tray and feed orientation consistent with each other and with the
// duplex and booklet settings. PaperPageProc finds the context and the page object, then passes
// set-up to InitPaperPage, commands to one handler per control and notifications to PaperNotify.
// The handlers write straight into the public and private devmode of the context and report to the
// property sheet through Changed. RefreshPaperPage works the other way, from the settings to the
// controls, and corrects settings the page does not admit on its way. It must follow each rebuild
// of the paper list, which loses the selection.
const PaperEntry kStandardPapers[STANDARD_PAPER_COUNT] = {
    {1, 108},    {9, 116},    {5, 110},    {13, 118},   {37, 123},   {27, 120},   {28, 121},
    {20, 122},   {11, 119},   {43, 4063},  {264, 4064}, {263, 4065}, {260, 4067}, {266, 4068},
    {70, 340},   {34, 4069},  {7, 111},    {14, 109},   {269, 4070}, {6, 411},    {31, 4072},
    {270, 4073}, {271, 4074}, {276, 6001}, {277, 6002}, {278, 6003}, {279, 6004}, {280, 6005}};

namespace {

// Media code, then label string. Code 1 has to stay in the first row, because Defaults selects
// position 0 for it.
const UINT kMedia[][2] = {{1, 127}, {289, 388}, {259, 139}, {286, 4075}, {261, 334}, {2, 4076}, {263, 130}};
// Tray value, then label string. Each tray sits at the position of its own number, so code that
// forces tray 1 can simply select position 1.
const UINT kSources[][2] = {{0, 4017}, {1, 4018}, {2, 4019}};

const LabelRow kLabels[] = {{1240, 4014}, {1125, 4015}, {1407, 406},  {1064, 1011}, {1401, 4013},
                            {1400, 1001}, {1028, 1008}, {1402, 4016}, {1403, 4012}, {1030, 1003}};
const HelpRow kHelp[] = {{1404, 1157}, {1009, 1157}, {1407, 1157}, {1393, 1158},
                         {1240, 1158}, {1125, 1158}, {1064, 2002}};

// The last paper chosen on a paper page of this process; the booklet rule falls back to it.
SHORT g_last_paper = 9;

// Media that MediaChanged turns down while two-sided printing is on. Other media besides 1 are
// accepted and switch it off instead.
bool IsSpecialRefusedWithDuplex(int media) {
  return media == 2 || media == 259 || media == 261 || media == 286 || media == 289;
}

// Tells the property sheet that the page holds changes not yet applied, so that it can enable its
// Apply button.
void Changed(HWND page) { SendMessageW(GetParent(page), PSM_CHANGED, reinterpret_cast<WPARAM>(page), 0); }
void ShowIcon(HWND page, int id, bool show) { ShowWindow(GetDlgItem(page, id), show ? SW_SHOW : SW_HIDE); }
void Select(const ControlWrapper& list, int position) { SendMessageW(list.window(), CB_SETCURSEL, position, 0); }
int Selection(const ControlWrapper& list) { return static_cast<int>(SendMessageW(list.window(), CB_GETCURSEL, 0, 0)); }
// The selection's item data; false with no selection (CB_GETITEMDATA would give -1).
bool SelectedData(const ControlWrapper& list, LPARAM* data) {
  int sel = Selection(list);
  if (sel < 0) return false;
  LRESULT value = SendMessageW(list.window(), CB_GETITEMDATA, sel, 0);
  if (value == CB_ERR) return false;
  *data = value;
  return true;
}
// Inserts at a fixed position, since CB_INSERTSTRING does not sort, and selections by position
// depend on that. A failed insert returns a negative value and attaches no data.
int AddItem(const ControlWrapper& list, int position, const WCHAR* text, LPARAM data) {
  int at = static_cast<int>(SendMessageW(list.window(), CB_INSERTSTRING, position, reinterpret_cast<LPARAM>(text)));
  if (at >= 0) SendMessageW(list.window(), CB_SETITEMDATA, at, data);
  return at;
}

void SetBasicDuplexAllowed(bool on) {
  if (BasicPage* basic = ThreadBasicPage()) basic->duplex_allowed = on ? 1 : 0;
}

// A4 or Letter by locale; both codes are in kStandardPapers, so the result can be used as a
// fallback.
SHORT LocalePaper() { return LocaleUsesA4() ? 9 : 1; }

void* CreatePaperPage() { return new (std::nothrow) PaperPage; }
void DestroyPaperPage(void* object) { delete static_cast<PaperPage*>(object); }

// Puts tray 1 into the settings and the list, then locks the list and shows its icon. Needed for a
// hand-fed paper and for media other than 1; source_selectable records the lock.
void ForceManualFeed(PaperPage* p, UiContext* c) {
  c->priv->SourceTray = 1;
  SetSourceFromTray(1, c);
  Select(p->source_list, 1);
  p->source_list.Enable(false);
  ShowIcon(p->window, 1450, true);
  p->source_selectable = 0;
}

void FeedRule(PaperPage* p, UiContext* c) {
  // Paper 11 alone offers a choice of feed: a stored 1 selects button 1240, another value 1125.
  if (c->pub->dmPaperSize == 11) {
    p->feed_group.Enable(true);
    p->feed_group.Select(c->priv->FeedOrient == 1 ? 1240 : 1125);
    ShowIcon(p->window, 1449, false);
  } else {
    // Other papers put the stored value back to 1, so going from paper 11 to 9 and back again
    // loses a choice of 2.
    c->priv->FeedOrient = 1;
    p->feed_group.Select(1240);
    p->feed_group.Enable(false);
    ShowIcon(p->window, 1449, true);
  }
}

// Refills the list from the standard table and the stored custom papers. The reset drops the
// selection, so a caller has to select again, which RefreshPaperPage does.
void BuildPaperList(PaperPage* p, const UiContext* c) {
  HWND list = p->paper_list.window();
  if (!list) return;
  SendMessageW(list, CB_RESETCONTENT, 0, 0);
  for (int i = 0; i < STANDARD_PAPER_COUNT; ++i) {
    WCHAR text[PAPER_LIST_TEXT_CHARS];
    LoadResourceString(c->language, kStandardPapers[i].string, text, PAPER_LIST_TEXT_CHARS);
    AddItem(p->paper_list, i, text, kStandardPapers[i].code);
  }
  WCHAR millimetres[64], inches[64];
  LoadResourceString(c->language, 191, millimetres, 64);
  LoadResourceString(c->language, 192, inches, 64);
  int position = STANDARD_PAPER_COUNT;
  for (const CustomPaperRecord& record : LoadCustomPapers()) {
    WCHAR text[PAPER_LIST_TEXT_CHARS];
    // A record without a list text takes no position, so the custom papers follow the standard
    // ones without gaps.
    if (!CustomPaperListText(record, LanguageUsesDecimalComma(), millimetres, inches, text)) continue;
    AddItem(p->paper_list, position++, text, static_cast<LPARAM>(record.PaperCode));
  }
  p->paper_list.ComboFitDropWidth();
}

void FillList(const ControlWrapper& list, const UiContext* c, const UINT (*rows)[2], int count) {
  SendMessageW(list.window(), CB_RESETCONTENT, 0, 0);
  for (int i = 0; i < count; ++i) {
    WCHAR text[512];
    LoadResourceString(c->language, rows[i][1], text, 512);
    AddItem(list, i, text, rows[i][0]);
  }
}

// The order counts: the booklet rule and the list fallback may both replace dmPaperSize, and the
// source, media and feed rules after them must work with the final paper.
void RefreshPaperPage(PaperPage* p, UiContext* c) {
  DEVMODEW* dm = c->pub;
  PrivateDevmode* priv = c->priv;
  if (priv->BookletFlag == 1 && !IsBookletPaper(dm->dmPaperSize)) {
    dm->dmPaperSize = g_last_paper > 0 ? g_last_paper : LocalePaper();
    Select(p->paper_list, p->paper_list.ComboFindData(dm->dmPaperSize));
    if (c->language) ShowWarning6019(p->window, c);
  }
  int at = p->paper_list.ComboFindData(dm->dmPaperSize);
  // The stored paper can be absent from the list, for example after its custom record was removed.
  // Standard papers are listed whatever the store holds, so the second search has the locale paper
  // to find.
  if (at < 0) {
    dm->dmPaperSize = LocalePaper();
    at = p->paper_list.ComboFindData(dm->dmPaperSize);
  }
  Select(p->paper_list, at);
  if (IsSourceSelectablePaper(dm->dmPaperSize)) {
    Select(p->source_list, p->source_list.ComboFindData(priv->SourceTray));
    p->source_list.Enable(true);
    ShowIcon(p->window, 1450, false);
    p->source_selectable = 1;
  } else {
    ForceManualFeed(p, c);
  }
  // Comes after the paper's own rule so that it wins: paper 9 would free the source list, but with
  // media 2 it ends locked on tray 1.
  if (dm->dmMediaType != 1) ForceManualFeed(p, c);
  int media = p->media_list.ComboFindData(static_cast<LPARAM>(dm->dmMediaType));
  if (media >= 0) Select(p->media_list, media);
  p->media_list.Enable(p->media_allowed != 0);
  ShowIcon(p->window, 1446, p->media_allowed == 0);
  FeedRule(p, c);
}

void InitPaperPage(HWND page, UiContext* c) {
  SetTitleString(page, c, 216);
  SetLabels(page, c, kLabels, std::size(kLabels));
  CustomPaperStore store;
  // Tested before p->window is set. On failure the early return leaves p->window different from
  // this page, which PaperPageProc takes as not ready, so the handlers never meet unattached
  // lists.
  if (!store.Prepare()) {
    UINT rtl = LanguageIsRightToLeft() ? MB_RTLREADING | MB_RIGHT : 0;
    MessageBoxW(page, u"Initialize paper error.", u"Paper", MB_ICONERROR | rtl);
    return;
  }
  PaperPage* p = ThreadPaperPage();
  if (!p) return;
  p->window = page;
  SetClassLongPtrW(page, GCL_HCURSOR, 0);
  // Marks this page as the one shown last, so that a PSN_SETACTIVE right after set-up does not
  // repeat the refresh done below.
  c->last_page = 2;
  p->paper_list.Attach(page, 1404);
  p->media_list.Attach(page, 1009);
  p->source_list.Attach(page, 1393);
  p->feed_group.Attach(page, 1240);
  BuildPaperList(p, c);
  FillList(p->media_list, c, kMedia, 7);
  FillList(p->source_list, c, kSources, 3);
  p->feed1.Attach(page, 1240);
  p->feed2.Attach(page, 1125);
  // The group may already hold its members if set-up runs again on the same page object; adding
  // them twice would duplicate them.
  if (p->feed_group.members().empty()) {
    p->feed_group.AddOption(&p->feed1);
    p->feed_group.AddOption(&p->feed2);
  }
  p->feed_group.Select(1240);
  p->feed1.Enable(false);
  p->feed2.Enable(false);
  InitWarningIcon(page, 1446, c);
  InitWarningIcon(page, 1450, c);
  InitWarningIcon(page, 1449, c);
  p->media_tooltip = CreateToolTip(page, 1446, c);
  p->source_tooltip = CreateToolTip(page, 1450, c);
  p->feed_tooltip = CreateToolTip(page, 1449, c);
  RefreshPaperPage(p, c);
}

// Carries a new choice in the paper list into the settings: first the booklet check, then the
// tray, then the paper with its size, and last the feed rule, which reads the new dmPaperSize.
void PaperChanged(PaperPage* p, UiContext* c) {
  DEVMODEW* dm = c->pub;
  int current = p->paper_list.ComboFindData(dm->dmPaperSize);
  int sel = Selection(p->paper_list);
  LPARAM code = 0;
  // dmPaperSize still holds the old paper here, so equal positions mean the same item was picked
  // again. The old position must exist too, because a refusal goes back to it.
  if (sel < 0 || current < 0 || sel == current || !SelectedData(p->paper_list, &code)) return;
  WriteModifiedName(c);
  // The refusal comes before the paper and tray are written; the list returns to the old item.
  // Going from 9 to 11 is refused this way, from 9 to 5 is not.
  if (c->priv->BookletFlag == 1 && !IsBookletPaper(static_cast<int>(code))) {
    if (c->language) ShowWarning6019(p->window, c);
    Select(p->paper_list, current);
    return;
  }
  WORD tray = c->priv->SourceTray;
  // Both paper and media must leave the tray free. With media 1, paper 9 keeps the stored tray,
  // while paper 27 forces tray 1 just as ForceManualFeed does.
  bool selectable = IsSourceSelectablePaper(static_cast<int>(code)) && dm->dmMediaType == 1;
  if (selectable) {
    p->source_list.Enable(true);
    ShowIcon(p->window, 1450, false);
  } else {
    Select(p->source_list, 1);
    p->source_list.Enable(false);
    ShowIcon(p->window, 1450, true);
    tray = 1;
  }
  c->priv->SourceTray = tray;
  SetSourceFromTray(tray, c);
  p->source_selectable = selectable ? 1 : 0;
  dm->dmPaperSize = static_cast<SHORT>(code);
  // Codes from 288 up are custom papers. Their code does not tell the size, so the width and
  // length from the record go into the devmode as well, in tenths of a millimetre.
  if (code >= 288) {
    CustomPaperRecord record{};
    SHORT width = 0, length = 0;
    if (FindCustomPaper(static_cast<DWORD>(code), &record) && CustomPaperTenths(record, &width, &length)) {
      dm->dmPaperSize = static_cast<SHORT>(record.PaperCode);
      dm->dmPaperWidth = width;
      dm->dmPaperLength = length;
    }
  }
  g_last_paper = static_cast<SHORT>(code);
  FeedRule(p, c);
  Changed(p->window);
}

// Applies a new media choice, which also decides about two-sided printing and the source tray.
// Media 1 leaves both to the paper; other media turn two-sided printing off and force tray 1.
void MediaChanged(PaperPage* p, UiContext* c) {
  LPARAM chosen = 0;
  if (!SelectedData(p->media_list, &chosen)) return;
  SHORT current = 0;
  GetPublicField(c, DM_MEDIATYPE, &current);
  if (chosen == current) return;
  WriteModifiedName(c);
  // The old item's position is needed before anything is decided, since a refusal selects it
  // again.
  int previous = p->media_list.ComboFindData(current);
  if (previous < 0) return;
  Changed(p->window);
  DEVMODEW* dm = c->pub;
  // A dmDuplex above 1 means two-sided. With it on, choosing media 2 warns, returns to the old
  // item and locks the list; RefreshPaperPage later sets the lock afresh from media_allowed.
  if (dm->dmDuplex > 1 && IsSpecialRefusedWithDuplex(static_cast<int>(chosen))) {
    ShowMediaWarning(p->window, c, static_cast<DWORD>(chosen));
    Select(p->media_list, previous);
    p->media_list.Enable(false);
    return;
  }
  bool allowed;
  if (chosen == 1) {
    // Media 1 alone is not enough: a hand-fed paper such as 20 still rules out two-sided printing.
    allowed = PaperAllowsDuplex(dm->dmPaperSize);
  } else {
    dm->dmDuplex = 1;
    // The two-sided box keeps its choice in the private Duplex: off with it too, or the job
    // would still print both sides.
    if (c->priv->Duplex == 5) c->priv->Duplex = 1;
    allowed = false;
  }
  // Returning to media 1 with a hand-fed paper enters neither branch, so the source list stays
  // locked on tray 1.
  if (chosen != 1) {
    ForceManualFeed(p, c);
  } else if (IsSourceSelectablePaper(dm->dmPaperSize)) {
    p->source_list.Enable(true);
    ShowIcon(p->window, 1450, false);
    p->source_selectable = 1;
  }
  SetBasicDuplexAllowed(allowed);
  dm->dmMediaType = static_cast<DWORD>(chosen);
  Changed(p->window);
}

void SourceChanged(PaperPage* p, UiContext* c) {
  LPARAM tray = 0;
  // Picking the stored tray again ends here, so the settings are not renamed and the sheet is not
  // told of a change.
  if (!SelectedData(p->source_list, &tray) || tray == c->priv->SourceTray) return;
  WriteModifiedName(c);
  c->priv->SourceTray = static_cast<WORD>(tray);
  SetSourceFromTray(static_cast<int>(tray), c);
  Select(p->source_list, p->source_list.ComboFindData(tray));
  InvalidateRect(p->source_list.window(), nullptr, TRUE);
  Changed(p->window);
}

void FeedClicked(PaperPage* p, UiContext* c, int id) {
  // The same pairing as in FeedRule, which selects the button from the stored value; the two must
  // agree.
  const WORD value = id == 1240 ? 1 : 2;
  if (c->priv->FeedOrient == value) return;
  WriteModifiedName(c);
  p->feed_group.Select(id);
  c->priv->FeedOrient = value;
  Changed(p->window);
}

void Defaults(PaperPage* p, UiContext* c) {
  DEVMODEW* dm = c->pub;
  PrivateDevmode* priv = c->priv;
  const SHORT paper = LocalePaper();
  // Compared before the writes below, which would make every test come out equal. When nothing
  // differs, the lists keep their state and the sheet hears of no change.
  bool changed = priv->SourceTray != 0 || dm->dmMediaType != 1 || priv->FeedOrient != 1 || dm->dmPaperSize != paper;
  priv->SourceTray = 0;
  dm->dmMediaType = 1;
  priv->FeedOrient = 1;
  dm->dmPaperSize = paper;
  if (changed) {
    Select(p->media_list, 0);
    dm->dmMediaType = 1;
    Changed(p->window);
    // Positions in kStandardPapers: paper 9 is its second row and paper 1 its first. LocalePaper
    // returns no other code, so reordering those rows would break this line.
    Select(p->paper_list, paper == 9 ? 1 : 0);
    dm->dmPaperSize = paper;
    Changed(p->window);
    Select(p->source_list, 0);
    p->source_list.Enable(true);
    ShowIcon(p->window, 1450, false);
    priv->SourceTray = 0;
    // 7 is DMBIN_AUTO, the public setting that goes with tray 0 here.
    dm->dmDefaultSource = 7;
    Changed(p->window);
    FeedRule(p, c);
    // Always right at this point: media is 1, and PaperAllowsDuplex accepts both locale papers.
    SetBasicDuplexAllowed(true);
  }
  SetFocus(GetDlgItem(p->window, 1064));
}

void OpenCustomPaper(PaperPage* p, UiContext* c) {
  HANDLE actx = ProcessActivationContext();
  ULONG_PTR cookie = 0;
  // The dialog's windows are created under the process's activation context. The cookie is valid
  // only if activation succeeded, so the result decides whether it is given back after the dialog
  // closes.
  bool activated = actx != INVALID_HANDLE_VALUE && ActivateActCtx(actx, &cookie);
  DialogBoxParamW(c->language, MAKEINTRESOURCEW(657), p->window, CustomPaperDialogProc, reinterpret_cast<LPARAM>(c));
  if (activated) DeactivateActCtx(0, cookie);
  // Done however the dialog closed, because the stored papers may have changed. The refresh then
  // selects the current paper again, or the locale paper if the current one is gone.
  BuildPaperList(p, c);
  RefreshPaperPage(p, c);
  Changed(p->window);
}

// Explains why a control is locked, according to the icon under the pointer. The text is built in
// the page object, so it still exists after this function returns.
void ToolTipText(PaperPage* p, const UiContext* c, NMTTDISPINFOW* info) {
  WCHAR* out = p->tooltip_text;
  const size_t room = std::size(p->tooltip_text);
  out[0] = 0;
  // idFrom carries the window handle of the tool here, not a control number, hence the comparison
  // with GetDlgItem.
  HWND tool = reinterpret_cast<HWND>(info->hdr.idFrom);
  // Adds to the text so far, so reasons can be chained: paper 27 with media 2 gives strings 5033,
  // 408 and 5050 in a row.
  auto append = [&](UINT id) {
    WCHAR part[512];
    LoadResourceString(c->language, id, part, 512);
    AppendBounded(out, room, part);
  };
  const DEVMODEW* dm = c->pub;
  if (tool == GetDlgItem(p->window, 1446)) {
    if (dm->dmDuplex != 1 || c->priv->BookletFlag == 1) append(c->priv->BookletFlag == 1 ? 6009 : 5030);
  } else if (tool == GetDlgItem(p->window, 1450)) {
    const bool envelope = IsEnvelopePaper(dm->dmPaperSize);
    if (dm->dmMediaType == 1) {
      if (envelope) append(5050);
    } else {
      append(5033);
      if (envelope) {
        append(408);
        append(5050);
      }
    }
  } else if (tool == GetDlgItem(p->window, 1449)) {
    if (dm->dmPaperSize != 11) append(2069);
  }
  AnswerToolTip(info, out);
}

void DrawPaperPicture(const UiContext* c, const DRAWITEMSTRUCT* draw) {
  if (!draw || draw->CtlType == ODT_COMBOBOX) return;
  switch (draw->CtlID) {
    case 1315: DrawCentredBitmap(draw, c->bitmaps, 119); break;
    case 1318: {
      DWORD type = 0;
      WORD adjust = 0;
      // The picture is left out only if both fields can be read and the mode is not 0; when a read
      // fails it is drawn.
      if (GetPrivateField(c, "ImageType", &type, sizeof type) == S_OK &&
          GetPrivateField(c, "ImageAdjustMode", &adjust, sizeof adjust) == S_OK && adjust != 0)
        break;
      DrawCentredBitmap(draw, c->bitmaps, 120);
      break;
    }
    case 1387: DrawCentredBitmap(draw, c->bitmaps, 901); break;
    default: break;
  }
}

LRESULT PaperNotify(PaperPage* p, UiContext* c, const NMHDR* hdr) {
  switch (hdr->code) {
    case TTN_GETDISPINFOW:
      ToolTipText(p, c, reinterpret_cast<NMTTDISPINFOW*>(const_cast<NMHDR*>(hdr)));
      return 0;
    case PSN_SETACTIVE:
      // The sheet reads its answer from DWLP_MSGRESULT, where 0 accepts the activation.
      SetWindowLongPtrW(p->window, DWLP_MSGRESULT, 0);
      // The pages share one context, so the settings may have moved while another page was in
      // front. The controls are then set again from them.
      if (c->last_page != 2) {
        RefreshPaperPage(p, c);
        c->last_page = 2;
      }
      return 0;
    case PSN_APPLY:
      return ApplySettings(p->window, c);
    case PSN_RESET:
      c->applied = 0;
      return 0;
    case PSN_HELP:
      ShowContextHelp(p->window, 512);
      return 1;
    default:
      return 0;
  }
}

}  // namespace

PaperPage* ThreadPaperPage() { return static_cast<PaperPage*>(GetPaperPage()); }

// Three rules rest on this list: the forced tray 1, the ban on two-sided printing and the envelope
// text of the tooltip. Adding a code changes all of them.
bool IsHandFedPaper(int code) {
  switch (code) {
    case 20: case 27: case 28: case 31: case 37: case 43: case 270: return true;
    default: return false;
  }
}

// 276 to 280 count as envelopes for the tooltip only; their source stays selectable, because that
// rule asks IsHandFedPaper.
bool IsEnvelopePaper(int code) { return IsHandFedPaper(code) || (code >= 276 && code <= 280); }

// The papers a booklet can use; PaperChanged refuses the others while BookletFlag is 1.
bool IsBookletPaper(int code) {
  return code == 1 || code == 5 || code == 9 || code == 14 || code == 263 || code == 269;
}

// The source flags of PaperMediaIndex's rows 0..23: the hand-fed papers have (0, 1, 0); a code it
// does not know is selectable.
bool IsSourceSelectablePaper(int code) { return !IsHandFedPaper(code); }

// The two-sided flags exist for rows 0..22 only: 288 (row 23) takes the custom-range rule.
bool PaperAllowsDuplex(int code) {
  PaperMediaIndex index(nullptr);
  int row = index.PaperRow(code);
  if (row >= 0 && row <= 22) return !IsHandFedPaper(code);
  return !(code >= 288 && code <= 308);
}

bool CustomPaperTenths(const CustomPaperRecord& record, SHORT* width, SHORT* length) {
  // Both sizes are checked before either is written, so on false the caller's width and length are
  // unchanged.
  if (!UsablePixels(record.RawWidth) || !UsablePixels(record.RawLength)) return false;
  PaperMeasure w{600, kPixels, record.RawWidth, 2}, l{600, kPixels, record.RawLength, 1};
  *width = static_cast<SHORT>(static_cast<int>(w.ToMillimetres() * 10 + 0.5));
  *length = static_cast<SHORT>(static_cast<int>(l.ToMillimetres() * 10 + 0.5));
  return true;
}

bool CustomPaperListText(const CustomPaperRecord& record, bool decimal_comma, const WCHAR* millimetres,
                         const WCHAR* inches, WCHAR out[PAPER_LIST_TEXT_CHARS]) {
  out[0] = 0;
  // Codes outside 288 to 351 are no custom papers. The caller gets an empty text and leaves the
  // record out of the list.
  if (record.PaperCode < 288 || record.PaperCode > 351) return false;
  // The name's room ends the name when the file left out its zero.
  WCHAR name[26] = {};
  for (size_t i = 0; i < 25 && record.Name[i]; ++i) name[i] = record.Name[i];
  char size[96];
  const char point = decimal_comma ? ',' : '.';
  const WCHAR* unit;
  if (record.Unit == 2) {
    // Pixels at 600 per inch become hundredths of an inch: 5100 gives 850, split into 8 and 50 and
    // shown as 8.50, or 8,50 with a decimal comma. Two digits are forced so that 805 reads 8.05,
    // not 8.5.
    int width = static_cast<int>(record.Width * 100.0 / 600 + 0.5);
    int length = static_cast<int>((record.Length >= 8409 ? 8402 : record.Length) * 100.0 / 600 + 0.5);
    std::snprintf(size, sizeof size, "(%d%c%02d \xD7 %d%c%02d ", width / 100, point, width % 100, length / 100, point,
                  length % 100);
    unit = inches;
  } else {
    // Other units are shown in tenths of a millimetre: 4961 pixels give 2100.16, rounded to 2100
    // and written as 210.0.
    int width = static_cast<int>(record.Width * 10 * 25.4 / 600 + 0.5);
    int length = static_cast<int>(record.Length * 10 * 25.4 / 600 + 0.5);
    std::snprintf(size, sizeof size, "(%d%c%01d \xD7 %d%c%01d ", width / 10, point, width % 10, length / 10, point,
                  length % 10);
    unit = millimetres;
  }
  WCHAR wide[96];
  size_t n = 0;
  for (; size[n] && n + 1 < std::size(wide); ++n) wide[n] = static_cast<unsigned char>(size[n]);  // × is Latin-1
  wide[n] = 0;
  // Joined in reading order: name, opening bracket with both sizes, unit, closing bracket. Each
  // step respects the room in out, so a text that is too long loses its end but stays terminated.
  CopyBounded(out, PAPER_LIST_TEXT_CHARS, name);
  AppendBounded(out, PAPER_LIST_TEXT_CHARS, wide);
  AppendBounded(out, PAPER_LIST_TEXT_CHARS, unit);
  AppendBounded(out, PAPER_LIST_TEXT_CHARS, u")");
  return true;
}

// WM_INITDIALOG ties the context to the window; later messages look it up from there. Messages
// that come without a context, a page object or both devmodes return 0 and get the dialog's
// default handling.
INT_PTR CALLBACK PaperPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    UiContext* c = InitPageContext(page, lparam);
    if (c && c->pub && c->priv) InitPaperPage(page, c);
    return TRUE;
  }
  UiContext* c = ContextOfWindow(page);
  PaperPage* p = c ? ThreadPaperPage() : nullptr;
  if (!c || !p || !c->pub || !c->priv) return 0;
  // A page whose settings file could not be prepared has empty lists: it draws, helps and
  // applies, and changes nothing.
  const bool ready = p->window == page;
  switch (message) {
    case WM_SHOWWINDOW:
      // Defaults writes into the settings, so its button is off in a read-only context.
      if (c->read_only) EnableWindow(GetDlgItem(page, 1064), FALSE);
      return 0;
    case WM_DRAWITEM:
      DrawPaperPicture(c, reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
      return TRUE;
    case WM_NOTIFY: {
      const auto* hdr = reinterpret_cast<const NMHDR*>(lparam);
      if (!ready) {
        if (hdr->code == PSN_APPLY) return ApplySettings(page, c);
        if (hdr->code == PSN_RESET) c->applied = 0;
        if (hdr->code == PSN_HELP) return ShowContextHelp(page, 512);
        return 0;
      }
      // The handlers that answer the sheet store their answer in DWLP_MSGRESULT themselves.
      return PaperNotify(p, c, hdr);
    }
    case WM_HELP:
      HelpFromTable(page, lparam, kHelp, std::size(kHelp));
      return TRUE;
    case WM_COMMAND: {
      if (!ready) return 0;
      const int id = LOWORD(wparam), code = HIWORD(wparam);
      // The code is tested as well as the control, since lists also report focus and drop-down
      // here. CB_SETCURSEL sends no CBN_SELCHANGE, so a handler can correct a list without being
      // called again.
      if (id == 1404 && code == CBN_SELCHANGE) PaperChanged(p, c);
      else if (id == 1009 && code == CBN_SELCHANGE) MediaChanged(p, c);
      else if (id == 1393 && code == CBN_SELCHANGE) SourceChanged(p, c);
      else if ((id == 1240 || id == 1125) && code == BN_CLICKED) FeedClicked(p, c, id);
      else if (id == 1407 && code == BN_CLICKED) OpenCustomPaper(p, c);
      else if (id == 1064 && code == BN_CLICKED) Defaults(p, c);
      return 0;
    }
    default:
      return 0;
  }
}

namespace {
// The initialiser runs during static initialisation, before a page can be opened, so both
// registration functions have to work that early. The constant is there to make it run; its value
// tells nothing.
const bool kRegistered = [] {
  RegisterDocumentPage(2, PaperPageProc);
  RegisterPageKind(kPaperPlace, PageKind{CreatePaperPage, DestroyPaperPage});
  return true;
}();
}  // namespace
