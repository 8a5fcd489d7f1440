// The exports of the driver UI library: what the spooler, applications' print paths and the XPS
// document converter call.
#pragma once

#include <win/devmode.h>
#include <win/spool.h>
#include <win/types.h>
#include <win/winddiui.h>

WIN_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
WIN_EXPORT HRESULT WINAPI DllCanUnloadNow();

WIN_EXPORT LONG WINAPI DrvDocumentPropertySheets(PPROPSHEETUI_INFO info, LPARAM lParam);
WIN_EXPORT LONG WINAPI DrvDevicePropertySheets(PPROPSHEETUI_INFO info, LPARAM lParam);

// The callback of the first page of each sheet: the release applies again once applied.
UINT CALLBACK PageReleaseCallback(HWND window, UINT message, PROPSHEETPAGEW* page);

WIN_EXPORT BOOL WINAPI DevQueryPrintEx(PDEVQUERYPRINT_INFO info);
WIN_EXPORT BOOL WINAPI DrvConvertDevMode(LPWSTR printer_name, PDEVMODEW in, PDEVMODEW out, LONG* size, DWORD mode);
WIN_EXPORT DWORD WINAPI DrvDeviceCapabilities(HANDLE printer, LPWSTR device_name, WORD capability, void* output,
                                              PDEVMODEW devmode);
WIN_EXPORT BOOL WINAPI DrvUpgradePrinter(DWORD level, LPBYTE upgrade_info);
WIN_EXPORT BOOL WINAPI DrvDriverEvent(DWORD event, DWORD level, LPBYTE driver_info, LPARAM lParam);
WIN_EXPORT BOOL WINAPI DrvPrinterEvent(LPWSTR printer_name, INT event, DWORD flags, LPARAM lParam);
WIN_EXPORT INT WINAPI DrvDocumentEvent(HANDLE printer, HDC dc, INT event, ULONG in_size, PVOID in, ULONG out_size,
                                       PVOID out);
WIN_EXPORT HRESULT WINAPI MxdcGetPDEVAdjustment(HANDLE printer, DWORD devmode_size, PDEVMODEW devmode, PVOID unused1,
                                                PVOID unused2, PVOID unused3,
                                                PrintPropertiesCollection* properties);
