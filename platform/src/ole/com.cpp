// The component object core: each thread's initialisation count and model,
// task memory, and CoCreateInstance over the in-process classes that
// components register with winp::com::register_class. There are no other
// apartments to marshal to: every object lives on the thread that made it.
#include <win/ole.h>
#include <winp/com.h>

#include <cstdlib>
#include <mutex>
#include <vector>

extern "C" const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

struct Apartment {
  int count = 0;
  DWORD model = 0;  // COINIT_APARTMENTTHREADED or COINIT_MULTITHREADED while count > 0
};
thread_local Apartment t_apartment;

struct Entry {
  CLSID clsid;
  winp::com::Factory factory;
};

std::mutex& table_mu() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<Entry>& table() {
  static auto* v = new std::vector<Entry>;
  return *v;
}

constexpr DWORD kKnownFlags =
    COINIT_APARTMENTTHREADED | 0x4 /* COINIT_DISABLE_OLE1DDE */ | 0x8 /* COINIT_SPEED_OVER_MEMORY */;

}  // namespace

namespace winp::com {

bool register_class(REFCLSID clsid, Factory factory) {
  if (!factory) return false;
  std::lock_guard lk(table_mu());
  for (const Entry& e : table())
    if (IsEqualCLSID(e.clsid, clsid)) return false;
  table().push_back({clsid, factory});
  return true;
}

bool unregister_class(REFCLSID clsid) {
  std::lock_guard lk(table_mu());
  auto& t = table();
  for (auto it = t.begin(); it != t.end(); ++it)
    if (IsEqualCLSID(it->clsid, clsid)) {
      t.erase(it);
      return true;
    }
  return false;
}

int init_count() { return t_apartment.count; }

}  // namespace winp::com

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coinit) {
  if (reserved || (coinit & ~kKnownFlags)) return E_INVALIDARG;
  DWORD model = coinit & COINIT_APARTMENTTHREADED;
  Apartment& a = t_apartment;
  if (a.count > 0) {
    // A thread keeps the model of its first call until its last CoUninitialize.
    if (a.model != model) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
  }
  a.model = model;
  a.count = 1;
  return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize(void) {
  Apartment& a = t_apartment;
  if (a.count > 0 && --a.count == 0) a.model = 0;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }

void WINAPI CoTaskMemFree(LPVOID p) { std::free(p); }

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
  // An aggregating caller must ask for the inner object's own IUnknown.
  if (outer && !IsEqualIID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  winp::com::Factory factory = nullptr;
  {
    std::lock_guard lk(table_mu());
    for (const Entry& e : table())
      if (IsEqualCLSID(e.clsid, clsid)) factory = e.factory;
  }
  // Only in-process classes exist here.
  if (!factory || !(context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;
  HRESULT hr = factory(outer, iid, out);
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

}  // extern "C"
