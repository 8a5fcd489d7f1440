// A private network namespace for a test process, so that tests which
// broadcast or multicast never send anything on a real interface.
//
// The whole process moves into a fresh namespace with its loopback up and,
// for each link, a virtual Ethernet pair: the near end (wn0, wn1, ...) with
// its address in the test's namespace, the far end (wf0, wf1, ...) with its
// address in a second, "peer" namespace, where a test runs its simulated
// devices on threads of their own (peer_thread).
//
// A namespace belongs to threads, so the process must enter it before any
// thread starts: declare the setup once per test program at namespace scope,
//
//     static winp::testing::NetnsSetup netns({{"10.9.0.1/24", "10.9.0.2/24"}});
//
// and derive the tests from NetnsTest, which fails every test loudly when
// the namespace could not be made (no root, no veth, no `ip`).
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "root_test.h"

namespace winp::testing {

struct VethLink {
  std::string near_cidr;  // e.g. "10.9.0.1/24", on wnN in the test's namespace
  std::string far_cidr;   // e.g. "10.9.0.2/24", on wfN in the peer namespace
};

// Enters the namespaces; false with the reason when anything fails. Only
// once per process, before any other thread exists.
bool enter_netns(const std::vector<VethLink>& links, std::string* why);

// Runs enter_netns during static initialisation and keeps the outcome.
class NetnsSetup {
 public:
  explicit NetnsSetup(const std::vector<VethLink>& links);
};

// Whether the process is in its private namespace; the reason when not.
bool netns_ready(std::string* why);

// Starts `fn` on a new thread inside the peer namespace.
std::thread peer_thread(std::function<void()> fn);

class NetnsTest : public RootTest {
 protected:
  void SetUp() override;
};

}  // namespace winp::testing
