// The L family over the network: the open's probe, one HTTP POST per WS-Scan
// request over the layer's WinINet, the exchange of a job on the scan thread,
// the status evaluation, the decoding of each page's JPEG and its fitting to
// the caller's window.
#include "ctscanner_l.h"

#include "raster.h"

#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <velkor/device/jpeg_decoder.h>
#include <win/kernel.h>
#include <win/wininet.h>
#include <win/winsock.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace velkor {

namespace {

constexpr char kNotAccepting[] = "ServerErrorNotAcceptingJobs";
constexpr char kNoImages[] = "ClientErrorNoImagesAvailable";
constexpr char kDetailNone[] = "<SOAP-ENV:Detail>None</SOAP-ENV:Detail>";
constexpr char kJam[] = "<wscn:ScannerStateReason>MediaJam</wscn:ScannerStateReason>";
constexpr char kCoverOpen[] = "<wscn:ScannerStateReason>CoverOpen</wscn:ScannerStateReason>";
constexpr char kTrayEmpty[] = "InputTrayEmpty";
// Empty reads in a row that end a response without a declared length.
constexpr int kMaxEmptyReads = 200;

bool has(const std::string& body, const char* marker) { return body.find(marker) != std::string::npos; }

bool has_letter(const char* s) {
  for (; *s; ++s)
    if ((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z')) return true;
  return false;
}

}  // namespace

bool CTScanner_L::json_variant() const { return g_bIsPlatformL_RGB || m_jsonForTest; }

// ---- open ----

int CTScanner_L::testNetOpen(const char* name) {
  m_address.clear();
  m_url.clear();
  std::string address;
  if (has_letter(name)) {
    WSADATA wsa{};
    const int err = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (err != 0) {
      DebugPrint("TScanner_L:WSAStartup failed with error: %d\n", err);
      return 9;
    }
    const hostent* he = gethostbyname(name);
    if (!he || !he->h_addr_list || !he->h_addr_list[0]) {
      DebugPrint("TScanner_L:testNetOpen:hostent get NULL");
    } else if (he->h_addrtype == AF_INET) {
      in_addr a{};
      std::memcpy(&a, he->h_addr_list[0], sizeof a);
      address = inet_ntoa(a);
    }
  } else {
    address = name;
  }
  // The address goes into the URL and into every request body: a dotted IPv4 address and nothing else.
  if (!ws_strict_ipv4(address)) {
    DebugPrint("TScanner_L:testNetOpen: \"%.64s\" is no IPv4 address", address.c_str());
    return 9;
  }
  m_address = address + ":" + std::to_string(kWsPort);
  m_url = "http://" + m_address + kWsPath;
  if (GetScannerElements_L() == L_OK) return 0;
  m_address.clear();
  m_url.clear();
  return 9;
}

void CTScanner_L::use_ws_transport_for_test(const std::string& address, WsTransport transport) {
  m_bUsb = false;
  m_stream.reset();
  m_address = address + ":" + std::to_string(kWsPort);
  m_url = "http://" + m_address + kWsPath;
  m_transport = std::move(transport);
  m_state = LState_Open;
}

// ---- one request ----

void CTScanner_L::abort_request() {
  std::lock_guard<std::mutex> lk(m_reqMu);
  if (m_activeRequest && m_activeAbortable) {
    DebugPrint("the request in progress is closed for the cancel");
    InternetCloseHandle(m_activeRequest);
    m_activeRequest = nullptr;
  }
}

void CTScanner_L::post_http(const std::string& body, WsResponse* out) {
  char host[256] = {}, path[1024] = {};
  URL_COMPONENTSA parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = sizeof host;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = sizeof path;
  if (!InternetCrackUrlA(m_url.c_str(), 0, 0, &parts)) {
    DebugPrint(" ======= InternetCrackUrl Fail ======");
    out->setupFailed = true;
    return;
  }
  HINTERNET session = InternetOpenA("create_scan_job", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (!session) {
    DebugPrint("===== InternetOpen Fail ======");
    out->setupFailed = true;
    return;
  }
  HINTERNET connection =
      InternetConnectA(session, host, parts.nPort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  if (!connection) {
    DebugPrint("====== InternetConnect Fail =======");
    InternetCloseHandle(session);
    out->setupFailed = true;
    return;
  }
  LPCSTR accept[] = {"*/*", nullptr};
  HINTERNET request = HttpOpenRequestA(connection, "POST", path, "HTTP/1.1", nullptr, accept, 0, 0);
  auto close_all = [&] {
    {
      std::lock_guard<std::mutex> lk(m_reqMu);
      // A cancel may have closed it already.
      if (m_activeRequest == request && request) InternetCloseHandle(request);
      m_activeRequest = nullptr;
    }
    InternetCloseHandle(connection);
    InternetCloseHandle(session);
  };
  if (!request) {
    DebugPrint("====== Internet Open Request Fail =======");
    close_all();
    out->setupFailed = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lk(m_reqMu);
    m_activeRequest = request;
  }
  char headers[256];
  std::snprintf(headers, sizeof headers,
                "Cache-Control:no-cache\r\nConnection:Close\r\nPragma:no-cache\r\nContent-Type:application/soap+xml\r\n"
                "User-Agent:WSDAPI\r\nContent-Length:%d",
                static_cast<int>(body.size()));
  if (!HttpAddRequestHeadersA(request, headers, static_cast<DWORD>(-1),
                              HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE)) {
    DebugPrint("====== Internet add Request header Fail =======");
    close_all();
    out->setupFailed = true;
    return;
  }
  DWORD timeout = kWsTimeoutMs;
  InternetSetOptionA(request, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
  InternetSetOptionA(request, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
  {
    // A cancel that came while the request was being made ends it before it goes out.
    std::lock_guard<std::mutex> lk(m_reqMu);
    if (m_activeAbortable && m_cancelRequest) {
      InternetCloseHandle(request);
      m_activeRequest = nullptr;
    }
  }
  if (!HttpSendRequestA(request, nullptr, 0, const_cast<char*>(body.data()), static_cast<DWORD>(body.size()))) {
    DebugPrint("====== Internet Send Request return false");
    close_all();
    return;
  }
  out->sent = true;
  DWORD code = 0, len = sizeof code;
  if (HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &len, nullptr)) {
    out->haveStatus = true;
    out->status = code;
    if (code != 200) DebugPrint("====== HTTP StatusCode is not 200 ======");
  } else {
    DebugPrint("====== Internet Query Status Code Error =======");
  }
  DWORD length = 0;
  len = sizeof length;
  if (HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length, &len, nullptr)) {
    out->haveLength = true;
    out->length = length;
  } else {
    DebugPrint(" ====== Internet Query Content length Error =======");
  }
  const uint64_t cap = ws_body_cap(m_media, m_resX);
  if (out->haveLength) out->body.reserve(static_cast<size_t>(std::min<uint64_t>(out->length, cap + 1)));
  std::vector<char> piece(kWsReadPiece);
  int empty = 0;
  for (;;) {
    DWORD n = 0;
    if (!InternetReadFile(request, piece.data(), static_cast<DWORD>(piece.size()), &n)) {
      DebugPrint("Internet Read Error.");
      out->readFailed = true;
      break;
    }
    if (n == 0) {
      if (out->haveLength && out->body.size() == out->length) break;
      if (++empty >= kMaxEmptyReads) break;
      continue;
    }
    empty = 0;
    out->body.append(piece.data(), n);
    // An endless or huge body must not exhaust memory.
    if (out->body.size() > cap) {
      DebugPrint("the response is larger than any page: %llu bytes", static_cast<unsigned long long>(out->body.size()));
      out->capped = true;
      break;
    }
  }
  close_all();
}

int CTScanner_L::PostRequest_L(WsOp op, const std::string& body) {
  m_body.clear();
  WsResponse r;
  // The last response's room takes the next one: a page's body is not allocated anew for each page.
  r.body = std::move(m_body);
  r.body.clear();
  {
    std::lock_guard<std::mutex> lk(m_reqMu);
    m_activeAbortable = op != WsOp::CancelJob;
  }
  if (m_transport)
    m_transport(op, body, &r);
  else
    post_http(body, &r);
  const int outcome = ws_response_outcome(r, ws_body_cap(m_media, m_resX));
  if (r.capped || r.body.size() > ws_body_cap(m_media, m_resX)) r.body.clear();
  m_body = std::move(r.body);
  if (outcome == L_Busy) DebugPrint("wscn:ServerErrorNotAcceptingJobs");
  return outcome;
}

int CTScanner_L::CreateScanJob_L() {
  m_reqState = 1;
  DebugPrint("CreateScanJob Net Scan...");
  char a[16], b[16];
  std::snprintf(a, sizeof a, "%d", m_resX);
  std::snprintf(b, sizeof b, "%d", m_resX);
  DebugPrint("resX = %s, resY = %s", a, b);
  std::snprintf(a, sizeof a, "%u", m_media.width);
  std::snprintf(b, sizeof b, "%u", m_media.height);
  DebugPrint("inchWidthX = %s, inchHeightY = %s", a, b);
  return PostRequest_L(WsOp::CreateScanJob,
                       ws_create_scan_job(m_address, m_scanSrc, m_nColor, m_resX, m_media.width, m_media.height));
}

int CTScanner_L::RetrieveImage_L() {
  m_reqState = 2;
  DebugPrint("GetImageData Request...");
  return PostRequest_L(WsOp::RetrieveImage, ws_retrieve_image(m_address, m_jobId, m_jobToken));
}

int CTScanner_L::GetScannerElements_L() {
  m_reqState = 4;
  DebugPrint("Get Scanner Status...");
  return PostRequest_L(WsOp::GetScannerElements, ws_get_scanner_elements(m_address));
}

int CTScanner_L::CancelJob_L() {
  m_reqState = 3;
  DebugPrint("Cancel Job Request...");
  return PostRequest_L(WsOp::CancelJob, ws_cancel_job(m_address, m_jobId));
}

int CTScanner_L::GetStatus() {
  const bool feeder = m_bFeeder != 0;
  if (feeder && has(m_body, kJam)) {
    DebugPrint("GetStatus:Jam");
    return L_Jam;
  }
  if (feeder && has(m_body, kCoverOpen)) {
    DebugPrint("GetStatus:CoverOpen");
    return L_CoverOpen;
  }
  if (m_noImages) {
    m_noImages = false;
    DebugPrint("Get:ClientErrorNoImagesAvailable");
    return L_NoDoc;
  }
  if (m_notAccepting) {
    m_notAccepting = false;
    DebugPrint("Get:ServerErrorNotAcceptingJobs");
    return L_Busy;
  }
  if (json_variant() && feeder && m_firstPage && has(m_body, kTrayEmpty)) {
    DebugPrint("InputTrayEmpty");
    return L_NoDoc;
  }
  if (json_variant() && feeder && !m_firstPage) return L_OK;
  return L_Interrupt;
}

// ---- the page ----

bool CTScanner_L::DecodeJpeg_L(const BYTE* data, size_t length, std::vector<BYTE>* pixels, uint32_t* width,
                               uint32_t* height, uint32_t* components) {
  // From memory, bounded by the requested page: no file in the shared temporary folder.
  DebugPrint("uncompress jpeg data BEGIN");
  DWORD w = 0, h = 0, c = 0;
  if (!mvScanApi::DecodeJpegPage(data, length, ws_decode_bound(m_media, m_resX), *pixels, &w, &h, &c)) {
    DebugPrint("uncompress jpeg, JPEG code has signaled an error");
    pixels->clear();
    return false;
  }
  DebugPrint("uncompress jpeg data END");
  DebugPrint("nWidth = %d, nHeight = %d, nDepth = %d", int(w), int(h), int(c));
  *width = w;
  *height = h;
  *components = c;
  return true;
}

int CTScanner_L::FitData_Net2(std::vector<BYTE>& pixels, uint32_t c) {
  DebugPrint("FitData_Net2()： m_nHeight = %d, m_nWidth = %d, m_nReportHeight = %d, m_nReportWidth = %d, nDataLen = %d",
             int(m_nHeight), int(m_nWidth), int(m_nReportHeight), int(m_nReportWidth),
             static_cast<int>(std::min<size_t>(pixels.size(), INT32_MAX)));
  uint64_t W = m_nReportWidth, H = m_nReportHeight;
  if (c != 1 && c != 3) {
    DebugPrint("FitData_Net2: %u components cannot be fitted", c);
    return L_Interrupt;
  }
  if (W * H * c != pixels.size() || m_nWidth == 0 || m_nHeight == 0) return L_Interrupt;
  if (m_bHorizontal) {
    // The turns take the decoded components as their pixel size.
    if (m_scanSrc == 0)
      RotateRight(int(W), int(H), pixels.data(), int(c));
    else
      RotateLeft(int(W), int(H), pixels.data(), int(c));
    std::swap(W, H);
  }
  const uint32_t bpp = m_bpp;
  // A page whose components are not the job's is made the job's: grey into R, G and B, colour to grey by luma.
  if (c != bpp) {
    std::vector<BYTE> conv;
    try {
      conv.resize(W * H * bpp);
    } catch (const std::bad_alloc&) {
      return L_Interrupt;
    }
    const uint64_t n = W * H;
    if (c == 1)
      for (uint64_t i = 0; i < n; ++i) std::memset(&conv[i * 3], pixels[i], 3);
    else
      for (uint64_t i = 0; i < n; ++i) {
        const BYTE* p = &pixels[i * 3];
        conv[i] = BYTE((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u);
      }
    pixels = std::move(conv);
  }
  const uint64_t rowOut = uint64_t(m_nWidth) * bpp;
  if (m_bFeeder) m_startX = 0;
  const uint64_t left = uint64_t(std::max(m_startX, 0)) * uint64_t(m_resX) / 1200;
  const uint64_t top = uint64_t(std::max(m_startY, 0)) * uint64_t(m_resX) / 1200;
  // A left edge beyond the page copies nothing: the rows stay white.
  uint64_t copy = rowOut;
  if (W < left + m_nWidth) copy = W > left ? (W - left) * bpp : 0;
  std::vector<BYTE> out;
  uint64_t rows = 0;
  if (copy == rowOut) {
    // Whole window rows: moved to the front of the decoded page itself, each row to a place at or
    // before its own, so that a page is held once.
    for (uint64_t y = top; y < H && rows < m_nHeight; ++y, ++rows)
      std::memmove(pixels.data() + rows * rowOut, pixels.data() + (y * W + left) * bpp, rowOut);
    out = std::move(pixels);
    try {
      out.resize(rows * rowOut);
      out.resize(rowOut * m_nHeight, 0xFF);
    } catch (const std::bad_alloc&) {
      return L_Interrupt;
    }
  } else {
    try {
      out.assign(rowOut * m_nHeight, 0xFF);
    } catch (const std::bad_alloc&) {
      return L_Interrupt;
    }
    for (uint64_t y = top; y < H && rows < m_nHeight; ++y, ++rows)
      if (copy) std::memcpy(out.data() + rows * rowOut, pixels.data() + (y * W + left) * bpp, copy);
  }
  m_outRows = 0;
  put_rows(out, m_nHeight, false);
  m_netDataSize = m_nDataSize;
  // The page's room is kept for the next page of the job.
  if (out.capacity() > pixels.capacity()) pixels = std::move(out);
  return L_OK;
}

void CTScanner_L::end_net_page() {
  m_pool.EndData();
}

// ---- the exchange ----

int CTScanner_L::Scan_Net() {
  m_bFeeder = m_scanSrc != 0 ? 1 : 0;
  m_media = ws_media_size(m_endX, m_endY, json_variant(), m_bHasA3, m_bHorizontal);
  m_reqState = 0;
  int outcome = L_Interrupt;
  m_firstPage = true;
  m_noImages = m_notAccepting = false;
  m_jobId.clear();
  m_jobToken.clear();
  m_nDataSize = 0;
  m_netDataSize = 0;
  // The page's room lives as long as the job.
  struct Release {
    std::vector<BYTE>& v;
    ~Release() { v = std::vector<BYTE>(); }
  } release{m_netPixels};
  auto ask_status = [&] {
    const int r = GetScannerElements_L();
    if (r != L_OK) {
      m_reqState = 5;
      outcome = r;
    }
  };
  // A failed request: after a cancel the job ends (the cancel is sent first), otherwise as the exchange says.
  auto failed = [&](int r, bool asks) {
    outcome = r;
    if (m_cancelRequest || r == L_HttpFailed)
      m_reqState = 5;
    else if (asks)
      ask_status();
  };
  for (;;) {
    if (m_cancelRequest) {
      const int r = CancelJob_L();
      outcome = r;
      if (r != L_OK) {
        if (has(m_body, kDetailNone)) outcome = L_OK;
        m_reqState = 5;
      }
      m_cancelRequest = false;
    }
    switch (m_reqState) {
      case 0: {
        m_pool.EmptyPool();
        notify(eScnrNotify_startjob);
        const int r = CreateScanJob_L();
        if (r == L_OK) break;
        if (has(m_body, kNotAccepting) && !m_cancelRequest) {
          outcome = r;
          m_notAccepting = true;
          ask_status();
        } else {
          failed(r, true);
        }
        break;
      }
      case 1: {
        m_jobId = ws_between(m_body, "<wscn:JobId>", "</wscn:JobId");
        m_jobToken = ws_between(m_body, "<wscn:JobToken>urn:uuid:", "</wscn:JobToken>");
        // Both go into later request bodies.
        if (!ws_safe_id(m_jobId) || !ws_safe_id(m_jobToken)) {
          DebugPrint("no usable job id or job token");
          m_jobId.clear();
          m_jobToken.clear();
          outcome = L_Interrupt;
          m_reqState = 5;
          break;
        }
        m_nDataSize = 0;
        const int r = RetrieveImage_L();
        if (r == L_OK) break;
        if (m_bFeeder && m_firstPage && has(m_body, kNoImages) && !m_cancelRequest) {
          outcome = r;
          m_noImages = true;
          ask_status();
        } else {
          failed(r, true);
        }
        break;
      }
      case 2: {
        size_t at = 0, len = 0;
        if (!ws_find_jpeg(m_body, &at, &len)) {
          DebugPrint(" ======== can not find JPG Flag string =========");
          ask_status();
          break;
        }
        std::vector<BYTE>& pixels = m_netPixels;
        uint32_t w = 0, h = 0, c = 0;
        const bool ok = DecodeJpeg_L(reinterpret_cast<const BYTE*>(m_body.data()) + at, len, &pixels, &w, &h, &c);
        m_body.clear();
        if (!ok) {
          outcome = L_Interrupt;
          m_reqState = 5;
          break;
        }
        m_nReportWidth = w;
        m_nReportHeight = h;
        m_pool.ResetPool();
        m_nDataSize = 0;
        m_netDataSize = 0;
        ++m_PageNum;
        notify(eScnrNotify_startpage);
        if (FitData_Net2(pixels, c) != L_OK) {
          outcome = L_Interrupt;
          m_reqState = 5;
          break;
        }
        if (m_bFeeder) {
          m_firstPage = false;
          end_net_page();
          m_nDataSize = 0;
          m_netDataSize = 0;
          const int r = RetrieveImage_L();
          if (r == L_OK) break;
          if (has(m_body, kNoImages) && !m_cancelRequest) {
            m_body.clear();
            notify(eScnrNotify_endjob);
            return 0;
          }
          failed(r, true);
          break;
        }
        m_body.clear();
        end_net_page();
        notify(eScnrNotify_endjob);
        return 0;
      }
      case 3:
        m_body.clear();
        return 0;
      case 4:
        outcome = GetStatus();
        m_reqState = 5;
        break;
      case 5:
      default:
        m_body.clear();
        notify(eScnrNotify_endjob);
        SetJobResult_L(outcome);
        return 0;
    }
  }
}

// ---- progress ----

int CTScanner_L::GetCurScanLineNum(int* current, int* total) {
  if (m_bUsb) return 0;
  if (m_netDataSize == 0) m_netProgress += static_cast<int>(m_nHeight / 100);
  if (current) *current = m_netProgress;
  if (total) *total = 254;
  return 0;
}

int CTScanner_L::GetCurTransferSize(int* current, int* total) {
  if (m_bUsb) return 0;
  if (total) *total = static_cast<int>(std::min<uint64_t>(uint64_t(m_nHeight) * m_iLineBytesIn, INT32_MAX));
  const uint64_t done = m_netDataSize;
  if (current && done >= uint64_t(std::max(int(m_netProgress), 0)) * m_iLineBytesIn)
    *current = static_cast<int>(std::min<uint64_t>(done, INT32_MAX));
  return 0;
}

}  // namespace velkor
