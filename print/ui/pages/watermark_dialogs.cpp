// The text and picture watermark dialogs.
#include "watermark_dialogs.h"

#include "framework.h"
#include "language.h"
#include "page_common.h"
#include "resource_string.h"
#include "routines.h"
#include "settings_stores.h"
#include "watermark_page.h"
#include "watermark_preview.h"
#include "ui_helpers.h"

#include <win/commctrl.h>
#include <win/kernel.h>
#include <win/commdlg.h>
#include <win/gdi.h>
#include <win/htmlhelp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// What the dialogs keep between messages; one per thread, as the dialog objects are.
struct DialogState {
  // The record being edited. Both dialogs point their record member at it, the preview is painted
  // from a copy of it, and it reaches the store or WatermarkData only when the dialog is saved.
  WatermarkRecord working{};
  // The last name that fitted in 64 OEM bytes; the name field goes back to it when a longer one
  // arrives.
  WCHAR last_text_name[WATERMARK_LAST_NAME_CHARS] = {};
  // Owned here: made by MakeLabelFonts and deleted by DeleteLabelFonts. Slot 0 is for the Bold box
  // and slot 1, in italics, for the Italic box.
  HFONT label_fonts[2] = {};
  std::vector<FontFamily> fonts;
  bool fonts_built = false;
  // The id of the preview control in use: 1193 for portrait, 1350 for landscape. InvalidatePreview
  // and both WM_DRAWITEM handlers go by it, so ChoosePreview has to run while a dialog is set up.
  int preview = 1193;
};
thread_local DialogState g_state;

const WCHAR kNew[] = u"<New>";

// A record's text fields may come without their terminator: read them bounded.
std::u16string Bounded(const WCHAR* text, size_t capacity) {
  // Stops at the terminator or at capacity, whichever comes first, so a full field without a
  // terminator yields all its characters and nothing beyond them.
  size_t n = 0;
  while (n < capacity && text[n]) ++n;
  return std::u16string(text, n);
}

// ---- the store, through the page's operations ----
std::vector<WatermarkRecord> ListStored() {
  // The array from ListWatermarks belongs to the caller and is released with std::free once
  // copied. A null result gives an empty list.
  int count = 0;
  WatermarkRecord* records = ListWatermarks(&count);
  std::vector<WatermarkRecord> out;
  if (records) out.assign(records, records + count);
  std::free(records);
  return out;
}

// ---- small helpers ----
DialogRecord* RecordOf(HWND dialog) {
  auto* record = reinterpret_cast<DialogRecord*>(GetWindowLongPtrW(dialog, DWLP_USER));
  // Only a registered record carries a context.
  return record && ContextOfWindow(dialog) ? record : nullptr;
}

// Tells editing from creating by the flag that OpenWatermarkDialog put into the record. A window
// without a registered record counts as creating.
bool Editing(HWND dialog) {
  DialogRecord* r = RecordOf(dialog);
  return r && r->flag == 1;
}

void InvalidatePreview(HWND dialog) { InvalidateRect(GetDlgItem(dialog, g_state.preview), nullptr, TRUE); }

// The template has both preview controls, and one of them is shown according to the page
// orientation. Without a context or its pub data the portrait one is used. The other is disabled
// as well as hidden.
void ChoosePreview(HWND dialog, const UiContext* c) {
  const bool landscape = c && c->pub && c->pub->dmOrientation == DMORIENT_LANDSCAPE;
  g_state.preview = landscape ? 1350 : 1193;
  HWND shown = GetDlgItem(dialog, landscape ? 1350 : 1193);
  HWND hidden = GetDlgItem(dialog, landscape ? 1193 : 1350);
  if (shown) ShowWindow(shown, SW_SHOW);
  if (hidden) {
    ShowWindow(hidden, SW_HIDE);
    EnableWindow(hidden, FALSE);
  }
}

void TrimmedText(HWND control, WCHAR out[FIELD_TEXT_CHARS]) {
  out[0] = 0;
  if (control) GetWindowTextW(control, out, FIELD_TEXT_CHARS);
  WCHAR* t = TrimText(out);
  // TrimText returns a pointer into the same buffer, past any leading blanks. The ranges overlap,
  // hence memmove, and the extra character carries the terminator along.
  if (t != out) std::memmove(out, t, (lstrlenW(t) + 1) * sizeof(WCHAR));
}

void DrawLibraryBitmap(const DRAWITEMSTRUCT* draw, HMODULE library, int id) {
  if (!library) return;
  HBITMAP bitmap = LoadBitmapW(library, MAKEINTRESOURCEW(id));
  if (!bitmap) return;
  BITMAP info{};
  GetObjectW(bitmap, sizeof info, &info);
  // The destination has the bitmap's own size, so the picture is not scaled to the control.
  RECT dest{draw->rcItem.left, draw->rcItem.top, draw->rcItem.left + info.bmWidth, draw->rcItem.top + info.bmHeight};
  StretchMaskedBitmap(draw->hDC, bitmap, &dest, 0xFFFFFF);
  DeleteObject(bitmap);
}

// The left number is a control and the right one a string. The same value can occur in both roles:
// 1125 is a control in the second row and the string for IDOK in the fourth.
const LabelRow kTextLabels[] = {{1240, 4050}, {1125, 4051}, {1112, 1041}, {IDOK, 1125}, {IDCANCEL, 1126},
                                {1153, 1153}, {1166, 1154}, {1220, 1156}, {1221, 1157}, {1219, 1226},
                                {1230, 1168}, {1214, 1229}, {1430, 4047}, {1431, 4048}, {1432, 4049},
                                {1433, 4049}, {1451, 409}};
const LabelRow kPictureLabels[] = {{1208, 1161}, {1209, 1158}, {1112, 1041}, {IDOK, 1125},
                                   {IDCANCEL, 1126}, {1165, 1153}, {1206, 1160}};

// The create and edit tables list the same controls with different help topics, and WM_HELP picks
// between them through Editing. A control added to one belongs in the other too.
const HelpRow kTextCreateHelp[] = {{1173, 1190}, {1218, 1191}, {1228, 1192}, {1240, 1193}, {1125, 1193},
                                   {1237, 1193}, {1239, 1193}, {1010, 1194}, {1243, 1194}, {1244, 1194},
                                   {1009, 1194}, {1393, 1194}};
const HelpRow kTextEditHelp[] = {{1173, 5001}, {1218, 5002}, {1228, 5003}, {1240, 5004}, {1125, 5004},
                                 {1237, 5004}, {1239, 5004}, {1010, 5005}, {1243, 5005}, {1244, 5005},
                                 {1009, 5005}, {1393, 5005}};
const HelpRow kPictureCreateHelp[] = {{1173, 1195}, {1207, 1196}, {1208, 1196}, {1209, 1197}};
const HelpRow kPictureEditHelp[] = {{1173, 5006}, {1207, 5007}, {1208, 5007}, {1209, 5008}};

// Entry i is the FontSize behind string 243 + i in the size list. The strings and these values
// must stay in the same order, and the loop that fills the list counts to 10.
const int kSizes[] = {24, 36, 44, 54, 72, 88, 114, 140, 200, 288};

// First pass of EnumerateFontFamilies: counts the faces that AddFace would accept, using the same
// test. Raster fonts are left out. Returning 1 keeps the enumeration going.
int CALLBACK CountFace(const LOGFONTW*, const TEXTMETRICW*, DWORD type, LPARAM data) {
  if (!(type & TRUETYPE_FONTTYPE) && (type & RASTER_FONTTYPE)) return 1;
  ++*reinterpret_cast<int*>(data);
  return 1;
}

// Handed to AddFace through the LPARAM; limit is the count from the first pass.
struct FillFaces {
  std::vector<FontFamily>* out;
  size_t limit;
};

int CALLBACK AddFace(const LOGFONTW* font, const TEXTMETRICW*, DWORD type, LPARAM data) {
  auto* fill = reinterpret_cast<FillFaces*>(data);
  if (!(type & TRUETYPE_FONTTYPE) && (type & RASTER_FONTTYPE)) return 1;
  // A face added since the count has no room.
  if (fill->out->size() >= fill->limit) return 0;
  FontFamily face{};
  CopyBounded(face.name, 32, font->lfFaceName);
  // The same name can be enumerated more than once, so it is kept a single time. The count from
  // the first pass is therefore an upper bound and not the final size.
  for (const auto& f : *fill->out)
    if (SameText(f.name, face.name)) return 1;
  face.type = (type & TRUETYPE_FONTTYPE) ? FONT_TYPE_TRUETYPE : FONT_TYPE_DEVICE;
  face.charset = font->lfCharSet;
  fill->out->push_back(face);
  return 1;
}

// Replaces the thread's two label fonts, deleting earlier ones first. WM_SETFONT does not hand a
// font over to the control, so the handles stay in g_state until WM_DESTROY.
void MakeLabelFonts(HWND dialog) {
  HDC dc = GetDC(dialog);
  const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
  if (dc) ReleaseDC(dialog, dc);
  for (int i = 0; i < 2; ++i) {
    if (g_state.label_fonts[i]) DeleteObject(g_state.label_fonts[i]);
    LOGFONTW lf{};
    // Negative for a character height: at 96 dpi, 96 * 12 / 88 gives 13 pixels. Without a device
    // context 96 dpi is assumed.
    lf.lfHeight = -(dpi * 12 / 88);
    lf.lfWeight = FW_BOLD;
    lf.lfItalic = i == 1;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfPitchAndFamily = FF_ROMAN;
    CopyBounded(lf.lfFaceName, LF_FACESIZE, u"MS Shell Dlg(8)");
    g_state.label_fonts[i] = CreateFontIndirectW(&lf);
    if (HWND label = GetDlgItem(dialog, i == 0 ? 1243 : 1244))
      SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(g_state.label_fonts[i]), TRUE);
  }
}

void DeleteLabelFonts() {
  for (HFONT& font : g_state.label_fonts) {
    if (font) DeleteObject(font);
    // Cleared so that MakeLabelFonts does not delete the same handle again when the next dialog
    // opens.
    font = nullptr;
  }
}

void ShowTextRecord(TextWatermarkDialog* d) {
  const WatermarkRecord* r = d->record;
  d->position.Select(r->Position == 5 ? 1240 : 1125);
  SendMessageW(d->sizes.window(), CB_SETCURSEL, d->sizes.ComboFindData(r->FontSize), 0);
  SendMessageW(d->darkness.window(), CB_SETCURSEL, d->darkness.ComboFindData(r->Darkness), 0);
  d->offset_x.SetValue(r->OffsetX);
  d->offset_y.SetValue(r->OffsetY);
}

// Switches the two offset fields and their spin buttons together. They are enabled for the custom
// position and disabled for the centre.
void EnableOffsets(HWND dialog, bool on) {
  for (int id : {1237, 1239, 1238, 1245}) EnableWindow(GetDlgItem(dialog, id), on ? TRUE : FALSE);
}

// Runs when an offset field loses the focus. Text that ParseValue refuses becomes 0, the value is
// held to 0 to 100 and written back, so the field shows what is stored: 250 turns into 100. The
// preview is repainted only if the stored offset really changed.
void OffsetLeft(TextWatermarkDialog* d, NumberField& field, WORD* value) {
  WCHAR text[FIELD_TEXT_CHARS] = {};
  GetWindowTextW(field.window(), text, FIELD_TEXT_CHARS);
  long long v = 0;
  if (field.ParseValue(&v, text) != 1) v = 0;
  v = std::clamp<long long>(v, 0, 100);
  field.SetValue(v);
  if (v != *value) {
    *value = static_cast<WORD>(v);
    InvalidatePreview(d->window);
  }
}

// Takes the text over when its field loses the focus and once more on OK. An empty field is filled
// with string 5025, or with <New> if that cannot be loaded, so the record does not keep an empty
// text.
void OnTextWatermarkTextLeft(TextWatermarkDialog* d, UiContext* c) {
  WCHAR text[FIELD_TEXT_CHARS];
  TrimmedText(d->text.window(), text);
  if (text[0]) {
    if (lstrlenW(text) > 60) {
      SetFocus(d->text.window());
      return;
    }
    CopyBounded(d->record->Text, 32, text);
  } else {
    WCHAR fresh[32] = {};
    if (!(c && c->language && LoadStringW(c->language, 5025, fresh, 32) > 0)) CopyBounded(fresh, 32, kNew);
    CopyBounded(d->record->Text, 32, fresh);
    SetWindowTextW(d->text.window(), fresh);
  }
  InvalidatePreview(d->window);
}

void ChooseWatermarkColor(TextWatermarkDialog* d) {
  // ChooseColorW needs an array of 16 custom colours. This one is local and starts white, so
  // custom colours mixed in the dialog are forgotten afterwards.
  COLORREF custom[16];
  for (COLORREF& colour : custom) colour = 0xFFFFFF;
  CHOOSECOLORW cc{};
  cc.lStructSize = sizeof cc;
  cc.hwndOwner = d->window;
  cc.rgbResult = d->record->Color;
  cc.lpCustColors = custom;
  cc.Flags = CC_RGBINIT | CC_FULLOPEN;
  // The activation context covers just the colour dialog. The cookie is valid only if activation
  // succeeded, so deactivation depends on the same flag.
  HANDLE actctx = ProcessActivationContext();
  ULONG_PTR cookie = 0;
  const bool active = actctx != INVALID_HANDLE_VALUE && ActivateActCtx(actctx, &cookie);
  const BOOL chosen = ChooseColorW(&cc);
  if (active) DeactivateActCtx(0, cookie);
  if (chosen) {
    d->record->Color = cc.rgbResult;
    InvalidatePreview(d->window);
  }
}

void OnTextWatermarkCommand(TextWatermarkDialog* d, UiContext* c, int id, int code) {
  HWND dialog = d->window;
  WatermarkRecord* r = d->record;
  switch (id) {
    case IDOK:
      // Pressing Enter triggers OK without moving the focus, so no EN_KILLFOCUS has arrived for
      // the text field. Its content is taken over here before the save reads the record.
      OnTextWatermarkTextLeft(d, c);
      SaveTextWatermark(d, c);
      return;
    case IDCANCEL:
      EndDialog(dialog, 0);
      return;
    case 1112:
      ShowContextHelp(dialog, d->new_record ? 4300 : 4100);
      return;
    case 1218:
      if (code == EN_CHANGE) OnWatermarkTextChanged(d, c);
      // When the focus moves to Cancel the text is left alone; otherwise an empty field would be
      // filled, or the focus pulled back, while the user is leaving.
      if (code == EN_KILLFOCUS && GetFocus() != GetDlgItem(dialog, IDCANCEL)) OnTextWatermarkTextLeft(d, c);
      return;
    case 1173:
      // The name field is disabled for the user, so its changes come from SetWindowTextW in this
      // file. A name is measured in OEM bytes, where one character can take two; the returned
      // count includes the terminator, hence bytes - 1.
      if (code == EN_CHANGE) {
        WCHAR name[FIELD_TEXT_CHARS] = {};
        GetWindowTextW(d->name.window(), name, FIELD_TEXT_CHARS);
        char oem[FIELD_TEXT_CHARS * 2];
        const int bytes = ToOemString(oem, name, sizeof oem);
        if (bytes == 0 || bytes - 1 > 64)
          SetWindowTextW(d->name.window(), g_state.last_text_name);
        else
          CopyBounded(g_state.last_text_name, WATERMARK_LAST_NAME_CHARS, name);
      } else if (code == EN_KILLFOCUS) {
        WCHAR name[FIELD_TEXT_CHARS];
        TrimmedText(d->name.window(), name);
        const int n = lstrlenW(name);
        if (n >= 1 && n <= 64) CopyBounded(r->Name, 32, name);
      }
      return;
    case 1009:
      if (code == CBN_SELCHANGE) {
        WCHAR face[256];
        PlainControl list;
        list.Attach(dialog, 1009);
        if (list.ComboSelectedText(face, 256) >= 0) {
          CopyBounded(r->FontName, 32, face);
          r->FontChosen = 1;
          InvalidatePreview(dialog);
        }
      }
      return;
    case 1010:
    case 1393:
      if (code == CBN_SELCHANGE) {
        HWND list = GetDlgItem(dialog, id);
        const LRESULT row = SendMessageW(list, CB_GETCURSEL, 0, 0);
        // CB_GETCURSEL gives -1 when nothing is selected, and there is no item data to read then.
        if (row < 0) return;
        // The list rows carry the FontSize or Darkness value as item data, so the row number and
        // the label text do not matter.
        const WORD data = static_cast<WORD>(SendMessageW(list, CB_GETITEMDATA, row, 0));
        (id == 1010 ? r->FontSize : r->Darkness) = data;
        InvalidatePreview(dialog);
      }
      return;
    case 1243:
    case 1244:
      (id == 1243 ? r->Bold : r->Italic) = IsDlgButtonChecked(dialog, id) == BST_CHECKED ? 1 : 0;
      InvalidatePreview(dialog);
      return;
    case 1176:
      ChooseWatermarkColor(d);
      return;
    case 1240:
      // Position 5 is the centre. The offsets go back to the neutral 50 and their fields are
      // locked.
      d->position.Select(1240);
      r->Position = 5;
      d->offset_x.SetValue(50);
      d->offset_y.SetValue(50);
      r->OffsetX = r->OffsetY = 50;
      EnableOffsets(dialog, false);
      InvalidatePreview(dialog);
      return;
    case 1125:
      // Position 10 places the text by its offsets. They keep the values in the record, so coming
      // from the centre the text starts at 50 and 50 and does not jump.
      d->position.Select(1125);
      r->Position = 10;
      d->offset_x.SetValue(r->OffsetX);
      d->offset_y.SetValue(r->OffsetY);
      EnableOffsets(dialog, true);
      InvalidatePreview(dialog);
      return;
    case 1237:
    case 1239: {
      NumberField& field = id == 1237 ? d->offset_x : d->offset_y;
      if (code == EN_CHANGE) field.LiveCheck();
      if (code == EN_KILLFOCUS) OffsetLeft(d, field, id == 1237 ? &r->OffsetX : &r->OffsetY);
      return;
    }
    case 1228:
      if (code == EN_CHANGE) OnAngleChanged(d);
      if (code == EN_KILLFOCUS) StoreAngle(d);
      return;
  }
}

LRESULT OnTextSpin(TextWatermarkDialog* d, const NMUPDOWN* change) {
  WatermarkRecord* r = d->record;
  IntSpin* spin = nullptr;
  NumberField* field = nullptr;
  bool up = false;
  // The direction of iDelta depends on the control's range. The angle control is given -90 to 90,
  // so up is positive. No range is set here for the offset controls; an up-down's default range
  // runs from 100 down to 0, so its up arrow gives a negative change.
  switch (change->hdr.idFrom) {
    case 1238: spin = &d->spin_x, field = &d->offset_x, up = change->iDelta < 0; break;
    case 1245: spin = &d->spin_y, field = &d->offset_y, up = change->iDelta < 0; break;
    case 1229: spin = &d->angle_spin, field = &d->angle, up = change->iDelta > 0; break;
    default: return 0;
  }
  // Step works on the bound field, so the new value is read back from the field's text below. If
  // the step is refused, the record and the preview stay as they are.
  if (!spin->Step(up)) return 0;
  WCHAR text[FIELD_TEXT_CHARS] = {};
  GetWindowTextW(field->window(), text, FIELD_TEXT_CHARS);
  long long v = 0;
  if (field->ParseValue(&v, text) != 1) return 0;
  if (field == &d->angle) r->Angle = static_cast<SHORT>(std::clamp<long long>(v, -90, 90));
  else (field == &d->offset_x ? r->OffsetX : r->OffsetY) = static_cast<WORD>(std::clamp<long long>(v, 0, 100));
  InvalidatePreview(d->window);
  return 0;
}

INT_PTR OpenWatermarkDialog(HWND owner, UiContext* c, bool edit, WORD template_id, DLGPROC proc) {
  // The record lives on this stack frame, and the dialog keeps a pointer to it. That works because
  // DialogBoxParamW returns only after the dialog has ended. It is registered before the dialog
  // starts, since RecordOf accepts registered records only, and unregistered before the frame goes
  // away.
  DialogRecord record{static_cast<BYTE>(edit ? 1 : 0), c};
  RegisterDialogRecord(&record);
  HANDLE actctx = ProcessActivationContext();
  ULONG_PTR cookie = 0;
  const bool active = actctx != INVALID_HANDLE_VALUE && ActivateActCtx(actctx, &cookie);
  // The dialog template comes from the language library if there is one, and from this module
  // otherwise.
  HMODULE library = c && c->language ? c->language : ThisLibrary();
  const INT_PTR result =
      DialogBoxParamW(library, MAKEINTRESOURCEW(template_id), owner, proc, reinterpret_cast<LPARAM>(&record));
  if (active) DeactivateActCtx(0, cookie);
  UnregisterDialogRecord(&record);
  return result;
}

// Initialising this constant registers how the two dialog objects are made and destroyed, before
// any dialog function here is called by name. The deleters cast back to the type the matching
// factory created, so each pair has to stay together. The nothrow new gives null when memory runs
// out, which the callers of the Thread functions check.
const bool kRegistered = [] {
  RegisterPageKind(kTextWatermarkPlace, PageKind{[]() -> void* { return new (std::nothrow) TextWatermarkDialog; },
                                                 [](void* o) { delete static_cast<TextWatermarkDialog*>(o); }});
  RegisterPageKind(kPictureWatermarkPlace,
                   PageKind{[]() -> void* { return new (std::nothrow) PictureWatermarkDialog; },
                            [](void* o) { delete static_cast<PictureWatermarkDialog*>(o); }});
  return true;
}();

}  // namespace

TextWatermarkDialog* ThreadTextWatermarkDialog() {
  return static_cast<TextWatermarkDialog*>(GetTextWatermarkDialog());
}
PictureWatermarkDialog* ThreadPictureWatermarkDialog() {
  return static_cast<PictureWatermarkDialog*>(GetPictureWatermarkDialog());
}
// Points into thread-local state: the address is valid for the calling thread's lifetime, and
// another thread gets a different record.
WatermarkRecord* WorkingWatermark() { return &g_state.working; }

// Pointers handed out by EnumerateFontFamilies are invalid after this. Clearing fonts_built makes
// the next call enumerate again.
void FreeFontFamilyList() {
  g_state.fonts.clear();
  g_state.fonts.shrink_to_fit();
  g_state.fonts_built = false;
}

// Enumerates the installed fonts once per thread and serves later calls from the cached list. A
// first pass counts, a second fills. The array returned through faces belongs to the cache and
// must not be freed by the caller; faces may be null if only the count is wanted.
int EnumerateFontFamilies(const FontFamily** faces) {
  if (!g_state.fonts_built) {
    HDC dc = GetDC(nullptr);
    int count = 0;
    EnumFontFamiliesW(dc, nullptr, CountFace, reinterpret_cast<LPARAM>(&count));
    g_state.fonts.clear();
    g_state.fonts.reserve(count);
    FillFaces fill{&g_state.fonts, static_cast<size_t>(count)};
    EnumFontFamiliesW(dc, nullptr, AddFace, reinterpret_cast<LPARAM>(&fill));
    if (dc) ReleaseDC(nullptr, dc);
    g_state.fonts_built = true;
  }
  if (faces) *faces = g_state.fonts.data();
  return static_cast<int>(g_state.fonts.size());
}

// Lists the TrueType faces in sorted order and selects the given one. Without a face the first row
// is selected; a face that is not installed leaves the list without a selection.
void FillFontList(HWND dialog, const WCHAR* face) {
  const FontFamily* faces = nullptr;
  const int count = EnumerateFontFamilies(&faces);
  HWND list = GetDlgItem(dialog, 1009);
  if (!list) return;
  SendMessageW(list, CB_RESETCONTENT, 0, 0);
  std::vector<std::u16string> names;
  for (int i = 0; i < count; ++i)
    if (faces[i].type == FONT_TYPE_TRUETYPE) names.push_back(Bounded(faces[i].name, 32));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
  int chosen = 0;
  if (face && face[0]) {
    chosen = -1;
    const std::u16string wanted = Bounded(face, 32);
    // The index in names is used as the row number, which holds as long as the combo box keeps the
    // order in which the strings were added and does not sort them itself.
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == wanted) {
        chosen = static_cast<int>(i);
        break;
      }
  }
  SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(chosen), 0);
}

// Derives a name from the watermark text: the text itself if it is free, otherwise the text with
// ~1 to ~31 appended. While editing, the record's own stored name does not count as taken. The
// result is allocated with calloc and the caller frees it; it is null when memory runs out.
WCHAR* MakeWatermarkName(TextWatermarkDialog* d, UiContext*, const WCHAR* text) {
  const std::vector<WatermarkRecord> records = ListStored();
  const bool editing = d && !d->new_record;
  const WORD own = d && d->record ? d->record->Index : 0;
  // The name has at most 31 characters: room for "~31" is made by cutting the text.
  std::u16string base = Bounded(text ? text : u"", 64);
  auto result = [](std::u16string name) {
    if (name.size() > 31) name.resize(31);
    auto* out = static_cast<WCHAR*>(std::calloc(name.size() + 1, sizeof(WCHAR)));
    if (out) std::memcpy(out, name.data(), name.size() * sizeof(WCHAR));
    return out;
  };
  // An edited record whose text equals the stored one keeps its stored name. Without this, merely
  // opening the dialog could rename it, because filling the text field runs through here.
  if (editing)
    for (const auto& r : records)
      if (r.Index == own && Bounded(r.Text, 65) == base) return result(Bounded(r.Name, 33));
  auto first_owner = [&](const std::u16string& name) -> const WatermarkRecord* {
    for (const auto& r : records)
      if (Bounded(r.Name, 33) == name) return &r;
    return nullptr;
  };
  std::u16string plain = base.size() > 31 ? base.substr(0, 31) : base;
  bool taken = false;
  for (const auto& r : records)
    if (!(editing && r.Index == own) && Bounded(r.Name, 33) == plain) taken = true;
  if (!taken) return result(plain);
  // With 31 letters of text and a free ~1, the text is cut to 29 and the name is 31 long again.
  // From ~10 on the tail has three characters and the text is cut to 28.
  for (int n = 1; n <= 31; ++n) {
    const std::u16string suffix = u"~" + std::u16string(n < 10 ? 1 : 2, u'0');
    std::u16string tail = suffix;
    if (n < 10) tail[1] = static_cast<char16_t>(u'0' + n);
    else tail[1] = static_cast<char16_t>(u'0' + n / 10), tail[2] = static_cast<char16_t>(u'0' + n % 10);
    const std::u16string candidate = base.substr(0, std::min(base.size(), 31 - tail.size())) + tail;
    const WatermarkRecord* owner = first_owner(candidate);
    if (!owner || (editing && owner->Index == own)) return result(candidate);
  }
  // All 31 numbers are in use. The plain name goes back although it is taken; SaveTextWatermark
  // still refuses it as a duplicate.
  return result(plain);
}

// Compares the trimmed name field with the given records, exactly and with regard to case.
// skip_same_index lets an edited record keep its own name.
bool IsWatermarkNameTaken(TextWatermarkDialog* d, const WatermarkRecord* records, int count, bool skip_same_index) {
  WCHAR name[FIELD_TEXT_CHARS];
  TrimmedText(d->name.window(), name);
  for (int i = 0; i < count; ++i) {
    if (skip_same_index && records[i].Index == d->record->Index) continue;
    if (Bounded(records[i].Name, 33) == Bounded(name, FIELD_TEXT_CHARS)) return true;
  }
  return false;
}

void SaveTextWatermark(TextWatermarkDialog* d, UiContext* c) {
  HWND dialog = d->window;
  // With MultipleUp at 22 the dialog closes with IDOK, but neither the store nor WatermarkData is
  // changed.
  if (c && c->priv && c->priv->MultipleUp == 22) {
    if (c->language) ShowWarning2067(dialog, c);
    EndDialog(dialog, IDOK);
    return;
  }
  WCHAR name[FIELD_TEXT_CHARS];
  TrimmedText(d->name.window(), name);
  // An empty name or the placeholder for a new watermark keeps the dialog open with the focus in
  // the name field. These checks come before the record is touched, so a refused save stores
  // nothing.
  if (!name[0] || IsNewWatermarkName(name, c)) {
    ShowWarning(dialog, c, 2040);
    SetFocus(d->name.window());
    return;
  }
  const std::vector<WatermarkRecord> records = ListStored();
  if (!records.empty() &&
      IsWatermarkNameTaken(d, records.data(), static_cast<int>(records.size()), !d->new_record)) {
    ShowError(dialog, c, 2040);
    SetFocus(d->name.window());
    return;
  }
  CopyBounded(d->record->Name, 32, name);
  if (!d->new_record)
    ReplaceWatermark(*d->record);
  else if (!AddWatermark(*d->record))
    ShowError(dialog, c, 2057);
  // WatermarkData gets its own copy, because the working record is overwritten when the next
  // dialog opens.
  if (c && c->priv) c->priv->WatermarkData = *d->record;
  EndDialog(dialog, IDOK);
}

// Runs at every change of the text, including those made by SetWindowTextW. It stores the text,
// derives a matching name and shows both, so the name field follows the typing.
void OnWatermarkTextChanged(TextWatermarkDialog* d, UiContext* c) {
  WCHAR text[FIELD_TEXT_CHARS];
  TrimmedText(d->text.window(), text);
  EnableWindow(GetDlgItem(d->window, IDOK), TRUE);
  CopyBounded(d->record->Text, 65, text);
  if (WCHAR* name = MakeWatermarkName(d, c, text)) {
    CopyBounded(d->record->Name, 33, name);
    SetWindowTextW(d->name.window(), name);
    std::free(name);
  }
  InvalidatePreview(d->window);
}

// Follows the angle while it is being typed, so half-finished input has to be accepted. "45" is
// stored at once and "95" is held to 90. A lone "-" counts as 0 until digits follow, and repeated
// minus signs shrink to one. Other text that cannot be read empties the field and leaves the
// stored angle as it was.
void OnAngleChanged(TextWatermarkDialog* d) {
  WCHAR text[FIELD_TEXT_CHARS] = {};
  GetWindowTextW(d->angle.window(), text, FIELD_TEXT_CHARS);
  if (!text[0]) return;
  long long v = 0;
  const bool read = d->angle.ParseValue(&v, text) == 1;
  if (read && v != 0) {
    d->record->Angle = static_cast<SHORT>(std::clamp<long long>(v, -90, 90));
  } else if (SameText(text, u"0") || SameText(text, u"-")) {
    d->record->Angle = 0;
  } else if (SameText(text, u"--") || SameText(text, u"---")) {
    SetWindowTextW(d->angle.window(), u"-");
    SendMessageW(d->angle.window(), EM_SETSEL, 1, 1);  // typing goes on after it
    d->record->Angle = 0;
  } else if (read) {
    d->record->Angle = 0;  // "00", "-0": a zero that reads
  } else {
    // Emptying the field sends EN_CHANGE again, and that nested call ends at the check for empty
    // text above.
    SetWindowTextW(d->angle.window(), u"");
    return;
  }
  InvalidatePreview(d->window);
}

void StoreAngle(TextWatermarkDialog* d) {
  WCHAR text[FIELD_TEXT_CHARS] = {};
  GetWindowTextW(d->angle.window(), text, FIELD_TEXT_CHARS);
  long long v = -90;
  if (text[0] && d->angle.ParseValue(&v, text) != 1) v = 0;
  // Keeps the angle in -90 to 90 and writes it back, so the field shows the stored number: 95
  // becomes 90, and text that ParseValue refuses becomes 0.
  v = std::clamp<long long>(v, -90, 90);
  d->record->Angle = static_cast<SHORT>(v);
  d->angle.SetValue(v);
  InvalidatePreview(d->window);
}

// Connects the thread's dialog object to a new window and fills its lists. g_state.working must
// already hold the record: a new one gets its Index replaced here, and ShowTextRecord at the end
// reads the rest.
void BindTextWatermarkControls(TextWatermarkDialog* d, UiContext* c, bool edit) {
  HWND dialog = d->window;
  d->record = &g_state.working;
  if (!edit) {
    d->record->Index = NextWatermarkIndex();
    d->new_record = 1;
  } else {
    d->new_record = 0;
  }
  d->offset_x.Attach(dialog, 1237);
  d->offset_y.Attach(dialog, 1239);
  for (NumberField* f : {&d->offset_x, &d->offset_y}) {
    // The limits lie slightly outside 0 and 100, so both end values are within them even under a
    // strict comparison.
    f->maximum = 100.001f;
    f->minimum = -0.001f;
    f->max_decimals = 0;
    f->max_length = 3;
    f->negatives = false;
  }
  d->angle.Attach(dialog, 1228);
  d->angle.maximum = 90.00001f;
  d->angle.minimum = -90.00001f;
  d->angle.max_decimals = 2;
  d->angle.max_length = 3;
  d->angle.negatives = true;
  d->spin_x.Attach(dialog, 1238);
  d->spin_y.Attach(dialog, 1245);
  d->spin_x.Bind(&d->offset_x);
  d->spin_y.Bind(&d->offset_y);
  d->angle_spin.Bind(&d->angle);
  d->name.Attach(dialog, 1173);
  d->name.max_length = 64;
  d->text.Attach(dialog, 1218);
  d->text.max_length = 60;
  d->sizes.Attach(dialog, 1010);
  d->darkness.Attach(dialog, 1393);
  d->custom.Attach(dialog, 1125);
  d->centre.Attach(dialog, 1240);
  // The dialog object outlives the window and serves the next dialog too. The options and
  // dependents are therefore added only the first time; otherwise they would pile up with each
  // opening.
  if (d->position.members().empty()) {
    d->position.AddOption(&d->custom);
    d->position.AddOption(&d->centre);
    for (ControlWrapper* w : std::initializer_list<ControlWrapper*>{&d->offset_x, &d->offset_y, &d->spin_x, &d->spin_y})
      d->custom.AddDependent(w);
  }
  d->position.Attach(dialog, 1240);
  HWND sizes = d->sizes.window();
  SendMessageW(sizes, CB_RESETCONTENT, 0, 0);
  // The size 12 has a literal label and comes in addition to the ten sizes from kSizes. The row
  // returned by CB_ADDSTRING is used for the item data, so value and label match wherever the row
  // lands.
  LRESULT row = SendMessageW(sizes, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"12"));
  SendMessageW(sizes, CB_SETITEMDATA, row, 12);
  for (int i = 0; i < 10; ++i) {
    WCHAR label[64] = {};
    LoadResourceString(c ? c->language : nullptr, 243 + i, label, 64);
    row = SendMessageW(sizes, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(label));
    SendMessageW(sizes, CB_SETITEMDATA, row, kSizes[i]);
  }
  HWND darkness = d->darkness.window();
  SendMessageW(darkness, CB_RESETCONTENT, 0, 0);
  for (int i = 0; i < 5; ++i) {
    WCHAR label[64] = {};
    LoadResourceString(c ? c->language : nullptr, 413 + i, label, 64);
    row = SendMessageW(darkness, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(label));
    SendMessageW(darkness, CB_SETITEMDATA, row, i);
  }
  // The name is derived from the text, so the user cannot type in this field.
  EnableWindow(d->name.window(), FALSE);
  ShowTextRecord(d);
}

void InitTextWatermarkDialog(HWND dialog, UiContext* c, bool edit) {
  TextWatermarkDialog* d = ThreadTextWatermarkDialog();
  if (!d) return;
  // Set before any control is filled: the dialog procedure drops commands unless this window
  // matches, and the EN_CHANGE handling during set-up relies on it.
  d->window = dialog;
  SetTitleString(dialog, c, edit ? 227 : 225);
  SetLabels(dialog, c, kTextLabels, std::size(kTextLabels));
  if (edit && c && c->priv)
    g_state.working = c->priv->WatermarkData;
  else
    g_state.working = BuiltInWatermark(4);
  BindTextWatermarkControls(d, c, edit);
  ChoosePreview(dialog, c);
  WatermarkRecord* r = d->record;
  // EM_LIMITTEXT restricts typing only; SetWindowTextW can still put in a longer stored name.
  SendMessageW(d->name.window(), EM_LIMITTEXT, 34, 0);
  SetWindowTextW(d->name.window(), Bounded(r->Name, 33).c_str());
  SendMessageW(d->text.window(), EM_LIMITTEXT, 28, 0);
  // Passes a copy, because the EN_CHANGE this causes makes OnWatermarkTextChanged write to r->Text
  // while the call is still running.
  SetWindowTextW(d->text.window(), Bounded(r->Text, 65).c_str());
  FillFontList(dialog, Bounded(r->FontName, 32).c_str());
  SendMessageW(d->angle.window(), EM_LIMITTEXT, 3, 0);
  d->angle.SetValue(r->Angle);
  HWND updown = GetDlgItem(dialog, 1229);
  // The upper limit is the low word and the lower limit the high word. The range is set before the
  // position, which would otherwise be held to the old range.
  SendMessageW(updown, UDM_SETRANGE, 0, MAKELPARAM(90, -90));
  SendMessageW(updown, UDM_SETPOS, 0, MAKELPARAM(r->Angle, 0));
  CheckDlgButton(dialog, 1125, r->Position != 5 ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(dialog, 1240, r->Position == 5 ? BST_CHECKED : BST_UNCHECKED);
  EnableOffsets(dialog, r->Position != 5);
  CheckDlgButton(dialog, 1243, r->Bold ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(dialog, 1244, r->Italic ? BST_CHECKED : BST_UNCHECKED);
  SetFocus(d->text.window());
  SendMessageW(d->text.window(), EM_SETSEL, 0, -1);
}

INT_PTR CALLBACK TextWatermarkDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      InitDialogUserData(dialog, lparam);
      auto* record = reinterpret_cast<DialogRecord*>(lparam);
      UiContext* c = ContextOfWindow(dialog);
      InitTextWatermarkDialog(dialog, c, record && c && record->flag == 1);
      MakeLabelFonts(dialog);
      // FALSE keeps the focus that InitTextWatermarkDialog put on the text field; TRUE would let
      // the system move it to the default control.
      return FALSE;  // the focus is set
    }
    case WM_COMMAND: {
      TextWatermarkDialog* d = ThreadTextWatermarkDialog();
      // Commands are dropped before set-up has bound the record, after WM_DESTROY has cleared it,
      // and when the thread's object belongs to another window.
      if (d && d->record && d->window == dialog)
        OnTextWatermarkCommand(d, ContextOfWindow(dialog), LOWORD(wparam), HIWORD(wparam));
      return TRUE;
    }
    case WM_NOTIFY: {
      const auto* hdr = reinterpret_cast<const NMHDR*>(lparam);
      TextWatermarkDialog* d = ThreadTextWatermarkDialog();
      if (hdr && hdr->code == UDN_DELTAPOS && d && d->record && d->window == dialog)
        return OnTextSpin(d, reinterpret_cast<const NMUPDOWN*>(lparam));
      return 0;
    }
    case WM_DRAWITEM: {
      const auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
      UiContext* c = ContextOfWindow(dialog);
      if (!draw || !c) return FALSE;
      if (static_cast<int>(draw->CtlID) == g_state.preview) {
        // Painting gets a copy, so the preview works on one fixed state of the record.
        const WatermarkRecord copy = g_state.working;
        PaintWatermarkPreview(draw->hwndItem, copy);
        return TRUE;
      }
      switch (draw->CtlID) {
        case 1417: DrawLibraryBitmap(draw, c->bitmaps, 4053); break;
        case 1418: DrawLibraryBitmap(draw, c->bitmaps, 4054); break;
        case 1434: DrawLibraryBitmap(draw, c->bitmaps, 4052); break;
        default: break;
      }
      return TRUE;
    }
    case WM_HELP:
      if (Editing(dialog))
        HelpFromTable(dialog, lparam, kTextEditHelp, std::size(kTextEditHelp));
      else
        HelpFromTable(dialog, lparam, kTextCreateHelp, std::size(kTextCreateHelp));
      return TRUE;
    case WM_DESTROY:
      DeleteLabelFonts();
      if (TextWatermarkDialog* d = ThreadTextWatermarkDialog(); d && d->window == dialog) {
        // The object stays with the thread, so its links to this window are cut. Late messages
        // then fail the check for record and window.
        d->window = nullptr;
        d->record = nullptr;
      }
      return 0;
  }
  return FALSE;
}

// ---- picture dialog ----

int CheckPictureFile(const WCHAR* path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER size{};
  const bool sized = GetFileSizeEx(file, &size);
  int result = 0;
  if (sized && size.QuadPart == 0) {
    result = 1;
  } else if (sized && static_cast<unsigned long long>(size.QuadPart) > PICTURE_FILE_LIMIT) {
    result = 2;
  } else {
    char magic[2] = {};
    DWORD got = 0;
    if (ReadFile(file, magic, 2, &got, nullptr) && got == 2) result = magic[0] == 'B' && magic[1] == 'M' ? 0 : 1;
  }
  CloseHandle(file);
  return result;
}

bool IsBmpFile(const WCHAR* path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char magic[2] = {};
  DWORD got = 0;
  const bool ok = ReadFile(file, magic, 2, &got, nullptr) && got == 2 && magic[0] == 'B' && magic[1] == 'M';
  CloseHandle(file);
  return ok;
}

// Returns 1 for a usable name, -2 for an empty one, -1 for the placeholder of a new watermark and
// -3 for one that is in use. While editing, the record's own entry in the store does not count.
int CheckPictureWatermarkName(PictureWatermarkDialog* d, UiContext* c, bool edit) {
  WCHAR name[FIELD_TEXT_CHARS];
  TrimmedText(d->name.window(), name);
  if (!name[0]) return -2;
  if (IsNewWatermarkName(name, c)) return -1;
  const std::u16string wanted = Bounded(name, FIELD_TEXT_CHARS);
  for (const auto& r : ListStored())
    if (Bounded(r.Name, 33) == wanted && !(edit && r.Index == d->record->Index)) return -3;
  return 1;
}

// Checks the form of the path first and opens the file last. -5 means it does not end in .bmp or
// does not begin with a drive, -6 that the file cannot be read or does not start with "BM". Only
// the letters a to z are folded, so the original spelling is kept for opening.
int CheckPicturePath(PictureWatermarkDialog* d) {
  WCHAR path[FIELD_TEXT_CHARS];
  TrimmedText(d->path.window(), path);
  std::u16string upper = Bounded(path, FIELD_TEXT_CHARS);
  for (auto& ch : upper)
    if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - u'a' + u'A');
  const size_t bmp = upper.find(u".BMP");
  if (bmp == std::u16string::npos || bmp + 4 != upper.size()) return -5;
  // A drive path: "C:\", "C:/" or "C:x/"; the length first, the path may be short.
  if (upper.size() < 4 || upper[1] != u':') return -5;
  if (!(upper[2] == u'\\' || upper[2] == u'/' || upper[3] == u'/')) return -5;
  if (!IsBmpFile(path)) return -6;
  return 1;
}

// An empty or placeholder name gets a warning and the answer 0. For a name in use the user is
// asked, and that answer goes back to SavePictureWatermark, where IDYES accepts the duplicate.
int ShowPictureError(PictureWatermarkDialog* d, UiContext* c, int code) {
  if (code == -1 || code == -2) ShowWarning(d->window, c, 2040);
  if (code == -3) return ShowQuestion(d->window, c, 5010);
  return 0;
}

void SavePictureWatermark(PictureWatermarkDialog* d, UiContext* c, bool edit) {
  HWND dialog = d->window;
  if (c && c->priv && c->priv->MultipleUp == 22) {
    if (c->language) ShowWarning2067(dialog, c);
    EndDialog(dialog, IDOK);
    return;
  }
  const int named = CheckPictureWatermarkName(d, c, edit);
  if (named < 0) {
    const int answer = ShowPictureError(d, c, named);
    // Unlike the text dialog, a duplicate name is allowed here if the user agrees. The other name
    // errors return the focus to the field and leave the dialog open.
    if (!(named == -3 && answer == IDYES)) {
      SetFocus(d->name.window());
      return;
    }
  }
  if (CheckPicturePath(d) < 0) {
    ShowWarning(dialog, c, 2045);
    SetFocus(d->path.window());
    return;
  }
  WCHAR path[FIELD_TEXT_CHARS], name[FIELD_TEXT_CHARS];
  TrimmedText(d->path.window(), path);
  TrimmedText(d->name.window(), name);
  WatermarkRecord* r = d->record;
  // The record is filled only after the name and path have passed, so a refused save leaves it
  // unchanged.
  r->Kind = 2;
  CopyBounded(r->PicturePath, 260, path);
  CopyBounded(r->Name, 32, name);
  if (edit) {
    ReplaceWatermark(*r);
  } else {
    // The real index is assigned only now; until then a new record carries the provisional 1 from
    // InitPictureWatermarkDialog.
    r->Index = NextWatermarkIndex();
    if (!AddWatermark(*r)) return;
  }
  if (c && c->priv) c->priv->WatermarkData = *r;
  EndDialog(dialog, IDOK);
}

void InitPictureWatermarkDialog(HWND dialog, UiContext* c, bool edit) {
  PictureWatermarkDialog* d = ThreadPictureWatermarkDialog();
  if (!d) return;
  d->window = dialog;
  d->path.Attach(dialog, 1207);
  d->name.Attach(dialog, 1173);
  // The path cannot be typed; it changes through BrowsePicture, which checks the file first.
  EnableWindow(d->path.window(), FALSE);
  HMODULE titles = c && c->language ? c->language : ThisLibrary();
  WCHAR title[260] = {};
  if (LoadStringW(titles, edit ? 273 : 226, title, 260) > 0) SetWindowTextW(dialog, title);
  SetLabels(dialog, c, kPictureLabels, std::size(kPictureLabels));
  ChoosePreview(dialog, c);
  if (edit && c && c->priv) {
    g_state.working = c->priv->WatermarkData;
  } else {
    g_state.working = BuiltInWatermark(5);
    g_state.working.Index = 1;
  }
  // Bound after the working record is loaded. Until then the dialog procedure ignores commands
  // from the controls, as the object has no record.
  d->record = &g_state.working;
  SendMessageW(d->name.window(), EM_LIMITTEXT, 16, 0);
  const std::u16string name = Bounded(d->record->Name, 33);
  SetWindowTextW(d->name.window(), name.c_str());
  CopyBounded(d->last_name, PICTURE_LAST_NAME_CHARS, name.c_str());
  SendMessageW(d->path.window(), EM_LIMITTEXT, 260, 0);
  SetWindowTextW(d->path.window(), Bounded(d->record->PicturePath, 260).c_str());
  CheckDlgButton(dialog, 1209, d->record->Transparent ? BST_CHECKED : BST_UNCHECKED);
}

namespace {

bool BadPictureNameChar(WCHAR ch) {
  static const char16_t kBad[] = u"<>(),;?:|\\/'.\"*";
  for (const char16_t* b = kBad; *b; ++b)
    if (ch == *b) return true;
  return false;
}

void BrowsePicture(PictureWatermarkDialog* d, UiContext* c) {
  WCHAR path[256] = {};
  GetWindowsDirectoryW(path, 256);
  // The filter is a list of strings ended by an empty one: the written \0 ends the last entry and
  // the literal's own terminator ends the list.
  static const WCHAR kFilter[] = u"bitmap file (*.bmp)\0*.bmp\0";
  if (!BrowseForFile(d->window, path, kFilter)) return;
  switch (CheckPictureFile(path)) {
    case 0:
      SetWindowTextW(d->path.window(), path);
      CopyBounded(d->record->PicturePath, 260, path);
      InvalidatePreview(d->window);
      break;
    case 2: ShowWarning(d->window, c, 2085); break;
    default: ShowWarning(d->window, c, 2086); break;
  }
}

void OnPictureWatermarkCommand(PictureWatermarkDialog* d, UiContext* c, bool edit, int id, int code) {
  HWND dialog = d->window;
  switch (id) {
    case IDOK: SavePictureWatermark(d, c, edit); return;
    case IDCANCEL: EndDialog(dialog, 0); return;
    case 1112: ShowContextHelp(dialog, edit ? 4200 : 4400); return;
    case 1173: {
      WCHAR name[FIELD_TEXT_CHARS];
      TrimmedText(d->name.window(), name);
      if (code == EN_CHANGE) {
        if (!name[0]) {
          // A name free of the refused characters becomes the one to fall back on. Otherwise the
          // last good name is put back with the caret at its end, since SetWindowTextW would leave
          // it at the start.
          SetFocus(d->name.window());
        } else if (std::none_of(name, name + lstrlenW(name), BadPictureNameChar)) {
          CopyBounded(d->last_name, PICTURE_LAST_NAME_CHARS, name);
        } else {
          SetWindowTextW(d->name.window(), d->last_name);
          const int n = lstrlenW(d->last_name);
          SendMessageW(d->name.window(), EM_SETSEL, n, n);
        }
      } else if (code == EN_KILLFOCUS && !name[0]) {
        WCHAR fresh[32] = {};
        if (!(c && c->language && LoadStringW(c->language, 5025, fresh, 32) > 0)) CopyBounded(fresh, 32, kNew);
        SetWindowTextW(d->name.window(), fresh);
      }
      return;
    }
    case 1208: BrowsePicture(d, c); return;
    case 1209:
      d->record->Transparent = IsDlgButtonChecked(dialog, 1209) == BST_CHECKED ? 1 : 0;
      InvalidatePreview(dialog);
      return;
    case 1240:
      d->record->Position = 5;
      InvalidatePreview(dialog);
      return;
  }
}

}  // namespace

INT_PTR CALLBACK PictureWatermarkDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      InitDialogUserData(dialog, lparam);
      auto* record = reinterpret_cast<DialogRecord*>(lparam);
      UiContext* c = ContextOfWindow(dialog);
      InitPictureWatermarkDialog(dialog, c, record && c && record->flag == 1);
      // TRUE lets the system give the focus to the first control, as the set-up above does not
      // place it.
      return TRUE;
    }
    case WM_COMMAND: {
      PictureWatermarkDialog* d = ThreadPictureWatermarkDialog();
      if (d && d->record && d->window == dialog)
        OnPictureWatermarkCommand(d, ContextOfWindow(dialog), Editing(dialog), LOWORD(wparam), HIWORD(wparam));
      return TRUE;
    }
    case WM_DRAWITEM: {
      const auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
      UiContext* c = ContextOfWindow(dialog);
      if (!draw || !c) return FALSE;
      if (static_cast<int>(draw->CtlID) == g_state.preview) {
        const WatermarkRecord copy = g_state.working;
        PaintWatermarkPreview(draw->hwndItem, copy);
        return TRUE;
      }
      if (draw->CtlID == 1435) DrawLibraryBitmap(draw, c->bitmaps, 4055);
      if (draw->CtlID == 1436) DrawLibraryBitmap(draw, c->bitmaps, 4056);
      return TRUE;
    }
    case WM_HELP:
      if (Editing(dialog))
        HelpFromTable(dialog, lparam, kPictureEditHelp, std::size(kPictureEditHelp));
      else
        HelpFromTable(dialog, lparam, kPictureCreateHelp, std::size(kPictureCreateHelp));
      return TRUE;
    case WM_DESTROY:
      if (PictureWatermarkDialog* d = ThreadPictureWatermarkDialog(); d && d->window == dialog) {
        // Same rule as in the text dialog: the object survives its window, and clearing both links
        // makes the command check reject anything that arrives later.
        d->window = nullptr;
        d->record = nullptr;
      }
      return 0;
  }
  return FALSE;
}

INT_PTR OpenTextWatermarkDialog(HWND owner, UiContext* context, bool edit) {
  return OpenWatermarkDialog(owner, context, edit, 646, TextWatermarkDialogProc);
}

INT_PTR OpenPictureWatermarkDialog(HWND owner, UiContext* context, bool edit) {
  return OpenWatermarkDialog(owner, context, edit, 647, PictureWatermarkDialogProc);
}
