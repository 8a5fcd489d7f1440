// The component object core: interfaces, apartments per thread and in-process classes that
// components register. Pictures (IStream, IPicture, OleLoadPicture) are in win/olectl.h.
#pragma once
#include <win/types.h>

#ifndef STDMETHODCALLTYPE
#define STDMETHODCALLTYPE
#endif
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
// Comes to 0x7, so testing it against any one of the three bits succeeds.
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER)
// Zero, so no bit test can find it: multithreaded is the absence of COINIT_APARTMENTTHREADED.
#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)

#ifdef __cplusplus
struct IUnknown {
  // Declaration order fixes the vtable slots, so reordering these three breaks callers built
  // against the old layout.
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  // Not virtual, so it takes no vtable slot and a derived interface's first method comes right
  // after Release.
  ~IUnknown() = default;  // objects go with Release, never delete through the interface
};
typedef IUnknown* LPUNKNOWN;

// Data4 is an array, which == would compare by address, so its 8 bytes go through memcmp.
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

extern "C" {
#endif
extern const IID IID_IUnknown;
WINP_API HRESULT WINAPI CoInitialize(LPVOID reserved);
WINP_API HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coinit);
WINP_API void WINAPI CoUninitialize(void);
WINP_API LPVOID WINAPI CoTaskMemAlloc(SIZE_T size);
WINP_API void WINAPI CoTaskMemFree(LPVOID p);
// On success the caller owns one reference in `out`, typed as `iid` asks, and gives it back with
// Release.
WINP_API HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* out);
#ifdef __cplusplus
}
#endif
