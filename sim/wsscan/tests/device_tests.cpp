// The WS-Scan simulator over real HTTP from libcurl: its answers as a scan
// client reads them (each SOAP part checked by xmllint), its checks of the
// requests, its faults and its description blocks.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sim/script.h>
#include <sim/wsscan/device.h>
#include <sim/wsscan/script.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <l_wsscan.h>
#include <sstream>
#include <string>

namespace {

using sim::wsscan::Device;
using sim::wsscan::Fault;
using sim::wsscan::Options;

// Loopback addresses 127.0.0.140 to 127.0.0.149 are these tests', one per test (ctest runs them
// side by side, all on port 65004); the one of the test that runs.
std::string g_address = "127.0.0.140";
// n from 0 to 9 keeps to the reserved range: address(6) is 127.0.0.146.
std::string address(int n) { return "127.0.0." + std::to_string(140 + n); }

// What one request gave. The status stays 0 when the connection ends without a response, so code
// has to be looked at as well.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers, body;
};

// Serves as libcurl's callback for both headers and body. Returning less than s * n makes libcurl
// end the transfer with CURLE_WRITE_ERROR. The size is tested before the append, so a body that is
// cut off here ends up a little over 8 MiB, which HttpFaults relies on.
size_t on_data(char* p, size_t s, size_t n, void* u) {
  auto* out = static_cast<std::string*>(u);
  // An endless body is read up to 8 MiB.
  if (out->size() > (8u << 20)) return 0;
  out->append(p, s * n);
  return s * n;
}

// Sends one request over its own connection and collects the whole answer. The defaults make a
// request the device accepts; RequestsAreChecked passes another path or type to have it refused.
Reply post(const std::string& body, const std::string& path = "/Scanner1/WebServices",
           const char* type = "application/soap+xml", uint16_t port = sim::wsscan::kPort) {
  Reply r;
  CURL* c = curl_easy_init();
  const std::string url = "http://" + g_address + ":" + std::to_string(port) + path;
  curl_slist* h = nullptr;
  h = curl_slist_append(h, (std::string("Content-Type: ") + type).c_str());
  h = curl_slist_append(h, "Connection: close");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty string turns off proxies, including one set in the environment, which could not reach
  // this loopback address.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  // libcurl keeps only the pointer, so body has to live until curl_easy_perform returns. The
  // explicit size below spares it from looking for a terminating zero.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  // Ends a transfer that hangs after 20 seconds with an error code instead of blocking the test
  // run.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // The header list is used during the transfer, so it may be freed only after curl_easy_perform.
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return r;
}

// The host and port that go into the request's text. They have to name the device that is running,
// because it compares wsa:To with its own address, as the "to" case below shows.
std::string device() { return g_address + ":65004"; }

// The defaults ask for a flatbed page in colour. Width and height are in thousandths of an inch:
// 8265 at 100 dpi is 826.5 pixels, of which 826 are delivered.
std::string create(int src = 0, int mode = 2, int res = 100, uint32_t w = 8265, uint32_t h = 11690) {
  return velkor::ws_create_scan_job(device(), src, mode, res, w, h);
}

// Text between the first a and the next b after it. A missing marker gives an empty string, the
// same as an empty element, so callers that need a value check for that.
std::string between(const std::string& s, const std::string& a, const std::string& b) {
  const size_t i = s.find(a);
  if (i == std::string::npos) return "";
  const size_t j = s.find(b, i + a.size());
  return j == std::string::npos ? "" : s.substr(i + a.size(), j - i - a.size());
}

// xmllint's verdict on one SOAP part.
bool xmllint_ok(const std::string& xml) {
  // A writable array, since mkstemp replaces the X characters in place with the name it chose.
  char name[] = "/tmp/wsscan_part_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return false;
  // A short write counts as a failure, but the result is held back until the file has been
  // removed.
  const bool wrote = write(fd, xml.data(), xml.size()) == ssize_t(xml.size());
  close(fd);
  // The exit code is also nonzero when xmllint is not installed, so a missing tool shows up as a
  // failed check.
  const int rc = std::system((std::string("xmllint --noout --nonet '") + name + "' 2>/dev/null").c_str());
  unlink(name);
  return wrote && rc == 0;
}

// The SOAP part of a multipart/related RetrieveImage answer, and its binary part.
struct Parts {
  std::string soap, binary;
};
Parts split_multipart(const Reply& r) {
  Parts p;
  // The parameter is read up to a semicolon, so the header must have another parameter after
  // boundary. In the body the boundary stands behind two hyphens.
  const std::string boundary = "--" + between(r.headers, "boundary=", ";");
  size_t a = r.body.find(boundary);
  // With no boundary found only the two hyphens are left. Searching for those could match
  // anywhere, so both parts stay empty.
  if (boundary.size() <= 2 || a == std::string::npos) return p;
  auto part = [&](size_t from, size_t* next) {
    const size_t start = r.body.find("\r\n\r\n", from) + 4;
    // The line break before a boundary belongs to the delimiter and not to the data. Leaving it
    // out is what lets the binary part equal the image byte for byte. Adding 2 to end puts next on
    // the following boundary, where the second call starts.
    const size_t end = r.body.find("\r\n" + boundary, start);
    *next = end + 2;
    return r.body.substr(start, end - start);
  };
  size_t next = 0;
  p.soap = part(a, &next);
  p.binary = part(next, &next);
  return p;
}

// Holds one device at a time, and the id and token of the last job made on it. A test calls start,
// then create_job, then retrieve; tests with several cases stop the device before the next start,
// as all cases share an address.
class WsScanSim : public ::testing::Test {
 protected:
  // The device on this test's address `n`.
  void start(Options o, int n) {
    // post and device() read g_address, so it has to be set before any request is built.
    g_address = address(n);
    o.address = g_address;
    dev_ = std::make_unique<Device>(o);
    std::string err;
    ASSERT_TRUE(dev_->start(&err)) << err;
  }
  void TearDown() override {
    // Tests that end with their own stop reach this too, so Device::stop has to bear a second
    // call.
    if (dev_) dev_->stop();
  }
  // CreateScanJob, checked; leaves the job id and token.
  void create_job(int src = 0, int mode = 2) {
    Reply r = post(create(src, mode));
    ASSERT_EQ(r.code, CURLE_OK);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(xmllint_ok(r.body)) << r.body;
    id_ = between(r.body, "<wscn:JobId>", "</wscn:JobId>");
    token_ = between(r.body, "<wscn:JobToken>urn:uuid:", "</wscn:JobToken>");
    ASSERT_FALSE(id_.empty());
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
    ASSERT_EQ(token_.size(), 36u) << token_;
  }
  // Uses the id and token left by create_job; repeated calls fetch the job's next images until
  // none is left.
  Reply retrieve() { return post(velkor::ws_retrieve_image(device(), id_, token_)); }
  std::unique_ptr<Device> dev_;
  std::string id_, token_;
};

TEST_F(WsScanSim, FlatbedJobGivesOnePageOfTheMediaSizeThenNoImages) {
  start({}, 0);
  create_job(0, 2);
  // The ticket is the job as the device understood it, so these checks cover both the client's
  // request and the device's reading of it.
  const std::vector<sim::wsscan::Ticket> t = dev_->tickets();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].format, "jfif");
  EXPECT_EQ(t[0].images_to_transfer, "1");
  EXPECT_EQ(t[0].input_source, "Platen");
  EXPECT_EQ(t[0].color, "RGB24");
  EXPECT_EQ(t[0].media_width, 8265u);
  EXPECT_EQ(t[0].media_height, 11690u);
  EXPECT_EQ(t[0].region_width, 8265u);
  EXPECT_EQ(t[0].region_height, 11690u);
  EXPECT_EQ(t[0].res_x, 100u);
  EXPECT_EQ(t[0].res_y, 100u);

  Reply r = retrieve();
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("multipart/related"), std::string::npos);
  Parts p = split_multipart(r);
  EXPECT_TRUE(xmllint_ok(p.soap)) << p.soap;
  EXPECT_NE(p.soap.find("<wscn:RetrieveImageResponse>"), std::string::npos);
  EXPECT_NE(p.soap.find("href=\"cid:image\""), std::string::npos);
  ASSERT_EQ(dev_->images().size(), 1u);
  const sim::Bytes jpeg = dev_->images()[0];
  // Compares with the bytes the device recorded as sent, which also proves that split_multipart
  // cut at the right places.
  EXPECT_EQ(p.binary, std::string(jpeg.begin(), jpeg.end()));
  const sim::PageImage want = dev_->page_image(1, t[0]);
  EXPECT_EQ(want.width, 826u);
  EXPECT_EQ(want.height, 1169u);
  EXPECT_EQ(want.channels, 3u);

  // A flatbed job has a single image, so the second request must get a SOAP fault and not the page
  // again.
  Reply none = retrieve();
  EXPECT_EQ(none.status, 400);
  EXPECT_NE(none.body.find("ClientErrorNoImagesAvailable"), std::string::npos);
  EXPECT_TRUE(xmllint_ok(none.body));
  // The message after << is evaluated only if the check fails, so an empty list is never indexed.
  EXPECT_TRUE(dev_->errors().empty()) << dev_->errors()[0];
}

TEST_F(WsScanSim, FeederJobsGiveAnImagePerSheetOrSide) {
  // Three sheets are loaded. Source 1 gives one image a sheet, 3 in all; source 3 gives both
  // sides, 6 in all.
  struct Case {
    int src;
    uint32_t images;
  } cases[] = {{1, 3}, {3, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    Options o;
    o.pages = 3;
    start(o, 1);
    create_job(c.src, 1);
    // A feeder ticket names no fixed number of images. The client goes on until
    // ClientErrorNoImagesAvailable, as the loop below does.
    EXPECT_EQ(dev_->tickets()[0].images_to_transfer, "0");
    EXPECT_EQ(dev_->tickets()[0].color, "Grayscale8");
    for (uint32_t i = 0; i < c.images; ++i) EXPECT_EQ(retrieve().status, 200) << i;
    Reply end = retrieve();
    EXPECT_NE(end.body.find("ClientErrorNoImagesAvailable"), std::string::npos);
    EXPECT_EQ(dev_->images().size(), c.images);
    // Frees the address and port for the next case's device.
    dev_->stop();
  }
}

TEST_F(WsScanSim, StatusCarriesTheScannersReasons) {
  struct Case {
    const char* label;
    Options o;
    const char* reason;
  };
  Options jam, cover, empty;
  jam.jam = true;
  cover.cover_open = true;
  // A feeder without sheets is what makes the device report InputTrayEmpty.
  empty.pages = 0;
  const Case cases[] = {{"idle", {}, "None"}, {"jam", jam, "MediaJam"}, {"cover", cover, "CoverOpen"},
                        {"empty", empty, "InputTrayEmpty"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start(c.o, 2);
    Reply r = post(velkor::ws_get_scanner_elements(device()));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(xmllint_ok(r.body)) << r.body;
    // The reason is matched with its tags, since a short word such as "None" could stand elsewhere
    // in the answer.
    EXPECT_NE(r.body.find(std::string("<wscn:ScannerStateReason>") + c.reason + "</wscn:ScannerStateReason>"),
              std::string::npos)
        << r.body;
    dev_->stop();
  }
}

TEST_F(WsScanSim, JobFaultsAndCancel) {
  Options o;
  o.not_accepting = true;
  start(o, 3);
  Reply r = post(create());
  EXPECT_GE(r.status, 500);
  EXPECT_NE(r.body.find("wscn:ServerErrorNotAcceptingJobs"), std::string::npos);
  EXPECT_TRUE(xmllint_ok(r.body));
  dev_->stop();

  // id and token say whether the element may appear in the answer; id_has is text to look for, and
  // an empty string skips that check.
  struct Case {
    Fault::Kind kind;
    bool id, token;
    const char* id_has;
  } cases[] = {{Fault::kNoJobId, false, true, ""}, {Fault::kNoJobToken, true, false, ""},
               {Fault::kMarkupJobId, true, true, "<b>"}};
  for (const Case& c : cases) {
    Options f;
    // The fields are kind, value, operation and count; a count of 1 hits the first such request.
    f.faults.push_back({c.kind, 0, "CreateScanJob", 1});
    start(f, 3);
    // Calls post directly, because create_job insists on an id and a token, which these faults
    // take away.
    Reply j = post(create());
    EXPECT_EQ(j.body.find("<wscn:JobId>") != std::string::npos, c.id);
    EXPECT_EQ(j.body.find("<wscn:JobToken>") != std::string::npos, c.token);
    if (*c.id_has) {
      EXPECT_NE(j.body.find(c.id_has), std::string::npos);
    }
    dev_->stop();
  }

  // Cancel: answered, or by a fault whose detail is None.
  start({}, 3);
  create_job();
  Reply ok = post(velkor::ws_cancel_job(device(), id_));
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("CancelJobResponse"), std::string::npos);
  EXPECT_TRUE(xmllint_ok(ok.body));
  // Shows that the cancel took effect in the device and was not merely answered.
  EXPECT_EQ(retrieve().status, 400) << "a cancelled job has no images";
  dev_->stop();
  Options none;
  none.faults.push_back({Fault::kCancelDetailNone, 0, "CancelJob", 1});
  start(none, 3);
  create_job();
  Reply n = post(velkor::ws_cancel_job(device(), id_));
  // The cancel is refused with a SOAP fault that is still well-formed but has only "None" as its
  // detail.
  EXPECT_EQ(n.status, 400);
  EXPECT_NE(n.body.find("<SOAP-ENV:Detail>None</SOAP-ENV:Detail>"), std::string::npos);
  EXPECT_TRUE(xmllint_ok(n.body));
}

TEST_F(WsScanSim, HttpFaults) {
  // The expected code tells how the transfer ends: CURLE_PARTIAL_FILE when the body is shorter
  // than announced, CURLE_GOT_NOTHING when the connection closes without a byte, and
  // CURLE_WRITE_ERROR when on_data refuses more of the endless body.
  struct Case {
    const char* label;
    Fault f;
    CURLcode code;
    long status;
    bool chunked;
  } cases[] = {
      {"status", {Fault::kStatus, 500, "RetrieveImage", 1}, CURLE_OK, 500, false},
      {"cut", {Fault::kCut, 0, "RetrieveImage", 1}, CURLE_PARTIAL_FILE, 200, false},
      {"chunked", {Fault::kChunked, 0, "RetrieveImage", 1}, CURLE_OK, 200, true},
      {"drop", {Fault::kDrop, 0, "RetrieveImage", 1}, CURLE_GOT_NOTHING, 0, false},
      {"stall", {Fault::kStall, 200, "RetrieveImage", 1}, CURLE_OK, 200, false},
      {"huge", {Fault::kHugeBody, 0, "RetrieveImage", 1}, CURLE_WRITE_ERROR, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Options o;
    o.faults.push_back(c.f);
    start(o, 4);
    // The faults name RetrieveImage, so the job itself is still created normally.
    create_job();
    Reply r = retrieve();
    EXPECT_EQ(r.code, c.code) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.find("Transfer-Encoding: chunked") != std::string::npos, c.chunked) << r.headers;
    if (c.f.kind == Fault::kStatus) {
      // An error status still carries an XML body that a client can parse.
      EXPECT_TRUE(xmllint_ok(r.body)) << r.body;
    }
    if (c.f.kind == Fault::kCut) {
      const size_t declared = std::stoul(between(r.headers, "Content-Length: ", "\r\n"));
      // Proves that the body was cut short, and not that a smaller length was announced.
      EXPECT_LT(r.body.size(), declared);
    }
    if (c.f.kind == Fault::kChunked || c.f.kind == Fault::kStall) {
      // Sending in chunks or after a delay must not change the content, so the image part still
      // has to be found.
      EXPECT_NE(split_multipart(r).binary.size(), 0u);
    }
    if (c.f.kind == Fault::kHugeBody) {
      EXPECT_GT(r.body.size(), 8u << 20);
    }
    dev_->stop();
  }
}

TEST_F(WsScanSim, ImageFaults) {
  struct Case {
    Fault::Kind kind;
    int mode;
  } cases[] = {{Fault::kCorruptJpeg, 2}, {Fault::kTruncatedJpeg, 2}, {Fault::kGreyJpeg, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.kind));
    Options o;
    o.faults.push_back({c.kind, 0, "RetrieveImage", 1});
    start(o, 5);
    create_job(0, c.mode);
    Reply r = retrieve();
    ASSERT_EQ(r.status, 200);
    const std::string jpeg = split_multipart(r).binary;
    ASSERT_GT(jpeg.size(), 4u);
    // FF D8 opens a JPEG and FF D9 closes it. Both are present under all three faults, so a client
    // cannot tell a damaged image by its ends alone.
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
    // FF C0 starts the baseline frame header. Counted from the marker: 2 bytes of marker, 2 of
    // length, the sample precision at 4, height at 5, width at 7 and the number of components at
    // 9.
    const size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    if (c.kind == Fault::kCorruptJpeg) {
      // Baseline JPEG has 8 bits a sample, so a decoder has to reject a 7 here.
      EXPECT_EQ(jpeg[sof + 4], 7);
    }
    if (c.kind == Fault::kGreyJpeg) {
      // The job asked for colour (mode 2), yet the image that arrives has one component.
      EXPECT_EQ(jpeg[sof + 9], 1) << "one component";
    }
    if (c.kind == Fault::kTruncatedJpeg) {
      const sim::PageImage full = dev_->page_image(1, dev_->tickets()[0]);
      // The end marker is in place, so the loss shows only in the size, compared with the same
      // page encoded in full.
      EXPECT_LT(jpeg.size(), sim::encode_jpeg(full, 90, 100).size());
    }
    dev_->stop();
  }
}

TEST_F(WsScanSim, RequestsAreChecked) {
  start({}, 6);
  std::string good = velkor::ws_get_scanner_elements(device());
  // Each case spoils one thing in a request or its headers, and error is a piece of the message
  // the device must record for it.
  struct Case {
    const char* label;
    std::string body, path;
    const char* type;
    const char* error;
  } cases[] = {
      {"path", good, "/other", "application/soap+xml", "target"},
      {"type", good, "/Scanner1/WebServices", "text/xml", "Content-Type"},
      {"to", velkor::ws_get_scanner_elements("127.0.0.99:65004"), "/Scanner1/WebServices", "application/soap+xml",
       "wsa:To"},
      {"action", [&] {
         std::string b = good;
         // Replaces 19 characters, "/GetScannerElements" with its slash. The search includes the
         // closing tag so that only the action changes and the body keeps naming the other
         // operation.
         b.replace(b.find("/GetScannerElements</wsa:Action>"), 19, "/CancelJob");
         return b;
       }(), "/Scanner1/WebServices", "application/soap+xml", "wsa:Action"},
      {"message", [&] {
         std::string b = good;
         const size_t a = b.find("<wsa:MessageID>");
         // Removes the whole element; 16 is the length of its closing tag.
         b.erase(a, b.find("</wsa:MessageID>") + 16 - a);
         return b;
       }(), "/Scanner1/WebServices", "application/soap+xml", "no wsa:MessageID"},
      {"xml", good.substr(0, good.size() / 2), "/Scanner1/WebServices", "application/soap+xml", "well-formed"},
      {"doctype",
       "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + good.substr(good.find("<soap:Envelope")),
       "/Scanner1/WebServices", "application/soap+xml", "document type"},
  };
  // One device takes all the cases, so its list must grow by exactly one each time, refused
  // requests included.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r = post(c.body, c.path, c.type);
    EXPECT_EQ(r.status, 400);
    const std::vector<sim::wsscan::Request> reqs = dev_->requests();
    ASSERT_EQ(reqs.size(), ++seen);
    bool found = false;
    // One spoiled request may raise several errors; it is enough that the expected one is among
    // them.
    for (const std::string& e : reqs.back().errors) found |= e.find(c.error) != std::string::npos;
    EXPECT_TRUE(found) << (reqs.back().errors.empty() ? "no error" : reqs.back().errors[0]);
  }
  // The unspoiled request is accepted at the end, so the refusals came from the changes and left
  // the device working.
  EXPECT_EQ(post(good).status, 200);
  EXPECT_TRUE(dev_->requests().back().errors.empty());
}

TEST(WsScanDescription, BlocksAndErrors) {
  // The first block also has a "pages" line, which must stay with it in rest and not reach a
  // scanner. The two wsscan blocks cover the default port and a given one, and faults with and
  // without "on".
  sim::wsscan::Description d = sim::wsscan::split_description(
      "l usb 3 binary\n  pages 2\nwsscan 127.0.0.141\n  pages 3\n  fault status 503 on CreateScanJob 2\n"
      "  fault cut\nwsscan 127.0.0.142 8080\n  jam\nusb 1\n");
  ASSERT_EQ(d.devices.size(), 2u);
  EXPECT_EQ(d.devices[0].options.address, "127.0.0.141");
  EXPECT_EQ(d.devices[0].options.port, 65004);
  EXPECT_EQ(d.devices[0].options.pages, 3u);
  ASSERT_EQ(d.devices[0].options.faults.size(), 2u);
  EXPECT_EQ(d.devices[0].options.faults[0].kind, Fault::kStatus);
  EXPECT_EQ(d.devices[0].options.faults[0].value, 503);
  EXPECT_EQ(d.devices[0].options.faults[0].op, "CreateScanJob");
  EXPECT_EQ(d.devices[0].options.faults[0].nth, 2);
  // "fault cut" names no operation, so this comes from the table of fault kinds.
  EXPECT_EQ(d.devices[0].options.faults[1].op, "RetrieveImage");
  EXPECT_EQ(d.devices[1].options.port, 8080);
  EXPECT_TRUE(d.devices[1].options.jam);
  EXPECT_NE(d.rest.find("l usb 3 binary\n  pages 2\n"), std::string::npos);
  EXPECT_NE(d.rest.find("usb 1"), std::string::npos);
  EXPECT_EQ(d.rest.find("wsscan"), std::string::npos);

  // In order: no address, port 0 below the lower limit of 1, a status without its value, an
  // operation that does not exist, and an unknown statement.
  for (const char* bad : {"wsscan\n", "wsscan 127.0.0.1 0\n", "wsscan 127.0.0.1\n  fault status\n",
                          "wsscan 127.0.0.1\n  fault cut on Print\n", "wsscan 127.0.0.1\n  colour\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(sim::wsscan::split_description(bad), sim::ScriptError);
  }
  std::ifstream in(std::string(SIM_EXAMPLES) + "/wsscan.sim");
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that cannot be opened reads as empty text, so this tells a wrong SIM_EXAMPLES path from
  // a parsing error.
  ASSERT_FALSE(ss.str().empty());
  EXPECT_EQ(sim::wsscan::split_description(ss.str()).devices.size(), 1u);
}

}  // namespace
