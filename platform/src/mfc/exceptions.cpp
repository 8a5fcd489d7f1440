// The exception types and the debug trace.
#include <win/kernel/core.h>
#include <win/mfc/afxbase.h>
#include <winp/base.h>

#include <new>

namespace {

// Builds the text for the exceptions and throws them as pointers, so a handler catches by pointer
// and calls Delete when done. Each message getter zeroes the help context first and then copies
// its fixed text, cut to fit the buffer.
BOOL copy_message(const char16_t* text, LPWSTR error, UINT max_error) {
  if (!error || !max_error) return FALSE;
  UINT n = 0;
  // One place is kept for the terminator: with max_error 5, "Out of memory." becomes "Out " and a
  // zero.
  while (text[n] && n + 1 < max_error) {
    error[n] = text[n];
    ++n;
  }
  error[n] = 0;
  return TRUE;
}

}  // namespace

CException::~CException() = default;

void CException::Delete() {
  if (m_bAutoDelete) delete this;
}

// The base class has no text: it leaves an empty string and reports FALSE.
BOOL CException::GetErrorMessage(LPWSTR error, UINT max_error, PUINT help_context) const {
  if (help_context) *help_context = 0;
  if (error && max_error) error[0] = 0;
  return FALSE;
}

CMemoryException::~CMemoryException() = default;

BOOL CMemoryException::GetErrorMessage(LPWSTR error, UINT max_error, PUINT help_context) const {
  if (help_context) *help_context = 0;
  return copy_message(u"Out of memory.", error, max_error);
}

CInvalidArgException::~CInvalidArgException() = default;

BOOL CInvalidArgException::GetErrorMessage(LPWSTR error, UINT max_error, PUINT help_context) const {
  if (help_context) *help_context = 0;
  return copy_message(u"Invalid argument.", error, max_error);
}

void AfxThrowMemoryException() {
  // Allocating the report itself may fail when memory is short: fall back to
  // one static object that Delete() leaves alone.
  static CMemoryException spare_storage(FALSE);
  CException* e = new (std::nothrow) CMemoryException();
  if (!e) throw &spare_storage;
  // The static type of the thrown pointer picks the handler. Thrown as CException*, it would miss
  // a catch of CMemoryException*.
  throw static_cast<CMemoryException*>(e);
}

void AfxThrowInvalidArgException() { throw new CInvalidArgException(); }
