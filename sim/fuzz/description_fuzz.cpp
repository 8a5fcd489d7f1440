// Fuzzes the simulator's description reader as simdevices reads a file: the ASP blocks are taken
// out, the rest is read as generic devices. A description either reads, every device at a line of
// the input, or is refused with a ScriptError naming a line of the input; anything else (another
// exception, a crash, a hang) is a fault. Nothing is started.
#include <sim/asp/script.h>
#include <sim/script.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

#include "fuzz_check.h"

namespace {

// The number of the line a refusal names: "line N: ...".
long named_line(const std::string& what) {
  if (what.rfind("line ", 0) != 0) return -1;
  char* end = nullptr;
  long n = std::strtol(what.c_str() + 5, &end, 10);
  return end && end[0] == ':' && end[1] == ' ' ? n : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > winp::fuzz::kMaxInput) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // getline's count: a last line without its end counts too.
  const long lines = long(std::count(text.begin(), text.end(), '\n')) + (text.empty() || text.back() == '\n' ? 0 : 1);
  try {
    sim::asp::Description d = sim::asp::split_description(text);
    for (const sim::asp::DeviceSetup& s : d.devices) FUZZ_CHECK(s.line >= 1 && s.line <= lines);
    // The ASP lines are blanked, not removed: every other line stays as it was, at its number.
    FUZZ_CHECK(std::count(d.rest.begin(), d.rest.end(), '\n') == lines);
    std::istringstream in(text), kept(d.rest);
    for (std::string a, b; std::getline(in, a) && std::getline(kept, b);) FUZZ_CHECK(b.empty() || b == a);
    for (const sim::DeviceSetup& s : sim::parse_script(d.rest)) {
      FUZZ_CHECK(s.line >= 1 && s.line <= lines);
      FUZZ_CHECK(s.port >= 0 && s.port <= (s.kind == sim::DeviceSetup::kUsb ? 126 : 65535));
    }
  } catch (const sim::ScriptError& e) {
    const long n = named_line(e.what());
    if (n < 1 || n > lines) std::fprintf(stderr, "refusal: %s\n", e.what());
    FUZZ_CHECK(n >= 1 && n <= lines);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
    FUZZ_CHECK(!"an exception other than ScriptError");
  }
  return 0;
}
