// MessageBoxW: a real dialog built by the layer, answered by a script. Every
// box is recorded (owner, caption, text, flags, answer), in the process and in
// $WINROOT/windows/boxes.txt; answers come from the process's queue or, for
// programs started as processes of their own, from the first line of
// $WINROOT/windows/answers.txt. Without an answer: WINUI_BOXES=strict (tests)
// records the box unanswered and returns 0; unattended answers OK; otherwise
// the text goes to standard error and the box waits for its buttons.
#include "user/wm.h"

#include <win/kernel.h>
#include <winp/base.h>
#include <winp/ui.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

namespace {

// Guards both answers() and records(). All three objects live on the heap and are not freed, so no
// destructor runs at exit while another thread may still be in a box.
std::mutex& bmu() {
  static auto* m = new std::mutex;
  return *m;
}
std::deque<int>& answers() {
  static auto* q = new std::deque<int>;
  return *q;
}
std::vector<winp::ui::BoxRecord>& records() {
  static auto* v = new std::vector<winp::ui::BoxRecord>;
  return *v;
}

// label points at a string literal, so a Button can be copied freely and owns nothing.
struct Button {
  int id;
  const char16_t* label;
};

// The order here is the order on screen, left to right, and the index that MB_DEFMASK selects. The
// list is not empty for any type, which MessageBoxW relies on when it takes front().
std::vector<Button> buttons_for(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, u"&Abort"}, {IDRETRY, u"&Retry"}, {IDIGNORE, u"&Ignore"}};
    case MB_YESNOCANCEL: return {{IDYES, u"&Yes"}, {IDNO, u"&No"}, {IDCANCEL, u"Cancel"}};
    case MB_YESNO: return {{IDYES, u"&Yes"}, {IDNO, u"&No"}};
    case MB_RETRYCANCEL: return {{IDRETRY, u"&Retry"}, {IDCANCEL, u"Cancel"}};
    default: return {{IDOK, u"OK"}};
  }
}

// The layer's folder for window files, made on first use and kept to the user.
std::string windows_dir() {
  std::string root = winp::root_dir();
  if (root.empty()) return std::string();
  std::string d = root + "/windows";
  // EEXIST is the normal case after the first run. An empty result means no folder, and the
  // callers then skip their file.
  if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  return d;
}

// Only trailing spaces and carriage returns are cut, and case is ignored: "yes \r" becomes "YES"
// and gives IDYES. An unknown word gives 0, which means no answer.
int answer_from_word(std::string w) {
  while (!w.empty() && (w.back() == '\r' || w.back() == ' ')) w.pop_back();
  for (auto& c : w) c = char(toupper(static_cast<unsigned char>(c)));
  static const std::pair<const char*, int> names[] = {{"OK", IDOK},         {"CANCEL", IDCANCEL}, {"ABORT", IDABORT},
                                                      {"RETRY", IDRETRY},   {"IGNORE", IDIGNORE}, {"YES", IDYES},
                                                      {"NO", IDNO}};
  for (auto& [n, id] : names)
    if (w == n) return id;
  return 0;
}

// Takes the first line of the answers file under a lock, so that processes
// sharing the root take one answer each.
int answer_from_file() {
  std::string d = windows_dir();
  if (d.empty()) return 0;
  // There is no O_CREAT, so a missing file simply means no answer. O_NOFOLLOW makes the open fail
  // if the last path component is a symbolic link.
  int fd = ::open((d + "/answers.txt").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  int answer = 0;
  // The lock must span both the read and the rewrite; otherwise two processes could read the same
  // first line before either removes it.
  if (::flock(fd, LOCK_EX) == 0) {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && all.size() < (1u << 20)) all.append(buf, size_t(n));
    // "yes\nno\n" splits into "yes" and "no\n". With no newline, substr takes the whole text as
    // the first line and nothing is left over.
    size_t nl = all.find('\n');
    std::string first = all.substr(0, nl);
    std::string rest = nl == std::string::npos ? std::string() : all.substr(nl + 1);
    if (!first.empty()) {
      answer = answer_from_word(first);
      // The file is rewritten through the locked descriptor. Without the seek, the write would
      // start at the old read offset and leave a run of zero bytes in front. A word that names no
      // answer is removed too.
      if (::lseek(fd, 0, SEEK_SET) == 0 && ::ftruncate(fd, 0) == 0 && !rest.empty()) {
        ssize_t w = ::write(fd, rest.data(), rest.size());
        (void)w;
      }
    }
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return answer;
}

// Tabs separate the fields and newlines the records, so both become spaces to keep one box on one
// line.
std::string flat(const std::u16string& s) {
  std::string u = winp::u16_to_utf8(s);
  for (auto& c : u)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return u;
}

// A Yes/No box answered Yes ends in "0x00000004", a tab and "6". The owner and the button labels
// are not written here. O_APPEND and a single write put the line at the current end of the file,
// even when several processes share it.
void append_record_file(const winp::ui::BoxRecord& r) {
  std::string d = windows_dir();
  if (d.empty()) return;
  int fd = ::open((d + "/boxes.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  char flags[16];
  snprintf(flags, sizeof flags, "0x%08X", r.flags);
  std::string line = flat(r.caption) + "\t" + flat(r.text) + "\t" + flags + "\t" + std::to_string(r.answer) + "\n";
  ssize_t w = ::write(fd, line.data(), line.size());
  (void)w;
  ::close(fd);
}

// ---- the box as a dialog template ----

void put16(std::vector<BYTE>& b, WORD v) {
  // Low byte first, the order in which the template's words are read back from memory.
  b.push_back(BYTE(v & 0xFF));
  b.push_back(BYTE(v >> 8));
}
void put32(std::vector<BYTE>& b, DWORD v) {
  put16(b, WORD(v & 0xFFFF));
  put16(b, WORD(v >> 16));
}
void putstr(std::vector<BYTE>& b, const std::u16string& s) {
  for (char16_t c : s) put16(b, c);
  put16(b, 0);
}
void align(std::vector<BYTE>& b) {
  while (b.size() % 4) b.push_back(0);
}
// Appends one DLGITEMTEMPLATE, which must start on a four-byte boundary. The 0xFFFF word says that
// a class atom follows instead of a name: 0x80 is a button, 0x82 a static. The last word says
// there is no creation data.
void item(std::vector<BYTE>& b, DWORD style, DWORD ex, short x, short y, short cx, short cy, WORD id, WORD cls,
          const std::u16string& text) {
  align(b);
  put32(b, style);
  put32(b, ex);
  put16(b, WORD(x));
  put16(b, WORD(y));
  put16(b, WORD(cx));
  put16(b, WORD(cy));
  put16(b, id);
  put16(b, 0xFFFF);
  put16(b, cls);
  putstr(b, text);
  put16(b, 0);
}

std::vector<BYTE> build(const std::u16string& caption, const std::u16string& text, UINT type) {
  auto btns = buttons_for(type);
  DWORD ex = ((type & MB_RTLREADING) ? WS_EX_RTLREADING : 0) | ((type & MB_RIGHT) ? WS_EX_RIGHT : 0) |
             ((type & MB_TOPMOST) ? WS_EX_TOPMOST : 0);
  // In dialog units: two buttons need at least 140, 50 characters of text ask for 240, and text
  // alone cannot push the width past 400.
  short width = short(std::max<size_t>(60 * btns.size() + 20, std::min<size_t>(text.size() * 4 + 40, 400)));
  std::vector<BYTE> b;
  put32(b, DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE);
  put32(b, ex);
  // Must equal the number of item() calls below: the buttons and the one static text.
  put16(b, WORD(btns.size() + 1));
  put16(b, 0);
  put16(b, 0);
  put16(b, WORD(width));
  put16(b, 70);
  put16(b, 0);  // menu
  put16(b, 0);  // class
  putstr(b, caption);
  // DS_SETFONT requires the point size and face name right after the caption.
  put16(b, 8);
  putstr(b, u"MS Shell Dlg");
  // SS_NOPREFIX keeps an ampersand in the message from turning into an underline.
  item(b, WS_CHILD | WS_VISIBLE | SS_NOPREFIX | ((type & MB_RIGHT) ? SS_RIGHT : SS_LEFT), ex, 10, 10,
       short(width - 20), 30, 0xFFFF, 0x82, text);
  // MB_DEFBUTTON2 is 0x100, so the shift gives index 1.
  UINT def = (type & MB_DEFMASK) >> 8;
  for (size_t i = 0; i < btns.size(); ++i) {
    DWORD st = WS_CHILD | WS_VISIBLE | WS_TABSTOP | (i == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | (i == 0 ? WS_GROUP : 0);
    // The row is set from the right edge: with width 140 and two buttons, x is 20 and 80, leaving
    // 10 units after the last one.
    item(b, st, 0, short(width - 60 * short(btns.size() - i)), 48, 50, 14, WORD(btns[i].id), 0x80, btns[i].label);
  }
  return b;
}

// Lives on the stack of MessageBoxW and reaches box_proc as a pointer. That holds because the
// modal call returns only after the dialog has ended.
struct Box {
  UINT type;
  int scripted;  // the answer to give, 0 for none
  std::vector<Button> buttons;
};

bool has(const Box& b, int id) {
  for (auto& x : b.buttons)
    if (x.id == id) return true;
  return false;
}

constexpr UINT kAnswer = WM_APP + 0x3A1;

INT_PTR CALLBACK box_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  Box* box = reinterpret_cast<Box*>(GetWindowLongPtrW(h, DWLP_USER));
  switch (m) {
    case WM_INITDIALOG: {
      SetWindowLongPtrW(h, DWLP_USER, l);
      box = reinterpret_cast<Box*>(l);
      // Posted, not sent, so that the click comes after initialisation has finished and the
      // dialog's own loop is running.
      if (box->scripted) PostMessageW(h, kAnswer, 0, 0);
      UINT def = (box->type & MB_DEFMASK) >> 8;
      HWND first = def < box->buttons.size() ? GetDlgItem(h, box->buttons[def].id) : nullptr;
      if (first) SetFocus(first);
      // FALSE keeps the focus set above; TRUE would let the dialog manager choose the control.
      return FALSE;
    }
    case kAnswer:
      // The answer presses its button, as a person would.
      SendMessageW(GetDlgItem(h, box->scripted), BM_CLICK, 0, 0);
      return TRUE;
    case WM_COMMAND:
      // BN_CLICKED is 0, so the IDCANCEL and IDOK commands made by Esc and Enter pass this test
      // too.
      if (HIWORD(w) != BN_CLICKED) return FALSE;
      // Esc on a Yes/No box matches neither branch, so the box stays open.
      if (has(*box, LOWORD(w))) {
        EndDialog(h, LOWORD(w));
      } else if (LOWORD(w) == IDCANCEL && (box->type & MB_TYPEMASK) == MB_OK) {
        EndDialog(h, IDOK);  // Esc on a box with only OK
      }
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

namespace winp::ui {

// Answers are used in the order queued. The id is not checked here, but in MessageBoxW against the
// buttons of the box that takes it.
void script_box_answer(int id) {
  std::lock_guard lk(bmu());
  answers().push_back(id);
}

// Returns a copy made under the lock, so the caller can walk it while other threads add boxes.
std::vector<BoxRecord> message_boxes() {
  std::lock_guard lk(bmu());
  return records();
}

void clear_message_boxes() {
  std::lock_guard lk(bmu());
  records().clear();
  answers().clear();
}

// Read again for each box, so a change takes effect at the next one. Unset or unknown values mean
// wait.
BoxMode box_mode() {
  const char* m = std::getenv("WINUI_BOXES");
  if (m && strcmp(m, "strict") == 0) return BoxMode::strict;
  if (m && strcmp(m, "unattended") == 0) return BoxMode::unattended;
  return BoxMode::wait;
}

}  // namespace winp::ui

extern "C" int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  using namespace winp::ui;
  BoxRecord rec;
  rec.owner = owner;
  rec.text = winp::u16(text);
  rec.caption = caption ? winp::u16(caption) : std::u16string(u"Error");
  rec.flags = type;
  Box box{type, 0, buttons_for(type)};
  for (auto& b : box.buttons) rec.buttons.push_back(b.label);
  {
    // Held only while taking the answer. The dialog runs a message loop that can open another box
    // on this thread, and this mutex cannot be locked twice.
    std::lock_guard lk(bmu());
    if (!answers().empty()) {
      box.scripted = answers().front();
      answers().pop_front();
    }
  }
  // The queue goes first, and a queued 0 counts as no answer. Both sources come before the
  // unattended default.
  if (!box.scripted) box.scripted = answer_from_file();
  BoxMode mode = box_mode();
  // This is the first button, not always OK: a Yes/No box is answered Yes, and an
  // Abort/Retry/Ignore box Abort.
  if (!box.scripted && mode == BoxMode::unattended) box.scripted = box.buttons.front().id;
  if (box.scripted && !has(box, box.scripted)) {
    // An answer naming no button of this box is a fault of the script.
    winp::debug_write(u"message box: the scripted answer names no button of \"" + rec.text + u"\"\n");
    box.scripted = 0;
  }
  if (!box.scripted || mode == BoxMode::unattended) {
    std::string line = "message box: " + flat(rec.caption) + ": " + flat(rec.text) + "\n";
    fputs(line.c_str(), stderr);
  }
  // Strict mode creates no window, so a test without an answer fails at once instead of hanging.
  if (!box.scripted && mode == BoxMode::strict) {
    rec.answer = 0;
    rec.scripted = false;
    append_record_file(rec);
    std::lock_guard lk(bmu());
    records().push_back(rec);
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  rec.scripted = box.scripted != 0;
  std::vector<BYTE> tmpl = build(rec.caption, rec.text, type);
  INT_PTR r = DialogBoxIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATE>(tmpl.data()), owner, box_proc,
                                      reinterpret_cast<LPARAM>(&box));
  // A negative result means the dialog could not be created; it is reported as 0, the failure
  // value of MessageBoxW.
  rec.answer = r < 0 ? 0 : int(r);
  // Recorded after the dialog closes, so a box opened from within another is listed before the
  // outer one.
  append_record_file(rec);
  {
    std::lock_guard lk(bmu());
    records().push_back(rec);
  }
  return rec.answer;
}
