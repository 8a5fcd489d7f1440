// GetOpenFileNameW and ChooseColorW: dialogs built by the layer from
// in-memory templates, run modally, answered by a queued answer or a person,
// recorded like message boxes. CommDlgExtendedError is kept per thread.
#include <win/commdlg.h>
#include <win/dlgs.h>
#include <win/kernel.h>
#include <winp/base.h>
#include <winp/ui.h>

#include "comdlg/filters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using winp::ui::CommonDialogRecord;

// Each call to GetOpenFileNameW or ChooseColorW starts by setting this to 0, so after a plain
// cancel it reads 0 and a caller can tell a cancel from a failure.
thread_local DWORD t_error = 0;

// Guards the two answer queues and the record list. Like those three, the mutex is allocated once
// and not freed, so a call made while static objects are being destroyed at exit still finds it
// alive.
std::mutex& mu() {
  static auto* m = new std::mutex;
  return *m;
}
// Answers waiting for the open-file dialog, oldest first. Hold mu() while touching the queue. An
// empty string stands for a cancel.
std::deque<std::u16string>& file_answers() {
  static auto* q = new std::deque<std::u16string>;
  return *q;
}
// Answers waiting for the colour dialog, oldest first, also under mu(). A negative number stands
// for a cancel.
std::deque<long>& color_answers() {
  static auto* q = new std::deque<long>;
  return *q;
}
std::vector<CommonDialogRecord>& records() {
  static auto* v = new std::vector<CommonDialogRecord>;
  return *v;
}

// ---- answers ----

struct Answer {
  // Set while an answer is waiting to be applied. The dialog procedure clears it as it takes the
  // answer, so one answer presses one button.
  bool given = false;
  bool cancel = false;
  std::u16string file;
  COLORREF color = 0;
};

// Takes the oldest queued answer. With an empty queue it returns given == false, which leaves the
// decision to the mode.
Answer next_file_answer() {
  std::lock_guard lk(mu());
  Answer a;
  if (file_answers().empty()) return a;
  a.given = true;
  a.file = file_answers().front();
  a.cancel = a.file.empty();
  file_answers().pop_front();
  return a;
}

Answer next_color_answer() {
  std::lock_guard lk(mu());
  Answer a;
  if (color_answers().empty()) return a;
  a.given = true;
  long c = color_answers().front();
  a.cancel = c < 0;
  // A COLORREF holds 0x00BBGGRR, so the top byte is masked off: 0x010000FF becomes 0x0000FF, pure
  // red.
  a.color = a.cancel ? 0 : COLORREF(c) & 0xFFFFFF;
  color_answers().pop_front();
  return a;
}

// The dialog log is one line per dialog with tab-separated fields, so a tab or line break inside a
// title or path would break its columns.
std::string flat(const std::u16string& s) {
  std::string u = winp::u16_to_utf8(s);
  for (auto& c : u)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return u;
}

// Writes the channels in red, green, blue order although red is the low byte of a COLORREF:
// 0x000080FF gives "#FF8000".
std::string hex_rgb(COLORREF c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", GetRValue(c), GetGValue(c), GetBValue(c));
  return buf;
}

// Keeps the record in memory first, then appends it to dialogs.txt. The file is a best-effort
// copy: without a root directory, or when the directory or file can't be opened, the function
// returns quietly and the in-memory record stays.
void record(const CommonDialogRecord& r) {
  {
    // The lock covers the list alone, so no other thread waits on mu() during the file work below.
    std::lock_guard lk(mu());
    records().push_back(r);
  }
  std::string root = winp::root_dir();
  if (root.empty()) return;
  std::string dir = root + "/windows";
  // A directory left by an earlier run reports EEXIST, which counts as success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  int fd = ::open((dir + "/dialogs.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%08X", r.flags);
  std::string answer;
  if (r.result) answer = r.kind == CommonDialogRecord::choose_color ? hex_rgb(r.color) : flat(r.file);
  // The fields are kind, title, flags, answer and result. The answer column is empty when the
  // dialog gave no result. The line is built whole and handed to a single write on an O_APPEND
  // descriptor, so it goes to the end of the file in one piece rather than field by field.
  std::string line = std::string(r.kind == CommonDialogRecord::choose_color ? "color" : "open") + "\t" + flat(r.title) +
                     "\t" + flags + "\t" + answer + "\t" + (r.result ? "1" : "0") + "\n";
  ssize_t w = ::write(fd, line.data(), line.size());
  (void)w;
  ::close(fd);
}

void say(const char* kind, const std::u16string& title) {
  std::string line = std::string(kind) + ": " + flat(title) + "\n";
  fputs(line.c_str(), stderr);
}

// ---- templates ----

void put16(std::vector<BYTE>& b, WORD v) {
  b.push_back(BYTE(v & 0xFF));
  b.push_back(BYTE(v >> 8));
}
void put32(std::vector<BYTE>& b, DWORD v) {
  put16(b, WORD(v & 0xFFFF));
  put16(b, WORD(v >> 16));
}
// Template strings are UTF-16 with a terminating zero, so an empty string still takes two bytes.
void putstr(std::vector<BYTE>& b, const std::u16string& s) {
  for (char16_t c : s) put16(b, c);
  put16(b, 0);
}

// Builds a DLGTEMPLATE byte by byte: the constructor writes the header, each item() call appends
// one control and updates the control count in the header. Positions and sizes are in dialog
// units, not pixels.
struct Template {
  std::vector<BYTE> bytes;
  WORD count_at = 0;
  WORD count = 0;

  Template(const std::u16string& caption, short cx, short cy) {
    put32(bytes, DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE);
    put32(bytes, 0);
    // The count sits after the two DWORDs of style and extended style, at byte 8. It starts at 0
    // and item() overwrites it there.
    count_at = WORD(bytes.size());
    put16(bytes, 0);
    put16(bytes, 0);
    put16(bytes, 0);
    put16(bytes, WORD(cx));
    put16(bytes, WORD(cy));
    put16(bytes, 0);  // menu
    put16(bytes, 0);  // class
    putstr(bytes, caption);
    // DS_SETFONT in the style obliges the template to carry a point size and a face name right
    // after the caption. Dropping either the flag or these two fields would make the reader
    // misplace the first item.
    put16(bytes, 8);
    putstr(bytes, u"MS Shell Dlg");
  }
  // Appends one control. Each item must start on a DWORD boundary, hence the zero padding first:
  // with the caption "Color" the header ends at byte 62, so two zeros put the first item at 64.
  void item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD cls, const std::u16string& text) {
    while (bytes.size() % 4) bytes.push_back(0);
    put32(bytes, WS_CHILD | style);
    put32(bytes, 0);
    put16(bytes, WORD(x));
    put16(bytes, WORD(y));
    put16(bytes, WORD(cx));
    put16(bytes, WORD(cy));
    put16(bytes, id);
    // 0xFFFF announces that the class follows as a predefined number instead of a name string.
    put16(bytes, 0xFFFF);
    put16(bytes, cls);
    putstr(bytes, text);
    // The size of the creation data, none here. The field has to be present even so.
    put16(bytes, 0);
    ++count;
    bytes[count_at] = BYTE(count & 0xFF);
    bytes[count_at + 1] = BYTE(count >> 8);
  }
  // Points into the vector, so the pointer is good until the next item() call or the end of the
  // Template. The callers finish all items first and keep the object alive through the modal run.
  LPCDLGTEMPLATE get() const { return reinterpret_cast<LPCDLGTEMPLATE>(bytes.data()); }
};

// The class numbers that dialog templates reserve for the system controls.
constexpr WORD kButton = 0x80, kEdit = 0x81, kStatic = 0x82, kListBox = 0x83, kComboBox = 0x85;
// Private message telling a dialog procedure to apply the answer in its state. It is posted, not
// sent, so it is handled from the modal loop after the current message is finished.
constexpr UINT kAnswer = WM_APP + 0x3A2;

// Returns an empty string when the control is missing or blank. The buffer has one character extra
// because GetWindowTextW counts and writes the terminating NUL, which the resize then drops.
std::u16string item_text(HWND dlg, int id) {
  HWND c = GetDlgItem(dlg, id);
  int n = c ? GetWindowTextLengthW(c) : 0;
  std::u16string s(size_t(n) + 1, u'\0');
  if (n > 0) GetWindowTextW(c, s.data(), n + 1);
  s.resize(size_t(n));
  return s;
}

// A queued answer goes through the same button click as a person's, so both run the same
// WM_COMMAND code.
void press(HWND dlg, int id) { SendMessageW(GetDlgItem(dlg, id), BM_CLICK, 0, 0); }

// ---- the open-file dialog ----

}  // namespace

namespace winp::comdlg {

// The filter pairs of lpstrFilter, read within kFilterLimit characters: a list
// without its final empty string ends there, and a pair cut by the limit or
// with an empty pattern ends the list too.
std::vector<std::pair<std::u16string, std::u16string>> walk_filters(const char16_t* f) {
  // For "Text\0*.txt\0\0" the description spans 0 to 3, the pattern 5 to 9, and the zero at index
  // 11 ends the loop with one pair. The bound is tested before each character is read.
  std::vector<std::pair<std::u16string, std::u16string>> out;
  if (!f) return out;
  size_t i = 0;
  while (i < kFilterLimit && f[i]) {
    size_t d = i;
    while (i < kFilterLimit && f[i]) ++i;
    if (i >= kFilterLimit) break;
    std::u16string desc(f + d, i - d);
    if (++i >= kFilterLimit || !f[i]) break;
    size_t p = i;
    while (i < kFilterLimit && f[i]) ++i;
    if (i >= kFilterLimit) break;
    out.emplace_back(std::move(desc), std::u16string(f + p, i - p));
    ++i;
  }
  return out;
}

}  // namespace winp::comdlg

namespace {

// The failure value has all bits set, the directory bit included, so it must be ruled out before
// the attribute is tested.
bool is_dir(const std::u16string& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::u16string current_dir() {
  WCHAR buf[MAX_PATH + 1] = {};
  DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, buf);
  // When the buffer is too small the call returns the size needed, which is above MAX_PATH, and
  // nothing usable is in buf. That case and a plain failure (0) fall back to the drive root.
  return n && n <= MAX_PATH ? std::u16string(buf, n) : std::u16string(u"C:\\");
}

// Turns a typed name, a folder or a search pattern into a full path. A name with a drive letter or
// a leading double backslash ignores the folder; other names are placed under it. With folder
// C:\docs, "..\a.txt" gives C:\a.txt.
std::u16string join(const std::u16string& folder, const std::u16string& name) {
  bool absolute = (name.size() >= 2 && name[1] == u':') || (name.size() >= 2 && name[0] == u'\\' && name[1] == u'\\');
  std::u16string p;
  if (absolute)
    p = name;
  else if (!name.empty() && (name[0] == u'\\' || name[0] == u'/'))
    p = folder.substr(0, 2) + name;  // the folder's drive
  else
    p = folder + (folder.empty() || folder.back() == u'\\' ? u"" : u"\\") + name;
  std::u16string full(32768, u'\0');
  DWORD n = GetFullPathNameW(p.c_str(), DWORD(full.size()), full.data(), nullptr);
  // If the path can't be normalised, the joined text is returned as it is rather than an empty
  // string.
  if (n == 0 || n >= full.size()) return p;
  full.resize(n);
  // The full-path rules drop a trailing dot; a name typed with one keeps it (nFileExtension 0).
  bool dots_only = name.find_first_not_of(u'.', name.find_last_of(u"\\/") + 1) == std::u16string::npos;
  // "notes." in C:\docs comes back as C:\docs\notes and gets its dot again. A last part made of
  // dots alone, such as "..", names a directory and must not gain one.
  if (!name.empty() && name.back() == u'.' && !dots_only && full.back() != u'.') full += u'.';
  return full;
}

std::u16string parent_of(const std::u16string& path) {
  size_t s = path.find_last_of(u"\\/");
  if (s == std::u16string::npos) return std::u16string();
  if (s == 2 && path[1] == u':') return path.substr(0, 3);
  return path.substr(0, s);
}

// What happens when no answer is queued: strict ends without one, wait leaves the dialog to a
// person, unattended picks an answer itself.
enum class Mode { strict, wait, unattended };
Mode mode() {
  switch (winp::ui::box_mode()) {
    case winp::ui::BoxMode::strict: return Mode::strict;
    case winp::ui::BoxMode::unattended: return Mode::unattended;
    default: return Mode::wait;
  }
}

// State of one open-file call. It lives on the stack of GetOpenFileNameW for the modal run, and
// the dialog reaches it through DWLP_USER.
struct OpenDialog {
  OPENFILENAMEW* ofn;
  std::vector<std::pair<std::u16string, std::u16string>> filters;
  std::u16string folder, initial_name, title;
  Answer answer;
  CommonDialogRecord rec;
};

// Refills the list for the filter chosen in the combo box. Without filters there is no selection
// (a negative index), and all files are shown.
void list_files(HWND h, OpenDialog& d) {
  SendDlgItemMessageW(h, lst1, LB_RESETCONTENT, 0, 0);
  LRESULT sel = SendDlgItemMessageW(h, cmb1, CB_GETCURSEL, 0, 0);
  std::u16string patterns = sel >= 0 && size_t(sel) < d.filters.size() ? d.filters[size_t(sel)].second : u"*.*";
  int listed = 0;
  size_t at = 0;
  // Walks the patterns between semicolons, as in "*.txt; *.log". After the last one, at is set
  // past the end of the string, which stops the loop. The cap of 1000 files holds across all
  // patterns together.
  while (at <= patterns.size() && listed < 1000) {
    size_t end = patterns.find(u';', at);
    std::u16string pat = patterns.substr(at, end == std::u16string::npos ? std::u16string::npos : end - at);
    at = end == std::u16string::npos ? patterns.size() + 1 : end + 1;
    while (!pat.empty() && pat.front() == u' ') pat.erase(0, 1);
    if (pat.empty()) continue;
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(join(d.folder, pat).c_str(), &fd);
    if (f == INVALID_HANDLE_VALUE) continue;
    do {
      // In a do-while, continue jumps to the condition, so the next file is still fetched.
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      // Two patterns may match one file, as "*.txt;a*.*" does for a.txt. The search from -1 covers
      // the whole list, so it is added once.
      if (SendDlgItemMessageW(h, lst1, LB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(fd.cFileName)) >= 0)
        continue;
      SendDlgItemMessageW(h, lst1, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(fd.cFileName));
      ++listed;
    } while (listed < 1000 && FindNextFileW(f, &fd));
    FindClose(f);
  }
}

// After a refused answer or none: the next queued one, else the no-answer rule.
void no_answer_left(HWND h, OpenDialog& d) {
  // Overwrites the answer just used, so the caller must be done with the old one.
  d.answer = next_file_answer();
  if (d.answer.given) {
    PostMessageW(h, kAnswer, 0, 0);
    return;
  }
  Mode m = mode();
  say("open-file dialog", d.title);
  if (m == Mode::strict) {
    // GetOpenFileNameW takes neither 1 nor -1 from this, so the record ends with no result, no
    // error and answered left unset.
    EndDialog(h, -2);  // unanswered
  } else if (m == Mode::unattended) {
    // Cancelling here keeps an unattended run from waiting for a person after its name was
    // refused. In wait mode nothing is done and the dialog stays open.
    d.answer.given = d.answer.cancel = true;
    PostMessageW(h, kAnswer, 0, 0);
  }
}

// Handles the Open button: reads the name, checks it, fills the caller's structure and ends the
// dialog. An empty name or a missing folder leaves the dialog open; a short buffer ends it with an
// error.
void accept(HWND h, OpenDialog& d) {
  std::u16string name = item_text(h, edt1);
  if (name.empty()) return;
  std::u16string full = join(d.folder, name);
  OPENFILENAMEW& o = *d.ofn;
  if ((o.Flags & OFN_PATHMUSTEXIST) && !is_dir(parent_of(full))) {
    // As Windows does: a warning, and the dialog stays for another name.
    MessageBoxW(h, (name + u"\nPath does not exist.\nCheck the path and try again.").c_str(), d.title.c_str(),
                MB_OK | MB_ICONWARNING);
    no_answer_left(h, d);
    return;
  }
  // Set before the size check so that a path too long for the buffer still shows in the record.
  d.rec.file = full;
  // The terminating NUL needs a place too: C:\a.txt has 8 characters, so nMaxFile 8 is refused and
  // 9 is enough.
  if (full.size() + 1 > o.nMaxFile) {
    // The first WORD of the buffer tells the characters needed.
    if (o.nMaxFile >= 1) o.lpstrFile[0] = WCHAR(std::min<size_t>(full.size() + 1, 0xFFFF));
    d.rec.error = FNERR_BUFFERTOOSMALL;
    EndDialog(h, 0);
    return;
  }
  std::copy(full.begin(), full.end(), o.lpstrFile);
  o.lpstrFile[full.size()] = 0;
  // For C:\docs\a.txt the last slash is at 7, so the name starts at 8, and the dot at 9 puts the
  // extension at 10.
  size_t slash = full.find_last_of(u"\\/");
  size_t name_at = slash == std::u16string::npos ? 0 : slash + 1;
  size_t dot = full.find_last_of(u'.');
  o.nFileOffset = WORD(name_at);
  // A dot before the name belongs to a folder: C:\v1.2\readme has no extension, and the offset
  // becomes its length, 14.
  if (dot == std::u16string::npos || dot < name_at)
    o.nFileExtension = WORD(full.size());  // no extension: the terminating NUL
  else if (dot + 1 == full.size())
    o.nFileExtension = 0;  // a name ending in "."
  else
    o.nFileExtension = WORD(dot + 1);
  if (o.lpstrFileTitle && o.nMaxFileTitle > 0) {
    // The title is cut to fit with its NUL: "a.txt" with nMaxFileTitle 4 becomes "a.t".
    size_t n = std::min<size_t>(full.size() - name_at, o.nMaxFileTitle - 1);
    std::copy(full.begin() + long(name_at), full.begin() + long(name_at + n), o.lpstrFileTitle);
    o.lpstrFileTitle[n] = 0;
  }
  LRESULT sel = SendDlgItemMessageW(h, cmb1, CB_GETCURSEL, 0, 0);
  // The combo box counts from 0 and nFilterIndex from 1. Without filters the caller's value is
  // left alone.
  if (sel >= 0 && !d.filters.empty()) o.nFilterIndex = DWORD(sel + 1);
  // With OFN_HIDEREADONLY the check box was not created, so the caller's OFN_READONLY bit is left
  // as it came.
  if (!(o.Flags & OFN_HIDEREADONLY)) {
    if (IsDlgButtonChecked(h, chx1) == BST_CHECKED)
      o.Flags |= OFN_READONLY;
    else
      o.Flags &= ~DWORD(OFN_READONLY);
  }
  EndDialog(h, 1);
}

INT_PTR CALLBACK open_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  // Null until WM_INITDIALOG stores the pointer passed as the dialog's parameter.
  auto* d = reinterpret_cast<OpenDialog*>(GetWindowLongPtrW(h, DWLP_USER));
  switch (m) {
    case WM_INITDIALOG: {
      SetWindowLongPtrW(h, DWLP_USER, l);
      d = reinterpret_cast<OpenDialog*>(l);
      for (auto& f : d->filters)
        SendDlgItemMessageW(h, cmb1, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(f.first.c_str()));
      // filter_index counts from 1 and was brought into range by GetOpenFileNameW. The selection
      // has to be made before list_files, which reads it back from the combo box.
      if (!d->filters.empty()) SendDlgItemMessageW(h, cmb1, CB_SETCURSEL, WPARAM(d->rec.filter_index - 1), 0);
      SetDlgItemTextW(h, stc4, d->folder.c_str());
      SetDlgItemTextW(h, edt1, d->initial_name.c_str());
      if (!(d->ofn->Flags & OFN_HIDEREADONLY))
        CheckDlgButton(h, chx1, (d->ofn->Flags & OFN_READONLY) ? BST_CHECKED : BST_UNCHECKED);
      list_files(h, *d);
      if (d->answer.given) PostMessageW(h, kAnswer, 0, 0);
      SetFocus(GetDlgItem(h, edt1));
      // FALSE tells the dialog manager to keep the focus just set on the name field.
      return FALSE;
    }
    case kAnswer:
      if (!d->answer.given) return TRUE;
      // Must come before the press: a refused name makes no_answer_left store a new answer during
      // that click, and clearing the flag afterwards would lose it.
      d->answer.given = false;
      if (d->answer.cancel) {
        press(h, IDCANCEL);
      } else {
        SetDlgItemTextW(h, edt1, d->answer.file.c_str());
        press(h, IDOK);
      }
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(w) == cmb1 && HIWORD(w) == CBN_SELCHANGE) {
        list_files(h, *d);
      } else if (LOWORD(w) == lst1 && HIWORD(w) == LBN_SELCHANGE) {
        LRESULT i = SendDlgItemMessageW(h, lst1, LB_GETCURSEL, 0, 0);
        // Without a selection the length stays -1 and the name field is not changed.
        LRESULT n = i >= 0 ? SendDlgItemMessageW(h, lst1, LB_GETTEXTLEN, WPARAM(i), 0) : -1;
        if (n >= 0) {
          std::u16string t(size_t(n) + 1, u'\0');
          SendDlgItemMessageW(h, lst1, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(t.data()));
          t.resize(size_t(n));
          SetDlgItemTextW(h, edt1, t.c_str());
        }
      } else if (LOWORD(w) == IDOK && HIWORD(w) == BN_CLICKED) {
        accept(h, *d);
      } else if (LOWORD(w) == IDCANCEL && HIWORD(w) == BN_CLICKED) {
        // Marks a cancel as a real answer, which sets it apart from a dialog that ended
        // unanswered.
        d->rec.answered = true;
        EndDialog(h, 0);
      }
      return TRUE;
    default: return FALSE;
  }
}

// ---- the colour dialog ----

struct ColorDialog {
  CHOOSECOLORW* cc;
  COLORREF initial = 0;
  std::u16string title;
  Answer answer;
  CommonDialogRecord rec;
};

// Fills the three number fields, which double as the dialog's store for the colour: OK reads the
// result back from them, even when they are hidden.
void set_rgb(HWND h, COLORREF c) {
  SetDlgItemInt(h, COLOR_RED, GetRValue(c), FALSE);
  SetDlgItemInt(h, COLOR_GREEN, GetGValue(c), FALSE);
  SetDlgItemInt(h, COLOR_BLUE, GetBValue(c), FALSE);
}

// Reads one field as 0 to 255. A larger number is cut, 300 to 255, and an empty field counts as 0.
BYTE channel(HWND h, int id) {
  BOOL ok = FALSE;
  UINT v = GetDlgItemInt(h, id, &ok, FALSE);
  return BYTE(ok ? std::min<UINT>(v, 255) : 0);
}

INT_PTR CALLBACK color_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  auto* d = reinterpret_cast<ColorDialog*>(GetWindowLongPtrW(h, DWLP_USER));
  switch (m) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(h, DWLP_USER, l);
      d = reinterpret_cast<ColorDialog*>(l);
      set_rgb(h, d->initial);
      if (d->answer.given) PostMessageW(h, kAnswer, 0, 0);
      return TRUE;
    case kAnswer:
      if (!d->answer.given) return TRUE;
      // Taken before the click, so a further kAnswer finds nothing to apply.
      d->answer.given = false;
      if (d->answer.cancel) {
        press(h, IDCANCEL);
      } else {
        set_rgb(h, d->answer.color);
        press(h, IDOK);
      }
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(w) == IDOK && HIWORD(w) == BN_CLICKED) {
        d->rec.color = RGB(channel(h, COLOR_RED), channel(h, COLOR_GREEN), channel(h, COLOR_BLUE));
        d->rec.answered = true;
        EndDialog(h, 1);
      } else if (LOWORD(w) == IDCANCEL && HIWORD(w) == BN_CLICKED) {
        d->rec.answered = true;
        EndDialog(h, 0);
      }
      return TRUE;
    default: return FALSE;
  }
}

// Lets the argument checks set the thread's error and return in one statement.
BOOL fail(DWORD error) {
  t_error = error;
  return FALSE;
}

}  // namespace

namespace winp::ui {

// Queues a path for a coming open-file dialog; an empty path cancels it. The answer is typed into
// the name field, so a relative name is resolved against the dialog's folder.
void script_file_answer(std::u16string path) {
  std::lock_guard lk(mu());
  file_answers().push_back(std::move(path));
}

// Takes a COLORREF value, 0x00BBGGRR, or a negative number to cancel.
void script_color_answer(long rgb) {
  std::lock_guard lk(mu());
  color_answers().push_back(rgb);
}

// Returns a copy, so the caller can read it without the lock while other dialogs add records.
std::vector<CommonDialogRecord> common_dialogs() {
  std::lock_guard lk(mu());
  return records();
}

// Also drops answers that no dialog has used yet, so they can't reach a later one.
void clear_common_dialogs() {
  std::lock_guard lk(mu());
  records().clear();
  file_answers().clear();
  color_answers().clear();
}

}  // namespace winp::ui

extern "C" {

DWORD WINAPI CommDlgExtendedError(void) { return t_error; }

// Checks the structure, works out the starting folder and name, settles on an answer or a mode,
// runs the dialog and records the outcome. Argument errors return before anything is recorded and
// before a queued answer is taken.
BOOL WINAPI GetOpenFileNameW(LPOPENFILENAMEW ofn) {
  t_error = 0;
  if (!ofn) return fail(CDERR_INITIALIZATION);
  if (ofn->lStructSize != sizeof(OPENFILENAMEW) && ofn->lStructSize != OPENFILENAME_SIZE_VERSION_400W)
    return fail(CDERR_STRUCTSIZE);
  if (!ofn->lpstrFile || ofn->nMaxFile == 0) return fail(CDERR_INITIALIZATION);
  if (ofn->Flags & (OFN_ENABLEHOOK | OFN_ENABLETEMPLATE | OFN_ENABLETEMPLATEHANDLE)) {
    winp::debug_write(u"GetOpenFileNameW: hooks and templates are not run\n");
    return fail(CDERR_DIALOGFAILURE);
  }
  OpenDialog d;
  d.ofn = ofn;
  d.title = ofn->lpstrTitle && *ofn->lpstrTitle ? winp::u16(ofn->lpstrTitle) : std::u16string(u"Open");
  d.filters = winp::comdlg::walk_filters(ofn->lpstrFilter);
  // The caller's initial name, read within its buffer; a folder in it is where the dialog starts.
  size_t n = 0;
  while (n < ofn->nMaxFile && ofn->lpstrFile[n]) ++n;
  // Without a NUL inside the buffer the name stays empty.
  if (n < ofn->nMaxFile) d.initial_name.assign(ofn->lpstrFile, n);
  std::u16string from_name = parent_of(d.initial_name);
  std::u16string initial_dir = winp::u16(ofn->lpstrInitialDir);
  if (!from_name.empty() && is_dir(from_name)) {
    // Joining with the current directory makes a relative folder absolute, so later changes of
    // directory don't move the dialog.
    d.folder = join(current_dir(), from_name);
    // Strips the folder and its separator. C:\docs\a.txt drops 7 + 1 characters; C:\a.txt drops 3,
    // as the root already ends in a backslash. Both leave "a.txt".
    d.initial_name = d.initial_name.substr(from_name.size() + (from_name.back() == u'\\' ? 0 : 1));
  } else if (!initial_dir.empty() && is_dir(initial_dir)) {
    d.folder = join(current_dir(), initial_dir);
  } else {
    d.folder = current_dir();
  }
  DWORD index = ofn->nFilterIndex;
  // Zero or an index past the list selects the first filter.
  if (index == 0 || index > d.filters.size()) index = 1;

  CommonDialogRecord& r = d.rec;
  r.kind = CommonDialogRecord::open_file;
  r.owner = ofn->hwndOwner;
  r.title = d.title;
  r.flags = ofn->Flags;
  for (auto& f : d.filters) {
    r.filters.push_back(f.first);
    r.filters.push_back(f.second);
  }
  r.filter_index = index;
  r.folder = d.folder;

  // A queued answer comes before the mode, so it is used even in strict or unattended mode.
  d.answer = next_file_answer();
  Mode m = mode();
  if (!d.answer.given && m == Mode::unattended) {
    d.answer.given = true;
    // An unattended run accepts the caller's initial name, or cancels if there is none.
    d.answer.cancel = d.initial_name.empty();
    d.answer.file = d.initial_name;
  }
  r.scripted = d.answer.given;
  if (!d.answer.given || m == Mode::unattended) say("open-file dialog", d.title);
  // No window is made in this case. The error stays 0, so to the caller it looks like a cancel.
  if (!d.answer.given && m == Mode::strict) {
    record(r);
    return FALSE;
  }

  Template t(d.title, 280, 170);
  t.item(WS_VISIBLE | SS_LEFT, 7, 7, 40, 9, 0xFFFF, kStatic, u"Look in:");
  t.item(WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 50, 7, 223, 9, stc4, kStatic, u"");
  t.item(WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_BORDER | LBS_NOTIFY | LBS_SORT, 7, 20, 266, 80, lst1, kListBox, u"");
  t.item(WS_VISIBLE | SS_LEFT, 7, 106, 50, 9, 0xFFFF, kStatic, u"File &name:");
  t.item(WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 60, 104, 155, 12, edt1, kEdit, u"");
  t.item(WS_VISIBLE | SS_LEFT, 7, 122, 50, 9, 0xFFFF, kStatic, u"Files of &type:");
  t.item(WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 60, 120, 155, 80, cmb1, kComboBox, u"");
  if (!(ofn->Flags & OFN_HIDEREADONLY))
    t.item(WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 60, 137, 100, 10, chx1, kButton, u"Open as &read-only");
  t.item(WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_DEFPUSHBUTTON, 222, 103, 50, 14, IDOK, kButton, u"&Open");
  t.item(WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 222, 120, 50, 14, IDCANCEL, kButton, u"Cancel");

  // Blocks until EndDialog, so d and t can safely stay on this stack. The result is 1 for a chosen
  // file, 0 for a cancel or short buffer, -2 for unanswered and -1 if the dialog couldn't be made.
  INT_PTR res = DialogBoxIndirectParamW(nullptr, t.get(), ofn->hwndOwner, open_proc, reinterpret_cast<LPARAM>(&d));
  if (res == -1) r.error = CDERR_DIALOGFAILURE;
  r.answered = res == 1 || r.answered || r.error == FNERR_BUFFERTOOSMALL;
  r.result = res == 1;
  // A path from a failed run is dropped from the record, except the one that didn't fit the
  // buffer.
  if (!r.result && r.error != FNERR_BUFFERTOOSMALL) r.file.clear();
  t_error = r.error;
  record(r);
  return r.result;
}

BOOL WINAPI ChooseColorW(LPCHOOSECOLORW cc) {
  t_error = 0;
  if (!cc) return fail(CDERR_INITIALIZATION);
  if (cc->lStructSize != sizeof(CHOOSECOLORW)) return fail(CDERR_STRUCTSIZE);
  // Sixteen entries are read from this array below, whatever the flags.
  if (!cc->lpCustColors) return fail(CDERR_INITIALIZATION);
  if (cc->Flags & (CC_ENABLEHOOK | CC_ENABLETEMPLATE | CC_ENABLETEMPLATEHANDLE)) {
    winp::debug_write(u"ChooseColorW: hooks and templates are not run\n");
    return fail(CDERR_DIALOGFAILURE);
  }
  ColorDialog d;
  d.cc = cc;
  d.title = u"Color";
  // Without CC_RGBINIT the dialog starts from black.
  d.initial = (cc->Flags & CC_RGBINIT) ? cc->rgbResult & 0xFFFFFF : 0;
  CommonDialogRecord& r = d.rec;
  r.kind = CommonDialogRecord::choose_color;
  r.owner = cc->hwndOwner;
  r.title = d.title;
  r.flags = cc->Flags;
  r.custom.assign(cc->lpCustColors, cc->lpCustColors + 16);

  d.answer = next_color_answer();
  Mode m = mode();
  if (!d.answer.given && m == Mode::unattended) {
    d.answer.given = true;
    // Here an unattended run accepts the starting colour instead of cancelling.
    d.answer.color = d.initial;
  }
  r.scripted = d.answer.given;
  if (!d.answer.given || m == Mode::unattended) say("colour dialog", d.title);
  if (!d.answer.given && m == Mode::strict) {
    record(r);
    return FALSE;
  }

  // The custom part (the red, green and blue fields) shows with CC_FULLOPEN.
  DWORD custom = (cc->Flags & CC_FULLOPEN) ? WS_VISIBLE : 0;
  Template t(d.title, 300, 190);
  t.item(WS_VISIBLE | SS_LEFT, 7, 7, 100, 9, 0xFFFF, kStatic, u"&Custom colors:");
  // Two rows of eight, each showing its colour as text: entry 9 is column 1 of row 1, at x 24 and
  // y 34.
  for (int i = 0; i < 16; ++i) {
    std::string hex = hex_rgb(r.custom[size_t(i)] & 0xFFFFFF);
    t.item(WS_VISIBLE | SS_LEFT | SS_NOPREFIX, short(7 + (i % 8) * 17), short(20 + (i / 8) * 14), 16, 12,
           WORD(COLOR_CUSTOM1 + i), kStatic, winp::utf8_to_u16(hex));
  }
  t.item(custom | SS_LEFT, 160, 20, 40, 9, 0xFFFF, kStatic, u"&Red:");
  t.item(custom | WS_TABSTOP | WS_BORDER | ES_NUMBER, 205, 18, 30, 12, COLOR_RED, kEdit, u"");
  t.item(custom | SS_LEFT, 160, 36, 40, 9, 0xFFFF, kStatic, u"&Green:");
  t.item(custom | WS_TABSTOP | WS_BORDER | ES_NUMBER, 205, 34, 30, 12, COLOR_GREEN, kEdit, u"");
  t.item(custom | SS_LEFT, 160, 52, 40, 9, 0xFFFF, kStatic, u"&Blue:");
  t.item(custom | WS_TABSTOP | WS_BORDER | ES_NUMBER, 205, 50, 30, 12, COLOR_BLUE, kEdit, u"");
  t.item(WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_DEFPUSHBUTTON, 7, 168, 50, 14, IDOK, kButton, u"OK");
  t.item(WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 62, 168, 50, 14, IDCANCEL, kButton, u"Cancel");

  INT_PTR res = DialogBoxIndirectParamW(nullptr, t.get(), cc->hwndOwner, color_proc, reinterpret_cast<LPARAM>(&d));
  if (res == -1) r.error = CDERR_DIALOGFAILURE;
  r.result = res == 1;
  // After a cancel or failure the caller's colour is untouched.
  if (r.result) cc->rgbResult = r.color;
  t_error = r.error;
  record(r);
  return r.result;
}

}  // extern "C"
