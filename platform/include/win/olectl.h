// Pictures through the component interfaces: streams over global memory, OleLoadPicture and
// IPicture for GIF, JPEG, BMP and ICO data. Sizes are in HIMETRIC (0.01 mm) at the screen's dots
// per inch; the y axis of a picture's HIMETRIC space points up, so Render draws a picture upright
// with the source (0, height, width, -height).
#pragma once

#include <win/gdi.h>
#include <win/ole.h>

#define STREAM_SEEK_SET 0
#define STREAM_SEEK_CUR 1
#define STREAM_SEEK_END 2
#define STATFLAG_DEFAULT 0
#define STATFLAG_NONAME 1
#define STGTY_STREAM 2
#define STG_E_INVALIDFUNCTION ((HRESULT)0x80030001L)
#define STG_E_INVALIDPOINTER ((HRESULT)0x80030009L)
#define STG_E_MEDIUMFULL ((HRESULT)0x80030070L)
#define CTL_E_INVALIDPICTURE ((HRESULT)0x800A01E1L)

#define PICTYPE_UNINITIALIZED (-1)
#define PICTYPE_NONE 0
#define PICTYPE_BITMAP 1
#define PICTYPE_METAFILE 2
#define PICTYPE_ICON 3
#define PICTYPE_ENHMETAFILE 4
#define PICTURE_SCALABLE 0x1
#define PICTURE_TRANSPARENT 0x2

typedef LONG OLE_XPOS_HIMETRIC;
typedef LONG OLE_YPOS_HIMETRIC;
typedef LONG OLE_XSIZE_HIMETRIC;
typedef LONG OLE_YSIZE_HIMETRIC;
// Handles here are addresses, so the handle type is pointer-wide.
typedef UINT_PTR OLE_HANDLE;
typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;

typedef struct tagSTATSTG {
  LPOLESTR pwcsName;
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
} STATSTG;
static_assert(sizeof(STATSTG) == 80 && offsetof(STATSTG, cbSize) == 16 && offsetof(STATSTG, mtime) == 24 &&
              offsetof(STATSTG, grfMode) == 48 && offsetof(STATSTG, clsid) == 56 && offsetof(STATSTG, reserved) == 76);

#ifdef __cplusplus
struct ISequentialStream : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* read) = 0;
  virtual HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* written) = 0;

 protected:
  ~ISequentialStream() = default;
};

struct IStream : ISequentialStream {
  virtual HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) = 0;
  virtual HRESULT STDMETHODCALLTYPE CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                                           ULARGE_INTEGER* written) = 0;
  virtual HRESULT STDMETHODCALLTYPE Commit(DWORD flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE Revert() = 0;
  virtual HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stat(STATSTG* out, DWORD flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IStream** out) = 0;

 protected:
  ~IStream() = default;
};
typedef IStream* LPSTREAM;

struct IPicture : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Handle(OLE_HANDLE* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_hPal(OLE_HANDLE* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Type(SHORT* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Width(OLE_XSIZE_HIMETRIC* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Height(OLE_YSIZE_HIMETRIC* out) = 0;
  // Draws the source rectangle (HIMETRIC, y up) into x, y, cx, cy (the DC's logical units).
  virtual HRESULT STDMETHODCALLTYPE Render(HDC hdc, LONG x, LONG y, LONG cx, LONG cy, OLE_XPOS_HIMETRIC xsrc,
                                           OLE_YPOS_HIMETRIC ysrc, OLE_XSIZE_HIMETRIC cxsrc,
                                           OLE_YSIZE_HIMETRIC cysrc, const RECT* bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE set_hPal(OLE_HANDLE pal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurDC(HDC* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE SelectPicture(HDC in, HDC* out, OLE_HANDLE* bitmap) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_KeepOriginalFormat(BOOL* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_KeepOriginalFormat(BOOL keep) = 0;
  virtual HRESULT STDMETHODCALLTYPE PictureChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveAsFile(IStream* stream, BOOL save_mem_copy, LONG* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Attributes(DWORD* out) = 0;

 protected:
  ~IPicture() = default;
};
typedef IPicture* LPPICTURE;

extern "C" {
#endif
extern WINP_API const IID IID_ISequentialStream;
extern WINP_API const IID IID_IStream;
extern WINP_API const IID IID_IPicture;
// A stream over the block (null: a new one); the block is freed with the last stream when asked.
// Writes past the end grow only a block the stream made, until GetHGlobalFromStream hands it out.
WINP_API HRESULT WINAPI CreateStreamOnHGlobal(HGLOBAL mem, BOOL delete_on_release, LPSTREAM* out);
WINP_API HRESULT WINAPI GetHGlobalFromStream(LPSTREAM stream, HGLOBAL* out);
// Reads `size` bytes (0: to the stream's end) and decodes them; CTL_E_INVALIDPICTURE for data
// that is not a picture or breaks the readers' limits. A GIF gives its first image at that
// image's own size, its transparent index see-through; an .ico its image nearest SM_CXICON.
WINP_API HRESULT WINAPI OleLoadPicture(LPSTREAM stream, LONG size, BOOL runmode, REFIID iid, LPVOID* out);
#ifdef __cplusplus
}
#endif
