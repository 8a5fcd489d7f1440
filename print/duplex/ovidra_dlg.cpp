/*
 * Shows the prompt for manual two-sided printing in two forms, one dialog for left-to-right and
 * one for right-to-left languages. Their common base loads a language library chosen through the
 * command line, fills the controls with its strings and marks the window with a property that
 * FindRunningPrompt looks for. The command line also selects the model group and so the pictures.
 * Each derived dialog starts its animation from its paint handler, after drawing the background:
 * one plays a GIF through CPictureEx, the other steps through three bitmaps on a timer.
 */
#include "ovidra.h"

#include "language.h"

#include <cstring>
#include <string_view>

namespace {

constexpr const char16_t* kProperty = u"Duplex";

// The language library stays loaded until the process ends.
HMODULE g_language = nullptr;
// The frame counter of the right-to-left animation.
UINT g_frameCounter = 0;

// One row for each result of ModelGroup, three frames to a row; kAnimations is indexed by the same
// number, so both tables must keep the same order.
const char16_t* const kFrameGroups[3][3] = {
    {u"BITMAP4", u"BITMAP5", u"BITMAP6"},
    {u"BITMAP10", u"BITMAP11", u"BITMAP12"},
    {u"BITMAP13", u"BITMAP14", u"BITMAP15"},
};
const UINT kAnimations[3] = {132, 134, 135};

bool Holds(const WCHAR* text, const char16_t* word) {
  return text && std::u16string_view(text).find(word) != std::u16string_view::npos;
}

HBRUSH BrushOf(const char16_t* name) {
  HBITMAP bitmap = LoadBitmapW(AfxGetResourceHandle(), name);
  if (!bitmap) return nullptr;
  // The brush does not need the bitmap once it is made, so the bitmap is deleted at once and only
  // the brush is left to free.
  HBRUSH brush = CreatePatternBrush(bitmap);
  DeleteObject(bitmap);
  return brush;
}

// Stretches the whole bitmap over `area` of `dc`.
void Stretch(HDC dc, HBITMAP bitmap, const RECT& area) {
  BITMAP info{};
  if (!GetObjectW(bitmap, sizeof(info), &info)) return;
  HDC mem = CreateCompatibleDC(dc);
  if (!mem) return;
  HGDIOBJ old = SelectObject(mem, bitmap);
  StretchBlt(dc, area.left, area.top, area.right - area.left, area.bottom - area.top, mem, 0, 0, info.bmWidth,
             info.bmHeight, SRCCOPY);
  // A bitmap still selected into a context cannot be deleted, so it is taken out here before the
  // caller frees it.
  SelectObject(mem, old);
  DeleteDC(mem);
}

}  // namespace

// Window enumeration callback: FALSE ends the search at the first match. `found` is written only
// on a match, so the caller must set it to null beforehand to tell that nothing was found.
BOOL CALLBACK FindRunningPrompt(HWND hwnd, LPARAM found) {
  if (GetPropW(hwnd, kProperty) == reinterpret_cast<HANDLE>(100)) {
    *reinterpret_cast<HWND*>(found) = hwnd;
    return FALSE;
  }
  return TRUE;
}

// ---- both dialogs ----

BEGIN_MESSAGE_MAP(COvidraDlgBase, CDialog)
ON_WM_CTLCOLOR()
ON_WM_NCHITTEST()
ON_BN_CLICKED(1000, &COvidraDlgBase::OnCloseButton)
END_MESSAGE_MAP()

COvidraDlgBase::COvidraDlgBase(UINT id_template, LPCWSTR command_line)
    : CDialog(id_template), m_cmdLine(command_line ? command_line : u"") {}

COvidraDlgBase::~COvidraDlgBase() {
  for (HBRUSH b : {m_brTitle, m_brStep, m_brLogo})
    if (b) DeleteObject(b);
}

BOOL COvidraDlgBase::PreTranslateMessage(MSG* msg) {
  // Tested on the message alone, whatever window it was posted to, so it also works when a control
  // is the target. TRUE keeps it from being dispatched further.
  if (msg->message == kCloseMessage) {
    EndDialog(IDOK);
    return TRUE;
  }
  return CDialog::PreTranslateMessage(msg);
}

BOOL COvidraDlgBase::OnInitDialog() {
  // The base call runs DoDataExchange, which binds the controls before the code below fills them.
  CDialog::OnInitDialog();
  m_hIcon = AfxGetApp() ? AfxGetApp()->LoadIcon(128) : LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(128));
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);

  WCHAR key[64];
  BuildKeyPath(m_cmdLine, key);
  WCHAR library[MAX_PATH] = {};
  GetLanguageDllName(library, key);
  WCHAR self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  WCHAR path[130];
  HMODULE lib = LibraryPathBeside(self, library, path) ? LoadLibraryW(path) : nullptr;
  // Without its texts the prompt is of no use, so it ends as cancelled. The brushes are still null
  // then, and OnCtlColor falls back to the default ones.
  if (!lib) {
    EndDialog(IDCANCEL);
    return TRUE;
  }
  if (g_language && g_language != lib) FreeLibrary(g_language);
  g_language = lib;

  struct Slot {
    UINT id;
    WCHAR text[1024];
  };
  // Static, so the roughly 12 KB stay off the stack. Each text is emptied before its load, so a
  // string missing from this library shows as blank and not as the text of an earlier dialog.
  static Slot slots[6];
  for (int i = 0; i < 6; ++i) {
    // The strings have the ids 5101 to 5106, so slots[2] is string 5103 and slots[5], the window
    // title, is 5106.
    slots[i].id = 5101 + i;
    slots[i].text[0] = 0;
    LoadStringW(lib, slots[i].id, slots[i].text, 1024);
  }
  if (!m_cmdLine[0]) {
    FreeLibrary(g_language);
    // Cleared along with the release, or the next dialog would free the same library again.
    g_language = nullptr;
    EndDialog(IDCANCEL);
    return TRUE;
  }
  m_brTitle = BrushOf(u"TITLE");
  m_brStep = BrushOf(u"STEP");
  m_brLogo = BrushOf(u"LOGO");
  SetDlgItemText(1004, slots[2].text);
  SetDlgItemText(1005, slots[3].text);
  SetDlgItemText(1000, slots[4].text);
  SetWindowText(slots[5].text);
  // Set last, so FindRunningPrompt does not match a dialog that gave up on the way here.
  SetPropW(m_hWnd, kProperty, reinterpret_cast<HANDLE>(100));
  return TRUE;
}

HBRUSH COvidraDlgBase::OnCtlColor(CDC* dc, CWnd* wnd, UINT ctl_color) {
  HBRUSH brush = nullptr;
  switch (wnd ? wnd->GetDlgCtrlID() : 0) {
    case 1004: brush = m_brTitle; break;
    case 1005: brush = m_brStep; break;
    case 1007: brush = m_brLogo; break;
    default: break;
  }
  // Covers other controls as well as a brush that failed to load.
  if (!brush) return CDialog::OnCtlColor(dc, wnd, ctl_color);
  // Without this the text would be drawn on a solid box over the pattern.
  dc->SetBkMode(TRANSPARENT);
  return brush;
}

LRESULT COvidraDlgBase::OnNcHitTest(CPoint point) {
  const LRESULT hit = CDialog::OnNcHitTest(point);
  // Passing the client area off as the caption lets the user drag the window by its background.
  return hit == HTCLIENT ? HTCAPTION : hit;
}

void COvidraDlgBase::OnCloseButton() { OnOK(); }

int COvidraDlgBase::ModelGroup() const {
  // The first match wins, and a command line naming none of these models gets group 2. For
  // example, "TESSARO T7415 Series" gives group 0 and so animation 132.
  if (Holds(m_cmdLine, u"T7415") || Holds(m_cmdLine, u"TQ3390")) return 0;
  if (Holds(m_cmdLine, u"T5816") || Holds(m_cmdLine, u"TQ5816")) return 1;
  return 2;
}

void COvidraDlgBase::PaintBackground(HDC dc) {
  // Loaded at every paint and deleted again, so a paint leaves no bitmap behind.
  HBITMAP background = LoadBitmapW(AfxGetResourceHandle(), u"BACKGROUND");
  if (!background) return;
  RECT client;
  GetClientRect(&client);
  Stretch(dc, background, client);
  DeleteObject(background);
}

// ---- left to right ----

BEGIN_MESSAGE_MAP(COvidraDlg, COvidraDlgBase)
ON_WM_PAINT()
END_MESSAGE_MAP()

COvidraDlg::COvidraDlg(LPCWSTR command_line) : COvidraDlgBase(102, command_line) {}

void COvidraDlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, 1000, m_btnClose);
  DDX_Control(dx, 1001, m_picture);
}

void COvidraDlg::OnPaint() {
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(m_hWnd, &ps);
  if (dc) PaintBackground(dc);
  ::EndPaint(m_hWnd, &ps);
  // Every paint starts the animation again from its first frame; the load stops and frees the last one.
  if (m_picture.LoadFromResource(kAnimations[ModelGroup()], u"GIF")) m_picture.StartAnimation();
}

// ---- right to left ----

BEGIN_MESSAGE_MAP(COvidraDlgArabic, COvidraDlgBase)
ON_WM_PAINT()
ON_WM_TIMER()
ON_WM_DESTROY()
END_MESSAGE_MAP()

COvidraDlgArabic::COvidraDlgArabic(LPCWSTR command_line) : COvidraDlgBase(142, command_line) {}

void COvidraDlgArabic::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, 1000, m_btnClose);
  DDX_Control(dx, 1001, m_btnFrames);
}

void COvidraDlgArabic::DrawFrame(HBITMAP bitmap) {
  HWND frames = ::GetDlgItem(m_hWnd, 1001);
  if (!frames) return;
  HDC dc = ::GetDC(frames);
  if (!dc) return;
  RECT area;
  ::GetClientRect(frames, &area);
  Stretch(dc, bitmap, area);
  ::ReleaseDC(frames, dc);
}

void COvidraDlgArabic::OnPaint() {
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(m_hWnd, &ps);
  if (dc) PaintBackground(dc);
  ::EndPaint(m_hWnd, &ps);
  HBITMAP first = LoadBitmapW(AfxGetResourceHandle(), kFrameGroups[ModelGroup()][0]);
  if (!first) return;
  DrawFrame(first);
  DeleteObject(first);
  // Frame 0 was just drawn by hand, so the first tick takes index 1, then 2, then 3 % 3 = 0.
  g_frameCounter = 1;
  // Setting a timer with an id already in use replaces it, so repeated paints restart the
  // one-second period and do not pile up timers.
  SetTimer(1, 1000);
}

void COvidraDlgArabic::OnTimer(UINT_PTR id) {
  if (id != 1) {
    CDialog::OnTimer(id);
    return;
  }
  const UINT old = g_frameCounter++;
  HBITMAP bitmap = LoadBitmapW(AfxGetResourceHandle(), kFrameGroups[ModelGroup()][old % 3]);
  if (!bitmap) return;
  // The button hands back the bitmap it showed before: that one is done with.
  HBITMAP previous = m_btnFrames.SetBitmap(bitmap);
  if (previous && previous != bitmap) DeleteObject(previous);
  DrawFrame(bitmap);
}

// The dialog gets this message while its child windows still exist, so the button can still hand
// back the last bitmap, which it would not free itself.
void COvidraDlgArabic::OnDestroy() {
  KillTimer(1);
  if (m_btnFrames.m_hWnd) {
    HBITMAP shown = m_btnFrames.SetBitmap(nullptr);
    if (shown) DeleteObject(shown);
  }
  CDialog::OnDestroy();
}
