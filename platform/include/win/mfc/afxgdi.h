// The class library's drawing classes: GDI objects (bitmaps, brushes, fonts)
// and device contexts (memory, paint and client contexts) over client GDI.
//
// FromHandle gives a wrapper for a handle that no object owns: a temporary
// of the calling thread, valid until the thread's next idle time (or its
// end); it never deletes the handle. The text members call the text
// functions of win/gdi.h inline, so only programs that draw text need them.
#pragma once

#include <win/gdi.h>
#include <win/mfc/afxobject.h>
#include <win/mfc/afxtypes.h>

class CWnd;
class CDC;

class WINP_API CGdiObject : public CObject {
  DECLARE_DYNAMIC(CGdiObject)
 public:
  CGdiObject() = default;
  ~CGdiObject() override;
  CGdiObject(const CGdiObject&) = delete;
  CGdiObject& operator=(const CGdiObject&) = delete;

  HGDIOBJ m_hObject = nullptr;
  HGDIOBJ GetSafeHandle() const { return m_hObject; }
  operator HGDIOBJ() const { return m_hObject; }

  // The object takes the handle; FALSE when it already holds one or h is null.
  BOOL Attach(HGDIOBJ h);
  HGDIOBJ Detach();
  // Deletes the handle held (FALSE when none).
  BOOL DeleteObject();
  int GetObject(int size, LPVOID out) const { return ::GetObjectW(m_hObject, size, out); }

  static CGdiObject* PASCAL FromHandle(HGDIOBJ h);
  static void PASCAL DeleteTempMap();
};

class WINP_API CBitmap : public CGdiObject {
  DECLARE_DYNAMIC(CBitmap)
 public:
  CBitmap() = default;
  ~CBitmap() override;
  static CBitmap* PASCAL FromHandle(HBITMAP h) {
    return static_cast<CBitmap*>(CGdiObject::FromHandle(h));
  }
  operator HBITMAP() const { return static_cast<HBITMAP>(m_hObject); }

  // From the bitmap resources of AfxGetResourceHandle().
  BOOL LoadBitmap(LPCTSTR name);
  BOOL LoadBitmap(UINT id) { return LoadBitmap(MAKEINTRESOURCEW(id)); }
  BOOL CreateBitmap(int width, int height, UINT planes, UINT bits_per_pixel, const void* bits);
  BOOL CreateCompatibleBitmap(CDC* dc, int width, int height);
  int GetBitmap(BITMAP* bm) const { return ::GetObjectW(m_hObject, sizeof(BITMAP), bm); }
};

class WINP_API CBrush : public CGdiObject {
  DECLARE_DYNAMIC(CBrush)
 public:
  CBrush() = default;
  ~CBrush() override;
  static CBrush* PASCAL FromHandle(HBRUSH h) { return static_cast<CBrush*>(CGdiObject::FromHandle(h)); }
  operator HBRUSH() const { return static_cast<HBRUSH>(m_hObject); }

  BOOL CreateSolidBrush(COLORREF color) { return Attach(::CreateSolidBrush(color)); }
  BOOL CreatePatternBrush(CBitmap* bitmap) {
    return Attach(::CreatePatternBrush(bitmap ? static_cast<HBITMAP>(bitmap->m_hObject) : nullptr));
  }
};

class WINP_API CFont : public CGdiObject {
  DECLARE_DYNAMIC(CFont)
 public:
  CFont() = default;
  ~CFont() override;
  static CFont* PASCAL FromHandle(HFONT h) { return static_cast<CFont*>(CGdiObject::FromHandle(h)); }
  operator HFONT() const { return static_cast<HFONT>(m_hObject); }

  BOOL CreateFontIndirect(const LOGFONTW* lf) { return Attach(::CreateFontIndirectW(lf)); }
  // `point_size` in tenths of a point, turned into a height at the vertical
  // dots per inch of `dc` (the screen when null).
  BOOL CreatePointFont(int point_size, LPCTSTR face, CDC* dc = nullptr);
};

class WINP_API CDC : public CObject {
  DECLARE_DYNAMIC(CDC)
 public:
  CDC() = default;
  // Deletes a context the object holds (one it made or was given by Attach).
  ~CDC() override;
  CDC(const CDC&) = delete;
  CDC& operator=(const CDC&) = delete;

  HDC m_hDC = nullptr;
  HDC GetSafeHdc() const { return m_hDC; }
  operator HDC() const { return m_hDC; }

  BOOL Attach(HDC h);
  HDC Detach();
  static CDC* PASCAL FromHandle(HDC h);
  static void PASCAL DeleteTempMap();

  BOOL CreateCompatibleDC(CDC* dc);
  BOOL DeleteDC();
  int SaveDC() { return ::SaveDC(m_hDC); }
  BOOL RestoreDC(int saved) { return ::RestoreDC(m_hDC, saved); }
  int GetDeviceCaps(int index) const { return ::GetDeviceCaps(m_hDC, index); }

  // The previous object of that kind, as a temporary wrapper (null on failure).
  CGdiObject* SelectObject(CGdiObject* obj);
  CBitmap* SelectObject(CBitmap* bm) { return static_cast<CBitmap*>(SelectObject(static_cast<CGdiObject*>(bm))); }
  CBrush* SelectObject(CBrush* br) { return static_cast<CBrush*>(SelectObject(static_cast<CGdiObject*>(br))); }
  CFont* SelectObject(CFont* f) { return static_cast<CFont*>(SelectObject(static_cast<CGdiObject*>(f))); }

  COLORREF SetBkColor(COLORREF c) { return ::SetBkColor(m_hDC, c); }
  COLORREF GetBkColor() const { return ::GetBkColor(m_hDC); }
  COLORREF SetTextColor(COLORREF c) { return ::SetTextColor(m_hDC, c); }
  COLORREF GetTextColor() const { return ::GetTextColor(m_hDC); }
  int SetBkMode(int mode) { return ::SetBkMode(m_hDC, mode); }
  int GetBkMode() const { return ::GetBkMode(m_hDC); }
  int SetStretchBltMode(int mode) { return ::SetStretchBltMode(m_hDC, mode); }

  BOOL BitBlt(int x, int y, int cx, int cy, CDC* src, int xsrc, int ysrc, DWORD rop) {
    return ::BitBlt(m_hDC, x, y, cx, cy, src ? src->m_hDC : nullptr, xsrc, ysrc, rop);
  }
  BOOL StretchBlt(int x, int y, int cx, int cy, CDC* src, int xsrc, int ysrc, int src_cx, int src_cy, DWORD rop) {
    return ::StretchBlt(m_hDC, x, y, cx, cy, src ? src->m_hDC : nullptr, xsrc, ysrc, src_cx, src_cy, rop);
  }
  BOOL PatBlt(int x, int y, int cx, int cy, DWORD rop) { return ::PatBlt(m_hDC, x, y, cx, cy, rop); }
  void FillRect(LPCRECT rc, CBrush* brush) { ::FillRect(m_hDC, rc, brush ? static_cast<HBRUSH>(brush->m_hObject) : nullptr); }
  // A fill with one colour; the context's own brush and colours stay.
  void FillSolidRect(LPCRECT rc, COLORREF color);
  void FillSolidRect(int x, int y, int cx, int cy, COLORREF color) {
    RECT r{x, y, x + cx, y + cy};
    FillSolidRect(&r, color);
  }
  void FrameRect(LPCRECT rc, CBrush* brush) { ::FrameRect(m_hDC, rc, brush ? static_cast<HBRUSH>(brush->m_hObject) : nullptr); }
  BOOL Rectangle(int l, int t, int r, int b) { return ::Rectangle(m_hDC, l, t, r, b); }
  BOOL Rectangle(LPCRECT rc) { return ::Rectangle(m_hDC, rc->left, rc->top, rc->right, rc->bottom); }

  // Icons and text: inline over the declared calls.
  BOOL DrawIcon(int x, int y, HICON icon) { return ::DrawIcon(m_hDC, x, y, icon); }
  BOOL DrawIcon(POINT p, HICON icon) { return ::DrawIcon(m_hDC, p.x, p.y, icon); }
  BOOL TextOut(int x, int y, LPCTSTR text, int count) { return ::TextOutW(m_hDC, x, y, text, count); }
  int DrawText(LPCTSTR text, int count, LPRECT rc, UINT format) {
    return ::DrawTextW(m_hDC, text, count, rc, format);
  }
  CSize GetTextExtent(LPCTSTR text, int count) const {
    SIZE s{0, 0};
    ::GetTextExtentPoint32W(m_hDC, text, count, &s);
    return CSize(s);
  }
};

// BeginPaint on construction, EndPaint on destruction.
class WINP_API CPaintDC : public CDC {
  DECLARE_DYNAMIC(CPaintDC)
 public:
  explicit CPaintDC(CWnd* wnd);
  ~CPaintDC() override;
  PAINTSTRUCT m_ps{};

 protected:
  HWND m_hWnd = nullptr;
};

// GetDC on construction, ReleaseDC on destruction.
class WINP_API CClientDC : public CDC {
  DECLARE_DYNAMIC(CClientDC)
 public:
  explicit CClientDC(CWnd* wnd);
  ~CClientDC() override;

 protected:
  HWND m_hWnd = nullptr;
};

inline BOOL CFont::CreatePointFont(int point_size, LPCTSTR face, CDC* dc) {
  LOGFONTW lf{};
  lf.lfCharSet = DEFAULT_CHARSET;
  for (int i = 0; face && face[i] && i < LF_FACESIZE - 1; ++i) lf.lfFaceName[i] = face[i];
  HDC h = dc ? dc->m_hDC : ::CreateCompatibleDC(nullptr);
  // Rounded to the nearest pixel, as MulDiv does.
  POINT pt{0, static_cast<LONG>((int64_t(::GetDeviceCaps(h, LOGPIXELSY)) * point_size + 360) / 720)};
  POINT org{0, 0};
  ::DPtoLP(h, &pt, 1);
  ::DPtoLP(h, &org, 1);
  if (!dc) ::DeleteDC(h);
  LONG height = pt.y - org.y;
  lf.lfHeight = height < 0 ? height : -height;
  return CreateFontIndirect(&lf);
}
