// OleLoadPicture and IPicture: the data is read whole from the stream, recognised by its first
// bytes and decoded into a bitmap (with a mask where the picture is see-through) or an icon that
// the picture owns. Sizes are HIMETRIC at the screen's dots per inch.
#include <win/kernel.h>
#include <win/olectl.h>
#include <win/user.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "gdi/gdi.h"
#include "ole/picture.h"

extern "C" {
// Turns a stream into a COM picture object: the bytes are read, their signature picks a decoder,
// and the pixels or icon go to a Picture that owns the GDI handles until its last Release.
// set_pixels or set_icon has to run before the object is handed out, because they fix the pixel
// and HIMETRIC sizes that Render uses to map source rectangles. Masked drawing also depends on
// set_pixels having turned the transparent pixels black.
const IID IID_IPicture = {0x7BF80980, 0xBF32, 0x101A, {0x8B, 0xBB, 0x00, 0xAA, 0x00, 0x30, 0x0C, 0xAB}};
}

namespace {

using winp::gdi::Dib;

const IID kUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr uint64_t kMaxData = 300ull << 20;

// The desktop's dots per inch (a memory DC answers them without the screen's surface).
int screen_dpi(int index) {
  HDC dc = CreateCompatibleDC(nullptr);
  int d = dc ? GetDeviceCaps(dc, index) : 96;
  if (dc) DeleteDC(dc);
  return d > 0 ? d : 96;
}

// a * b / c rounded to the nearest, held within 32 bits.
LONG muldiv(int64_t a, int64_t b, int64_t c) {
  if (!c) return 0;
  long double q = std::round((long double)a * b / c);
  return (LONG)std::clamp<long double>(q, INT32_MIN, INT32_MAX);
}

// Holds either an icon or a colour bitmap with an optional mask. It starts with one reference,
// which OleLoadPicture passes to its caller or releases on failure; the private destructor leaves
// Release as the way to end it.
class Picture final : public IPicture {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == kUnknown || iid == IID_IPicture) {
      *out = static_cast<IPicture*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The decremented value is kept in a local, so just one thread sees zero and the object is not
    // read after the delete.
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }

  // The picture keeps ownership: the handle is good only as long as the picture lives, and the
  // caller must not delete it.
  HRESULT STDMETHODCALLTYPE get_Handle(OLE_HANDLE* out) override {
    if (!out) return E_POINTER;
    *out = icon_ ? reinterpret_cast<OLE_HANDLE>(icon_) : reinterpret_cast<OLE_HANDLE>(color_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_hPal(OLE_HANDLE* out) override {
    if (!out) return E_POINTER;
    *out = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Type(SHORT* out) override {
    if (!out) return E_POINTER;
    *out = icon_ ? PICTYPE_ICON : PICTYPE_BITMAP;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Width(OLE_XSIZE_HIMETRIC* out) override {
    if (!out) return E_POINTER;
    *out = hm_w_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Height(OLE_YSIZE_HIMETRIC* out) override {
    if (!out) return E_POINTER;
    *out = hm_h_;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Render(HDC hdc, LONG x, LONG y, LONG cx, LONG cy, OLE_XPOS_HIMETRIC xs, OLE_YPOS_HIMETRIC ys,
                                   OLE_XSIZE_HIMETRIC cxs, OLE_YSIZE_HIMETRIC cys, const RECT*) override {
    if (!hdc || !cx || !cy || !cxs || !cys) return E_INVALIDARG;
    // An icon is drawn whole into the target; the source rectangle is not applied to it.
    if (icon_) return DrawIconEx(hdc, x, y, icon_, cx, cy, 0, nullptr, DI_NORMAL) ? S_OK : E_FAIL;
    // HIMETRIC runs bottom up: source y hm_h_ is the top row.
    LONG sx = muldiv(xs, w_, hm_w_), sw = muldiv(cxs, w_, hm_w_);
    // With ys = hm_h_ and cys = -hm_h_ this gives sy = 0 and sh = h_, the whole picture upright.
    LONG sy = muldiv((int64_t)hm_h_ - ys, h_, hm_h_), sh = muldiv(-(int64_t)cys, h_, hm_h_);
    // A source that rounds to zero pixels leaves nothing to draw, which is not an error.
    if (!sw || !sh) return S_OK;
    std::lock_guard<std::mutex> turn(render_mu_);  // its bitmaps go into one DC at a time
    // A source running backwards mirrors the target instead.
    if (sw < 0) sx += sw, sw = -sw, x += cx, cx = -cx;
    // For h_ = 10, ys = 0 and cys = hm_h_, sy = 10 and sh = -10 become 0 and 10, while a target of
    // y = 0, cy = 20 becomes y = 20, cy = -20, drawn upside down.
    if (sh < 0) sy += sh, sh = -sh, y += cy, cy = -cy;
    HDC mem = CreateCompatibleDC(hdc);
    if (!mem) return E_OUTOFMEMORY;
    // COLORONCOLOR drops surplus rows and columns when shrinking, where the default mode would AND
    // them together and darken the picture.
    int mode = SetStretchBltMode(hdc, COLORONCOLOR);
    HGDIOBJ old = SelectObject(mem, mask_ ? mask_ : color_);
    BOOL ok = old != nullptr;
    if (ok && mask_) {
      // A monochrome source is drawn with its 0 bits in the text colour and its 1 bits in the
      // background colour. SRCAND thus keeps the target where the mask is set and blackens the
      // rest, and SRCPAINT then adds the colours.
      COLORREF text = SetTextColor(hdc, RGB(0, 0, 0)), bk = SetBkColor(hdc, RGB(255, 255, 255));
      ok = StretchBlt(hdc, x, y, cx, cy, mem, sx, sy, sw, sh, SRCAND) && SelectObject(mem, color_) &&
           StretchBlt(hdc, x, y, cx, cy, mem, sx, sy, sw, sh, SRCPAINT);
      SetTextColor(hdc, text);
      SetBkColor(hdc, bk);
    } else if (ok) {
      ok = StretchBlt(hdc, x, y, cx, cy, mem, sx, sy, sw, sh, SRCCOPY);
    }
    // Putting the DC's first bitmap back frees the picture's own one for the next Render.
    if (old) SelectObject(mem, old);
    DeleteDC(mem);
    SetStretchBltMode(hdc, mode);
    return ok ? S_OK : E_FAIL;
  }

  HRESULT STDMETHODCALLTYPE set_hPal(OLE_HANDLE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurDC(HDC* out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SelectPicture(HDC, HDC*, OLE_HANDLE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_KeepOriginalFormat(BOOL* out) override {
    if (!out) return E_POINTER;
    *out = keep_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_KeepOriginalFormat(BOOL keep) override {
    // Only remembered for get_KeepOriginalFormat; drawing does not depend on it.
    keep_ = keep;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PictureChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SaveAsFile(IStream*, BOOL, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Attributes(DWORD* out) override {
    if (!out) return E_POINTER;
    *out = (icon_ || mask_) ? PICTURE_TRANSPARENT : 0;
    return S_OK;
  }

  // Takes the decoded pixels into bitmaps of its own.
  bool set_pixels(const Dib& d) {
    BITMAPINFO bmi{};
    // The negative height makes the rows run top down, the order in which d.px is copied.
    bmi.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), d.w, -d.h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    color_ = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!color_) return false;
    auto* px = static_cast<uint32_t*>(bits);
    bool see_through = !d.mask.empty();
    // Transparent pixels must be 0 so that SRCPAINT leaves the target unchanged there; the top
    // byte of the others is dropped.
    for (size_t i = 0; i < d.px.size(); ++i) px[i] = (see_through && d.mask[i]) ? 0 : (d.px[i] & 0xFFFFFF);
    if (see_through) {
      // A width of 17 needs 3 bytes and gets (32 / 16) * 2 = 4.
      LONG stride = ((d.w + 15) / 16) * 2;  // CreateBitmap's rows are WORD-aligned
      std::vector<BYTE> m;
      try {
        m.assign((size_t)stride * d.h, 0);
      } catch (const std::bad_alloc&) {
        return false;
      }
      // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1 of its row.
      for (LONG y = 0; y < d.h; ++y)
        for (LONG x = 0; x < d.w; ++x)
          if (d.mask[(size_t)y * d.w + x]) m[(size_t)y * stride + x / 8] |= (BYTE)(0x80 >> (x & 7));
      mask_ = CreateBitmap(d.w, d.h, 1, 1, m.data());
      // The colour bitmap made above is not leaked, as the destructor frees it when the caller
      // releases the picture.
      if (!mask_) return false;
    }
    set_size(d.w, d.h);
    return true;
  }
  // Takes ownership of the icon, which the destructor destroys.
  void set_icon(HICON ic) {
    icon_ = ic;
    LONG cx = 0, cy = 0;
    winp::gdi::icon_size(ic, cx, cy);
    set_size(cx, cy);
  }

 private:
  ~Picture() {
    if (color_) DeleteObject(color_);
    if (mask_) DeleteObject(mask_);
    if (icon_) DestroyIcon(icon_);
  }
  void set_size(LONG w, LONG h) {
    w_ = w;
    h_ = h;
    // 2540 HIMETRIC units make an inch: 100 pixels at 96 dpi become 2646.
    hm_w_ = muldiv(w, 2540, screen_dpi(LOGPIXELSX));
    hm_h_ = muldiv(h, 2540, screen_dpi(LOGPIXELSY));
  }

  std::atomic<ULONG> refs_{1};
  std::mutex render_mu_;
  HBITMAP color_ = nullptr, mask_ = nullptr;
  HICON icon_ = nullptr;
  LONG w_ = 0, h_ = 0, hm_w_ = 0, hm_h_ = 0;
  BOOL keep_ = TRUE;
};

// The stream's next `size` bytes (0: all that is left).
HRESULT read_all(IStream* s, LONG size, std::vector<BYTE>& out) {
  uint64_t want = size > 0 ? (uint64_t)size : kMaxData + 1;
  if (size <= 0) {
    STATSTG st{};
    LARGE_INTEGER zero{};
    ULARGE_INTEGER pos{};
    // Seeking by zero only reports the position, so a stream of 1000 bytes standing at 200 yields
    // 800.
    if (SUCCEEDED(s->Stat(&st, STATFLAG_NONAME)) && SUCCEEDED(s->Seek(zero, STREAM_SEEK_CUR, &pos)) &&
        st.cbSize.QuadPart >= pos.QuadPart)
      want = st.cbSize.QuadPart - pos.QuadPart;
  }
  if (want > kMaxData) return CTL_E_INVALIDPICTURE;
  try {
    while (out.size() < want) {
      // Growing by at most 1 MiB at a time keeps a large claimed size from allocating memory
      // before data arrives.
      size_t chunk = (size_t)std::min<uint64_t>(want - out.size(), 1 << 20);
      size_t at = out.size();
      out.resize(at + chunk);
      ULONG got = 0;
      HRESULT hr = s->Read(out.data() + at, (ULONG)chunk, &got);
      // Trimmed to what was read; the min guards against a stream that reports more than it was
      // asked for.
      out.resize(at + std::min<size_t>(got, chunk));
      if (FAILED(hr)) return hr;
      // A short read counts as the end of the stream and still succeeds, leaving the decoder to
      // judge the shorter data.
      if (got < chunk) break;
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace

extern "C" {

HRESULT WINAPI OleLoadPicture(LPSTREAM stream, LONG size, BOOL, REFIID iid, LPVOID* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!stream) return E_POINTER;
  // Checked before reading, so an unsupported interface leaves the stream where it was.
  if (!(iid == IID_IPicture) && !(iid == kUnknown)) return E_NOINTERFACE;
  std::vector<BYTE> data;
  HRESULT hr = read_all(stream, size, data);
  if (FAILED(hr)) return hr;
  const BYTE* p = data.data();
  size_t n = data.size();
  auto* pic = new Picture();
  bool ok = false;
  Dib d;
  if (n >= 6 && std::memcmp(p, "GIF8", 4) == 0) {
    ok = winp::ole::decode_gif(p, n, d) && pic->set_pixels(d);
  } else if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) {
    ok = winp::ole::decode_jpeg(p, n, d) && pic->set_pixels(d);
  } else if (n >= 2 && p[0] == 'B' && p[1] == 'M') {
    ok = winp::gdi::decode_dib(p, n, true, false, d) && pic->set_pixels(d);
  } else if (n >= 6 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0) {
    HICON ic = winp::gdi::icon_from_bytes(p, n, 0, 0, 0);
    if (ic) pic->set_icon(ic), ok = true;
  }
  if (!ok) {
    // Drops the only reference, which also frees whatever a failed set_pixels had already created.
    pic->Release();
    return CTL_E_INVALIDPICTURE;
  }
  *out = static_cast<IPicture*>(pic);
  return S_OK;
}

}  // extern "C"
