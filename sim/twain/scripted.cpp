// A scripted TWAIN data source for the scanning application's tests. Its
// script is the private-profile file beside it (the file name with ".ini" in
// place of ".ds"); sim/twain/README.md lists the keys. It records every
// triplet, event and window message it gets in "<script>.<process id>.log",
// one line each.
//
// Pages carry a pattern a test recomputes: byte x of row y of page p (pages
// counted from 1 over the whole session) is (p * 31 + y * 7 + x * 3) & 0xFF,
// with the bytes past the packed row zero when rows are padded.
#include <win/kernel.h>
#include <win/shell.h>
#include <win/twain.h>
#include <win/user.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

#pragma pack(push, 4)
// Written to disk as raw bytes, so the order, the widths and the packing are the file format. With
// two-byte WCHAR the three leading texts take 1560 bytes and the three flags 12, which puts
// mail_program at 1572; its 520 bytes put manual_duplex at 2092.
struct SaveSettings {
  WCHAR folder[260];
  WCHAR name[260];
  WCHAR extension[260];
  BOOL open_file, open_folder, send_mail;
  WCHAR mail_program[260];
  DWORD manual_duplex, unused;
  BOOL merge_scan, reorder, id_card_scan;
  DWORD id_card_layout;
  BOOL skip_blank, auto_crop;
  DWORD clip_width, clip_height;
};
#pragma pack(pop)
// Stops the build when a changed field or packing would shift the record for its reader.
static_assert(sizeof(SaveSettings) == 2132 && offsetof(SaveSettings, mail_program) == 1572 &&
              offsetof(SaveSettings, manual_duplex) == 2092 && offsetof(SaveSettings, merge_scan) == 2100 &&
              offsetof(SaveSettings, clip_height) == 2128);

// Both are posted to the dialog, by the source itself, so that a group starts or the session
// closes from the message loop and not inside a call from the application.
constexpr UINT kNextGroup = WM_APP + 1;
constexpr UINT kClosing = WM_APP + 2;
// Lies below WM_APP, so DialogProc and DropDialog each need a separate test for it beside their
// WM_APP range.
constexpr UINT kOutputError = 0xA41;

// MSG_OPENDS leads from closed to open and MSG_ENABLEDS to enabled. kNextGroup makes it ready, and
// image information or a strip makes it transferring. The end of a page goes back to ready, or to
// enabled after the last page of the group. MSG_DISABLEDS returns to open; MSG_CLOSEDS is taken in
// any state.
enum class State { closed, open, enabled, ready, transferring };

HINSTANCE g_self = nullptr;
// Empty until the first call of DS_Entry, which is how that call knows to run FindScript.
std::u16string g_script;
std::string g_log;
State g_state = State::closed;
// Copies taken at MSG_OPENDS; Raise needs both to address its events.
TW_IDENTITY g_app{}, g_me{};
// The reason for the latest failure, held until the application asks for DAT_STATUS, which also
// clears it.
TW_UINT16 g_condition = TWCC_SUCCESS;
HWND g_dialog = nullptr;
// Held open so that the named event exists for others to find; AfterGroup or MSG_CLOSEDS lets it
// go.
HANDLE g_duplex = nullptr;
int g_group = 0;      // groups announced
int g_page = 0;       // pages begun, over the session
int g_in_group = 0;   // pages begun in the current group
int g_row = 0;        // rows of the current page delivered
int g_strip = 0;      // strips of the current page delivered
bool g_checked = false;  // CAP_XFERCOUNT answered TWRC_CHECKSTATUS once

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Opens, appends and closes for each line, so a line is in the file before whatever follows it,
// even a crash. Formats with fewer than three conversions ignore the extra arguments, and a line
// is cut at 127 characters.
void Record(const char* fmt, unsigned a, unsigned b, unsigned c) {
  if (g_log.empty()) return;
  char line[128];
  std::snprintf(line, sizeof line, fmt, a, b, c);
  std::u16string path;
  for (char ch : g_log) path += static_cast<char16_t>(ch);
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  SetFilePointer(f, 0, nullptr, FILE_END);
  DWORD w = 0;
  WriteFile(f, line, static_cast<DWORD>(std::strlen(line)), &w, nullptr);
  CloseHandle(f);
}

// For C:\t\scan.ds in process 812 the script is C:\t\scan.ini and the record
// C:\t\scan.ini.812.log. The process number keeps two applications that load the same source from
// mixing their records.
void FindScript() {
  WCHAR path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(g_self, path, MAX_PATH);
  std::u16string p(path, n);
  size_t dot = p.find_last_of(u'.');
  g_script = (dot == std::u16string::npos ? p : p.substr(0, dot)) + u".ini";
  char pid[32];
  std::snprintf(pid, sizeof pid, ".%lu.log", static_cast<unsigned long>(GetCurrentProcessId()));
  g_log = Narrow(g_script) + pid;
}

// The value is cut at 259 characters. The fallback comes back when the key is absent, which
// differs from a key with an empty value.
std::u16string Str(const std::u16string& section, const char16_t* key, const char16_t* fallback = u"") {
  WCHAR buffer[MAX_PATH] = {};
  GetPrivateProfileStringW(section.c_str(), key, fallback, buffer, MAX_PATH, g_script.c_str());
  return buffer;
}
int Int(const std::u16string& section, const char16_t* key, int fallback) {
  return static_cast<int>(GetPrivateProfileIntW(section.c_str(), key, fallback, g_script.c_str()));
}
std::u16string Numbered(const char16_t* prefix, int n) {
  std::string d = std::to_string(n);
  return std::u16string(prefix) + std::u16string(d.begin(), d.end());
}
// A page's value: its own section first, then [pages].
int PageInt(int page, const char16_t* key, int fallback) {
  // The inner call runs first and its result becomes the fallback of the outer one. With Width=100
  // in [pages] and Width=200 in [page2], page 1 is 100 wide and page 2 is 200.
  return Int(Numbered(u"page", page), key, Int(u"pages", key, fallback));
}
std::u16string PageStr(int page, const char16_t* key, const char16_t* fallback) {
  return Str(Numbered(u"page", page), key, Str(u"pages", key, fallback).c_str());
}

// packed is the number of bytes that carry pixels in a row, stride the distance from one row to
// the next; they are equal when rows are not padded.
struct Geometry {
  int width, length, bits, resolution, rows_per_strip;
  DWORD packed, stride;
};
Geometry PageGeometry(int page) {
  Geometry g{};
  g.width = PageInt(page, u"Width", 64);
  g.length = PageInt(page, u"Length", 32);
  g.bits = PageInt(page, u"Bits", 8);
  g.resolution = PageInt(page, u"Resolution", 300);
  // At least one row, or a strip would deliver nothing and the page would not end.
  g.rows_per_strip = std::max(1, PageInt(page, u"RowsPerStrip", 16));
  // Rounds bits up to whole bytes, then the stride up to a multiple of four. Ten pixels of one bit
  // are (10 + 7) / 8 = 2 bytes packed and 4 with padding.
  g.packed = static_cast<DWORD>((g.bits * g.width + 7) / 8);
  g.stride = PageInt(page, u"Padded", 1) ? (g.packed + 3) & ~DWORD{3} : g.packed;
  return g;
}

// Faults on purpose when the triplet is the one named in [crash]. Dat and Msg must both be given,
// since their fallback of -1 matches no triplet; Group may be left out and then matches any.
void Crash(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg) {
  // Read once a session (again after each close), not at every strip.
  static int crash_dat = -2;
  if (crash_dat == -2) crash_dat = Int(u"crash", u"Dat", -1);
  // Copied before the reset below, so that a crash asked for at MSG_CLOSEDS itself still happens.
  const int wanted = crash_dat;
  if (dat == DAT_IDENTITY && msg == MSG_CLOSEDS) crash_dat = -2;
  if (wanted == dat && Int(u"crash", u"Msg", -1) == msg &&
      Int(u"crash", u"Group", static_cast<int>(dg)) == static_cast<int>(dg)) {
    // Must precede the fault, as nothing after the store runs.
    Record("crash %u 0x%x 0x%x\n", dg, dat, msg);
    // The thread that faults, for a test that reads the dump.
    Record("crash thread %u\n", static_cast<unsigned>(GetCurrentThreadId()), 0, 0);
    // Written in assembly: the sanitizers would stop a null store in C++ before it faults.
    __asm__ volatile("movl $0, (%0)" : : "r"(static_cast<uintptr_t>(0)) : "memory");
  }
}

// Keeps at most 259 characters so the terminator always fits.
void Copy260(WCHAR (&to)[260], const std::u16string& from) {
  size_t n = std::min<size_t>(from.size(), 259);
  std::memcpy(to, from.data(), n * sizeof(WCHAR));
  to[n] = 0;
}

// The record of [save] (or [saveN] for page N, when there is one), a new file moved over the old.
void WriteSaveSettings(int page) {
  // The fallback is a character no real folder has, which tells a missing key from an empty one:
  // an empty Folder still gets a record.
  if (Str(u"save", u"Folder", u"\x1") == u"\x1") return;  // the script asks for no record
  const std::u16string section = Numbered(u"save", page);
  WCHAR appdata[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, appdata) != S_OK) return;
  std::u16string folder = std::u16string(appdata) + Str(u"save", u"SettingPath", u"\\");
  for (size_t at = std::u16string(appdata).size() + 1; at <= folder.size(); ++at)
    if (at == folder.size() || folder[at] == u'\\') CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
  // Zeroed first, so the text behind each terminator and the fields no key sets, such as
  // clip_width, are zero in the file.
  SaveSettings r{};
  Copy260(r.folder, Str(section, u"Folder", Str(u"save", u"Folder").c_str()));
  Copy260(r.name, Str(section, u"Name", Str(u"save", u"Name").c_str()));
  Copy260(r.extension, Str(section, u"Type", Str(u"save", u"Type", u"pdf").c_str()));
  Copy260(r.mail_program, Str(u"save", u"MailProgram"));
  r.open_file = Int(u"save", u"OpenFile", 0);
  r.open_folder = Int(u"save", u"OpenFolder", 0);
  r.send_mail = Int(u"save", u"Mail", 0);
  r.manual_duplex = static_cast<DWORD>(Int(u"save", u"ManualDuplex", 0));
  r.merge_scan = Int(u"save", u"MergeScan", 0);
  r.reorder = Int(u"save", u"Reorder", 0);
  r.id_card_scan = Int(u"save", u"IDCardScan", 0);
  r.id_card_layout = static_cast<DWORD>(Int(u"save", u"IDCardLayout", 0));
  r.skip_blank = Int(u"save", u"SkipBlank", 0);
  r.auto_crop = Int(u"save", u"AutoCrop", 0);
  std::u16string path = folder + u"imgSaveSettings.dat", fresh = path + u".new";
  HANDLE f = CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD w = 0;
  WriteFile(f, &r, sizeof r, &w, nullptr);
  CloseHandle(f);
  // A reader that opens the settings file finds the previous record or the new one, not a
  // half-written one.
  MoveFileExW(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

int GroupPages(int group) { return Int(Numbered(u"group", group), u"Pages", 1); }
int Groups() { return Int(u"groups", u"Count", 1); }

// Finds the source manager among the modules already loaded and does not load it. The event is
// recorded first, so the log shows it even when there is no manager to receive it.
void Raise(TW_UINT16 msg) {
  auto dsm = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(GetModuleHandleW(u"TWAINDSM.dll"), "DSM_Entry"));
  Record("event 0x%x %u %u\n", msg, 0, 0);
  if (!dsm) return;
  // The manager gets pointers it could write through, so it is given copies and the stored
  // identities stay as they were.
  TW_IDENTITY me = g_me, app = g_app;
  dsm(&me, &app, DG_CONTROL, DAT_NULL, msg, nullptr);
}

// The group just ended: the next one, or the closing event, comes from a posted message.
void AfterGroup() {
  // The event belongs to the group that made it: a later group makes its own or has none.
  if (g_duplex) CloseHandle(g_duplex);
  g_duplex = nullptr;
  // Set before the message is posted, since kNextGroup is ignored in any other state.
  g_state = State::enabled;
  if (!g_dialog) return;
  // With two groups, the end of group 1 posts kNextGroup and the end of group 2 posts kClosing.
  // Posting lets the call that ended the transfer return to the application first.
  PostMessageW(g_dialog, g_group < Groups() ? kNextGroup : kClosing, 0, 0);
}

INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // Messages are recorded before they are acted on, so the log keeps the order of arrival, and the
  // source's own kNextGroup and kClosing appear in it too.
  if (msg != WM_INITDIALOG && msg >= WM_APP && msg <= 0xBFFF)
    Record("message 0x%x %u %u\n", msg, static_cast<unsigned>(wparam), static_cast<unsigned>(lparam));
  else if (msg == kOutputError || msg == WM_COMMAND)
    Record("message 0x%x %u %u\n", msg, static_cast<unsigned>(wparam), static_cast<unsigned>(lparam));
  switch (msg) {
    case WM_INITDIALOG:
      return TRUE;
    case kNextGroup:
      // A late message must not start a second group in the middle of a transfer.
      if (g_state != State::enabled) return TRUE;
      ++g_group;
      g_in_group = 0;
      g_row = g_strip = 0;
      // g_page moves on only when the image information is asked for, so the page about to come is
      // one further.
      WriteSaveSettings(g_page + 1);
      // Comes before the event: an application may start the transfer from inside the call, and
      // would get a sequence error in state enabled.
      g_state = State::ready;
      Raise(MSG_XFERREADY);
      return TRUE;
    case kClosing: {
      // A value other than these two raises no event, so a script can leave the application
      // waiting.
      std::u16string how = Str(u"groups", u"Closing", u"CLOSEDSREQ");
      if (how == u"CLOSEDSREQ") Raise(MSG_CLOSEDSREQ);
      if (how == u"CLOSEDSOK") Raise(MSG_CLOSEDSOK);
      return TRUE;
    }
    case kOutputError:
      if (wparam == 10) {
        // Back to state 5 on its own: the application sends no end of transfer.
        AfterGroup();
      }
      return TRUE;
    case WM_COMMAND:
      // Cancelling takes the same way out as the end of the last group, so it raises the event
      // that Closing names.
      if (LOWORD(wparam) == IDCANCEL) PostMessageW(hwnd, kClosing, 0, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

// Removes the dialog together with its waiting messages, which are dropped without being handled
// or recorded. The global is cleared first because PeekMessageW and DestroyWindow can run
// DialogProc, and AfterGroup then must not post to a window that is going away.
void DropDialog() {
  if (!g_dialog) return;
  HWND d = g_dialog;
  g_dialog = nullptr;
  MSG m;
  for (int pass = 0; pass < 2; ++pass) {
    // A filter covers one unbroken range, hence three loops; other messages of the window are left
    // in the queue.
    while (PeekMessageW(&m, d, WM_COMMAND, WM_COMMAND, PM_REMOVE)) {
    }
    while (PeekMessageW(&m, d, kOutputError, kOutputError, PM_REMOVE)) {
    }
    while (PeekMessageW(&m, d, WM_APP, 0xBFFF, PM_REMOVE)) {
    }
    if (pass == 0) DestroyWindow(d);
  }
}

// Every failure an application should be able to look up goes through here, so that the return
// code and the stored condition agree.
TW_UINT16 Fail(TW_UINT16 condition) {
  g_condition = condition;
  return TWRC_FAILURE;
}

TW_UINT16 Strip(pTW_IMAGEMEMXFER x) {
  const int page = g_page;
  // The page's script is read at its first strip: reading the file for every strip would make
  // the source, not the application, the cost of a transfer.
  static struct {
    Geometry g;
    std::u16string end, hostile;
    int at;
    bool blank;
    std::vector<BYTE> ramp;  // x * 3 for each byte x of a row
  } script;
  // Relies on g_strip being put back to zero for each new page; otherwise the page would be
  // delivered with the previous page's geometry.
  if (g_strip == 0) {
    script.g = PageGeometry(page);
    script.end = PageStr(page, u"End", u"XFERDONE");
    // The fallback is far above any real strip count, so End has no effect on its own for FAILURE
    // and CANCEL: EndStrip must be given too.
    script.at = PageInt(page, u"EndStrip", 1 << 30);
    script.hostile = PageStr(page, u"Hostile", u"");
    script.blank = PageInt(page, u"Blank", 0) != 0;
    script.ramp.resize(script.g.packed);
    for (DWORD i = 0; i < script.g.packed; ++i) script.ramp[i] = static_cast<BYTE>(i * 3);
  }
  const Geometry& g = script.g;
  const std::u16string& end = script.end;
  const int at = script.at;
  const std::u16string& hostile = script.hostile;
  const bool blank = script.blank;
  // Counted before the tests, so EndStrip=1 means the first strip.
  ++g_strip;
  // Fails before the buffer is touched, unlike CANCEL below, which fills the strip first.
  if (g_strip >= at && end == u"FAILURE") return Fail(TWCC_OPERATIONERROR);
  BYTE* mem = static_cast<BYTE*>(x->Memory.TheMem);
  // Only whole rows are delivered: 1000 bytes hold 15 rows of 64. The test on stride avoids
  // dividing by zero for a page without width.
  const DWORD fit = g.stride ? x->Memory.Length / g.stride : 0;
  if (!mem || fit == 0) return Fail(TWCC_BADVALUE);
  // A page of 32 rows with 16 to a strip goes out as 16 and 16; with room for only 15 rows it goes
  // out as 15, 15 and 2.
  int rows = std::min({g.rows_per_strip, static_cast<int>(fit), g.length - g_row});
  // Claims up to four rows more than the page has, and ignores RowsPerStrip, but stays within the
  // buffer. A buffer for 64 rows gets 36 rows of a 32-row page.
  if (hostile == u"morerows") rows = std::min(static_cast<int>(fit), g.length - g_row + 4);
  for (int r = 0; r < rows; ++r) {
    BYTE* row = mem + size_t{g.stride} * static_cast<size_t>(r);
    const int y = g_row + r;
    // The ramp holds the part that depends on x, so each row only adds one constant. Cutting to a
    // byte twice gives the same result as once at the end: page 1, row 2, byte 5 is 31 + 14 + 15 =
    // 60.
    if (blank)
      std::memset(row, 0xFF, g.packed);
    else
      for (DWORD i = 0; i < g.packed; ++i) row[i] = static_cast<BYTE>(script.ramp[i] + (page * 31 + y * 7));
    std::memset(row + g.packed, 0, g.stride - g.packed);
  }
  x->Compression = TWCP_NONE;
  x->BytesPerRow = g.stride;
  x->Columns = static_cast<TW_UINT32>(g.width);
  x->Rows = static_cast<TW_UINT32>(rows);
  x->XOffset = 0;
  x->YOffset = static_cast<TW_UINT32>(g_row);
  x->BytesWritten = g.stride * static_cast<DWORD>(rows);
  // Values a careful application must refuse; only when the script asks for them.
  if (hostile == u"negative") x->BytesPerRow = static_cast<TW_UINT32>(-static_cast<int>(g.stride));
  // Only the reported count is false; the rows were written within the buffer above.
  if (hostile == u"overwrite") x->BytesWritten = x->Memory.Length + 4096;
  g_row += rows;
  g_state = State::transferring;
  if (g_strip >= at && end == u"CANCEL") return TWRC_CANCEL;
  // The last strip itself carries TWRC_XFERDONE. The comparison is not for equality because
  // "morerows" takes g_row past the length.
  return g_row >= g.length ? TWRC_XFERDONE : TWRC_SUCCESS;
}

// Closes one page: makes the duplex event if it is due, pauses if asked, then either prepares the
// next page of the group or ends the group. The page counters do not move here but at the next
// image information.
TW_UINT16 EndOfTransfer(pTW_PENDINGXFERS p) {
  const int duplex_after = Int(Numbered(u"group", g_group), u"ManualDuplexAfter", 0);
  if (duplex_after && g_in_group == duplex_after && !g_duplex)
    g_duplex = CreateEventW(nullptr, TRUE, FALSE, u"Global\\manual_duplex");
  // A test that acts between two pages finds the pause in the record and ends it by making the event.
  if (Int(Numbered(u"group", g_group), u"PauseAfter", 0) == g_in_group) {
    Record("paused %u %u\n", static_cast<unsigned>(g_group), static_cast<unsigned>(g_in_group), 0);
    HANDLE resume = nullptr;
    // Waits about 30 seconds at most, 3000 rounds of 10 ms, then goes on without the event. The
    // event only has to exist; whether it is set plays no part.
    for (int waited = 0; waited < 3000 && !resume; ++waited) {
      resume = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\scripted_resume");
      if (!resume) Sleep(10);
    }
    if (resume) CloseHandle(resume);
  }
  p->EOJ = 0;
  if (g_in_group < GroupPages(g_group)) {
    g_row = g_strip = 0;
    std::u16string type = Str(u"save", u"Type", u"pdf");
    // For these types the record is renewed for every page, so [saveN] can name each one; for
    // other types the record made at the start of the group stands.
    if (type == u"bmp" || type == u"png" || type == u"jpg" || type == u"jpeg") WriteSaveSettings(g_page + 1);
    // What is left after the page just ended: in a group of three, 2 after the first page and 1
    // after the second.
    p->Count = static_cast<TW_UINT16>(GroupPages(g_group) - g_in_group);
    g_state = State::ready;
  } else {
    p->Count = 0;
    p->EOJ = 1;
    // Also closes a duplex event made above, so ManualDuplexAfter on the group's last page makes
    // one that is gone when this call returns.
    AfterGroup();
  }
  return TWRC_SUCCESS;
}

// A set is accepted without being stored, so a later get still answers from the script. The two
// numbered capabilities are read from the current group's section and can change between groups.
TW_UINT16 Capability(TW_UINT16 msg, pTW_CAPABILITY cap) {
  if (msg == MSG_SET) {
    if (cap->Cap == CAP_XFERCOUNT && Int(u"caps", u"XferCountCheckStatus", 0) && !g_checked) {
      // Remembered until the next MSG_OPENDS, so an application that repeats the set after
      // TWRC_CHECKSTATUS succeeds.
      g_checked = true;
      return TWRC_CHECKSTATUS;
    }
    return TWRC_SUCCESS;
  }
  if (msg != MSG_GET && msg != MSG_GETCURRENT) return Fail(TWCC_CAPBADOPERATION);
  TW_UINT32 value = 0;
  if (cap->Cap == CAP_XFERCOUNT)
    value = static_cast<TW_UINT32>(Int(u"caps", u"XferCount", 0xFFFF));
  else if (cap->Cap == 0x8125)
    value = static_cast<TW_UINT32>(Int(Numbered(u"group", g_group), u"MergeScan", 0));
  else if (cap->Cap == 0x8126)
    value = static_cast<TW_UINT32>(Int(Numbered(u"group", g_group), u"IDCardScan", 0));
  else
    return Fail(TWCC_CAPUNSUPPORTED);
  HGLOBAL block = GlobalAlloc(GHND, sizeof(TW_ONEVALUE));
  if (!block) return Fail(TWCC_LOWMEMORY);
  auto* one = static_cast<pTW_ONEVALUE>(GlobalLock(block));
  // The count is a signed 16-bit item, so the fallback 0xFFFF reads as -1, which in TWAIN means as
  // many pages as there are.
  one->ItemType = cap->Cap == CAP_XFERCOUNT ? TWTY_INT16 : TWTY_BOOL;
  one->Item = value;
  GlobalUnlock(block);
  cap->ConType = TWON_ONEVALUE;
  // The block passes to the caller, who frees it under TWAIN's rules; nothing here keeps the
  // handle.
  cap->hContainer = block;
  return TWRC_SUCCESS;
}

}  // namespace

// The single entry for all calls: it records the triplet, crashes if told to, answers status, and
// then sorts by group and data type. What no branch answers falls through to TWCC_BADPROTOCOL at
// the end.
WIN_EXPORT TW_UINT16 WINAPI DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                     TW_MEMREF data) {
  if (g_script.empty()) FindScript();
  Record("triplet %u 0x%x 0x%x\n", dg, dat, msg);
  Crash(dg, dat, msg);
  if (dg == DG_CONTROL && dat == DAT_STATUS) {
    // Does not use Fail, which would replace the condition the application is trying to read.
    if (!data) return TWRC_FAILURE;
    static_cast<pTW_STATUS>(data)->ConditionCode = g_condition;
    static_cast<pTW_STATUS>(data)->Reserved = 0;
    g_condition = TWCC_SUCCESS;
    return TWRC_SUCCESS;
  }
  // MSG_CLOSEDS is let through without data because its branch does not read any; the other
  // branches use the pointer unchecked, apart from this test.
  if (!data && !(dat == DAT_IDENTITY && msg == MSG_CLOSEDS)) return Fail(TWCC_BADVALUE);
  const bool in_transfer = g_state == State::ready || g_state == State::transferring;
  if (dg == DG_CONTROL) {
    switch (dat) {
      case DAT_IDENTITY:
        if (msg == MSG_GET) {
          auto* id = static_cast<pTW_IDENTITY>(data);
          std::memset(id, 0, sizeof *id);
          id->ProtocolMajor = TWON_PROTOCOLMAJOR;
          id->ProtocolMinor = TWON_PROTOCOLMINOR;
          id->SupportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;
          std::string name = Narrow(Str(u"source", u"Name", u"Scripted Source"));
          std::memcpy(id->ProductName, name.data(), std::min(name.size(), sizeof id->ProductName));
          std::string maker = Narrow(Str(u"source", u"Manufacturer", u"Simulated"));
          std::memcpy(id->Manufacturer, maker.data(), std::min(maker.size(), sizeof id->Manufacturer));
          return TWRC_SUCCESS;
        }
        if (msg == MSG_OPENDS) {
          if (g_state != State::closed) return Fail(TWCC_SEQERROR);
          g_app = *origin;
          g_me = *static_cast<pTW_IDENTITY>(data);
          g_state = State::open;
          // Page numbers start again with each session, and with them the pattern and the [pageN]
          // sections.
          g_group = g_page = 0;
          g_checked = false;
          return TWRC_SUCCESS;
        }
        if (msg == MSG_CLOSEDS) {
          DropDialog();
          if (g_duplex) CloseHandle(g_duplex);
          g_duplex = nullptr;
          g_state = State::closed;
          return TWRC_SUCCESS;
        }
        break;
      case DAT_CAPABILITY:
        return Capability(msg, static_cast<pTW_CAPABILITY>(data));
      case DAT_USERINTERFACE:
        if (msg == MSG_ENABLEDS) {
          if (g_state != State::open) return Fail(TWCC_SEQERROR);
          auto* ui = static_cast<pTW_USERINTERFACE>(data);
          g_dialog = CreateDialogParamW(g_self, MAKEINTRESOURCEW(100), static_cast<HWND>(ui->hParent), DialogProc, 0);
          if (!g_dialog) return Fail(TWCC_LOWMEMORY);
          // The window is created even when it stays hidden, because groups and closing are driven
          // by messages posted to it.
          if (!ui->ShowUI) ShowWindow(g_dialog, SW_HIDE);
          ui->ModalUI = 0;
          g_state = State::enabled;
          // Posted, so that MSG_ENABLEDS returns before the application hears MSG_XFERREADY.
          PostMessageW(g_dialog, kNextGroup, 0, 0);
          return TWRC_SUCCESS;
        }
        if (msg == MSG_DISABLEDS) {
          if (g_state == State::closed || g_state == State::open) return Fail(TWCC_SEQERROR);
          DropDialog();
          g_state = State::open;
          return TWRC_SUCCESS;
        }
        break;
      case DAT_SETUPMEMXFER: {
        if (!in_transfer) return Fail(TWCC_SEQERROR);
        auto* s = static_cast<pTW_SETUPMEMXFER>(data);
        // An application may ask for buffer sizes before the first image information, when g_page
        // is still 0; page 1 then stands in.
        const Geometry g = PageGeometry(g_page ? g_page : 1);
        s->MinBufSize = static_cast<TW_UINT32>(PageInt(g_page, u"MinBuf", static_cast<int>(g.stride)));
        // With the default page of 64 bytes a row and 16 rows a strip, the minimum is 64 bytes and
        // both other sizes are 1024.
        s->MaxBufSize = s->Preferred =
            static_cast<TW_UINT32>(PageInt(g_page, u"MaxBuf", static_cast<int>(g.stride) * g.rows_per_strip));
        return TWRC_SUCCESS;
      }
      case DAT_PENDINGXFERS:
        if (msg == MSG_ENDXFER) {
          if (!in_transfer) return Fail(TWCC_SEQERROR);
          return EndOfTransfer(static_cast<pTW_PENDINGXFERS>(data));
        }
        if (msg == MSG_RESET) {
          if (!in_transfer) return Fail(TWCC_SEQERROR);
          auto* p = static_cast<pTW_PENDINGXFERS>(data);
          p->Count = 0;
          p->EOJ = 0;
          // Drops the remaining pages of this group only; any further groups of the script still
          // follow.
          AfterGroup();
          return TWRC_SUCCESS;
        }
        break;
      default:
        break;
    }
  } else if (dg == DG_IMAGE) {
    if (dat == DAT_IMAGEINFO && msg == MSG_GET) {
      if (!in_transfer) return Fail(TWCC_SEQERROR);
      if (g_state == State::ready) {  // the next page of the group begins with its information
        ++g_page;
        ++g_in_group;
      }
      const Geometry g = PageGeometry(g_page);
      auto* info = static_cast<pTW_IMAGEINFO>(data);
      std::memset(info, 0, sizeof *info);
      info->XResolution.Whole = info->YResolution.Whole = static_cast<TW_INT16>(g.resolution);
      info->ImageWidth = g.width;
      info->ImageLength = g.length;
      info->SamplesPerPixel = g.bits == 24 ? 3 : 1;
      info->BitsPerPixel = static_cast<TW_INT16>(g.bits);
      info->PixelType = g.bits == 1 ? TWPT_BW : g.bits == 8 ? TWPT_GRAY : TWPT_RGB;
      // Leaving ready here means that asking again describes the same page instead of counting a
      // new one.
      g_state = State::transferring;
      return TWRC_SUCCESS;
    }
    if (dat == DAT_IMAGEMEMXFER && msg == MSG_GET) {
      // Without image information no page has begun, and the strip would have no page number to
      // take its script from.
      if (!in_transfer || g_page == 0) return Fail(TWCC_SEQERROR);
      return Strip(static_cast<pTW_IMAGEMEMXFER>(data));
    }
  }
  return Fail(TWCC_BADPROTOCOL);
}

WIN_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  // Nothing more is done here because the loader lock is held; finding the script waits for the
  // first DS_Entry.
  if (reason == DLL_PROCESS_ATTACH) g_self = instance;
  return TRUE;
}
