// The unhandled-exception filter: raised exceptions, hardware faults turned
// into Windows exception records, and the terminate of an uncaught C++
// exception.
#include <win/kernel/core.h>
#include <win/kernel/process.h>
#include <winp/base.h>

#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "process/spawn.h"

namespace winp {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr size_t kFaultStack = 256 * 1024;
constexpr uint64_t kWatchdogMs = 10000;

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::atomic<bool> g_installed{false};
struct sigaction g_old[NSIG];
std::terminate_handler g_old_terminate = nullptr;

// One dispatch at a time: the thread that holds it, 0 when free.
std::atomic<long> g_owner{0};
// The watchdog: woken when a dispatch starts, told when it ends.
sem_t g_watch_start;
sem_t g_watch_done;
std::atomic<DWORD> g_watch_code{0};

long gettid_raw() { return ::syscall(SYS_gettid); }

// Ends the process the way a parent sees an exception: the full code.
[[noreturn]] void end_with(DWORD code) {
  write_full_exit_code(code);
  ::_exit(static_cast<int>(code & 0xFF));
}

void write_line(DWORD code, bool noncontinuable) {
  char line[96];
  std::snprintf(line, sizeof line, "unhandled exception 0x%08X%s, ending the process\n", static_cast<unsigned>(code),
                noncontinuable ? " (non-continuable)" : "");
  OutputDebugStringA(line);
}

void watchdog() {
  for (;;) {
    while (sem_wait(&g_watch_start) != 0 && errno == EINTR) {
    }
    const auto deadline = real_deadline(kWatchdogMs);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    int rc;
    while ((rc = sem_clockwait(&g_watch_done, CLOCK_MONOTONIC, &ts)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      OutputDebugStringA("exception filter did not return within 10 s, ending the process\n");
      end_with(g_watch_code.load());
    }
  }
}

void to_context(const ucontext_t& uc, CONTEXT& c) {
  std::memset(&c, 0, sizeof c);
  const greg_t* g = uc.uc_mcontext.gregs;
  c.ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS;
  c.Rax = g[REG_RAX];
  c.Rcx = g[REG_RCX];
  c.Rdx = g[REG_RDX];
  c.Rbx = g[REG_RBX];
  c.Rsp = g[REG_RSP];
  c.Rbp = g[REG_RBP];
  c.Rsi = g[REG_RSI];
  c.Rdi = g[REG_RDI];
  c.R8 = g[REG_R8];
  c.R9 = g[REG_R9];
  c.R10 = g[REG_R10];
  c.R11 = g[REG_R11];
  c.R12 = g[REG_R12];
  c.R13 = g[REG_R13];
  c.R14 = g[REG_R14];
  c.R15 = g[REG_R15];
  c.Rip = g[REG_RIP];
  c.EFlags = static_cast<DWORD>(g[REG_EFL]);
  const uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  c.SegCs = static_cast<WORD>(csgsfs & 0xFFFF);
  c.SegGs = static_cast<WORD>((csgsfs >> 16) & 0xFFFF);
  c.SegFs = static_cast<WORD>((csgsfs >> 32) & 0xFFFF);
  c.SegSs = static_cast<WORD>((csgsfs >> 48) & 0xFFFF);
  // The kernel's floating-point block is the FXSAVE image, as FltSave is.
  if (uc.uc_mcontext.fpregs) {
    static_assert(sizeof(*uc.uc_mcontext.fpregs) == sizeof(XMM_SAVE_AREA32));
    std::memcpy(&c.FltSave, uc.uc_mcontext.fpregs, sizeof c.FltSave);
    c.MxCsr = c.FltSave.MxCsr;
  }
}

// What a filter changed goes back into the registers a fault resumes with.
void from_context(const CONTEXT& c, ucontext_t& uc) {
  greg_t* g = uc.uc_mcontext.gregs;
  g[REG_RAX] = c.Rax;
  g[REG_RCX] = c.Rcx;
  g[REG_RDX] = c.Rdx;
  g[REG_RBX] = c.Rbx;
  g[REG_RSP] = c.Rsp;
  g[REG_RBP] = c.Rbp;
  g[REG_RSI] = c.Rsi;
  g[REG_RDI] = c.Rdi;
  g[REG_R8] = c.R8;
  g[REG_R9] = c.R9;
  g[REG_R10] = c.R10;
  g[REG_R11] = c.R11;
  g[REG_R12] = c.R12;
  g[REG_R13] = c.R13;
  g[REG_R14] = c.R14;
  g[REG_R15] = c.R15;
  g[REG_RIP] = c.Rip;
  g[REG_EFL] = c.EFlags;
}

DWORD fault_code(int sig, int si_code) {
  switch (sig) {
    case SIGILL: return si_code == ILL_PRVOPC || si_code == ILL_PRVREG ? EXCEPTION_PRIV_INSTRUCTION
                                                                       : EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND: return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES: return EXCEPTION_FLT_INEXACT_RESULT;
        case FPE_FLTSUB: return EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
        default: return EXCEPTION_FLT_INVALID_OPERATION;
      }
    default: return EXCEPTION_ACCESS_VIOLATION;  // SIGSEGV, SIGBUS
  }
}

enum class Outcome { kContinue, kEnd };

// Runs the filter for one exception. Only one dispatch runs at a time: a
// fault inside the filter ends the process, another thread's waits.
Outcome dispatch(EXCEPTION_POINTERS* ep) {
  const long self = gettid_raw();
  for (;;) {
    long expected = 0;
    if (g_owner.compare_exchange_strong(expected, self)) break;
    if (expected == self) end_with(ep->ExceptionRecord->ExceptionCode);
    timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  LONG answer = EXCEPTION_CONTINUE_SEARCH;
  if (LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load()) {
    g_watch_code.store(ep->ExceptionRecord->ExceptionCode);
    sem_post(&g_watch_start);
    answer = filter(ep);
    sem_post(&g_watch_done);
  }
  g_owner.store(0);
  const bool noncontinuable = ep->ExceptionRecord->ExceptionFlags & EXCEPTION_NONCONTINUABLE;
  if (answer == EXCEPTION_CONTINUE_EXECUTION && !noncontinuable) return Outcome::kContinue;
  write_line(ep->ExceptionRecord->ExceptionCode, noncontinuable);
  end_with(ep->ExceptionRecord->ExceptionCode);
}

void on_fault(int sig, siginfo_t* si, void* ucv) {
  const int saved_errno = errno;
  ucontext_t* uc = static_cast<ucontext_t*>(ucv);
  // A signal somebody sent, or a fault while no filter is installed: the
  // old disposition takes it (the faulting instruction runs again).
  if (si->si_code <= 0 || g_filter.load() == nullptr) {
    ::sigaction(sig, &g_old[sig], nullptr);
    if (si->si_code <= 0) ::raise(sig);
    errno = saved_errno;
    return;
  }
  EXCEPTION_RECORD record{};
  record.ExceptionCode = fault_code(sig, si->si_code);
  record.ExceptionAddress = reinterpret_cast<PVOID>(uc->uc_mcontext.gregs[REG_RIP]);
  if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
    // Bit 1 of the page-fault error code: the access was a write.
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
    record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(si->si_addr);
  }
  CONTEXT context;
  to_context(*uc, context);
  EXCEPTION_POINTERS pointers{&record, &context};
  if (dispatch(&pointers) == Outcome::kContinue) from_context(context, *uc);
  errno = saved_errno;
}

void on_terminate() {
  std::exception_ptr current = std::current_exception();
  if (!current || g_filter.load() == nullptr) {
    if (g_old_terminate) g_old_terminate();
    std::abort();
  }
  EXCEPTION_RECORD record{};
  record.ExceptionCode = EXCEPTION_CPP_UNCAUGHT;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = __builtin_return_address(0);
  record.NumberParameters = 1;
  record.ExceptionInformation[0] = 0x19930520;  // the C++ exception's magic number
  CONTEXT context;
  RtlCaptureContext(&context);
  EXCEPTION_POINTERS pointers{&record, &context};
  dispatch(&pointers);
  std::abort();  // not reached: a non-continuable exception ends in dispatch
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    sem_init(&g_watch_start, 0, 0);
    sem_init(&g_watch_done, 0, 0);
    std::thread(watchdog).detach();
    for (int sig : kFaultSignals) {
      struct sigaction sa {};
      sa.sa_sigaction = on_fault;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, &g_old[sig]);
    }
    g_old_terminate = std::set_terminate(on_terminate);
    g_installed.store(true);
  });
  // A fault taken while no filter was installed handed its signal back: take it again.
  for (int sig : kFaultSignals) {
    struct sigaction cur {};
    if (::sigaction(sig, nullptr, &cur) == 0 && (!(cur.sa_flags & SA_SIGINFO) || cur.sa_sigaction != on_fault)) {
      struct sigaction sa {};
      sa.sa_sigaction = on_fault;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, &g_old[sig]);
    }
  }
  ensure_fault_stack();
}

// The stack a thread got from us, freed when the thread ends.
struct FaultStack {
  void* base = nullptr;
  ~FaultStack() {
    if (!base) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    stack_t cur{};
    if (::sigaltstack(nullptr, &cur) != 0 || cur.ss_sp != base) return;
    // Ending the thread from inside the filter runs this on the stack itself: keep it then.
    if ((cur.ss_flags & SS_ONSTACK) || ::sigaltstack(&off, nullptr) != 0) return;
    ::munmap(base, kFaultStack);
  }
};
thread_local FaultStack t_fault_stack;

}  // namespace

void ensure_fault_stack() {
  if (!g_installed.load() && g_filter.load() == nullptr) return;
  stack_t cur{};
  if (::sigaltstack(nullptr, &cur) != 0 || !(cur.ss_flags & SS_DISABLE)) return;  // one is set already
  void* base = ::mmap(nullptr, kFaultStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = base;
  ss.ss_size = kFaultStack;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(base, kFaultStack);
    return;
  }
  t_fault_stack.base = base;
}

}  // namespace winp

using namespace winp;

extern "C" {

void RtlCaptureContext(PCONTEXT context) {
  if (!context) return;
  ucontext_t uc;
  ::getcontext(&uc);
  to_context(uc, *context);
}

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  LPTOP_LEVEL_EXCEPTION_FILTER old = g_filter.exchange(filter);
  if (filter) install();
  return old;
}

void RaiseException(DWORD code, DWORD flags, DWORD argument_count, const ULONG_PTR* arguments) {
  EXCEPTION_RECORD record{};
  record.ExceptionCode = code;
  record.ExceptionFlags = flags & EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = __builtin_return_address(0);
  record.NumberParameters = arguments ? std::min<DWORD>(argument_count, EXCEPTION_MAXIMUM_PARAMETERS) : 0;
  for (DWORD i = 0; i < record.NumberParameters; ++i) record.ExceptionInformation[i] = arguments[i];
  CONTEXT context;
  RtlCaptureContext(&context);
  EXCEPTION_POINTERS pointers{&record, &context};
  if (LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load()) {
    LONG answer = filter(&pointers);
    if (answer == EXCEPTION_CONTINUE_EXECUTION && !(record.ExceptionFlags & EXCEPTION_NONCONTINUABLE)) return;
  }
  write_line(code, record.ExceptionFlags & EXCEPTION_NONCONTINUABLE);
  ExitProcess(code);
}

}  // extern "C"
