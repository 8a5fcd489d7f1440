// The wait window shown while the OCR runner works: a spinner drawn from
// bitmap resources on a thread of its own, and the two flags the threads share.
#pragma once

#include <output_writer.h>
#include <win/mfc.h>

// A static control holding one bitmap resource, drawn with white transparent.
class CImageStaticUpgrade : public CStatic {
  DECLARE_DYNAMIC(CImageStaticUpgrade)
 public:
  CImageStaticUpgrade();
  ~CImageStaticUpgrade() override;

  // Releases the bitmap held and loads resource `id` of the application; the
  // description stays zero when there is none.
  void SetBitmapId(UINT id);
  // Draws the bitmap at (0, 0) of `dc` at its own size, white transparent.
  void DrawTo(HDC dc);

  HBITMAP m_hBitmap = nullptr;
  BITMAP m_Bitmap{};
  COLORREF m_crKey = RGB(255, 255, 255);

 protected:
  afx_msg void OnPaint();
  DECLARE_MESSAGE_MAP()
};

// Draws width x height of `source` at (source_x, source_y) onto `target` at
// (x, y), leaving the target unchanged where the source has the key colour.
// 1 after drawing, 0 when a drawing object could not be made.
int DrawTransparent(HDC target, int x, int y, int width, int height, HDC source, int source_x, int source_y,
                    COLORREF key);

// The spinner's frames, in order, and the ring drawn under each.
extern const UINT kSpinnerFrames[20];
constexpr UINT kSpinnerRing = 172;
constexpr int kProgressDialog = 129;
constexpr int kSpinnerArea = 1002;

// bStopProgress and bProgressClosed (declared with the output writer, defined here): the
// progress thread sets bProgressClosed on every way out.

// Starts the progress thread (81920 bytes of stack, lowest priority) drawing
// with `bitmaps` (the first 20 of the scan dialog's 21) and dialog 129 of
// `resources` (null: the program). 1 when started; otherwise bProgressClosed
// is set again and 255 returned.
int StartProgressWindow(CImageStaticUpgrade* bitmaps, HINSTANCE resources = nullptr);
