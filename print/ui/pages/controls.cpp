// The control wrappers and their text tests.
#include "controls.h"

#include "language.h"

#include <win/commctrl.h>
#include <win/gdi.h>
#include <win/kernel.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Wraps dialog controls so that pages can read, check and change them through objects. Attach must
// come first, because the other methods work on the window it finds. Number fields trim their
// text, test its form and bring it into range; LiveCheck does this while the user types and keeps
// the last accepted text for restoring, and Validate does it for finished input. Text written by
// the fields themselves is marked by a restoring flag, so that the change message it causes is not
// checked again. Spins step through their bound field, and groups pass states on to members they
// do not own.
size_t Length(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Cuts the text to fit and always ends it: with capacity 4, 12345 becomes 123. The capacity must
// be at least 1, because capacity - 1 would wrap round at 0.
void Copy(WCHAR* out, const WCHAR* in, size_t capacity) {
  size_t n = std::min(Length(in), capacity - 1);
  std::memcpy(out, in, n * sizeof(WCHAR));
  out[n] = 0;
}

// Besides the ordinary space this finds the ideographic space, 0x3000, which East Asian input can
// produce.
bool HasBlank(const WCHAR* s) {
  for (; *s; ++s)
    if (*s == u' ' || *s == 0x3000) return true;
  return false;
}

// Digits of up to 260 characters: a value past the 32-bit range is kept at a bound that still
// compares above any field's maximum instead of overflowing.
long long ToInteger(const WCHAR* s) {
  bool negative = *s == u'-';
  if (negative) ++s;
  long long v = 0;
  // The bound applies after each digit, so v * 10 stays near 1.1e13 at most and fits. Reading
  // stops at the first other character, and empty text gives 0.
  for (; *s >= u'0' && *s <= u'9'; ++s) v = std::min<long long>(v * 10 + (*s - u'0'), 1LL << 40);
  return negative ? -v : v;
}

// Expects a point as the separator, so callers convert a decimal comma first. Characters outside
// ASCII become a question mark, where strtod stops.
double ToNumber(const WCHAR* s) {
  char buf[FIELD_TEXT_CHARS];
  size_t n = 0;
  for (; s[n] && n < sizeof buf - 1; ++n) buf[n] = static_cast<char>(s[n] < 128 ? s[n] : '?');
  buf[n] = 0;
  return std::strtod(buf, nullptr);
}

void FromAscii(WCHAR* out, const char* in, size_t capacity) {
  size_t n = 0;
  for (; in[n] && n < capacity - 1; ++n) out[n] = static_cast<unsigned char>(in[n]);
  out[n] = 0;
}

}  // namespace

[[noreturn]] void RaiseNotImplemented() {
  RaiseException(STATUS_NOT_IMPLEMENTED, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  ExitProcess(STATUS_NOT_IMPLEMENTED);  // a non-continuable exception does not come back
}

// ---- ControlWrapper ----

HWND ControlWrapper::Attach(HWND dialog, int id) {
  id_ = id;
  dialog_ = dialog;
  window_ = GetDlgItem(dialog, id);
  return window_;
}

void ControlWrapper::Enable(bool on) { EnableWindow(window_, on); }

// Returns the index of the first item with this data, or -1. An empty list, or a window that
// answers with an error count, also gives -1.
int ControlWrapper::ComboFindData(LPARAM value) const {
  LRESULT count = SendMessageW(window_, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i)
    if (SendMessageW(window_, CB_GETITEMDATA, i, 0) == value) return static_cast<int>(i);
  return -1;
}

int ControlWrapper::ComboSelectedText(WCHAR* buffer, int capacity) const {
  if (!buffer || capacity <= 0) return -1;
  buffer[0] = 0;
  LRESULT sel = SendMessageW(window_, CB_GETCURSEL, 0, 0);
  if (sel < 0) return -1;
  // CB_GETLBTEXT takes no size: measure first.
  LRESULT len = SendMessageW(window_, CB_GETLBTEXTLEN, sel, 0);
  // The length leaves out the terminator, so a length equal to the capacity is already too long:
  // 10 characters of room hold at most 9 of text.
  if (len < 0 || len >= capacity) return -1;
  LRESULT got = SendMessageW(window_, CB_GETLBTEXT, sel, reinterpret_cast<LPARAM>(buffer));
  if (got < 0) {
    buffer[0] = 0;
    return -1;
  }
  return static_cast<int>(got);
}

void ControlWrapper::ComboFitDropWidth() const {
  if (!window_) return;
  HDC dc = GetDC(window_);
  if (!dc) return;
  HGDIOBJ font = reinterpret_cast<HGDIOBJ>(SendMessageW(window_, WM_GETFONT, 0, 0));
  // A fresh device context has the system font, so the list's own font must be selected or the
  // measured widths would be wrong.
  HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
  LONG widest = 0;
  LRESULT count = SendMessageW(window_, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    LRESULT len = SendMessageW(window_, CB_GETLBTEXTLEN, i, 0);
    if (len < 0) continue;
    std::vector<WCHAR> text(static_cast<size_t>(len) + 1);
    SendMessageW(window_, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text.data()));
    SIZE size{};
    if (GetTextExtentPoint32W(dc, text.data(), static_cast<int>(len), &size)) widest = std::max(widest, size.cx);
  }
  // The old font goes back before the context is released.
  if (old) SelectObject(dc, old);
  ReleaseDC(window_, dc);
  SendMessageW(window_, CB_SETDROPPEDWIDTH, widest + 10, 0);
}

// ---- EditField helpers ----

int EditField::ReadText(WCHAR out[FIELD_TEXT_CHARS]) const {
  // Cleared first, so that a field without a window reads as empty text.
  out[0] = 0;
  if (!window_) return 0;
  return GetWindowTextW(window_, out, FIELD_TEXT_CHARS);
}

void EditField::PutText(const WCHAR* text) const {
  auto* self = const_cast<EditField*>(this);
  // The earlier flag is saved and put back instead of being cleared, so a nested call does not end
  // the protection of the outer one.
  bool was = self->restoring;
  self->restoring = true;
  SetWindowTextW(window_, text);
  self->restoring = was;
}

void EditField::Undo() const {
  auto* self = const_cast<EditField*>(this);
  bool was = self->restoring;
  self->restoring = true;
  SendMessageW(window_, EM_UNDO, 0, 0);
  self->restoring = was;
}

void EditField::Focus() const { SetFocus(window_); }
void EditField::SelectAll() const { SendMessageW(window_, EM_SETSEL, 0, -1); }

// Sets the mouse pointer to the place where it already is; the text caret is not touched.
void EditField::RefreshCaret() const {
  POINT p{};
  if (GetCursorPos(&p)) SetCursorPos(p.x, p.y);
}

// Before any text has been accepted there is nothing to put back, so the last edit is undone
// instead.
void EditField::RestoreLastGood() const {
  if (last_good[0]) {
    PutText(last_good);
    RefreshCaret();
  } else {
    Undo();
  }
}

// ---- NumberField ----

bool NumberField::SyntaxOk(const WCHAR* text) const {
  // Empty text passes in both modes. Validate and LiveCheck therefore test for it first, while
  // ParseValue reads it as 0.
  return negatives ? IsSignedInteger(text) && !(text[0] == u'-' && text[1] == 0) : IsUnsignedInteger(text);
}

// Gives 1 when the field holds usable text, perhaps after a correction, and -1 when the user must
// go back to it, in which case the focus is already there.
int NumberField::Validate() {
  WCHAR text[FIELD_TEXT_CHARS];
  int len = ReadText(text);
  if (len == 0 || len > max_length) {
    Focus();
    Undo();
    return -1;
  }
  TrimText(text);
  // Text of blanks only is replaced by the last accepted text and counts as settled.
  if (!text[0]) {
    PutText(last_good);
    return 1;
  }
  if (!SyntaxOk(text)) {
    Focus();
    return -1;
  }
  long long v = ToInteger(text);
  if (v >= minimum && v <= maximum) return 1;
  if (v < minimum)
    SetValue(static_cast<long long>(minimum + 0.0001));
  else
    SetValue(static_cast<long long>(maximum));
  return 1;
}

// Checks each edit. Only text that reaches the end becomes last_good, so the unfinished states
// that return earlier are tolerated but never restored later.
int NumberField::LiveCheck() {
  if (restoring) return 1;  // our own restore: already settled
  WCHAR text[FIELD_TEXT_CHARS];
  int len = ReadText(text);
  if (len == 0) return -1;
  if (len > max_length) {
    Focus();
    RestoreLastGood();
    return -1;
  }
  TrimText(text);
  if (!text[0]) return -1;
  bool lone_minus = negatives && text[0] == u'-' && text[1] == 0;
  // A single minus is the start of a negative number, so it may stay although it is not yet one.
  if (lone_minus) return 1;
  if (!SyntaxOk(text)) {
    RestoreLastGood();
    Focus();
    SelectAll();
    RefreshCaret();
    return -1;
  }
  long long v = ToInteger(text);
  if (v != 0 && (v < minimum || v > maximum)) {
    char printed[32];
    int max_chars = std::snprintf(printed, sizeof printed, "%d", static_cast<int>(maximum));
    // With limits of 10 and 500, a typed 5 is below the minimum but shorter than the three digits
    // of 500, so it may still become 50. A typed 600 has its full length and is corrected to 500.
    if (minimum > 0 && static_cast<int>(Length(text)) < max_chars) return 1;  // still typing
    if (v >= maximum)
      SetValue(static_cast<long long>(maximum));
    else
      SetValue(static_cast<long long>(minimum > 0 ? minimum + 0.00001 : minimum - 0.00001));
    // The corrected text is the good one now.
    ReadText(text);
    TrimText(text);
  }
  Copy(last_good, text, FIELD_TEXT_CHARS);
  return 1;
}

void NumberField::SetValue(long long value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld", value);
  WCHAR text[32];
  FromAscii(text, buf, 32);
  PutText(text);
}

// Reads text without touching the control. On -1 the value is left as it was, so the caller must
// test the result before using it.
int NumberField::ParseValue(long long* value, const WCHAR* text) const {
  if (!text) return -1;
  WCHAR copy[FIELD_TEXT_CHARS];
  Copy(copy, text, FIELD_TEXT_CHARS);
  TrimText(copy);
  if (HasBlank(copy) || !SyntaxOk(copy) || DecimalsInText(copy) > max_decimals) return -1;
  *value = ToInteger(copy);
  return 1;
}

// ---- DecimalField ----

int DecimalField::Validate() {
  WCHAR text[FIELD_TEXT_CHARS];
  if (ReadText(text) == 0) {
    // An emptied field gets its last edit undone and is accepted.
    Undo();
    return 1;
  }
  TrimText(text);
  bool ok = !HasBlank(text);
  // The point form is needed by both IsDecimalNumber and ToNumber. With two decimals allowed,
  // 12,34 becomes 12.34 and passes, while 12,345 is refused.
  if (ok && LanguageUsesDecimalComma()) CommaToPoint(text);
  // DecimalsInText reads the language's separator; the text holds points now.
  if (ok) {
    const WCHAR* point = text;
    while (*point && *point != u'.') ++point;
    int decimals = *point ? static_cast<int>(Length(point + 1)) : 0;
    ok = IsDecimalNumber(text) && decimals <= max_decimals;
  }
  if (!ok) {
    Focus();
    Undo();
    return -1;
  }
  double v = ToNumber(text);
  if (v >= minimum && v <= maximum) return 1;
  SetValue(v >= maximum ? maximum : minimum);
  return 1;
}

// Clearing the field is accepted here: empty text passes the number test and becomes last_good.
int DecimalField::LiveCheck() {
  if (restoring) return 1;
  WCHAR text[FIELD_TEXT_CHARS];
  int len = ReadText(text);
  if (len > max_length) {
    Focus();
    RestoreLastGood();
    return -1;
  }
  TrimText(text);
  bool comma = LanguageUsesDecimalComma();
  bool ok = !HasBlank(text);
  // In a comma language a typed point is refused before the conversion, since afterwards the two
  // could not be told apart.
  if (ok && comma) {
    for (const WCHAR* p = text; *p; ++p)
      if (*p == u'.') ok = false;
    if (ok) CommaToPoint(text);
  }
  if (ok) {
    const WCHAR* point = text;
    while (*point && *point != u'.') ++point;
    int decimals = *point ? static_cast<int>(Length(point + 1)) : 0;
    ok = IsDecimalNumber(text) && decimals <= max_decimals;
  }
  if (ok) {
    // Turned back before it is stored, so that last_good can be shown again in the user's own
    // notation.
    if (comma) PointToComma(text);
    Copy(last_good, text, FIELD_TEXT_CHARS);
    return 1;
  }
  PutText(last_good);
  Focus();
  SelectAll();
  return -1;
}

// Refused text leaves the value unchanged and takes the focus. Accepted text gets 0.00001 added,
// so 8.5 is returned as about 8.50001.
int DecimalField::GetValue(float* value) {
  WCHAR text[FIELD_TEXT_CHARS];
  ReadText(text);
  TrimText(text);
  if (LanguageUsesDecimalComma()) CommaToPoint(text);
  const WCHAR* point = text;
  while (*point && *point != u'.') ++point;
  int decimals = *point ? static_cast<int>(Length(point + 1)) : 0;
  if (HasBlank(text) || !IsDecimalNumber(text) || decimals > max_decimals) {
    Focus();
    return -1;
  }
  *value = static_cast<float>(ToNumber(text) + 0.00001);
  return 1;
}

void DecimalField::SetValue(float value) {
  char format[16], buf[64];
  // Builds the format from the field's precision: two decimals give %.2f. The clamp keeps it to
  // one digit.
  std::snprintf(format, sizeof format, "%%.%df", std::clamp(max_decimals, 0, 9));
  std::snprintf(buf, sizeof buf, format, static_cast<double>(value));
  WCHAR text[64];
  FromAscii(text, buf, 64);
  if (LanguageUsesDecimalComma()) PointToComma(text);
  PutText(text);
}

// ---- TextControl, TextField ----

int TextControl::GetText(WCHAR buffer[FIELD_TEXT_CHARS]) {
  buffer[0] = 0;
  if (!window_) return 0;
  return GetWindowTextW(window_, buffer, FIELD_TEXT_CHARS);
}

void TextControl::SetText(const WCHAR* text) {
  if (text) SetWindowTextW(window_, text);
}

int TextField::Validate() {
  WCHAR text[FIELD_TEXT_CHARS];
  int len = TextControl::GetText(text);
  return len > 0 && len <= max_length ? 1 : 0;
}

int TextField::GetText(WCHAR buffer[FIELD_TEXT_CHARS]) {
  int len = TextControl::GetText(buffer);
  // Cuts text that is too long instead of refusing it; a max_length of 0 or less means no cut.
  if (max_length > 0 && len > max_length) {
    buffer[max_length] = 0;
    len = max_length;
  }
  return len;
}

// ---- spins ----

HWND SpinControl::Attach(HWND dialog, int id) {
  HWND w = ControlWrapper::Attach(dialog, id);
  // A single entry with increment 1 keeps the control's own step at 1 however long an arrow is
  // held.
  UDACCEL accel{200, 1};
  SendMessageW(w, UDM_SETACCEL, 1, reinterpret_cast<LPARAM>(&accel));
  return w;
}

void IntSpin::Bind(EditField* field) {
  field_ = field;
  step = 1;
}

bool IntSpin::Step(bool up) {
  // The cast is unchecked, so Bind must have been given a NumberField.
  auto* field = static_cast<NumberField*>(field_);
  if (!field) return false;
  WCHAR text[FIELD_TEXT_CHARS] = {};
  if (field->window()) GetWindowTextW(field->window(), text, FIELD_TEXT_CHARS);
  long long v = 0;
  // Unreadable text counts as 0, so with a minimum of 1 the up arrow gives 1 and the down arrow is
  // refused.
  if (field->ParseValue(&v, text) != 1) v = 0;
  v += up ? step : -step;
  // A step past a limit changes nothing: from 999 with a maximum of 999.0001, up is refused
  // instead of clamped.
  if (v < field->minimum || v > field->maximum) return false;
  field->SetValue(v);
  // Position 999 lies past the end of the text, so the caret goes behind the last digit.
  SendMessageW(field->window(), EM_SETSEL, 999, -1);
  return true;
}

void DecimalSpin::Bind(EditField* field) {
  field_ = field;
  step = 1;
  // One unit of the last decimal place: two decimals give 1, then 0.1, then 0.01.
  for (int i = 0; i < field->max_decimals; ++i) step /= 10;
}

bool DecimalSpin::Step(bool up) {
  // As in IntSpin, the cast relies on the right field type having been bound.
  auto* field = static_cast<DecimalField*>(field_);
  if (!field) return false;
  float v = 0;
  if (field->GetValue(&v) != 1) v = 0.001f;
  v += up ? step : -step;
  if (v < field->minimum || v > field->maximum) return false;
  field->SetValue(v);
  SendMessageW(field->window(), EM_SETSEL, 999, -1);
  return true;
}

// ---- groups and options ----

void ControlGroup::AddMember(ControlWrapper* control) {
  if (control) members_.push_back(control);
}

void ControlGroup::Enable(bool on) {
  for (ControlWrapper* m : members_) m->Enable(on);
}

void RadioGroup::AddOption(OptionControl* option) {
  if (!option) return;
  // The option goes into both lists, because Enable works through the members and Select through
  // the options.
  AddMember(option);
  options_.push_back(option);
}

// Marks the option with this id and clears the others; an id outside the group clears them all.
void RadioGroup::Select(int value) {
  for (OptionControl* o : options_) o->SetChecked(o->id() == value);
}

void OptionControl::AddDependent(ControlWrapper* control) { dependents_.push_back(control); }

void OptionControl::SetChecked(bool on) {
  bool checked = IsDlgButtonChecked(dialog_, id_) == BST_CHECKED;
  // Dependents are touched only when the mark really changes, so setting the same state again
  // leaves them as they are.
  if (checked == on) return;
  CheckDlgButton(dialog_, id_, on ? BST_CHECKED : BST_UNCHECKED);
  for (ControlWrapper* d : dependents_)
    if (d) d->Enable(on);
}

void OptionControl::Enable(bool on) {
  for (ControlWrapper* d : dependents_)
    if (d) d->Enable(on);
  EnableWindow(window_, on);
}

// A value that does not match leaves the mark alone and only disables the dependents.
bool OptionControl::Select(int value) {
  bool result = value == id_;
  if (result) SetChecked(true);
  for (ControlWrapper* d : dependents_)
    if (d) d->Enable(result);
  return result;
}

// Each limit is widened by 0.0001 so that the end values pass despite rounding: 8.5 read as
// 8.50001 is still below 8.5001. Unknown units give an empty range at 0.
ValueRange::ValueRange(int unit) {
  if (unit == 1) {
    maximum = 216.0001f;
    minimum = 74.9999f;
  } else if (unit == 2) {
    maximum = 8.5001f;
    minimum = 2.9499f;
  } else {
    maximum = minimum = 0;
  }
}

// ---- text tests ----

bool IsUnsignedInteger(const WCHAR* text) {
  for (; *text; ++text)
    if (*text < u'0' || *text > u'9') return false;
  return true;
}

// A minus needs at least one digit after it: -5 passes and a lone minus fails, but empty text
// passes.
bool IsSignedInteger(const WCHAR* text) {
  if (!*text) return true;
  if (*text == u'-') {
    ++text;
    if (!*text) return false;
  }
  return IsUnsignedInteger(text);
}

// Takes digits with at most one point, which may not come first: 5. passes, .5 and 1.2.3 fail.
// Signs fail too, and so does a comma, which must be converted beforehand.
bool IsDecimalNumber(const WCHAR* text) {
  if (*text == u'.') return false;
  int points = 0;
  for (; *text; ++text) {
    if (*text == u'.') {
      if (++points > 1) return false;
    } else if (*text < u'0' || *text > u'9') {
      return false;
    }
  }
  return true;
}

WCHAR* TrimText(WCHAR* text) {
  auto blank = [](WCHAR c) { return c == u' ' || c == 0x3000; };
  size_t n = Length(text), start = 0;
  while (start < n && blank(text[start])) ++start;
  while (n > start && blank(text[n - 1])) --n;
  // The text moves within its own buffer, so the ranges may overlap and memcpy would not do. Text
  // of blanks only ends up empty.
  std::memmove(text, text + start, (n - start) * sizeof(WCHAR));
  text[n - start] = 0;
  return text;
}

// Counts the characters after the language's separator, trailing zeros included: 12.50 has 2 in a
// point language. Text that begins with the separator gives 0.
int DecimalsInText(const WCHAR* text) {
  WCHAR sep = LanguageUsesDecimalComma() ? u',' : u'.';
  if (*text == sep) return 0;
  for (const WCHAR* p = text; *p; ++p)
    if (*p == sep) return static_cast<int>(Length(p + 1));
  return 0;
}

void PointToComma(WCHAR* text) {
  for (; *text; ++text)
    if (*text == u'.') *text = u',';
}

void CommaToPoint(WCHAR* text) {
  for (; *text; ++text)
    if (*text == u',') *text = u'.';
}
