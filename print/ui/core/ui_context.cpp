#include "ui_context.h"

#include "devmode_merge.h"
#include "language.h"
#include "printer_data.h"
#include "resource_string.h"
#include "ui_helpers.h"

#include <win/kernel.h>
#include <win/resource.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

HMODULE g_module = nullptr;
HANDLE g_activation_context = INVALID_HANDLE_VALUE;
bool g_activation_tried = false;
HMODULE g_process_language = nullptr;
UiContext* g_saved = nullptr;
// The process-wide state is written by whichever sheet comes first, on any thread.
std::recursive_mutex g_state_lock;

// The layer has no side-by-side activation contexts; this record stands for one: the library file
// it came from and the manifest that file carries.
struct ActivationContext {
  std::u16string source;
  std::string manifest;
};

// Any address inside this library.
void LibraryAnchor() {}

void PointIntoSettings(UiContext* c) {
  c->priv = &c->settings.priv;
  c->pub = &c->settings.dm;
}

void ClearCustomPapers(UiContext* c) {
  std::memset(c->settings.priv.CustomPaperSize, 0, sizeof(c->settings.priv.CustomPaperSize));
}

// The process-wide language library belongs to one root; a test that switches roots starts over.
void ResetProcessLanguage() {
  std::lock_guard<std::recursive_mutex> lock(g_state_lock);
  if (g_process_language) FreeLibrary(g_process_language);
  g_process_language = nullptr;
}

// What the library keeps of the machine for the whole process, dropped when the process switches
// roots.
void ForgetMachineState() {
  ResetProcessLanguage();
  ResetDefaultWatermark();
}

bool IsNetworkPrinter(HANDLE printer) {
  DWORD needed = 0;
  if (GetPrinterW(printer, 4, nullptr, 0, &needed) || needed < sizeof(PRINTER_INFO_4W)) return false;
  std::vector<BYTE> buf(needed);
  if (!GetPrinterW(printer, 4, buf.data(), needed, &needed)) return false;
  return (reinterpret_cast<PRINTER_INFO_4W*>(buf.data())->Attributes & PRINTER_ATTRIBUTE_NETWORK) != 0;
}

HMODULE LoadBitmapLibrary() {
  WCHAR path[MAX_PATH + 32] = {};
  GetLibraryFolder(path);
  lstrcatW(path, u"T7415ResBmp.dll");
  return LoadLibraryW(path);
}

}  // namespace

HMODULE ThisLibrary() {
  if (g_module) return g_module;
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&LibraryAnchor), &self);
  return self;
}

void SetThisLibrary(HMODULE module) { g_module = module; }

HANDLE CreateActivationContext() {
  HMODULE self = ThisLibrary();
  if (!self) return INVALID_HANDLE_VALUE;
  // The file name, in a buffer doubled while the name fills it.
  std::vector<WCHAR> name;
  DWORD cap = MAX_PATH;
  for (int round = 0; round <= 10; ++round, cap *= 2) {
    name.assign(cap, 0);
    DWORD n = GetModuleFileNameW(self, name.data(), cap);
    if (n == 0) return INVALID_HANDLE_VALUE;
    if (n < cap) break;
    if (round == 10) return INVALID_HANDLE_VALUE;
  }
  HRSRC res = FindResourceW(self, MAKEINTRESOURCEW(2), RT_MANIFEST);
  if (!res) return INVALID_HANDLE_VALUE;
  HGLOBAL data = LoadResource(self, res);
  const void* bytes = data ? LockResource(data) : nullptr;
  DWORD size = SizeofResource(self, res);
  if (!bytes || size == 0) return INVALID_HANDLE_VALUE;
  auto* ctx = new (std::nothrow) ActivationContext;
  if (!ctx) return INVALID_HANDLE_VALUE;
  ctx->source = name.data();
  ctx->manifest.assign(static_cast<const char*>(bytes), size);
  return static_cast<HANDLE>(ctx);
}

void ReleaseActivationContext(HANDLE context) {
  if (!context || context == INVALID_HANDLE_VALUE) return;
  delete static_cast<ActivationContext*>(context);
}

HANDLE ProcessActivationContext() {
  std::lock_guard<std::recursive_mutex> lock(g_state_lock);
  if (g_activation_context == INVALID_HANDLE_VALUE && !g_activation_tried) {
    g_activation_tried = true;
    g_activation_context = CreateActivationContext();
  }
  return g_activation_context;
}

HMODULE ProcessLanguageLibrary() {
  std::lock_guard<std::recursive_mutex> lock(g_state_lock);
  return g_process_language;
}

void WatchRootReset() { SetRootResetHandler(&ForgetMachineState, TRUE); }

DWORD LoadProcessLanguageLibrary() {
  WatchRootReset();
  std::lock_guard<std::recursive_mutex> lock(g_state_lock);
  if (g_process_language) return 0;
  return LoadLanguageLibrary(&g_process_language);
}

void ReleaseProcessState() {
  SetRootResetHandler(&ForgetMachineState, FALSE);
  ReleaseActivationContext(g_activation_context);
  g_activation_context = INVALID_HANDLE_VALUE;
  g_activation_tried = false;
  ResetProcessLanguage();
}

const UiContext* SavedUiContext() { return g_saved; }

void FreeSavedUiContext() {
  std::free(g_saved);
  g_saved = nullptr;
}

namespace {

// The saved context goes when this library is unloaded or the process ends. A static object's
// destructor belongs to the module; a handler given to atexit may be run at the process's end, after
// the library that registered it is gone.
struct SavedUiContextOwner {
  ~SavedUiContextOwner() { FreeSavedUiContext(); }
} g_saved_owner;

}  // namespace

void FinishUiContext(UiContext* c) {
  BuildPrivateFieldTable(&c->fields);
  c->last_page = 0;
  c->reserved = 0;
  PointIntoSettings(c);
  SetDefaultDevmode(&c->settings, c->driver_name);
  std::lock_guard<std::recursive_mutex> lock(g_state_lock);
  if (!g_saved) g_saved = static_cast<UiContext*>(std::calloc(1, sizeof(UiContext)));
  if (g_saved) {
    std::memcpy(g_saved, c, sizeof(UiContext));
    PointIntoSettings(g_saved);
  }
  ClearCustomPapers(c);
}

void ReleaseUiContext(UiContext* c) {
  if (!c) return;
  if (c->bitmaps && c->bitmaps != c->language) FreeLibrary(c->bitmaps);
  if (c->language) FreeLibrary(c->language);
  std::free(c);
}

UiContext* CreateUiContext(HANDLE printer, const DEVMODEW* input) {
  auto* c = static_cast<UiContext*>(std::calloc(1, sizeof(UiContext)));
  if (!c) return nullptr;
  PointIntoSettings(c);
  c->printer = printer;

  auto* info = reinterpret_cast<PRINTER_INFO_2W*>(Registry_GetHL(printer, 2));
  if (!info) {
    ReleaseUiContext(c);
    return nullptr;
  }
  struct InfoFree {
    PRINTER_INFO_2W* p;
    ~InfoFree() { std::free(p); }
  } info_free{info};

  const WCHAR* driver = info->pDriverName ? info->pDriverName : u"";
  if (lstrlenW(driver) + 1 > UI_DRIVER_NAME_CHARS) {
    ReleaseUiContext(c);
    return nullptr;
  }
  lstrcpynW(c->driver_name, driver, UI_DRIVER_NAME_CHARS);
  SetCurrentDriverName(c->driver_name);

  FinishUiContext(c);

  if (LoadLanguageLibrary(&c->language) != 0) {
    ReleaseUiContext(c);
    return nullptr;
  }
  c->bitmaps = LanguageIsRightToLeft() ? c->language : LoadBitmapLibrary();
  if (!c->bitmaps) {
    ReleaseUiContext(c);
    return nullptr;
  }
  c->network_printer = IsNetworkPrinter(printer) ? 1 : 0;

  // The print filter pipeline hands over the job's DEVMODE itself; the printer's default would
  // override what the application chose.
  if (info->pDevMode && !IsHostProcess(u"printfilterpipelinesvc.exe")) MergeDevmode(&c->settings, info->pDevMode);
  if (input) MergeDevmode(&c->settings, input);

  if (c->settings.priv.FavoriteName[0] == 0)
    LoadResourceString(c->language, 202, c->settings.priv.FavoriteName, 256);
  ClearCustomPapers(c);
  return c;
}

LONG GetDevmodeNoUi(DOCUMENTPROPERTYHEADER* h) {
  if (!h) return 0;
  if (h->fMode == 0 || !h->pdmOut) {
    h->cbOut = sizeof(DriverDevmode);
    return sizeof(DriverDevmode);
  }
  UiContext* c = CreateUiContext(h->hPrinter, h->pdmIn);
  if (!c) return -1;
  LONG result = 1;
  if (h->fMode & (DM_UPDATE | DM_COPY)) {
    // The caller's buffer holds cbOut bytes; a copy that does not fit is a failure, not a success.
    if (!CopyDevmodeOut(&c->settings.dm, h->pdmIn, h->pdmOut, h->cbOut)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      result = -1;
    }
  }
  ReleaseUiContext(c);
  return result;
}
