// Still-image USB ports: "\\.\UsbscanN" and its pipes "\\.\UsbscanN\P" open a
// connection to the simulated device's Unix socket under the root and speak
// the framed protocol of winp/usbwire.h. Time-outs run on the layer's clock.
#include "core/rootfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <win/kernel/sync.h>
#include <win/usbscan.h>
#include <winp/base.h>
#include <winp/usbwire.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file/kstream.h"

namespace winp {
namespace {

namespace w = usbwire;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

constexpr DWORD kDefaultReadS = 120;
constexpr DWORD kDefaultWriteS = 120;
// Control requests (descriptor, pipes, time-outs, reset) get this long, in layer ms.
constexpr uint64_t kControlMs = 5000;
// Reply payloads are small records; anything bigger is a broken device.
constexpr uint32_t kMaxReplyPayload = 4096;
// IN data kept for a later read while a request waits for its reply. A device
// sends little before it answers (its socket buffer and one transfer); one
// that floods beyond this is broken, not data to hold in memory.
constexpr size_t kMaxQueuedBytes = 4 * size_t{usbwire::kMaxPayload};
constexpr size_t kMaxQueuedTransfers = 65536;
constexpr ULONG_PTR kStatusPending = 0x103;

Deadline deadline_s(DWORD seconds) {
  return seconds == 0 ? Deadline::max() : real_deadline(static_cast<uint64_t>(seconds) * 1000);
}

void start_overlapped(LPOVERLAPPED ov) {
  ov->InternalHigh = 0;
  __atomic_store_n(&ov->Internal, kStatusPending, __ATOMIC_RELEASE);
  HANDLE ev = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~uintptr_t(1));
  if (ev != nullptr) ResetEvent(ev);
}

struct Pending {
  uint32_t tag = 0;
  uint8_t type = 0;
  bool done = false;
  bool claimed = false;  // an overlapped request's OVERLAPPED was completed (by its thread or a cancel)
  DWORD status = 0;
  uint32_t arg = 0;
  std::vector<uint8_t> payload;
  LPOVERLAPPED ov = nullptr;
};

// One transfer that arrived while nobody was reading it.
struct InItem {
  DWORD status = 0;
  std::vector<uint8_t> data;
  size_t off = 0;
};

enum class Got { kAll, kWoken, kTimeout, kEof };

// One Unix socket connection to the device. Whichever thread needs something
// from the socket reads it ("the reader", one at a time) and hands out what
// belongs to others: replies by tag, IN data in frames.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(int fd, uint8_t pipe) : fd_(fd), pipe_(pipe) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Connection() {
    ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // A request and its reply; `out` gets the reply. 0 or a Windows error.
  DWORD request(uint8_t type, uint32_t arg, const void* payload, size_t len, Deadline dl, Pending& out) {
    std::shared_ptr<Pending> p;
    DWORD rc = issue(type, arg, payload, len, dl, p);
    if (rc != 0) return rc;
    std::unique_lock<std::mutex> lk(mu_);
    rc = pump(
        lk, dl, [&] { return p->done; }, false);
    if (rc != 0 && !p->done) {
      pending_.erase(p->tag);
      return rc;
    }
    out = *p;
    return p->status;
  }

  DWORD read(void* buf, DWORD n, DWORD& done, Deadline dl) {
    done = 0;
    std::unique_lock<std::mutex> lk(mu_);
    // A cancel ends the reads waiting when it comes, not those that start later.
    const uint64_t cancels = read_cancels_;
    // Transfers that came before the device went are still read.
    if (broken_ && inq_.empty() && eof_) return broken_;
    if (!armed_ && !broken_) {
      armed_ = true;
      lk.unlock();
      w::Header h;
      h.type = w::kRead;
      h.pipe = pipe_;
      DWORD rc = send_frame(h, nullptr, 0, dl);
      lk.lock();
      if (rc != 0) return rc;
    }
    if (n == 0) return 0;
    ++data_waiters_;
    struct Leave {
      Connection* c;
      ~Leave() {
        // A control request may be waiting for this reader to take a frame's data.
        --c->data_waiters_;
        c->cv_.notify_all();
      }
    } leave{this};
    DWORD rc = pump(
        lk, dl, [&] { return !inq_.empty() || (partial_ > 0 && !reading_) || read_cancels_ != cancels; }, true);
    if (!inq_.empty()) {
      InItem& it = inq_.front();
      if (it.status != 0) {
        DWORD st = it.status;
        inq_.pop_front();
        return st;
      }
      size_t k = std::min<size_t>(n, it.data.size() - it.off);
      if (k) std::memcpy(buf, it.data.data() + it.off, k);
      it.off += k;
      queued_ -= k;
      if (it.off >= it.data.size()) inq_.pop_front();
      done = static_cast<DWORD>(k);
      return 0;
    }
    if (rc != 0) return rc;
    if (read_cancels_ != cancels) return ERROR_OPERATION_ABORTED;
    // The rest of the current frame goes straight into the caller's buffer.
    reading_ = true;
    size_t want = std::min<size_t>(n, partial_);
    lk.unlock();
    size_t got = 0;
    Got g;
    for (;;) {
      g = recv_some(static_cast<uint8_t*>(buf), want, got, dl, true);
      if (g != Got::kWoken || got > 0) break;
      std::lock_guard<std::mutex> again(mu_);
      if (read_cancels_ != cancels) break;
    }
    lk.lock();
    reading_ = false;
    partial_ -= static_cast<uint32_t>(got);
    cv_.notify_all();
    if (g == Got::kEof) {
      eof_ = true;
      fail_locked(ERROR_GEN_FAILURE);
      return broken_;
    }
    if ((g == Got::kTimeout || g == Got::kWoken) && got == 0) return ERROR_OPERATION_ABORTED;
    done = static_cast<DWORD>(got);
    return 0;
  }

  // Ends the reads waiting on this handle with 995, as a cancel of the data pipe does.
  void cancel_reads() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++read_cancels_;
    }
    wake();
  }

  DWORD write(const void* buf, DWORD n, DWORD& done, Deadline dl) {
    done = 0;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    DWORD left = n;
    do {
      uint32_t chunk = std::min<uint32_t>(left, w::kMaxPayload);
      Pending r;
      DWORD rc = request(w::kWrite, 0, p, chunk, dl, r);
      if (rc != 0) return rc;
      if (r.arg > chunk) return ERROR_GEN_FAILURE;  // the device claims more than it got
      done += r.arg;
      p += r.arg;
      left -= r.arg;
      if (r.arg < chunk) break;
    } while (left > 0);
    return 0;
  }

  // Starts an event wait; the reply completes `ov` from a thread of its own.
  DWORD event_async(uint32_t size, void* out, LPOVERLAPPED ov, Deadline dl) {
    start_overlapped(ov);
    std::shared_ptr<Pending> p;
    DWORD rc = issue(w::kEvent, size, nullptr, 0, dl, p, ov);
    if (rc != 0) return rc;
    std::thread([c = shared_from_this(), p, out, size, dl] {
      std::unique_lock<std::mutex> lk(c->mu_);
      DWORD st = c->pump(
          lk, dl, [&] { return p->done || p->claimed; }, false);
      if (p->claimed) return;
      p->claimed = true;
      if (!p->done) c->pending_.erase(p->tag);
      lk.unlock();
      if (st == 0) st = p->status;
      DWORD n = 0;
      if (st == 0) {
        if (p->payload.size() > size) {
          st = ERROR_GEN_FAILURE;
        } else {
          n = static_cast<DWORD>(p->payload.size());
          if (n) std::memcpy(out, p->payload.data(), n);
        }
      }
      complete_overlapped(p->ov, st, n);
    }).detach();
    return ERROR_IO_PENDING;
  }

  // Ends the pending event waits with 995; `tell` the device too.
  void cancel_events(bool tell) {
    const DWORD error = ERROR_OPERATION_ABORTED;
    std::vector<LPOVERLAPPED> done;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto it = pending_.begin(); it != pending_.end();) {
        Pending& p = *it->second;
        if (p.type != w::kEvent) {
          ++it;
          continue;
        }
        p.done = true;
        p.status = error;
        if (p.ov && !p.claimed) {
          p.claimed = true;
          done.push_back(p.ov);
        }
        it = pending_.erase(it);
      }
    }
    wake();
    for (LPOVERLAPPED ov : done) complete_overlapped(ov, error, 0);
    if (!tell) return;
    w::Header h;
    h.type = w::kCancel;
    h.pipe = pipe_;
    h.tag = take_tag();
    send_frame(h, nullptr, 0, real_deadline(kControlMs));
  }

  // The handle closed: pending requests end with 995 and the socket is shut
  // (the device drops what was pending on it).
  void close() {
    cancel_events(false);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!broken_) broken_ = ERROR_OPERATION_ABORTED;
      eof_ = true;
    }
    ::shutdown(fd_, SHUT_RDWR);
    wake();
  }

 private:
  uint32_t take_tag() {
    std::lock_guard<std::mutex> lk(mu_);
    return next_tag_++;
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
    cv_.notify_all();
  }

  DWORD issue(uint8_t type, uint32_t arg, const void* payload, size_t len, Deadline dl,
              std::shared_ptr<Pending>& p, LPOVERLAPPED ov = nullptr) {
    p = std::make_shared<Pending>();
    w::Header h;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (broken_) return broken_;
      p->tag = next_tag_++;
      p->type = type;
      p->ov = ov;
      pending_[p->tag] = p;
    }
    h.type = type;
    h.pipe = pipe_;
    h.tag = p->tag;
    h.arg = arg;
    h.length = static_cast<uint32_t>(len);
    DWORD rc = send_frame(h, payload, len, dl);
    if (rc != 0) {
      std::lock_guard<std::mutex> lk(mu_);
      pending_.erase(p->tag);
    }
    return rc;
  }

  // Sends one whole frame by the deadline. A frame cut short leaves the
  // connection unusable.
  DWORD send_frame(const w::Header& h, const void* payload, size_t len, Deadline dl) {
    std::lock_guard<std::mutex> wl(write_mu_);
    uint8_t head[w::kHeaderSize];
    w::encode(h, head);
    size_t total = w::kHeaderSize + len, sent = 0;
    while (sent < total) {
      iovec iov[2];
      int cnt = 0;
      if (sent < w::kHeaderSize) iov[cnt++] = {head + sent, w::kHeaderSize - sent};
      size_t poff = sent > w::kHeaderSize ? sent - w::kHeaderSize : 0;
      if (len > poff)
        iov[cnt++] = {const_cast<uint8_t*>(static_cast<const uint8_t*>(payload)) + poff, len - poff};
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = static_cast<size_t>(cnt);
      ssize_t r = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) {
        sent += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int ms = poll_ms(dl);
        pollfd pf{fd_, POLLOUT, 0};
        if (ms == 0 || ::poll(&pf, 1, ms) == 0) {
          if (Clock::now() < dl) continue;
          if (sent > 0) fail(ERROR_GEN_FAILURE, true);  // half a frame out: the device cannot follow any more
          return ERROR_OPERATION_ABORTED;
        }
        continue;
      }
      // The device closed; what it sent before is still read.
      fail(ERROR_GEN_FAILURE, false);
      return ERROR_GEN_FAILURE;
    }
    return 0;
  }

  static int poll_ms(Deadline dl) {
    if (dl == Deadline::max()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(dl - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>((left + 999) / 1000);
  }

  // Reads exactly `n` bytes unless the deadline passes, a wake-up comes
  // (`wakeable`) or the stream ends. Called without the lock.
  Got recv_some(uint8_t* p, size_t n, size_t& got, Deadline dl, bool wakeable) {
    got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, p + got, n - got, MSG_DONTWAIT);
      if (r > 0) {
        got += static_cast<size_t>(r);
        continue;
      }
      if (r == 0) return Got::kEof;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Got::kEof;
      int ms = poll_ms(dl);
      if (ms == 0) return Got::kTimeout;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int rc = ::poll(fds, wakeable ? 2 : 1, ms);
      if (rc < 0 && errno != EINTR) return Got::kEof;
      if (wakeable && (fds[1].revents & POLLIN)) {
        uint64_t v;
        [[maybe_unused]] ssize_t d = ::read(wake_fd_, &v, sizeof v);
        return Got::kWoken;
      }
    }
    return Got::kAll;
  }

  void fail(DWORD error, bool hopeless) {
    std::lock_guard<std::mutex> lk(mu_);
    if (hopeless) eof_ = true;
    fail_locked(error);
  }

  // The connection is unusable: every waiter ends with `error`.
  void fail_locked(DWORD error) {
    if (!broken_) broken_ = error;
    for (auto& [tag, p] : pending_) {
      p->done = true;
      p->status = broken_;
    }
    pending_.clear();
    cv_.notify_all();
  }

  // Runs the socket until `ready` holds, the deadline passes (995) or the
  // connection breaks. `data`: the caller takes IN data, so the payload of a
  // DATA frame is left in the socket for it.
  DWORD pump(std::unique_lock<std::mutex>& lk, Deadline dl, const std::function<bool()>& ready, bool data) {
    for (;;) {
      if (ready()) return 0;
      // A broken link may still hold transfers the device sent; readers take them up to its end.
      if (broken_ && (eof_ || !data)) return broken_;
      if (Clock::now() >= dl) return ERROR_OPERATION_ABORTED;
      if (reading_ || (partial_ > 0 && !data && data_waiters_ > 0)) {
        if (dl == Deadline::max())
          cv_.wait(lk);
        else
          cv_.wait_until(lk, dl);
        continue;
      }
      if (partial_ > 0 && (queued_ + partial_ > kMaxQueuedBytes || inq_.size() >= kMaxQueuedTransfers)) {
        eof_ = true;  // what is queued is still read
        fail_locked(ERROR_GEN_FAILURE);
        continue;
      }
      reading_ = true;
      if (partial_ > 0) {
        // Nobody takes this frame's data now: keep it for a later read.
        InItem item;
        item.data.resize(partial_);
        lk.unlock();
        size_t got = 0;
        Got g = recv_some(item.data.data(), item.data.size(), got, dl, true);
        lk.lock();
        reading_ = false;
        partial_ -= static_cast<uint32_t>(got);
        item.data.resize(got);
        queued_ += got;
        if (got) inq_.push_back(std::move(item));
        cv_.notify_all();
        if (g == Got::kEof) {
          eof_ = true;
          fail_locked(ERROR_GEN_FAILURE);
        }
        continue;
      }
      lk.unlock();
      size_t got = 0;
      Got g = recv_some(hdr_ + hdr_have_, w::kHeaderSize - hdr_have_, got, dl, true);
      hdr_have_ += got;
      if (g != Got::kAll) {
        lk.lock();
        reading_ = false;
        cv_.notify_all();
        if (g == Got::kEof) {
          eof_ = true;
          fail_locked(ERROR_GEN_FAILURE);
        }
        continue;
      }
      hdr_have_ = 0;
      w::Header h = w::decode(hdr_);
      std::vector<uint8_t> body;
      bool bad = h.magic != w::kMagic || h.length > w::kMaxPayload;
      bool is_data = h.type == w::kData;
      bool is_reply = (h.type & w::kReply) && w::known_request(h.type & ~w::kReply) && h.tag != 0;
      if (!bad && !is_data && !is_reply) bad = true;
      if (!bad && is_reply) {
        if (h.length > kMaxReplyPayload) {
          bad = true;
        } else if (h.length) {
          body.resize(h.length);
          // The header came, so the rest is due now; a device that stalls mid-frame is broken.
          Got b = recv_some(body.data(), body.size(), got, real_deadline(kControlMs), false);
          if (b != Got::kAll) bad = true;
        }
      }
      lk.lock();
      reading_ = false;
      cv_.notify_all();
      if (bad) {
        eof_ = true;  // the framing is lost: nothing more can be read
        fail_locked(ERROR_GEN_FAILURE);
        continue;
      }
      if (is_data) {
        if (h.status != 0 || h.length == 0) {
          if (inq_.size() >= kMaxQueuedTransfers) {
            eof_ = true;
            fail_locked(ERROR_GEN_FAILURE);
            continue;
          }
          inq_.push_back(InItem{h.status, {}, 0});
        } else {
          partial_ = h.length;
        }
        continue;
      }
      auto it = pending_.find(h.tag);
      if (it == pending_.end()) {
        if (h.tag >= next_tag_) {  // a reply to nothing ever asked
          eof_ = true;
          fail_locked(ERROR_GEN_FAILURE);
        }
        continue;  // else a request given up on
      }
      if (it->second->type != (h.type & ~w::kReply)) {
        eof_ = true;
        fail_locked(ERROR_GEN_FAILURE);
        continue;
      }
      Pending& p = *it->second;
      p.status = h.status;
      p.arg = h.arg;
      p.payload = std::move(body);
      p.done = true;
      pending_.erase(it);
    }
  }

  const int fd_;
  const uint8_t pipe_;
  int wake_fd_ = -1;
  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  bool reading_ = false;
  bool armed_ = false;
  DWORD broken_ = 0;
  bool eof_ = false;  // nothing more can be read: the device's side ended or sent a bad frame
  uint32_t next_tag_ = 1;
  std::map<uint32_t, std::shared_ptr<Pending>> pending_;
  std::deque<InItem> inq_;
  size_t queued_ = 0;  // data bytes in inq_ not yet read
  uint32_t partial_ = 0;  // payload bytes of the current DATA frame still in the socket
  uint64_t read_cancels_ = 0;
  int data_waiters_ = 0;
  // Only the reader touches these.
  uint8_t hdr_[w::kHeaderSize];
  size_t hdr_have_ = 0;
  std::mutex write_mu_;
};

// A pipe configuration the caller can take as it is: at most eight pipes, and
// every entry's type one of the four transfer types (its field is an enum).
bool valid_pipes(const uint8_t* rec) {
  if (w::get32(rec) > MAX_NUM_PIPES) return false;
  for (int i = 0; i < w::kMaxPipes; ++i)
    if (w::get32(rec + 4 + 8 * i + 4) > USBSCAN_PIPE_INTERRUPT) return false;
  return true;
}

class UsbStream : public KStream {
 public:
  explicit UsbStream(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  ~UsbStream() override { conn_->close(); }
  const char* kind() const override { return "usbscan"; }

  DWORD read(void* buf, DWORD n, DWORD& done, LPOVERLAPPED ov) override {
    done = 0;
    if (n > 0 && buf == nullptr) return ERROR_NOACCESS;
    DWORD rc = conn_->read(buf, n, done, deadline_s(timeouts().TimeoutRead));
    complete_overlapped(ov, rc, done);
    return rc;
  }

  DWORD write(const void* buf, DWORD n, DWORD& done, LPOVERLAPPED ov) override {
    done = 0;
    if (n > 0 && buf == nullptr) return ERROR_NOACCESS;
    DWORD rc = conn_->write(buf, n, done, deadline_s(timeouts().TimeoutWrite));
    complete_overlapped(ov, rc, done);
    return rc;
  }

  DWORD device_io_control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                          DWORD& returned, LPOVERLAPPED ov) override {
    returned = 0;
    DWORD rc = control(code, in, in_size, out, out_size, returned, ov);
    if (rc != ERROR_IO_PENDING) complete_overlapped(ov, rc, returned);
    return rc;
  }

 private:
  USBSCAN_TIMEOUT timeouts() {
    std::lock_guard<std::mutex> lk(mu_);
    return timeouts_;
  }

  DWORD control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD& returned,
                LPOVERLAPPED ov) {
    const Deadline dl = real_deadline(kControlMs);
    Pending r;
    switch (code) {
      case IOCTL_GET_DEVICE_DESCRIPTOR:
      case IOCTL_GET_PIPE_CONFIGURATION: {
        const bool desc = code == IOCTL_GET_DEVICE_DESCRIPTOR;
        const DWORD size = desc ? sizeof(DEVICE_DESCRIPTOR) : sizeof(USBSCAN_PIPE_CONFIGURATION);
        if (out == nullptr || out_size < size) return ERROR_INSUFFICIENT_BUFFER;
        DWORD rc = conn_->request(desc ? w::kDescriptor : w::kPipes, 0, nullptr, 0, dl, r);
        if (rc != 0) return rc;
        if (r.payload.size() != size) return ERROR_GEN_FAILURE;
        if (!desc && !valid_pipes(r.payload.data())) return ERROR_GEN_FAILURE;
        std::memcpy(out, r.payload.data(), size);
        returned = size;
        return 0;
      }
      case IOCTL_SET_TIMEOUT: {
        if (in == nullptr || in_size < sizeof(USBSCAN_TIMEOUT)) return ERROR_INVALID_PARAMETER;
        USBSCAN_TIMEOUT t;
        std::memcpy(&t, in, sizeof t);
        DWORD rc = conn_->request(w::kTimeouts, 0, &t, sizeof t, dl, r);
        if (rc != 0) return rc;
        std::lock_guard<std::mutex> lk(mu_);
        timeouts_ = t;
        return 0;
      }
      case IOCTL_RESET_PIPE: {
        if (in == nullptr || in_size < sizeof(ULONG)) return ERROR_INVALID_PARAMETER;
        ULONG type;
        std::memcpy(&type, in, sizeof type);
        return conn_->request(w::kReset, type, nullptr, 0, dl, r);
      }
      case IOCTL_WAIT_ON_DEVICE_EVENT: {
        if (out == nullptr || out_size == 0) return ERROR_INSUFFICIENT_BUFFER;
        const Deadline edl = deadline_s(timeouts().TimeoutEvent);
        if (ov != nullptr) return conn_->event_async(out_size, out, ov, edl);
        DWORD rc = conn_->request(w::kEvent, out_size, nullptr, 0, edl, r);
        if (rc != 0) return rc;
        if (r.payload.size() > out_size) return ERROR_GEN_FAILURE;
        if (!r.payload.empty()) std::memcpy(out, r.payload.data(), r.payload.size());
        returned = static_cast<DWORD>(r.payload.size());
        return 0;
      }
      case IOCTL_CANCEL_IO: {
        if (in == nullptr || in_size < sizeof(ULONG)) return ERROR_INVALID_PARAMETER;
        ULONG pipe = 0;
        std::memcpy(&pipe, in, sizeof pipe);
        if (pipe > ALL_PIPE) return ERROR_INVALID_PARAMETER;
        if (pipe == EVENT_PIPE || pipe == ALL_PIPE) conn_->cancel_events(true);
        if (pipe == READ_DATA_PIPE || pipe == ALL_PIPE) conn_->cancel_reads();
        return 0;
      }
      default: return ERROR_INVALID_FUNCTION;
    }
  }

  std::shared_ptr<Connection> conn_;
  std::mutex mu_;
  USBSCAN_TIMEOUT timeouts_{kDefaultReadS, kDefaultWriteS, 0};
};

// "UsbscanN" or "UsbscanN\P" in canonical decimal; false for anything else.
bool parse_name(std::u16string_view name, int& port, int& pipe) {
  auto number = [](std::u16string_view s, size_t& i, int max, int& v) {
    size_t start = i;
    v = 0;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9' && i - start < 4) v = v * 10 + (s[i++] - u'0');
    if (i == start || (s[start] == u'0' && i - start > 1)) return false;
    return v <= max;
  };
  size_t i = 7;  // after "Usbscan", which the opener's prefix matched
  if (!number(name, i, 126, port)) return false;
  pipe = w::kDevicePipe;
  if (i == name.size()) return true;
  if (name[i] != u'\\' && name[i] != u'/') return false;
  ++i;
  if (!number(name, i, 254, pipe)) return false;
  return i == name.size();
}

// Connects to the port's socket; -1 when nothing listens there. The socket
// is found by the root's resolution and reached through the descriptor.
int connect_port(int port) {
  Fd sock(root_open("devices/Usbscan" + std::to_string(port), O_PATH));
  struct stat st;
  if (!sock || ::fstat(sock.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = fd_path(sock.get());
  std::memcpy(sa.sun_path, path.c_str(), std::min(path.size() + 1, sizeof sa.sun_path - 1));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  return fd;
}

// Plain and overlapped handles behave alike: requests other than the event
// wait finish before the call returns.
DWORD open_usbscan(std::u16string_view name, DWORD, DWORD, DWORD, std::shared_ptr<KStream>& out) {
  int port = 0, pipe = 0;
  if (!parse_name(name, port, pipe)) return ERROR_FILE_NOT_FOUND;
  int fd = connect_port(port);
  if (fd < 0) return ERROR_FILE_NOT_FOUND;
  auto conn = std::make_shared<Connection>(fd, static_cast<uint8_t>(pipe));
  Pending r;
  DWORD rc = conn->request(w::kOpen, w::kVersion, nullptr, 0, real_deadline(kControlMs), r);
  if (rc != 0) {
    conn->close();
    // A device that does not answer the open is no usable device.
    return rc == ERROR_OPERATION_ABORTED ? ERROR_GEN_FAILURE : rc;
  }
  out = std::make_shared<UsbStream>(std::move(conn));
  return 0;
}

struct Registrar {
  Registrar() { register_device_opener(u"Usbscan", open_usbscan); }
} registrar;

}  // namespace
}  // namespace winp
