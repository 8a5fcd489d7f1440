// Classes, the window table, window geometry, hierarchy, focus, activation,
// enabling, showing, properties and the desktop.
#include "user/wm.h"
#include "gdi/gdi.h"

#include <win/kernel.h>
#include <winp/base.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

namespace winp::user {
namespace {

// Keeps every window of the process in a table of slots guarded by one mutex, and builds the Win32
// window, class, focus, property and rectangle calls on it. A handle packs a slot number and a
// generation, so lookups reject handles of freed windows. Functions ending in _locked expect
// wm_mutex to be held already. Public calls change state under the lock, release it, and only then
// send messages, because window procedures call back in here. After such a message the code checks
// again that the window still lives. Windows of other processes are answered from directory
// entries instead.
struct Slot {
  std::shared_ptr<Wnd> w;
  // Must equal the upper 16 bits of a handle for that handle to resolve. free_locked moves it on,
  // so handles given out earlier for this slot stop matching.
  uint16_t gen = 1;
};

// The process-wide window state, read and written under wm_mutex. Child windows are not in top:
// they sit in their parent's children list, in the same front-first order.
struct State {
  std::vector<Slot> slots;
  std::deque<size_t> free_slots;  // first in, first out: a slot rests before it is used again
  std::vector<HWND> top;          // top-level windows, z-order, topmost first
  std::vector<std::shared_ptr<Class>> classes;
  // Class atoms are handed out upward from here, clear of the desktop class, which takes 32769
  // (0x8001) for itself.
  ATOM next_atom = 0xC000;
  HWND foreground = nullptr;
  HCURSOR cursor = nullptr;
  POINT cursor_pos{};
  // Counts windows made by CreateWindowExW and not yet freed. The desktop takes a slot but is not
  // counted.
  int live = 0;
};

State& st() {
  static State* s = new State;  // never destroyed: windows may go during exit
  return *s;
}

// A handle stores the slot index plus one in 16 bits. With at most 0xFFFE slots the largest stored
// value is 0xFFFE, so it cannot spill into the generation, and a low word of 0 stays free to mean
// no window.
constexpr size_t kMaxWindows = 0xFFFE;
// With coordinates held within plus or minus 2^27, the difference of two of them is at most 2^28,
// so widths and heights can be computed in plain int without overflow.
constexpr int64_t kCoordLimit = int64_t(1) << 27;

int clampc(int64_t v) { return int(std::clamp<int64_t>(v, -kCoordLimit, kCoordLimit)); }

// Slot 0 with generation 1 gives 0x00010001, which is the desktop's handle. Slot 4 with generation
// 3 gives 0x00030005. lookup_locked takes the value apart the same way, so the two must change
// together.
HWND make_handle(size_t idx, uint16_t gen) {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>((uint32_t(gen) << 16) | uint32_t(idx + 1)));
}

// A class name may be an atom in disguise: a value that passes IS_INTRESOURCE is compared as a
// number and must not be read as a string pointer.
bool class_matches(const Class& c, LPCWSTR name) {
  if (IS_INTRESOURCE(name)) return c.atom == static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
  return iequal16(c.name, u16(name));
}

std::shared_ptr<Class> find_class_locked(LPCWSTR name) {
  // Null has to be turned away first, because it also passes IS_INTRESOURCE and would be compared
  // as atom 0.
  if (name == nullptr) return nullptr;
  for (auto& c : st().classes)
    if (class_matches(*c, name)) return c;
  return nullptr;
}

// Turns a property name into the key kept in Wnd::props. An atom becomes its decimal number after
// a hash, so atom 5 is stored as "#5" and shares its entry with the string "#5". A string is
// folded character by character, so lookups can compare keys with plain equality.
std::u16string prop_key(LPCWSTR name) {
  if (IS_INTRESOURCE(name)) {
    std::string n = "#" + std::to_string(reinterpret_cast<uintptr_t>(name));
    return std::u16string(n.begin(), n.end());
  }
  std::u16string k = u16(name);
  for (auto& ch : k) ch = fold16(ch);
  return k;
}

// The desktop's dots per inch (machine.conf `dpi`, 96 by default); the
// system's parts are drawn to that scale.
int desktop_dpi() {
  // atoi gives 0 for text that is no number, so an unreadable setting falls back to 96 just like
  // one outside 1 to 2400.
  int dpi = std::atoi(machine_setting("dpi", "96").c_str());
  return dpi > 0 && dpi <= 2400 ? dpi : 96;
}
// Adding 48, half of 96, rounds to the nearest pixel. At 144 dpi a size of 23 gives (3312 + 48) /
// 96 = 35, where the exact value is 34.5.
int scaled(int at96) { return (at96 * desktop_dpi() + 48) / 96; }

// The non-client band of a window: caption and frame, as GetSystemMetrics gives them.
RECT insets(const Wnd& w) {
  // One frame kind is chosen, the widest first, and the edge styles then add to it. The order
  // matters because WS_CAPTION contains both WS_BORDER and WS_DLGFRAME: a plain captioned window
  // takes the dialog frame. At 96 dpi it gets 3 pixels on each side and 3 + 23 = 26 on top.
  int frame = 0;
  if (w.style & WS_THICKFRAME)
    frame = scaled(4);
  else if ((w.style & WS_DLGFRAME) || (w.exstyle & WS_EX_DLGMODALFRAME))
    frame = scaled(3);
  else if (w.style & WS_BORDER)
    frame = 1;
  if (w.exstyle & WS_EX_CLIENTEDGE) frame += 2;
  if (w.exstyle & WS_EX_STATICEDGE) frame += 1;
  // Both bits of WS_CAPTION must be present. Testing for either one would give a caption to a
  // window that has only WS_BORDER.
  int caption = ((w.style & WS_CAPTION) == WS_CAPTION) ? scaled(23) : 0;
  return RECT{frame, frame + caption, frame, frame};
}

// Picks the list that holds the window in z-order: the parent's children, or the top-level list
// when it has no parent or the parent no longer resolves. The result refers into live state, so it
// must not be kept once the lock is released or the parent is freed.
std::vector<HWND>& siblings_locked(Wnd& w) {
  if (w.parent) {
    auto p = lookup_locked(w.parent);
    if (p) return p->children;
  }
  return st().top;
}

void unlink_locked(Wnd& w) {
  auto& s = siblings_locked(w);
  s.erase(std::remove(s.begin(), s.end(), w.h), s.end());
}

// Whether `w` is owned by `owner`, directly or through its owner's owners.
bool owned_by_locked(const Wnd& w, HWND owner) {
  // The walk ends when an owner no longer resolves. It relies on owners never forming a ring,
  // which SetWindowLongPtrW enforces when it changes an owner.
  for (auto o = lookup_locked(w.owner); o; o = lookup_locked(o->owner))
    if (o->h == owner) return true;
  return false;
}

// An owned top-level window is always above its owner: one found below it
// rises to just above it. Whatever moved, its owned windows come up with it
// (they rise past it), and an owned window put below its owner stops just
// above it; windows owned by one that rose are looked at again after it.
void keep_owned_above_locked() {
  auto& s = st().top;
  for (size_t i = 0; i < s.size(); ++i) {
    auto w = lookup_locked(s[i]);
    if (!w || !w->owner) continue;
    // Only the part of the list above position i is searched, so finding the owner there means the
    // owned window lies below it.
    auto o = std::find(s.begin(), s.begin() + ptrdiff_t(i), w->owner);
    if (o == s.begin() + ptrdiff_t(i)) continue;  // above its owner already, or the owner is no top-level window
    size_t at = size_t(o - s.begin());
    HWND h = s[i];
    s.erase(s.begin() + ptrdiff_t(i));
    s.insert(s.begin() + ptrdiff_t(at), h);
    // Continuing from the new position re-examines everything after it. With the list O, X, W and
    // W owned by O, W is moved to give W, O, X and the scan resumes at O, so a window owned by W
    // further down is still found below W and raised in turn.
    i = at;
  }
}

// Puts a window in its sibling list: at the front (after topmost ones unless
// it is topmost itself) or at the back.
void link_locked(Wnd& w, bool front) {
  auto& s = siblings_locked(w);
  // Removing the handle first makes this usable for moving a window as well as for adding one, and
  // keeps it from being listed twice.
  s.erase(std::remove(s.begin(), s.end(), w.h), s.end());
  if (!front) {
    s.push_back(w.h);
  } else {
    auto it = s.begin();
    // Top-level windows without the topmost style go behind the leading run of topmost ones. With
    // T1 and T2 topmost, putting B at the front of T1, T2, A gives T1, T2, B, A. Children skip
    // this test and go straight to the front.
    if (!w.parent && !(w.exstyle & WS_EX_TOPMOST)) {
      while (it != s.end()) {
        auto o = lookup_locked(*it);
        if (!o || !(o->exstyle & WS_EX_TOPMOST)) break;
        ++it;
      }
    }
    s.insert(it, w.h);
  }
  if (!w.parent) keep_owned_above_locked();
}

// A topmost window's owned windows are topmost too (those of the windows
// they own as well).
void owned_topmost_locked(const Wnd& w) {
  // Sets only the style bit and moves nothing. The callers follow it with link_locked or
  // keep_owned_above_locked, which put the order right.
  for (HWND t : st().top) {
    auto o = lookup_locked(t);
    if (o && owned_by_locked(*o, w.h)) o->exstyle |= WS_EX_TOPMOST;
  }
}

// HWND_NOTOPMOST: the window, its owners and its owned windows stop being
// topmost; those that were go, in their order, above all non-topmost windows.
void drop_topmost_locked(Wnd& w) {
  auto& s = st().top;
  // Collected in z-order, so the windows keep their order among themselves when they are put back.
  // If D, W, X are topmost above A and D is owned by W, dropping W takes out D and W and yields X,
  // D, W, A.
  std::vector<HWND> group;
  for (HWND t : s) {
    auto o = lookup_locked(t);
    if (!o || !(o->exstyle & WS_EX_TOPMOST)) continue;
    if (o.get() == &w || owned_by_locked(*o, w.h) || owned_by_locked(w, t)) group.push_back(t);
  }
  if (group.empty()) return;
  // The bits are cleared before the insertion point is searched for, as that search stops at the
  // first window without the topmost style.
  for (HWND t : group) lookup_locked(t)->exstyle &= ~WS_EX_TOPMOST;
  s.erase(std::remove_if(s.begin(), s.end(),
                         [&](HWND t) { return std::find(group.begin(), group.end(), t) != group.end(); }),
          s.end());
  auto it = s.begin();
  while (it != s.end()) {
    auto o = lookup_locked(*it);
    if (!o || !(o->exstyle & WS_EX_TOPMOST)) break;
    ++it;
  }
  s.insert(it, group.begin(), group.end());
  keep_owned_above_locked();
}

// A window counts as visible only when it and every ancestor have WS_VISIBLE. An ancestor that no
// longer resolves makes it hidden. hold keeps the current ancestor alive while cur points into it.
bool visible_locked(const Wnd& w) {
  const Wnd* cur = &w;
  std::shared_ptr<Wnd> hold;
  for (;;) {
    if (!(cur->style & WS_VISIBLE)) return false;
    if (!cur->parent) return true;
    hold = lookup_locked(cur->parent);
    if (!hold) return false;
    cur = hold.get();
  }
}

// Follows parents only, never owners, and a window is not its own child. A null or dead h gives
// false.
bool is_child_locked(HWND parent, HWND h) {
  auto w = lookup_locked(h);
  while (w && w->parent) {
    if (w->parent == parent) return true;
    w = lookup_locked(w->parent);
  }
  return false;
}

// Climbs parents to the top-level window and stops there without going on to owners. A top-level
// window is its own root, and a handle that does not resolve gives null.
HWND root_locked(HWND h) {
  auto w = lookup_locked(h);
  while (w && w->parent) {
    auto p = lookup_locked(w->parent);
    if (!p) break;
    w = p;
  }
  return w ? w->h : nullptr;
}

// Where a client area starts on the screen. The width is carried along because a right-to-left
// window measures x from its right edge, which is x + width.
struct Origin {
  int64_t x, y, width;
  bool rtl;
};

// Screen position of a window's client area and whether its client
// coordinates run right to left.
Origin client_origin_locked(const Wnd& w);

// A child's rect is stored relative to its parent's client area, so this asks client_origin_locked
// for the parent, which calls back here for the parent's own rect until a top-level window ends
// the recursion.
RECT screen_rect_locked(const Wnd& w) {
  int64_t wd = int64_t(w.rect.right) - w.rect.left, ht = int64_t(w.rect.bottom) - w.rect.top;
  if (!w.parent) return w.rect;
  auto p = lookup_locked(w.parent);
  if (!p) return w.rect;
  Origin o = client_origin_locked(*p);
  // In a mirrored parent the stored right edge becomes the left edge on screen. With a client
  // origin of 103 and width 194, a child stored from 10 to 60 starts at 103 + 194 - 60 = 237 and
  // ends at 287. Without mirroring it would run from 113 to 163.
  int64_t left = o.rtl ? o.x + o.width - w.rect.right : o.x + w.rect.left;
  int64_t top = o.y + w.rect.top;
  return RECT{clampc(left), clampc(top), clampc(left + wd), clampc(top + ht)};
}

Origin client_origin_locked(const Wnd& w) {
  RECT r = screen_rect_locked(w), in = insets(w);
  int64_t width = std::max<int64_t>(0, int64_t(r.right) - r.left - in.left - in.right);
  return Origin{int64_t(r.left) + in.left, int64_t(r.top) + in.top, width, (w.exstyle & WS_EX_LAYOUTRTL) != 0};
}

// The window's size less its insets, placed at 0,0. A window smaller than its own frame gets an
// empty client area, never a negative one. At 96 dpi a plain captioned window of 200 by 100 leaves
// 194 by 71.
RECT client_rect_locked(const Wnd& w) {
  RECT in = insets(w);
  int64_t wd = int64_t(w.rect.right) - w.rect.left - in.left - in.right;
  int64_t ht = int64_t(w.rect.bottom) - w.rect.top - in.top - in.bottom;
  return RECT{0, 0, clampc(std::max<int64_t>(0, wd)), clampc(std::max<int64_t>(0, ht))};
}

// Each dimension falls back to its default on its own when the setting is not a number from 1 to
// 32768.
RECT screen_rect() {
  int cx = std::atoi(machine_setting("screen_width", "1920").c_str());
  int cy = std::atoi(machine_setting("screen_height", "1080").c_str());
  if (cx <= 0 || cx > 32768) cx = 1920;
  if (cy <= 0 || cy > 32768) cy = 1080;
  return RECT{0, 0, cx, cy};
}

bool same_thread(const Wnd& w) { return w.tid == current_tid(); }

// For operations allowed only to the thread that made the window. Null can mean a dead handle or
// another thread's window; the last error tells them apart.
std::shared_ptr<Wnd> mine(HWND h) {
  auto w = lookup(h);
  if (w && !same_thread(*w)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return w;
}

// Calls the procedure directly on the window's own thread and goes through SendMessageW otherwise.
// The caller must not hold wm_mutex: it is not recursive, and the window procedure is free to call
// functions that lock it.
LRESULT send(const std::shared_ptr<Wnd>& w, UINT msg, WPARAM wp = 0, LPARAM lp = 0) {
  if (!w) return 0;
  if (same_thread(*w)) return call_proc(w, msg, wp, lp);
  return SendMessageW(w->h, msg, wp, lp);
}

// Marks the whole client area of the window and of its visible descendants for repainting. A
// hidden child ends the descent, so its own children are left out as well.
void invalidate_tree_locked(Wnd& w) {
  if (!w.alive) return;
  set_update(w, nullptr, true);
  for (HWND c : w.children) {
    auto cw = lookup_locked(c);
    if (cw && (cw->style & WS_VISIBLE)) invalidate_tree_locked(*cw);
  }
}

// The desktop must take slot 0, since its handle is spelled out elsewhere as make_handle(0, 1). An
// empty table is the sign that this has not run yet. Its class is not entered in the class list,
// so no window can be created from it, and the desktop itself is not in top, so enumeration does
// not return it.
void register_desktop_locked() {
  State& s = st();
  if (!s.slots.empty()) return;
  auto c = std::make_shared<Class>();
  c->name = u"#32769";
  c->atom = 32769;
  c->system = true;
  auto w = std::make_shared<Wnd>();
  w->cls = c;
  w->style = WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN;
  w->rect = screen_rect();
  s.slots.push_back(Slot{w, 1});
  w->h = make_handle(0, 1);
}

}  // namespace

// The one lock over all window state. It is allocated and never destroyed so that it still works
// while the process exits, and locking it twice on one thread is not allowed.
std::mutex& wm_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// The handle check the rest is built on. 0x00030005 means slot 4, generation 3: once that window
// is freed the slot's generation has moved to 4 and the same handle gives null, even if a new
// window lives in the slot. It leaves the last error alone; checked_locked adds that.
std::shared_ptr<Wnd> lookup_locked(HWND h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  // This process's window as other processes name it (handed back in a message) is the window itself.
  if (v > 0xFFFFFFFFu) {
    if ((v >> 32) != GetCurrentProcessId()) return nullptr;
    v &= 0xFFFFFFFFu;
  }
  if (v == 0) return nullptr;
  size_t idx = (v & 0xFFFF);
  uint16_t gen = static_cast<uint16_t>(v >> 16);
  if (idx == 0) return nullptr;
  State& s = st();
  // Done before the bounds check, so the desktop's handle resolves even when nothing has been
  // created yet.
  register_desktop_locked();
  if (idx - 1 >= s.slots.size()) return nullptr;
  Slot& slot = s.slots[idx - 1];
  if (!slot.w || slot.gen != gen || !slot.w->alive) return nullptr;
  return slot.w;
}

std::shared_ptr<Wnd> lookup(HWND h) {
  std::lock_guard lk(wm_mutex());
  return checked_locked(h);
}

std::shared_ptr<Wnd> checked_locked(HWND h) {
  auto w = lookup_locked(h);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

int live_windows() {
  std::lock_guard lk(wm_mutex());
  return st().live;
}

namespace {

// Frees a window's slot; its handle is dead from here on.
void free_locked(Wnd& w) {
  // The reference passed in may point into an object that only its slot still holds, so nothing
  // may read the window after the slot is reset below. Before that, every place that names the
  // handle is cleared: sibling list, update count, timers, the queue's focus, active and capture
  // windows, posted messages, foreground and remembered pop-ups.
  State& s = st();
  w.alive = false;
  unlink_locked(w);
  if (w.queue) {
    clear_update(w);
    kill_window_timers(*w.queue, w.h);
    if (w.queue->focus == w.h) w.queue->focus = nullptr;
    if (w.queue->active == w.h) w.queue->active = nullptr;
    if (w.queue->capture == w.h) w.queue->capture = nullptr;
    auto& p = w.queue->posted;
    p.erase(std::remove_if(p.begin(), p.end(), [&](const MSG& m) { return m.hwnd == w.h; }), p.end());
  }
  if (s.foreground == w.h) s.foreground = nullptr;
  for (auto& slot : s.slots)
    if (slot.w && slot.w->last_popup == w.h) slot.w->last_popup = nullptr;
  if (w.cls) --w.cls->windows;
  uintptr_t v = reinterpret_cast<uintptr_t>(w.h);
  size_t idx = (v & 0xFFFF) - 1;
  Slot& slot = s.slots[idx];
  slot.w.reset();
  // Generations run from 1 to 0x7FFF and then return to 1. They are never 0, and the top bit of a
  // 32-bit handle stays clear.
  slot.gen = static_cast<uint16_t>(slot.gen >= 0x7FFF ? 1 : slot.gen + 1);
  // Going to the back of the queue lets all earlier freed slots be reused first, which puts off
  // the moment when this slot's generations come round again.
  s.free_slots.push_back(idx);
  --s.live;
}

// WM_DESTROY goes to the parent before its children. The child list is copied and each child
// looked up again, because a procedure may destroy windows while the walk is under way.
void send_destroy(const std::shared_ptr<Wnd>& w) {
  call_proc(w, WM_DESTROY, 0, 0);
  std::vector<HWND> kids;
  {
    std::lock_guard lk(wm_mutex());
    kids = w->children;
  }
  for (HWND c : kids) {
    std::shared_ptr<Wnd> cw;
    {
      std::lock_guard lk(wm_mutex());
      cw = lookup_locked(c);
    }
    if (cw) send_destroy(cw);
  }
}

// WM_NCDESTROY goes the other way, children before their parent, and each window is freed right
// after its own message. So its handle still works inside that message and is dead afterwards.
void send_ncdestroy(const std::shared_ptr<Wnd>& w) {
  std::vector<HWND> kids;
  {
    std::lock_guard lk(wm_mutex());
    kids = w->children;
  }
  for (HWND c : kids) {
    auto cw = lookup(c);
    if (cw) send_ncdestroy(cw);
  }
  call_proc(w, WM_NCDESTROY, 0, 0);
  std::lock_guard lk(wm_mutex());
  // The procedure may have caused the window to be freed already, and freeing it twice would put
  // its slot in the free list twice.
  if (w->alive) free_locked(*w);
}

// Handles with a DestroyWindow call in progress, used as a set and guarded by wm_mutex. It stops a
// WM_DESTROY handler that destroys its own window from starting over.
std::map<HWND, bool>& destroying() {
  static auto* m = new std::map<HWND, bool>;
  return *m;
}

// Activation of a top-level window of the calling thread (null deactivates).
HWND activate(HWND h, bool to_top) {
  auto q = my_queue();
  // A child is replaced by its root, since only top-level windows become active. The old window
  // hears of the change first, then the queue is updated, then the new window is told. Focus is
  // not moved here.
  std::shared_ptr<Wnd> nw, ow;
  HWND old;
  {
    std::lock_guard lk(wm_mutex());
    old = q->active;
    if (h) {
      h = root_locked(h);
      nw = lookup_locked(h);
      if (!nw) return old;
    }
    ow = lookup_locked(old);
  }
  // The window is active already, so no messages go out; it is at most raised and made the
  // foreground window again.
  if (h && h == old) {
    if (to_top) {
      {
        std::lock_guard lk(wm_mutex());
        link_locked(*nw, true);
        st().foreground = h;
      }
      dir_note_foreground(h);
    }
    return old;
  }
  if (h) {
    CBTACTIVATESTRUCT cbt{FALSE, old};
    // A hook that answers nonzero vetoes the change before anything has happened.
    if (call_cbt(HCBT_ACTIVATE, reinterpret_cast<WPARAM>(h), reinterpret_cast<LPARAM>(&cbt)) != 0) return old;
  }
  if (ow) {
    send(ow, WM_NCACTIVATE, FALSE, 0);
    send(ow, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(h));
  }
  {
    std::lock_guard lk(wm_mutex());
    // The messages to the old window may have destroyed the new one. Then the thread is left with
    // no active window, not with a dead handle.
    q->active = nw && nw->alive ? h : nullptr;
    if (!nw || !nw->alive) return old;
    if (to_top) link_locked(*nw, true);
    st().foreground = h;
    // The root owner remembers its last active pop-up.
    auto o = nw;
    while (o && o->owner) {
      auto next = lookup_locked(o->owner);
      if (!next) break;
      o = next;
    }
    // Only the window at the top of the owner chain remembers the pop-up. If D is owned by C and C
    // by R, activating D records it in R and leaves C untouched. GetLastActivePopup reads it back.
    if (o && o != nw) o->last_popup = h;
  }
  dir_note_foreground(h);
  send(nw, WM_NCACTIVATE, TRUE, 0);
  send(nw, WM_ACTIVATE, WA_ACTIVE, reinterpret_cast<LPARAM>(old));
  return old;
}

// After a window went away or hid: hands activation to its owner, else to
// the next visible enabled window of the thread, else nothing.
void activate_other(const std::shared_ptr<Wnd>& gone) {
  HWND next = nullptr;
  {
    // The next window is chosen under the lock but activated after it is released, because
    // activate locks again and sends messages. A null result deactivates the thread.
    std::lock_guard lk(wm_mutex());
    auto o = lookup_locked(gone->owner);
    if (o && (o->style & WS_VISIBLE) && !(o->style & WS_DISABLED)) {
      next = o->h;
    } else {
      for (HWND t : st().top) {
        auto tw = lookup_locked(t);
        if (tw && tw != gone && same_thread(*tw) && (tw->style & WS_VISIBLE) && !(tw->style & WS_DISABLED)) {
          next = t;
          break;
        }
      }
    }
  }
  activate(next, false);
}

// WM_SIZE carries the client size, not the window size, and packs width and height into 16 bits
// each.
void notify_size(const std::shared_ptr<Wnd>& w, WPARAM kind) {
  RECT c;
  {
    std::lock_guard lk(wm_mutex());
    c = client_rect_locked(*w);
  }
  send(w, WM_SIZE, kind, MAKELPARAM(c.right, c.bottom));
}

}  // namespace

void drop_thread_windows(DWORD tid) {
  // Frees the windows directly, with no WM_DESTROY or WM_NCDESTROY. A window with a living child
  // waits for a later pass: a parent, child and grandchild in consecutive slots go in the order
  // grandchild, child, parent over three passes, and a fourth finds nothing and ends the loop.
  std::lock_guard lk(wm_mutex());
  State& s = st();
  // Children first, so each window leaves a parent that still exists.
  bool more = true;
  while (more) {
    more = false;
    for (auto& slot : s.slots) {
      if (!slot.w || slot.w->tid != tid || !slot.w->alive) continue;
      bool has_live_child = false;
      for (HWND c : slot.w->children)
        if (lookup_locked(c)) has_live_child = true;
      if (has_live_child) {
        more = true;
        continue;
      }
      free_locked(*slot.w);
      more = true;
    }
  }
}

// The system classes register here; their sources call it before first use.
void ensure_system_classes();

void add_system_class(const WNDCLASSEXW& wc) {
  std::lock_guard lk(wm_mutex());
  // Registering the same name again changes nothing, so the first registration stands. The system
  // flag set below keeps UnregisterClassW from removing the class.
  if (find_class_locked(wc.lpszClassName)) return;
  auto c = std::make_shared<Class>();
  c->name = u16(wc.lpszClassName);
  c->atom = st().next_atom++;
  c->style = wc.style;
  c->proc = wc.lpfnWndProc;
  c->wnd_extra = wc.cbWndExtra;
  c->cursor = wc.hCursor;
  c->background = wc.hbrBackground;
  c->system = true;
  st().classes.push_back(c);
}

}  // namespace winp::user

using namespace winp;
using namespace winp::user;

namespace {

ATOM register_class(const WNDCLASSEXW& wc) {
  // The extra sizes are capped at 40000 bytes and a string name must have 1 to 255 characters. A
  // class without a procedure is refused here, since windows copy the pointer and call it.
  if (wc.lpszClassName == nullptr || wc.lpfnWndProc == nullptr || wc.cbWndExtra < 0 || wc.cbClsExtra < 0 ||
      wc.cbWndExtra > 40000 || wc.cbClsExtra > 40000 ||
      (!IS_INTRESOURCE(wc.lpszClassName) && (u16len(wc.lpszClassName) == 0 || u16len(wc.lpszClassName) > 255))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The check for an existing name and the insertion share one lock, so two threads cannot both
  // register the same name.
  std::lock_guard lk(wm_mutex());
  if (IS_INTRESOURCE(wc.lpszClassName) || find_class_locked(wc.lpszClassName)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_shared<Class>();
  c->name = u16(wc.lpszClassName);
  c->atom = st().next_atom++;
  c->style = wc.style;
  c->proc = wc.lpfnWndProc;
  c->cls_extra = wc.cbClsExtra;
  c->wnd_extra = wc.cbWndExtra;
  c->instance = wc.hInstance;
  c->icon = wc.hIcon;
  c->icon_small = wc.hIconSm;
  c->cursor = wc.hCursor;
  c->background = wc.hbrBackground;
  // The name is copied, so the caller's string need not outlive the call. A menu given as a
  // resource number is not kept.
  if (wc.lpszMenuName && !IS_INTRESOURCE(wc.lpszMenuName)) c->menu = u16(wc.lpszMenuName);
  c->extra.assign(size_t(wc.cbClsExtra), 0);
  st().classes.push_back(c);
  return c->atom;
}

bool fill_class(LPCWSTR name, WNDCLASSEXW* out) {
  // Runs before the lock is taken: system classes are entered through add_system_class, which
  // takes the same mutex.
  ensure_system_classes();
  std::lock_guard lk(wm_mutex());
  auto c = find_class_locked(name);
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return false;
  }
  out->style = c->style;
  out->lpfnWndProc = c->proc;
  out->cbClsExtra = c->cls_extra;
  out->cbWndExtra = c->wnd_extra;
  out->hInstance = c->instance;
  out->hIcon = c->icon;
  out->hCursor = c->cursor;
  out->hbrBackground = c->background;
  out->lpszMenuName = nullptr;
  // The name stays valid: classes are never freed while the process runs with them.
  out->lpszClassName = IS_INTRESOURCE(name) ? c->name.c_str() : name;
  out->hIconSm = c->icon_small;
  return true;
}

bool show(const std::shared_ptr<Wnd>& w, int cmd);

}  // namespace

extern "C" {

ATOM RegisterClassW(const WNDCLASSW* wc) {
  if (!wc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The older structure has no small icon, so the field becomes null and both forms share
  // register_class.
  WNDCLASSEXW ex{sizeof(WNDCLASSEXW), wc->style, wc->lpfnWndProc, wc->cbClsExtra, wc->cbWndExtra, wc->hInstance,
                 wc->hIcon, wc->hCursor, wc->hbrBackground, wc->lpszMenuName, wc->lpszClassName, nullptr};
  return register_class(ex);
}

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return register_class(*wc);
}

BOOL UnregisterClassW(LPCWSTR name, HINSTANCE) {
  std::lock_guard lk(wm_mutex());
  auto c = find_class_locked(name);
  // System classes answer as if they did not exist, so a program cannot remove them.
  if (!c || c->system) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // The count goes up when a window is created and down in free_locked, so a class stays listed
  // until the last of its windows is fully gone.
  if (c->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  auto& v = st().classes;
  v.erase(std::remove(v.begin(), v.end(), c), v.end());
  return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE, LPCWSTR name, WNDCLASSEXW* wc) {
  if (!wc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  UINT size = wc->cbSize;
  if (!fill_class(name, wc)) return FALSE;
  wc->cbSize = size;
  return TRUE;
}

BOOL GetClassInfoW(HINSTANCE instance, LPCWSTR name, WNDCLASSW* wc) {
  if (!wc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WNDCLASSEXW ex{};
  ex.cbSize = sizeof ex;
  if (!GetClassInfoExW(instance, name, &ex)) return FALSE;
  *wc = WNDCLASSW{ex.style, ex.lpfnWndProc, ex.cbClsExtra, ex.cbWndExtra, ex.hInstance,
                  ex.hIcon, ex.hCursor, ex.hbrBackground, ex.lpszMenuName, ex.lpszClassName};
  return TRUE;
}

// Copies at most count - 1 characters and always ends the text with a zero. "Button" with a count
// of 4 gives "But" and returns 3. Another process's window is answered from its directory entry.
int GetClassNameW(HWND hwnd, LPWSTR name, int count) {
  std::u16string n;
  if (is_remote(hwnd)) {
    DirEntry e;
    if (!dir_find(hwnd, e)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    n = e.cls;
  } else {
    auto w = lookup(hwnd);
    if (!w) return 0;
    n = w->cls->name;
  }
  if (!name || count <= 0) return 0;
  int k = std::min<int>(int(n.size()), count - 1);
  std::copy_n(n.data(), k, name);
  name[k] = 0;
  return k;
}

ULONG_PTR GetClassLongPtrW(HWND hwnd, int index) {
  auto w = lookup(hwnd);
  if (!w) return 0;
  std::lock_guard lk(wm_mutex());
  Class& c = *w->cls;
  switch (index) {
    case GCLP_HCURSOR: return reinterpret_cast<ULONG_PTR>(c.cursor);
    case GCLP_HICON: return reinterpret_cast<ULONG_PTR>(c.icon);
    case GCLP_HICONSM: return reinterpret_cast<ULONG_PTR>(c.icon_small);
    case GCLP_HBRBACKGROUND: return reinterpret_cast<ULONG_PTR>(c.background);
    case GCLP_WNDPROC: return reinterpret_cast<ULONG_PTR>(c.proc);
    case GCLP_HMODULE: return reinterpret_cast<ULONG_PTR>(c.instance);
    case GCL_STYLE: return c.style;
    case GCL_CBWNDEXTRA: return ULONG_PTR(c.wnd_extra);
    case GCL_CBCLSEXTRA: return ULONG_PTR(c.cls_extra);
    case GCW_ATOM: return c.atom;
    default:
      // Indexes from 0 up address the class's extra bytes, and the whole LONG_PTR must fit: with
      // 16 extra bytes and 8-byte pointers, index 8 is the last one accepted. The sign test comes
      // first because a negative index would turn huge as a size_t. memcpy is used since the
      // offset need not be aligned.
      if (index >= 0 && size_t(index) + sizeof(LONG_PTR) <= c.extra.size()) {
        LONG_PTR v;
        memcpy(&v, c.extra.data() + index, sizeof v);
        return ULONG_PTR(v);
      }
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
}

// Changes apply to the class shared by all its windows. The procedure is an exception in effect:
// each window copied it when it was created, so a new one reaches only windows made later. The old
// value is returned.
ULONG_PTR SetClassLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  auto w = lookup(hwnd);
  if (!w) return 0;
  std::lock_guard lk(wm_mutex());
  Class& c = *w->cls;
  // One helper for handle and function pointer fields alike: it returns the old value as an
  // integer and casts the new one to the field's own type.
  auto swap = [&](auto& field) {
    ULONG_PTR old = (ULONG_PTR)field;
    field = (std::remove_reference_t<decltype(field)>)value;
    return old;
  };
  switch (index) {
    case GCLP_HCURSOR: return swap(c.cursor);
    case GCLP_HICON: return swap(c.icon);
    case GCLP_HICONSM: return swap(c.icon_small);
    case GCLP_HBRBACKGROUND: return swap(c.background);
    case GCLP_WNDPROC: return swap(c.proc);
    case GCL_STYLE: {
      ULONG_PTR old = c.style;
      c.style = UINT(value);
      return old;
    }
    default:
      if (index >= 0 && size_t(index) + sizeof(LONG_PTR) <= c.extra.size()) {
        LONG_PTR old;
        memcpy(&old, c.extra.data() + index, sizeof old);
        memcpy(c.extra.data() + index, &value, sizeof value);
        return ULONG_PTR(old);
      }
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
}

DWORD GetClassLongW(HWND hwnd, int index) { return DWORD(GetClassLongPtrW(hwnd, index)); }
DWORD SetClassLongW(HWND hwnd, int index, LONG value) { return DWORD(SetClassLongPtrW(hwnd, index, value)); }

HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR name, DWORD style, int x, int y, int cx, int cy,
                     HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  // Three stages: the window is entered in the table under the lock, then told with WM_NCCREATE
  // and WM_CREATE, then shown. It already has a working handle in the second stage, so its
  // procedure may use or destroy it, which is why IsWindow is asked between the steps.
  ensure_system_classes();
  auto q = my_queue();
  std::shared_ptr<Wnd> w = std::make_shared<Wnd>();
  {
    std::lock_guard lk(wm_mutex());
    register_desktop_locked();
    auto cls = find_class_locked(class_name);
    if (!cls) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    std::shared_ptr<Wnd> pw;
    if (parent == HWND_MESSAGE) parent = nullptr;
    if (parent) {
      pw = lookup_locked(parent);
      if (!pw) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
      // A window whose parent is the desktop is an ordinary top-level window here, so the parent
      // is dropped. The WS_CHILD test that follows therefore refuses it if it asked to be a child.
      if (pw->h == make_handle(0, 1)) pw = nullptr, parent = nullptr;  // the desktop
    }
    if ((style & WS_CHILD) && !pw) {
      SetLastError(ERROR_TLW_WITH_WSCHILD);
      return nullptr;
    }
    State& s = st();
    // The limit matters only when the table would have to grow; a freed slot can be used again
    // even at full size.
    if (s.free_slots.empty() && s.slots.size() >= kMaxWindows) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return nullptr;
    }
    if (!(style & (WS_CHILD | WS_POPUP))) style |= WS_CAPTION | WS_CLIPSIBLINGS;  // overlapped windows
    w->cls = cls;
    w->proc = cls->proc;
    // The window starts hidden whatever was asked. show sets the bit at the end, so that
    // WM_SHOWWINDOW and the first repaint happen after WM_CREATE. The local style keeps WS_VISIBLE
    // as the reminder.
    w->style = style & ~WS_VISIBLE;
    w->exstyle = ex_style;
    w->instance = instance;
    w->extra.assign(size_t(cls->wnd_extra), 0);
    w->tid = current_tid();
    w->queue = q;
    if (style & WS_CHILD) {
      w->parent = pw->h;
      // For a child window the menu argument carries the control's id, which GetDlgItem searches
      // for.
      w->id = reinterpret_cast<UINT_PTR>(menu);
      if ((pw->exstyle & WS_EX_LAYOUTRTL) && !(pw->exstyle & WS_EX_NOINHERITLAYOUT)) w->exstyle |= WS_EX_LAYOUTRTL;
    } else if (pw) {
      // An owner is always top-level: if a child is named, its root owns the new window.
      w->owner = root_locked(pw->h);
      auto o = lookup_locked(w->owner);
      if (o && (o->exstyle & WS_EX_TOPMOST)) w->exstyle |= WS_EX_TOPMOST;  // a topmost window's owned ones are too
    }
    bool child = (style & WS_CHILD) != 0;
    // CW_USEDEFAULT is a large negative int, so it has to be replaced before the sizes are
    // clamped. A default width also overrides the height: for a top-level window, a default cx
    // with cy 200 gives 640 by 480. A default x keeps a y that was given as a number, unless the
    // window is a child.
    if (x == CW_USEDEFAULT) x = 0, y = child ? 0 : y == CW_USEDEFAULT ? 0 : y;
    if (y == CW_USEDEFAULT) y = 0;
    if (cx == CW_USEDEFAULT) cx = child ? 0 : 640, cy = child ? 0 : 480;
    if (cy == CW_USEDEFAULT) cy = child ? 0 : 480;
    cx = std::max(cx, 0);
    cy = std::max(cy, 0);
    w->rect = RECT{clampc(x), clampc(y), clampc(int64_t(x) + cx), clampc(int64_t(y) + cy)};
    size_t idx;
    if (!s.free_slots.empty()) {
      idx = s.free_slots.front();
      s.free_slots.pop_front();
    } else {
      idx = s.slots.size();
      s.slots.push_back(Slot{});
    }
    s.slots[idx].w = w;
    // The slot's current generation goes into the handle. A brand new slot starts at 1, and a
    // reused one continues where free_locked left it.
    w->h = make_handle(idx, s.slots[idx].gen);
    ++cls->windows;
    ++s.live;
    // A new top-level window goes to the front. A new child goes behind its siblings, so children
    // are listed in the order they were made until something reorders them.
    link_locked(*w, !child);
  }
  std::u16string cls_name = IS_INTRESOURCE(class_name) ? w->cls->name : u16(class_name);
  CREATESTRUCTW cs{param, instance, menu, parent, cy, cx, y, x, LONG(style), name, class_name, ex_style};
  // Sent with the lock released. A refusal here means the window never received WM_CREATE, so it
  // gets only WM_NCDESTROY, while a -1 from WM_CREATE below goes through the full DestroyWindow.
  if (!call_proc(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    if (IsWindow(w->h)) send_ncdestroy(w);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!IsWindow(w->h)) return nullptr;
  if (call_proc(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    if (IsWindow(w->h)) DestroyWindow(w->h);
    return nullptr;
  }
  if (!IsWindow(w->h)) return nullptr;
  // Showing a child must not take activation, while a visible top-level window is activated on its
  // thread.
  if (style & WS_VISIBLE) show(w, (style & WS_CHILD) ? SW_SHOWNA : SW_SHOW);
  if (!(style & WS_CHILD)) dir_window_made();
  return IsWindow(w->h) ? w->h : nullptr;
}

BOOL DestroyWindow(HWND hwnd) {
  auto w = mine(hwnd);
  if (!w) return FALSE;
  if (w->h == make_handle(0, 1)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  {
    std::lock_guard lk(wm_mutex());
    auto& d = destroying();
    // Reached when a handler run by the outer call destroys the same window again.
    if (d.count(hwnd)) return FALSE;  // already going: the outer call finishes it
    d[hwnd] = true;
  }
  // Owned windows go first.
  for (;;) {
    HWND owned = nullptr;
    {
      std::lock_guard lk(wm_mutex());
      for (HWND t : st().top) {
        auto tw = lookup_locked(t);
        if (tw && tw->owner == hwnd && !destroying().count(t) && same_thread(*tw)) {
          owned = t;
          break;
        }
      }
    }
    if (!owned) break;
    if (!DestroyWindow(owned)) {
      std::lock_guard lk(wm_mutex());
      auto ow = lookup_locked(owned);
      // Clearing the owner also takes the window out of this search, so the loop moves on.
      if (ow) ow->owner = nullptr;  // of another thread or refusing: it lives on unowned
    }
  }
  bool was_active, had_focus;
  {
    std::lock_guard lk(wm_mutex());
    was_active = w->queue->active == hwnd;
    // Focus inside the window counts as well, since its children go with it.
    had_focus = w->queue->focus == hwnd || is_child_locked(hwnd, w->queue->focus);
    w->style &= ~WS_VISIBLE;
  }
  if (had_focus) {
    std::lock_guard lk(wm_mutex());
    w->queue->focus = nullptr;
  }
  // Another window is activated before WM_DESTROY is sent, so the thread already has its next
  // active window while this one is torn down. The dying window still receives its deactivation
  // messages.
  if (was_active) activate_other(w);
  send_destroy(w);
  send_ncdestroy(w);
  // The mark is lifted only after the window is freed. Its handle value may return much later for
  // another window, which must not be taken for one already being destroyed.
  std::lock_guard lk(wm_mutex());
  destroying().erase(hwnd);
  return TRUE;
}

BOOL IsWindow(HWND hwnd) {
  if (is_remote(hwnd)) {
    DirEntry e;
    return dir_find(hwnd, e);
  }
  std::lock_guard lk(wm_mutex());
  return lookup_locked(hwnd) != nullptr;
}

// Looks at the window's own style only; a disabled parent does not count.
BOOL IsWindowEnabled(HWND hwnd) {
  auto w = lookup(hwnd);
  return w && !(w->style & WS_DISABLED);
}

BOOL IsWindowVisible(HWND hwnd) {
  if (is_remote(hwnd)) {
    DirEntry e;
    return dir_find(hwnd, e) && e.visible;
  }
  std::lock_guard lk(wm_mutex());
  auto w = lookup_locked(hwnd);
  return w && visible_locked(*w);
}

BOOL IsIconic(HWND hwnd) {
  if (is_remote(hwnd)) {
    DirEntry e;
    return dir_find(hwnd, e) && e.minimized;
  }
  auto w = lookup(hwnd);
  return w && w->minimized;
}

BOOL IsZoomed(HWND hwnd) {
  auto w = lookup(hwnd);
  return w && w->maximized;
}

BOOL IsChild(HWND parent, HWND hwnd) {
  std::lock_guard lk(wm_mutex());
  return is_child_locked(parent, hwnd);
}

// Returns whether the window was disabled before, not whether the call succeeded. If the state
// already matches, nothing is sent. A focused window, or one holding the focus in a child, loses
// it before WM_ENABLE arrives.
BOOL EnableWindow(HWND hwnd, BOOL enable) {
  auto w = lookup(hwnd);
  if (!w) return FALSE;
  bool was_disabled, lose_focus = false;
  {
    std::lock_guard lk(wm_mutex());
    was_disabled = (w->style & WS_DISABLED) != 0;
    if (was_disabled == !enable) return was_disabled;
    if (enable)
      w->style &= ~WS_DISABLED;
    else
      w->style |= WS_DISABLED;
    if (!enable && w->queue && (w->queue->focus == hwnd || is_child_locked(hwnd, w->queue->focus)))
      lose_focus = same_thread(*w);
  }
  if (lose_focus) SetFocus(nullptr);
  send(w, WM_ENABLE, enable ? TRUE : FALSE, 0);
  return was_disabled;
}

}  // extern "C"

namespace {

// Carries out the SW_ commands and returns whether the window was visible before. Size and state
// change under the lock; WM_SHOWWINDOW, WM_SIZE and activation follow outside it, in that order.
bool show(const std::shared_ptr<Wnd>& w, int cmd) {
  bool was_visible, top_level, activates = false, sizes = false;
  WPARAM size_kind = SIZE_RESTORED;
  {
    std::lock_guard lk(wm_mutex());
    was_visible = (w->style & WS_VISIBLE) != 0;
    top_level = !w->parent;
  }
  auto set_visible = [&](bool v) {
    if (v == was_visible) return;
    // The message goes out before the style bit changes, so the handler still sees the old state.
    // The window may be gone when it returns, hence the test that follows.
    send(w, WM_SHOWWINDOW, v ? TRUE : FALSE, 0);
    std::lock_guard lk(wm_mutex());
    if (!w->alive) return;
    if (v) {
      w->style |= WS_VISIBLE;
      // Nothing is marked for painting under a hidden ancestor. When that ancestor is shown, its
      // own invalidation reaches this window.
      if (visible_locked(*w)) invalidate_tree_locked(*w);
    } else {
      w->style &= ~WS_VISIBLE;
      clear_update(*w);
    }
  };
  switch (cmd) {
    case SW_HIDE: {
      set_visible(false);
      bool was_active, had_focus;
      {
        std::lock_guard lk(wm_mutex());
        was_active = w->queue && w->queue->active == w->h;
        had_focus = w->queue && (w->queue->focus == w->h || is_child_locked(w->h, w->queue->focus));
      }
      if (was_visible && same_thread(*w)) {
        // Only a child gives up the focus here. For a top-level window, activation is handed on
        // below when it was the active one.
        if (had_focus && !top_level) SetFocus(nullptr);
        if (was_active) activate_other(w);
      }
      return was_visible;
    }
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
    case SW_SHOWMINNOACTIVE:
    case SW_FORCEMINIMIZE: {
      {
        std::lock_guard lk(wm_mutex());
        if (!w->minimized) {
          // The normal rect is saved only when leaving the normal state. From maximized it already
          // holds the right place, and the flag records that SW_RESTORE should return to
          // maximized.
          if (!w->maximized) w->normal = w->rect;
          if (w->maximized) w->place_flags |= WPF_RESTORETOMAXIMIZED;
          w->minimized = true;
          w->maximized = false;
          w->style = (w->style | WS_MINIMIZE) & ~WS_MAXIMIZE;
          // A minimized window is parked far off the screen at a fixed size of 160 by 28, so hit
          // tests by position do not meet it.
          w->rect = RECT{-32000, -32000, -32000 + 160, -32000 + 28};
          sizes = true;
          size_kind = SIZE_MINIMIZED;
        }
      }
      set_visible(true);
      if (sizes) notify_size(w, size_kind);
      if (cmd == SW_MINIMIZE && same_thread(*w)) {
        bool was_active;
        {
          std::lock_guard lk(wm_mutex());
          was_active = w->queue->active == w->h;
        }
        if (was_active) activate_other(w);
      } else if (cmd == SW_SHOWMINIMIZED && top_level && same_thread(*w)) {
        activate(w->h, true);
      }
      return was_visible;
    }
    case SW_MAXIMIZE: {
      {
        std::lock_guard lk(wm_mutex());
        if (!w->maximized) {
          if (!w->minimized) w->normal = w->rect;
          w->maximized = true;
          w->minimized = false;
          w->style = (w->style | WS_MAXIMIZE) & ~WS_MINIMIZE;
          // A maximized child fills its parent's client area. That rect starts at 0,0, which is
          // right because child rects are stored relative to it.
          w->rect = top_level ? screen_rect() : [&] {
            auto p = lookup_locked(w->parent);
            return p ? client_rect_locked(*p) : screen_rect();
          }();
          sizes = true;
          size_kind = SIZE_MAXIMIZED;
        }
      }
      set_visible(true);
      if (sizes) notify_size(w, size_kind);
      activates = top_level;
      break;
    }
    case SW_SHOWNORMAL:
    case SW_RESTORE:
    case SW_SHOWDEFAULT: {
      bool to_max = false;
      {
        std::lock_guard lk(wm_mutex());
        // Only SW_RESTORE goes back to maximized. SW_SHOWNORMAL on the same window brings back the
        // normal rect directly.
        if (w->minimized && (w->place_flags & WPF_RESTORETOMAXIMIZED) && cmd == SW_RESTORE) {
          to_max = true;
        } else if (w->minimized || w->maximized) {
          w->rect = w->normal;
          w->minimized = w->maximized = false;
          w->style &= ~(WS_MINIMIZE | WS_MAXIMIZE);
          sizes = true;
        }
      }
      // Called after the lock is released, since the inner call takes it again.
      if (to_max) return show(w, SW_MAXIMIZE) || was_visible;
      set_visible(true);
      if (sizes) notify_size(w, SIZE_RESTORED);
      activates = top_level;
      break;
    }
    case SW_SHOW:
      set_visible(true);
      activates = top_level;
      break;
    case SW_SHOWNA:
    case SW_SHOWNOACTIVATE:
      set_visible(true);
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return was_visible;
  }
  // The messages above may have destroyed the window, and activation belongs to the window's own
  // thread.
  if (activates && same_thread(*w) && IsWindow(w->h)) activate(w->h, true);
  return was_visible;
}

}  // namespace

extern "C" {

BOOL ShowWindow(HWND hwnd, int cmd) {
  if (is_remote(hwnd)) return dir_show(hwnd, cmd);
  auto w = lookup(hwnd);
  if (!w) return FALSE;
  return show(w, cmd) ? TRUE : FALSE;
}

BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
  auto w = lookup(hwnd);
  if (!w) return FALSE;
  bool moved = false, sized = false;
  {
    std::lock_guard lk(wm_mutex());
    RECT r = w->rect;
    // Worked out in 64 bits because x + cx can exceed an int; clampc then brings the edges back
    // into range. Negative sizes count as 0.
    int64_t nx = (flags & SWP_NOMOVE) ? r.left : x, ny = (flags & SWP_NOMOVE) ? r.top : y;
    int64_t ncx = (flags & SWP_NOSIZE) ? int64_t(r.right) - r.left : std::max(cx, 0);
    int64_t ncy = (flags & SWP_NOSIZE) ? int64_t(r.bottom) - r.top : std::max(cy, 0);
    RECT n{clampc(nx), clampc(ny), clampc(nx + ncx), clampc(ny + ncy)};
    moved = n.left != r.left || n.top != r.top;
    sized = (n.right - n.left) != (r.right - r.left) || (n.bottom - n.top) != (r.bottom - r.top);
    if (moved || sized) {
      w->rect = n;
      // While the window is minimized or maximized, the new rect is also what a later restore
      // returns to.
      if (w->minimized || w->maximized) w->normal = n;
      // Only a change of size marks the window for repainting; a pure move does not.
      if (sized && !(flags & SWP_NOREDRAW) && visible_locked(*w)) invalidate_tree_locked(*w);
    }
    if (!(flags & SWP_NOZORDER)) {
      if (after == HWND_TOPMOST) {
        w->exstyle |= WS_EX_TOPMOST;
        // The owned windows are marked before the window itself is linked, so the reordering
        // already sees them all as topmost.
        if (!w->parent) owned_topmost_locked(*w);
        link_locked(*w, true);
      } else if (after == HWND_NOTOPMOST) {
        if (!w->parent) {
          drop_topmost_locked(*w);
        } else if (w->exstyle & WS_EX_TOPMOST) {
          w->exstyle &= ~WS_EX_TOPMOST;
          link_locked(*w, true);
        }
      } else if (after == HWND_TOP) {
        link_locked(*w, true);
      } else if (after == HWND_BOTTOM) {
        link_locked(*w, false);
      } else {
        auto a = lookup_locked(after);
        auto& s = siblings_locked(*w);
        // The window named must be a different one in the same sibling list. Otherwise the z-order
        // is left as it is and the call still succeeds.
        if (a && a != w && std::find(s.begin(), s.end(), after) != s.end()) {
          s.erase(std::remove(s.begin(), s.end(), hwnd), s.end());
          // The position is searched for again because the erase may have shifted it. The window
          // lands directly below after: with A, B, C, placing C after A gives A, C, B.
          s.insert(std::find(s.begin(), s.end(), after) + 1, hwnd);
          if (!w->parent) keep_owned_above_locked();
        }
      }
    }
  }
  if (moved) {
    RECT in, r;
    {
      std::lock_guard lk(wm_mutex());
      in = insets(*w);
      r = w->rect;
    }
    // WM_MOVE reports the corner of the client area, so the left and top insets are added to the
    // window's own corner.
    send(w, WM_MOVE, 0, MAKELPARAM(r.left + in.left, r.top + in.top));
  }
  if (sized) notify_size(w, w->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED);
  if (flags & SWP_SHOWWINDOW) {
    std::lock_guard lk(wm_mutex());
    if (!(w->style & WS_VISIBLE)) {
      // The flag is set without a WM_SHOWWINDOW message, unlike ShowWindow.
      w->style |= WS_VISIBLE;
      if (visible_locked(*w)) invalidate_tree_locked(*w);
    }
  } else if (flags & SWP_HIDEWINDOW) {
    std::lock_guard lk(wm_mutex());
    w->style &= ~WS_VISIBLE;
    clear_update(*w);
  }
  if (!(flags & SWP_NOACTIVATE) && !w->parent && same_thread(*w) && (w->style & WS_VISIBLE)) activate(hwnd, false);
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint) {
  return SetWindowPos(hwnd, nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
  if (!rect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lk(wm_mutex());
  auto w = checked_locked(hwnd);
  if (!w) return FALSE;
  *rect = screen_rect_locked(*w);
  return TRUE;
}

BOOL GetClientRect(HWND hwnd, LPRECT rect) {
  if (!rect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lk(wm_mutex());
  auto w = checked_locked(hwnd);
  if (!w) return FALSE;
  *rect = client_rect_locked(*w);
  return TRUE;
}

int MapWindowPoints(HWND from, HWND to, LPPOINT points, UINT count) {
  std::lock_guard lk(wm_mutex());
  // The zero origin stands for the screen, so a null window needs no special case. Each x goes to
  // screen coordinates and from there to the target: 10 in a client area starting at 103 is 113 on
  // screen, and 63 in one starting at 50. In a mirrored source of width 194 the same 10 is 287 on
  // screen. Two points are taken as a rectangle and swap their x when only one side is mirrored.
  Origin of{0, 0, 0, false}, ot{0, 0, 0, false};
  if (from) {
    auto w = checked_locked(from);
    if (!w) return 0;
    of = client_origin_locked(*w);
  }
  if (to) {
    auto w = checked_locked(to);
    if (!w) return 0;
    ot = client_origin_locked(*w);
  }
  // A mirrored window counts x from the right edge of its client area.
  auto to_screen = [&](int64_t x) { return of.rtl ? of.x + of.width - x : of.x + x; };
  auto from_screen = [&](int64_t sx) { return ot.rtl ? ot.x + ot.width - sx : sx - ot.x; };
  for (UINT i = 0; points && i < count; ++i) {
    points[i].x = clampc(from_screen(to_screen(points[i].x)));
    points[i].y = clampc(int64_t(points[i].y) + of.y - ot.y);
  }
  // A rectangle stays ordered when exactly one side is mirrored.
  if (points && count == 2 && of.rtl != ot.rtl) std::swap(points[0].x, points[1].x);
  int64_t dx = from_screen(to_screen(0));
  int64_t dy = of.y - ot.y;
  // A result of 0 is also a valid offset, so the error is cleared to let the caller tell it from a
  // failure.
  SetLastError(0);
  return int(MAKELONG(WORD(clampc(dx)), WORD(clampc(dy))));
}

BOOL ScreenToClient(HWND hwnd, LPPOINT point) {
  // Checked beforehand because MapWindowPoints returns 0 both for a bad handle and for an offset
  // of zero.
  if (!point || !IsWindow(hwnd)) {
    SetLastError(point ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  MapWindowPoints(nullptr, hwnd, point, 1);
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, LPPOINT point) {
  if (!point || !IsWindow(hwnd)) {
    SetLastError(point ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  MapWindowPoints(hwnd, nullptr, point, 1);
  return TRUE;
}

BOOL GetWindowPlacement(HWND hwnd, WINDOWPLACEMENT* p) {
  if (!p) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lk(wm_mutex());
  auto w = checked_locked(hwnd);
  if (!w) return FALSE;
  p->length = sizeof(WINDOWPLACEMENT);
  p->flags = w->place_flags;
  p->showCmd = w->minimized ? SW_SHOWMINIMIZED : w->maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
  p->ptMinPosition = POINT{-1, -1};
  p->ptMaxPosition = POINT{-1, -1};
  // In the normal state the rect itself is the answer, since the saved one is written only when
  // the window is minimized or maximized.
  p->rcNormalPosition = (w->minimized || w->maximized) ? w->normal : w->rect;
  return TRUE;
}

BOOL SetWindowPlacement(HWND hwnd, const WINDOWPLACEMENT* p) {
  if (!p || p->length != sizeof(WINDOWPLACEMENT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto w = lookup(hwnd);
  if (!w) return FALSE;
  bool plain;
  {
    std::lock_guard lk(wm_mutex());
    w->place_flags = p->flags & WPF_RESTORETOMAXIMIZED;
    plain = !w->minimized && !w->maximized;
    // A minimized or maximized window must not jump now. The rect is only stored, and show applies
    // it when the command restores the window. A window in the normal state is moved at once
    // instead.
    if (!plain) w->normal = p->rcNormalPosition;
  }
  if (plain) {
    const RECT& r = p->rcNormalPosition;
    SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  show(w, int(p->showCmd));
  return TRUE;
}

// Looks at direct children only, front first, and includes hidden ones. It returns the parent
// itself when no child lies under the point, and null when the point is outside the parent's
// client area.
HWND ChildWindowFromPoint(HWND parent, POINT pt) {
  std::lock_guard lk(wm_mutex());
  auto p = checked_locked(parent);
  if (!p) return nullptr;
  RECT c = client_rect_locked(*p);
  if (!PtInRect(&c, pt)) return nullptr;
  Origin o = client_origin_locked(*p);
  int64_t sx = o.rtl ? o.x + o.width - pt.x : o.x + pt.x, sy = o.y + pt.y;
  for (HWND ch : p->children) {
    auto cw = lookup_locked(ch);
    if (!cw) continue;
    RECT r = screen_rect_locked(*cw);
    if (sx >= r.left && sx < r.right && sy >= r.top && sy < r.bottom) return ch;
  }
  return parent;
}

// Takes the frontmost visible top-level window under the screen point, then descends through
// visible children. Unlike ChildWindowFromPoint it skips hidden windows and goes to any depth.
HWND WindowFromPoint(POINT pt) {
  std::lock_guard lk(wm_mutex());
  std::shared_ptr<Wnd> hit;
  for (HWND t : st().top) {
    auto w = lookup_locked(t);
    if (!w || !(w->style & WS_VISIBLE)) continue;
    RECT r = screen_rect_locked(*w);
    if (PtInRect(&r, pt)) {
      hit = w;
      break;
    }
  }
  // Down through visible children to the deepest one under the point.
  while (hit) {
    std::shared_ptr<Wnd> next;
    for (HWND ch : hit->children) {
      auto cw = lookup_locked(ch);
      if (!cw || !(cw->style & WS_VISIBLE)) continue;
      RECT r = screen_rect_locked(*cw);
      if (PtInRect(&r, pt)) {
        next = cw;
        break;
      }
    }
    if (!next) break;
    hit = next;
  }
  return hit ? hit->h : nullptr;
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  std::lock_guard lk(wm_mutex());
  auto w = checked_locked(hwnd);
  if (!w) return 0;
  switch (index) {
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
    // One index serves two relations: the parent for a child, the owner for any other window.
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(w->parent ? w->parent : w->owner);
    case GWLP_ID: return LONG_PTR(w->id);
    case GWL_STYLE: return LONG_PTR(LONG(w->style));
    case GWL_EXSTYLE: return LONG_PTR(LONG(w->exstyle));
    case GWLP_USERDATA: return w->userdata;
    default:
      if (index >= 0 && size_t(index) + sizeof(LONG_PTR) <= w->extra.size()) {
        LONG_PTR v;
        memcpy(&v, w->extra.data() + index, sizeof v);
        return v;
      }
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  std::lock_guard lk(wm_mutex());
  auto w = checked_locked(hwnd);
  if (!w) return 0;
  LONG_PTR old;
  switch (index) {
    case GWLP_WNDPROC:
      // A null procedure is refused because the pointer is called for the window's messages.
      if (!value) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      old = reinterpret_cast<LONG_PTR>(w->proc);
      w->proc = reinterpret_cast<WNDPROC>(value);
      return old;
    case GWLP_HINSTANCE:
      old = reinterpret_cast<LONG_PTR>(w->instance);
      w->instance = reinterpret_cast<HINSTANCE>(value);
      return old;
    case GWLP_HWNDPARENT: {
      // The value is replaced by its root, and null clears the owner. Only the owner can change
      // here, so a window that has a parent is refused; SetParent is the call for that.
      HWND owner = root_locked(reinterpret_cast<HWND>(value));
      auto o = lookup_locked(owner);
      // No window owns itself, directly or round a ring of owners.
      if (w->parent || (o && (o == w || owned_by_locked(*o, w->h)))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      old = reinterpret_cast<LONG_PTR>(w->owner);
      w->owner = owner;
      // Joining a topmost owner makes this window and everything it owns topmost, and the
      // reordering below then lifts them above the owner.
      if (o && (o->exstyle & WS_EX_TOPMOST)) {
        w->exstyle |= WS_EX_TOPMOST;
        owned_topmost_locked(*w);
      }
      keep_owned_above_locked();
      return old;
    }
    case GWLP_ID:
      old = LONG_PTR(w->id);
      w->id = UINT_PTR(value);
      return old;
    case GWL_STYLE:
      old = LONG(w->style);
      // Only the bits are stored: no message is sent, and neither z-order nor painting is
      // adjusted.
      w->style = DWORD(value);
      return old;
    case GWL_EXSTYLE:
      old = LONG(w->exstyle);
      w->exstyle = DWORD(value);
      return old;
    case GWLP_USERDATA:
      old = w->userdata;
      w->userdata = value;
      return old;
    default:
      if (index >= 0 && size_t(index) + sizeof(LONG_PTR) <= w->extra.size()) {
        memcpy(&old, w->extra.data() + index, sizeof old);
        memcpy(w->extra.data() + index, &value, sizeof value);
        return old;
      }
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
}

LONG GetWindowLongW(HWND hwnd, int index) {
  if (index >= 0) {
    std::lock_guard lk(wm_mutex());
    auto w = checked_locked(hwnd);
    if (!w) return 0;
    // Extra bytes are accessed here four at a time. With 8 extra bytes, indexes 0 and 4 both work,
    // while the LONG_PTR form on 8-byte pointers accepts only 0. Negative indexes share the code
    // of that form and keep the low 32 bits.
    if (size_t(index) + sizeof(LONG) > w->extra.size()) {
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
    }
    LONG v;
    memcpy(&v, w->extra.data() + index, sizeof v);
    return v;
  }
  return LONG(GetWindowLongPtrW(hwnd, index));
}

LONG SetWindowLongW(HWND hwnd, int index, LONG value) {
  if (index >= 0) {
    std::lock_guard lk(wm_mutex());
    auto w = checked_locked(hwnd);
    if (!w) return 0;
    if (size_t(index) + sizeof(LONG) > w->extra.size()) {
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
    }
    LONG old;
    memcpy(&old, w->extra.data() + index, sizeof old);
    memcpy(w->extra.data() + index, &value, sizeof value);
    return old;
  }
  return LONG(SetWindowLongPtrW(hwnd, index, value));
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD pid) {
  if (is_remote(hwnd)) return dir_thread(hwnd, pid);
  auto w = lookup(hwnd);
  if (!w) return 0;
  if (pid) *pid = GetCurrentProcessId();
  return w->tid;
}

// Goes through WM_SETTEXT instead of writing the stored text, so the window's procedure takes
// part. It must be called without the lock.
BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
  auto w = lookup(hwnd);
  if (!w) return FALSE;
  return send(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) != 0;
}

int GetWindowTextW(HWND hwnd, LPWSTR text, int count) {
  // Leaves an empty string in the buffer when the call fails later. Another process's title comes
  // from its directory entry, with no message sent to it.
  if (text && count > 0) text[0] = 0;
  if (is_remote(hwnd)) {
    DirEntry e;
    if (!dir_find(hwnd, e)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (!text || count <= 0) return 0;
    size_t n = std::min(e.title.size(), size_t(count - 1));
    std::copy_n(e.title.data(), n, reinterpret_cast<char16_t*>(text));
    text[n] = 0;
    return int(n);
  }
  auto w = lookup(hwnd);
  if (!w || !text || count <= 0) return 0;
  return int(send(w, WM_GETTEXT, WPARAM(count), reinterpret_cast<LPARAM>(text)));
}

int GetWindowTextLengthW(HWND hwnd) {
  auto w = lookup(hwnd);
  if (!w) return 0;
  return int(send(w, WM_GETTEXTLENGTH, 0, 0));
}

// A pop-up answers with its owner. An overlapped window gives null even if it has an owner;
// GetWindow with GW_OWNER shows that one.
HWND GetParent(HWND hwnd) {
  auto w = lookup(hwnd);
  if (!w) return nullptr;
  if (w->style & WS_CHILD) return w->parent;
  if (w->style & WS_POPUP) return w->owner;
  return nullptr;
}

HWND SetParent(HWND hwnd, HWND parent) {
  auto w = lookup(hwnd);
  if (!w) return nullptr;
  std::lock_guard lk(wm_mutex());
  std::shared_ptr<Wnd> p;
  if (parent) {
    p = lookup_locked(parent);
    // Hanging a window under itself or one of its descendants would close a loop, and walks up the
    // parents would never end.
    if (!p || p == w || is_child_locked(hwnd, parent)) {
      SetLastError(p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
  }
  HWND old = w->parent ? w->parent : make_handle(0, 1);
  // The window must leave its old list before parent changes, because siblings_locked chooses the
  // list by parent.
  unlink_locked(*w);
  w->parent = p ? p->h : nullptr;
  // A window has a parent or an owner, not both. The style bits, WS_CHILD among them, are left as
  // they were.
  if (p) w->owner = nullptr;
  link_locked(*w, true);
  return old;
}

HWND GetAncestor(HWND hwnd, UINT flags) {
  std::lock_guard lk(wm_mutex());
  auto w = checked_locked(hwnd);
  if (!w) return nullptr;
  switch (flags) {
    case GA_PARENT: return w->parent;
    case GA_ROOT: return root_locked(hwnd);
    // Climbs from the root through its owners, so a dialog's child leads to the main window that
    // owns the dialog.
    case GA_ROOTOWNER: {
      auto r = lookup_locked(root_locked(hwnd));
      while (r && r->owner) {
        auto o = lookup_locked(r->owner);
        if (!o) break;
        r = o;
      }
      return r ? r->h : nullptr;
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
}

HWND GetWindow(HWND hwnd, UINT cmd) {
  std::lock_guard lk(wm_mutex());
  auto w = checked_locked(hwnd);
  if (!w) return nullptr;
  auto& sib = siblings_locked(*w);
  auto it = std::find(sib.begin(), sib.end(), hwnd);
  switch (cmd) {
    case GW_HWNDFIRST: return sib.empty() ? nullptr : sib.front();
    case GW_HWNDLAST: return sib.empty() ? nullptr : sib.back();
    case GW_HWNDNEXT: return (it == sib.end() || it + 1 == sib.end()) ? nullptr : *(it + 1);
    case GW_HWNDPREV: return (it == sib.end() || it == sib.begin()) ? nullptr : *(it - 1);
    case GW_OWNER: return w->owner;
    case GW_CHILD: return w->children.empty() ? nullptr : w->children.front();
    // Gives the frontmost visible and enabled window owned directly by this one, or null when
    // there is none.
    case GW_ENABLEDPOPUP:
      for (HWND t : st().top) {
        auto tw = lookup_locked(t);
        if (tw && tw->owner == hwnd && (tw->style & WS_VISIBLE) && !(tw->style & WS_DISABLED)) return t;
      }
      return nullptr;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
}

HWND GetTopWindow(HWND hwnd) {
  if (!hwnd) {
    std::lock_guard lk(wm_mutex());
    return st().top.empty() ? nullptr : st().top.front();
  }
  return GetWindow(hwnd, GW_CHILD);
}

HWND GetLastActivePopup(HWND hwnd) {
  if (is_remote(hwnd)) {
    DirEntry e;
    if (!dir_find(hwnd, e)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    return reinterpret_cast<HWND>(uintptr_t(e.last_popup ? e.last_popup : e.hwnd));
  }
  std::lock_guard lk(wm_mutex());
  auto w = checked_locked(hwnd);
  if (!w) return nullptr;
  // The remembered pop-up may since have been hidden or disabled; then the window names itself.
  auto p = lookup_locked(w->last_popup);
  if (p && (p->style & WS_VISIBLE) && !(p->style & WS_DISABLED)) return p->h;
  return hwnd;
}

HWND GetDesktopWindow(void) {
  std::lock_guard lk(wm_mutex());
  register_desktop_locked();
  return make_handle(0, 1);
}

BOOL EnumWindows(WNDENUMPROC proc, LPARAM param) {
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Works on a copy of the list, since the callback runs without the lock and may create or
  // destroy windows. Those gone by their turn are skipped. A callback returning 0 stops the
  // enumeration and makes the result FALSE.
  std::vector<HWND> list;
  {
    std::lock_guard lk(wm_mutex());
    list = st().top;
  }
  for (HWND h : list)
    if (IsWindow(h) && !proc(h, param)) return FALSE;
  // Then the other processes' windows of the root.
  for (auto& e : dir_remote_windows())
    if (!proc(reinterpret_cast<HWND>(uintptr_t(e.hwnd)), param)) return FALSE;
  return TRUE;
}

// Lists each child directly before its own descendants, in z-order. The caller holds wm_mutex.
static void collect_children(const std::shared_ptr<Wnd>& w, std::vector<HWND>& out) {
  for (HWND c : w->children) {
    auto cw = lookup_locked(c);
    if (!cw) continue;
    out.push_back(c);
    collect_children(cw, out);
  }
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM param) {
  if (!proc) return FALSE;
  std::vector<HWND> list;
  {
    std::lock_guard lk(wm_mutex());
    if (!parent) {
      // Without a parent, only the top-level windows are listed, not their children.
      list = st().top;
    } else {
      auto p = checked_locked(parent);
      if (!p) return FALSE;
      collect_children(p, list);
    }
  }
  for (HWND h : list)
    if (IsWindow(h) && !proc(h, param)) return FALSE;
  return TRUE;
}

BOOL EnumThreadWindows(DWORD tid, WNDENUMPROC proc, LPARAM param) {
  if (!proc) return FALSE;
  std::vector<HWND> list;
  {
    std::lock_guard lk(wm_mutex());
    for (HWND t : st().top) {
      auto w = lookup_locked(t);
      if (w && w->tid == tid) list.push_back(t);
    }
  }
  for (HWND h : list)
    if (IsWindow(h) && !proc(h, param)) return FALSE;
  return TRUE;
}

HWND FindWindowExW(HWND parent, HWND after, LPCWSTR class_name, LPCWSTR title) {
  std::vector<std::shared_ptr<Wnd>> cands;
  {
    std::lock_guard lk(wm_mutex());
    std::vector<HWND>* list = &st().top;
    std::shared_ptr<Wnd> p;
    if (parent && parent != make_handle(0, 1)) {
      p = lookup_locked(parent);
      if (!p) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
      list = &p->children;
    }
    // The search starts behind after. If that handle is not in the list, it never starts and
    // nothing is found.
    bool started = after == nullptr;
    for (HWND h : *list) {
      if (!started) {
        started = h == after;
        continue;
      }
      auto w = lookup_locked(h);
      if (!w) continue;
      if (class_name && !class_matches(*w->cls, class_name)) continue;
      cands.push_back(w);
    }
  }
  for (auto& w : cands) {
    if (title) {
      // Titles must match exactly. The text is read under the lock because another thread may be
      // changing it.
      std::lock_guard lk(wm_mutex());
      if (w->text != u16(title)) continue;
    }
    return w->h;
  }
  SetLastError(0);
  return nullptr;
}

HWND FindWindowW(LPCWSTR class_name, LPCWSTR title) {
  if (HWND h = FindWindowExW(nullptr, nullptr, class_name, title)) return h;
  // Not among this process's windows: the root's other processes, by class
  // name (an atom names a class of this process only) and title.
  if (class_name && IS_INTRESOURCE(class_name)) return nullptr;
  for (auto& e : dir_remote_windows()) {
    if (class_name && !iequal16(e.cls, u16(class_name))) continue;
    if (title && e.title != u16(title)) continue;
    return reinterpret_cast<HWND>(uintptr_t(e.hwnd));
  }
  SetLastError(0);
  return nullptr;
}

HWND GetDlgItem(HWND dialog, int id) {
  std::lock_guard lk(wm_mutex());
  auto w = checked_locked(dialog);
  if (!w) return nullptr;
  // Searches direct children only; if several share an id, the frontmost is returned.
  for (HWND c : w->children) {
    auto cw = lookup_locked(c);
    if (cw && cw->id == UINT_PTR(UINT(id))) return c;
  }
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

int GetDlgCtrlID(HWND hwnd) {
  auto w = lookup(hwnd);
  if (!w || !(w->style & WS_CHILD)) return 0;
  return int(w->id);
}

HWND SetFocus(HWND hwnd) {
  auto q = my_queue();
  std::shared_ptr<Wnd> nw, ow;
  HWND old;
  {
    std::lock_guard lk(wm_mutex());
    old = q->focus;
    ow = lookup_locked(old);
    if (hwnd) {
      nw = lookup_locked(hwnd);
      if (!nw) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
      if (!same_thread(*nw)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
      }
    }
  }
  // The root has to be active before one of its windows gets the focus. Its handlers may
  // themselves move the focus or destroy the target, so the target is checked and the old focus
  // read again afterwards.
  if (nw) {
    HWND root;
    bool active;
    {
      std::lock_guard lk(wm_mutex());
      root = root_locked(hwnd);
      active = q->active == root;
    }
    if (!active) activate(root, false);
    std::lock_guard lk(wm_mutex());
    if (!nw->alive) return nullptr;
    old = q->focus;
    ow = lookup_locked(old);
  }
  if (old == hwnd) return old;
  // While WM_KILLFOCUS is handled the queue still names the old window. The switch comes after it,
  // and WM_SETFOCUS last.
  if (ow) call_proc(ow, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
  {
    std::lock_guard lk(wm_mutex());
    if (nw && !nw->alive) return old;
    q->focus = hwnd;
  }
  if (nw) call_proc(nw, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  return old;
}

HWND GetFocus(void) {
  auto q = my_queue();
  std::lock_guard lk(wm_mutex());
  return lookup_locked(q->focus) ? q->focus : nullptr;
}

HWND SetActiveWindow(HWND hwnd) {
  if (hwnd) {
    auto w = mine(hwnd);
    if (!w) return nullptr;
  }
  return activate(hwnd, true);
}

HWND GetActiveWindow(void) {
  auto q = my_queue();
  std::lock_guard lk(wm_mutex());
  return lookup_locked(q->active) ? q->active : nullptr;
}

BOOL SetForegroundWindow(HWND hwnd) {
  if (is_remote(hwnd)) return dir_foreground(hwnd);
  auto w = lookup(hwnd);
  if (!w) return FALSE;
  if (same_thread(*w)) {
    activate(hwnd, true);
    return TRUE;
  }
  // Another thread's window comes forward now and is activated there.
  HWND root;
  {
    std::lock_guard lk(wm_mutex());
    // No activation messages are sent from this thread; only the z-order and the foreground record
    // change.
    link_locked(*w, true);
    root = st().foreground = root_locked(hwnd);
  }
  dir_note_foreground(root);
  return TRUE;
}

HWND GetForegroundWindow(void) {
  // The root has one foreground window, whichever process owns it.
  uint64_t g = 0;
  if (dir_foreground_window(g)) {
    if (!g) return nullptr;
    if (DWORD(g >> 32) != GetCurrentProcessId()) {
      HWND remote = reinterpret_cast<HWND>(uintptr_t(g));
      DirEntry e;
      return dir_find(remote, e) ? remote : nullptr;
    }
    // The directory's value has the process id in its upper 32 bits. For a window of this process
    // they are removed, so the result equals the handle CreateWindowExW returned.
    HWND local = reinterpret_cast<HWND>(uintptr_t(g & 0xFFFFFFFFu));
    std::lock_guard lk(wm_mutex());
    return lookup_locked(local) ? local : nullptr;
  }
  std::lock_guard lk(wm_mutex());
  return lookup_locked(st().foreground) ? st().foreground : nullptr;
}

BOOL BringWindowToTop(HWND hwnd) {
  return SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

HWND SetCapture(HWND hwnd) {
  auto q = my_queue();
  std::lock_guard lk(wm_mutex());
  HWND old = q->capture;
  // A handle that does not resolve releases the capture. The previous holder is returned and gets
  // no message here.
  q->capture = lookup_locked(hwnd) ? hwnd : nullptr;
  return old;
}

HWND GetCapture(void) {
  auto q = my_queue();
  std::lock_guard lk(wm_mutex());
  return lookup_locked(q->capture) ? q->capture : nullptr;
}

BOOL ReleaseCapture(void) {
  auto q = my_queue();
  std::lock_guard lk(wm_mutex());
  q->capture = nullptr;
  return TRUE;
}

BOOL SetPropW(HWND hwnd, LPCWSTR name, HANDLE data) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lk(wm_mutex());
  auto w = checked_locked(hwnd);
  if (!w) return FALSE;
  std::u16string k = prop_key(name);
  // Setting an existing name replaces its value, so a name has at most one entry.
  for (auto& p : w->props)
    if (p.first == k) {
      p.second = data;
      return TRUE;
    }
  w->props.emplace_back(k, data);
  return TRUE;
}

HANDLE GetPropW(HWND hwnd, LPCWSTR name) {
  if (!name) return nullptr;
  if (is_remote(hwnd)) {
    DirEntry e;
    if (!dir_find(hwnd, e)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    std::u16string k = prop_key(name);
    for (auto& p : e.props)
      if (p.first == k) return reinterpret_cast<HANDLE>(intptr_t(p.second));
    return nullptr;
  }
  std::lock_guard lk(wm_mutex());
  auto w = checked_locked(hwnd);
  if (!w) return nullptr;
  std::u16string k = prop_key(name);
  for (auto& p : w->props)
    if (p.first == k) return p.second;
  return nullptr;
}

HANDLE RemovePropW(HWND hwnd, LPCWSTR name) {
  if (!name) return nullptr;
  std::lock_guard lk(wm_mutex());
  auto w = checked_locked(hwnd);
  if (!w) return nullptr;
  std::u16string k = prop_key(name);
  for (auto it = w->props.begin(); it != w->props.end(); ++it)
    if (it->first == k) {
      HANDLE d = it->second;
      w->props.erase(it);
      return d;
    }
  return nullptr;
}

// ---- cursor, metrics and rectangles ----

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
  // The system's cursors are fixed values: nothing draws a pointer here.
  if (instance == nullptr && IS_INTRESOURCE(name)) {
    // Each accepted id gives its own fixed non-null value, for example 32512 gives 0x7F007F00, so
    // loading the same cursor twice yields equal handles.
    uintptr_t id = reinterpret_cast<uintptr_t>(name);
    if ((id >= 32512 && id <= 32516) || (id >= 32640 && id <= 32651))
      return reinterpret_cast<HCURSOR>(0x7F000000u + id);
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

HCURSOR SetCursor(HCURSOR cursor) {
  std::lock_guard lk(wm_mutex());
  HCURSOR old = st().cursor;
  st().cursor = cursor;
  return old;
}

HCURSOR GetCursor(void) {
  std::lock_guard lk(wm_mutex());
  return st().cursor;
}

BOOL GetCursorPos(LPPOINT point) {
  if (!point) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lk(wm_mutex());
  *point = st().cursor_pos;
  return TRUE;
}

BOOL SetCursorPos(int x, int y) {
  RECT s = screen_rect();
  std::lock_guard lk(wm_mutex());
  // The last valid pixel is one less than the size, so at a width of 1920 x is held to 0 through
  // 1919.
  st().cursor_pos = POINT{std::clamp(x, 0, int(s.right) - 1), std::clamp(y, 0, int(s.bottom) - 1)};
  return TRUE;
}

int GetSystemMetrics(int index) {
  RECT s = screen_rect();
  // Sizes of the system's parts follow the desktop's dots per inch.
  switch (index) {
    case SM_CXSCREEN:
    case SM_CXVIRTUALSCREEN:
    case SM_CXFULLSCREEN: return s.right;
    case SM_CYSCREEN:
    case SM_CYVIRTUALSCREEN: return s.bottom;
    // The full-screen client height leaves out one caption: 1080 - 23 = 1057 at 96 dpi. The
    // caption and frame sizes below must stay the same as those in insets.
    case SM_CYFULLSCREEN: return s.bottom - scaled(23);
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return scaled(17);
    case SM_CYCAPTION: return scaled(23);
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return scaled(3);
    case SM_CXFRAME:
    case SM_CYFRAME: return scaled(4);
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR: return scaled(32);
    case SM_CXSMICON:
    case SM_CYSMICON: return scaled(16);
    case SM_CYMENU: return scaled(20);
    case SM_CXMIN: return scaled(136);
    case SM_CYMIN: return scaled(39);
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK: return 4;
    case SM_MOUSEPRESENT:
    case SM_CMONITORS: return 1;
    case SM_REMOTESESSION: return 0;
    default: return 0;
  }
}

// Windows and icons are user objects; DCs, bitmaps, brushes, pens and regions GDI ones (stock
// objects, window surfaces and icons' own bitmaps not counted).
DWORD GetGuiResources(HANDLE process, DWORD flags) {
  // GetCurrentProcess returns a pseudo handle, so a real handle to this same process is recognized
  // by its id instead.
  if (process != GetCurrentProcess() && GetProcessId(process) != GetCurrentProcessId()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (flags == GR_USEROBJECTS) return DWORD(live_windows() + winp::gdi::live_icons());
  if (flags == GR_GDIOBJECTS) return DWORD(winp::gdi::live_objects());
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

BOOL SetRect(LPRECT r, int l, int t, int rr, int b) {
  if (!r) return FALSE;
  *r = RECT{l, t, rr, b};
  return TRUE;
}
BOOL SetRectEmpty(LPRECT r) { return SetRect(r, 0, 0, 0, 0); }
// A null rect counts as empty, and so does one whose edges are reversed.
BOOL IsRectEmpty(const RECT* r) { return !r || r->right <= r->left || r->bottom <= r->top; }
BOOL PtInRect(const RECT* r, POINT p) {
  // The left and top edges belong to the rect, the right and bottom ones do not, so two adjoining
  // rects never both contain a point.
  return r && p.x >= r->left && p.x < r->right && p.y >= r->top && p.y < r->bottom;
}
BOOL OffsetRect(LPRECT r, int dx, int dy) {
  if (!r) return FALSE;
  *r = RECT{clampc(int64_t(r->left) + dx), clampc(int64_t(r->top) + dy), clampc(int64_t(r->right) + dx),
            clampc(int64_t(r->bottom) + dy)};
  return TRUE;
}
BOOL InflateRect(LPRECT r, int dx, int dy) {
  if (!r) return FALSE;
  *r = RECT{clampc(int64_t(r->left) - dx), clampc(int64_t(r->top) - dy), clampc(int64_t(r->right) + dx),
            clampc(int64_t(r->bottom) + dy)};
  return TRUE;
}
BOOL IntersectRect(LPRECT out, const RECT* a, const RECT* b) {
  if (!out || !a || !b) return FALSE;
  // Built in a local first, so out may be one of the inputs. Rects that merely touch give an empty
  // result, which is stored as all zeros.
  RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
         std::min(a->bottom, b->bottom)};
  if (IsRectEmpty(&r)) {
    *out = RECT{};
    return FALSE;
  }
  *out = r;
  return TRUE;
}
BOOL UnionRect(LPRECT out, const RECT* a, const RECT* b) {
  if (!out || !a || !b) return FALSE;
  // An empty rect is ignored instead of being merged: otherwise a zero rect would stretch the
  // result to the origin. The result is the bounding box, so it can cover area that neither input
  // had.
  if (IsRectEmpty(a)) {
    *out = IsRectEmpty(b) ? RECT{} : *b;
  } else if (IsRectEmpty(b)) {
    *out = *a;
  } else {
    *out = RECT{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                std::max(a->bottom, b->bottom)};
  }
  return !IsRectEmpty(out);
}
BOOL EqualRect(const RECT* a, const RECT* b) {
  return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}
BOOL CopyRect(LPRECT out, const RECT* in) {
  if (!out || !in) return FALSE;
  *out = *in;
  return TRUE;
}

}  // extern "C"

// Painting state shared with the message source.
namespace winp::user {

void set_update(Wnd& w, const RECT* r, bool erase) {
  RECT c = client_rect_locked(w);
  // A null rect means the whole client area; any other is cut down to it. If nothing remains, no
  // painting is requested.
  RECT add = c;
  if (r && !IntersectRect(&add, r, &c)) return;
  if (IsRectEmpty(&add)) return;
  if (!w.has_update) {
    w.update = add;
    w.has_update = true;
    // paints counts the windows of the queue that wait for WM_PAINT, so it goes up only when this
    // window starts waiting. clear_update takes it down again, and has_update must not be changed
    // anywhere without it.
    if (w.queue) ++w.queue->paints;
  } else {
    UnionRect(&w.update, &w.update, &add);
  }
  // A request to erase is kept until the update is cleared, even if later requests do not ask for
  // it.
  w.erase = w.erase || erase;
  if (w.queue) queue_changed(*w.queue);
}

void clear_update(Wnd& w) {
  if (!w.has_update) return;
  w.has_update = false;
  w.erase = false;
  w.update = RECT{};
  if (w.queue) --w.queue->paints;
}

// The first window of a thread, parents before children, that waits for
// WM_PAINT and passes the filter.
HWND next_paint_locked(Queue& q, HWND filter) {
  if (q.paints <= 0) return nullptr;
  // The stack is filled back to front, so the frontmost window comes off first. For tops A, B and
  // a child C of A the order is A, C, B.
  std::vector<HWND> stack(st().top.rbegin(), st().top.rend());
  while (!stack.empty()) {
    HWND h = stack.back();
    stack.pop_back();
    auto w = lookup_locked(h);
    if (!w || !(w->style & WS_VISIBLE)) continue;
    // Windows of other threads are not returned, but their children are still looked at, since a
    // child may belong to this thread. A filter admits that window and its descendants.
    if (w->tid == q.tid && w->has_update &&
        (filter == nullptr || filter == h || is_child_locked(filter, h)))
      return h;
    for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) stack.push_back(*it);
  }
  return nullptr;
}

bool visible(const Wnd& w) { return visible_locked(w); }

bool is_descendant_locked(HWND parent, HWND h) { return is_child_locked(parent, h); }

std::vector<HWND> top_windows_locked() { return st().top; }

}  // namespace winp::user

extern "C" BOOL AdjustWindowRectEx(LPRECT rect, DWORD style, BOOL, DWORD ex_style) {
  if (!rect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A blank window with just the styles goes through the same insets as real ones, so the result
  // matches their layout. At 96 dpi a client rect of 194 by 71 at 0,0 with WS_CAPTION becomes -3,
  // -26, 197, 74, which is 200 by 100.
  winp::user::Wnd probe;
  probe.style = style;
  probe.exstyle = ex_style;
  RECT in = insets(probe);
  *rect = RECT{clampc(int64_t(rect->left) - in.left), clampc(int64_t(rect->top) - in.top),
               clampc(int64_t(rect->right) + in.right), clampc(int64_t(rect->bottom) + in.bottom)};
  return TRUE;
}

namespace winp::user {

std::vector<DirEntry> snapshot_top_level() {
  // The entries hold copies and plain integers, so they can be used after the lock is released.
  // They are listed in z-order, topmost first.
  std::vector<DirEntry> out;
  std::lock_guard lk(wm_mutex());
  DWORD pid = GetCurrentProcessId();
  for (HWND h : st().top) {
    auto w = lookup_locked(h);
    if (!w || !w->queue) continue;  // the desktop is nobody's
    DirEntry e;
    e.hwnd = reinterpret_cast<uintptr_t>(h);
    e.pid = pid;
    e.tid = w->tid;
    e.cls = w->cls ? w->cls->name : std::u16string();
    e.title = w->text;
    e.style = w->style;
    e.exstyle = w->exstyle;
    e.rect = w->rect;
    e.visible = (w->style & WS_VISIBLE) != 0;
    e.minimized = w->minimized;
    e.owner = reinterpret_cast<uintptr_t>(w->owner);
    // A pop-up that has gone is reported as 0, which GetLastActivePopup takes to mean the window
    // itself.
    e.last_popup = lookup_locked(w->last_popup) ? reinterpret_cast<uintptr_t>(w->last_popup) : 0;
    for (auto& [k, v] : w->props) e.props.emplace_back(k, int64_t(reinterpret_cast<intptr_t>(v)));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace winp::user
