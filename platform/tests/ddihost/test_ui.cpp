// A small driver UI library for the host's tests: it answers DocumentPropertiesW without a sheet
// with a DEVMODE of its own (the public part, then 8 private bytes "HUI!" and a count of merges),
// merging the public fields an application marked in dmFields and allowing at most 9 copies.
#include <win/devmode.h>
#include <win/kernel.h>
#include <win/winddiui.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr WORD kExtra = 8;

struct UiDevmode {
  DEVMODEW pub;
  char tag[4];
  DWORD merges;
};
static_assert(sizeof(UiDevmode) == sizeof(DEVMODEW) + kExtra);

void defaults(UiDevmode& d) {
  std::memset(&d, 0, sizeof d);
  d.pub.dmSpecVersion = DM_SPECVERSION;
  d.pub.dmDriverVersion = 0x0100;
  d.pub.dmSize = sizeof(DEVMODEW);
  d.pub.dmDriverExtra = kExtra;
  d.pub.dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_COPIES | DM_PRINTQUALITY | DM_COLLATE;
  d.pub.dmOrientation = DMORIENT_PORTRAIT;
  d.pub.dmPaperSize = DMPAPER_A4;
  d.pub.dmCopies = 1;
  d.pub.dmPrintQuality = 50;
  std::memcpy(d.tag, "HUI!", 4);
}

}  // namespace

WIN_EXPORT LONG WINAPI DrvDocumentPropertySheets(PPROPSHEETUI_INFO info, LPARAM lparam) {
  if (info) return -1;  // no sheets here
  auto* dph = reinterpret_cast<DOCUMENTPROPERTYHEADER*>(lparam);
  if (!dph) return -1;
  if (dph->fMode == 0 || !dph->pdmOut) return LONG(sizeof(UiDevmode));
  if (dph->cbOut < sizeof(UiDevmode)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return -1;
  }
  UiDevmode d;
  defaults(d);
  if ((dph->fMode & DM_IN_BUFFER) && dph->pdmIn) {
    const DEVMODEW& in = *dph->pdmIn;
    if (in.dmSize + in.dmDriverExtra >= sizeof(UiDevmode) &&
        std::memcmp(reinterpret_cast<const BYTE*>(&in) + in.dmSize, "HUI!", 4) == 0)
      std::memcpy(&d.merges, reinterpret_cast<const BYTE*>(&in) + in.dmSize + 4, 4);
    if (in.dmFields & DM_COPIES) d.pub.dmCopies = short(std::clamp<int>(in.dmCopies, 1, 9));
    if (in.dmFields & DM_PAPERSIZE) d.pub.dmPaperSize = in.dmPaperSize;
    if (in.dmFields & DM_ORIENTATION) d.pub.dmOrientation = in.dmOrientation;
    if (in.dmFields & DM_PRINTQUALITY) d.pub.dmPrintQuality = in.dmPrintQuality;
    if (in.dmFields & DM_COLLATE) d.pub.dmCollate = in.dmCollate;
    ++d.merges;
  }
  std::memcpy(dph->pdmOut, &d, sizeof d);
  return 1;  // IDOK
}
