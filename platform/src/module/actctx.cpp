// Activation contexts as a per-thread stack of the caller's records.
#include <win/kernel/core.h>
#include <win/kernel/module.h>

#include <atomic>
#include <vector>

namespace {

// Keeps activations as one stack per thread: activating pushes the handle with a fresh cookie,
// deactivating searches for that cookie and cuts the stack there, and the current context is the
// top entry. The cookie counter is shared by all threads, so a cookie handed out on one thread is
// not found on another's stack.
struct Frame {
  HANDLE context;
  ULONG_PTR cookie;
};
thread_local std::vector<Frame> t_stack;
std::atomic<ULONG_PTR> g_next_cookie{1};

}  // namespace

extern "C" {

BOOL WINAPI ActivateActCtx(HANDLE context, ULONG_PTR* cookie) {
  if (!cookie || context == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *cookie = g_next_cookie.fetch_add(1);
  t_stack.push_back({context, *cookie});
  return TRUE;
}

BOOL WINAPI DeactivateActCtx(DWORD flags, ULONG_PTR cookie) {
  if (flags & ~DWORD(DEACTIVATE_ACTCTX_FLAG_FORCE_EARLY_DEACTIVATION)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto& s = t_stack;
  size_t at = s.size();
  for (size_t i = s.size(); i-- > 0;)
    if (s[i].cookie == cookie) {
      at = i;
      break;
    }
  if (cookie == 0 || at == s.size()) {
    SetLastError(ERROR_SXS_INVALID_DEACTIVATION);
    return FALSE;
  }
  // With cookies 1, 2 and 3 stacked, deactivating 1 fails unless the force flag is given; then
  // resize(0) drops 2 and 3 along with it.
  if (at + 1 != s.size() && !(flags & DEACTIVATE_ACTCTX_FLAG_FORCE_EARLY_DEACTIVATION)) {
    SetLastError(ERROR_SXS_EARLY_DEACTIVATION);
    return FALSE;
  }
  s.resize(at);
  return TRUE;
}

BOOL WINAPI GetCurrentActCtx(HANDLE* context) {
  if (!context) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *context = t_stack.empty() ? nullptr : t_stack.back().context;
  return TRUE;
}

}  // extern "C"
