// CFile over the Win32 file calls, and CFileException. Open reports failure by
// its result (and the optional exception record); the other operations throw
// CFileException* allocated with new: catch it (or CException*) and Delete() it.
#pragma once

#include <win/mfc/afxbase.h>
#include <win/mfc/cstring.h>

class WINP_API CFileException : public CException {
 public:
  enum {
    none,
    genericException,
    fileNotFound,
    badPath,
    tooManyOpenFiles,
    accessDenied,
    invalidFile,
    removeCurrentDir,
    directoryFull,
    badSeek,
    hardIO,
    sharingViolation,
    lockViolation,
    diskFull,
    endOfFile,
  };

  explicit CFileException(int cause = none, LONG os_error = -1, LPCWSTR file_name = nullptr);
  ~CFileException() override;

  // Clears the record for reuse.
  void Clear();
  BOOL GetErrorMessage(LPWSTR error, UINT max_error, PUINT help_context = nullptr) const override;

  // The cause for a GetLastError number.
  static int PASCAL OsErrorToException(LONG os_error);
  [[noreturn]] static void PASCAL ThrowOsError(LONG os_error, LPCWSTR file_name = nullptr);

  int m_cause;
  LONG m_lOsError;
  CString m_strFileName;
};

[[noreturn]] WINP_API void AFXAPI AfxThrowFileException(int cause, LONG os_error = -1,
                                                        LPCWSTR file_name = nullptr);

class WINP_API CFile {
 public:
  enum OpenFlags : UINT {
    modeRead = 0x0000,
    modeWrite = 0x0001,
    modeReadWrite = 0x0002,
    shareCompat = 0x0000,
    shareExclusive = 0x0010,
    shareDenyWrite = 0x0020,
    shareDenyRead = 0x0030,
    shareDenyNone = 0x0040,
    modeNoInherit = 0x0080,
    modeCreate = 0x1000,
    modeNoTruncate = 0x2000,
    typeText = 0x4000,
    typeBinary = 0x8000,
    osNoBuffer = 0x10000,
    osWriteThrough = 0x20000,
    osRandomAccess = 0x40000,
    osSequentialScan = 0x80000,
  };
  enum SeekPosition { begin = 0, current = 1, end = 2 };

  static const HANDLE hFileNull;

  CFile();
  explicit CFile(HANDLE file);
  // Opens or throws CFileException*.
  CFile(LPCWSTR file_name, UINT open_flags);
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;
  virtual ~CFile();

  virtual BOOL Open(LPCWSTR file_name, UINT open_flags, CFileException* error = nullptr);
  virtual UINT Read(void* buffer, UINT count);
  virtual void Write(const void* buffer, UINT count);
  virtual ULONGLONG Seek(LONGLONG offset, UINT from);
  void SeekToBegin();
  ULONGLONG SeekToEnd();
  virtual ULONGLONG GetLength() const;
  virtual void SetLength(ULONGLONG new_length);
  virtual ULONGLONG GetPosition() const;
  virtual void Flush();
  virtual void Close();
  // Closes without reporting errors (for clean-up after a failure).
  virtual void Abort();

  // The full path of the opened file; its last component; that without the extension.
  virtual CString GetFilePath() const;
  virtual CString GetFileName() const;
  virtual CString GetFileTitle() const;
  virtual void SetFilePath(LPCWSTR new_name);

  static void PASCAL Rename(LPCWSTR old_name, LPCWSTR new_name);
  static void PASCAL Remove(LPCWSTR file_name);

  operator HANDLE() const { return m_hFile; }

  HANDLE m_hFile;

 protected:
  BOOL m_bCloseOnDelete;
  CString m_strFileName;
};
