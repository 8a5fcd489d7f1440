// Drawing through the window classes: a static-control subclass whose paint
// handler draws a bitmap resource with a transparent key colour (real pixels
// read back from the window), memory contexts and GDI wrappers, and a thread
// started with AfxBeginThread that runs a dialog of its own.
#include <root_test.h>
#include <win/mfc.h>
#include <winp/gdi.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr COLORREF kWhite = RGB(255, 255, 255);

// The xor, and, xor draw: pixels of `key` in the source leave the target as it was.
BOOL draw_transparent(CDC* target, int x, int y, int w, int h, CDC* src, int sx, int sy, COLORREF key) {
  CDC mask_dc;
  CBitmap mask;
  if (!mask_dc.CreateCompatibleDC(target) || !mask.CreateBitmap(w, h, 1, 1, nullptr)) return FALSE;
  CBitmap* old = mask_dc.SelectObject(&mask);
  // A blit from colour to monochrome gives 1 for source pixels equal to the source context's
  // background colour and 0 for the rest, so the key has to be set before the mask is filled.
  COLORREF old_bk = src->SetBkColor(key);
  mask_dc.BitBlt(0, 0, w, h, src, sx, sy, SRCCOPY);
  // Black and white stand for mask bits 0 and 1, which needs the target's default text and
  // background colours. On a target pixel 0xF0F0F0, source 0xFF0000 gives 0x0FF0F0, then 0, then
  // 0xFF0000. A white source gives 0x0F0F0F, which the mask keeps, and the second xor restores
  // 0xF0F0F0.
  target->BitBlt(x, y, w, h, src, sx, sy, SRCINVERT);
  target->BitBlt(x, y, w, h, &mask_dc, 0, 0, SRCAND);
  target->BitBlt(x, y, w, h, src, sx, sy, SRCINVERT);
  src->SetBkColor(old_bk);
  // GDI does not delete a bitmap while it is selected, and mask is destroyed before mask_dc, so it
  // has to come out first.
  mask_dc.SelectObject(old);
  return TRUE;
}

// A static control that paints one bitmap over a button-face background and leaves white pixels
// out. The message map routes WM_PAINT to OnPaint in place of the control's own drawing, and
// paints counts those calls for the tests.
class KeyedStatic : public CStatic {
  DECLARE_DYNAMIC(KeyedStatic)
 public:
  CBitmap m_bitmap;
  // A zero width or height means there is no bitmap to draw.
  BITMAP m_bm{};
  int paints = 0;

  void SetBitmapId(UINT id) {
    // The old bitmap goes and the size is zeroed before loading, so a failed load leaves a state
    // that DrawTo skips instead of the previous size.
    m_bitmap.DeleteObject();
    std::memset(&m_bm, 0, sizeof m_bm);
    if (m_bitmap.LoadBitmap(id)) m_bitmap.GetBitmap(&m_bm);
  }
  void DrawTo(CDC* dc) {
    if (m_bm.bmWidth <= 0 || m_bm.bmHeight <= 0) return;
    CDC mem;
    mem.CreateCompatibleDC(dc);
    CBitmap* old = mem.SelectObject(&m_bitmap);
    draw_transparent(dc, 0, 0, m_bm.bmWidth, m_bm.bmHeight, &mem, 0, 0, kWhite);
    mem.SelectObject(old);
  }

 protected:
  afx_msg void OnPaint() {
    ++paints;
    // Constructing CPaintDC validates the update region; without it WM_PAINT would keep coming
    // back.
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    // The background goes down first because key pixels leave the target untouched and so show
    // this colour. The brush belongs to the system, and the temporary wrapper does not delete it.
    dc.FillRect(&rc, CBrush::FromHandle(::GetSysColorBrush(COLOR_BTNFACE)));
    DrawTo(&dc);
  }
  DECLARE_MESSAGE_MAP()
};

IMPLEMENT_DYNAMIC(KeyedStatic, CStatic)
BEGIN_MESSAGE_MAP(KeyedStatic, CStatic)
  ON_WM_PAINT()
END_MESSAGE_MAP()

class WaitDlg : public CDialog {
 public:
  WaitDlg() : CDialog(202) {}
  KeyedStatic m_area;

 protected:
  // Runs while the dialog is being created and ties m_area to control 1002, so m_area has a window
  // only after Create.
  void DoDataExchange(CDataExchange* dx) override { DDX_Control(dx, 1002, m_area); }
};

// A pixel of the window's surface at client coordinates of `child`.
struct Surface {
  std::vector<uint32_t> px;
  SIZE size{};
  POINT origin{};  // the child's client origin in the surface
  bool read(HWND top, HWND child) {
    if (!winp::ui::window_pixels(top, px, size)) return false;
    RECT wr{};
    ::GetWindowRect(top, &wr);
    POINT o{0, 0};
    ::ClientToScreen(child, &o);
    // Both points are in screen coordinates, so their difference is the child's offset inside the
    // whole window, frame and caption included.
    origin = POINT{o.x - wr.left, o.y - wr.top};
    return true;
  }
  // Rows are size.cx pixels wide without padding. With origin (10, 30) and a width of 200, at(2,
  // 1) reads px[31 * 200 + 12], which is px[6212]. There is no range check, so read must have
  // succeeded and the point must lie on the surface.
  uint32_t at(int x, int y) const { return px[size_t(origin.y + y) * size_t(size.cx) + size_t(origin.x + x)]; }
};

// COLORREF keeps red in its low byte while the surface keeps it above green and blue: RGB(10, 20,
// 30) is 0x1E140A and becomes 0x0A141E.
uint32_t rgb(COLORREF c) { return (uint32_t(GetRValue(c)) << 16) | (uint32_t(GetGValue(c)) << 8) | GetBValue(c); }

// Handles what is queued and returns as soon as the queue is empty; it does not wait for new
// messages.
void pump() {
  MSG m;
  while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
}

class MfcPaint : public winp::testing::RootTest {};

TEST_F(MfcPaint, StaticSubclassPaintsItsBitmapWithTheKeyColourLeftOut) {
  WaitDlg dlg;
  ASSERT_TRUE(dlg.Create(202));
  // The dialog paints first: its context does not leave the children out.
  pump();
  dlg.m_area.SetBitmapId(300);
  ASSERT_EQ(dlg.m_area.m_bm.bmWidth, 4);
  ASSERT_EQ(dlg.m_area.m_bm.bmHeight, 2);
  int before = dlg.m_area.paints;
  dlg.m_area.Invalidate();
  // UpdateWindow sends WM_PAINT straight to the control, so the count has gone up by one without
  // another pump.
  dlg.m_area.UpdateWindow();
  EXPECT_EQ(dlg.m_area.paints, before + 1);
  Surface s;
  ASSERT_TRUE(s.read(dlg.m_hWnd, dlg.m_area.m_hWnd));
  const uint32_t face = rgb(::GetSysColor(COLOR_BTNFACE));
  // With a white button face, a skipped key pixel would look the same as a painted one.
  ASSERT_NE(face, 0xFFFFFFu);
  struct Case {
    int x, y;
    uint32_t want;
  };
  const Case cases[] = {
      {0, 0, 0xFF0000}, {1, 0, face}, {2, 0, 0x0000FF}, {3, 0, face},  // white is the key colour
      {0, 1, face},     {1, 1, 0x00FF00}, {2, 1, face}, {3, 1, 0x000000},
      {4, 0, face},     {10, 10, face},  // the rest of the control is the button face
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(s.at(c.x, c.y), c.want);
  }
  dlg.DestroyWindow();
}

TEST_F(MfcPaint, MissingBitmapLeavesTheDescriptionEmptyAndDrawsNothing) {
  KeyedStatic st;
  st.SetBitmapId(301);
  EXPECT_EQ(st.m_bitmap.m_hObject, nullptr);
  EXPECT_EQ(st.m_bm.bmWidth, 0);
  CDC mem;
  ASSERT_TRUE(mem.CreateCompatibleDC(nullptr));
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = 4;
  // A negative height puts the top row first in memory.
  bi.bmiHeader.biHeight = -4;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  CBitmap canvas;
  // The wrapper now owns the section, and bits stays valid only as long as the section exists.
  ASSERT_TRUE(canvas.Attach(::CreateDIBSection(mem.m_hDC, &bi, DIB_RGB_COLORS, &bits, nullptr, 0)));
  CBitmap* old = mem.SelectObject(&canvas);
  mem.FillSolidRect(0, 0, 4, 4, RGB(1, 2, 3));
  st.DrawTo(&mem);
  // Four 32-bit pixels make a row, so index 5 is column 1 of row 1; the top byte carries no colour
  // and is masked off.
  EXPECT_EQ(static_cast<const uint32_t*>(bits)[5] & 0xFFFFFFu, 0x010203u);
  mem.SelectObject(old);
}

TEST_F(MfcPaint, SelectObjectHandsBackTheOldObjectAsATemporaryOfItsKind) {
  CDC mem;
  ASSERT_TRUE(mem.CreateCompatibleDC(nullptr));
  CBitmap a, b;
  ASSERT_TRUE(a.CreateBitmap(2, 2, 1, 1, nullptr));
  ASSERT_TRUE(b.CreateBitmap(2, 2, 1, 1, nullptr));
  CBitmap* first = mem.SelectObject(&a);  // the context's own bitmap
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->IsKindOf(RUNTIME_CLASS(CBitmap)));
  EXPECT_EQ(mem.SelectObject(&b)->m_hObject, a.m_hObject);
  // Putting the first bitmap back leaves both a and b unselected by the time their destructors
  // delete them.
  EXPECT_EQ(mem.SelectObject(first)->m_hObject, b.m_hObject);
  // The same handle gives the same temporary until the thread idles.
  EXPECT_EQ(CBitmap::FromHandle(a), CBitmap::FromHandle(a));
  CBrush brush;
  ASSERT_TRUE(brush.CreateSolidBrush(RGB(9, 9, 9)));
  // FromHandle is called on the base class, yet the wrapper gets the class that fits the handle's
  // object type.
  CGdiObject* as_brush = CGdiObject::FromHandle(brush.m_hObject);
  EXPECT_TRUE(as_brush->IsKindOf(RUNTIME_CLASS(CBrush)));
  EXPECT_FALSE(as_brush->IsKindOf(RUNTIME_CLASS(CBitmap)));
  // A wrapper deletes what it holds; a detached handle stays.
  HGDIOBJ kept;
  {
    CBrush scoped;
    ASSERT_TRUE(scoped.CreateSolidBrush(RGB(1, 1, 1)));
    // Detach hands ownership to the caller, which is why kept is deleted by hand further down.
    kept = scoped.Detach();
  }
  EXPECT_EQ(::GetObjectType(kept), DWORD(OBJ_BRUSH));
  HGDIOBJ gone;
  {
    CBrush scoped;
    ASSERT_TRUE(scoped.CreateSolidBrush(RGB(1, 1, 1)));
    gone = scoped.m_hObject;
  }
  EXPECT_EQ(::GetObjectType(gone), 0u);
  ::DeleteObject(kept);
  CGdiObject::DeleteTempMap();
}

TEST_F(MfcPaint, ClientContextDrawsIntoTheWindow) {
  WaitDlg dlg;
  ASSERT_TRUE(dlg.Create(202));
  pump();
  {
    // The inner scope releases the context before the pixels are read back.
    CClientDC dc(&dlg.m_area);
    ASSERT_NE(dc.m_hDC, nullptr);
    dc.FillSolidRect(0, 0, 3, 3, RGB(10, 20, 30));
  }
  CDC* temp = dlg.m_area.GetDC();
  ASSERT_NE(temp, nullptr);
  temp->FillSolidRect(5, 0, 1, 1, RGB(40, 50, 60));
  dlg.m_area.ReleaseDC(temp);
  Surface s;
  ASSERT_TRUE(s.read(dlg.m_hWnd, dlg.m_area.m_hWnd));
  EXPECT_EQ(s.at(2, 2), 0x0A141Eu);
  EXPECT_EQ(s.at(5, 0), 0x28323Cu);
  dlg.DestroyWindow();
}

// ---- a dialog on a thread of its own ----
struct ThreadRun {
  std::atomic<CWinThread*> thread{nullptr};
  std::atomic<bool> stop{false};
  std::atomic<bool> up{false};
  bool thread_object = false;
  bool own_window_thread = false;
  bool no_owner = false;
  uint32_t drawn = 0;
  CString caption;
};

UINT AFX_CDECL progress_thread(LPVOID p) {
  auto* run = static_cast<ThreadRun*>(p);
  run->thread_object = AfxGetThread() == run->thread.load();
  auto* dlg = new WaitDlg;
  if (!dlg->Create(202, nullptr)) {
    delete dlg;
    // Set on failure too, so the test stops waiting and can tell the cases apart by exit code, 3
    // against 9.
    run->up = true;
    return 3;
  }
  dlg->SetWindowText(u"Working");
  dlg->SetDlgItemText(1000, u"Please wait");
  dlg->ShowWindow(SW_SHOW);
  dlg->m_area.SetBitmapId(300);
  // This thread has pumped no messages yet, so the bitmap is drawn directly instead of through
  // WM_PAINT.
  CDC* dc = dlg->m_area.GetDC();
  dlg->m_area.DrawTo(dc);
  dlg->m_area.ReleaseDC(dc);
  run->own_window_thread = ::GetWindowThreadProcessId(dlg->m_hWnd, nullptr) == ::GetCurrentThreadId();
  run->no_owner = ::GetWindow(dlg->m_hWnd, GW_OWNER) == nullptr;
  dlg->GetWindowText(run->caption);
  Surface s;
  if (s.read(dlg->m_hWnd, dlg->m_area.m_hWnd)) run->drawn = s.at(0, 0);
  run->up = true;
  // The window's messages arrive on the thread that created it, so they are pumped here until the
  // test sets stop; DestroyWindow must also be called on this thread.
  while (!run->stop) {
    MSG m;
    while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&m);
      ::DispatchMessageW(&m);
    }
    ::Sleep(2);
  }
  dlg->DestroyWindow();
  delete dlg;
  return 9;
}

TEST_F(MfcPaint, ThreadFromAfxBeginThreadRunsItsOwnDialog) {
  ThreadRun run;
  // Starting suspended leaves time to clear m_bAutoDelete and store the pointer before the worker
  // compares it with AfxGetThread().
  CWinThread* t = AfxBeginThread(&progress_thread, &run, THREAD_PRIORITY_LOWEST, 81920, CREATE_SUSPENDED);
  ASSERT_NE(t, nullptr);
  // Keeps the object and its handle usable after the thread ends, which the wait and the exit code
  // need; the test then deletes it.
  t->m_bAutoDelete = FALSE;
  run.thread = t;
  EXPECT_EQ(t->GetThreadPriority(), THREAD_PRIORITY_LOWEST);
  EXPECT_NE(t->m_nThreadID, ::GetCurrentThreadId());
  t->ResumeThread();
  // Gives the worker about ten seconds: 2000 rounds of 5 ms.
  for (int i = 0; i < 2000 && !run.up; ++i) ::Sleep(5);
  ASSERT_TRUE(run.up);
  run.stop = true;
  ASSERT_EQ(::WaitForSingleObject(t->m_hThread, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeThread(t->m_hThread, &code);
  EXPECT_EQ(code, 9u);
  EXPECT_TRUE(run.thread_object);
  EXPECT_TRUE(run.own_window_thread);
  EXPECT_TRUE(run.no_owner);
  EXPECT_EQ(std::u16string(run.caption.GetString()), u"Working");
  EXPECT_EQ(run.drawn, 0xFF0000u);
  delete t;
}

std::atomic<int> g_auto_runs{0};
UINT AFX_CDECL count_run(LPVOID ev) {
  // Counted before the event is set, so the test sees the increment once its wait returns.
  ++g_auto_runs;
  ::SetEvent(static_cast<HANDLE>(ev));
  return 0;
}

TEST_F(MfcPaint, AutoDeletingThreadCleansUpAfterItself) {
  g_auto_runs = 0;
  HANDLE ev = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The thread object deletes itself when the thread ends, so the pointer is only compared with
  // null and not kept.
  ASSERT_NE(AfxBeginThread(&count_run, ev), nullptr);
  ASSERT_EQ(::WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(g_auto_runs.load(), 1);
  ::CloseHandle(ev);
  EXPECT_EQ(AfxBeginThread(nullptr, nullptr), nullptr);
}

}  // namespace
