// Fuzzes the stager's description reader with everything a description drives: each input is
// staged into a fresh root, without a manifest. It either stages (0, "is ready") or fails with a
// message (1 or 2, "winstage: ..." last); nothing is written outside the root (the folder around it
// holds only the root and the description), and no input crashes or hangs the stager.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

#include "fuzz_check.h"

namespace fs = std::filesystem;

int winstage_stage(const std::string& root, const std::string& description, const std::string& manifest);

namespace {

struct Place {
  std::string dir, root, description;
};

// A folder of its own per process, removed at exit.
const Place& place() {
  static const Place* p = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/winstage-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) winp::fuzz::fail("mkdtemp", __FILE__, __LINE__);
    auto* made = new Place{tmpl, tmpl + "/root", tmpl + "/input.stage"};
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(place().dir, ec);
    });
    return made;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  const Place& p = place();
  std::error_code ec;
  fs::remove_all(p.root, ec);
  {
    std::ofstream in(p.description, std::ios::binary | std::ios::trunc);
    in.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    FUZZ_CHECK(in.good());
  }
  std::ostringstream out, err;
  std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
  std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
  const int rc = winstage_stage(p.root, p.description, "");
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);

  FUZZ_CHECK(rc == 0 || rc == 1 || rc == 2);
  if (rc == 0) {
    FUZZ_CHECK(out.str().find(" is ready for ") != std::string::npos);
  } else {
    // The stager's reason ends its output; the layer's warnings about the root may come first.
    std::string e = err.str();
    while (!e.empty() && e.back() == '\n') e.pop_back();
    const size_t last = e.rfind('\n');
    FUZZ_CHECK(e.compare(last == std::string::npos ? 0 : last + 1, 10, "winstage: ") == 0);
  }
  for (const auto& e : fs::directory_iterator(p.dir)) {
    const std::string name = e.path().filename().string();
    if (name != "root" && name != "input.stage") std::fprintf(stderr, "written outside the root: %s\n", name.c_str());
    FUZZ_CHECK(name == "root" || name == "input.stage");
  }
  return 0;
}
