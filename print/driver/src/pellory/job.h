// The job side of the page flow: the JBIG bridge the back-ends call back into, the replay files
// and passes, and the pages-per-sheet store.
#pragma once

#include "pdev.h"

#include <backend_abi.h>
#include <win/types.h>

#include <cstddef>

#ifndef CSIDL_TEMPLATES
#define CSIDL_TEMPLATES 0x0015
#endif

namespace pellory {

// The back-ends' JBIG callback (PFN_JbigEncodePage).
int JbigEncodePage(ULONG width, ULONG lines, BYTE* bitmap, JbigEncodeParams* params);

// Appends what the encoder emits to the record's buffer within its capacity, dropping the first
// 20 bytes of the run (the bi-level image header the back-ends replace with their own).
struct JbigSink {
  JbigEncodeParams* params;
  size_t header_left;  // header bytes of this run still to drop
};
void JbigOutputSink(unsigned char* data, size_t length, void* sink);

// Derived job flags.
bool ReplayOn(const DriverPdev* pdev);
bool LiveFirstCopy(const DriverPdev* pdev);
bool ComposesPages(const DriverPdev* pdev);

// A unique file with this prefix in the templates folder (common application data failing
// that), opened for reading and writing; INVALID_HANDLE_VALUE on failure, leaving no file.
HANDLE CreateJobFile(const char* prefix, char* path, size_t capacity);
// Closes and deletes a job file; clears handle and path.
void DropJobFile(HANDLE* file, char* path);

BOOL OpenReplayFiles(DriverPdev* pdev);
// pass 1 the whole job, 2 the odd sheets, 3 the even sheets.
BOOL ReplaySpooledJob(DriverPdev* pdev, int pass);
BOOL ReplayAtEndDoc(DriverPdev* pdev);
// Closes and deletes every file of the job (replay and pages per sheet) and clears their state.
void ReleaseJobFiles(DriverPdev* pdev);

BOOL OpenNupFile(DriverPdev* pdev);
BOOL StoreNupPage(DriverPdev* pdev);
// reason: 1 a page ended, 2 the document ends, 3 the layout changes.
BOOL NupSheetDue(DriverPdev* pdev, int reason);
BOOL ComposeNupSheet(DriverPdev* pdev);
// The layout of a sheet: rows top to bottom of stored-page numbers (-1 none), for the order code
// as the layouts apply it, the pages per sheet and the orientation stored in the first slot.
struct NupLayout {
  int rows;
  int cells;  // per row
  int page[3][3];
};
bool NupLayoutFor(DWORD order_code, DWORD pages_per_sheet, DWORD orientation, NupLayout* out);

}  // namespace pellory
