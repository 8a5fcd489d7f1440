// Private network namespaces for tests: unshare(2), setns(2) and the `ip`
// tool for the virtual Ethernet pairs.
#include "netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace winp::testing {
namespace {

struct Outcome {
  bool tried = false;
  bool ok = false;
  std::string why = "no NetnsSetup in this test program";
  int own_fd = -1;
  int peer_fd = -1;
};

Outcome& outcome() {
  static Outcome o;
  return o;
}

int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

std::string ip_tool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return std::string();
}

// Runs `ip` with the arguments in the calling thread's namespace.
bool run_ip(const std::vector<std::string>& args, std::string* why) {
  std::string tool = ip_tool();
  if (tool.empty()) {
    *why = "the ip tool (iproute2) is not installed";
    return false;
  }
  std::vector<char*> argv;
  argv.push_back(tool.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int r = ::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ);
  std::string line = "ip";
  for (const auto& a : args) line += " " + a;
  if (r != 0) {
    *why = line + ": " + std::strerror(r);
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = line + ": failed";
    return false;
  }
  return true;
}

// New IPv6 addresses usable at once, without duplicate detection: nothing
// else is on these links. Without IPv6 in the kernel there is nothing to do.
void no_dad() {
  for (const char* f :
       {"/proc/sys/net/ipv6/conf/all/accept_dad", "/proc/sys/net/ipv6/conf/default/accept_dad"}) {
    int fd = ::open(f, O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t w = ::write(fd, "0\n", 2);
    (void)w;
    ::close(fd);
  }
}

bool enter(int fd, std::string* why) {
  if (::setns(fd, CLONE_NEWNET) != 0) {
    *why = std::string("setns: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool enter_netns(const std::vector<VethLink>& links, std::string* why) {
  Outcome& o = outcome();
  if (o.tried) {
    *why = "the namespace can be entered only once";
    return false;
  }
  o.tried = true;
  if (thread_count() > 1) {
    *why = "threads are already running; the namespace must come first";
    return false;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  o.own_fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (o.own_fd < 0) {
    *why = std::string("open /proc/self/ns/net: ") + std::strerror(errno);
    return false;
  }
  no_dad();
  if (!run_ip({"link", "set", "lo", "up"}, why)) return false;
  if (links.empty()) return true;
  // The peer namespace: made the same way, its descriptor kept, then back.
  if (::unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET) for the peer: ") + std::strerror(errno);
    return false;
  }
  o.peer_fd = ::open("/proc/self/ns/net", O_RDONLY);  // the ip tool opens it by path
  no_dad();
  if (o.peer_fd < 0 || !run_ip({"link", "set", "lo", "up"}, why) || !enter(o.own_fd, why)) return false;
  std::string peer_path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(o.peer_fd);
  for (size_t i = 0; i < links.size(); ++i) {
    std::string near = "wn" + std::to_string(i), far = "wf" + std::to_string(i);
    if (!run_ip({"link", "add", near, "type", "veth", "peer", "name", far}, why) ||
        !run_ip({"link", "set", far, "netns", peer_path}, why) ||
        !run_ip({"addr", "add", links[i].near_cidr, "dev", near}, why) ||
        !run_ip({"link", "set", near, "up"}, why))
      return false;
    if (!enter(o.peer_fd, why)) return false;
    bool ok = run_ip({"addr", "add", links[i].far_cidr, "dev", far}, why) &&
              run_ip({"link", "set", far, "up"}, why);
    if (!enter(o.own_fd, why) || !ok) return false;
  }
  return true;
}

NetnsSetup::NetnsSetup(const std::vector<VethLink>& links) {
  std::string why;
  bool ok = enter_netns(links, &why);
  Outcome& o = outcome();
  o.ok = ok;
  o.why = ok ? std::string() : why;
}

bool netns_ready(std::string* why) {
  const Outcome& o = outcome();
  if (!o.ok && why) *why = o.why;
  return o.ok;
}

std::thread peer_thread(std::function<void()> fn) {
  int fd = outcome().peer_fd;
  return std::thread([fd, fn = std::move(fn)] {
    // Without the peer namespace the thread does nothing: it must never
    // serve from the test's own (or the real) network.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    fn();
  });
}

void NetnsTest::SetUp() {
  std::string why;
  ASSERT_TRUE(netns_ready(&why)) << "no private network namespace: " << why;
  RootTest::SetUp();
}

}  // namespace winp::testing
