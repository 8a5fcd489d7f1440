/*
 * Exercises COM initialisation, class creation and task memory through the public calls, using a
 * small reference-counted object as the class to create. make_counter is registered under a class
 * identifier, CoCreateInstance reaches it from there, and g_live shows whether an object dies with
 * its last reference. The initialisation count belongs to the thread and a registration outlasts
 * the call that made it, so the tests pair their successful initialisations with CoUninitialize
 * and the class test unregisters what it registered.
 */
#include <gtest/gtest.h>
#include <win/ole.h>
#include <winp/com.h>

#include <atomic>
#include <thread>

namespace {

// {6C1B0E52-3F0A-4C77-9D21-5A9E0B7C4411}
const CLSID kCounterClass = {0x6C1B0E52, 0x3F0A, 0x4C77, {0x9D, 0x21, 0x5A, 0x9E, 0x0B, 0x7C, 0x44, 0x11}};
// Differs from kCounterClass in the last byte alone, so a lookup that compared less than the whole
// identifier would find the wrong class.
const CLSID kOtherClass = {0x6C1B0E52, 0x3F0A, 0x4C77, {0x9D, 0x21, 0x5A, 0x9E, 0x0B, 0x7C, 0x44, 0x12}};
const IID kICounter = {0x6C1B0E53, 0x3F0A, 0x4C77, {0x9D, 0x21, 0x5A, 0x9E, 0x0B, 0x7C, 0x44, 0x11}};

// Raised by Counter's constructor and lowered by its destructor; the exact values checked below
// need every earlier Counter to be gone.
std::atomic<int> g_live{0};

struct ICounter : IUnknown {
  virtual int STDMETHODCALLTYPE Next() = 0;
};

class Counter final : public ICounter {
 public:
  Counter() { ++g_live; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kICounter)) {
      *out = static_cast<ICounter*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // The new count is kept in r because refs_ no longer exists once the object has deleted itself.
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  int STDMETHODCALLTYPE Next() override { return ++n_; }

 private:
  // Private, so Release is the only way to destroy a Counter; one on the stack would not compile.
  ~Counter() { --g_live; }
  // Starts at 1, the reference held by whoever called new.
  ULONG refs_ = 1;
  int n_ = 0;
};

// On success QueryInterface takes the count from 1 to 2 and Release brings it back to 1, the
// caller's reference. On an unknown interface the same Release takes it from 1 to 0 and deletes
// the object, so both paths share one clean-up. Aggregation is refused before anything is
// allocated.
HRESULT make_counter(IUnknown* outer, REFIID iid, void** out) {
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* c = new Counter;
  HRESULT hr = c->QueryInterface(iid, out);
  c->Release();
  return hr;
}

TEST(ComInit, CountsPerThreadAndKeepsTheFirstModel) {
  ASSERT_EQ(winp::com::init_count(), 0);
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  EXPECT_EQ(winp::com::init_count(), 2);  // the refused call counts nothing

  // Another thread has its own count and may choose the other model.
  std::thread([] {
    EXPECT_EQ(winp::com::init_count(), 0);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    // One call is enough here, since the refused initialisation above took no count.
    CoUninitialize();
    EXPECT_EQ(winp::com::init_count(), 0);
  }).join();

  CoUninitialize();
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);  // one count left
  CoUninitialize();
  EXPECT_EQ(winp::com::init_count(), 0);
  CoUninitialize();  // one too many changes nothing
  EXPECT_EQ(winp::com::init_count(), 0);
  // Fully uninitialised, the thread may change its model.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CoUninitialize();

  // Refused arguments must leave the count at 0; a call that counted before checking them would
  // show in the last line.
  int dummy = 0;
  EXPECT_EQ(CoInitialize(&dummy), E_INVALIDARG);
  EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
  EXPECT_EQ(winp::com::init_count(), 0);
}

TEST(ComClasses, CreatesRegisteredClassesOnly) {
  ASSERT_TRUE(winp::com::register_class(kCounterClass, make_counter));
  EXPECT_FALSE(winp::com::register_class(kCounterClass, make_counter));
  EXPECT_FALSE(winp::com::register_class(kOtherClass, nullptr));

  // Starts as a non-null value, so finding null afterwards proves that the failing call cleared
  // it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, kICounter, &out), CO_E_NOTINITIALIZED);
  EXPECT_EQ(out, nullptr);

  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  ICounter* c = nullptr;
  ASSERT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_ALL, kICounter, reinterpret_cast<void**>(&c)), S_OK);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Next(), 1);
  EXPECT_EQ(c->Next(), 2);
  EXPECT_EQ(g_live.load(), 1);
  c->Release();
  EXPECT_EQ(g_live.load(), 0);

  // Each row is refused for its own reason: an unregistered class, a context that excludes
  // in-process servers, a class identifier passed as an interface, and an outer object.
  struct Case {
    const CLSID* clsid;
    DWORD context;
    const IID* iid;
    bool outer;
    HRESULT want;
  } cases[] = {
      {&kOtherClass, CLSCTX_INPROC_SERVER, &IID_IUnknown, false, REGDB_E_CLASSNOTREG},
      {&kCounterClass, CLSCTX_LOCAL_SERVER, &IID_IUnknown, false, REGDB_E_CLASSNOTREG},
      {&kCounterClass, CLSCTX_INPROC_SERVER, &kOtherClass, false, E_NOINTERFACE},
      {&kCounterClass, CLSCTX_INPROC_SERVER, &kICounter, true, CLASS_E_NOAGGREGATION},
      {&kCounterClass, CLSCTX_INPROC_SERVER, &IID_IUnknown, true, CLASS_E_NOAGGREGATION},
  };
  for (const Case& k : cases) {
    void* p = reinterpret_cast<void*>(1);
    IUnknown* outer = k.outer ? reinterpret_cast<IUnknown*>(&p) : nullptr;  // never called
    EXPECT_EQ(CoCreateInstance(*k.clsid, outer, k.context, *k.iid, &p), k.want);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(g_live.load(), 0);  // refused interfaces leave no object behind
  EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);

  EXPECT_TRUE(winp::com::unregister_class(kCounterClass));
  EXPECT_FALSE(winp::com::unregister_class(kCounterClass));
  // The thread is still initialised, so the removed registration is the only reason left for the
  // failure.
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, kICounter, &p), REGDB_E_CLASSNOTREG);
  CoUninitialize();
}

TEST(ComMemory, TaskMemoryIsUsableAndFreesNull) {
  auto* p = static_cast<unsigned char*>(CoTaskMemAlloc(64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) p[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(p[63], 63);
  CoTaskMemFree(p);
  // A request for zero bytes still yields a real pointer, which has to be freed like another.
  void* z = CoTaskMemAlloc(0);
  EXPECT_NE(z, nullptr);
  CoTaskMemFree(z);
  CoTaskMemFree(nullptr);
  // The IUnknown identifier as every component spells it.
  EXPECT_EQ(IID_IUnknown.Data1, 0u);
  EXPECT_EQ(IID_IUnknown.Data4[0], 0xC0);
  EXPECT_EQ(IID_IUnknown.Data4[7], 0x46);
}

}  // namespace
