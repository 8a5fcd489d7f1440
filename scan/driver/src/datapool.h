// The page pools that carry a job's image data from the thread that receives
// it to the thread that reads it, each with one writer and one reader thread.
// Answers of the waits: 0 ready, 5 the page is exhausted, 258 not yet (after
// a short wait), 14 given up.
#pragma once

#include <win/kernel/sync.h>
#include <win/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velkor {

enum PoolAnswer : int {
  POOL_READY = 0,
  POOL_EOF = 5,
  POOL_GIVEN_UP = 14,
  POOL_NOT_YET = 258,  // WAIT_TIMEOUT
};

// An in-memory ring of 32 MiB guarded by a critical section; each wait
// ends on the event the other side sets, or after 100 ms at most.
class CDataPool {
 public:
  static constexpr DWORD kRingSize = 32u << 20;

  CDataPool();
  virtual ~CDataPool();
  CDataPool(const CDataPool&) = delete;
  CDataPool& operator=(const CDataPool&) = delete;

  int SetDataSize(int bytes);
  // Bytes put (length), or 0 when the page is already full. Not checked
  // against the free room: the writer asks WaitForRoom first.
  int Put(const BYTE* data, int length, int* put = nullptr);
  // Always 0; the reader asks WaitForDataLen first.
  int Get(BYTE* buffer, int length, int* got = nullptr);
  int WaitForDataLen(int length);
  int WaitForRoom(int length);
  void Reset();

  DWORD BytesIn() const { return m_in.load(); }
  DWORD BytesOut() const { return m_out.load(); }

 private:
  void copy_in(DWORD pos, const BYTE* data, DWORD length);
  void copy_out(DWORD pos, BYTE* buffer, DWORD length);

  std::unique_ptr<BYTE[]> m_ring;
  std::atomic<DWORD> m_in{0};
  std::atomic<DWORD> m_out{0};
  std::atomic<DWORD> m_allDataSize{0};
  CRITICAL_SECTION m_cs;
  bool m_csReady = false;
  HANDLE m_dataCame = nullptr;  // set by Put
  HANDLE m_roomCame = nullptr;  // set by Get and Reset
};

// Pages in temporary files, one per page: no lock on the data path, the
// writer never waits, the reader waits on the writer's event for 200 ms at
// most at a time and gives up with 14 once
// it has waited five minutes for a page the writer never begins.
class CDataPoolFile {
 public:
  CDataPoolFile();
  virtual ~CDataPoolFile();
  CDataPoolFile(const CDataPoolFile&) = delete;
  CDataPoolFile& operator=(const CDataPoolFile&) = delete;

  int SetDataSize(int bytes);
  // Page-file mode: adjusted-data file names and the put behaviour of the output pool.
  void SetTwainMode(bool on) { m_bTwain = on; }
  // In page-file mode, a put with no page file open begins a new one.
  void SetAutoOpen(bool on) { m_bAutoOpen = on; }

  // Closes both files, deletes every page file and zeroes the counters.
  void EmptyPool();
  // Begins a new page file for writing; false when none can be made.
  bool ResetPool();
  // Bytes written, or 0.
  int Put(const BYTE* data, int length, int* put = nullptr);
  // Pads the page to its size with 0xFF and closes the write file.
  void EndData();
  // For the page being read: its bytes so far while it is also being written, else the page size.
  DWORD GetWriteBytes() const;
  // Waits until the page being read holds `bytes` (GetWriteBytes), woken by
  // the writer's puts, for at most `ms`; true when it does.
  bool WaitForWriteBytes(DWORD bytes, DWORD ms);
  int WaitForDataLen(int length);
  int WaitForRoom(int length) const;
  // Always 0; the bytes taken are stored in `got`. Never reads beyond the current page file.
  int Get(BYTE* buffer, int length, int* got = nullptr);

  // Names of the page files not yet deleted, in page order.
  std::vector<std::u16string> FileNames() const;

 private:
  bool open_next_write_file();
  DWORD write_all(const BYTE* data, DWORD length);
  std::u16string file_name_at(int index) const;
  void close_write();
  void close_read();

  std::atomic<DWORD> m_allDataSize{0};
  std::atomic<bool> m_bTwain{false};
  std::atomic<bool> m_bAutoOpen{false};

  // The list is the one structure both threads change, so it alone is guarded.
  mutable std::mutex m_namesLock;
  std::vector<std::u16string> m_strFileNameArr;

  HANDLE m_WriteFile = nullptr;  // writer's
  HANDLE m_ReadFile = nullptr;   // reader's
  std::atomic<int> m_nCurFileIndexWrite{0};
  std::atomic<int> m_nCurFileIndexRead{0};
  std::atomic<DWORD> m_nCurFileBytesIn{0};
  std::atomic<DWORD> m_nCurFileBytesOut{0};
  int m_nNameCounter = 0;  // writer's

  // Reader's: the start of the current wait for a page the writer has not begun.
  // Also cleared by EmptyPool, which the page-file modes run from the scan thread.
  std::atomic<bool> m_bWaitingForPage{false};
  ULONGLONG m_waitStart = 0;
  HANDLE m_dataCame = nullptr;  // set by the writer after each put or new page
};

}  // namespace velkor
