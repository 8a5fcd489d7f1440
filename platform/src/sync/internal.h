// Shared between the thread, synchronisation and named-object sources.
#pragma once

#include "core/kobject.h"

#include <memory>
#include <string>

namespace winp {

class EventBase : public KObject {
 public:
  const char* kind() const override { return "event"; }
  virtual void set() = 0;
  virtual void reset() = 0;
  virtual bool is_set() = 0;
  bool signal() override {
    set();
    return true;
  }
};

// Mutex state changes (acquire, release, abandon) happen under the dispatcher lock.
class MutexBase : public KObject, public std::enable_shared_from_this<MutexBase> {
 public:
  const char* kind() const override { return "mutex"; }
  // ReleaseMutex by thread `tid`: 0 or a Windows error.
  virtual DWORD release(DWORD tid) = 0;
  // The owner `tid` ended without releasing.
  virtual void abandon(DWORD tid) = 0;
};

class SemaphoreBase : public KObject {
 public:
  const char* kind() const override { return "semaphore"; }
  // Adds `count`; 0 or ERROR_TOO_MANY_POSTS. Called without the dispatcher lock.
  virtual DWORD release(LONG count, LONG* previous) = 0;
};

// The calling thread now owns / no longer owns `m`; a thread that ends owning
// mutexes abandons them.
void note_owned(const std::shared_ptr<MutexBase>& m);
void note_released(const MutexBase* m);

enum class NamedClass { mutex, event, semaphore };
struct NamedParams {
  NamedClass cls = NamedClass::mutex;
  bool manual = false;    // events
  bool initial = false;   // event state, or mutex initial owner
  LONG count = 0;         // semaphores
  LONG maximum = 1;
};

// Creates or opens the object named `name` shared with the other processes of
// the root. On success sets `existed`; on failure returns null and sets `err`.
std::shared_ptr<KObject> named_object(std::u16string_view name, bool create, const NamedParams& p,
                                      bool& existed, DWORD& err);

}  // namespace winp
