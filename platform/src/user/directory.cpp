// The root-wide window directory. Each process with top-level windows keeps,
// under $WINROOT/windows/dir/:
//   <pid>.lock  held with an exclusive flock for the process's life, so a
//               reader sees a dead owner (a kill included) and removes its files;
//   <pid>.txt   its top-level windows, one a line, rewritten whole (by rename)
//               by a publisher thread whenever they changed;
//   <pid>.sock  a datagram socket on which that thread takes posts, sends,
//               shows and foreground requests for its windows.
// A send waits for its answer on a socket of its own, <pid>.<tid>.reply.
// $WINROOT/windows/foreground names the root's one foreground window.
// Another process's window is named by (pid << 32) | its local handle.
#include "user/wm.h"

#include "core/rootfs.h"

#include <win/kernel.h>
#include <winp/base.h>
#include <winp/ui.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace winp::user {
namespace {

constexpr const char* kDir = "windows/dir";
constexpr size_t kMaxTable = 1u << 20;   // a table file read from another process
constexpr size_t kMaxEntries = 4096;
constexpr size_t kMaxField = 1024;

enum Kind : uint32_t { kPost = 1, kShow = 2, kForeground = 3, kStep = 4, kSend = 5, kReply = 6 };
constexpr const char* kForegroundFile = "windows/foreground";
constexpr size_t kMaxStepLine = 1024;  // a step request: the packet, then one line of step text
constexpr size_t kMaxOutcome = 8192;   // a played step's answer or failure, after its reply packet

struct Packet {
  uint32_t magic;
  uint32_t kind;
  uint64_t hwnd;  // the receiver's local handle
  uint64_t msg;
  uint64_t wparam;
  int64_t lparam;
};
constexpr uint32_t kMagic = 0x57444952;

// After a send's packet: where its answer goes (the reply socket's name
// comes from these numbers, never from a path the packet carries).
struct ReplyTo {
  uint32_t pid;
  uint32_t tid;
  uint64_t seq;
};
// A reply: the packet with kind kReply, msg = the send's seq, wparam = 1 when
// the window took the message, lparam = its result.

std::string rel(DWORD pid, const char* ext) { return std::string(kDir) + "/" + std::to_string(pid) + ext; }

// Field escapes: the table is tab-separated text.
std::string esc(std::u16string_view s) {
  std::string u = u16_to_utf8(s), out;
  for (char c : u) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

bool unesc(std::string_view s, std::u16string& out) {
  if (s.size() > kMaxField) return false;
  std::string u;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      u += s[i];
      continue;
    }
    if (++i == s.size()) return false;
    switch (s[i]) {
      case '\\': u += '\\'; break;
      case 't': u += '\t'; break;
      case 'n': u += '\n'; break;
      case 'r': u += '\r'; break;
      default: return false;
    }
  }
  bool ok = true;
  out = utf8_to_u16(u, &ok);
  return ok;
}

bool parse_u64(std::string_view s, uint64_t& v, int base = 10) {
  if (s.empty() || s.size() > 20) return false;
  v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return false;
    if (v > (UINT64_MAX - uint64_t(d)) / uint64_t(base)) return false;
    v = v * uint64_t(base) + uint64_t(d);
  }
  return true;
}

bool parse_i64(std::string_view s, int64_t& v) {
  bool neg = !s.empty() && s[0] == '-';
  uint64_t u;
  if (!parse_u64(neg ? s.substr(1) : s, u) || u > uint64_t(INT64_MAX)) return false;
  v = neg ? -int64_t(u) : int64_t(u);
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t b = 0;
  for (;;) {
    size_t e = s.find(sep, b);
    out.push_back(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) return out;
    b = e + 1;
  }
}

std::string format(const std::vector<DirEntry>& list) {
  std::string t;
  char buf[128];
  for (auto& e : list) {
    snprintf(buf, sizeof buf, "%llx\t%u\t%u\t", static_cast<unsigned long long>(e.hwnd), e.pid, e.tid);
    t += buf;
    t += esc(e.cls) + "\t" + esc(e.title) + "\t";
    snprintf(buf, sizeof buf, "%u\t%u\t%d\t%d\t%d\t%d\t%d\t%d\t%llx\t%llx\t", e.style, e.exstyle, e.rect.left,
             e.rect.top, e.rect.right, e.rect.bottom, e.visible ? 1 : 0, e.minimized ? 1 : 0,
             static_cast<unsigned long long>(e.owner), static_cast<unsigned long long>(e.last_popup));
    t += buf;
    t.pop_back();  // the properties follow, a field each
    for (auto& [k, v] : e.props) t += "\t" + esc(k) + "=" + std::to_string(v);
    t += "\n";
  }
  return t;
}

void send_reply(const ReplyTo& to, const Packet& p);
bool send_to(const std::string& name, const Packet& p, std::string_view extra);
std::string reply_rel(const ReplyTo& to);

// One process's published table.
class Publisher {
 public:
  static Publisher& get() {
    static auto* p = new Publisher;  // lives through exit: the thread may still run
    return *p;
  }

  // Takes this process's place in the current root's directory; again after
  // the root changed (tests switch roots).
  void start() {
    std::lock_guard lk(mu_);
    std::string root = root_dir();
    if (root.empty() || root == root_) return;
    root_ = root;
    pid_ = GetCurrentProcessId();
    last_.clear();
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
    ready_ = false;
    if (!take_lock()) return;
    int s = open_socket();
    if (s >= 0) {
      if (sock_ < 0)
        sock_ = s;
      else {
        ::dup2(s, sock_);  // the thread's descriptor now names the new socket
        ::close(s);
      }
    }
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { run(); }).detach();
    }
    ready_ = true;
  }

  // Writes the table now when it changed (the thread also does so on its own).
  void publish() {
    if (!ready_) return;
    std::lock_guard lk(mu_);
    if (!ready_ || root_dir() != root_) return;
    std::string t = format(snapshot_top_level());
    if (t == last_) return;
    std::string tmp = rel(pid_, ".tmp");
    Fd fd(root_create(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600, 0700));
    if (fd.get() < 0) return;
    if (::write(fd.get(), t.data(), t.size()) != ssize_t(t.size())) return;
    RootAt from, to;
    if (root_at(tmp, from) != 0 || root_at(rel(pid_, ".txt"), to) != 0) return;
    if (::renameat(from.dir.get(), from.leaf.c_str(), to.dir.get(), to.leaf.c_str()) == 0) last_ = t;
  }

 private:
  bool take_lock() {
    // Made under a temporary name and locked before it is visible, so no
    // reader takes a new owner's lock file for a dead one.
    std::string tmp = rel(pid_, ".newlock");
    int fd = root_create(tmp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600, 0700);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    RootAt from, to;
    if (root_at(tmp, from) != 0 || root_at(rel(pid_, ".lock"), to) != 0 ||
        ::renameat(from.dir.get(), from.leaf.c_str(), to.dir.get(), to.leaf.c_str()) != 0) {
      ::close(fd);
      return false;
    }
    lock_fd_ = fd;  // kept open (and locked) until the process ends
    return true;
  }

  int open_socket() {
    RootAt at;
    if (root_at(rel(pid_, ".sock"), at) != 0) return -1;
    ::unlinkat(at.dir.get(), at.leaf.c_str(), 0);
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = fd_path(at.dir.get()) + "/" + at.leaf;
    if (path.size() >= sizeof a.sun_path) {
      ::close(s);
      return -1;
    }
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    ::fchmodat(at.dir.get(), at.leaf.c_str(), 0600, 0);  // requests come from the user only
    timeval tv{0, 50000};  // the table is also refreshed at this pace
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }

  void run() {
    for (;;) {
      char buf[sizeof(Packet) + kMaxStepLine];
      int s = sock_;
      ssize_t n = s >= 0 ? ::recv(s, buf, sizeof buf, 0) : -1;
      if (s < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Packet p{};
      if (n >= ssize_t(sizeof p)) memcpy(&p, buf, sizeof p);
      if (n >= ssize_t(sizeof p) && p.magic == kMagic && p.hwnd <= 0xFFFFFFFFu)
        handle(p, std::string_view(buf + sizeof p, size_t(n) - sizeof p));
      publish();
    }
  }

  static void handle(const Packet& p, std::string_view extra) {
    HWND h = reinterpret_cast<HWND>(uintptr_t(p.hwnd));
    // Only this process's top-level windows take requests from outside.
    if (!IsWindow(h) || GetAncestor(h, GA_ROOT) != h) {
      ReplyTo to{};
      if (p.kind == kSend && extra.size() == sizeof to) {
        memcpy(&to, extra.data(), sizeof to);
        if (to.pid != 0 && to.pid <= 0x7FFFFFFF) send_reply(to, Packet{kMagic, kReply, p.hwnd, to.seq, 0, 0});
      }
      return;
    }
    switch (p.kind) {
      case kPost:
        if (p.msg <= 0xFFFFFFFFu && !carries_pointer(UINT(p.msg)))
          PostMessageW(h, UINT(p.msg), WPARAM(p.wparam), LPARAM(p.lparam));
        break;
      case kSend: {
        ReplyTo to{};
        if (extra.size() != sizeof to || p.msg > 0xFFFFFFFFu || carries_pointer(UINT(p.msg))) break;
        memcpy(&to, extra.data(), sizeof to);
        if (to.pid == 0 || to.pid > 0x7FFFFFFF) break;
        // The window's thread answers when it next pumps; the publisher goes on meanwhile.
        std::thread([h, p, to] {
          LRESULT r = SendMessageW(h, UINT(p.msg), WPARAM(p.wparam), LPARAM(p.lparam));
          send_reply(to, Packet{kMagic, kReply, p.hwnd, to.seq, 1, int64_t(r)});
        }).detach();
        break;
      }
      case kShow: ShowWindow(h, int(p.wparam)); break;
      case kForeground: SetForegroundWindow(h); break;
      case kStep: {
        // One strict line, played by the window's thread at its next idle point;
        // with a reply address (msg: pid and thread, wparam: seq) how it went goes back.
        std::vector<winp::ui::Step> steps;
        if (extra.find('\n') != std::string_view::npos || !winp::ui::parse_steps(extra, steps, nullptr)) break;
        StepDone done;
        ReplyTo to{uint32_t(p.msg >> 32), uint32_t(p.msg), p.wparam};
        if (to.pid != 0 && to.pid <= 0x7FFFFFFF)
          done = [to](bool ok, const std::string& why, const std::u16string& answer) {
            std::string text = ok ? u16_to_utf8(answer) : why;
            if (text.size() > kMaxOutcome) text.resize(kMaxOutcome);
            send_to(reply_rel(to), Packet{kMagic, kReply, 0, to.seq, ok ? 1u : 0u, 0}, text);
          };
        queue_steps_for(GetWindowThreadProcessId(h, nullptr), std::move(steps), true, std::move(done));
        PostMessageW(h, WM_NULL, 0, 0);
        break;
      }
      default: break;
    }
  }

  std::mutex mu_;
  std::atomic<bool> ready_{false};
  bool thread_started_ = false;
  std::string root_;
  DWORD pid_ = 0;
  int lock_fd_ = -1;
  std::atomic<int> sock_{-1};
  std::string last_;
};

// True when the process behind `pid`'s lock file is gone; then its files go too.
bool owner_gone(int dir, DWORD pid) {
  std::string name = std::to_string(pid);
  int fd = ::openat(dir, (name + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;
  bool gone = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  if (gone) {
    struct stat sb{};
    if (::fstat(fd, &sb) == 0) {
      for (const char* ext : {".txt", ".sock", ".tmp"}) ::unlinkat(dir, (name + ext).c_str(), 0);
      root_unlink_same(std::string(kDir) + "/" + name + ".lock", sb.st_dev, sb.st_ino);
    }
  }
  ::close(fd);
  return gone;
}

std::string reply_rel(const ReplyTo& to) {
  return std::string(kDir) + "/" + std::to_string(to.pid) + "." + std::to_string(to.tid) + ".reply";
}

bool send_packet(DWORD pid, const Packet& p, std::string_view extra = {}) { return send_to(rel(pid, ".sock"), p, extra); }

bool send_to(const std::string& name, const Packet& p, std::string_view extra) {
  RootAt at;
  if (root_at(name, at) != 0) return false;
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = fd_path(at.dir.get()) + "/" + at.leaf;
  bool ok = false;
  if (path.size() < sizeof a.sun_path) {
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    std::string bytes(reinterpret_cast<const char*>(&p), sizeof p);
    bytes.append(extra.substr(0, kMaxOutcome));
    ok = ::sendto(s, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         ssize_t(bytes.size());
  }
  ::close(s);
  return ok;
}

void send_reply(const ReplyTo& to, const Packet& p) { send_to(reply_rel(to), p, {}); }

// A thread's reply socket, bound once per root and kept for the thread's life.
struct ReplySocket {
  int fd = -1;
  std::string root;
  ~ReplySocket() {
    if (fd < 0) return;
    ::close(fd);
    if (root == root_dir()) {
      RootAt at;
      ReplyTo to{GetCurrentProcessId(), current_tid(), 0};
      if (root_at(reply_rel(to), at) == 0) ::unlinkat(at.dir.get(), at.leaf.c_str(), 0);
    }
  }
};
thread_local ReplySocket t_reply;
thread_local uint64_t t_seq = 0;

int reply_socket() {
  std::string root = root_dir();
  if (t_reply.fd >= 0 && t_reply.root == root) return t_reply.fd;
  if (t_reply.fd >= 0) ::close(t_reply.fd);
  t_reply.fd = -1;
  t_reply.root = root;
  root_mkdirs(kDir, 0700);
  RootAt at;
  if (root_at(reply_rel(ReplyTo{GetCurrentProcessId(), current_tid(), 0}), at) != 0) return -1;
  ::unlinkat(at.dir.get(), at.leaf.c_str(), 0);
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = fd_path(at.dir.get()) + "/" + at.leaf;
  if (path.size() >= sizeof a.sun_path) {
    ::close(s);
    return -1;
  }
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  ::fchmodat(at.dir.get(), at.leaf.c_str(), 0600, 0);
  t_reply.fd = s;
  return s;
}

}  // namespace

bool parse_dir_table(std::string_view text, DWORD pid, std::vector<DirEntry>& out) {
  if (text.size() > kMaxTable) return false;
  for (std::string_view line : split(text, '\n')) {
    if (line.empty()) continue;
    if (out.size() >= kMaxEntries) return false;
    auto f = split(line, '\t');
    if (f.size() < 15) return false;
    DirEntry e;
    uint64_t v[4];
    int64_t r[4];
    if (!parse_u64(f[0], e.hwnd, 16) || e.hwnd == 0 || e.hwnd > 0xFFFFFFFFu) return false;
    if (!parse_u64(f[1], v[0]) || v[0] != pid || !parse_u64(f[2], v[1]) || v[1] > 0xFFFFFFFFu) return false;
    e.pid = pid;
    e.tid = DWORD(v[1]);
    if (!unesc(f[3], e.cls) || !unesc(f[4], e.title)) return false;
    if (!parse_u64(f[5], v[2]) || v[2] > 0xFFFFFFFFu || !parse_u64(f[6], v[3]) || v[3] > 0xFFFFFFFFu) return false;
    e.style = DWORD(v[2]);
    e.exstyle = DWORD(v[3]);
    for (int i = 0; i < 4; ++i)
      if (!parse_i64(f[7 + i], r[i]) || r[i] < INT32_MIN || r[i] > INT32_MAX) return false;
    e.rect = RECT{LONG(r[0]), LONG(r[1]), LONG(r[2]), LONG(r[3])};
    if ((f[11] != "0" && f[11] != "1") || (f[12] != "0" && f[12] != "1")) return false;
    e.visible = f[11] == "1";
    e.minimized = f[12] == "1";
    if (!parse_u64(f[13], e.owner, 16) || e.owner > 0xFFFFFFFFu || !parse_u64(f[14], e.last_popup, 16) ||
        e.last_popup > 0xFFFFFFFFu)
      return false;
    if (f.size() - 15 > 256) return false;
    for (size_t i = 15; i < f.size(); ++i) {
      // "name=value": the value is a number, so the last '=' divides them.
      size_t eq = f[i].rfind('=');
      if (eq == std::string_view::npos) return false;
      std::u16string k;
      int64_t val;
      if (!unesc(f[i].substr(0, eq), k) || !parse_i64(f[i].substr(eq + 1), val)) return false;
      for (auto& ch : k) ch = fold16(ch);  // as SetPropW keeps them, whoever wrote the file
      e.props.emplace_back(std::move(k), val);
    }
    out.push_back(std::move(e));
  }
  return true;
}

void dir_window_made() { Publisher::get().start(); }

void dir_publish() { Publisher::get().publish(); }

std::vector<DirEntry> dir_remote_windows(DWORD only_pid) {
  std::vector<DirEntry> all;
  Fd dir(root_open(kDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return all;
  std::vector<std::string> names;
  if (!list_names(dir.get(), names)) return all;
  DWORD self = GetCurrentProcessId();
  for (auto& n : names) {
    if (n.size() < 6 || n.compare(n.size() - 5, 5, ".lock") != 0) continue;
    uint64_t pid;
    if (!parse_u64(std::string_view(n).substr(0, n.size() - 5), pid) || pid == 0 || pid > 0x7FFFFFFF) continue;
    if (DWORD(pid) == self || (only_pid && DWORD(pid) != only_pid)) continue;
    if (owner_gone(dir.get(), DWORD(pid))) continue;
    std::string text;
    if (!root_read(rel(DWORD(pid), ".txt"), text)) continue;
    std::vector<DirEntry> list;
    if (!parse_dir_table(text, DWORD(pid), list)) continue;  // a table that makes no sense counts as none
    for (auto& e : list) {
      e.hwnd |= uint64_t(pid) << 32;
      if (e.owner) e.owner |= uint64_t(pid) << 32;
      if (e.last_popup) e.last_popup |= uint64_t(pid) << 32;
      all.push_back(std::move(e));
    }
  }
  return all;
}

bool dir_find(HWND h, DirEntry& out) {
  uint64_t v = reinterpret_cast<uintptr_t>(h);
  DWORD pid = DWORD(v >> 32);
  if (!pid) return false;
  for (auto& e : dir_remote_windows(pid))
    if (e.hwnd == v) {
      out = std::move(e);
      return true;
    }
  return false;
}

bool is_remote(HWND h) {
  DWORD pid = DWORD(reinterpret_cast<uintptr_t>(h) >> 32);
  return pid != 0 && h != HWND_BROADCAST && pid != GetCurrentProcessId();
}

bool carries_pointer(UINT msg) {
  // System messages whose parameters point into the sender's memory.
  // Numbers the headers do not name are written out.
  static const UINT pointer_msgs[] = {
      WM_CREATE,     WM_SETTEXT,         WM_GETTEXT,      WM_GETMINMAXINFO, WM_DRAWITEM,        WM_MEASUREITEM,
      WM_DELETEITEM, 0x0039 /* compare item */, WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, 0x004A /* copy data */,
      WM_NOTIFY,     WM_HELP,            WM_STYLECHANGING, WM_STYLECHANGED, WM_NCCREATE,        WM_NCCALCSIZE,
      WM_INITDIALOG, 0x001A /* setting change */, 0x0219 /* device change */, 0x0220 /* MDI create */,
      EM_GETSEL,     EM_REPLACESEL,      0x00B2 /* get rect */, 0x00B3 /* set rect */, 0x00C4 /* get line */,
      CB_ADDSTRING,  CB_INSERTSTRING,    CB_FINDSTRING,   CB_FINDSTRINGEXACT, CB_SELECTSTRING,  CB_GETLBTEXT,
      CB_GETEDITSEL, 0x0145 /* combo dir */, LB_ADDSTRING, LB_INSERTSTRING, LB_FINDSTRING,     LB_FINDSTRINGEXACT,
      LB_GETTEXT,    0x018C /* select string */, 0x018D /* list dir */, 0x0191 /* get sel items */,
      0x0192 /* set tab stops */, 0x0198 /* get item rect */,
  };

  for (UINT m : pointer_msgs)
    if (m == msg) return true;
  return false;
}

BOOL dir_post(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (carries_pointer(msg)) {
    SetLastError(1159);  // the message can only be sent, not posted
    return FALSE;
  }
  DirEntry e;
  if (!dir_find(h, e)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  Packet p{kMagic, kPost, e.hwnd & 0xFFFFFFFFu, msg, uint64_t(wp), int64_t(lp)};
  if (!send_packet(e.pid, p)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL dir_show(HWND h, int cmd) {
  DirEntry e;
  if (!dir_find(h, e)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  send_packet(e.pid, Packet{kMagic, kShow, e.hwnd & 0xFFFFFFFFu, 0, uint64_t(cmd), 0});
  return e.visible ? TRUE : FALSE;
}

BOOL dir_foreground(HWND h) {
  DirEntry e;
  if (!dir_find(h, e)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return send_packet(e.pid, Packet{kMagic, kForeground, e.hwnd & 0xFFFFFFFFu, 0, 0, 0}) ? TRUE : FALSE;
}

LRESULT dir_send(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (carries_pointer(msg)) {
    SetLastError(ERROR_INVALID_PARAMETER);  // nothing a pointer names can cross
    return 0;
  }
  DirEntry e;
  if (!dir_find(h, e)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  int rs = reply_socket();
  if (rs < 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Answers of sends this thread gave up on are dropped first.
  char junk[sizeof(Packet)];
  while (::recv(rs, junk, sizeof junk, MSG_DONTWAIT) > 0) {
  }
  ReplyTo to{GetCurrentProcessId(), current_tid(), ++t_seq};
  Packet p{kMagic, kSend, e.hwnd & 0xFFFFFFFFu, msg, uint64_t(wp), int64_t(lp)};
  if (!send_packet(e.pid, p, std::string_view(reinterpret_cast<const char*>(&to), sizeof to))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Waits as a send does: messages sent to this thread meanwhile are handled,
  // and the wait ends when the owner goes.
  Fd dir(root_open(kDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int round = 0;; ++round) {
    pollfd pf{rs, POLLIN, 0};
    if (::poll(&pf, 1, 10) > 0) {
      Packet r{};
      ssize_t n = ::recv(rs, &r, sizeof r, MSG_DONTWAIT);
      if (n == ssize_t(sizeof r) && r.magic == kMagic && r.kind == kReply && r.msg == to.seq) {
        if (r.wparam) return LRESULT(r.lparam);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
      }
      continue;
    }
    pump_incoming_sends();
    if (round % 10 == 9 && (dir.get() < 0 || owner_gone(dir.get(), e.pid))) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  }
}

DWORD dir_thread(HWND h, DWORD* pid) {
  DirEntry e;
  if (!dir_find(h, e)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (pid) *pid = e.pid;
  return e.tid;
}

void dir_note_foreground(HWND local) {
  if (root_dir().empty()) return;
  uint64_t v = local ? (uint64_t(GetCurrentProcessId()) << 32) | (reinterpret_cast<uintptr_t>(local) & 0xFFFFFFFFu) : 0;
  char buf[32];
  int n = snprintf(buf, sizeof buf, "%llx\n", static_cast<unsigned long long>(v));
  std::string tmp = std::string(kForegroundFile) + "." + std::to_string(GetCurrentProcessId()) + "." +
                    std::to_string(current_tid()) + ".tmp";
  Fd fd(root_create(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600, 0700));
  if (fd.get() < 0 || ::write(fd.get(), buf, size_t(n)) != n) return;
  RootAt from, to;
  if (root_at(tmp, from) == 0 && root_at(kForegroundFile, to) == 0)
    ::renameat(from.dir.get(), from.leaf.c_str(), to.dir.get(), to.leaf.c_str());
}

bool dir_foreground_window(uint64_t& out) {
  std::string text;
  if (!root_read(kForegroundFile, text)) return false;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  uint64_t v;
  if (!parse_u64(text, v, 16)) return false;
  out = v;
  return true;
}

BOOL dir_step(HWND h, std::string_view line, std::string* outcome) {
  DirEntry e;
  if (!dir_find(h, e) || line.size() > kMaxStepLine) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (!outcome) return send_packet(e.pid, Packet{kMagic, kStep, e.hwnd & 0xFFFFFFFFu, 0, 0, 0}, line) ? TRUE : FALSE;
  int rs = reply_socket();
  if (rs < 0) return FALSE;
  std::vector<char> buf(sizeof(Packet) + kMaxOutcome);
  while (::recv(rs, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
  }
  ReplyTo to{GetCurrentProcessId(), current_tid(), ++t_seq};
  Packet p{kMagic, kStep, e.hwnd & 0xFFFFFFFFu, (uint64_t(to.pid) << 32) | to.tid, to.seq, 0};
  if (!send_packet(e.pid, p, line)) return FALSE;
  // The step plays at the thread's next idle point; a UI that stays busy gets 10 s.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    pollfd pf{rs, POLLIN, 0};
    if (::poll(&pf, 1, 50) <= 0) continue;
    ssize_t n = ::recv(rs, buf.data(), buf.size(), MSG_DONTWAIT);
    Packet r{};
    if (n < ssize_t(sizeof r)) continue;
    memcpy(&r, buf.data(), sizeof r);
    if (r.magic != kMagic || r.kind != kReply || r.msg != to.seq) continue;
    *outcome = std::string(buf.data() + sizeof r, size_t(n) - sizeof r);
    return r.wparam ? TRUE : FALSE;
  }
  *outcome = "the window's thread played no step in 10 s";
  return FALSE;
}

}  // namespace winp::user

namespace winp::ui {

bool step_in(HWND window, std::string_view line, std::string* outcome) {
  std::vector<Step> steps;
  if (line.find('\n') != std::string_view::npos || !parse_steps(line, steps, nullptr) || steps.size() != 1) return false;
  if (!winp::user::is_remote(window)) return false;
  return winp::user::dir_step(window, line, outcome) != FALSE;
}

int broadcast_power(WPARAM event) {
  int reached = 0;
  std::vector<HWND> local;
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        if (!winp::user::is_remote(h)) reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&local));
  for (HWND h : local) {
    SendMessageW(h, WM_POWERBROADCAST, event, 0);
    ++reached;
  }
  for (auto& e : winp::user::dir_remote_windows(0))
    if (winp::user::dir_post(reinterpret_cast<HWND>(uintptr_t(e.hwnd)), WM_POWERBROADCAST, event, 0)) ++reached;
  return reached;
}

}  // namespace winp::ui
