// Named objects: visibility across processes of one root, their end with the
// last holder, abandonment by a killed owner, and the in-process name rules.
#include <win/kernel.h>

#include "root_test.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

extern char** environ;

namespace {

// A helper process (see named_helper.cpp) whose "ready" line we wait for.
class Helper {
 public:
  Helper(const char* cmd, const char* name) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    char* argv[] = {const_cast<char*>(HELPER_PATH), const_cast<char*>(cmd), const_cast<char*>(name), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, HELPER_PATH, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Helper() {
    if (pid_ > 0) kill();
    ::close(out_);
  }
  // The helper's first line: "ready <error>".
  std::string line() {
    std::string s;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class NamedTest : public winp::testing::RootTest {};

TEST_F(NamedTest, MutexOfAnotherProcessIsSeenAndEndsWhenItIsKilled) {
  Helper child("hold", "Global\\PortLock");
  ASSERT_EQ(child.line(), "ready 0");

  HANDLE h = CreateMutexW(nullptr, FALSE, u"Global\\PortLock");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(CloseHandle(h));
  HANDLE o = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\PortLock");
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(CloseHandle(o));
  // Another namespace is another object.
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Local\\PortLock"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  child.kill();
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\PortLock"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE fresh = CreateMutexW(nullptr, FALSE, u"Global\\PortLock");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(fresh);
}

TEST_F(NamedTest, MutexOwnedByKilledProcessIsAbandoned) {
  Helper child("own", "Local\\Owned");
  ASSERT_EQ(child.line(), "ready 0");
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, u"Owned");  // a bare name is in Local
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);

  child.kill();
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(h));
  // Released properly this time: the next owner is not told it was abandoned.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(h));
  CloseHandle(h);
}

TEST_F(NamedTest, AutoResetEventWakesWaiterInAnotherProcessOnce) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, u"Local\\ScanDone");
  ASSERT_NE(ev, nullptr);
  Helper child("wait", "Local\\ScanDone");
  ASSERT_EQ(child.line(), "ready 0");
  ASSERT_TRUE(SetEvent(ev));
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's wait consumed the signal.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST_F(NamedTest, SameNameInOneProcessIsOneObject) {
  HANDLE a = CreateMutexW(nullptr, TRUE, u"Local\\Job");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  HANDLE b = CreateMutexW(nullptr, TRUE, u"Job");  // initial owner ignored: it exists
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  // Ownership taken through `a` is released through `b`: one object.
  std::thread other([&] { EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT); });
  other.join();
  EXPECT_TRUE(ReleaseMutex(b));
  EXPECT_FALSE(ReleaseMutex(a));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

  // Names are case-sensitive.
  HANDLE lower = CreateMutexW(nullptr, FALSE, u"Local\\job");
  ASSERT_NE(lower, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(lower);

  CloseHandle(a);
  CloseHandle(b);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Local\\Job"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedTest, NameErrors) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Shared");
  ASSERT_NE(ev, nullptr);
  struct Case {
    const char* what;
    HANDLE (*call)();
    DWORD error;
  } cases[] = {
      {"mutex on an event's name", [] { return CreateMutexW(nullptr, FALSE, u"Global\\Shared"); }, ERROR_INVALID_HANDLE},
      {"open event's name as mutex", [] { return OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\Shared"); }, ERROR_INVALID_HANDLE},
      {"semaphore on an event's name", [] { return CreateSemaphoreW(nullptr, 0, 1, u"Global\\Shared"); },
       ERROR_INVALID_HANDLE},
      {"open missing event", [] { return OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Nobody"); }, ERROR_FILE_NOT_FOUND},
      {"open missing mutex (ANSI)", [] { return OpenMutexA(SYNCHRONIZE, FALSE, "Nobody"); }, ERROR_FILE_NOT_FOUND},
      {"backslash after prefix", [] { return CreateMutexW(nullptr, FALSE, u"Local\\a\\b"); }, ERROR_BAD_PATHNAME},
      {"prefix only", [] { return CreateEventW(nullptr, FALSE, FALSE, u"Global\\"); }, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(c.call(), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // The event itself is still reachable by its own kind, also through the ANSI form.
  HANDLE again = OpenEventA(SYNCHRONIZE, FALSE, "Global\\Shared");
  ASSERT_NE(again, nullptr);
  CloseHandle(again);
  CloseHandle(ev);
}

TEST_F(NamedTest, NamedSemaphoreCountsAcrossHandles) {
  HANDLE a = CreateSemaphoreW(nullptr, 1, 2, u"Local\\Slots");
  HANDLE b = CreateSemaphoreW(nullptr, 0, 9, u"Local\\Slots");  // existing: its limits stay
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  LONG prev = -1;
  EXPECT_TRUE(ReleaseSemaphore(a, 2, &prev));
  EXPECT_EQ(prev, 0);
  EXPECT_FALSE(ReleaseSemaphore(b, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  CloseHandle(a);
  CloseHandle(b);
}

// The count lives in a file any process of the root can write: whatever it says, a wait and a
// release see a count between 0 and the maximum.
TEST_F(NamedTest, ADamagedSemaphoreCountStaysWithinItsLimits) {
  struct Case {
    const char* state;
    DWORD wait;           // a wait right after the state was written
    LONG previous_after;  // the count a release then finds
  } cases[] = {
      {"-0000000005", WAIT_TIMEOUT, 0},
      {"00000000099", WAIT_OBJECT_0, 2},
      {"2147483647", WAIT_OBJECT_0, 2},
      {"junk", WAIT_TIMEOUT, 0},
  };
  HANDLE h = CreateSemaphoreW(nullptr, 0, 3, u"Local\\Counted");
  ASSERT_NE(h, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    write_file(root() + "/objects/Local/Counted.state", c.state);
    EXPECT_EQ(WaitForSingleObject(h, 0), c.wait);
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(h, 1, &previous));
    EXPECT_EQ(previous, c.previous_after);
  }
  // A count at the maximum takes no further release.
  write_file(root() + "/objects/Local/Counted.state", "00000000099");
  EXPECT_FALSE(ReleaseSemaphore(h, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  CloseHandle(h);
}

}  // namespace
