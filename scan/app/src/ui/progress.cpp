/*
 * Shows a small waiting window with a turning spinner on a thread of its own, so that it keeps
 * moving while the caller is busy. StartProgressWindow hands the thread a heap block with the
 * caller's bitmap controls, and the thread draws them in turn, each through DrawTransparent with
 * white as the see-through colour. Two atomic flags link the threads: bStopProgress asks the
 * window to go, and bProgressClosed reports that it has gone. The bitmap array must outlive that
 * report.
 */
#include <progress.h>
#include <quillon_app.h>
#include <win/kernel.h>
#include <win/user.h>

// Entry i is drawn with bitmaps[i], so the caller's array needs 20 elements. The ids have gaps and
// cannot be computed from the index.
const UINT kSpinnerFrames[20] = {150, 151, 152, 153, 154, 155, 156, 157, 158, 160,
                                 161, 162, 164, 165, 166, 167, 168, 169, 170, 171};

// Starting the window resets neither flag, so the starter must have cleared both. A stop flag left
// set would end the window after its first frame.
std::atomic<bool> bStopProgress{false};
std::atomic<bool> bProgressClosed{true};

IMPLEMENT_DYNAMIC(CImageStaticUpgrade, CStatic)

BEGIN_MESSAGE_MAP(CImageStaticUpgrade, CStatic)
ON_WM_PAINT()
END_MESSAGE_MAP()

CImageStaticUpgrade::CImageStaticUpgrade() = default;

CImageStaticUpgrade::~CImageStaticUpgrade() {
  if (m_hBitmap) DeleteObject(m_hBitmap);
}

void CImageStaticUpgrade::SetBitmapId(UINT id) {
  if (m_hBitmap) DeleteObject(m_hBitmap);
  m_hBitmap = LoadBitmapW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id));
  // Cleared first, so that a failed load leaves a size of zero and DrawTo draws nothing.
  m_Bitmap = BITMAP{};
  if (m_hBitmap) GetObjectW(m_hBitmap, sizeof m_Bitmap, &m_Bitmap);
}

void CImageStaticUpgrade::DrawTo(HDC dc) {
  m_crKey = RGB(255, 255, 255);
  if (!m_hBitmap || m_Bitmap.bmWidth <= 0 || m_Bitmap.bmHeight <= 0) return;
  HDC memory = CreateCompatibleDC(dc);
  if (!memory) return;
  HGDIOBJ old = SelectObject(memory, m_hBitmap);
  DrawTransparent(dc, 0, 0, m_Bitmap.bmWidth, m_Bitmap.bmHeight, memory, 0, 0, m_crKey);
  // A bitmap still selected into a device context cannot be deleted, and SetBitmapId deletes this
  // one on its next call.
  SelectObject(memory, old);
  DeleteDC(memory);
}

void CImageStaticUpgrade::OnPaint() {
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(m_hWnd, &ps);
  RECT client{};
  ::GetClientRect(m_hWnd, &client);
  // White pixels are skipped by DrawTo, so the background has to be painted first.
  FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
  DrawTo(dc);
  EndPaint(m_hWnd, &ps);
}

int DrawTransparent(HDC target, int x, int y, int width, int height, HDC source, int source_x, int source_y,
                    COLORREF key) {
  HDC memory = CreateCompatibleDC(target);
  if (!memory) return 0;
  HBITMAP mask = CreateBitmap(width, height, 1, 1, nullptr);
  if (!mask) {
    DeleteDC(memory);
    return 0;
  }
  HGDIOBJ old_bitmap = SelectObject(memory, mask);
  // Key-coloured pixels become 1 in the mask.
  const COLORREF old_back = SetBkColor(source, key);
  BitBlt(memory, 0, 0, width, height, source, source_x, source_y, SRCCOPY);
  // The mask onto colour takes the target's text colour for 0 and its background for 1.
  const COLORREF old_text = SetTextColor(target, RGB(0, 0, 0));
  const COLORREF old_target_back = SetBkColor(target, RGB(255, 255, 255));
  // XOR, AND, XOR: the mask is white where the source has the key colour and black elsewhere. With
  // target 0x55 and source 0x0F the first step gives 0x5A. Under white it stays, and the last XOR
  // restores 0x55; under black it becomes 0 and the last XOR gives 0x0F, the source.
  BitBlt(target, x, y, width, height, source, source_x, source_y, SRCINVERT);
  BitBlt(target, x, y, width, height, memory, 0, 0, SRCAND);
  BitBlt(target, x, y, width, height, source, source_x, source_y, SRCINVERT);
  SetTextColor(target, old_text);
  SetBkColor(target, old_target_back);
  SelectObject(memory, old_bitmap);
  SetBkColor(source, old_back);
  DeleteObject(mask);
  DeleteDC(memory);
  return 1;
}

namespace {

// Belongs to the thread once AfxBeginThread succeeds, otherwise to StartProgressWindow.
struct ProgressStart {
  CImageStaticUpgrade* bitmaps;
  HINSTANCE resources;
};

// Handles no commands, so no button or key ends the window; ProgressThread destroys it.
INT_PTR CALLBACK ProgressProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

void DrawFrame(CImageStaticUpgrade& bitmap, HWND area, UINT id) {
  bitmap.SetBitmapId(id);
  HDC dc = GetDC(area);
  if (!dc) return;
  bitmap.DrawTo(dc);
  ReleaseDC(area, dc);
}

// Moves the window so that its centre is the centre of `around` (the screen when it is empty).
void CentreOn(HWND window, RECT around) {
  if (around.right <= around.left || around.bottom <= around.top)
    around = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  RECT own{};
  GetWindowRect(window, &own);
  // For a span of 100 to 900 and a window 200 wide, x is 500 - 100 = 400.
  const int x = (around.left + around.right) / 2 - (own.right - own.left) / 2;
  const int y = (around.top + around.bottom) / 2 - (own.bottom - own.top) / 2;
  SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

UINT AFX_CDECL ProgressThread(LPVOID param) {
  const ProgressStart start = *static_cast<ProgressStart*>(param);
  delete static_cast<ProgressStart*>(param);
  // Must come before the dialog and its strings are loaded; it also settles g_bRightToLeft for the
  // style change below.
  SetUILanguage();
  RECT remembered{};
  // Read before the dialog exists, since showing the dialog can change the foreground window.
  if (HWND foreground = GetForegroundWindow()) GetWindowRect(foreground, &remembered);

  HWND window = CreateDialogParamW(start.resources, MAKEINTRESOURCEW(kProgressDialog), nullptr, ProgressProc, 0);
  if (!window) {
    // Nothing to wait for: the after-scan actions wait on this flag.
    bProgressClosed = true;
    return 0;
  }
  if (g_bRightToLeft)
    SetWindowLongW(window, GWL_EXSTYLE,
                   GetWindowLongW(window, GWL_EXSTYLE) | WS_EX_LAYOUTRTL | WS_EX_RTLREADING | WS_EX_RIGHT);
  CString text;
  text.LoadString(IDS_OCR_CAPTION);
  SetWindowTextW(window, text);
  CentreOn(window, remembered);
  text.LoadString(IDS_OCR_WAIT);
  SetDlgItemTextW(window, 1000, text);
  ShowWindow(window, SW_SHOW);
  CentreOn(window, remembered);

  HWND area = GetDlgItem(window, kSpinnerArea);
  DrawFrame(start.bitmaps[0], area, kSpinnerFrames[0]);
  for (int i = 1;;) {
    // Three rounds of 16 ms hold a frame for roughly 48 ms while messages are still served between
    // the sleeps. A stop request is noticed after the third round.
    for (int round = 0; round < 3; ++round) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      Sleep(16);
    }
    if (bStopProgress) break;
    // The ring goes first because a frame's white pixels would leave parts of the previous frame
    // visible.
    DrawFrame(start.bitmaps[i], area, kSpinnerRing);
    DrawFrame(start.bitmaps[i], area, kSpinnerFrames[i]);
    i = i == 19 ? 0 : i + 1;
  }
  DestroyWindow(window);
  // Set last: from here on the owner may destroy the bitmaps.
  bProgressClosed = true;
  return 0;
}

}  // namespace

// Returns 1 when the thread was started and 255 when it was not.
int StartProgressWindow(CImageStaticUpgrade* bitmaps, HINSTANCE resources) {
  auto* start = new ProgressStart{bitmaps, resources ? resources : GetModuleHandleW(nullptr)};
  if (!AfxBeginThread(ProgressThread, start, THREAD_PRIORITY_LOWEST, 81920)) {
    delete start;
    bProgressClosed = true;
    return 255;
  }
  return 1;
}
