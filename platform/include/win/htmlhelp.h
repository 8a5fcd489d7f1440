// HTML help. No help viewer exists here: every request is appended to
// $WINROOT/shell/help.log as one line "file<TAB>command<TAB>topic" (tabs and
// line breaks in the texts become spaces), the way the shell records what it
// opens. The command is written by name (HH_HELP_CONTEXT, ...), or as a
// hexadecimal number for one the layer does not name; the topic is the
// context number of HH_HELP_CONTEXT and the topic text of HH_DISPLAY_TOPIC
// (empty when null), and empty for every other command. No window is made,
// so the result is null.
#pragma once

#include <win/types.h>

#define HH_DISPLAY_TOPIC 0x0000
#define HH_HELP_FINDER 0x0000
#define HH_DISPLAY_TOC 0x0001
#define HH_DISPLAY_INDEX 0x0002
#define HH_DISPLAY_SEARCH 0x0003
#define HH_SET_WIN_TYPE 0x0004
#define HH_GET_WIN_TYPE 0x0005
#define HH_GET_WIN_HANDLE 0x0006
#define HH_KEYWORD_LOOKUP 0x000D
#define HH_DISPLAY_TEXT_POPUP 0x000E
#define HH_HELP_CONTEXT 0x000F
#define HH_TP_HELP_CONTEXTMENU 0x0010
#define HH_TP_HELP_WM_HELP 0x0011
#define HH_CLOSE_ALL 0x0012
#define HH_ALINK_LOOKUP 0x0013
#define HH_INITIALIZE 0x001C
#define HH_UNINITIALIZE 0x001D

#ifdef __cplusplus
extern "C" {
#endif
WINP_API HWND WINAPI HtmlHelpW(HWND caller, LPCWSTR file, UINT command, DWORD_PTR data);
#ifdef __cplusplus
}
#endif
