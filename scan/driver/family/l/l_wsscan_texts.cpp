// The L family's WS-Scan texts: templates filled placeholder by placeholder,
// the media size table, the markers and the bounds of a response.
#include "l_wsscan.h"

#include <algorithm>
#include <cstdio>

namespace velkor {

namespace {

// Lines 1 to 19 of every request; lines 3 to 5 end with a blank in all but CreateScanJob.
std::string head(WsOp op, const char* message, const char* sender) {
  const char* blank = op == WsOp::CreateScanJob ? "" : " ";
  std::string t;
  t += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
  t += "<soap:Envelope \r\n";
  t += std::string("xmlns:soap=\"") + kWsSoapNs + "\"" + blank + "\r\n";
  t += std::string("xmlns:wsa=\"") + kWsAddressingNs + "\"" + blank + "\r\n";
  t += std::string("xmlns:UNS1=\"") + kWsDeviceNs + "\"" + blank + "\r\n";
  t += std::string("xmlns:sca=\"") + kWsScanNs + "\">\r\n";
  t += "<soap:Header>\r\n";
  // IPXXXX stands only here in each request, so a single fill() per builder is enough. The address
  // put in its place already carries the port.
  t += "<wsa:To>http://IPXXXX/Scanner1/WebServices</wsa:To>\r\n";
  t += std::string("<wsa:Action>") + kWsScanNs + "/" + ws_op_name(op) + "</wsa:Action>\r\n";
  t += std::string("<wsa:MessageID>urn:uuid:") + message + "</wsa:MessageID>\r\n";
  t += "<wsa:ReplyTo>\r\n";
  t += std::string("<wsa:Address>") + kWsAnonymous + "</wsa:Address>\r\n";
  t += "</wsa:ReplyTo>\r\n";
  t += "<wsa:From>\r\n";
  t += std::string("<wsa:Address>urn:uuid:") + sender + "</wsa:Address>\r\n";
  t += "</wsa:From>\r\n";
  t += "<UNS1:ServiceIdentifier>uri:scn</UNS1:ServiceIdentifier>\r\n";
  t += "</soap:Header>\r\n";
  t += "<soap:Body>\r\n";
  return t;
}

// Closes the Body and Envelope that head() leaves open, so a request is one head() followed by one
// lines() and nothing after it.
std::string lines(std::initializer_list<const char*> body) {
  std::string t;
  for (const char* l : body) t += std::string(l) + "\r\n";
  t += "</soap:Body>\r\n";
  t += "</soap:Envelope>\r\n";
  return t;
}

// The first occurrence from the start, as the device's templates were filled.
void fill(std::string& t, std::string_view placeholder, const std::string& value) {
  // A placeholder that is not found leaves the text unchanged. Each call searches from the start,
  // including values that earlier calls put in, so a value must not contain a placeholder that is
  // filled after it.
  const size_t at = t.find(placeholder);
  if (at != std::string::npos) t.replace(at, placeholder.size(), value);
}

}  // namespace

const char* ws_op_name(WsOp op) {
  switch (op) {
    case WsOp::CreateScanJob: return "CreateScanJob";
    case WsOp::RetrieveImage: return "RetrieveImage";
    case WsOp::GetScannerElements: return "GetScannerElements";
    case WsOp::CancelJob: return "CancelJob";
  }
  // Reached only by a value outside the four enumerators. head() builds a string from the result,
  // so it must be a valid pointer and not null.
  return "";
}

std::string ws_create_scan_job(const std::string& address, int scanSrc, int colorMode, int res, uint32_t width,
                               uint32_t height) {
  std::string t = head(WsOp::CreateScanJob, kWsMessageCreate, kWsSenderJob);
  // Kept in a named string because lines() receives only its c_str(): the text has to live until
  // that call has copied it.
  const std::string user = std::string("<sca:JobOriginatingUserName>") + kWsOriginatingUser +
                           "</sca:JobOriginatingUserName>";
  t += lines({"<sca:CreateScanJobRequest>",
              "<sca:ScanTicket>",
              "<sca:JobDescription>",
              "<sca:JobName>Validating scan ticket for current WIA 123456item properties</sca:JobName>",
              user.c_str(),
              "<sca:JobInformation>Scanning from platen..</sca:JobInformation>",
              "</sca:JobDescription>",
              "<sca:DocumentParameters>",
              "<sca:Format sca:MustHonor=\"true\">BMPFORMATXXXX</sca:Format>",
              "<sca:ImagesToTransfer sca:MustHonor=\"true\">IMAGEFROMXXXX</sca:ImagesToTransfer>",
              "<sca:InputSource sca:MustHonor=\"true\">SOURCEXXXX</sca:InputSource>",
              "<sca:InputSize sca:MustHonor=\"true\">",
              "<sca:InputMediaSize>",
              "<sca:Width>MAXWIDTHXXXX</sca:Width>",
              "<sca:Height>MAXHEIGHTXXXX</sca:Height>",
              "</sca:InputMediaSize>",
              "</sca:InputSize>",
              "<sca:Exposure sca:MustHonor=\"true\">",
              "<sca:ExposureSettings>",
              "<sca:Contrast>0</sca:Contrast>",
              "<sca:Brightness>0</sca:Brightness>",
              "</sca:ExposureSettings>",
              "</sca:Exposure>",
              "<sca:Scaling sca:MustHonor=\"true\">",
              "<sca:ScalingWidth>100</sca:ScalingWidth>",
              "<sca:ScalingHeight>100</sca:ScalingHeight>",
              "</sca:Scaling>",
              "<sca:Rotation sca:MustHonor=\"true\">0</sca:Rotation>",
              "<sca:MediaSides>",
              "<sca:MediaFront>",
              "<sca:ScanRegion>",
              "<sca:ScanRegionXOffset sca:MustHonor=\"true\">0</sca:ScanRegionXOffset>",
              "<sca:ScanRegionYOffset sca:MustHonor=\"true\">0</sca:ScanRegionYOffset>",
              "<sca:ScanRegionWidth>SCANWIDTHXXXX</sca:ScanRegionWidth>",
              "<sca:ScanRegionHeight>SCANHEIGHTXXXX</sca:ScanRegionHeight>",
              "</sca:ScanRegion>",
              "<sca:ColorProcessing sca:MustHonor=\"true\">COLORXXXX</sca:ColorProcessing>",
              "<sca:Resolution sca:MustHonor=\"true\">",
              "<sca:Width>RESWXXXX</sca:Width>",
              "<sca:Height>RESHXXXX</sca:Height>",
              "</sca:Resolution>",
              "</sca:MediaFront>",
              "</sca:MediaSides>",
              "</sca:DocumentParameters>",
              "</sca:ScanTicket>",
              "</sca:CreateScanJobRequest>"});
  // No placeholder is part of another one's name, so the order of these calls does not change the
  // result.
  fill(t, "IPXXXX", address);
  fill(t, "BMPFORMATXXXX", "jfif");
  // scanSrc 2 has no value in this way of the family: its placeholders stay empty.
  fill(t, "IMAGEFROMXXXX", scanSrc == 0 ? "1" : scanSrc == 1 || scanSrc == 3 ? "0" : "");
  fill(t, "SOURCEXXXX", scanSrc == 0 ? "Platen" : scanSrc == 1 ? "ADF" : scanSrc == 3 ? "ADFDuplex" : "");
  // Modes 0 and 1 ask for the same 8-bit gray, so a caller that wants them to differ must do that
  // with the decoded page. Every other value asks for colour.
  fill(t, "COLORXXXX", colorMode == 0 || colorMode == 1 ? "Grayscale8" : "RGB24");
  fill(t, "RESWXXXX", std::to_string(res));
  fill(t, "RESHXXXX", std::to_string(res));
  // Width and height each go in twice, as media size and as scan region. With the region offsets
  // fixed at 0, the device is asked for the whole media, and a smaller window has to be cut out of
  // the received page.
  fill(t, "MAXWIDTHXXXX", std::to_string(width));
  fill(t, "SCANWIDTHXXXX", std::to_string(width));
  fill(t, "MAXHEIGHTXXXX", std::to_string(height));
  fill(t, "SCANHEIGHTXXXX", std::to_string(height));
  return t;
}

// The job id and token are inserted as they are, without escaping or a check, so the caller must
// have passed both through ws_safe_id() first.
std::string ws_retrieve_image(const std::string& address, const std::string& jobId, const std::string& token) {
  std::string t = head(WsOp::RetrieveImage, kWsMessageRetrieve, kWsSenderJob);
  t += lines({"<sca:RetrieveImageRequest>", "<sca:JobId>JOBIDXXXX</sca:JobId>",
              "<sca:JobToken>urn:uuid:UUIDXXXX</sca:JobToken>", "<sca:DocumentDescription>",
              "<sca:DocumentName>Scanned image file for the WSD Scan Driver</sca:DocumentName>",
              "</sca:DocumentDescription>", "</sca:RetrieveImageRequest>"});
  fill(t, "IPXXXX", address);
  fill(t, "JOBIDXXXX", jobId);
  fill(t, "UUIDXXXX", token);
  return t;
}

std::string ws_get_scanner_elements(const std::string& address) {
  std::string t = head(WsOp::GetScannerElements, kWsMessageOther, kWsSenderOther);
  t += lines({"<sca:GetScannerElementsRequest>", "<sca:RequestedElements>", "<sca:Name>sca:ScannerStatus</sca:Name>",
              "</sca:RequestedElements>", "</sca:GetScannerElementsRequest>"});
  fill(t, "IPXXXX", address);
  return t;
}

std::string ws_cancel_job(const std::string& address, const std::string& jobId) {
  std::string t = head(WsOp::CancelJob, kWsMessageOther, kWsSenderOther);
  t += lines({"<sca:CancelJobRequest>", "<sca:JobId>JOBIDXXXX</sca:JobId>", "</sca:CancelJobRequest>"});
  fill(t, "IPXXXX", address);
  fill(t, "JOBIDXXXX", jobId);
  return t;
}

// Looks the far corner up in a table of narrow windows and returns the size of the first row that
// holds it. For example, a corner of 9924 by 14032 lies within 9920 to 9930 and 14030 to 14040 and
// gives 8265 by 11690.
WsMedia ws_media_size(int endX, int endY, bool jsonVariant, bool hasA3, bool horizontal) {
  struct Row {
    int x0, x1, y0, y1;
    uint32_t w, h;
  };
  // Both ends of each range are included. Letter, Legal and Folio share the x range and differ
  // only in y, so a new row must keep its x and y ranges from both overlapping those of another
  // row, or the order of rows decides.
  static const Row kRows[] = {
      {9920, 9930, 14030, 14040, 8265, 11690},     // A4
      {6990, 7010, 9920, 9940, 5845, 8265},        // A5
      {8590, 8610, 12130, 12150, 7166, 10116},     // B5
      {10190, 10210, 13190, 13210, 8500, 11000},   // Letter
      {4950, 4980, 6980, 7010, 4132, 5845},        // A6
      {10190, 10210, 16810, 16830, 8500, 14016},   // Legal
      {10190, 10210, 15580, 15600, 8500, 12993},   // Folio
      {14000, 14032, 19840, 19848, 11692, 16535},  // A3
  };
  // The answer for a corner that matches no row, unless the product has A3.
  WsMedia m{8265, 11690};
  bool found = false;
  for (const Row& r : kRows) {
    if (endX < r.x0 || endX > r.x1 || endY < r.y0 || endY > r.y1) continue;
    m = {r.w, r.h};
    // The JSON variant's products without A3 take Legal a little smaller.
    if (r.h == 14016 && jsonVariant && !hasA3) m = {8490, 13990};
    found = true;
    break;
  }
  // An unmatched corner on an A3 product takes the largest size in the table, so that the page is
  // not cut to A4.
  if (!found && hasA3) m = {11692, 16535};
  // Swapped last, because the rows are compared and stored upright: a horizontal A5 page matches
  // the A5 row and returns 8265 by 5845.
  if (horizontal) std::swap(m.width, m.height);
  return m;
}

bool ws_strict_ipv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    const size_t from = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - from < 3) v = v * 10 + unsigned(s[i++] - '0');
    // The digit loop stops after three digits. In "1.2.3.4444" the last 4 is left over and fails
    // the end check below, and in an inner part the leftover digit fails the test for the dot. A
    // lone "0" passes, while "01" does not.
    const size_t n = i - from;
    if (n == 0 || v > 255 || (n > 1 && s[from] == '0')) return false;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  // Anything after the fourth part, such as a port or a blank, makes the address invalid.
  return i == s.size();
}

std::string ws_between(std::string_view body, std::string_view open, std::string_view close) {
  const size_t a = body.find(open);
  if (a == std::string_view::npos) return {};
  // The search for the closing text starts behind the opening one, so an earlier occurrence of it
  // is ignored. Adjacent markers also give an empty result, which a caller cannot tell from a
  // missing marker.
  const size_t from = a + open.size();
  const size_t b = body.find(close, from);
  if (b == std::string_view::npos) return {};
  return std::string(body.substr(from, b - from));
}

bool ws_safe_id(std::string_view s) {
  if (s.empty() || s.size() > kWsMaxIdBytes) return false;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, count as
  // below 0x20 and be refused.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F || c == '<' || c == '&' || c == '"' || c == '\'') return false;
  return true;
}

bool ws_find_jpeg(std::string_view body, size_t* at, size_t* length) {
  static const char kStart[] = {'\xFF', '\xD8'};
  static const char kEnd[] = {'\xFF', '\xD9'};
  // The length is given because these arrays have no terminating zero.
  const size_t a = body.find(std::string_view(kStart, 2));
  if (a == std::string_view::npos) return false;
  // The last end marker is taken, since a JPEG can hold an embedded thumbnail with an end marker
  // of its own. With the start at 100 and the last end at 500, the length is 402. When the
  // function returns false, neither output is written.
  const size_t e = body.rfind(std::string_view(kEnd, 2));
  // The end marker must follow the start marker: otherwise the length would be negative.
  if (e == std::string_view::npos || e < a + 2) return false;
  *at = a;
  *length = e + 2 - a;
  return true;
}

uint64_t ws_page_bytes(const WsMedia& media, int res) {
  // A negative resolution counts as 0, which would otherwise turn into a huge unsigned number.
  const uint64_t r = static_cast<uint64_t>(std::max(res, 0));
  // Media units are 1/1000 inch, so size times dpi over 1000 gives pixels, and the added 1 makes
  // up for the fraction cut off. A4 at 300 dpi gives 2480 by 3508 pixels, or 26099520 bytes.
  return (uint64_t(media.width) * r / 1000 + 1) * (uint64_t(media.height) * r / 1000 + 1) * 3;
}

// Twice the raw page plus 1 MiB leaves room for the envelope around the image and for a JPEG that
// compresses badly. For A4 at 300 dpi that is 53247616 bytes.
uint64_t ws_body_cap(const WsMedia& media, int res) { return 2 * ws_page_bytes(media, res) + (1u << 20); }

uint64_t ws_decode_bound(const WsMedia& media, int res) {
  // A device rounds the page to its own grid: a sixteenth more each way, and some rows.
  const uint64_t r = static_cast<uint64_t>(std::max(res, 0));
  // A4 at 300 dpi gives 2479 by 3507, which the margins raise to 2697 by 3790, or 30664890 bytes.
  // The fixed 64 keeps a useful margin for small pages, where a sixteenth is little.
  const uint64_t w = uint64_t(media.width) * r / 1000, h = uint64_t(media.height) * r / 1000;
  return (w + w / 16 + 64) * (h + h / 16 + 64) * 3;
}

// Transport failures are judged before the content, so a cut or oversized body gives 4 even when
// its status was 200.
int ws_response_outcome(const WsResponse& r, uint64_t cap) {
  if (r.setupFailed) return 5;
  if (!r.sent || r.readFailed || r.capped || r.body.size() > cap) return 4;
  // A body that stops short of its declared length is a cut response; without a length it is read to its end.
  if (r.haveLength && r.body.size() < r.length) return 4;
  // Starts as a failure: another status or an empty body stays at 5.
  int outcome = 5;
  if (r.haveStatus && r.status == 200 && !r.body.empty()) outcome = 2;
  // Tested last because the marker overrides the status: a reply of 500 with it gives 6, and so
  // does a reply of 200.
  if (r.body.find("wscn:ServerErrorNotAcceptingJobs") != std::string::npos) outcome = 6;
  return outcome;
}

}  // namespace velkor
