// The L family over the network on a JSON-variant product (the ini marks
// it): Legal asked a little smaller, and a feeder job that fails after its
// first page ending as a normal end.
#include "l_wsscan_e2e_fixture.h"

namespace {

using namespace l_wsscan_e2e;
using sim::wsscan::Fault;

const char kJsonIni[] = "IsPlatformL(T7415)=TRUE\r\nIsPlatformL_RGB(T7415)=TRUE\r\n";

TEST_F(LWsScan, JsonVariantAsksLegalSmallerWithoutA3) {
  for (bool a3 : {false, true}) {
    SCOPED_TRACE(a3 ? "with A3" : "without A3");
    start_sim(address(30), {});
    install(std::string(kJsonIni) + (a3 ? "HasA3(T7415)=TRUE\r\n" : ""));
    open_net(address(30), 1, 0, 100, 0, 0, 10200, 16820, true);
    const std::vector<Bytes> pages = scan();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(close(), 0);
    const std::vector<sim::wsscan::Ticket> t = sim_->tickets();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].media_width, a3 ? 8500u : 8490u);
    EXPECT_EQ(t[0].media_height, a3 ? 14016u : 13990u);
    const Picture d = djpeg(sim_->images().at(0));
    Cut k;
    k.copy = std::min<uint64_t>(d.w, width_);
    const Bytes want = cut_page(d.px, d.w, d.h, 1, width_, rows_, k);
    EXPECT_TRUE(pages[0] == want) << first_difference(pages[0], want, width_);
    check_requests();
    next_case();
  }
}

TEST_F(LWsScan, JsonVariantFeederFailureAfterAPageEndsNormally) {
  sim::wsscan::Options o;
  o.pages = 3;
  o.faults.push_back({Fault::kStatus, 500, "RetrieveImage", 2});
  start_sim(address(31), o);
  install(kJsonIni);
  open_net(address(31), 1, 1, 100, 0, 0, 4800, 7200, true);
  std::vector<int> adf;
  const std::vector<Bytes> pages = scan(nullptr, &adf);
  EXPECT_EQ(pages.size(), 1u);
  EXPECT_EQ(adf.back(), Velkor_STATUS_NO_DOCS);
  EXPECT_EQ(close(), 0);
  EXPECT_EQ(ops(), (std::vector<std::string>{"GetScannerElements", "CreateScanJob", "RetrieveImage", "RetrieveImage",
                                             "GetScannerElements"}));
  check_requests();
}

}  // namespace
