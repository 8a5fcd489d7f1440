/*
 * Describes the driver's private settings by name, fills fresh records with defaults and forces
 * foreign values back into range. A fresh record gets its public part first and its private part
 * only if the header then announces the expected extra size. Private defaults combine the common
 * values with strings from the language library and a copy of one process-wide watermark. That
 * watermark is translated on first use, under a mutex, and stays translated until it is reset.
 * Validation works in place and replaces a bad value with a fixed substitute instead of refusing
 * the record.
 */
#include "devmode_model.h"

#include "language.h"
#include "resource_string.h"
#include "ui_context.h"
#include "ui_helpers.h"

#include <win/kernel.h>
#include <win/resource.h>

#include <cstring>
#include <mutex>

namespace {

// The slot name is the member's exact spelling, so renaming a member of PrivateDevmode also
// renames its slot. Names have room for 19 characters and the NUL; AdjustPrintPosition uses all of
// it.
#define SLOT(field) {#field, sizeof(PrivateDevmode::field), offsetof(PrivateDevmode, field)}
#define EMPTY {"", 0, 0}

// Position matters here: EMPTY entries hold their places so that the fields after them keep their
// index, for example DuplexIndex at 45 and Negative at 76.
const PrivateFieldSlot kSlots[PRIVATE_FIELD_SLOTS] = {
    SLOT(OutputSize),      SLOT(ScaleFlag),        SLOT(ScaleRadio),       EMPTY,
    SLOT(FeedOrient),      SLOT(PosterPrint),      SLOT(MultipleUp),       SLOT(PageOrder),
    SLOT(PageBorder),      SLOT(MixedOrient),      SLOT(PosterType),       SLOT(CropMarks),
    SLOT(BookletPrint),    SLOT(BookletBinding),   SLOT(BookletSubsets),   SLOT(BookletSheets),
    SLOT(BookletGutter),   SLOT(BookletAutoFit),   SLOT(BoookletMargins),  SLOT(Rotate),
    SLOT(ImageShift),      SLOT(MarginsAutoFit),   SLOT(Side),             SLOT(PrintPosition),
    SLOT(AdjustPrintPosition), SLOT(LeftRight),    SLOT(UpDown),           EMPTY,
    EMPTY,                 SLOT(FavoriteName),     SLOT(FavoriteIndex),    SLOT(FirstPageOnly),
    SLOT(WatermarkData),   SLOT(OverlayFlag),      SLOT(OverlayFileName),  SLOT(HeaderBold),
    SLOT(HeaderItalic),    SLOT(HeaderFontSize),   SLOT(HeaderFontName),   SLOT(PrintItems),
    SLOT(CustomPaperSize), SLOT(SourceTray),       SLOT(ManualDuplex),     EMPTY,
    EMPTY,                 SLOT(DuplexIndex),      SLOT(HeaderColor),      SLOT(HeaderColorIndex),
    SLOT(Side2),           SLOT(TonerSavingMode),  SLOT(ScreenType),       SLOT(Duplex),
    SLOT(ColorMode),       EMPTY,                  SLOT(ImageAdjustMode),  SLOT(ImageType),
    SLOT(ApplyElements),   SLOT(DocumentElement),  SLOT(Brightness),       SLOT(Constrast),
    SLOT(AdjustBalance),   SLOT(TargetColor),      SLOT(Highlights),       SLOT(Midtones),
    SLOT(Shadows),         SLOT(Profile),          SLOT(ColorTemperature), SLOT(GammaCorrection),
    SLOT(Monitor),         SLOT(InputImage),       SLOT(Saturation),       SLOT(ImageInputIndex),
    SLOT(Mismatch),        SLOT(Rotate180),        SLOT(Mirror),           SLOT(Thickness),
    SLOT(Negative),
};

#undef SLOT
#undef EMPTY

// Besides being the fallback text, this name marks the shared watermark as not yet translated, so
// both uses must stay the same string.
const char16_t kNoWatermark[] = u"[No Watermark]";

// Zeroing first leaves Kind at 0 and gives the fields not set below a defined value.
WatermarkRecord MakeDefaultWatermark() {
  WatermarkRecord w;
  std::memset(&w, 0, sizeof(w));
  lstrcpynW(w.Name, kNoWatermark, 33);
  lstrcpynW(w.FontName, u"Times New Roman", 32);
  w.FontSize = 54;
  w.PictureScale = 100;
  w.Position = 5;
  w.OffsetX = 50;
  w.OffsetY = 50;
  w.Darkness = 1;
  return w;
}

// Shared by the whole process and changed in place, by translation and by reset.
WatermarkRecord g_default_watermark = MakeDefaultWatermark();
// Sheets on two threads translate and copy it at once.
std::mutex g_default_watermark_lock;

WatermarkRecord& DefaultWatermarkRecord() {
  // The translated name comes from the root's language library; a new root starts over.
  WatchRootReset();
  return g_default_watermark;
}

// The language library for one step, released when the step ends.
class LanguageLibrary {
 public:
  // The handle may still be null after loading, so users of get() must cope with that.
  LanguageLibrary() { LoadLanguageLibrary(&lib_); }
  ~LanguageLibrary() {
    if (lib_) FreeLibrary(lib_);
  }
  // Copies are forbidden because two owners would free the same library twice.
  LanguageLibrary(const LanguageLibrary&) = delete;
  LanguageLibrary& operator=(const LanguageLibrary&) = delete;
  HMODULE get() const { return lib_; }

 private:
  HMODULE lib_ = nullptr;
};

// The factory favourite's name, string 202; stays empty when the library or string is missing.
void LoadFavoriteName(HMODULE lib, WCHAR* field) {
  field[0] = 0;
  if (!lib || LoadStringW(lib, 202, field, 256) <= 0) field[0] = 0;
}

// Range rules: 16-bit fields are compared as signed values.
void Keep16(WORD& v, int lo, int hi, int repl) {
  // A WORD of 0xFFFF counts as -1 here, so it fails a range of 0 to 2 and also works for ranges
  // with negative limits such as the angle.
  int s = static_cast<int16_t>(v);
  if (s < lo || s > hi) v = static_cast<WORD>(repl);
}
void Keep16(SHORT& v, int lo, int hi, int repl) {
  if (v < lo || v > hi) v = static_cast<SHORT>(repl);
}
void Keep32(LONG& v, LONG lo, LONG hi, LONG repl) {
  if (v < lo || v > hi) v = repl;
}
// Each of the four values is judged alone; one bad entry becomes 0 and the others stay.
void KeepEach(SHORT (&a)[4], int lo, int hi) {
  for (SHORT& v : a) Keep16(v, lo, hi, 0);
}
// Only the low three bytes may carry colour; anything in the top byte discards the whole value.
void KeepColor(DWORD& v, DWORD repl) {
  if (v > 0xFFFFFFu) v = repl;
}

// Returns `max` when no NUL is found, which callers use to recognise an unterminated buffer.
size_t Length(const WCHAR* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

// Terminators go into the last element of each text, so later string calls stop inside the array.
// A font size outside 6 to 600 becomes 72, not the 54 of the default record.
void ValidateWatermark(WatermarkRecord& w) {
  Keep16(w.Index, 0, 32, 0);
  Keep16(w.Kind, 0, 2, 0);
  w.Name[32] = 0;
  w.Text[64] = 0;
  w.FontName[31] = 0;
  w.PicturePath[259] = 0;
  Keep16(w.FontSize, 6, 600, 72);
  Keep16(w.Bold, 0, 1, 0);
  Keep16(w.Italic, 0, 1, 0);
  Keep16(w.Transparent, 0, 1, 0);
  Keep16(w.Border, 0, 2, 0);
  Keep16(w.Angle, -90, 90, 0);
  Keep16(w.PictureScale, 0, 1000, 0);
  Keep16(w.Position, 0, 10, 0);
  Keep16(w.Repeat, 0, 1, 0);
  KeepColor(w.Color, 0x0033FF);
  Keep16(w.Reserved808, 0, 7, 0);
}

}  // namespace

void BuildPrivateFieldTable(PrivateFieldTable* table) {
  if (!table) return;
  std::memset(table, 0, sizeof(*table));
  for (int i = 0; i < PRIVATE_FIELD_SLOTS; ++i) table->slots[i] = kSlots[i];
}

// Hands out the shared record itself, so a later translation or reset shows through the reference.
const WatermarkRecord& DefaultWatermark() { return DefaultWatermarkRecord(); }

void ResetDefaultWatermark() {
  std::lock_guard<std::mutex> lock(g_default_watermark_lock);
  // Restoring the untranslated name makes the next SetDefaultPrivateDevmode look up the
  // translation again.
  g_default_watermark = MakeDefaultWatermark();
}

int SetDefaultDevmode(DriverDevmode* record, const WCHAR* device_name) {
  if (!record) return 0;
  if (FAILED(SetDefaultPublicDevmode(&record->dm, device_name))) return 0;
  // Tested only after the public defaults have run, because the private part may be written only
  // if the header announces room for it. A 0 from here leaves the public part already filled.
  if (record->dm.dmDriverExtra != PRIVATE_DEVMODE_SIZE) return 0;
  return SUCCEEDED(SetDefaultPrivateDevmode(&record->priv)) ? 1 : 0;
}

HRESULT SetDefaultPublicDevmode(DEVMODEW* dm, const WCHAR* device_name) {
  if (!dm) return E_FAIL;
  SetCommonPublicDefaults(dm);
  // What only the settings core gives a fresh record: the renderer reads neither the device name,
  // the field bits, the form name nor the TrueType option, and has no locale to choose a paper by.
  if (device_name) lstrcpynW(dm->dmDeviceName, device_name, CCHDEVICENAME);
  // Bits 0 to 4, 8 to 13 and 15: orientation, paper size, length and width, scale, copies, source,
  // quality, colour, duplex, Y resolution and collate. MergePublicFields accepts these fields only
  // if their bit is set in the target as well, so clearing one here shuts out that setting.
  dm->dmFields = 0xBF1F;
  // Dimensions are in tenths of a millimetre: 2100 x 2970 is 210 x 297 mm. Code, dimensions and
  // form name must be changed together.
  if (LocaleUsesA4()) {
    dm->dmPaperSize = DMPAPER_A4;
    dm->dmPaperWidth = 2100;
    dm->dmPaperLength = 2970;
    lstrcpynW(dm->dmFormName, u"A4", CCHFORMNAME);
  } else {
    dm->dmPaperSize = DMPAPER_LETTER;
    dm->dmPaperWidth = 2159;
    dm->dmPaperLength = 2794;
    lstrcpynW(dm->dmFormName, u"Letter", CCHFORMNAME);
  }
  dm->dmTTOption = DMTT_BITMAP;
  return S_OK;
}

HRESULT SetDefaultPrivateDevmode(PrivateDevmode* p) {
  if (!p) return E_PENDING;
  // Runs first, so that the values set below are the ones that last.
  SetCommonPrivateDefaults(p);
  // What only the settings core gives a fresh record, for the property pages: the names from the
  // language library, the header font and the custom paper records. Of these the renderer reads
  // the watermark only; its own fresh record leaves it zeroed (kind 0), which prints none, as
  // this default record does.
  LanguageLibrary lib;
  LoadFavoriteName(lib.get(), p->FavoriteName);

  {
    std::lock_guard<std::mutex> lock(g_default_watermark_lock);
    WatermarkRecord& wm = DefaultWatermarkRecord();
    // True until the name has been translated; afterwards later records just copy the result
    // without another lookup.
    if (lstrcmpW(wm.Name, kNoWatermark) == 0) {
      WCHAR name[32];
      LoadResourceString(lib.get(), 146, name, 32);
      // Clears the old name to its end, as a shorter translation would otherwise leave remnants
      // that are copied into every record.
      std::memset(wm.Name, 0, sizeof(wm.Name));
      lstrcpynW(wm.Name, name, 32);
    }
    // Copied while the lock is held, so no other thread can change the name halfway through.
    p->WatermarkData = wm;
  }

  lstrcpynW(p->HeaderFontName, u"Times New Roman", 32);
  p->HeaderFontSize = 9;
  p->HeaderBold = 1;

  for (int i = 0; i < CUSTOM_PAPER_RECORDS; ++i) {
    CustomPaperRecord& r = p->CustomPaperSize[i];
    r.Width = 4960;
    r.Length = 7015;
    // Names count from 1, so record 0 is called "Custom 1".
    wsprintfW(r.Name, u"Custom %d", i + 1);
  }
  return S_OK;
}

// Values out of range are replaced, not clamped: a ScaleRadio of 500 becomes 100, not 400.
// MergeDevmode relies on this after copying a foreign private part.
HRESULT ValidatePrivateDevmode(PrivateDevmode* p) {
  if (!p) return E_PENDING;

  // Layout.
  if (p->OutputSize < 0) p->OutputSize = 0;
  Keep32(p->ScaleFlag, 0, 2, 0);
  Keep32(p->ScaleRadio, 25, 400, 100);
  Keep16(p->MultipleUp, 1, 23, 1);
  Keep16(p->PageOrder, 0, 5, 0);
  Keep16(p->PageBorder, 0, 1, 0);
  Keep16(p->MixedOrient, 0, 2, 0);
  Keep16(p->PosterPrint, 0, 1, 0);
  Keep16(p->PosterType, 0, 2, 0);
  Keep16(p->CropMarks, 0, 1, 0);
  Keep16(p->SourceTray, 0, 2, 0);
  Keep16(p->Rotate, 0, 3, 0);
  Keep16(p->FeedOrient, 1, 2, 1);
  Keep16(p->ManualDuplex, 0, 1, 0);
  Keep16(p->ImageShift, 0, 8, 0);
  Keep16(p->MarginsAutoFit, 0, 1, 1);
  Keep16(p->Side, 0, 1181, 0);
  Keep16(p->Side2, 0, 1181, 0);
  Keep16(p->PrintPosition, 0, 4, 0);
  Keep16(p->AdjustPrintPosition, 0, 1, 0);
  Keep16(p->LeftRight, -1181, 1181, 0);
  Keep16(p->UpDown, -1181, 1181, 0);

  p->FavoriteName[255] = 0;
  // The forced terminator keeps the length at 255 or less. A name over 32 characters is dropped
  // for the factory name, or left empty if that cannot be loaded.
  if (Length(p->FavoriteName, 256) > 32) {
    LanguageLibrary lib;
    LoadFavoriteName(lib.get(), p->FavoriteName);
  }
  Keep16(p->FavoriteIndex, 0, 29, 26);

  // Image quality and the advanced settings.
  Keep16(p->ImageAdjustMode, 0, 2, 0);
  // Two independent 16-bit settings share this field. For 0x00050001 the low half 1 stays and the
  // high half 5 exceeds 3, giving 0x00000001.
  WORD low = LOWORD(p->ImageType), high = HIWORD(p->ImageType);
  Keep16(low, 0, 2, 0);
  Keep16(high, 0, 3, 0);
  p->ImageType = static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16);
  Keep16(p->ScreenType, 0, 3, 0);
  Keep16(p->TonerSavingMode, 0, 3, 0);
  Keep16(p->Rotate180, 0, 1, 0);
  Keep16(p->Mirror, 0, 1, 0);
  Keep16(p->Thickness, 0, 2, 1);
  Keep16(p->Negative, 0, 1, 0);
  Keep16(p->ApplyElements, 0, 1, 0);
  Keep16(p->DocumentElement, 0, 2, 0);
  KeepEach(p->Brightness, -100, 100);
  KeepEach(p->Constrast, -100, 100);
  KeepEach(p->Saturation, -100, 100);
  Keep16(p->AdjustBalance, 0, 1, 0);
  Keep16(p->TargetColor, 0, 3, 0);
  KeepEach(p->Highlights, -3, 3);
  KeepEach(p->Midtones, -3, 3);
  KeepEach(p->Shadows, -3, 3);
  Keep16(p->Profile, 0, 2, 0);
  Keep16(p->ColorTemperature, 0, 2, 1);
  Keep16(p->GammaCorrection, 0, 4, 3);
  // An unterminated name is wiped altogether instead of being cut, unlike the fields that just get
  // a terminator.
  if (Length(p->Monitor, 256) == 256) std::memset(p->Monitor, 0, sizeof(p->Monitor));
  if (Length(p->InputImage, 256) == 256) std::memset(p->InputImage, 0, sizeof(p->InputImage));
  Keep16(p->ImageInputIndex, 0, 2, 0);
  Keep16(p->FirstPageOnly, 0, 1, 0);

  ValidateWatermark(p->WatermarkData);

  // Header and footer.
  p->HeaderFontName[31] = 0;
  Keep16(p->HeaderFontSize, 5, 24, 9);
  Keep16(p->HeaderBold, 0, 1, 1);
  Keep16(p->HeaderItalic, 0, 1, 0);
  KeepColor(p->HeaderColor, 0);
  Keep16(p->HeaderColorIndex, 0, 6, 0);
  for (PrintItem& item : p->PrintItems) {
    Keep16(item.On, 0, 1, 0);
    Keep16(item.Position, 0, 5, 0);
  }

  // Width and length are checked separately, so 1700 x 8000 turns into 4960 x 8000.
  for (CustomPaperRecord& r : p->CustomPaperSize) {
    Keep16(r.Width, 1800, 5100, 4960);
    Keep16(r.Length, 3000, 8400, 7015);
    r.Name[24] = 0;
  }

  // Set without looking at the old value, as is the signature below; a validated part carries both
  // whatever came in.
  p->ColorMode = 1;
  // The range reaches 5 because MergePublicFields can bring in more than the three standard modes.
  Keep16(p->Duplex, 1, 5, 1);
  Keep16(p->DuplexIndex, 0, 2, 0);
  p->Signature = PRIVATE_DEVMODE_SIGNATURE;
  return S_OK;
}
