// A small data source for the manager's tests. Its identity comes from the
// private-profile file beside it (<file>.ini, section [source]: Name, Refuse,
// LeaveWindow), so one build serves under several names. Every triplet it gets
// is written to the debug output as "source <name>: <dg> <dat> <msg>".
#include <win/kernel.h>
#include <win/twain.h>
#include <win/user.h>

#include <cstdio>
#include <cstring>

namespace {

// Plays a scanner that delivers one fixed page of 8 by 2 grey pixels, so the manager's tests can
// predict every answer. DllMain stores the module handle, and the first DS_Entry call uses it to
// find the settings file and the name. DS_Entry then logs each triplet and answers it without
// checking the order of calls. MSG_OPENDS saves both identities, which TestSourceRaise later needs
// to send an event back through the manager.
HINSTANCE g_self = nullptr;
// A UTF-16 unit takes at most three bytes in UTF-8; the extra eight leave room for ".ini" and the
// terminator.
char g_ini[MAX_PATH * 3 + 8];
// Empty until Configure has run, which is how DS_Entry knows to call it. It is larger than the
// 34-byte product name, so a name of full length still has its terminator here.
char g_name[64];
TW_UINT32 g_xfercount = 1;
TW_IDENTITY g_app{};
TW_IDENTITY g_me{};

// Works from the module's own path, so a copy placed as a.ds reads a.ds.ini.
void Configure() {
  WCHAR path[MAX_PATH];
  if (GetModuleFileNameW(g_self, path, MAX_PATH) == 0) path[0] = 0;
  char narrow[MAX_PATH * 3] = {};
  WideCharToMultiByte(CP_UTF8, 0, path, -1, narrow, sizeof narrow - 1, nullptr, nullptr);
  std::snprintf(g_ini, sizeof g_ini, "%s.ini", narrow);
  GetPrivateProfileStringA("source", "Name", "Test Source", g_name, sizeof g_name, g_ini);
}

// A missing key reads as 0, meaning off. Needs g_ini, so Configure has to run first.
int Setting(const char* key) { return static_cast<int>(GetPrivateProfileIntA("source", key, 0, g_ini)); }

// The tests search for this exact text: group in decimal, the rest in hex, so MSG_OPENDS gives "1
// 0x3 0x401". The name is cut at 34 bytes to match the identity.
void Log(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg) {
  char line[160];
  std::snprintf(line, sizeof line, "source %.34s: %u 0x%x 0x%x\n", g_name, static_cast<unsigned>(dg), dat, msg);
  OutputDebugStringA(line);
}

void FillIdentity(TW_IDENTITY& id) {
  std::memset(&id, 0, sizeof id);
  id.Version.MajorNum = 1;
  id.ProtocolMajor = 2;
  id.ProtocolMinor = 2;
  id.SupportedGroups = DG_CONTROL | DG_IMAGE;
  std::memcpy(id.Manufacturer, "Test", 4);
  std::memcpy(id.ProductFamily, "Test", 4);
  // All 34 bytes when the name is that long: no terminator then.
  std::memcpy(id.ProductName, g_name, strnlen(g_name, sizeof id.ProductName));
}

}  // namespace

WIN_EXPORT TW_UINT16 WINAPI DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  if (!g_name[0]) Configure();
  // Logged before any answer is chosen, so refused triplets show up too.
  Log(dg, dat, msg);
  if (dg == DG_CONTROL && dat == DAT_IDENTITY) {
    if (msg == MSG_GET) {
      if (Setting("Refuse")) return TWRC_FAILURE;
      FillIdentity(*static_cast<pTW_IDENTITY>(data));
      return TWRC_SUCCESS;
    }
    if (msg == MSG_OPENDS) {
      // Copied because TestSourceRaise uses them after this call has returned.
      g_app = *origin;
      g_me = *static_cast<pTW_IDENTITY>(data);
    }
    // The window is never destroyed here, which gives the manager one to report before it unloads
    // the module.
    if (msg == MSG_CLOSEDS && Setting("LeaveWindow"))
      CreateWindowExW(0, u"STATIC", u"left behind", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, g_self, nullptr);
    return TWRC_SUCCESS;
  }
  if (dg == DG_CONTROL && dat == DAT_STATUS) {
    // A fixed code, by which a test can tell that a status came from the source and not from the
    // manager.
    static_cast<pTW_STATUS>(data)->ConditionCode = TWCC_BUMMER;
    return TWRC_SUCCESS;
  }
  if (dg == DG_CONTROL && dat == DAT_CAPABILITY) {
    auto* cap = static_cast<pTW_CAPABILITY>(data);
    if (msg == MSG_SET) {
      // Other capabilities are accepted but not stored; MSG_GET reports 0 for them.
      if (cap->Cap == CAP_XFERCOUNT) {
        auto* one = static_cast<pTW_ONEVALUE>(GlobalLock(cap->hContainer));
        g_xfercount = one->Item;
        GlobalUnlock(cap->hContainer);
      }
      return TWRC_SUCCESS;
    }
    if (msg == MSG_GET) {
      cap->ConType = TWON_ONEVALUE;
      // Ownership passes to the caller, who frees the block.
      cap->hContainer = GlobalAlloc(GHND, sizeof(TW_ONEVALUE));
      auto* one = static_cast<pTW_ONEVALUE>(GlobalLock(cap->hContainer));
      one->ItemType = TWTY_INT16;
      one->Item = cap->Cap == CAP_XFERCOUNT ? g_xfercount : 0;
      GlobalUnlock(cap->hContainer);
      return TWRC_SUCCESS;
    }
    return TWRC_FAILURE;
  }
  if (dg == DG_CONTROL && dat == DAT_USERINTERFACE) {
    if (msg == MSG_ENABLEDS) static_cast<pTW_USERINTERFACE>(data)->ModalUI = 0;
    return TWRC_SUCCESS;
  }
  if (dg == DG_CONTROL && dat == DAT_SETUPMEMXFER) {
    auto* setup = static_cast<pTW_SETUPMEMXFER>(data);
    // Exactly one page: 2 rows of 8 bytes.
    setup->MinBufSize = setup->MaxBufSize = setup->Preferred = 16;
    return TWRC_SUCCESS;
  }
  if (dg == DG_CONTROL && dat == DAT_PENDINGXFERS) {
    auto* pending = static_cast<pTW_PENDINGXFERS>(data);
    pending->Count = 0;
    pending->EOJ = msg == MSG_ENDXFER ? 1 : 0;
    return TWRC_SUCCESS;
  }
  if (dg == DG_IMAGE && dat == DAT_IMAGEINFO) {
    auto* info = static_cast<pTW_IMAGEINFO>(data);
    std::memset(info, 0, sizeof *info);
    info->XResolution.Whole = info->YResolution.Whole = 100;
    info->ImageWidth = 8;
    info->ImageLength = 2;
    info->SamplesPerPixel = 1;
    info->BitsPerSample[0] = 8;
    info->BitsPerPixel = 8;
    info->PixelType = TWPT_GRAY;
    return TWRC_SUCCESS;
  }
  if (dg == DG_IMAGE && dat == DAT_IMAGEMEMXFER) {
    auto* xfer = static_cast<pTW_IMAGEMEMXFER>(data);
    // Checked before the 16 bytes are written, so a shorter buffer stays untouched.
    if (xfer->Memory.Length < 16) return TWRC_FAILURE;
    xfer->BytesPerRow = 8;
    xfer->Columns = 8;
    xfer->Rows = 2;
    xfer->BytesWritten = 16;
    std::memset(xfer->Memory.TheMem, 0x5A, 16);
    // The whole page fits in one strip, so the first successful transfer is also the last.
    return TWRC_XFERDONE;
  }
  return TWRC_FAILURE;
}

// Raises an event from the source's own code, as a source does, and goes on running its own code
// after the manager returns (the application may have closed the source meanwhile).
WIN_EXPORT TW_UINT16 TestSourceRaise(TW_UINT16 msg) {
  auto dsm = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(GetModuleHandleW(u"TWAINDSM.dll"), "DSM_Entry"));
  if (!dsm) return TWRC_FAILURE;
  // Local copies, so nothing written through these pointers reaches the saved identities.
  TW_IDENTITY me = g_me, app = g_app;
  TW_UINT16 rc = dsm(&me, &app, DG_CONTROL, DAT_NULL, msg, nullptr);
  // Runs after a callback may have closed this source, so the module must still be loaded here.
  // Group 0 sets the line apart from the triplets received.
  Log(0, DAT_NULL, msg);
  return rc;
}

WIN_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_self = instance;
  return TRUE;
}
