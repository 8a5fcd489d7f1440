// Test support for still-image USB ports: opening ports and pipes, their time-outs, single reads
// and writes, and the simdevices program serving devices from a second process.
#pragma once

#include <win/kernel.h>
#include <win/usbscan.h>

#include <sys/types.h>

#include <string>
#include <string_view>

namespace winp::testing {

// Opens a port ("\\.\Usbscan0") or one of its pipes ("\\.\Usbscan0\1") for reading and writing.
HANDLE open_usb(const char16_t* name, DWORD flags = 0, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE);
// Sets the handle's read, write and event time-outs to `seconds`; fails the test when refused.
void set_usb_timeouts(HANDLE h, ULONG seconds);
// One ReadFile of at most `size` bytes: what came; `err` the last error on failure, else 0.
std::string usb_read(HANDLE h, DWORD size, DWORD& err);
// One WriteFile. TRUE when the call succeeded and, where `written` is null, took every byte; the
// count taken goes to *written.
BOOL usb_write(HANDLE h, std::string_view bytes, DWORD* written = nullptr);

// The simdevices program running a description in a process of its own for one root; stopped
// (SIGTERM) when the object goes.
class SimDevicesProcess {
 public:
  SimDevicesProcess() = default;
  SimDevicesProcess(const SimDevicesProcess&) = delete;
  SimDevicesProcess& operator=(const SimDevicesProcess&) = delete;
  ~SimDevicesProcess() { stop(); }

  // Writes `description` to `root`/`file`, starts `program` on it with --root `root` and waits
  // until it says "ready" or ends (at most 5 seconds). Returns what it wrote to standard output
  // and then to standard error.
  std::string start(const std::string& program, const std::string& root, const std::string& description,
                    const std::string& file = "devices.txt");
  void stop();
  bool running() const { return pid_ > 0; }
  // The exit code of a program that ended by itself (-1 for a signal); 0 while none did.
  int exit_code() const { return exit_code_; }

 private:
  pid_t pid_ = 0;
  int exit_code_ = 0;
};

}  // namespace winp::testing
