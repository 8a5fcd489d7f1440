// Named events, mutexes and semaphores shared by the processes of one root.
//
// Each object is two files in objects/Global or objects/Local:
//   <name>.obj    what the object is ("mutex", "event <manual>", "semaphore <max>").
//                 Every process with a handle holds a shared flock on it, so the
//                 object exists while some process can not get it exclusively.
//   <name>.state  a mutex's ownership lock (exclusive flock of the owner, taken on
//                 a fresh descriptor per acquire) whose first byte is '1' while
//                 owned, so the next owner sees an abandoned mutex; an event's
//                 state byte; a semaphore's count. Changed under its flock.
// The create/open decision is made under an exclusive flock of <dir>/.lock.
#include <winp/base.h>

#include "core/rootfs.h"
#include "sync/internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <thread>

namespace winp {
namespace {

std::recursive_mutex& table_mu() {
  static auto* mu = new std::recursive_mutex;
  return *mu;
}

// This process's named objects by the host path of their .obj file.
std::map<std::string, std::weak_ptr<KObject>>& table() {
  static auto* t = new std::map<std::string, std::weak_ptr<KObject>>;
  return *t;
}

// `path` is relative to the root.
int open_rw(const std::string& path) { return root_create(path, O_RDWR, 0666, 0777); }

bool lock_fd(int fd, int op) {
  for (;;) {
    if (::flock(fd, op) == 0) return true;
    if (errno != EINTR) return false;
  }
}

DWORD errno_to_win(int e) {
  switch (e) {
    case EACCES: case EPERM: case EROFS: return ERROR_ACCESS_DENIED;
    case ENOENT: case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    default: return ERROR_GEN_FAILURE;
  }
}

std::string read_small(int fd) {
  char buf[64];
  ssize_t n = ::pread(fd, buf, sizeof(buf), 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void write_small(int fd, const std::string& s) {
  if (::ftruncate(fd, static_cast<off_t>(s.size())) != 0 ||
      ::pwrite(fd, s.data(), s.size(), 0) != static_cast<ssize_t>(s.size()))
    warn_once("cannot write the state of a named object: " + std::string(std::strerror(errno)));
}

char read_byte(int fd) {
  char c = 0;
  return ::pread(fd, &c, 1, 0) == 1 ? c : '0';
}

void write_byte(int fd, char c) {
  if (::pwrite(fd, &c, 1, 0) != 1)
    warn_once("cannot write the state of a named object: " + std::string(std::strerror(errno)));
}

// Semaphore counts keep a fixed width so a reader never sees a torn number.
std::string count_text(LONG n) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%011d", static_cast<int>(n));
  return buf;
}

LONG parse_count(const std::string& s) {
  long v = std::strtol(s.c_str(), nullptr, 10);
  return static_cast<LONG>(std::clamp<long>(v, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max()));
}

struct ObjectPath {
  std::string dir;    // objects/<namespace>, relative to the root
  std::string obj;    // <dir>/<escaped>.obj
  std::string state;  // <dir>/<escaped>.state
  std::string key;    // the .obj file's host path: this process's table key
};

// Splits off the namespace and escapes the rest into a file name. Names are
// case-sensitive, so letters are kept as they are.
DWORD object_path(std::u16string_view name, ObjectPath& out) {
  if (name.size() > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  std::string ns = "Local";
  auto strip = [&](std::u16string_view prefix) {
    if (name.size() >= prefix.size() && iequal16(name.substr(0, prefix.size()), prefix)) {
      name.remove_prefix(prefix.size());
      return true;
    }
    return false;
  };
  if (strip(u"Global\\"))
    ns = "Global";
  else
    strip(u"Local\\");
  if (name.empty()) return ERROR_INVALID_NAME;
  if (name.find(u'\\') != std::u16string_view::npos) return ERROR_BAD_PATHNAME;

  const std::string utf8 = u16_to_utf8(name);
  std::string esc;
  for (unsigned char c : utf8) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || (c == '.' && !esc.empty());
    if (plain) {
      esc += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof(buf), "%%%02X", c);
      esc += buf;
    }
  }
  // Keep file names well under NAME_MAX: a long name keeps its start and a hash.
  if (esc.size() > 200) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : utf8) h = (h ^ c) * 1099511628211ull;
    char buf[24];
    std::snprintf(buf, sizeof(buf), "~%016llx", static_cast<unsigned long long>(h));
    esc = esc.substr(0, 150) + buf;
  }
  const std::string root = root_dir();
  if (root.empty()) return ERROR_BAD_ENVIRONMENT;
  out.dir = "objects/" + ns;
  out.obj = out.dir + "/" + esc + ".obj";
  out.state = out.dir + "/" + esc + ".state";
  out.key = root + "/" + out.obj;
  return 0;
}

// This process's hold on a named object; dropping it (with the last handle)
// releases the shared lock, which ends the object when no process holds it.
struct Holder {
  std::string key;
  std::string state_path;
  int obj_fd = -1;
  int state_fd = -1;
  std::mutex state_mu;  // flock does not exclude threads sharing state_fd

  Holder(std::string k, std::string sp, int ofd, int sfd)
      : key(std::move(k)), state_path(std::move(sp)), obj_fd(ofd), state_fd(sfd) {}
  ~Holder() {
    std::lock_guard<std::recursive_mutex> lk(table_mu());
    auto it = table().find(key);
    if (it != table().end() && it->second.expired()) table().erase(it);
    if (state_fd >= 0) ::close(state_fd);
    ::close(obj_fd);
  }

  // Runs `f` holding the object's state lock; without `wait`, gives up when busy.
  template <class F>
  bool with_state(bool wait, F f) {
    std::unique_lock<std::mutex> lk(state_mu, std::defer_lock);
    if (wait)
      lk.lock();
    else if (!lk.try_lock())
      return false;
    if (!lock_fd(state_fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) return false;
    f();
    ::flock(state_fd, LOCK_UN);
    return true;
  }
};

class NamedMutex : public MutexBase {
 public:
  NamedMutex(std::string key, std::string state_path, int obj_fd)
      : h_(std::move(key), std::move(state_path), obj_fd, -1) {}
  ~NamedMutex() override {
    if (own_fd_ >= 0) ::close(own_fd_);  // still owned: the next owner finds it abandoned
  }
  bool polled() const override { return true; }

  bool signaled(DWORD tid) override {
    if (owner_ == tid) return true;
    if (owner_ != 0) return false;
    int fd = open_rw(h_.state_path);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  Acquired acquire(DWORD tid) override {
    if (owner_ == tid) {
      ++count_;
      return Acquired::ok;
    }
    if (owner_ != 0) return Acquired::lost;
    bool abandoned = false;
    if (!take(abandoned)) return Acquired::lost;
    owner_ = tid;
    count_ = 1;
    note_owned(shared_from_this());
    return abandoned ? Acquired::abandoned : Acquired::ok;
  }

  DWORD release(DWORD tid) override {
    if (owner_ != tid || count_ == 0) return ERROR_NOT_OWNER;
    if (--count_ == 0) {
      write_byte(own_fd_, '0');
      ::close(own_fd_);
      own_fd_ = -1;
      owner_ = 0;
      note_released(this);
    }
    return 0;
  }

  void unacquire(DWORD tid, Acquired how) override {
    if (owner_ != tid) return;
    if (count_ > 1 || how != Acquired::abandoned) {
      release(tid);
      return;
    }
    // Given back unseen: the next owner must still learn of the abandonment.
    abandon(tid);
    note_released(this);
  }

  void abandon(DWORD tid) override {
    if (owner_ != tid) return;
    ::close(own_fd_);  // the marker stays '1'
    own_fd_ = -1;
    owner_ = 0;
    count_ = 0;
  }

  // Ownership by the creating thread, before anyone else can see the object.
  bool take_initial(DWORD tid) {
    bool abandoned = false;
    if (!take(abandoned)) return false;
    owner_ = tid;
    count_ = 1;
    return true;
  }

 private:
  bool take(bool& abandoned) {
    int fd = open_rw(h_.state_path);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    abandoned = read_byte(fd) == '1';
    write_byte(fd, '1');
    own_fd_ = fd;
    return true;
  }

  Holder h_;
  DWORD owner_ = 0;
  DWORD count_ = 0;
  int own_fd_ = -1;
};

class NamedEvent : public EventBase {
 public:
  NamedEvent(std::string key, std::string state_path, int obj_fd, int state_fd, bool manual)
      : h_(std::move(key), std::move(state_path), obj_fd, state_fd), manual_(manual) {}
  bool polled() const override { return true; }
  bool signaled(DWORD) override { return read_byte(h_.state_fd) == '1'; }
  Acquired acquire(DWORD) override {
    if (manual_) return Acquired::ok;
    bool got = false;
    h_.with_state(false, [&] {
      got = read_byte(h_.state_fd) == '1';
      if (got) write_byte(h_.state_fd, '0');
    });
    return got ? Acquired::ok : Acquired::lost;
  }
  void unacquire(DWORD, Acquired) override {
    if (!manual_) h_.with_state(true, [&] { write_byte(h_.state_fd, '1'); });
  }
  void set() override {
    h_.with_state(true, [&] { write_byte(h_.state_fd, '1'); });
    dispatcher_notify();
  }
  void reset() override {
    h_.with_state(true, [&] { write_byte(h_.state_fd, '0'); });
  }
  bool is_set() override { return read_byte(h_.state_fd) == '1'; }

 private:
  Holder h_;
  const bool manual_;
};

class NamedSemaphore : public SemaphoreBase {
 public:
  NamedSemaphore(std::string key, std::string state_path, int obj_fd, int state_fd, LONG maximum)
      : h_(std::move(key), std::move(state_path), obj_fd, state_fd), max_(maximum) {}
  bool polled() const override { return true; }
  bool signaled(DWORD) override { return current() > 0; }
  Acquired acquire(DWORD) override {
    bool got = false;
    h_.with_state(false, [&] {
      LONG n = current();
      if (n > 0) {
        write_small(h_.state_fd, count_text(n - 1));
        got = true;
      }
    });
    return got ? Acquired::ok : Acquired::lost;
  }
  void unacquire(DWORD, Acquired) override {
    h_.with_state(true, [&] {
      const LONG n = current();
      write_small(h_.state_fd, count_text(n < max_ ? n + 1 : n));
    });
  }
  DWORD release(LONG count, LONG* previous) override {
    DWORD err = 0;
    h_.with_state(true, [&] {
      LONG n = current();
      if (count > max_ - n) {
        err = ERROR_TOO_MANY_POSTS;
        return;
      }
      if (previous) *previous = n;
      write_small(h_.state_fd, count_text(n + count));
    });
    if (!err) dispatcher_notify();
    return err;
  }

 private:
  // The count as the state file has it, kept within 0 and the maximum whatever the file says.
  LONG current() { return std::clamp<LONG>(parse_count(read_small(h_.state_fd)), 0, max_); }

  Holder h_;
  const LONG max_;
};

NamedClass class_of(const KObject& o) {
  if (dynamic_cast<const MutexBase*>(&o)) return NamedClass::mutex;
  if (dynamic_cast<const EventBase*>(&o)) return NamedClass::event;
  return NamedClass::semaphore;
}

std::string describe(const NamedParams& p) {
  switch (p.cls) {
    case NamedClass::mutex: return "mutex\n";
    case NamedClass::event: return p.manual ? "event 1\n" : "event 0\n";
    default: return "semaphore " + std::to_string(p.maximum) + "\n";
  }
}

// Reads back what an existing object is; false when the record is unreadable.
bool parse_description(const std::string& text, NamedParams& p) {
  if (text.rfind("mutex", 0) == 0) {
    p.cls = NamedClass::mutex;
  } else if (text.rfind("event ", 0) == 0) {
    p.cls = NamedClass::event;
    p.manual = text.size() > 6 && text[6] == '1';
  } else if (text.rfind("semaphore ", 0) == 0) {
    p.cls = NamedClass::semaphore;
    p.maximum = parse_count(text.substr(10));
    if (p.maximum <= 0) return false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<KObject> named_object(std::u16string_view name, bool create, const NamedParams& want, bool& existed,
                                      DWORD& err) {
  ObjectPath path;
  if ((err = object_path(name, path)) != 0) return nullptr;
  for (;;) {
    std::unique_lock<std::recursive_mutex> tl(table_mu());
    auto it = table().find(path.key);
    if (it != table().end()) {
      std::shared_ptr<KObject> sp = it->second.lock();
      if (!sp) {
        // Its last handle is closing right now; let the holder finish.
        tl.unlock();
        std::this_thread::yield();
        continue;
      }
      if (class_of(*sp) != want.cls) {
        tl.unlock();
        err = ERROR_INVALID_HANDLE;
        return nullptr;
      }
      existed = true;
      return sp;
    }

    const int dir_fd = open_rw(path.dir + "/.lock");
    if (dir_fd < 0) {
      err = errno_to_win(errno);
      return nullptr;
    }
    lock_fd(dir_fd, LOCK_EX);
    struct DirUnlock {
      int fd;
      ~DirUnlock() { ::close(fd); }
    } dir_unlock{dir_fd};

    const int obj_fd = open_rw(path.obj);
    if (obj_fd < 0) {
      err = errno_to_win(errno);
      return nullptr;
    }
    NamedParams p = want;
    if (::flock(obj_fd, LOCK_EX | LOCK_NB) == 0) {
      // No process holds it: the object does not exist (the files may be left over).
      if (!create) {
        ::close(obj_fd);
        err = ERROR_FILE_NOT_FOUND;
        return nullptr;
      }
      write_small(obj_fd, describe(p));
      const int sfd = open_rw(path.state);
      if (sfd < 0) {
        err = errno_to_win(errno);
        ::close(obj_fd);
        return nullptr;
      }
      write_small(sfd, p.cls == NamedClass::semaphore ? count_text(p.count)
                                                      : std::string(1, p.cls == NamedClass::event && p.initial ? '1' : '0'));
      ::close(sfd);
      existed = false;
    } else {
      if (!parse_description(read_small(obj_fd), p)) {
        ::close(obj_fd);
        err = ERROR_INVALID_HANDLE;
        return nullptr;
      }
      if (p.cls != want.cls) {
        ::close(obj_fd);
        err = ERROR_INVALID_HANDLE;
        return nullptr;
      }
      existed = true;
    }
    lock_fd(obj_fd, LOCK_SH);  // converts our exclusive lock, or joins the holders

    std::shared_ptr<KObject> obj;
    if (p.cls == NamedClass::mutex) {
      auto m = std::make_shared<NamedMutex>(path.key, path.state, obj_fd);
      if (!existed && p.initial && m->take_initial(current_tid())) note_owned(m);
      obj = m;
    } else {
      const int sfd = open_rw(path.state);
      if (sfd < 0) {
        err = errno_to_win(errno);
        ::close(obj_fd);
        return nullptr;
      }
      if (p.cls == NamedClass::event)
        obj = std::make_shared<NamedEvent>(path.key, path.state, obj_fd, sfd, p.manual);
      else
        obj = std::make_shared<NamedSemaphore>(path.key, path.state, obj_fd, sfd, p.maximum);
    }
    table()[path.key] = obj;
    return obj;
  }
}

}  // namespace winp
