// Service control: the service manager, a service's status, stop and start,
// and the services that depend on one.
//
// The services of the machine live in the root's private-profile file
// C:\Windows\System32\config\services.ini, one section per service:
//   state=running | stopped | start_pending | stop_pending
//   wait_hint=<ms>  check_point=<n>  dependents=<name>,<name>...
// and the knobs a test sets: stop_ms=<layer ms a stop takes>, refuse_stop=1
// (the stop control is refused), start_hangs=1 (a start never leaves
// start-pending; its check point advances at each query), denied=1
// (opening the service gives error 5). Every stop and start sent is
// appended to C:\Windows\System32\config\services.log as
// "<layer ms> <stop|start> <name>" (the caller's clock).
#pragma once

#include <win/types.h>

DECLARE_HANDLE(SC_HANDLE);

#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004
#define SC_MANAGER_ALL_ACCESS 0xF003F

#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_ALL_ACCESS 0xF01FF

#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004

#define SERVICE_ACTIVE 0x00000001
#define SERVICE_INACTIVE 0x00000002
#define SERVICE_STATE_ALL 0x00000003

#define SERVICE_CONTROL_STOP 0x00000001
#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_ACCEPT_STOP 0x00000001

#define ERROR_DEPENDENT_SERVICES_RUNNING 1051L
#define ERROR_SERVICE_REQUEST_TIMEOUT 1053L
#define ERROR_SERVICE_ALREADY_RUNNING 1056L
#define ERROR_SERVICE_DOES_NOT_EXIST 1060L
#define ERROR_SERVICE_CANNOT_ACCEPT_CTRL 1061L
#define ERROR_SERVICE_NOT_ACTIVE 1062L
#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234L
#endif

typedef enum _SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 } SC_STATUS_TYPE;

typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef struct _SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;

typedef struct _ENUM_SERVICE_STATUSW {
  LPWSTR lpServiceName;
  LPWSTR lpDisplayName;
  SERVICE_STATUS ServiceStatus;
} ENUM_SERVICE_STATUSW, *LPENUM_SERVICE_STATUSW;

static_assert(sizeof(SERVICE_STATUS) == 28 && sizeof(SERVICE_STATUS_PROCESS) == 36);
static_assert(sizeof(ENUM_SERVICE_STATUSW) == 48 && offsetof(ENUM_SERVICE_STATUSW, ServiceStatus) == 16);

extern "C" {
WINP_API SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
WINP_API SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
WINP_API BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size,
                                   LPDWORD needed);
WINP_API BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
WINP_API BOOL EnumDependentServicesW(SC_HANDLE service, DWORD state, LPENUM_SERVICE_STATUSW services, DWORD size,
                                     LPDWORD needed, LPDWORD returned);
WINP_API BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
WINP_API BOOL CloseServiceHandle(SC_HANDLE handle);
}
