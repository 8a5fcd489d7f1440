// Stands for the mail programs, which are outside the package (the model's
// mail program, a user's own, the Foxmail command). It sends nothing: each
// start writes a record of its own, shell/mail/<n>.txt under the root, created
// exclusively at the lowest free number. UTF-8 lines:
//   program=<its own path>
//   cmdline=<the raw command line>
//   file=<path>\t<size>\t<SHA-256, lower-case hex>     or   file=<path>\tmissing
//   mail-client=<default value of HKCU\SOFTWARE\Clients\Mail>   or   mail-client=<none>
// The files are the double-quoted names after the program's own token (the
// first one, quoted or up to the first blank, possibly empty); a command line
// without any quote after that token names one file, the rest trimmed.
#include <win/registry.h>
#include <win/windows.h>
#include <winp/base.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

bool blank(char16_t c) { return c == u' ' || c == u'\t'; }

std::vector<std::u16string> named_files(const std::u16string& line) {
  size_t at = 0;
  if (!line.empty() && line[0] == u'"') {
    size_t close = line.find(u'"', 1);
    at = close == std::u16string::npos ? line.size() : close + 1;
  } else {
    while (at < line.size() && !blank(line[at])) ++at;
  }
  std::u16string rest = line.substr(at);
  std::vector<std::u16string> files;
  if (rest.find(u'"') == std::u16string::npos) {
    size_t b = 0, e = rest.size();
    while (b < e && blank(rest[b])) ++b;
    while (e > b && blank(rest[e - 1])) --e;
    if (e > b) files.push_back(rest.substr(b, e - b));
    return files;
  }
  for (size_t open = rest.find(u'"'); open != std::u16string::npos; open = rest.find(u'"', open)) {
    size_t close = rest.find(u'"', open + 1);
    if (close == std::u16string::npos) break;
    if (close > open + 1) files.push_back(rest.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return files;
}

// "<size>\t<digest>" of a file read through the layer, or "missing".
std::string describe(const std::u16string& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "missing";
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  unsigned long long size = 0;
  unsigned char buf[65536];
  DWORD n = 0;
  bool ok = true;
  while ((ok = ReadFile(h, buf, sizeof buf, &n, nullptr)) && n > 0) {
    EVP_DigestUpdate(md, buf, n);
    size += n;
  }
  CloseHandle(h);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  if (!ok) return "missing";  // a folder, or unreadable
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return std::to_string(size) + "\t" + hex;
}

std::string mail_client() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Clients\\Mail", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return "<none>";
  WCHAR value[1024] = {};
  DWORD type = 0, size = sizeof value - sizeof(WCHAR);
  LSTATUS rc = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return "<none>";
  std::u16string v(value, size / sizeof(WCHAR));
  while (!v.empty() && v.back() == u'\0') v.pop_back();
  return winp::u16_to_utf8(v);
}

std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// Writes `text` as shell/mail/<n>.txt under the root at the lowest free n. The
// record is written under a passing name and then linked to its number, which
// fails when the name exists: exclusive, and never seen half-written. The
// folders are made and never followed through a link.
bool write_record(const std::string& text) {
  const std::string root = winp::root_dir();
  if (root.empty()) return false;
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (const char* part : {"shell", "mail"}) {
    if (dir < 0) return false;
    ::mkdirat(dir, part, 0755);
    int next = ::openat(dir, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  if (dir < 0) return false;
  const std::string part = ".part-" + std::to_string(::getpid());
  int fd = ::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  bool linked = false;
  for (unsigned n = 1; ok && !linked && n < 100000; ++n) {
    if (::linkat(dir, part.c_str(), dir, (std::to_string(n) + ".txt").c_str(), 0) == 0) {
      linked = true;
    } else if (errno != EEXIST) {
      ok = false;
    }
  }
  ::unlinkat(dir, part.c_str(), 0);
  ::close(dir);
  return linked;
}

}  // namespace

int main() {
  WCHAR self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::u16string line = winp::u16(GetCommandLineW());
  std::string text = "program=" + one_line(winp::u16_to_utf8(self)) + "\n";
  text += "cmdline=" + one_line(winp::u16_to_utf8(line)) + "\n";
  for (const std::u16string& f : named_files(line))
    text += "file=" + one_line(winp::u16_to_utf8(f)) + "\t" + describe(f) + "\n";
  text += "mail-client=" + one_line(mail_client()) + "\n";
  return write_record(text) ? 0 : 1;
}
