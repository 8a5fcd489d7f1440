#include "process/cmdline.h"

namespace winp {

static bool blank(char16_t c) { return c == u' ' || c == u'\t'; }

std::vector<std::u16string> split_command_line(std::u16string_view s) {
  std::vector<std::u16string> out;
  size_t i = 0, n = s.size();
  if (n == 0) return out;

  // The program name: quotes toggle, nothing is escaped.
  std::u16string tok;
  bool quoted = false;
  for (; i < n; ++i) {
    char16_t c = s[i];
    if (c == u'"') {
      quoted = !quoted;
    } else if (blank(c) && !quoted) {
      break;
    } else {
      tok.push_back(c);
    }
  }
  out.push_back(tok);

  for (;;) {
    while (i < n && blank(s[i])) ++i;
    if (i >= n) break;
    tok.clear();
    quoted = false;
    while (i < n) {
      char16_t c = s[i];
      if (c == u'\\') {
        size_t k = i;
        while (k < n && s[k] == u'\\') ++k;
        size_t count = k - i;
        if (k < n && s[k] == u'"') {
          tok.append(count / 2, u'\\');
          if (count % 2 == 1) {
            tok.push_back(u'"');
            i = k + 1;
          } else {
            i = k;  // the quote is handled below as a quote character
          }
        } else {
          tok.append(count, u'\\');
          i = k;
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < n && s[i + 1] == u'"') {
          // A doubled quote inside quotes is a literal quote; quoting goes on.
          tok.push_back(u'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      if (blank(c) && !quoted) break;
      tok.push_back(c);
      ++i;
    }
    out.push_back(tok);
  }
  return out;
}

std::u16string quote_argument(std::u16string_view arg, bool first) {
  bool needs = arg.empty() || arg.find_first_of(u" \t\"") != std::u16string_view::npos;
  if (!needs) return std::u16string(arg);
  if (first) {
    // A program name cannot hold a quote; drop any and quote the rest.
    std::u16string r = u"\"";
    for (char16_t c : arg)
      if (c != u'"') r.push_back(c);
    r += u"\"";
    return r;
  }
  std::u16string r = u"\"";
  size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      r.append(backslashes * 2 + 1, u'\\');
    } else {
      r.append(backslashes, u'\\');
    }
    backslashes = 0;
    r.push_back(c);
  }
  r.append(backslashes * 2, u'\\');  // they now stand before the closing quote
  r += u"\"";
  return r;
}

}  // namespace winp
