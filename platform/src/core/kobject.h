// Kernel objects behind HANDLE values, and the one dispatcher that every
// in-process wait sleeps on. Internal to the platform library.
#pragma once

#include <win/kernel/core.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace winp {

// How a wait took an object.
enum class Acquired { ok, abandoned, lost };

class KObject {
 public:
  virtual ~KObject() = default;
  virtual const char* kind() const = 0;

  // The wait protocol. Both are called with the dispatcher lock held and must
  // not block or take the dispatcher lock themselves.
  // signaled: would a wait by thread `tid` be satisfied now (no side effect).
  virtual bool signaled(DWORD tid) { (void)tid; return true; }
  // acquire: take the signal (an auto-reset event resets, a mutex gets its
  // owner). `lost` when a peer in another process got there first.
  virtual Acquired acquire(DWORD tid) { (void)tid; return Acquired::ok; }
  // unacquire: give back what acquire took (`how` is what it returned), for a
  // wait on several objects that lost one of them to another process midway.
  virtual void unacquire(DWORD tid, Acquired how) { (void)tid; (void)how; }
  // Objects whose state changes outside this process (named objects, child
  // processes) do not notify the dispatcher; waits on them poll.
  virtual bool polled() const { return false; }
  // Sets the object signalled the way SetEvent does (events only; others
  // return false). Lets I/O completion signal an OVERLAPPED's event without
  // knowing the event's class. Called without the dispatcher lock held.
  virtual bool signal() { return false; }
  // Called when the handle referring to this object is closed (once per handle).
  virtual void on_close() {}
};

// The handle table. Values are small multiples of 4, never null and never
// INVALID_HANDLE_VALUE.
HANDLE handle_insert(std::shared_ptr<KObject> obj);
std::shared_ptr<KObject> handle_lookup(HANDLE h);
template <class T>
std::shared_ptr<T> handle_as(HANDLE h) {
  return std::dynamic_pointer_cast<T>(handle_lookup(h));
}
// Removes the handle; the object lives on while other handles or users hold it.
std::shared_ptr<KObject> handle_remove(HANDLE h);

// The dispatcher: change a waitable object's state under this lock, then call
// dispatcher_notify().
std::mutex& dispatcher_mutex();
void dispatcher_notify();

// Pseudo handles of GetCurrentProcess and GetCurrentThread resolve through
// these hooks, set by the thread and process components.
using PseudoResolver = std::shared_ptr<KObject> (*)();
void set_current_thread_resolver(PseudoResolver r);
void set_current_process_resolver(PseudoResolver r);

}  // namespace winp
