/*
 * Moves print settings between DEVMODE records whose sizes, versions and driver extras may differ.
 * Merging goes field by field: a value enters the driver's record only if it lies inside the
 * source's public part and passes its test. Converting copies bytes instead, cut to the layout
 * that the target's header declares. Both paths keep a copy of the target's header and write it
 * back last or right after the copy, because that header tells later readers where the private
 * part starts. Source pointers come without a buffer length, so callers must pass records that are
 * readable for dmSize plus dmDriverExtra bytes.
 */
#include "devmode_merge.h"
#include "devmode_model.h"
#include "paper.h"
#include "ui_helpers.h"

#include <cstring>

namespace {

// The bytes of a DEVMODE's header up to and including dmDriverExtra.
constexpr DWORD kHeaderSize = offsetof(DEVMODEW, dmFields);

// True when the source's public part, by its own dmSize, holds the field.
bool Holds(const DEVMODEW* dm, size_t offset, size_t size) { return offset + size <= dm->dmSize; }
#define HOLDS(dm, field) Holds(dm, offsetof(DEVMODEW, field), sizeof(DEVMODEW::field))

// The four header words that describe a record's layout, held apart while the record itself is
// overwritten.
struct Header {
  WORD version, driver, size, extra;
};

Header HeaderOf(const DEVMODEW* dm) {
  return {dm->dmSpecVersion, dm->dmDriverVersion, dm->dmSize, dm->dmDriverExtra};
}

void WriteHeader(DEVMODEW* dm, const Header& h) {
  dm->dmSpecVersion = h.version;
  dm->dmDriverVersion = h.driver;
  dm->dmSize = h.size;
  dm->dmDriverExtra = h.extra;
}

void DefaultPaper(DEVMODEW* dm) {
  if (LocaleUsesA4()) {
    dm->dmPaperSize = DMPAPER_A4;
    dm->dmPaperWidth = 2100;
    dm->dmPaperLength = 2970;
  } else {
    dm->dmPaperSize = DMPAPER_LETTER;
    dm->dmPaperWidth = 2159;
    dm->dmPaperLength = 2794;
  }
}

// A code from PaperTable wins and brings the table's dimensions, whatever the source claims.
// Another non-zero code needs plausible dimensions in tenths of a millimetre: 1000 x 2000 is kept,
// 700 x 2000 falls back to the locale's paper. Testing dmPaperWidth is enough, since it lies
// behind the size and length in a DEVMODE.
void MergePaper(DEVMODEW* t, const DEVMODEW* s) {
  if (!HOLDS(s, dmPaperWidth)) return;
  for (const PaperRow& row : PaperTable) {
    if (row.code != s->dmPaperSize) continue;
    t->dmPaperSize = s->dmPaperSize;
    t->dmPaperWidth = PixelsToTenthsMm(row.width);
    t->dmPaperLength = PixelsToTenthsMm(row.length);
    return;
  }
  if (s->dmPaperSize != 0 && s->dmPaperWidth >= 750 && s->dmPaperWidth <= 2160 && s->dmPaperLength >= 1480 &&
      s->dmPaperLength <= 3560) {
    t->dmPaperSize = s->dmPaperSize;
    t->dmPaperWidth = s->dmPaperWidth;
    t->dmPaperLength = s->dmPaperLength;
    return;
  }
  DefaultPaper(t);
}

bool IsDriverRecord(const DEVMODEW* dm) {
  // The header is compared first, so the signature is read only when the record claims a full
  // private part behind dmSize.
  if (dm->dmDriverVersion != DRIVER_DEVMODE_VERSION || dm->dmSpecVersion != DRIVER_SPEC_VERSION ||
      dm->dmDriverExtra != PRIVATE_DEVMODE_SIZE)
    return false;
  DWORD signature;
  std::memcpy(&signature, reinterpret_cast<const BYTE*>(dm) + dm->dmSize, sizeof(signature));
  return signature == PRIVATE_DEVMODE_SIGNATURE;
}

}  // namespace

WORD DevmodeSpecVersion(const DEVMODEW* dm) {
  if (!dm) return 0;
  switch (dm->dmSize) {
    case 192:
      return 0x0320;
    case 216:
      return 0x0400;
    case 224:
      return 0x0401;
    default:
      return dm->dmSpecVersion;
  }
}

// Fields that fail their test leave the target's value alone, so the target should hold usable
// defaults beforehand. The result is 1 even if no field was taken.
int MergePublicFields(DriverDevmode* target, const DEVMODEW* s) {
  if (!target || !s || s->dmDeviceName[0] == 0) return 0;
  DEVMODEW* t = &target->dm;
  // A public part that ends before dmFields carries no field bits.
  const DWORD both = HOLDS(s, dmFields) ? t->dmFields & s->dmFields : 0;

  if ((both & DM_ORIENTATION) && HOLDS(s, dmOrientation) &&
      (s->dmOrientation == DMORIENT_PORTRAIT || s->dmOrientation == DMORIENT_LANDSCAPE))
    t->dmOrientation = s->dmOrientation;
  if ((both & DM_COPIES) && HOLDS(s, dmCopies) && s->dmCopies >= 1 && s->dmCopies <= 999)
    t->dmCopies = s->dmCopies;
  if ((both & DM_PRINTQUALITY) && HOLDS(s, dmPrintQuality)) t->dmPrintQuality = s->dmPrintQuality;
  // Both accepted resolutions are stored as 600; a source with 1200 therefore yields 600, and one
  // with 300 changes nothing.
  if ((both & DM_YRESOLUTION) && HOLDS(s, dmYResolution) &&
      (s->dmYResolution == 600 || s->dmYResolution == 1200))
    t->dmYResolution = 600;
  // Values 1 to 3 are the standard duplex modes. The value 5 goes beyond them and has its detail
  // in the private part, which is why that word travels along.
  if ((both & DM_DUPLEX) && HOLDS(s, dmDuplex)) {
    if (s->dmDuplex >= 1 && s->dmDuplex <= 3) {
      t->dmDuplex = s->dmDuplex;
    } else if (s->dmDuplex == 5) {
      t->dmDuplex = 5;
      // The private Duplex only when the source's driver extra really holds it.
      const size_t at = offsetof(PrivateDevmode, Duplex);
      if (s->dmDriverExtra >= at + sizeof(WORD))
        std::memcpy(&target->priv.Duplex, reinterpret_cast<const BYTE*>(s) + s->dmSize + at, sizeof(WORD));
    }
  }
  // Media type is taken without asking for a field bit on either side; only zero is ignored.
  if (HOLDS(s, dmMediaType) && s->dmMediaType != 0) t->dmMediaType = s->dmMediaType;
  if (both & (DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH)) MergePaper(t, s);
  if ((both & DM_DEFAULTSOURCE) && HOLDS(s, dmDefaultSource) && s->dmDefaultSource >= 1)
    t->dmDefaultSource = s->dmDefaultSource;
  if ((both & DM_SCALE) && HOLDS(s, dmScale)) t->dmScale = s->dmScale;
  if ((both & DM_COLLATE) && HOLDS(s, dmCollate) && (s->dmCollate == 0 || s->dmCollate == 1))
    t->dmCollate = s->dmCollate;
  // The source's colour value is never read, so no size test is needed: the result is monochrome
  // either way.
  if (both & DM_COLOR) t->dmColor = DMCOLOR_MONOCHROME;
  return 1;
}

int MergeDevmode(DriverDevmode* target, const DEVMODEW* s) {
  // Having no source counts as success with nothing to merge, even when the target is null too.
  if (!s) return 1;
  if (!target) return 0;
  // Every refusal comes before the first write, which keeps the target unchanged on 0. The exact
  // dmSize also fixes where the source's private part begins.
  if (s->dmDeviceName[0] == 0 || s->dmSize != sizeof(DEVMODEW) || DevmodeSpecVersion(s) == 0 ||
      s->dmFields == 0)
    return 0;
  if (DevmodeSpecVersion(&target->dm) == 0) return 0;

  Header keep = HeaderOf(&target->dm);
  // A blank target takes the source's versions, unless its extra would not fit this record.
  if (keep.driver == 0 && sizeof(DEVMODEW) + s->dmDriverExtra <= sizeof(DriverDevmode))
    keep = {s->dmSpecVersion, s->dmDriverVersion, static_cast<WORD>(sizeof(DEVMODEW)), s->dmDriverExtra};

  MergePublicFields(target, s);

  // Private data is copied whole only between matching layouts, then brought into range, since its
  // values come from outside.
  if (IsDriverRecord(s) && target->dm.dmDriverExtra == PRIVATE_DEVMODE_SIZE) {
    std::memcpy(&target->priv, reinterpret_cast<const BYTE*>(s) + s->dmSize, sizeof(PrivateDevmode));
    ValidatePrivateDevmode(&target->priv);
  }
  WriteHeader(&target->dm, keep);
  return 1;
}

int ConvertDevmode(DEVMODEW* target, DWORD target_size, const DEVMODEW* source) {
  if (!target || !source || target_size < kHeaderSize) return 0;
  if (DevmodeSpecVersion(target) == 0 || DevmodeSpecVersion(source) == 0) return 0;
  // Both records must at least hold their own headers, and the target what its header claims.
  if (target->dmSize < kHeaderSize || source->dmSize < kHeaderSize) return 0;
  // Together with the fitting test for a blank target below, this bounds every write: size plus
  // extra of the kept header never exceeds target_size.
  if (static_cast<DWORD>(target->dmSize) + target->dmDriverExtra > target_size) return 0;

  Header keep = HeaderOf(target);
  // A blank target takes the source's versions and sizes when its buffer can hold them.
  if (keep.driver == 0 && static_cast<DWORD>(source->dmSize) + source->dmDriverExtra <= target_size)
    keep = HeaderOf(source);

  // The shorter public part decides. With a target of 192 and a source of 220 bytes, 192 are
  // copied; with equal extras of 4848 the result is 5040.
  const WORD public_bytes = keep.size < source->dmSize ? keep.size : source->dmSize;
  std::memmove(target, source, public_bytes);
  // The copy has just replaced the target's header with the source's, so the kept one must return
  // before anyone relies on dmSize.
  WriteHeader(target, keep);

  BYTE* target_extra = reinterpret_cast<BYTE*>(target) + keep.size;
  if (keep.extra == source->dmDriverExtra) {
    std::memmove(target_extra, reinterpret_cast<const BYTE*>(source) + source->dmSize, keep.extra);
    return public_bytes + keep.extra;
  }
  // Extras of different length have different layouts, so nothing is carried over and the target's
  // extra is zeroed; the count then covers the public bytes alone.
  std::memset(target_extra, 0, keep.extra);
  return public_bytes;
}

int CopyDevmodeOut(const DEVMODEW* record, const DEVMODEW* in, DEVMODEW* out, DWORD out_size) {
  if (!out || !record) return 0;
  if (!in) {
    const DWORD whole = static_cast<DWORD>(record->dmSize) + record->dmDriverExtra;
    if (whole > out_size) return 0;
    std::memmove(out, record, whole);
    return 1;
  }
  Header h;
  // Size and extra are chosen separately, each with the version that belongs to it; on a tie the
  // record's own is used. An input of 192 bytes without extra, and with a non-zero driver version,
  // gets 192 public bytes of a 220 + 4848 record.
  const DEVMODEW* by_size = in->dmSize < record->dmSize ? in : record;
  const DEVMODEW* by_extra = in->dmDriverExtra < record->dmDriverExtra ? in : record;
  h.version = by_size->dmSpecVersion;
  h.size = by_size->dmSize;
  h.driver = by_extra->dmDriverVersion;
  h.extra = by_extra->dmDriverExtra;
  if (h.size < kHeaderSize || static_cast<DWORD>(h.size) + h.extra > out_size) return 0;
  // ConvertDevmode reads its target's header to learn the layout, so it has to be in place before
  // the call.
  WriteHeader(out, h);
  return ConvertDevmode(out, out_size, record) > 0 ? 1 : 0;
}

bool PackSettingsRecord(const PrivateDevmode* priv, const DEVMODEW* pub, void* out, DWORD out_size) {
  if (!priv || !pub || !out || out_size < SETTINGS_RECORD_SIZE) return false;
  BYTE* o = static_cast<BYTE*>(out);
  std::memcpy(o, priv, sizeof(PrivateDevmode));
  // A full sizeof(DEVMODEW) is read whatever dmSize says, so `pub` must be that long.
  std::memcpy(o + sizeof(PrivateDevmode), pub, sizeof(DEVMODEW));
  return true;
}
