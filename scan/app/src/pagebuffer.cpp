/*
 * Holds a page's bytes in a file-backed mapping, so large scans need not stay mapped as a whole.
 * Create makes the file and its mapping, GetDataHandle maps one window at a time, and Close, also
 * run by the destructor, drops the mapping and deletes the file.
 */
#include <pagebuffer.h>

#include <cstdint>

namespace {

DWORD allocation_granularity() {
  static const DWORD granularity = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwAllocationGranularity ? info.dwAllocationGranularity : 65536u;
  }();
  return granularity;
}

void debug_error(LPCWSTR format, DWORD error) {
  CString line;
  line.Format(format, static_cast<int>(error));
  OutputDebugStringW(line);
}

}  // namespace

APP::~APP() { Close(); }

BOOL APP::Create(DWORD size, LPCWSTR name) {
  Close();
  // An empty page has nothing to map; the system would map the whole file instead.
  if (size == 0) return FALSE;
  CString path(name ? name : u"");
  if (path.IsEmpty()) {
    WCHAR folder[257] = {};
    DWORD n = GetTempPathW(256, folder);
    if (n == 0 || n > 256) return FALSE;
    WCHAR made[MAX_PATH] = {};
    if (GetTempFileNameW(folder, u"Img", 0, made) == 0) return FALSE;
    path = made;
  }
  // OPEN_ALWAYS also takes over an existing file of that name, which Close later deletes.
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  // Recorded before the mapping is attempted, so Close removes the file even if that fails.
  m_strFile = path;
  m_dwSize = size;
  m_hMapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, size, nullptr);
  DWORD error = GetLastError();
  // The mapping keeps the file open by itself.
  CloseHandle(file);
  if (m_hMapping == nullptr) {
    debug_error(u"CreateFileMapping error :(%d)", error);
    return FALSE;
  }
  return TRUE;
}

LPVOID APP::GetDataHandle(DWORD offset, DWORD length, LPBYTE* data) {
  if (data) *data = nullptr;
  // 64-bit sum: a window near the 4 GB end must not wrap into a small one.
  if (m_hMapping == nullptr || length == 0 || uint64_t{offset} + length > m_dwSize) {
    OutputDebugStringW(u"APP::GetDataHandle : size error");
    return nullptr;
  }
  // Views must start on a granularity boundary. With 65536, offset 70000 gives base 65536 and skip
  // 4464. The returned view is the address to unmap; `data` points at the requested byte.
  DWORD base = offset - offset % allocation_granularity();
  DWORD skip = offset - base;
  LPVOID view = MapViewOfFile(m_hMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, base, SIZE_T{length} + skip);
  if (view == nullptr) {
    debug_error(u"MapViewOfFile error :(%d)", GetLastError());
    return nullptr;
  }
  if (data) *data = static_cast<LPBYTE>(view) + skip;
  return view;
}

void APP::SetInfo(LONG width, LONG height, LONG bits_per_pixel, LONG bytes_per_row, LONG resolution) {
  m_nWidth = width;
  m_nHeight = height;
  m_nBitsPerPixel = bits_per_pixel;
  m_nBytesPerRow = bytes_per_row;
  m_nResolution = resolution;
}

void APP::Close() {
  if (m_hMapping) {
    CloseHandle(m_hMapping);
    m_hMapping = nullptr;
  }
  if (!m_strFile.IsEmpty()) {
    if (GetFileAttributesW(m_strFile) != INVALID_FILE_ATTRIBUTES) DeleteFileW(m_strFile);
    m_strFile.Empty();
  }
  m_dwSize = 0;
}
