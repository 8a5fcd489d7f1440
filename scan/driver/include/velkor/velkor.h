// The scanner driver's exported functions, as hosts call them. Statuses are
// the VelkorStatus numbers; a null handle makes every forwarding export
// return 0 and do nothing.
#pragma once

#include <velkor/scanner.h>

extern "C" {
// ---- open and close ----
WIN_EXPORT int WINAPI Velkor_Open(const char* name, ScannerHandle* out);
// The suffixed opens take the same arguments as the plain one and hand back the same handle type,
// so every call below accepts a handle from any of them.
WIN_EXPORT int WINAPI Velkor_Open_C(const char* name, ScannerHandle* out);
WIN_EXPORT int WINAPI Velkor_Open_K(const char* name, ScannerHandle* out);
WIN_EXPORT int WINAPI Velkor_Open_L(const char* name, ScannerHandle* out);
WIN_EXPORT int WINAPI Velkor_Open_N(const char* name, ScannerHandle* out);
// In the default family this waits for the job's threads to end. It returns the last recorded
// status, so closing after a cancelled or failed scan gives a nonzero result.
WIN_EXPORT int WINAPI Velkor_Close(ScannerHandle h);

// ---- one scan ----
WIN_EXPORT int WINAPI Velkor_SetScanParameter(ScannerHandle h, int resX, int resY, int colorMode, int startX,
                                              int startY, int endX, int endY, int reserved, int scanSrc);
// The default family reports the output size worked out by the latest SetScanParameter, so that
// call comes first. Either pointer may be null.
WIN_EXPORT int WINAPI Velkor_GetScanParameter(ScannerHandle h, int* pixelsPerLine, int* totalLines);
// The three arrays hold four ints each: all, red, green, blue. The default family takes a null
// array as zeros, and this call is what turns its image processing on.
WIN_EXPORT int WINAPI Velkor_SetScanParameterAdj(ScannerHandle h, const int* bright, const int* contrast,
                                                 const int* curve, int gamma, int threshold, int descreen,
                                                 int fade);
WIN_EXPORT int WINAPI Velkor_SetCallBackFun(ScannerHandle h, pCallBackFun fn, void* pReceiver);
// With a nonzero flag, the default family goes back to its open state at the end of a job, which
// lets StartScan run another on the same handle.
WIN_EXPORT int WINAPI Velkor_SetContinueFlag(ScannerHandle h, int flag);
// The default family runs the job on its own thread and does not wait for it here. An error
// already recorded is returned again and no job starts.
WIN_EXPORT int WINAPI Velkor_StartScan(ScannerHandle h);
// Waits for length bytes. After a failure the default family first hands out the pages that were
// complete, then returns the status.
WIN_EXPORT int WINAPI Velkor_ReadScanData(ScannerHandle h, BYTE* buffer, int length, int* bytesRead);
WIN_EXPORT int WINAPI Velkor_CancelScan(ScannerHandle h);
WIN_EXPORT int WINAPI Velkor_AbortScan(ScannerHandle h);
WIN_EXPORT int WINAPI Velkor_GetLastError(ScannerHandle h);
WIN_EXPORT int WINAPI Velkor_GetADFStatus(ScannerHandle h);
WIN_EXPORT int WINAPI Velkor_GetNextPushStatus(ScannerHandle h);
WIN_EXPORT int WINAPI Velkor_IsDocumentInFeeder(ScannerHandle h);
WIN_EXPORT int WINAPI Velkor_GetCurScanLineNum(ScannerHandle h, int* current, int* total);
WIN_EXPORT int WINAPI Velkor_GetCurTransferSize(ScannerHandle h, int* current, int* total);

// ---- N family only ----
WIN_EXPORT int WINAPI Velkor_GetCancelCause(ScannerHandle h);
WIN_EXPORT int WINAPI Velkor_GetADFStatus_N(ScannerHandle h, int adf);
WIN_EXPORT int WINAPI Velkor_IsDocumentInFeeder_N(ScannerHandle h, int adf);

// ---- process-wide options ----
WIN_EXPORT int WINAPI Velkor_SetResolution1200(int on);
WIN_EXPORT int WINAPI Velkor_SetHorizontal(int on);
WIN_EXPORT int WINAPI Velkor_SetAutofeed(int on);
WIN_EXPORT int WINAPI Velkor_SetExtraParam(int on);
WIN_EXPORT int WINAPI Velkor_SetBackRotation(int on);
WIN_EXPORT int WINAPI Velkor_SetFillHole(int enable, int left, int top, int right, int bottom);
WIN_EXPORT int WINAPI Velkor_SetIDScan(int on);
WIN_EXPORT int WINAPI Velkor_SetPushScan(int on);
WIN_EXPORT int WINAPI Velkor_IsScanCustom(int on);
WIN_EXPORT void WINAPI Velkor_GetImagePara(int* gamma, int* threshold);

// ---- without a scanner object ----
WIN_EXPORT int WINAPI Velkor_CheckConnect(int check, void* unused);
WIN_EXPORT int WINAPI Velkor_DetectNetMFP(const char* address);
WIN_EXPORT int WINAPI Velkor_BroadcastMFP(int* count, char* addresses);
WIN_EXPORT int WINAPI Velkor_LocateMFP(const void* unused);
}
