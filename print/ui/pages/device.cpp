// The device page.
#include "device.h"

#include "framework.h"
#include "routines.h"
#include "ui_context.h"

#include <win/commctrl.h>
#include <win/kernel.h>
#include <win/shell.h>
#include <win/user.h>

#include <cstring>
#include <string>

namespace {

size_t Length(const WCHAR* s) { return std::char_traits<char16_t>::length(s); }

// The template's own text stays when the control, the library or the string is missing, since
// LoadStringW gives 0 for a string it cannot find.
void SetLabel(HWND page, int control, HMODULE library, UINT id) {
  WCHAR text[512];
  HWND w = GetDlgItem(page, control);
  if (w && library && LoadStringW(library, id, text, 512) > 0) SetWindowTextW(w, text);
}

// 0 means the control has no topic, and WM_HELP then shows nothing.
DWORD HelpTopic(int control) {
  switch (control) {
    case 1393: case 1447: return 1171;
    case 1444: case 1255: case 1387: return 1170;
    default: return 0;
  }
}

void WebSite(HWND page) {
  WCHAR address[512] = {};
  if (LoadStringW(ThisLibrary(), WEB_SITE_STRING, address, 512) <= 0) return;
  OpenWebSite(page, address);
}

// The initialiser runs with the static initialisation of this unit, so the page's row gets its
// procedure without an explicit call.
const bool kRegistered = [] {
  RegisterDevicePage(DevicePageProc);
  return true;
}();

}  // namespace

void GetDriverVersionFromInf(WCHAR out[DRIVER_VERSION_CHARS], const WCHAR* driver_name) {
  // Emptied first, so that each early return leaves a terminated string.
  out[0] = 0;
  if (!driver_name || !driver_name[0]) return;
  WCHAR windows[MAX_PATH + 2] = {};
  UINT n = GetWindowsDirectoryW(windows, MAX_PATH + 2);
  // For a buffer that is too small the call returns the size it needs, so a large result means the
  // folder was not written.
  if (n == 0 || n > MAX_PATH) return;
  const std::u16string folder = std::u16string(windows) + u"\\inf";
  const std::u16string pattern = folder + u"\\oem*.inf";
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  std::u16string inf;
  do {
    // In a do-while, continue goes to the FindNextFileW condition, so a skipped entry still moves
    // the search on.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    // "%s\%s" of the folder and the name, within a path's room: a longer one is skipped.
    std::u16string path = folder + u"\\" + found.cFileName;
    if (path.size() >= MAX_PATH) continue;
    WCHAR value[256] = {};
    GetPrivateProfileStringW(u"TESSARO", driver_name, u"", value, 256, path.c_str());
    if (value[0]) {
      inf = path;
      break;
    }
  } while (FindNextFileW(search, &found));
  // Closed ahead of the empty test, so that the handle is released with or without a match.
  FindClose(search);
  if (inf.empty()) return;
  WCHAR version[256] = {};
  GetPrivateProfileStringW(u"Version", u"DriverVer", u"", version, 256, inf.c_str());
  const WCHAR* comma = version;
  while (*comma && *comma != u',') ++comma;
  // Without a comma the value holds no version number: nothing is shown.
  if (!*comma) return;
  const WCHAR* shown = comma + 1;
  size_t count = Length(shown);
  // A longer version is cut to 127 characters, which leaves out[127] for the terminator.
  if (count > DRIVER_VERSION_CHARS - 1) count = DRIVER_VERSION_CHARS - 1;
  std::memcpy(out, shown, count * sizeof(WCHAR));
  out[count] = 0;
}

bool OpenWebSite(HWND owner, const WCHAR* address) {
  if (!address) return false;
  // Only a web address: no value may name a program for the shell to start.
  char narrow[512] = {};
  size_t n = 0;
  for (; address[n]; ++n) {
    // At most 511 characters pass. Spaces, control characters and anything past ASCII are refused,
    // so the narrowing cast below loses nothing.
    if (n >= sizeof narrow - 1 || address[n] <= 0x20 || address[n] >= 0x7F) return false;
    narrow[n] = static_cast<char>(address[n]);
  }
  narrow[n] = 0;
  auto starts = [&](const char* prefix) {
    size_t k = std::strlen(prefix);
    if (n <= k) return false;
    for (size_t i = 0; i < k; ++i)
      if (static_cast<char>(narrow[i] | 0x20) != prefix[i]) return false;
    return true;
  };
  if (!starts("http://") && !starts("https://")) return false;
  ShellExecuteA(owner, "open", narrow, nullptr, nullptr, SW_SHOWNORMAL);
  return true;
}

void InitDevicePage(HWND page) {
  UiContext* c = ContextOfWindow(page);
  HMODULE library = c && c->language ? c->language : ProcessLanguageLibrary();
  WCHAR title[260];
  if (library && LoadStringW(library, 275, title, 260) > 0) SetWindowTextW(page, title);
  SetLabel(page, 1255, library, 4080);
  SetLabel(page, 1249, library, 1172);
  SetLabel(page, 1252, library, 1174);
  SetLabel(page, 1387, library, 4079);
  SetLabel(page, 1444, library, 275);
  SetLabel(page, 1447, library, 4086);
  ShowWindow(GetDlgItem(page, 1447), SW_HIDE);
  EnableWindow(GetDlgItem(page, 1393), FALSE);
  ShowWindow(GetDlgItem(page, 1393), SW_HIDE);
  // The labels need just a library; the name and version below come from the context.
  if (!c) return;
  SetDlgItemTextW(page, 1248, c->driver_name);
  WCHAR version[DRIVER_VERSION_CHARS];
  GetDriverVersionFromInf(version, c->driver_name);
  SetDlgItemTextW(page, 1448, version);
}

INT_PTR CALLBACK DevicePageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      // Must come first: InitDevicePage finds its context through the window data stored here.
      InitPageContext(page, lparam);
      InitDevicePage(page);
      return 0;
    case WM_COMMAND:
      if (LOWORD(wparam) == 1255 && HIWORD(wparam) == BN_CLICKED) WebSite(page);
      return 0;
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lparam);
      if (!header) return 0;
      if (header->code == PSN_HELP) {
        ShowContextHelp(page, 511);
        return 1;
      }
      // Cancelling the sheet takes back the applied mark that ApplySettings sets.
      if (header->code == PSN_RESET)
        if (UiContext* c = ContextOfWindow(page)) c->applied = 0;
      return 0;
    }
    case WM_HELP: {
      auto* help = reinterpret_cast<const HELPINFO*>(lparam);
      if (help && HelpTopic(help->iCtrlId)) ShowContextHelp(page, HelpTopic(help->iCtrlId));
      return 0;
    }
    case WM_MOUSEMOVE:
      SetCursor(LoadCursorW(nullptr, IDC_ARROW));
      return 0;
    default: return 0;
  }
}
