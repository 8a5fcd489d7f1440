// Job replay: the job header and every spooled sheet's bytes in two files of the templates folder,
// sent again at the end of the document for collated copies, reverse order and manual duplex.
#include "job.h"

#include <win/kernel.h>
#include <win/shell.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pellory {

namespace {

template <class F>
F Export(const DriverPdev* pdev, const char* name) {
  if (!pdev->backend) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(pdev->backend, name)));
}

bool JobFolder(char* folder) {
  if (SHGetFolderPathA(nullptr, CSIDL_TEMPLATES | CSIDL_FLAG_CREATE, nullptr, 0, folder) == S_OK && folder[0])
    return true;
  return SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, folder) == S_OK &&
         folder[0];
}

bool Seek(HANDLE file, unsigned long long offset) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != FALSE;
}

// Reads `size` bytes at `offset` and writes them to the printer; false on any short read or write.
// A piece at a time: the header is resent as long as its file is, and another process may have
// made that file as long as it likes.
bool Resend(HANDLE file, unsigned long long offset, DWORD size, PFN_EngWritePrinter_safe write, HANDLE printer,
            std::vector<BYTE>& buffer) {
  constexpr DWORD kPiece = 1u << 20;
  if (!size) return true;
  if (!Seek(file, offset)) return false;
  buffer.resize(std::min(size, kPiece));
  while (size) {
    const DWORD part = std::min(size, kPiece);
    DWORD got = 0;
    if (!ReadFile(file, buffer.data(), part, &got, nullptr) || got != part) return false;
    DWORD written = 0;
    if (!write(printer, buffer.data(), part, &written) || written != part) return false;
    size -= part;
  }
  return true;
}

}  // namespace

HANDLE CreateJobFile(const char* prefix, char* path, size_t capacity) {
  char folder[MAX_PATH] = {};
  if (capacity < MAX_PATH || !JobFolder(folder)) return INVALID_HANDLE_VALUE;
  if (!GetTempFileNameA(folder, prefix, 0, path)) {
    path[0] = 0;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DeleteFileA(path);
    path[0] = 0;
  }
  return h;
}

void DropJobFile(HANDLE* file, char* path) {
  if (*file && *file != INVALID_HANDLE_VALUE) CloseHandle(*file);
  *file = nullptr;
  if (path[0]) DeleteFileA(path);
  path[0] = 0;
}

BOOL OpenReplayFiles(DriverPdev* pdev) {
  DropJobFile(&pdev->sheet_file, pdev->sheet_path);
  DropJobFile(&pdev->header_file, pdev->header_path);
  pdev->spool_index = 0;
  std::memset(pdev->sheet_sizes, 0, sizeof pdev->sheet_sizes);
  HANDLE sheets = CreateJobFile("ps", pdev->sheet_path, sizeof pdev->sheet_path);
  if (sheets == INVALID_HANDLE_VALUE) return FALSE;
  HANDLE header = CreateJobFile("head", pdev->header_path, sizeof pdev->header_path);
  if (header == INVALID_HANDLE_VALUE) {
    DropJobFile(&sheets, pdev->sheet_path);
    return FALSE;
  }
  pdev->sheet_file = sheets;
  pdev->header_file = header;
  return TRUE;
}

void ReleaseJobFiles(DriverPdev* pdev) {
  DropJobFile(&pdev->sheet_file, pdev->sheet_path);
  DropJobFile(&pdev->header_file, pdev->header_path);
  DropJobFile(&pdev->nup_file, pdev->nup_path);
  pdev->spool_index = 0;
  std::memset(pdev->sheet_sizes, 0, sizeof pdev->sheet_sizes);
  pdev->nup_offset = pdev->nup_count = 0;
  std::memset(pdev->nup_slots, 0, sizeof pdev->nup_slots);
}

BOOL ReplaySpooledJob(DriverPdev* pdev, int pass) {
  auto write = Export<PFN_EngWritePrinter_safe>(pdev, kEngWritePrinterSafeName);
  if (!write || !pdev->sheet_file || !pdev->header_file) return FALSE;
  bool live = LiveFirstCopy(pdev);
  int copies = (pdev->collate && pdev->copies > 1) ? pdev->copies - (live ? 1 : 0) : 1;
  std::vector<BYTE> buffer;
  if (pass != 3 && !live) {
    DWORD size = GetFileSize(pdev->header_file, nullptr);
    if (size == INVALID_FILE_SIZE || !Resend(pdev->header_file, 0, size, write, pdev->printer, buffer))
      return FALSE;
  }
  DWORD n = 0;
  while (n < kSpoolSheetEntries && pdev->sheet_sizes[n]) ++n;
  if (n == 0) return FALSE;
  std::vector<unsigned long long> offsets(n);
  for (DWORD i = 1; i < n; ++i) offsets[i] = offsets[i - 1] + pdev->sheet_sizes[i - 1];
  // The sheets of this pass in sending order. Manual duplex sends the fronts (odd sheets) in one
  // pass and the backs (even sheets) in the other, each in the order the turned stack needs.
  std::vector<DWORD> order;
  if (pass == 1) {
    for (DWORD p = 0; p < n; ++p) order.push_back(pdev->reverse_order ? n - 1 - p : p);
  } else {
    for (DWORD i = (pass == 2 ? 0 : 1); i < n; i += 2) order.push_back(i);
    bool descending = (pass == 3) != (pdev->reverse_order != FALSE);
    if (descending) std::reverse(order.begin(), order.end());
  }
  for (int c = 0; c < copies; ++c)
    for (DWORD sheet : order)
      if (!Resend(pdev->sheet_file, offsets[sheet], pdev->sheet_sizes[sheet], write, pdev->printer, buffer))
        return FALSE;
  if (pass != 2) {
    pdev->spool_index = 0;
    std::memset(pdev->sheet_sizes, 0, sizeof pdev->sheet_sizes);
    if (!Seek(pdev->sheet_file, 0) || !SetEndOfFile(pdev->sheet_file)) return FALSE;
  }
  return TRUE;
}

BOOL ReplayAtEndDoc(DriverPdev* pdev) {
  auto duplex = Export<PFN_SendDuplexCmd>(pdev, kSendDuplexCmdName);
  OutputChannel channel{};
  channel.printer = pdev->printer;
  if (pdev->duplex_mode == 1 || pdev->duplex_mode == 2) {
    if (!ReplaySpooledJob(pdev, 2)) return FALSE;
    if (!duplex || !duplex(&channel)) return FALSE;
    return ReplaySpooledJob(pdev, 3);
  }
  return ReplaySpooledJob(pdev, 1);
}

}  // namespace pellory
