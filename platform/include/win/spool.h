// The print spooler: printers, their drivers, printer data, jobs and documents
// (winspool), and the spooler's own impersonation calls (spoolss).
//
// The store lives under $WINROOT/spool/ as plain files, so every process of
// one root sees the same printers:
//   spool/printers/<key>/printer.conf   one "key=value" line each (UTF-8; "\n"
//                                       and "\\" escaped): name, driver,
//                                       server, share, port, comment, location,
//                                       datatype, processor, parameters,
//                                       attributes, priority, status, admins
//   spool/printers/<key>/devmode.bin    the printer's default DEVMODE (dmSize +
//                                       dmDriverExtra bytes), absent when none
//   spool/printers/<key>/data.bin       printer data: records of u32 type,
//                                       u32 name bytes, UTF-8 "key\value" name,
//                                       u32 size, data (little-endian)
//   spool/drivers/<key>.conf            name, environment, version, driver,
//                                       config, data (full Windows paths)
//   spool/jobs/<id>.prn                 the bytes WritePrinter received
//   spool/jobs/<id>.devmode             the job's DEVMODE, absent when none
//   spool/jobs/<id>.job                 key=value: printer, document, output,
//                                       datatype, user, machine, driver,
//                                       status, pages, size, submitted
// <key> is the name folded to lower case with every byte outside [a-z0-9._-]
// written as %XX, so names compare case-insensitively as on Windows.
//
// The printer-driver directory is C:\Windows\System32\spool\drivers\x64 (its
// "3" subfolder holds the driver files); GetPrinterDriverDirectoryW creates
// both when missing.
//
// Handles: a handle opened without PRINTER_DEFAULTS has PRINTER_ACCESS_USE;
// one opened while the thread runs as the spooler itself (after
// RevertToPrinterSelf) also administers. PRINTER_ACCESS_ADMINISTER is needed
// for SetPrinterW and SetPrinterData(Ex)W and is refused (ERROR_ACCESS_DENIED)
// at open to users outside the printer's administrators when it lists any.
// Jobs take the DEVMODE of the handle's PRINTER_DEFAULTS, else the printer's
// default one.
#pragma once

#include "win/devmode.h"
#include "win/types.h"

#ifndef PRINTER_ACCESS_ADMINISTER
#define PRINTER_ACCESS_ADMINISTER 0x00000004
#define PRINTER_ACCESS_USE 0x00000008
#define PRINTER_ALL_ACCESS 0x000F000C  // standard rights required, administer, use
#define PRINTER_READ 0x00020008
#define PRINTER_WRITE 0x00020008
#define PRINTER_EXECUTE 0x00020008
#endif

#ifndef PRINTER_ATTRIBUTE_QUEUED
#define PRINTER_ATTRIBUTE_QUEUED 0x00000001
#define PRINTER_ATTRIBUTE_DIRECT 0x00000002
#define PRINTER_ATTRIBUTE_DEFAULT 0x00000004
#define PRINTER_ATTRIBUTE_SHARED 0x00000008
#define PRINTER_ATTRIBUTE_NETWORK 0x00000010
#define PRINTER_ATTRIBUTE_HIDDEN 0x00000020
#define PRINTER_ATTRIBUTE_LOCAL 0x00000040
#define PRINTER_ATTRIBUTE_ENABLE_DEVQ 0x00000080
#define PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS 0x00000100
#define PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST 0x00000200
#define PRINTER_ATTRIBUTE_WORK_OFFLINE 0x00000400
#define PRINTER_ATTRIBUTE_ENABLE_BIDI 0x00000800
#define PRINTER_ATTRIBUTE_RAW_ONLY 0x00001000
#define PRINTER_ATTRIBUTE_PUBLISHED 0x00002000
#endif

#ifndef JOB_STATUS_PAUSED
#define JOB_STATUS_PAUSED 0x00000001
#define JOB_STATUS_ERROR 0x00000002
#define JOB_STATUS_DELETING 0x00000004
#define JOB_STATUS_SPOOLING 0x00000008
#define JOB_STATUS_PRINTING 0x00000010
#define JOB_STATUS_OFFLINE 0x00000020
#define JOB_STATUS_PAPEROUT 0x00000040
#define JOB_STATUS_PRINTED 0x00000080
#define JOB_STATUS_DELETED 0x00000100
#define JOB_STATUS_BLOCKED_DEVQ 0x00000200
#define JOB_STATUS_USER_INTERVENTION 0x00000400
#define JOB_STATUS_RESTART 0x00000800
#define JOB_STATUS_COMPLETE 0x00001000
#endif

#ifndef ERROR_INVALID_ENVIRONMENT
#define ERROR_INVALID_ENVIRONMENT 1805L
#endif
#ifndef ERROR_SPL_NO_STARTDOC
#define ERROR_SPL_NO_STARTDOC 3004L
#endif
#ifndef ERROR_UNKNOWN_PRINTER_DRIVER
#define ERROR_UNKNOWN_PRINTER_DRIVER 1797L
#endif
#ifndef ERROR_INVALID_PRINTER_STATE
#define ERROR_INVALID_PRINTER_STATE 1906L
#endif
#ifndef ERROR_INVALID_PRINTER_NAME
#define ERROR_INVALID_PRINTER_NAME 1801L
#endif

// Registry value types as printer data uses them.
#ifndef REG_NONE
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#endif

// The key that GetPrinterDataW and SetPrinterDataW use.
#define SPLREG_DRIVER_DATA_KEY u"PrinterDriverData"

typedef struct _PRINTER_DEFAULTSW {
  LPWSTR pDatatype;
  DEVMODEW* pDevMode;
  DWORD DesiredAccess;
} PRINTER_DEFAULTSW, *PPRINTER_DEFAULTSW, *LPPRINTER_DEFAULTSW;

typedef struct _PRINTER_INFO_2W {
  LPWSTR pServerName;
  LPWSTR pPrinterName;
  LPWSTR pShareName;
  LPWSTR pPortName;
  LPWSTR pDriverName;
  LPWSTR pComment;
  LPWSTR pLocation;
  DEVMODEW* pDevMode;
  LPWSTR pSepFile;
  LPWSTR pPrintProcessor;
  LPWSTR pDatatype;
  LPWSTR pParameters;
  void* pSecurityDescriptor;
  DWORD Attributes;
  DWORD Priority;
  DWORD DefaultPriority;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD Status;
  DWORD cJobs;
  DWORD AveragePPM;
} PRINTER_INFO_2W, *PPRINTER_INFO_2W, *LPPRINTER_INFO_2W;

typedef struct _PRINTER_INFO_4W {
  LPWSTR pPrinterName;
  LPWSTR pServerName;
  DWORD Attributes;
} PRINTER_INFO_4W, *PPRINTER_INFO_4W, *LPPRINTER_INFO_4W;

typedef struct _PRINTER_INFO_8W {
  DEVMODEW* pDevMode;
} PRINTER_INFO_8W, *PPRINTER_INFO_8W, *LPPRINTER_INFO_8W;

typedef struct _DRIVER_INFO_2W {
  DWORD cVersion;
  LPWSTR pName;
  LPWSTR pEnvironment;
  LPWSTR pDriverPath;
  LPWSTR pDataFile;
  LPWSTR pConfigFile;
} DRIVER_INFO_2W, *PDRIVER_INFO_2W, *LPDRIVER_INFO_2W;

typedef struct _JOB_INFO_2W {
  DWORD JobId;
  LPWSTR pPrinterName;
  LPWSTR pMachineName;
  LPWSTR pUserName;
  LPWSTR pDocument;
  LPWSTR pNotifyName;
  LPWSTR pDatatype;
  LPWSTR pPrintProcessor;
  LPWSTR pParameters;
  LPWSTR pDriverName;
  DEVMODEW* pDevMode;
  LPWSTR pStatus;
  void* pSecurityDescriptor;
  DWORD Status;
  DWORD Priority;
  DWORD Position;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD TotalPages;
  DWORD Size;
  SYSTEMTIME Submitted;
  DWORD Time;
  DWORD PagesPrinted;
} JOB_INFO_2W, *PJOB_INFO_2W, *LPJOB_INFO_2W;

typedef struct _DOC_INFO_1W {
  LPWSTR pDocName;
  LPWSTR pOutputFile;
  LPWSTR pDatatype;
} DOC_INFO_1W, *PDOC_INFO_1W, *LPDOC_INFO_1W;

// The XPS document converter's property collection (MxdcGetPDEVAdjustment).
typedef enum {
  kPropertyTypeString = 1,
  kPropertyTypeInt32,
  kPropertyTypeInt64,
  kPropertyTypeByte,
  kPropertyTypeTime,
  kPropertyTypeDevMode,
  kPropertyTypeSD,
  kPropertyTypeNotificationReply,
  kPropertyTypeNotificationOptions,
  kPropertyTypeBuffer,
} EPrintPropertyType;

typedef struct {
  EPrintPropertyType ePropertyType;
  union {
    BYTE propertyByte;
    PWSTR propertyString;
    LONG propertyInt32;
    LONGLONG propertyInt64;
    struct {
      DWORD cbBuf;
      LPVOID pBuf;
    } propertyBlob;
  } value;
} PrintPropertyValue;

typedef struct {
  WCHAR* propertyName;
  PrintPropertyValue propertyValue;
} PrintNamedProperty;

typedef struct {
  ULONG numberOfProperties;
  PrintNamedProperty* propertiesCollection;
} PrintPropertiesCollection;

static_assert(sizeof(PRINTER_DEFAULTSW) == 24);
static_assert(sizeof(PRINTER_INFO_2W) == 136 && offsetof(PRINTER_INFO_2W, pDevMode) == 56 &&
              offsetof(PRINTER_INFO_2W, Attributes) == 104 && offsetof(PRINTER_INFO_2W, AveragePPM) == 132);
static_assert(sizeof(PRINTER_INFO_4W) == 24 && offsetof(PRINTER_INFO_4W, Attributes) == 16);
static_assert(sizeof(PRINTER_INFO_8W) == 8);
static_assert(sizeof(DRIVER_INFO_2W) == 48 && offsetof(DRIVER_INFO_2W, pName) == 8 &&
              offsetof(DRIVER_INFO_2W, pConfigFile) == 40);
static_assert(sizeof(JOB_INFO_2W) == 160 && offsetof(JOB_INFO_2W, pPrinterName) == 8 &&
              offsetof(JOB_INFO_2W, pDevMode) == 80 && offsetof(JOB_INFO_2W, Status) == 104 &&
              offsetof(JOB_INFO_2W, Submitted) == 132 && offsetof(JOB_INFO_2W, PagesPrinted) == 152);
static_assert(sizeof(DOC_INFO_1W) == 24);
static_assert(sizeof(PrintPropertyValue) == 24 && offsetof(PrintPropertyValue, value) == 8);
static_assert(sizeof(PrintNamedProperty) == 32 && sizeof(PrintPropertiesCollection) == 16);

extern "C" {

WINP_API BOOL WINAPI OpenPrinterW(LPWSTR pPrinterName, HANDLE* phPrinter, PRINTER_DEFAULTSW* pDefault);
WINP_API BOOL WINAPI ClosePrinter(HANDLE hPrinter);
// Levels 2, 4 and 8. A buffer smaller than *pcbNeeded fails with
// ERROR_INSUFFICIENT_BUFFER; on success the record's strings and DEVMODE lie
// in the same buffer after it.
WINP_API BOOL WINAPI GetPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD cbBuf, LPDWORD pcbNeeded);
// Level 8: the printer's default DEVMODE (needs PRINTER_ACCESS_ADMINISTER).
WINP_API BOOL WINAPI SetPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD Command);
// Level 2 only; pEnvironment null or "Windows x64".
WINP_API BOOL WINAPI GetPrinterDriverW(HANDLE hPrinter, LPWSTR pEnvironment, DWORD Level, LPBYTE pDriverInfo,
                                       DWORD cbBuf, LPDWORD pcbNeeded);
// Level 1; pName null or the local machine; cbBuf and *pcbNeeded in bytes.
WINP_API BOOL WINAPI GetPrinterDriverDirectoryW(LPWSTR pName, LPWSTR pEnvironment, DWORD Level,
                                                LPBYTE pDriverDirectory, DWORD cbBuf, LPDWORD pcbNeeded);

// Printer data: results are error numbers, not BOOL. A short buffer gives
// ERROR_MORE_DATA with *pcbNeeded set, a missing value ERROR_FILE_NOT_FOUND.
WINP_API DWORD WINAPI GetPrinterDataW(HANDLE hPrinter, LPWSTR pValueName, LPDWORD pType, LPBYTE pData, DWORD nSize,
                                      LPDWORD pcbNeeded);
WINP_API DWORD WINAPI SetPrinterDataW(HANDLE hPrinter, LPWSTR pValueName, DWORD Type, LPBYTE pData, DWORD cbData);
WINP_API DWORD WINAPI GetPrinterDataExW(HANDLE hPrinter, LPCWSTR pKeyName, LPCWSTR pValueName, LPDWORD pType,
                                        LPBYTE pData, DWORD nSize, LPDWORD pcbNeeded);
WINP_API DWORD WINAPI SetPrinterDataExW(HANDLE hPrinter, LPCWSTR pKeyName, LPCWSTR pValueName, DWORD Type,
                                        LPBYTE pData, DWORD cbData);

// Level 2.
WINP_API BOOL WINAPI GetJobW(HANDLE hPrinter, DWORD JobId, DWORD Level, LPBYTE pJob, DWORD cbBuf,
                             LPDWORD pcbNeeded);

// Asks the printer's driver UI library (its config file, loaded from the
// printer-driver directory) through DrvDocumentPropertySheets. fMode 0
// returns the DEVMODE size; with DM_IN_PROMPT the document sheet runs
// modally over hWnd and the result is IDOK or IDCANCEL. Negative on failure.
WINP_API LONG WINAPI DocumentPropertiesW(HWND hWnd, HANDLE hPrinter, LPWSTR pDeviceName, DEVMODEW* pDevModeOutput,
                                         DEVMODEW* pDevModeInput, DWORD fMode);

// Passes a document event of a printer DC to the printer's driver UI library
// (DrvDocumentEvent), loaded from its config file at the handle's first event
// and kept until the handle is closed. The driver's answer (DOCUMENTEVENT_*);
// DOCUMENTEVENT_UNSUPPORTED when the queue has no driver UI library or it has
// no such export.
WINP_API int WINAPI DocumentEvent(HANDLE hPrinter, HDC hdc, int iEsc, ULONG cbIn, PVOID pvIn, ULONG cbOut,
                                  PVOID pvOut);

// Runs the printer's device sheet (DrvDevicePropertySheets) modally over
// hWnd. TRUE when it ran (whichever button closed it).
WINP_API BOOL WINAPI PrinterProperties(HWND hWnd, HANDLE hPrinter);

// Asks the printer's driver UI library through DrvDeviceCapabilities, with a
// handle of the printer opened by its name and that name as the device name;
// pPort is not used. The driver's answer, or -1 (GetLastError tells why) when
// the printer, its driver UI library or the export is missing.
WINP_API int WINAPI DeviceCapabilitiesW(LPCWSTR pDevice, LPCWSTR pPort, WORD fwCapability, LPWSTR pOutput,
                                        const DEVMODEW* pDevMode);

// Level 1. The result is the job id, 0 on failure.
WINP_API DWORD WINAPI StartDocPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pDocInfo);
WINP_API BOOL WINAPI StartPagePrinter(HANDLE hPrinter);
WINP_API BOOL WINAPI WritePrinter(HANDLE hPrinter, LPVOID pBuf, DWORD cbBuf, LPDWORD pcWritten);
WINP_API BOOL WINAPI EndPagePrinter(HANDLE hPrinter);
WINP_API BOOL WINAPI EndDocPrinter(HANDLE hPrinter);
// Ends the handle's document and deletes its job files.
WINP_API BOOL WINAPI AbortPrinter(HANDLE hPrinter);

// spoolss: the calling thread acts as the spooler itself ("SYSTEM") until
// ImpersonatePrinterClient hands back the token, which restores the client
// identity and is consumed.
WINP_API HANDLE WINAPI RevertToPrinterSelf();
WINP_API BOOL WINAPI ImpersonatePrinterClient(HANDLE hToken);

}  // extern "C"
