// The L family's network texts: the four WS-Scan request templates and their
// placeholders, the media size table, the response markers, the cut of the
// JPEG out of a RetrieveImage response and the bounds on what a device sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor {

inline constexpr int kWsPort = 65004;
inline constexpr char kWsPath[] = "/Scanner1/WebServices";
inline constexpr size_t kWsReadPiece = 10240;
inline constexpr unsigned kWsTimeoutMs = 30000;
// A job id or token the device sends goes into later request bodies.
inline constexpr size_t kWsMaxIdBytes = 256;

// The fixed values of the requests (neutral text: no user's or machine's name).
inline constexpr char kWsSoapNs[] = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr char kWsAddressingNs[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr char kWsAnonymous[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
inline constexpr char kWsScanNs[] = "http://schemas.microsoft.com/windows/2006/08/wdp/scan";
inline constexpr char kWsDeviceNs[] = "http://velkor.invalid/scanner/testdevice";
inline constexpr char kWsMessageCreate[] = "3f6a1c0e-5b2d-4e8f-9a71-0c4d2b6e8f10";
inline constexpr char kWsMessageRetrieve[] = "3f6a1c0e-5b2d-4e8f-9a71-0c4d2b6e8f20";
inline constexpr char kWsMessageOther[] = "3f6a1c0e-5b2d-4e8f-9a71-0c4d2b6e8f30";
inline constexpr char kWsSenderJob[] = "8d24e7b1-0a3c-4f56-b8e9-1d2c3b4a5f01";
inline constexpr char kWsSenderOther[] = "8d24e7b1-0a3c-4f56-b8e9-1d2c3b4a5f02";
inline constexpr char kWsOriginatingUser[] = "scanuser of SCANDOMAIN on SCANHOST";

enum class WsOp { CreateScanJob, RetrieveImage, GetScannerElements, CancelJob };
const char* ws_op_name(WsOp op);

// The filled requests. `address` is the dotted address with ":65004".
std::string ws_create_scan_job(const std::string& address, int scanSrc, int colorMode, int res, uint32_t width,
                               uint32_t height);
std::string ws_retrieve_image(const std::string& address, const std::string& jobId, const std::string& token);
std::string ws_get_scanner_elements(const std::string& address);
std::string ws_cancel_job(const std::string& address, const std::string& jobId);

// The media size (1/1000 inch) for the window's far corner (1/1200 inch), the
// width and height exchanged with the horizontal flag.
struct WsMedia {
  uint32_t width = 0, height = 0;
};
WsMedia ws_media_size(int endX, int endY, bool jsonVariant, bool hasA3, bool horizontal);

// A dotted IPv4 address and nothing else: four decimal parts of 0 to 255
// without leading zeros.
bool ws_strict_ipv4(std::string_view s);

// The text between the first `open` and the next `close` after it; empty
// when either is missing.
std::string ws_between(std::string_view body, std::string_view open, std::string_view close);
// A job id or token that may go into a request body: 1 to 256 bytes, no
// markup, quotes or control characters.
bool ws_safe_id(std::string_view s);

// The JPEG in a RetrieveImage response: from the first FF D8 to the last FF D9
// that lies after it, both included. False when there is none in that order.
bool ws_find_jpeg(std::string_view body, size_t* at, size_t* length);

// The raw size (3 bytes a pixel) of the media page at `res` dpi.
uint64_t ws_page_bytes(const WsMedia& media, int res);
// The most a response body may hold for that page.
uint64_t ws_body_cap(const WsMedia& media, int res);
// The most a decoded page may hold: the media page at `res` with a margin.
uint64_t ws_decode_bound(const WsMedia& media, int res);

// One response as the HTTP layer gave it.
struct WsResponse {
  bool setupFailed = false; // the request could not be made (outcome 5)
  bool sent = false;        // the request went out and a status line came back
  bool readFailed = false;  // a read of the body failed
  bool capped = false;      // the body grew beyond its cap
  bool haveStatus = false;
  uint32_t status = 0;
  bool haveLength = false;  // a Content-Length was declared
  uint64_t length = 0;
  std::string body;
};
// The request's outcome (2, 4, 5 or 6) from its response; a body beyond
// `cap` bytes counts as a failed read.
int ws_response_outcome(const WsResponse& r, uint64_t cap);

}  // namespace velkor
