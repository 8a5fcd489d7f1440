// The device's side of an ASP scan job: e_StartJob with the settings, sheets
// and pages in order, image data as raw rows, colour planes or a JPEG stream,
// automatic two-sided delivery (back sides with Param1 1), manual-duplex waits,
// the host's cancel, device aborts and faults on demand. Pages are a pattern
// a test can reproduce (pattern()), images the test supplies, or sheets given
// as pictures that each scan sees through its window at its resolution.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/asp/device.h"
#include "sim/image.h"

namespace sim::asp {

// How a page's image data goes out.
enum class DataForm {
  kSettings,  // from the settings' DataType: 15 JPEG, 2 planar, anything else raw rows
  kRaw,       // blocks of whole rows in the settings' DataType (1, 3 or 4 bytes per pixel)
  kPlanar,    // per block three e_Planar packets: blue, green, red (the host interleaves them back)
  kJpeg,      // one JPEG stream per side
};

// The shared page images (sim/image.h), under the names the ASP tests use.
using sim::encode_jpeg;
using sim::PageImage;
using sim::pattern;
using sim::pattern_page;
using sim::SheetPicture;

// The two sides of a sheet in the feeder as pictures; a side without one is the pattern.
struct SheetPictures {
  std::shared_ptr<const SheetPicture> front, back;
};

// Something going wrong at one data block (counted from 0 within its side).
struct JobFault {
  enum Kind {
    kNone,
    kCutPage,    // the side ends (e_EndPage) before this block; the job goes on
    kShortData,  // the block's packet announces its length but brings half of it, then silence
    kBadHeader,  // the block's packet header carries no signature
    kUnplug,     // the block is sent, then the device leaves (USB unplug, TCP connections closed)
    kStall,      // `stall_ms` of silence before the block
    kFreeze,     // silence before the block until the device is stopped, whatever the host sends
    kHugeLength, // the block's packet announces a length beyond any page, then brings its own bytes
  };
  Kind kind = kNone;
  uint32_t page = 1;  // the side, counted from 1 in delivery order
  uint32_t block = 0;
  int stall_ms = 0;
};

// A device abort: e_AbortScanJob with Status `cause` in place of data block
// `block` of side `page` (block 0 of page 0: right after e_StartJob).
struct JobAbort {
  uint32_t cause = 1;
  uint32_t page = 1;
  uint32_t block = 0;
};

struct JobSetup {
  DataForm form = DataForm::kSettings;
  uint32_t sheets = 1;  // flatbed: 1; a feeder: one per sheet of the stack
  // Two sides per sheet in one page, the back's data with Param1 1; unset: from the
  // settings' SourceFlags (bit 0x400, and not the 0x600 form).
  std::optional<bool> two_sided;
  // Each side of a two-sided sheet framed as a page of its own (e_StartPage,
  // its data, e_EndPage), the back's data still with Param1 1.
  bool side_pages = false;
  // The device's own two-sided scanning (SourceFlags 0x600 or 0x700, unless
  // two_sided is set): each side a page of its own. Under 0x600 the back goes
  // out turned upside down, as the host expects it; under exactly 0x700 each
  // page tells its kind in Param1 (1 a front, 0 a back) and goes out as it is.
  bool backs_first = false;  // the 0x700 form: each sheet's back before its front
  // Each side as records (DataType 14 in the data header): per block a
  // 28-byte block record in host order (the raw layout of its rows), then its rows.
  bool records = false;
  // Fronts of every sheet, then the wait (27, `wait_ms`, 28), then the backs
  // as sheets of their own, last sheet first (the turned stack).
  bool manual_duplex = false;
  int wait_ms = 0;
  // Silence before every sheet after the first (a cancel ends it at once).
  int sheet_gap_ms = 0;
  // e_NewScanPage before every sheet after the first; the next sheet waits for command 24.
  bool announce_pages = false;
  uint32_t rows_per_block = 0;  // 0: as many whole rows as 1 MiB holds
  uint32_t padding = 0;         // filler pixels at each row's end (raw and planar)
  int quality = 90;
  uint32_t jpeg_piece = 0;        // held two-sided JPEG goes in packets of this many bytes (0: 256 KiB)
  int pace_ms = 0;                // pause between data blocks (a cancel ends it at once)
  std::vector<PageImage> images;  // side n is images[n-1] when given, else the pattern
  // Sheet s is pictures[s-1] where no image is given: each side is scanned
  // from its picture through the settings' window (sim::scan_sheet).
  std::vector<SheetPictures> pictures;
  std::vector<Bytes> jpeg;        // JPEG streams sent as they are, side n from jpeg[n-1]
  std::optional<JobAbort> abort;
  JobFault fault;
  // Called on the job's thread before each data packet with the image bytes
  // sent so far in the run: a device whose own buffer is full waits there
  // until its host has taken enough (unset: the sender never waits).
  std::function<void(uint64_t sent)> flow;
};

// What the job sent, for comparison with what a host received.
struct SideRecord {
  uint32_t page = 0;   // pattern page number: front of sheet s is 2s-1 and its back 2s
  uint32_t sheet = 0;  // from 1
  bool back = false;
  uint32_t width = 0, height = 0, channels = 0;
  uint32_t blocks = 0;     // data packets
  uint64_t bytes = 0;      // payload bytes after the data headers
  uint32_t rows_sent = 0;  // rows of image data (a cut side sends fewer)
  bool complete = false;   // every row went out
  // When the e_EndPage after this side was handed to the transport (unset: none
  // came, or the side was the front of a two-sided page).
  std::optional<std::chrono::steady_clock::time_point> end_page_sent;
};

struct JobRecord {
  std::vector<SideRecord> sides;
  std::vector<uint32_t> packets;  // packet types in order (a bad header counts as its type)
  uint64_t bytes = 0;             // every byte sent after the StartScanJob reply
  uint32_t pages = 0;             // pages begun with e_StartPage (a two-sided sheet is one)
  bool cancelled = false;         // command 3 arrived while the job ran
  bool aborted = false;
  bool ended = false;             // e_EndJob went out
  bool finished = false;          // the job is over (ended, aborted or broken off)
  uint32_t new_page_replies = 0;  // command 24 received
};

// A scan job for Device::set_scan_job. Each StartScanJob runs it again on a
// thread of its own; the record describes the last run.
class ImageJob : public ScanJob {
 public:
  explicit ImageJob(JobSetup setup = {});
  ~ImageJob() override;
  void start(JobLink& link) override;
  void command(JobLink& link, const Header& command) override;
  void stop() override;

  JobRecord record();
  // Waits (real time) until the run is over.
  bool wait_finished(int timeout_ms);

 private:
  // One run, in the steps below; each run is on the job's own thread.
  struct Run;
  struct SideRun;
  struct Side {
    uint32_t sheet;
    bool back;
  };
  enum class RunEnd { kDone, kCancel, kBroken };
  enum class SideEnd { kSent, kBroken, kAborted };  // aborted: the run is over, the side not recorded
  enum class BlockStep { kSend, kStop, kAborted };

  void run(JobLink link, ScanSettings settings);
  Run plan(JobLink link, const ScanSettings& settings);
  std::vector<std::vector<Side>> sheet_groups(const Run& r) const;
  // The manual-duplex wait, the announced page and the cancel before sheet `g`: false ends the sheets.
  bool before_sheet(Run& r, size_t g, bool manual_wait);
  // Every side of one sheet: false when the run is over (aborted or broken off).
  bool send_sheet(Run& r, const std::vector<Side>& sides);
  SideRun plan_side(const Run& r, const Side& side) const;
  SideEnd send_jpeg_side(Run& r, SideRun& sr);
  SideEnd send_row_side(Run& r, SideRun& sr);
  SideEnd send_record_side(Run& r, SideRun& sr);
  BlockStep before_block(Run& r, const SideRun& sr);
  bool send_data(Run& r, SideRun& sr, uint32_t type, uint32_t row, uint32_t rows, uint32_t width,
                 const Bytes& body);
  static Bytes plane_rows(const SideRun& sr, uint32_t row, uint32_t rows, uint32_t plane);
  static Bytes pixel_rows(const SideRun& sr, uint32_t row, uint32_t rows);
  void send(Run& r, uint32_t type, uint32_t param1 = 0, uint32_t status = 0, const Bytes& payload = {});
  bool abort_here(Run& r, uint32_t page, uint32_t block);
  void leave(Run& r);  // the device goes away (USB unplug, TCP connections closed)
  void finish(Run& r);
  bool stopping();
  bool quitting();
  bool pause(int ms);  // false when the job must stop (cancel or shutdown)
  void emit(JobLink& link, Bytes packet, uint32_t type);

  JobSetup setup_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  JobRecord rec_;
  bool cancel_ = false;
  bool quit_ = false;
  uint32_t replies_ = 0;  // command 24 seen in this run
};

// "raw", "planar", "jpeg", "settings"; nullopt otherwise.
std::optional<DataForm> data_form(const std::string& name);

}  // namespace sim::asp
