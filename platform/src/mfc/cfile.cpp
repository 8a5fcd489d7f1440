// CFile and CFileException.
#include <win/kernel/core.h>
#include <win/kernel/file.h>
#include <win/mfc/cfile.h>

namespace {

// GetLastError numbers to the exception's causes, as the framework maps them.
struct CauseOf {
  LONG error;
  // Also the index of the text in kMessages when GetErrorMessage builds its message.
  int cause;
};
// Searched from the top for an exact match; a number not listed becomes genericException.
const CauseOf kCauses[] = {
    {ERROR_SUCCESS, CFileException::none},
    {ERROR_FILE_NOT_FOUND, CFileException::fileNotFound},
    {ERROR_PATH_NOT_FOUND, CFileException::badPath},
    {ERROR_TOO_MANY_OPEN_FILES, CFileException::tooManyOpenFiles},
    {ERROR_ACCESS_DENIED, CFileException::accessDenied},
    {ERROR_INVALID_HANDLE, CFileException::fileNotFound},
    {ERROR_BAD_FORMAT, CFileException::invalidFile},
    {ERROR_INVALID_ACCESS, CFileException::accessDenied},
    {ERROR_INVALID_DRIVE, CFileException::badPath},
    {16 /* ERROR_CURRENT_DIRECTORY */, CFileException::removeCurrentDir},
    {17 /* ERROR_NOT_SAME_DEVICE */, CFileException::badPath},
    {ERROR_NO_MORE_FILES, CFileException::fileNotFound},
    {ERROR_WRITE_PROTECT, CFileException::accessDenied},
    {20 /* ERROR_BAD_UNIT */, CFileException::hardIO},
    {ERROR_NOT_READY, CFileException::hardIO},
    {ERROR_BAD_COMMAND, CFileException::hardIO},
    {ERROR_CRC, CFileException::hardIO},
    {ERROR_BAD_LENGTH, CFileException::badSeek},
    {ERROR_SEEK, CFileException::badSeek},
    {26 /* ERROR_NOT_DOS_DISK */, CFileException::invalidFile},
    {27 /* ERROR_SECTOR_NOT_FOUND */, CFileException::badSeek},
    {ERROR_WRITE_FAULT, CFileException::accessDenied},
    {ERROR_READ_FAULT, CFileException::badSeek},
    {ERROR_SHARING_VIOLATION, CFileException::sharingViolation},
    {ERROR_LOCK_VIOLATION, CFileException::lockViolation},
    {34 /* ERROR_WRONG_DISK */, CFileException::badPath},
    {36 /* ERROR_SHARING_BUFFER_EXCEEDED */, CFileException::tooManyOpenFiles},
    {ERROR_HANDLE_EOF, CFileException::endOfFile},
    {ERROR_HANDLE_DISK_FULL, CFileException::diskFull},
    {52 /* ERROR_DUP_NAME */, CFileException::badPath},
    {ERROR_BAD_NETPATH, CFileException::badPath},
    {ERROR_NETWORK_BUSY, CFileException::badPath},
    {ERROR_DEV_NOT_EXIST, CFileException::badPath},
    {57 /* ERROR_ADAP_HDW_ERR */, CFileException::hardIO},
    {58 /* ERROR_BAD_NET_RESP */, CFileException::accessDenied},
    {ERROR_UNEXP_NET_ERR, CFileException::hardIO},
    {60 /* ERROR_BAD_REM_ADAP */, CFileException::invalidFile},
    {62 /* ERROR_NO_SPOOL_SPACE */, CFileException::directoryFull},
    {64 /* ERROR_NETNAME_DELETED */, CFileException::accessDenied},
    {65 /* ERROR_NETWORK_ACCESS_DENIED */, CFileException::accessDenied},
    {ERROR_BAD_NET_NAME, CFileException::badPath},
    {ERROR_FILE_EXISTS, CFileException::accessDenied},
    {ERROR_CANNOT_MAKE, CFileException::directoryFull},
    {ERROR_INVALID_PARAMETER, CFileException::badPath},
    {ERROR_NEGATIVE_SEEK, CFileException::badSeek},
    {ERROR_INVALID_NAME, CFileException::badPath},
    {ERROR_DIR_NOT_EMPTY, CFileException::removeCurrentDir},
    {ERROR_ALREADY_EXISTS, CFileException::accessDenied},
    {ERROR_FILENAME_EXCED_RANGE, CFileException::badPath},
    {ERROR_DISK_FULL, CFileException::diskFull},
};

// Indexed by cause, so the order must follow the cause values from none to endOfFile. A new cause
// needs its text at the same position.
const char16_t* const kMessages[] = {
    u"No error occurred.",
    u"An unexpected error occurred while accessing %s.",
    u"%s was not found.",
    u"%s contains an incorrect path.",
    u"%s could not be opened because there are too many open files.",
    u"Access to %s was denied.",
    u"An incorrect file handle was associated with %s.",
    u"%s could not be removed because it is the current directory.",
    u"%s could not be created because the directory is full.",
    u"Seek failed on %s.",
    u"A hardware I/O error was reported while accessing %s.",
    u"A sharing violation occurred while accessing %s.",
    u"A locking violation occurred while accessing %s.",
    u"Disk full while accessing %s.",
    u"An attempt was made to access %s past its end.",
};

// The colon counts too, so that "C:a.txt" splits into a drive and the name "a.txt".
bool is_separator(WCHAR c) { return c == u'\\' || c == u'/' || c == u':'; }

}  // namespace

// ---- CFileException ----

CFileException::CFileException(int cause, LONG os_error, LPCWSTR file_name)
    : m_cause(cause), m_lOsError(os_error), m_strFileName(file_name) {}

CFileException::~CFileException() = default;

void CFileException::Clear() {
  m_cause = none;
  // Stands for no system error; zero would read as ERROR_SUCCESS.
  m_lOsError = -1;
  m_strFileName.Empty();
}

BOOL CFileException::GetErrorMessage(LPWSTR error, UINT max_error, PUINT help_context) const {
  if (help_context) *help_context = 0;
  if (!error || !max_error) return FALSE;
  // The cause is a plain number that anyone can set, so a value outside the table falls back to
  // the generic text instead of reading past it.
  int cause = (m_cause >= none && m_cause <= endOfFile) ? m_cause : genericException;
  CString text(kMessages[cause]);
  text.Replace(u"%s", m_strFileName.IsEmpty() ? u"an unnamed file" : m_strFileName.GetString());
  UINT n = static_cast<UINT>(text.GetLength());
  // Leaves room for the terminator: with a buffer of 10 and a text of 20, nine characters are
  // copied and error[9] is the null. A shortened text still returns TRUE.
  if (n >= max_error) n = max_error - 1;
  for (UINT i = 0; i < n; ++i) error[i] = text[static_cast<int>(i)];
  error[n] = 0;
  return TRUE;
}

int CFileException::OsErrorToException(LONG os_error) {
  for (const auto& c : kCauses)
    if (c.error == os_error) return c.cause;
  return genericException;
}

void CFileException::ThrowOsError(LONG os_error, LPCWSTR file_name) {
  // Zero is in the table as none, but something did fail when this is called, so it is reported as
  // generic.
  AfxThrowFileException(os_error ? OsErrorToException(os_error) : genericException, os_error, file_name);
}

void AfxThrowFileException(int cause, LONG os_error, LPCWSTR file_name) {
  // Thrown as a pointer to a heap object, so handlers must catch CFileException* and dispose of it
  // themselves.
  throw new CFileException(cause, os_error, file_name);
}

// ---- CFile ----

const HANDLE CFile::hFileNull = INVALID_HANDLE_VALUE;

CFile::CFile() : m_hFile(hFileNull), m_bCloseOnDelete(FALSE) {}

// Wraps a handle the caller still owns: the destructor leaves it open, though Close, Abort and a
// second Open do close it. No file name is known, so errors speak of an unnamed file.
CFile::CFile(HANDLE file) : m_hFile(file), m_bCloseOnDelete(FALSE) {}

// Delegating to the default constructor sets the null handle and the ownership flag before Open
// reads them.
CFile::CFile(LPCWSTR file_name, UINT open_flags) : CFile() {
  CFileException e;
  // The exception on the stack only collects the details; a new one is thrown with the same
  // values.
  if (!Open(file_name, open_flags, &e)) AfxThrowFileException(e.m_cause, e.m_lOsError, e.m_strFileName);
}

CFile::~CFile() {
  // Closing may fail, but a destructor has no one to tell.
  if (m_hFile != hFileNull && m_bCloseOnDelete) Abort();
}

BOOL CFile::Open(LPCWSTR file_name, UINT open_flags, CFileException* error) {
  // Whatever was open is closed first, even if the new open then fails.
  if (m_hFile != hFileNull) Abort();
  if (error) error->Clear();
  m_bCloseOnDelete = FALSE;
  // Receives the error number as an argument, so the string work inside cannot change what is
  // reported. It returns FALSE so that each failing step can return its result directly.
  auto fail = [&](LONG os_error) {
    if (error) {
      error->m_lOsError = os_error;
      error->m_cause = CFileException::OsErrorToException(os_error);
      error->m_strFileName = file_name;
    }
    m_strFileName.Empty();
    return FALSE;
  };
  if (!file_name || !*file_name) return fail(ERROR_INVALID_NAME);

  DWORD access;
  // The access mode is a value in the two low bits, not a set of flags; the fourth value, 3, is
  // refused.
  switch (open_flags & 3) {
    case modeRead:
      access = GENERIC_READ;
      break;
    case modeWrite:
      access = GENERIC_WRITE;
      break;
    case modeReadWrite:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
  DWORD share;
  // Sharing is likewise one value in these three bits. The flags say what to deny and CreateFileW
  // wants what to allow, so denying writes leaves only FILE_SHARE_READ.
  switch (open_flags & 0x70) {
    case shareCompat:
    case shareExclusive:
      share = 0;
      break;
    case shareDenyWrite:
      share = FILE_SHARE_READ;
      break;
    case shareDenyRead:
      share = FILE_SHARE_WRITE;
      break;
    case shareDenyNone:
      share = FILE_SHARE_READ | FILE_SHARE_WRITE;
      break;
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
  DWORD disposition = OPEN_EXISTING;
  // modeNoTruncate matters only together with modeCreate: it opens an existing file with its
  // contents kept, where CREATE_ALWAYS would empty it.
  if (open_flags & modeCreate) disposition = (open_flags & modeNoTruncate) ? OPEN_ALWAYS : CREATE_ALWAYS;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if (open_flags & osNoBuffer) attributes |= FILE_FLAG_NO_BUFFERING;
  if (open_flags & osWriteThrough) attributes |= FILE_FLAG_WRITE_THROUGH;
  if (open_flags & osRandomAccess) attributes |= FILE_FLAG_RANDOM_ACCESS;
  if (open_flags & osSequentialScan) attributes |= FILE_FLAG_SEQUENTIAL_SCAN;
  // Child processes can inherit the handle unless modeNoInherit is given.
  SECURITY_ATTRIBUTES sa = {sizeof(SECURITY_ATTRIBUTES), nullptr,
                            (open_flags & modeNoInherit) ? FALSE : TRUE};

  WCHAR full[MAX_PATH * 4];
  LPWSTR part = nullptr;
  // Resolved before the file is opened, so a path that is too long fails before CreateFileW can
  // create or empty anything.
  DWORD n = GetFullPathNameW(file_name, MAX_PATH * 4, full, &part);
  // Zero means the call failed and left its reason in the last error; a result as large as the
  // buffer or larger means the path did not fit.
  if (n == 0 || n >= MAX_PATH * 4) return fail(n ? ERROR_FILENAME_EXCED_RANGE : GetLastError());

  HANDLE h = CreateFileW(file_name, access, share, &sa, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(static_cast<LONG>(GetLastError()));
  m_hFile = h;
  // Set only after success, which makes the destructor responsible for this handle.
  m_bCloseOnDelete = TRUE;
  // The absolute path is kept, so later messages and GetFilePath do not depend on the current
  // directory. A failed open reports the name as it was given.
  m_strFileName = full;
  return TRUE;
}

UINT CFile::Read(void* buffer, UINT count) {
  // Tested before the buffer, so a null pointer is accepted when nothing is to be read.
  if (count == 0) return 0;
  if (!buffer) AfxThrowInvalidArgException();
  DWORD got = 0;
  if (!ReadFile(m_hFile, buffer, count, &got, nullptr))
    CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
  // May be less than asked for; at the end of the file it is 0, and no exception is thrown.
  return got;
}

void CFile::Write(const void* buffer, UINT count) {
  if (count == 0) return;
  if (!buffer) AfxThrowInvalidArgException();
  DWORD put = 0;
  if (!WriteFile(m_hFile, buffer, count, &put, nullptr))
    CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
  // The system reported success but took fewer bytes, which is treated as a full disk; there is no
  // system error number to pass, hence -1.
  if (put < count) AfxThrowFileException(CFileException::diskFull, -1, m_strFileName);
}

ULONGLONG CFile::Seek(LONGLONG offset, UINT from) {
  // The origin goes straight to SetFilePointerEx as its move method, so the three constants must
  // keep the values that call expects.
  if (from != begin && from != current && from != end) AfxThrowInvalidArgException();
  LARGE_INTEGER move, now;
  move.QuadPart = offset;
  now.QuadPart = 0;
  if (!SetFilePointerEx(m_hFile, move, &now, from))
    CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
  return static_cast<ULONGLONG>(now.QuadPart);
}

void CFile::SeekToBegin() { Seek(0, begin); }

ULONGLONG CFile::SeekToEnd() { return Seek(0, end); }

ULONGLONG CFile::GetPosition() const {
  LARGE_INTEGER zero, now;
  zero.QuadPart = 0;
  now.QuadPart = 0;
  // Moving by zero from the current position changes nothing and returns where the pointer is.
  if (!SetFilePointerEx(m_hFile, zero, &now, FILE_CURRENT))
    CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
  return static_cast<ULONGLONG>(now.QuadPart);
}

ULONGLONG CFile::GetLength() const {
  LARGE_INTEGER size;
  size.QuadPart = 0;
  if (!GetFileSizeEx(m_hFile, &size))
    CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
  return static_cast<ULONGLONG>(size.QuadPart);
}

void CFile::SetLength(ULONGLONG new_length) {
  // SetEndOfFile cuts or extends at the file pointer, so the pointer is moved first. It stays at
  // the new end afterwards, and callers who need their old position must save it.
  Seek(static_cast<LONGLONG>(new_length), begin);
  if (!SetEndOfFile(m_hFile)) CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
}

void CFile::Flush() {
  // With no file open there is nothing to write out, and this is not an error.
  if (m_hFile == hFileNull) return;
  if (!FlushFileBuffers(m_hFile))
    CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), m_strFileName);
}

void CFile::Close() {
  bool failed = false;
  if (m_hFile != hFileNull) failed = !CloseHandle(m_hFile);
  // Read at once, before the string operations below can replace the last error.
  DWORD os_error = failed ? GetLastError() : 0;
  // The object is reset before anything is thrown, so after a failed close the destructor does not
  // try the same handle again.
  m_hFile = hFileNull;
  m_bCloseOnDelete = FALSE;
  // The member is emptied next, so the exception needs its own copy of the name.
  CString name = m_strFileName;
  m_strFileName.Empty();
  if (failed) CFileException::ThrowOsError(static_cast<LONG>(os_error), name);
}

void CFile::Abort() {
  // The result is ignored and nothing is thrown, which lets the destructor and Open use this where
  // Close could throw.
  if (m_hFile != hFileNull) CloseHandle(m_hFile);
  m_hFile = hFileNull;
  m_bCloseOnDelete = FALSE;
  m_strFileName.Empty();
}

CString CFile::GetFilePath() const { return m_strFileName; }

CString CFile::GetFileName() const {
  // Walks back from the end to the last separator: "C:\dir\a.txt" gives "a.txt", a name without
  // separators is returned whole, and a path ending in one gives an empty string.
  int i = m_strFileName.GetLength();
  while (i > 0 && !is_separator(m_strFileName[i - 1])) --i;
  return m_strFileName.Mid(i);
}

CString CFile::GetFileTitle() const {
  CString name = GetFileName();
  int dot = name.ReverseFind(u'.');
  // Only the last extension is removed, so "a.tar.gz" gives "a.tar". A dot in first place is kept,
  // so ".cfg" stays as it is.
  return dot > 0 ? name.Left(dot) : name;
}

// Changes only the stored name used in messages and by the name getters; the open handle and the
// file on disk are untouched.
void CFile::SetFilePath(LPCWSTR new_name) { m_strFileName = new_name; }

void CFile::Rename(LPCWSTR old_name, LPCWSTR new_name) {
  // Works on paths alone, without this class's handle or stored name; a failure is reported under
  // the old name.
  if (!MoveFileW(old_name, new_name))
    CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), old_name);
}

void CFile::Remove(LPCWSTR file_name) {
  if (!DeleteFileW(file_name)) CFileException::ThrowOsError(static_cast<LONG>(GetLastError()), file_name);
}
