// Fuzzes the private-profile reader: the input is C:\Windows\fuzz.ini. Every
// section and key the file lists must read back consistently (sizes, the
// truncation rules, case-insensitive lookup), and a write must either leave
// every other value as it was and read back, or be refused without touching
// the file.
#include <win/kernel/core.h>
#include <win/kernel/profile.h>

#include <map>
#include <utility>
#include <vector>

#include "fuzz_root.h"

namespace {

using winp::fuzz::kMaxInput;
const char16_t* const kFile = u"C:\\Windows\\fuzz.ini";
constexpr DWORD kBig = kMaxInput + 1024;  // more characters than an input (and its writes) can list
constexpr size_t kMaxSections = 16;
constexpr size_t kMaxKeys = 16;

// Large read buffers, reused: filling fresh ones on every call would make
// the harness slower than the reads it checks.
std::u16string& scratch(int which) {
  static std::u16string bufs[3] = {std::u16string(kBig, u'\x7'), std::u16string(kBig, u'\x7'),
                                   std::u16string(kBig, u'\x7')};
  return bufs[which];
}

std::vector<std::u16string> split_list(const std::u16string& buf, DWORD n) {
  std::vector<std::u16string> out;
  size_t start = 0;
  for (size_t i = 0; i < n; ++i)
    if (buf[i] == 0) {
      out.emplace_back(buf, start, i - start);
      start = i + 1;
    }
  return out;
}

// A list read (NULL section or NULL key) with a large and a small buffer.
std::vector<std::u16string> read_list(const char16_t* section) {
  std::u16string& big = scratch(0);
  DWORD n = GetPrivateProfileStringW(section, nullptr, u"ignored", big.data(), kBig, kFile);
  FUZZ_CHECK(n < kBig - 2);
  FUZZ_CHECK(big[n] == 0);
  FUZZ_CHECK(n == 0 || big[n - 1] == 0);  // every name ends with its NUL
  std::u16string small(8, u'\x7');
  DWORD m = GetPrivateProfileStringW(section, nullptr, u"ignored", small.data(), 8, kFile);
  if (n + 1 <= 8) {
    FUZZ_CHECK(m == n);
    FUZZ_CHECK(small.compare(0, n + 1, big, 0, n + 1) == 0);
  } else {
    FUZZ_CHECK(m == 6);
    FUZZ_CHECK(small.compare(0, 6, big, 0, 6) == 0);
    FUZZ_CHECK(small[6] == 0 && small[7] == 0);
  }
  return split_list(big, n);
}

std::u16string upper_ascii(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return s;
}

// A value read, checked against a small buffer and a differently cased lookup.
std::u16string read_value(const std::u16string& section, const std::u16string& key) {
  std::u16string& big = scratch(0);
  SetLastError(0xDEAD);
  DWORD n = GetPrivateProfileStringW(section.c_str(), key.c_str(), u"\x1" u"default", big.data(), kBig, kFile);
  FUZZ_CHECK(GetLastError() == ERROR_SUCCESS);  // the key was listed, so it is found
  FUZZ_CHECK(n < kBig - 1);
  FUZZ_CHECK(winp::u16len(big.c_str()) == n);
  std::u16string value = big.substr(0, n);
  std::u16string small(4, u'\x7');
  DWORD m = GetPrivateProfileStringW(section.c_str(), key.c_str(), nullptr, small.data(), 4, kFile);
  FUZZ_CHECK(m == std::min<DWORD>(n, 3));
  FUZZ_CHECK(small.compare(0, m, value, 0, m) == 0 && small[m] == 0);
  std::u16string& other = scratch(1);
  DWORD o = GetPrivateProfileStringW(upper_ascii(section).c_str(), upper_ascii(key).c_str(), nullptr, other.data(),
                                     kBig, kFile);
  FUZZ_CHECK(o == n && other.compare(0, n, value) == 0);
  GetPrivateProfileIntW(section.c_str(), key.c_str(), -7, kFile);
  return value;
}

using Values = std::map<std::pair<std::u16string, std::u16string>, std::u16string>;

// Every listed value, keyed by the first spelling of its section and key
// (reads find the first match, ignoring case).
Values read_all(std::vector<std::u16string>& sections) {
  Values all;
  sections = read_list(nullptr);
  for (size_t s = 0; s < sections.size() && s < kMaxSections; ++s) {
    const std::u16string& sec = sections[s];
    std::u16string& lines = scratch(2);
    DWORD n = GetPrivateProfileSectionW(sec.c_str(), lines.data(), kBig, kFile);
    FUZZ_CHECK(n < kBig - 2 && lines[n] == 0);
    std::vector<std::u16string> keys = read_list(sec.c_str());
    for (size_t k = 0; k < keys.size() && k < kMaxKeys; ++k) {
      auto id = std::make_pair(upper_ascii(sec), upper_ascii(keys[k]));
      if (!all.count(id)) all[id] = read_value(sec, keys[k]);
    }
  }
  return all;
}

// One write: it succeeds and changes only its own value, or it is refused
// (a file that cannot be rewritten safely) and the file keeps its bytes.
void check_write(const std::string& host, const std::u16string& section, const std::u16string& key) {
  const std::u16string value = u"fuzz value 42";
  std::vector<std::u16string> sections;
  Values before = read_all(sections);
  std::string bytes = winp::fuzz::read_file(host);
  SetLastError(0xDEAD);
  if (!WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), kFile)) {
    FUZZ_CHECK(GetLastError() == ERROR_INVALID_DATA);
    FUZZ_CHECK(winp::fuzz::read_file(host) == bytes);
    return;
  }
  std::u16string& got = scratch(0);
  DWORD n = GetPrivateProfileStringW(section.c_str(), key.c_str(), u"missing", got.data(), kBig, kFile);
  FUZZ_CHECK(got.substr(0, n) == value);
  std::vector<std::u16string> sections_after;
  Values after = read_all(sections_after);
  before[std::make_pair(upper_ascii(section), upper_ascii(key))] = value;
  after[std::make_pair(upper_ascii(section), upper_ascii(key))] = value;
  // Lists are capped, so compare only what both reads covered.
  if (sections.size() <= kMaxSections && sections_after.size() <= kMaxSections) {
    for (const auto& [id, v] : before) {
      auto it = after.find(id);
      FUZZ_CHECK(it != after.end());
      FUZZ_CHECK(it->second == v);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string& root = winp::fuzz::root();
  std::string host = root + "/c/Windows/fuzz.ini";
  winp::fuzz::replace_file(host, data, size);

  std::vector<std::u16string> sections;
  read_all(sections);
  // Rewrite an existing value (the first listed key) and add one to a new section.
  for (size_t s = 0; s < sections.size() && s < kMaxSections; ++s) {
    std::vector<std::u16string> keys = read_list(sections[s].c_str());
    if (!keys.empty()) {
      check_write(host, sections[s], keys[0]);
      break;
    }
  }
  check_write(host, u"FuzzSection", u"FuzzKey");
  return 0;
}
