// The test driver's steps: a small line language, and a player that runs one
// step at each idle point of the UI thread's message loops. Steps come from
// queue_steps, from WINUI_SCRIPT=<file>, or, for a program started as a
// process of its own, from $WINROOT/windows/steps.txt (taken whole by the
// first process that goes idle).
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

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>

namespace winp::user {
namespace {

constexpr uint64_t kIdleLimit = 30000;  // layer ms a modal loop may wait with no step
constexpr size_t kMaxStepText = 1u << 20;

struct Driver {
  std::mutex mu;
  std::deque<winp::ui::Step> steps;
  std::vector<std::string> failures;
  void (*handler)(const std::string&) = nullptr;
  bool engaged = false;
  DWORD owner = 0;           // the thread that plays the steps; 0: the first to go idle
  uint64_t next_at = 0;      // a wait step's end
  uint64_t idle_since = 0;   // the last step, or the start of the innermost modal loop
};

Driver& drv() {
  static auto* d = new Driver;
  return *d;
}

std::atomic<bool> g_engaged{false};
std::once_flag g_loaded;
thread_local int t_modal = 0;

void fail(const std::string& why) {
  void (*h)(const std::string&);
  {
    std::lock_guard lk(drv().mu);
    drv().failures.push_back(why);
    h = drv().handler;
  }
  if (h)
    h(why);
  else
    fprintf(stderr, "winui: %s\n", why.c_str());
}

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
  for (auto& s : steps) drv().steps.push_back(std::move(s));
  drv().engaged = true;
  drv().owner = 0;
  drv().idle_since = clock_ms();
  g_engaged = true;
}

std::string title_of(HWND h) {
  WCHAR buf[256];
  int n = GetWindowTextW(h, buf, 256);
  return "\"" + u16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), size_t(n))) + "\"";
}

HWND target_window() {
  struct Find {
    HWND found = nullptr;
  } f;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND h, LPARAM p) -> BOOL {
        if (!IsWindowVisible(h) || !IsWindowEnabled(h)) return TRUE;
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

std::u16string class_of(HWND h) {
  WCHAR buf[64];
  int n = GetClassNameW(h, buf, 64);
  std::u16string c(reinterpret_cast<const char16_t*>(buf), size_t(n > 0 ? n : 0));
  for (auto& ch : c) ch = fold16(ch);
  return c;
}

void mouse_click(HWND c) {
  RECT r{};
  GetClientRect(c, &r);
  LPARAM at = MAKELPARAM((r.right - r.left) / 2, (r.bottom - r.top) / 2);
  SendMessageW(c, WM_LBUTTONDOWN, 1 /* the left button is down */, at);
  SendMessageW(c, WM_LBUTTONUP, 0, at);
}

bool why(std::string* error, const std::string& s) {
  if (error) *error = s;
  return false;
}

}  // namespace

int& modal_depth() { return t_modal; }

void modal_entered() {
  if (!g_engaged) return;
  std::lock_guard lk(drv().mu);
  drv().idle_since = clock_ms();
}

void driver_load() { std::call_once(g_loaded, load_outside_steps); }

bool driver_active() { return g_engaged; }

bool driver_idle() {
  if (!g_engaged) return false;
  winp::ui::Step step;
  uint64_t now = clock_ms();
  {
    std::lock_guard lk(drv().mu);
    Driver& d = drv();
    if (d.owner == 0) d.owner = current_tid();
    if (d.owner != current_tid()) return false;
    if (d.steps.empty()) {
      if (t_modal == 0 || now < d.idle_since + kIdleLimit) return false;
      d.idle_since = now;
    } else {
      if (now < d.next_at) return false;
      step = d.steps.front();
      d.steps.pop_front();
      d.idle_since = now;
      if (step.verb == winp::ui::Step::wait) {
        d.next_at = now + uint64_t(step.id);
        return true;
      }
      goto run;
    }
  }
  // A modal loop with nothing left to play: fail and leave it rather than hang.
  {
    HWND top = target_window();
    fail("a modal loop waited 30 s with no step" + (top ? " in " + title_of(top) : std::string()));
    if (top) {
      if (!EndDialog(top, IDCANCEL)) PostMessageW(top, WM_CLOSE, 0, 0);
    }
    return true;
  }
run:
  std::string err;
  if (!winp::ui::run_step(step, &err)) fail("line " + std::to_string(step.line) + ": " + err);
  return true;
}

uint64_t driver_deadline() {
  if (!g_engaged) return UINT64_MAX;
  std::lock_guard lk(drv().mu);
  Driver& d = drv();
  if (d.owner != 0 && d.owner != current_tid()) return UINT64_MAX;
  if (!d.steps.empty()) return d.next_at;
  return t_modal > 0 ? d.idle_since + kIdleLimit : UINT64_MAX;
}

void queue_steps_for(DWORD tid, std::vector<winp::ui::Step> steps) {
  std::call_once(g_loaded, load_outside_steps);
  auto& d = drv();
  std::lock_guard lk(d.mu);
  for (auto& s : steps) d.steps.push_back(std::move(s));
  d.engaged = true;
  d.owner = tid;
  d.idle_since = clock_ms();
  g_engaged = true;
}

}  // namespace winp::user

namespace winp::ui {

using winp::user::class_of;

namespace {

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

bool parse_steps(std::string_view text, std::vector<Step>& out, std::string* error) {
  std::vector<Step> steps;
  int line = 0;
  auto bad = [&](const std::string& s) {
    if (error) *error = "line " + std::to_string(line) + ": " + s;
    return false;
  };
  while (!text.empty()) {
    ++line;
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    std::string_view rest = l;
    std::string_view verb = word(rest);
    if (verb.empty() || verb[0] == '#') continue;
    Step s;
    s.line = line;
    static const std::pair<const char*, Step::Verb> verbs[] = {
        {"type", Step::type},         {"click", Step::click}, {"select", Step::select},
        {"check", Step::check},       {"activate", Step::activate}, {"ok", Step::ok},
        {"cancel", Step::cancel},     {"answer", Step::answer}, {"wait", Step::wait},
        {"snapshot", Step::snapshot}};
    bool known = false;
    for (auto& [n, v] : verbs)
      if (verb == n) {
        s.verb = v;
        known = true;
      }
    if (!known) return bad("unknown step '" + std::string(verb) + "'");
    bool needs_id = s.verb == Step::type || s.verb == Step::click || s.verb == Step::select || s.verb == Step::check;
    if (needs_id || s.verb == Step::activate || s.verb == Step::wait) {
      std::string_view n = word(rest);
      if (!parse_int(n, s.id) || s.id < 0 || (needs_id && s.id > 0xFFFF))
        return bad("'" + std::string(verb) + "' needs a number, not '" + std::string(n) + "'");
    }
    switch (s.verb) {
      case Step::type: {
        // The rest of the line after one separator, as typed.
        bool ok = true;
        s.text = utf8_to_u16(rest, &ok);
        if (!ok) return bad("text is not UTF-8");
        if (s.text.empty()) return bad("'type' needs text");
        rest = {};
        break;
      }
      case Step::select: {
        if (!rest.empty() && rest.front() == '#') {
          std::string_view n = word(rest);
          n.remove_prefix(1);
          if (!parse_int(n, s.index) || s.index < 0) return bad("bad index");
        } else {
          bool ok = true;
          s.text = utf8_to_u16(rest, &ok);
          if (!ok) return bad("text is not UTF-8");
          if (s.text.empty()) return bad("'select' needs an item");
          rest = {};
        }
        break;
      }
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
      case Step::answer: {
        std::string_view a = word(rest);
        if (a == "file") {
          // The rest of the line is the path; "cancel" alone cancels.
          s.id = kAnswerFile;
          bool ok = true;
          s.text = utf8_to_u16(rest, &ok);
          if (!ok) return bad("text is not UTF-8");
          if (s.text.empty()) return bad("'answer file' needs a path or cancel");
          if (s.text == u"cancel") s.text.clear();
          rest = {};
        } else if (a == "color") {
          s.id = kAnswerColor;
          std::string_view r = word(rest);
          if (r == "cancel") {
            s.index = -1;
            break;
          }
          int c[3] = {0, 0, 0};
          for (int k = 0; k < 3; ++k) {
            if (k > 0) r = word(rest);
            if (!parse_int(r, c[k]) || c[k] < 0 || c[k] > 255)
              return bad("'answer color' takes r g b of 0..255 or cancel");
          }
          s.index = int(RGB(c[0], c[1], c[2]));
        } else {
          s.id = box_answer(a);
          if (!s.id) return bad("unknown answer");
        }
        break;
      }
      default: break;
    }
    if (!word(rest).empty()) return bad("trailing words");
    steps.push_back(std::move(s));
  }
  out.insert(out.end(), steps.begin(), steps.end());
  return true;
}

bool run_step(const Step& s, std::string* error) {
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
    HWND b = find_control(top, id);
    if (b && IsWindowVisible(b)) {
      if (!IsWindowEnabled(b)) return why(error, "the button is disabled in " + title_of(top));
      mouse_click(b);
    } else {
      SendMessageW(top, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
    }
    return true;
  }
  HWND c = find_control(top, s.id);
  std::string name = "control " + std::to_string(s.id) + " of " + title_of(top);
  if (!c) return why(error, "no " + name);
  if (!IsWindowEnabled(c)) return why(error, name + " is disabled");
  std::u16string cls = class_of(c);
  switch (s.verb) {
    case Step::type:
      SetFocus(c);
      for (char16_t ch : s.text) SendMessageW(c, WM_CHAR, WPARAM(ch), 1);
      return true;
    case Step::click:
      mouse_click(c);
      return true;
    case Step::check: {
      if (cls != u"button") return why(error, name + " is no button");
      bool on = SendMessageW(c, BM_GETCHECK, 0, 0) == BST_CHECKED;
      if (on != s.on) mouse_click(c);
      return true;
    }
    case Step::select: {
      bool combo = cls == u"combobox", list = cls == u"listbox";
      if (!combo && !list) return why(error, name + " is no combo or list box");
      int index = s.index;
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
    default: return why(error, "step not runnable");
  }
}

void queue_steps(std::vector<Step> steps) { winp::user::queue_steps_for(current_tid(), std::move(steps)); }

size_t steps_left() {
  auto& d = winp::user::drv();
  std::lock_guard lk(d.mu);
  return d.steps.size();
}

void clear_steps() {
  auto& d = winp::user::drv();
  std::lock_guard lk(d.mu);
  d.steps.clear();
  d.failures.clear();
  d.engaged = false;
  d.owner = 0;
  d.next_at = 0;
  winp::user::g_engaged = false;
}

void on_step_failure(void (*handler)(const std::string&)) {
  auto& d = winp::user::drv();
  std::lock_guard lk(d.mu);
  d.handler = handler;
}

std::vector<std::string> step_failures() {
  auto& d = winp::user::drv();
  std::lock_guard lk(d.mu);
  return d.failures;
}

}  // namespace winp::ui
