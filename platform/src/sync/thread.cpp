// Threads as detached pthreads behind waitable thread objects, thread-local
// storage slots, priorities (remembered only) and sleeping.
#include <win/kernel/thread.h>
#include <winp/base.h>

#include "process/spawn.h"
#include "sync/internal.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <vector>

namespace winp {
namespace {

// Runs Win32 threads as detached pthreads and keeps thread-local slots and priorities.
// CreateThread passes a StartBlock to trampoline, which publishes its thread id, waits at the gate
// until the suspend count is 0, then runs the start routine. The thread-local t_self links a
// running thread to its object, exit code and owned mutexes. When the thread ends, the destructor
// of t_self abandons those mutexes and marks the object ended, which satisfies waiters and lets
// GetExitCodeThread report the code. gate_mu guards the start gate, the dispatcher lock the end
// state.
class ThreadObj : public KObject {
 public:
  const char* kind() const override { return "thread"; }
  bool signaled(DWORD) override { return ended; }

  // Start gate, under gate_mu.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  DWORD tid = 0;
  bool tid_ready = false;
  int suspend = 0;
  bool started = false;
  // Under the dispatcher lock.
  bool ended = false;
  DWORD exit_code = STILL_ACTIVE;
  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
};

// What the layer knows about the calling thread. Its destructor runs as the
// thread ends (returning, ExitThread, or a thread the layer did not start).
struct ThreadSelf {
  std::shared_ptr<ThreadObj> obj;
  // Weak references, so owning a mutex does not keep it alive once its last handle is gone.
  std::vector<std::weak_ptr<MutexBase>> owned;
  DWORD exit_code = 0;
  ~ThreadSelf();
};
thread_local ThreadSelf t_self;

ThreadSelf::~ThreadSelf() {
  // Strong references are gathered before the dispatcher lock is taken and dropped after it is
  // released, so no mutex is destroyed while the lock is held.
  std::vector<std::shared_ptr<MutexBase>> held;
  for (auto& w : owned)
    if (auto m = w.lock()) held.push_back(std::move(m));
  const DWORD tid = current_tid();
  {
    std::lock_guard<std::mutex> lk(dispatcher_mutex());
    for (auto& m : held) m->abandon(tid);
    if (obj) {
      // The code and the flag change under one lock, so nobody can see the thread as ended with a
      // stale exit code.
      obj->exit_code = exit_code;
      obj->ended = true;
    }
  }
  dispatcher_notify();
  held.clear();  // may destroy objects; outside the dispatcher lock
  owned.clear();
  obj.reset();
}

// Gives threads that CreateThread did not start, such as the main thread, an object on first use.
// It is marked as started, so SuspendThread refuses it.
std::shared_ptr<ThreadObj> self_obj() {
  if (!t_self.obj) {
    auto o = std::make_shared<ThreadObj>();
    o->tid = current_tid();
    o->tid_ready = true;
    o->started = true;
    t_self.obj = std::move(o);
  }
  return t_self.obj;
}

std::shared_ptr<KObject> resolve_current_thread() { return self_obj(); }
// Exists for its initialiser, which registers the resolver during static initialisation.
[[maybe_unused]] const bool g_resolver_set = [] {
  set_current_thread_resolver(&resolve_current_thread);
  return true;
}();

// Owned by CreateThread until pthread_create succeeds, then by trampoline.
struct StartBlock {
  std::shared_ptr<ThreadObj> obj;
  LPTHREAD_START_ROUTINE fn;
  void* arg;
};

void* trampoline(void* p) {
  std::unique_ptr<StartBlock> sb(static_cast<StartBlock*>(p));
  ensure_fault_stack();
  std::shared_ptr<ThreadObj> obj = sb->obj;
  t_self.obj = obj;
  {
    std::unique_lock<std::mutex> lk(obj->gate_mu);
    obj->tid = current_tid();
    obj->tid_ready = true;
    // The creator waits for tid_ready on the same condition variable, so the id is announced
    // before this thread waits for its suspend count. In the other order, creating a suspended
    // thread would block its creator.
    obj->gate_cv.notify_all();
    obj->gate_cv.wait(lk, [&] { return obj->suspend == 0; });
    obj->started = true;
  }
  LPTHREAD_START_ROUTINE fn = sb->fn;
  void* arg = sb->arg;
  // Freed before the start routine runs, since that may run for long or leave through ExitThread.
  // t_self.obj keeps the thread object alive from here.
  sb.reset();
  obj.reset();
  t_self.exit_code = fn(arg);
  return nullptr;
}

struct CrtStart {
  unsigned(__stdcall* fn)(void*);
  void* arg;
};

DWORD WINAPI crt_trampoline(LPVOID p) {
  // The start data is copied and freed first, because fn may end the thread through _endthreadex
  // and not return here.
  CrtStart s = *static_cast<CrtStart*>(p);
  delete static_cast<CrtStart*>(p);
  return s.fn(s.arg);
}

// ---- thread-local storage ----
constexpr DWORD kTlsSlots = 1088;  // 64 plus the expansion slots of Windows
std::mutex g_tls_mu;
// Values are tagged with the generation of the slot's allocation. If a slot is freed under
// generation 7 and allocated again as 9, a thread still holding a value tagged 7 reads null,
// without TlsFree touching other threads' storage.
std::array<std::atomic<uint64_t>, kTlsSlots> g_tls_gen{};  // 0 = free; else the allocation's generation
uint64_t g_tls_next_gen = 0;

struct TlsValue {
  uint64_t gen = 0;
  void* value = nullptr;
};
thread_local std::vector<TlsValue> t_tls;

std::mutex g_prio_mu;
// Keyed by weak_ptr so that a remembered class does not keep the process object alive. owner_less
// compares control blocks, so the order stays stable even after an object expires.
std::map<std::weak_ptr<KObject>, DWORD, std::owner_less<std::weak_ptr<KObject>>> g_prio_class;
DWORD g_own_prio_class = NORMAL_PRIORITY_CLASS;

// Accepts the two extremes and the range from LOWEST to HIGHEST. With the Windows values -15, 15
// and -2 to 2, a priority of 3 is refused.
bool valid_thread_priority(int p) {
  return p == THREAD_PRIORITY_IDLE || p == THREAD_PRIORITY_TIME_CRITICAL ||
         (p >= THREAD_PRIORITY_LOWEST && p <= THREAD_PRIORITY_HIGHEST);
}

bool valid_priority_class(DWORD c) {
  switch (c) {
    case IDLE_PRIORITY_CLASS: case BELOW_NORMAL_PRIORITY_CLASS: case NORMAL_PRIORITY_CLASS:
    case ABOVE_NORMAL_PRIORITY_CLASS: case HIGH_PRIORITY_CLASS: case REALTIME_PRIORITY_CLASS:
    case PROCESS_MODE_BACKGROUND_BEGIN: case PROCESS_MODE_BACKGROUND_END:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Must run on the thread that takes the mutex, because it edits that thread's own list. Expired
// entries are removed on the way, so the list does not grow with mutexes that are gone.
void note_owned(const std::shared_ptr<MutexBase>& m) {
  auto& v = t_self.owned;
  v.erase(std::remove_if(v.begin(), v.end(), [](const std::weak_ptr<MutexBase>& w) { return w.expired(); }),
          v.end());
  v.push_back(m);
}

void note_released(const MutexBase* m) {
  auto& v = t_self.owned;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](const std::weak_ptr<MutexBase>& w) {
                           auto s = w.lock();
                           return !s || s.get() == m;
                         }),
          v.end());
}

}  // namespace winp

using namespace winp;

extern "C" {

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD thread_id) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto obj = std::make_shared<ThreadObj>();
  obj->suspend = (flags & CREATE_SUSPENDED) ? 1 : 0;
  auto* sb = new StartBlock{obj, start, param};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  size_t dflt = 0;
  pthread_attr_getstacksize(&attr, &dflt);
  // Only requests above the default change the stack size, rounded up to whole pages: with
  // 4096-byte pages, 9,000,001 becomes 9,003,008.
  if (stack_size > dflt) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    pthread_attr_setstacksize(&attr, (stack_size + page - 1) / page * page);
  }
  pthread_t th;
  const int rc = pthread_create(&th, &attr, trampoline, sb);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The trampoline never ran, so the start block is still owned here.
    delete sb;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  {
    std::unique_lock<std::mutex> lk(obj->gate_mu);
    // Only the new thread can learn its own id, so creation waits for it. This also holds for a
    // suspended thread, which reports its id before it stops at the gate.
    obj->gate_cv.wait(lk, [&] { return obj->tid_ready; });
  }
  if (thread_id) *thread_id = obj->tid;
  return handle_insert(obj);
}

DWORD ResumeThread(HANDLE thread) {
  auto obj = handle_as<ThreadObj>(thread);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  std::lock_guard<std::mutex> lk(obj->gate_mu);
  const int prev = obj->suspend;
  // Returns the count before the call, as Win32 does. A count of 2 drops to 1 and the thread stays
  // held; the next call reaches 0 and opens the gate. A count of 0 is left alone.
  if (prev > 0 && --obj->suspend == 0) obj->gate_cv.notify_all();
  return static_cast<DWORD>(prev);
}

DWORD SuspendThread(HANDLE thread) {
  auto obj = handle_as<ThreadObj>(thread);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  std::lock_guard<std::mutex> lk(obj->gate_mu);
  // Only a thread still held at its start can be suspended here.
  if (obj->started || obj->suspend == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return static_cast<DWORD>(-1);
  }
  if (obj->suspend >= MAXIMUM_SUSPEND_COUNT) {
    SetLastError(ERROR_SIGNAL_REFUSED);
    return static_cast<DWORD>(-1);
  }
  return static_cast<DWORD>(obj->suspend++);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD code) {
  auto obj = handle_as<ThreadObj>(thread);
  if (!obj || !code) {
    SetLastError(obj ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(dispatcher_mutex());
  *code = obj->ended ? obj->exit_code : STILL_ACTIVE;
  return TRUE;
}

void ExitThread(DWORD code) {
  // Ensures the thread has an object for the destructor of t_self to mark as ended; pthread_exit
  // then runs that destructor.
  self_obj();
  t_self.exit_code = code;
  pthread_exit(nullptr);
}

DWORD GetCurrentThreadId(void) { return current_tid(); }
DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

BOOL SetThreadPriority(HANDLE thread, int priority) {
  auto obj = handle_as<ThreadObj>(thread);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!valid_thread_priority(priority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Stored without a lock, hence the atomic field. It affects only what GetThreadPriority returns.
  obj->priority = priority;
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  auto obj = handle_as<ThreadObj>(thread);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  return obj->priority;
}

BOOL SetPriorityClass(HANDLE process, DWORD priority_class) {
  const bool own = process == GetCurrentProcess();
  // The current-process handle has its own variable, so it skips the handle table.
  std::shared_ptr<KObject> obj = own ? nullptr : handle_lookup(process);
  if (!own && !obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!valid_priority_class(priority_class)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Background mode changes scheduling only, not the class reported.
  if (priority_class == PROCESS_MODE_BACKGROUND_BEGIN || priority_class == PROCESS_MODE_BACKGROUND_END) return TRUE;
  std::lock_guard<std::mutex> lk(g_prio_mu);
  if (own)
    g_own_prio_class = priority_class;
  else
    g_prio_class[obj] = priority_class;
  return TRUE;
}

DWORD GetPriorityClass(HANDLE process) {
  const bool own = process == GetCurrentProcess();
  std::shared_ptr<KObject> obj = own ? nullptr : handle_lookup(process);
  if (!own && !obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> lk(g_prio_mu);
  if (own) return g_own_prio_class;
  auto it = g_prio_class.find(obj);
  return it == g_prio_class.end() ? NORMAL_PRIORITY_CLASS : it->second;
}

void Sleep(DWORD ms) {
  if (ms == INFINITE) {
    // Calls again if clock_sleep ever returns, so an infinite sleep never ends.
    for (;;) clock_sleep(INFINITE);
  }
  clock_sleep(ms);
}

DWORD SleepEx(DWORD ms, BOOL) {
  Sleep(ms);
  return 0;  // no APCs are ever queued here
}

BOOL SwitchToThread(void) {
  sched_yield();
  return TRUE;
}

DWORD TlsAlloc(void) {
  std::lock_guard<std::mutex> lk(g_tls_mu);
  for (DWORD i = 0; i < kTlsSlots; ++i) {
    if (g_tls_gen[i].load() == 0) {
      // Generations start at 1 and are not reused, so 0 can mean a free slot. The lock keeps two
      // callers from claiming the same one.
      g_tls_gen[i].store(++g_tls_next_gen);
      return i;
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return TLS_OUT_OF_INDEXES;
}

LPVOID TlsGetValue(DWORD index) {
  const uint64_t gen = index < kTlsSlots ? g_tls_gen[index].load() : 0;
  if (gen == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Null is also a legal stored value, so callers tell it from a failure by the last error being
  // cleared.
  SetLastError(ERROR_SUCCESS);
  // A value stored under an earlier allocation of the slot reads as null.
  if (index >= t_tls.size() || t_tls[index].gen != gen) return nullptr;
  return t_tls[index].value;
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
  const uint64_t gen = index < kTlsSlots ? g_tls_gen[index].load() : 0;
  if (gen == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The thread's table grows on demand. New entries have generation 0, which matches no live
  // allocation, so untouched slots read as null.
  if (index >= t_tls.size()) t_tls.resize(index + 1);
  t_tls[index] = TlsValue{gen, value};
  return TRUE;
}

BOOL TlsFree(DWORD index) {
  std::lock_guard<std::mutex> lk(g_tls_mu);
  if (index >= kTlsSlots || g_tls_gen[index].load() == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  g_tls_gen[index].store(0);
  return TRUE;
}

uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned(__stdcall* start)(void*), void* arg,
                         unsigned flags, unsigned* thread_id) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto* s = new CrtStart{start, arg};
  DWORD tid = 0;
  HANDLE h = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stack_size, crt_trampoline, s, flags, &tid);
  if (!h) {
    // crt_trampoline frees the block when it runs; if no thread was created, that falls to this
    // function.
    delete s;
    return 0;
  }
  if (thread_id) *thread_id = tid;
  return reinterpret_cast<uintptr_t>(h);
}

void _endthreadex(unsigned code) { ExitThread(code); }

}  // extern "C"
