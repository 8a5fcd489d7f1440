// The common dialogs: GetOpenFileNameW and ChooseColorW, real dialog windows
// built by the layer and answered like message boxes (winp/ui.h): by the test
// driver's `answer file ...` and `answer color ...` steps or by a person.
// With no answer, WINUI_BOXES decides as for message boxes: "strict" records
// the dialog unanswered and returns FALSE, "unattended" presses OK (the
// initial file name, if any, or the initial colour), otherwise the title goes
// to standard error and the dialog waits.
//
// Hooks and custom templates are not run: asking for them fails with
// CDERR_DIALOGFAILURE. The filter list is read as pairs up to its empty
// string, and never beyond 4096 characters (a pair cut there is dropped); the
// custom colours are exactly 16 entries, only read.
#pragma once

#include <win/user.h>

typedef UINT_PTR(CALLBACK* LPOFNHOOKPROC)(HWND, UINT, WPARAM, LPARAM);
typedef UINT_PTR(CALLBACK* LPCCHOOKPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagOFNW {
  DWORD lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;
  LPCWSTR lpstrFilter;
  LPWSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;
  LPWSTR lpstrFile;
  DWORD nMaxFile;
  LPWSTR lpstrFileTitle;
  DWORD nMaxFileTitle;
  LPCWSTR lpstrInitialDir;
  LPCWSTR lpstrTitle;
  DWORD Flags;
  WORD nFileOffset;
  WORD nFileExtension;
  LPCWSTR lpstrDefExt;
  LPARAM lCustData;
  LPOFNHOOKPROC lpfnHook;
  LPCWSTR lpTemplateName;
  void* pvReserved;
  DWORD dwReserved;
  DWORD FlagsEx;
} OPENFILENAMEW, *LPOPENFILENAMEW;
static_assert(sizeof(OPENFILENAMEW) == 152 && offsetof(OPENFILENAMEW, nFilterIndex) == 44 &&
              offsetof(OPENFILENAMEW, Flags) == 96 && offsetof(OPENFILENAMEW, nFileExtension) == 102 &&
              offsetof(OPENFILENAMEW, lpTemplateName) == 128 && offsetof(OPENFILENAMEW, FlagsEx) == 148);
#define OPENFILENAME_SIZE_VERSION_400W offsetof(OPENFILENAMEW, pvReserved)

typedef struct tagCHOOSECOLORW {
  DWORD lStructSize;
  HWND hwndOwner;
  HWND hInstance;
  COLORREF rgbResult;
  COLORREF* lpCustColors;
  DWORD Flags;
  LPARAM lCustData;
  LPCCHOOKPROC lpfnHook;
  LPCWSTR lpTemplateName;
} CHOOSECOLORW, *LPCHOOSECOLORW;
static_assert(sizeof(CHOOSECOLORW) == 72 && offsetof(CHOOSECOLORW, rgbResult) == 24 &&
              offsetof(CHOOSECOLORW, lpCustColors) == 32 && offsetof(CHOOSECOLORW, Flags) == 40);

#define OFN_READONLY 0x00000001
#define OFN_OVERWRITEPROMPT 0x00000002
#define OFN_HIDEREADONLY 0x00000004
#define OFN_NOCHANGEDIR 0x00000008
#define OFN_SHOWHELP 0x00000010
#define OFN_ENABLEHOOK 0x00000020
#define OFN_ENABLETEMPLATE 0x00000040
#define OFN_ENABLETEMPLATEHANDLE 0x00000080
#define OFN_NOVALIDATE 0x00000100
#define OFN_ALLOWMULTISELECT 0x00000200
#define OFN_EXTENSIONDIFFERENT 0x00000400
#define OFN_PATHMUSTEXIST 0x00000800
#define OFN_FILEMUSTEXIST 0x00001000
#define OFN_CREATEPROMPT 0x00002000
#define OFN_SHAREAWARE 0x00004000
#define OFN_NOREADONLYRETURN 0x00008000
#define OFN_NOTESTFILECREATE 0x00010000
#define OFN_NONETWORKBUTTON 0x00020000
#define OFN_NOLONGNAMES 0x00040000
#define OFN_EXPLORER 0x00080000
#define OFN_NODEREFERENCELINKS 0x00100000
#define OFN_LONGNAMES 0x00200000
#define OFN_ENABLESIZING 0x00800000
#define OFN_DONTADDTORECENT 0x02000000
#define OFN_FORCESHOWHIDDEN 0x10000000

#define CC_RGBINIT 0x00000001
#define CC_FULLOPEN 0x00000002
#define CC_PREVENTFULLOPEN 0x00000004
#define CC_SHOWHELP 0x00000008
#define CC_ENABLEHOOK 0x00000010
#define CC_ENABLETEMPLATE 0x00000020
#define CC_ENABLETEMPLATEHANDLE 0x00000040
#define CC_SOLIDCOLOR 0x00000080
#define CC_ANYCOLOR 0x00000100

#define CDERR_DIALOGFAILURE 0xFFFF
#define CDERR_STRUCTSIZE 0x0001
#define CDERR_INITIALIZATION 0x0002
#define CDERR_NOTEMPLATE 0x0003
#define CDERR_NOHINSTANCE 0x0004
#define CDERR_MEMALLOCFAILURE 0x0009
#define CDERR_NOHOOK 0x000B
#define FNERR_SUBCLASSFAILURE 0x3001
#define FNERR_INVALIDFILENAME 0x3002
#define FNERR_BUFFERTOOSMALL 0x3003

extern "C" {
// TRUE with the chosen path in lpstrFile, nFileOffset, nFileExtension,
// nFilterIndex, lpstrFileTitle and OFN_READONLY filled. FALSE when cancelled
// (CommDlgExtendedError 0) or failed: a path longer than nMaxFile - 1 gives
// FNERR_BUFFERTOOSMALL with the characters needed in lpstrFile's first WORD.
// With OFN_PATHMUSTEXIST an answer whose folder does not exist is refused with
// a warning box, and the dialog stays open.
WINP_API BOOL WINAPI GetOpenFileNameW(LPOPENFILENAMEW ofn);
// TRUE with the chosen colour in rgbResult; the dialog starts from rgbResult
// with CC_RGBINIT, else from black.
WINP_API BOOL WINAPI ChooseColorW(LPCHOOSECOLORW cc);
// The calling thread's error of its last common dialog, 0 after success or cancel.
WINP_API DWORD WINAPI CommDlgExtendedError(void);
}

#define GetOpenFileName GetOpenFileNameW
#define ChooseColor ChooseColorW
#define OPENFILENAME OPENFILENAMEW
#define CHOOSECOLOR CHOOSECOLORW
