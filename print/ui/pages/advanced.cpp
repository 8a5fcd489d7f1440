// The advanced dialog.
#include "advanced.h"

#include "framework.h"
#include "resource_string.h"
#include "routines.h"

#include <win/commctrl.h>
#include <win/gdi.h>
#include <win/user.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Can be null, since the factory registered below allocates with nothrow; the message handlers
// then do nothing, except that OK still closes the dialog.
AdvancedDialog* DialogObject() { return static_cast<AdvancedDialog*>(GetAdvancedDialog()); }

// Falls back to `otherwise` on any result but S_OK. The size passed is that of a WORD, so this
// suits 16-bit fields only.
WORD Get16(const UiContext* c, const char* name, WORD otherwise) {
  WORD v = 0;
  return GetPrivateField(c, name, &v, sizeof v) == S_OK ? v : otherwise;
}
void Set16(UiContext* c, const char* name, WORD value) { SetPrivateField(c, name, &value, sizeof value); }

int MultipleUp(const UiContext* c) { return Get16(c, "MultipleUp", 1); }
int Scale(const UiContext* c) { return c && c->priv ? c->priv->scale : 100; }

// The context's own library comes first, then the process-wide one. Both can be null, so Open
// tests the result before loading strings.
HMODULE Language(const UiContext* c) { return c && c->language ? c->language : ProcessLanguageLibrary(); }

void Changed(HWND dialog) {
  SendMessageW(GetParent(dialog), PSM_CHANGED, reinterpret_cast<WPARAM>(dialog), 0);
}
void RedrawPreview(HWND dialog) { InvalidateRect(GetDlgItem(dialog, 1387), nullptr, TRUE); }
void ShowIcon(HWND dialog, int id, bool show) { ShowWindow(GetDlgItem(dialog, id), show ? SW_SHOW : SW_HIDE); }
void Mark(HWND dialog, int id, bool on) { CheckDlgButton(dialog, id, on ? BST_CHECKED : BST_UNCHECKED); }

void SliderTo(AdvancedDialog* d, int pos) { SendMessageW(d->slider.window(), TBM_SETPOS, TRUE, pos); }

// Negative printing is offered with one page per sheet or the poster, at zoom 100, without
// toner saving.
void NegativePermission(AdvancedDialog* d, const UiContext* c) {
  const int mu = MultipleUp(c);
  // With MultipleUp 22, scale 100 and toner saving off the box is enabled and icon 1448 hidden;
  // with MultipleUp 4 or scale 80 it is the other way round. The toner state is the dialog's
  // unsaved one, so callers must update it first.
  const bool offered = mu != 2 && mu != 4 && mu != 9 && Scale(c) == 100 && !d->toner_saving;
  EnableWindow(d->negative_box.window(), offered);
  ShowIcon(d->dialog, 1448, !offered);
}

// Toner saving excludes negative printing and a chosen density. The slider goes to 0, and Ok later
// stores that position, but d->density keeps its old value; DrawPreview allows for this by passing
// 0 itself.
void TonerOn(AdvancedDialog* d) {
  d->negative = 0;
  Mark(d->dialog, 1394, false);
  EnableWindow(d->negative_box.window(), FALSE);
  ShowIcon(d->dialog, 1448, true);
  d->slider.Enable(false);
  SliderTo(d, 0);
}

void Open(HWND dialog, UiContext* c) {
  AdvancedDialog* d = DialogObject();
  if (!d) return;
  HMODULE library = Language(c);
  WCHAR text[512];
  if (library && LoadStringW(library, 4062, text, 512) > 0) SetWindowTextW(dialog, text);
  // Pairs of control id and string id. A control that is absent or a string that does not load is
  // skipped, which leaves the text of the dialog template.
  static const UINT kLabels[][2] = {{1414, 4057}, {1394, 4058}, {IDCANCEL, 176}, {IDOK, 1125},
                                    {1112, 1041}, {1415, 4059}, {1416, 4060}, {1437, 4061},
                                    {1439, 134},  {1107, 415},  {1441, 135},  {1064, 1011}};
  for (const auto& l : kLabels) {
    HWND w = GetDlgItem(dialog, static_cast<int>(l[0]));
    if (w && library && LoadStringW(library, l[1], text, 512) > 0) SetWindowTextW(w, text);
  }
  SetFocus(GetDlgItem(dialog, 1394));

  // TonerOn and NegativePermission reach the icons and boxes through the object, so the window
  // must be stored and the controls attached before either runs.
  d->dialog = dialog;
  InitWarningIcon(dialog, 1448, c);
  d->negative_tip = CreateToolTip(dialog, 1448, c);
  InitWarningIcon(dialog, 1449, c);
  d->toner_tip = CreateToolTip(dialog, 1449, c);

  // The dialog works on these copies. They are read from the context on each opening, so edits
  // dropped with Cancel do not come back.
  d->negative = Get16(c, "Negative", 0);
  d->toner_saving = Get16(c, "TonerSavingMode", 0);
  d->mirror = Get16(c, "Mirror", 0);
  d->turn180 = Get16(c, "Rotate180", 0);
  d->density = Get16(c, "Thickness", 1);
  d->slider.Attach(dialog, 1438);
  d->toner.Attach(dialog, 1414);
  d->negative_box.Attach(dialog, 1394);
  d->turn_box.Attach(dialog, 1415);
  d->mirror_box.Attach(dialog, 1416);

  SendMessageW(d->slider.window(), TBM_SETRANGE, TRUE, MAKELONG(d->slider_minimum, d->slider_maximum));
  // A stored density above 2 leaves the slider where it is.
  if (d->density <= 2) SliderTo(d, d->density);

  Mark(dialog, 1394, d->negative > 0);
  if (d->negative > 0) {
    Mark(dialog, 1414, false);
    EnableWindow(d->toner.window(), FALSE);
    ShowIcon(dialog, 1449, true);
  }
  Mark(dialog, 1415, d->turn180 > 0);
  Mark(dialog, 1414, d->toner_saving > 0);
  if (d->toner_saving > 0) TonerOn(d);
  Mark(dialog, 1416, d->mirror > 0);
  const int mu = MultipleUp(c);
  // Page layout and zoom overrule the stored negative setting: with MultipleUp 4 the tick goes and
  // the working value becomes 0, which Ok then writes back. MultipleUp 22 passes this test.
  if ((mu > 1 && mu != 22) || Scale(c) != 100) {
    Mark(dialog, 1394, false);
    EnableWindow(d->negative_box.window(), FALSE);
    ShowIcon(dialog, 1448, true);
    d->negative = 0;
  } else if (!d->toner_saving) {
    ShowIcon(dialog, 1448, false);
  }
}

// Flips the working value, sets the tick from it and adjusts the controls that depend on it.
// Nothing reaches the context here; Ok does that.
void Toggled(HWND dialog, UiContext* c, int id) {
  AdvancedDialog* d = DialogObject();
  if (!d) return;
  switch (id) {
    case 1414:
      d->toner_saving = !d->toner_saving;
      Mark(dialog, 1414, d->toner_saving);
      if (d->toner_saving) {
        TonerOn(d);
      } else {
        // toner_saving is already 0 at this point, so only the page layout and zoom decide whether
        // the negative box comes back.
        NegativePermission(d, c);
        d->slider.Enable(true);
        // TonerOn moved the slider to 0; slider and density return together to 1, the value at
        // which ApplyDensity changes nothing.
        SliderTo(d, 1);
        d->density = 1;
      }
      break;
    case 1394:
      d->negative = !d->negative;
      Mark(dialog, 1394, d->negative);
      if (d->negative) {
        d->toner_saving = 0;
        Mark(dialog, 1414, false);
        EnableWindow(d->toner.window(), FALSE);
        ShowIcon(dialog, 1449, true);
      } else {
        EnableWindow(d->toner.window(), TRUE);
        ShowIcon(dialog, 1449, false);
      }
      break;
    case 1415:
      d->turn180 = !d->turn180;
      Mark(dialog, 1415, d->turn180);
      break;
    case 1416:
      d->mirror = !d->mirror;
      Mark(dialog, 1416, d->mirror);
      break;
    default: return;
  }
  RedrawPreview(dialog);
  Changed(dialog);
}

// Resets the working values and controls only; the context keeps its settings until Ok, so Cancel
// still undoes this.
void Defaults(HWND dialog, UiContext* c) {
  AdvancedDialog* d = DialogObject();
  if (!d) return;
  d->density = 1;
  d->toner_saving = d->turn180 = d->mirror = d->negative = 0;
  Mark(dialog, 1414, false);
  SliderTo(d, 1);
  d->slider.Enable(true);
  for (int id : {1394, 1415, 1416}) Mark(dialog, id, false);
  ShowIcon(dialog, 1449, false);
  EnableWindow(d->toner.window(), TRUE);
  // Must follow the clearing of toner_saving above, because that value takes part in the decision.
  NegativePermission(d, c);
  RedrawPreview(dialog);
  Changed(dialog);
  SetFocus(GetDlgItem(dialog, 1064));
}

void Ok(HWND dialog, UiContext* c) {
  AdvancedDialog* d = DialogObject();
  if (d && c) {
    Set16(c, "Rotate180", d->turn180);
    Set16(c, "Mirror", d->mirror);
    // Taken from the slider, not from d->density: under toner saving the slider stands at 0 while
    // density may still hold an earlier choice.
    Set16(c, "Thickness", static_cast<WORD>(SendMessageW(d->slider.window(), TBM_GETPOS, 0, 0)));
    if (c->priv) {
      c->priv->Negative = d->negative;
      c->priv->TonerSavingMode = d->toner_saving;
    }
    RedrawPreview(dialog);
  }
  EndDialog(dialog, 0);
}

void Slid(HWND dialog, WPARAM wparam) {
  AdvancedDialog* d = DialogObject();
  if (!d) return;
  const int code = LOWORD(wparam);
  // Codes 0 to 3 are the line and page steps, which carry no position, so the slider is asked. The
  // two thumb codes, 4 and 5, bring the position in the high word. Others, such as the end of
  // tracking, change nothing and cause no redraw.
  if (code >= 0 && code <= 3) {
    d->density = static_cast<WORD>(SendMessageW(d->slider.window(), TBM_GETPOS, 0, 0));
  } else if (code == 4 || code == 5) {
    const WORD pos = HIWORD(wparam);
    if (pos != d->density) d->density = pos;
  } else {
    return;
  }
  RedrawPreview(dialog);
  Changed(dialog);
}

// Appends to a text that must already be terminated and shorter than `capacity`. What does not fit
// is cut: with capacity 10 and 7 characters present, 2 more are taken and the terminator fills the
// last place.
void AppendString(WCHAR* out, size_t capacity, HMODULE library, UINT id) {
  WCHAR part[512];
  LoadResourceString(library, id, part, 512);
  size_t have = std::char_traits<char16_t>::length(out);
  size_t add = std::min(std::char_traits<char16_t>::length(part), capacity - 1 - have);
  std::memcpy(out + have, part, add * sizeof(WCHAR));
  out[have + add] = 0;
}

// Builds the reason why an option is blocked, according to which tip asks. The text lives in the
// dialog object, so it outlasts this call. When no reason applies, the answer is an empty string.
void AnswerTip(HWND dialog, UiContext* c, NMTTDISPINFOW* info) {
  AdvancedDialog* d = DialogObject();
  if (!d) return;
  HMODULE library = Language(c);
  const size_t cap = std::size(d->tip_text);
  d->tip_text[0] = 0;
  const bool toner_ticked = IsDlgButtonChecked(dialog, 1414) == BST_CHECKED;
  if (info->hdr.hwndFrom == d->negative_tip) {
    std::vector<UINT> ids;
    if (toner_ticked) ids = {5028};
    if (Scale(c) != 100) {
      // Toner saving counts if it is stored in the context or ticked now, since the tick reaches
      // the context only with Ok.
      if ((c && c->priv && c->priv->TonerSavingMode) || toner_ticked)
        ids = {5046, 408, 5028};
      else
        ids = {5046};
    }
    const int mu = MultipleUp(c);
    // Replaces the zoom reason instead of adding to it: scale 80 with MultipleUp 4 and toner
    // unticked gives 5035 alone.
    if (mu == 2 || mu == 4 || mu == 9) ids = toner_ticked ? std::vector<UINT>{5035, 408, 5028} : std::vector<UINT>{5035};
    for (UINT id : ids) AppendString(d->tip_text, cap, library, id);
  } else if (info->hdr.hwndFrom == d->toner_tip) {
    if ((c && c->priv && c->priv->Negative) || IsDlgButtonChecked(dialog, 1394) == BST_CHECKED)
      AppendString(d->tip_text, cap, library, 5029);
  }
  AnswerToolTip(info, d->tip_text);
}

// Copies the preview bitmap into a 24-bit buffer, changes its density there and paints it through
// a memory DC, so the loaded resource stays as it was. Any step that fails leaves the preview
// unpainted, and what was created is still released.
void DrawPreview(UiContext* c, const DRAWITEMSTRUCT* draw) {
  AdvancedDialog* d = DialogObject();
  if (!d || !c || !c->bitmaps) return;
  HBITMAP bitmap = LoadBitmapW(c->bitmaps, MAKEINTRESOURCEW(AdvancedPreviewBitmap(d->negative, d->turn180, d->mirror)));
  if (!bitmap) return;
  BITMAP info{};
  // The limit of 2^26 pixels keeps the buffer size and the int stride within range.
  if (GetObjectW(bitmap, sizeof info, &info) && info.bmWidth > 0 && info.bmHeight > 0 &&
      static_cast<long long>(info.bmWidth) * info.bmHeight <= (1LL << 26)) {
    // DIB rows are padded to four bytes: a width of 10 needs 30 bytes and gets a stride of 32.
    const int w = info.bmWidth, h = info.bmHeight, stride = (w * 3 + 3) & ~3;
    std::vector<BYTE> bits(static_cast<size_t>(stride) * h);
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = w;
    // A negative height asks for rows from the top down, so row 0 in ApplyDensity is the top one.
    bmi.bmiHeader.biHeight = -h;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 24;
    bmi.bmiHeader.biCompression = BI_RGB;
    HDC memory = CreateCompatibleDC(draw->hDC);
    if (memory && GetDIBits(memory, bitmap, 0, h, bits.data(), &bmi, DIB_RGB_COLORS)) {
      ApplyDensity(bits.data(), w, h, stride, d->toner_saving ? 0 : d->density);
      HBITMAP canvas = CreateCompatibleBitmap(draw->hDC, w, h);
      if (canvas) {
        HGDIOBJ old = SelectObject(memory, canvas);
        SetDIBitsToDevice(memory, 0, 0, w, h, 0, 0, 0, h, bits.data(), &bmi, DIB_RGB_COLORS);
        BitBlt(draw->hDC, draw->rcItem.left, draw->rcItem.top, w, h, memory, 0, 0, SRCCOPY);
        // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back
        // first.
        SelectObject(memory, old);
        DeleteObject(canvas);
      }
    }
    if (memory) DeleteDC(memory);
  }
  DeleteObject(bitmap);
}

// Returns 0 for a control without a topic; WM_HELP then opens nothing.
DWORD HelpTopic(int control) {
  switch (control) {
    case 1394: return 1712;
    case 1414: return 1736;
    case 1415: return 1702;
    case 1416: return 1711;
    case 1438: return 1456;
    case 1064: return 2005;
    default: return 0;
  }
}

// The initializer runs during static initialization and registers how the dialog object is made
// and destroyed. The object travels as void*, so both lambdas must name the same type.
const bool kRegistered = [] {
  RegisterPageKind(kAdvancedPlace, PageKind{[]() -> void* { return new (std::nothrow) AdvancedDialog; },
                                            [](void* o) { delete static_cast<AdvancedDialog*>(o); }});
  return true;
}();

}  // namespace

// The three switches form a table index with negative as 4, turn180 as 2 and mirror as 1. Negative
// with mirror gives index 5, bitmap 5014. Any nonzero value counts as on.
int AdvancedPreviewBitmap(int negative, int turn180, int mirror) {
  static const int kBitmaps[8] = {888, 5012, 5010, 5016, 5009, 5014, 5013, 5018};
  return kBitmaps[(negative ? 4 : 0) + (turn180 ? 2 : 0) + (mirror ? 1 : 0)];
}

// Lightens the pixels in place for density 0 and darkens them for 2; other values return at once.
// Expects three bytes per pixel and a stride that covers the width.
void ApplyDensity(BYTE* bits, int width, int height, int stride, int density) {
  if (!bits || (density != 0 && density != 2) || width <= 0 || stride < width * 3) return;
  // A border stays untouched: at height 10 rows 3 to 7 change, and at width 10 with stride 32
  // pixels 3 to 8 do.
  for (int i = 3; i < height - 2; ++i) {
    BYTE* row = bits + static_cast<size_t>(i) * stride;
    for (int j = 0; j + 2 < width * 3; j += 3) {
      if (!(j > 6 && j < stride - 6)) continue;
      BYTE* px = row + j;
      const int luminance = (11 * px[2] + 30 * px[0] + 59 * px[1] + 50) / 100;
      // Pure white is skipped, so darkening does not tint the paper.
      if (luminance >= 255) continue;
      // Clamped to a byte: 200 becomes 255 when lightened, 30 becomes 0 when darkened.
      for (int k = 0; k < 3; ++k)
        px[k] = static_cast<BYTE>(density == 0 ? std::min(255, px[k] + 120) : std::max(0, px[k] - 40));
    }
  }
}

// Edits go to the dialog object and the preview is redrawn from it; the context is read at opening
// and written on OK.
INT_PTR CALLBACK AdvancedDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      InitDialogUserData(dialog, lparam);
      Open(dialog, ContextOfWindow(dialog));
      return FALSE;  // the focus is on the negative box
    case WM_COMMAND: {
      UiContext* c = ContextOfWindow(dialog);
      const int id = LOWORD(wparam);
      if (HIWORD(wparam) != BN_CLICKED) return FALSE;
      switch (id) {
        case IDOK: Ok(dialog, c); return TRUE;
        case IDCANCEL: EndDialog(dialog, 0); return TRUE;
        case 1414: case 1394: case 1415: case 1416: Toggled(dialog, c, id); return TRUE;
        case 1064: Defaults(dialog, c); return TRUE;
        default: return FALSE;
      }
    }
    case WM_HSCROLL: {
      AdvancedDialog* d = DialogObject();
      // The message carries the window of the control that scrolled, so scrolling from another one
      // is ignored.
      if (d && reinterpret_cast<HWND>(lparam) == d->slider.window()) Slid(dialog, wparam);
      return TRUE;
    }
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lparam);
      if (header && header->code == TTN_GETDISPINFOW) {
        AnswerTip(dialog, ContextOfWindow(dialog), reinterpret_cast<NMTTDISPINFOW*>(lparam));
        return TRUE;
      }
      return FALSE;
    }
    case WM_MOUSEMOVE: {
      AdvancedDialog* d = DialogObject();
      if (d) {
        ShowControlToolTip(dialog, d->negative_tip, 1448);
        ShowControlToolTip(dialog, d->toner_tip, 1449);
      }
      return TRUE;
    }
    case WM_DRAWITEM: {
      auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
      if (draw && draw->CtlID == 1387) {
        DrawPreview(ContextOfWindow(dialog), draw);
        return TRUE;
      }
      return FALSE;
    }
    case WM_HELP: {
      auto* help = reinterpret_cast<const HELPINFO*>(lparam);
      if (help && HelpTopic(help->iCtrlId)) ShowContextHelp(dialog, HelpTopic(help->iCtrlId));
      return TRUE;
    }
    default: return FALSE;
  }
}
