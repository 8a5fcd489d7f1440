// State the window classes share between their sources: the permanent
// window map, each thread's temporaries, current message and thread object.
#pragma once

#include <win/mfc/afxwin.h>

#include <type_traits>
#include <unordered_map>

namespace winp::mfc {

// A thread's temporary wrappers of handles no object owns.
struct TempMaps {
  std::unordered_map<HWND, CWnd*> windows;
  std::unordered_map<HDC, CDC*> dcs;
  struct Gdi {
    CGdiObject* obj;
    DWORD type;
  };
  std::unordered_map<HGDIOBJ, Gdi> gdi;
  ~TempMaps();
  void clear_windows();
  void clear_dcs();
  void clear_gdi();
};

// Plain values only, so it stays readable while a thread's (or the
// process's) last objects are destroyed.
struct ThreadState {
  CWinThread* thread = nullptr;
  // The message AfxWndProc is handling, for CWnd::Default.
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  // The dialog object CDialog is creating; the first dialog-procedure call
  // of the new window attaches it.
  CDialog* pending_dialog = nullptr;
};

ThreadState& thread_state();
TempMaps& temp_maps();

}  // namespace winp::mfc

static_assert(std::is_trivially_destructible_v<winp::mfc::ThreadState>);
