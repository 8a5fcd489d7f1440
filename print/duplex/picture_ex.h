// A static control that shows a picture and plays animated GIF data: each
// frame is cut out as a GIF of its own and decoded once at load, then a thread
// of the control renders the frames into an off-screen surface that the paint
// handler copies to the window.
#pragma once

#include <win/mfc.h>
#include <win/olectl.h>

#include <vector>

class CPictureEx : public CStatic {
 public:
  // Bounds on what the data may ask for: a side of the surface, the number of
  // frames and the bytes of all decoded frames together.
  static constexpr LONG kMaxSide = 4096;
  static constexpr size_t kMaxFrames = 4096;
  static constexpr unsigned long long kMaxDecodedBytes = 256ull << 20;

  struct FrameInfo {
    IPicture* picture = nullptr;
    LONG width = 0;
    LONG height = 0;
    LONG left = 0;
    LONG top = 0;
    int delay = -1;  // hundredths of a second; -1 without a graphic control extension
    int disposal = 0;
  };

  CPictureEx();
  ~CPictureEx() override;

  BOOL LoadFromResource(UINT id, LPCWSTR type);
  // The caller keeps and frees `mem`.
  BOOL LoadFromMemory(HGLOBAL mem, DWORD size);
  // TRUE only when a single picture was drawn; a GIF of several frames starts its thread.
  BOOL StartAnimation();
  void StopAnimation();
  void ReleasePicture();
  BOOL PrepareSurface(LONG width, LONG height);

  // For the tests and the dialog.
  SIZE PictureSize() const { return SIZE{m_width, m_height}; }
  size_t FrameCount() const;
  bool IsGif() const { return m_bIsGif != 0; }
  bool IsPlaying() const;
  bool HasThread() const { return m_hThread != nullptr; }
  // The frame the thread shows or is about to show.
  UINT CurrentFrame() const;
  COLORREF Background() const { return m_clrBackground; }
  // Copies the surface's pixels (0x00BBGGRR, top row first) under its lock.
  bool SurfacePixels(std::vector<COLORREF>& out) const;

 protected:
  afx_msg void OnPaint();
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()

 private:
  // What the animation thread touches lives apart from the control, so that a
  // thread that never ends can be left holding it.
  struct Shared {
    CRITICAL_SECTION lock;
    HWND hwnd = nullptr;
    HDC surface = nullptr;
    HBITMAP surface_bitmap = nullptr;
    HGDIOBJ surface_old = nullptr;
    HDC save = nullptr;
    HBITMAP save_bitmap = nullptr;
    HGDIOBJ save_old = nullptr;
    std::vector<FrameInfo> frames;
    COLORREF background = 0xFFFFFF;
    LONG width = 0, height = 0;
    volatile LONG frame = 0;
    volatile LONG playing = 0;
    volatile LONG stop = 0;
    HANDLE stop_event = nullptr;
    Shared();
    ~Shared();
  };

  static DWORD WINAPI AnimationThread(LPVOID param);
  static void FillFrame(Shared& s, const FrameInfo& f, COLORREF color);
  bool ParseBlocks(DWORD at, DWORD& length, int& kind) const;
  bool WalkFrame(DWORD& at, FrameInfo* info, DWORD* first, DWORD* end) const;
  bool DecodeWhole(HGLOBAL mem, DWORD size, IPicture** out) const;

  // Fields in the order the control keeps them.
  LONG m_width = 0;
  LONG m_height = 0;
  COLORREF m_clrBackground = 0xFFFFFF;
  UINT m_nCurrFrame = 0;
  UINT m_nDataSize = 0;
  UINT m_nCurrOffset = 0;
  UINT m_nGlobalCTSize = 0;
  BOOL m_bIsGif = FALSE;
  BOOL m_bIsPlaying = FALSE;
  BOOL m_bExitThread = FALSE;
  BOOL m_bIsInitialized = FALSE;
  Shared* m_shared = nullptr;  // the surface and save contexts with their bitmaps, the frame list
  HANDLE m_hThread = nullptr;
  HANDLE m_hExitEvent = nullptr;
  IPicture* m_pPicture = nullptr;
  const BYTE* m_pGIFHeader = nullptr;
  const BYTE* m_pRawData = nullptr;
  const BYTE* m_pGIFLSDescriptor = nullptr;
};
