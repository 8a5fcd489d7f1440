// The root-reset hooks: the layer's components and the libraries that keep state of the machine
// root drop it when a process switches roots. Libraries withdraw theirs before they unload.
#include "core/reset_hooks.h"

#include <win/kernel/core.h>
#include <win/kernel/module.h>
#include <winp/base.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace winp {
namespace {

using Hook = void (*)();

struct Hooks {
  // Held while the hooks run, so a withdrawal waits for a reset in progress: once it returns, the
  // hook runs no more and its library may go. Recursive: a hook may add or withdraw hooks.
  std::recursive_mutex mu;
  std::vector<Hook> list;
};

Hooks& hooks() {
  static auto* h = new Hooks;
  return *h;
}

bool add(Hook hook) {
  Hooks& h = hooks();
  std::lock_guard<std::recursive_mutex> lk(h.mu);
  if (std::find(h.list.begin(), h.list.end(), hook) == h.list.end()) h.list.push_back(hook);
  return true;
}

bool withdraw(Hook hook) {
  Hooks& h = hooks();
  std::lock_guard<std::recursive_mutex> lk(h.mu);
  auto it = std::find(h.list.begin(), h.list.end(), hook);
  if (it == h.list.end()) return false;
  h.list.erase(it);
  return true;
}

}  // namespace

void on_root_reset(void (*hook)()) {
  if (hook) add(hook);
}

void run_root_reset_hooks() {
  Hooks& h = hooks();
  std::lock_guard<std::recursive_mutex> lk(h.mu);
  const std::vector<Hook> snapshot = h.list;
  for (Hook hook : snapshot)
    // One withdrawn by an earlier hook of this reset is not run.
    if (std::find(h.list.begin(), h.list.end(), hook) != h.list.end()) hook();
}

}  // namespace winp

extern "C" BOOL WINAPI SetRootResetHandler(void (*handler)(void), BOOL add) {
  if (handler && (add ? winp::add(handler) : winp::withdraw(handler))) return TRUE;
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}
