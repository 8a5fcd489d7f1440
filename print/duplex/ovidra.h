// The manual-duplex prompt: the application and its two dialogs.
#pragma once

#include "picture_ex.h"

#include <win/mfc.h>

constexpr UINT kCloseMessage = 0x0478;

// The running-prompt search: stops at the first top-level window whose "Duplex" property is 100.
BOOL CALLBACK FindRunningPrompt(HWND hwnd, LPARAM found);

// What both dialogs share: start-up, the static colours, the caption hit test and closing.
class COvidraDlgBase : public CDialog {
 public:
  COvidraDlgBase(UINT id_template, LPCWSTR command_line);
  ~COvidraDlgBase() override;
  // The close message 0x0478, then the dialog keys.
  BOOL PreTranslateMessage(MSG* msg) override;

 protected:
  BOOL OnInitDialog() override;

  afx_msg HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT ctl_color);
  afx_msg LRESULT OnNcHitTest(CPoint point);
  afx_msg void OnCloseButton();
  // The picture chosen by case-sensitive model words of the command line: 0, 1 or 2.
  int ModelGroup() const;
  // "BACKGROUND" stretched over the client area.
  void PaintBackground(HDC dc);

  HICON m_hIcon = nullptr;
  CButton m_btnClose;
  HBRUSH m_brTitle = nullptr;
  HBRUSH m_brStep = nullptr;
  HBRUSH m_brLogo = nullptr;
  const WCHAR* m_cmdLine;
  DECLARE_MESSAGE_MAP()
};

class COvidraDlg : public COvidraDlgBase {
 public:
  explicit COvidraDlg(LPCWSTR command_line);
  CPictureEx& Picture() { return m_picture; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  afx_msg void OnPaint();

  CPictureEx m_picture;
  DECLARE_MESSAGE_MAP()
};

class COvidraDlgArabic : public COvidraDlgBase {
 public:
  explicit COvidraDlgArabic(LPCWSTR command_line);

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  afx_msg void OnPaint();
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg void OnDestroy();
  // Draws a frame bitmap stretched over button 1001.
  void DrawFrame(HBITMAP bitmap);

  CButton m_btnFrames;
  DECLARE_MESSAGE_MAP()
};

class COvidraApp : public CWinApp {
 public:
  COvidraApp();
  BOOL InitInstance() override;
};
