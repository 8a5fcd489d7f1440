// The UTF-16 printf-style formatter shared by wsprintfW/A, the wide C runtime
// functions and CString::Format. Arguments are read with Windows sizes: long
// is 32 bits, pointer-size only through I and z.
#include <winp/base.h>
#include <winp/text.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace winp {
namespace {

// Expands printf-style formats into UTF-16 text. vformat16 walks the format, collects the flags,
// width, precision and size of each conversion in a Conversion, reads the matching argument and
// lets the emit helpers append to the output. Arguments are taken strictly in order, so even a
// conversion that prints nothing must consume its own. vformat8 reuses all of this: it widens the
// narrow format, makes its string and character sizes explicit, and converts the result back to
// the ANSI code page. The style decides only whether floating-point values are printed.
enum class Len { none, hh, h, l, ll, ptr, i32, wide, L };

struct Conversion {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  // -1 means that no precision was given, which differs from 0: "%.0d" prints nothing for the
  // value 0, while "%d" prints "0".
  int prec = -1;
  Len len = Len::none;
  char16_t conv = 0;
};

void pad(std::u16string& out, int n, char16_t c) {
  // Callers pass width minus length unchecked, so a negative count must do nothing.
  if (n > 0) out.append(static_cast<size_t>(n), c);
}

// Places `body` in its field: left or right justified to the width.
void emit_field(std::u16string& out, const Conversion& sp, std::u16string_view body) {
  // The width is only a minimum: a longer body gives a negative fill and is written whole.
  int fill = sp.width - static_cast<int>(body.size());
  if (!sp.left) pad(out, fill, u' ');
  out.append(body);
  if (sp.left) pad(out, fill, u' ');
}

// Integer conversions: sign or prefix, precision as minimum digits, zero fill.
void emit_integer(std::u16string& out, const Conversion& sp, unsigned long long mag, bool negative) {
  const char* digits = sp.conv == u'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  unsigned base = (sp.conv == u'x' || sp.conv == u'X') ? 16 : sp.conv == u'o' ? 8 : 10;
  // Large enough for the 22 octal digits of a 64-bit value. Zero fill is never stored here, so
  // wide fields cannot overrun it.
  char buf[32];
  int n = 0;
  for (unsigned long long v = mag; v != 0; v /= base) buf[n++] = digits[v % base];
  std::u16string num;
  // Without a precision at least one digit is wanted, which is how 0 prints as "0", since the
  // digit loop yields nothing for it. "%.5d" with 42 has two digits and gets three zeros: "00042".
  int prec = sp.prec < 0 ? 1 : sp.prec;
  for (int i = n; i < prec; ++i) num.push_back(u'0');
  for (int i = n - 1; i >= 0; --i) num.push_back(static_cast<char16_t>(buf[i]));
  std::u16string prefix;
  bool is_signed = sp.conv == u'd' || sp.conv == u'i';
  if (is_signed) {
    if (negative) prefix = u"-";
    else if (sp.plus) prefix = u"+";
    else if (sp.space) prefix = u" ";
  }
  if (sp.alt && mag != 0) {
    if (sp.conv == u'x') prefix = u"0x";
    else if (sp.conv == u'X') prefix = u"0X";
  }
  // Octal's mark is a leading zero and not a prefix, so it is added only when the digits lack one:
  // 8 with "%#o" gives "010".
  if (sp.alt && sp.conv == u'o' && (num.empty() || num[0] != u'0')) num.insert(num.begin(), u'0');
  int total = static_cast<int>(prefix.size() + num.size());
  // The zeros go between the sign or prefix and the digits: -42 with "%06d" has a total of 3 and
  // becomes "-00042". Left justification or an explicit precision switches the zero fill off.
  if (sp.zero && !sp.left && sp.prec < 0 && total < sp.width) {
    out += prefix;
    pad(out, sp.width - total, u'0');
    out += num;
    return;
  }
  emit_field(out, sp, prefix + num);
}

std::u16string narrow_to_u16(const char* s, int prec) {
  // With a precision the string may lack a terminator, so no more than that many bytes are read.
  // The limit counts bytes here; the caller cuts again by UTF-16 units.
  size_t n = prec < 0 ? std::strlen(s) : strnlen(s, static_cast<size_t>(prec));
  return mb_to_u16(0, std::string_view(s, n));
}

// Floating point in the C runtime style: the digits come from snprintf with a
// rebuilt narrow conversion, so rounding and the exponent form match printf.
void emit_float(std::u16string& out, const Conversion& sp, double v) {
  std::string f = "%";
  if (sp.left) f += '-';
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.alt) f += '#';
  if (sp.zero) f += '0';
  // snprintf does the padding itself, so the result must not go through emit_field as well.
  if (sp.width > 0) f += std::to_string(sp.width);
  if (sp.prec >= 0) f += "." + std::to_string(sp.prec);
  f += static_cast<char>(sp.conv);
  // The first call only measures, because the length has no small bound: "%f" of 1e300 prints over
  // 300 digits.
  int n = std::snprintf(nullptr, 0, f.c_str(), v);
  if (n <= 0) return;
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(buf.data(), buf.size(), f.c_str(), v);
  buf.resize(static_cast<size_t>(n));
  for (char c : buf) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
}

}  // namespace

std::u16string vformat16(FormatStyle style, const char16_t* fmt, va_list ap_in) {
  std::u16string out;
  if (fmt == nullptr) return out;
  va_list ap;
  // Works on a copy, so the caller's list is not advanced by the conversions read here.
  va_copy(ap, ap_in);
  const char16_t* p = fmt;
  while (*p) {
    if (*p != u'%') {
      out.push_back(*p++);
      continue;
    }
    const char16_t* start = p++;
    Conversion sp;
    // Flags may come in any order and repeat. A '0' here is a flag, so the width starts at the
    // first other digit.
    for (;; ++p) {
      if (*p == u'-') sp.left = true;
      else if (*p == u'+') sp.plus = true;
      else if (*p == u' ') sp.space = true;
      else if (*p == u'#') sp.alt = true;
      else if (*p == u'0') sp.zero = true;
      else break;
    }
    if (*p == u'*') {
      sp.width = va_arg(ap, int);
      // A negative '*' width means left justified with the absolute value. INT32_MIN has no
      // positive counterpart and becomes 0.
      if (sp.width < 0) {
        sp.left = true;
        sp.width = sp.width == INT32_MIN ? 0 : -sp.width;
      }
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') sp.width = sp.width * 10 + (*p++ - u'0');
    }
    if (*p == u'.') {
      ++p;
      sp.prec = 0;
      if (*p == u'*') {
        sp.prec = va_arg(ap, int);
        // A negative '*' precision counts as not given, while a lone '.' leaves it at 0.
        if (sp.prec < 0) sp.prec = -1;
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') sp.prec = sp.prec * 10 + (*p++ - u'0');
      }
    }
    // Longer size marks are tested before their shorter beginnings: hh before h, I64 and I32
    // before a bare I. Looking ahead cannot pass the terminator, since each test stops at the
    // first mismatch.
    if (p[0] == u'h' && p[1] == u'h') { sp.len = Len::hh; p += 2; }
    else if (p[0] == u'h') { sp.len = Len::h; ++p; }
    else if (p[0] == u'l' && p[1] == u'l') { sp.len = Len::ll; p += 2; }
    else if (p[0] == u'l') { sp.len = Len::l; ++p; }
    else if (p[0] == u'w') { sp.len = Len::wide; ++p; }
    else if (p[0] == u'L') { sp.len = Len::L; ++p; }
    else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') { sp.len = Len::ll; p += 3; }
    else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') { sp.len = Len::i32; p += 3; }
    else if (p[0] == u'I' || p[0] == u'z' || p[0] == u't' || p[0] == u'j') {
      sp.len = p[0] == u'j' ? Len::ll : Len::ptr;
      ++p;
    }
    sp.conv = *p;
    // The whole unfinished tail is kept, so a format ending in "%-5" prints "%-5". Leaving the
    // loop here keeps `p` from moving past the terminator.
    if (sp.conv == 0) {
      // A lone '%' at the end: copied as it stands.
      out.append(start, p);
      break;
    }
    ++p;
    switch (sp.conv) {
      case u'%':
        out.push_back(u'%');
        break;
      case u'd':
      case u'i': {
        long long v;
        switch (sp.len) {
          case Len::ll: v = va_arg(ap, long long); break;
          case Len::ptr: v = static_cast<long long>(va_arg(ap, intptr_t)); break;
          // Small types arrive promoted to int and are cut back after reading: 70000 with "%hd"
          // prints 4464.
          case Len::h: v = static_cast<short>(va_arg(ap, int)); break;
          case Len::hh: v = static_cast<signed char>(va_arg(ap, int)); break;
          default: v = static_cast<int32_t>(va_arg(ap, int)); break;  // int and Windows long
        }
        // Negated as unsigned, because the smallest long long has no positive counterpart.
        unsigned long long mag = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        emit_integer(out, sp, mag, v < 0);
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        unsigned long long v;
        switch (sp.len) {
          case Len::ll: v = va_arg(ap, unsigned long long); break;
          case Len::ptr: v = static_cast<unsigned long long>(va_arg(ap, uintptr_t)); break;
          case Len::h: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
          case Len::hh: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
          default: v = static_cast<uint32_t>(va_arg(ap, unsigned)); break;
        }
        emit_integer(out, sp, v, false);
        break;
      }
      case u'p': {
        // Pointers print as all their hex digits, upper case, as Windows does.
        Conversion ps = sp;
        // The precision of two digits per byte supplies the leading zeros and, being explicit,
        // also turns off the '0' flag.
        ps.conv = u'X';
        ps.alt = false;
        ps.prec = static_cast<int>(sizeof(void*) * 2);
        emit_integer(out, ps, reinterpret_cast<uintptr_t>(va_arg(ap, void*)), false);
        break;
      }
      case u'c':
      case u'C': {
        int v = va_arg(ap, int);
        // In this wide formatter 'c' and 's' take wide arguments and 'C' and 'S' narrow ones. A
        // size of h forces narrow, and l or w forces wide.
        bool narrow = sp.len == Len::h || (sp.conv == u'C' && sp.len != Len::l && sp.len != Len::wide);
        std::u16string body;
        if (narrow) {
          char b = static_cast<char>(v);
          body = mb_to_u16(0, std::string_view(&b, 1));
        } else {
          body.push_back(static_cast<char16_t>(v));
        }
        emit_field(out, sp, body);
        break;
      }
      case u's':
      case u'S': {
        bool narrow = sp.len == Len::h || (sp.conv == u'S' && sp.len != Len::l && sp.len != Len::wide);
        std::u16string body;
        if (narrow) {
          const char* s = va_arg(ap, const char*);
          body = s ? narrow_to_u16(s, sp.prec) : std::u16string(u"(null)");
        } else {
          const char16_t* s = va_arg(ap, const char16_t*);
          if (s == nullptr) {
            body = u"(null)";
          } else {
            // The precision is tested before s[n], so a string with a precision need not be
            // terminated.
            size_t n = 0;
            while ((sp.prec < 0 || n < static_cast<size_t>(sp.prec)) && s[n]) ++n;
            body.assign(s, n);
          }
        }
        // Also shortens the null text: "%.3s" with a null pointer prints "(nu".
        if (sp.prec >= 0 && body.size() > static_cast<size_t>(sp.prec)) body.resize(static_cast<size_t>(sp.prec));
        emit_field(out, sp, body);
        break;
      }
      case u'n':
        // Writing through %n is refused, as the Windows runtimes do by default.
        (void)va_arg(ap, void*);
        // The pointer has been read all the same, so the arguments after it still line up.
        warn_once("format: %n is not supported and was ignored");
        break;
      case u'e':
      case u'E':
      case u'f':
      case u'F':
      case u'g':
      case u'G':
      case u'a':
      case u'A': {
        // Windows' long double is a double, so callers pass doubles for %Lf too.
        double v = va_arg(ap, double);
        // The double is read whatever the style, or the next conversion would pick up the wrong
        // argument.
        if (style == FormatStyle::crt) emit_float(out, sp, v);
        break;
      }
      default:
        // Unknown conversion: the character itself, as user32 does.
        out.push_back(sp.conv);
        break;
    }
  }
  va_end(ap);
  return out;
}

std::string vformat8(FormatStyle style, const char* fmt, va_list ap) {
  if (fmt == nullptr) return std::string();
  // Rewrite the narrow format's unqualified s/c/S/C into their explicit wide-formatter forms.
  std::u16string in = mb_to_u16(0, fmt);
  std::u16string f;
  f.reserve(in.size() + 8);
  for (size_t i = 0; i < in.size();) {
    if (in[i] != u'%') {
      f.push_back(in[i++]);
      continue;
    }
    f.push_back(in[i++]);
    // Steps over flags, width and precision to reach the size mark or the conversion letter.
    while (i < in.size() && std::u16string_view(u"-+ #0123456789.*").find(in[i]) != std::u16string_view::npos)
      f.push_back(in[i++]);
    // An explicit size already says what the argument is, so such a conversion is passed on
    // unchanged.
    bool sized = i < in.size() && std::u16string_view(u"hlwLIzjt").find(in[i]) != std::u16string_view::npos;
    if (!sized && i < in.size()) {
      char16_t c = in[i];
      // "%s" becomes "%hs" and "%S" becomes "%ls", since the wide formatter's defaults are the
      // reverse of the narrow ones. The letter itself is copied by the next round of the loop,
      // which is why it is changed in `in`.
      if (c == u's' || c == u'c') {
        f.push_back(u'h');
      } else if (c == u'S' || c == u'C') {
        f.push_back(u'l');
        in[i] = c == u'S' ? u's' : u'c';
      }
    }
    // The second '%' of "%%" must be copied here, or the next round would take it for the start of
    // a conversion and turn "%%s" into "%%hs".
    if (i < in.size() && in[i] == u'%') f.push_back(in[i++]);
  }
  // Characters that the ANSI code page lacks come out as "?".
  return u16_to_mb(0, vformat16(style, f.c_str(), ap));
}

std::u16string format16(FormatStyle style, const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::u16string r = vformat16(style, fmt, ap);
  va_end(ap);
  return r;
}

}  // namespace winp
