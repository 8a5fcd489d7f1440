/*
 * Runs a TWAIN session through the source manager library that lies beside the executable. A
 * session climbs in fixed steps, each with its own flag: library loaded, manager open, source
 * open, source enabled. Closing goes down the same steps in reverse. Requests go through CallDSM,
 * which leaves the return code in m_rc and fetches the status after a failure. StartAcquire makes
 * the climb from an open manager to an enabled source, and FinishTransfer then tells after each
 * image whether more are waiting.
 */
#include <app_trace.h>
#include <ctwain.h>
#include <win/kernel.h>
#include <win/user.h>

#include <cstring>
#include <iterator>

namespace {

// The records' strings are 34 bytes that need not end in a zero.
size_t Length34(const char* s) { return strnlen(s, sizeof(TW_STR32)); }

// At most 33 characters are copied into the 34 bytes cleared before, so the last one stays zero.
void CopyName(TW_STR32& to, const char* text) {
  std::memset(to, 0, sizeof to);
  std::strncpy(to, text, sizeof to - 1);
}

}  // namespace

CTwain::CTwain(HWND parent) {
  if (parent) LoadSourceManager(parent);
}

// Closing the manager still calls into the library, so FreeLibrary has to come after it.
CTwain::~CTwain() {
  CloseSourceManager();
  if (m_hDSMLib) FreeLibrary(m_hDSMLib);
  m_hDSMLib = nullptr;
  m_pDSMProc = nullptr;
}

void CTwain::FillAppIdentity() {
  m_AppId.Id = 0;
  m_AppId.Version.MajorNum = 3;
  m_AppId.Version.MinorNum = 5;
  m_AppId.Version.Language = TWLG_USA;
  m_AppId.Version.Country = TWCY_USA;
  CopyName(m_AppId.Version.Info, "3.5");
  m_AppId.ProtocolMajor = TWON_PROTOCOLMAJOR;
  m_AppId.ProtocolMinor = TWON_PROTOCOLMINOR;
  m_AppId.SupportedGroups = DG_CONTROL | DG_IMAGE;
  CopyName(m_AppId.Manufacturer, "BELDO");
  CopyName(m_AppId.ProductFamily, "Generic");
  CopyName(m_AppId.ProductName, "Quillon");
}

// TRUE means the library and its entry point are loaded, not that the manager opened. That result
// is in m_bDSMOpen, which OpenDataSource tests. A repeated call returns at once.
BOOL CTwain::LoadSourceManager(HWND parent) {
  if (m_hDSMLib) return TRUE;
  std::memset(&m_AppId, 0, sizeof m_AppId);
  if (!IsWindow(parent)) return FALSE;
  m_hParent = parent;

  WCHAR path[MAX_PATH + 16] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return FALSE;
  DWORD cut = n;
  while (cut > 0 && path[cut - 1] != u'\\') --cut;
  const char16_t name[] = u"TWAINDSM.dll";
  if (cut + std::size(name) > std::size(path)) return FALSE;
  std::memcpy(path + cut, name, sizeof name);

  // The full path makes Windows load the copy in the program's folder instead of searching for the
  // name.
  m_hDSMLib = LoadLibraryW(path);
  if (!m_hDSMLib) return FALSE;
  m_pDSMProc = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(m_hDSMLib, MAKEINTRESOURCEA(1)));
  if (!m_pDSMProc) {
    FreeLibrary(m_hDSMLib);
    m_hDSMLib = nullptr;
    return FALSE;
  }
  // The identity has to be complete before MSG_OPENDSM, which passes it to the manager.
  FillAppIdentity();
  HWND window = m_hParent;
  m_bDSMOpen = CallDSM(&m_AppId, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &window);
  return TRUE;
}

BOOL CTwain::CallDSM(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                     TW_MEMREF data) {
  if (!m_hDSMLib || !m_pDSMProc) {
    m_rc = TWRC_FAILURE;
    return FALSE;
  }
  m_rc = m_pDSMProc(origin, dest, group, dat, msg, data);
  // Calls the entry point directly, because going through CallDSM would overwrite m_rc, which
  // SetTransferCount reads after a failure. Codes such as the end of a list also count as not
  // successful here.
  if (m_rc != TWRC_SUCCESS) m_pDSMProc(origin, dest, DG_CONTROL, DAT_STATUS, MSG_GET, &m_Status);
  return m_rc == TWRC_SUCCESS;
}

BOOL CTwain::FindSourceByName(const char* product_name) {
  std::memset(&m_Source, 0, sizeof m_Source);
  if (!CallDSM(&m_AppId, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &m_Source)) return m_bSourceSelected;
  const size_t wanted = strnlen(product_name, 80);
  for (;;) {
    const size_t have = Length34(m_Source.ProductName);
    // A name that ends in a zero must match in length and in every byte. One that fills all 34
    // bytes is compared over its first 30 characters only.
    const bool match = have < sizeof(TW_STR32)
                           ? have == wanted && std::memcmp(m_Source.ProductName, product_name, have) == 0
                           : std::strncmp(m_Source.ProductName, product_name, 30) == 0;
    if (match) {
      m_bSourceSelected = TRUE;
      return TRUE;
    }
    // On the end of the list CallDSM has fetched the status already.
    if (!CallDSM(&m_AppId, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &m_Source)) return m_bSourceSelected;
  }
}

BOOL CTwain::OpenDataSource(const TW_IDENTITY* identity) {
  if (identity) m_Source = *identity;
  if (!m_hDSMLib) return FALSE;
  if (m_bDSMOpen) {
    if (!m_bSourceSelected)
      m_bSourceSelected = CallDSM(&m_AppId, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &m_Source);
    m_bSourceOpen = CallDSM(&m_AppId, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &m_Source);
  }
  return m_hDSMLib && m_pDSMProc && m_bDSMOpen && m_bSourceOpen;
}

int CTwain::DecideTransfer(const TW_IMAGEINFO*) { return 0; }

// The source is disabled first, because TWAIN allows closing it only in the disabled state.
// Without an open source only the transfer flag is cleared.
void CTwain::CloseDataSource() {
  if (ManagerAndSourceOpen()) {
    DisableDataSource();
    CallDSM(&m_AppId, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &m_Source);
    m_bSourceOpen = FALSE;
  }
  m_bTransferRunning = FALSE;
}

// Needs an open source that is not yet enabled; a second call returns FALSE and changes nothing.
// On success m_nModalUI takes what the source reported.
BOOL CTwain::EnableDataSource(BOOL show_ui) {
  if (m_bSourceEnabled || !ManagerAndSourceOpen()) return FALSE;
  TW_USERINTERFACE ui{};
  ui.ShowUI = static_cast<TW_BOOL>(show_ui ? 1 : 0);
  ui.hParent = m_hParent;
  if (CallDSM(&m_AppId, &m_Source, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui)) {
    m_bSourceEnabled = TRUE;
    m_nModalUI = ui.ModalUI;
    return TRUE;
  }
  m_bSourceEnabled = FALSE;
  m_nModalUI = 1;
  return FALSE;
}

BOOL CTwain::DisableDataSource() {
  if (!m_bSourceEnabled) return FALSE;
  TW_USERINTERFACE ui{};
  if (!CallDSM(&m_AppId, &m_Source, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui)) return FALSE;
  m_bSourceEnabled = FALSE;
  return TRUE;
}

BOOL CTwain::MayCloseSource() { return TRUE; }
void CTwain::HandleSourceEvent(TW_UINT16) {}
BOOL CTwain::GetImage(const TW_IMAGEINFO*) { return FALSE; }
void CTwain::TakeNativeImage(HANDLE, const TW_IMAGEINFO*) {}

// The source allocates the container and the caller must free it. The handle is cleared first so
// that the caller can tell whether one came.
BOOL CTwain::GetCap(TW_CAPABILITY* cap, TW_UINT16 capability, TW_UINT16 container) {
  if (!ManagerAndSourceOpen()) return FALSE;
  cap->Cap = capability;
  cap->ConType = container;
  cap->hContainer = nullptr;
  return CallDSM(&m_AppId, &m_Source, DG_CONTROL, DAT_CAPABILITY, MSG_GET, cap);
}

BOOL CTwain::GetCapOneValue(TW_UINT16 capability, TW_UINT32* value) {
  TW_CAPABILITY cap{};
  const BOOL got = GetCap(&cap, capability, TWON_DONTCARE16);
  BOOL ok = FALSE;
  // A source may answer with another container, a short block or none: only a
  // whole one-value block is read. Whatever came is freed.
  if (got && cap.hContainer && cap.ConType == TWON_ONEVALUE && GlobalSize(cap.hContainer) >= sizeof(TW_ONEVALUE)) {
    if (auto* one = static_cast<pTW_ONEVALUE>(GlobalLock(cap.hContainer))) {
      *value = one->Item;
      ok = TRUE;
      GlobalUnlock(cap.hContainer);
    }
  }
  if (cap.hContainer) GlobalFree(cap.hContainer);
  return ok;
}

BOOL CTwain::SetCap(TW_CAPABILITY* cap) {
  if (!ManagerAndSourceOpen()) return FALSE;
  return CallDSM(&m_AppId, &m_Source, DG_CONTROL, DAT_CAPABILITY, MSG_SET, cap);
}

// Only the low 16 bits are sent: -1 becomes 0xFFFF, and TWTY_INT16 lets the source read it as -1
// again. The block stays ours after MSG_SET, so it is freed whatever the result.
BOOL CTwain::SetCapOneValue(TW_UINT16 capability, TW_UINT32 value, BOOL is_signed) {
  TW_CAPABILITY cap{capability, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
  if (!cap.hContainer) return FALSE;
  if (auto* one = static_cast<pTW_ONEVALUE>(GlobalLock(cap.hContainer))) {
    one->ItemType = is_signed ? TWTY_INT16 : TWTY_UINT16;
    one->Item = value & 0xFFFF;
    GlobalUnlock(cap.hContainer);
  }
  const BOOL ok = SetCap(&cap);
  GlobalFree(cap.hContainer);
  return ok;
}

BOOL CTwain::SetTransferCount(int count) {
  if (SetCapOneValue(CAP_XFERCOUNT, static_cast<TW_UINT32>(count), TRUE)) {
    m_nImageCount = count;
    return TRUE;
  }
  TW_UINT32 current = 0;
  // TWRC_CHECKSTATUS means the source settled on a value other than the one asked for. That value
  // is read and set again, so if 50 was asked and the source holds 1, m_nImageCount becomes 1.
  if (m_rc == TWRC_CHECKSTATUS && GetCapOneValue(CAP_XFERCOUNT, &current) &&
      SetCapOneValue(CAP_XFERCOUNT, current, FALSE)) {
    m_nImageCount = static_cast<int>(current);
    return TRUE;
  }
  return FALSE;
}

// The count has to be set between opening and enabling, since capabilities are negotiated while
// the source is open but not enabled.
BOOL CTwain::StartAcquire(int count, BOOL show_ui) {
  if (!m_bSourceOpen && !OpenDataSource(nullptr)) return FALSE;
  return SetTransferCount(count) && EnableDataSource(show_ui);
}

BOOL CTwain::QueryImageInfo(TW_IMAGEINFO* info) {
  if (!m_bSourceEnabled) return FALSE;
  return CallDSM(&m_AppId, &m_Source, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, info);
}

// TRUE means more images are waiting. A source that does not know the number reports 0xFFFF, which
// also counts as more. FALSE covers both the last image and a failed call.
BOOL CTwain::FinishTransfer() {
  TW_PENDINGXFERS pending{};
  if (!CallDSM(&m_AppId, &m_Source, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending)) return FALSE;
  m_bEndOfJob = pending.EOJ != 0 && pending.Count == 0;
  return pending.Count != 0;
}

// Discards all images still waiting, where FinishTransfer ends only the current one.
BOOL CTwain::ResetPendingTransfers() {
  TW_PENDINGXFERS pending{};
  return CallDSM(&m_AppId, &m_Source, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
}

BOOL CTwain::RegisterDSCallback(TWAINCALLBACKPROC proc, TW_UINT32 reference) {
  if (!ManagerAndSourceOpen()) {
    AppTrace(" reg call back false");
    return FALSE;
  }
  TW_CALLBACK callback{};
  callback.CallBackProc = reinterpret_cast<TW_MEMREF>(proc);
  callback.RefCon = reference;
  callback.Message = 0;
  CallDSM(&m_AppId, &m_Source, DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, &callback);
  AppTrace(" reg call back ok");
  return TRUE;
}

// The source is closed before its manager, and m_bDSMOpen makes a second call do nothing, as when
// the destructor follows an explicit close.
void CTwain::CloseSourceManager() {
  if (!m_bDSMOpen) return;
  CloseDataSource();
  HWND window = m_hParent;
  CallDSM(&m_AppId, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &window);
  m_bDSMOpen = FALSE;
}
