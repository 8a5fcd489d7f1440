// The L family's network scanner found and scanned in a private network
// namespace: the WS-Scan simulator and the discovery responder at the far end
// of one virtual link, the installed driver and scandoc at the near end.
// Nothing leaves the namespaces this program made.
#include <netns.h>
#include <sim/discovery.h>
#include <sim/wsscan/device.h>

#include "l_wsscan_e2e_fixture.h"

namespace {

using namespace l_wsscan_e2e;

// Entered before main, while the process has one thread.
winp::testing::NetnsSetup g_netns(std::vector<winp::testing::VethLink>{{"10.9.0.1/24", "10.9.0.2/24"}});

// The far end of the link given to g_netns, without the prefix length; the two must agree.
const char kFar[] = "10.9.0.2";

class LWsScanNetns : public LScanE2E {
 protected:
  // Without a namespace the test fails here, before the base fixture sets anything up.
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(winp::testing::netns_ready(&why)) << "no private network namespace: " << why;
    LScanE2E::SetUp();
  }
  void TearDown() override {
    // Both pointers are still null when the test ended before it made them.
    if (scanner_) scanner_->stop();
    if (responder_) responder_->stop();
    LScanE2E::TearDown();
  }
  std::unique_ptr<sim::wsscan::Device> scanner_;
  std::unique_ptr<sim::discovery::Responder> responder_;
};

TEST_F(LWsScanNetns, FoundByItsDnsAnswerAndScannedIntoPdfAndPnm) {
  install("IsPlatformL(T7415)=TRUE\r\n");
  // Appended to the ini that install wrote, so this has to come after it.
  write_file(host(kIni), read_file(host(kIni)) + "Searched Devices=T7415 L\r\n");
  {
    std::string to = host(u"C:\\Program Files\\corvane\\T7415\\PushScan\\T7415Brisol.dll");
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(BRISOL_BUILT, to, fs::copy_options::overwrite_existing);
  }
  sim::wsscan::Options o;
  o.address = kFar;
  scanner_ = std::make_unique<sim::wsscan::Device>(o);
  sim::discovery::Device d;
  d.model = "T7415 L Series";
  d.address = kFar;
  responder_ = std::make_unique<sim::discovery::Responder>(d);
  bool ok = false;
  std::string err;
  // A socket belongs to the network namespace of the thread that makes it, so both servers are
  // started from a thread at the far end. The join comes before ok and err are read.
  std::thread t = winp::testing::peer_thread([&] {
    ok = scanner_->start(&err) && responder_->start_dns("0.0.0.0", sim::discovery::kDnsPort, &err);
  });
  t.join();
  ASSERT_TRUE(ok) << err;

  const std::string env = "WINROOT='" + root() + "' ";
  // run_command gives back only the output, so the shell adds the exit status to it as text.
  const std::string list = run_command(env + "'" + SCANDOC + "' --list 2>&1; echo rc=$?");
  EXPECT_NE(list.find(std::string("net:") + kFar + "\n"), std::string::npos) << list;
  EXPECT_NE(list.find("rc=0"), std::string::npos) << list;
  // Shows that the scanner was found by asking over the link.
  EXPECT_GE(responder_->received(sim::discovery::Responder::kDns), 1u);

  const std::string out = root() + "/out";
  fs::create_directories(out);
  const std::string common = std::string(" --device net:") + kFar + " --mode color --resolution 100 --paper A4 ";
  std::string said = run_command(env + "'" + SCANDOC + "'" + common + "-o '" + out + "/page.pdf' 2>&1; echo rc=$?");
  ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
  const std::string images = run_command("pdfimages -list '" + out + "/page.pdf'");
  size_t jpegs = 0;
  // Counts the lines for a colour image of 826 by 1169 stored as JPEG. Moving on by one after a
  // match keeps the loop from finding the same line again.
  for (size_t at = 0; (at = images.find(" 826  1169  rgb     3   8  jpeg", at)) != std::string::npos; ++at) ++jpegs;
  EXPECT_EQ(jpegs, 1u) << images;

  said = run_command(env + "'" + SCANDOC + "'" + common + "--format pnm -o '" + out + "/page%d.ppm' 2>&1; echo rc=$?");
  ASSERT_NE(said.find("rc=0"), std::string::npos) << said;
  const std::string bytes = read_file(out + "/page1.ppm");
  const std::string head = "P6\n826 1169\n255\n";
  ASSERT_EQ(bytes.substr(0, head.size()), head);
  const Bytes got(bytes.begin() + static_cast<long>(head.size()), bytes.end());
  const std::vector<Bytes> sent = scanner_->images();
  // The PDF run and the PNM run each scanned one page, so the second image is the one behind
  // page1.ppm.
  ASSERT_EQ(sent.size(), 2u);
  const Picture p = djpeg(sent[1]);
  ASSERT_EQ(p.c, 3u);
  Cut k;
  // A4 at 100 dpi is 826 pixels wide here, and the copy never goes past the width of the decoded
  // image.
  k.copy = std::min<uint64_t>(p.w, 826);
  const Bytes want = cut_page(p.px, p.w, p.h, 3, 826, 1169, k);
  EXPECT_TRUE(got == want) << first_difference(got, want, 826 * 3);
  for (const std::string& e : scanner_->errors()) ADD_FAILURE() << e;
}

}  // namespace
