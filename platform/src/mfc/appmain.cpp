// The entry of a program built on the application class: main() hands the
// command line after the program name and the start-up show state to
// AfxWinMain and ends the process with its full exit code, after the
// static objects (the application object among them) are destroyed.
#include <win/mfc/afxwin.h>

int main() {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  ::GetStartupInfoW(&si);
  int show = (si.dwFlags & STARTF_USESHOWWINDOW) ? si.wShowWindow : SW_SHOWDEFAULT;
  int code = AfxWinMain(::GetModuleHandleW(nullptr), nullptr, AfxCommandLineTail(::GetCommandLineW()), show);
  ::ExitProcess(static_cast<UINT>(code));
}
