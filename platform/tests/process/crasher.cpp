// A program that installs an exception filter and then faults as CRASH_MODE
// says. The filter writes "code param0 param1 tid rip-matches" to C:\filter.txt, a dump
// to CRASH_DUMP when that is set, and answers per CRASH_ANSWER. Faults are made
// in assembly, so no sanitizer sees undefined behaviour first.
#include <win/dbghelp.h>
#include <win/kernel.h>
#include <winp/base.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Something only the data segments hold; the dump test looks for it.
char g_marker[64] = "data segment before start";
volatile uint64_t g_readable = 0x1122334455667788ull;
DWORD g_fault_tid = 0;

// Ends at once from any thread, the filter's included.
[[noreturn]] void quit(UINT code) {
  TerminateProcess(GetCurrentProcess(), code);
  std::abort();
}

std::string var(const char16_t* name) {
  char16_t buf[1024];
  DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  return n && n < 1024 ? winp::u16_to_utf8(std::u16string(buf, n)) : std::string();
}

void write_text(const char16_t* path, const std::string& text) {
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(h);
}

LONG WINAPI filter(PEXCEPTION_POINTERS e) {
  const std::string answer = var(u"CRASH_ANSWER");
  if (answer == "fault-again") {
    __asm__ volatile("movl $1, (%0)" : : "r"(static_cast<uintptr_t>(24)) : "memory");
  }
  char line[256];
  const EXCEPTION_RECORD& r = *e->ExceptionRecord;
  std::snprintf(line, sizeof line, "%08X %llu %llx %u %u %u\n", static_cast<unsigned>(r.ExceptionCode),
                static_cast<unsigned long long>(r.ExceptionInformation[0]),
                static_cast<unsigned long long>(r.ExceptionInformation[1]), static_cast<unsigned>(GetCurrentThreadId()),
                e->ContextRecord && e->ContextRecord->Rip == reinterpret_cast<uint64_t>(r.ExceptionAddress) ? 1u : 0u,
                static_cast<unsigned>(r.ExceptionFlags));
  write_text(u"C:\\filter.txt", line);
  const std::string dump = var(u"CRASH_DUMP");
  if (!dump.empty()) {
    std::u16string path = winp::utf8_to_u16(dump);
    // Created or replaced, never through a link: whatever has the name goes
    // first (a link itself), and the open refuses a link made meanwhile.
    DeleteFileW(path.c_str());
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) quit(60);
    MINIDUMP_EXCEPTION_INFORMATION mei{GetCurrentThreadId(), e, TRUE};
    BOOL ok = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), h, MiniDumpWithDataSegs, &mei, nullptr,
                                nullptr);
    CloseHandle(h);
    if (!ok) quit(61);
  }
  if (answer == "hang") {
    for (;;) Sleep(1000);
  }
  if (answer == "slow") {
    Sleep(5000);
    quit(77);
  }
  if (answer == "fix-rax") {
    // Point the faulting load at readable memory and run it again.
    e->ContextRecord->Rax = reinterpret_cast<uint64_t>(&g_readable);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (answer == "continue") return EXCEPTION_CONTINUE_EXECUTION;
  if (answer == "search") return EXCEPTION_CONTINUE_SEARCH;
  return EXCEPTION_EXECUTE_HANDLER;
}

// Recurses until the stack runs out.
volatile uint64_t g_depth_limit = ~0ull;
__attribute__((noinline)) uint64_t deep(uint64_t n) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(n);
  if (n >= g_depth_limit) return n;
  return deep(n + 1) + pad[0];
}

void fault(const std::string& mode) {
  g_fault_tid = GetCurrentThreadId();
  char tid[32];
  std::snprintf(tid, sizeof tid, "%u", static_cast<unsigned>(g_fault_tid));
  write_text(u"C:\\fault_tid.txt", tid);
  if (mode == "segv-write") {
    __asm__ volatile("movl $1, (%0)" : : "r"(static_cast<uintptr_t>(16)) : "memory");
  } else if (mode == "segv-read") {
    uint64_t out;
    __asm__ volatile("movq (%1), %0" : "=r"(out) : "a"(static_cast<uintptr_t>(8)) : "memory");
    // Reached when the filter repaired the address.
    quit(out == g_readable ? 42 : 43);
  } else if (mode == "fpe") {
    unsigned lo = 7, hi = 0, zero = 0;
    __asm__ volatile("divl %2" : "+a"(lo), "+d"(hi) : "r"(zero));
  } else if (mode == "ill") {
    __asm__ volatile("ud2");
  } else if (mode == "bus") {
    // A mapping past the end of its file.
    char name[] = "/tmp/crasher-bus-XXXXXX";
    int fd = ::mkstemp(name);
    ::unlink(name);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) quit(50);
    auto* p = static_cast<volatile char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED) quit(51);
    char c = p[5000];
    (void)c;
  } else if (mode == "overflow") {
    quit(static_cast<UINT>(deep(0)));
  } else if (mode == "cpp") {
    throw std::runtime_error("nobody catches this");
  }
}

DWORD WINAPI fault_thread(LPVOID p) {
  fault(*static_cast<std::string*>(p));
  return 0;
}

}  // namespace

int main() {
  std::snprintf(g_marker, sizeof g_marker, "%s", "data segment marker 5e1f");
  SetUnhandledExceptionFilter(filter);
  std::string mode = var(u"CRASH_MODE");
  if (var(u"CRASH_THREAD") == "1") {
    // The fault happens on a second thread; main waits for it.
    HANDLE t = CreateThread(nullptr, 0, fault_thread, &mode, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    return 9;
  }
  fault(mode);
  return 9;
}
