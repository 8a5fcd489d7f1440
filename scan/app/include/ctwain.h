// The application side of TWAIN: the manager, the source, capabilities and the
// transfer-control triplets, with the states the application has to follow.
// Every operation runs on the application's main thread.
#pragma once

#include <win/mfc.h>
#include <win/twain.h>

class CTwain {
 public:
  // Loads and opens the manager only when given a window.
  explicit CTwain(HWND parent = nullptr);
  // Slot 0: closes the manager (the source first) and frees its library.
  virtual ~CTwain();
  CTwain(const CTwain&) = delete;
  CTwain& operator=(const CTwain&) = delete;

  // The virtual slots 1 to 11, in this order.
  virtual void FillAppIdentity();
  virtual BOOL FindSourceByName(const char* product_name);
  virtual BOOL OpenDataSource(const TW_IDENTITY* identity = nullptr);
  // 0 transfer, 1 skip this image, 2 stop all.
  virtual int DecideTransfer(const TW_IMAGEINFO* info);
  virtual void CloseDataSource();
  virtual BOOL EnableDataSource(BOOL show_ui);
  virtual BOOL DisableDataSource();
  virtual BOOL MayCloseSource();
  virtual void HandleSourceEvent(TW_UINT16 message);
  // TRUE while transfers are pending.
  virtual BOOL GetImage(const TW_IMAGEINFO* info);
  virtual void TakeNativeImage(HANDLE bitmap, const TW_IMAGEINFO* info);

  BOOL LoadSourceManager(HWND parent);
  BOOL CallDSM(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
               TW_MEMREF data);
  BOOL GetCap(TW_CAPABILITY* cap, TW_UINT16 capability, TW_UINT16 container);
  BOOL GetCapOneValue(TW_UINT16 capability, TW_UINT32* value);
  BOOL SetCap(TW_CAPABILITY* cap);
  BOOL SetCapOneValue(TW_UINT16 capability, TW_UINT32 value, BOOL is_signed);
  BOOL SetTransferCount(int count);
  BOOL StartAcquire(int count, BOOL show_ui);
  BOOL QueryImageInfo(TW_IMAGEINFO* info);
  // TRUE while more transfers are pending.
  BOOL FinishTransfer();
  BOOL ResetPendingTransfers();
  BOOL RegisterDSCallback(TWAINCALLBACKPROC proc, TW_UINT32 reference);
  void CloseSourceManager();

  // The fields, in order.
  HMODULE m_hDSMLib = nullptr;
  DSMENTRYPROC m_pDSMProc = nullptr;
  TW_IDENTITY m_AppId{};
  TW_IDENTITY m_Source{};
  TW_STATUS m_Status{};
  TW_UINT16 m_rc = TWRC_SUCCESS;
  HWND m_hParent = nullptr;
  BOOL m_bSourceSelected = FALSE;
  BOOL m_bDSMOpen = FALSE;
  BOOL m_bSourceOpen = FALSE;
  BOOL m_bSourceEnabled = FALSE;
  int m_nModalUI = 1;
  int m_nImageCount = -1;
  TW_IMAGEINFO m_ImageInfo{};
  TW_BOOL m_bEndOfJob = FALSE;
  TW_UINT16 m_nLastXferResult = TWRC_SUCCESS;
  BOOL m_bTransferRunning = FALSE;

 protected:
  BOOL ManagerAndSourceOpen() const { return m_hDSMLib && m_pDSMProc && m_bDSMOpen && m_bSourceOpen; }
};
