// The spooler's other calls: capabilities, conversion, the print check, the upgrade, the printer,
// driver and document events, and the XPS converter's adjustment.
#include "spooler_calls.h"

#include "custom_papers.h"
#include "devmode_merge.h"
#include "devmode_model.h"
#include "entry_points.h"
#include "language.h"
#include "paper.h"
#include "printer_data.h"
#include "resource_string.h"
#include "ui_context.h"
#include "ui_helpers.h"

#include <win/crt.h>
#include <win/kernel.h>
#include <win/resource.h>
#include <win/shell.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The bytes in front of dmFields, 72 in all: the device name takes 64, and the four version and
// size words take 8. A buffer of this length is enough to read dmSize and dmDriverExtra.
constexpr DWORD kDevmodeHeader = offsetof(DEVMODEW, dmFields);
constexpr DWORD kConvert351Size = 192 + 112;
constexpr DWORD kCapError = static_cast<DWORD>(-1);
constexpr int kPaperNameChars = 64;
constexpr int kBinNameChars = 24;

// Names are matched to papers by row position: DC_PAPERS takes its codes from PaperTable and
// DC_PAPERNAMES its strings from here. A row moved or added in one table has to change in the
// other too.
struct PaperName {
  SHORT code;
  UINT id;
};

// The language library's name of each PaperTable row, in table order.
const PaperName kPaperNames[PAPER_TABLE_ROWS] = {
    {1, 108},    {9, 116},    {5, 110},    {13, 118},   {37, 123},   {27, 120},   {28, 121},
    {20, 122},   {11, 119},   {43, 4063},  {264, 4064}, {263, 4065}, {260, 4067}, {266, 4068},
    {70, 340},   {34, 4069},  {7, 111},    {14, 109},   {269, 4070}, {6, 411},    {31, 4072},
    {270, 4073}, {271, 4074}, {276, 6001}, {277, 6002}, {278, 6003}, {279, 6004}, {280, 6005},
};

// The paper count the last size query on this thread announced; a caller sizes its buffer by it.
thread_local int t_announced_papers = -1;

// Blocks held this way come from malloc or calloc, or are handed over by ReadPrinterDataValue, so
// they go back through free and not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Heap = std::unique_ptr<T, FreeDeleter>;

// The language library for one answer.
class CallLanguage {
 public:
  // lib_ starts as null, and users test get() before loading strings.
  CallLanguage() { LoadLanguageLibrary(&lib_); }
  // Strings must be copied out before the object goes out of scope. Keep it a local and do not
  // copy it, as a copy would release the same library a second time.
  ~CallLanguage() {
    if (lib_) FreeLibrary(lib_);
  }
  HMODULE get() const { return lib_; }

 private:
  HMODULE lib_ = nullptr;
};

// Appends to a string that is already terminated. `cap` counts the whole buffer with its zero, and
// text that does not fit is cut without notice.
void AppendBounded(WCHAR* dst, size_t cap, const WCHAR* src) {
  size_t n = static_cast<size_t>(lstrlenW(dst));
  while (*src && n + 1 < cap) dst[n++] = *src++;
  dst[n] = 0;
}

// A record's 24-character name, also when the stored field lacks its terminator.
std::u16string CustomName(const CustomPaperRecord& r) {
  size_t n = 0;
  while (n < 24 && r.Name[n]) ++n;
  return std::u16string(r.Name, n);
}

// The integer division drops the fraction: 2159 tenths become 215 mm.
int WholeMm(int pixels) { return PixelsToTenthsMm(pixels) / 10; }

// Builds the text shown for a custom paper, such as "Name (100 x 200mm)". `place` is the
// zero-based position in the list and is used by the substitute label alone.
std::u16string CustomPaperLabel(const CustomPaperRecord& r, int place) {
  WCHAR size[64];
  swprintf(size, 64, u" (%d x %dmm)", WholeMm(r.Width), WholeMm(r.Length));
  std::u16string text = CustomName(r) + size;
  // 63 characters are the most a name slot takes beside its terminator.
  if (text.size() < kPaperNameChars) return text;
  WCHAR fallback[96];
  swprintf(fallback, 96, u"Custom %d (%d x %dmm)", place, WholeMm(r.Width), WholeMm(r.Length));
  return fallback;
}

// Clears the whole slot first, so the text is terminated and no old bytes stay behind it. A slot
// of 64 takes at most 63 characters.
void PutName(WCHAR* slot, int chars, const std::u16string& text) {
  std::memset(slot, 0, chars * sizeof(WCHAR));
  size_t n = std::min(text.size(), static_cast<size_t>(chars - 1));
  std::memcpy(slot, text.data(), n * sizeof(WCHAR));
}

// Fills one fixed slot of 64 characters per table row, so `out` must have room for
// PAPER_TABLE_ROWS * 64 characters. Row i starts at character i * 64.
void PutTableNames(WCHAR* out, HMODULE lib) {
  for (int i = 0; i < PAPER_TABLE_ROWS; ++i) {
    WCHAR* slot = out + i * kPaperNameChars;
    std::memset(slot, 0, kPaperNameChars * sizeof(WCHAR));
    LoadResourceString(lib, kPaperNames[i].id, slot, kPaperNameChars);
  }
}

// The custom papers an answer lists: with an output buffer no more than the size query announced.
std::vector<CustomPaperRecord> PapersFor(bool prepare, bool have_output) {
  std::vector<CustomPaperRecord> papers = ListCustomPapers(prepare);
  // A call without a buffer is the size query. It records table rows plus custom papers for the
  // call with a buffer that follows on the same thread; the paper code, size and name queries
  // share this one number.
  if (!have_output) {
    t_announced_papers = PAPER_TABLE_ROWS + static_cast<int>(papers.size());
  } else if (t_announced_papers >= PAPER_TABLE_ROWS &&
             papers.size() > static_cast<size_t>(t_announced_papers - PAPER_TABLE_ROWS)) {
    // The settings file may have grown between the two calls. If three custom papers were
    // announced and five are stored now, the last two are dropped so that the caller's buffer is
    // not overrun. With no earlier query the value is -1 and the list stays whole.
    papers.resize(static_cast<size_t>(t_announced_papers - PAPER_TABLE_ROWS));
  }
  return papers;
}

// Answers one capability from the merged record. A null `output` asks for the count alone, and the
// list answers return their count in both cases. Codes, sizes and names must keep the same order,
// table rows first and custom papers after, because callers pair them by index.
DWORD Capabilities(WORD cap, void* output, const DriverDevmode& rec) {
  const int orientation = rec.dm.dmOrientation;
  switch (cap) {
    case DC_FIELDS:
      return rec.dm.dmFields;
    case DC_PAPERS: {
      auto papers = PapersFor(false, output != nullptr);
      if (output) {
        auto* w = static_cast<WORD*>(output);
        for (const PaperRow& row : PaperTable) *w++ = static_cast<WORD>(row.code);
        for (const auto& p : papers) *w++ = static_cast<WORD>(p.PaperCode);
      }
      return static_cast<DWORD>(PAPER_TABLE_ROWS + papers.size());
    }
    case DC_PAPERSIZE: {
      auto papers = PapersFor(false, output != nullptr);
      if (output) {
        auto* pt = static_cast<POINT*>(output);
        for (const PaperRow& row : PaperTable) {
          // Any other orientation gives the table rows a size of 0 by 0.
          bool known = orientation == DMORIENT_PORTRAIT || orientation == DMORIENT_LANDSCAPE;
          pt->x = known ? PixelsToTenthsMm(row.width) : 0;
          pt->y = known ? PixelsToTenthsMm(row.length) : 0;
          ++pt;
        }
        for (const auto& p : papers) {
          // Width and length change places for everything but portrait: a custom paper of 1000 by
          // 2000 tenths is answered as 2000 by 1000 in landscape.
          LONG w = PixelsToTenthsMm(p.Width), l = PixelsToTenthsMm(p.Length);
          pt->x = orientation == DMORIENT_PORTRAIT ? w : l;
          pt->y = orientation == DMORIENT_PORTRAIT ? l : w;
          ++pt;
        }
      }
      return static_cast<DWORD>(PAPER_TABLE_ROWS + papers.size());
    }
    case DC_MINEXTENT:
      // The low word is the width and the high word the length, in tenths of a millimetre: 762 by
      // 1270 is 3 by 5 inches. The maximum below, 2159 by 3556, is 8.5 by 14 inches.
      return orientation == DMORIENT_PORTRAIT ? MAKELONG(762, 1270) : MAKELONG(1270, 762);
    case DC_MAXEXTENT:
      return orientation == DMORIENT_PORTRAIT ? MAKELONG(2159, 3556) : MAKELONG(3556, 2159);
    case DC_BINS:
      if (output) {
        auto* w = static_cast<WORD*>(output);
        // The order must match the two strings loaded for DC_BINNAMES, since callers pair bin
        // codes and names by index.
        w[0] = DMBIN_AUTO;
        w[1] = DMBIN_MANUAL;
      }
      return 2;
    case DC_DUPLEX:
      return 1;
    case DC_SIZE:
      return sizeof(DEVMODEW);
    case DC_EXTRA:
      return PRIVATE_DEVMODE_SIZE;
    case DC_VERSION:
      return DRIVER_SPEC_VERSION;
    case DC_DRIVER:
      return DRIVER_DEVMODE_VERSION;
    case DC_BINNAMES: {
      if (output) {
        CallLanguage lang;
        // Without the language library there are no names to give, so the whole query fails
        // instead of returning a count over an unfilled buffer.
        if (!lang.get()) return kCapError;
        auto* names = static_cast<WCHAR*>(output);
        std::memset(names, 0, 2 * kBinNameChars * sizeof(WCHAR));
        LoadResourceString(lang.get(), 4017, names, kBinNameChars);
        LoadResourceString(lang.get(), 4018, names + kBinNameChars, kBinNameChars);
      }
      return 2;
    }
    case DC_ENUMRESOLUTIONS:
      if (output) {
        // Two x and y pairs, 600 x 600 and 1200 x 600 dpi. The result counts pairs, not numbers.
        const LONG pairs[4] = {600, 600, 1200, 600};
        std::memcpy(output, pairs, sizeof(pairs));
      }
      return 2;
    case DC_FILEDEPENDENCIES:
      if (output) *static_cast<WCHAR*>(output) = 0;
      return 0;
    case DC_TRUETYPE:
      return 0;
    case DC_PAPERNAMES: {
      auto papers = PapersFor(true, output != nullptr);
      if (output) {
        CallLanguage lang;
        if (!lang.get()) return kCapError;
        auto* names = static_cast<WCHAR*>(output);
        PutTableNames(names, lang.get());
        // Custom names start in the slot right after the last table row, so the first one lies at
        // PAPER_TABLE_ROWS * 64 characters.
        for (size_t i = 0; i < papers.size(); ++i)
          PutName(names + (PAPER_TABLE_ROWS + i) * kPaperNameChars, kPaperNameChars,
                  CustomPaperLabel(papers[i], static_cast<int>(i)));
      }
      return static_cast<DWORD>(PAPER_TABLE_ROWS + papers.size());
    }
    case DC_ORIENTATION:
      return 90;
    case DC_COPIES:
      return 999;
    case DC_BINADJUST:
      return 0;
    case DC_COLLATE:
      return 1;
    case DC_MEDIAREADY:
      if (output) {
        CallLanguage lang;
        if (!lang.get()) return kCapError;
        // Lists the table papers without the custom ones, so the count is fixed and the announced
        // paper count is neither read nor changed.
        PutTableNames(static_cast<WCHAR*>(output), lang.get());
      }
      return PAPER_TABLE_ROWS;
    case DC_STAPLE:
    case DC_PRINTRATEPPM:
      return 0;
    case DC_COLORDEVICE:
      // The answer depends on the process that loaded the driver: the same query gives 1 in this
      // one host and 0 elsewhere.
      return IsHostProcess(u"MSPUB.EXE") ? 1 : 0;
    default:
      return kCapError;
  }
}

// Lets an export set the last error and return FALSE in one statement.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A self-contained spooler record of `level`, read by size then data; null when it cannot be read.
template <typename Get>
Heap<BYTE> ReadRecord(Get get) {
  // `get` wraps a spooler call taking buffer, size and needed size. The strings and structures of
  // the record lie inside the returned block, so pointers taken from it are good only while the
  // block lives.
  DWORD needed = 0;
  // The first call is expected to fail and report a size. Success without a buffer, or a size of
  // zero, means there is no record to read.
  if (get(nullptr, 0, &needed) || needed == 0) return nullptr;
  Heap<BYTE> buf(static_cast<BYTE*>(std::calloc(1, needed)));
  // The second call can still fail, for example when the record grew in between; the result is
  // then null and there is no retry.
  if (!buf || !get(buf.get(), needed, &needed)) return nullptr;
  return buf;
}

// Writes the context's record as the user's printer data value and as the printer's default.
void StorePrinterSettings(HANDLE printer) {
  UiContext* c = CreateUiContext(printer, nullptr);
  if (!c) return;
  WritePrinterDataValue(printer, &c->settings, sizeof(DriverDevmode), kPrivateDevmodeData);
  Heap<BYTE> info = ReadRecord([&](BYTE* b, DWORD cb, DWORD* n) { return GetPrinterW(printer, 8, b, cb, n); });
  if (info) {
    // The record is only borrowed here: pDevMode points into the context until SetPrinterW
    // returns.
    reinterpret_cast<PRINTER_INFO_8W*>(info.get())->pDevMode = &c->settings.dm;
    SetPrinterW(printer, 8, info.get(), 0);
  }
  // Must come after SetPrinterW, which reads the settings through the pointer set above.
  ReleaseUiContext(c);
}

// Starts the duplex prompt when the job's own settings call for it. A job that cannot be read is
// passed over, and the document event still reports success.
void StartPromptForJob(HANDLE printer, DWORD job_id) {
  Heap<BYTE> buf = ReadRecord([&](BYTE* b, DWORD cb, DWORD* n) { return GetJobW(printer, job_id, 2, b, cb, n); });
  if (!buf) return;
  const auto* job = reinterpret_cast<const JOB_INFO_2W*>(buf.get());
  const DEVMODEW* dm = job->pDevMode;
  // The private part is read below, so the job's DEVMODE must be at least as long as the driver's
  // full record. Shorter ones, such as a bare public DEVMODE, are ignored.
  if (!dm || static_cast<DWORD>(dm->dmSize) + dm->dmDriverExtra < sizeof(DriverDevmode)) return;
  const auto* record = reinterpret_cast<const DriverDevmode*>(dm);
  // A booklet needs the prompt even when dmDuplex says simplex.
  if (dm->dmDuplex != DMDUP_SIMPLEX || record->priv.BookletFlag == 1)
    StartDuplexPrompt(job->pDriverName ? job->pDriverName : u"");
}

// The locale's default paper in tenths of a millimetre.
void DefaultPaperTenths(LONG* width, LONG* length) {
  // Both sizes are pixels at 600 dpi: 4960 x 7015 is A4, and 5100 x 6600 is 8.5 x 11 inches,
  // Letter.
  bool a4 = LocaleUsesA4();
  *width = PixelsToTenthsMm(a4 ? 4960 : 5100);
  *length = PixelsToTenthsMm(a4 ? 7015 : 6600);
}

// Finds the paper size in three steps: the custom code range first, then the fixed table, and the
// locale's default for a code found in neither. The orientation is not applied.
void ImageablePaperTenths(const DEVMODEW* dm, LONG* width, LONG* length) {
  const DWORD code = dm->dmPaperSize;
  if (code >= CUSTOM_PAPER_FIRST_CODE && code <= 319) {
    // The size lookup is given the private part that follows dmSize bytes of public data. If the
    // extra size differs, that data is not in this driver's layout, and the default paper is used
    // instead.
    if (dm->dmDriverExtra != PRIVATE_DEVMODE_SIZE) return DefaultPaperTenths(width, length);
    WORD size[6] = {};
    GetPaperSize(reinterpret_cast<const BYTE*>(dm) + dm->dmSize, code, 0, size, FALSE);
    *width = PixelsToTenthsMm(size[0]);
    *length = PixelsToTenthsMm(size[1]);
    return;
  }
  for (const PaperRow& row : PaperTable) {
    if (static_cast<DWORD>(row.code) != code) continue;
    *width = PixelsToTenthsMm(row.width);
    *length = PixelsToTenthsMm(row.length);
    return;
  }
  DefaultPaperTenths(width, length);
}

// A null property name matches nothing, and case matters.
bool NameIs(const WCHAR* name, const WCHAR* want) { return name && lstrcmpW(name, want) == 0; }

}  // namespace

// Expands a format that knows two marks: "%!" takes an int argument and inserts the string with
// that id, and "%%" gives one percent sign. Everything else is copied as it stands, so "%d" stays
// text and uses no argument. Returns the characters written, without the terminator.
int FormatResourceMessage(HMODULE library, WCHAR* out, DWORD size, DWORD* needed, const WCHAR* format, ...) {
  std::u16string text;
  va_list ap;
  va_start(ap, format);
  for (const WCHAR* p = format ? format : u""; *p; ++p) {
    if (p[0] == u'%' && p[1] == u'!') {
      int id = va_arg(ap, int);
      // A resource string longer than 255 characters is cut here. Without a library, or when the
      // string cannot be loaded, nothing is inserted.
      WCHAR s[256] = {};
      if (library) LoadStringW(library, static_cast<UINT>(id), s, 256);
      text += s;
      ++p;
    } else if (p[0] == u'%' && p[1] == u'%') {
      text += u'%';
      ++p;
    } else {
      text += *p;
    }
  }
  va_end(ap);
  // Set before the buffer is looked at, so a call without one still learns the size. For a text of
  // 10 characters `needed` is 11; a buffer of 5 takes 4 characters and the zero, and the result is
  // 4.
  if (needed) *needed = static_cast<DWORD>(text.size() + 1);
  if (!out || size == 0) return 0;
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(out, text.data(), n * sizeof(WCHAR));
  out[n] = 0;
  return static_cast<int>(n);
}

// Brings the stored value to the current 8-byte form: a version word, a size word and four bytes
// of data. A missing value is created with zero data.
BOOL UpgradePrinterData(HANDLE printer) {
  DWORD size = 0;
  Heap<BYTE> old(ReadPrinterDataValue(printer, &size, kPrinterData));
  BYTE rec[8] = {};
  WORD version = 0;
  if (old && size >= 2) std::memcpy(&version, old.get(), 2);
  // A value of the current version or a newer one keeps its first 8 bytes, header included. A
  // shorter one is filled up with zeros.
  if (old && version >= DRIVER_DEVMODE_VERSION) {
    std::memcpy(rec, old.get(), std::min<DWORD>(size, 8));
  } else {
    if (old) {
      // The old record's own size field, but never more than the value really holds.
      WORD field = 0;
      if (size >= 4) std::memcpy(&field, old.get() + 2, 2);
      // Three limits apply: the size field, the 8 bytes of `rec`, and the real length. A 20-byte
      // value whose field says 6 gives 6 bytes; the header then replaces the first four, bytes 4
      // and 5 survive, and the last two stay zero.
      std::memcpy(rec, old.get(), std::min<DWORD>(std::min<DWORD>(field, 8), size));
    }
    const WORD head[2] = {DRIVER_DEVMODE_VERSION, 8};
    // Written after the copy so that the old version and size do not survive.
    std::memcpy(rec, head, sizeof(head));
  }
  WritePrinterDataValue(printer, rec, sizeof(rec), kPrinterData);
  return TRUE;
}

void StartDuplexPrompt(const WCHAR* driver_name) {
  WCHAR path[MAX_PATH] = {};
  DWORD needed = 0;
  // The size is given in bytes, not characters, as this call expects.
  if (!GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(path), sizeof(path), &needed))
    return;
  path[MAX_PATH - 1] = 0;
  // Version 3 drivers are kept in the subdirectory "3" of the driver directory, and the prompt
  // program is started from there.
  AppendBounded(path, MAX_PATH, u"\\3\\");
  AppendBounded(path, MAX_PATH, u"T7415Ovidra.exe");
  ShellExecuteW(nullptr, nullptr, path, driver_name, nullptr, SW_SHOWNORMAL);
}

// ---- exports ----

BOOL WINAPI DevQueryPrintEx(PDEVQUERYPRINT_INFO info) {
  if (!info || info->Level == 0) return FALSE;
  // With no DEVMODE there is nothing to object to, so the job may print. The same answer is given
  // below when memory runs out.
  if (!info->pDevMode) return TRUE;
  Heap<DriverDevmode> rec(static_cast<DriverDevmode*>(std::malloc(sizeof(DriverDevmode))));
  if (!rec) return TRUE;
  // dmDeviceName may fill all 32 characters without a terminator; the 33rd character here stays
  // zero and ends it.
  WCHAR name[33] = {};
  std::memcpy(name, info->pDevMode->dmDeviceName, sizeof(info->pDevMode->dmDeviceName));
  // The job can print when defaults can be built for its device name and its DEVMODE merges into
  // them.
  if (SetDefaultDevmode(rec.get(), name) && MergeDevmode(rec.get(), info->pDevMode)) return TRUE;
  DWORD needed = 0;
  // Without an error buffer the size passed is 0. The text is then only measured, and cchNeeded
  // tells the caller how much to provide.
  FormatResourceMessage(ProcessLanguageLibrary(), info->pszErrorStr, info->pszErrorStr ? info->cchErrorStr : 0,
                        &needed, u"%!", 207);
  info->cchNeeded = needed;
  return FALSE;
}

// `size` works both ways: it gives the bytes available at `out`, and receives the bytes written on
// success or the bytes required when the buffer is too small.
BOOL WINAPI DrvConvertDevMode(LPWSTR printer_name, PDEVMODEW in, PDEVMODEW out, LONG* size, DWORD mode) {
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  // A negative size counts as 0, so the unsigned comparisons below cannot take it for a huge
  // buffer.
  const DWORD have = *size > 0 ? static_cast<DWORD>(*size) : 0;
  switch (mode) {
    case CDM_CONVERT: {
      // The header length must be checked first, because the next line reads dmSize and
      // dmDriverExtra from `out`.
      if (!out || !in || have < kDevmodeHeader) return Fail(ERROR_INVALID_PARAMETER);
      // Here the caller describes the wanted form in the header of `out`, and the buffer must hold
      // all that the header claims.
      if (have < static_cast<DWORD>(out->dmSize) + out->dmDriverExtra) return Fail(ERROR_INVALID_PARAMETER);
      if (ConvertDevmode(out, have, in) <= 0) return Fail(ERROR_INVALID_PARAMETER);
      *size = out->dmSize + out->dmDriverExtra;
      return TRUE;
    }
    case CDM_CONVERT351: {
      if (!out || have < kConvert351Size) {
        *size = kConvert351Size;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
      }
      if (!in) return Fail(ERROR_INVALID_PARAMETER);
      // This mode has a fixed target, so the header is filled in before the conversion, which
      // receives no version of its own. 192 public and 112 private bytes make the 304 required
      // above.
      out->dmSpecVersion = 0x0320;
      out->dmSize = 192;
      out->dmDriverVersion = 0x0350;
      out->dmDriverExtra = 112;
      if (ConvertDevmode(out, kConvert351Size, in) <= 0) return Fail(ERROR_INVALID_PARAMETER);
      *size = kConvert351Size;
      return TRUE;
    }
    case CDM_DRIVER_DEFAULT: {
      if (!out || have < sizeof(DriverDevmode)) {
        *size = sizeof(DriverDevmode);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
      }
      HANDLE printer = nullptr;
      if (!OpenPrinterW(printer_name, &printer, nullptr)) return Fail(ERROR_INVALID_PARAMETER);
      Heap<BYTE> info = ReadRecord(
          [&](BYTE* b, DWORD cb, DWORD* n) { return GetPrinterDriverW(printer, nullptr, 2, b, cb, n); });
      // The handle can be closed at once, since the driver record is already copied into `info`.
      // pName points into that block, which lives until the return.
      ClosePrinter(printer);
      if (!info) return Fail(ERROR_INVALID_PARAMETER);
      SetDefaultDevmode(reinterpret_cast<DriverDevmode*>(out), reinterpret_cast<DRIVER_INFO_2W*>(info.get())->pName);
      *size = sizeof(DriverDevmode);
      return TRUE;
    }
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
}

DWORD WINAPI DrvDeviceCapabilities(HANDLE /*printer*/, LPWSTR device_name, WORD capability, void* output,
                                   PDEVMODEW devmode) {
  Heap<DriverDevmode> rec(static_cast<DriverDevmode*>(std::malloc(sizeof(DriverDevmode))));
  if (!rec) return kCapError;
  // Defaults come first and the caller's DEVMODE is laid over them, so a call without one is
  // answered from the defaults.
  SetDefaultDevmode(rec.get(), device_name);
  if (devmode) MergeDevmode(rec.get(), devmode);
  return Capabilities(capability, output, *rec);
}

BOOL WINAPI DrvUpgradePrinter(DWORD level, LPBYTE upgrade_info) {
  if (level != 1 || !upgrade_info) return Fail(ERROR_INVALID_PARAMETER);
  auto* info = reinterpret_cast<DRIVER_UPGRADE_INFO_1*>(upgrade_info);
  // Full access is asked for because the upgrade writes printer data.
  PRINTER_DEFAULTSW all = {nullptr, nullptr, PRINTER_ALL_ACCESS};
  HANDLE printer = nullptr;
  if (!OpenPrinterW(info->pPrinterName, &printer, &all)) return Fail(ERROR_INVALID_PARAMETER);
  BOOL result = UpgradePrinterData(printer);
  ClosePrinter(printer);
  return result;
}

BOOL WINAPI DrvDriverEvent(DWORD /*event*/, DWORD /*level*/, LPBYTE /*driver_info*/, LPARAM /*lParam*/) {
  return FALSE;
}

BOOL WINAPI DrvPrinterEvent(LPWSTR printer_name, INT event, DWORD /*flags*/, LPARAM /*lParam*/) {
  // Only these two events store settings; the others are acknowledged without opening the printer.
  if (event != PRINTER_EVENT_INITIALIZE && event != PRINTER_EVENT_CACHE_REFRESH) return TRUE;
  const bool refresh = event == PRINTER_EVENT_CACHE_REFRESH;

  using RevertFn = HANDLE(WINAPI*)();
  using ImpersonateFn = BOOL(WINAPI*)(HANDLE);
  HMODULE spoolss = nullptr;
  ImpersonateFn impersonate = nullptr;
  HANDLE token = nullptr;
  if (refresh) {
    spoolss = LoadLibraryW(u"spoolss.dll");
    if (!spoolss) return FALSE;
    auto revert = reinterpret_cast<RevertFn>(GetProcAddress(spoolss, "RevertToPrinterSelf"));
    impersonate = reinterpret_cast<ImpersonateFn>(GetProcAddress(spoolss, "ImpersonatePrinterClient"));
    // Both functions are checked before the first is called, so the thread does not leave the
    // client's identity without a way back.
    if (!revert || !impersonate) {
      FreeLibrary(spoolss);
      return FALSE;
    }
    // From here on the calls run under the spooler's own identity; the token is what restores the
    // client's.
    token = revert();
  }

  PRINTER_DEFAULTSW all = {nullptr, nullptr, PRINTER_ALL_ACCESS};
  HANDLE printer = nullptr;
  BOOL result = FALSE;
  // A refresh opens the printer with default access, an initialisation with full access. TRUE
  // below means that the printer could be opened.
  if (OpenPrinterW(printer_name, &printer, refresh ? nullptr : &all)) {
    StorePrinterSettings(printer);
    ClosePrinter(printer);
    result = TRUE;
  }

  // Back to the client on every path, the failed open included.
  if (refresh) {
    // The function pointer leads into spoolss.dll, so the library is freed only after this call.
    if (token) impersonate(token);
    FreeLibrary(spoolss);
  }
  return result;
}

INT WINAPI DrvDocumentEvent(HANDLE printer, HDC /*dc*/, INT event, ULONG /*in_size*/, PVOID in, ULONG /*out_size*/,
                            PVOID /*out*/) {
  switch (event) {
    case DOCUMENTEVENT_STARTDOCPOST: {
      if (in) {
        DWORD job_id = 0;
        // For this event the input begins with the job id, which is copied out bytewise and so
        // needs no alignment.
        std::memcpy(&job_id, in, sizeof(job_id));
        StartPromptForJob(printer, job_id);
      }
      return DOCUMENTEVENT_SUCCESS;
    }
    case DOCUMENTEVENT_CREATEDCPRE:
    case DOCUMENTEVENT_STARTDOC:
    case DOCUMENTEVENT_STARTPAGE:
    case DOCUMENTEVENT_DELETEDC:
    case DOCUMENTEVENT_ENDDOCPOST:
      return DOCUMENTEVENT_SUCCESS;
    default:
      return DOCUMENTEVENT_UNSUPPORTED;
  }
}

// Fills the properties it knows in place and leaves the others alone. S_OK means that at least one
// was set. A known property of the wrong type ends the loop, so later ones stay untouched, but an
// earlier success still counts.
HRESULT WINAPI MxdcGetPDEVAdjustment(HANDLE /*printer*/, DWORD /*devmode_size*/, PDEVMODEW devmode,
                                     PVOID /*unused1*/, PVOID /*unused2*/, PVOID /*unused3*/,
                                     PrintPropertiesCollection* properties) {
  if (!properties || !properties->propertiesCollection || properties->numberOfProperties == 0) return E_NOTIMPL;
  HRESULT hr = E_NOTIMPL;
  for (ULONG i = 0; i < properties->numberOfProperties; ++i) {
    PrintNamedProperty& p = properties->propertiesCollection[i];
    PrintPropertyValue& v = p.propertyValue;
    if (NameIs(p.propertyName, u"MxdcImageableArea")) {
      // The blob must be exactly 16 bytes, the size of the four LONGs copied into it.
      if (v.ePropertyType != kPropertyTypeBuffer || v.value.propertyBlob.cbBuf != 16 ||
          !v.value.propertyBlob.pBuf || !devmode)
        break;
      LONG width = 0, length = 0;
      ImageablePaperTenths(devmode, &width, &length);
      // Left, top, right and bottom in thousandths of a millimetre, with a 4 mm margin on each
      // side. One tenth is 100 units, so a paper of 2159 by 2794 tenths gives 4000, 4000, 211900
      // and 275400.
      const LONG area[4] = {4000, 4000, width * 100 - 4000, length * 100 - 4000};
      std::memcpy(v.value.propertyBlob.pBuf, area, sizeof(area));
      hr = S_OK;
    } else if (NameIs(p.propertyName, u"MxdcImageCompressionType")) {
      if (v.ePropertyType != kPropertyTypeInt32) break;
      v.value.propertyInt32 = 0;
      hr = S_OK;
    } else if (NameIs(p.propertyName, u"MxdcDotsPerInch")) {
      if (v.ePropertyType != kPropertyTypeInt32) break;
      // Zero or a negative quality is not a dpi number (the DMRES constants are negative), so 600
      // is supplied. A positive one leaves the property as it was and does not count as a change.
      if (devmode && devmode->dmPrintQuality <= 0) {
        v.value.propertyInt32 = 600;
        hr = S_OK;
      }
    }
  }
  return hr;
}
