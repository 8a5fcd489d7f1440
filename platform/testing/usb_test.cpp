/*
 * Wraps single device calls for USB tests and runs the simdevices program as a child process.
 * start() writes the description file, spawns the program with its output redirected to files, and
 * polls those files until it is ready or gone. pid_ is positive only while a child is still to be
 * reaped, which stop() and running() rely on.
 */
#include "usb_test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace winp::testing {

HANDLE open_usb(const char16_t* name, DWORD flags, DWORD share) {
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

void set_usb_timeouts(HANDLE h, ULONG seconds) {
  USBSCAN_TIMEOUT t{seconds, seconds, seconds};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_SET_TIMEOUT, &t, sizeof t, nullptr, 0, &n, nullptr));
}

std::string usb_read(HANDLE h, DWORD size, DWORD& err) {
  std::string buf(size, '\0');
  DWORD n = 0;
  err = ReadFile(h, buf.data(), size, &n, nullptr) ? 0 : GetLastError();
  // Cut to the count received, so a failed read that delivered nothing gives an empty string.
  buf.resize(n);
  return buf;
}

BOOL usb_write(HANDLE h, std::string_view bytes, DWORD* written) {
  DWORD n = 0;
  BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  if (written) {
    *written = n;
    return ok;
  }
  return ok && n == bytes.size();
}

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::string SimDevicesProcess::start(const std::string& program, const std::string& root,
                                     const std::string& description, const std::string& file) {
  // An earlier child is ended first, or its pid would be overwritten and never reaped.
  stop();
  exit_code_ = 0;
  const std::string desc = root + "/" + file;
  // The temporary stream closes at the end of this statement, so the whole text is in the file
  // before the child opens it.
  std::ofstream(desc, std::ios::binary) << description;
  const std::string out = root + "/simdevices.out";
  const std::string err = out + ".err";
  std::string prog = program;
  std::string root_arg = root;
  std::string desc_arg = desc;
  char* argv[] = {prog.data(), const_cast<char*>("--root"), root_arg.data(), desc_arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn returns the error number itself instead of setting errno.
  const int rc = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = 0;
    ADD_FAILURE() << "cannot start " << program << ": " << rc;
    return "";
  }
  // 1000 rounds of 5 ms give the limit of about 5 seconds.
  for (int i = 0; i < 1000 && slurp(out).find("ready") == std::string::npos; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its pid may be reused and stop() must not signal it.
      pid_ = 0;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return slurp(out) + slurp(err);
}

void SimDevicesProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Blocks until the child has ended. exit_code_ stays as it was, since this end was asked for.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
}

}  // namespace winp::testing
