// Tables that turn one kind of number into another (a reply status into an
// error, an error into a status): one row a pair, a fallback for the rest.
#pragma once

#include <cstddef>

namespace velkor {

struct CodeRow {
  long long from;
  int to;
};

template <size_t N>
constexpr int map_code(const CodeRow (&rows)[N], long long code, int fallback) {
  for (const CodeRow& r : rows)
    if (r.from == code) return r.to;
  return fallback;
}

}  // namespace velkor
