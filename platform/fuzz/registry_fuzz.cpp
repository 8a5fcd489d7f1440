// Fuzzes the registry hive reader: the input is the HKLM hive file. A hive
// that parses must enumerate consistently (counts, name lengths, the
// ERROR_MORE_DATA protocol, values reading back by name, subkeys opening by
// name), and a write must keep everything else as it was after the hive is
// written and read again. A hive that does not parse fails every call with
// ERROR_BADDB and is never written.
#include <win/kernel/core.h>
#include <win/registry.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_root.h"

namespace {

using winp::fuzz::kMaxInput;
constexpr int kMaxDepth = 64;
constexpr size_t kMaxKeys = 2048;
const char16_t* const kProbe = u"FuzzProbe";

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

std::string narrow(const std::u16string& s) { return winp::u16_to_utf8(s); }

// Reads the tree below `key` into `out`, one line per value, checking every
// call on the way. The probe value at the root is left out.
void snapshot(HKEY key, const std::u16string& path, int depth, std::vector<std::string>& out, size_t& keys) {
  if (depth > kMaxDepth || ++keys > kMaxKeys) return;
  DWORD subs = 0, max_sub = 0, vals = 0, max_name = 0, max_data = 0;
  FUZZ_CHECK(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subs, &max_sub, nullptr, &vals, &max_name, &max_data,
                              nullptr, nullptr) == ERROR_SUCCESS);
  out.push_back("[" + narrow(path) + "]");
  for (DWORD i = 0; i < vals; ++i) {
    std::u16string name(max_name + 1, u'\x7');
    std::vector<uint8_t> data(max_data + 1, 0xCC);
    DWORD cch = max_name + 1, cb = max_data, type = 0xDEAD;
    FUZZ_CHECK(RegEnumValueW(key, i, name.data(), &cch, nullptr, &type, data.data(), &cb) == ERROR_SUCCESS);
    FUZZ_CHECK(cch <= max_name && name[cch] == 0);
    FUZZ_CHECK(winp::u16len(name.c_str()) == cch);  // a name the API can hand out whole
    FUZZ_CHECK(cb <= max_data);
    name.resize(cch);
    if (cch > 0) {
      std::u16string shortname(cch, u'\x7');
      DWORD c2 = cch, cb2 = 0;
      FUZZ_CHECK(RegEnumValueW(key, i, shortname.data(), &c2, nullptr, nullptr, nullptr, &cb2) == ERROR_MORE_DATA);
    }
    if (cb > 0) {
      // One byte short, yet never an empty vector: a null buffer would make this a size query,
      // which rightly succeeds.
      std::vector<uint8_t> small(cb);
      DWORD cb2 = cb - 1;
      FUZZ_CHECK(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, small.data(), &cb2) == ERROR_MORE_DATA);
      FUZZ_CHECK(cb2 == cb);
    }
    std::vector<uint8_t> again(cb + 1, 0xCC);
    DWORD cb3 = cb + 1, type3 = 0xDEAD;
    FUZZ_CHECK(RegQueryValueExW(key, name.c_str(), nullptr, &type3, again.data(), &cb3) == ERROR_SUCCESS);
    FUZZ_CHECK(type3 == type && cb3 == cb && std::memcmp(again.data(), data.data(), cb) == 0);
    DWORD cb4 = 0;
    FUZZ_CHECK(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, &cb4) == ERROR_SUCCESS && cb4 == cb);
    if (path.empty() && winp::iequal16(name, kProbe)) continue;
    out.push_back("\"" + narrow(name) + "\" " + std::to_string(type) + " " + hex(data.data(), cb));
  }
  {
    std::u16string name(2, u'\x7');
    DWORD cch = 2;
    FUZZ_CHECK(RegEnumValueW(key, vals, name.data(), &cch, nullptr, nullptr, nullptr, nullptr) == ERROR_NO_MORE_ITEMS);
  }
  std::vector<std::u16string> names;
  for (DWORD i = 0; i < subs; ++i) {
    std::u16string name(max_sub + 1, u'\x7');
    DWORD cch = max_sub + 1;
    FUZZ_CHECK(RegEnumKeyExW(key, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS);
    FUZZ_CHECK(cch > 0 && cch <= max_sub && name[cch] == 0);
    FUZZ_CHECK(winp::u16len(name.c_str()) == cch);
    std::u16string shortname(cch, u'\x7');
    DWORD c2 = cch;
    FUZZ_CHECK(RegEnumKeyExW(key, i, shortname.data(), &c2, nullptr, nullptr, nullptr, nullptr) == ERROR_MORE_DATA);
    name.resize(cch);
    names.push_back(name);
  }
  {
    std::u16string name(max_sub + 1, u'\x7');
    DWORD cch = max_sub + 1;
    FUZZ_CHECK(RegEnumKeyExW(key, subs, name.data(), &cch, nullptr, nullptr, nullptr, nullptr) == ERROR_NO_MORE_ITEMS);
  }
  for (const std::u16string& name : names) {
    HKEY sub = nullptr;
    // An enumerated name must open as one level below this key.
    FUZZ_CHECK(RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, &sub) == ERROR_SUCCESS);
    snapshot(sub, path.empty() ? name : path + u"\\" + name, depth + 1, out, keys);
    FUZZ_CHECK(RegCloseKey(sub) == ERROR_SUCCESS);
  }
}

std::vector<std::string> snapshot_all(size_t& keys) {
  std::vector<std::string> out;
  keys = 0;
  snapshot(HKEY_LOCAL_MACHINE, u"", 0, out, keys);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string& root = winp::fuzz::root();
  std::string hive = root + "/registry/HKLM.hive";
  winp::fuzz::replace_file(hive, data, size);
  winp::root_reset();  // drop the cached hive

  const std::string input(reinterpret_cast<const char*>(data), size);
  const BYTE probe[] = {'o', 0, 'k', 0, 0, 0};
  DWORD subs = 0;
  LONG rc = RegQueryInfoKeyW(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, &subs, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr);
  if (rc == ERROR_BADDB) {
    HKEY k = nullptr;
    FUZZ_CHECK(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &k) == ERROR_BADDB);
    FUZZ_CHECK(RegSetValueExW(HKEY_LOCAL_MACHINE, kProbe, 0, REG_SZ, probe, sizeof probe) == ERROR_BADDB);
    FUZZ_CHECK(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"FuzzKey", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) ==
               ERROR_BADDB);
    FUZZ_CHECK(winp::fuzz::read_file(hive) == input);
    return 0;
  }
  FUZZ_CHECK(rc == ERROR_SUCCESS);

  size_t keys = 0;
  std::vector<std::string> before = snapshot_all(keys);
  if (keys > kMaxKeys) return 0;  // too large to compare whole
  FUZZ_CHECK(RegSetValueExW(HKEY_LOCAL_MACHINE, kProbe, 0, REG_SZ, probe, sizeof probe) == ERROR_SUCCESS);
  winp::root_reset();  // read what was written, not the cache
  std::vector<std::string> after = snapshot_all(keys);
  FUZZ_CHECK(after == before);
  BYTE got[16];
  DWORD cb = sizeof got, type = 0;
  FUZZ_CHECK(RegQueryValueExW(HKEY_LOCAL_MACHINE, kProbe, nullptr, &type, got, &cb) == ERROR_SUCCESS);
  FUZZ_CHECK(type == REG_SZ && cb == sizeof probe && std::memcmp(got, probe, cb) == 0);
  return 0;
}
