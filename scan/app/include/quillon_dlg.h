// The hidden scan dialog: opens the data source, takes every pending page by
// buffered memory transfer into page buffers, routes them (blank, ID card,
// output writer) and finishes each batch.
#pragma once

#include <ctwain.h>
#include <output_writer.h>
#include <progress.h>
#include <save_settings.h>
#include <win/mfc.h>

#include <deque>

#define WM_SCANAPP_TWAINEVENT 0x410
#define WM_SCANAPP_SYNCTITLE 0x943
#define WM_DS_OUTPUT_ERROR 0xA41
// Posted to itself: the dialog stays hidden once its modal loop has shown it.
#define kHideAgain (WM_APP + 0x10)
#define CAP_CUSTOM_SCANAPP 0x8123
#define CAP_CUSTOM_MERGESCAN 0x8125
#define CAP_CUSTOM_IDCARDSCAN 0x8126

class CQuillonApp;

class CQuillonDlg : public CDialog, public CTwain {
 public:
  enum { IDD = 102 };
  explicit CQuillonDlg(CWnd* parent = nullptr);
  ~CQuillonDlg() override;

  BOOL OnInitDialog() override;
  BOOL PreTranslateMessage(MSG* msg) override;

  // Slot 5: the base, then WM_CLOSE to this window.
  void CloseDataSource() override;
  void HandleSourceEvent(TW_UINT16 message) override;
  BOOL GetImage(const TW_IMAGEINFO* info) override;
  BOOL GetImageKept(const TW_IMAGEINFO* info);
  void TransferImage();
  LRESULT DoTwainEvent(TW_UINT16 message);
  // One page by memory transfer into `page` (`page_bytes` of padded rows):
  // the code that ended the transfer, TWRC_FAILURE for a strip that does not
  // fit, or 0xFFFF when the source has no memory transfer.
  TW_UINT16 TransferPage(const TW_IMAGEINFO& info, APP& page, DWORD page_bytes, LONG* bytes_per_row);

  static TW_UINT16 WINAPI TwainCallback(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 group, TW_UINT16 dat,
                                        TW_UINT16 message, TW_MEMREF data);

  HICON m_hIcon = nullptr;
  CSaveSettings m_Settings;  // the record, the target path and the saved-file list
  int m_nBlankPages = 0;
  COutputWriter m_Writer;
  CImageStaticUpgrade m_Bitmaps[21];

  // The manual-duplex event of this transfer group, once opened.
  HANDLE m_hManualDuplex = nullptr;
  // The dialog the callback sends to.
  static CQuillonDlg* s_pDialog;

 protected:
  void OnOK() override;
  afx_msg void OnPaint();
  afx_msg HCURSOR OnQueryDragIcon();
  afx_msg void OnSysCommand(UINT id, LPARAM lparam);
  afx_msg LRESULT OnTwainEvent(WPARAM wparam, LPARAM lparam);
  afx_msg LRESULT OnSyncTitle(WPARAM wparam, LPARAM lparam);
  afx_msg LRESULT OnHideAgain(WPARAM wparam, LPARAM lparam);
  DECLARE_MESSAGE_MAP()

 private:
  LRESULT HandleEvent(TW_UINT16 message);
  void FinishIDCardBatch();
  // The end of a batch: the kept pages go whatever the after-scan actions do.
  void EndBatch();
  BOOL OutputFolderMissing();
  BOOL IsIDCardMode() const { return m_Settings.m_SaveSettings.bIDCardScan && !m_Settings.m_SaveSettings.bMergeScan; }
  const CQuillonApp* App() const;

  // Events that came while one was handled (inside a message box or the OCR wait).
  bool m_bInEvent = false;
  std::deque<TW_UINT16> m_Queued;
};

// Runs the scan dialog modally as the application's main window.
void RunScanDialog(CWinApp& app);

// The bytes of a page of that width, length and depth in padded 32-bit rows,
// plus the room for the last transfer window; 0 when the information is not
// that of a page the application takes (sizes not above 0, bits not 1, 8 or
// 24, or a size beyond 32 bits).
DWORD PageBufferSize(const TW_IMAGEINFO& info, DWORD* padded_row = nullptr, DWORD* page_bytes = nullptr);
// The transfer buffer for the source's memory-transfer sizes and one padded row.
DWORD TransferBufferSize(const TW_SETUPMEMXFER& setup, DWORD padded_row);
