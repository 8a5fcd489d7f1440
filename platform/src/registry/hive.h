// The tree a hive holds, and the hive file that stores it:
//
// UTF-8 text, one item per line:
//
//   WINPREG 1                     first line, always
//   # comment                     blank lines and lines starting with '#' are ignored
//   [Software\Vendor\Product]     a key, path from the hive's root ("[]" is the root);
//                                 '%' and control characters in names are %XX (never
//                                 NUL or '\' in a key name, NUL in a value name),
//                                 lone surrogates %uXXXX; missing parents are implied
//   "Name"=sz:"text"              a value of the key above; '@' names the default value
//
// A value is NAME=TYPE:DATA. TYPE is none, sz, expand_sz, binary, dword,
// multi_sz, qword or a decimal type number. DATA is one of
//   "text"            sz/expand_sz whose bytes are the text and one terminating NUL
//   ["a","b"]         multi_sz of non-empty strings, each NUL-ended, plus the final NUL
//   0x0000002a        dword (exactly 4 bytes) or qword (16 digits, exactly 8 bytes)
//   hex:01ab          the raw bytes, for anything else ("hex:" is empty)
// Quoted text escapes \\ \" \n \r \t, other control characters as \xHH and lone
// surrogates as \uHHHH; everything else is plain UTF-8.
#pragma once

#include <win/registry.h>
#include <winp/base.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace winp::hive {

// Windows orders subkeys by their upper-case form.
inline char16_t order_unit(char16_t c) {
  c = fold16(c);
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}
struct NameLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      char16_t x = order_unit(a[i]), y = order_unit(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::string data;
};

struct Key {
  std::u16string name;
  std::vector<Value> values;
  std::map<std::u16string, std::unique_ptr<Key>, NameLess> subs;  // compared ignoring case

  Value* value(std::u16string_view n) {
    for (Value& v : values)
      if (iequal16(v.name, n)) return &v;
    return nullptr;
  }
  Key* sub(const std::u16string& n) {
    auto it = subs.find(n);
    return it == subs.end() ? nullptr : it->second.get();
  }
  Key* make_sub(const std::u16string& n) {
    auto& slot = subs[n];
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = n;
    }
    return slot.get();
  }
};

// Text values are held as their UTF-16LE bytes.
inline std::u16string units(const std::string& data) {
  std::u16string u(data.size() / 2, u'\0');
  for (size_t i = 0; i < u.size(); ++i)
    u[i] = static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                 (static_cast<unsigned char>(data[2 * i + 1]) << 8));
  return u;
}

inline std::string bytes_of(std::u16string_view u) {
  std::string b;
  b.reserve(u.size() * 2);
  for (char16_t c : u) {
    b.push_back(static_cast<char>(c & 0xFF));
    b.push_back(static_cast<char>(c >> 8));
  }
  return b;
}

// The hive file's text for the tree below `root`.
std::string serialize(const Key& root);
// Reads a hive file's text into `root` (empty on entry); false with the reason in `why` when it
// does not parse.
bool parse(std::string_view text, Key& root, std::string& why);

}  // namespace winp::hive
