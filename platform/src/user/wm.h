// The window manager's state: classes, the window table and the per-thread
// queues. One lock (wm_mutex) guards all of it; no window procedure, hook or
// timer procedure is ever called with it held.
#pragma once

#include <win/user.h>
#include <winp/ui.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace winp::user {

struct Class {
  std::u16string name;
  ATOM atom = 0;
  UINT style = 0;
  WNDPROC proc = nullptr;
  int cls_extra = 0;
  int wnd_extra = 0;
  HINSTANCE instance = nullptr;
  HICON icon = nullptr;
  HICON icon_small = nullptr;
  HCURSOR cursor = nullptr;
  HBRUSH background = nullptr;
  std::u16string menu;
  std::vector<uint8_t> extra;
  bool system = false;
  int windows = 0;  // live windows of the class
};

struct Queue;

struct Wnd {
  HWND h = nullptr;
  std::shared_ptr<Class> cls;
  WNDPROC proc = nullptr;
  DWORD style = 0;
  DWORD exstyle = 0;
  HWND parent = nullptr;  // children only
  HWND owner = nullptr;   // top-level windows only
  std::vector<HWND> children;  // z-order, topmost first
  UINT_PTR id = 0;
  HINSTANCE instance = nullptr;
  LONG_PTR userdata = 0;
  std::vector<uint8_t> extra;
  std::u16string text;
  RECT rect{};  // window rectangle in the parent's client coordinates (screen for top-level)
  DWORD tid = 0;
  std::shared_ptr<Queue> queue;
  bool alive = true;       // false once DestroyWindow began: the handle is dead
  bool minimized = false;
  bool maximized = false;
  RECT normal{};           // restored rectangle while minimised or maximised
  UINT place_flags = 0;
  std::vector<std::pair<std::u16string, HANDLE>> props;
  bool has_update = false;
  RECT update{};           // client coordinates, the bounding box of what was invalidated
  bool erase = false;
  HWND last_popup = nullptr;
  HICON icon_big = nullptr;
  HICON icon_small = nullptr;
  HFONT font = nullptr;  // WM_SETFONT's, for the windows that keep one
};

struct Sent {
  HWND h;
  UINT msg;
  WPARAM wparam;
  LPARAM lparam;
  LRESULT result = 0;
  bool done = false;
  std::shared_ptr<Queue> from;
};

struct Timer {
  HWND h;
  UINT_PTR id;
  UINT elapse;
  TIMERPROC proc;
  uint64_t due;
};

struct Hook {
  HHOOK h;
  int id;
  HOOKPROC proc;
};

class QueueSignal;

struct Queue {
  DWORD tid = 0;
  std::condition_variable cv;
  std::deque<MSG> posted;
  std::deque<MSG> input;
  std::deque<std::shared_ptr<Sent>> incoming;
  bool quit = false;
  int quit_code = 0;
  std::vector<Timer> timers;
  UINT_PTR next_timer_id = 1;
  int paints = 0;           // windows of the thread with an update region
  HWND focus = nullptr;
  HWND active = nullptr;
  HWND capture = nullptr;
  int send_depth = 0;       // nested sends handled on this thread
  int in_send = 0;          // handling a message another thread sent
  bool alive = true;
  std::vector<Hook> hooks;  // most recent first
  std::shared_ptr<QueueSignal> signal;
  HANDLE signal_handle = nullptr;
  uint8_t keys[256] = {};   // key states as of the last keyboard message taken (0x80: down)
};

std::mutex& wm_mutex();

// The calling thread's queue, made on first use. Must be called without the lock.
std::shared_ptr<Queue> my_queue();
// A thread's queue, or null when it has none (lock held).
std::shared_ptr<Queue> queue_of(DWORD tid);

// The window behind a handle, null (and error 1400) when dead or never made.
std::shared_ptr<Wnd> lookup(HWND h);
std::shared_ptr<Wnd> lookup_locked(HWND h);  // sets no error
std::shared_ptr<Wnd> checked_locked(HWND h);  // error 1400 when null
// Marks the queue's waitable state after a change (lock held) and wakes its waiters.
void queue_changed(Queue& q);
// A keyboard or mouse message into the input queue of the window's thread,
// retrieved after posted messages as a device's would be.
BOOL post_input(HWND h, UINT msg, WPARAM wp, LPARAM lp);

// Calls a window's procedure on the calling thread with the send depth counted.
LRESULT call_proc(const std::shared_ptr<Wnd>& w, UINT msg, WPARAM wparam, LPARAM lparam);

// Window-manager internals shared between the sources.
void set_update(Wnd& w, const RECT* r, bool erase);  // lock held
void clear_update(Wnd& w);                            // lock held
void kill_window_timers(Queue& q, HWND h);            // lock held
LRESULT call_cbt(int code, WPARAM wparam, LPARAM lparam);  // the thread's WH_CBT chain
void drop_thread_windows(DWORD tid);                  // a thread ended
int live_windows();

// The root-wide window directory (directory.cpp). Handles of other
// processes' windows carry the owner's process id in their upper 32 bits.
struct DirEntry {
  uint64_t hwnd = 0;
  DWORD pid = 0, tid = 0;
  std::u16string cls, title;
  DWORD style = 0, exstyle = 0;
  RECT rect{};
  bool visible = false, minimized = false;
  uint64_t owner = 0, last_popup = 0;
  std::vector<std::pair<std::u16string, int64_t>> props;  // names folded as SetPropW keeps them
};
std::vector<DirEntry> snapshot_top_level();  // this process's, z-order (windows.cpp; no lock held)
bool parse_dir_table(std::string_view text, DWORD pid, std::vector<DirEntry>& out);
void dir_window_made();   // starts publishing this process's windows
void dir_publish();       // writes the table now when it changed
std::vector<DirEntry> dir_remote_windows(DWORD only_pid = 0);  // other live processes'
bool dir_find(HWND h, DirEntry& out);
bool is_remote(HWND h);
bool carries_pointer(UINT msg);
BOOL dir_post(HWND h, UINT msg, WPARAM wp, LPARAM lp);
BOOL dir_show(HWND h, int cmd);
BOOL dir_foreground(HWND h);
BOOL dir_step(HWND h, std::string_view line, std::string* outcome);  // with outcome: waits until played
LRESULT dir_send(HWND h, UINT msg, WPARAM wp, LPARAM lp);  // integers only; waits for the answer
DWORD dir_thread(HWND h, DWORD* pid);
void dir_note_foreground(HWND local);       // this process's window is the root's foreground (null: none)
bool dir_foreground_window(uint64_t& out);  // the root's foreground as written; false when none was
void pump_incoming_sends();                 // handles messages other threads sent to this one (messages.cpp)
// How a step went: played (or not, with why) and a query's answer.
using StepDone = std::function<void(bool ok, const std::string& why, const std::u16string& answer)>;
void queue_steps_for(DWORD tid, std::vector<winp::ui::Step> steps, bool outside, StepDone done);  // driver.cpp

// Fonts and painting of the standard controls (paint.cpp).
LRESULT font_message(HWND h, UINT msg, WPARAM wp, LPARAM lp);  // WM_SETFONT and WM_GETFONT
// Base units (average width of the letters, cell height) of a font, the system font for null.
void font_base_units(HFONT font, int& cx, int& cy);
// What DefWindowProcW gives for a WM_CTLCOLOR* message: the DC's colours set, a system brush.
HBRUSH default_ctlcolor(UINT msg, HDC dc);

// The test driver's player (driver.cpp). Called without the lock.
void driver_load();            // the outside steps, once per process
bool driver_active();          // steps are being played (no lock needed)
bool driver_idle();            // ran a step (or ended an idle modal loop): fetch again
uint64_t driver_deadline();    // layer ms at which driver_idle has work, UINT64_MAX for none
int& modal_depth();            // modal loops of the calling thread
void modal_entered();

}  // namespace winp::user
