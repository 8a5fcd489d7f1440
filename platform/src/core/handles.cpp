// Handle table, CloseHandle, DuplicateHandle and the waits.
#include "kobject.h"

#include <winp/base.h>

#include <chrono>
#include <vector>

namespace winp {
namespace {

// A handle value encodes an index into slots. An empty slot holds a null pointer and has its index
// in free_slots exactly once; the most recently freed index is reused first, so a closed value may
// soon name a new object.
struct Table {
  std::mutex mu;
  std::vector<std::shared_ptr<KObject>> slots;
  std::vector<size_t> free_slots;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles may close during exit
  return *t;
}

std::condition_variable& dispatcher_cv() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

PseudoResolver g_thread_resolver = nullptr;
PseudoResolver g_process_resolver = nullptr;

constexpr uintptr_t kPseudoProcess = (uintptr_t)-1;
constexpr uintptr_t kPseudoThread = (uintptr_t)-2;

// Polled objects are looked at this often (real milliseconds).
constexpr auto kPollInterval = std::chrono::milliseconds(2);

}  // namespace

std::mutex& dispatcher_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Every waiter sleeps on the same condition variable whatever its objects are, so all must wake
// and look again; waking just one could pick a thread whose objects did not change.
void dispatcher_notify() { dispatcher_cv().notify_all(); }

void set_current_thread_resolver(PseudoResolver r) { g_thread_resolver = r; }
void set_current_process_resolver(PseudoResolver r) { g_process_resolver = r; }

HANDLE handle_insert(std::shared_ptr<KObject> obj) {
  Table& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  size_t idx;
  if (!t.free_slots.empty()) {
    idx = t.free_slots.back();
    t.free_slots.pop_back();
    t.slots[idx] = std::move(obj);
  } else {
    idx = t.slots.size();
    t.slots.push_back(std::move(obj));
  }
  // Slot 0 becomes 4 and slot 1 becomes 8; the added one keeps slot 0 from yielding a null handle.
  return reinterpret_cast<HANDLE>((idx + 1) * 4);
}

// Reverses handle_insert, so 12 gives index 2. It checks only the form of the value; callers
// compare the index with the table size under the lock.
static bool slot_of(HANDLE h, size_t& idx) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  if (v == 0 || (v & 3) != 0 || v == kPseudoProcess || v == kPseudoThread) return false;
  idx = v / 4 - 1;
  return true;
}

std::shared_ptr<KObject> handle_lookup(HANDLE h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  if (v == kPseudoThread) return g_thread_resolver ? g_thread_resolver() : nullptr;
  if (v == kPseudoProcess) return g_process_resolver ? g_process_resolver() : nullptr;
  size_t idx;
  if (!slot_of(h, idx)) return nullptr;
  Table& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  if (idx >= t.slots.size()) return nullptr;
  // The returned reference keeps the object alive even if another thread closes the handle right
  // after. A freed slot yields null.
  return t.slots[idx];
}

std::shared_ptr<KObject> handle_remove(HANDLE h) {
  size_t idx;
  if (!slot_of(h, idx)) return nullptr;
  Table& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  // The null check makes a second close fail; otherwise the index would enter free_slots twice and
  // two later objects would share one slot.
  if (idx >= t.slots.size() || !t.slots[idx]) return nullptr;
  std::shared_ptr<KObject> obj = std::move(t.slots[idx]);
  t.slots[idx].reset();
  t.free_slots.push_back(idx);
  // The reference passes to the caller, so if it is the last one the object is destroyed after the
  // table lock is released.
  return obj;
}

static DWORD wait_objects(DWORD count, const HANDLE* handles, bool wait_all, DWORD ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // These references last for the whole wait, so closing a handle meanwhile neither frees its
  // object nor ends the wait.
  std::vector<std::shared_ptr<KObject>> objs(count);
  bool any_polled = false;
  for (DWORD i = 0; i < count; ++i) {
    objs[i] = handle_lookup(handles[i]);
    if (!objs[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    any_polled = any_polled || objs[i]->polled();
  }
  const DWORD tid = current_tid();
  const bool forever = (ms == INFINITE);
  // The timeout is in layer time and is converted once, so waking early and looping again does not
  // lengthen the wait.
  const auto deadline = forever ? std::chrono::steady_clock::time_point::max() : real_deadline(ms);

  std::unique_lock<std::mutex> lk(dispatcher_mutex());
  for (;;) {
    if (!wait_all) {
      // The lowest signalled index wins. An object lost to another process is passed over and the
      // next one is tried.
      for (DWORD i = 0; i < count; ++i) {
        if (!objs[i]->signaled(tid)) continue;
        Acquired a = objs[i]->acquire(tid);
        if (a == Acquired::ok) return WAIT_OBJECT_0 + i;
        if (a == Acquired::abandoned) return WAIT_ABANDONED_0 + i;
      }
    } else {
      bool all = true;
      // signaled has no side effects, so nothing is taken while any object is still unsignalled.
      for (DWORD i = 0; i < count && all; ++i) all = objs[i]->signaled(tid);
      if (all) {
        // Take them all or none: when a peer process wins one of them, what
        // this pass took is given back before waiting again.
        std::vector<Acquired> taken;
        taken.reserve(count);
        bool abandoned = false;
        for (DWORD i = 0; i < count; ++i) {
          Acquired a = objs[i]->acquire(tid);
          if (a == Acquired::lost) break;
          taken.push_back(a);
          abandoned = abandoned || a == Acquired::abandoned;
        }
        if (taken.size() == count) return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
        // taken[i] belongs to objs[i], and the lost object is not in the list. If the second of
        // three is lost, taken has one entry and only objs[0] is given back.
        for (size_t i = taken.size(); i-- > 0;) objs[i]->unacquire(tid, taken[i]);
      }
    }
    auto now = std::chrono::steady_clock::now();
    // Tested after an attempt to acquire, so a timeout of 0 still tries once, and an object
    // signalled right at the deadline is still taken.
    if (ms == 0 || now >= deadline) return WAIT_TIMEOUT;
    // One polled object makes the whole wait wake at each interval, since its changes bring no
    // notification. A notification for the other objects still ends the sleep sooner.
    if (any_polled) {
      auto next = now + kPollInterval;
      dispatcher_cv().wait_until(lk, next < deadline ? next : deadline);
    } else if (forever) {
      dispatcher_cv().wait(lk);
    } else {
      dispatcher_cv().wait_until(lk, deadline);
    }
  }
}

}  // namespace winp

using namespace winp;

extern "C" {

BOOL CloseHandle(HANDLE h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  if (v == kPseudoProcess || v == kPseudoThread) return TRUE;
  std::shared_ptr<KObject> obj = handle_remove(h);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Runs after the slot is emptied and the table lock released, so an on_close that uses the
  // handle table does not deadlock. It runs for each closed handle, even when other handles keep
  // the object alive.
  obj->on_close();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return wait_objects(1, &h, false, ms); }
DWORD WaitForSingleObjectEx(HANDLE h, DWORD ms, BOOL) { return wait_objects(1, &h, false, ms); }
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
  return wait_objects(count, handles, wait_all != FALSE, ms);
}
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms, BOOL) {
  return wait_objects(count, handles, wait_all != FALSE, ms);
}

BOOL DuplicateHandle(HANDLE src_process, HANDLE src, HANDLE dst_process, LPHANDLE dst, DWORD, BOOL,
                     DWORD options) {
  // Only handles of this process can be duplicated, into this process.
  if (src_process != GetCurrentProcess() || dst_process != GetCurrentProcess() || dst == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<KObject> obj = handle_lookup(src);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *dst = handle_insert(obj);
  // Closed only after the new handle holds its own reference, so the object survives. For a pseudo
  // handle the close does nothing, while *dst is a real handle to the resolved object.
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(src);
  return TRUE;
}

HANDLE GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(kPseudoProcess); }
HANDLE GetCurrentThread(void) { return reinterpret_cast<HANDLE>(kPseudoThread); }

}  // extern "C"
