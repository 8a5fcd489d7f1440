// A small driver UI library for the host's tests: it answers DocumentPropertiesW without a sheet
// with a DEVMODE of its own (the public part, then 8 private bytes "HUI!" and a count of merges),
// merging the public fields an application marked in dmFields and allowing at most 9 copies.
#include <win/devmode.h>
#include <win/kernel.h>
#include <win/winddiui.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Answers document-property and document-event calls with fixed, predictable results that a test
// can read back. A property call fills a UiDevmode with defaults, overlays the caller's marked
// fields and copies it out, so an output fed back as input carries its merge count on. An event
// call turns its arguments into one line of debug output and then succeeds or fails. The two
// TestUi functions set globals that later event calls read, so a test must call them before the
// event it wants to change.
constexpr WORD kExtra = 8;

struct UiDevmode {
  DEVMODEW pub;
  char tag[4];
  DWORD merges;
};
// Padding would break both the raw copy and the lookup of the tag at dmSize: 4 tag bytes and a
// 4-byte count must make exactly the 8 of kExtra.
static_assert(sizeof(UiDevmode) == sizeof(DEVMODEW) + kExtra);

void defaults(UiDevmode& d) {
  // Clearing first leaves merges and dmCollate at 0, and keeps stray stack bytes out of a
  // structure that is copied out whole.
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
  // A size query: the answer includes the private tail, and nothing is written.
  if (dph->fMode == 0 || !dph->pdmOut) return LONG(sizeof(UiDevmode));
  if (dph->cbOut < sizeof(UiDevmode)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return -1;
  }
  UiDevmode d;
  defaults(d);
  if ((dph->fMode & DM_IN_BUFFER) && dph->pdmIn) {
    const DEVMODEW& in = *dph->pdmIn;
    // The old count is taken over only if the sizes reach a whole UiDevmode and the tag stands at
    // dmSize. Otherwise the public fields are still merged and the count starts from 0.
    if (in.dmSize + in.dmDriverExtra >= sizeof(UiDevmode) &&
        std::memcmp(reinterpret_cast<const BYTE*>(&in) + in.dmSize, "HUI!", 4) == 0)
      std::memcpy(&d.merges, reinterpret_cast<const BYTE*>(&in) + in.dmSize + 4, 4);
    // Clamping happens as int before narrowing: 0 becomes 1 and 25 becomes 9.
    if (in.dmFields & DM_COPIES) d.pub.dmCopies = short(std::clamp<int>(in.dmCopies, 1, 9));
    if (in.dmFields & DM_PAPERSIZE) d.pub.dmPaperSize = in.dmPaperSize;
    if (in.dmFields & DM_ORIENTATION) d.pub.dmOrientation = in.dmOrientation;
    if (in.dmFields & DM_PRINTQUALITY) d.pub.dmPrintQuality = in.dmPrintQuality;
    if (in.dmFields & DM_COLLATE) d.pub.dmCollate = in.dmCollate;
    // Counts calls with an input, even one that marks no field: a plain DEVMODE gives 1, and that
    // result passed back gives 2.
    ++d.merges;
  }
  std::memcpy(dph->pdmOut, &d, sizeof d);
  return 1;  // IDOK
}

// Document events: each one is written to the debug output with the arguments that tell it apart
// ("testui: STARTDOCPOST job 7"); a test may make one event fail, or hand back a DEVMODE of its own
// at CREATEDCPRE and RESETDCPRE.
namespace {

int g_fail_event = 0;
DWORD g_fail_error = 0;
bool g_replace = false;
// Static because its address is handed out and may be read after the event call has returned.
UiDevmode g_given;

std::string ascii(const WCHAR* s) {
  std::string r;
  for (; s && *s; ++s) r += *s < 0x80 ? char(*s) : '?';
  return r;
}

// The table is indexed by event number, so its order must follow the DOCUMENTEVENT_ values. Zero,
// negative and larger numbers give "?".
const char* event_name(INT e) {
  static const char* const names[] = {"?",          "CREATEDCPRE", "CREATEDCPOST", "RESETDCPRE", "RESETDCPOST",
                                      "STARTDOCPRE", "STARTPAGE",   "ENDPAGE",      "ENDDOCPRE",  "ABORTDOC",
                                      "DELETEDC",    "ESCAPE",      "ENDDOCPOST",   "STARTDOCPOST"};
  return e > 0 && e < INT(sizeof names / sizeof *names) ? names[e] : "?";
}

}  // namespace

WIN_EXPORT void TestUiFailEvent(INT event, DWORD error) {
  g_fail_event = event;
  g_fail_error = error;
}
WIN_EXPORT void TestUiReplaceDevmode(BOOL on, short copies) {
  g_replace = on != FALSE;
  // Copies are stored as given, without the limit of 9 that the property call applies.
  defaults(g_given);
  g_given.pub.dmCopies = copies;
}

WIN_EXPORT INT WINAPI DrvDocumentEvent(HANDLE printer, HDC dc, INT event, ULONG in_size, PVOID in, ULONG out_size,
                                       PVOID out) {
  std::string line = std::string("testui: ") + event_name(event) + (dc ? " dc" : " nodc") +
                     (printer ? "" : " noprinter") + " in " + std::to_string(in_size) + " out " +
                     std::to_string(out_size);
  switch (event) {
    case DOCUMENTEVENT_CREATEDCPRE: {
      const auto* pre = static_cast<const DOCEVENT_CREATEDCPRE*>(in);
      if (pre && in_size >= sizeof *pre)
        line += " " + ascii(pre->pszDriver) + " '" + ascii(pre->pszDevice) + "' ic " + std::to_string(pre->bIC) +
                " copies " + (pre->pdm ? std::to_string(pre->pdm->dmCopies) : "-");
      // The output slot takes a pointer and not a structure, hence the check against the size of a
      // pointer.
      if (g_replace && out && out_size >= sizeof(DEVMODEW*)) *static_cast<DEVMODEW**>(out) = &g_given.pub;
      break;
    }
    case DOCUMENTEVENT_RESETDCPRE:
      if (g_replace && out && out_size >= sizeof(DEVMODEW*)) *static_cast<DEVMODEW**>(out) = &g_given.pub;
      [[fallthrough]];
    case DOCUMENTEVENT_CREATEDCPOST:
    case DOCUMENTEVENT_RESETDCPOST: {
      const DEVMODEW* dm = in && in_size >= sizeof(DEVMODEW*) ? *static_cast<DEVMODEW* const*>(in) : nullptr;
      line += std::string(" devmode ") + (dm ? std::to_string(dm->dmCopies) : "-");
      break;
    }
    case DOCUMENTEVENT_STARTDOCPRE: {
      const DOCINFOW* di = in && in_size >= sizeof(DOCINFOW*) ? *static_cast<DOCINFOW* const*>(in) : nullptr;
      line += " '" + (di ? ascii(di->lpszDocName) : std::string("-")) + "'";
      break;
    }
    case DOCUMENTEVENT_STARTDOCPOST:
      if (in && in_size >= sizeof(DWORD)) line += " job " + std::to_string(*static_cast<const DWORD*>(in));
      break;
    case DOCUMENTEVENT_ESCAPE: {
      const auto* e = static_cast<const DOCEVENT_ESCAPE*>(in);
      if (e && in_size >= sizeof *e) line += " escape " + std::to_string(e->iEscape) + " " + std::to_string(e->cjInput);
      break;
    }
    default: break;
  }
  line += "\n";
  OutputDebugStringA(line.c_str());
  // The line is already written here, so a failing event is logged too.
  if (event == g_fail_event) {
    SetLastError(g_fail_error);
    return DOCUMENTEVENT_FAILURE;
  }
  return DOCUMENTEVENT_SUCCESS;
}
