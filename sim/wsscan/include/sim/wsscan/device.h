// The WS-Scan scanner simulator: one HTTP/1.1 server (libmicrohttpd, a
// thread per connection) on a loopback address and port, answering the SOAP
// requests of a scan client (read with libxml2, namespace-aware, with network
// access, entity substitution and DTD loading off) as a WS-Scan device does:
// jobs, images as multipart/related messages, the scanner's status and
// cancels. It checks and records every request and goes wrong where its
// faults say.
#pragma once

#include <sim/image.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::wsscan {

inline constexpr uint16_t kPort = 65004;
inline constexpr char kPath[] = "/Scanner1/WebServices";
inline constexpr char kScanNs[] = "http://schemas.microsoft.com/windows/2006/08/wdp/scan";
inline constexpr char kSoapNs[] = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr char kAddressingNs[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing";

// What the device does wrong, and with which request.
struct Fault {
  enum Kind {
    // HTTP
    kStatus,     // answer with `value` as the status and a SOAP fault body
    kStall,      // wait `value` ms (real time) before answering
    kCut,        // declare the whole body, send half of it and close the connection
    kChunked,    // send the body without a length (chunked)
    kTrickle,    // send the body a byte every `value` ms (real time)
    kDrop,       // close the connection without an answer
    // the image
    kCorruptJpeg,    // a JPEG with a header libjpeg refuses
    kTruncatedJpeg,  // the first half of the JPEG and an end marker
    kGreyJpeg,       // one component whatever the ticket's colour
    kHugeBody,       // a body without end, of zeros
    // the job
    kNoJobId,
    kNoJobToken,
    kMarkupJobId,      // a job id with '<' and '&' in it
    kCancelDetailNone  // CancelJob answered by a fault whose detail is None
  } kind = kStatus;
  int value = 0;
  std::string op;  // CreateScanJob, RetrieveImage, GetScannerElements or CancelJob
  int nth = 1;     // the nth request of that operation (from 1); 0: every one
};

struct Options {
  std::string address = "127.0.0.1";
  uint16_t port = kPort;
  uint32_t pages = 1;          // sheets in the feeder
  bool jam = false;            // images fail and the status says MediaJam
  bool cover_open = false;     // images fail and the status says CoverOpen
  bool not_accepting = false;  // CreateScanJob fails with ServerErrorNotAcceptingJobs
  // Pictures of the sheets (page n takes sheet n, the last one repeats);
  // without them, the pattern page.
  std::vector<std::shared_ptr<SheetPicture>> sheets;
  std::vector<Fault> faults;
  int quality = 90;
  bool keep_images = true;  // keep every JPEG sent (images())
};

// The ticket of a CreateScanJob, as received.
struct Ticket {
  std::string format, images_to_transfer, input_source, color;
  uint32_t media_width = 0, media_height = 0;    // InputMediaSize, 1/1000 inch
  uint32_t region_width = 0, region_height = 0;  // ScanRegion, 1/1000 inch
  uint32_t region_x = 0, region_y = 0;
  uint32_t res_x = 0, res_y = 0;
};

struct Request {
  std::string op;    // the body's operation ("" when it could not be read)
  std::string body;  // as received
  std::vector<std::string> errors;  // what the check found wrong
};

class Device {
 public:
  explicit Device(Options options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Binds and serves; false with `error` set when it cannot.
  bool start(std::string* error = nullptr);
  void stop();
  const Options& options() const { return opt_; }

  std::vector<Request> requests() const;
  std::vector<Ticket> tickets() const;
  // Every check failure of every request so far.
  std::vector<std::string> errors() const;
  size_t count(const std::string& op) const;
  // The JPEG of each image sent so far, in order.
  std::vector<Bytes> images() const;
  // Waits (real time) until `op` has been received `n` times.
  bool wait_for(const std::string& op, size_t n, int timeout_ms) const;

  // The image of page `page` (from 1) for `ticket`: the whole media size at
  // the ticket's resolution and colour.
  PageImage page_image(uint32_t page, const Ticket& ticket) const;

  // ---- for the HTTP server's callbacks ----
  struct Answer {
    int status = 200;
    std::string content_type;
    Bytes body;
    const Fault* fault = nullptr;  // an HTTP fault on its way out
  };
  // Checks and records a request, and makes its answer.
  Answer handle(const std::string& method, const std::string& url, const std::string& content_type,
                const std::string& content_length, const std::string& body);
  // Waits `ms` (real time) or until the device stops; false when it stopped.
  bool pause(int ms);

 private:
  const Fault* fault_for(const std::string& op, size_t nth) const;
  Bytes image_jpeg(uint32_t page, const Fault* f);
  Answer answer(const std::string& op, const Request& req, const std::string& message_id, const std::string& job_id,
                const std::string& token, const Ticket* ticket, size_t nth);

  Options opt_;
  void* daemon_ = nullptr;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Request> requests_;
  std::vector<Ticket> tickets_;
  std::vector<Bytes> images_;
  // Pages already encoded, by page, size and colour: a device answers from its memory.
  std::map<std::string, Bytes> encoded_;
  std::map<std::string, size_t> counts_;
  // The job in progress.
  bool job_ = false;
  int job_number_ = 0;
  std::string job_token_;
  Ticket job_ticket_;
  uint32_t images_sent_ = 0;
};

}  // namespace sim::wsscan
