// The custom paper dialog and the measure arithmetic.
#include "custom_paper.h"

#include "custom_papers.h"
#include "framework.h"
#include "language.h"
#include "page_common.h"
#include "paper_page.h"
#include "resource_string.h"
#include "routines.h"
#include "settings_stores.h"
#include "ui_helpers.h"

#include <win/commctrl.h>

#include <cmath>
#include <cstdio>
#include <new>

// ---- measures ----

double PaperMeasure::Cut(double x) const {
  // With one decimal the value passes through uncut. CommitField and ReadEdits pass 1 for this, so
  // that they work with the full value.
  if (decimals == 1) return x;
  // Keeps one digit more than `decimals`, so the rounding in the Format methods still has a digit
  // to look at. With two decimals 8.26772 is scaled to 8267.73, truncated to 8267 and returned as
  // about 8.267, which prints as 8.27. The small addend stops a value such as 2.9999999 from
  // losing a whole step.
  const int digits = decimals + 1;
  if (digits < 0 || digits > 8) return x;
  const double scaled = (x + 0.00001) * std::pow(10.0, digits);
  // (int) of a value it cannot hold is undefined: such sizes are refused by the callers.
  if (!std::isfinite(scaled) || scaled >= 2147483647.0 || scaled <= -2147483648.0) return x;
  // The product is built in float, so the result only comes close to the decimal value. Compare it
  // with a tolerance, as MeasuresEqual does, and not with ==.
  float unit = 1;
  for (int i = 0; i < digits; ++i) unit *= 0.1f;
  return static_cast<float>(static_cast<int>(scaled) * unit);
}

// Pixels need a nonzero `dpi`: 600 pixels at 600 dpi give 25.4 mm. A value already in millimetres
// is still cut.
double PaperMeasure::ToMillimetres() const {
  double x = value;
  if (unit == kPixels) x = value * 25.4 / dpi;
  else if (unit == kInches) x = value * 25.4;
  return Cut(x);
}

double PaperMeasure::ToPixels() const {
  double x = value;
  if (unit == kMillimetres) x = dpi * value / 25.4;
  else if (unit == kInches) x = dpi * value;
  return Cut(x);
}

// value * 10 / 254 is the division by 25.4 written with whole constants.
double PaperMeasure::ToInches() const {
  double x = value;
  if (unit == kPixels) x = value / dpi;
  else if (unit == kMillimetres) x = value * 10 / 254;
  return Cut(x);
}

void PaperMeasure::FormatMillimetres(char out[64]) const {
  // The precision is held to 0..20 before it reaches the format, and snprintf ends the text within
  // the 64 characters whatever the value.
  std::snprintf(out, 64, "%.*f", decimals < 0 ? 0 : decimals > 20 ? 20 : decimals, ToMillimetres());
}

void PaperMeasure::FormatInches(char out[64]) const {
  std::snprintf(out, 64, "%.*f", decimals < 0 ? 0 : decimals > 20 ? 20 : decimals, ToInches());
}

// Converts `b` to the unit of `a`, reading its pixels at the dpi of `a`, and accepts a gap of half
// a unit in the digit after the decimals of `a`. With one decimal that is 0.005: 4960.63 pixels at
// 600 dpi convert to 210.000 mm and equal a typed 210.
bool MeasuresEqual(const PaperMeasure& a, const PaperMeasure& b) {
  PaperMeasure other = b;
  other.dpi = a.dpi;
  double converted = a.unit == kMillimetres ? other.ToMillimetres() : a.unit == kInches ? other.ToInches() : other.ToPixels();
  return std::fabs(converted - a.value) <= 0.5 * std::pow(0.1, a.decimals + 1);
}

// The upper bound keeps the size within a WORD after ReadEdits adds 0.5 and truncates. The finite
// test also turns away NaN and infinity, whose cast to int would be undefined.
bool UsablePixels(double pixels) { return std::isfinite(pixels) && pixels > 0 && pixels <= 65535; }

// Both sizes are worked out before anything is written, so a false result leaves the DEVMODE as it
// was.
bool WriteCustomPaperDevmode(const CustomPaperRecord& record, DEVMODEW* dm) {
  SHORT width = 0, length = 0;
  if (!dm || !CustomPaperTenths(record, &width, &length)) return false;
  dm->dmPaperSize = static_cast<SHORT>(record.PaperCode);
  dm->dmPaperWidth = width;
  dm->dmPaperLength = length;
  return true;
}

// Returns copies, so ending the name below alters the copy and not the stored record. Records with
// a code outside 288..351 are dropped, which means the rest of the dialog need not check codes it
// gets from here.
std::vector<CustomPaperRecord> LoadCustomPapers() {
  std::vector<CustomPaperRecord> out;
  for (CustomPaperRecord r : ListCustomPapers(false)) {
    if (r.PaperCode < 288 || r.PaperCode > 351) continue;
    // The name's room (with the word after it) ends the name when the file left out its zero.
    r.Name[24] = 0;
    out.push_back(r);
  }
  return out;
}

// The lowest unused code, so gaps left by deletions are filled first: with 288 and 290 taken the
// result is 289. Returns -1 when the list is full or every code is taken; Save refuses that value.
int NextFreePaperCode(const std::vector<CustomPaperRecord>& records) {
  if (records.empty()) return 288;
  if (records.size() >= SETTINGS_STORE_CAPACITY) return -1;
  for (int code = 288; code <= 351; ++code) {
    bool used = false;
    for (const CustomPaperRecord& r : records) used = used || static_cast<int>(r.PaperCode) == code;
    if (!used) return code;
  }
  return -1;
}

// ---- the dialog ----

namespace {

// Rows 1268 and 1271 start with their millimetre strings. ShowUnit sets them again, together with
// 1274 and 1275, whenever the unit is shown.
const LabelRow kLabels[] = {{IDOK, 175},  {IDCANCEL, 176}, {1112, 1041}, {1267, 4036}, {1109, 4037},
                            {1165, 1194}, {1110, 4039},    {1111, 4038}, {1064, 1011}, {1268, 1189},
                            {1271, 1191}, {1420, 1194},    {1421, 5023}, {1417, 5024}};
const HelpRow kHelp[] = {{1009, 1141}, {1421, 1141}, {1417, 1141}, {1110, 1142},
                         {1111, 1142}, {1358, 1142}, {1442, 1142}, {1064, 2003}};

struct Limits {
  int decimals;
  float width_min, width_max, length_min, length_max;
};
// Each bound lies slightly outside the figure it prints as, so that rounding does not push a size
// at the limit out of range. 74.9999 prints as 75.0 with one decimal, and 2.9499 as 2.95 with two.
const Limits kMillimetreLimits = {1, 74.9999f, 216.0001f, 147.9999f, 356.0001f};
const Limits kInchLimits = {2, 2.9499f, 8.5001f, 5.8199f, 14.0001f};
const Limits& LimitsOf(int unit) { return unit == kInches ? kInchLimits : kMillimetreLimits; }

// Gives null when there is no memory for the object, one reason why Open and the dialog procedure
// test the pointer before use.
void* CreateDialogObject() { return new (std::nothrow) CustomPaperDialog; }
void DestroyDialogObject(void* object) { delete static_cast<CustomPaperDialog*>(object); }

UiContext* ContextOf(const CustomPaperDialog* d) { return ContextOfWindow(d->window); }

void EnableItem(HWND dialog, int id, bool on) { EnableWindow(GetDlgItem(dialog, id), on ? TRUE : FALSE); }

// Only the wide copy gets the decimal comma; the caller's text keeps its point and can still go to
// atof. Setting an edit's text raises EN_CHANGE, so LiveCheck runs on what is written here.
void SetText(HWND dialog, int id, const char* text, bool comma) {
  WCHAR wide[64];
  WidenAscii(wide, 64, text);
  if (comma) PointToComma(wide);
  SetDlgItemTextW(dialog, id, wide);
}

// Name reset: save disabled, delete as asked, and the modified-settings name in the name box.
void NameReset(CustomPaperDialog* d, bool allow_delete, bool put_name) {
  EnableItem(d->window, 1421, false);
  EnableItem(d->window, 1417, allow_delete);
  if (put_name) {
    WCHAR name[130];
    ModifiedName(ContextOf(d), name);
    SetWindowTextW(d->names.window(), name);
  }
}

// Takes the limits from d->unit, so the unit must be set first. Five characters are enough for the
// longest texts in range, such as 216.0 or 14.00.
void SetLimits(CustomPaperDialog* d) {
  const Limits& l = LimitsOf(d->unit);
  d->width.max_decimals = d->length.max_decimals = l.decimals;
  d->width.minimum = l.width_min;
  d->width.maximum = l.width_max;
  d->length.minimum = l.length_min;
  d->length.maximum = l.length_max;
  d->width.max_length = d->length.max_length = 5;
}

// Both callers run this straight after SetLimits, so the fields already carry the new unit's
// limits when Bind gets them.
void BindSpins(CustomPaperDialog* d) {
  d->width_spin.Bind(&d->width);
  d->length_spin.Bind(&d->length);
}

// Changes the radio buttons and labels only. The edits, limits and spins are left to ChangeUnit or
// Open.
void ShowUnit(CustomPaperDialog* d) {
  const UiContext* c = ContextOf(d);
  CheckRadioButton(d->window, 1110, 1111, d->unit == kMillimetres ? 1110 : 1111);
  const LabelRow rows[] = {{1274, d->unit == kMillimetres ? 191u : 192u},
                           {1275, d->unit == kMillimetres ? 191u : 192u},
                           {1268, d->unit == kMillimetres ? 1189u : 1190u},
                           {1271, d->unit == kMillimetres ? 1191u : 1192u}};
  SetLabels(d->window, c, rows, std::size(rows));
}

// The size texts of the current record in `unit`.
void SizeTexts(const CustomPaperDialog* d, int unit, char width[64], char length[64]) {
  // The raw sizes are pixels at 600 dpi, the resolution used for every measure in this dialog.
  // NewRecord and ReadEdits must store them at the same one.
  PaperMeasure w{600, kPixels, d->current.RawWidth, unit == kInches ? 2 : 1};
  PaperMeasure l{600, kPixels, d->current.RawLength, unit == kInches ? 2 : 1};
  if (unit == kInches) {
    w.FormatInches(width);
    l.FormatInches(length);
    // A length valid in millimetres can pass the inch limit: 356 mm is about 14.015 inches. Only
    // the text is held to 14.00; the record keeps its raw length.
    if (l.ToInches() > 14) std::snprintf(length, 64, "14.00");
  } else {
    w.FormatMillimetres(width);
    l.FormatMillimetres(length);
  }
}

// Writes both sizes first, then replaces each text that lies below the unit's minimum with that
// minimum. The record is not changed by this, only the text shown.
void Redisplay(CustomPaperDialog* d) {
  const bool comma = LanguageUsesDecimalComma();
  char width[64], length[64];
  SizeTexts(d, d->unit, width, length);
  SetText(d->window, 1358, width, comma);
  SetText(d->window, 1442, length, comma);
  const Limits& l = LimitsOf(d->unit);
  struct {
    int id;
    const char* text;
    float minimum;
  } fields[] = {{1358, width, l.width_min}, {1442, length, l.length_min}};
  for (const auto& f : fields) {
    if (std::atof(f.text) + 0.0001 >= f.minimum) continue;
    HWND edit = GetDlgItem(d->window, f.id);
    SetFocus(edit);
    char minimum[64];
    std::snprintf(minimum, 64, "%.*f", l.decimals, f.minimum);
    SetText(d->window, f.id, minimum, comma);
    // A start beyond the end of the text leaves nothing selected and puts the caret after the last
    // character.
    SendMessageW(edit, EM_SETSEL, 999, -1);
  }
}

// The order matters: the limits belong to the new unit before Redisplay writes texts and so
// triggers LiveCheck. Redisplay converts from the record's raw pixels and not from the old texts,
// so switching back and forth does not add up rounding.
void ChangeUnit(CustomPaperDialog* d, int unit) {
  if (d->unit == unit) return;
  d->unit = unit;
  ShowUnit(d);
  SetLimits(d);
  BindSpins(d);
  Redisplay(d);
}

// The record's size in its own unit; the dialog takes that unit.
void ShowRecordSize(CustomPaperDialog* d) {
  const int unit = d->current.Unit == kInches ? kInches : kMillimetres;
  char width[64], length[64];
  // The texts are made before ChangeUnit, whose Redisplay may move the focus and put minimums in
  // the edits. They are written again afterwards because ChangeUnit does nothing when the unit is
  // unchanged, and so that the record's own size has the last word.
  SizeTexts(d, unit, width, length);
  ChangeUnit(d, unit);
  const bool comma = LanguageUsesDecimalComma();
  SetText(d->window, 1358, width, comma);
  SetText(d->window, 1442, length, comma);
}

// The result points into `records` and is valid only while that vector lives unchanged. Callers
// copy the record out; null means no record has the code.
const CustomPaperRecord* FindByCode(const std::vector<CustomPaperRecord>& records, LONG code) {
  for (const CustomPaperRecord& r : records)
    if (static_cast<LONG>(r.PaperCode) == code) return &r;
  return nullptr;
}

// Builds a record in memory only; nothing is stored until Save. 210 mm becomes 4960.629 raw
// pixels, cut to three decimals, and a Width of 4961.
void NewRecord(CustomPaperDialog* d, const std::vector<CustomPaperRecord>& records, double width_value,
               double length_value, int value_unit, bool set_unit) {
  CustomPaperRecord r{};
  PaperMeasure w{600, value_unit, width_value, 2}, l{600, value_unit, length_value, 2};
  r.RawWidth = static_cast<float>(w.ToPixels());
  r.RawLength = static_cast<float>(l.ToPixels());
  r.Width = static_cast<WORD>(static_cast<int>(r.RawWidth + 0.5f));
  r.Length = static_cast<WORD>(static_cast<int>(r.RawLength + 0.5f));
  WCHAR name[130];
  ModifiedName(ContextOf(d), name);
  CopyBounded(r.Name, 25, name);
  r.PaperCode = static_cast<DWORD>(NextFreePaperCode(records));
  // Without `set_unit` the unit comes from the record being replaced, so d->current must stay
  // intact until the assignment below.
  r.Unit = set_unit ? static_cast<DWORD>(d->unit) : d->current.Unit;
  d->current = r;
}

// Tries the record of the current paper code, then the first stored one, then a new 210 x 297 mm
// record. The last case takes its unit from d->unit, which must be set by then.
void LoadCurrent(CustomPaperDialog* d, const UiContext* c) {
  std::vector<CustomPaperRecord> records = LoadCustomPapers();
  if (const CustomPaperRecord* r = FindByCode(records, c->pub->dmPaperSize)) {
    d->current = *r;
  } else if (!records.empty()) {
    d->current = records.front();
  } else {
    NewRecord(d, records, 210, 297, kMillimetres, true);
  }
}

void FillNames(CustomPaperDialog* d) {
  HWND list = d->names.window();
  // The name box keeps what is typed in it while the list is filled again.
  WCHAR typed[257] = {};
  GetWindowTextW(list, typed, 257);
  SendMessageW(list, CB_RESETCONTENT, 0, 0);
  SetWindowTextW(list, typed);
  std::vector<CustomPaperRecord> records = LoadCustomPapers();
  if (records.empty()) {
    NameReset(d, false, true);
    return;
  }
  for (const CustomPaperRecord& r : records) {
    int at = static_cast<int>(SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(r.Name)));
    // The code is attached at the position CB_ADDSTRING returns, since a sorted list need not
    // append. SelectCurrent and Pick find records through this item data, not through the name.
    if (at >= 0) SendMessageW(list, CB_SETITEMDATA, at, static_cast<LPARAM>(r.PaperCode));
  }
  EnableItem(d->window, 1421, false);
  EnableItem(d->window, 1417, true);
  d->names.ComboFitDropWidth();
}

// Selects by the paper code in the DEVMODE and falls back to the first entry. CB_SETCURSEL sends
// no CBN_SELCHANGE, so Pick does not run and the caller must load the record itself. With an empty
// list the modified-settings name is shown instead.
void SelectCurrent(CustomPaperDialog* d, const UiContext* c) {
  int at = d->names.ComboFindData(c->pub->dmPaperSize);
  bool entry = at >= 0;
  if (!entry) {
    SendMessageW(d->names.window(), CB_SETCURSEL, 0, 0);
    entry = SendMessageW(d->names.window(), CB_GETCOUNT, 0, 0) > 0;
  } else {
    SendMessageW(d->names.window(), CB_SETCURSEL, at, 0);
  }
  NameReset(d, entry, !entry);
}

void WriteDevmode(CustomPaperDialog* d, UiContext* c) { WriteCustomPaperDevmode(d->current, c->pub); }

// The two texts into the current record's size; nothing changes unless both are numbers.
void ReadEdits(CustomPaperDialog* d) {
  WCHAR texts[2][FIELD_TEXT_CHARS] = {};
  GetDlgItemTextW(d->window, 1358, texts[0], FIELD_TEXT_CHARS);
  GetDlgItemTextW(d->window, 1442, texts[1], FIELD_TEXT_CHARS);
  // Results are collected here and copied to the record after the loop, so a bad second text
  // cannot leave a half-changed size. For example, 8,27 inches in a comma language becomes 8.27
  // and then 4962 pixels.
  double pixels[2];
  for (int i = 0; i < 2; ++i) {
    if (LanguageUsesDecimalComma()) CommaToPoint(texts[i]);
    TrimText(texts[i]);
    if (!texts[i][0] || !IsDecimalNumber(texts[i])) return;
    char ascii[FIELD_TEXT_CHARS];
    size_t n = 0;
    for (; texts[i][n] && n + 1 < FIELD_TEXT_CHARS; ++n) ascii[n] = static_cast<char>(texts[i][n]);
    ascii[n] = 0;
    PaperMeasure m{600, d->unit, std::atof(ascii), 1};
    pixels[i] = m.ToPixels();
    if (!UsablePixels(pixels[i])) return;
  }
  d->current.RawWidth = static_cast<float>(pixels[0]);
  d->current.RawLength = static_cast<float>(pixels[1]);
  d->current.Width = static_cast<WORD>(static_cast<int>(pixels[0] + 0.5));
  d->current.Length = static_cast<WORD>(static_cast<int>(pixels[1] + 0.5));
}

// The name box's text, trimmed; its length.
size_t NameText(const CustomPaperDialog* d, WCHAR out[FIELD_TEXT_CHARS]) {
  out[0] = 0;
  GetWindowTextW(d->names.window(), out, FIELD_TEXT_CHARS);
  TrimText(out);
  size_t n = 0;
  while (out[n]) ++n;
  return n;
}

// Compares the part of each paper's localized name before the first parenthesis, so a listed "A4
// (210 x 297 mm)" would match a typed "A4".
bool IsStandardPaperName(const UiContext* c, const WCHAR* name) {
  for (const PaperEntry& e : kStandardPapers) {
    WCHAR text[512];
    LoadResourceString(c->language, e.string, text, 512);
    for (WCHAR* p = text; *p; ++p)
      if (*p == u'(') {
        *p = 0;
        break;
      }
    TrimText(text);
    if (SameText(text, name)) return true;
  }
  return false;
}

// The tests run from the most special name to the ordinary one, and the first match decides. An
// ordinary name enables save without a look in the store; Save itself asks before it replaces a
// record.
void NameTyped(CustomPaperDialog* d, const UiContext* c) {
  WCHAR name[FIELD_TEXT_CHARS];
  NameText(d, name);
  WCHAR modified[130];
  ModifiedName(c, modified);
  if (!name[0]) {
    EnableItem(d->window, 1421, false);
    EnableItem(d->window, 1417, false);
  } else if (SameText(name, modified)) {
    EnableItem(d->window, 1421, false);
  } else if (!IsValidFavoriteName(name)) {
    // Strips the untrimmed text, so spaces the user is still typing around survive, and puts the
    // caret back at the end. The buttons stay as they were.
    WCHAR text[FIELD_TEXT_CHARS] = {};
    GetWindowTextW(d->names.window(), text, FIELD_TEXT_CHARS);
    StripInvalidNameChars(text);
    SetWindowTextW(d->names.window(), text);
    int end = 0;
    while (text[end]) ++end;
    SendMessageW(d->names.window(), CB_SETEDITSEL, 0, MAKELPARAM(end, end));
  } else if (IsStandardPaperName(c, name)) {
    EnableItem(d->window, 1421, false);
    EnableItem(d->window, 1417, false);
  } else {
    EnableItem(d->window, 1421, true);
    EnableItem(d->window, 1417, false);
  }
}

// Every early return leaves record and DEVMODE untouched. A successful pick goes into the DEVMODE
// at once, which is why Close has to restore it on cancel.
void Pick(CustomPaperDialog* d, UiContext* c) {
  int sel = static_cast<int>(SendMessageW(d->names.window(), CB_GETCURSEL, 0, 0));
  if (sel < 0) return;
  WCHAR text[FIELD_TEXT_CHARS];
  if (d->names.ComboSelectedText(text, FIELD_TEXT_CHARS) < 0) return;
  TrimText(text);
  if (!text[0]) return;
  LRESULT code = SendMessageW(d->names.window(), CB_GETITEMDATA, sel, 0);
  if (code == CB_ERR) return;
  std::vector<CustomPaperRecord> records = LoadCustomPapers();
  const CustomPaperRecord* r = FindByCode(records, static_cast<LONG>(code));
  if (!r) return;
  d->current = *r;
  ShowRecordSize(d);
  WriteDevmode(d, c);
  EnableItem(d->window, 1417, true);
  EnableItem(d->window, 1421, false);
}

// Runs when an edit loses the focus: an empty field gets its minimum, and a text that fails
// validation goes no further.
void CommitField(CustomPaperDialog* d, int id) {
  DecimalField& field = id == 1358 ? d->width : d->length;
  const bool comma = LanguageUsesDecimalComma();
  WCHAR text[FIELD_TEXT_CHARS] = {};
  GetDlgItemTextW(d->window, id, text, FIELD_TEXT_CHARS);
  if (!text[0]) {
    char minimum[64];
    std::snprintf(minimum, 64, "%.*f", field.max_decimals, field.minimum);
    SetText(d->window, id, minimum, comma);
  }
  if (field.Validate() != 1) return;
  float value = 0;
  if (field.GetValue(&value) != 1) return;
  field.SetValue(value);
  PaperMeasure typed{600, d->unit, value, 1};
  PaperMeasure stored{600, kPixels, id == 1358 ? d->current.RawWidth : d->current.RawLength, 1};
  // Leaving a field that was not really edited must not replace the raw size with its rounded
  // text. A raw width of 4960.629 pixels shows as 8.27 inches but is 8.2677; the gap of 0.0023 is
  // within 0.005, so the record is kept.
  if (MeasuresEqual(typed, stored)) return;
  ReadEdits(d);
  NameReset(d, false, true);
}

void Spin(CustomPaperDialog* d, const NMUPDOWN* change) {
  const bool width = change->hdr.idFrom == 1270;
  DecimalSpin& spin = width ? d->width_spin : d->length_spin;
  // Taking the focus from an edit sends its EN_KILLFOCUS, so CommitField handles the typed text
  // before the step is made.
  if (GetFocus() != spin.window()) SetFocus(spin.window());
  if (!spin.Step(change->iDelta < 0)) return;
  if (width) {
    NameReset(d, false, true);
    ReadEdits(d);
  } else {
    ReadEdits(d);
    NameReset(d, false, true);
  }
}

void Save(CustomPaperDialog* d, UiContext* c) {
  WCHAR raw[FIELD_TEXT_CHARS] = {};
  if (!GetWindowTextW(d->names.window(), raw, FIELD_TEXT_CHARS)) return;
  WCHAR name[FIELD_TEXT_CHARS];
  size_t length = NameText(d, name);
  if (!length) {
    SetFocus(d->names.window());
    return;
  }
  // The record's name has room for 24 characters and the closing zero.
  if (length > 24) return;
  std::vector<CustomPaperRecord> records = LoadCustomPapers();
  CustomPaperStore store;
  if (store.Count() >= SETTINGS_STORE_CAPACITY) {
    ShowWarning(d->window, c, 5008);
    return;
  }
  int code;
  CustomPaperRecord existing{};
  // A replaced record keeps its code, so settings that refer to that code now get the new size. A
  // new name takes the lowest free code.
  if (store.Get(name, &existing, sizeof existing)) {
    if (ShowQuestion(d->window, c, 5010) != IDYES) return;
    code = static_cast<int>(existing.PaperCode);
  } else {
    code = NextFreePaperCode(records);
  }
  if (code < 288 || code > 351) return;
  d->current.PaperCode = static_cast<DWORD>(code);
  d->current.Unit = static_cast<DWORD>(d->unit);
  // Clears the whole array so that no characters of a longer old name are stored behind the new
  // one.
  for (WCHAR& ch : d->current.Name) ch = 0;
  CopyBounded(d->current.Name, 25, name);
  if (!store.Add(name, &d->current, sizeof d->current)) return;
  // Must come before SelectCurrent, which looks for the code this puts in dmPaperSize; that is how
  // the saved entry ends up selected.
  WriteDevmode(d, c);
  FillNames(d);
  SelectCurrent(d, c);
}

void Delete(CustomPaperDialog* d, UiContext* c) {
  WCHAR name[FIELD_TEXT_CHARS];
  if (!NameText(d, name)) return;
  CustomPaperStore store;
  if (store.Remove(name)) {
    // The entry of that name, which need not be the selected one.
    LRESULT at = SendMessageW(d->names.window(), CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(name));
    if (at >= 0) SendMessageW(d->names.window(), CB_DELETESTRING, static_cast<WPARAM>(at), 0);
    d->names.ComboFitDropWidth();
    // Notes that the paper in use when the dialog opened is gone, so cancel will not go back to
    // it. The test has to read dmPaperSize before it is replaced below.
    if (!d->paper_deleted && c->pub->dmPaperSize == d->saved_paper) d->paper_deleted = 1;
  }
  FillNames(d);
  std::vector<CustomPaperRecord> records = LoadCustomPapers();
  if (!records.empty()) {
    // Set first, because LoadCurrent and SelectCurrent both search by this code.
    c->pub->dmPaperSize = static_cast<SHORT>(records.front().PaperCode);
    LoadCurrent(d, c);
    SelectCurrent(d, c);
    ShowRecordSize(d);
    WriteDevmode(d, c);
  } else {
    c->pub->dmPaperSize = LocaleUsesA4() ? 9 : 1;
    LoadCurrent(d, c);
    ShowRecordSize(d);
  }
}

// Offers the largest size of the locale's unit as a new record. ShowUnit and Redisplay run again
// because ChangeUnit either did nothing or still showed the previous record. The DEVMODE changes
// only on a save.
void Defaults(CustomPaperDialog* d) {
  ChangeUnit(d, LocaleUsesA4() ? kMillimetres : kInches);
  const Limits& l = LimitsOf(d->unit);
  NewRecord(d, LoadCustomPapers(), l.width_max, l.length_max, d->unit, false);
  ShowUnit(d);
  Redisplay(d);
  SetLimits(d);
}

void Open(HWND dialog, UiContext* c) {
  CustomPaperDialog* d = ThreadCustomPaperDialog();
  if (d) d->window = dialog;
  SetTitleString(dialog, c, 294);
  SetLabels(dialog, c, kLabels, std::size(kLabels));
  SendDlgItemMessageW(dialog, 1358, EM_LIMITTEXT, 6, 0);
  SendDlgItemMessageW(dialog, 1442, EM_LIMITTEXT, 6, 0);
  CustomPaperStore store;
  if (!store.Prepare()) {
    UINT rtl = LanguageIsRightToLeft() ? MB_RTLREADING | MB_RIGHT : 0;
    MessageBoxW(dialog, u"Initialize paper error.", u"Paper", MB_ICONERROR | rtl);
    // With no window recorded the dialog procedure never counts the dialog as ready, and only OK
    // and Cancel still work.
    if (d) d->window = nullptr;
    return;
  }
  if (!d) return;
  // Taken before anything below can change the DEVMODE; Close puts these values back on cancel.
  d->saved_width = c->pub->dmPaperWidth;
  d->saved_length = c->pub->dmPaperLength;
  d->saved_paper = c->pub->dmPaperSize;
  d->paper_deleted = 0;
  d->width_spin.Attach(dialog, 1270);
  d->length_spin.Attach(dialog, 1273);
  d->width.Attach(dialog, 1358);
  d->length.Attach(dialog, 1442);
  // With no last good text, RestoreLastGood falls back to an undo and cannot bring back a text
  // from an earlier use of the object.
  d->width.last_good[0] = d->length.last_good[0] = 0;
  // A custom code takes the unit of its record; one without a record, like a standard paper,
  // the locale's.
  int unit = LocaleUsesA4() ? kMillimetres : kInches;
  if (c->pub->dmPaperSize >= 288) {
    std::vector<CustomPaperRecord> records = LoadCustomPapers();
    if (const CustomPaperRecord* r = FindByCode(records, c->pub->dmPaperSize)) unit = r->Unit == 1 ? kMillimetres : kInches;
  }
  // Set directly and not through ChangeUnit, which would redisplay a record that is not loaded
  // yet.
  d->unit = unit;
  SetLimits(d);
  BindSpins(d);
  d->names.Attach(dialog, 1009);
  SendMessageW(d->names.window(), CB_LIMITTEXT, 16, 0);
  FillNames(d);
  ShowUnit(d);
  LoadCurrent(d, c);
  ShowRecordSize(d);
  SelectCurrent(d, c);
}

void Close(CustomPaperDialog* d, UiContext* c, bool ok) {
  if (ok) {
    // An enabled save button marks a typed name not yet saved, so OK saves it first. A size
    // changed without a new name has the button disabled and is not stored.
    if (IsWindowEnabled(GetDlgItem(d->window, 1421))) Save(d, c);
    EndDialog(d->window, 1);
    return;
  }
  // Cancel restores the paper choice only; records already saved or deleted stay so. When the
  // original paper was deleted, a standard paper takes its place, chosen by the unit shown.
  if (d->paper_deleted) {
    c->pub->dmPaperSize = d->unit == kMillimetres ? 9 : 1;
  } else {
    c->pub->dmPaperWidth = d->saved_width;
    c->pub->dmPaperLength = d->saved_length;
    c->pub->dmPaperSize = static_cast<SHORT>(d->saved_paper);
  }
  EndDialog(d->window, 0);
}

}  // namespace

CustomPaperDialog* ThreadCustomPaperDialog() { return static_cast<CustomPaperDialog*>(GetCustomPaperDialog()); }

INT_PTR CALLBACK CustomPaperDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    // Must precede ContextOfWindow, which finds the context through the data stored on the window
    // here.
    InitDialogUserData(dialog, lparam);
    UiContext* c = ContextOfWindow(dialog);
    if (c && c->pub) Open(dialog, c);
    return TRUE;
  }
  UiContext* c = ContextOfWindow(dialog);
  CustomPaperDialog* d = c ? ThreadCustomPaperDialog() : nullptr;
  // Edit and combo notifications can arrive while the dialog is incomplete, so the object must
  // exist and belong to this very window before any handler uses it.
  const bool ready = c && c->pub && d && d->window == dialog;
  switch (message) {
    case WM_COMMAND: {
      const int id = LOWORD(wparam), code = HIWORD(wparam);
      if (!ready) {
        // A dialog left without content still closes.
        if (id == IDOK || id == IDCANCEL) EndDialog(dialog, id == IDOK ? 1 : 0);
        return TRUE;
      }
      switch (id) {
        case IDOK: Close(d, c, true); break;
        case IDCANCEL: Close(d, c, false); break;
        case 1421: Save(d, c); break;
        case 1417: Delete(d, c); break;
        case 1064: Defaults(d); break;
        case 1110: ChangeUnit(d, kMillimetres); break;
        case 1111: ChangeUnit(d, kInches); break;
        case 1112: ShowContextHelp(dialog, 5100); break;
        case 1009:
          if (code == CBN_SELCHANGE) Pick(d, c);
          if (code == CBN_EDITCHANGE) NameTyped(d, c);
          break;
        case 1358:
        case 1442:
          if (code == EN_CHANGE) (id == 1358 ? d->width : d->length).LiveCheck();
          if (code == EN_KILLFOCUS) CommitField(d, id);
          break;
        default: break;
      }
      return TRUE;
    }
    case WM_NOTIFY: {
      const auto* hdr = reinterpret_cast<const NMHDR*>(lparam);
      if (ready && hdr->code == UDN_DELTAPOS && (hdr->idFrom == 1270 || hdr->idFrom == 1273))
        Spin(d, reinterpret_cast<const NMUPDOWN*>(hdr));
      // A dialog procedure's return value only says that the message was handled; the answer to
      // the notification itself travels through DWLP_MSGRESULT.
      SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 0);  // the change is always allowed
      return TRUE;
    }
    case WM_HELP:
      HelpFromTable(dialog, lparam, kHelp, std::size(kHelp));
      return TRUE;
    default:
      return FALSE;
  }
}

namespace {
// The constant exists for its initializer, which registers the create and destroy pair during
// static initialization, before any dialog can ask for its object.
const bool kRegistered = [] {
  RegisterPageKind(kCustomPaperPlace, PageKind{CreateDialogObject, DestroyDialogObject});
  return true;
}();
}  // namespace
