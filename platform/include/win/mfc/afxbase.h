// Macros and the exception types of the class library. Failing calls throw a
// pointer allocated with new: callers catch `CException*` (or a derived
// pointer) and call Delete() on it when done.
#pragma once

// The whole platform first, as the framework's headers do, so every source
// using the class library sees the same Windows names and macros.
#include <win/windows.h>

#include <cassert>

#define AFXAPI
#define AFX_CDECL
#define AFX_EXT_CLASS
#ifndef PASCAL
#define PASCAL
#endif

#ifndef CP_ACP
#define CP_ACP 0
#endif
#ifndef CP_OEMCP
#define CP_OEMCP 1
#endif
#ifndef CP_UTF8
#define CP_UTF8 65001
#endif

#define ASSERT(f) assert(f)
// Evaluates its argument in every build; checks it only in debug builds.
#ifdef NDEBUG
#define VERIFY(f) ((void)(f))
#else
#define VERIFY(f) assert(f)
#endif
// TRACE writes in every build: the debug sink is silent unless asked for.
#define TRACE(...) AfxTrace(__VA_ARGS__)
#define TRACE0(s) AfxTrace(s)
#define TRACE1(s, a) AfxTrace(s, a)
#define TRACE2(s, a, b) AfxTrace(s, a, b)
#define TRACE3(s, a, b, c) AfxTrace(s, a, b, c)

#define THROW(e) throw e
#define THROW_LAST() throw

struct __POSITION {};
typedef __POSITION* POSITION;

#ifndef BEFORE_START_POSITION
#define BEFORE_START_POSITION ((POSITION)-1L)
#endif

// printf-style (UTF-16, C runtime rules) text to the debug output.
WINP_API void AFX_CDECL AfxTrace(LPCWSTR format, ...);

class WINP_API CException {
 public:
  CException() = default;
  explicit CException(BOOL auto_delete) : m_bAutoDelete(auto_delete) {}
  virtual ~CException();
  // Frees a heap-allocated exception; a static one (auto-delete off) stays.
  void Delete();
  // Copies a readable message into `error` (at most `max_error` units with
  // the terminator); FALSE when there is none.
  virtual BOOL GetErrorMessage(LPWSTR error, UINT max_error, PUINT help_context = nullptr) const;

 protected:
  BOOL m_bAutoDelete = TRUE;
};

class WINP_API CMemoryException : public CException {
 public:
  CMemoryException() = default;
  explicit CMemoryException(BOOL auto_delete) : CException(auto_delete) {}
  ~CMemoryException() override;
  BOOL GetErrorMessage(LPWSTR error, UINT max_error, PUINT help_context = nullptr) const override;
};

[[noreturn]] WINP_API void AFXAPI AfxThrowMemoryException();

// Thrown for an out-of-range index given to a string's checked accessors.
class WINP_API CInvalidArgException : public CException {
 public:
  CInvalidArgException() = default;
  ~CInvalidArgException() override;
  BOOL GetErrorMessage(LPWSTR error, UINT max_error, PUINT help_context = nullptr) const override;
};

[[noreturn]] WINP_API void AFXAPI AfxThrowInvalidArgException();
