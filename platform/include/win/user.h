// Windows and messages: window classes, windows, per-thread message queues,
// timers, focus and activation, properties, paint invalidation and CBT hooks.
//
// Windows live in one table per process. A handle carries a generation, so a
// destroyed window's handle never reaches a window made later in its slot:
// every call on it fails with ERROR_INVALID_WINDOW_HANDLE (1400).
//
// A thread gets a queue at its first window call. GetMessageW and
// PeekMessageW handle messages sent from other threads first, then return
// posted messages, then input, then WM_QUIT, then WM_PAINT for a window with
// an update region, then WM_TIMER for a due timer. A thread waiting in
// SendMessageW for another thread handles messages sent to itself meanwhile.
// When a thread ends its windows are gone without messages (the thread can
// run no code any more) and sends still waiting for it return 0.
#pragma once

#include <win/resource.h>
#include <win/types.h>

#ifndef WINP_DLGPROC_DEFINED
#define WINP_DLGPROC_DEFINED
// A dialog procedure answers TRUE or FALSE for handled or not; a message's own result goes through
// DWLP_MSGRESULT instead. The guard lets another header declare the same typedef first.
typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);
#endif

// The result's meaning depends on the message, so a procedure that ignores a message passes it to
// DefWindowProcW rather than returning a fixed value.
typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
// The arguments are the window, WM_TIMER, the timer's id and a tick count in milliseconds, not the
// wParam and lParam pair of a window procedure.
typedef VOID(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);
// Returning FALSE ends the enumeration early, so a callback that wants the next window must return
// TRUE.
typedef BOOL(CALLBACK* WNDENUMPROC)(HWND, LPARAM);
DECLARE_HANDLE(HHOOK);
// The meaning of wParam and lParam depends on code, which for WH_CBT is one of the HCBT_ values.
typedef LRESULT(CALLBACK* HOOKPROC)(int code, WPARAM wParam, LPARAM lParam);

// Template for a window class. On a 64-bit build the pointer after style is aligned to 8, so the
// record takes 72 bytes, four of them padding.
typedef struct tagWNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  // Extra bytes shared by the windows of the class, reached with non-negative indexes in the
  // class-long calls.
  int cbClsExtra;
  // Extra bytes held separately for each window, reached with non-negative indexes in the
  // window-long calls. A class that uses DefDlgProcW needs at least DLGWINDOWEXTRA here.
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  // Either a brush handle or a system colour index plus one cast to HBRUSH. The added one keeps
  // colour 0 distinct from null, which means no background brush.
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  // Either a string or an atom made with MAKEINTATOM, so code must test for a value below 0x10000
  // before reading it as text.
  LPCWSTR lpszClassName;
} WNDCLASSW, *LPWNDCLASSW;

typedef struct tagWNDCLASSEXW {
  // Set to sizeof(WNDCLASSEXW) before the record is passed in, which is how the extended record is
  // told from one of another size. With 8-byte pointers that is 80.
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEXW, *LPWNDCLASSEXW;

// One queue entry, filled by GetMessageW or PeekMessageW and then handed unchanged to
// TranslateMessage and DispatchMessageW.
typedef struct tagMSG {
  // Null for a message posted to a thread rather than a window. DispatchMessageW has no procedure
  // to call for such a message, so the loop must handle it itself.
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *LPMSG;

// The record lParam points to in WM_NCCREATE and WM_CREATE. It repeats the arguments of
// CreateWindowExW in reverse order, so cy comes before cx and y before x.
typedef struct tagCREATESTRUCTW {
  // The param argument of CreateWindowExW. A window procedure commonly takes its object pointer
  // from here in WM_NCCREATE and stores it under GWLP_USERDATA.
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  // For a WS_CHILD window this carries the control's id cast to HMENU, not a menu.
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

typedef struct tagPAINTSTRUCT {
  HDC hdc;
  // Nonzero when the background still needs erasing, which leaves that work to the code painting
  // the window.
  BOOL fErase;
  // The area to paint, in client coordinates. It starts at offset 12, directly after the 8-byte
  // handle and the 4-byte flag.
  RECT rcPaint;
  BOOL fRestore;
  BOOL fIncUpdate;
  BYTE rgbReserved[32];
} PAINTSTRUCT, *LPPAINTSTRUCT;

typedef struct tagWINDOWPLACEMENT {
  // The caller sets this to sizeof(WINDOWPLACEMENT), 44 bytes, before either placement call.
  UINT length;
  UINT flags;
  UINT showCmd;
  POINT ptMinPosition;
  POINT ptMaxPosition;
  // The rectangle the window has when restored, kept even while it is minimized or maximized.
  // GetWindowRect reports the current rectangle instead.
  RECT rcNormalPosition;
} WINDOWPLACEMENT, *LPWINDOWPLACEMENT;

// Passed through lParam with HCBT_ACTIVATE; wParam then carries the window about to become active.
typedef struct tagCBTACTIVATESTRUCT {
  BOOL fMouse;
  HWND hWndActive;
} CBTACTIVATESTRUCT, *LPCBTACTIVATESTRUCT;

// WM_HELP's record (lParam).
#define HELPINFO_WINDOW 0x0001
#define HELPINFO_MENUITEM 0x0002
typedef struct tagHELPINFO {
  UINT cbSize;
  // HELPINFO_WINDOW or HELPINFO_MENUITEM. It decides whether hItemHandle is to be read as a window
  // or as a menu.
  int iContextType;
  int iCtrlId;
  HANDLE hItemHandle;
  DWORD_PTR dwContextId;
  POINT MousePos;
} HELPINFO, *LPHELPINFO;
// Four bytes of padding follow iCtrlId: three 4-byte fields end at 12, and the handle needs a
// multiple of 8. The handle and the context id then fill 16 to 31, putting MousePos at 32.
static_assert(sizeof(HELPINFO) == 40 && offsetof(HELPINFO, hItemHandle) == 16 && offsetof(HELPINFO, MousePos) == 32);

// The point ends at 36 + 8 = 44, and alignment to 8 rounds the record up to 48. The assertion
// fails the build if a base type changes width.
static_assert(sizeof(MSG) == 48 && offsetof(MSG, time) == 32 && offsetof(MSG, pt) == 36);
// In PAINTSTRUCT the reserved bytes run from 36 to 68 and padding brings the size to 72.
// WINDOWPLACEMENT holds nothing wider than 4 bytes, so its 12 + 16 + 16 = 44 needs no padding.
static_assert(sizeof(PAINTSTRUCT) == 72 && offsetof(PAINTSTRUCT, rcPaint) == 12 && sizeof(WINDOWPLACEMENT) == 44);

// ---- errors of the window layer ----
#ifndef ERROR_STACK_OVERFLOW
#define ERROR_STACK_OVERFLOW 1001L
#endif
#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#endif
#ifndef ERROR_INVALID_HOOK_HANDLE
#define ERROR_INVALID_HOOK_HANDLE 1404L
#endif
#ifndef ERROR_TLW_WITH_WSCHILD
#define ERROR_TLW_WITH_WSCHILD 1406L
#endif
#ifndef ERROR_CANNOT_FIND_WND_CLASS
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#endif
#ifndef ERROR_WINDOW_OF_OTHER_THREAD
#define ERROR_WINDOW_OF_OTHER_THREAD 1408L
#endif
#ifndef ERROR_RESOURCE_DATA_NOT_FOUND
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#endif
#ifndef ERROR_CONTROL_ID_NOT_FOUND
#define ERROR_CONTROL_ID_NOT_FOUND 1421L
#endif
#ifndef ERROR_CLASS_ALREADY_EXISTS
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#endif
#ifndef ERROR_CLASS_DOES_NOT_EXIST
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#endif
#ifndef ERROR_CLASS_HAS_WINDOWS
#define ERROR_CLASS_HAS_WINDOWS 1412L
#endif
#ifndef ERROR_INVALID_INDEX
#define ERROR_INVALID_INDEX 1413L
#endif
#ifndef ERROR_INVALID_HOOK_FILTER
#define ERROR_INVALID_HOOK_FILTER 1426L
#endif
#ifndef ERROR_INVALID_FILTER_PROC
#define ERROR_INVALID_FILTER_PROC 1427L
#endif
#ifndef ERROR_INVALID_THREAD_ID
#define ERROR_INVALID_THREAD_ID 1444L
#endif
#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif

// ---- window styles ----
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_MAXIMIZE 0x01000000L
// This is WS_BORDER and WS_DLGFRAME together: 0x00800000 | 0x00400000. Testing for a caption means
// comparing the masked value with WS_CAPTION, since a plain nonzero test also accepts a window
// with just a border.
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
// The same bit as WS_GROUP, as WS_MAXIMIZEBOX is the same bit as WS_TABSTOP. On a window with a
// caption and system menu they mean boxes; on a dialog's control they mean grouping and tab order.
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
// Comes to 0x00CF0000. WS_OVERLAPPED adds no bits, so it cannot be tested for with a mask.
#define WS_OVERLAPPEDWINDOW (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
// Comes to 0x80880000. It lacks WS_DLGFRAME, so a caption appears once WS_CAPTION is added as
// well.
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)

#define WS_EX_DLGMODALFRAME 0x00000001L
#define WS_EX_NOPARENTNOTIFY 0x00000004L
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_TRANSPARENT 0x00000020L
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_WINDOWEDGE 0x00000100L
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_CONTEXTHELP 0x00000400L
#define WS_EX_RIGHT 0x00001000L
#define WS_EX_RTLREADING 0x00002000L
#define WS_EX_LEFTSCROLLBAR 0x00004000L
#define WS_EX_CONTROLPARENT 0x00010000L
#define WS_EX_STATICEDGE 0x00020000L
#define WS_EX_APPWINDOW 0x00040000L
#define WS_EX_LAYERED 0x00080000L
#define WS_EX_NOINHERITLAYOUT 0x00100000L
#define WS_EX_LAYOUTRTL 0x00400000L
#define WS_EX_NOACTIVATE 0x08000000L

#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_DBLCLKS 0x0008
#define CS_OWNDC 0x0020
#define CS_CLASSDC 0x0040
#define CS_PARENTDC 0x0080
#define CS_NOCLOSE 0x0200
#define CS_SAVEBITS 0x0800
#define CS_GLOBALCLASS 0x4000

// The smallest 32-bit int, a value no sensible coordinate takes. It applies to overlapped windows
// and stands for a position or size left to the system.
#define CW_USEDEFAULT ((int)0x80000000)

// ---- window and class longs ----
#define GWLP_WNDPROC (-4)
// Negative indexes name built-in slots, while indexes from 0 up are byte offsets into the
// cbWndExtra area. The two ranges therefore cannot collide.
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)
#define GWL_ID GWLP_ID
#define GWL_USERDATA GWLP_USERDATA
// A dialog's own window extra bytes (DLGWINDOWEXTRA of them).
#define DWLP_MSGRESULT 0
// Offsets follow the pointer size: with 8-byte values the result is at 0, the procedure at 8 and
// the user slot at 16. The last slot ends at 24, inside the 30 bytes of DLGWINDOWEXTRA.
#define DWLP_DLGPROC (DWLP_MSGRESULT + (int)sizeof(LRESULT))
#define DWLP_USER (DWLP_DLGPROC + (int)sizeof(DLGPROC))
#define DLGWINDOWEXTRA 30

#define GCL_MENUNAME (-8)
#define GCLP_HBRBACKGROUND (-10)
#define GCLP_HCURSOR (-12)
#define GCLP_HICON (-14)
#define GCLP_HMODULE (-16)
#define GCL_CBWNDEXTRA (-18)
#define GCL_CBCLSEXTRA (-20)
#define GCLP_WNDPROC (-24)
#define GCL_STYLE (-26)
// Read with GetClassLongW, although the name says word. The atom fits in the low 16 bits.
#define GCW_ATOM (-32)
#define GCLP_HICONSM (-34)
#define GCL_HCURSOR GCLP_HCURSOR
#define GCL_HICON GCLP_HICON
#define GCL_HBRBACKGROUND GCLP_HBRBACKGROUND

// ---- messages ----
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETREDRAW 0x000B
// lParam points to the caller's string, so the message suits SendMessageW: a posted copy could be
// read after the string is gone.
#define WM_SETTEXT 0x000C
// wParam is the buffer size in characters including the terminator, and the result is the count
// copied without it.
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUERYENDSESSION 0x0011
// Made from the quit request of PostQuitMessage. GetMessageW returns 0 for it, which ends the
// usual loop, and wParam carries the exit code.
#define WM_QUIT 0x0012
#define WM_ERASEBKGND 0x0014
#define WM_SYSCOLORCHANGE 0x0015
#define WM_ENDSESSION 0x0016
#define WM_SHOWWINDOW 0x0018
#define WM_ACTIVATEAPP 0x001C
#define WM_CANCELMODE 0x001F
#define WM_SETCURSOR 0x0020
#define WM_MOUSEACTIVATE 0x0021
#define WM_GETMINMAXINFO 0x0024
#define WM_DRAWITEM 0x002B
#define WM_MEASUREITEM 0x002C
#define WM_DELETEITEM 0x002D
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
#define WM_QUERYDRAGICON 0x0037
#define WM_WINDOWPOSCHANGING 0x0046
#define WM_WINDOWPOSCHANGED 0x0047
#define WM_POWER 0x0048
#define WM_NOTIFY 0x004E
#define WM_HELP 0x0053
#define WM_STYLECHANGING 0x007C
#define WM_STYLECHANGED 0x007D
#define WM_GETICON 0x007F
#define WM_SETICON 0x0080
// Sent before WM_CREATE; returning FALSE makes CreateWindowExW fail and return null. WM_CREATE
// signals failure differently, with -1.
#define WM_NCCREATE 0x0081
// Sent after WM_DESTROY, once the children are gone, as the window's last message. State kept for
// a window is best freed here, because later code may still look it up during WM_DESTROY.
#define WM_NCDESTROY 0x0082
#define WM_NCCALCSIZE 0x0083
#define WM_NCHITTEST 0x0084
#define WM_NCPAINT 0x0085
#define WM_NCACTIVATE 0x0086
#define WM_GETDLGCODE 0x0087
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_SYSKEYDOWN 0x0104
#define WM_SYSKEYUP 0x0105
#define WM_SYSCHAR 0x0106
// Sent after the dialog's controls exist and before it is shown. Returning TRUE accepts the
// default focus; returning FALSE says the procedure has set the focus itself.
#define WM_INITDIALOG 0x0110
// The low word of wParam is the id and the high word the notification code. lParam is the
// control's window, or null for a menu or accelerator.
#define WM_COMMAND 0x0111
// The low four bits of wParam are used internally, so mask with 0xFFF0 before comparing with an
// SC_ value. For example, 0xF012 & 0xFFF0 gives SC_MOVE, 0xF010.
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_HSCROLL 0x0114
#define WM_VSCROLL 0x0115
#define WM_CTLCOLORMSGBOX 0x0132
#define WM_CTLCOLOREDIT 0x0133
#define WM_CTLCOLORLISTBOX 0x0134
#define WM_CTLCOLORBTN 0x0135
#define WM_CTLCOLORDLG 0x0136
#define WM_CTLCOLORSCROLLBAR 0x0137
#define WM_CTLCOLORSTATIC 0x0138
#define WM_MOUSEFIRST 0x0200
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_RBUTTONDBLCLK 0x0206
#define WM_MBUTTONDOWN 0x0207
#define WM_MBUTTONUP 0x0208
#define WM_MBUTTONDBLCLK 0x0209
// Bounds for the min and max filters of GetMessageW and PeekMessageW. The range 0x0200 to 0x0209
// takes in moves and three buttons, but not WM_MOUSEHOVER or WM_MOUSELEAVE.
#define WM_MOUSELAST 0x0209
#define WM_KEYFIRST 0x0100
#define WM_KEYLAST 0x0109
#define WM_PARENTNOTIFY 0x0210
#define WM_POWERBROADCAST 0x0218
#define PBT_APMSUSPEND 0x0004
#define PBT_APMRESUMEAUTOMATIC 0x0012
#define WM_MOUSEHOVER 0x02A1
#define WM_MOUSELEAVE 0x02A3
// From here to 0x7FFF numbers are private to a window class, so the same value means different
// things to different classes. DM_GETDEFID, for one, is WM_USER itself.
#define WM_USER 0x0400
// Start of the range for an application's own messages, which do not clash with the WM_USER
// numbers of control classes.
#define WM_APP 0x8000

// WM_ACTIVATE
#define WA_INACTIVE 0
#define WA_ACTIVE 1
#define WA_CLICKACTIVE 2
// WM_SETICON / WM_GETICON
#define ICON_SMALL 0
#define ICON_BIG 1
#define ICON_SMALL2 2
// WM_SIZE
#define SIZE_RESTORED 0
#define SIZE_MINIMIZED 1
#define SIZE_MAXIMIZED 2
// WM_SYSCOMMAND
#define SC_SIZE 0xF000
#define SC_MOVE 0xF010
#define SC_MINIMIZE 0xF020
#define SC_MAXIMIZE 0xF030
#define SC_CLOSE 0xF060
#define SC_RESTORE 0xF120
// WM_NCHITTEST
#define HTERROR (-2)
#define HTTRANSPARENT (-1)
#define HTNOWHERE 0
#define HTCLIENT 1
#define HTCAPTION 2
#define HTSYSMENU 3
#define HTBORDER 18
// WM_MOUSEACTIVATE
#define MA_ACTIVATE 1
#define MA_NOACTIVATE 3

// PeekMessage
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
// The other two PM_ values are alternatives on bit 0, while this one is a separate bit that can be
// added to either.
#define PM_NOYIELD 0x0002

// MsgWaitForMultipleObjects
#define QS_KEY 0x0001
#define QS_MOUSEMOVE 0x0002
#define QS_MOUSEBUTTON 0x0004
#define QS_POSTMESSAGE 0x0008
#define QS_TIMER 0x0010
#define QS_PAINT 0x0020
#define QS_SENDMESSAGE 0x0040
#define QS_HOTKEY 0x0080
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
// Adds QS_SENDMESSAGE to QS_ALLEVENTS, taking the mask from 0xBF to 0xFF. Waiting with
// QS_ALLEVENTS leaves out messages sent from other threads, which can hold up their senders.
#define QS_ALLINPUT (QS_ALLEVENTS | QS_SENDMESSAGE)
#define MWMO_WAITALL 0x0001
// Lets the wait end for input already in the queue even if an earlier call has looked at it.
// Without the flag, input that was peeked at and left does not wake the wait.
#define MWMO_INPUTAVAILABLE 0x0004

// ShowWindow
#ifndef SW_HIDE
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10
#endif
// Stands outside the SW_HIDE guard. A header that defines SW_HIDE first must also supply the
// values up to SW_SHOWDEFAULT, since the whole group is then skipped.
#define SW_FORCEMINIMIZE 11

// SetWindowPos
#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
#define HWND_TOPMOST ((HWND)(LONG_PTR)-1)
#define HWND_NOTOPMOST ((HWND)(LONG_PTR)-2)
// Used as the parent in CreateWindowExW to make a message-only window, not as a position for
// SetWindowPos. Such a window is not visible and gets no broadcasts.
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)
// A target for sending or posting to top-level windows. It is not a window, so calls that ask
// about one cannot use it.
#define HWND_BROADCAST ((HWND)0xffff)
#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
// The SWP_NO flags switch work off, so zero flags mean move, size, reorder and activate. Without
// this flag, an insert_after of null means HWND_TOP and raises the window.
#define SWP_NOZORDER 0x0004
#define SWP_NOREDRAW 0x0008
#define SWP_NOACTIVATE 0x0010
#define SWP_FRAMECHANGED 0x0020
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080
#define SWP_NOCOPYBITS 0x0100
#define SWP_NOOWNERZORDER 0x0200
#define SWP_NOSENDCHANGING 0x0400

// Window placement
#define WPF_SETMINPOSITION 0x0001
#define WPF_RESTORETOMAXIMIZED 0x0002
#define WPF_ASYNCWINDOWPLACEMENT 0x0004

// GetWindow
#define GW_HWNDFIRST 0
#define GW_HWNDLAST 1
#define GW_HWNDNEXT 2
#define GW_HWNDPREV 3
// An owner is not a parent: an owned window is top-level and is not clipped to its owner.
#define GW_OWNER 4
#define GW_CHILD 5
#define GW_ENABLEDPOPUP 6
// GetAncestor
#define GA_PARENT 1
#define GA_ROOT 2
#define GA_ROOTOWNER 3

// RedrawWindow
#define RDW_INVALIDATE 0x0001
#define RDW_INTERNALPAINT 0x0002
#define RDW_ERASE 0x0004
// The opposite of RDW_INVALIDATE. The same pairing of set and clear bits holds for internal paint,
// erase and frame, so neither bit of a pair means leave that state alone.
#define RDW_VALIDATE 0x0008
#define RDW_NOINTERNALPAINT 0x0010
#define RDW_NOERASE 0x0020
#define RDW_NOCHILDREN 0x0040
#define RDW_ALLCHILDREN 0x0080
#define RDW_UPDATENOW 0x0100
#define RDW_ERASENOW 0x0200
#define RDW_FRAME 0x0400
#define RDW_NOFRAME 0x0800

// Hooks
#define WH_CBT 5
#define HCBT_MOVESIZE 0
#define HCBT_MINMAX 1
#define HCBT_QS 2
// For this code, as for destroy, activate, focus, move-size and min-max, a nonzero return from the
// hook prevents the operation.
#define HCBT_CREATEWND 3
#define HCBT_DESTROYWND 4
#define HCBT_ACTIVATE 5
#define HCBT_SETFOCUS 9

// Timers
#define USER_TIMER_MINIMUM 0x0000000A
#define USER_TIMER_MAXIMUM 0x7FFFFFFF

// Virtual keys
#define MK_LBUTTON 0x0001
#define MK_SHIFT 0x0004
#define MK_CONTROL 0x0008

#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_DELETE 0x2E
#define VK_F1 0x70
#define VK_F4 0x73

// Cursors (LoadCursorW with a null instance)
#define IDC_ARROW MAKEINTRESOURCEW(32512)
#define IDC_IBEAM MAKEINTRESOURCEW(32513)
#define IDC_WAIT MAKEINTRESOURCEW(32514)
#define IDC_CROSS MAKEINTRESOURCEW(32515)
#define IDC_SIZEALL MAKEINTRESOURCEW(32646)
#define IDC_NO MAKEINTRESOURCEW(32648)
#define IDC_HAND MAKEINTRESOURCEW(32649)
#define IDC_APPSTARTING MAKEINTRESOURCEW(32650)
#define IDC_HELP MAKEINTRESOURCEW(32651)

// GetSystemMetrics
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXVSCROLL 2
#define SM_CYHSCROLL 3
#define SM_CYCAPTION 4
#define SM_CXBORDER 5
#define SM_CYBORDER 6
#define SM_CXDLGFRAME 7
#define SM_CYDLGFRAME 8
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXCURSOR 13
#define SM_CYCURSOR 14
#define SM_CYMENU 15
#define SM_CXFULLSCREEN 16
#define SM_CYFULLSCREEN 17
#define SM_MOUSEPRESENT 19
#define SM_CXMIN 28
#define SM_CYMIN 29
#define SM_CXFRAME 32
#define SM_CYFRAME 33
#define SM_CXDOUBLECLK 36
#define SM_CYDOUBLECLK 37
#define SM_CXSMICON 49
#define SM_CYSMICON 50
#define SM_CXVIRTUALSCREEN 78
#define SM_CYVIRTUALSCREEN 79
#define SM_CMONITORS 80
#define SM_REMOTESESSION 0x1000
#define SM_CXFIXEDFRAME SM_CXDLGFRAME
#define SM_CYFIXEDFRAME SM_CYDLGFRAME

// GetGuiResources
#define GR_GDIOBJECTS 0
#define GR_USEROBJECTS 1


// ---- dialogs ----
#define DS_ABSALIGN 0x01L
#define DS_SYSMODAL 0x02L
#define DS_LOCALEDIT 0x20L
#define DS_SETFONT 0x40L
#define DS_MODALFRAME 0x80L
#define DS_NOIDLEMSG 0x100L
#define DS_SETFOREGROUND 0x200L
#define DS_3DLOOK 0x0004L
#define DS_FIXEDSYS 0x0008L
#define DS_NOFAILCREATE 0x0010L
#define DS_CONTROL 0x0400L
#define DS_CENTER 0x0800L
#define DS_CENTERMOUSE 0x1000L
#define DS_CONTEXTHELP 0x2000L
// Both bits, 0x48, are needed to mean the shell font. DS_SETFONT alone says just that the template
// carries font data.
#define DS_SHELLFONT (DS_SETFONT | DS_FIXEDSYS)

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDCLOSE 8
#define IDHELP 9

#define DM_GETDEFID (WM_USER + 0)
#define DM_SETDEFID (WM_USER + 1)
#define DM_REPOSITION (WM_USER + 2)
// Found in the high word of the DM_GETDEFID result when the low word holds a default button id. A
// result of 0 means there is none.
#define DC_HASDEFID 0x534B
#define WM_NEXTDLGCTL 0x0028
#define WM_ENTERIDLE 0x0121
#define WM_UNDO 0x0304
#define WM_CUT 0x0300
#define WM_COPY 0x0301
#define WM_PASTE 0x0302
#define WM_CLEAR 0x0303

#define DLGC_WANTARROWS 0x0001
#define DLGC_WANTTAB 0x0002
#define DLGC_WANTALLKEYS 0x0004
// The same bit as DLGC_WANTALLKEYS. A control can set it for a single key after looking at the MSG
// that WM_GETDLGCODE passes in lParam.
#define DLGC_WANTMESSAGE 0x0004
#define DLGC_HASSETSEL 0x0008
#define DLGC_DEFPUSHBUTTON 0x0010
#define DLGC_UNDEFPUSHBUTTON 0x0020
#define DLGC_RADIOBUTTON 0x0040
#define DLGC_WANTCHARS 0x0080
#define DLGC_STATIC 0x0100
#define DLGC_BUTTON 0x2000

// ---- buttons ----
#define BS_PUSHBUTTON 0x00000000L
#define BS_DEFPUSHBUTTON 0x00000001L
#define BS_CHECKBOX 0x00000002L
#define BS_AUTOCHECKBOX 0x00000003L
#define BS_RADIOBUTTON 0x00000004L
#define BS_3STATE 0x00000005L
#define BS_AUTO3STATE 0x00000006L
#define BS_GROUPBOX 0x00000007L
#define BS_USERBUTTON 0x00000008L
#define BS_AUTORADIOBUTTON 0x00000009L
#define BS_PUSHBOX 0x0000000AL
#define BS_OWNERDRAW 0x0000000BL
// The low four bits hold a number, not flags. BS_AUTOCHECKBOX is 3, which contains the bits of
// both BS_DEFPUSHBUTTON and BS_CHECKBOX, so mask first and then compare for equality.
#define BS_TYPEMASK 0x0000000FL
#define BS_LEFTTEXT 0x00000020L
#define BS_ICON 0x00000040L
#define BS_BITMAP 0x00000080L
#define BS_NOTIFY 0x00004000L
#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001
#define BST_INDETERMINATE 0x0002
// Reported by BM_GETSTATE together with the check state. BM_GETCHECK gives just the check value,
// so mask a BM_GETSTATE result with 3 before comparing it with BST_CHECKED.
#define BST_PUSHED 0x0004
#define BST_FOCUS 0x0008
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BM_GETSTATE 0x00F2
#define BM_SETSTATE 0x00F3
#define BM_SETSTYLE 0x00F4
#define BM_CLICK 0x00F5
#define BM_GETIMAGE 0x00F6
#define BM_SETIMAGE 0x00F7
// Zero, like the high word of a menu command's wParam. A non-null lParam in WM_COMMAND is what
// shows that a button sent it.
#define BN_CLICKED 0
#define BN_DOUBLECLICKED 5
#define BN_SETFOCUS 6
#define BN_KILLFOCUS 7
#define IMAGE_BITMAP 0
#define IMAGE_ICON 1
#define IMAGE_CURSOR 2

// ---- edits ----
#define ES_LEFT 0x0000L
#define ES_CENTER 0x0001L
#define ES_RIGHT 0x0002L
#define ES_MULTILINE 0x0004L
#define ES_UPPERCASE 0x0008L
#define ES_LOWERCASE 0x0010L
#define ES_PASSWORD 0x0020L
#define ES_AUTOVSCROLL 0x0040L
#define ES_AUTOHSCROLL 0x0080L
#define ES_NOHIDESEL 0x0100L
#define ES_READONLY 0x0800L
#define ES_WANTRETURN 0x1000L
#define ES_NUMBER 0x2000L
#define EM_GETSEL 0x00B0
// wParam and lParam are the start and end positions. 0 and -1 select the whole text, and a start
// of -1 removes the selection.
#define EM_SETSEL 0x00B1
#define EM_GETMODIFY 0x00B8
#define EM_SETMODIFY 0x00B9
#define EM_REPLACESEL 0x00C2
#define EM_LIMITTEXT 0x00C5
#define EM_CANUNDO 0x00C6
#define EM_UNDO 0x00C7
#define EM_EMPTYUNDOBUFFER 0x00CD
#define EM_SETREADONLY 0x00CF
#define EM_GETLIMITTEXT 0x00D5
#define EM_SETLIMITTEXT EM_LIMITTEXT
#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
// Sent after the text has changed and been redrawn; EN_UPDATE comes before the redraw. A handler
// that sets the same edit's text triggers the notification again and needs a guard against
// recursion.
#define EN_CHANGE 0x0300
#define EN_UPDATE 0x0400
#define EN_ERRSPACE 0x0500
#define EN_MAXTEXT 0x0501

// ---- statics ----
#define SS_LEFT 0x00000000L
#define SS_CENTER 0x00000001L
#define SS_RIGHT 0x00000002L
#define SS_ICON 0x00000003L
#define SS_BLACKRECT 0x00000004L
#define SS_GRAYRECT 0x00000005L
#define SS_WHITERECT 0x00000006L
#define SS_BLACKFRAME 0x00000007L
#define SS_GRAYFRAME 0x00000008L
#define SS_WHITEFRAME 0x00000009L
#define SS_SIMPLE 0x0000000BL
#define SS_OWNERDRAW 0x0000000DL
#define SS_BITMAP 0x0000000EL
#define SS_ETCHEDFRAME 0x00000012L
// Five bits rather than the four of BS_TYPEMASK, since SS_ETCHEDFRAME is 0x12. A four-bit mask
// would turn it into 2, SS_RIGHT.
#define SS_TYPEMASK 0x0000001FL
#define SS_NOPREFIX 0x00000080L
#define SS_NOTIFY 0x00000100L
#define SS_CENTERIMAGE 0x00000200L
#define SS_REALSIZEIMAGE 0x00000800L
#define SS_SUNKEN 0x00001000L
#define STM_SETICON 0x0170
#define STM_GETICON 0x0171
#define STM_SETIMAGE 0x0172
#define STM_GETIMAGE 0x0173
#define STN_CLICKED 0
#define STN_DBLCLK 1


// ---- list boxes ----
#define LBS_NOTIFY 0x0001L
#define LBS_SORT 0x0002L
#define LBS_NOREDRAW 0x0004L
#define LBS_MULTIPLESEL 0x0008L
#define LBS_OWNERDRAWFIXED 0x0010L
#define LBS_HASSTRINGS 0x0040L
#define LBS_NOINTEGRALHEIGHT 0x0100L
// Comes to 0x00A00003: a sorted, notifying list with a border and a vertical scroll bar. Because
// of the sort, an index noted earlier can shift when a string is added.
#define LBS_STANDARD (LBS_NOTIFY | LBS_SORT | WS_VSCROLL | WS_BORDER)
#define LB_OKAY 0
// Also a value LB_GETITEMDATA can return for an item that holds -1, so that result alone does not
// prove failure.
#define LB_ERR (-1)
#define LB_ERRSPACE (-2)
#define LB_ADDSTRING 0x0180
#define LB_INSERTSTRING 0x0181
#define LB_DELETESTRING 0x0182
#define LB_RESETCONTENT 0x0184
#define LB_SETCURSEL 0x0186
#define LB_GETCURSEL 0x0188
#define LB_GETTEXT 0x0189
#define LB_GETTEXTLEN 0x018A
#define LB_GETCOUNT 0x018B
#define LB_FINDSTRING 0x018F
#define LB_GETITEMDATA 0x0199
#define LB_SETITEMDATA 0x019A
#define LB_SETITEMHEIGHT 0x01A0
#define LB_GETITEMHEIGHT 0x01A1
#define LB_FINDSTRINGEXACT 0x01A2
// Notification codes travel in the high word of wParam, where -2 arrives as 0xFFFE. Cast the word
// to a signed 16-bit value before comparing. CBN_ERRSPACE needs the same care.
#define LBN_ERRSPACE (-2)
#define LBN_SELCHANGE 1
#define LBN_DBLCLK 2
#define LBN_SELCANCEL 3
#define LBN_SETFOCUS 4
#define LBN_KILLFOCUS 5

// ---- combo boxes ----
#define CBS_SIMPLE 0x0001L
#define CBS_DROPDOWN 0x0002L
// Numerically CBS_SIMPLE | CBS_DROPDOWN, so the kind is found by masking with 3 and comparing, not
// by testing one bit.
#define CBS_DROPDOWNLIST 0x0003L
#define CBS_OWNERDRAWFIXED 0x0010L
#define CBS_OWNERDRAWVARIABLE 0x0020L
#define CBS_AUTOHSCROLL 0x0040L
#define CBS_SORT 0x0100L
#define CBS_HASSTRINGS 0x0200L
#define CBS_NOINTEGRALHEIGHT 0x0400L
#define CB_OKAY 0
#define CB_ERR (-1)
#define CB_ERRSPACE (-2)
#define CB_GETEDITSEL 0x0140
#define CB_LIMITTEXT 0x0141
#define CB_SETEDITSEL 0x0142
#define CB_ADDSTRING 0x0143
#define CB_DELETESTRING 0x0144
#define CB_GETCOUNT 0x0146
#define CB_GETCURSEL 0x0147
#define CB_GETLBTEXT 0x0148
#define CB_GETLBTEXTLEN 0x0149
#define CB_INSERTSTRING 0x014A
#define CB_RESETCONTENT 0x014B
#define CB_FINDSTRING 0x014C
#define CB_SELECTSTRING 0x014D
#define CB_SETCURSEL 0x014E
#define CB_SHOWDROPDOWN 0x014F
#define CB_GETITEMDATA 0x0150
#define CB_SETITEMDATA 0x0151
#define CB_SETITEMHEIGHT 0x0153
#define CB_GETITEMHEIGHT 0x0154
#define CB_GETDROPPEDSTATE 0x0157
#define CB_FINDSTRINGEXACT 0x0158
#define CB_GETDROPPEDWIDTH 0x015F
#define CB_SETDROPPEDWIDTH 0x0160
#define CBN_ERRSPACE (-1)
#define CBN_SELCHANGE 1
#define CBN_DBLCLK 2
#define CBN_SETFOCUS 3
#define CBN_KILLFOCUS 4
#define CBN_EDITCHANGE 5
#define CBN_EDITUPDATE 6
#define CBN_DROPDOWN 7
#define CBN_CLOSEUP 8
// Comes when the user accepts a choice, while CBN_SELENDCANCEL means it is to be dropped. A
// CBN_SELCHANGE seen while the list is open may still be followed by either.
#define CBN_SELENDOK 9
#define CBN_SELENDCANCEL 10

// Owner-drawn items
#define ODT_MENU 1
#define ODT_LISTBOX 2
#define ODT_COMBOBOX 3
#define ODT_BUTTON 4
#define ODT_STATIC 5
// Sent with WM_MEASUREITEM for the owner to fill in itemWidth and itemHeight; the other fields are
// input. No window handle is included, so CtlID identifies the control.
typedef struct tagMEASUREITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemWidth;
  UINT itemHeight;
  ULONG_PTR itemData;
} MEASUREITEMSTRUCT, *LPMEASUREITEMSTRUCT;
#define ODA_DRAWENTIRE 0x0001
#define ODA_SELECT 0x0002
#define ODA_FOCUS 0x0004
#define ODS_SELECTED 0x0001
#define ODS_GRAYED 0x0002
#define ODS_DISABLED 0x0004
#define ODS_CHECKED 0x0008
#define ODS_FOCUS 0x0010
#define ODS_DEFAULT 0x0020
#define ODS_COMBOBOXEDIT 0x1000
typedef struct tagDRAWITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;  // (UINT)-1 for an empty combo box's selection field
  // ODA_ bits say why drawing is asked for, while itemState holds the ODS_ bits for how the item
  // should look afterwards.
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;
  // Shared with the control, so objects selected into it must be put back before WM_DRAWITEM
  // returns.
  HDC hDC;
  RECT rcItem;
  ULONG_PTR itemData;
} DRAWITEMSTRUCT, *PDRAWITEMSTRUCT, *LPDRAWITEMSTRUCT;
// Five 4-byte fields end at 20 and padding moves hwndItem to 24. hDC follows at 32, the rectangle
// at 40 and itemData at 56, which ends the record at 64.
static_assert(sizeof(DRAWITEMSTRUCT) == 64 && offsetof(DRAWITEMSTRUCT, hwndItem) == 24 &&
              offsetof(DRAWITEMSTRUCT, rcItem) == 40);


// ---- message boxes ----
#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_ABORTRETRYIGNORE 0x00000002L
#define MB_YESNOCANCEL 0x00000003L
#define MB_YESNO 0x00000004L
#define MB_RETRYCANCEL 0x00000005L
// A message box type packs separate fields: buttons in the low four bits, icon in the next four,
// default button in the four after. For example, 0x124 is MB_YESNO, MB_ICONQUESTION and
// MB_DEFBUTTON2.
#define MB_TYPEMASK 0x0000000FL
#define MB_ICONHAND 0x00000010L
#define MB_ICONQUESTION 0x00000020L
#define MB_ICONEXCLAMATION 0x00000030L
#define MB_ICONASTERISK 0x00000040L
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONINFORMATION MB_ICONASTERISK
// The icon is a number in this field. MB_ICONEXCLAMATION, 0x30, contains the bits of MB_ICONHAND
// and MB_ICONQUESTION, so compare the masked value as a whole.
#define MB_ICONMASK 0x000000F0L
#define MB_DEFBUTTON1 0x00000000L
#define MB_DEFBUTTON2 0x00000100L
#define MB_DEFBUTTON3 0x00000200L
#define MB_DEFMASK 0x00000F00L
#define MB_APPLMODAL 0x00000000L
#define MB_SYSTEMMODAL 0x00001000L
#define MB_TASKMODAL 0x00002000L
#define MB_SETFOREGROUND 0x00010000L
#define MB_TOPMOST 0x00040000L
#define MB_RIGHT 0x00080000L
#define MB_RTLREADING 0x00100000L

// The cast to WORD drops higher bits, leaving a pointer value below 0x10000. That is how a callee
// tells an atom from the address of a string.
#define MAKEINTATOM(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))

extern "C" {
// Classes
WINP_API ATOM WINAPI RegisterClassW(const WNDCLASSW* wc);
WINP_API ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* wc);
// Fails with ERROR_CLASS_HAS_WINDOWS while windows of the class exist, so destroy them first.
WINP_API BOOL WINAPI UnregisterClassW(LPCWSTR name, HINSTANCE instance);
WINP_API BOOL WINAPI GetClassInfoW(HINSTANCE instance, LPCWSTR name, WNDCLASSW* wc);
WINP_API BOOL WINAPI GetClassInfoExW(HINSTANCE instance, LPCWSTR name, WNDCLASSEXW* wc);
WINP_API int WINAPI GetClassNameW(HWND hwnd, LPWSTR name, int count);
WINP_API ULONG_PTR WINAPI GetClassLongPtrW(HWND hwnd, int index);
WINP_API ULONG_PTR WINAPI SetClassLongPtrW(HWND hwnd, int index, LONG_PTR value);
WINP_API DWORD WINAPI GetClassLongW(HWND hwnd, int index);
// Changes affect the whole class, not just the given window. The 32-bit value cannot hold a
// pointer on a 64-bit build; use SetClassLongPtrW for procedures, brushes and icons.
WINP_API DWORD WINAPI SetClassLongW(HWND hwnd, int index, LONG value);

// Windows
WINP_API HWND WINAPI CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR name, DWORD style, int x, int y,
                                     int cx, int cy, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Must be called by the thread that created the window. Another thread can post WM_CLOSE and let
// the owning thread do it.
WINP_API BOOL WINAPI DestroyWindow(HWND hwnd);
WINP_API BOOL WINAPI IsWindow(HWND hwnd);
WINP_API BOOL WINAPI IsWindowEnabled(HWND hwnd);
WINP_API BOOL WINAPI IsWindowVisible(HWND hwnd);
WINP_API BOOL WINAPI IsIconic(HWND hwnd);
WINP_API BOOL WINAPI IsZoomed(HWND hwnd);
WINP_API BOOL WINAPI IsChild(HWND parent, HWND hwnd);
// Returns whether the window was disabled before, not whether the call worked. Re-enable a
// dialog's owner before destroying the dialog, or activation can pass to some other window.
WINP_API BOOL WINAPI EnableWindow(HWND hwnd, BOOL enable);
// Returns whether the window was visible before, so FALSE is an ordinary result for a first show.
WINP_API BOOL WINAPI ShowWindow(HWND hwnd, int cmd);
WINP_API BOOL WINAPI SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags);
WINP_API BOOL WINAPI MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint);
WINP_API BOOL WINAPI GetWindowRect(HWND hwnd, LPRECT rect);
WINP_API BOOL WINAPI GetClientRect(HWND hwnd, LPRECT rect);
// A RECT can be converted as two points with count 2. The returned offsets can rightly be 0, so
// clear the last error first if failure must be told apart.
WINP_API int WINAPI MapWindowPoints(HWND from, HWND to, LPPOINT points, UINT count);
WINP_API BOOL WINAPI ScreenToClient(HWND hwnd, LPPOINT point);
WINP_API BOOL WINAPI ClientToScreen(HWND hwnd, LPPOINT point);
WINP_API BOOL WINAPI GetWindowPlacement(HWND hwnd, WINDOWPLACEMENT* placement);
WINP_API BOOL WINAPI SetWindowPlacement(HWND hwnd, const WINDOWPLACEMENT* placement);
WINP_API HWND WINAPI WindowFromPoint(POINT point);
WINP_API HWND WINAPI ChildWindowFromPoint(HWND parent, POINT point);

WINP_API LONG_PTR WINAPI GetWindowLongPtrW(HWND hwnd, int index);
// Returns the previous value, which may itself be 0: clear the last error beforehand to recognise
// failure. When replacing GWLP_WNDPROC, keep the old procedure and call it through
// CallWindowProcW.
WINP_API LONG_PTR WINAPI SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
WINP_API LONG WINAPI GetWindowLongW(HWND hwnd, int index);
WINP_API LONG WINAPI SetWindowLongW(HWND hwnd, int index, LONG value);
// The return value is the thread id; the process id goes out through the pointer, which may be
// null when it is not wanted.
WINP_API DWORD WINAPI GetWindowThreadProcessId(HWND hwnd, LPDWORD process_id);

WINP_API BOOL WINAPI SetWindowTextW(HWND hwnd, LPCWSTR text);
// count includes the terminator, so a buffer of 10 receives at most 9 characters and longer text
// is cut.
WINP_API int WINAPI GetWindowTextW(HWND hwnd, LPWSTR text, int count);
WINP_API int WINAPI GetWindowTextLengthW(HWND hwnd);

// Gives the owner for an owned popup and the parent for a child. GetAncestor with GA_PARENT leaves
// owners out.
WINP_API HWND WINAPI GetParent(HWND hwnd);
// Does not change WS_CHILD or WS_POPUP, so the caller adjusts the style when turning a top-level
// window into a child or back.
WINP_API HWND WINAPI SetParent(HWND hwnd, HWND parent);
WINP_API HWND WINAPI GetAncestor(HWND hwnd, UINT flags);
WINP_API HWND WINAPI GetWindow(HWND hwnd, UINT cmd);
WINP_API HWND WINAPI GetTopWindow(HWND hwnd);
WINP_API HWND WINAPI GetLastActivePopup(HWND hwnd);
WINP_API HWND WINAPI GetDesktopWindow(void);
WINP_API BOOL WINAPI EnumWindows(WNDENUMPROC proc, LPARAM param);
WINP_API BOOL WINAPI EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM param);
WINP_API BOOL WINAPI EnumThreadWindows(DWORD thread_id, WNDENUMPROC proc, LPARAM param);
WINP_API HWND WINAPI FindWindowW(LPCWSTR class_name, LPCWSTR title);
// A null after starts at the first child. Passing the last result back in walks through further
// matches until null is returned.
WINP_API HWND WINAPI FindWindowExW(HWND parent, HWND after, LPCWSTR class_name, LPCWSTR title);
WINP_API HWND WINAPI GetDlgItem(HWND dialog, int id);
WINP_API int WINAPI GetDlgCtrlID(HWND hwnd);

// Focus and activation
WINP_API HWND WINAPI SetFocus(HWND hwnd);
WINP_API HWND WINAPI GetFocus(void);
// The key's state as of the last keyboard message the thread took from its
// queue: the high bit set while down.
WINP_API SHORT WINAPI GetKeyState(int vkey);
WINP_API HWND WINAPI SetActiveWindow(HWND hwnd);
WINP_API HWND WINAPI GetActiveWindow(void);
WINP_API BOOL WINAPI SetForegroundWindow(HWND hwnd);
WINP_API HWND WINAPI GetForegroundWindow(void);
WINP_API BOOL WINAPI BringWindowToTop(HWND hwnd);
WINP_API HWND WINAPI SetCapture(HWND hwnd);
WINP_API HWND WINAPI GetCapture(void);
WINP_API BOOL WINAPI ReleaseCapture(void);

// Properties
WINP_API BOOL WINAPI SetPropW(HWND hwnd, LPCWSTR name, HANDLE data);
WINP_API HANDLE WINAPI GetPropW(HWND hwnd, LPCWSTR name);
// Returns the stored handle and does not free what it refers to, so the caller must release it.
// Remove a window's properties before it is gone.
WINP_API HANDLE WINAPI RemovePropW(HWND hwnd, LPCWSTR name);

// Messages
WINP_API LRESULT WINAPI DefWindowProcW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Calls a saved procedure, the usual last step of a subclass procedure. Going through the window's
// current procedure instead would recurse into the subclass.
WINP_API LRESULT WINAPI CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
WINP_API LRESULT WINAPI SendMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Returns before the message is handled, so data behind a pointer argument must outlive the call
// and be freed by the receiver. If posting fails, the sender still owns it.
WINP_API BOOL WINAPI PostMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Fails with ERROR_INVALID_THREAD_ID if the target has no queue. A new thread should make a window
// call, such as PeekMessageW, and signal that it is ready before others post to it.
WINP_API BOOL WINAPI PostThreadMessageW(DWORD thread_id, UINT msg, WPARAM wparam, LPARAM lparam);
WINP_API VOID WINAPI PostQuitMessage(int exit_code);
// Returns 0 for WM_QUIT and -1 on an error such as a dead window handle. A loop testing just for
// nonzero would keep going on -1, so test for greater than 0.
WINP_API BOOL WINAPI GetMessageW(LPMSG msg, HWND hwnd, UINT min, UINT max);
// Returns at once, with FALSE when nothing matches. WM_PAINT stays pending even with PM_REMOVE
// until the update region is validated.
WINP_API BOOL WINAPI PeekMessageW(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT remove);
// Leaves the given message as it is and posts a WM_CHAR or WM_SYSCHAR for a key press that makes a
// character, so it must run before DispatchMessageW.
WINP_API BOOL WINAPI TranslateMessage(const MSG* msg);
// For a WM_TIMER whose lParam is not null it calls that TIMERPROC instead of the window procedure.
WINP_API LRESULT WINAPI DispatchMessageW(const MSG* msg);
WINP_API BOOL WINAPI WaitMessage(void);
WINP_API BOOL WINAPI InSendMessage(void);
// The high word tells what is in the queue now and the low word what was added since the last
// check. A set bit does not promise that the next read returns a message.
WINP_API DWORD WINAPI GetQueueStatus(UINT flags);
// Returns WAIT_OBJECT_0 + count when the queue woke it: with 2 handles, result 2 means messages
// and 0 or 1 a handle. Drain the queue before waiting again.
WINP_API DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms,
                                                DWORD wake_mask);
WINP_API DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD ms, DWORD wake_mask,
                                                  DWORD flags);

// Timers (the layer's clock; elapse clamped to 10 ms .. 0x7FFFFFFF)
WINP_API UINT_PTR WINAPI SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc);
// Identified by the same window and id that SetTimer was given. For a timer set without a window,
// pass the id SetTimer returned.
WINP_API BOOL WINAPI KillTimer(HWND hwnd, UINT_PTR id);

// Painting
WINP_API BOOL WINAPI InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
// Call with a null rectangle to validate the whole client area. A window that handles WM_PAINT
// without validating keeps receiving it.
WINP_API BOOL WINAPI ValidateRect(HWND hwnd, const RECT* rect);
// Ask before BeginPaint, since that call empties the update region.
WINP_API BOOL WINAPI GetUpdateRect(HWND hwnd, LPRECT rect, BOOL erase);
// Sends WM_PAINT straight to the window procedure if there is an update region, without waiting
// for the queue. The caller must be ready for its paint code to run inside this call.
WINP_API BOOL WINAPI UpdateWindow(HWND hwnd);
WINP_API BOOL WINAPI RedrawWindow(HWND hwnd, const RECT* rect, HRGN region, UINT flags);
// Validates the update region and reports it; hdc stays null until the
// window layer draws (client GDI).
WINP_API HDC WINAPI BeginPaint(HWND hwnd, LPPAINTSTRUCT paint);
// Pairs with each BeginPaint and takes the same PAINTSTRUCT, so the record must be kept unchanged
// between the two.
WINP_API BOOL WINAPI EndPaint(HWND hwnd, const PAINTSTRUCT* paint);

// Hooks (per thread)
WINP_API HHOOK WINAPI SetWindowsHookExW(int id, HOOKPROC proc, HINSTANCE module, DWORD thread_id);
// A hook procedure returns this result for codes it does not decide itself, and for negative codes
// without further processing. Skipping it hides events from hooks installed earlier.
WINP_API LRESULT WINAPI CallNextHookEx(HHOOK hook, int code, WPARAM wparam, LPARAM lparam);
WINP_API BOOL WINAPI UnhookWindowsHookEx(HHOOK hook);

// Cursor and the desktop
WINP_API HCURSOR WINAPI LoadCursorW(HINSTANCE instance, LPCWSTR name);
WINP_API HCURSOR WINAPI SetCursor(HCURSOR cursor);
WINP_API HCURSOR WINAPI GetCursor(void);
WINP_API BOOL WINAPI GetCursorPos(LPPOINT point);
WINP_API BOOL WINAPI SetCursorPos(int x, int y);
WINP_API int WINAPI GetSystemMetrics(int index);
WINP_API DWORD WINAPI GetGuiResources(HANDLE process, DWORD flags);
WINP_API BOOL WINAPI SetRect(LPRECT rect, int left, int top, int right, int bottom);
WINP_API BOOL WINAPI SetRectEmpty(LPRECT rect);
WINP_API BOOL WINAPI IsRectEmpty(const RECT* rect);
// The left and top edges count as inside, the right and bottom do not. In a rectangle from 0,0 to
// 10,10 the point 9,9 is inside and 10,10 is outside.
WINP_API BOOL WINAPI PtInRect(const RECT* rect, POINT point);
WINP_API BOOL WINAPI OffsetRect(LPRECT rect, int dx, int dy);
// Moves each edge outward, so the width grows by twice dx: left 10 and right 20 with dx 2 become 8
// and 22. Negative values shrink the rectangle.
WINP_API BOOL WINAPI InflateRect(LPRECT rect, int dx, int dy);
// Returns FALSE and an empty result when the rectangles do not overlap. Sharing an edge is not an
// overlap.
WINP_API BOOL WINAPI IntersectRect(LPRECT out, const RECT* a, const RECT* b);
WINP_API BOOL WINAPI UnionRect(LPRECT out, const RECT* a, const RECT* b);
WINP_API BOOL WINAPI EqualRect(const RECT* a, const RECT* b);
WINP_API BOOL WINAPI CopyRect(LPRECT out, const RECT* in);

// Dialogs from RT_DIALOG templates (DLGTEMPLATE). Dialog units come from
// fixed base units (6 x 13 pixels for an 8-point face at 96 dots per inch,
// scaled by the point size) until client GDI measures the template's font.
WINP_API INT_PTR WINAPI DialogBoxParamW(HINSTANCE instance, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param);
WINP_API INT_PTR WINAPI DialogBoxIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATE tmpl, HWND parent, DLGPROC proc,
                                                LPARAM param);
// Returns at once with a modeless dialog. The caller's message loop must pass messages through
// IsDialogMessageW for Tab, Enter and Escape to work, and the dialog is closed with DestroyWindow,
// not EndDialog.
WINP_API HWND WINAPI CreateDialogParamW(HINSTANCE instance, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param);
WINP_API HWND WINAPI CreateDialogIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATE tmpl, HWND parent, DLGPROC proc,
                                                LPARAM param);
// Marks a modal dialog as finished and returns, so code after it in the dialog procedure still
// runs. The result becomes the return value of the DialogBox call.
WINP_API BOOL WINAPI EndDialog(HWND dialog, INT_PTR result);
// For window procedures of private dialog classes. A DLGPROC must not call it, since it calls the
// DLGPROC and the two would recurse.
WINP_API LRESULT WINAPI DefDlgProcW(HWND dialog, UINT msg, WPARAM wparam, LPARAM lparam);
// When it returns TRUE the message has been handled and must not also go to TranslateMessage or
// DispatchMessageW.
WINP_API BOOL WINAPI IsDialogMessageW(HWND dialog, LPMSG msg);
// Scales x by a quarter and y by an eighth of the base units. With 6 x 13 units, a 40 by 16
// rectangle becomes 60 by 26 pixels.
WINP_API BOOL WINAPI MapDialogRect(HWND dialog, LPRECT rect);
// Packs the width in the low word and the height in the high word. It describes the system font,
// so MapDialogRect is the right choice for a dialog with its own font.
WINP_API LONG WINAPI GetDialogBaseUnits(void);
WINP_API HWND WINAPI GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous);
WINP_API HWND WINAPI GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous);
WINP_API LRESULT WINAPI SendDlgItemMessageW(HWND dialog, int id, UINT msg, WPARAM wparam, LPARAM lparam);
WINP_API BOOL WINAPI SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
WINP_API UINT WINAPI GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int count);
// Returns 0 both for the text 0 and for text that is no number; translated tells them apart. With
// is_signed set, cast the result to int.
WINP_API UINT WINAPI GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL is_signed);
WINP_API BOOL WINAPI SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed);
WINP_API BOOL WINAPI CheckDlgButton(HWND dialog, int id, UINT check);
WINP_API UINT WINAPI IsDlgButtonChecked(HWND dialog, int id);
// Checks one button and clears the others with ids from first to last, so the group's ids should
// be consecutive with no unrelated control between them.
WINP_API BOOL WINAPI CheckRadioButton(HWND dialog, int first, int last, int check);
// Turns a wanted client rectangle into the window rectangle. The left and top can become negative,
// so take the size as right - left and bottom - top.
WINP_API BOOL WINAPI AdjustWindowRectEx(LPRECT rect, DWORD style, BOOL menu, DWORD ex_style);
// A real dialog of the layer's making; see winp/ui.h for how it is answered.
WINP_API int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
}
