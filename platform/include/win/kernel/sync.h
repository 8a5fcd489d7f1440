// Critical sections, events, mutexes, semaphores, interlocked operations and
// the security-descriptor calls.
//
// Named events, mutexes and semaphores ("Global\name", "Local\name", or a bare
// name, which lands in Local\) are shared by every process of the same machine
// root through lock files under objects/Global and objects/Local. An object
// lives while some process holds a handle to it. Names are case-sensitive; a
// backslash after the namespace prefix fails with ERROR_BAD_PATHNAME.
// Security descriptors are accepted and recorded but not enforced.
#pragma once

#include <win/types.h>

#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#ifndef STANDARD_RIGHTS_REQUIRED
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#endif
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define MUTEX_MODIFY_STATE 0x0001
#define MUTEX_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1)
#define SEMAPHORE_MODIFY_STATE 0x0002
#define SEMAPHORE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define CREATE_EVENT_MANUAL_RESET 0x00000001
#define CREATE_EVENT_INITIAL_SET 0x00000002
#define CRITICAL_SECTION_NO_DEBUG_INFO 0x01000000
#ifndef ERROR_UNKNOWN_REVISION
#define ERROR_UNKNOWN_REVISION 1305L
#endif
#ifndef ERROR_INVALID_SECURITY_DESCR
#define ERROR_INVALID_SECURITY_DESCR 1338L
#endif

// The 64-bit Windows layout. DebugInfo points to the lock this layer keeps.
typedef struct _RTL_CRITICAL_SECTION {
  PVOID DebugInfo;
  LONG LockCount;
  LONG RecursionCount;
  HANDLE OwningThread;  // the owner's thread id, as Windows keeps it
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION, RTL_CRITICAL_SECTION;
static_assert(sizeof(CRITICAL_SECTION) == 40 && offsetof(CRITICAL_SECTION, OwningThread) == 16);

// ---- security descriptors ----
typedef PVOID PSID;
typedef struct _ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
} ACL, *PACL;
typedef WORD SECURITY_DESCRIPTOR_CONTROL;
typedef struct _SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;
// The self-relative form: offsets from the start in place of pointers.
typedef struct _SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
} SECURITY_DESCRIPTOR_RELATIVE;
typedef PVOID PSECURITY_DESCRIPTOR;
static_assert(sizeof(ACL) == 8 && sizeof(SECURITY_DESCRIPTOR) == 40 && sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20);
static_assert(offsetof(SECURITY_DESCRIPTOR, Dacl) == 32);

#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))
#define ACL_REVISION 2
#define SDDL_REVISION_1 1
#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SACL_PRESENT 0x0010
#define SE_SACL_DEFAULTED 0x0020
#define SE_SELF_RELATIVE 0x8000

extern "C" {
// ---- critical sections ----
WINP_API void InitializeCriticalSection(LPCRITICAL_SECTION cs);
WINP_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin);
WINP_API BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spin, DWORD flags);
WINP_API void EnterCriticalSection(LPCRITICAL_SECTION cs);
WINP_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
WINP_API void LeaveCriticalSection(LPCRITICAL_SECTION cs);
WINP_API void DeleteCriticalSection(LPCRITICAL_SECTION cs);
WINP_API DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION cs, DWORD spin);

// ---- events ----
WINP_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
WINP_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCSTR name);
WINP_API HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD access);
WINP_API HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
WINP_API HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
WINP_API BOOL SetEvent(HANDLE event);
WINP_API BOOL ResetEvent(HANDLE event);
WINP_API BOOL PulseEvent(HANDLE event);

// ---- mutexes ----
WINP_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCWSTR name);
WINP_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCSTR name);
WINP_API HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
WINP_API HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
WINP_API BOOL ReleaseMutex(HANDLE mutex);

// ---- semaphores ----
WINP_API HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCWSTR name);
WINP_API BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LPLONG previous);

// ---- interlocked operations (sequentially consistent) ----
WINP_API LONG InterlockedIncrement(LONG volatile* p);
WINP_API LONG InterlockedDecrement(LONG volatile* p);
WINP_API LONG InterlockedExchange(LONG volatile* p, LONG value);
WINP_API LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand);
WINP_API LONG InterlockedExchangeAdd(LONG volatile* p, LONG value);
WINP_API LONGLONG InterlockedIncrement64(LONGLONG volatile* p);
WINP_API LONGLONG InterlockedDecrement64(LONGLONG volatile* p);
WINP_API LONGLONG InterlockedExchange64(LONGLONG volatile* p, LONGLONG value);
WINP_API LONGLONG InterlockedCompareExchange64(LONGLONG volatile* p, LONGLONG exchange, LONGLONG comparand);
WINP_API LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* p, LONGLONG value);
WINP_API PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID value);
WINP_API PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand);

// ---- security descriptors ----
WINP_API BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
WINP_API BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted);
// Returns a self-relative descriptor in one LocalAlloc'd block (free it with
// LocalFree). The DACL records the number of ACEs; the string itself follows
// the header for the record.
WINP_API BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                                  PSECURITY_DESCRIPTOR* sd, PULONG size);
}
