// Code pages: UTF-8 by hand, every other code page through glibc's iconv.
// CP_ACP and CP_OEMCP are settings of the root (machine.conf acp, oemcp).
#include "text/codepage.h"

#include <winp/base.h>
#include <winp/text.h>

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace winp {
namespace {

// Converts text between UTF-16 and code pages, and works out which code page the Windows pseudo
// numbers stand for. Both directions first resolve the number, then take one of three paths: the
// UTF-8 helpers, a cached iconv descriptor, or an ASCII-only fallback when iconv has no such code
// page. Resolving may read a root setting on first use, and that setting is checked by opening the
// same descriptors the conversions use later. The state shared between calls is the pair of cached
// settings, where 0 means not read yet, and the descriptor cache.
std::atomic<UINT> g_acp{0};
std::atomic<UINT> g_oemcp{0};

// Storing 0 makes the next lookup read the setting again. The descriptors stay cached, since they
// depend on the code page number and not on the root.
void drop_code_page_cache() {
  g_acp = 0;
  g_oemcp = 0;
}

UINT read_code_page(const char* key, const char* dflt) {
  static std::once_flag hook;
  // Registered before the first setting can be cached, so a reset always finds the hook in place
  // once there is something to drop.
  std::call_once(hook, [] { on_root_reset(drop_code_page_cache); });
  std::string v = machine_setting(key, dflt);
  char* end = nullptr;
  unsigned long n = std::strtoul(v.c_str(), &end, 10);
  // The number must run to the end of the string, so "1252x" is refused. Zero is refused too,
  // because the caches use it as their "not read" mark, and the range is tested before the cast to
  // UINT.
  if (v.empty() || *end != '\0' || n == 0 || n > 65535 || !code_page_known(static_cast<UINT>(n))) {
    warn_once("machine.conf: " + std::string(key) + "=" + v + " is not a usable code page; using " + dflt);
    // The default is returned without a code_page_known check, so a conversion can still end up in
    // the ASCII-only fallback.
    return static_cast<UINT>(std::strtoul(dflt, nullptr, 10));
  }
  return static_cast<UINT>(n);
}

// iconv names of the Windows code pages; others are tried as "CP<n>".
std::vector<std::string> iconv_names(UINT cp) {
  // The order matters: converter() keeps the first name that iconv_open accepts.
  switch (cp) {
    case 936: return {"CP936", "GBK"};
    case 932: return {"CP932", "WINDOWS-31J", "SJIS"};
    case 949: return {"CP949", "UHC"};
    case 950: return {"CP950", "BIG5"};
    case 874: return {"CP874", "WINDOWS-874", "TIS-620"};
    case 1361: return {"CP1361", "JOHAB"};
    case 437: return {"CP437", "IBM437"};
    case 850: return {"CP850", "IBM850"};
    case 20127: return {"ASCII"};
    case 20866: return {"KOI8-R"};
    case 21866: return {"KOI8-U"};
    case 10000: return {"MACINTOSH"};
    case 20932: return {"EUC-JP"};
    case 51932: return {"EUC-JP"};
    case 51949: return {"EUC-KR"};
    case 54936: return {"GB18030"};
    case 50220: return {"ISO-2022-JP"};
    case 65000: return {"UTF-7"};
    default: break;
  }
  // The ISO 8859 part number is the offset from 28590, so 28605 gives ISO-8859-15.
  if (cp >= 28591 && cp <= 28606) return {"ISO-8859-" + std::to_string(cp - 28590)};
  return {"CP" + std::to_string(cp)};
}

// One iconv descriptor per code page and direction. iconv_t keeps state, so
// each carries its own lock; descriptors live for the whole process.
struct Converter {
  std::mutex mu;
  // Starts as iconv_open's failure value, so an entry whose names were all refused can be told
  // from an open one.
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
};

// The returned pointer stays valid after the map lock is released: entries are never erased and
// the map is never destroyed. The caller must hold the converter's own lock while it uses the
// descriptor.
Converter* converter(UINT cp, bool to_u16) {
  static std::mutex mu;
  static auto* cache = new std::map<std::pair<UINT, bool>, std::unique_ptr<Converter>>;
  std::lock_guard<std::mutex> lk(mu);
  auto& slot = (*cache)[{cp, to_u16}];
  // A failed entry stays in the map as well, so an unsupported code page costs its iconv_open
  // attempts only once per direction.
  if (!slot) {
    slot = std::make_unique<Converter>();
    for (const auto& name : iconv_names(cp)) {
      // The byte order is named because glibc's plain "UTF-16" would put a byte order mark in
      // front of the output.
      slot->cd = to_u16 ? iconv_open("UTF-16LE", name.c_str()) : iconv_open(name.c_str(), "UTF-16LE");
      if (slot->cd != reinterpret_cast<iconv_t>(-1)) break;
    }
  }
  return slot->cd == reinterpret_cast<iconv_t>(-1) ? nullptr : slot.get();
}

// The five bytes 1252 leaves unassigned map to the C1 controls of the same value.
bool cp1252_hole(unsigned v) { return v == 0x81 || v == 0x8D || v == 0x8F || v == 0x90 || v == 0x9D; }

}  // namespace

UINT resolve_code_page(UINT cp) {
  if (cp == 0 || cp == 3) return ansi_code_page();  // CP_ACP, CP_THREAD_ACP
  if (cp == 1) return oem_code_page();
  if (cp == 2) return 10000;  // CP_MACCP
  return cp;
}

// Expects a resolved number, so the pseudo values 0 to 3 are refused, as are the UTF-16 numbers
// 1200 and 1201. Both directions must open, and the opened descriptors stay cached for later
// conversions.
bool code_page_known(UINT cp) {
  if (cp == 65001) return true;
  if (cp == 0 || cp == 1 || cp == 2 || cp == 3 || cp == 1200 || cp == 1201) return false;
  return converter(cp, true) != nullptr && converter(cp, false) != nullptr;
}

UINT ansi_code_page() {
  UINT v = g_acp.load();
  if (v == 0) g_acp = v = read_code_page("acp", "1252");
  return v;
}

UINT oem_code_page() {
  UINT v = g_oemcp.load();
  if (v == 0) g_oemcp = v = read_code_page("oemcp", "437");
  return v;
}

// Bad input does not stop the conversion: it leaves U+FFFD in the result and sets `*ok` to false.
// `ok` may be null.
std::u16string mb_to_u16(UINT cp, std::string_view s, bool* ok) {
  cp = resolve_code_page(cp);
  bool good = true;
  std::u16string out;
  if (cp == 65001) {
    out = utf8_to_u16(s, &good);
  } else if (Converter* cv = converter(cp, true)) {
    std::lock_guard<std::mutex> lk(cv->mu);
    // The descriptor is shared between calls, so any shift state left by the previous conversion
    // is cleared first.
    iconv(cv->cd, nullptr, nullptr, nullptr, nullptr);
    std::vector<char16_t> buf(s.size() * 2 + 8);
    char* in = const_cast<char*>(s.data());
    size_t in_left = s.size();
    // iconv moves `o` past what it wrote, so its distance from the start of the buffer is the
    // number of units to keep.
    auto flush = [&](char* o) { out.append(buf.data(), reinterpret_cast<char16_t*>(o) - buf.data()); };
    while (in_left > 0) {
      char* o = reinterpret_cast<char*>(buf.data());
      size_t o_left = buf.size() * sizeof(char16_t);
      size_t r = iconv(cv->cd, &in, &in_left, &o, &o_left);
      flush(o);
      if (r != static_cast<size_t>(-1)) break;
      // The output so far has already been appended, so the loop goes on with an empty buffer and
      // the remaining input.
      if (errno == E2BIG) continue;
      // What is left is an invalid or cut-off sequence, with `in` at its first byte. Only that
      // byte is replaced and skipped, so decoding resumes at the very next one.
      unsigned char b = static_cast<unsigned char>(*in);
      if (cp == 1252 && cp1252_hole(b)) {
        out.push_back(b);
      } else {
        good = false;
        out.push_back(0xFFFD);
      }
      ++in;
      --in_left;
      iconv(cv->cd, nullptr, nullptr, nullptr, nullptr);
    }
    // A call without input writes out any character the descriptor was still holding back.
    char* o = reinterpret_cast<char*>(buf.data());
    size_t o_left = buf.size() * sizeof(char16_t);
    iconv(cv->cd, nullptr, nullptr, &o, &o_left);
    flush(o);
  } else {
    // Without a converter the result counts as failed even for pure ASCII, unlike in
    // u16_to_mb_with, where only a non-ASCII unit clears the flag.
    good = false;
    for (unsigned char c : s) out.push_back(c < 0x80 ? c : 0xFFFD);
  }
  if (ok) *ok = good;
  return out;
}

// `dflt` is appended byte for byte without conversion, so it must already be in the target code
// page. The UTF-8 path does not use it.
std::string u16_to_mb_with(UINT cp, std::u16string_view s, std::string_view dflt, bool* ok) {
  cp = resolve_code_page(cp);
  bool good = true;
  std::string out;
  if (cp == 65001) {
    out = u16_to_utf8(s, &good);
  } else if (Converter* cv = converter(cp, false)) {
    std::lock_guard<std::mutex> lk(cv->mu);
    iconv(cv->cd, nullptr, nullptr, nullptr, nullptr);
    std::vector<char> buf(s.size() * 4 + 16);
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(s.data()));
    size_t in_left = s.size() * sizeof(char16_t);
    while (in_left > 0) {
      char* o = buf.data();
      size_t o_left = buf.size();
      size_t r = iconv(cv->cd, &in, &in_left, &o, &o_left);
      out.append(buf.data(), static_cast<size_t>(o - buf.data()));
      if (r != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) continue;
      const char16_t* u = reinterpret_cast<const char16_t*>(in);
      size_t units = in_left / sizeof(char16_t);
      size_t skip = 1;
      // A surrogate pair is one character and gets one `dflt`: D83D DE00 sent to 1252 yields a
      // single "?", not two.
      if (units >= 2 && u[0] >= 0xD800 && u[0] <= 0xDBFF && u[1] >= 0xDC00 && u[1] <= 0xDFFF) skip = 2;
      if (cp == 1252 && cp1252_hole(u[0])) {
        out.push_back(static_cast<char>(u[0]));
      } else {
        good = false;
        out.append(dflt);
      }
      if (units < skip) skip = units == 0 ? 0 : units;
      in += skip * sizeof(char16_t);
      in_left -= skip * sizeof(char16_t);
      if (skip == 0) break;
      iconv(cv->cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Stateful encodings need this last call: ISO-2022-JP writes its escape sequence back to ASCII
    // here.
    char* o = buf.data();
    size_t o_left = buf.size();
    iconv(cv->cd, nullptr, nullptr, &o, &o_left);
    out.append(buf.data(), static_cast<size_t>(o - buf.data()));
  } else {
    for (char16_t c : s) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        good = false;
        out.append(dflt);
      }
    }
  }
  if (ok) *ok = good;
  return out;
}

std::string u16_to_mb(UINT cp, std::u16string_view s, bool* ok) { return u16_to_mb_with(cp, s, "?", ok); }

}  // namespace winp
