// The user a thread acts as. GetUserName reports it; a component that acts on
// behalf of a client (the spooler) switches it per thread for the duration of
// a call, the way impersonation does. Internal to the platform library.
#pragma once

#include <string>

namespace winp {

// The user the calling thread runs as: its override when one is set, else the
// logged-on user of the root.
std::u16string effective_user();
// Sets or clears (empty name) the calling thread's override.
void set_thread_identity(std::u16string_view user);

// Scoped impersonation: restores the previous identity when it ends.
class ScopedIdentity {
 public:
  explicit ScopedIdentity(std::u16string_view user);
  ~ScopedIdentity();
  ScopedIdentity(const ScopedIdentity&) = delete;
  ScopedIdentity& operator=(const ScopedIdentity&) = delete;

 private:
  std::u16string saved_;
  bool had_;
};

}  // namespace winp
