// The hive file's text form: writing a tree and reading it back.
#include "hive.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace winp::hive {
namespace {

// ---- text form ----

void hex2(std::string& out, unsigned v) {
  static const char* d = "0123456789abcdef";
  out.push_back(d[(v >> 4) & 15]);
  out.push_back(d[v & 15]);
}

// High byte first, so 0xD83D is written as "d83d"; hexn reads the most significant digit first to
// match.
void hex4u(std::string& out, char16_t c) {
  hex2(out, c >> 8);
  hex2(out, c & 0xFF);
}

bool is_high(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Appends UTF-8 of `s`; `esc` writes the units it escapes and says so.
template <class Esc>
void emit_text(std::string& out, std::u16string_view s, Esc esc) {
  // A high surrogate followed by a low one goes to the converter as one character and never
  // reaches `esc`, so any surrogate an escaper sees is a lone one.
  for (size_t i = 0; i < s.size(); ++i) {
    if (is_high(s[i]) && i + 1 < s.size() && is_low(s[i + 1])) {
      out += u16_to_utf8(s.substr(i, 2));
      ++i;
    } else if (!esc(out, s[i])) {
      out += u16_to_utf8(s.substr(i, 1));
    }
  }
}

// parse splits the file at line feeds before it looks at quotes, so a line feed left unescaped
// here would break the value line in two.
void quote(std::string& out, std::u16string_view s) {
  out.push_back('"');
  emit_text(out, s, [](std::string& o, char16_t c) {
    switch (c) {
      case u'\\': o += "\\\\"; return true;
      case u'"': o += "\\\""; return true;
      case u'\n': o += "\\n"; return true;
      case u'\r': o += "\\r"; return true;
      case u'\t': o += "\\t"; return true;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      o += "\\x";
      hex2(o, c);
      return true;
    }
    if (is_high(c) || is_low(c)) {
      o += "\\u";
      hex4u(o, c);
      return true;
    }
    return false;
  });
  out.push_back('"');
}

// A backslash is not escaped: emit_key joins names with it, so a name holding one would read back
// as two keys.
void key_name(std::string& out, std::u16string_view s) {
  emit_text(out, s, [](std::string& o, char16_t c) {
    if (c == u'%' || c < 0x20 || c == 0x7F) {
      o.push_back('%');
      hex2(o, c);
      return true;
    }
    if (is_high(c) || is_low(c)) {
      o += "%u";
      hex4u(o, c);
      return true;
    }
    return false;
  });
}

// Null makes emit_value write the type as a decimal number. parse_value compares against these
// same names, so each type in its list must have a case here; otherwise it would compare text with
// a null pointer.
const char* type_name(DWORD t) {
  switch (t) {
    case REG_NONE: return "none";
    case REG_SZ: return "sz";
    case REG_EXPAND_SZ: return "expand_sz";
    case REG_BINARY: return "binary";
    case REG_DWORD: return "dword";
    case REG_MULTI_SZ: return "multi_sz";
    case REG_QWORD: return "qword";
    default: return nullptr;
  }
}

void emit_value(std::string& out, const Value& v) {
  if (v.name.empty())
    out.push_back('@');
  else
    quote(out, v.name);
  out.push_back('=');
  const char* tn = type_name(v.type);
  out += tn ? tn : std::to_string(v.type);
  out.push_back(':');
  const std::string& d = v.data;
  // The quoted form is used only when reading it back gives the same bytes: an even size and a
  // single NUL, at the end. Bytes 61 00 00 00 become "a"; 61 00 alone lacks the NUL and falls
  // through to hex:6100.
  if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && d.size() >= 2 && d.size() % 2 == 0) {
    std::u16string u = units(d);
    if (u.back() == 0 && u.find(u'\0') == u.size() - 1) {
      quote(out, std::u16string_view(u).substr(0, u.size() - 1));
      out.push_back('\n');
      return;
    }
  }
  if (v.type == REG_MULTI_SZ && d.size() >= 2 && d.size() % 2 == 0) {
    std::u16string u = units(d);
    // A lone NUL unit is the empty list and is written as []. Units a 0 b 0 0 give ["a","b"].
    bool canonical = u.back() == 0;
    std::vector<std::u16string_view> parts;
    if (canonical && u.size() > 1) {
      std::u16string_view rest(u.data(), u.size() - 1);  // drop the list's closing NUL
      // The last string needs its own NUL too; this also guarantees that each find below succeeds.
      // An empty string (nul == start) sends the value to the hex form, since a reader would take
      // it for the end of the list.
      canonical = rest.back() == 0;
      size_t start = 0;
      while (canonical && start < rest.size()) {
        size_t nul = rest.find(u'\0', start);
        if (nul == start) canonical = false;
        parts.push_back(rest.substr(start, nul - start));
        start = nul + 1;
      }
    }
    if (canonical) {
      out.push_back('[');
      for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.push_back(',');
        quote(out, parts[i]);
      }
      out += "]\n";
      return;
    }
  }
  if ((v.type == REG_DWORD && d.size() == 4) || (v.type == REG_QWORD && d.size() == 8)) {
    out += "0x";
    // Data is little-endian, so going from the last byte to the first prints the number the usual
    // way: 2a 00 00 00 becomes 0x0000002a.
    for (size_t i = d.size(); i-- > 0;) hex2(out, static_cast<unsigned char>(d[i]));
    out.push_back('\n');
    return;
  }
  // The type has already been written, so a dword of the wrong size, for example, still keeps both
  // its type and its exact bytes.
  out += "hex:";
  for (unsigned char c : d) hex2(out, c);
  out.push_back('\n');
}

// `path` is already escaped and is empty only for the root. Every other key gets its line even
// without values, or an empty key would be lost on the next load.
void emit_key(std::string& out, const Key& k, const std::string& path) {
  if (!path.empty() || !k.values.empty()) {
    out += "[" + path + "]\n";
    for (const Value& v : k.values) emit_value(out, v);
  }
  for (const auto& [name, sub] : k.subs) {
    std::string p = path;
    if (!p.empty()) p.push_back('\\');
    key_name(p, sub->name);
    emit_key(out, *sub, p);
  }
}

// ---- parsing ----

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Moves `i` past the digits only on success. Callers ask for 2 or 4 digits, so the result fits one
// UTF-16 unit.
bool hexn(std::string_view s, size_t& i, size_t digits, uint32_t& v) {
  if (i + digits > s.size()) return false;
  v = 0;
  for (size_t k = 0; k < digits; ++k) {
    int h = hexval(s[i + k]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  i += digits;
  return true;
}

// Decodes the UTF-8 run s[from, to) into out.
bool plain(std::string_view s, size_t from, size_t to, std::u16string& out) {
  if (to <= from) return true;
  std::string_view run = s.substr(from, to - from);
  std::u16string u = utf8_to_u16(run);
  // U+FFFD in the result counts as a decoding failure, unless the run itself spells that character
  // as EF BF BD.
  if (u.find(u'\uFFFD') != std::u16string::npos && run.find("\xEF\xBF\xBD") == std::string_view::npos) return false;
  out += u;
  return true;
}

// A quoted string at s[i]; i ends past the closing quote.
bool unquote(std::string_view s, size_t& i, std::u16string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  // `run` marks the start of the bytes not yet decoded. They are flushed before each escape and at
  // the closing quote: for a\nb, "a" is flushed, the line feed is added, and `run` moves to "b".
  size_t run = ++i;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      if (!plain(s, run, i, out)) return false;
      ++i;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (!plain(s, run, i, out) || ++i >= s.size()) return false;
    uint32_t v = 0;
    switch (s[i++]) {
      case '\\': out.push_back(u'\\'); break;
      case '"': out.push_back(u'"'); break;
      case 'n': out.push_back(u'\n'); break;
      case 'r': out.push_back(u'\r'); break;
      case 't': out.push_back(u'\t'); break;
      case 'x':
        if (!hexn(s, i, 2, v)) return false;
        out.push_back(static_cast<char16_t>(v));
        break;
      case 'u':
        if (!hexn(s, i, 4, v)) return false;
        out.push_back(static_cast<char16_t>(v));
        break;
      default: return false;
    }
    run = i;
  }
  return false;
}

// Takes one path component, already cut at the backslashes. After '%', a 'u' cannot be a hex
// digit, so %u with four digits and the two-digit form never clash: %25 is '%', %ud800 a lone
// surrogate.
bool unkey(std::string_view s, std::u16string& out) {
  size_t run = 0, i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c != '%') {
      ++i;
      continue;
    }
    if (!plain(s, run, i, out)) return false;
    ++i;
    uint32_t v = 0;
    if (i < s.size() && s[i] == 'u') {
      ++i;
      if (!hexn(s, i, 4, v)) return false;
    } else if (!hexn(s, i, 2, v)) {
      return false;
    }
    out.push_back(static_cast<char16_t>(v));
    run = i;
  }
  return plain(s, run, i, out);
}

// Appends to v.name and v.data, so `v` must come in fresh. On false it may be partly filled.
bool parse_value(std::string_view line, Value& v) {
  size_t i = 0;
  if (line.empty()) return false;
  if (line[0] == '@') {
    i = 1;
  } else if (!unquote(line, i, v.name) || v.name.empty() || v.name.find(u'\0') != std::u16string::npos) {
    return false;  // a NUL in a name would cut it short in every call
  }
  if (i >= line.size() || line[i++] != '=') return false;
  // The search starts past the name and '=', and no type name holds a colon, so colons in the name
  // or in quoted data do no harm.
  size_t colon = line.find(':', i);
  if (colon == std::string_view::npos) return false;
  std::string_view tn = line.substr(i, colon - i);
  bool known = false;
  for (DWORD t : {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD})
    if (tn == type_name(t)) {
      v.type = t;
      known = true;
    }
  if (!known) {
    // Ten digits are enough for the largest DWORD, 4294967295, and cannot overflow the 64-bit sum;
    // the range check follows.
    if (tn.empty() || tn.size() > 10) return false;
    uint64_t n = 0;
    for (char c : tn) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > 0xFFFFFFFFu) return false;
    v.type = static_cast<DWORD>(n);
  }
  i = colon + 1;
  std::string_view d = line.substr(i);
  // Accepted for every type, as emit_value falls back to it for any of them. The prefix has four
  // characters, so an odd total means half a byte.
  if (d.rfind("hex:", 0) == 0) {
    if (d.size() % 2) return false;
    for (size_t k = 4; k < d.size(); k += 2) {
      int a = hexval(d[k]), b = hexval(d[k + 1]);
      if (a < 0 || b < 0) return false;
      v.data.push_back(static_cast<char>(a * 16 + b));
    }
    return true;
  }
  if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && !d.empty() && d[0] == '"') {
    std::u16string text;
    // `i` indexes `line`, not `d`; anything after the closing quote makes the line invalid.
    if (!unquote(line, i, text) || i != line.size()) return false;
    text.push_back(u'\0');
    v.data = bytes_of(text);
    return true;
  }
  if (v.type == REG_MULTI_SZ && !d.empty() && d[0] == '[') {
    std::u16string all;
    ++i;
    if (i < line.size() && line[i] == ']') {
      ++i;
    } else {
      for (;;) {
        std::u16string part;
        // An empty string is refused because its NUL would read as the end of the list.
        if (!unquote(line, i, part) || part.empty()) return false;
        all += part;
        all.push_back(u'\0');
        if (i < line.size() && line[i] == ',') {
          ++i;
          continue;
        }
        if (i < line.size() && line[i] == ']') {
          ++i;
          break;
        }
        return false;
      }
    }
    if (i != line.size()) return false;
    all.push_back(u'\0');
    v.data = bytes_of(all);
    return true;
  }
  size_t digits = v.type == REG_DWORD ? 8 : v.type == REG_QWORD ? 16 : 0;
  if (digits && d.size() == digits + 2 && d.substr(0, 2) == "0x") {
    std::string le(digits / 2, '\0');
    for (size_t k = 0; k < digits / 2; ++k) {
      int a = hexval(d[2 + 2 * k]), b = hexval(d[3 + 2 * k]);
      if (a < 0 || b < 0) return false;
      // The first digit pair is the highest byte and goes last. For 0x0000002a, the pair "2a" (k =
      // 3) lands in le[0].
      le[digits / 2 - 1 - k] = static_cast<char>(a * 16 + b);
    }
    v.data = le;
    return true;
  }
  return false;
}

// Parses a hive file. Returns false with `why` for anything it does not know.
}  // namespace

std::string serialize(const Key& root) {
  std::string out = "WINPREG 1\n# Registry hive of the platform layer; see registry.cpp for the format.\n";
  emit_key(out, root, "");
  return out;
}

// Keys and values go into `root` as they are read, so after a failure it holds the part before the
// bad line and the caller must not use it as a complete tree.
bool parse(std::string_view text, Key& root, std::string& why) {
  size_t pos = 0, lineno = 0;
  Key* cur = nullptr;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fail = [&](const char* what) {
      why = std::string(what) + " at line " + std::to_string(lineno);
      return false;
    };
    if (lineno == 1) {
      if (line != "WINPREG 1") return fail("no WINPREG 1 header");
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // This also catches a line that is just "[", so the size - 2 below cannot wrap around.
      if (line.back() != ']') return fail("unclosed key line");
      std::string_view path = line.substr(1, line.size() - 2);
      // Each key line walks from the root again, creating what is missing. A key named twice, even
      // in another case, is reopened and gains the later values.
      cur = &root;
      size_t start = 0;
      while (start < path.size()) {
        size_t bs = path.find('\\', start);
        if (bs == std::string_view::npos) bs = path.size();
        std::u16string name;
        // An escaped NUL or backslash would make a name no call can pass.
        if (bs == start || !unkey(path.substr(start, bs - start), name) ||
            name.find_first_of(std::u16string_view(u"\0\\", 2)) != std::u16string::npos)
          return fail("bad key name");
        cur = cur->make_sub(name);
        start = bs + 1;
        // True only for a path ending in a backslash; without one, bs is already path.size(). The
        // loop would otherwise end and accept "[a\]" as "[a]".
        if (bs + 1 == path.size()) return fail("bad key name");
      }
      continue;
    }
    Value v;
    if (!cur) return fail("value outside a key");
    if (!parse_value(line, v)) return fail("bad value line");
    // Names are compared ignoring case, so "Foo" and "foo" under one key fail the load, as does a
    // second '@'.
    if (cur->value(v.name)) return fail("repeated value");
    cur->values.push_back(std::move(v));
  }
  if (lineno == 0) {
    why = "the file is empty";
    return false;
  }
  return true;
}

}  // namespace winp::hive
