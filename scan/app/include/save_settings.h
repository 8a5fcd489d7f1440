// The save settings that the TWAIN data source's interface writes for the
// scanning application (imgSaveSettings.dat), the target path built from
// them, and the actions run after a finished batch: open the file, open its
// folder with the saved files selected, or hand them to a mail program.
#pragma once

#include <win/mfc.h>

#include <cstddef>

class COutputWriter;

// One record of imgSaveSettings.dat, 2132 bytes, little-endian; texts are
// UTF-16 with a terminating zero.
struct SaveSettings {
  WCHAR szFolder[260];       // output folder
  WCHAR szFileName[260];     // file name without extension
  WCHAR szExtension[260];    // extension without the dot: selects the output type
  BOOL bOpenFile;            // open the file after scanning
  BOOL bOpenFolder;          // open the folder with the saved files selected
  BOOL bSendMail;            // mail the saved files (wins over the two above)
  WCHAR szMailProgram[260];  // the user's mail program; empty: the default client
  DWORD dwManualDuplex;      // with bPageReorder, makes an OCR batch keep its pages
  DWORD dwReserved;
  BOOL bMergeScan;
  BOOL bPageReorder;  // low byte tested
  BOOL bIDCardScan;
  DWORD IDCardLayout;  // 0 to 3
  BOOL skipblankpage;
  BOOL bAutoCrop;  // low byte tested: the transfer reads the record again
  DWORD clipwidth;
  DWORD clipheight;
};
static_assert(offsetof(SaveSettings, szFolder) == 0 && offsetof(SaveSettings, szFileName) == 520 &&
              offsetof(SaveSettings, szExtension) == 1040 && offsetof(SaveSettings, bOpenFile) == 1560 &&
              offsetof(SaveSettings, bOpenFolder) == 1564 && offsetof(SaveSettings, bSendMail) == 1568 &&
              offsetof(SaveSettings, szMailProgram) == 1572 && offsetof(SaveSettings, dwManualDuplex) == 2092 &&
              offsetof(SaveSettings, dwReserved) == 2096 && offsetof(SaveSettings, bMergeScan) == 2100 &&
              offsetof(SaveSettings, bPageReorder) == 2104 && offsetof(SaveSettings, bIDCardScan) == 2108 &&
              offsetof(SaveSettings, IDCardLayout) == 2112 && offsetof(SaveSettings, skipblankpage) == 2116 &&
              offsetof(SaveSettings, bAutoCrop) == 2120 && offsetof(SaveSettings, clipwidth) == 2124 &&
              offsetof(SaveSettings, clipheight) == 2128 && sizeof(SaveSettings) == 2132);

// The driver ini file as the start-up finds it (the Windows folder + the
// module name without its last seven characters + ".ini"; empty when the name
// is not longer than that), and its `File Prefix` of section TWAIN.
CString DriverIniPath();
CString ModelPrefix();

// The application-data folder + `Setting Path` + "imgSaveSettings.dat"; the
// folders that `Setting Folder` and `Setting Path` (section TWAIN of the
// driver ini, each appended to the application-data folder) name are made.
// `capacity` in characters; the result is cut to fit with its terminator.
void GetSettingsFilePath(LPWSTR path, DWORD capacity);

// 0 when `path` has a folder part: `folder` (260 characters) gets it with its
// trailing "\" or "/"; -1 otherwise (folder empty).
int GetPathFolder(LPCWSTR path, LPWSTR folder);

// Reads one whole record from `file`; FALSE (record untouched) when the file
// cannot be opened, is shorter than a record, or its folder, name or extension
// do not make a safe target (see BuildTargetPath).
BOOL ReadSaveSettingsFile(LPCWSTR file, SaveSettings& record);

// Target path = folder, a "\" unless it ends with one, name, ".", extension,
// into `target` (260 characters). FALSE (target empty) when the folder is not
// absolute, the name or extension is not one plain path component, or the
// result would need more than 259 characters.
BOOL BuildTargetPath(const SaveSettings& record, LPWSTR target);

// Removes the folders of mail copies (under the temporary folder) whose
// mail program has ended; the application calls it at start.
void RemoveStaleMailCopies();

// The scan dialog's share of the save settings: the last record, the target
// path built from it and the saved-file list of the batch.
class CSaveSettings {
 public:
  CSaveSettings();

  // TRUE when the record was read; rebuilds the target path (empty on failure).
  BOOL GetSaveSettings();
  // TRUE when the record was read; the target path stays.
  BOOL ReloadSaveSettings();
  // After a finished batch: frees the kept pages, waits for the progress
  // window to be gone, then mails, or opens the file and/or the folder.
  void DoAfterScan(const COutputWriter& writer);
  // 0 when a mail program was started, -1 otherwise.
  int SentToEmail(const COutputWriter& writer);
  // Starts "<program folder>\<prefix>mail.exe" with `param` as its whole
  // command line, hidden, without waiting; TRUE when it started.
  BOOL UseMAPItoSendEmail(LPCWSTR param);

  // The quoted list for a mail program: " \"a\" \"b\" " with the OCR types'
  // TIFF names mapped to the documents the runner made. FALSE when the list
  // would not fit a command line with `reserve` more characters.
  BOOL BuildMailFileList(int output_type, CString& list, int reserve) const;
  // The files the after-scan actions act on: the saved-file list, for the OCR
  // types the documents (those that exist).
  void ActionFiles(int output_type, CStringArray& files) const;

  SaveSettings m_SaveSettings;
  WCHAR m_szTargetPath[260];
  CStringArray m_SavedFiles;

 private:
  BOOL Read(bool rebuild_target);
};
