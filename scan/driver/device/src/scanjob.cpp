// The ASP scan job: job start, the packet loop with its parser states, the
// job's receiver and the cancel check.
#include "reception_io.h"

#include <velkor/base/config.h>
#include <velkor/base/trace.h>
#include <velkor/device/scanjob.h>
#include <win/kernel.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace mvScanApi {

namespace {

constexpr DWORD kHeaderTimeout = 300000;
constexpr DWORD kPieceTimeout = 120000;
// What an unknown or misplaced packet may carry before the stream is given up.
constexpr DWORD kMaxDrain = 64u << 20;

enum State : int {
  kBeforeJob = 0,
  kJobStarted = 1,
  kSheetStarted = 2,
  kPageStarted = 3,
  kReceiving = 4,
  kPageEnded = 5,
  kSheetEnded = 6,
  kNewPage = 8,
  kFinished = 9,
};

bool cancel_requested() { return g_bCancelRequest.load(); }
bool pirra_mode() { return g_bPirraA3Mode.load(); }
bool tellan_mode() { return g_bTellanMode.load(); }

// Reads the announced payload of a packet the loop does not use, so the next
// header read finds the next header. A length beyond any real packet means the
// stream is lost: false.
bool skip_payload(ScanDevice* d, DWORD length) {
  if (length == 0) return true;
  if (length > kMaxDrain || !drop_bytes(d, length)) {
    d->m_LastError = kErrProtocol;
    return false;
  }
  return true;
}

}  // namespace

// ---- the receiver ----

bool CScanReceiver::HandleStartJob(ScanContext* c, const ScanSettings* s) {
  if (cancel_requested()) return false;
  if (c && s) c->settings = *s;
  return true;
}
bool CScanReceiver::HandleStartSheet(ScanContext*) { return !cancel_requested(); }
bool CScanReceiver::HandleStartPage(ScanContext*) { return !cancel_requested(); }
bool CScanReceiver::HandleEndPage(ScanContext*) {
  if (cancel_requested()) return false;
  m_PageEnded = true;
  return false;
}
bool CScanReceiver::HandleEndSheet(ScanContext*) { return !cancel_requested(); }
bool CScanReceiver::HandleEndJob(ScanContext* c) {
  if (cancel_requested()) return false;
  if (c && c->hJobDoneEvent) SetEvent(c->hJobDoneEvent);
  return true;
}
bool CScanReceiver::HandleAbortScanJob(ScanContext* c) {
  if (c) c->jobResult = 8;
  return true;
}
bool CScanReceiver::HandleDataHeader(ScanContext* c, const ScanDataHeader* h) {
  if (cancel_requested()) return false;
  ++m_Blocks;
  if (c && h) c->lastHeader = *h;
  return true;
}
bool CScanReceiver::HandleNewPage(ScanContext*) {
  if (cancel_requested()) return false;
  ++m_Pages;
  m_PageEnded = false;
  if (m_device) m_device->NewScanPage();
  return true;
}

// ---- notifications and cancel ----

void Notify(ScanDevice* d, int message, int err, void* data) {
  if (d->m_Callback) d->m_Callback(d->m_CallbackContext, message, err, data);
}

bool SendCancel(ScanDevice* d) {
  static std::mutex once;
  std::lock_guard<std::mutex> lk(once);
  if (d->m_CancelDelivered) return true;
  DebugPrint("CommandNoResponse( e_CancelScanJob )");
  d->m_CancelSent = 1;
  d->m_CancelDelivered = d->CommandNoResponse(e_CancelScanJob) ? 1 : 0;
  return d->m_CancelDelivered != 0;
}

void CheckCancel(ScanDevice* d) {
  // Sent from the caller's thread already, it is not noted again here.
  if (!cancel_requested() || d->m_CancelDelivered) return;
  SendCancel(d);
  d->m_LastError = kErrCancelled;
}

// ---- the packet loop ----

namespace {

// One job's packet loop: the parser state and the step for each packet.
class PacketParser {
 public:
  PacketParser(ScanDevice* d, ScanReceiverIntf* receiver, BYTE* buffer, DWORD size, ScanContext* context)
      : d(d), receiver(receiver), buffer(buffer), size(size), context(context), rx(reception()) {}

  // Runs until the job ends or the stream is lost: true when e_EndJob ended it.
  bool Run() {
    while (state != kFinished) {
      AspHeader h{};
      if (!ReadHeader(h)) {
        Finish();
        break;
      }
      if (d->m_bPirraAutoDuplex && h.Param1 <= 1) h.Param1 ^= 1;
      Dispatch(h);
    }
    return ended_by_end_job;
  }

 private:
  // Reads the next header into host order; false when none came or it is not ours.
  bool ReadHeader(AspHeader& h) {
    bool good = false;
    // The transports' own 120 s would cut the pause a feeder may take
    // between sheets short: the header gets its full wait.
    d->SetTimeouts(kHeaderTimeout / 1000, 20, 20);
    const bool read = d->ReadExact(&h, sizeof h, kHeaderTimeout);
    d->SetDefaultTimeouts();
    if (read) {
      swap_words(&h, sizeof h);
      d->m_LastStatus = h.Status;
      if (h.Signature != kAspSignature)
        d->m_LastError = kErrSignature;
      else
        good = true;
    } else if (d->m_LastError == kErrNone) {
      d->m_LastError = kErrRead;
    }
    CheckCancel(d);
    return good;
  }

  // The stream cannot be trusted any more: the loop ends, unread input dropped.
  void Finish() {
    state = kFinished;
    d->FlushInput();
  }

  // A packet in a state that does not allow it is a protocol error, but handled.
  void Expect(std::initializer_list<int> ok) {
    if (std::find(ok.begin(), ok.end(), state) == ok.end()) d->m_LastError = kErrProtocol;
  }

  void Dispatch(const AspHeader& h) {
    switch (h.Command) {
      case e_StartJob:
        StartJob(h);
        break;
      case e_StartSheet:
        DebugPrint("e_StartSheet");
        if (pirra_mode()) {
          PirraA3_StartSheet(d, static_cast<int>(h.Param1));
          if (d->m_bPirraAutoDuplex) {
            state = kJobStarted;
            break;
          }
        }
        Expect({kJobStarted, kSheetEnded});
        receiver->HandleStartSheet(context);
        state = kSheetStarted;
        break;
      case e_StartPage:
        if (pirra_mode()) {
          DebugPrint("e_StartPage");
          state = d->m_bPirraAutoDuplex ? kSheetStarted : kPageStarted;
          PirraA3_StartPage(d, d->m_bPirraAutoDuplex ? static_cast<int>(h.Param1) : 0);
        } else if (tellan_mode()) {
          DebugPrint("e_StartPage");
          state = kPageStarted;
          Tellan_StartPage(d);
        } else {
          StartPage();
        }
        break;
      case e_ScanImageData:
        ImageData(h);
        break;
      case e_EndPage:
        if (pirra_mode() || tellan_mode()) {
          DebugPrint("e_EndPage");
          state = kPageEnded;
          if (pirra_mode())
            PirraA3_EndPage(d, static_cast<int>(h.Param1));
          else
            Tellan_EndPage(d);
        } else {
          EndPage();
        }
        break;
      case e_EndSheet:
        if (pirra_mode()) {
          PirraA3_EndSheet(d, static_cast<int>(h.Param1));
          if (d->m_bPirraAutoDuplex) break;
        }
        EndSheet();
        break;
      case e_EndJob:
        if (pirra_mode()) {
          if (d->m_bPirraAutoDuplex) state = kSheetEnded;
          PirraA3_EndJob(d);
        }
        EndJob();
        break;
      case e_NewScanPage:
        Expect({kJobStarted, kPageEnded, kSheetEnded});
        receiver->HandleNewPage(context);
        state = kNewPage;
        break;
      case e_AbortScanJob:
        Abort(h);
        break;
      case e_StartMannalDuplexWait:
        DebugPrint("e_StartMannalDuplexWait");
        Notify(d, eScnrNotify_startMannalDuplexWait, d->m_LastError, nullptr);
        break;
      case e_EndMannalDuplexWait:
        Notify(d, eScnrNotify_endMannalDuplexWait, d->m_LastError, nullptr);
        break;
      default:
        if (!skip_payload(d, h.DataLength)) Finish();
        break;
    }
  }

  void StartJob(const AspHeader& h) {
    DebugPrint("e_StartJob");
    DebugPrint("ScanDevice::HandleStartJob, the state is %d\n", state);
    if (state != kBeforeJob) {
      d->m_LastError = kErrProtocol;
      if (!skip_payload(d, h.DataLength)) return Finish();
    } else {
      TakeJobSettings(h);
    }
    state = kJobStarted;
    Notify(d, eScnrNotify_startjob, 0, nullptr);
    rx.dumpCounter = 0;
    FreePlanes(true);
    if (pirra_mode()) PirraA3_StartJob(d);
    if (tellan_mode()) d->m_nFrontFiles = 0;
  }

  // The settings are the first 100 bytes of the payload; the rest is read and
  // dropped so the stream keeps step.
  void TakeJobSettings(const AspHeader& h) {
    ScanSettings s;
    bool have = false;
    if (h.DataLength >= sizeof s) {
      if (d->ReadExact(&s, sizeof s, kPieceTimeout)) {
        swap_words(&s, sizeof s);
        have = true;
        if (!skip_payload(d, h.DataLength - static_cast<DWORD>(sizeof s))) have = false;
      }
    } else {
      skip_payload(d, h.DataLength);
    }
    if (!have) d->m_LastError = kErrProtocol;
    DebugPrint("Scan parser: calling HandleStartJob\n");
    if (have) receiver->HandleStartJob(context, &s);
    DebugPrint("Scan parser: back from HandleStartJob\n");
  }

  void StartPage() {
    DebugPrint("e_StartPage");
    Expect({kSheetStarted, kPageEnded, kNewPage});
    receiver->HandleStartPage(context);
    state = kPageStarted;
    rx.heldThisPage = false;
    if (g_bAutoDuplex) {
      // Told at the page's first front block or at its end.
      rx.phase = RowPhase{};
      rx.pageStartPending = true;
    } else {
      NotifyPageStart(d);
    }
    OpenPageDump();
    toggle = !toggle;
    // A sheet may frame its back as a page of its own, before or after the
    // front: backs held and not yet replayed stay.
    if (g_bAutoDuplex ? !rx.store || rx.storeRecords == 0 : g_bTellanAutoDuplex && toggle) ReopenDuplexStore();
  }

  void ImageData(const AspHeader& h) {
    DebugPrint("e_ScanImageData");
    if (d->m_bPirraAutoDuplex) state = kPageStarted;
    if (g_bAutoDuplex)
      rx.backSide = h.Param1 == 1;
    else if (g_bTellanAutoDuplex)
      rx.backSide = toggle;
    else
      rx.backSide = false;
    if (state == kPageStarted || state == kReceiving) {
      state = kReceiving;
      ReadImageData(d, receiver, h, buffer, size, context);
    } else {
      d->m_LastError = kErrProtocol;
    }
  }

  void EndPage() {
    DebugPrint("e_EndPage");
    Expect({kPageStarted, kReceiving});
    receiver->HandleEndPage(context);
    state = kPageEnded;
    if (g_bAutoDuplex && rx.kind == kKindHeldJpeg && rx.jpegFront) {
      if (rx.pageStartPending) NotifyPageStart(d);
      DecodeJpegFile(d, rx.jpegFront, buffer, size, true);
    }
    if (g_bTellanAutoDuplex && toggle) SendAutoDuplexData_Tellan(d, buffer, size);
    if (rx.pageStartPending) {
      rx.pageStartPending = false;
      // Every block of this page went to the store: the back comes as a page
      // after the sheet, and this frame is no page of its own.
      if (rx.heldThisPage) {
        ClosePageDump();
        return;
      }
      NotifyPageStart(d);
    }
    Notify(d, eScnrNotify_endpage, d->m_LastError, nullptr);
    ClosePageDump();
  }

  // The held back side of a two-sided sheet goes to the host after the sheet.
  void EndSheet() {
    DebugPrint("e_EndSheet");
    Expect({kSheetStarted, kPageEnded});
    receiver->HandleEndSheet(context);
    state = kSheetEnded;
    // The page-file modes hold no sides of their own here.
    if (g_bAutoDuplex && !pirra_mode() && !tellan_mode()) {
      if (rx.kind == kKindRaw) {
        SendAutoDuplexData(d, rx.store, buffer, size);
        rx.storeRecords = 0;
      }
      else if (rx.kind == kKindHeldJpeg)
        DecodeJpegFile(d, rx.jpegBack, buffer, size, false);
    }
  }

  void EndJob() {
    DebugPrint("e_EndJob");
    receiver->HandleEndJob(context);
    d->m_LastError = kErrNone;
    Expect({kJobStarted, kSheetEnded});
    state = kFinished;
    ended_by_end_job = true;
    if (g_bAutoDuplex) CloseDuplexStore();
  }

  // Reported twice: first as an abort, then with its cause.
  void Abort(const AspHeader& h) {
    receiver->HandleAbortScanJob(context);
    rx.pageStartPending = false;
    Notify(d, eScnrNotify_abort, 0, nullptr);
    state = kFinished;
    d->m_LastError = abort_cause_error(h.Status);
    Notify(d, eScnrNotify_abort, d->m_LastError, nullptr);
  }

  ScanDevice* const d;
  ScanReceiverIntf* const receiver;
  BYTE* const buffer;
  const DWORD size;
  ScanContext* const context;
  Reception& rx;
  bool toggle = true;  // flips at each page: the Tellan path's back sides
  int state = kBeforeJob;
  bool ended_by_end_job = false;
};

}  // namespace

bool ScanPacketLoop(ScanDevice* d, ScanReceiverIntf* receiver, BYTE* buffer, DWORD size,
                    ScanContext* context) {
  if (!receiver) {
    d->m_LastError = kErrNoReceiver;
    Notify(d, eScnrNotify_endjob, d->m_LastError, nullptr);
    return false;
  }
  g_bCancelRequest = false;
  d->m_CancelSent = 0;
  d->m_CancelDelivered = 0;
  if (!d->CommandResponse(e_StartScanJob)) {
    Notify(d, eScnrNotify_endjob, d->m_LastError, nullptr);
    return false;
  }
  d->SetDefaultTimeouts();
  reception().pageStartPending = false;
  d->m_JobRunning = true;
  // A cancel asked for before the job was running goes out now.
  CheckCancel(d);
  const bool ended_by_end_job = PacketParser(d, receiver, buffer, size, context).Run();
  d->m_JobRunning = false;
  // Held sides and stores whose closing packets never came are not kept.
  CloseReceptionFiles();
  EndPageFiles(d);
  Notify(d, eScnrNotify_endjob, d->m_LastError, nullptr);
  return ended_by_end_job;
}

bool StartScanJob(ScanDeviceHandle* handle) {
  if (!handle || !handle->device) return false;
  ScanDevice* d = handle->device.get();
  handle->context.reset();
  handle->context = std::make_unique<ScanContext>();
  ScanContext* c = handle->context.get();
  if (!d->GetScanJobSettings(c->settings)) return false;
  reception().saveImages = velkor::read_save_images(velkor::config_lookup());
  d->PreScanJob();
  CScanReceiver receiver(d);
  bool ok = d->Scan(&receiver, c->DataBuffer.data(), static_cast<DWORD>(c->DataBuffer.size()), c);
  if (ok) {
    c->jobResult = 0;
  } else {
    if (c->hCalDoneEvent) SetEvent(c->hCalDoneEvent);
    c->jobResult = 7;
  }
  return ok;
}

}  // namespace mvScanApi
