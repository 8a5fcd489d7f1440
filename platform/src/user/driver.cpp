// The test driver's steps: a small line language, and a player that runs one
// step at each idle point of the UI thread's message loops. Steps come from
// queue_steps, from WINUI_SCRIPT=<file>, or, for a program started as a
// process of its own, from $WINROOT/windows/steps.txt (taken whole by the
// first process that goes idle). Failures of steps from outside are also
// appended to $WINROOT/windows/failures.txt, where the starting test sees them.
#include "user/wm.h"

#include "core/rootfs.h"

#include <win/commctrl.h>
#include <win/kernel.h>
#include <winp/base.h>
#include <winp/gdi.h>
#include <winp/ui.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>

namespace winp::user {
namespace {

constexpr uint64_t kIdleLimit = 30000;  // layer ms a modal loop may wait with no step
// A soft cap, 1048576 bytes. read_fd checks it before adding a chunk, so reading stops once the
// text has reached this size.
constexpr size_t kMaxStepText = 1u << 20;

// One queue entry. It is moved out of the queue before it runs, so a nested message loop started
// by the step finds the following step at the front, not this one again.
struct Pending {
  winp::ui::Step step;
  StepDone done;  // told how the step went (a step winui waits for)
};

// State shared by the queueing side and the playing thread. The mutex is not recursive, so it is
// held only for short reads and writes and never while a step, a handler or a done callback runs.
struct Driver {
  std::mutex mu;
  std::deque<Pending> steps;
  std::vector<std::string> failures;
  // Filled by run_step for query steps, also when the value differs from the expected one.
  std::vector<winp::ui::QueryAnswer> answers;
  void (*handler)(const std::string&) = nullptr;
  bool engaged = false;
  bool outside = false;      // steps came from outside the process: failures go to the root too
  DWORD owner = 0;           // the thread that plays the steps; 0: the first to go idle
  uint64_t next_at = 0;      // a wait step's end
  uint64_t idle_since = 0;   // the last step, or the start of the innermost modal loop
};

// Allocated once and never deleted, so the state stays usable for threads and destructors that
// still run while the process exits.
Driver& drv() {
  static auto* d = new Driver;
  return *d;
}

// Lets driver_idle, driver_deadline and modal_entered return without taking the lock when no steps
// were ever queued. It is set only after the queue has been filled.
std::atomic<bool> g_engaged{false};
std::once_flag g_loaded;
// Modal depth of the current thread, changed from outside through the reference modal_depth
// returns. Above zero, an empty queue becomes a timeout instead of an endless wait.
thread_local int t_modal = 0;

// Appends one failure as exactly one line. Line breaks inside the reason become spaces, so "a\nb"
// is stored as "a b" and a reader can count lines as failures. The line goes out in a single write
// on a descriptor opened with O_APPEND, so it lands at the end of the file even when other
// processes add to it.
void record_outside_failure(const std::string& why) {
  std::string line = why + "\n";
  for (auto& c : line)
    if (c == '\n' && &c != &line.back()) c = ' ';
  Fd fd(root_create("windows/failures.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600, 0700));
  if (fd.get() >= 0 && ::write(fd.get(), line.data(), line.size()) != ssize_t(line.size()))
    fprintf(stderr, "winui: cannot record a failure in the root\n");
}

// Records a failure, then reports it to the handler or, without one, to stderr. Callers must not
// hold the driver's mutex, because it is taken here.
void fail(const std::string& why) {
  void (*h)(const std::string&);
  bool outside;
  {
    // The handler and the flag are copied under the lock and used after it is released, so a
    // handler may call step_failures, clear_steps or queue_steps without deadlocking.
    std::lock_guard lk(drv().mu);
    drv().failures.push_back(why);
    h = drv().handler;
    outside = drv().outside;
  }
  if (outside) record_outside_failure(why);
  if (h)
    h(why);
  else
    fprintf(stderr, "winui: %s\n", why.c_str());
}

// Reads until end of file, a read error or the size cap. An error is not told apart from the end:
// what was read so far is returned, possibly nothing.
std::string read_fd(int fd) {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && all.size() < kMaxStepText) all.append(buf, size_t(n));
  return all;
}

// Steps from the environment and from the root, once per process.
void load_outside_steps() {
  std::string text;
  if (const char* f = getenv("WINUI_SCRIPT"); f && *f) {
    int fd = ::open(f, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      text = read_fd(fd);
      ::close(fd);
    } else {
      fail(std::string("cannot read WINUI_SCRIPT ") + f);
    }
  }
  Fd fd(root_open("windows/steps.txt", O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  // The exclusive lock makes reading and emptying the file one unit. Without it two processes
  // going idle together could both read the same steps. Opening for writing is needed for the
  // truncation.
  if (fd.get() >= 0 && ::flock(fd.get(), LOCK_EX) == 0) {
    std::string more = read_fd(fd.get());
    if (!more.empty() && ::ftruncate(fd.get(), 0) == 0) text += (text.empty() || text.back() == '\n' ? "" : "\n") + more;
    ::flock(fd.get(), LOCK_UN);
  }
  if (text.empty()) return;
  std::vector<winp::ui::Step> steps;
  std::string err;
  if (!winp::ui::parse_steps(text, steps, &err)) {
    fail("steps refused: " + err);
    return;
  }
  std::lock_guard lk(drv().mu);
  for (auto& s : steps) drv().steps.push_back(Pending{std::move(s), nullptr});
  drv().engaged = true;
  drv().outside = true;
  // No thread is named yet, so the first one to reach driver_idle claims the queue.
  drv().owner = 0;
  drv().idle_since = clock_ms();
  g_engaged = true;
}

// The window's title in quotes, for messages. The buffer holds 255 characters and the terminator,
// so a longer title is cut.
std::string title_of(HWND h) {
  WCHAR buf[256];
  int n = GetWindowTextW(h, buf, 256);
  return "\"" + u16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), size_t(n))) + "\"";
}

// The first visible and enabled top-level window of the calling thread, or null. A modal dialog
// disables its owner, so the enabled test passes over the owner and finds the dialog. It must run
// on the thread that owns the windows.
HWND target_window() {
  struct Find {
    HWND found = nullptr;
  } f;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND h, LPARAM p) -> BOOL {
        if (!IsWindowVisible(h) || !IsWindowEnabled(h)) return TRUE;
        // Returning FALSE ends the enumeration, so the first match is kept.
        reinterpret_cast<Find*>(p)->found = h;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.found;
}

// A control by ID anywhere below `top`, visible ones first (the pages of a sheet
// share IDs; only the shown page counts).
HWND find_control(HWND top, int id) {
  struct Find {
    int id;
    HWND visible = nullptr, any = nullptr;
  } f{id};
  EnumChildWindows(
      top,
      [](HWND h, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Find*>(p);
        if (GetDlgCtrlID(h) != f->id) return TRUE;
        if (!f->any) f->any = h;
        if (IsWindowVisible(h)) {
          f->visible = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.visible ? f.visible : f.any;
}

// The class name with its case folded, so it can be compared with the lower-case literals used
// below. A failed call gives an empty string, which matches none of them.
std::u16string class_of(HWND h) {
  WCHAR buf[64];
  int n = GetClassNameW(h, buf, 64);
  std::u16string c(reinterpret_cast<const char16_t*>(buf), size_t(n > 0 ? n : 0));
  for (auto& ch : c) ch = fold16(ch);
  return c;
}

// Presses and releases at the centre of the client area, in client coordinates: a control of 75 by
// 23 is hit at (37, 11). The messages are sent, not posted, so this returns only after the control
// has handled them. If the click opens a modal dialog, that dialog's loop runs inside this call
// and plays the following steps.
void mouse_click(HWND c) {
  RECT r{};
  GetClientRect(c, &r);
  LPARAM at = MAKELPARAM((r.right - r.left) / 2, (r.bottom - r.top) / 2);
  SendMessageW(c, WM_LBUTTONDOWN, 1 /* the left button is down */, at);
  SendMessageW(c, WM_LBUTTONUP, 0, at);
}

// Stores the reason if the caller wants one and returns false, so a failing path can be written as
// a single return statement.
bool why(std::string* error, const std::string& s) {
  if (error) *error = s;
  return false;
}

}  // namespace

int& modal_depth() { return t_modal; }

// Restarts the idle time when a modal loop begins, so time spent before it does not count against
// its limit.
void modal_entered() {
  if (!g_engaged) return;
  std::lock_guard lk(drv().mu);
  drv().idle_since = clock_ms();
}

void driver_load() { std::call_once(g_loaded, load_outside_steps); }

bool driver_active() { return g_engaged; }

// Plays at most one step and returns true when it did something, false when there is nothing to do
// yet. Steps are chosen under the lock and run after it, since a step can open a modal loop that
// calls this function again on the same thread.
bool driver_idle() {
  if (!g_engaged) return false;
  winp::ui::Step step;
  StepDone done;
  uint64_t now = clock_ms();
  {
    std::lock_guard lk(drv().mu);
    Driver& d = drv();
    if (d.owner == 0) d.owner = current_tid();
    // Other threads leave the queue alone: the window search and the focus calls work on the
    // calling thread's own windows.
    if (d.owner != current_tid()) return false;
    if (d.steps.empty()) {
      // Outside a modal loop an empty queue is normal and never times out. Inside one, with the
      // last activity at 1000 ms, the limit is reached at 31000 ms.
      if (t_modal == 0 || now < d.idle_since + kIdleLimit) return false;
      // Restarting the clock gives the loop another full period to end before the next failure is
      // recorded.
      d.idle_since = now;
    } else {
      // A wait step holds back the steps behind it until its end has come.
      if (now < d.next_at) return false;
      step = std::move(d.steps.front().step);
      done = std::move(d.steps.front().done);
      d.steps.pop_front();
      d.idle_since = now;
      if (step.verb == winp::ui::Step::wait) {
        // The wait verb keeps its milliseconds in the id field. At 5000, "wait 200" lets the next
        // step run from 5200 on.
        d.next_at = now + uint64_t(step.id);
        // A wait with a listener goes on to run_step, which accepts it at once. The listener hears
        // right away, while the delay still applies to the next step.
        if (!done) return true;
      }
      goto run;
    }
  }
  // A modal loop with nothing left to play: fail and leave it rather than hang.
  {
    HWND top = target_window();
    fail("a modal loop waited 30 s with no step" + (top ? " in " + title_of(top) : std::string()));
    if (top) {
      // EndDialog is tried first, with a cancel result. When it reports failure, the window is
      // asked to close by a posted message, which the loop takes up later.
      if (!EndDialog(top, IDCANCEL)) PostMessageW(top, WM_CLOSE, 0, 0);
    }
    return true;
  }
// Reached with the lock released. The failure is recorded before the listener is told, so a
// listener that looks at step_failures already finds it.
run:
  std::string err;
  std::u16string answer;
  bool ok = winp::ui::run_step(step, &err, &answer);
  if (!ok) fail("line " + std::to_string(step.line) + ": " + err);
  if (done) done(ok, err, answer);
  return true;
}

// The time at which driver_idle should next be called on this thread, or UINT64_MAX if it has no
// reason to wake. A time in the past, such as the initial 0, means a step can run at once. The
// conditions mirror those of driver_idle and must change together with them.
uint64_t driver_deadline() {
  if (!g_engaged) return UINT64_MAX;
  std::lock_guard lk(drv().mu);
  Driver& d = drv();
  if (d.owner != 0 && d.owner != current_tid()) return UINT64_MAX;
  if (!d.steps.empty()) return d.next_at;
  return t_modal > 0 ? d.idle_since + kIdleLimit : UINT64_MAX;
}

// Adds steps for one thread to play. The same done callback is copied into all of them, so it is
// called once per step and not once for the batch.
void queue_steps_for(DWORD tid, std::vector<winp::ui::Step> steps, bool outside, StepDone done) {
  // Comes before the lock because the loader takes the same mutex. It also puts steps from outside
  // ahead of the ones added here.
  std::call_once(g_loaded, load_outside_steps);
  auto& d = drv();
  std::lock_guard lk(d.mu);
  if (outside) d.outside = true;
  for (auto& s : steps) d.steps.push_back(Pending{std::move(s), done});
  d.engaged = true;
  // The named thread takes over the whole queue, including steps that were already waiting.
  d.owner = tid;
  d.idle_since = clock_ms();
  g_engaged = true;
}

}  // namespace winp::user

namespace winp::ui {

using winp::user::class_of;

namespace {

// A strict decimal parser: no plus sign, no spaces, no bare minus. The limit of nine characters
// keeps the value at or below 999999999, so the sum cannot overflow an int. On failure the output
// is left untouched.
bool parse_int(std::string_view s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  size_t i = 0;
  bool neg = s[0] == '-';
  if (neg) i = 1;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

// Cuts the next word off the front. Leading blanks are skipped, but after the word exactly one
// separator is removed, so further blanks stay in the rest. From "type 5  hi" the text left after
// the number is " hi", with one blank, and is typed that way.
std::string_view word(std::string_view& rest) {
  size_t b = rest.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(b);
  size_t e = rest.find_first_of(" \t");
  std::string_view w = rest.substr(0, e);
  rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
  return w;
}

// Matches without regard to case. Zero can mean an unknown word because none of the button IDs in
// the table is zero.
int box_answer(std::string_view w) {
  std::string u(w);
  for (auto& c : u) c = char(toupper(static_cast<unsigned char>(c)));
  static const std::pair<const char*, int> names[] = {{"OK", IDOK},       {"CANCEL", IDCANCEL}, {"ABORT", IDABORT},
                                                      {"RETRY", IDRETRY}, {"IGNORE", IDIGNORE}, {"YES", IDYES},
                                                      {"NO", IDNO}};
  for (auto& [n, id] : names)
    if (u == n) return id;
  return 0;
}

}  // namespace

namespace {

// Takes modifiers in any order, then one key name in lower case. "ctrl+shift+a" sets both flags
// and leaves "a".
bool parse_key(std::string_view w, Step& s) {
  auto take = [&](std::string_view prefix) {
    // The word must be longer than the prefix, so a lone "shift+" is not eaten and is refused
    // later as an unknown key.
    if (w.size() > prefix.size() && w.substr(0, prefix.size()) == prefix) {
      w.remove_prefix(prefix.size());
      return true;
    }
    return false;
  };
  for (bool more = true; more;) {
    more = false;
    if (take("shift+")) more = s.shift = true;
    if (take("ctrl+")) more = s.ctrl = true;
  }
  static const std::pair<const char*, UINT> keys[] = {
      {"enter", VK_RETURN}, {"escape", VK_ESCAPE}, {"esc", VK_ESCAPE}, {"tab", VK_TAB},       {"space", VK_SPACE},
      {"back", VK_BACK},    {"delete", VK_DELETE}, {"up", VK_UP},       {"down", VK_DOWN},     {"left", VK_LEFT},
      {"right", VK_RIGHT},  {"home", VK_HOME},     {"end", VK_END},     {"pageup", VK_PRIOR}, {"pagedown", VK_NEXT},
      {"f1", VK_F1}};
  for (auto& [n, vk] : keys)
    if (w == n) {
      s.vkey = vk;
      return true;
    }
  if (w.size() == 1 && ((w[0] >= 'a' && w[0] <= 'z') || (w[0] >= '0' && w[0] <= '9'))) {
    // The virtual-key codes of letters and digits equal their upper-case ASCII codes, so "a"
    // becomes 0x41.
    s.vkey = UINT(toupper(static_cast<unsigned char>(w[0])));
    return true;
  }
  return false;
}

// The text after "select <id>" or "double-click <id>": "#<index>" or an item's text.
bool parse_item(std::string_view& rest, Step& s, std::string& why) {
  if (!rest.empty() && rest.front() == '#') {
    std::string_view n = word(rest);
    n.remove_prefix(1);
    if (!parse_int(n, s.index) || s.index < 0) return (why = "bad index", false);
    return true;
  }
  bool ok = true;
  s.text = utf8_to_u16(rest, &ok);
  rest = {};
  if (!ok) return (why = "text is not UTF-8", false);
  return true;
}

}  // namespace

// Parses all lines or none: steps are gathered in a local list and appended to the output only
// after the last line has passed. On an error the output is unchanged and the message carries the
// line number.
bool parse_steps(std::string_view text, std::vector<Step>& out, std::string* error) {
  std::vector<Step> steps;
  int line = 0;
  auto bad = [&](const std::string& s) {
    if (error) *error = "line " + std::to_string(line) + ": " + s;
    return false;
  };
  while (!text.empty()) {
    // Blank and comment lines are counted too, so numbers in messages match the text.
    ++line;
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Accepts files with CRLF line ends; a carriage return left here would become part of typed
    // text.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    std::string_view rest = l;
    std::string_view verb = word(rest);
    if (verb.empty() || verb[0] == '#') continue;
    Step s;
    s.line = line;
    static const std::pair<const char*, Step::Verb> verbs[] = {
        {"type", Step::type},         {"click", Step::click},       {"select", Step::select},
        {"check", Step::check},       {"activate", Step::activate}, {"ok", Step::ok},
        {"cancel", Step::cancel},     {"answer", Step::answer},     {"wait", Step::wait},
        {"key", Step::key},           {"double-click", Step::double_click}, {"spin", Step::spin},
        {"slide", Step::slide},       {"focus", Step::focus},       {"hover", Step::hover},
        {"help", Step::help},         {"apply", Step::apply},       {"text", Step::q_text},
        {"checked", Step::q_checked},   {"enabled", Step::q_enabled},   {"visible", Step::q_visible},
        {"items", Step::q_items},       {"selection", Step::q_selection}, {"rect", Step::q_rect},
        {"snapshot", Step::snapshot}};
    bool known = false;
    for (auto& [n, v] : verbs)
      if (verb == n) {
        s.verb = v;
        known = true;
      }
    if (!known) return bad("unknown step '" + std::string(verb) + "'");
    // These verbs address a control, so their number is limited to 16 bits. The activate and wait
    // verbs also take a number, but it is a page or a time and may be larger: "wait 100000" is
    // accepted.
    bool needs_id = s.verb == Step::type || s.verb == Step::click || s.verb == Step::select ||
                    s.verb == Step::check || s.verb == Step::double_click || s.verb == Step::spin ||
                    s.verb == Step::slide || s.verb == Step::focus || s.verb == Step::help || s.is_query();
    if (s.verb == Step::key) {
      // An optional control ID, then the key.
      std::string_view first = word(rest), name = first;
      // Below zero means no control was named, and run_step sends the key to the focused window.
      // In "key 12 ctrl+a" the leading digit marks 12 as the control ID.
      s.id = -1;
      if (!first.empty() && first[0] >= '0' && first[0] <= '9') {
        if (!parse_int(first, s.id) || s.id > 0xFFFF)
          return bad("'key' needs a number, not '" + std::string(first) + "'");
        name = word(rest);
      }
      if (!parse_key(name, s)) return bad("unknown key '" + std::string(name) + "'");
    } else if (needs_id || s.verb == Step::activate || s.verb == Step::wait) {
      std::string_view n = word(rest);
      if (!parse_int(n, s.id) || s.id < 0 || (needs_id && s.id > 0xFFFF))
        return bad("'" + std::string(verb) + "' needs a number, not '" + std::string(n) + "'");
    }
    std::string why;
    switch (s.verb) {
      case Step::type: {
        // The rest of the line after one separator, as typed.
        bool ok = true;
        s.text = utf8_to_u16(rest, &ok);
        if (!ok) return bad("text is not UTF-8");
        if (s.text.empty()) return bad("'type' needs text");
        // Branches that use up the whole line empty the rest, otherwise the check for trailing
        // words would refuse the step.
        rest = {};
        break;
      }
      case Step::select:
        if (!parse_item(rest, s, why)) return bad(why);
        if (s.index < 0 && s.text.empty()) return bad("'select' needs an item");
        break;
      case Step::double_click:
        // The item is optional here: without one, the control itself is double-clicked.
        if (!rest.empty() && !parse_item(rest, s, why)) return bad(why);
        break;
      case Step::check: {
        std::string_view v = word(rest);
        if (v == "on")
          s.on = true;
        else if (v != "off")
          return bad("'check' takes on or off");
        break;
      }
      case Step::snapshot: {
        // The rest of the line names a new file of the root.
        bool ok = true;
        s.text = utf8_to_u16(rest, &ok);
        if (!ok) return bad("file name is not UTF-8");
        if (s.text.empty()) return bad("'snapshot' needs a file");
        rest = {};
        break;
      }
      case Step::spin:
      case Step::slide: {
        std::string_view n = word(rest);
        // Zero presses would do nothing and are refused, while zero is a valid position for a
        // slider.
        if (!parse_int(n, s.amount) || (s.verb == Step::spin && s.amount == 0))
          return bad("'" + std::string(verb) + "' needs " + (s.verb == Step::spin ? "presses" : "a position") +
                     ", not '" + std::string(n) + "'");
        break;
      }
      case Step::answer: {
        std::string_view a = word(rest);
        if (a == "file") {
          // The rest of the line is the path; "cancel" alone cancels.
          s.id = kAnswerFile;
          bool ok = true;
          s.text = utf8_to_u16(rest, &ok);
          if (!ok) return bad("text is not UTF-8");
          if (s.text.empty()) return bad("'answer file' needs a path or cancel");
          // An empty text stands for cancel from here on, which is why an empty path was refused
          // just above.
          if (s.text == u"cancel") s.text.clear();
          rest = {};
        } else if (a == "color") {
          s.id = kAnswerColor;
          std::string_view r = word(rest);
          if (r == "cancel") {
            // A cancel is kept as -1, which cannot clash with a color, since RGB gives values from
            // 0 to 0xFFFFFF.
            s.index = -1;
            break;
          }
          int c[3] = {0, 0, 0};
          for (int k = 0; k < 3; ++k) {
            // The first component was already read for the test against "cancel", so only the
            // second and third are fetched here.
            if (k > 0) r = word(rest);
            if (!parse_int(r, c[k]) || c[k] < 0 || c[k] > 255)
              return bad("'answer color' takes r g b of 0..255 or cancel");
          }
          // Red is in the lowest byte: "255 128 0" gives 255 + 128 * 256 = 33023.
          s.index = int(RGB(c[0], c[1], c[2]));
        } else {
          s.id = box_answer(a);
          if (!s.id) return bad("unknown answer");
        }
        break;
      }
      default: break;
    }
    if (s.is_query() && !rest.empty()) {
      // "= value": the rest of the line after one separator.
      std::string_view r = rest;
      size_t b = r.find_first_not_of(" \t");
      if (b != std::string_view::npos && r[b] == '=') {
        // Only one blank after the equals sign is dropped, so an expected value may itself begin
        // with blanks.
        r.remove_prefix(b + 1);
        if (!r.empty() && (r[0] == ' ' || r[0] == '\t')) r.remove_prefix(1);
        bool ok = true;
        s.expected = utf8_to_u16(r, &ok);
        if (!ok) return bad("text is not UTF-8");
        // A flag of its own is needed because the expected value may be empty: "text 5 =" demands
        // an empty text, while "text 5" only records the answer.
        s.expect = true;
        rest = {};
      }
    }
    // Also catches a query followed by something other than an equals sign, since its rest was
    // left in place.
    if (!word(rest).empty()) return bad("trailing words");
    steps.push_back(std::move(s));
  }
  out.insert(out.end(), steps.begin(), steps.end());
  return true;
}

namespace {

const char* query_name(Step::Verb v) {
  switch (v) {
    case Step::q_text: return "text";
    case Step::q_checked: return "check state";
    case Step::q_enabled: return "enabled state";
    case Step::q_visible: return "visibility";
    case Step::q_items: return "items";
    case Step::q_selection: return "selection";
    case Step::q_rect: return "rectangle";
    case Step::hover: return "tooltip";
    default: return "answer";
  }
}

// Widens byte by byte, which is right for ASCII only. It is used here for formatted numbers.
std::u16string ascii16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The reported length only sizes the buffer, with one more unit for the terminator. The text is
// then cut to what was actually copied.
std::u16string window_text(HWND h) {
  int n = GetWindowTextLengthW(h);
  std::u16string t(size_t(std::max(n, 0)) + 1, u'\0');
  int got = GetWindowTextW(h, reinterpret_cast<LPWSTR>(t.data()), int(t.size()));
  t.resize(size_t(std::max(got, 0)));
  return t;
}

// Joins the item texts with bars, as in "Red|Green|Blue". Bars inside an item are not escaped.
std::u16string item_texts(HWND c, bool combo) {
  std::u16string all;
  LRESULT n = SendMessageW(c, combo ? CB_GETCOUNT : LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    LRESULT len = SendMessageW(c, combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN, WPARAM(i), 0);
    if (len < 0) continue;
    std::u16string t(size_t(len) + 1, u'\0');
    LRESULT got = SendMessageW(c, combo ? CB_GETLBTEXT : LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(t.data()));
    // Keeps the length within the buffer's text part; a negative error result becomes an empty
    // item.
    t.resize(size_t(std::clamp<LRESULT>(got, 0, len)));
    if (i) all += u'|';
    all += t;
  }
  return all;
}

// A query's answer; false with the reason when the control has none.
bool answer_query(const Step& s, HWND c, const std::u16string& cls, const std::string& name, std::u16string& out,
                  std::string* error) {
  using winp::user::why;
  bool combo = cls == u"combobox", list = cls == u"listbox";
  switch (s.verb) {
    case Step::q_text: out = window_text(c); return true;
    case Step::q_checked: {
      if (cls != u"button") return why(error, name + " is no button");
      LRESULT st = SendMessageW(c, BM_GETCHECK, 0, 0);
      out = st == BST_CHECKED ? u"on" : st == BST_INDETERMINATE ? u"mixed" : u"off";
      return true;
    }
    case Step::q_enabled: out = IsWindowEnabled(c) ? u"yes" : u"no"; return true;
    case Step::q_visible: out = IsWindowVisible(c) ? u"yes" : u"no"; return true;
    case Step::q_items:
      if (!combo && !list) return why(error, name + " is no combo or list box");
      out = item_texts(c, combo);
      return true;
    case Step::q_selection: {
      if (combo || list) {
        // With nothing selected both messages return -1, and that is the answer given.
        out = ascii16(std::to_string(SendMessageW(c, combo ? CB_GETCURSEL : LB_GETCURSEL, 0, 0)));
      } else if (cls == u"edit") {
        DWORD b = 0, e = 0;
        SendMessageW(c, EM_GETSEL, reinterpret_cast<WPARAM>(&b), reinterpret_cast<LPARAM>(&e));
        // Start and end of the selection, such as "2 5". Equal numbers mean there is only a caret.
        out = ascii16(std::to_string(b) + " " + std::to_string(e));
      } else if (cls == u"msctls_trackbar32") {
        out = ascii16(std::to_string(SendMessageW(c, TBM_GETPOS, 0, 0)));
      } else if (cls == u"msctls_updown32") {
        out = ascii16(std::to_string(int(SendMessageW(c, UDM_GETPOS32, 0, 0))));
      } else {
        return why(error, name + " has no selection");
      }
      return true;
    }
    case Step::q_rect: {
      RECT r{};
      GetWindowRect(c, &r);
      // Left, top, right and bottom in screen coordinates, not relative to the parent.
      out = ascii16(std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
                    std::to_string(r.bottom));
      return true;
    }
    case Step::hover:
      out = hover(c);
      if (out.empty()) return why(error, "no tooltip shows for " + name);
      return true;
    default: return why(error, "step not runnable");
  }
}

// Keys go through the thread's input queue, so the loop's IsDialogMessageW
// and TranslateMessage see them as they would a keyboard's.
void press_key(HWND to, const Step& s) {
  using winp::user::post_input;
  if (s.ctrl) post_input(to, WM_KEYDOWN, VK_CONTROL, 1);
  if (s.shift) post_input(to, WM_KEYDOWN, VK_SHIFT, 1);
  post_input(to, WM_KEYDOWN, s.vkey, 1);
  post_input(to, WM_KEYUP, s.vkey, LPARAM(0xC0000001));
  if (s.shift) post_input(to, WM_KEYUP, VK_SHIFT, LPARAM(0xC0000001));
  if (s.ctrl) post_input(to, WM_KEYUP, VK_CONTROL, LPARAM(0xC0000001));
}

// Filters out the hidden fallback find_control may return, so a button on a page that is not shown
// counts as absent.
HWND visible_button(HWND top, int id) {
  HWND b = winp::user::find_control(top, id);
  return b && IsWindowVisible(b) ? b : nullptr;
}

}  // namespace

// Carries out one step on the calling thread and returns false with a reason if it cannot. Steps
// that need no window come first, then those that act on the whole window, then queries, and last
// the actions on one control. Called directly, it treats a wait as done at once, because the delay
// is kept by driver_idle.
bool run_step(const Step& s, std::string* error, std::u16string* answer) {
  using winp::user::find_control;
  using winp::user::mouse_click;
  using winp::user::title_of;
  using winp::user::why;
  if (s.verb == Step::answer) {
    if (s.id == kAnswerFile)
      script_file_answer(s.text);
    else if (s.id == kAnswerColor)
      script_color_answer(s.index);
    else
      script_box_answer(s.id);
    return true;
  }
  if (s.verb == Step::wait) return true;
  HWND top = winp::user::target_window();
  if (!top) return why(error, "no window to take the step");
  if (s.verb == Step::snapshot) {
    if (!snapshot(top, s.text))
      return why(error, "cannot write a snapshot of " + title_of(top) + " to " + u16_to_utf8(s.text) + " (error " +
                            std::to_string(GetLastError()) + ")");
    return true;
  }
  if (s.verb == Step::activate) {
    if (!activate_page(top, s.id)) return why(error, "no page " + std::to_string(s.id) + " in " + title_of(top));
    return true;
  }
  if (s.verb == Step::ok || s.verb == Step::cancel) {
    int id = s.verb == Step::ok ? IDOK : IDCANCEL;
    HWND b = visible_button(top, id);
    if (b) {
      if (!IsWindowEnabled(b)) return why(error, "the button is disabled in " + title_of(top));
      mouse_click(b);
    } else {
      // A window without a visible button of that ID gets the command the button would have sent.
      SendMessageW(top, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
    }
    return true;
  }
  if (s.verb == Step::apply) {
    HWND b = visible_button(top, ID_APPLY_NOW);
    if (!b) return why(error, "no Apply button in " + title_of(top));
    if (!IsWindowEnabled(b)) return why(error, "the Apply button is disabled in " + title_of(top));
    mouse_click(b);
    return true;
  }
  if (s.verb == Step::key && s.id < 0) {
    HWND f = GetFocus();
    // With no focused window on this thread the key goes to the top window.
    press_key(f ? f : top, s);
    return true;
  }
  bool query = s.is_query();
  // For a query, ID 0 means the window itself, so "text 0" reads its title.
  HWND c = query && s.id == 0 ? top : find_control(top, s.id);
  std::string name = query && s.id == 0 ? title_of(top) : "control " + std::to_string(s.id) + " of " + title_of(top);
  if (!c) return why(error, "no " + name);
  std::u16string cls = class_of(c);
  if (query) {
    std::u16string value;
    // Queries come before the enabled test below, so disabled controls can be asked too. The call
    // sends messages and therefore runs before the lock is taken.
    if (!answer_query(s, c, cls, name, value, error)) return false;
    {
      auto& d = winp::user::drv();
      std::lock_guard lk(d.mu);
      d.answers.push_back(QueryAnswer{s.line, s.verb, s.id, value});
    }
    // The answer is handed out before the comparison, so the caller also gets it when the step
    // then fails.
    if (answer) *answer = value;
    if (s.expect && value != s.expected)
      return why(error, std::string(query_name(s.verb)) + " of " + name + " is \"" + u16_to_utf8(value) +
                            "\", not \"" + u16_to_utf8(s.expected) + "\"");
    return true;
  }
  if (!IsWindowEnabled(c)) return why(error, name + " is disabled");
  switch (s.verb) {
    case Step::type:
      SetFocus(c);
      // One message per UTF-16 unit, so a character outside the basic plane arrives as two. No
      // key-down or key-up messages are sent.
      for (char16_t ch : s.text) SendMessageW(c, WM_CHAR, WPARAM(ch), 1);
      return true;
    case Step::key:
      SetFocus(c);
      press_key(c, s);
      return true;
    case Step::click:
      mouse_click(c);
      return true;
    case Step::double_click: {
      if (cls == u"listbox" && (s.index >= 0 || !s.text.empty())) {
        int index = s.index;
        if (index < 0) {
          // A start of -1 makes the search cover the list from its first item. The whole text must
          // match, not just its beginning.
          LRESULT i = SendMessageW(c, LB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(s.text.c_str()));
          if (i < 0) return why(error, "no item \"" + u16_to_utf8(s.text) + "\" in " + name);
          index = int(i);
        }
        if (!list_pick(c, index, true)) return why(error, "no item " + std::to_string(index) + " in " + name);
        return true;
      }
      if (s.index >= 0 || !s.text.empty()) return why(error, name + " is no list box");
      // The second press of a double click arrives as WM_LBUTTONDBLCLK.
      RECT r{};
      GetClientRect(c, &r);
      LPARAM at = MAKELPARAM((r.right - r.left) / 2, (r.bottom - r.top) / 2);
      SendMessageW(c, WM_LBUTTONDOWN, MK_LBUTTON, at);
      SendMessageW(c, WM_LBUTTONUP, 0, at);
      // The first click may have destroyed the control, so its handle is tested again before both
      // of the following messages.
      if (IsWindow(c)) SendMessageW(c, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
      if (IsWindow(c)) SendMessageW(c, WM_LBUTTONUP, 0, at);
      return true;
    }
    case Step::check: {
      if (cls != u"button") return why(error, name + " is no button");
      bool on = SendMessageW(c, BM_GETCHECK, 0, 0) == BST_CHECKED;
      // A click happens only when the state differs. It goes through the mouse path so the control
      // and its parent react as they would to a user; clicking regardless would toggle a box that
      // is already right.
      if (on != s.on) mouse_click(c);
      return true;
    }
    case Step::select: {
      bool combo = cls == u"combobox", list = cls == u"listbox";
      if (!combo && !list) return why(error, name + " is no combo or list box");
      int index = s.index;
      // The item's text is turned into an index first, so both ways of naming it end in the same
      // pick call.
      if (index < 0) {
        LRESULT i = SendMessageW(c, combo ? CB_FINDSTRINGEXACT : LB_FINDSTRINGEXACT, WPARAM(-1),
                                 reinterpret_cast<LPARAM>(s.text.c_str()));
        if (i < 0) return why(error, "no item \"" + u16_to_utf8(s.text) + "\" in " + name);
        index = int(i);
      }
      if (!(combo ? combo_pick(c, index) : list_pick(c, index)))
        return why(error, "no item " + std::to_string(index) + " in " + name);
      return true;
    }
    case Step::spin:
      if (!spin(c, s.amount)) return why(error, name + " is no up-down control");
      return true;
    case Step::slide:
      if (!slide(c, s.amount)) return why(error, name + " is no trackbar");
      return true;
    case Step::focus:
      SetFocus(c);
      // SetFocus may be undone or redirected by the window's own handlers, so the result is
      // checked.
      if (GetFocus() != c) return why(error, name + " does not take the focus");
      return true;
    case Step::help: {
      RECT r{};
      GetWindowRect(c, &r);
      HELPINFO hi{};
      hi.cbSize = sizeof hi;
      hi.iContextType = HELPINFO_WINDOW;
      hi.iCtrlId = GetDlgCtrlID(c);
      hi.hItemHandle = c;
      // The centre of the control in screen coordinates: edges 100 and 180 give 140.
      hi.MousePos = POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
      SendMessageW(c, WM_HELP, 0, reinterpret_cast<LPARAM>(&hi));
      return true;
    }
    default: return why(error, "step not runnable");
  }
}

// The steps belong to the calling thread, so it must be the one whose message loop is to play
// them.
void queue_steps(std::vector<Step> steps) {
  winp::user::queue_steps_for(current_tid(), std::move(steps), false, nullptr);
}

// A step that is running is no longer counted, because it was taken out before it started.
size_t steps_left() {
  auto& d = winp::user::drv();
  std::lock_guard lk(d.mu);
  return d.steps.size();
}

// Forgets steps, failures and answers and switches the driver off. The failure handler stays set,
// and the outside sources are not read again, as the once flag is not reset.
void clear_steps() {
  auto& d = winp::user::drv();
  std::lock_guard lk(d.mu);
  d.steps.clear();
  d.failures.clear();
  d.answers.clear();
  d.engaged = false;
  d.outside = false;
  d.owner = 0;
  d.next_at = 0;
  winp::user::g_engaged = false;
}

// Replaces the handler used before. Null brings back the message on stderr.
void on_step_failure(void (*handler)(const std::string&)) {
  auto& d = winp::user::drv();
  std::lock_guard lk(d.mu);
  d.handler = handler;
}

// Returns a copy, so the caller can go through it while further steps add failures.
std::vector<std::string> step_failures() {
  auto& d = winp::user::drv();
  std::lock_guard lk(d.mu);
  return d.failures;
}

std::vector<QueryAnswer> query_answers() {
  auto& d = winp::user::drv();
  std::lock_guard lk(d.mu);
  return d.answers;
}

}  // namespace winp::ui
