// The printer-driver UI interface: the records and numbers the spooler and the
// common property sheet exchange with a driver UI library, and the
// property-sheet page record. The layer's property-sheet host is in
// winp/propsheet.h.
#pragma once

#include "win/devmode.h"
#include "win/resource.h"
#include "win/types.h"

// ---- property-sheet pages ----
#ifndef WINP_DLGPROC_DEFINED
#define WINP_DLGPROC_DEFINED
typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);
#endif

#ifndef WINP_PROPSHEETPAGEW_DEFINED
#define WINP_PROPSHEETPAGEW_DEFINED
// Declared ahead of its body because the callback type takes a pointer to the record while the
// record itself stores such a callback.
struct _PROPSHEETPAGEW;
typedef UINT(CALLBACK* LPFNPSPCALLBACKW)(HWND hwnd, UINT uMsg, struct _PROPSHEETPAGEW* ppsp);

// Most optional members count only when their PSP_ bit is set in dwFlags, so a filled member
// without its bit is ignored.
typedef struct _PROPSHEETPAGEW {
  DWORD dwSize;
  DWORD dwFlags;
  HINSTANCE hInstance;
  // PSP_DLGINDIRECT selects pResource, a dialog template already in memory; without it,
  // pszTemplate names a template resource in hInstance.
  union {
    LPCWSTR pszTemplate;
    LPCDLGTEMPLATE pResource;
  };
  // PSP_USEHICON selects hIcon and PSP_USEICONID selects pszIcon. Both share the same eight bytes,
  // so setting the wrong bit makes a handle be read as a resource name.
  union {
    HICON hIcon;
    LPCWSTR pszIcon;
  };
  LPCWSTR pszTitle;
  DLGPROC pfnDlgProc;
  LPARAM lParam;
  // Called only with PSP_USECALLBACK set; its uMsg is one of the PSPCB_ numbers.
  LPFNPSPCALLBACKW pfnCallback;
  UINT* pcRefParent;
  LPCWSTR pszHeaderTitle;
  LPCWSTR pszHeaderSubTitle;
  HANDLE hActCtx;
  union {
    HBITMAP hbmHeader;
    LPCWSTR pszbmHeader;
  };
} PROPSHEETPAGEW, *LPPROPSHEETPAGEW;
typedef const PROPSHEETPAGEW* LPCPROPSHEETPAGEW;
// Pins the 64-bit layout that separately built drivers rely on. Two DWORDs and hInstance fill
// bytes 0 to 15, so the template union starts at 16; the icon union and title put pfnDlgProc at
// 40, and the last union at 96 ends the record at 104.
static_assert(sizeof(PROPSHEETPAGEW) == 104 && offsetof(PROPSHEETPAGEW, pszTemplate) == 16 &&
              offsetof(PROPSHEETPAGEW, pfnDlgProc) == 40 && offsetof(PROPSHEETPAGEW, lParam) == 48 &&
              offsetof(PROPSHEETPAGEW, pfnCallback) == 56 && offsetof(PROPSHEETPAGEW, hActCtx) == 88);

#define PSP_DEFAULT 0x00000000
#define PSP_DLGINDIRECT 0x00000001
#define PSP_USEHICON 0x00000002
#define PSP_USEICONID 0x00000004
#define PSP_USETITLE 0x00000008
#define PSP_RTLREADING 0x00000010
#define PSP_HASHELP 0x00000020
#define PSP_USEREFPARENT 0x00000040
#define PSP_USECALLBACK 0x00000080
#define PSP_PREMATURE 0x00000400
#define PSP_HIDEHEADER 0x00000800
#define PSP_USEHEADERTITLE 0x00001000
#define PSP_USEHEADERSUBTITLE 0x00002000
#define PSP_USEFUSIONCONTEXT 0x00004000

#define PSPCB_ADDREF 0
#define PSPCB_RELEASE 1
// The return value matters here: zero from the callback stops the page from being created.
#define PSPCB_CREATE 2
#endif

// ---- the common property sheet's callback and its functions ----
typedef LONG_PTR(CALLBACK* PFNCOMPROPSHEET)(HANDLE hComPropSheet, UINT Function, LPARAM lParam1, LPARAM lParam2);

// These numbers go in the Function argument of PFNCOMPROPSHEET, and each one decides how lParam1
// and lParam2 are read. Names ending in A and W differ in the text form of the data, so they can't
// be swapped.
#define CPSFUNC_ADD_HPROPSHEETPAGE 0
#define CPSFUNC_ADD_PROPSHEETPAGEW 1
#define CPSFUNC_ADD_PCOMPROPSHEETUIA 2
#define CPSFUNC_ADD_PCOMPROPSHEETUIW 3
#define CPSFUNC_ADD_PFNPROPSHEETUIA 4
#define CPSFUNC_ADD_PFNPROPSHEETUIW 5
#define CPSFUNC_DELETE_HCOMPROPSHEET 6
#define CPSFUNC_SET_HSTARTPAGE 7
#define CPSFUNC_GET_PAGECOUNT 8
#define CPSFUNC_SET_RESULT 9
#define CPSFUNC_GET_HPSUIPAGES 10
#define CPSFUNC_LOAD_CPSUI_STRINGA 11
#define CPSFUNC_LOAD_CPSUI_STRINGW 12
#define CPSFUNC_LOAD_CPSUI_ICON 13
#define CPSFUNC_GET_PFNPROPSHEETUI_ICON 14
#define CPSFUNC_ADD_PROPSHEETPAGEA 15
#define CPSFUNC_INSERT_PSUIPAGEA 16
#define CPSFUNC_INSERT_PSUIPAGEW 17
#define CPSFUNC_SET_PSUIPAGE_TITLEA 18
#define CPSFUNC_SET_PSUIPAGE_TITLEW 19
#define CPSFUNC_SET_PSUIPAGE_ICON 20
#define CPSFUNC_SET_DATABLOCK 21
#define CPSFUNC_QUERY_DATABLOCK 22
#define CPSFUNC_SET_DMPUB_HIDEBITS 23
#define CPSFUNC_IGNORE_CPSUI_PSN_APPLY 24
#define CPSFUNC_DO_APPLY_CPSUI 25
#define CPSFUNC_SET_FUSION_CONTEXT 26

// Results a sheet hands back (SETRESULT_INFO::Result, CPSFUNC_SET_RESULT).
#define CPSUI_CANCEL 0
#define CPSUI_OK 1
#define CPSUI_RESTARTWINDOWS 2
#define CPSUI_REBOOTSYSTEM 3

// ---- the sheet export's reasons and records ----
#define PROPSHEETUI_REASON_INIT 0
#define PROPSHEETUI_REASON_GET_INFO_HEADER 1
#define PROPSHEETUI_REASON_DESTROY 2
#define PROPSHEETUI_REASON_SET_RESULT 3
#define PROPSHEETUI_REASON_GET_ICON 4
// Numeric order is not call order: this reason has the highest number yet comes before
// PROPSHEETUI_REASON_INIT, which is 0.
#define PROPSHEETUI_REASON_BEFORE_INIT 5

#define PROPSHEETUI_INFO_VERSION 0x0100
#define PSUIINFO_UNICODE 0x0001

#define PSUIHDRF_OBSOLETE 0x0001
#define PSUIHDRF_NOAPPLYNOW 0x0002
#define PSUIHDRF_PROPTITLE 0x0004
// Tells the reader of PROPSHEETUI_INFO_HEADER to take hIcon from the union instead of IconID.
#define PSUIHDRF_USEHICON 0x0008
#define PSUIHDRF_DEFTITLE 0x0010
#define PSUIHDRF_EXACT_PTITLE 0x0020

typedef struct _PROPSHEETUI_INFO {
  // The four WORDs fill exactly eight bytes, so hComPropSheet follows at 8 without padding.
  WORD cbSize;
  WORD Version;
  WORD Flags;
  WORD Reason;
  HANDLE hComPropSheet;
  PFNCOMPROPSHEET pfnComPropSheet;
  LPARAM lParamInit;
  // Belongs to the sheet function: what it stores during INIT comes back on later calls for the
  // same sheet, which makes it the place for per-sheet state to be released on DESTROY.
  ULONG_PTR UserData;
  ULONG_PTR Result;
} PROPSHEETUI_INFO, *PPROPSHEETUI_INFO;

typedef struct _PROPSHEETUI_INFO_HEADER {
  // Two WORDs take four bytes, and alignment adds four more before pTitle at 8.
  WORD cbSize;
  WORD Flags;
  LPWSTR pTitle;
  HWND hWndParent;
  HINSTANCE hInst;
  union {
    HICON hIcon;
    ULONG_PTR IconID;
  };
} PROPSHEETUI_INFO_HEADER, *PPROPSHEETUI_INFO_HEADER;

typedef struct _SETRESULT_INFO {
  WORD cbSize;
  WORD wReserved;
  HANDLE hSetResult;
  LRESULT Result;
} SETRESULT_INFO, *PSETRESULT_INFO;

// Document properties: the header DocumentPropertiesW and the document
// sheet hand the driver.
typedef struct _DOCUMENTPROPERTYHEADER {
  WORD cbSize;
  WORD Reserved;
  HANDLE hPrinter;
  LPWSTR pszPrinterName;
  PDEVMODEW pdmIn;
  PDEVMODEW pdmOut;
  // Capacity of pdmOut in bytes. A DEVMODEW can carry private driver data after its public part,
  // so sizeof(DEVMODEW) alone may be too small.
  DWORD cbOut;
  DWORD fMode;
} DOCUMENTPROPERTYHEADER, *PDOCUMENTPROPERTYHEADER;

// fMode bits beyond the DM_ mode flags of devmode.h.
#ifndef DM_ADVANCED
#define DM_ADVANCED 0x10
// The guard tests DM_ADVANCED alone, so a header that defines it earlier must supply this flag and
// DM_USER_DEFAULT too.
#define DM_NOPERMISSION 0x20
#define DM_USER_DEFAULT 0x40
#endif

typedef struct _DEVICEPROPERTYHEADER {
  WORD cbSize;
  WORD Flags;
  HANDLE hPrinter;
  LPWSTR pszPrinterName;
} DEVICEPROPERTYHEADER, *PDEVICEPROPERTYHEADER;

// Set in DEVICEPROPERTYHEADER::Flags when the user may not change the printer's settings.
#define DPS_NOPERMISSION 0x0001

typedef struct _DEVQUERYPRINT_INFO {
  WORD cbSize;
  WORD Level;
  HANDLE hPrinter;
  DEVMODEW* pDevMode;
  LPWSTR pszErrorStr;
  // Counts characters, not bytes: a buffer of 100 WCHARs is given as 100, though it occupies 200
  // bytes. cchNeeded uses the same unit.
  DWORD cchErrorStr;
  DWORD cchNeeded;
} DEVQUERYPRINT_INFO, *PDEVQUERYPRINT_INFO;

typedef struct _DRIVER_UPGRADE_INFO_1 {
  LPWSTR pPrinterName;
  LPWSTR pOldDriverDirectory;
} DRIVER_UPGRADE_INFO_1, *PDRIVER_UPGRADE_INFO_1;

static_assert(sizeof(PROPSHEETUI_INFO) == 48 && offsetof(PROPSHEETUI_INFO, Reason) == 6 &&
              offsetof(PROPSHEETUI_INFO, hComPropSheet) == 8 && offsetof(PROPSHEETUI_INFO, lParamInit) == 24 &&
              offsetof(PROPSHEETUI_INFO, UserData) == 32 && offsetof(PROPSHEETUI_INFO, Result) == 40);
static_assert(sizeof(PROPSHEETUI_INFO_HEADER) == 40 && offsetof(PROPSHEETUI_INFO_HEADER, pTitle) == 8 &&
              offsetof(PROPSHEETUI_INFO_HEADER, hInst) == 24 && offsetof(PROPSHEETUI_INFO_HEADER, IconID) == 32);
static_assert(sizeof(SETRESULT_INFO) == 24 && offsetof(SETRESULT_INFO, Result) == 16);
// The two WORDs and padding end at 8, four pointer-sized members run to 40, and cbOut and fMode
// fill the last eight bytes, giving 48.
static_assert(sizeof(DOCUMENTPROPERTYHEADER) == 48 && offsetof(DOCUMENTPROPERTYHEADER, hPrinter) == 8 &&
              offsetof(DOCUMENTPROPERTYHEADER, pdmIn) == 24 && offsetof(DOCUMENTPROPERTYHEADER, cbOut) == 40 &&
              offsetof(DOCUMENTPROPERTYHEADER, fMode) == 44);
static_assert(sizeof(DEVICEPROPERTYHEADER) == 24 && offsetof(DEVICEPROPERTYHEADER, pszPrinterName) == 16);
static_assert(sizeof(DEVQUERYPRINT_INFO) == 40 && offsetof(DEVQUERYPRINT_INFO, pszErrorStr) == 24 &&
              offsetof(DEVQUERYPRINT_INFO, cchNeeded) == 36);
static_assert(sizeof(DRIVER_UPGRADE_INFO_1) == 16);

// The sheet exports' signature (DrvDocumentPropertySheets, DrvDevicePropertySheets).
typedef LONG(WINAPI* PFNPROPSHEETUI)(PPROPSHEETUI_INFO pPSUIInfo, LPARAM lParam);

// ---- DrvConvertDevMode modes ----
#define CDM_CONVERT 0x01
#define CDM_CONVERT351 0x02
#define CDM_DRIVER_DEFAULT 0x04

// ---- DrvPrinterEvent and DrvDriverEvent ----
#define PRINTER_EVENT_CONFIGURATION_CHANGE 0
#define PRINTER_EVENT_ADD_CONNECTION 1
#define PRINTER_EVENT_DELETE_CONNECTION 2
#define PRINTER_EVENT_INITIALIZE 3
#define PRINTER_EVENT_DELETE 4
#define PRINTER_EVENT_CACHE_REFRESH 5
#define PRINTER_EVENT_CACHE_DELETE 6
#define PRINTER_EVENT_ATTRIBUTES_CHANGED 7
#define PRINTER_EVENT_CONFIGURATION_UPDATE 8
#define PRINTER_EVENT_ADD_CONNECTION_NO_UI 9
#define PRINTER_EVENT_DELETE_CONNECTION_NO_UI 10

// A separate flag bit, not an event number; its value equals PRINTER_EVENT_ADD_CONNECTION, so the
// two must not be mixed.
#define PRINTER_EVENT_FLAG_NO_UI 0x00000001

#define DRIVER_EVENT_INITIALIZE 0x00000001
#define DRIVER_EVENT_DELETE 0x00000002

// ---- DrvDocumentEvent ----
#define DOCUMENTEVENT_FIRST 1
#define DOCUMENTEVENT_CREATEDCPRE 1
#define DOCUMENTEVENT_CREATEDCPOST 2
#define DOCUMENTEVENT_RESETDCPRE 3
#define DOCUMENTEVENT_RESETDCPOST 4
#define DOCUMENTEVENT_STARTDOC 5
// Same value as DOCUMENTEVENT_STARTDOC, so a switch can't have a case for both names.
// DOCUMENTEVENT_ENDDOC and DOCUMENTEVENT_ENDDOCPRE share 8 in the same way.
#define DOCUMENTEVENT_STARTDOCPRE 5
#define DOCUMENTEVENT_STARTPAGE 6
#define DOCUMENTEVENT_ENDPAGE 7
#define DOCUMENTEVENT_ENDDOC 8
#define DOCUMENTEVENT_ENDDOCPRE 8
#define DOCUMENTEVENT_ABORTDOC 9
#define DOCUMENTEVENT_DELETEDC 10
#define DOCUMENTEVENT_ESCAPE 11
#define DOCUMENTEVENT_ENDDOCPOST 12
#define DOCUMENTEVENT_STARTDOCPOST 13
#define DOCUMENTEVENT_QUERYFILTER 14
// One past the highest event, 14, so a range check is n >= DOCUMENTEVENT_FIRST && n <
// DOCUMENTEVENT_LAST.
#define DOCUMENTEVENT_LAST 15

// Nonzero like success, so a plain truth test would take a failure for success; compare with the
// named values.
#define DOCUMENTEVENT_FAILURE (-1)
#define DOCUMENTEVENT_UNSUPPORTED 0
#define DOCUMENTEVENT_SUCCESS 1

// The input of DOCUMENTEVENT_CREATEDCPRE.
typedef struct _DOCEVENT_CREATEDCPRE {
  PWSTR pszDriver;
  PWSTR pszDevice;
  PDEVMODEW pdm;
  // Nonzero when an information context is being created instead of a device context.
  BOOL bIC;
} DOCEVENT_CREATEDCPRE, *PDCEVENT_CREATEDCPRE;

// The input of DOCUMENTEVENT_ESCAPE.
typedef struct _DOCEVENT_ESCAPE {
  int iEscape;
  // Size in bytes of the data at pvInData, whose format depends on iEscape.
  int cjInput;
  PVOID pvInData;
} DOCEVENT_ESCAPE, *PDOCEVENT_ESCAPE;

#ifndef WINP_HAVE_DOCINFOW
#define WINP_HAVE_DOCINFOW
// What DOCUMENTEVENT_STARTDOCPRE points to (through a pointer to it).
typedef struct _DOCINFOW {
  int cbSize;
  LPCWSTR lpszDocName;
  LPCWSTR lpszOutput;
  LPCWSTR lpszDatatype;
  DWORD fwType;
} DOCINFOW, *LPDOCINFOW;
#endif

// ---- DeviceCapabilities / DrvDeviceCapabilities ----
#ifndef DC_FIELDS
#define DC_FIELDS 1
// For list queries such as this one, callers usually pass a null output buffer first to learn the
// number of entries, then allocate and call again.
#define DC_PAPERS 2
#define DC_PAPERSIZE 3
#define DC_MINEXTENT 4
#define DC_MAXEXTENT 5
#define DC_BINS 6
#define DC_DUPLEX 7
#define DC_SIZE 8
// Size of the driver's private data; added to the DC_SIZE result it gives the bytes of a full
// DEVMODEW.
#define DC_EXTRA 9
#define DC_VERSION 10
#define DC_DRIVER 11
#define DC_BINNAMES 12
#define DC_ENUMRESOLUTIONS 13
#define DC_FILEDEPENDENCIES 14
#define DC_TRUETYPE 15
// Each name has a fixed slot of 64 characters, so three names need 3 * 64 = 192 WCHARs. A name
// that fills its slot has no terminator.
#define DC_PAPERNAMES 16
#define DC_ORIENTATION 17
#define DC_COPIES 18
#define DC_BINADJUST 19
#define DC_EMF_COMPLIANT 20
#define DC_DATATYPE_PRODUCED 21
#define DC_COLLATE 22
#define DC_MANUFACTURER 23
#define DC_MODEL 24
#define DC_PERSONALITY 25
#define DC_PRINTRATE 26
#define DC_PRINTRATEUNIT 27
#define DC_PRINTERMEM 28
#define DC_MEDIAREADY 29
#define DC_STAPLE 30
#define DC_PRINTRATEPPM 31
#define DC_COLORDEVICE 32
#define DC_NUP 33
#define DC_MEDIATYPENAMES 34
#define DC_MEDIATYPES 35
#endif
