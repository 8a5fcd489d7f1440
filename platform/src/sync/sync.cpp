// Critical sections, in-process events, mutexes and semaphores, the Win32
// entry points for named ones, interlocked operations and security descriptors.
#include <win/kernel/memory.h>
#include <win/kernel/sync.h>
#include <winp/base.h>
#include <winp/text.h>

#include "sync/internal.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace winp {
namespace {

// Implements the Win32 synchronisation calls on in-process waitable objects, plus critical
// sections, interlocked operations and security descriptors. A Create call builds a Local object,
// or asks named_object for a shared one when a name is given, and returns a handle that the Set,
// Reset and Release calls resolve back to the object. The dispatcher lock guards the state of
// Local objects: signaled, acquire, unacquire and the mutex's release and abandon take no lock
// themselves and rely on the caller holding it. Changes that can satisfy a waiter end with
// dispatcher_notify. Critical sections bypass this and keep a recursive mutex behind DebugInfo.
class LocalEvent : public EventBase {
 public:
  LocalEvent(bool manual, bool state) : manual_(manual), state_(state) {}
  bool signaled(DWORD) override { return state_; }
  Acquired acquire(DWORD) override {
    // Taking an auto-reset event consumes its signal, so one set() lets one waiter through. A
    // manual-reset event stays signaled until reset().
    if (!manual_) state_ = false;
    return Acquired::ok;
  }
  void unacquire(DWORD, Acquired) override {
    // Gives back the signal that acquire consumed. A manual-reset event lost nothing there, so
    // nothing needs restoring.
    if (!manual_) state_ = true;
  }
  void set() override {
    {
      // The inner scope drops the lock before dispatcher_notify, so woken threads do not run
      // straight into a lock that is still held.
      std::lock_guard<std::mutex> lk(dispatcher_mutex());
      state_ = true;
    }
    dispatcher_notify();
  }
  void reset() override {
    std::lock_guard<std::mutex> lk(dispatcher_mutex());
    state_ = false;
  }
  bool is_set() override {
    std::lock_guard<std::mutex> lk(dispatcher_mutex());
    return state_;
  }

 private:
  const bool manual_;
  bool state_;
};

// A recursive mutex keyed by thread id, where owner 0 means free. count_ is the nesting depth, and
// abandoned_ remembers that the last owner ended without releasing until the next owner has been
// told.
class LocalMutex : public MutexBase {
 public:
  // The owner sees its own mutex as signaled, so a nested wait succeeds instead of deadlocking.
  bool signaled(DWORD tid) override { return owner_ == 0 || owner_ == tid; }
  Acquired acquire(DWORD tid) override {
    if (owner_ == tid) {
      ++count_;
      return Acquired::ok;
    }
    owner_ = tid;
    count_ = 1;
    // Records the mutex on the calling thread's own list, so tid must be the caller's id. The
    // object must already belong to a shared_ptr, or shared_from_this throws.
    note_owned(shared_from_this());
    const bool was_abandoned = abandoned_;
    abandoned_ = false;
    return was_abandoned ? Acquired::abandoned : Acquired::ok;
  }
  // Returns 0 or a Win32 error code. It neither locks nor notifies, so ReleaseMutex does both
  // around it. After two acquires count_ goes 2, 1, 0, and only the step to 0 frees the mutex.
  DWORD release(DWORD tid) override {
    if (owner_ != tid || count_ == 0) return ERROR_NOT_OWNER;
    if (--count_ == 0) {
      owner_ = 0;
      note_released(this);
    }
    return 0;
  }
  void unacquire(DWORD tid, Acquired how) override {
    // Undoing an acquire must also restore the abandoned mark that acquire cleared. Taking an
    // abandoned mutex gives count_ 1 and abandoned_ false; the release here frees it, and the mark
    // is set again so that the next owner still learns of it.
    if (release(tid) == 0 && how == Acquired::abandoned && owner_ == 0) abandoned_ = true;
  }
  // Drops all nesting levels at once. The ending thread discards its whole list of owned mutexes,
  // so note_released is not called here.
  void abandon(DWORD tid) override {
    if (owner_ != tid) return;
    owner_ = 0;
    count_ = 0;
    abandoned_ = true;
  }

 private:
  DWORD owner_ = 0;
  DWORD count_ = 0;
  bool abandoned_ = false;
};

class LocalSemaphore : public SemaphoreBase {
 public:
  LocalSemaphore(LONG count, LONG maximum) : count_(count), max_(maximum) {}
  bool signaled(DWORD) override { return count_ > 0; }
  Acquired acquire(DWORD) override {
    // Valid only after signaled() returned true under the same hold of the lock; otherwise the
    // count would fall below zero.
    --count_;
    return Acquired::ok;
  }
  void unacquire(DWORD, Acquired) override { ++count_; }
  // Unlike the mutex's release, this one takes the dispatcher lock and notifies by itself, so it
  // must be called without that lock.
  DWORD release(LONG count, LONG* previous) override {
    {
      std::lock_guard<std::mutex> lk(dispatcher_mutex());
      // Comparing with the room left avoids the overflow that count_ + count could cause. With
      // max_ 5 and count_ 3, releasing 3 fails because 3 > 2, and neither the count nor *previous
      // changes.
      if (count > max_ - count_) return ERROR_TOO_MANY_POSTS;
      if (previous) *previous = count_;
      count_ += count;
    }
    dispatcher_notify();
    return 0;
  }

 private:
  LONG count_;
  const LONG max_;
};

HANDLE publish(std::shared_ptr<KObject> obj, bool existed) {
  HANDLE h = handle_insert(std::move(obj));
  // Set after handle_insert so that nothing done there can overwrite it. Success also clears the
  // error, because callers tell a new object from an existing one by ERROR_ALREADY_EXISTS.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// Unnamed objects come from `make_local`; named ones are shared across the root.
template <class MakeLocal>
HANDLE create_object(LPCWSTR name, const NamedParams& p, MakeLocal make_local) {
  // An empty name is treated like a null one and yields a private, unnamed object.
  if (!name || !*name) return publish(make_local(), false);
  bool existed = false;
  DWORD err = 0;
  std::shared_ptr<KObject> obj = named_object(u16(name), true, p, existed, err);
  if (!obj) {
    SetLastError(err);
    return nullptr;
  }
  return publish(std::move(obj), existed);
}

// Opens without creating: the false passed to named_object makes a missing object an error, which
// goes to the caller through SetLastError.
HANDLE open_object(LPCWSTR name, NamedClass cls) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  NamedParams p;
  p.cls = cls;
  bool existed = false;
  DWORD err = 0;
  std::shared_ptr<KObject> obj = named_object(u16(name), false, p, existed, err);
  if (!obj) {
    SetLastError(err);
    return nullptr;
  }
  return handle_insert(std::move(obj));
}

std::u16string ansi_name(LPCSTR name) { return mb_to_u16(ansi_code_page(), name); }

// The real lock behind a CRITICAL_SECTION, reached through its DebugInfo field. It is recursive
// because the owning thread may enter again.
struct CsLock {
  std::recursive_mutex mu;
};

// Returns the lock of a section, creating it if DebugInfo is still null. The acquire load pairs
// with the release half of the exchange below, so a thread that sees the pointer also sees a fully
// built CsLock.
CsLock* cs_lock(LPCRITICAL_SECTION cs) {
  auto* l = static_cast<CsLock*>(__atomic_load_n(&cs->DebugInfo, __ATOMIC_ACQUIRE));
  if (l) return l;
  // Entered before initialisation: make the lock once, race-free.
  warn_once("a critical section was used before InitializeCriticalSection");
  auto* fresh = new CsLock;
  void* expected = nullptr;
  // Two threads may both find null and build a lock, but only one exchange succeeds. For the
  // loser, the failed exchange writes the winner's pointer into expected, so it deletes its own
  // copy and both use the same lock.
  if (__atomic_compare_exchange_n(&cs->DebugInfo, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return fresh;
  delete fresh;
  return static_cast<CsLock*>(expected);
}

HANDLE tid_handle(DWORD tid) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(tid)); }

// Call only with the section's mutex held, which is what protects RecursionCount. OwningThread is
// stored atomically because LeaveCriticalSection reads it before knowing whether the caller holds
// the lock.
void cs_entered(LPCRITICAL_SECTION cs) {
  if (cs->RecursionCount++ == 0) __atomic_store_n(&cs->OwningThread, tid_handle(current_tid()), __ATOMIC_RELAXED);
}

// Counts the ACEs of one ACL part ("P(A;;GA;;;WD)(...)"); false when malformed.
bool count_aces(std::u16string_view part, WORD& aces) {
  aces = 0;
  size_t i = 0;
  while (i < part.size() && part[i] != u'(') ++i;  // flags such as P, AI, AR
  while (i < part.size()) {
    if (part[i] != u'(') return false;
    size_t close = part.find(u')', i);
    if (close == std::u16string_view::npos) return false;
    std::u16string_view ace = part.substr(i + 1, close - i - 1);
    size_t semis = 0;
    for (char16_t c : ace) {
      // ACEs must not nest: an opening parenthesis before the closing one makes the part
      // malformed.
      if (c == u'(') return false;
      semis += c == u';';
    }
    // An ACE has six fields, hence at least five semicolons. "P(A;;GA;;;WD)" skips the P, finds
    // five semicolons and counts one ACE. Text without any parenthesis passes with a count of 0.
    if (semis < 5) return false;
    ++aces;
    i = close + 1;
  }
  return true;
}

}  // namespace
}  // namespace winp

using namespace winp;

extern "C" {

// ---- critical sections ----

void InitializeCriticalSection(LPCRITICAL_SECTION cs) { InitializeCriticalSectionEx(cs, 0, 0); }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin) {
  return InitializeCriticalSectionEx(cs, spin, 0);
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spin, DWORD) {
  // Old contents are overwritten unread, so cs may be raw memory. For the same reason it must not
  // be a section still in use, whose lock would be lost.
  std::memset(cs, 0, sizeof(*cs));
  cs->LockCount = -1;
  // The spin count is only stored for SetCriticalSectionSpinCount to return; entering does not use
  // it.
  cs->SpinCount = spin;
  cs->DebugInfo = new CsLock;
  return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  // Ownership is recorded only after the lock is held, since cs_entered changes RecursionCount
  // without any lock of its own.
  cs_lock(cs)->mu.lock();
  cs_entered(cs);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  // Also succeeds when the calling thread already owns the section, and then needs its own
  // matching LeaveCriticalSection.
  if (!cs_lock(cs)->mu.try_lock()) return FALSE;
  cs_entered(cs);
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  // Unlocking a recursive_mutex that the thread does not own is undefined behaviour, so such calls
  // are warned about and ignored. Another thread's id here can never equal the caller's, whatever
  // moment the read happens.
  if (__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) != tid_handle(current_tid()) || cs->RecursionCount <= 0) {
    warn_once("LeaveCriticalSection by a thread that does not own the critical section");
    return;
  }
  // The owner must be cleared before the unlock. Afterwards another thread could already have
  // stored its id, and this store would erase it.
  if (--cs->RecursionCount == 0) __atomic_store_n(&cs->OwningThread, nullptr, __ATOMIC_RELAXED);
  cs_lock(cs)->mu.unlock();
}

// No thread may hold or wait for the section at this point, as the mutex itself is destroyed.
void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  delete static_cast<CsLock*>(cs->DebugInfo);
  cs->DebugInfo = nullptr;
  cs->RecursionCount = 0;
  cs->OwningThread = nullptr;
}

DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION cs, DWORD spin) {
  const DWORD prev = static_cast<DWORD>(cs->SpinCount);
  cs->SpinCount = spin;
  return prev;
}

// ---- events ----

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  NamedParams p;
  p.cls = NamedClass::event;
  p.manual = manual_reset != FALSE;
  p.initial = initial_state != FALSE;
  return create_object(name, p, [&] { return std::make_shared<LocalEvent>(p.manual, p.initial); });
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
  if (!name) return CreateEventW(sa, manual_reset, initial_state, nullptr);
  // The converted temporary string lives until the end of the full expression, so the pointer
  // stays valid throughout the call.
  return CreateEventW(sa, manual_reset, initial_state, ansi_name(name).c_str());
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD) {
  // Unknown flag bits are refused rather than ignored.
  if (flags & ~static_cast<DWORD>(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateEventW(sa, (flags & CREATE_EVENT_MANUAL_RESET) != 0, (flags & CREATE_EVENT_INITIAL_SET) != 0, name);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) { return open_object(name, NamedClass::event); }

HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name) {
  if (!name) return OpenEventW(access, inherit, nullptr);
  return OpenEventW(access, inherit, ansi_name(name).c_str());
}

BOOL SetEvent(HANDLE event) {
  auto e = handle_as<EventBase>(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto e = handle_as<EventBase>(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->reset();
  return TRUE;
}

BOOL PulseEvent(HANDLE event) {
  auto e = handle_as<EventBase>(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Waiters are not tracked, so the event stays set until a waiter takes it
  // (auto-reset) or for a few real milliseconds, longer than the poll interval
  // of waits on named objects, then resets. Unreliable by nature, as on Windows.
  e->set();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
  // An auto-reset event ends the loop early once a waiter has consumed it; a manual-reset event
  // normally stays set for the full 5 ms.
  while (e->is_set() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  e->reset();
  return TRUE;
}

// ---- mutexes ----

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCWSTR name) {
  NamedParams p;
  p.cls = NamedClass::mutex;
  p.initial = initial_owner != FALSE;
  return create_object(name, p, [&] {
    auto m = std::make_shared<LocalMutex>();
    // acquire also puts the mutex on this thread's owned list, so it is abandoned properly if the
    // creator ends without releasing it. For named mutexes the request travels in p.initial
    // instead.
    if (p.initial) m->acquire(current_tid());  // not yet visible to anyone else
    return m;
  });
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCSTR name) {
  if (!name) return CreateMutexW(sa, initial_owner, nullptr);
  return CreateMutexW(sa, initial_owner, ansi_name(name).c_str());
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) { return open_object(name, NamedClass::mutex); }

HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) {
  if (!name) return OpenMutexW(access, inherit, nullptr);
  return OpenMutexW(access, inherit, ansi_name(name).c_str());
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto m = handle_as<MutexBase>(mutex);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD err;
  {
    // release leaves locking to its caller. The notify comes after this scope, and also after a
    // nested release that leaves the mutex owned, where it merely makes waiters check again.
    std::lock_guard<std::mutex> lk(dispatcher_mutex());
    err = m->release(current_tid());
  }
  if (err) {
    SetLastError(err);
    return FALSE;
  }
  dispatcher_notify();
  return TRUE;
}

// ---- semaphores ----

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, LPCWSTR name) {
  // Requires 0 <= initial <= maximum with maximum at least 1. The check precedes the name lookup,
  // so it applies even when the name already exists.
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  NamedParams p;
  p.cls = NamedClass::semaphore;
  p.count = initial;
  p.maximum = maximum;
  return create_object(name, p, [&] { return std::make_shared<LocalSemaphore>(initial, maximum); });
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LPLONG previous) {
  auto s = handle_as<SemaphoreBase>(semaphore);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Zero and negative counts are refused here, because release() only checks the upper bound and a
  // negative count would lower the semaphore.
  if (count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (DWORD err = s->release(count, previous)) {
    SetLastError(err);
    return FALSE;
  }
  return TRUE;
}

// ---- interlocked operations ----

LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(LONG volatile* p, LONG value) { return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST); }
// Returns the value found in *p in both cases. If *p is 7 and comparand 7, exchange is stored and
// 7 returned; if *p is 4, the builtin copies 4 into comparand and leaves *p alone.
LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// Returns the value before the addition, unlike InterlockedIncrement: adding 3 to 5 leaves 8 and
// returns 5.
LONG InterlockedExchangeAdd(LONG volatile* p, LONG value) { return __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST); }
LONGLONG InterlockedIncrement64(LONGLONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONGLONG InterlockedDecrement64(LONGLONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONGLONG InterlockedExchange64(LONGLONG volatile* p, LONGLONG value) {
  return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}
LONGLONG InterlockedCompareExchange64(LONGLONG volatile* p, LONGLONG exchange, LONGLONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* p, LONGLONG value) {
  return __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST);
}
PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID value) {
  return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// ---- security descriptors ----

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
  if (!sd) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  // Zeroing leaves no owner, group or ACLs, and a clear SE_SELF_RELATIVE bit marks the absolute
  // form that holds pointers.
  std::memset(sd, 0, sizeof(SECURITY_DESCRIPTOR));
  static_cast<SECURITY_DESCRIPTOR*>(sd)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR psd, BOOL present, PACL dacl, BOOL defaulted) {
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(psd);
  if (!sd) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  // The self-relative form stores offsets in place of pointers, so a PACL cannot be put into it.
  if (sd->Control & SE_SELF_RELATIVE) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  // Both bits are cleared first so that nothing remains from an earlier call. The defaulted bit is
  // set only along with the present bit.
  sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (present) {
    sd->Control |= SE_DACL_PRESENT;
    if (defaulted) sd->Control |= SE_DACL_DEFAULTED;
    // Only the pointer is stored, so the ACL must live as long as the descriptor uses it.
    sd->Dacl = dacl;  // null: everyone has access
  } else {
    sd->Dacl = nullptr;
  }
  return TRUE;
}

// Checks the SDDL text part by part, then returns one LocalAlloc block in self-relative form,
// which the caller frees with LocalFree. *out and *size are written only on success.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision, PSECURITY_DESCRIPTOR* out,
                                                          PULONG size) {
  if (!text || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  // Split into the O:, G:, D: and S: parts; each runs to the next part's tag.
  std::u16string s = u16(text);
  std::erase_if(s, [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; });
  // A tag is one of the four letters directly followed by a colon, so the S of a SID such as
  // S-1-1-0 does not start a new part.
  auto is_tag = [&](size_t i) {
    return i + 1 < s.size() && s[i + 1] == u':' && (s[i] == u'O' || s[i] == u'G' || s[i] == u'D' || s[i] == u'S');
  };
  bool has_dacl = false, null_dacl = false, has_sacl = false;
  WORD dacl_aces = 0, sacl_aces = 0;
  size_t i = 0;
  if (s.empty() || !is_tag(0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  while (i < s.size()) {
    const char16_t tag = s[i];
    size_t end = i + 2;
    int depth = 0;
    // Tags count only outside parentheses. In "O:BAD:(A;;GA;;;WD)" the owner body starts at 2 and
    // the scan stops at 4, where "D:" begins, leaving "BA".
    while (end < s.size() && !(depth == 0 && is_tag(end))) {
      depth += s[end] == u'(' ? 1 : (s[end] == u')' ? -1 : 0);
      ++end;
    }
    std::u16string_view body(s.data() + i + 2, end - i - 2);
    bool ok = true;
    if (tag == u'O' || tag == u'G') {
      ok = !body.empty();
    } else if (tag == u'D') {
      has_dacl = true;
      null_dacl = body.starts_with(u"NO_ACCESS_CONTROL");
      // The keyword is 17 characters long and must stand alone, so trailing flags or ACEs after it
      // are refused.
      ok = null_dacl ? body.size() == 17 : count_aces(body, dacl_aces);
    } else {
      has_sacl = true;
      ok = count_aces(body, sacl_aces);
    }
    if (!ok) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    i = end;
  }
  // Header, the ACL headers, then the string itself for the record.
  const DWORD dacl_off = has_dacl && !null_dacl ? sizeof(SECURITY_DESCRIPTOR_RELATIVE) : 0;
  // An absent ACL has offset 0. With both present, a 20-byte header and 8-byte ACL headers give a
  // DACL at 20, a SACL at 28 and the text at 36.
  const DWORD sacl_off = has_sacl ? sizeof(SECURITY_DESCRIPTOR_RELATIVE) + (dacl_off ? sizeof(ACL) : 0) : 0;
  const DWORD text_off = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + (dacl_off ? sizeof(ACL) : 0) + (sacl_off ? sizeof(ACL) : 0);
  const std::u16string original = u16(text);
  const DWORD total = text_off + static_cast<DWORD>((original.size() + 1) * sizeof(char16_t));
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, total));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  SECURITY_DESCRIPTOR_RELATIVE rel{};
  rel.Revision = SECURITY_DESCRIPTOR_REVISION;
  // A null DACL still sets SE_DACL_PRESENT but keeps offset 0, which differs from having no DACL
  // at all.
  rel.Control = SE_SELF_RELATIVE | (has_dacl ? SE_DACL_PRESENT : 0) | (has_sacl ? SE_SACL_PRESENT : 0);
  rel.Dacl = dacl_off;
  rel.Sacl = sacl_off;
  std::memcpy(block, &rel, sizeof(rel));
  auto put_acl = [&](DWORD off, WORD aces) {
    ACL acl{ACL_REVISION, 0, static_cast<WORD>(sizeof(ACL)), aces, 0};
    std::memcpy(block + off, &acl, sizeof(acl));
  };
  if (dacl_off) put_acl(dacl_off, dacl_aces);
  if (sacl_off) put_acl(sacl_off, sacl_aces);
  std::memcpy(block + text_off, original.c_str(), (original.size() + 1) * sizeof(char16_t));
  *out = block;
  if (size) *size = total;
  return TRUE;
}

}  // extern "C"
