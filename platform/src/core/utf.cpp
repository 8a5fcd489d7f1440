// UTF-8 <-> UTF-16 and the simple case folding used for name compares.
#include <win/crt.h>
#include <winp/base.h>

namespace winp {

// A null pointer counts as length 0, so callers may pass one without a check of their own.
size_t u16len(const char16_t* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

// Decoding never stops at bad input: each malformed sequence becomes one U+FFFD and `valid`, which
// may be null, receives false.
std::u16string utf8_to_u16(std::string_view s, bool* valid) {
  bool ok = true;
  std::u16string out;
  // One unit per byte is enough, since a four-byte sequence yields only two units.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    // Stray continuation bytes, C0, C1 and F5 upwards get -1, which skips the loop below and fails
    // the lead byte alone.
    int need = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xC2 && c <= 0xDF ? 1 : -1;
    uint32_t cp = need == 3 ? c & 0x07 : need == 2 ? c & 0x0F : c & 0x1F;
    size_t j = i + 1;
    bool good = need > 0;
    for (int k = 0; good && k < need; ++k, ++j) {
      if (j >= s.size()) { good = false; break; }
      unsigned char t = static_cast<unsigned char>(s[j]);
      // The second byte's range also excludes overlong forms, surrogates and values past U+10FFFF.
      unsigned lo = 0x80, hi = 0xBF;
      if (k == 0) {
        if (c == 0xE0) lo = 0xA0;
        else if (c == 0xED) hi = 0x9F;
        else if (c == 0xF0) lo = 0x90;
        else if (c == 0xF4) hi = 0x8F;
      }
      if (t < lo || t > hi) { good = false; break; }
      cp = (cp << 6) | (t & 0x3F);
    }
    if (!good) {
      // The byte that broke the sequence is not consumed, as it may start a character: E2 82 41
      // gives U+FFFD, then 'A'.
      ok = false;
      out.push_back(0xFFFD);
      i = j > i + 1 ? j : i + 1;  // skip the maximal valid prefix
      continue;
    }
    if (cp >= 0x10000) {
      // The remaining 20 bits are split in two halves: U+1F600 leaves 0xF600, giving D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i = j;
  }
  if (valid) *valid = ok;
  return out;
}

// Unpaired surrogates are written as U+FFFD (EF BF BD) and clear `valid`, so such text does not
// survive a round trip.
std::string u16_to_utf8(std::u16string_view s, bool* valid) {
  bool ok = true;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    // The bounds test comes before s[i + 1] is read; a high surrogate in last place falls to the
    // branch below.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      ok = false;
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  if (valid) *valid = ok;
  return out;
}

// Names compare by the text component's case tables, as the rest of the layer does.
char16_t fold16(char16_t c) { return towlower16(c); }

// Folding is unit by unit, so names of different length never match and surrogate halves are
// folded separately.
bool iequal16(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold16(a[i]) != fold16(b[i])) return false;
  return true;
}

}  // namespace winp
