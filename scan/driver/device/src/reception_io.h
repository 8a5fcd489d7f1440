// The reception's byte helpers: reads from the device in pieces, and whole
// reads and writes of its temporary files.
#pragma once

#include <velkor/device/mvscan.h>
#include <win/kernel.h>

#include <string>

namespace mvScanApi {

// Reads `n` bytes in pieces of at most 64 KiB, short transfers continued.
bool read_bytes(ScanDevice* d, BYTE* dst, DWORD n);
// Reads and drops `n` payload bytes so that the stream keeps step.
bool drop_bytes(ScanDevice* d, DWORD n);

bool write_all(HANDLE f, const void* data, DWORD n);
// Reads up to `n` bytes, repeating short reads; the count that arrived.
DWORD read_file(HANDLE f, void* data, DWORD n);
// Closes the handle, if any, and forgets it.
void close_file(HANDLE& f);

}  // namespace mvScanApi
