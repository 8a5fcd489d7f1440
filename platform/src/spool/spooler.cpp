// The stand-in spooler: printer handles, printer and driver information,
// printer data, documents written into job files, the driver UI's document
// properties and the spooler's impersonation pair.
#include <win/kernel.h>
#include <win/spool.h>
#include <win/user.h>
#include <win/winddiui.h>
#include <winp/base.h>
#include <winp/propsheet.h>
#include <winp/spool.h>

#include "process/identity.h"
#include "spool/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

using namespace winp::spool;

namespace {

constexpr uint32_t kHandleMagic = 0x4C4F5053;  // "SPOL"

// One open printer. The heap pointer itself is the HANDLE that callers hold, and st().mu guards
// the fields. Printer settings are not kept here: calls reload them from the store by name, so a
// handle sees changes made after it was opened.
struct PrinterHandle {
  uint32_t magic = kHandleMagic;
  std::u16string name;  // as the store spells it
  DWORD access = 0;
  std::vector<BYTE> devmode;  // from PRINTER_DEFAULTS
  std::u16string datatype;
  // The document in progress.
  DWORD job = 0;
  // -1 whenever no job file is open; finish_doc() puts it back.
  int fd = -1;
  bool in_page = false;
  DWORD write_error = 0;  // the first write into the job's file that failed
  // The working copy of the job's record. Page and byte counts grow here and reach the store at
  // EndPagePrinter and at the end of the document.
  JobRec rec;
  // The driver UI library that takes the handle's document events, loaded at the first one.
  HMODULE ui = nullptr;
  // True with a null `ui` means that the load was tried and gave nothing, so DocumentEvent does
  // not try again.
  bool ui_loaded = false;
};

// Remembers who the thread was before revert_to_printer_self(), for one later
// impersonate_printer_client().
struct Token {
  std::u16string user;
};

struct Fault {
  std::u16string what;  // folded; empty matches any
  DWORD error = 0;
  // Uses left. A value of zero or less is never counted down, so such a fault stays until
  // spool_clear_faults().
  int count = 0;
};

// Process-wide state, with `mu` guarding the other members. The sets hold the handles and tokens
// that are live, which is how a stale or foreign pointer is recognised without reading through it.
struct State {
  std::mutex mu;
  std::set<PrinterHandle*> handles;
  std::set<Token*> tokens;
  std::vector<Fault> open_faults, data_faults;
  DWORD short_max = 0;
  // Writes still to be shortened: 0 turns this off, a negative value never runs out.
  int short_count = 0;
};

// Created at first use and never destroyed, so the mutex still works for calls made while the
// process is ending. A root reset clears the faults and takes the mutex for it, so the root must
// not be reset by a thread that holds st().mu.
State& st() {
  static State* s = [] {
    auto* p = new State;
    winp::on_root_reset([] { winp::spool_clear_faults(); });
    return p;
  }();
  return *s;
}

// Takes one use of the first matching fault; 0 when none applies.
DWORD take_fault(std::vector<Fault>& faults, std::u16string_view what) {
  std::u16string f = fold(what);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->what.empty() && it->what != f) continue;
    DWORD e = it->error;
    // The error was copied out first because erase() destroys the entry. Only the first match is
    // used up, so faults set for the same name apply in the order they were added.
    if (it->count > 0 && --it->count == 0) faults.erase(it);
    return e;
  }
  return 0;
}

// Returns FALSE so that callers can set the error and leave in one statement. StartDocPrinterW
// uses it too, where the same 0 means that no job was started.
BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The live handle behind `h`, or null with ERROR_INVALID_HANDLE. Caller holds st().mu.
PrinterHandle* lookup(HANDLE h) {
  auto* p = static_cast<PrinterHandle*>(h);
  // Membership is tested on the pointer value alone; nothing is read through it until it is known
  // to be live. The result is good only while the caller keeps the lock, since ClosePrinter may
  // delete the handle afterwards.
  if (!p || !st().handles.count(p)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return p;
}

bool is_spooler_self() { return winp::iequal16(winp::effective_user(), winp::kSpoolerUser); }

// With no "computer" setting this is "\\WINHOST".
std::u16string computer_unc() {
  return u"\\\\" + winp::utf8_to_u16(winp::machine_setting("computer", "WINHOST"));
}

// Lays out one self-contained record: the fixed part first, DEVMODEs and
// strings after it. Run once without a buffer to measure, then to fill.
class Block {
 public:
  // The variable part starts at the next multiple of 8 after the fixed part: a record of 20 bytes
  // puts it at 24. With a null base the offsets advance in the same way, but nothing is written
  // and the pointers returned are null.
  Block(BYTE* base, size_t fixed) : base_(base), used_(align8(fixed)) {}
  LPWSTR str(std::u16string_view s) {
    size_t bytes = (s.size() + 1) * sizeof(WCHAR);
    // A DEVMODE of odd size may have come before, and UTF-16 text needs an even offset.
    used_ = (used_ + 1) & ~size_t(1);
    auto* p = base_ ? reinterpret_cast<LPWSTR>(base_ + used_) : nullptr;
    if (p) {
      std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
      p[s.size()] = 0;
    }
    // At offset 24, "abc" takes 8 bytes with its null and leaves the offset at 32.
    used_ += bytes;
    return p;
  }
  DEVMODEW* devmode(const std::vector<BYTE>& dm) {
    // With no DEVMODE the record's pointer stays null and no room is taken.
    if (dm.empty()) return nullptr;
    used_ = align8(used_);
    auto* p = base_ ? reinterpret_cast<DEVMODEW*>(base_ + used_) : nullptr;
    if (p) std::memcpy(base_ + used_, dm.data(), dm.size());
    used_ += dm.size();
    return p;
  }
  size_t used() const { return used_; }

 private:
  static size_t align8(size_t n) { return (n + 7) & ~size_t(7); }
  BYTE* base_;
  size_t used_;
};

// The size-then-data protocol: `fill` writes one record through a Block.
template <typename Rec, typename Fill>
BOOL pack(LPBYTE buf, DWORD cb, LPDWORD needed, Fill fill) {
  if (!needed) return fail(ERROR_INVALID_PARAMETER);
  Rec dummy{};
  Block measure(nullptr, sizeof(Rec));
  fill(dummy, measure);
  *needed = static_cast<DWORD>(measure.used());
  // *needed is set before this test, so a caller can pass a null buffer, read the size, allocate
  // and call again.
  if (!buf || cb < *needed) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memset(buf, 0, *needed);
  // The fixed part is built in a local record and copied in at the end, while the strings go
  // straight into the caller's buffer.
  Rec rec{};
  Block block(buf, sizeof(Rec));
  fill(rec, block);
  std::memcpy(buf, &rec, sizeof(Rec));
  return TRUE;
}

// Copies the number of bytes devmode_bytes() reports; a result of 0 gives an empty vector.
std::vector<BYTE> copy_devmode(const DEVMODEW* dm) {
  size_t n = devmode_bytes(dm);
  const BYTE* p = reinterpret_cast<const BYTE*>(dm);
  return n ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
}

// A bare name is placed in the version 3 driver folder: "a.dll" becomes
// "C:\Windows\System32\spool\drivers\x64\3\a.dll". A name with a separator, or an empty one, is
// kept as it is.
std::u16string driver_path(std::u16string_view file) {
  if (file.empty() || file.find(u'\\') != std::u16string_view::npos || file.find(u'/') != std::u16string_view::npos)
    return std::u16string(file);
  return winp::printer_driver_dir() + u"\\3\\" + std::u16string(file);
}

DWORD count_active_jobs(std::u16string_view printer) {
  DWORD n = 0;
  for (DWORD id : job_ids()) {
    JobRec j;
    // A job that cannot be loaded is skipped, so one removed between the listing and the load does
    // no harm. A job that ended in error carries JOB_STATUS_COMPLETE too and is not counted.
    if (load_job(id, j) == 0 && winp::iequal16(j.printer, printer) && !(j.status & JOB_STATUS_COMPLETE)) ++n;
  }
  return n;
}

SYSTEMTIME now_utc() {
  SYSTEMTIME t{};
  GetSystemTime(&t);
  return t;
}

// Closes the handle's document; `keep` false deletes its files.
BOOL finish_doc(PrinterHandle* h, bool keep) {
  if (!h->job) return fail(ERROR_SPL_NO_STARTDOC);
  // A job any of whose writes failed lacks bytes somewhere: it ends in error, never as printed.
  DWORD error = h->write_error;
  // close() can be the first call to report that data did not reach the disk. An earlier write
  // error is kept in preference to it.
  if (h->fd >= 0 && ::close(h->fd) != 0 && !error) error = errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
  h->fd = -1;
  h->write_error = 0;
  // The handle is released from the job before the files are dealt with, so a new document can
  // start even if saving the record fails below.
  DWORD id = h->job;
  h->job = 0;
  h->in_page = false;
  if (!keep) {
    remove_file(winp::job_data_path(id));
    remove_file(winp::job_devmode_path(id));
    remove_file(winp::job_info_path(id));
    return TRUE;
  }
  h->rec.status = error ? (JOB_STATUS_COMPLETE | JOB_STATUS_ERROR) : (JOB_STATUS_COMPLETE | JOB_STATUS_PRINTED);
  // The record is saved for a failed job too, so that its error status can be seen. The write
  // error is then the one reported, ahead of an error from this save.
  DWORD e = save_job(h->rec);
  if (error) return fail(error);
  return e ? fail(e) : TRUE;
}

// Builds "key\value", the name an entry is stored under. A null key stands for the driver data
// key, which is how GetPrinterDataW and SetPrinterDataW reach their values; an empty key is
// refused.
DWORD data_key(LPCWSTR key, LPCWSTR value, std::u16string& out) {
  if (!value) return ERROR_INVALID_PARAMETER;
  std::u16string k = key ? winp::u16(key) : std::u16string(SPLREG_DRIVER_DATA_KEY);
  if (k.empty()) return ERROR_INVALID_PARAMETER;
  out = k + u"\\" + winp::u16(value);
  return 0;
}

}  // namespace

// ---- the winp:: setup and fault API ----
namespace winp {

DWORD add_printer_driver(const DriverSetup& d) {
  if (d.name.empty()) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lk(st().mu);
  DriverRec r;
  r.name = d.name;
  r.version = d.version;
  r.driver = driver_path(d.driver_file);
  r.config = driver_path(d.config_file);
  r.data = driver_path(d.data_file);
  return save_driver(r);
}

DWORD add_printer(const PrinterSetup& p) {
  if (p.name.empty()) return ERROR_INVALID_PARAMETER;
  std::vector<BYTE> dm;
  if (!p.devmode.empty()) {
    // The bytes must reach at least up to dmFields before they may be read as a DEVMODE, because
    // the size is worked out from the fields ahead of it.
    size_t n = p.devmode.size() >= offsetof(DEVMODEW, dmFields)
                   ? devmode_bytes(reinterpret_cast<const DEVMODEW*>(p.devmode.data()))
                   : 0;
    // Refuses a DEVMODE that claims more bytes than were passed in. Extra bytes after its end are
    // dropped by the copy below.
    if (!n || n > p.devmode.size()) return ERROR_INVALID_PARAMETER;
    dm.assign(p.devmode.begin(), p.devmode.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::lock_guard<std::mutex> lk(st().mu);
  StoreLock store;
  DriverRec d;
  // The driver must be in the store already, so add_printer_driver() has to be called first. The
  // printer then takes the driver's name as the store spells it.
  if (DWORD e = load_driver(p.driver, d)) return e;
  PrinterRec r;
  r.name = p.name;
  r.driver = d.name;
  r.server = p.server;
  r.share = p.share;
  r.port = p.port;
  r.comment = p.comment;
  r.location = p.location;
  r.attributes = p.attributes;
  r.priority = p.priority;
  r.admins = p.administrators;
  r.devmode = std::move(dm);
  if (DWORD e = save_printer(r)) return e;
  // Saving an empty map starts the printer without data, even if one of the same name had some
  // before.
  DataMap none;
  return save_data(r.name, none);
}

DWORD delete_printer(std::u16string_view name) {
  std::lock_guard<std::mutex> lk(st().mu);
  return remove_printer(name);
}

std::u16string printer_driver_dir() {
  static const std::u16string dir = u"C:\\Windows\\System32\\spool\\drivers\\x64";
  MappedPath mp;
  // Creates the version folder on each call, since the root may have changed since the last one. A
  // failed mapping is ignored and the path is returned all the same.
  if (map_path(dir + u"\\3", mp) == 0) spool::make_dirs(mp.host);
  return dir;
}

// A job's files share its number: job 7 has 7.prn for the data, 7.devmode for the settings and
// 7.job for the record.
std::string job_data_path(DWORD id) { return jobs_dir() + "/" + std::to_string(id) + ".prn"; }
std::string job_devmode_path(DWORD id) { return jobs_dir() + "/" + std::to_string(id) + ".devmode"; }
std::string job_info_path(DWORD id) { return jobs_dir() + "/" + std::to_string(id) + ".job"; }
std::vector<DWORD> list_jobs() { return job_ids(); }

void spool_fail_open(std::u16string_view printer, DWORD error, int count) {
  std::lock_guard<std::mutex> lk(st().mu);
  // The name is folded here because take_fault() compares with a folded name. An empty name
  // applies to any printer.
  st().open_faults.push_back({fold(printer), error, count});
}

void spool_fail_printer_data(std::u16string_view value, DWORD error, int count) {
  std::lock_guard<std::mutex> lk(st().mu);
  st().data_faults.push_back({fold(value), error, count});
}

void spool_short_writes(DWORD max_bytes, int count) {
  std::lock_guard<std::mutex> lk(st().mu);
  st().short_max = max_bytes;
  st().short_count = count;
}

void spool_clear_faults() {
  std::lock_guard<std::mutex> lk(st().mu);
  st().open_faults.clear();
  st().data_faults.clear();
  // A count of 0 is enough to switch short writes off; short_max is not read then.
  st().short_count = 0;
}

}  // namespace winp

// ---- winspool ----
extern "C" {

BOOL WINAPI OpenPrinterW(LPWSTR pPrinterName, HANDLE* phPrinter, PRINTER_DEFAULTSW* pDefault) {
  if (!phPrinter) return fail(ERROR_INVALID_PARAMETER);
  *phPrinter = nullptr;
  if (!pPrinterName || !*pPrinterName) return fail(ERROR_INVALID_PRINTER_NAME);
  std::u16string name = winp::u16(pPrinterName);
  std::lock_guard<std::mutex> lk(st().mu);
  // Taken before the store is read, so a fault can be met even for a printer that does not exist.
  if (DWORD e = take_fault(st().open_faults, name)) return fail(e);
  PrinterRec rec;
  if (DWORD e = load_printer(name, rec)) return fail(e);

  // Reduces the request to printer rights: generic bits are translated first and then masked off,
  // so later checks need only test the PRINTER_ACCESS bits.
  DWORD want = pDefault ? pDefault->DesiredAccess : 0;
  if (want & 0x10000000) want |= PRINTER_ALL_ACCESS;                           // GENERIC_ALL
  if (want & (0x80000000 | 0x40000000 | 0x20000000)) want |= PRINTER_ACCESS_USE;  // GENERIC_READ/WRITE/EXECUTE
  want &= ~(0xF0000000u);
  // No particular request gives the right to print; the spooler's own identity also gets the right
  // to administer.
  if (want == 0) want = PRINTER_ACCESS_USE | (is_spooler_self() ? PRINTER_ACCESS_ADMINISTER : 0);
  // The administrator list is consulted only when that right is asked for. An empty list sets no
  // limit, and the spooler's own identity is exempt.
  if ((want & PRINTER_ACCESS_ADMINISTER) && !rec.admins.empty() && !is_spooler_self()) {
    std::u16string user = winp::effective_user();
    bool allowed = false;
    for (const auto& a : rec.admins) allowed = allowed || winp::iequal16(a, user);
    if (!allowed) return fail(ERROR_ACCESS_DENIED);
  }
  // Checked before the handle is allocated, so this failure has nothing to undo.
  if (pDefault && pDefault->pDevMode && !devmode_bytes(pDefault->pDevMode)) return fail(ERROR_INVALID_PARAMETER);
  auto* h = new PrinterHandle;
  // The store's spelling, not the caller's, so later comparisons and job records agree.
  h->name = rec.name;
  h->access = want;
  if (pDefault && pDefault->pDevMode) h->devmode = copy_devmode(pDefault->pDevMode);
  if (pDefault && pDefault->pDatatype) h->datatype = winp::u16(pDefault->pDatatype);
  st().handles.insert(h);
  *phPrinter = h;
  return TRUE;
}

BOOL WINAPI ClosePrinter(HANDLE hPrinter) {
  std::unique_lock<std::mutex> lk(st().mu);
  PrinterHandle* h = lookup(hPrinter);
  if (!h) return FALSE;
  // Must happen while the handle is still live, since it uses the open file and the job record.
  // Its result does not change what ClosePrinter returns.
  if (h->job) finish_doc(h, true);  // a document left open is spooled as it stands
  st().handles.erase(h);
  h->magic = 0;
  // Saved because the handle is deleted before the library can be released.
  HMODULE ui = h->ui;
  delete h;
  lk.unlock();
  if (ui) FreeLibrary(ui);  // outside the lock: the library's teardown may call the spooler
  return TRUE;
}

BOOL WINAPI GetPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD cbBuf, LPDWORD pcbNeeded) {
  std::lock_guard<std::mutex> lk(st().mu);
  PrinterHandle* h = lookup(hPrinter);
  if (!h) return FALSE;
  PrinterRec r;
  if (DWORD e = load_printer(h->name, r)) return fail(e);
  // The server name is given with its two leading backslashes: "srv" becomes "\\srv", "\\srv"
  // stays, and an empty one leaves pServerName null.
  std::u16string server = r.server.empty() ? std::u16string() : (r.server.rfind(u"\\\\", 0) == 0 ? r.server
                                                                                                 : u"\\\\" + r.server);
  switch (Level) {
    case 2: {
      // Counted once, ahead of pack(), so the job files are not scanned again in its second pass.
      DWORD jobs = count_active_jobs(r.name);
      return pack<PRINTER_INFO_2W>(pPrinter, cbBuf, pcbNeeded, [&](PRINTER_INFO_2W& i, Block& b) {
        i.pDevMode = b.devmode(r.devmode);
        i.pServerName = server.empty() ? nullptr : b.str(server);
        i.pPrinterName = b.str(r.name);
        i.pShareName = b.str(r.share);
        i.pPortName = b.str(r.port);
        i.pDriverName = b.str(r.driver);
        i.pComment = b.str(r.comment);
        i.pLocation = b.str(r.location);
        i.pSepFile = b.str(u"");
        i.pPrintProcessor = b.str(r.processor);
        i.pDatatype = b.str(r.datatype);
        i.pParameters = b.str(r.parameters);
        i.Attributes = r.attributes;
        i.Priority = r.priority;
        i.DefaultPriority = 0;
        i.Status = r.status;
        i.cJobs = jobs;
      });
    }
    case 4:
      return pack<PRINTER_INFO_4W>(pPrinter, cbBuf, pcbNeeded, [&](PRINTER_INFO_4W& i, Block& b) {
        i.pPrinterName = b.str(r.name);
        i.pServerName = server.empty() ? nullptr : b.str(server);
        i.Attributes = r.attributes;
      });
    case 8:
      return pack<PRINTER_INFO_8W>(pPrinter, cbBuf, pcbNeeded,
                                   [&](PRINTER_INFO_8W& i, Block& b) { i.pDevMode = b.devmode(r.devmode); });
    default:
      return fail(ERROR_INVALID_LEVEL);
  }
}

BOOL WINAPI SetPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD /*Command*/) {
  std::lock_guard<std::mutex> lk(st().mu);
  PrinterHandle* h = lookup(hPrinter);
  if (!h) return FALSE;
  if (Level != 8) return fail(ERROR_INVALID_LEVEL);
  // The right is the one granted by OpenPrinterW; it is not worked out again from the current
  // user.
  if (!(h->access & PRINTER_ACCESS_ADMINISTER)) return fail(ERROR_ACCESS_DENIED);
  auto* info = reinterpret_cast<PRINTER_INFO_8W*>(pPrinter);
  if (!info || !info->pDevMode || !devmode_bytes(info->pDevMode)) return fail(ERROR_INVALID_PARAMETER);
  // Held across the load and the save so that they act as one update. Taken after st().mu, the
  // same order as in add_printer() and SetPrinterDataExW; the reverse order elsewhere could
  // deadlock.
  StoreLock store;
  PrinterRec r;
  if (DWORD e = load_printer(h->name, r)) return fail(e);
  r.devmode = copy_devmode(info->pDevMode);
  if (DWORD e = save_printer(r)) return fail(e);
  return TRUE;
}

BOOL WINAPI GetPrinterDriverW(HANDLE hPrinter, LPWSTR pEnvironment, DWORD Level, LPBYTE pDriverInfo, DWORD cbBuf,
                              LPDWORD pcbNeeded) {
  std::lock_guard<std::mutex> lk(st().mu);
  PrinterHandle* h = lookup(hPrinter);
  if (!h) return FALSE;
  if (Level != 2) return fail(ERROR_INVALID_LEVEL);
  // Null and "" mean the local environment; "Windows x64" is the only other one accepted, in any
  // case.
  if (pEnvironment && *pEnvironment && !winp::iequal16(winp::u16(pEnvironment), u"Windows x64"))
    return fail(ERROR_UNKNOWN_PRINTER_DRIVER);
  PrinterRec r;
  if (DWORD e = load_printer(h->name, r)) return fail(e);
  DriverRec d;
  if (DWORD e = load_driver(r.driver, d)) return fail(e);
  return pack<DRIVER_INFO_2W>(pDriverInfo, cbBuf, pcbNeeded, [&](DRIVER_INFO_2W& i, Block& b) {
    i.cVersion = d.version;
    i.pName = b.str(d.name);
    i.pEnvironment = b.str(d.environment);
    i.pDriverPath = b.str(d.driver);
    i.pDataFile = b.str(d.data);
    i.pConfigFile = b.str(d.config);
  });
}

BOOL WINAPI GetPrinterDriverDirectoryW(LPWSTR pName, LPWSTR pEnvironment, DWORD Level, LPBYTE pDriverDirectory,
                                       DWORD cbBuf, LPDWORD pcbNeeded) {
  if (Level != 1) return fail(ERROR_INVALID_LEVEL);
  if (!pcbNeeded) return fail(ERROR_INVALID_PARAMETER);
  // The only server accepted is this computer, written as "\\NAME".
  if (pName && *pName && !winp::iequal16(winp::u16(pName), computer_unc())) return fail(ERROR_INVALID_NAME);
  if (pEnvironment && *pEnvironment && !winp::iequal16(winp::u16(pEnvironment), u"Windows x64"))
    return fail(ERROR_INVALID_ENVIRONMENT);
  if (!winp::root_ok()) return fail(ERROR_BAD_ENVIRONMENT);
  // Also creates the folder. The size that follows is in bytes with the null: 37 characters give
  // 38 * 2 = 76.
  std::u16string dir = winp::printer_driver_dir();
  *pcbNeeded = static_cast<DWORD>((dir.size() + 1) * sizeof(WCHAR));
  if (!pDriverDirectory || cbBuf < *pcbNeeded) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(pDriverDirectory, dir.c_str(), *pcbNeeded);
  return TRUE;
}

DWORD WINAPI GetPrinterDataExW(HANDLE hPrinter, LPCWSTR pKeyName, LPCWSTR pValueName, LPDWORD pType, LPBYTE pData,
                               DWORD nSize, LPDWORD pcbNeeded) {
  std::lock_guard<std::mutex> lk(st().mu);
  PrinterHandle* h = lookup(hPrinter);
  if (!h) return ERROR_INVALID_HANDLE;
  std::u16string key;
  if (DWORD e = data_key(pKeyName, pValueName, key)) return e;
  // A null buffer is accepted with a size of 0, the usual way to ask for the length.
  if (!pcbNeeded || (!pData && nSize)) return ERROR_INVALID_PARAMETER;
  if (DWORD e = take_fault(st().data_faults, winp::u16(pValueName))) return e;
  DataMap data;
  if (DWORD e = load_data(h->name, data)) return e;
  auto it = data.find(fold(key));
  if (it == data.end()) return ERROR_FILE_NOT_FOUND;
  const DataValue& v = it->second;
  // Type and length are set before the size test, so ERROR_MORE_DATA already tells the caller how
  // much room is needed. An empty value succeeds with a size of 0.
  if (pType) *pType = v.type;
  *pcbNeeded = static_cast<DWORD>(v.bytes.size());
  if (nSize < v.bytes.size()) return ERROR_MORE_DATA;
  if (!v.bytes.empty()) std::memcpy(pData, v.bytes.data(), v.bytes.size());
  return ERROR_SUCCESS;
}

DWORD WINAPI SetPrinterDataExW(HANDLE hPrinter, LPCWSTR pKeyName, LPCWSTR pValueName, DWORD Type, LPBYTE pData,
                               DWORD cbData) {
  std::lock_guard<std::mutex> lk(st().mu);
  PrinterHandle* h = lookup(hPrinter);
  if (!h) return ERROR_INVALID_HANDLE;
  std::u16string key;
  if (DWORD e = data_key(pKeyName, pValueName, key)) return e;
  if (!pData && cbData) return ERROR_INVALID_PARAMETER;
  if (!(h->access & PRINTER_ACCESS_ADMINISTER)) return ERROR_ACCESS_DENIED;
  if (DWORD e = take_fault(st().data_faults, winp::u16(pValueName))) return e;
  StoreLock store;
  DataMap data;
  if (DWORD e = load_data(h->name, data)) return e;
  // Entries are found by folded name, so "Abc" and "ABC" are one value. The spelling from the
  // first write is kept as its name.
  DataValue& v = data[fold(key)];
  if (v.name.empty()) v.name = key;
  v.type = Type;
  v.bytes.assign(pData, pData + cbData);
  return save_data(h->name, data);
}

DWORD WINAPI GetPrinterDataW(HANDLE hPrinter, LPWSTR pValueName, LPDWORD pType, LPBYTE pData, DWORD nSize,
                             LPDWORD pcbNeeded) {
  return GetPrinterDataExW(hPrinter, nullptr, pValueName, pType, pData, nSize, pcbNeeded);
}

DWORD WINAPI SetPrinterDataW(HANDLE hPrinter, LPWSTR pValueName, DWORD Type, LPBYTE pData, DWORD cbData) {
  return SetPrinterDataExW(hPrinter, nullptr, pValueName, Type, pData, cbData);
}

BOOL WINAPI GetJobW(HANDLE hPrinter, DWORD JobId, DWORD Level, LPBYTE pJob, DWORD cbBuf, LPDWORD pcbNeeded) {
  std::lock_guard<std::mutex> lk(st().mu);
  PrinterHandle* h = lookup(hPrinter);
  if (!h) return FALSE;
  if (Level != 2) return fail(ERROR_INVALID_LEVEL);
  JobRec j;
  // A job of another printer is treated like one that does not exist.
  if (load_job(JobId, j) || !winp::iequal16(j.printer, h->name)) return fail(ERROR_INVALID_PARAMETER);
  // The job's own settings, as StartDocPrinterW saved them, not the printer's current ones.
  std::vector<BYTE> dm = read_devmode(winp::job_devmode_path(JobId));
  return pack<JOB_INFO_2W>(pJob, cbBuf, pcbNeeded, [&](JOB_INFO_2W& i, Block& b) {
    i.JobId = j.id;
    i.pDevMode = b.devmode(dm);
    i.pPrinterName = b.str(j.printer);
    i.pMachineName = b.str(j.machine);
    i.pUserName = b.str(j.user);
    i.pDocument = b.str(j.document);
    i.pNotifyName = b.str(j.user);
    i.pDatatype = b.str(j.datatype);
    i.pPrintProcessor = b.str(u"winprint");
    i.pParameters = b.str(u"");
    i.pDriverName = b.str(j.driver);
    i.Status = j.status;
    i.Priority = 1;
    i.Position = 1;
    i.TotalPages = j.pages;
    i.Size = j.size;
    i.Submitted = j.submitted;
    // Pages count as printed only once the job has ended without an error; until then this is 0
    // while TotalPages grows.
    i.PagesPrinted = (j.status & JOB_STATUS_PRINTED) ? j.pages : 0;
  });
}

namespace {

// The printer's name and its driver UI library (the driver's config file).
DWORD printer_config(HANDLE hPrinter, std::u16string& name, std::u16string& config) {
  // Takes st().mu itself, so callers must not hold it: the mutex is not recursive. Both strings
  // are copies and stay good after the lock is gone, which lets callers load and run driver code
  // without it.
  std::lock_guard<std::mutex> lk(st().mu);
  PrinterHandle* h = lookup(hPrinter);
  if (!h) return ERROR_INVALID_HANDLE;
  PrinterRec r;
  DriverRec d;
  DWORD e = load_printer(h->name, r);
  if (!e) e = load_driver(r.driver, d);
  if (e) return e;
  name = r.name;
  config = d.config;
  // A driver without a config file has no UI library to load, so it is reported as an unknown
  // driver.
  return config.empty() ? ERROR_UNKNOWN_PRINTER_DRIVER : 0;
}

}  // namespace

int WINAPI DeviceCapabilitiesW(LPCWSTR pDevice, LPCWSTR /*pPort*/, WORD fwCapability, LPWSTR pOutput,
                               const DEVMODEW* pDevMode) {
  std::u16string device = pDevice ? winp::u16(pDevice) : std::u16string();
  HANDLE h = nullptr;
  // A null device arrives as an empty string, which OpenPrinterW refuses.
  if (!OpenPrinterW(device.data(), &h, nullptr)) return -1;
  std::u16string name, config;
  if (DWORD e = printer_config(h, name, config)) {
    ClosePrinter(h);
    // Set after ClosePrinter, which may change the last error.
    SetLastError(e);
    return -1;
  }
  HMODULE ui = LoadLibraryW(config.c_str());
  if (!ui) {
    DWORD e = GetLastError();
    ClosePrinter(h);
    SetLastError(e);
    return -1;
  }
  using Caps = DWORD(WINAPI*)(HANDLE, LPWSTR, WORD, void*, PDEVMODEW);
  auto caps = reinterpret_cast<Caps>(GetProcAddress(ui, "DrvDeviceCapabilities"));
  DWORD result = static_cast<DWORD>(-1);
  // Stands if the library lacks the export; otherwise the driver's own last error replaces it.
  DWORD error = ERROR_PROC_NOT_FOUND;
  if (caps) {
    SetLastError(0);
    result = caps(h, device.data(), fwCapability, pOutput, const_cast<DEVMODEW*>(pDevMode));
    error = GetLastError();
  }
  FreeLibrary(ui);
  ClosePrinter(h);
  // The result is unsigned, so failure shows as 0xFFFFFFFF. A driver that gave no reason gets
  // ERROR_NOT_SUPPORTED.
  if (result == static_cast<DWORD>(-1)) SetLastError(error ? error : ERROR_NOT_SUPPORTED);
  return static_cast<int>(result);
}

LONG WINAPI DocumentPropertiesW(HWND hWnd, HANDLE hPrinter, LPWSTR pDeviceName, DEVMODEW* pDevModeOutput,
                                DEVMODEW* pDevModeInput, DWORD fMode) {
  HANDLE own = nullptr;
  if (!hPrinter) {
    if (!OpenPrinterW(pDeviceName, &own, nullptr)) return -1;
    hPrinter = own;
  }
  // Closes the handle on each return path, but only if it was opened here: with a handle from the
  // caller `own` is null and the destructor does nothing.
  struct Closer {
    HANDLE h;
    ~Closer() {
      if (h) ClosePrinter(h);
    }
  } closer{own};

  std::u16string name, config;
  if (DWORD e = printer_config(hPrinter, name, config)) {
    // A handle the spooler does not know has its error set by the lookup already.
    if (e != ERROR_INVALID_HANDLE) SetLastError(e);
    return -1;
  }
  // Must come before dph takes name.data(), because assigning to the string may move its
  // characters.
  if (pDeviceName && *pDeviceName) name = winp::u16(pDeviceName);
  HMODULE ui = LoadLibraryW(config.c_str());
  if (!ui) return -1;
  auto sheets = reinterpret_cast<PFNPROPSHEETUI>(GetProcAddress(ui, "DrvDocumentPropertySheets"));
  if (!sheets) {
    FreeLibrary(ui);
    SetLastError(ERROR_PROC_NOT_FOUND);
    return -1;
  }
  DOCUMENTPROPERTYHEADER dph{};
  dph.cbSize = sizeof dph;
  dph.hPrinter = hPrinter;
  dph.pszPrinterName = name.data();
  dph.pdmIn = pDevModeInput;
  dph.pdmOut = pDevModeOutput;
  // The first call runs with mode 0 and no output size, to learn how large the DEVMODE is. A
  // caller who passed mode 0 wants just that and gets it returned below.
  dph.fMode = 0;
  // Cleared so that a zero afterwards shows that the driver failed without giving a reason.
  SetLastError(0);
  // The driver says how large its DEVMODE is; a copy out gets that room.
  LONG size = sheets(nullptr, reinterpret_cast<LPARAM>(&dph));
  LONG result = size;
  if ((fMode & DM_IN_PROMPT) && size > 0) {
    // The document sheet, modal over hWnd; the driver copies its DEVMODE out
    // when the sheet's result is set, which happens only after OK.
    dph.cbOut = static_cast<DWORD>(size);
    dph.fMode = fMode;
    LONG shown;
    {
      // The inner scope ends the host before FreeLibrary, because its destructor may still call
      // the sheet export in that library.
      winp::PropertySheetHost host(sheets, reinterpret_cast<LPARAM>(&dph));
      shown = host.show(hWnd);
    }
    FreeLibrary(ui);
    if (shown < 0) {
      if (GetLastError() == 0) SetLastError(ERROR_INVALID_PARAMETER);
      return -1;
    }
    return shown == CPSUI_OK ? IDOK : IDCANCEL;
  }
  // The second call does the requested work with the size now known. When the first call failed it
  // is skipped, and its result falls through to the error return.
  if (fMode != 0 && size > 0) {
    dph.cbOut = static_cast<DWORD>(size);
    dph.fMode = fMode;
    result = sheets(nullptr, reinterpret_cast<LPARAM>(&dph));
  }
  FreeLibrary(ui);
  if (result <= 0) {
    if (GetLastError() == 0) SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  return result;
}

// The printer's UI library is loaded at the first event and kept in the handle until ClosePrinter
// releases it, so no exit below frees the library that the handle holds.
int WINAPI DocumentEvent(HANDLE hPrinter, HDC hdc, int iEsc, ULONG cbIn, PVOID pvIn, ULONG cbOut, PVOID pvOut) {
  HMODULE ui = nullptr;
  {
    std::lock_guard<std::mutex> lk(st().mu);
    PrinterHandle* h = lookup(hPrinter);
    if (!h) return DOCUMENTEVENT_FAILURE;
    if (h->ui_loaded && !h->ui) return DOCUMENTEVENT_UNSUPPORTED;  // the queue has none
    ui = h->ui;
  }
  if (!ui) {
    // Loaded without the lock (the library's start-up may call the spooler); a second thread that
    // raced here keeps the first library and drops its own reference.
    std::u16string name, config;
    HMODULE loaded = nullptr;
    // If the settings or the library cannot be had, `loaded` stays null, and that outcome is
    // remembered in the handle as well.
    if (!printer_config(hPrinter, name, config)) loaded = LoadLibraryW(config.c_str());
    std::unique_lock<std::mutex> lk(st().mu);
    // Looked up again because the handle may have been closed while the lock was not held.
    PrinterHandle* h = lookup(hPrinter);
    if (!h) {
      // Unlocked before FreeLibrary, as in ClosePrinter: the library's teardown may call the
      // spooler, which would wait for this lock.
      lk.unlock();
      if (loaded) FreeLibrary(loaded);
      return DOCUMENTEVENT_FAILURE;
    }
    if (h->ui_loaded) {
      ui = h->ui;
      lk.unlock();
      if (loaded) FreeLibrary(loaded);
    } else {
      h->ui = ui = loaded;
      h->ui_loaded = true;
    }
  }
  if (!ui) return DOCUMENTEVENT_UNSUPPORTED;
  using Event = INT(WINAPI*)(HANDLE, HDC, INT, ULONG, PVOID, ULONG, PVOID);
  auto event = reinterpret_cast<Event>(GetProcAddress(ui, "DrvDocumentEvent"));
  if (!event) return DOCUMENTEVENT_UNSUPPORTED;
  // Called without st().mu, so the driver can use spooler functions on the same handle.
  return event(hPrinter, hdc, iEsc, cbIn, pvIn, cbOut, pvOut);
}

BOOL WINAPI PrinterProperties(HWND hWnd, HANDLE hPrinter) {
  std::u16string name, config;
  if (DWORD e = printer_config(hPrinter, name, config)) {
    if (e != ERROR_INVALID_HANDLE) SetLastError(e);
    return FALSE;
  }
  HMODULE ui = LoadLibraryW(config.c_str());
  if (!ui) return FALSE;
  auto sheets = reinterpret_cast<PFNPROPSHEETUI>(GetProcAddress(ui, "DrvDevicePropertySheets"));
  if (!sheets) {
    FreeLibrary(ui);
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  DEVICEPROPERTYHEADER dph{};
  dph.cbSize = sizeof dph;
  dph.hPrinter = hPrinter;
  dph.pszPrinterName = name.data();
  SetLastError(0);
  LONG shown;
  {
    winp::PropertySheetHost host(sheets, reinterpret_cast<LPARAM>(&dph));
    // A cancelled sheet also leads to TRUE; only a sheet that could not be shown is a failure.
    shown = host.show(hWnd);
  }
  FreeLibrary(ui);
  if (shown < 0) {
    if (GetLastError() == 0) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

DWORD WINAPI StartDocPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pDocInfo) {
  std::lock_guard<std::mutex> lk(st().mu);
  PrinterHandle* h = lookup(hPrinter);
  if (!h) return 0;
  if (Level != 1) return fail(ERROR_INVALID_LEVEL);
  auto* doc = reinterpret_cast<DOC_INFO_1W*>(pDocInfo);
  if (!doc) return fail(ERROR_INVALID_PARAMETER);
  if (!(h->access & PRINTER_ACCESS_USE)) return fail(ERROR_ACCESS_DENIED);
  // A handle carries one document at a time; the current one must be ended or aborted first.
  if (h->job) return fail(ERROR_INVALID_PRINTER_STATE);
  PrinterRec r;
  if (DWORD e = load_printer(h->name, r)) return fail(e);
  DWORD id = 0;
  if (DWORD e = new_job_id(id)) return fail(e);

  JobRec j;
  j.id = id;
  j.printer = r.name;
  j.document = doc->pDocName ? winp::u16(doc->pDocName) : std::u16string();
  j.output = doc->pOutputFile ? winp::u16(doc->pOutputFile) : std::u16string();
  // The document's own data type wins, then the one given when the handle was opened, then the
  // printer's default. The DEVMODE below follows the same order without the first step.
  j.datatype = doc->pDatatype ? winp::u16(doc->pDatatype) : !h->datatype.empty() ? h->datatype : r.datatype;
  j.user = winp::effective_user();
  j.machine = computer_unc();
  j.driver = r.driver;
  j.status = JOB_STATUS_SPOOLING;
  j.submitted = now_utc();

  const std::vector<BYTE>& dm = !h->devmode.empty() ? h->devmode : r.devmode;
  if (!dm.empty() && !write_atomic(winp::job_devmode_path(id),
                                   std::string_view(reinterpret_cast<const char*>(dm.data()), dm.size())))
    return fail(ERROR_CANTWRITE);
  int fd = winp::spool::open_file(winp::job_data_path(id), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    remove_file(winp::job_devmode_path(id));
    return fail(ERROR_CANNOT_MAKE);
  }
  // The record is saved last, so a job that can be listed already has its data file. Each failure
  // removes the files made before it.
  if (DWORD e = save_job(j)) {
    ::close(fd);
    remove_file(winp::job_data_path(id));
    remove_file(winp::job_devmode_path(id));
    return fail(e);
  }
  // The handle is changed only after everything has succeeded, so a failed start leaves it without
  // a document and ready for another try.
  h->fd = fd;
  h->job = id;
  h->in_page = false;
  h->write_error = 0;
  h->rec = std::move(j);
  return id;
}

BOOL WINAPI StartPagePrinter(HANDLE hPrinter) {
  std::lock_guard<std::mutex> lk(st().mu);
  PrinterHandle* h = lookup(hPrinter);
  if (!h) return FALSE;
  if (!h->job) return fail(ERROR_SPL_NO_STARTDOC);
  h->in_page = true;
  // Counted when the page starts, so a page left unfinished is included. The stored record follows
  // at EndPagePrinter.
  ++h->rec.pages;
  return TRUE;
}

BOOL WINAPI WritePrinter(HANDLE hPrinter, LPVOID pBuf, DWORD cbBuf, LPDWORD pcWritten) {
  std::lock_guard<std::mutex> lk(st().mu);
  PrinterHandle* h = lookup(hPrinter);
  if (!h) return FALSE;
  if (!pcWritten || (!pBuf && cbBuf)) return fail(ERROR_INVALID_PARAMETER);
  *pcWritten = 0;
  if (!h->job) return fail(ERROR_SPL_NO_STARTDOC);
  DWORD take = cbBuf;
  // An injected limit shortens the write but still succeeds: with short_max 100 and a count of 1,
  // a write of 4096 bytes stores 100, reports 100 and returns TRUE, and the next write is normal.
  // A limit of 0 fails without storing anything.
  if (st().short_count != 0) {
    if (st().short_count > 0) --st().short_count;
    if (st().short_max == 0) return fail(ERROR_WRITE_FAULT);
    take = std::min(take, st().short_max);
  }
  const BYTE* p = static_cast<const BYTE*>(pBuf);
  DWORD done = 0;
  // write() may take fewer bytes than asked, so the loop continues from where it stopped; a call
  // interrupted by a signal is repeated.
  while (done < take) {
    ssize_t n = ::write(h->fd, p + done, take - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const DWORD e = n < 0 && errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
      // Only the first error is kept, and a later successful write does not clear it: finish_doc()
      // uses it to end the job in error.
      if (!h->write_error) h->write_error = e;
      // The bytes written before the failure are in the file, so they count towards the job's size
      // and the caller's total.
      h->rec.size += done;
      *pcWritten = done;
      return fail(e);
    }
    done += static_cast<DWORD>(n);
  }
  h->rec.size += done;
  *pcWritten = done;
  return TRUE;
}

BOOL WINAPI EndPagePrinter(HANDLE hPrinter) {
  std::lock_guard<std::mutex> lk(st().mu);
  PrinterHandle* h = lookup(hPrinter);
  if (!h) return FALSE;
  if (!h->job) return fail(ERROR_SPL_NO_STARTDOC);
  h->in_page = false;
  // Others see the job grow page by page.
  if (DWORD e = save_job(h->rec)) return fail(e);
  return TRUE;
}

BOOL WINAPI EndDocPrinter(HANDLE hPrinter) {
  std::lock_guard<std::mutex> lk(st().mu);
  PrinterHandle* h = lookup(hPrinter);
  if (!h) return FALSE;
  return finish_doc(h, true);
}

BOOL WINAPI AbortPrinter(HANDLE hPrinter) {
  std::lock_guard<std::mutex> lk(st().mu);
  PrinterHandle* h = lookup(hPrinter);
  if (!h) return FALSE;
  // Deletes the job's three files. Errors from earlier writes no longer matter, so it succeeds
  // whenever a document was open.
  return finish_doc(h, false);
}

// ---- spoolss ----
HANDLE WINAPI RevertToPrinterSelf() { return winp::revert_to_printer_self(); }
BOOL WINAPI ImpersonatePrinterClient(HANDLE hToken) { return winp::impersonate_printer_client(hToken); }

}  // extern "C"

namespace winp {

HANDLE revert_to_printer_self() {
  // The current user is read before the switch below; read afterwards, it would be the spooler's
  // own name and the client could not be restored. The caller owns the token until it is passed
  // back to impersonate_printer_client().
  auto* t = new Token{winp::effective_user()};
  {
    std::lock_guard<std::mutex> lk(st().mu);
    st().tokens.insert(t);
  }
  winp::set_thread_identity(winp::kSpoolerUser);
  return t;
}

BOOL impersonate_printer_client(HANDLE hToken) {
  auto* t = static_cast<Token*>(hToken);
  {
    std::lock_guard<std::mutex> lk(st().mu);
    // Erasing is both the check and the claim: a token works once, and of two threads passing the
    // same one only the first gets through. It can then be read and deleted without the lock.
    if (!t || !st().tokens.erase(t)) return fail(ERROR_INVALID_HANDLE);
  }
  winp::set_thread_identity(t->user);
  delete t;
  return TRUE;
}

}  // namespace winp
