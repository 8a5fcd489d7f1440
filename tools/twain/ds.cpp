// The data source over the scanner driver: its dialog holds the save and scan
// settings; Scan runs one job through the driver's exports per transfer group
// and streams the driver's rows straight into the application's strips.
//
// Its file is "<model prefix>DS.ds" in the twain folder beside
// "<model prefix>Velkor.dll". The save settings go to the application-data
// folder + `Setting Path` of the driver ini + "imgSaveSettings.dat"; the scan
// settings come from C:\ProgramData\TESSARO\<prefix>\twainds.ini, whose [answers] Step1, Step2,
// ... are played through the window layer's test driver once the dialog is up, and its [prompts]
// answer the source's own prompts (the turn of the stack, the next group), so that a user's run
// needs no hand on the dialogs.
//
// Manual two-sided scanning: the fronts come from the feeder as one job; after the last of them
// the event "Global\manual_duplex" is made (the application splits its batch there) and a prompt
// asks the user to turn the stack; the backs, last sheet first as a turned stack gives them, come
// as a second job in the same transfer group. Merge and ID-card scans keep their dialog open
// between groups, and the capabilities 0x8125 and 0x8126 say so to the application.
#include <win/kernel.h>
#include <win/shell.h>
#include <win/twain.h>
#include <win/user.h>
#include <winp/ui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- the save-settings record the application reads ----
#pragma pack(push, 4)
struct SaveSettings {
  WCHAR folder[260];
  WCHAR name[260];
  WCHAR extension[260];
  BOOL open_file;
  BOOL open_folder;
  BOOL send_mail;
  WCHAR mail_program[260];
  DWORD manual_duplex;
  DWORD unused;
  BOOL merge_scan;
  BOOL reorder;
  BOOL id_card_scan;
  DWORD id_card_layout;
  BOOL skip_blank;
  BOOL auto_crop;
  DWORD clip_width;
  DWORD clip_height;
};
#pragma pack(pop)
static_assert(sizeof(SaveSettings) == 2132);
static_assert(offsetof(SaveSettings, name) == 520 && offsetof(SaveSettings, extension) == 1040);
static_assert(offsetof(SaveSettings, open_file) == 1560 && offsetof(SaveSettings, send_mail) == 1568);
static_assert(offsetof(SaveSettings, mail_program) == 1572 && offsetof(SaveSettings, manual_duplex) == 2092);
static_assert(offsetof(SaveSettings, merge_scan) == 2100 && offsetof(SaveSettings, id_card_scan) == 2108);
static_assert(offsetof(SaveSettings, skip_blank) == 2116 && offsetof(SaveSettings, clip_height) == 2128);

// ---- the driver's exports, in the order a job calls them ----
typedef void* ScannerHandle;
struct Driver {
  HMODULE module = nullptr;
  int(WINAPI* Open)(const char*, ScannerHandle*) = nullptr;
  int(WINAPI* Close)(ScannerHandle) = nullptr;
  int(WINAPI* SetScanParameter)(ScannerHandle, int, int, int, int, int, int, int, int, int) = nullptr;
  int(WINAPI* SetScanParameterAdj)(ScannerHandle, const int*, const int*, const int*, int, int, int, int) = nullptr;
  int(WINAPI* GetScanParameter)(ScannerHandle, int*, int*) = nullptr;
  int(WINAPI* StartScan)(ScannerHandle) = nullptr;
  int(WINAPI* ReadScanData)(ScannerHandle, BYTE*, int, int*) = nullptr;
  int(WINAPI* CancelScan)(ScannerHandle) = nullptr;
  int(WINAPI* GetADFStatus)(ScannerHandle) = nullptr;
};

constexpr int kStatusCancelled = 2;
constexpr int kStatusBusy = 3;
constexpr int kStatusNoDocs = 7;
constexpr int kStatusUnconnect = 12;

constexpr UINT kRaiseReady = WM_APP + 1;
constexpr UINT kRaiseCloseRequest = WM_APP + 2;
constexpr UINT kOutputError = 0xA41;  // posted by the application: the output folder is missing

constexpr int kFolder = 1001, kName = 1002, kType = 1003, kOpenFile = 1004, kOpenFolder = 1005, kMail = 1006,
              kMailProgram = 1007, kResolution = 1010, kMode = 1011, kPaper = 1012, kSource = 1013,
              kAddress = 1014, kManualDuplex = 1015, kMergeScan = 1016, kIDCardScan = 1017, kStatus = 1020;
constexpr int kGroupDialog = 101, kGroupText = 1101, kPromptDialog = 102, kPromptText = 1201;

const char16_t* const kTypes[] = {u"bmp", u"png", u"jpg", u"tif", u"pdf", u"ofd",  u"PDF(公文)",
                                  u"docx", u"xls", u"xlsx", u"pptx", u"txt"};
const int kResolutions[] = {100, 150, 200, 300, 600};
const char16_t* const kModes[] = {u"Line art", u"Grey", u"Colour"};
struct Paper {
  const char16_t* name;
  int width, height;  // 1/1200 inch
};
const Paper kPapers[] = {{u"A4", 9921, 14031}, {u"A5", 6992, 9921}, {u"Letter", 10200, 13200},
                         {u"Card", 4044, 2551}};
const char16_t* const kSources[] = {u"Feeder", u"Flatbed"};

struct Settings {
  std::u16string folder, name, type = u"pdf", mail_program, address;
  bool open_file = false, open_folder = false, mail = false;
  bool manual_duplex = false, merge = false, id_card = false;
  int resolution = 300, mode = 2, paper = 0, source = 0;  // indexes into the tables above
};

enum class State { closed, open, enabled, ready, transferring };

struct Job {
  ScannerHandle scanner = nullptr;
  int width = 0, rows = 0, bits = 0;
  DWORD packed = 0, padded = 0;  // bytes per row from the driver, and in the strips
  int row = 0;                   // rows of the page delivered
};

// A transfer group: the pages delivered, and where a manual two-sided group stands.
struct Group {
  int pages = 0;           // ended transfers of the group
  bool backs = false;      // the fronts are done: the job running or to come scans the backs
  HANDLE duplex = nullptr; // "Global\manual_duplex", held until the group ends
};

// The merge or ID-card dialog, open from Scan until the batch's last group has ended.
struct Batch {
  HWND dialog = nullptr;
  bool id_card = false;  // else a merge scan
  int groups = 0;        // groups ended in the batch
  int pages = 0;         // pages of those groups
};

HINSTANCE g_self = nullptr;
State g_state = State::closed;
TW_IDENTITY g_app{}, g_me{};
TW_UINT16 g_condition = TWCC_SUCCESS;
HWND g_dialog = nullptr;
Driver g_driver;
Job g_job;
Group g_group;
Batch g_batch;
Settings g_settings;
std::u16string g_prefix, g_folder_of_self;


void FindSelf() {
  WCHAR path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(g_self, path, MAX_PATH);
  std::u16string p(path, n);
  size_t slash = p.find_last_of(u'\\');
  g_folder_of_self = p.substr(0, slash + 1);
  std::u16string file = p.substr(slash + 1);
  g_prefix = file.size() > 5 ? file.substr(0, file.size() - 5) : std::u16string();  // "<prefix>DS.ds"
}

std::u16string IniPath() { return u"C:\\Windows\\" + g_prefix + u".ini"; }
std::u16string AnswersPath() { return u"C:\\ProgramData\\TESSARO\\" + g_prefix + u"\\twainds.ini"; }

std::u16string Profile(const char16_t* section, const char16_t* key, const char16_t* fallback,
                       const std::u16string& file) {
  WCHAR buffer[MAX_PATH] = {};
  GetPrivateProfileStringW(section, key, fallback, buffer, MAX_PATH, file.c_str());
  return buffer;
}

template <size_t N>
int IndexOf(const char16_t* const (&table)[N], const std::u16string& v, int fallback) {
  for (size_t i = 0; i < N; ++i)
    if (v == table[i]) return static_cast<int>(i);
  return fallback;
}

void LoadSettings() {
  const std::u16string f = AnswersPath();
  Settings s;
  s.folder = Profile(u"save", u"Folder", u"C:\\Users\\Public\\Documents", f);
  s.name = Profile(u"save", u"Name", u"scan", f);
  s.type = Profile(u"save", u"Type", u"pdf", f);
  s.open_file = Profile(u"save", u"OpenFile", u"0", f) == u"1";
  s.open_folder = Profile(u"save", u"OpenFolder", u"0", f) == u"1";
  s.mail = Profile(u"save", u"Mail", u"0", f) == u"1";
  s.mail_program = Profile(u"save", u"MailProgram", u"", f);
  s.resolution = static_cast<int>(GetPrivateProfileIntW(u"scan", u"Resolution", 300, f.c_str()));
  s.mode = IndexOf(kModes, Profile(u"scan", u"Mode", u"Colour", f), 2);
  std::u16string paper = Profile(u"scan", u"Paper", u"A4", f);
  s.paper = 0;
  for (size_t i = 0; i < std::size(kPapers); ++i)
    if (paper == kPapers[i].name) s.paper = static_cast<int>(i);
  s.source = IndexOf(kSources, Profile(u"scan", u"Source", u"Feeder", f), 0);
  s.address = Profile(u"scan", u"Address", u"", f);
  s.manual_duplex = Profile(u"scan", u"ManualDuplex", u"0", f) == u"1";
  s.merge = Profile(u"save", u"MergeScan", u"0", f) == u"1";
  s.id_card = Profile(u"save", u"IDCardScan", u"0", f) == u"1";
  g_settings = s;
}

std::u16string Text(int id) {
  WCHAR buffer[MAX_PATH] = {};
  GetDlgItemTextW(g_dialog, id, buffer, MAX_PATH);
  return buffer;
}

std::u16string ComboText(int id) {
  LRESULT at = SendDlgItemMessageW(g_dialog, id, CB_GETCURSEL, 0, 0);
  if (at < 0) return {};
  WCHAR buffer[MAX_PATH] = {};
  SendDlgItemMessageW(g_dialog, id, CB_GETLBTEXT, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(buffer));
  return buffer;
}

void FillCombo(int id, const std::u16string* items, size_t n, const std::u16string& current) {
  SendDlgItemMessageW(g_dialog, id, CB_RESETCONTENT, 0, 0);
  for (size_t i = 0; i < n; ++i) {
    SendDlgItemMessageW(g_dialog, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(items[i].c_str()));
    if (items[i] == current) SendDlgItemMessageW(g_dialog, id, CB_SETCURSEL, i, 0);
  }
}

void ShowSettings() {
  const Settings& s = g_settings;
  SetDlgItemTextW(g_dialog, kFolder, s.folder.c_str());
  SetDlgItemTextW(g_dialog, kName, s.name.c_str());
  SetDlgItemTextW(g_dialog, kMailProgram, s.mail_program.c_str());
  SetDlgItemTextW(g_dialog, kAddress, s.address.c_str());
  CheckDlgButton(g_dialog, kOpenFile, s.open_file ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(g_dialog, kOpenFolder, s.open_folder ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(g_dialog, kMail, s.mail ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(g_dialog, kManualDuplex, s.manual_duplex ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(g_dialog, kMergeScan, s.merge ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(g_dialog, kIDCardScan, s.id_card ? BST_CHECKED : BST_UNCHECKED);
  std::u16string items[16];
  for (size_t i = 0; i < std::size(kTypes); ++i) items[i] = kTypes[i];
  FillCombo(kType, items, std::size(kTypes), s.type);
  for (size_t i = 0; i < std::size(kResolutions); ++i) {
    std::string d = std::to_string(kResolutions[i]);
    items[i] = std::u16string(d.begin(), d.end());
  }
  std::string r = std::to_string(s.resolution);
  FillCombo(kResolution, items, std::size(kResolutions), std::u16string(r.begin(), r.end()));
  for (size_t i = 0; i < std::size(kModes); ++i) items[i] = kModes[i];
  FillCombo(kMode, items, std::size(kModes), kModes[s.mode]);
  for (size_t i = 0; i < std::size(kPapers); ++i) items[i] = kPapers[i].name;
  FillCombo(kPaper, items, std::size(kPapers), kPapers[s.paper].name);
  for (size_t i = 0; i < std::size(kSources); ++i) items[i] = kSources[i];
  FillCombo(kSource, items, std::size(kSources), kSources[s.source]);
}

void ReadDialog() {
  Settings& s = g_settings;
  s.folder = Text(kFolder);
  s.name = Text(kName);
  s.type = ComboText(kType);
  s.mail_program = Text(kMailProgram);
  s.address = Text(kAddress);
  s.open_file = IsDlgButtonChecked(g_dialog, kOpenFile) == BST_CHECKED;
  s.open_folder = IsDlgButtonChecked(g_dialog, kOpenFolder) == BST_CHECKED;
  s.mail = IsDlgButtonChecked(g_dialog, kMail) == BST_CHECKED;
  s.manual_duplex = IsDlgButtonChecked(g_dialog, kManualDuplex) == BST_CHECKED;
  s.merge = IsDlgButtonChecked(g_dialog, kMergeScan) == BST_CHECKED;
  s.id_card = IsDlgButtonChecked(g_dialog, kIDCardScan) == BST_CHECKED;
  std::u16string res = ComboText(kResolution);
  s.resolution = 0;
  for (char16_t c : res) s.resolution = s.resolution * 10 + (c - u'0');
  if (s.resolution <= 0) s.resolution = 300;
  s.mode = IndexOf(kModes, ComboText(kMode), 2);
  std::u16string paper = ComboText(kPaper);
  for (size_t i = 0; i < std::size(kPapers); ++i)
    if (paper == kPapers[i].name) s.paper = static_cast<int>(i);
  s.source = IndexOf(kSources, ComboText(kSource), 0);
}

void Say(const char16_t* text) {
  if (g_dialog) SetDlgItemTextW(g_dialog, kStatus, text);
}

// ---- the save-settings file ----

void Copy260(WCHAR (&to)[260], const std::u16string& from) {
  size_t n = std::min<size_t>(from.size(), 259);
  std::memcpy(to, from.data(), n * sizeof(WCHAR));
  to[n] = 0;
}

bool OnePagePerFile(const std::u16string& type) {
  auto lower = type;
  for (auto& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return lower == u"bmp" || lower == u"png" || lower == u"jpg" || lower == u"jpeg";
}

// The record for page `page` of the group (from 1): pages after the first of the one-file-per-page
// types get a name of their own.
bool WriteSaveSettings(int page) {
  WCHAR appdata[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, appdata) != S_OK) return false;
  std::u16string sub = Profile(u"TWAIN", u"Setting Path", u"", IniPath());
  std::u16string folder = std::u16string(appdata) + sub;
  // Each piece of the sub-path is created in turn.
  for (size_t at = std::u16string(appdata).size() + 1; at <= folder.size(); ++at)
    if (at == folder.size() || folder[at] == u'\\') CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
  std::u16string path = folder + u"imgSaveSettings.dat";

  SaveSettings record{};
  Copy260(record.folder, g_settings.folder);
  std::u16string name = g_settings.name;
  if (page > 1 && OnePagePerFile(g_settings.type)) {
    char n[16];
    std::snprintf(n, sizeof n, "_%03d", page);
    for (const char* c = n; *c; ++c) name += static_cast<char16_t>(*c);
  }
  Copy260(record.name, name);
  Copy260(record.extension, g_settings.type);
  record.open_file = g_settings.open_file;
  record.open_folder = g_settings.open_folder;
  record.send_mail = g_settings.mail;
  Copy260(record.mail_program, g_settings.mail_program);
  // With the reorder flag the application keeps an OCR batch's pages to put each back after its
  // front; PDF and OFD batches it reorders from the event.
  record.manual_duplex = g_settings.manual_duplex ? 1 : 0;
  record.reorder = g_settings.manual_duplex;
  record.merge_scan = g_settings.merge;
  record.id_card_scan = g_settings.id_card;

  // A new file moved over the old one: the application never reads half a record.
  std::u16string fresh = path + u".new";
  HANDLE file = CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(file, &record, sizeof record, &written, nullptr) && written == sizeof record;
  CloseHandle(file);
  if (!ok || !MoveFileExW(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(fresh.c_str());
    return false;
  }
  return true;
}

// ---- the driver ----

bool BindDriver() {
  if (g_driver.module) return true;
  std::u16string path = g_folder_of_self + g_prefix + u"Velkor.dll";
  HMODULE m = LoadLibraryW(path.c_str());
  if (!m) return false;
  Driver d;
  d.module = m;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(GetProcAddress(m, name));
    return fn != nullptr;
  };
  bool all = bind(d.Open, "Velkor_Open") && bind(d.Close, "Velkor_Close") &&
             bind(d.SetScanParameter, "Velkor_SetScanParameter") &&
             bind(d.SetScanParameterAdj, "Velkor_SetScanParameterAdj") &&
             bind(d.GetScanParameter, "Velkor_GetScanParameter") && bind(d.StartScan, "Velkor_StartScan") &&
             bind(d.ReadScanData, "Velkor_ReadScanData") && bind(d.CancelScan, "Velkor_CancelScan") &&
             bind(d.GetADFStatus, "Velkor_GetADFStatus");
  if (!all) {
    FreeLibrary(m);
    return false;
  }
  g_driver = d;
  return true;
}

TW_UINT16 ConditionOf(int status) {
  switch (status) {
    case kStatusBusy:
      return TWCC_DENIED;
    case kStatusUnconnect:
      return TWCC_CHECKDEVICEONLINE;
    case kStatusNoDocs:
      return TWCC_OPERATIONERROR;
    default:
      return TWCC_BUMMER;
  }
}

const char16_t* TextOf(int status) {
  switch (status) {
    case kStatusBusy:
      return u"The scanner is busy.";
    case kStatusUnconnect:
      return u"No scanner is connected.";
    case kStatusNoDocs:
      return u"The feeder is empty.";
    default:
      return u"The scan failed.";
  }
}

// Every job ends here, whatever ended it.
void EndJob(bool cancel) {
  if (!g_job.scanner) return;
  if (cancel) g_driver.CancelScan(g_job.scanner);
  g_driver.Close(g_job.scanner);
  g_job = Job{};
}

TW_UINT16 FailJob(int status) {
  EndJob(status != kStatusCancelled);
  g_condition = ConditionOf(status);
  Say(TextOf(status));
  return TWRC_FAILURE;
}

TW_UINT16 StartJob() {
  if (!BindDriver()) {
    g_condition = TWCC_BUMMER;
    Say(u"The scanner driver does not load.");
    return TWRC_FAILURE;
  }
  std::string address;
  for (char16_t c : g_settings.address) address += static_cast<char>(c);
  ScannerHandle h = nullptr;
  int rc = g_driver.Open(address.empty() ? nullptr : address.c_str(), &h);
  if (rc != 0 || !h) {
    g_condition = ConditionOf(rc);
    Say(TextOf(rc));
    return TWRC_FAILURE;
  }
  g_job = Job{};
  g_job.scanner = h;
  const Settings& s = g_settings;
  const Paper& p = kPapers[s.paper];
  const int mode = s.mode;  // 0 line art, 1 grey, 2 colour
  rc = g_driver.SetScanParameter(h, s.resolution, s.resolution, mode, 0, 0, p.width, p.height, 0,
                                 s.source == 0 || s.manual_duplex ? 1 : 0);
  const int neutral[4] = {};
  if (rc == 0) rc = g_driver.SetScanParameterAdj(h, neutral, neutral, neutral, 10, 128, 0, 0);
  int width = 0, rows = 0;
  if (rc == 0) rc = g_driver.GetScanParameter(h, &width, &rows);
  if (rc == 0 && (width <= 0 || rows <= 0)) rc = 4;
  if (rc == 0) rc = g_driver.StartScan(h);
  if (rc != 0) return FailJob(rc);
  g_job.width = width;
  g_job.rows = rows;
  g_job.bits = mode == 0 ? 1 : mode == 1 ? 8 : 24;
  g_job.packed = mode == 0 ? static_cast<DWORD>((width + 7) / 8) : static_cast<DWORD>(width * (g_job.bits / 8));
  g_job.padded = (g_job.packed + 3) & ~DWORD{3};
  Say(g_group.backs ? u"Scanning the back sides." : u"Scanning.");
  return TWRC_SUCCESS;
}

// Reads exactly `bytes` of the page into `to`; the driver's status.
int ReadExactly(BYTE* to, DWORD bytes) {
  DWORD got = 0;
  while (got < bytes) {
    int n = 0;
    int chunk = static_cast<int>(std::min<DWORD>(bytes - got, 1u << 30));
    int rc = g_driver.ReadScanData(g_job.scanner, to + got, chunk, &n);
    if (rc != 0) return rc;
    if (n <= 0 || n > chunk) return 4;
    got += static_cast<DWORD>(n);
  }
  return 0;
}

TW_UINT16 ImageInfo(pTW_IMAGEINFO info) {
  if (!g_job.scanner) {
    TW_UINT16 rc = StartJob();
    if (rc != TWRC_SUCCESS) return rc;
  }
  std::memset(info, 0, sizeof *info);
  info->XResolution.Whole = info->YResolution.Whole = static_cast<TW_INT16>(g_settings.resolution);
  info->ImageWidth = g_job.width;
  info->ImageLength = g_job.rows;
  info->SamplesPerPixel = g_job.bits == 24 ? 3 : 1;
  for (int i = 0; i < info->SamplesPerPixel; ++i) info->BitsPerSample[i] = static_cast<TW_INT16>(g_job.bits == 1 ? 1 : 8);
  info->BitsPerPixel = static_cast<TW_INT16>(g_job.bits);
  info->PixelType = g_job.bits == 1 ? TWPT_BW : g_job.bits == 8 ? TWPT_GRAY : TWPT_RGB;
  info->Compression = TWCP_NONE;
  return TWRC_SUCCESS;
}

TW_UINT16 MemoryStrip(pTW_IMAGEMEMXFER xfer) {
  if (!g_job.scanner || g_job.row >= g_job.rows) {
    g_condition = TWCC_SEQERROR;
    return TWRC_FAILURE;
  }
  BYTE* mem = static_cast<BYTE*>(xfer->Memory.TheMem);
  if (xfer->Memory.Flags & TWMF_HANDLE) mem = static_cast<BYTE*>(GlobalLock(xfer->Memory.TheMem));
  const DWORD room = xfer->Memory.Length;
  const DWORD fit = g_job.padded ? room / g_job.padded : 0;
  if (!mem || fit == 0) {
    if (xfer->Memory.Flags & TWMF_HANDLE) GlobalUnlock(xfer->Memory.TheMem);
    g_condition = TWCC_BADVALUE;
    return TWRC_FAILURE;
  }
  const int rows = static_cast<int>(std::min<DWORD>(fit, static_cast<DWORD>(g_job.rows - g_job.row)));
  // Packed rows are read in one piece, then spread out to whole 32-bit words from the last row
  // back, so nothing is overwritten before it has moved.
  int rc = ReadExactly(mem, g_job.packed * static_cast<DWORD>(rows));
  if (rc == 0 && g_job.padded != g_job.packed)
    for (int r = rows - 1; r >= 0; --r) {
      BYTE* row = mem + size_t{g_job.padded} * static_cast<size_t>(r);
      std::memmove(row, mem + size_t{g_job.packed} * static_cast<size_t>(r), g_job.packed);
      std::memset(row + g_job.packed, 0, g_job.padded - g_job.packed);
    }
  if (xfer->Memory.Flags & TWMF_HANDLE) GlobalUnlock(xfer->Memory.TheMem);
  if (rc != 0) {
    xfer->BytesWritten = 0;
    xfer->Rows = 0;
    if (rc == kStatusCancelled) {
      EndJob(false);
      return TWRC_CANCEL;
    }
    return FailJob(rc);
  }
  xfer->Compression = TWCP_NONE;
  xfer->BytesPerRow = g_job.padded;
  xfer->Columns = static_cast<TW_UINT32>(g_job.width);
  xfer->Rows = static_cast<TW_UINT32>(rows);
  xfer->XOffset = 0;
  xfer->YOffset = static_cast<TW_UINT32>(g_job.row);
  xfer->BytesWritten = g_job.padded * static_cast<DWORD>(rows);
  g_job.row += rows;
  g_state = State::transferring;
  return g_job.row >= g_job.rows ? TWRC_XFERDONE : TWRC_SUCCESS;
}

// ---- the prompts and the merge or ID-card dialog ----

struct PromptArgs {
  const char16_t* text;
  std::u16string answer_key;  // in [prompts] of the answers file
};

// Queues one step line (or several, split at "|") for the test driver: the answers file's way of
// pressing a button in a dialog that is up now.
bool QueueAnswer(const std::u16string& line) {
  if (line.empty()) return false;
  std::string text;
  for (char16_t c : line) text += c == u'|' ? '\n' : static_cast<char>(c < 0x80 ? c : '?');
  std::vector<winp::ui::Step> steps;
  std::string error;
  if (!winp::ui::parse_steps(text, steps, &error)) return false;
  winp::ui::queue_steps(std::move(steps));
  return true;
}

INT_PTR CALLBACK PromptProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_INITDIALOG: {
      const auto* args = reinterpret_cast<const PromptArgs*>(lparam);
      SetDlgItemTextW(hwnd, kPromptText, args->text);
      QueueAnswer(Profile(u"prompts", args->answer_key.c_str(), u"", AnswersPath()));
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
        EndDialog(hwnd, LOWORD(wparam));
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// A modal prompt over the source's dialog, inside the triplet that needs the answer: IDOK or IDCANCEL.
INT_PTR Prompt(const char16_t* text, const std::u16string& answer_key) {
  PromptArgs args{text, answer_key};
  INT_PTR rc = DialogBoxParamW(g_self, MAKEINTRESOURCEW(kPromptDialog), g_dialog, PromptProc,
                               reinterpret_cast<LPARAM>(&args));
  return rc == IDOK ? IDOK : IDCANCEL;
}

void ResetGroup() {
  if (g_group.duplex) CloseHandle(g_group.duplex);
  g_group = Group{};
}

void ShowBatch() {
  if (!g_batch.dialog) return;
  char text[96];
  std::snprintf(text, sizeof text,
                g_batch.id_card ? "ID card: %d side(s) scanned." : "Merge scan: %d group(s) scanned.", g_batch.groups);
  std::u16string w(text, text + std::strlen(text));
  SetDlgItemTextW(g_batch.dialog, kGroupText, w.c_str());
}

// Owned by the source's dialog, not by the application's window: the enabled pop-up that the
// application posts its output error to stays the source's dialog.
INT_PTR CALLBACK BatchProc(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG ? TRUE : FALSE; }

void OpenBatch() {
  if (g_batch.dialog || !(g_settings.merge || g_settings.id_card)) return;
  g_batch = Batch{};
  g_batch.id_card = !g_settings.merge;  // the application takes a merge scan first too
  g_batch.dialog = CreateDialogParamW(g_self, MAKEINTRESOURCEW(kGroupDialog), g_dialog, BatchProc, 0);
  if (!g_batch.dialog) return;
  SetWindowTextW(g_batch.dialog, g_batch.id_card ? u"ID card" : u"Merge scan");
  ShowBatch();
}

void CloseBatch() {
  if (g_batch.dialog) DestroyWindow(g_batch.dialog);
  g_batch = Batch{};
}

// The group is over: its event goes, and a merge or ID-card batch asks whether another group
// follows. Its dialog stays open (and 0x8125 or 0x8126 reads 1 for the application) only if so.
void EndGroup(bool ask) {
  const int pages = g_group.pages;
  ResetGroup();
  if (!g_batch.dialog) return;
  ++g_batch.groups;
  g_batch.pages += pages;
  ShowBatch();
  const bool more_possible = !g_batch.id_card || g_batch.groups < 2;  // a card has two sides
  std::string key = "Next" + std::to_string(g_batch.groups);
  if (ask && more_possible &&
      Prompt(g_batch.id_card ? u"Turn the card over, place it and press OK to scan its other side."
                             : u"Load the next group and press OK to scan it, or Cancel to finish.",
             std::u16string(key.begin(), key.end())) == IDOK &&
      g_dialog) {
    // The application reads a one-file-per-page record after each page: the next group's first
    // page gets a name of its own.
    if (OnePagePerFile(g_settings.type)) WriteSaveSettings(g_batch.pages + 1);
    PostMessageW(g_dialog, kRaiseReady, 0, 0);
    return;
  }
  CloseBatch();
}

TW_UINT16 EndOfTransfer(pTW_PENDINGXFERS pending) {
  pending->EOJ = 0;
  const bool page_done = g_job.scanner && g_job.row >= g_job.rows;
  if (page_done) ++g_group.pages;
  bool more = page_done && g_driver.GetADFStatus(g_job.scanner) == 0;
  if (!more && page_done && g_settings.manual_duplex && !g_group.backs) {
    // The fronts are in. The application looks for the event after each end of transfer, so it
    // must exist when this one returns, and not before; a stack that is not turned makes a
    // one-sided batch, without it.
    EndJob(false);
    g_group.backs = true;
    Say(u"Turn the stack over.");
    more = Prompt(u"Turn the stack over, put it back in the feeder and press OK to scan the back sides.",
                  u"Turn") == IDOK &&
           g_state != State::closed;
    if (more) g_group.duplex = CreateEventW(nullptr, TRUE, FALSE, u"Global\\manual_duplex");
  }
  if (more) {
    g_job.row = 0;
    if (OnePagePerFile(g_settings.type)) WriteSaveSettings(g_batch.pages + g_group.pages + 1);
    pending->Count = 0xFFFF;  // the feeder says whether a page follows, not a count
    g_state = State::ready;
  } else {
    EndJob(g_job.scanner && g_job.row < g_job.rows);
    pending->Count = 0;
    pending->EOJ = 1;
    // A source disabled or closed while its prompt was up stays so.
    if (g_state == State::ready || g_state == State::transferring) g_state = State::enabled;
    Say(u"Done.");
    EndGroup(page_done);
  }
  return TWRC_SUCCESS;
}

TW_UINT16 Reset(pTW_PENDINGXFERS pending) {
  // A job still open here is unfinished (a finished one was closed at its last end of transfer):
  // the device is stopped, in the middle of a page or between two.
  EndJob(true);
  pending->Count = 0;
  pending->EOJ = 0;
  g_state = State::enabled;
  EndGroup(false);
  return TWRC_SUCCESS;
}

DSMENTRYPROC Manager() {
  return reinterpret_cast<DSMENTRYPROC>(GetProcAddress(GetModuleHandleW(u"TWAINDSM.dll"), "DSM_Entry"));
}

void Raise(TW_UINT16 msg) {
  DSMENTRYPROC dsm = Manager();
  if (!dsm) return;
  TW_IDENTITY me = g_me, app = g_app;
  dsm(&me, &app, DG_CONTROL, DAT_NULL, msg, nullptr);
}

INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        if (g_state != State::enabled) return TRUE;
        ReadDialog();
        if (!WriteSaveSettings(1)) Say(u"The save settings cannot be written.");
        OpenBatch();
        PostMessageW(hwnd, kRaiseReady, 0, 0);
        return TRUE;
      }
      if (LOWORD(wparam) == IDCANCEL) {
        PostMessageW(hwnd, kRaiseCloseRequest, 0, 0);
        return TRUE;
      }
      return FALSE;
    case kRaiseReady:
      if (g_state != State::enabled) return TRUE;
      ResetGroup();
      g_state = State::ready;
      Raise(MSG_XFERREADY);  // may come back with the source disabled or closed
      return TRUE;
    case kRaiseCloseRequest:
      Raise(MSG_CLOSEDSREQ);
      return TRUE;
    case kOutputError:
      if (wparam == 10) {
        // Back to state 5 on its own: the application sends no end of transfer.
        EndJob(true);
        g_state = State::enabled;
        EndGroup(false);
        Say(u"The output folder is missing.");
      }
      return TRUE;
    default:
      return FALSE;
  }
}

// Destroys the dialog and drops what was posted to it, so that nothing of it outlives the call.
void DropDialog() {
  ResetGroup();
  CloseBatch();
  if (!g_dialog) return;
  HWND d = g_dialog;
  g_dialog = nullptr;
  // Only what was posted: a filter over every message would meet the paint requests, which
  // stay until painted.
  MSG m;
  for (int pass = 0; pass < 2; ++pass) {
    while (PeekMessageW(&m, d, WM_COMMAND, WM_COMMAND, PM_REMOVE)) {
    }
    while (PeekMessageW(&m, d, kOutputError, kOutputError, PM_REMOVE)) {
    }
    while (PeekMessageW(&m, d, WM_APP, 0xBFFF, PM_REMOVE)) {
    }
    if (pass == 0) DestroyWindow(d);
  }
}

void PlayAnswers() {
  std::string text;
  for (int n = 1; n <= 64; ++n) {
    std::string key = "Step" + std::to_string(n);
    std::u16string line = Profile(u"answers", std::u16string(key.begin(), key.end()).c_str(), u"", AnswersPath());
    if (line.empty()) break;
    char narrow[MAX_PATH * 3] = {};
    WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, narrow, sizeof narrow - 1, nullptr, nullptr);
    text += std::string(narrow) + "\n";
  }
  if (text.empty()) return;
  std::vector<winp::ui::Step> steps;
  std::string error;
  if (!winp::ui::parse_steps(text, steps, &error)) {
    std::u16string why = u"The answers cannot be played: ";
    for (char c : error) why += static_cast<char16_t>(c);
    Say(why.c_str());
    return;
  }
  winp::ui::queue_steps(std::move(steps));
}

TW_UINT16 Enable(pTW_USERINTERFACE ui) {
  if (g_state != State::open) {
    g_condition = TWCC_SEQERROR;
    return TWRC_FAILURE;
  }
  g_dialog = CreateDialogParamW(g_self, MAKEINTRESOURCEW(100), static_cast<HWND>(ui->hParent), DialogProc, 0);
  if (!g_dialog) {
    g_condition = TWCC_LOWMEMORY;
    return TWRC_FAILURE;
  }
  ShowSettings();
  PlayAnswers();
  g_state = State::enabled;
  ui->ModalUI = 0;
  if (!ui->ShowUI) {
    ShowWindow(g_dialog, SW_HIDE);
    PostMessageW(g_dialog, WM_COMMAND, IDOK, 0);
  }
  return TWRC_SUCCESS;
}

void Disable() {
  EndJob(true);
  DropDialog();
  if (g_state != State::closed) g_state = State::open;
}

TW_UINT16 Capability(TW_UINT16 msg, pTW_CAPABILITY cap) {
  if (msg == MSG_SET) {
    if (cap->Cap == CAP_XFERCOUNT || cap->Cap == 0x8123) return TWRC_SUCCESS;
    g_condition = TWCC_CAPUNSUPPORTED;
    return TWRC_FAILURE;
  }
  if (msg == MSG_GET || msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT) {
    TW_UINT32 value;
    if (cap->Cap == CAP_XFERCOUNT)
      value = 0xFFFF;  // as many as the feeder holds
    else if (cap->Cap == 0x8125)
      value = g_batch.dialog && !g_batch.id_card ? 1 : 0;  // the merge dialog is open: more groups come
    else if (cap->Cap == 0x8126)
      value = g_batch.dialog && g_batch.id_card ? 1 : 0;
    else {
      g_condition = TWCC_CAPUNSUPPORTED;
      return TWRC_FAILURE;
    }
    HGLOBAL block = GlobalAlloc(GHND, sizeof(TW_ONEVALUE));
    if (!block) {
      g_condition = TWCC_LOWMEMORY;
      return TWRC_FAILURE;
    }
    auto* one = static_cast<pTW_ONEVALUE>(GlobalLock(block));
    one->ItemType = cap->Cap == CAP_XFERCOUNT ? TWTY_INT16 : TWTY_BOOL;
    one->Item = value;
    GlobalUnlock(block);
    cap->ConType = TWON_ONEVALUE;
    cap->hContainer = block;
    return TWRC_SUCCESS;
  }
  g_condition = TWCC_CAPBADOPERATION;
  return TWRC_FAILURE;
}

void FillIdentity(TW_IDENTITY& id) {
  std::memset(&id, 0, sizeof id);
  id.Version.MajorNum = 1;
  id.Version.Language = TWLG_USA;
  id.Version.Country = TWCY_USA;
  std::memcpy(id.Version.Info, "1.0", 3);
  id.ProtocolMajor = TWON_PROTOCOLMAJOR;
  id.ProtocolMinor = TWON_PROTOCOLMINOR;
  id.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;
  std::memcpy(id.Manufacturer, "TESSARO", 7);
  std::memcpy(id.ProductFamily, "Scanner", 7);
  std::string name = "TESSARO ";
  for (char16_t c : g_prefix) name += static_cast<char>(c);
  name += " Scanner";
  std::memcpy(id.ProductName, name.data(), std::min(name.size(), sizeof id.ProductName));
}

}  // namespace

WIN_EXPORT TW_UINT16 WINAPI DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                     TW_MEMREF data) {
  if (g_prefix.empty()) FindSelf();
  if (dg == DG_CONTROL && dat == DAT_STATUS) {
    if (!data) return TWRC_FAILURE;
    static_cast<pTW_STATUS>(data)->ConditionCode = g_condition;
    static_cast<pTW_STATUS>(data)->Reserved = 0;
    g_condition = TWCC_SUCCESS;
    return TWRC_SUCCESS;
  }
  if (!data && !(dg == DG_CONTROL && dat == DAT_IDENTITY && msg == MSG_CLOSEDS)) {
    g_condition = TWCC_BADVALUE;
    return TWRC_FAILURE;
  }
  g_condition = TWCC_SUCCESS;
  const auto in = [&](std::initializer_list<State> states) {
    for (State s : states)
      if (g_state == s) return true;
    g_condition = TWCC_SEQERROR;
    return false;
  };
  if (dg == DG_CONTROL) {
    switch (dat) {
      case DAT_IDENTITY:
        if (msg == MSG_GET) {
          FillIdentity(*static_cast<pTW_IDENTITY>(data));
          return TWRC_SUCCESS;
        }
        if (msg == MSG_OPENDS) {
          if (!in({State::closed})) return TWRC_FAILURE;
          g_app = *origin;
          g_me = *static_cast<pTW_IDENTITY>(data);
          LoadSettings();
          g_state = State::open;
          return TWRC_SUCCESS;
        }
        if (msg == MSG_CLOSEDS) {
          Disable();
          g_state = State::closed;
          if (g_driver.module) FreeLibrary(g_driver.module);
          g_driver = Driver{};
          return TWRC_SUCCESS;
        }
        break;
      case DAT_CAPABILITY:
        if (!in({State::open, State::enabled, State::ready, State::transferring})) return TWRC_FAILURE;
        return Capability(msg, static_cast<pTW_CAPABILITY>(data));
      case DAT_USERINTERFACE:
        if (msg == MSG_ENABLEDS) return Enable(static_cast<pTW_USERINTERFACE>(data));
        if (msg == MSG_DISABLEDS) {
          if (!in({State::enabled, State::ready, State::transferring})) return TWRC_FAILURE;
          Disable();
          return TWRC_SUCCESS;
        }
        break;
      case DAT_SETUPMEMXFER: {
        if (!in({State::ready, State::transferring})) return TWRC_FAILURE;
        auto* setup = static_cast<pTW_SETUPMEMXFER>(data);
        if (!g_job.scanner) {
          TW_IMAGEINFO info;
          if (ImageInfo(&info) != TWRC_SUCCESS) return TWRC_FAILURE;
        }
        setup->MinBufSize = g_job.padded;
        // About a megabyte of whole rows a strip.
        setup->Preferred = setup->MaxBufSize = g_job.padded * std::max<DWORD>(1, (1u << 20) / g_job.padded);
        return TWRC_SUCCESS;
      }
      case DAT_PENDINGXFERS:
        if (msg == MSG_ENDXFER) {
          if (!in({State::ready, State::transferring})) return TWRC_FAILURE;
          return EndOfTransfer(static_cast<pTW_PENDINGXFERS>(data));
        }
        if (msg == MSG_RESET) {
          if (!in({State::ready, State::transferring})) return TWRC_FAILURE;
          return Reset(static_cast<pTW_PENDINGXFERS>(data));
        }
        if (msg == MSG_GET) {
          auto* pending = static_cast<pTW_PENDINGXFERS>(data);
          pending->Count = g_state == State::ready || g_state == State::transferring ? 0xFFFF : 0;
          pending->EOJ = 0;
          return TWRC_SUCCESS;
        }
        break;
      default:
        break;
    }
  } else if (dg == DG_IMAGE) {
    if (dat == DAT_IMAGEINFO && msg == MSG_GET) {
      if (!in({State::ready, State::transferring})) return TWRC_FAILURE;
      return ImageInfo(static_cast<pTW_IMAGEINFO>(data));
    }
    if (dat == DAT_IMAGEMEMXFER && msg == MSG_GET) {
      if (!in({State::ready, State::transferring})) return TWRC_FAILURE;
      return MemoryStrip(static_cast<pTW_IMAGEMEMXFER>(data));
    }
  }
  g_condition = TWCC_BADPROTOCOL;
  return TWRC_FAILURE;
}

WIN_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_self = instance;
  return TRUE;
}
