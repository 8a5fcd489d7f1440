// The page-file modes of the device library: every page's JPEG stream (or, in
// the Pirra A3 mode, its records) spooled into a file of its own, and the
// file's path handed to the host in place of image blocks. The Pirra A3 mode
// hands two-sided pages on strictly alternating, front 0, back 0, front 1, ...
#include "reception_io.h"

#include <velkor/base/text.h>
#include <velkor/base/trace.h>
#include <velkor/device/scanjob.h>
#include <win/kernel.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace mvScanApi {

namespace {

constexpr DWORD kPiece = 65536;
constexpr DWORD kPieceTimeout = 120000;
// The longest path the host takes, in bytes without the terminating zero.
constexpr size_t kMaxPath = 259;

bool temp_folder(std::u16string& out) {
  WCHAR path[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, path);
  if (n == 0 || n > MAX_PATH) return false;
  out.assign(path, n);
  return true;
}

// Creates the page file `leaf` in the temporary folder. The name is fixed (a
// user saving images looks for it), so whatever stands there is removed first
// and the file is made anew: a link or another process's open file is never
// written through.
HANDLE create_page_file(const char* leaf, std::u16string& path) {
  std::u16string dir;
  if (!temp_folder(dir)) return nullptr;
  path = dir + velkor::from_code_page(CP_UTF8, leaf);
  DeleteFileW(path.c_str());
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  DebugPrintW(u"%s", path.c_str());
  return h;
}

void forget_made(ScanDevice* d, const std::u16string& path) {
  auto& made = d->m_PageFilesMade;
  made.erase(std::remove(made.begin(), made.end(), path), made.end());
}

// Reads the payload in pieces of at most 64 KiB, each written to `file` as it
// comes. A piece that cannot be read ends the payload there (error 4 unless one
// is recorded); one that cannot be kept, or a page growing past the longest
// file, fails the page while the payload is still read, so the stream keeps step.
void spool_payload(ScanDevice* d, HANDLE file, bool& failed, uint64_t& bytes, DWORD* left) {
  BYTE piece[kPiece];
  if (bytes + *left > kMaxPageFile) {
    DebugPrint("page file of %llu bytes refused", static_cast<unsigned long long>(bytes + *left));
    failed = true;
    // Beyond any page: the stream is taken as lost rather than read for hours.
    d->m_LastError = kErrProtocol;
    return;
  }
  while (*left > 0) {
    const DWORD n = std::min(*left, kPiece);
    if (!d->ReadExact(piece, n, kPieceTimeout)) {
      DebugPrint("ReadImageData: Read failed\n");
      if (d->m_LastError == kErrNone) d->m_LastError = kErrRead;
      failed = true;
      return;
    }
    *left -= n;
    if (failed) continue;
    if (!file || !write_all(file, piece, n)) {
      failed = true;
      continue;
    }
    bytes += n;
  }
}

// Closes an open page file; false when what was written cannot be kept.
bool close_page_file(HANDLE& file) {
  if (!file) return true;
  const bool ok = FlushFileBuffers(file) != 0;
  close_file(file);
  return ok;
}

std::string to_8bit(const std::u16string& path) { return velkor::to_code_page(CP_ACP, path); }

}  // namespace

void SendPagePath(ScanDevice* d, const char* path) {
  const size_t len = path ? std::strlen(path) : 0;
  if (len > kMaxPath) {
    // Never cut: a shortened path names another file.
    DebugPrint("SendPagePath: a path of %u bytes is too long", static_cast<unsigned>(len));
  }
  const bool good = len > 0 && len <= kMaxPath;
  DataBlockInfo info{};
  info.ScanBlockSize = good ? static_cast<DWORD>(len) : 0;
  Notify(d, eScnrNotify_startpage, 0, nullptr);
  Notify(d, eScnrNotify_readblockinfo, sizeof info, &info);
  Notify(d, eScnrNotify_imagedata, static_cast<int>(info.ScanBlockSize),
         good ? const_cast<char*>(path) : nullptr);
  Notify(d, eScnrNotify_endpage, 0, nullptr);
}

// ---- the Tellan mode ----

void Tellan_StartPage(ScanDevice* d) {
  if (d->m_JpegFileF) close_file(d->m_JpegFileF);
  const int n = d->m_nFrontFiles++;
  char leaf[48];
  std::snprintf(leaf, sizeof leaf, "Tellan_%d.jpg", n);
  std::u16string path;
  d->m_JpegFileF = create_page_file(leaf, path);
  d->m_FileFBytes = 0;
  d->m_bFileFFailed = d->m_JpegFileF == nullptr;
  if (!d->m_JpegFileF) {
    // The page fails: the previous page's path is never handed on again.
    DebugPrint("m_JpegFileF.Open() false");
    d->m_TellanPage = {};
    d->m_TellanPage.failed = true;
    return;
  }
  d->m_TellanPage = {path, false};
  d->m_PageFilesMade.push_back(path);
}

void Tellan_ReadImageData(ScanDevice* d, const DataBlockInfo&, DWORD* left) {
  spool_payload(d, d->m_JpegFileF, d->m_bFileFFailed, d->m_FileFBytes, left);
}

void Tellan_EndPage(ScanDevice* d) {
  if (!close_page_file(d->m_JpegFileF)) d->m_bFileFFailed = true;
  ScanDevice::PageFile page = d->m_TellanPage;
  d->m_TellanPage = {};
  if (page.path.empty() && !page.failed) return;  // no page began
  if (d->m_bFileFFailed || page.path.empty()) {
    SendPagePath(d, "");
    return;
  }
  forget_made(d, page.path);
  SendPagePath(d, to_8bit(page.path).c_str());
}

// ---- the Pirra A3 mode ----

void PirraA3_StartJob(ScanDevice* d) {
  DebugPrint("PirraA3_StartJob()");
  d->m_FrontList.clear();
  d->m_BackList.clear();
  d->m_nFrontFiles = 0;
  d->m_nBackFiles = 0;
  d->m_nSentPages = 0;
}

void PirraA3_StartSheet(ScanDevice*, int kind) { DebugPrint("PirraA3_StartSheet(), nPageType = %d", kind); }

void PirraA3_EndSheet(ScanDevice*, int kind) { DebugPrint("PirraA3_EndSheet(), nPageType = %d", kind); }

void PirraA3_StartPage(ScanDevice* d, int kind) {
  DebugPrint("PirraA3_StartPage(), nPageType = %d", kind);
  const bool back = kind != 0;
  HANDLE& file = back ? d->m_JpegFileB : d->m_JpegFileF;
  if (file) close_file(file);
  const int n = back ? d->m_nBackFiles++ : d->m_nFrontFiles++;
  char leaf[64];
  std::snprintf(leaf, sizeof leaf, back ? "PirraA3AutoDuplex-B_%d.jpg" : "PirraA3AutoDuplex-F_%d.jpg", n);
  std::u16string path;
  file = create_page_file(leaf, path);
  (back ? d->m_FileBBytes : d->m_FileFBytes) = 0;
  (back ? d->m_bFileBFailed : d->m_bFileFFailed) = file == nullptr;
  auto& list = back ? d->m_BackList : d->m_FrontList;
  if (!file) {
    DebugPrint(back ? "m_JpegFileB.Open() false" : "m_JpegFileF.Open() false");
    // Kept in the order as a failed page, so the pages after it keep their places.
    list.push_back({u"", true});
    return;
  }
  list.push_back({path, false});
  d->m_PageFilesMade.push_back(path);
}

void PirraA3_ReadImageData(ScanDevice* d, int kind, const DataBlockInfo&, DWORD* left) {
  DebugPrint("PirraA3_ReadImageData(), nPageType = %d, totalToRead = %d, m_nDataType = %d", kind,
             static_cast<int>(*left), static_cast<int>(d->m_nDataType));
  if (*left == 0) {
    DebugPrint("totalToRead <= 0");
    return;
  }
  if (kind != 0)
    spool_payload(d, d->m_JpegFileB, d->m_bFileBFailed, d->m_FileBBytes, left);
  else
    spool_payload(d, d->m_JpegFileF, d->m_bFileFFailed, d->m_FileFBytes, left);
}

namespace {

// Marks the newest entry of the side's list failed when its file could not be kept.
void close_side(ScanDevice* d, bool back) {
  HANDLE& file = back ? d->m_JpegFileB : d->m_JpegFileF;
  bool& failed = back ? d->m_bFileBFailed : d->m_bFileFFailed;
  if (!file && !failed) return;
  if (!close_page_file(file)) failed = true;
  auto& list = back ? d->m_BackList : d->m_FrontList;
  if (failed && !list.empty()) list.back().failed = true;
  failed = false;
}

// The next page in the alternating order, or null when it has not begun.
const ScanDevice::PageFile* next_in_order(ScanDevice* d) {
  const int s = d->m_nSentPages;
  const auto& list = s % 2 ? d->m_BackList : d->m_FrontList;
  const size_t i = static_cast<size_t>(s / 2);
  if (i >= list.size()) return nullptr;
  if (list[i].path.empty() && !list[i].failed) return nullptr;
  return &list[i];
}

}  // namespace

void PirraA3_EndPage(ScanDevice* d, int kind) {
  const int k = d->m_bPirraAutoDuplex ? kind : 0;
  DebugPrint("PirraA3_EndPage(), nPageType = %d", k);
  close_side(d, k != 0);
  if (!d->m_bPirraAutoDuplex) {
    if (!d->m_FrontList.empty()) PirraA3_Send(d, d->m_FrontList.front(), 0);
    d->m_FrontList.clear();
    return;
  }
  if (const ScanDevice::PageFile* next = next_in_order(d)) {
    const ScanDevice::PageFile page = *next;
    if (PirraA3_Send(d, page, 0)) ++d->m_nSentPages;
  }
}

void PirraA3_EndJob(ScanDevice* d) {
  DebugPrint("PirraA3_EndJob()");
  close_side(d, false);
  close_side(d, true);
  if (d->m_bPirraAutoDuplex) {
    int& s = d->m_nSentPages;
    if (s % 2 && static_cast<size_t>(s / 2) < d->m_BackList.size()) {
      const ScanDevice::PageFile page = d->m_BackList[s / 2];
      if (PirraA3_Send(d, page, 1)) ++s;
    }
    const size_t longest = std::max(d->m_FrontList.size(), d->m_BackList.size());
    for (size_t i = static_cast<size_t>(s / 2); i < longest; ++i) {
      const bool frontSent = s % 2 && i == static_cast<size_t>(s / 2);
      if (i < d->m_FrontList.size() && !frontSent) PirraA3_Send(d, ScanDevice::PageFile(d->m_FrontList[i]), 0);
      if (i < d->m_BackList.size()) PirraA3_Send(d, ScanDevice::PageFile(d->m_BackList[i]), 1);
    }
  }
  d->m_FrontList.clear();
  d->m_BackList.clear();
  d->m_nSentPages = 0;
  d->m_nFrontFiles = 0;
  d->m_nBackFiles = 0;
}

bool PirraA3_Send(ScanDevice* d, const ScanDevice::PageFile& page, int) {
  if (page.failed || page.path.empty()) {
    SendPagePath(d, "");
    return true;
  }
  forget_made(d, page.path);
  if (d->m_nDataType == e_RecordData) return PirraA3_SendRawDate(d, page.path);
  const std::string path = to_8bit(page.path);
  DebugPrint("PirraA3_Send(), strFileName = %s, m_nDataType = %d", path.c_str(), static_cast<int>(d->m_nDataType));
  SendPagePath(d, path.c_str());
  return true;
}

bool PirraA3_SendRawDate(ScanDevice* d, const std::u16string& path) {
  DebugPrint("PirraA3_SendRawDate(), strFileName = %s", to_8bit(path).c_str());
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DebugPrint("fopen error!");
    d->m_PageFilesMade.push_back(path);
    return false;
  }
  std::vector<BYTE> buffer(2u << 20);
  SendAutoDuplexData(d, file, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A replayed record file is of no more use to the host.
  d->m_PageFilesMade.push_back(path);
  return true;
}

void EndPageFiles(ScanDevice* d) {
  close_file(d->m_JpegFileF);
  close_file(d->m_JpegFileB);
  d->m_bFileFFailed = d->m_bFileBFailed = false;
  d->m_TellanPage = {};
  if (!reception().saveImages)
    for (const std::u16string& path : d->m_PageFilesMade) DeleteFileW(path.c_str());
  d->m_PageFilesMade.clear();
}

}  // namespace mvScanApi
