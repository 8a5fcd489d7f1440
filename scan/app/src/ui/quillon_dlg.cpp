/*
 * Runs a TWAIN scan from a hidden modal dialog. OnInitDialog binds the encoder, opens the source
 * and starts acquisition; the source then reports through TwainCallback, whose window message
 * reaches DoTwainEvent, where events are handled one at a time. An announced transfer makes
 * TransferImage fetch page after page in strips, pass them to the writer and note the saved files,
 * after which the batch is finished and the after-scan actions run. Merge and ID card scans keep
 * one batch open over several transfer groups, and a non-empty list of saved files is what marks
 * it as open.
 */
#include <app_trace.h>
#include <quillon_app.h>
#include <quillon_dlg.h>
#include <win/kernel.h>
#include <win/user.h>

#include <algorithm>
#include <cstring>
#include <new>

// The TWAIN callback is static and finds its dialog here. OnInitDialog sets it and the destructor
// clears it.
CQuillonDlg* CQuillonDlg::s_pDialog = nullptr;

namespace {

// 20 MiB, 20971520 bytes, added to each page's mapping beyond its pixels.
constexpr DWORD kExtraRoom = 20u * 1048576u;
constexpr DWORD kMaxTransferBuffer = 0xA00000;
// How long destruction waits for the progress window to be gone.
constexpr DWORD kProgressWaitMs = 10000;

// The start function takes no argument, so the dialog whose bitmaps it uses is kept here.
CQuillonDlg* g_for_progress = nullptr;
void StartProgressForDialog() {
  if (g_for_progress) StartProgressWindow(g_for_progress->m_Bitmaps);
}

// For these types each saved page is listed as a file of its own; for others only the first page
// of a file is listed.
bool IsFileType(int type) { return type == kTypeBMP || type == kTypePNG || type == kTypeJPEG; }

}  // namespace

// Returns 0 for a size or depth it refuses and then leaves the outputs untouched. Rows are padded
// to 4 bytes: 2550 pixels at 24 bits are 61200 bits, (61200 + 31) / 32 = 1913 words, or 7652
// bytes. With 3300 rows the page has 25251600 bytes and the result is 46223120.
DWORD PageBufferSize(const TW_IMAGEINFO& info, DWORD* padded_row, DWORD* page_bytes) {
  if (info.ImageWidth <= 0 || info.ImageLength <= 0) return 0;
  if (info.BitsPerPixel != 1 && info.BitsPerPixel != 8 && info.BitsPerPixel != 24) return 0;
  const uint64_t row = 4 * ((uint64_t(info.BitsPerPixel) * uint64_t(info.ImageWidth) + 31) / 32);
  const uint64_t page = row * uint64_t(info.ImageLength);
  const uint64_t total = page + kExtraRoom;
  // The sums are made in 64 bits so that an oversized page is caught here instead of wrapping to a
  // small buffer.
  if (total > 0xFFFFFFFFull) return 0;
  if (padded_row) *padded_row = static_cast<DWORD>(row);
  if (page_bytes) *page_bytes = static_cast<DWORD>(page);
  return static_cast<DWORD>(total);
}

// The source's maximum is used if it holds a row. With a maximum of 4096, a row of 7652 and a
// preferred size of 65536, the result is 65536. A source reporting 0xFFFFFFFF gets the 10 MiB cap.
DWORD TransferBufferSize(const TW_SETUPMEMXFER& setup, DWORD padded_row) {
  DWORD size = setup.MaxBufSize;
  // A buffer below one row could never take a strip.
  if (size < padded_row) size = std::max({setup.MinBufSize, setup.Preferred, padded_row});
  return std::min(size, kMaxTransferBuffer);
}

BEGIN_MESSAGE_MAP(CQuillonDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_MESSAGE(WM_SCANAPP_TWAINEVENT, &CQuillonDlg::OnTwainEvent)
ON_MESSAGE(WM_SCANAPP_SYNCTITLE, &CQuillonDlg::OnSyncTitle)
ON_MESSAGE(kHideAgain, &CQuillonDlg::OnHideAgain)
END_MESSAGE_MAP()

CQuillonDlg::CQuillonDlg(CWnd* parent) : CDialog(IDD, parent), CTwain(nullptr) {
  m_hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(128));
  std::memset(&m_Settings.m_SaveSettings, 0, sizeof m_Settings.m_SaveSettings);
  m_Settings.m_szTargetPath[0] = 0;
  m_bTransferRunning = FALSE;
  m_bEndOfJob = FALSE;
  g_nPageCount = 0;
  g_nKeptPages = 0;
  g_bOCRBatch = FALSE;
  // Without this the destructor could wait for a progress window that was never started.
  bProgressClosed = true;
}

CQuillonDlg::~CQuillonDlg() {
  // The progress thread draws with the bitmap controls: they go only once its window is gone.
  const DWORD start = GetTickCount();
  while (!bProgressClosed && GetTickCount() - start < kProgressWaitMs) Sleep(10);
  // Each global is cleared only while it still refers to this dialog, so one registered by another
  // dialog is left alone.
  if (g_pfnStartProgressWindow == &StartProgressForDialog) g_pfnStartProgressWindow = nullptr;
  if (g_for_progress == this) g_for_progress = nullptr;
  if (s_pDialog == this) s_pDialog = nullptr;
  ReleaseKeptPages();
  if (m_hManualDuplex) CloseHandle(m_hManualDuplex);
  m_hManualDuplex = nullptr;
}

const CQuillonApp* CQuillonDlg::App() const { return QuillonApp(); }

BOOL CQuillonDlg::PreTranslateMessage(MSG* msg) { return CWnd::PreTranslateMessage(msg); }

// Hides the dialog without ending it, so the modal loop keeps running and source events still
// arrive.
void CQuillonDlg::OnOK() { ShowWindow(SW_HIDE); }

void CQuillonDlg::OnSysCommand(UINT, LPARAM) { Default(); }

void CQuillonDlg::OnPaint() {
  if (!IsIconic()) {
    Default();
    return;
  }
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(m_hWnd, &ps);
  SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT rect{};
  GetClientRect(&rect);
  // Centres the icon, with the + 1 rounding an odd gap up: a width of 37 and an icon of 32 give
  // (37 - 32 + 1) / 2 = 3.
  const int x = (rect.right - rect.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (rect.bottom - rect.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
  DrawIcon(dc, x, y, m_hIcon);
  EndPaint(m_hWnd, &ps);
}

HCURSOR CQuillonDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

// Takes over the title of this thread's active window, cut to 511 characters; with no active
// window the old title stays.
LRESULT CQuillonDlg::OnSyncTitle(WPARAM, LPARAM) {
  HWND active = ::GetActiveWindow();
  if (!active) return 0;
  WCHAR title[512] = {};
  ::GetWindowTextW(active, title, 512);
  SetWindowText(title);
  return 0;
}

LRESULT CQuillonDlg::OnHideAgain(WPARAM, LPARAM) {
  ShowWindow(SW_HIDE);
  return 0;
}

LRESULT CQuillonDlg::OnTwainEvent(WPARAM wparam, LPARAM) { return DoTwainEvent(static_cast<TW_UINT16>(wparam)); }

BOOL CQuillonDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);
  // Called for its side effect: it settles the reading direction before a message box can be
  // shown.
  Language();

  if (!m_Writer.BindEncoder()) {
    CString text;
    // BindEncoder has one failure result, so this flag picks the message. It is cleared so that a
    // later failure is not reported as an OCR error.
    if (g_bOCRError) {
      text.LoadString(IDS_OCR_LIBRARY_ERROR);
      g_bOCRError = FALSE;
    } else {
      text.LoadString(IDS_ENCODER_ERROR);
    }
    MessageBoxW(m_hWnd, text, nullptr, MB_OK | MessageBoxReading());
    EndDialog(IDOK);
    return TRUE;
  }
  g_for_progress = this;
  g_pfnStartProgressWindow = &StartProgressForDialog;

  LoadSourceManager(m_hWnd);
  const CQuillonApp* app = App();
  if (!FindSourceByName(app ? app->m_szSourceName : "")) {
    CString text;
    text.LoadString(IDS_OPEN_SOURCE_FAILED);
    MessageBoxW(m_hWnd, text, nullptr, MB_OK | MessageBoxReading());
    EndDialog(IDOK);
    return TRUE;
  }
  OpenDataSource(nullptr);

  // The container is movable, zeroed memory: it must be locked for writing, unlocked before the
  // source sees it, and freed here whatever SetCap returns.
  TW_CAPABILITY cap{CAP_CUSTOM_SCANAPP, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
  if (cap.hContainer) {
    if (auto* one = static_cast<pTW_ONEVALUE>(GlobalLock(cap.hContainer))) {
      one->ItemType = TWTY_BOOL;
      one->Item = 1;
      GlobalUnlock(cap.hContainer);
    }
    SetCap(&cap);
    GlobalFree(cap.hContainer);
  }

  // The callback sends to this dialog; the 32-bit reference is never read back.
  s_pDialog = this;
  RegisterDSCallback(&CQuillonDlg::TwainCallback, static_cast<TW_UINT32>(reinterpret_cast<uintptr_t>(this)));
  StartAcquire(1, TRUE);

  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  placement.flags = WPF_RESTORETOMAXIMIZED;
  placement.showCmd = SW_HIDE;
  // The normal position has no area and lies far off the screen, so a brief showing of the dialog
  // is not seen.
  placement.rcNormalPosition = {-10000, -10000, -10000, -10000};
  SetWindowPlacement(&placement);
  // The modal loop shows the dialog once it runs; the layer does not keep the source's dialog,
  // which this one owns, above it then, so it is hidden again from inside the loop.
  PostMessage(kHideAgain);

  OnSyncTitle(0, 0);
  m_nBlankPages = 0;
  return TRUE;
}

// SendMessage runs the handler on the dialog's own thread and returns when the event has been
// handled or queued. Without a live dialog window the event is dropped.
TW_UINT16 WINAPI CQuillonDlg::TwainCallback(pTW_IDENTITY, pTW_IDENTITY, TW_UINT32, TW_UINT16, TW_UINT16 message,
                                            TW_MEMREF) {
  AppTrace("MSG :%d", message);
  Sleep(10);
  if (CQuillonDlg* dialog = s_pDialog; dialog && dialog->m_hWnd)
    ::SendMessageW(dialog->m_hWnd, WM_SCANAPP_TWAINEVENT, message, 0);
  return 0;
}

void CQuillonDlg::HandleSourceEvent(TW_UINT16 message) { SendMessage(WM_SCANAPP_TWAINEVENT, message, 0); }

// WM_CLOSE is posted, not sent, so the event being handled can return before the dialog closes.
void CQuillonDlg::CloseDataSource() {
  CTwain::CloseDataSource();
  PostMessage(WM_CLOSE);
}

// The outermost call handles its event and then drains the queue in order of arrival. A close
// request that comes in during a transfer therefore runs after that group has ended, not in the
// middle of a page.
LRESULT CQuillonDlg::DoTwainEvent(TW_UINT16 message) {
  if (m_bInEvent) {
    // Inside a message box or the OCR wait of the event being handled: a transfer group running
    // ignores a new announcement; anything else waits its turn.
    if (message == MSG_XFERREADY && m_bTransferRunning) return 0;
    m_Queued.push_back(message);
    return 0;
  }
  m_bInEvent = true;
  HandleEvent(message);
  // m_bInEvent stays set while the queue drains, so events arriving now join the end instead of
  // nesting.
  while (!m_Queued.empty()) {
    const TW_UINT16 next = m_Queued.front();
    m_Queued.pop_front();
    HandleEvent(next);
  }
  m_bInEvent = false;
  return 0;
}

// Emptying the saved files is what makes the next announcement start a new batch in merge and ID
// card mode.
void CQuillonDlg::EndBatch() {
  ReleaseKeptPages();
  m_nBlankPages = 0;
  m_Settings.m_SavedFiles.RemoveAll();
}

void CQuillonDlg::FinishIDCardBatch() {
  const CQuillonApp* app = App();
  if (app && app->m_bIDCardNoImageProcess)
    IDCardMergewithoutDeskew(m_Writer, m_Settings.m_szTargetPath);
  else
    IDCardMerge(m_Writer, m_Settings.m_szTargetPath, static_cast<int>(m_Settings.m_SaveSettings.IDCardLayout));
}

LRESULT CQuillonDlg::HandleEvent(TW_UINT16 message) {
  // A reference, so the tests further down see the values that GetSaveSettings has just loaded.
  SaveSettings& s = m_Settings.m_SaveSettings;
  switch (message) {
    case MSG_XFERREADY: {
      if (m_bTransferRunning) return 0;
      m_nBlankPages = 0;
      // Decided from the settings before they are reloaded. An ordinary scan starts a batch with
      // each announcement; a merge or ID card scan does so only while no file is listed.
      const bool first_group = (!s.bMergeScan && !s.bIDCardScan) || m_Settings.m_SavedFiles.GetSize() == 0;
      if (first_group) {
        // A new batch: nothing of an earlier one stays in the page table.
        ReleaseKeptPages();
        m_Settings.GetSaveSettings();
        m_Writer.BeginBatch(m_Settings.m_szTargetPath);
        // Card sides are first written as BMP. The wanted output type is put aside in
        // m_ImgTypeIDCard, and cards left from an earlier batch are released.
        if (s.bIDCardScan && !s.bMergeScan) {
          m_Writer.m_ImgTypeIDCard = m_Writer.m_nOutputType;
          m_Writer.m_nOutputType = kTypeBMP;
          m_Writer.m_nIDCardNum = 0;
          m_Writer.ReleaseCards();
        }
      }
      m_bTransferRunning = TRUE;
      TransferImage();
      m_bTransferRunning = FALSE;

      TW_UINT32 open = 0;
      if (s.bMergeScan) {
        // A non-zero value means the source's merge dialog is still open and more groups may
        // follow, so the batch is left open. A failed query counts as closed; otherwise the batch
        // would wait for a group that may not come.
        if (GetCapOneValue(CAP_CUSTOM_MERGESCAN, &open)) {
          AppTrace("*** merge scan dialog return %d", static_cast<int>(open));
        } else {
          AppTrace("*** merge scan dialog. Failed to get");
          open = 0;
        }
        if (open) return 0;
        // The batch is finished before the after-scan actions, which work on the saved files, and
        // EndBatch comes last because it empties their list.
        m_Writer.FinishBatch(m_nLastXferResult);
        if (m_Settings.m_SavedFiles.GetSize() != 0) m_Settings.DoAfterScan(m_Writer);
        EndBatch();
        return 0;
      }
      if (s.bIDCardScan) {
        // The same question for ID cards: the sides gathered so far are merged only once the
        // source's dialog has closed.
        if (GetCapOneValue(CAP_CUSTOM_IDCARDSCAN, &open)) {
          AppTrace("*** idcard scan dialog return %d", static_cast<int>(open));
        } else {
          AppTrace("*** idcard scan dialog. Failed to get");
          open = 0;
        }
        if (open) return 0;
        if (m_Settings.m_SavedFiles.GetSize() != 0) {
          FinishIDCardBatch();
          m_Settings.DoAfterScan(m_Writer);
        }
        EndBatch();
        m_Writer.m_nIDCardNum = 0;
        return 0;
      }
      const int finished = m_Writer.FinishBatch(m_nLastXferResult);
      if (s.skipblankpage && m_nBlankPages > 0) {
        CString format;
        format.LoadString(IDS_BLANK_PAGES);
        // The table's text is the program's own; the count is the only argument.
        CString text;
        text.Format(format, m_nBlankPages);
        MessageBoxW(m_hWnd, text, nullptr, MB_OK | MessageBoxReading());
      }
      // Ordinary scans also require FinishBatch to report success, while the merge branch looks
      // only at the file list.
      if (m_Settings.m_SavedFiles.GetSize() != 0 && finished) m_Settings.DoAfterScan(m_Writer);
      EndBatch();
      return 0;
    }
    case MSG_CLOSEDSREQ:
      if (MayCloseSource()) {
        m_nBlankPages = 0;
        CloseDataSource();
      }
      return 0;
    // Ends a batch that a merge or ID card scan may have left open. Card sides are merged instead
    // of going through FinishBatch, and with no saved file both the merge and the after-scan
    // actions are skipped.
    case MSG_CLOSEDSOK: {
      AppTrace("DoTwainEvent::MSG_CLOSEDSOK");
      m_nBlankPages = 0;
      m_bTransferRunning = FALSE;
      const bool id_card = IsIDCardMode();
      if (!id_card) m_Writer.FinishBatch(m_nLastXferResult);
      if (m_Settings.m_SavedFiles.GetSize() != 0) {
        if (id_card) FinishIDCardBatch();
        m_Settings.DoAfterScan(m_Writer);
      }
      m_Writer.m_nIDCardNum = 0;
      EndBatch();
      return 0;
    }
    default:
      return 0;
  }
}

// Fetches one group of pages. The loop ends when no transfer is pending, when the image
// information cannot be read, or when DecideTransfer gives something other than 0 (take the page)
// or 1 (pass over it and go on).
void CQuillonDlg::TransferImage() {
  const SaveSettings& s = m_Settings.m_SaveSettings;
  // The page table carries on through the groups of a batch; a batch start empties it.
  g_nKeptPages = (static_cast<BYTE>(s.bPageReorder) != 0 && g_bOCRBatch) ? static_cast<int>(s.dwManualDuplex) : 0;
  // The handle of an earlier group is dropped so that each group looks for the event afresh.
  if (m_hManualDuplex) {
    CloseHandle(m_hManualDuplex);
    m_hManualDuplex = nullptr;
  }
  BOOL pending = TRUE;
  while (pending) {
    TW_IMAGEINFO info{};
    if (!QueryImageInfo(&info)) {
      // No information, no page: the source is told to drop the rest.
      ResetPendingTransfers();
      break;
    }
    m_ImageInfo = info;
    const int decision = DecideTransfer(&info);
    if (decision == 0) {
      // The kept route puts pages in the page table as well as saving them, and is taken only for
      // an OCR batch with a non-zero kept count.
      pending = (g_nKeptPages != 0 && g_bOCRBatch) ? GetImageKept(&info) : GetImage(&info);
    } else if (decision == 1) {
      pending = FinishTransfer();
    } else {
      ResetPendingTransfers();
      break;
    }
    if (!m_hManualDuplex) {
      // Only the event's existence matters. The first time it is found in a group, the writer's
      // page number is recorded as the front count; the open handle then stops this from being
      // repeated.
      m_hManualDuplex = OpenEventW(READ_CONTROL, FALSE, u"Global\\manual_duplex");
      if (m_hManualDuplex) {
        AppTrace("CQuillonDlg::TransferImage, hEvent not NULL");
        m_Writer.m_nFrontCount = m_Writer.m_nTiffPage;
      }
    }
    // These types have a file per page, so the settings are read again before the next page is
    // saved.
    if (IsFileType(m_Writer.GetOutputType())) m_Settings.GetSaveSettings();
  }
}

// Copies one page from the source into the page's mapping, strip by strip. The result 0xFFFF means
// that the memory transfer could not be set up; the callers then return without resetting the
// source. Any other result is the TWAIN code left in m_rc.
TW_UINT16 CQuillonDlg::TransferPage(const TW_IMAGEINFO& info, APP& page, DWORD page_bytes, LONG* bytes_per_row) {
  DWORD padded_row = 0;
  PageBufferSize(info, &padded_row);
  *bytes_per_row = static_cast<LONG>(padded_row);
  TW_SETUPMEMXFER setup{};
  if (!CallDSM(&m_AppId, &m_Source, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup)) {
    AppTrace("the ds donot support MEMXFER");
    m_rc = TWRC_FAILURE;
    return 0xFFFF;  // nothing transferred; not reset
  }
  const DWORD size = TransferBufferSize(setup, padded_row);
  BYTE* buffer = new (std::nothrow) BYTE[size];
  if (!buffer) m_rc = TWRC_FAILURE;

  uint64_t offset = 0;
  uint64_t strips = 0;
  bool failed = false;
  while (buffer && m_rc == TWRC_SUCCESS) {
    if (offset >= page_bytes) break;  // the page is full
    // With at least one row per strip a page needs no more than ImageLength strips, and one is
    // spare. The limit ends a loop in which the source keeps sending empty strips.
    if (++strips > uint64_t(info.ImageLength) + 1) {
      AppTrace("GetImage: %llu strips without the end of the page", static_cast<unsigned long long>(strips));
      failed = true;
      break;
    }
    TW_IMAGEMEMXFER x{};
    x.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
    x.Memory.Length = size;
    x.Memory.TheMem = buffer;
    CallDSM(&m_AppId, &m_Source, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
    if (m_rc != TWRC_SUCCESS && m_rc != TWRC_XFERDONE) break;
    const uint64_t strip = uint64_t(x.BytesPerRow) * x.Rows;
    // What the strip takes up in the page, after padding. 128 rows of 7650 bytes are 979200 bytes
    // as sent, but 979456 when stored in rows of 7652.
    const uint64_t stored = x.BytesPerRow == padded_row ? strip : uint64_t(x.Rows) * padded_row;
    // All three sizes come from the source, so they are checked before any copying: the strip must
    // lie within the bytes written, those within the buffer, and the stored rows within the page.
    if (x.BytesWritten > size || strip > x.BytesWritten || offset + stored > page_bytes) {
      AppTrace("GetImage: a strip of %u x %u rows, %u bytes, at %llu does not fit", x.BytesPerRow, x.Rows,
               x.BytesWritten, static_cast<unsigned long long>(offset));
      failed = true;
      break;
    }
    // An empty strip is allowed, for instance as the last one, and needs no view.
    if (stored) {
      LPBYTE data = nullptr;
      LPVOID view = page.GetDataHandle(static_cast<DWORD>(offset), static_cast<DWORD>(stored), &data);
      if (!view || !data) {
        failed = true;
        break;
      }
      if (x.BytesPerRow == padded_row) {
        std::memcpy(data, buffer, strip);
      } else {
        // Rows of another length go into padded rows, so every reader of the page agrees.
        const size_t take = std::min<uint64_t>(x.BytesPerRow, padded_row);
        for (TW_UINT32 r = 0; r < x.Rows; ++r) {
          std::memcpy(data + size_t(r) * padded_row, buffer + size_t(r) * x.BytesPerRow, take);
          // A short row is filled up with zeros. A longer one was cut to padded_row, and then
          // nothing is left to fill.
          std::memset(data + size_t(r) * padded_row + take, 0, padded_row - take);
        }
      }
      UnmapViewOfFile(view);
    }
    offset += stored;
  }
  delete[] buffer;
  // A failure found here overrides the source's own success code, so the callers do not save a
  // partial page.
  if (failed) m_rc = TWRC_FAILURE;
  return m_rc;
}

// Also TRUE when the writer has refused the batch. The notice is posted to the enabled popup of
// this dialog, so the transfer does not wait for an answer.
BOOL CQuillonDlg::OutputFolderMissing() {
  const DWORD a = GetFileAttributesW(m_Settings.m_SaveSettings.szFolder);
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !m_Writer.IsBatchRefused()) return FALSE;
  if (HWND popup = ::GetWindow(m_hWnd, GW_ENABLEDPOPUP)) ::PostMessageW(popup, WM_DS_OUTPUT_ERROR, 10, 0);
  return TRUE;
}

// Transfers and saves one page and returns whether another is pending. The mapping is closed on
// each way out once its creation has been tried.
BOOL CQuillonDlg::GetImage(const TW_IMAGEINFO* info) {
  m_bEndOfJob = FALSE;
  AppTrace("GetImage11: info.ImageWidth= %d, info.ImageLength=%d", info->ImageWidth, info->ImageLength);
  DWORD page_bytes = 0;
  const DWORD size = PageBufferSize(*info, nullptr, &page_bytes);
  if (!size) {
    AppTrace("GetImage: image %d x %d at %d bits is refused", info->ImageWidth, info->ImageLength,
             info->BitsPerPixel);
    ResetPendingTransfers();
    return FALSE;
  }
  APP page;
  if (!page.Create(size, nullptr)) {
    ResetPendingTransfers();
    page.Close();
    return FALSE;
  }
  LONG bytes_per_row = 0;
  const TW_UINT16 rc = TransferPage(*info, page, page_bytes, &bytes_per_row);
  if (rc == 0xFFFF) {
    page.Close();
    return FALSE;
  }
  m_nLastXferResult = rc;
  AppTrace("GetImage12: info.ImageWidth= %d, info.ImageLength=%d, ImgMemXfer.BytesPerRow=%d", info->ImageWidth,
           info->ImageLength, static_cast<int>(bytes_per_row));
  // Resolution is a whole part plus 65536ths: 300 and 32768 make 300.5, stored as 300.
  page.SetInfo(info->ImageWidth, info->ImageLength, info->BitsPerPixel, bytes_per_row,
               static_cast<LONG>(info->XResolution.Whole + info->XResolution.Frac / 65536.0));

  if (OutputFolderMissing()) {
    page.Close();
    return FALSE;
  }
  SaveSettings& s = m_Settings.m_SaveSettings;
  AppTrace(s.bMergeScan ? "*** bMergeScan = TRUE in GetImage()" : "*** bMergeScan = FALSE in GetImage()");
  if (rc == TWRC_FAILURE || rc == TWRC_CANCEL) {
    m_nBlankPages = 0;
    ResetPendingTransfers();
    page.Close();
    return FALSE;
  }
  if (rc == TWRC_XFERDONE) {
    bool saved_route = true;
    // A blank page is counted but not saved. It still reaches FinishTransfer below, which moves
    // the source on to the next page.
    if (s.skipblankpage && IsBlankPage(&page)) {
      ++m_nBlankPages;
      AppTrace("GetImage: the current page is blank, current scan pages=%d", m_nBlankPages);
      saved_route = false;
    }
    if (saved_route) {
      if (static_cast<BYTE>(s.bAutoCrop))
        m_Settings.ReloadSaveSettings();
      else
        AppTrace("*** bAutoCrop = FALSE in GetImage()");
      if (s.bIDCardScan && !s.bMergeScan) {
        const CQuillonApp* app = App();
        if (app && app->m_bIDCardNoImageProcess)
          CreateIDCardFile(m_Writer, m_Settings.m_szTargetPath, &page);
        else
          AutoIDCardscanDeskew(m_Writer, m_Settings.m_szTargetPath, &page);
        // The target is listed once for all the card sides, and that entry keeps the following
        // groups in the same batch.
        if (m_Settings.m_SavedFiles.GetSize() == 0) m_Settings.m_SavedFiles.Add(m_Settings.m_szTargetPath);
      } else {
        m_Writer.SavePage(m_Settings.m_szTargetPath, &page);
        if (IsFileType(m_Writer.GetOutputType()) || m_Writer.m_nTiffPage == 1)
          m_Settings.m_SavedFiles.Add(m_Settings.m_szTargetPath);
      }
    }
  }
  const BOOL more = FinishTransfer();
  page.Close();
  return more;
}

// Like GetImage, but without blank page, crop or ID card handling. The page is on the heap because
// a kept one outlives this call.
BOOL CQuillonDlg::GetImageKept(const TW_IMAGEINFO* info) {
  m_bEndOfJob = FALSE;
  AppTrace("GetImage11: info.ImageWidth= %d, info.ImageLength=%d", info->ImageWidth, info->ImageLength);
  DWORD page_bytes = 0;
  const DWORD size = PageBufferSize(*info, nullptr, &page_bytes);
  if (!size) {
    ResetPendingTransfers();
    return FALSE;
  }
  // Past the table's last slot pages are still transferred, but not kept.
  const bool keep = g_nPageCount >= 0 && g_nPageCount < kPageTableSlots;
  APP* page = new (std::nothrow) APP;
  if (!page || !page->Create(size, nullptr)) {
    ResetPendingTransfers();
    if (page) page->Close();
    delete page;
    return FALSE;
  }
  LONG bytes_per_row = 0;
  const TW_UINT16 rc = TransferPage(*info, *page, page_bytes, &bytes_per_row);
  // Frees a page that has not gone to the table; each early return after the transfer uses it.
  auto drop = [&] {
    page->Close();
    delete page;
  };
  if (rc == 0xFFFF) {
    drop();
    return FALSE;
  }
  m_nLastXferResult = rc;
  AppTrace("GetImage12: info.ImageWidth= %d, info.ImageLength=%d, ImgMemXfer.BytesPerRow=%d", info->ImageWidth,
           info->ImageLength, static_cast<int>(bytes_per_row));
  page->SetInfo(info->ImageWidth, info->ImageLength, info->BitsPerPixel, bytes_per_row,
                static_cast<LONG>(info->XResolution.Whole + info->XResolution.Frac / 65536.0));
  if (OutputFolderMissing()) {
    drop();
    return FALSE;
  }
  if (rc == TWRC_FAILURE || rc == TWRC_CANCEL) {
    ResetPendingTransfers();
    drop();
    return FALSE;
  }
  if (rc == TWRC_XFERDONE) {
    m_Writer.SavePage(m_Settings.m_szTargetPath, page);
    if (IsFileType(m_Writer.GetOutputType()) || m_Writer.m_nTiffPage == 1)
      m_Settings.m_SavedFiles.Add(m_Settings.m_szTargetPath);
    if (keep) {
      // The table owns the page from here. Clearing the pointer stops the drop below from freeing
      // a page the table still refers to.
      g_PageTable[g_nPageCount++] = page;
      page = nullptr;
    } else {
      AppTrace("GetImageKept: page %d is past the page table and is not kept", m_Writer.m_nTiffPage);
    }
  }
  const BOOL more = FinishTransfer();
  if (page) drop();
  return more;
}

// Blocks until the dialog ends. The main window pointer is cleared while the dialog still exists,
// because it is a local object destroyed on return, possibly after waiting for the progress
// window.
void RunScanDialog(CWinApp& app) {
  CQuillonDlg dialog;
  app.m_pMainWnd = &dialog;
  dialog.DoModal();
  app.m_pMainWnd = nullptr;
}
