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

void CheckCancel(ScanDevice* d) {
  if (!cancel_requested() || d->m_CancelDelivered) return;
  DebugPrint("CommandNoResponse( e_CancelScanJob )");
  d->m_CancelSent = 1;
  d->m_CancelDelivered = d->CommandNoResponse(e_CancelScanJob) ? 1 : 0;
  d->m_LastError = kErrCancelled;
}

// ---- the packet loop ----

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
  Reception& rx = reception();
  bool toggle = true;
  int state = kBeforeJob;
  bool ended_by_end_job = false;

  while (state != kFinished) {
    AspHeader h{};
    bool read = d->ReadExact(&h, sizeof h, kHeaderTimeout);
    bool good = false;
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
    if (!good) {
      state = kFinished;
      d->FlushInput();
      break;
    }
    if (d->m_bPirraAutoDuplex && h.Param1 <= 1) h.Param1 ^= 1;

    auto expect = [&](std::initializer_list<int> ok) {
      if (std::find(ok.begin(), ok.end(), state) == ok.end()) d->m_LastError = kErrProtocol;
    };
    switch (h.Command) {
      case e_StartJob: {
        DebugPrint("e_StartJob");
        DebugPrint("ScanDevice::HandleStartJob, the state is %d\n", state);
        if (state != kBeforeJob) {
          d->m_LastError = kErrProtocol;
          if (!skip_payload(d, h.DataLength)) {
            state = kFinished;
            d->FlushInput();
            break;
          }
        } else {
          // The settings are the first 100 bytes of the payload; the rest is
          // read and dropped so the stream keeps step.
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
        if (state != kFinished)
          state = kJobStarted;
        else
          break;
        Notify(d, eScnrNotify_startjob, 0, nullptr);
        rx.dumpCounter = 0;
        FreePlanes(true);
        break;
      }
      case e_StartSheet:
        DebugPrint("e_StartSheet");
        expect({kJobStarted, kSheetEnded});
        receiver->HandleStartSheet(context);
        state = kSheetStarted;
        break;
      case e_StartPage:
        DebugPrint("e_StartPage");
        expect({kSheetStarted, kPageEnded, kNewPage});
        receiver->HandleStartPage(context);
        state = kPageStarted;
        Notify(d, eScnrNotify_startpage, 0, nullptr);
        OpenPageDump();
        toggle = !toggle;
        if (g_bAutoDuplex || (g_bTellanAutoDuplex && toggle)) ReopenDuplexStore();
        break;
      case e_ScanImageData:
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
        break;
      case e_EndPage:
        DebugPrint("e_EndPage");
        expect({kPageStarted, kReceiving});
        receiver->HandleEndPage(context);
        state = kPageEnded;
        if (g_bAutoDuplex && rx.kind == kKindHeldJpeg) DecodeJpegFile(d, rx.jpegFront, buffer, size, true);
        if (g_bTellanAutoDuplex && toggle) SendAutoDuplexData_Tellan(d, buffer, size);
        Notify(d, eScnrNotify_endpage, d->m_LastError, nullptr);
        ClosePageDump();
        break;
      case e_EndSheet:
        DebugPrint("e_EndSheet");
        expect({kSheetStarted, kPageEnded});
        receiver->HandleEndSheet(context);
        state = kSheetEnded;
        if (g_bAutoDuplex) {
          if (rx.kind == kKindRaw)
            SendAutoDuplexData(d, rx.store, buffer, size);
          else if (rx.kind == kKindHeldJpeg)
            DecodeJpegFile(d, rx.jpegBack, buffer, size, false);
        }
        break;
      case e_EndJob:
        DebugPrint("e_EndJob");
        receiver->HandleEndJob(context);
        d->m_LastError = kErrNone;
        expect({kJobStarted, kSheetEnded});
        state = kFinished;
        ended_by_end_job = true;
        if (g_bAutoDuplex) CloseDuplexStore();
        break;
      case e_NewScanPage:
        expect({kJobStarted, kPageEnded, kSheetEnded});
        receiver->HandleNewPage(context);
        state = kNewPage;
        break;
      case e_AbortScanJob:
        receiver->HandleAbortScanJob(context);
        Notify(d, eScnrNotify_abort, 0, nullptr);
        state = kFinished;
        d->m_LastError = kErrCancelled;
        d->m_LastError = abort_cause_error(h.Status);
        Notify(d, eScnrNotify_abort, d->m_LastError, nullptr);
        break;
      case e_StartMannalDuplexWait:
        DebugPrint("e_StartMannalDuplexWait");
        Notify(d, eScnrNotify_startMannalDuplexWait, d->m_LastError, nullptr);
        break;
      case e_EndMannalDuplexWait:
        Notify(d, eScnrNotify_endMannalDuplexWait, d->m_LastError, nullptr);
        break;
      default:
        if (!skip_payload(d, h.DataLength)) {
          state = kFinished;
          d->FlushInput();
        }
        break;
    }
  }
  // Held sides and stores whose closing packets never came are not kept.
  CloseReceptionFiles();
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
