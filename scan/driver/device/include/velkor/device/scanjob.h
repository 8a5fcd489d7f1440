// The ASP scan job of the default family: the receiver interface the packet
// loop calls, the job start, the packet loop, and the reception of image data
// with its two-sided store, held JPEG sides and raw dumps.
#pragma once

#include <velkor/base/records.h>
#include <velkor/device/mvscan.h>

#include <cstdint>
#include <vector>

namespace mvScanApi {

// What the packet loop tells the job, in slot order; no destructor slot.
class ScanReceiverIntf {
 public:
  virtual bool HandleStartJob(ScanContext* context, const ScanSettings* settings) = 0;    // 0
  virtual bool HandleStartSheet(ScanContext* context) = 0;                                // 1
  virtual bool HandleStartPage(ScanContext* context) = 0;                                 // 2
  virtual bool HandleEndPage(ScanContext* context) = 0;                                   // 3
  virtual bool HandleEndSheet(ScanContext* context) = 0;                                  // 4
  virtual bool HandleEndJob(ScanContext* context) = 0;                                    // 5
  virtual bool HandleAbortScanJob(ScanContext* context) = 0;                              // 6
  virtual bool HandleDataHeader(ScanContext* context, const ScanDataHeader* header) = 0;  // 7
  virtual bool HandleNewPage(ScanContext* context) = 0;                                   // 8

 protected:
  ~ScanReceiverIntf() = default;
};

// The job's own receiver: keeps the context up to date and answers new pages.
class CScanReceiver : public ScanReceiverIntf {
 public:
  explicit CScanReceiver(ScanDevice* device) : m_device(device) {}
  bool HandleStartJob(ScanContext* context, const ScanSettings* settings) override;
  bool HandleStartSheet(ScanContext* context) override;
  bool HandleStartPage(ScanContext* context) override;
  bool HandleEndPage(ScanContext* context) override;
  bool HandleEndSheet(ScanContext* context) override;
  bool HandleEndJob(ScanContext* context) override;
  bool HandleAbortScanJob(ScanContext* context) override;
  bool HandleDataHeader(ScanContext* context, const ScanDataHeader* header) override;
  bool HandleNewPage(ScanContext* context) override;
  virtual ~CScanReceiver() = default;

  ScanDevice* m_device;
  int m_Blocks = 0;
  int m_Pages = 0;
  bool m_PageEnded = false;
};

// Runs one job on the handle: true when the device ended it with e_EndJob.
bool StartScanJob(ScanDeviceHandle* handle);
// The packet loop behind ScanDevice::Scan.
bool ScanPacketLoop(ScanDevice* device, ScanReceiverIntf* receiver, BYTE* buffer, DWORD size,
                    ScanContext* context);
// Sends the cancel command when the host asked for one and it has not gone out yet.
void CheckCancel(ScanDevice* device);
// Writes the cancel command once, from whichever thread asks first; true when it went out.
bool SendCancel(ScanDevice* device);
// A notification to the device's callback, when one is set.
void Notify(ScanDevice* device, int message, int err, void* data);

// ---- image data reception ----

// Data-path kinds of the last data packet.
enum DataKind : int { kKindJpeg = 1, kKindHeldJpeg = 2, kKindRaw = 3 };

// Bytes per pixel of a row of this data type.
DWORD BytesPerPixel(DWORD data_type);

// Reads the payload of one e_ScanImageData packet (`packet` in host order).
bool ReadImageData(ScanDevice* device, ScanReceiverIntf* receiver, const AspHeader& packet, BYTE* buffer,
                   DWORD size, ScanContext* context);

// Decodes a spooled JPEG file into blocks and closes it (deleting it); without
// `end_of_page` the blocks are framed as a page of their own.
bool DecodeJpegFile(ScanDevice* device, HANDLE& file, BYTE* buffer, DWORD size, bool end_of_page);

// Turns a block of whole rows by 180 degrees in place.
void RotateBlock180(BYTE* block, DWORD length, DWORD bytes_per_row, DWORD bytes_per_pixel);
// Where a page's resampling stands: the device rows seen and the rows given
// out so far, so that a page cut into blocks keeps the rows of a whole page.
struct RowPhase {
  uint64_t in = 0;
  uint64_t out = 0;
};
// Shrinks a block from the device resolution to the requested one, the block
// taken as a page of its own.
void ResampleBlock(ScanDevice* device, BYTE* block, DataBlockInfo* info);
// The same for a block that goes on the page `phase` follows.
void ResampleBlock(ScanDevice* device, BYTE* block, DataBlockInfo* info, RowPhase* phase);

// Hands a block of whole rows to the host (messages 4 and 5), resampled when
// the resolution was mapped; a back side's block of a two-sided job goes to
// the two-sided store instead.
void DeliverBlock(ScanDevice* device, DataBlockInfo info, BYTE* block);
// Message 3 for a page the library begins: its resampling starts afresh.
void NotifyPageStart(ScanDevice* device);

// Writes a back side's block (record, then bytes) into the two-sided store,
// when one is open; the Tellan path also notes where the next block starts.
void StoreBackSideBlock(const DataBlockInfo& info, const BYTE* block);
// Replays a record file as one page and closes it.
void SendAutoDuplexData(ScanDevice* device, HANDLE& file, BYTE* buffer, DWORD size);
// Replays the two-sided store backwards, every block turned.
void SendAutoDuplexData_Tellan(ScanDevice* device, BYTE* buffer, DWORD size);

// ---- the page-file modes ----

// The Tellan mode's page start, data and page end.
void Tellan_StartPage(ScanDevice* device);
void Tellan_ReadImageData(ScanDevice* device, const DataBlockInfo& info, DWORD* left);
void Tellan_EndPage(ScanDevice* device);
// The Pirra A3 mode's hooks; `kind` 0 is a front.
void PirraA3_StartJob(ScanDevice* device);
void PirraA3_StartSheet(ScanDevice* device, int kind);
void PirraA3_EndSheet(ScanDevice* device, int kind);
void PirraA3_StartPage(ScanDevice* device, int kind);
void PirraA3_ReadImageData(ScanDevice* device, int kind, const DataBlockInfo& info, DWORD* left);
void PirraA3_EndPage(ScanDevice* device, int kind);
void PirraA3_EndJob(ScanDevice* device);
bool PirraA3_Send(ScanDevice* device, const ScanDevice::PageFile& page, int kind);
bool PirraA3_SendRawDate(ScanDevice* device, const std::u16string& path);
// Messages 3, 4, 5 and 6 for one page file's path; an empty path tells of a
// page that failed (message 5 without bytes).
void SendPagePath(ScanDevice* device, const char* path);
// At the end of every job: the open page files closed, and those never
// handed on removed unless images are saved.
void EndPageFiles(ScanDevice* device);
// The longest page file kept; a page growing beyond it fails.
constexpr uint64_t kMaxPageFile = 512ull << 20;

// The process-wide reception state (one job per process).
struct Reception {
  bool backSide = false;  // the current data packet is a back side
  int kind = kKindRaw;
  bool saveImages = false;
  int dumpCounter = 0;
  HANDLE dump = nullptr;
  std::vector<BYTE> planes[3];
  bool planeFull[3] = {false, false, false};
  ScanDataHeader planeHeader{};  // the first plane's, which the others must match
  std::vector<BYTE> interleaved;
  HANDLE jpegFront = nullptr;
  HANDLE jpegBack = nullptr;
  HANDLE store = nullptr;
  std::vector<uint32_t> storeOffsets;
  uint32_t storeOffset = 0;
  uint32_t storeRecords = 0;  // blocks held since the store was opened
  RowPhase phase;             // of the page the host is receiving
  // A two-sided job's page start waits for the page's first front block: a
  // page whose every block went to the store is not a page for the host.
  bool pageStartPending = false;
  bool heldThisPage = false;
};
Reception& reception();

void OpenPageDump();
void ClosePageDump();
void ReopenDuplexStore();
void CloseDuplexStore();
void FreePlanes(bool and_interleaved);
// Closes (and so deletes) every temporary file of reception.
void CloseReceptionFiles();

// Creates a temporary file exclusively in the user's temporary folder, named
// `name` or, when that is taken, a numbered variant; removed when closed.
HANDLE CreateReceptionTemp(const char* name, const char* failure_line);

}  // namespace mvScanApi
