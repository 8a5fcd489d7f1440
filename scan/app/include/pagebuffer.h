// The scanning application's page buffer: one scanned page in a temporary
// file, mapped window by window. The image encoder reads the same record by
// pointer inside the process, so its layout is fixed here for both.
#pragma once

#include <win/mfc.h>

#include <cstddef>

class APP {
 public:
  APP() = default;
  ~APP();
  APP(const APP&) = delete;
  APP& operator=(const APP&) = delete;

  // A temporary "Img" file (or `name` when given) with an unnamed read-write
  // mapping of exactly `size` bytes; FALSE when either cannot be made.
  BOOL Create(DWORD size, LPCWSTR name);
  // Maps [offset, offset + length) for reading and writing; `data` receives
  // the pointer to `offset`. Returns the view for UnmapViewOfFile, or null.
  LPVOID GetDataHandle(DWORD offset, DWORD length, LPBYTE* data);
  void SetInfo(LONG width, LONG height, LONG bits_per_pixel, LONG bytes_per_row, LONG resolution);
  // Closes the mapping and deletes the temporary file.
  void Close();

  // Public, in this order: the encoder reads them directly.
  HANDLE m_hMapping = nullptr;
  CString m_strFile;
  DWORD m_dwSize = 0;
  LONG m_nWidth = 0;
  LONG m_nHeight = 0;
  LONG m_nBitsPerPixel = 0;  // 1, 8 or 24; rows top-down, 24-bit pixels R, G, B
  LONG m_nBytesPerRow = 0;   // as the data source reported it
  LONG m_nResolution = 0;    // dots per inch
};

static_assert(offsetof(APP, m_hMapping) == 0 && offsetof(APP, m_strFile) == 8 &&
              offsetof(APP, m_dwSize) == 16 && offsetof(APP, m_nWidth) == 20 &&
              offsetof(APP, m_nHeight) == 24 && offsetof(APP, m_nBitsPerPixel) == 28 &&
              offsetof(APP, m_nBytesPerRow) == 32 && offsetof(APP, m_nResolution) == 36 && sizeof(APP) == 40);

// The temporary JPEG names of a PDF or OFD batch, in page order.
typedef CStringList PageFileList;
