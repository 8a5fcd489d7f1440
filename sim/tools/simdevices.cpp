// Runs the simulated devices described in one or more files until it is
// interrupted (SIGINT or SIGTERM). Usage: simdevices [--root DIR] FILE...
// USB devices attach to the machine root DIR (default: $WINROOT).
#include <signal.h>
#include <sim/script.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::string root;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "-h" || a == "--help") {
      std::printf("usage: simdevices [--root DIR] FILE...\n");
      return 0;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: simdevices [--root DIR] FILE...\n");
    return 2;
  }
  // Signals are taken by sigwait below, not by the device threads.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  sim::ScriptRunner runner;
  try {
    std::vector<sim::DeviceSpec> specs;
    for (const std::string& f : files) {
      std::ifstream in(f);
      if (!in) {
        std::fprintf(stderr, "simdevices: cannot read %s\n", f.c_str());
        return 2;
      }
      std::stringstream ss;
      ss << in.rdbuf();
      try {
        for (sim::DeviceSpec& s : sim::parse_script(ss.str())) specs.push_back(std::move(s));
      } catch (const sim::ScriptError& e) {
        throw sim::ScriptError(f + ": " + e.what());
      }
    }
    for (const std::string& line : runner.start(specs, root)) std::printf("%s\n", line.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "simdevices: %s\n", e.what());
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  runner.stop();
  return 0;
}
