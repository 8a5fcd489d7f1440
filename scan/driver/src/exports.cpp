// The exported functions: the opens choose and create a family's scanner
// object, the rest forward to its IScanner operations or set process-wide
// options.
#include "exports.h"

#include "families.h"
#include "open_config.h"

#include <velkor/base/config.h>
#include <velkor/base/text.h>
#include <velkor/base/trace.h>
#include <velkor/base/values.h>
#include <velkor/device/stream.h>
#include <velkor/velkor.h>
#include <win/kernel/text.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace velkor;

namespace {

// Creates the family's object, opens it and hands out the handle. `made` is
// an object created earlier by the caller (Velkor_Open_N), or null.
int open_family(ScannerFamily family, const char* name, ScannerHandle* out, IScanner* made = nullptr) {
  DebugPrint("Velkor_Open: %s family scanner", family_name(family));
  IScanner* scanner = made;
  // A caller's `made` skips the look-up here, and from this point open_family owns it just like an
  // object it creates itself.
  if (!scanner) {
    const FamilyFactory* factory = family_factory(family);
    if (!factory) {
      // Never faked: a family that is not part of this build cannot open a scanner.
      DebugPrint("Velkor_Open: no %s family scanner in this build", family_name(family));
      return Velkor_STATUS_UNCONNECT;
    }
    scanner = factory->create();
    if (!scanner) return Velkor_STATUS_NO_MEMORY;
  }
  int status = scanner->Open(name);
  // A failed Open destroys the object, a passed-in `made` included, so the caller must not touch
  // it again. `*out` keeps its old value, because it is written only on success.
  if (status != Velkor_STATUS_GOOD) {
    delete scanner;
    return status;
  }
  // The family is recorded under the object's address before the handle goes out, since
  // n_family_of later recognises an N handle by this entry alone.
  remember_handle(scanner, family);
  *out = scanner;
  return Velkor_STATUS_GOOD;
}

// The N family's factory entries for one of its handles while the N flag is set; null otherwise.
const FamilyFactory* n_family_of(ScannerHandle h) {
  ScannerFamily f;
  // The handle is only looked up by its address, never dereferenced, so a handle that was closed,
  // or that another family's open gave out, ends in null here.
  if (!h || !g_bIsPlatformN || !handle_family(h, &f) || f != ScannerFamily::N) return nullptr;
  return family_factory(ScannerFamily::N);
}

// The found network scanners; one caller at a time, as the search itself.
std::vector<FoundScanner>& found_list() {
  // The list has to outlive a call, because broadcast_mfp fills it in one call and copies it out
  // in a later one.
  static std::vector<FoundScanner> list;
  return list;
}

}  // namespace

namespace velkor {

int broadcast_mfp(NetworkSearch search, int* count, char* addresses) {
  if (!count) return Velkor_STATUS_INVALID_STATE;
  std::vector<FoundScanner>& list = found_list();
  // Whether the list is empty is the only record of which call this is. A search that finds
  // nothing leaves it empty, so the next call searches again instead of copying.
  if (list.empty()) {
    search(list);
    *count = static_cast<int>(list.size());
    return 0;
  }
  // A negative count is raised to 0 before the cast. Without that, -1 would turn into a huge
  // size_t and the whole list would be copied into a buffer of unknown size.
  size_t n = std::min(list.size(), static_cast<size_t>(std::max(*count, 0)));
  // With null `addresses` nothing is copied, yet the list is still emptied below.
  for (size_t i = 0; i < n && addresses; ++i) {
    char* slot = addresses + i * 256;
    std::memset(slot, 0, 256);
    const WCHAR* a = list[i].address;
    size_t len = 0;
    while (len < 256 && a[len]) ++len;
    // The scan for the end stops at 256 characters, so an address without a terminator is not read
    // further than that.
    std::string text = to_code_page(CP_ACP, std::u16string_view(a, len));
    // At most 255 bytes are copied, so the last byte of the zeroed slot stays 0 and the text is
    // always terminated.
    std::memcpy(slot, text.data(), std::min<size_t>(text.size(), 255));
  }
  // Addresses that did not fit are dropped too: with 5 found and `*count` 2, two are copied, three
  // are lost, and the next call starts a new search.
  list.clear();
  return 0;
}

}  // namespace velkor

extern "C" {

int WINAPI Velkor_Open(const char* name, ScannerHandle* out) {
  if (!out) return Velkor_STATUS_INVALID_STATE;
  std::u16string ini = config_lookup();
  DebugPrintW(u"iniPath = %s, g_twainFolder = %s", ini.c_str(), twain_folder().c_str());
  // The configuration is read before the family is chosen, because choose_open_family looks at the
  // process-wide flags as they stand at that moment.
  read_open_configuration(ini);
  return open_family(choose_open_family(), name, out);
}

int WINAPI Velkor_Open_C(const char* name, ScannerHandle* out) {
  if (!out) return Velkor_STATUS_INVALID_STATE;
  // The family is fixed here, so neither the ini file nor the platform flags are consulted. Until
  // register_family has supplied a C factory, the answer is Velkor_STATUS_UNCONNECT.
  return open_family(ScannerFamily::C, name, out);
}

int WINAPI Velkor_Open_K(const char* name, ScannerHandle* out) {
  if (!out) return Velkor_STATUS_INVALID_STATE;
  return open_family(ScannerFamily::K, name, out);
}

int WINAPI Velkor_Open_L(const char* name, ScannerHandle* out) {
  if (!out) return Velkor_STATUS_INVALID_STATE;
  return open_family(ScannerFamily::L, name, out);
}

int WINAPI Velkor_Open_N(const char* name, ScannerHandle* out) {
  if (!out) return Velkor_STATUS_INVALID_STATE;
  IScanner* scanner = nullptr;
  // The object is created before the N flag is set, so running out of memory returns with the flag
  // unchanged. With no factory the flag is still set and the configuration read, and open_family
  // then answers Velkor_STATUS_UNCONNECT.
  if (const FamilyFactory* factory = family_factory(ScannerFamily::N)) {
    scanner = factory->create();
    if (!scanner) return Velkor_STATUS_NO_MEMORY;
  }
  g_bIsPlatformN = true;
  read_open_n_configuration(config_lookup());
  return open_family(ScannerFamily::N, name, out, scanner);
}

int WINAPI Velkor_Close(ScannerHandle h) {
  if (!h) return 0;
  DebugPrint("in Velkor_Close");
  // The object is deleted whatever Close answers, so the handle is dead even after an error
  // status. Its registry entry goes first, so that no look-up can find the address of a destroyed
  // object.
  int status = h->Close();
  forget_handle(h);
  delete h;
  DebugPrint("out Velkor_Close");
  return status;
}

int WINAPI Velkor_SetScanParameter(ScannerHandle h, int resX, int resY, int colorMode, int startX, int startY,
                                   int endX, int endY, int reserved, int scanSrc) {
  // As in the other forwarding exports, a null handle is answered with 0 and reaches no object.
  return h ? h->SetScanParameter(resX, resY, colorMode, startX, startY, endX, endY, reserved, scanSrc) : 0;
}

int WINAPI Velkor_GetScanParameter(ScannerHandle h, int* pixelsPerLine, int* totalLines) {
  return h ? h->GetScanParameter(pixelsPerLine, totalLines) : 0;
}

int WINAPI Velkor_SetScanParameterAdj(ScannerHandle h, const int* bright, const int* contrast,
                                      const int* curve, int gamma, int threshold, int descreen, int fade) {
  return h ? h->SetScanParameterAdj(bright, contrast, curve, gamma, threshold, descreen, fade) : 0;
}

int WINAPI Velkor_SetCallBackFun(ScannerHandle h, pCallBackFun fn, void* pReceiver) {
  return h ? h->SetCallBackFun(fn, pReceiver) : 0;
}

int WINAPI Velkor_SetContinueFlag(ScannerHandle h, int flag) {
  // Only the low byte counts: 1 means on, while 0x100 means off.
  return h ? h->SetContinueFlag((flag & 0xFF) != 0) : 0;
}

int WINAPI Velkor_StartScan(ScannerHandle h) { return h ? h->StartScan() : 0; }

int WINAPI Velkor_ReadScanData(ScannerHandle h, BYTE* buffer, int length, int* bytesRead) {
  return h ? h->ReadScanData(buffer, length, bytesRead) : 0;
}

int WINAPI Velkor_CancelScan(ScannerHandle h) {
  if (!h) return 0;
  int ret = h->CancelScan();
  DebugPrint("Velkor_CancelScan ret %d", ret);
  return ret;
}

int WINAPI Velkor_AbortScan(ScannerHandle h) {
  if (!h) return 0;
  int ret = h->AbortScan();
  DebugPrint("Velkor_AbortScan ret %d", ret);
  return ret;
}

int WINAPI Velkor_GetLastError(ScannerHandle h) { return h ? h->GetLastError() : 0; }

int WINAPI Velkor_GetADFStatus(ScannerHandle h) { return h ? h->GetADFStatus() : 0; }

int WINAPI Velkor_GetNextPushStatus(ScannerHandle h) { return h ? h->GetNextPushStatus() : 0; }

int WINAPI Velkor_IsDocumentInFeeder(ScannerHandle h) { return h ? h->IsDocumentInFeeder() : 0; }

int WINAPI Velkor_GetCurScanLineNum(ScannerHandle h, int* current, int* total) {
  return h ? h->GetCurScanLineNum(current, total) : 0;
}

int WINAPI Velkor_GetCurTransferSize(ScannerHandle h, int* current, int* total) {
  return h ? h->GetCurTransferSize(current, total) : 0;
}

int WINAPI Velkor_GetCancelCause(ScannerHandle h) {
  const FamilyFactory* n = n_family_of(h);
  // The answer is also 0 when the N flag is off, when the handle belongs to another family and
  // when the factory has no cancel_cause entry, so 0 alone does not prove that a cause was asked
  // for.
  return n && n->cancel_cause ? n->cancel_cause(h) : 0;
}

int WINAPI Velkor_GetADFStatus_N(ScannerHandle h, int adf) {
  const FamilyFactory* n = n_family_of(h);
  if (!n) return 0;
  DebugPrint("Velkor_GetADFStatus_N===>Enter");
  // Any non-zero `adf` selects source 1 and zero selects source 2. The source is set before the
  // status is asked, and the former one is not put back afterwards.
  int source = adf ? 1 : 2;
  if (n->set_source) n->set_source(h, source);
  DebugPrint("Velkor_GetADFStatus_N, scanner->m_nSource=%d", source);
  int ret = h->GetADFStatus();
  DebugPrint("Velkor_GetADFStatus_N, ret=%d", ret);
  return ret;
}

int WINAPI Velkor_IsDocumentInFeeder_N(ScannerHandle h, int adf) {
  const FamilyFactory* n = n_family_of(h);
  if (!n) return 0;
  // Same source mapping as in Velkor_GetADFStatus_N, and here too the choice stays on the object
  // after the call.
  if (n->set_source) n->set_source(h, adf ? 1 : 2);
  return h->IsDocumentInFeeder();
}

int WINAPI Velkor_SetResolution1200(int on) {
  // Masked to the low byte like the continue flag, whereas the setters below store the whole int.
  g_bResolution1200 = (on & 0xFF) != 0;
  return 0;
}

int WINAPI Velkor_SetHorizontal(int on) {
  g_nHorizontal = on;
  return 0;
}

int WINAPI Velkor_SetAutofeed(int on) {
  g_nAutofeed = on;
  return 0;
}

int WINAPI Velkor_SetExtraParam(int on) {
  // A zero is ignored, so this call can set or replace the value but cannot switch it off again.
  if (on) g_nExtraParam = on;
  return 0;
}

int WINAPI Velkor_SetBackRotation(int on) {
  // Zero is ignored here as well, and an earlier non-zero value stays in force.
  if (on) g_nBackRotation = on;
  return 0;
}

int WINAPI Velkor_SetFillHole(int enable, int left, int top, int right, int bottom) {
  // ComputeGeometry reads the edges of its fillHole as tenths of a millimetre and applies them
  // only when `enable` is exactly 1.
  set_fill_hole(FillHole{enable, left, top, right, bottom});
  return 0;
}

int WINAPI Velkor_SetIDScan(int on) {
  g_nIDScan = on;
  return 0;
}

int WINAPI Velkor_SetPushScan(int on) {
  g_nPushScan = on;
  return 0;
}

int WINAPI Velkor_IsScanCustom(int on) {
  g_nScanCustom = on;
  // Answers the value it was given rather than a status, so a non-zero result is no error.
  return on;
}

void WINAPI Velkor_GetImagePara(int* gamma, int* threshold) {
  // Each value is read once into a local, so the trace shows exactly what the caller received.
  // Either pointer may be null.
  int g = g_nDefaultGamma;
  int t = g_nDefaultThreshold;
  if (gamma) *gamma = g;
  if (threshold) *threshold = t;
  DebugPrint("Velkor ====== DefaultGamma == %d", g);
  DebugPrint("Velkor ====== DefaultThreshold == %d", t);
}

int WINAPI Velkor_CheckConnect(int check, void*) {
  // With `check` 0 the answer is 0 without any probing, so it says nothing about a device being
  // present.
  if (check == 0) return 0;
  return ProbeSupportedScanner() ? 0 : Velkor_STATUS_UNCONNECT;
}

int WINAPI Velkor_DetectNetMFP(const char* address) {
  ScannerHandle h = nullptr;
  // Detection is a complete open: it reads the configuration, creates the object and registers the
  // handle. Whatever the reason for a failure, the caller sees only Velkor_STATUS_UNCONNECT.
  if (Velkor_Open(address, &h) != Velkor_STATUS_GOOD) return Velkor_STATUS_UNCONNECT;
  // The handle must be closed here because the caller never sees it. The status of the close is
  // dropped.
  Velkor_Close(h);
  return 0;
}

int WINAPI Velkor_BroadcastMFP(int* count, char* addresses) { return broadcast_mfp(&broadcast_search, count, addresses); }

// The argument is not read, and the answer is the same for every call.
int WINAPI Velkor_LocateMFP(const void*) { return Velkor_STATUS_UNCONNECT; }

}  // extern "C"
