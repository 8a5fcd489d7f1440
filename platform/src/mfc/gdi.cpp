// Drawing objects: GDI object and device-context wrappers and their
// temporaries, paint and client contexts.
#include "mfc/afxstate.h"

// Wraps GDI handles in objects that own them, plus per-thread temporaries that merely borrow them.
// An owner frees its handle in its destructor; a temporary comes from FromHandle and must have its
// handle cleared before it is deleted, or it would free something it does not own. Paint and
// client contexts give their handle back through EndPaint or ReleaseDC and detach it before the
// base destructor runs.
IMPLEMENT_DYNAMIC(CGdiObject, CObject)
IMPLEMENT_DYNAMIC(CBitmap, CGdiObject)
IMPLEMENT_DYNAMIC(CBrush, CGdiObject)
IMPLEMENT_DYNAMIC(CFont, CGdiObject)
IMPLEMENT_DYNAMIC(CDC, CObject)
IMPLEMENT_DYNAMIC(CPaintDC, CDC)
IMPLEMENT_DYNAMIC(CClientDC, CDC)

using winp::mfc::thread_state;

namespace winp::mfc {

void TempMaps::clear_dcs() {
  // The map is emptied before the deletions, so nothing reached from a destructor can find a
  // half-deleted entry.
  auto d = std::move(dcs);
  dcs.clear();
  for (auto& [h, p] : d) {
    p->m_hDC = nullptr;
    delete p;
  }
}

void TempMaps::clear_gdi() {
  auto g = std::move(gdi);
  gdi.clear();
  for (auto& [h, e] : g) {
    // ~CGdiObject calls DeleteObject, which does nothing on a null handle.
    e.obj->m_hObject = nullptr;
    delete e.obj;
  }
}

}  // namespace winp::mfc

// ---- GDI objects ----

CGdiObject::~CGdiObject() { DeleteObject(); }
CBitmap::~CBitmap() = default;
CBrush::~CBrush() = default;
CFont::~CFont() = default;

// Refuses a second handle, since overwriting the first would lose the only record of it.
BOOL CGdiObject::Attach(HGDIOBJ h) {
  if (!h || m_hObject) return FALSE;
  m_hObject = h;
  return TRUE;
}

HGDIOBJ CGdiObject::Detach() {
  HGDIOBJ h = m_hObject;
  m_hObject = nullptr;
  return h;
}

BOOL CGdiObject::DeleteObject() {
  if (!m_hObject) return FALSE;
  // Detach runs first, so the wrapper is empty and can be reused even if the system call fails.
  return ::DeleteObject(Detach());
}

// Searches the temporaries only. A handle owned by another CGdiObject therefore yields a different
// object, valid until the thread's temporaries are cleared or pruned.
CGdiObject* PASCAL CGdiObject::FromHandle(HGDIOBJ h) {
  if (!h) return nullptr;
  DWORD type = ::GetObjectType(h);
  auto& temps = winp::mfc::temp_maps().gdi;
  auto it = temps.find(h);
  if (it != temps.end()) {
    // A handle freed and made again may now be another kind of object.
    if (it->second.type == type) return it->second.obj;
    it->second.obj->m_hObject = nullptr;
    delete it->second.obj;
    temps.erase(it);
  }
  // From 256 entries on, each miss first drops those whose handle no longer reports its recorded
  // type, which bounds the build-up of dead handles.
  if (temps.size() >= 256) {
    for (auto i = temps.begin(); i != temps.end();) {
      if (::GetObjectType(i->first) == i->second.type) {
        ++i;
        continue;
      }
      i->second.obj->m_hObject = nullptr;
      delete i->second.obj;
      i = temps.erase(i);
    }
  }
  CGdiObject* obj;
  switch (type) {
    case OBJ_BITMAP:
      obj = new CBitmap;
      break;
    case OBJ_BRUSH:
      obj = new CBrush;
      break;
    case OBJ_FONT:
      obj = new CFont;
      break;
    // Pens, regions and other kinds get the plain base wrapper.
    default:
      obj = new CGdiObject;
      break;
  }
  obj->m_hObject = h;
  temps.emplace(h, winp::mfc::TempMaps::Gdi{obj, type});
  return obj;
}

void PASCAL CGdiObject::DeleteTempMap() { winp::mfc::temp_maps().clear_gdi(); }

BOOL CBitmap::LoadBitmap(LPCTSTR name) { return Attach(::LoadBitmapW(AfxGetResourceHandle(), name)); }

BOOL CBitmap::CreateBitmap(int width, int height, UINT planes, UINT bits_per_pixel, const void* bits) {
  return Attach(::CreateBitmap(width, height, planes, bits_per_pixel, bits));
}

BOOL CBitmap::CreateCompatibleBitmap(CDC* dc, int width, int height) {
  return Attach(::CreateCompatibleBitmap(dc ? dc->m_hDC : nullptr, width, height));
}

// ---- device contexts ----

CDC::~CDC() {
  // Suits memory contexts made by CreateCompatibleDC. Derived classes with borrowed contexts must
  // have detached by now.
  if (m_hDC) ::DeleteDC(Detach());
}

BOOL CDC::Attach(HDC h) {
  if (!h || m_hDC) return FALSE;
  m_hDC = h;
  return TRUE;
}

HDC CDC::Detach() {
  HDC h = m_hDC;
  m_hDC = nullptr;
  return h;
}

CDC* PASCAL CDC::FromHandle(HDC h) {
  if (!h) return nullptr;
  auto& temps = winp::mfc::temp_maps().dcs;
  auto it = temps.find(h);
  if (it != temps.end()) return it->second;
  auto* dc = new CDC;
  dc->m_hDC = h;
  temps.emplace(h, dc);
  return dc;
}

void PASCAL CDC::DeleteTempMap() { winp::mfc::temp_maps().clear_dcs(); }

BOOL CDC::CreateCompatibleDC(CDC* dc) { return Attach(::CreateCompatibleDC(dc ? dc->m_hDC : nullptr)); }

BOOL CDC::DeleteDC() {
  if (!m_hDC) return FALSE;
  return ::DeleteDC(Detach());
}

// The previous object comes back as a temporary, even if the caller selected it through a wrapper
// of its own. Pass it back here to restore the selection.
CGdiObject* CDC::SelectObject(CGdiObject* obj) {
  HGDIOBJ old = ::SelectObject(m_hDC, obj ? obj->m_hObject : nullptr);
  return CGdiObject::FromHandle(old);
}

void CDC::FillSolidRect(LPCRECT rc, COLORREF color) {
  HBRUSH b = ::CreateSolidBrush(color);
  ::FillRect(m_hDC, rc, b);
  ::DeleteObject(b);
}

CPaintDC::CPaintDC(CWnd* wnd) : m_hWnd(wnd ? wnd->m_hWnd : nullptr) { Attach(::BeginPaint(m_hWnd, &m_ps)); }

CPaintDC::~CPaintDC() {
  ::EndPaint(m_hWnd, &m_ps);
  // EndPaint has already released the context; left attached, ~CDC would try to delete it.
  Detach();
}

// With no window, GetDC(nullptr) gives the context of the whole screen.
CClientDC::CClientDC(CWnd* wnd) : m_hWnd(wnd ? wnd->m_hWnd : nullptr) { Attach(::GetDC(m_hWnd)); }

CClientDC::~CClientDC() {
  if (m_hDC) ::ReleaseDC(m_hWnd, Detach());
}
