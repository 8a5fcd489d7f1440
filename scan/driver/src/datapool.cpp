/*
 * Hands page bytes from a writer to a reader, either through a ring in memory or through one
 * temporary file per page. In both pools a page ends at the size given to SetDataSize, and callers
 * wait with WaitForRoom or WaitForDataLen before they Put or Get. The ring holds one page at a
 * time and needs Reset before the next. The file pool keeps a list of names with a write index and
 * a read index, so the writer may run pages ahead; Get deletes a file once it is read through, and
 * EmptyPool deletes what is left.
 */
#include "datapool.h"

#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <win/crt.h>
#include <win/kernel/core.h>
#include <win/kernel/file.h>
#include <win/kernel/thread.h>
#include <win/kernel/time.h>

#include <algorithm>
#include <cstring>

namespace velkor {

// ---------------------------------------------------------------- CDataPool

CDataPool::CDataPool() : m_ring(new BYTE[kRingSize]) {
  // If the lock cannot be made the pool still runs: Put and Get then have only the release and
  // acquire order of the two counters between them.
  if (InitializeCriticalSectionAndSpinCount(&m_cs, 1024)) {
    m_csReady = true;
  } else {
    DebugPrint("Initialize Critical Section error: %d", static_cast<int>(::GetLastError()));
  }
  // Both events are auto-reset and start unset, so one set wakes one waiter. A null event is
  // tolerated, as the waits then sleep their full interval instead.
  m_dataCame = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_roomCame = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CDataPool::~CDataPool() {
  if (m_dataCame) CloseHandle(m_dataCame);
  if (m_roomCame) CloseHandle(m_roomCame);
  if (m_csReady) DeleteCriticalSection(&m_cs);
}

int CDataPool::SetDataSize(int bytes) {
  m_allDataSize = static_cast<DWORD>(bytes);
  DebugPrint("\nCDataPool::SetDataSize (%d)", bytes);
  return bytes;
}

// Copies around the ring's end in as many pieces as needed, so that no put or
// get can run past the buffer whatever the counters say.
void CDataPool::copy_in(DWORD pos, const BYTE* data, DWORD length) {
  while (length > 0) {
    DWORD at = pos % kRingSize;
    // With 10 bytes left before the ring's end and a length of 30, the first pass copies 10 and
    // the second copies 20 from offset 0.
    DWORD n = std::min(length, kRingSize - at);
    std::memcpy(m_ring.get() + at, data, n);
    data += n;
    pos += n;
    length -= n;
  }
}

void CDataPool::copy_out(DWORD pos, BYTE* buffer, DWORD length) {
  while (length > 0) {
    DWORD at = pos % kRingSize;
    DWORD n = std::min(length, kRingSize - at);
    std::memcpy(buffer, m_ring.get() + at, n);
    buffer += n;
    pos += n;
    length -= n;
  }
}

// Does not look for room: without a POOL_READY from WaitForRoom first, the copy overwrites bytes
// the reader has not taken. m_in and m_out count bytes since the last Reset and are not wrapped
// here; only the copies reduce them to ring offsets.
int CDataPool::Put(const BYTE* data, int length, int* put) {
  if (m_csReady) EnterCriticalSection(&m_cs);
  DWORD in = m_in.load(std::memory_order_relaxed);
  DWORD out = m_out.load();
  DWORD size = m_allDataSize;
  // The page is full, and puts stay refused until Reset zeroes the counters or a larger size is
  // set.
  if (in >= size) {
    DebugPrint("in (%d) >= m_allDataSize (%d) len = %d", static_cast<int>(in), static_cast<int>(size),
               length);
    if (out < size)
      DebugPrint("out (%d) < m_allDataSize (%d) len = %d", static_cast<int>(out), static_cast<int>(size),
                 length);
    if (m_csReady) LeaveCriticalSection(&m_cs);
    return 0;
  }
  DWORD n = length > 0 ? static_cast<DWORD>(length) : 0;
  if (n && data) copy_in(in, data, n);
  // Stored after the copy and with release order, so a reader that sees the new count in
  // WaitForDataLen also sees the bytes.
  m_in.store(in + n, std::memory_order_release);
  if (m_csReady) LeaveCriticalSection(&m_cs);
  if (m_dataCame) SetEvent(m_dataCame);
  if (put) *put = length;
  return length;
}

// Does not check that the bytes have arrived; WaitForDataLen must have answered POOL_READY for
// this length. The return value is 0 in every case, so the count comes through `got`. A null
// buffer skips the bytes, since m_out still moves on.
int CDataPool::Get(BYTE* buffer, int length, int* got) {
  if (m_csReady) EnterCriticalSection(&m_cs);
  DWORD out = m_out.load(std::memory_order_relaxed);
  DWORD n = length > 0 ? static_cast<DWORD>(length) : 0;
  std::atomic_thread_fence(std::memory_order_acquire);
  if (n && buffer) copy_out(out, buffer, n);
  m_out.store(out + n, std::memory_order_release);
  if (m_csReady) LeaveCriticalSection(&m_cs);
  if (m_roomCame) SetEvent(m_roomCame);
  if (got) *got = length;
  return 0;
}

int CDataPool::WaitForDataLen(int length) {
  DWORD want = length > 0 ? static_cast<DWORD>(length) : 0;
  DWORD size = m_allDataSize;
  DWORD out = m_out.load();
  if (out >= size) {
    DebugPrint("out (%d) >= m_allDataSize (%d) len = %d", static_cast<int>(out), static_cast<int>(size),
               length);
    return POOL_EOF;
  }
  // The reset comes before the counters are read. A Put after it sets the event again and the wait
  // below ends at once; a reset after the check could wipe out that signal and cost the full 100
  // ms.
  if (m_dataCame) ResetEvent(m_dataCame);
  if (m_in.load(std::memory_order_acquire) - out >= want) return POOL_READY;
  // A put wakes the wait early; otherwise it is the 100 ms poll.
  if (m_dataCame) {
    WaitForSingleObject(m_dataCame, 100);
  } else {
    Sleep(100);
  }
  return m_in.load(std::memory_order_acquire) - m_out.load() >= want ? POOL_READY : POOL_NOT_YET;
}

int CDataPool::WaitForRoom(int length) {
  DWORD want = length > 0 ? static_cast<DWORD>(length) : 0;
  DWORD size = m_allDataSize;
  DWORD in = m_in.load();
  if (in >= size) {
    DebugPrint("in (%d) >= m_allDataSize (%d)", static_cast<int>(in), static_cast<int>(size));
    // With the whole page in, room means that the reader has taken all of it. Before that point a
    // Reset would drop unread bytes.
    if (m_out.load() >= size) return POOL_READY;
    // The reader's gets end this wait early.
    if (m_roomCame) {
      ResetEvent(m_roomCame);
      if (m_out.load() >= size) return POOL_READY;
      WaitForSingleObject(m_roomCame, 100);
    } else {
      Sleep(100);
    }
    return m_out.load() >= size ? POOL_READY : POOL_NOT_YET;
  }
  if (m_roomCame) ResetEvent(m_roomCame);
  // Unsigned arithmetic: the difference wraps below zero and the ring size brings it back. With
  // 300 bytes in and 100 out it gives kRingSize - 200. A length above kRingSize therefore does not
  // become ready while the page is still filling.
  auto room = [&] { return m_out.load(std::memory_order_acquire) - m_in.load() + kRingSize; };
  if (room() >= want) return POOL_READY;
  if (m_roomCame) {
    WaitForSingleObject(m_roomCame, 100);
  } else {
    Sleep(100);
  }
  return room() >= want ? POOL_READY : POOL_NOT_YET;
}

// Starts the next page by zeroing both counters; the page size stays as it was. The event wakes a
// writer waiting in WaitForRoom.
void CDataPool::Reset() {
  if (m_csReady) EnterCriticalSection(&m_cs);
  m_in = 0;
  m_out = 0;
  if (m_csReady) LeaveCriticalSection(&m_cs);
  if (m_roomCame) SetEvent(m_roomCame);
}

// ------------------------------------------------------------ CDataPoolFile

namespace {

// The reader opens a page while the writer may still hold it open, so each side has to share
// reading and writing. Sharing deletion lets Get remove a finished page whose write handle has not
// been closed yet.
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Names to try past a taken one before giving up on a page file.
const int kNameTries = 1000;
// Five minutes, measured across calls of WaitForDataLen, each of which waits 200 ms at most.
const ULONGLONG kGiveUpMs = 300000;

// True when CreateFile failed because something already holds the name (a
// file, a folder or a link of any kind): the next number is worth a try.
bool name_taken(DWORD e) {
  // ERROR_ACCESS_DENIED is also what a folder without write permission gives; the limit of
  // kNameTries ends the search in that case.
  return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS || e == ERROR_ACCESS_DENIED ||
         e == ERROR_SHARING_VIOLATION;
}

}  // namespace

CDataPoolFile::CDataPoolFile() { m_dataCame = CreateEventW(nullptr, FALSE, FALSE, nullptr); }

CDataPoolFile::~CDataPoolFile() {
  EmptyPool();
  if (m_dataCame) CloseHandle(m_dataCame);
}

int CDataPoolFile::SetDataSize(int bytes) {
  m_allDataSize = static_cast<DWORD>(bytes);
  DebugPrint("CDataPoolFile::SetDataSize (%d)", bytes);
  return bytes;
}

void CDataPoolFile::close_write() {
  if (m_WriteFile) {
    CloseHandle(m_WriteFile);
    m_WriteFile = nullptr;
  }
}

void CDataPoolFile::close_read() {
  if (m_ReadFile) {
    CloseHandle(m_ReadFile);
    m_ReadFile = nullptr;
  }
}

// Call it with no Put or Get running, because the lock covers the name list and not the file
// handles. The handles are closed first so that the deletions take effect at once. The page size
// is kept.
void CDataPoolFile::EmptyPool() {
  close_write();
  close_read();
  std::vector<std::u16string> names;
  {
    std::lock_guard<std::mutex> lk(m_namesLock);
    names.swap(m_strFileNameArr);
  }
  for (const std::u16string& n : names) DeleteFileW(n.c_str());
  m_nCurFileIndexWrite = 0;
  m_nCurFileIndexRead = 0;
  m_nCurFileBytesIn = 0;
  m_nCurFileBytesOut = 0;
  m_nNameCounter = 0;
  m_bWaitingForPage = false;
}

std::u16string CDataPoolFile::file_name_at(int index) const {
  std::lock_guard<std::mutex> lk(m_namesLock);
  return index >= 0 && static_cast<size_t>(index) < m_strFileNameArr.size() ? m_strFileNameArr[index]
                                                                            : std::u16string();
}

std::vector<std::u16string> CDataPoolFile::FileNames() const {
  std::lock_guard<std::mutex> lk(m_namesLock);
  return m_strFileNameArr;
}

// Makes the next page file. Each name is created exclusively, so a file or
// link that already holds it (another pool, another process in the same
// second) is never truncated or followed: the next number is tried instead.
bool CDataPoolFile::open_next_write_file() {
  // Closes nothing itself: m_WriteFile must already be null, or its handle is lost. Both callers
  // see to that.
  WCHAR temp[MAX_PATH + 1] = {};
  DWORD tn = GetTempPathW(MAX_PATH + 1, temp);
  // GetTempPathW returns 0 on failure and the size it needs when the buffer is too small, so a
  // result above MAX_PATH means that `temp` holds no path.
  if (tn == 0 || tn > MAX_PATH) return false;
  SYSTEMTIME st;
  GetSystemTime(&st);
  const char16_t* pattern = m_bTwain ? u"%sAdjData%04d%02d%02d%02d%02d%02d-%03d.dat"
                                     : u"%sRawData%04d%02d%02d%02d%02d%02d-%03d.dat";
  for (int tries = 0; tries < kNameTries; ++tries) {
    ++m_nNameCounter;
    // After the folder come 7 letters, 14 digits of date and time, a dash, at most 10 counter
    // digits and 4 characters of extension: 36, within the 64 added here.
    WCHAR name[MAX_PATH + 64];
    swprintf(name, MAX_PATH + 64, pattern, temp, st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
             st.wSecond, m_nNameCounter);
    HANDLE h =
        CreateFileW(name, GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      m_WriteFile = h;
      m_nCurFileBytesIn = 0;
      int index;
      {
        std::lock_guard<std::mutex> lk(m_namesLock);
        m_strFileNameArr.push_back(name);
        index = static_cast<int>(m_strFileNameArr.size()) - 1;
      }
      // Published after the name is in the list, so a reader that sees the new index also finds
      // its file name.
      m_nCurFileIndexWrite = index;
      if (m_dataCame) SetEvent(m_dataCame);
      DebugPrint("CDataPoolFile: page %d", index + 1);
      return true;
    }
    // Any other error would meet the next number too, so the search stops at once.
    if (!name_taken(::GetLastError())) return false;
  }
  return false;
}

// Ends the current page file and begins the next; earlier pages and the reader's position are
// untouched. A pool that does not open files by itself needs this before its first Put and between
// pages.
bool CDataPoolFile::ResetPool() {
  close_write();
  if (open_next_write_file()) return true;
  DebugPrint("ResetPool() m_WriteFile.Open() = FALSE");
  return false;
}

// Returns fewer bytes than asked when a write fails, for instance on a full disk; Put passes that
// short count on to its caller.
DWORD CDataPoolFile::write_all(const BYTE* data, DWORD length) {
  DWORD done = 0;
  while (done < length) {
    DWORD n = 0;
    if (!WriteFile(m_WriteFile, data + done, length - done, &n, nullptr) || n == 0) break;
    done += n;
  }
  return done;
}

// Three modes that differ at the page's end. Take a size of 1000 with 900 bytes in and a put of
// 200: without m_bTwain all 200 are written and the next put is refused; with m_bAutoOpen all 200
// are written and the file is closed, so that the next put opens a new page; otherwise only 100
// are written. A return of 0 means refused, failed or nothing to write.
int CDataPoolFile::Put(const BYTE* data, int length, int* put) {
  DWORD want = length > 0 && data ? static_cast<DWORD>(length) : 0;
  DWORD size = m_allDataSize;
  DWORD in = m_nCurFileBytesIn;
  DWORD n = 0;
  if (!m_bTwain) {
    if (in >= size) {
      DebugPrint("CDataPoolFile::Put()---> the page is full, in (%d) >= m_allDataSize (%d)",
                 static_cast<int>(in), static_cast<int>(size));
      return 0;
    }
    if (!m_WriteFile) {
      DebugPrint("CDataPoolFile::Put()---> m_WriteFile.m_hFile == NULL");
      return 0;
    }
    n = write_all(data, want);
    m_nCurFileBytesIn = in + n;
  } else if (m_bAutoOpen) {
    // No open file means that the last page was completed or none was begun. The byte count
    // restarts with the new file, since the value loaded above belongs to the page before.
    if (!m_WriteFile) {
      if (!open_next_write_file()) {
        DebugPrint("m_WriteFile.Open() = FALSE");
        return 0;
      }
      in = 0;
    }
    n = write_all(data, want);
    m_nCurFileBytesIn = in + n;
    if (in + n >= size) close_write();
  } else {
    if (!m_WriteFile) return 0;
    DebugPrint("the data size =%d", length);
    if (in >= size) return 0;
    n = write_all(data, std::min(want, size - in));
    m_nCurFileBytesIn = in + n;
  }
  if (m_dataCame) SetEvent(m_dataCame);
  if (put) *put = static_cast<int>(n);
  return static_cast<int>(n);
}

void CDataPoolFile::EndData() {
  DWORD size = m_allDataSize;
  DebugPrint("CDataPoolFile::EndData()---->in (%d)  out(%d) m_allDataSize (%d)",
             static_cast<int>(m_nCurFileBytesIn.load()), static_cast<int>(m_nCurFileBytesOut.load()),
             static_cast<int>(size));
  // White up to the page's end, through put as any other bytes.
  static const std::vector<BYTE> white(64 * 1024, 0xFF);
  // Put advances m_nCurFileBytesIn, which drives the loop. With 150000 bytes missing it writes
  // 65536, 65536 and 18928. A put that writes nothing ends the loop, which would otherwise not
  // finish on a full disk or without a file.
  while (m_nCurFileBytesIn < size) {
    DWORD missing = size - m_nCurFileBytesIn;
    if (Put(white.data(), static_cast<int>(std::min<DWORD>(missing, white.size()))) <= 0) break;
  }
  close_write();
}

// Waits once, and any put or new page can end that wait early, so false does not mean that `ms`
// has passed; a caller that needs the bytes has to ask again.
bool CDataPoolFile::WaitForWriteBytes(DWORD bytes, DWORD ms) {
  if (m_dataCame) ResetEvent(m_dataCame);
  if (GetWriteBytes() >= bytes) return true;
  if (m_dataCame)
    WaitForSingleObject(m_dataCame, ms);
  else
    Sleep(ms);
  return GetWriteBytes() >= bytes;
}

DWORD CDataPoolFile::GetWriteBytes() const {
  // While both sides are on the same page this is what has been written so far. With the reader on
  // page 0 and the writer on page 1, page 0 gets no more puts and counts as whole.
  return m_nCurFileIndexRead == m_nCurFileIndexWrite ? m_nCurFileBytesIn.load() : m_allDataSize.load();
}

// The two indexes decide the case: a reader behind the writer is served at once, on the same page
// it waits for bytes, and ahead of the writer it waits for the next page to begin. The last is the
// usual state after Get finishes the newest page.
int CDataPoolFile::WaitForDataLen(int length) {
  DWORD want = length > 0 ? static_cast<DWORD>(length) : 0;
  int read = m_nCurFileIndexRead;
  int write = m_nCurFileIndexWrite;
  if (read < write) {
    m_bWaitingForPage = false;
    return POOL_READY;  // a complete earlier page
  }
  if (read == write) {
    m_bWaitingForPage = false;
    DWORD size = m_allDataSize;
    DWORD out = m_nCurFileBytesOut;
    if (out >= size) {
      DebugPrint("CDataPoolFile::WaitForDataLen: end of file, out (%d) >= m_allDataSize (%d)",
                 static_cast<int>(out), static_cast<int>(size));
      return POOL_EOF;
    }
    if (m_dataCame) ResetEvent(m_dataCame);
    auto ready = [&] {
      // The index is tested first because, once the writer has moved on, the count of bytes in
      // belongs to the new page and says nothing about this one.
      return m_nCurFileIndexWrite != read || m_nCurFileBytesIn.load() - m_nCurFileBytesOut.load() >= want;
    };
    if (ready()) return POOL_READY;
    // A put wakes the wait early; otherwise it is the 200 ms poll.
    if (m_dataCame) {
      WaitForSingleObject(m_dataCame, 200);
    } else {
      Sleep(200);
    }
    return ready() ? POOL_READY : POOL_NOT_YET;
  }
  // The writer has not begun the reader's page yet.
  if (!m_bWaitingForPage) {
    m_bWaitingForPage = true;
    m_waitStart = GetTickCount64();
  }
  if (m_dataCame) ResetEvent(m_dataCame);
  if (m_dataCame) {
    WaitForSingleObject(m_dataCame, 200);
  } else {
    Sleep(200);
  }
  if (GetTickCount64() - m_waitStart >= kGiveUpMs) {
    DebugPrint("CTScanner::ReadScanData: WaitForDateLen TIMEOUT 5 min for ");
    return POOL_GIVEN_UP;
  }
  DebugPrint("WAIT_TIMEOUT: m_nCurFileIndexRead(%d) > m_nCurFileIndexWrite(%d), len = %d, m_bTwain = %d",
             read, write, length, m_bTwain ? 1 : 0);
  return POOL_NOT_YET;
}

// Files have no ring to overrun, so the writer is not held back; a full disk shows up in Put's
// short count instead.
int CDataPoolFile::WaitForRoom(int) const { return POOL_READY; }

// Opens the page on its first read and keeps the handle between calls, so reading goes on where it
// stopped. The return value is 0 in every case; the count is in `got`.
int CDataPoolFile::Get(BYTE* buffer, int length, int* got) {
  if (!m_ReadFile) {
    int index = m_nCurFileIndexRead;
    if (m_bTwain && FileNames().empty()) {
      if (got) *got = 0;
      DebugPrint("tw_Get()--->m_strFileNameArr.GetSize() = 0");
      return 0;
    }
    std::u16string name = file_name_at(index);
    HANDLE h = name.empty() ? INVALID_HANDLE_VALUE
                            : CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DebugPrint(m_bTwain ? "m_ReadFile.Open() = FALSE" : "CDataPoolFile::Get() m_ReadFile.Open() = FALSE");
      return 0;
    }
    m_ReadFile = h;
    DebugPrint("CDataPoolFile::Get: page %d", index + 1);
  }
  DWORD want = length > 0 && buffer ? static_cast<DWORD>(length) : 0;
  DWORD done = 0;
  while (done < want) {
    DWORD n = 0;
    // Zero bytes read means the end of what is written so far, not an error. The short count is
    // returned, and a later call picks up bytes the writer adds.
    if (!ReadFile(m_ReadFile, buffer + done, want - done, &n, nullptr) || n == 0) break;
    done += n;
  }
  DWORD out = m_nCurFileBytesOut + done;
  if (got) *got = static_cast<int>(done);
  // The page is read through. Its name is looked up before the index moves on, and it stays in the
  // list after the deletion so that the indexes of later pages still match.
  if (out >= m_allDataSize) {
    close_read();
    DeleteFileW(file_name_at(m_nCurFileIndexRead).c_str());
    m_nCurFileBytesOut = 0;
    m_nCurFileIndexRead = m_nCurFileIndexRead + 1;
    if (m_bTwain) ++m_ReadPages;
  } else {
    m_nCurFileBytesOut = out;
  }
  return 0;
}

}  // namespace velkor
