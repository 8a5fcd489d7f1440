// One machine root per fuzz process, and the file helpers of the harnesses.
#pragma once

#include <winp/base.h>

#include <unistd.h>

#include "fuzz_check.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace winp::fuzz {

// A fresh machine root made on first use and removed when the process exits.
inline const std::string& root() {
  // Kept on the heap: the exit handler runs after static strings are gone.
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/winp-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) fail("mkdtemp", __FILE__, __LINE__);
    std::string why;
    if (make_root(tmpl, &why) != 0) {
      std::fprintf(stderr, "cannot make a root in %s: %s\n", tmpl.c_str(), why.c_str());
      std::abort();
    }
    ::setenv("WINROOT", tmpl.c_str(), 1);
    root_reset();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return new std::string(tmpl);
  }();
  return *dir;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes beside the file and renames over it, so the file gets a new inode
// every time and no cache can mistake it for the previous input.
inline void replace_file(const std::string& path, const uint8_t* data, size_t size) {
  std::string tmp = path + ".fuzz-new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fail("writing the input file", __FILE__, __LINE__);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) fail("renaming the input file", __FILE__, __LINE__);
}

}  // namespace winp::fuzz
