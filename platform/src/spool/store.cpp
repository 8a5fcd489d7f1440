/*
 * Keeps printers, drivers, printer data and jobs as files in the "spool" folder under the root,
 * and turns them back into records. Text records are key=value lines built with put and read back
 * through read_conf and get, while printer data and DEVMODEs are binary. Saving goes through
 * write_atomic, which swaps in a finished file; only save_job has a second way, overwriting the
 * old record when that fails. The load and save functions return 0 or a Win32 error code and take
 * no lock of their own, so a caller that needs several calls to act as one holds a StoreLock,
 * whereas new_job_id locks its counter itself.
 */
#include "spool/store.h"

#include "core/rootfs.h"

#include <winp/base.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace winp::spool {

namespace {

// Empty when the root is not usable. Callers test for that before they append to it, because "" +
// "/printers" would be a path outside the spool folder.
std::string spool_root() {
  if (!root_ok()) return {};
  return root_dir() + "/spool";
}

// Lower case, then every byte outside [a-z0-9._-] as %XX: a file name that
// compares the way Windows compares printer names.
std::string key_of(std::u16string_view name) {
  // Folding comes first, so spellings that differ only in case share one key. A slash is escaped
  // too and cannot add a path level: "7/2" becomes "7%2F2". A percent sign becomes "%25", which
  // keeps a name that already looks escaped apart from one that was escaped here.
  std::string u8 = u16_to_utf8(fold(name));
  std::string out;
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : u8) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // "." and ".." would not name a folder of their own.
  if (out == "." || out == "..") out = "%2E" + out.substr(1);
  return out;
}

// Keeps a value on one line, since read_conf splits the file at newlines. Backslashes are doubled
// so that a real backslash before an "n" does not come back as a newline: C:\new is stored as
// C:\\new.
std::string escape(std::u16string_view v) {
  std::string in = u16_to_utf8(v), out;
  for (char c : in) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::u16string unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // Both characters of a pair are consumed at once, so in C:\\new the second backslash cannot
    // pair up with the "n". An unknown pair yields its second character, and a lone backslash at
    // the end is kept.
    if (v[i] == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += v[i];
    }
  }
  return utf8_to_u16(out);
}

using Conf = std::map<std::string, std::string>;

// Gives nullopt only when the file cannot be read. An empty file gives an empty map, which the
// loaders accept as a record with default fields.
std::optional<Conf> read_conf(const std::string& path) {
  auto text = read_all(path);
  if (!text) return std::nullopt;
  Conf c;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || line.empty() || line[0] == '#') continue;
    // The split is at the first "=", so a value may contain more of them. If a key occurs twice,
    // the later line wins.
    c[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return c;
}

std::u16string get(const Conf& c, const char* k) {
  auto it = c.find(k);
  return it == c.end() ? std::u16string() : unescape(it->second);
}

// The default stands in only for an absent key; a value that does not start with a number reads as
// 0.
DWORD get_num(const Conf& c, const char* k, DWORD dflt) {
  auto it = c.find(k);
  if (it == c.end()) return dflt;
  return static_cast<DWORD>(std::strtoul(it->second.c_str(), nullptr, 10));
}

void put(std::string& out, const char* k, std::u16string_view v) { out += std::string(k) + "=" + escape(v) + "\n"; }
void put(std::string& out, const char* k, DWORD v) { out += std::string(k) + "=" + std::to_string(v) + "\n"; }

std::string printer_dir(std::u16string_view name) {
  std::string r = spool_root();
  return r.empty() ? r : r + "/printers/" + key_of(name);
}

// Lowest byte first whatever the host's byte order: 0x0102 is stored as 02 01 00 00.
void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool get_u32(const std::string& s, size_t& at, uint32_t& v) {
  // Testing at against the size first keeps the subtraction from wrapping. On failure neither at
  // nor v changes.
  if (at > s.size() || s.size() - at < 4) return false;
  v = 0;
  // The cast to unsigned char stops bytes from 0x80 up from being sign-extended over the higher
  // bits.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  at += 4;
  return true;
}

}  // namespace

// Size of the public part plus the driver's private bytes behind it. 0 means unusable: a null
// pointer, or a dmSize too small to reach the end of dmFields.
size_t devmode_bytes(const DEVMODEW* dm) {
  if (!dm || dm->dmSize < offsetof(DEVMODEW, dmFields) + sizeof(DWORD)) return 0;
  return static_cast<size_t>(dm->dmSize) + dm->dmDriverExtra;
}

std::vector<BYTE> read_devmode(const std::string& path) {
  auto bytes = read_all(path);
  if (!bytes || bytes->empty()) return {};
  // Zeroed first, because the file may be shorter than the structure and then fills only part of
  // it.
  DEVMODEW head{};
  std::memcpy(&head, bytes->data(), std::min(bytes->size(), sizeof head));
  // The size fields count only if the file really reaches past them. With dmSize 220 and
  // dmDriverExtra 100, a file of 300 bytes is ignored and one of 330 is cut to 320.
  size_t n = bytes->size() >= offsetof(DEVMODEW, dmFields) + sizeof(DWORD) ? devmode_bytes(&head) : 0;
  if (!n || n > bytes->size()) {
    warn_once("spooler: " + path + " is not a whole DEVMODE; it is ignored");
    return {};
  }
  return std::vector<BYTE>(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(n));
}

std::u16string fold(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) c = fold16(c);
  return out;
}

// A missing file and an unreadable one both give nullopt, so callers cannot tell them apart.
std::optional<std::string> read_all(const std::string& path) {
  std::string rel = root_rel(path), text;
  if (rel.empty() || !root_read(rel, text)) return std::nullopt;
  return text;
}

// Writes a temporary file in the target's own folder and renames it over the target. A rename
// within one file system is atomic, so a reader sees the old content or the new, and a failure
// before it leaves the old file as it was.
bool write_atomic(const std::string& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::string rel = root_rel(path);
  RootAt at;
  if (rel.empty() || root_at(rel, at) != 0) return false;
  // The process id separates processes and the counter separates threads and repeated calls.
  // O_EXCL makes a leftover of the same name an error instead of writing into it.
  std::string tmp = at.leaf + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  int fd = ::openat(at.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // close can report a write error that was held back, so it must be checked before the rename
  // puts the file in place.
  if (::close(fd) != 0) ok = false;
  if (ok && ::renameat(at.dir.get(), tmp.c_str(), at.dir.get(), at.leaf.c_str()) != 0) ok = false;
  if (!ok) ::unlinkat(at.dir.get(), tmp.c_str(), 0);
  return ok;
}

bool make_dirs(const std::string& path) {
  std::string rel = root_rel(path);
  return !rel.empty() && root_mkdirs(rel) == 0;
}

bool remove_file(const std::string& path) {
  std::string rel = root_rel(path);
  RootAt at;
  return !rel.empty() && root_at(rel, at) == 0 && ::unlinkat(at.dir.get(), at.leaf.c_str(), 0) == 0;
}

int open_file(const std::string& path, int flags, mode_t mode) {
  std::string rel = root_rel(path);
  if (rel.empty()) {
    // Callers see an ordinary open failure, with errno set, even though no system call was made.
    errno = ENOENT;
    return -1;
  }
  return root_open(rel, flags, mode);
}

// For a record that must change when there is no room for a new file (a job cut short by a full
// disk must still be marked): written over the old one, in the blocks it already has.
// Only when the record fits in those blocks, so that it is never left half new.
static bool rewrite_in_place(const std::string& path, std::string_view bytes) {
  // Without O_TRUNC, since truncating first would give up the very blocks the new record needs.
  // Without O_CREAT, a record that was never written makes this fail.
  int fd = open_file(path, O_WRONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  // st_blocks counts units of 512 bytes: a file with 8 blocks has room for a record of up to 4096
  // bytes.
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_blocks) * 512 < bytes.size()) {
    ::close(fd);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Cutting comes after the writing and drops the tail of a longer old record: 300 bytes written
  // over 500 leave 200 to remove.
  bool ok = done == bytes.size() && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  return ::close(fd) == 0 && ok;
}

namespace {

// Removes the folder `name` in `dir` with everything in it, through descriptors.
bool remove_tree(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A folder that is already gone counts as removed. O_NOFOLLOW makes a symbolic link in its place
  // fail here instead of leading elsewhere.
  if (fd < 0) return errno == ENOENT;
  // From here the stream owns fd and closedir closes it; only when fdopendir fails must fd be
  // closed by hand.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Tried as a file first, which also removes a symbolic link and not its target. A folder is
    // refused with EISDIR or EPERM, and that leads to the recursion.
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) continue;
    // The recursive call stands left of &&, so the remaining entries are still removed after an
    // earlier failure.
    if (errno == EISDIR || errno == EPERM) ok = remove_tree(::dirfd(d), e->d_name) && ok;
    else if (errno != ENOENT) ok = false;
  }
  ::closedir(d);
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 && ok;
}

}  // namespace

// The readable printer.conf is what makes a printer exist. The record is built in a local and
// moved to out at the end, so out is unchanged on error.
DWORD load_printer(std::u16string_view name, PrinterRec& out) {
  std::string dir = printer_dir(name);
  if (dir.empty()) return ERROR_BAD_ENVIRONMENT;
  auto c = read_conf(dir + "/printer.conf");
  if (!c) return ERROR_INVALID_PRINTER_NAME;
  PrinterRec r;
  r.name = get(*c, "name");
  r.driver = get(*c, "driver");
  r.server = get(*c, "server");
  r.share = get(*c, "share");
  r.port = get(*c, "port");
  r.comment = get(*c, "comment");
  r.location = get(*c, "location");
  // An absent key keeps the default that PrinterRec sets, while a key with an empty value replaces
  // it.
  if (c->count("datatype")) r.datatype = get(*c, "datatype");
  if (c->count("processor")) r.processor = get(*c, "processor");
  r.parameters = get(*c, "parameters");
  r.attributes = get_num(*c, "attributes", 0);
  r.priority = get_num(*c, "priority", 1);
  r.status = get_num(*c, "status", 0);
  std::u16string admins = get(*c, "admins");
  // Splits at commas and skips empty parts: "a,,b" gives a and b. After the last part, at is one
  // past the size, which ends the loop.
  for (size_t at = 0; at < admins.size();) {
    size_t comma = admins.find(u',', at);
    if (comma == std::u16string::npos) comma = admins.size();
    if (comma > at) r.admins.push_back(admins.substr(at, comma - at));
    at = comma + 1;
  }
  r.devmode = read_devmode(dir + "/devmode.bin");
  out = std::move(r);
  return 0;
}

DWORD save_printer(const PrinterRec& r) {
  std::string dir = printer_dir(r.name);
  if (dir.empty()) return ERROR_BAD_ENVIRONMENT;
  if (!make_dirs(dir)) return ERROR_CANNOT_MAKE;
  std::string s = "# A printer of this machine.\n";
  put(s, "name", r.name);
  put(s, "driver", r.driver);
  put(s, "server", r.server);
  put(s, "share", r.share);
  put(s, "port", r.port);
  put(s, "comment", r.comment);
  put(s, "location", r.location);
  put(s, "datatype", r.datatype);
  put(s, "processor", r.processor);
  put(s, "parameters", r.parameters);
  put(s, "attributes", r.attributes);
  put(s, "priority", r.priority);
  put(s, "status", r.status);
  std::u16string admins;
  for (const auto& a : r.admins) admins += (admins.empty() ? u"" : u",") + a;
  put(s, "admins", admins);
  // The DEVMODE is written before printer.conf, so when it fails for a new printer, no
  // printer.conf appears and load_printer does not find a half-saved printer.
  std::string dm_path = dir + "/devmode.bin";
  if (r.devmode.empty()) {
    // An old devmode.bin has to go, or load_printer would bring it back. The result can be
    // ignored, as the file often does not exist.
    remove_file(dm_path);
  } else if (!write_atomic(dm_path, std::string_view(reinterpret_cast<const char*>(r.devmode.data()),
                                                     r.devmode.size()))) {
    return ERROR_CANTWRITE;
  }
  return write_atomic(dir + "/printer.conf", s) ? 0 : ERROR_CANTWRITE;
}

DWORD remove_printer(std::u16string_view name) {
  std::string dir = printer_dir(name);
  if (dir.empty()) return ERROR_BAD_ENVIRONMENT;
  // O_PATH only checks that the file is there, without opening it for reading. A folder without
  // printer.conf is no printer and is left alone.
  if (!Fd(open_file(dir + "/printer.conf", O_PATH))) return ERROR_INVALID_PRINTER_NAME;
  RootAt at;
  // remove_tree works from the parent folder's descriptor and the last name of the path, which
  // root_at supplies.
  if (root_at(root_rel(dir), at) != 0) return ERROR_ACCESS_DENIED;
  return remove_tree(at.dir.get(), at.leaf.c_str()) ? 0 : ERROR_ACCESS_DENIED;
}

DWORD load_driver(std::u16string_view name, DriverRec& out) {
  std::string r = spool_root();
  if (r.empty()) return ERROR_BAD_ENVIRONMENT;
  auto c = read_conf(r + "/drivers/" + key_of(name) + ".conf");
  if (!c) return ERROR_UNKNOWN_PRINTER_DRIVER;
  out.name = get(*c, "name");
  out.environment = get(*c, "environment");
  out.version = get_num(*c, "version", 3);
  out.driver = get(*c, "driver");
  out.config = get(*c, "config");
  out.data = get(*c, "data");
  return 0;
}

// The file name comes from the folded name, so saving a driver whose name differs only in case
// replaces the earlier one.
DWORD save_driver(const DriverRec& d) {
  std::string r = spool_root();
  if (r.empty()) return ERROR_BAD_ENVIRONMENT;
  if (!make_dirs(r + "/drivers")) return ERROR_CANNOT_MAKE;
  std::string s = "# A printer driver of this machine.\n";
  put(s, "name", d.name);
  put(s, "environment", d.environment);
  put(s, "version", d.version);
  put(s, "driver", d.driver);
  put(s, "config", d.config);
  put(s, "data", d.data);
  return write_atomic(r + "/drivers/" + key_of(d.name) + ".conf", s) ? 0 : ERROR_CANTWRITE;
}

// The map is cleared first, so it is empty after an error, and a printer without data.bin succeeds
// with no values.
DWORD load_data(std::u16string_view printer, DataMap& out) {
  out.clear();
  std::string dir = printer_dir(printer);
  if (dir.empty()) return ERROR_BAD_ENVIRONMENT;
  auto bytes = read_all(dir + "/data.bin");
  if (!bytes) return 0;  // no value yet
  const std::string& s = *bytes;
  size_t at = 0;
  // Each value is type, name length, name, size, bytes, with the three numbers as 4 bytes each. A
  // two-byte name with 3 bytes of data takes 4+4+2+4+3 = 17 bytes.
  while (at < s.size()) {
    uint32_t type, name_len, size;
    // Lengths are compared with what is left of the file, not added to at, so a huge length cannot
    // wrap around and pass.
    if (!get_u32(s, at, type) || !get_u32(s, at, name_len) || name_len > s.size() - at) break;
    std::string name = s.substr(at, name_len);
    at += name_len;
    if (!get_u32(s, at, size) || size > s.size() - at) break;
    DataValue v;
    v.name = utf8_to_u16(name);
    v.type = type;
    v.bytes.assign(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
    // The key is folded for lookups regardless of case while v.name keeps its spelling. A later
    // duplicate replaces the earlier value.
    out[fold(v.name)] = std::move(v);
  }
  if (at != s.size()) warn_once("spooler: " + dir + "/data.bin is truncated; its last value was dropped");
  return 0;
}

// Rewrites the whole set, so a value missing from the map disappears from disk. The map key is not
// stored, as load_data derives it from the name. No folder is made here, unlike in save_printer.
DWORD save_data(std::u16string_view printer, const DataMap& data) {
  std::string dir = printer_dir(printer);
  if (dir.empty()) return ERROR_BAD_ENVIRONMENT;
  std::string s;
  for (const auto& [key, v] : data) {
    std::string name = u16_to_utf8(v.name);
    put_u32(s, v.type);
    put_u32(s, static_cast<uint32_t>(name.size()));
    s += name;
    put_u32(s, static_cast<uint32_t>(v.bytes.size()));
    s.append(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
  }
  return write_atomic(dir + "/data.bin", s) ? 0 : ERROR_CANTWRITE;
}

StoreLock::StoreLock() {
  std::string r = spool_root();
  if (r.empty() || !make_dirs(r)) return;
  fd_ = open_file(r + "/.lock", O_RDWR | O_CREAT, 0644);
  // Waits until the present holder lets go. An flock belongs to the opened file, not to the
  // process, so a second StoreLock taken while the same thread holds one would wait forever.
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

// Makes the folder on demand; an empty result means that there is no usable root or that the
// folder could not be made.
std::string jobs_dir() {
  std::string r = spool_root();
  if (r.empty()) return r;
  r += "/jobs";
  return make_dirs(r) ? r : std::string();
}

DWORD new_job_id(DWORD& id) {
  std::string dir = jobs_dir();
  if (dir.empty()) return ERROR_BAD_ENVIRONMENT;
  // The id counter is shared by every process of the root.
  int fd = open_file(dir + "/.lock", O_RDWR | O_CREAT, 0644);
  if (fd < 0) return ERROR_CANNOT_MAKE;
  ::flock(fd, LOCK_EX);
  // .next holds the next number to give out. The lock covers both reading and replacing it, or two
  // processes could take the same one. A missing file or unreadable number starts at 1, since 0 is
  // not a job id.
  DWORD next = 1;
  if (auto t = read_all(dir + "/.next")) next = static_cast<DWORD>(std::strtoul(t->c_str(), nullptr, 10));
  if (next == 0) next = 1;
  // If the file holds 7, the job gets 7 and 8 is stored; after 4294967295 the count goes back to
  // 1.
  bool ok = write_atomic(dir + "/.next", std::to_string(next + 1 == 0 ? 1 : next + 1));
  ::flock(fd, LOCK_UN);
  ::close(fd);
  // The id is handed out only once the counter has moved on, otherwise the next call would give
  // the same one.
  if (!ok) return ERROR_CANTWRITE;
  id = next;
  return 0;
}

DWORD save_job(const JobRec& j) {
  std::string dir = jobs_dir();
  if (dir.empty()) return ERROR_BAD_ENVIRONMENT;
  std::string s;
  put(s, "printer", j.printer);
  put(s, "document", j.document);
  put(s, "output", j.output);
  put(s, "datatype", j.datatype);
  put(s, "user", j.user);
  put(s, "machine", j.machine);
  put(s, "driver", j.driver);
  put(s, "status", j.status);
  put(s, "pages", j.pages);
  put(s, "size", j.size);
  char when[64];
  const SYSTEMTIME& t = j.submitted;
  std::snprintf(when, sizeof when, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds);
  s += std::string("submitted=") + when + "\n";
  // The id is kept only in the file name, from which load_job and job_ids work.
  const std::string path = dir + "/" + std::to_string(j.id) + ".job";
  if (write_atomic(path, s)) return 0;
  return rewrite_in_place(path, s) ? 0 : ERROR_CANTWRITE;
}

DWORD load_job(DWORD id, JobRec& out) {
  std::string dir = jobs_dir();
  if (dir.empty()) return ERROR_BAD_ENVIRONMENT;
  auto c = read_conf(dir + "/" + std::to_string(id) + ".job");
  if (!c) return ERROR_INVALID_PARAMETER;
  JobRec j;
  j.id = id;
  j.printer = get(*c, "printer");
  j.document = get(*c, "document");
  j.output = get(*c, "output");
  j.datatype = get(*c, "datatype");
  j.user = get(*c, "user");
  j.machine = get(*c, "machine");
  j.driver = get(*c, "driver");
  j.status = get_num(*c, "status", 0);
  j.pages = get_num(*c, "pages", 0);
  j.size = get_num(*c, "size", 0);
  auto it = c->find("submitted");
  if (it != c->end()) {
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    // All seven numbers must be read, or the time stays as JobRec sets it. %u reads decimal, so
    // the padded "045" is 45 milliseconds.
    if (std::sscanf(it->second.c_str(), "%u-%u-%u %u:%u:%u.%u", &y, &mo, &d, &h, &mi, &s, &ms) == 7) {
      j.submitted.wYear = static_cast<WORD>(y);
      j.submitted.wMonth = static_cast<WORD>(mo);
      j.submitted.wDay = static_cast<WORD>(d);
      j.submitted.wHour = static_cast<WORD>(h);
      j.submitted.wMinute = static_cast<WORD>(mi);
      j.submitted.wSecond = static_cast<WORD>(s);
      j.submitted.wMilliseconds = static_cast<WORD>(ms);
    }
  }
  out = std::move(j);
  return 0;
}

std::vector<DWORD> job_ids() {
  std::vector<DWORD> ids;
  std::string dir = jobs_dir();
  if (dir.empty()) return ids;
  int fd = open_file(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return ids;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return ids;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".job") == 0) {
      char* end = nullptr;
      unsigned long v = std::strtoul(n.c_str(), &end, 10);
      // The number must be followed by exactly ".job": "12.job" gives 12, while "12a.job" and
      // "0.job" are passed over. Temporary files of write_atomic do not end in ".job" and were
      // dropped above.
      if (end && std::string(end) == ".job" && v) ids.push_back(static_cast<DWORD>(v));
    }
  }
  ::closedir(d);
  // readdir returns entries in no set order. Sorting the numbers puts 2 before 10, which sorting
  // the names would not.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace winp::spool
