// FindFirstFile, FindNextFile and FindClose: a snapshot of the folder's
// matching entries, sorted by name ignoring case, behind a handle.
#include "file/filestream.h"

#include <win/kernel/core.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace winp {
namespace {

// Lists a folder once, when the search starts, and then hands out the stored entries one by one.
// find_first splits the path into folder and pattern, filters and sorts the names and fills in an
// entry for each, all kept in a FindObject behind the handle. FindFirstFile returns entry 0 and
// sets `next` to 1; each FindNextFile call returns the entry at `next` and advances it. Files
// added, changed or removed after the start do not alter the results.
bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

// A finished search. find_first hands it out only with at least one entry; `next` is the index of
// the entry to return next and equals the entry count at the end.
class FindObject : public KObject {
 public:
  const char* kind() const override { return "find"; }
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

// '*' any run, '?' one character, compared ignoring case.
bool glob(std::u16string_view name, std::u16string_view pat) {
  // `star` is the last '*' met and `mark` the place in the name where its run currently ends. Only
  // the last star needs retrying, which avoids recursion. "abab" with "*ab": the first "ab"
  // matches but leaves name over, so the star takes "a", then "ab", and the second "ab" fits.
  size_t n = 0, p = 0, star = std::u16string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == u'?' || fold16(pat[p]) == fold16(name[n]))) {
      ++n;
      ++p;
    } else if (p < pat.size() && pat[p] == u'*') {
      star = p++;
      mark = n;
    } else if (star != std::u16string_view::npos) {
      // Lets the star swallow one more character and tries the rest of the pattern again from
      // there.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == u'*') ++p;
  // The name is used up; a pattern with anything but stars left does not match.
  return p == pat.size();
}

// Windows' reading of patterns: "*.*" is everything and "name.*" also
// matches "name" without an extension.
bool matches(std::u16string_view name, std::u16string_view pat) {
  if (pat == u"*.*") return true;
  if (glob(name, pat)) return true;
  // "readme" against "readme.*" fails in the first glob for lack of a dot, then matches with ".*"
  // removed.
  if (pat.size() >= 2 && pat.substr(pat.size() - 2) == u".*" && name.find(u'.') == std::u16string_view::npos)
    return glob(name, pat.substr(0, pat.size() - 2));
  return false;
}

bool less_ci(const std::u16string& a, const std::u16string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = fold16(a[i]), y = fold16(b[i]);
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  // Names that differ only in case still get a fixed order, "README" before "readme", so the
  // listing does not depend on readdir's order.
  return a < b;
}

// `rel` is opened from the root, so an entry that is a link shows what it
// points to inside the root.
WIN32_FIND_DATAW entry_for(const std::string& rel, const std::u16string& name) {
  WIN32_FIND_DATAW d;
  // Zeroing also supplies the terminator for cFileName and leaves the times and sizes at 0 when
  // the entry cannot be opened.
  std::memset(&d, 0, sizeof d);
  struct stat st;
  Fd fd(root_open(rel, O_PATH));
  if (fd && ::fstat(fd.get(), &st) == 0) {
    d.dwFileAttributes = host_attributes(fd.get(), st);
    d.ftCreationTime = creation_time(fd.get(), st);
    d.ftLastAccessTime = to_filetime(st.st_atim);
    d.ftLastWriteTime = to_filetime(st.st_mtim);
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    d.nFileSizeLow = static_cast<DWORD>(size);
  } else {
    d.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;  // a dangling link
  }
  // A longer name is cut so that the last element stays zero.
  size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
  std::memcpy(d.cFileName, name.data(), n * sizeof(WCHAR));
  return d;
}

DWORD find_first(std::u16string_view pattern_path, std::shared_ptr<FindObject>& out) {
  if (pattern_path.empty() || is_sep(pattern_path.back())) return ERROR_FILE_NOT_FOUND;
  // Ends just after the last separator: `C:\a\*.txt` gives cut = 5, the folder `C:\a\` and the
  // pattern `*.txt`.
  size_t cut = pattern_path.size();
  while (cut > 0 && !is_sep(pattern_path[cut - 1])) --cut;
  std::u16string dir(pattern_path.substr(0, cut));
  std::u16string pat(pattern_path.substr(cut));
  if (cut == 0 && pat.size() >= 2 && pat[1] == u':') {  // "C:*.txt"
    dir = pat.substr(0, 2);
    pat = pat.substr(2);
  }
  if (pat.empty()) return ERROR_FILE_NOT_FOUND;
  if (dir.empty()) dir = current_dir();
  // Wildcards are allowed in the last component only.
  for (char16_t c : dir)
    if (c == u'*' || c == u'?') return ERROR_INVALID_NAME;
  MappedPath m;
  DWORD rc = map_path(dir, m);
  if (rc != ERROR_SUCCESS) return rc;
  if (!m.exists) return ERROR_PATH_NOT_FOUND;
  int dfd = root_open(m.rel, O_RDONLY | O_DIRECTORY);
  if (dfd < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
  // On success the DIR owns `dfd` and closedir closes it; only the failure path closes it
  // directly.
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return errno_to_win(errno);
  }
  std::vector<std::u16string> names;
  while (dirent* e = ::readdir(d)) {
    // Left out of the sorted names because they are added separately, ahead of the rest.
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::u16string n = utf8_to_u16(e->d_name);
    if (matches(n, pat)) names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end(), less_ci);
  auto obj = std::make_shared<FindObject>();
  // A drive's root has no "." and ".." entries; other folders list them first.
  bool drive_root = m.win.size() == 3 && m.win[1] == u':';
  if (!drive_root) {
    // The pattern applies to these two as well: "*" lists them, "*.txt" does not.
    if (matches(u".", pat)) obj->entries.push_back(entry_for(m.rel, u"."));
    if (matches(u"..", pat)) obj->entries.push_back(entry_for(m.rel + "/..", u".."));
  }
  for (const std::u16string& n : names) obj->entries.push_back(entry_for(m.rel + "/" + u16_to_utf8(n), n));
  // Nothing found is an error, which lets FindFirstFileW read entries[0] without a check.
  if (obj->entries.empty()) return ERROR_FILE_NOT_FOUND;
  out = std::move(obj);
  return ERROR_SUCCESS;
}

void to_narrow(const WIN32_FIND_DATAW& w, WIN32_FIND_DATAA& a) {
  std::memset(&a, 0, sizeof a);
  a.dwFileAttributes = w.dwFileAttributes;
  a.ftCreationTime = w.ftCreationTime;
  a.ftLastAccessTime = w.ftLastAccessTime;
  a.ftLastWriteTime = w.ftLastWriteTime;
  a.nFileSizeHigh = w.nFileSizeHigh;
  a.nFileSizeLow = w.nFileSizeLow;
  std::string n = to_acp(u16(w.cFileName));
  // Converts the name last and cuts it to leave a zero byte at the end, as the byte count may
  // differ from the number of UTF-16 units.
  std::memcpy(a.cFileName, n.data(), std::min<size_t>(n.size(), MAX_PATH - 1));
}

}  // namespace
}  // namespace winp

using namespace winp;

extern "C" {

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  if (pattern == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<FindObject> obj;
  DWORD rc = find_first(u16(pattern), obj);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return INVALID_HANDLE_VALUE;
  }
  *data = obj->entries[0];
  obj->next = 1;
  return handle_insert(obj);
}

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  if (pattern == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  WIN32_FIND_DATAW w;
  HANDLE h = FindFirstFileW(from_acp(pattern).c_str(), &w);
  // `w` is filled only on success, so `data` is left alone when the search fails.
  if (h != INVALID_HANDLE_VALUE) to_narrow(w, *data);
  return h;
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) {
  std::shared_ptr<FindObject> obj = handle_as<FindObject>(find);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // `next` stays at the end, so further calls keep giving ERROR_NO_MORE_FILES until the handle is
  // closed.
  if (obj->next >= obj->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *data = obj->entries[obj->next++];
  return TRUE;
}

BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data) {
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WIN32_FIND_DATAW w;
  // The wide call has already set the last error.
  if (!FindNextFileW(find, &w)) return FALSE;
  to_narrow(w, *data);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  // The type is checked first, so a file handle passed by mistake is refused and stays open.
  if (!handle_as<FindObject>(find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(find);
}

}  // extern "C"
