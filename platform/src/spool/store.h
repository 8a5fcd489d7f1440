// The spooler's files under $WINROOT/spool/ (format in win/spool.h).
// Internal to the platform library.
#pragma once

#include <win/spool.h>

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace winp::spool {

struct PrinterRec {
  std::u16string name, driver, server, share, port, comment, location;
  std::u16string datatype = u"RAW", processor = u"winprint", parameters;
  DWORD attributes = 0, priority = 1, status = 0;
  std::vector<std::u16string> admins;
  std::vector<BYTE> devmode;
};

struct DriverRec {
  std::u16string name, environment = u"Windows x64", driver, config, data;
  DWORD version = 3;
};

struct JobRec {
  DWORD id = 0;
  std::u16string printer, document, output, datatype, user, machine, driver;
  DWORD status = 0, pages = 0, size = 0;
  SYSTEMTIME submitted{};
};

struct DataValue {
  std::u16string name;  // "key\value" as first written
  DWORD type = 0;
  std::vector<BYTE> bytes;
};
// Folded "key\value" -> value.
using DataMap = std::map<std::u16string, DataValue>;

// The bytes a DEVMODE occupies (dmSize + dmDriverExtra), 0 when its header is
// too short to be one.
size_t devmode_bytes(const DEVMODEW* dm);
// A stored DEVMODE file as a record: empty unless it holds all its header claims, and cut to that.
std::vector<BYTE> read_devmode(const std::string& path);

std::u16string fold(std::u16string_view s);

// 0 or a Windows error number.
DWORD load_printer(std::u16string_view name, PrinterRec& out);
DWORD save_printer(const PrinterRec& rec);
DWORD remove_printer(std::u16string_view name);
DWORD load_driver(std::u16string_view name, DriverRec& out);
DWORD save_driver(const DriverRec& rec);
DWORD load_data(std::u16string_view printer, DataMap& out);
DWORD save_data(std::u16string_view printer, const DataMap& data);

DWORD new_job_id(DWORD& id);
DWORD save_job(const JobRec& rec);
DWORD load_job(DWORD id, JobRec& out);
std::vector<DWORD> job_ids();

// Holds the store's lock file for a read-modify-write, so that two processes
// changing the same printer lose neither change.
class StoreLock {
 public:
  StoreLock();
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

// Host folder of the jobs (made when missing); empty when the root is unusable.
std::string jobs_dir();

// Whole-file helpers on host paths inside the root, each resolved by the
// kernel inside the root.
std::optional<std::string> read_all(const std::string& path);
bool write_atomic(const std::string& path, std::string_view bytes);
bool make_dirs(const std::string& path);
bool remove_file(const std::string& path);
int open_file(const std::string& path, int flags, mode_t mode = 0);  // a descriptor or -1

}  // namespace winp::spool
