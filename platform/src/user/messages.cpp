// Per-thread queues: sending within and across threads, posting, retrieval
// in the Windows order, timers on the layer's clock, painting, CBT hooks and
// the waits that include the queue.
#include "user/wm.h"
#include "gdi/gdi.h"

#include "core/kobject.h"

#include <win/kernel.h>
#include <winp/base.h>

#include <algorithm>
#include <atomic>
#include <map>

namespace winp::user {

// Gives each thread a queue and moves messages through it, with wm_mutex guarding queues, windows,
// timers and hooks alike. Posting stores a message with the owning thread and calls
// queue_changed(), which wakes both kinds of waiter: the condition variable and the queue's
// waitable signal. Retrieval first runs sends from other threads, then looks for posted messages,
// input, quit, paint and timers in that order. A cross-thread send waits for its answer while
// still serving sends that arrive for itself. Window procedures, hooks and timer procedures are
// called with the lock released, since they call back into these functions.
HWND next_paint_locked(Queue& q, HWND filter);
bool visible(const Wnd& w);
bool is_descendant_locked(HWND parent, HWND h);
std::vector<HWND> top_windows_locked();

// The queue as a waitable object: signalled when input arrived since the
// thread last looked at its queue.
class QueueSignal : public KObject {
 public:
  const char* kind() const override { return "queue"; }
  // Stays signalled until GetMessageW or PeekMessageW clears it. Both clear it before they look,
  // so messages left behind by a filter do not keep it set.
  bool signaled(DWORD) override { return pending.load(); }
  std::atomic<bool> pending{false};
};

namespace {

// Applies to posted messages and to input separately, so a flood of one does not shut out the
// other.
constexpr size_t kMaxPosted = 10000;
// Bounds both the nesting of window procedures on a thread and the cross-thread sends it is
// waiting on.
constexpr int kMaxDepth = 256;

// Never destroyed, because the thread-exit code below still needs it. Access requires wm_mutex.
std::map<DWORD, std::shared_ptr<Queue>>& queues() {
  static auto* m = new std::map<DWORD, std::shared_ptr<Queue>>;
  return *m;
}

std::atomic<uintptr_t> g_next_hook{0x4000};
thread_local int t_depth = 0;

// Tears the thread's queue down when the thread ends.
struct QueueHolder {
  std::shared_ptr<Queue> q;
  ~QueueHolder() {
    if (!q) return;
    // Windows go while the queue is still registered and before the lock is taken.
    drop_thread_windows(q->tid);
    HANDLE sig = nullptr;
    {
      std::lock_guard lk(wm_mutex());
      // Others may still hold this queue through a shared_ptr. They test the flag under the lock
      // and refuse to add to a queue nobody will read.
      q->alive = false;
      // Releases senders still waiting for this thread; without it they would sleep forever on an
      // answer that cannot come.
      for (auto& s : q->incoming) {
        s->done = true;
        if (s->from) s->from->cv.notify_all();
      }
      q->incoming.clear();
      q->posted.clear();
      q->timers.clear();
      q->hooks.clear();
      queues().erase(q->tid);
      sig = q->signal_handle;
    }
    // Closed after wm_mutex is released, using the handle copied out under it.
    if (sig) CloseHandle(sig);
  }
};
thread_local QueueHolder t_queue;

void set_pending(Queue& q, bool v) {
  {
    // The flag changes under the dispatcher's mutex so that a waiter cannot test it, miss the
    // change and then sleep. Lock order is wm_mutex first, then this one.
    std::lock_guard d(dispatcher_mutex());
    q.signal->pending.store(v);
  }
  if (v) dispatcher_notify();
}

// Two zeros mean no filter; otherwise both ends are included.
bool in_range(UINT m, UINT mn, UINT mx) { return (mn == 0 && mx == 0) || (m >= mn && m <= mx); }

// A null filter accepts everything, -1 accepts only messages without a window, and a window
// accepts itself and its descendants.
bool hwnd_matches(HWND h, HWND filter) {
  if (filter == nullptr) return true;
  if (filter == reinterpret_cast<HWND>(-1)) return h == nullptr;
  return h == filter || (h && is_descendant_locked(filter, h));  // lock held
}

// Runs one send from another thread. The entry leaves the queue before the lock is let go, so a
// nested pump cannot run it twice. The queue may change during the call, so callers test it again
// afterwards.
void handle_one_incoming(Queue& q, std::unique_lock<std::mutex>& lk) {
  auto s = q.incoming.front();
  q.incoming.pop_front();
  ++q.in_send;
  lk.unlock();
  std::shared_ptr<Wnd> w;
  {
    std::lock_guard g(wm_mutex());
    w = lookup_locked(s->h);
  }
  // A window that has gone, or belongs to another thread, gives 0; the sender still gets its
  // answer.
  LRESULT r = (w && w->tid == q.tid) ? call_proc(w, s->msg, s->wparam, s->lparam) : 0;
  lk.lock();
  --q.in_send;
  // The result is stored before done, and both under the lock the sender tests them with.
  s->result = r;
  s->done = true;
  if (s->from) s->from->cv.notify_all();
}

// UINT64_MAX stands for no timer, and the waits read it as no deadline.
uint64_t next_due_locked(const Queue& q) {
  uint64_t due = UINT64_MAX;
  for (auto& t : q.timers) due = std::min(due, t.due);
  return due;
}

// One pass of retrieval; false when nothing matched.
bool fetch_locked(Queue& q, std::unique_lock<std::mutex>& lk, MSG* out, HWND filter, UINT mn, UINT mx, bool remove) {
  while (!q.incoming.empty()) handle_one_incoming(q, lk);
  // The sends above ran with the lock released, so the scans start only after the last one. Posted
  // messages come before input, each in order of arrival, and those the filter rejects stay in
  // place.
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (!hwnd_matches(it->hwnd, filter) || !in_range(it->message, mn, mx)) continue;
    *out = *it;
    if (remove) q.posted.erase(it);
    return true;
  }
  for (auto it = q.input.begin(); it != q.input.end(); ++it) {
    if (!hwnd_matches(it->hwnd, filter) || !in_range(it->message, mn, mx)) continue;
    *out = *it;
    if (remove) {
      // The key state follows the keyboard messages as the thread takes them.
      if (out->message == WM_KEYDOWN || out->message == WM_KEYUP) {
        // Bit 0x80 means held and bit 1 is the toggle. From 0, a press gives 0x81, auto-repeat
        // leaves it, and release gives 1; the next press gives 0x80 and its release 0. Peeking
        // without removal changes nothing.
        uint8_t& k = q.keys[out->wParam & 0xFF];
        if (out->message == WM_KEYUP)
          k &= 1;
        else if (!(k & 0x80))
          k = uint8_t(0x80 | ((k & 1) ^ 1));  // a fresh press flips the toggle
      }
      q.input.erase(it);
    }
    return true;
  }
  // Quit is a flag and not a queued message, so it appears only when no matching posted message or
  // input is left. A filter for one window never sees it.
  if (q.quit && (filter == nullptr || filter == reinterpret_cast<HWND>(-1)) && in_range(WM_QUIT, mn, mx)) {
    *out = MSG{nullptr, WM_QUIT, WPARAM(q.quit_code), 0, DWORD(clock_ms()), POINT{}};
    if (remove) q.quit = false;
    return true;
  }
  if (in_range(WM_PAINT, mn, mx) && filter != reinterpret_cast<HWND>(-1)) {
    // Nothing is removed for a paint: the message comes again as long as next_paint_locked() names
    // a window.
    HWND p = next_paint_locked(q, filter);
    if (p) {
      *out = MSG{p, WM_PAINT, 0, 0, DWORD(clock_ms()), POINT{}};
      return true;
    }
  }
  if (in_range(WM_TIMER, mn, mx) && !q.timers.empty()) {
    uint64_t now = clock_ms();
    // Among the due timers the one waiting longest wins, so a fast timer cannot starve a slower
    // one.
    Timer* best = nullptr;
    for (auto& t : q.timers)
      if (t.due <= now && hwnd_matches(t.h, filter) && (!best || t.due < best->due)) best = &t;
    // With a period of 50 and due time 100, a fetch at 230 yields one message and sets the next
    // due time to 280.
    if (best) {
      *out = MSG{best->h, WM_TIMER, best->id, reinterpret_cast<LPARAM>(best->proc), DWORD(now), POINT{}};
      if (remove) best->due = now + best->elapse;  // coalesced: missed periods give one message
      return true;
    }
  }
  return false;
}

// May return early, on any wake-up or at once when a timer is already due. Callers loop and fetch
// again rather than trust the return.
void wait_locked(Queue& q, std::unique_lock<std::mutex>& lk) {
  uint64_t due = next_due_locked(q);
  if (due == UINT64_MAX) {
    q.cv.wait(lk);
  } else {
    uint64_t now = clock_ms();
    if (due > now) q.cv.wait_until(lk, real_deadline(due - now));
  }
}

// The lock is released on return, so the thread may end before the caller posts. Callers lock
// again and test alive once more.
std::shared_ptr<Queue> queue_for_post(HWND hwnd, std::shared_ptr<Wnd>* wout) {
  std::lock_guard lk(wm_mutex());
  auto w = lookup_locked(hwnd);
  if (!w || !w->queue || !w->queue->alive) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (wout) *wout = w;
  return w->queue;
}

// Needs wm_mutex held by the caller. A full queue refuses the new message and keeps the old ones.
bool post_to(Queue& q, HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (q.posted.size() >= kMaxPosted) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return false;
  }
  POINT pt{};
  q.posted.push_back(MSG{h, msg, wp, lp, DWORD(clock_ms()), pt});
  queue_changed(q);
  return true;
}

HWND desktop() { return GetDesktopWindow(); }

}  // namespace

// Creates the calling thread's queue on first use, and later calls return the thread-local pointer
// without locking. The first call takes wm_mutex, so it must not be made with that lock held.
std::shared_ptr<Queue> my_queue() {
  if (t_queue.q) return t_queue.q;
  auto q = std::make_shared<Queue>();
  q->tid = current_tid();
  q->signal = std::make_shared<QueueSignal>();
  q->signal_handle = handle_insert(q->signal);
  {
    std::lock_guard lk(wm_mutex());
    queues()[q->tid] = q;
  }
  t_queue.q = q;
  return q;
}

// Takes no lock: the caller holds wm_mutex. Null means the thread has not made a queue yet or has
// ended.
std::shared_ptr<Queue> queue_of(DWORD tid) {
  auto it = queues().find(tid);
  return it == queues().end() ? nullptr : it->second;
}

// Two wake-ups for two kinds of sleeper: the signal for waits on handles, and the condition
// variable for GetMessageW, WaitMessage and a blocked SendMessageW. Called with wm_mutex held.
void queue_changed(Queue& q) {
  set_pending(q, true);
  q.cv.notify_all();
}

BOOL post_input(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto q = queue_for_post(h, nullptr);
  if (!q) return FALSE;
  std::lock_guard lk(wm_mutex());
  // The window was checked under an earlier lock, so the queue is tested again here. Full input is
  // dropped with FALSE.
  if (!q->alive || q->input.size() >= kMaxPosted) return FALSE;
  POINT pt{};
  q->input.push_back(MSG{h, msg, wp, lp, DWORD(clock_ms()), pt});
  queue_changed(*q);
  return TRUE;
}

void pump_incoming_sends() {
  auto q = my_queue();
  std::unique_lock lk(wm_mutex());
  while (!q->incoming.empty()) handle_one_incoming(*q, lk);
}

void kill_window_timers(Queue& q, HWND h) {
  q.timers.erase(std::remove_if(q.timers.begin(), q.timers.end(), [&](const Timer& t) { return t.h == h; }),
                 q.timers.end());
}

LRESULT call_proc(const std::shared_ptr<Wnd>& w, UINT msg, WPARAM wp, LPARAM lp) {
  // Stops runaway recursion, such as two windows sending to each other without end, before the
  // stack overflows. The message is answered with 0.
  if (t_depth >= kMaxDepth) {
    debug_write(u"window layer: messages nest too deep, message dropped\n");
    SetLastError(ERROR_STACK_OVERFLOW);
    return 0;
  }
  WNDPROC proc;
  {
    // Held just long enough to read the procedure, which then runs unlocked. The caller's
    // shared_ptr keeps the window record alive even if the procedure destroys the window.
    std::lock_guard lk(wm_mutex());
    proc = w->proc;
  }
  if (!proc) return 0;
  ++t_depth;
  LRESULT r = proc(w->h, msg, wp, lp);
  --t_depth;
  return r;
}

// The hook chain being called on this thread: the chain as it was when the event came, and the
// hook now running. CallNextHookEx goes on from there whatever handle it is given, as Windows
// does, so a hook that passed a null or stale handle, or unhooked itself first, still passes the
// event on.
struct HookCall {
  std::vector<HOOKPROC> chain;
  // Index of the hook now running; CallNextHookEx moves it forward for the nested call and back
  // afterwards.
  size_t at = 0;
};
// Points at a HookCall on the stack of call_cbt(), and is null while no hook runs on this thread.
thread_local HookCall* t_hook_call = nullptr;

LRESULT call_cbt(int code, WPARAM wp, LPARAM lp) {
  auto q = my_queue();
  HookCall call;
  {
    // Copies the procedures, so a hook that removes itself or adds others does not disturb the
    // chain in progress.
    std::lock_guard lk(wm_mutex());
    for (auto& h : q->hooks)
      if (h.id == WH_CBT) call.chain.push_back(h.proc);
  }
  if (call.chain.empty()) return 0;
  // A hook may cause another CBT event, for example by creating a window. Saving the outer chain
  // lets the first one continue when the inner one is done.
  HookCall* outer = t_hook_call;
  t_hook_call = &call;
  // Only the newest hook is called here; the older ones run if it calls CallNextHookEx, and its
  // answer is the result.
  const LRESULT r = call.chain[0](code, wp, lp);
  t_hook_call = outer;
  return r;
}

}  // namespace winp::user

using namespace winp;
using namespace winp::user;

extern "C" {

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (hwnd == HWND_BROADCAST) {
    std::vector<HWND> list;
    {
      std::lock_guard lk(wm_mutex());
      // The list is copied because each send needs the lock itself, and a handler may create or
      // destroy windows meanwhile.
      list = top_windows_locked();
    }
    for (HWND h : list) SendMessageW(h, msg, wp, lp);
    return 0;
  }
  if (is_remote(hwnd)) return dir_send(hwnd, msg, wp, lp);
  std::shared_ptr<Wnd> w;
  {
    std::lock_guard lk(wm_mutex());
    w = lookup_locked(hwnd);
  }
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // A send within the thread is a direct call that passes by the queue, so it overtakes anything
  // posted.
  if (w->tid == current_tid()) return call_proc(w, msg, wp, lp);
  if (!w->queue) return 0;  // the desktop answers nothing
  auto me = my_queue();
  auto s = std::make_shared<Sent>();
  s->h = hwnd;
  s->msg = msg;
  s->wparam = wp;
  s->lparam = lp;
  s->from = me;
  std::unique_lock lk(wm_mutex());
  // Tested under the same lock as the push below. A thread that ends afterwards finds the entry in
  // its teardown and releases this sender.
  if (!w->queue->alive) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (me->send_depth >= kMaxDepth) {
    SetLastError(ERROR_STACK_OVERFLOW);
    return 0;
  }
  // Counts the sends still waiting on this thread. It can exceed 1, because a handler run in the
  // loop below may itself send to another thread.
  ++me->send_depth;
  w->queue->incoming.push_back(s);
  queue_changed(*w->queue);
  // While waiting, messages other threads send to this one are handled.
  while (!s->done) {
    if (!me->incoming.empty())
      handle_one_incoming(*me, lk);
    else
      me->cv.wait(lk);
  }
  --me->send_depth;
  return s->result;
}

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Without a window this is a message for the calling thread's own queue.
  if (hwnd == nullptr) return PostThreadMessageW(current_tid(), msg, wp, lp);
  if (is_remote(hwnd)) return dir_post(hwnd, msg, wp, lp);
  if (hwnd == HWND_BROADCAST) {
    std::vector<HWND> list;
    {
      std::lock_guard lk(wm_mutex());
      list = top_windows_locked();
    }
    // Failures for single windows are ignored, and a broadcast answers TRUE.
    for (HWND h : list) PostMessageW(h, msg, wp, lp);
    return TRUE;
  }
  auto q = queue_for_post(hwnd, nullptr);
  if (!q) return FALSE;
  std::lock_guard lk(wm_mutex());
  // The thread may have ended since queue_for_post() let go of the lock.
  if (!q->alive) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return post_to(*q, hwnd, msg, wp, lp) ? TRUE : FALSE;
}

BOOL PostThreadMessageW(DWORD tid, UINT msg, WPARAM wp, LPARAM lp) {
  // Makes sure the calling thread has a queue, and does so before locking because my_queue() takes
  // the same mutex. Another thread must already have one, or the post fails.
  if (tid == current_tid()) my_queue();
  std::lock_guard lk(wm_mutex());
  auto q = queue_of(tid);
  if (!q || !q->alive) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return post_to(*q, nullptr, msg, wp, lp) ? TRUE : FALSE;
}

VOID PostQuitMessage(int code) {
  auto q = my_queue();
  std::lock_guard lk(wm_mutex());
  // Calling again before the quit is fetched replaces the exit code and does not queue a second
  // quit.
  q->quit = true;
  q->quit_code = code;
  queue_changed(*q);
}

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT mn, UINT mx) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    // -1 is an error and counts as true in a plain while loop, so callers must test for it.
    return -1;
  }
  if (hwnd && hwnd != reinterpret_cast<HWND>(-1) && !IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  auto q = my_queue();
  driver_load();
  std::unique_lock lk(wm_mutex());
  // Cleared before fetching and under the lock, so whatever arrives later sets the signal again.
  set_pending(*q, false);
  while (!fetch_locked(*q, lk, msg, hwnd, mn, mx, true)) {
    if (!driver_active()) {
      wait_locked(*q, lk);
      continue;
    }
    // An idle point: the test driver's next step runs here. What arrived
    // while the lock was let go is fetched before any wait.
    lk.unlock();
    // Runs unlocked because the driver's step may call any of these functions.
    bool ran = driver_idle();
    uint64_t due = ran ? 0 : driver_deadline();
    lk.lock();
    // After a step the loop starts over, as the step may have queued something. Otherwise a second
    // fetch picks up what arrived while unlocked, whose wake-up would already have passed.
    if (ran || fetch_locked(*q, lk, msg, hwnd, mn, mx, true)) {
      if (ran) continue;
      break;
    }
    // Sleeps until the driver's deadline or the next timer, whichever is sooner, or until a
    // wake-up when there is neither.
    uint64_t now = clock_ms(), next = std::min(due, next_due_locked(*q));
    if (next == UINT64_MAX)
      q->cv.wait(lk);
    else if (next > now)
      q->cv.wait_until(lk, real_deadline(next - now));
  }
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT mn, UINT mx, UINT remove) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto q = my_queue();
  driver_load();
  std::unique_lock lk(wm_mutex());
  set_pending(*q, false);
  if (fetch_locked(*q, lk, msg, hwnd, mn, mx, (remove & PM_REMOVE) != 0)) return TRUE;
  // An unfiltered look that finds nothing is an idle point of the loop.
  if (!driver_active() || hwnd || mn || mx) return FALSE;
  lk.unlock();
  bool ran = driver_idle();
  lk.lock();
  // Looks again only if the driver did something; otherwise the empty answer stands.
  return ran && fetch_locked(*q, lk, msg, hwnd, mn, mx, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL WaitMessage(void) {
  auto q = my_queue();
  std::unique_lock lk(wm_mutex());
  // Filled and then discarded: the look removes nothing, so the message is still there for the
  // next GetMessageW. Incoming sends do run during the wait, without ending it.
  MSG m;
  while (!fetch_locked(*q, lk, &m, nullptr, 0, 0, false)) wait_locked(*q, lk);
  return TRUE;
}

SHORT GetKeyState(int vkey) {
  if (vkey < 0 || vkey > 0xFF) return 0;
  auto q = my_queue();
  std::lock_guard lk(wm_mutex());
  uint8_t k = q->keys[vkey];
  // A held key gives a negative number and the low bit is the toggle: 0x81 becomes 0xFF81. The
  // state is that of the keyboard messages taken so far, not of the keyboard now.
  return SHORT((k & 0x80 ? 0xFF80 : 0) | (k & 1));
}

BOOL InSendMessage(void) {
  auto q = my_queue();
  std::lock_guard lk(wm_mutex());
  return q->in_send > 0;
}

DWORD GetQueueStatus(UINT flags) {
  auto q = my_queue();
  std::lock_guard lk(wm_mutex());
  DWORD now = 0;
  if (!q->posted.empty() || q->quit) now |= QS_POSTMESSAGE;
  if (!q->incoming.empty()) now |= QS_SENDMESSAGE;
  if (!q->input.empty()) now |= QS_KEY;
  if (q->paints > 0) now |= QS_PAINT;
  uint64_t t = clock_ms();
  for (auto& tm : q->timers)
    if (tm.due <= t) now |= QS_TIMER;
  now &= flags;
  // Both words carry the same bits, those of the kinds queued now and asked for in flags.
  return (now << 16) | now;
}

BOOL TranslateMessage(const MSG* msg) {
  if (!msg || msg->message != WM_KEYDOWN) return FALSE;
  WCHAR ch = 0;
  WPARAM vk = msg->wParam;
  auto q = my_queue();
  if (vk >= 'A' && vk <= 'Z') {
    bool shift;
    {
      std::lock_guard lk(wm_mutex());
      shift = (q->keys[VK_SHIFT] & 0x80) != 0;
    }
    // Without Shift, 'A' (65) becomes 65 - 65 + 97 = 97, 'a'. Digits and space in the next branch
    // do not look at Shift.
    ch = WCHAR(shift ? vk : vk - 'A' + 'a');
  } else if ((vk >= '0' && vk <= '9') || vk == VK_SPACE)
    ch = WCHAR(vk);
  else if (vk == VK_RETURN || vk == VK_BACK || vk == VK_TAB || vk == VK_ESCAPE)
    ch = WCHAR(vk);
  if (!ch) return FALSE;
  std::lock_guard lk(wm_mutex());
  // Goes to the front, so the character follows its key press before anything already posted. It
  // keeps the time and position of that key message.
  q->posted.push_front(MSG{msg->hwnd, WM_CHAR, ch, msg->lParam, msg->time, msg->pt});
  queue_changed(*q);
  return TRUE;
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    // Only a procedure of a live timer of this thread is called.
    auto q = my_queue();
    TIMERPROC proc = nullptr;
    {
      std::lock_guard lk(wm_mutex());
      for (auto& t : q->timers)
        if (t.h == msg->hwnd && t.id == msg->wParam && reinterpret_cast<LPARAM>(t.proc) == msg->lParam) proc = t.proc;
    }
    // A timer killed after its message was fetched has no match left, and its procedure is not
    // called.
    if (!proc) return 0;
    proc(msg->hwnd, WM_TIMER, msg->wParam, DWORD(clock_ms()));
    return 0;
  }
  // Messages without a window have no procedure to go to; the program's loop must handle them
  // itself.
  if (!msg->hwnd) return 0;
  std::shared_ptr<Wnd> w;
  {
    std::lock_guard lk(wm_mutex());
    w = lookup_locked(msg->hwnd);
  }
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // A window's procedure runs only on the thread that owns it.
  if (w->tid != current_tid()) {
    SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
    return 0;
  }
  return call_proc(w, msg->message, msg->wParam, msg->lParam);
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD ms, DWORD mask, DWORD flags) {
  // One slot is kept free for the queue's own handle, so the count must stay below the limit.
  if (count >= MAXIMUM_WAIT_OBJECTS || (count > 0 && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  auto q = my_queue();
  bool wait_all = (flags & MWMO_WAITALL) != 0;
  std::vector<HANDLE> hs(handles, handles + count);
  bool with_queue = mask != 0 && !wait_all;
  if (with_queue) {
    std::lock_guard lk(wm_mutex());
    // The signal tells only of arrivals since the last look. This flag also counts messages
    // already seen but still queued.
    if ((flags & MWMO_INPUTAVAILABLE) && (!q->posted.empty() || !q->input.empty() || !q->incoming.empty() ||
                                          q->quit || q->paints > 0))
      return WAIT_OBJECT_0 + count;
    // Added last, so its index equals count and the wait's own answer already means that the queue
    // woke it.
    hs.push_back(q->signal_handle);
  }
  if (hs.empty()) {
    clock_sleep(ms == INFINITE ? UINT64_MAX / 4 : ms);
    return WAIT_TIMEOUT;
  }
  uint64_t start = clock_ms();
  for (;;) {
    // A due timer ends the wait too, so the slice stops at the next one.
    uint64_t slice = ms == INFINITE ? UINT64_MAX : start + ms > clock_ms() ? start + ms - clock_ms() : 0;
    uint64_t due = UINT64_MAX;
    if (with_queue && (mask & QS_TIMER)) {
      std::lock_guard lk(wm_mutex());
      due = next_due_locked(*q);
    }
    uint64_t now = clock_ms();
    if (due <= now) return WAIT_OBJECT_0 + count;
    // With ms = 100 and a timer due in 30, the wait lasts 30 and times out. The next round finds
    // the timer due and reports the queue.
    if (due != UINT64_MAX) slice = std::min(slice, due - now);
    // A slice too large for a DWORD becomes an endless wait instead of being cut to a short one.
    DWORD part = slice >= INFINITE ? INFINITE : DWORD(slice);
    DWORD r = WaitForMultipleObjects(DWORD(hs.size()), hs.data(), wait_all, part);
    // A timeout may be only the end of a slice; the caller's full time is checked next, and the
    // loop goes on if some is left.
    if (r != WAIT_TIMEOUT) return r;
    if (ms != INFINITE && clock_ms() >= start + ms) {
      if (due != UINT64_MAX && clock_ms() >= due) return WAIT_OBJECT_0 + count;
      return WAIT_TIMEOUT;
    }
  }
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms, DWORD mask) {
  return MsgWaitForMultipleObjectsEx(count, handles, ms, mask, wait_all ? MWMO_WAITALL : 0);
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  auto q = my_queue();
  if (hwnd) {
    auto w = lookup(hwnd);
    if (!w) return 0;
    if (w->tid != current_tid()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
  }
  // A period of 0 becomes USER_TIMER_MINIMUM, so a timer cannot be due again at the moment it
  // fires.
  elapse = std::clamp<UINT>(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  std::lock_guard lk(wm_mutex());
  // The first check ran under an earlier lock, so the window is looked up again before a timer is
  // tied to it.
  if (hwnd && !lookup_locked(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  uint64_t due = clock_ms() + elapse;
  for (auto& t : q->timers)
    if (t.h == hwnd && t.id == id && (hwnd || id != 0)) {
      // Setting an existing timer again restarts its period and replaces its procedure instead of
      // adding a second one.
      t.elapse = elapse;
      t.proc = proc;
      t.due = due;
      queue_changed(*q);
      return hwnd ? (id ? id : 1) : id;
    }
  if (!hwnd) {
    // A thread timer gets a fresh number.
    do {
      // The id passed in is ignored here unless it named a live timer above. The search skips 0
      // and numbers in use, so the returned id is unique among the thread's timers.
      id = q->next_timer_id++;
      if (q->next_timer_id == 0) q->next_timer_id = 1;
    } while (std::any_of(q->timers.begin(), q->timers.end(),
                         [&](const Timer& t) { return t.h == nullptr && t.id == id; }));
  }
  q->timers.push_back(Timer{hwnd, id, elapse, proc, due});
  queue_changed(*q);
  // Zero would read as failure, so a window timer with id 0 answers 1.
  return hwnd ? (id ? id : 1) : id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  auto q = my_queue();
  std::lock_guard lk(wm_mutex());
  auto it = std::find_if(q->timers.begin(), q->timers.end(),
                         [&](const Timer& t) { return t.h == hwnd && t.id == id; });
  if (it == q->timers.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  q->timers.erase(it);
  return TRUE;
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  std::lock_guard lk(wm_mutex());
  if (!hwnd) {
    for (HWND t : top_windows_locked()) {
      auto w = lookup_locked(t);
      // A hidden window records no update region.
      if (w && visible(*w)) set_update(*w, nullptr, erase != FALSE);
    }
    return TRUE;
  }
  auto w = checked_locked(hwnd);
  if (!w) return FALSE;
  // Marks the region and wakes the owning thread; nothing is sent.
  if (visible(*w)) set_update(*w, rect, erase != FALSE);
  return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT* rect) {
  std::lock_guard lk(wm_mutex());
  auto w = checked_locked(hwnd);
  if (!w) return FALSE;
  if (!w->has_update) return TRUE;
  if (!rect) {
    clear_update(*w);
    return TRUE;
  }
  // The update region is kept as a box: a rectangle that covers it clears it,
  // one spanning its width or height trims it.
  RECT u = w->update, r = *rect;
  if (r.left <= u.left && r.right >= u.right && r.top <= u.top && r.bottom >= u.bottom) {
    clear_update(*w);
  } else if (r.left <= u.left && r.right >= u.right) {
    // Trims one edge. With an update from 0 to 100 high, validating 0 to 40 across the full width
    // moves the top to 40. A strip in the middle leaves the box whole, since one rectangle cannot
    // hold the two remains.
    if (r.top <= u.top && r.bottom > u.top) u.top = r.bottom;
    else if (r.bottom >= u.bottom && r.top < u.bottom) u.bottom = r.top;
    w->update = u;
  } else if (r.top <= u.top && r.bottom >= u.bottom) {
    if (r.left <= u.left && r.right > u.left) u.left = r.right;
    else if (r.right >= u.right && r.left < u.right) u.right = r.left;
    w->update = u;
  }
  if (w->has_update && IsRectEmpty(&w->update)) clear_update(*w);
  return TRUE;
}

BOOL GetUpdateRect(HWND hwnd, LPRECT rect, BOOL) {
  std::lock_guard lk(wm_mutex());
  auto w = checked_locked(hwnd);
  if (!w) return FALSE;
  // Only reports the region; BeginPaint and ValidateRect are what clear it.
  if (rect) *rect = w->has_update ? w->update : RECT{};
  return w->has_update;
}

BOOL UpdateWindow(HWND hwnd) {
  std::shared_ptr<Wnd> w;
  bool due;
  {
    std::lock_guard lk(wm_mutex());
    w = lookup_locked(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    // Decided under the lock and acted on after it. With nothing to paint, or a hidden window, no
    // WM_PAINT is made.
    due = w->has_update && visible(*w);
  }
  if (due) {
    // The paint skips the queue and is finished when this returns; for a window of another thread
    // that means waiting for that thread.
    if (w->tid == current_tid())
      call_proc(w, WM_PAINT, 0, 0);
    else
      SendMessageW(hwnd, WM_PAINT, 0, 0);
  }
  return TRUE;
}

BOOL RedrawWindow(HWND hwnd, const RECT* rect, HRGN, UINT flags) {
  if (!hwnd) hwnd = desktop();
  if (!IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Windows are collected before any is touched, so painting cannot disturb the enumeration.
  std::vector<HWND> targets{hwnd};
  if (flags & RDW_ALLCHILDREN) {
    EnumChildWindows(
        hwnd, [](HWND h, LPARAM p) -> BOOL {
          reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&targets));
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    // The rectangle is in the first window's coordinates, so it applies to that window alone;
    // children are marked whole.
    const RECT* r = i == 0 ? rect : nullptr;
    if (flags & RDW_INVALIDATE) InvalidateRect(targets[i], r, (flags & RDW_ERASE) != 0);
    if (flags & RDW_VALIDATE) ValidateRect(targets[i], r);
  }
  // Painting starts only after every target has been marked.
  if (flags & RDW_UPDATENOW)
    for (HWND h : targets) UpdateWindow(h);
  return TRUE;
}

HDC BeginPaint(HWND hwnd, LPPAINTSTRUCT ps) {
  if (!ps) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  *ps = PAINTSTRUCT{};
  std::shared_ptr<Wnd> w;
  bool erase;
  {
    std::lock_guard lk(wm_mutex());
    w = lookup_locked(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    // The region is taken and cleared in one locked step, before drawing. An invalidation made
    // while painting therefore starts a new region and is not lost.
    ps->rcPaint = w->has_update ? w->update : RECT{};
    erase = w->erase;
    clear_update(*w);
  }
  ps->hdc = winp::gdi::window_dc(hwnd, &ps->rcPaint);
  // The window's procedure erases, with the lock released. fErase is TRUE only when it answers 0,
  // which leaves the erasing to the caller; a procedure that answers 1 gives FALSE.
  ps->fErase = erase ? (call_proc(w, WM_ERASEBKGND, reinterpret_cast<WPARAM>(ps->hdc), 0) == 0) : FALSE;
  return ps->hdc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
  if (ps && ps->hdc) ReleaseDC(hwnd, ps->hdc);
  return IsWindow(hwnd) && ps;
}

HHOOK SetWindowsHookExW(int id, HOOKPROC proc, HINSTANCE, DWORD tid) {
  if (id != WH_CBT) {
    SetLastError(ERROR_INVALID_HOOK_FILTER);
    return nullptr;
  }
  if (!proc) {
    SetLastError(ERROR_INVALID_FILTER_PROC);
    return nullptr;
  }
  // Lets a thread set a hook for itself before it has used any message function.
  if (tid == current_tid()) my_queue();
  std::lock_guard lk(wm_mutex());
  auto q = tid ? queue_of(tid) : nullptr;
  if (!q) {
    // Hooks of the whole desktop are not kept; a thread of this process must be named.
    SetLastError(tid ? ERROR_INVALID_THREAD_ID : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HHOOK h = reinterpret_cast<HHOOK>(g_next_hook.fetch_add(4));
  // Newest first, which is the order in which call_cbt() copies the chain.
  q->hooks.insert(q->hooks.begin(), Hook{h, id, proc});
  return h;
}

LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wp, LPARAM lp) {
  if (HookCall* call = t_hook_call) {
    // Inside a hook: the next one in the chain, the handle aside.
    if (call->at + 1 >= call->chain.size()) return 0;
    // Moved forward only for the nested call, so a hook that calls this twice reaches the same
    // next hook both times.
    ++call->at;
    const LRESULT r = call->chain[call->at](code, wp, lp);
    --call->at;
    return r;
  }
  HOOKPROC next = nullptr;
  {
    std::lock_guard lk(wm_mutex());
    // Outside a running hook the handle is all there is to go by, so each queue is searched for
    // it, and the next hook of the same kind after it is taken.
    for (auto& [tid, q] : queues()) {
      auto it = std::find_if(q->hooks.begin(), q->hooks.end(), [&](const Hook& h) { return h.h == hook; });
      if (it == q->hooks.end()) continue;
      int id = it->id;
      for (++it; it != q->hooks.end(); ++it)
        if (it->id == id) {
          next = it->proc;
          break;
        }
      break;
    }
  }
  // Called after the lock is released, like every hook.
  return next ? next(code, wp, lp) : 0;
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
  std::lock_guard lk(wm_mutex());
  for (auto& [tid, q] : queues()) {
    auto it = std::find_if(q->hooks.begin(), q->hooks.end(), [&](const Hook& h) { return h.h == hook; });
    if (it != q->hooks.end()) {
      // A chain already running is not affected, because it works from its own copy.
      q->hooks.erase(it);
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_HOOK_HANDLE);
  return FALSE;
}

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (!proc) return 0;
  // Calls the procedure as given, with no window lookup, thread check or depth count.
  return proc(hwnd, msg, wp, lp);
}

}  // extern "C"
