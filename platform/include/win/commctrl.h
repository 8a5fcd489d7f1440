// Common controls: the up-down and trackbar classes and their messages.
// InitCommonControls(Ex) registers the classes, as a program must call it
// before a template names them.
#pragma once

#include <win/user.h>

#include <cstddef>

// Sets out the binary contract between programs and the up-down, trackbar, tooltip, tab and
// property sheet code: class names, message numbers, flags and record layouts. A program registers
// the classes, creates windows by class name and drives them with messages; news comes back as
// records that begin with this header, told apart by its code. Many message numbers are offsets
// from WM_USER and mean something only for their own class: WM_USER + 101 is both UDM_SETRANGE and
// PSM_SETCURSEL. Values and field order must therefore stay as they are.
typedef struct tagNMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
} NMHDR, *LPNMHDR;

// The caller sets dwSize to the size of this record and ORs the ICC_ bits of the wanted classes
// into dwICC.
typedef struct tagINITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;

#define ICC_LISTVIEW_CLASSES 0x00000001
#define ICC_TREEVIEW_CLASSES 0x00000002
#define ICC_BAR_CLASSES 0x00000004
#define ICC_TAB_CLASSES 0x00000008
#define ICC_UPDOWN_CLASS 0x00000010
#define ICC_PROGRESS_CLASS 0x00000020
#define ICC_HOTKEY_CLASS 0x00000040
#define ICC_ANIMATE_CLASS 0x00000080
// The union of the eight single bits above, 0x01 to 0x80; ICC_STANDARD_CLASSES lies outside it and
// has to be asked for separately.
#define ICC_WIN95_CLASSES 0x000000FF
#define ICC_STANDARD_CLASSES 0x00004000

#define UPDOWN_CLASSW u"msctls_updown32"
#define TRACKBAR_CLASSW u"msctls_trackbar32"

// ---- up-down ----
#define UDS_WRAP 0x0001
#define UDS_SETBUDDYINT 0x0002
#define UDS_ALIGNRIGHT 0x0004
#define UDS_ALIGNLEFT 0x0008
#define UDS_AUTOBUDDY 0x0010
#define UDS_ARROWKEYS 0x0020
#define UDS_HORZ 0x0040
#define UDS_NOTHOUSANDS 0x0080
#define UDS_HOTTRACK 0x0100

#define UDM_SETRANGE (WM_USER + 101)
#define UDM_GETRANGE (WM_USER + 102)
#define UDM_SETPOS (WM_USER + 103)
#define UDM_GETPOS (WM_USER + 104)
#define UDM_SETBUDDY (WM_USER + 105)
#define UDM_GETBUDDY (WM_USER + 106)
#define UDM_SETACCEL (WM_USER + 107)
#define UDM_GETACCEL (WM_USER + 108)
// UDM_SETRANGE packs both limits into one lParam as 16-bit halves; this form passes each limit
// whole, so wider ranges need it.
#define UDM_SETRANGE32 (WM_USER + 111)
#define UDM_GETRANGE32 (WM_USER + 112)
#define UDM_SETPOS32 (WM_USER + 113)
#define UDM_GETPOS32 (WM_USER + 114)
#define UD_MAXVAL 0x7fff
// The range is symmetric, -32767 to 32767, so the lowest 16-bit value, -32768, falls outside it.
#define UD_MINVAL (-UD_MAXVAL)

// Notification codes count down from an unsigned zero and wrap: this is 0xFFFFFD2F and
// UDN_DELTAPOS 0xFFFFFD2E. Being unsigned, they compare directly with the UINT in NMHDR.code.
#define UDN_FIRST (0U - 721)
#define UDN_DELTAPOS (UDN_FIRST - 1)

typedef struct _UDACCEL {
  UINT nSec;
  UINT nInc;
} UDACCEL, *LPUDACCEL;

// The header must stay first: a handler receives a pointer to NMHDR, checks the code, and only
// then casts it to this type.
typedef struct _NM_UPDOWN {
  NMHDR hdr;
  int iPos;
  int iDelta;
} NMUPDOWN, *LPNMUPDOWN;

// These sizes hold only with 8-byte pointers: 8 + 8 + 4 bytes make 20, padded to 24, which puts
// iPos at 24 and iDelta at 28.
static_assert(sizeof(NMHDR) == 24 && offsetof(NMHDR, code) == 16);
static_assert(sizeof(UDACCEL) == 8 && sizeof(NMUPDOWN) == 32 && offsetof(NMUPDOWN, iDelta) == 28);

// Scroll codes the controls report in WM_HSCROLL / WM_VSCROLL.
#define SB_LINEUP 0
#define SB_LINEDOWN 1
#define SB_PAGEUP 2
#define SB_PAGEDOWN 3
#define SB_THUMBPOSITION 4
#define SB_THUMBTRACK 5
#define SB_TOP 6
#define SB_BOTTOM 7
#define SB_ENDSCROLL 8

// ---- trackbar ----
#define TBS_AUTOTICKS 0x0001
#define TBS_VERT 0x0002
#define TBS_HORZ 0x0000
#define TBS_NOTICKS 0x0010
#define TBS_BOTH 0x0008

#define TBM_GETPOS (WM_USER)
#define TBM_GETRANGEMIN (WM_USER + 1)
#define TBM_GETRANGEMAX (WM_USER + 2)
#define TBM_SETPOS (WM_USER + 5)
#define TBM_SETRANGE (WM_USER + 6)
#define TBM_SETRANGEMIN (WM_USER + 7)
#define TBM_SETRANGEMAX (WM_USER + 8)
#define TBM_SETPAGESIZE (WM_USER + 21)
#define TBM_GETPAGESIZE (WM_USER + 22)
#define TBM_SETLINESIZE (WM_USER + 23)
#define TBM_GETLINESIZE (WM_USER + 24)

// The numbers match the SB_ codes above one for one, so a scroll handler may test either set; keep
// the two in step.
#define TB_LINEUP 0
#define TB_LINEDOWN 1
#define TB_PAGEUP 2
#define TB_PAGEDOWN 3
#define TB_THUMBPOSITION 4
#define TB_THUMBTRACK 5
#define TB_TOP 6
#define TB_BOTTOM 7
#define TB_ENDTRACK 8


// ---- tooltips ----
#define TOOLTIPS_CLASSW u"tooltips_class32"
#define TTS_ALWAYSTIP 0x01
#define TTS_NOPREFIX 0x02
#define TTS_NOANIMATE 0x10
#define TTS_NOFADE 0x20
#define TTS_BALLOON 0x40
#define TTF_IDISHWND 0x0001
#define TTF_CENTERTIP 0x0002
#define TTF_RTLREADING 0x0004
#define TTF_SUBCLASS 0x0010
#define TTF_TRACK 0x0020
#define TTF_ABSOLUTE 0x0080
#define TTF_TRANSPARENT 0x0100
// A marker, not an address: compare against it before reading any text through the pointer. The
// cast through LONG_PTR widens -1 to all ones at pointer width.
#define LPSTR_TEXTCALLBACKW ((LPWSTR)(LONG_PTR)-1)
#define TTM_ACTIVATE (WM_USER + 1)
#define TTM_GETTOOLCOUNT (WM_USER + 13)
#define TTM_SETTIPBKCOLOR (WM_USER + 19)
#define TTM_GETTIPBKCOLOR (WM_USER + 22)
#define TTM_SETMAXTIPWIDTH (WM_USER + 24)
#define TTM_GETMAXTIPWIDTH (WM_USER + 25)
#define TTM_ADDTOOLW (WM_USER + 50)
#define TTM_DELTOOLW (WM_USER + 51)
#define TTM_UPDATETIPTEXTW (WM_USER + 57)
#define TTN_FIRST (0U - 520)
#define TTN_GETDISPINFOW (TTN_FIRST - 10)

typedef struct tagTOOLINFOW {
  UINT cbSize;
  UINT uFlags;
  HWND hwnd;
  UINT_PTR uId;
  RECT rect;
  HINSTANCE hinst;
  LPWSTR lpszText;
  LPARAM lParam;
  void* lpReserved;
} TTTOOLINFOW, TOOLINFOW, *LPTOOLINFOW;
// The size of the shorter record that ends before lParam, 56 bytes with 8-byte pointers. A cbSize
// of this value means the last two fields may not exist and must not be touched.
#define TTTOOLINFOW_V1_SIZE offsetof(TTTOOLINFOW, lParam)

// The answer may be written into szText, which holds 79 characters and the NUL, or lpszText may be
// pointed at longer text.
typedef struct tagNMTTDISPINFOW {
  NMHDR hdr;
  LPWSTR lpszText;
  WCHAR szText[80];
  HINSTANCE hinst;
  UINT uFlags;
  LPARAM lParam;
} NMTTDISPINFOW, *LPNMTTDISPINFOW;


// ---- property sheets ----
#include <win/winddiui.h>

// Declared without a body, so callers can hold and pass page handles but not look inside them.
struct _PSP;
typedef struct _PSP* HPROPSHEETPAGE;

typedef struct _PROPSHEETHEADERW {
  DWORD dwSize;
  DWORD dwFlags;
  HWND hwndParent;
  HINSTANCE hInstance;
  // The flags choose the member: PSH_USEHICON means hIcon, PSH_USEICONID means pszIcon.
  union {
    HICON hIcon;
    LPCWSTR pszIcon;
  };
  LPCWSTR pszCaption;
  UINT nPages;
  // An index from zero, unless PSH_USEPSTARTPAGE selects the page by name.
  union {
    UINT nStartPage;
    LPCWSTR pStartPage;
  };
  // With PSH_PROPSHEETPAGE this is an array of page records, otherwise an array of handles from
  // CreatePropertySheetPageW. Either way nPages gives its length, and a wrong flag makes one be
  // read as the other.
  union {
    LPCPROPSHEETPAGEW ppsp;
    HPROPSHEETPAGE* phpage;
  };
  // An integer as wide as a pointer, so the layout holds but a callback must be cast to be stored.
  INT_PTR pfnCallback;
} PROPSHEETHEADERW, *LPPROPSHEETHEADERW;
typedef const PROPSHEETHEADERW* LPCPROPSHEETHEADERW;

typedef struct _PSHNOTIFY {
  NMHDR hdr;
  LPARAM lParam;
} PSHNOTIFY, *LPPSHNOTIFY;

#define PSH_DEFAULT 0x00000000
#define PSH_PROPTITLE 0x00000001
#define PSH_USEHICON 0x00000002
#define PSH_USEICONID 0x00000004
#define PSH_PROPSHEETPAGE 0x00000008
#define PSH_NOAPPLYNOW 0x00000080
#define PSH_HASHELP 0x00000200
#define PSH_MODELESS 0x00000400
#define PSH_USEPSTARTPAGE 0x00000800

#define PSN_FIRST (0U - 200)
#define PSN_SETACTIVE (PSN_FIRST - 0)
#define PSN_KILLACTIVE (PSN_FIRST - 1)
#define PSN_APPLY (PSN_FIRST - 2)
#define PSN_RESET (PSN_FIRST - 3)
#define PSN_HELP (PSN_FIRST - 5)
#define PSN_QUERYCANCEL (PSN_FIRST - 9)

#define PSNRET_NOERROR 0
#define PSNRET_INVALID 1
#define PSNRET_INVALID_NOCHANGEPAGE 2

#define PSM_SETCURSEL (WM_USER + 101)
#define PSM_CHANGED (WM_USER + 104)
#define PSM_UNCHANGED (WM_USER + 109)
#define PSM_GETCURRENTPAGEHWND (WM_USER + 118)
#define ID_APPLY_NOW 0x3021

// ---- tab control (a property sheet's tab strip) ----
#define WC_TABCONTROLW u"SysTabControl32"
#define TCIF_TEXT 0x0001
#define TCIF_PARAM 0x0008
// Tab messages have their own base instead of WM_USER; TCM_GETITEMW, for example, is 0x133C.
#define TCM_FIRST 0x1300
#define TCM_GETITEMCOUNT (TCM_FIRST + 4)
#define TCM_GETITEMW (TCM_FIRST + 60)
#define TCM_INSERTITEMW (TCM_FIRST + 62)
#define TCM_DELETEALLITEMS (TCM_FIRST + 9)
#define TCM_GETITEMRECT (TCM_FIRST + 10)
#define TCM_GETCURSEL (TCM_FIRST + 11)
#define TCM_SETCURSEL (TCM_FIRST + 12)
#define TCM_HITTEST (TCM_FIRST + 13)
#define TCM_ADJUSTRECT (TCM_FIRST + 40)
#define TCN_FIRST (0U - 550)
#define TCN_SELCHANGE (TCN_FIRST - 1)
#define TCN_SELCHANGING (TCN_FIRST - 2)
#define TCHT_NOWHERE 0x0001
// Two bits, 0x2 for the icon and 0x4 for the label, so test it with a mask rather than for
// equality.
#define TCHT_ONITEM 0x0006

// The mask says which fields count. cchTextMax matters when text is read back, as the capacity of
// the caller's pszText buffer.
typedef struct tagTCITEMW {
  UINT mask;
  DWORD dwState;
  DWORD dwStateMask;
  LPWSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
} TCITEMW, *LPTCITEMW;

typedef struct tagTCHITTESTINFO {
  POINT pt;
  UINT flags;
} TCHITTESTINFO, *LPTCHITTESTINFO;

static_assert(sizeof(TCITEMW) == 40 && offsetof(TCITEMW, pszText) == 16 && offsetof(TCITEMW, lParam) == 32);
static_assert(sizeof(TCHITTESTINFO) == 12);

extern "C" {
WINP_API VOID WINAPI InitCommonControls(void);
WINP_API BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc);
// Pages keep a copy of the whole record (dwSize bytes, a driver's own data
// after it included); WM_INITDIALOG of a page gets that copy.
WINP_API HPROPSHEETPAGE WINAPI CreatePropertySheetPageW(LPCPROPSHEETPAGEW page);
WINP_API BOOL WINAPI DestroyPropertySheetPage(HPROPSHEETPAGE page);
// A modal sheet: 1 after OK, 0 after Cancel, -1 on failure.
WINP_API INT_PTR WINAPI PropertySheetW(LPCPROPSHEETHEADERW header);
}
