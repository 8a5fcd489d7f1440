// The scanning application's start-up: the driver ini file, the data source to
// open, the busy and single-instance checks, the user-interface language, the
// hidden scan dialog and the crash dump.
#pragma once

#include <win/mfc.h>

#include <atomic>

// Strings of the application's tables.
#define IDS_APP_NAME 101
#define IDS_OCR_CAPTION 102
#define IDS_OCR_WAIT 103
#define IDS_OCR_LIBRARY_ERROR 104
#define IDS_ENCODER_ERROR 105
#define IDS_RELABEL_OK 1090
#define IDS_RELABEL_ERROR 1094
#define IDS_OPEN_SOURCE_FAILED 1193
#define IDS_BLANK_PAGES 1217

class CQuillonApp : public CWinApp {
 public:
  CQuillonApp();
  BOOL InitInstance() override;
  int ExitInstance() override;

  char m_szSourceName[80] = {};
  HANDLE m_hSingleInstance = nullptr;
  BOOL m_bIDCardNoImageProcess = FALSE;

  DECLARE_MESSAGE_MAP()
};

// The application object of this process (null before one is made).
CQuillonApp* QuillonApp();

// ---- the environment ----
// The driver ini file: C:\Windows\<module name without its folder and its last
// seven characters>.ini; empty when the module name is not had or too short.
void GetIniFilePath(LPWSTR path /* MAX_PATH */);
void IniPathForModule(LPCWSTR module, LPWSTR path /* MAX_PATH */);
// The data-source name of the first attached scanner of the ini file's vendor
// whose product id has a non-empty "Data Source" entry.
BOOL GetTWAINSourceName(LPCWSTR ini_path, LPWSTR name /* 50 */);
// The wide name into the 8-bit field: at most 79 bytes, whole characters only.
void NarrowSourceName(LPCWSTR name, char (&out)[80]);

// ---- the language ----
struct LanguageRow {
  const char16_t* registry_name;  // null: not reachable through the registry
  LANGID main_thread;
  LANGID progress_thread;
};
extern const LanguageRow kLanguages[31];
// Set by a resolution that yields Arabic or Hebrew; never cleared.
extern std::atomic<bool> g_bRightToLeft;

int Language();
int GetSystemLanguageIndex();
// The index of a user-interface language (English for one the table lacks).
int LanguageIndexOf(LANGID language);
LANGID LanguageIndexToLangId(int index);
// Resolves the index and sets the calling thread's UI language to the
// progress thread's identifier of the table.
void SetUILanguage();
// MB_RTLREADING when the right-to-left flag is set.
UINT MessageBoxReading();

// ---- the busy message box ----
// The texts the CBT hook puts on the box (strings 1090 and 1094).
extern CString g_strRelabelOK;
extern CString g_strRelabelTitle;
LRESULT CALLBACK CBTHookProc(int code, WPARAM wparam, LPARAM lparam);
void InstallRelabelHook();

// ---- the crash dump ----
LONG WINAPI QuillonExceptionFilter(PEXCEPTION_POINTERS info);
// The dump's name in the temporary folder for that time.
CString DumpFileName(const SYSTEMTIME& time);
