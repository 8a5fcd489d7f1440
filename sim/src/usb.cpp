/*
 * Plays a USB device behind a Unix socket in the machine root's devices folder, where clients
 * speak the usbwire frame protocol. One thread, started by attach, owns the connections: it parses
 * whole request frames, turns each answer or transfer into timed steps on that connection's plan,
 * and flushes the steps that are due. Data for clients comes from the Peer's queues or from fill
 * callbacks, and data they write goes back to the Peer. Other threads reach the device thread
 * through the mutex-guarded UsbState, then wake its poll.
 */
#include "sim/usb.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <winp/usbwire.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>

#include "loop.h"

namespace sim {

namespace w = winp::usbwire;

// An endless or long IN stream for one pipe. `fill` writes at most the given number of bytes and
// returns how many it wrote; 0 means nothing to send for now.
struct UsbSource {
  std::function<size_t(uint8_t*, size_t)> fill;
  size_t transfer = 0;
};

// Shared by the public methods, the wakeup callback and the device thread. Fields that other
// threads touch while the device runs are accessed under `mu`.
struct UsbState : LoopState {
  std::string path;  // the socket file
  int listen_fd = -1;
  bool attached = false;
  // Set by unplug_soon; unlike `stop`, it lets the device thread make one more flush before
  // leaving.
  bool unplug = false;
  // A copy of the connection count, published once per loop pass, because the list itself is
  // private to the device thread.
  size_t open_conns = 0;
  std::vector<Bytes> raw;  // to send on every connection
  std::map<uint8_t, Bytes> overrides;
  std::map<int, UsbSource> sources;
};

namespace {

constexpr int kSendBuf = 1 << 20;

// One client link. Only the device thread touches it, so it needs no lock.
struct Conn {
  int fd = -1;
  uint8_t pipe = w::kDevicePipe;
  // A value from a running counter, not a clock time: the highest value marks the newest reader.
  // It is never cleared, so one read request keeps the connection fed until it closes or another
  // connection arms later.
  uint64_t armed = 0;  // when it asked for IN data (0: never)
  Bytes in;            // received bytes not yet parsed
  size_t in_off = 0;
  // Steps go out strictly from the front, so a delayed step also holds back everything behind it.
  std::deque<Step> plan;
  // True when the socket refused more bytes; the loop then waits for POLLOUT instead of a due
  // time.
  bool want_write = false;
  std::vector<std::pair<uint32_t, uint32_t>> events;  // pending event waits: tag, buffer size
};

// Builds header and payload in one buffer. The header states the full `len`, so a caller that cuts
// the result afterwards produces a transfer that visibly breaks off.
Bytes frame(uint8_t type, uint8_t pipe, uint32_t tag, uint32_t arg, uint32_t status, const uint8_t* data,
            size_t len) {
  w::Header h;
  h.type = type;
  h.pipe = pipe;
  h.tag = tag;
  h.arg = arg;
  h.status = status;
  h.length = static_cast<uint32_t>(len);
  Bytes b(w::kHeaderSize + len);
  w::encode(h, b.data());
  if (len) std::memcpy(b.data() + w::kHeaderSize, data, len);
  return b;
}

std::string pipe_channel(int pipe) { return "pipe" + std::to_string(pipe); }

// Makes a socket address for `path`, through a folder descriptor when the path is long.
bool unix_address(const std::string& path, sockaddr_un& sa, int& dirfd) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  dirfd = -1;
  std::string p = path;
  // The test is >= because the terminating zero needs a place too. With descriptor 7, a long
  // ".../devices/Usbscan3" becomes "/proc/self/fd/7/Usbscan3".
  if (p.size() >= sizeof sa.sun_path) {
    size_t slash = p.rfind('/');
    // The short path works only while this descriptor is open, so the caller closes it after bind.
    dirfd = ::open(p.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return false;
    p = "/proc/self/fd/" + std::to_string(dirfd) + p.substr(slash);
  }
  // The file name alone may still be too long.
  if (p.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, p.c_str(), p.size() + 1);
  return true;
}

}  // namespace

UsbDevice::UsbDevice(Peer& peer, UsbConfig config)
    : peer_(peer), config_(std::move(config)), st_(std::make_shared<UsbState>()) {}

UsbDevice::~UsbDevice() { unplug(); }

bool UsbDevice::attach(int port, std::string root_dir, std::string* error) {
  // The old thread must be joined even if it already left its loop by itself, since assigning to a
  // joinable std::thread terminates the program.
  if (thread_.joinable()) unplug();
  if (port < 0 || port > 126) {
    if (error) *error = "no such port: " + std::to_string(port);
    return false;
  }
  if (root_dir.empty()) {
    const char* env = std::getenv("WINROOT");
    root_dir = env ? env : "";
  }
  if (root_dir.empty()) {
    if (error) *error = "no machine root (WINROOT)";
    return false;
  }
  std::string dir = root_dir + "/devices";
  ::mkdir(dir.c_str(), 0755);
  // These flags are reset before the thread starts; left over from an earlier unplug, they would
  // end the new loop at once.
  st_->stop = false;
  st_->unplug = false;
  // Port 3 gives "devices/Usbscan3". A socket file left at that path would make bind fail, so it
  // is removed first.
  st_->path = dir + "/Usbscan" + std::to_string(port);
  ::unlink(st_->path.c_str());
  sockaddr_un sa;
  int dirfd;
  // Non-blocking, so the accept loop in run can take connections until none is left and then go
  // on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool ok = fd >= 0 && unix_address(st_->path, sa, dirfd);
  if (ok) {
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 64) == 0;
    if (dirfd >= 0) ::close(dirfd);
  }
  if (!ok) {
    if (error) *error = "cannot listen on " + st_->path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  st_->listen_fd = fd;
  st_->attached = true;
  port_ = port;
  // The callback holds its own reference to the state, so it does not depend on the UsbDevice
  // object's lifetime.
  std::shared_ptr<UsbState> st = st_;
  wake_id_ = peer_.add_wakeup([st] { st->wake(); });
  thread_ = std::thread([this] { run(); });
  return true;
}

// Does nothing without a thread, so a second call or the destructor after it is harmless. The wake
// is needed because the thread may be asleep in poll. As it joins, it must not run on the device
// thread, for example from a source's fill; unplug_soon only sets a flag and can.
void UsbDevice::unplug() {
  if (!thread_.joinable()) return;
  st_->stop = true;
  st_->wake();
  thread_.join();
  peer_.remove_wakeup(wake_id_);
}

void UsbDevice::unplug_soon() {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->unplug = true;
  }
  st_->wake();
}

// Turns false when the device thread finishes, which can happen without unplug, for example after
// a disconnect fault.
bool UsbDevice::attached() {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->attached;
}

// Replaces any earlier source of the pipe. The size is capped at the largest payload a frame may
// carry, and the wake lets an already armed connection start receiving at once.
void UsbDevice::set_source(int pipe, std::function<size_t(uint8_t*, size_t)> fill, size_t transfer_size) {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->sources[pipe] = UsbSource{std::move(fill), std::min<size_t>(transfer_size, w::kMaxPayload)};
  }
  st_->wake();
}

void UsbDevice::send_raw(Bytes raw) {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->raw.push_back(std::move(raw));
  }
  st_->wake();
}

// Replaces only the payload of later replies to requests of `type`; status and argument stay as
// computed. No wake is needed because the table is looked up when a reply is built.
void UsbDevice::override_reply(uint8_t type, Bytes payload) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->overrides[type] = std::move(payload);
}

size_t UsbDevice::connections() {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->open_conns;
}

// Waits for exactly `n` connections, not at least `n`. The check after the loop gives a timeout of
// 0 one look as well.
bool UsbDevice::wait_connections(size_t n, int timeout_ms) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    if (connections() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return connections() == n;
}

// Each pass plans output, flushes it, sleeps in poll, then accepts and parses input. The list
// keeps Conn addresses stable, which the pointers held during a pass rely on.
void UsbDevice::run() {
  std::list<Conn> conns;
  std::vector<uint8_t> buf(256 * 1024);
  std::vector<uint8_t> gen;
  uint64_t arm_counter = 0;
  bool unplug_now = false;

  // Defaults for connections opened on the device as a whole. Bit 0x80 of an endpoint marks IN, so
  // 0x81 can become first_in and 0x02 first_out; -1 means there is no such pipe.
  int first_in = -1, first_out = -1;
  for (size_t i = 0; i < config_.pipes.size(); ++i) {
    const UsbPipe& p = config_.pipes[i];
    if (p.type != 2) continue;
    if ((p.endpoint & 0x80) && first_in < 0) first_in = static_cast<int>(i);
    if (!(p.endpoint & 0x80) && first_out < 0) first_out = static_cast<int>(i);
  }
  auto in_pipe = [&](const Conn& c) { return c.pipe == w::kDevicePipe ? first_in : c.pipe; };
  auto out_pipe = [&](const Conn& c) { return c.pipe == w::kDevicePipe ? first_out : c.pipe; };

  // Queues the answer to `h`, repeating its pipe and tag so the client can match it to the
  // request.
  auto reply = [&](Conn& c, const w::Header& h, uint32_t arg, uint32_t status, const uint8_t* data,
                   size_t len) {
    Bytes payload(data, data + len);
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      auto o = st_->overrides.find(h.type);
      if (o != st_->overrides.end()) payload = o->second;
    }
    c.plan.push_back(
        Step{Step::kSend, Clock::now(),
             frame(h.type | w::kReply, h.pipe, h.tag, arg, status, payload.data(), payload.size()), 0});
  };

  // Plans `o` as one IN transfer (DATA frames) for `c`, applying its fault.
  auto plan_transfer = [&](Conn& c, Outgoing o, uint8_t type, uint32_t tag, uint32_t max) {
    // Starts no earlier than the last planned step, so delays add up from there and the due times
    // stay in order.
    Clock::time_point now = Clock::now();
    if (!c.plan.empty() && c.plan.back().due > now) now = c.plan.back().due;
    // An event answer must fit the buffer its waiter offered: 8 bytes for a 4-byte buffer are cut
    // to 4.
    if (type == w::kEvent && o.data.size() > max) o.data.resize(max);
    auto pack = [&](const uint8_t* d, size_t n, uint32_t status = 0) {
      return type == w::kData ? frame(w::kData, c.pipe, 0, 0, status, d, n)
                              : frame(w::kEvent | w::kReply, c.pipe, tag, 0, status, d, n);
    };
    if (!o.fault) {
      c.plan.push_back(Step{Step::kSend, now, pack(o.data.data(), o.data.size()), 0});
      return;
    }
    Fault& f = *o.fault;
    switch (f.kind) {
      case Fault::kShort: {
        // Size 0 counts as 1, or the loop would never advance. Six bytes with size 2 and delay 5
        // become three frames, due at 0, 5 and 10 ms.
        size_t piece = f.size ? f.size : 1;
        for (size_t i = 0; i < o.data.size(); i += piece) {
          c.plan.push_back(
              Step{Step::kSend, now, pack(o.data.data() + i, std::min(piece, o.data.size() - i)), 0});
          now += std::chrono::milliseconds(f.delay_ms);
        }
        break;
      }
      case Fault::kStall:
        c.plan.push_back(Step{Step::kSend, now + std::chrono::milliseconds(f.delay_ms),
                              pack(o.data.data(), o.data.size()), 0});
        break;
      case Fault::kTimeout: break;
      case Fault::kReset: c.plan.push_back(Step{Step::kSend, now, pack(nullptr, 0, 31), 0}); break;
      case Fault::kGarbage: c.plan.push_back(Step{Step::kSend, now, f.garbage, 0}); break;
      case Fault::kDisconnect: {
        Bytes b = pack(o.data.data(), o.data.size());
        // With size 3 the client gets the header, which still announces the full length, and three
        // payload bytes before the link closes.
        b.resize(std::min(b.size(), w::kHeaderSize + f.size));
        c.plan.push_back(Step{Step::kSend, now, std::move(b), 0});
        c.plan.push_back(Step{Step::kClose, now, {}, 0});  // the whole device goes
        break;
      }
    }
  };

  auto handle = [&](Conn& c, const w::Header& h, const uint8_t* body) {
    switch (h.type) {
      case w::kOpen: {
        bool ok = h.pipe == w::kDevicePipe || h.pipe < config_.pipes.size();
        c.pipe = h.pipe;
        peer_.note("control", bytes("open " + std::to_string(h.pipe)));
        reply(c, h, 0, ok ? 0 : 2, nullptr, 0);
        break;
      }
      case w::kDescriptor: {
        uint8_t d[w::kDescriptorSize];
        w::put16(d, config_.vendor);
        w::put16(d + 2, config_.product);
        w::put16(d + 4, config_.bcd);
        w::put16(d + 6, config_.language);
        peer_.note("control", bytes("descriptor"));
        reply(c, h, 0, 0, d, sizeof d);
        break;
      }
      case w::kPipes: {
        // The whole zeroed table is sent whatever the count. Entries take 8 bytes after the 4-byte
        // count, so entry 1 starts at offset 12, with its endpoint at 14 and its type at 16.
        uint8_t d[w::kPipesSize] = {};
        size_t n = std::min<size_t>(config_.pipes.size(), w::kMaxPipes);
        w::put32(d, static_cast<uint32_t>(n));
        for (size_t i = 0; i < n; ++i) {
          uint8_t* e = d + 4 + 8 * i;
          w::put16(e, config_.pipes[i].max_packet);
          e[2] = config_.pipes[i].endpoint;
          e[3] = config_.pipes[i].interface;
          w::put32(e + 4, config_.pipes[i].type);
        }
        peer_.note("control", bytes("pipes"));
        reply(c, h, 0, 0, d, sizeof d);
        break;
      }
      case w::kTimeouts: {
        std::string t = "timeouts";
        // Notes at most three values and stays inside the body: 8 bytes give two numbers.
        for (uint32_t i = 0; i + 4 <= h.length && i < 12; i += 4)
          t += " " + std::to_string(w::get32(body + i));
        peer_.note("control", bytes(t));
        reply(c, h, 0, h.length == w::kTimeoutsSize ? 0 : 87, nullptr, 0);
        break;
      }
      case w::kReset:
        peer_.note("control", bytes("reset " + std::to_string(h.arg)));
        reply(c, h, 0, 0, nullptr, 0);
        break;
      case w::kRead:
        // Gets no reply of its own; the main loop sends DATA frames once there is something for
        // the pipe.
        c.armed = ++arm_counter;
        peer_.note("control", bytes("read " + std::to_string(in_pipe(c))));
        break;
      case w::kWrite: {
        std::string ch = pipe_channel(out_pipe(c));
        std::optional<Fault> f = peer_.take_fault(ch);
        uint32_t taken = h.length;
        // A short write accepts only a prefix: size 3 on 10 bytes acknowledges 3 and delivers the
        // same 3.
        if (f && f->kind == Fault::kShort) taken = static_cast<uint32_t>(std::min<size_t>(f->size, h.length));
        Bytes data(body, body + taken);
        if (!f || f->kind == Fault::kShort) {
          reply(c, h, taken, 0, nullptr, 0);
        } else if (f->kind == Fault::kStall) {
          reply(c, h, taken, 0, nullptr, 0);
          // The reply just pushed is the last step, so only this acknowledgement is delayed; the
          // bytes are still delivered right away.
          c.plan.back().due = Clock::now() + std::chrono::milliseconds(f->delay_ms);
        } else if (f->kind == Fault::kReset) {
          reply(c, h, 0, 31, nullptr, 0);
        } else if (f->kind == Fault::kGarbage) {
          c.plan.push_back(Step{Step::kSend, Clock::now(), f->garbage, 0});
        } else if (f->kind == Fault::kDisconnect) {
          unplug_now = true;
        }  // kTimeout: no acknowledgement
        if (!f || f->kind == Fault::kShort || f->kind == Fault::kStall) peer_.deliver(ch, std::move(data));
        break;
      }
      // Answered later, when the Peer has something queued on "event"; until then the wait stays
      // pending and can be cancelled by tag.
      case w::kEvent: c.events.emplace_back(h.tag, h.arg); break;
      case w::kCancel: {
        peer_.note("control", bytes("cancel " + std::to_string(h.arg)));
        auto& ev = c.events;
        // Argument 0 cancels every pending wait, any other value the waits with that tag.
        for (auto it = ev.begin(); it != ev.end();)
          it = (h.arg == 0 || it->first == h.arg) ? ev.erase(it) : it + 1;
        reply(c, h, 0, 0, nullptr, 0);
        break;
      }
      default:
        reply(c, h, 0, 1, nullptr, 0);  // ERROR_INVALID_FUNCTION
        break;
    }
  };

  // Sends what is due; false when the link ended (or the device must go).
  auto flush = [&](Conn& c) {
    c.want_write = false;
    while (!c.plan.empty()) {
      Step& s = c.plan.front();
      // Not due yet is no failure: the loop uses this step's time to limit its sleep.
      if (s.due > Clock::now()) return true;
      if (s.kind != Step::kSend) {
        unplug_now = true;
        return false;
      }
      // The offset survives between passes, so a partly sent frame resumes at the right byte.
      while (s.offset < s.data.size()) {
        ssize_t n =
            ::send(c.fd, s.data.data() + s.offset, s.data.size() - s.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          c.want_write = true;
          return true;
        }
        if (n < 0) return false;
        s.offset += static_cast<size_t>(n);
      }
      c.plan.pop_front();
    }
    return true;
  };

  // Generates transfers straight into the socket while it takes them.
  auto pump_source = [&](Conn& c, UsbSource& src) {
    // The payload is generated behind room for the header, so both go out in one buffer without a
    // copy.
    if (gen.size() < w::kHeaderSize + src.transfer) gen.resize(w::kHeaderSize + src.transfer);
    while (c.plan.empty()) {
      size_t n = src.fill(gen.data() + w::kHeaderSize, src.transfer);
      if (n == 0) return;
      w::Header h;
      h.type = w::kData;
      h.pipe = c.pipe;
      h.length = static_cast<uint32_t>(n);
      w::encode(h, gen.data());
      size_t total = w::kHeaderSize + n, sent = 0;
      while (sent < total) {
        ssize_t r = ::send(c.fd, gen.data() + sent, total - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        sent += static_cast<size_t>(r);
      }
      // The client must still get the rest of a started frame, so the unsent tail becomes a
      // planned step. That also stops generation until the tail is out.
      if (sent < total) {
        c.plan.push_back(Step{Step::kSend, Clock::now(), Bytes(gen.begin() + sent, gen.begin() + total), 0});
        c.want_write = true;
        return;
      }
    }
  };

  while (!st_->stop && !unplug_now) {
    std::vector<Bytes> raw;
    bool pull = false;  // unplug_soon: what is planned (a write's acknowledgement) still goes first
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      // Taken out under the lock and planned without it. With no connection open, these bytes are
      // dropped.
      raw.swap(st_->raw);
      pull = st_->unplug;
    }
    for (Bytes& r : raw)
      for (Conn& c : conns) c.plan.push_back(Step{Step::kSend, Clock::now(), r, 0});

    // IN transfers go to the newest connection that asked for the pipe's data.
    std::map<Conn*, UsbSource> fed;
    for (size_t p = 0; p < config_.pipes.size(); ++p) {
      Conn* target = nullptr;
      for (Conn& c : conns)
        if (c.fd >= 0 && c.armed && in_pipe(c) == static_cast<int>(p) && (!target || c.armed > target->armed))
          target = &c;
      // Without a reader the data stays queued in the Peer until one arms.
      if (!target) continue;
      std::string ch = pipe_channel(static_cast<int>(p));
      while (std::optional<Outgoing> o = peer_.take(ch))
        plan_transfer(*target, std::move(*o), w::kData, 0, 0);
      UsbSource src;
      {
        // The source is copied so that fill later runs without the lock and may itself call
        // methods that take it.
        std::lock_guard<std::mutex> lk(st_->mu);
        auto s = st_->sources.find(static_cast<int>(p));
        if (s != st_->sources.end()) src = s->second;
      }
      if (src.fill) fed[target] = src;
    }
    // Device events answer the oldest waits first.
    for (Conn& c : conns) {
      while (!c.events.empty() && peer_.has_queued("event")) {
        std::optional<Outgoing> o = peer_.take("event");
        if (!o) break;
        auto [tag, max] = c.events.front();
        c.events.erase(c.events.begin());
        plan_transfer(c, std::move(*o), w::kEvent, tag, max);
      }
    }

    bool any_due = false;
    Clock::time_point next = Clock::time_point::max();
    for (Conn& c : conns) {
      if (c.fd >= 0 && !flush(c)) {
        ::close(c.fd);
        c.fd = -1;
      }
      // A source keeps the socket full: refill as soon as the last transfer is out.
      auto f = fed.find(&c);
      if (c.fd >= 0 && f != fed.end() && c.plan.empty()) pump_source(c, f->second);
      // Blocked connections are left out: their step is already due and would keep poll from
      // sleeping.
      if (c.fd >= 0 && !c.plan.empty() && !c.want_write) {
        any_due = true;
        next = std::min(next, c.plan.front().due);
      }
    }
    // Checked after the flush, so steps already due get their one chance to go out.
    if (unplug_now || pull) break;
    conns.remove_if([](const Conn& c) { return c.fd < 0; });
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      st_->open_conns = conns.size();
    }

    std::vector<pollfd> fds;
    // The slots are fixed: 0 is the wake descriptor, 1 the listener, and connections follow from 2
    // in list order.
    fds.push_back({st_->fd, POLLIN, 0});
    fds.push_back({st_->listen_fd, POLLIN, 0});
    for (Conn& c : conns) {
      short ev = POLLIN;
      if (c.want_write) ev |= POLLOUT;
      fds.push_back({c.fd, ev, 0});
    }
    int rc = ::poll(fds.data(), fds.size(), ms_until(next, any_due));
    if (rc < 0 && errno != EINTR) break;
    if (fds[0].revents) st_->drain();
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int fd = ::accept4(st_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuf, sizeof kSendBuf);
        Conn c;
        c.fd = fd;
        conns.push_back(std::move(c));
      }
    }
    size_t i = 2;
    for (Conn& c : conns) {
      // Connections accepted in this pass sit at the end of the list and have no poll slot yet.
      if (i >= fds.size()) break;
      pollfd& p = fds[i++];
      if (p.fd != c.fd || c.fd < 0) continue;
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      if (n < 0) continue;
      c.in.insert(c.in.end(), buf.data(), buf.data() + n);
      // Whole frames only; a bad header ends the connection.
      while (c.fd >= 0 && c.in.size() - c.in_off >= w::kHeaderSize) {
        w::Header h = w::decode(c.in.data() + c.in_off);
        if (h.magic != w::kMagic || h.length > w::kMaxPayload) {
          ::close(c.fd);
          c.fd = -1;
          break;
        }
        // The rest of the frame has not arrived; the bytes stay in `in` for a later pass.
        if (c.in.size() - c.in_off < w::kHeaderSize + h.length) break;
        handle(c, h, c.in.data() + c.in_off + w::kHeaderSize);
        c.in_off += w::kHeaderSize + h.length;
        if (unplug_now) break;
      }
      // Keep only the unparsed tail, so a stream of frames never piles up.
      if (c.in_off > 0) {
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(c.in_off));
        c.in_off = 0;
      }
      if (unplug_now) break;
    }
  }
  for (Conn& c : conns)
    if (c.fd >= 0) ::close(c.fd);
  ::close(st_->listen_fd);
  ::unlink(st_->path.c_str());
  // `attached` goes false last, after the socket file is gone, so whoever sees it false can rely
  // on the cleanup being done.
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->listen_fd = -1;
  st_->attached = false;
  st_->open_conns = 0;
}

}  // namespace sim
