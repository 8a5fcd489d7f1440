// The device library's function interface: every call forwards to one
// operation of the handle's ScanDevice and turns a failure into its number.
#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <velkor/device/mvscan.h>
#include <velkor/device/scanjob.h>

namespace mvScanApi {

// Thin functions over a handle that owns one device, USB or network. mvCreateScanner picks the
// kind from the path, mvOpenScanner opens it and mvReleaseScanner deletes the handle with its
// device. Where an operation answers false, most calls return the device's m_LastError, so the
// number belongs to the latest operation on that device. The scan modes, sizes and the 1200-dpi
// flag are process-wide and apply to all handles.
std::atomic<int> g_ScanModeWidth{-1};
std::atomic<int> g_ScanModeLength{-1};
std::atomic<int> g_ScanModeFlag{0};

namespace {

int last_error(ScanDeviceHandle* h) { return h->device->m_LastError; }

}  // namespace

bool ScanDevice::Scan(ScanReceiverIntf* receiver, BYTE* buffer, DWORD size, ScanContext* context) {
  return ScanPacketLoop(this, receiver, buffer, size, context);
}

ScanDeviceHandle* mvCreateScanner(const WCHAR* path) {
  if (!path) return nullptr;
  auto* h = new ScanDeviceHandle;
  // The search is case-sensitive and accepts the text anywhere in the path: "\\.\Usbscan3" makes a
  // USB device, and whatever does not contain it is taken for a network path.
  if (std::u16string_view(path).find(u"\\\\.\\Usbscan") != std::u16string_view::npos) {
    DebugPrintW(u"UsbScanDevice");
    h->device = std::make_unique<UsbScanDevice>(path);
  } else {
    DebugPrintW(u"NetScanDevice");
    h->device = std::make_unique<NetScanDevice>(path);
  }
  return h;
}

int mvOpenScanner(ScanDeviceHandle* h) {
  if (!h) return kErrArgument;
  return h->device->Open() ? 0 : kErrOpen;
}

int mvCloseScanner(ScanDeviceHandle* h) {
  if (!h) return kErrArgument;
  return h->device->Close() ? 0 : kErrClose;
}

int mvLockScanner(ScanDeviceHandle* h) {
  if (!h) return kErrArgument;
  // The 3 is both the number sent to the device and the seconds Lock keeps retrying while the
  // device is busy.
  if (!h->device->Lock(3)) return last_error(h);
  h->locked = true;
  return 0;
}

int mvUnlockScanner(ScanDeviceHandle* h) {
  if (!h) return kErrArgument;
  if (!h->device->Unlock()) return last_error(h);
  h->locked = false;
  return 0;
}

int mvIsScannerLocked(ScanDeviceHandle* h) { return h && h->locked ? 1 : 0; }

int mvTwoConfirm(ScanDeviceHandle* h) {
  // Each kind of failure, a null handle included, gives kErrHandshake; m_LastError is not
  // consulted. A successful handshake also marks the handle as locked.
  if (!h || !h->device->TwoConfirm()) return kErrHandshake;
  h->locked = true;
  return 0;
}

int mvGetScanSetting(ScanDeviceHandle* h, ScanSettings* settings) {
  if (!h || !settings) return kErrArgument;
  // Filled locally first, so a failed read leaves the caller's settings as they were.
  ScanSettings fresh;
  if (!h->device->GetScanJobSettings(fresh)) return last_error(h);
  *settings = fresh;
  return 0;
}

int mvSetScanSetting(ScanDeviceHandle* h, const ScanSettings* settings) {
  if (!h || !settings) return kErrArgument;
  // SetScanJobSettings may rewrite the resolution, for example 200 to 300; the copy keeps that
  // from the caller's const record.
  ScanSettings copy = *settings;
  return h->device->SetScanJobSettings(copy) ? 0 : last_error(h);
}

int mvSetScanDefaultSetting(ScanDeviceHandle* h) {
  if (!h) return kErrArgument;
  return h->device->ResetScanJobSettings() ? 0 : last_error(h);
}

int mvGetPaperStatus(ScanDeviceHandle* h, ADFPaperStatus* answer) {
  if (!h || !answer) return kErrArgument;
  return h->device->GetPaperStatus(answer) ? 0 : last_error(h);
}

int mvSetCallback(ScanDeviceHandle* h, pCallBackFun fn, void* context) {
  if (!h) return kErrArgument;
  h->device->m_Callback = fn;
  h->device->m_CallbackContext = context;
  return 0;
}

int mvStartScan(ScanDeviceHandle* h) {
  if (!h) return kErrArgument;
  return StartScanJob(h) ? 0 : last_error(h);
}

int mvCancelScan(ScanDeviceHandle* h) {
  if (!h) return kErrArgument;
  return h->device->CancelScanJob() ? 0 : last_error(h);
}

int mvStopTransfer(ScanDeviceHandle* h) {
  if (!h || !h->device) return kErrArgument;
  // Only the transport is told to break off; no cancel command is sent here. At most one of the
  // two casts succeeds.
  if (auto* net = dynamic_cast<NetScanDevice*>(h->device.get())) net->BreakOff();
  if (auto* usb = dynamic_cast<UsbScanDevice*>(h->device.get())) usb->BreakOff();
  return 0;
}

int mvGetScanLineNum(ScanDeviceHandle* h, int* row, int* type) {
  if (!h || !row || !type) return kErrArgument;
  if (!h->context) return last_error(h);
  *row = static_cast<int>(h->context->lastHeader.RowNumber);
  *type = static_cast<int>(h->context->lastHeader.DataType);
  return 0;
}

int mvGetTransferSize(ScanDeviceHandle* h, int* page_bytes, int* total) {
  if (!h || !page_bytes || !total) return kErrArgument;
  *page_bytes = static_cast<int>(h->device->m_PageImageBytes.load());
  *total = static_cast<int>(h->device->GetTotal());
  return 0;
}

int mvSetResolution1200(bool on) {
  velkor::g_bResolution1200 = on;
  return 0;
}

int mvSetScanMode(int type, int width, int length, int flag) {
  // Types 1 and 2 only switch their mode on, and another type leaves both as they are. A width or
  // length of -1 keeps the earlier value, while flag is overwritten on each call.
  if (type == 1) g_bPirraA3Mode = true;
  if (type == 2) g_bTellanMode = true;
  if (width != -1) g_ScanModeWidth = width;
  if (length != -1) g_ScanModeLength = length;
  g_ScanModeFlag = flag;
  return 0;
}

int mvReleaseScanner(ScanDeviceHandle* h) {
  if (!h) return kErrArgument;
  delete h;  // the device closes its transport
  return 0;
}

}  // namespace mvScanApi
