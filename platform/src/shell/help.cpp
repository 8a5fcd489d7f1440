// HtmlHelpW: each request recorded in shell/help.log.
#include "core/rootfs.h"

#include <win/htmlhelp.h>
#include <win/kernel/core.h>
#include <winp/base.h>
#include <winp/text.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Help requests become lines of a log under the root, with tab-separated fields for file, command
// and topic, and no window is opened. HtmlHelpW builds the line from the two helpers: text fields
// have tabs and line breaks turned into spaces so they cannot split a line, and a null text gives
// an empty field. The log is opened and closed again for each request.
std::string one_line(const char16_t* s) {
  std::string u = s ? winp::u16_to_utf8(winp::u16(s)) : std::string();
  for (char& c : u)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return u;
}

std::string command_name(UINT command) {
  static const std::pair<UINT, const char*> names[] = {
      {HH_DISPLAY_TOPIC, "HH_DISPLAY_TOPIC"},
      {HH_DISPLAY_TOC, "HH_DISPLAY_TOC"},
      {HH_DISPLAY_INDEX, "HH_DISPLAY_INDEX"},
      {HH_DISPLAY_SEARCH, "HH_DISPLAY_SEARCH"},
      {HH_SET_WIN_TYPE, "HH_SET_WIN_TYPE"},
      {HH_GET_WIN_TYPE, "HH_GET_WIN_TYPE"},
      {HH_GET_WIN_HANDLE, "HH_GET_WIN_HANDLE"},
      {HH_KEYWORD_LOOKUP, "HH_KEYWORD_LOOKUP"},
      {HH_DISPLAY_TEXT_POPUP, "HH_DISPLAY_TEXT_POPUP"},
      {HH_HELP_CONTEXT, "HH_HELP_CONTEXT"},
      {HH_TP_HELP_CONTEXTMENU, "HH_TP_HELP_CONTEXTMENU"},
      {HH_TP_HELP_WM_HELP, "HH_TP_HELP_WM_HELP"},
      {HH_CLOSE_ALL, "HH_CLOSE_ALL"},
      {HH_ALINK_LOOKUP, "HH_ALINK_LOOKUP"},
      {HH_INITIALIZE, "HH_INITIALIZE"},
      {HH_UNINITIALIZE, "HH_UNINITIALIZE"},
  };
  for (auto& [n, name] : names)
    if (n == command) return name;
  // A command not in the table is written in hexadecimal, 171 as 0xAB. The longest result is 10
  // characters, so the buffer cannot overflow.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", command);
  return buf;
}

}  // namespace

extern "C" HWND WINAPI HtmlHelpW(HWND, LPCWSTR file, UINT command, DWORD_PTR data) {
  // data is read only for the two commands below, as a number or as text. For the others the field
  // stays empty, but its tab is still written.
  std::string topic;
  if (command == HH_HELP_CONTEXT)
    topic = std::to_string(static_cast<DWORD>(data));
  else if (command == HH_DISPLAY_TOPIC)
    topic = one_line(reinterpret_cast<const char16_t*>(data));
  std::string line = one_line(file) + "\t" + command_name(command) + "\t" + topic + "\n";
  if (winp::root_dir().empty()) {
    SetLastError(ERROR_BAD_ENVIRONMENT);
    return nullptr;
  }
  // One write per line, so requests of several processes never interleave.
  int fd = winp::root_create("shell/help.log", O_WRONLY | O_APPEND, 0644);
  if (fd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
  // Null is the result on success too, so a caller can learn of a failure only from the last
  // error.
  return nullptr;
}
