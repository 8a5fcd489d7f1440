// Two local addresses on one network: the device hears the broadcast from
// each and answers both from its one address, which the search keeps once.
#include "discovery.h"

#include <netns.h>
#include <sim/discovery.h>
#include <velkor/base/values.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using sim::discovery::Responder;

// Both links in one subnet: the device (10.9.0.2, first link) answers the
// second local address over its first link too.
winp::testing::NetnsSetup g_netns({{"10.9.0.1/24", "10.9.0.2/24"}, {"10.9.0.3/24", "10.9.0.4/24"}});

class DiscoveryTwoLinks : public winp::testing::NetnsTest {};

TEST_F(DiscoveryTwoLinks, AnswersToBothLocalAddressesLeaveOneRecord) {
  velkor::g_bIsPlatformL = false;
  speed_up_clock(100);
  sim::discovery::Device d;
  d.model = "T7415";
  Responder dev(d);
  bool ok = false;
  std::string err;
  winp::testing::peer_thread([&] { ok = dev.start_slp("0.0.0.0", sim::discovery::kSlpPort, &err); }).join();
  ASSERT_TRUE(ok) << err;

  std::vector<velkor::FoundScanner> list;
  velkor::SearchNetMFP(list, u"T7415");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::u16string(list[0].address), u"10.9.0.2");
  EXPECT_EQ(dev.received(Responder::kSlp), 8u) << "four requests from each local address";
  std::string out = debug_output();
  EXPECT_NE(out.find("SearchNetMFP: the  if_count= 2"), std::string::npos);
  size_t found = 0;
  for (size_t at = out.find("A device Found!"); at != std::string::npos;
       at = out.find("A device Found!", at + 1))
    ++found;
  EXPECT_EQ(found, 8u) << "every answer matched before the repeats went";
}

}  // namespace
