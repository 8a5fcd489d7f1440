// Runs the simulated devices described in one or more files until it is
// interrupted (SIGINT or SIGTERM). Usage: simdevices [--root DIR] FILE...
// USB devices attach to the machine root DIR (default: $WINROOT).
#include <signal.h>
#include <sim/script.h>
#ifdef SIM_WITH_ASP
#include <sim/asp/script.h>
#endif
#ifdef SIM_WITH_N
#include <sim/n/script.h>
#endif
#ifdef SIM_WITH_L
#include <sim/l/script.h>
#endif
#ifdef SIM_WITH_K
#include <sim/k/script.h>
#endif
#ifdef SIM_WITH_C
#include <sim/c/script.h>
#endif
#ifdef SIM_WITH_WSSCAN
#include <sim/wsscan/script.h>
#endif

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Reads every file before it starts any device, starts the runners one after another, then sleeps
// until a signal and stops them. The exit status is 0 after a normal stop or for help, and 2 for
// wrong usage, an unreadable file or a failed start.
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
  // This must come before the runners start, because a new thread inherits the signal mask of the
  // thread that creates it. A device thread with SIGINT unblocked could take the signal with its
  // default action and end the process before any stop() runs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The runners live outside the try block because their devices must go on working after it,
  // until the stop() calls at the end.
  sim::ScriptRunner runner;
#ifdef SIM_WITH_ASP
  sim::asp::Runner asp_runner;  // "asp" blocks: ASP scanners
  std::vector<sim::asp::DeviceSetup> asp_setups;
#endif
#ifdef SIM_WITH_N
  sim::n::Runner n_runner;  // "n" blocks: N-family scanners
  std::vector<sim::n::DeviceSetup> n_setups;
#endif
#ifdef SIM_WITH_L
  sim::l::Runner l_runner;  // "l" blocks: L-family scanners
  std::vector<sim::l::DeviceSetup> l_setups;
#endif
#ifdef SIM_WITH_K
  sim::k::Runner k_runner;  // "k" blocks: K-family scanners
  std::vector<sim::k::DeviceSetup> k_setups;
#endif
#ifdef SIM_WITH_C
  sim::c::Runner c_runner;  // "c" blocks: C-family scanners
  std::vector<sim::c::DeviceSetup> c_setups;
#endif
#ifdef SIM_WITH_WSSCAN
  sim::wsscan::Runner wsscan_runner;  // "wsscan" blocks: WS-Scan scanners on the network
  std::vector<sim::wsscan::DeviceSetup> wsscan_setups;
#endif
  try {
    // Setups from all files collect here and in the vectors above, so an error in the last file is
    // found before a device of the first one has started.
    std::vector<sim::DeviceSetup> setups;
    for (const std::string& f : files) {
      std::ifstream in(f);
      if (!in) {
        std::fprintf(stderr, "simdevices: cannot read %s\n", f.c_str());
        return 2;
      }
      std::stringstream ss;
      ss << in.rdbuf();
      try {
        // The text passes along a chain: each reader takes out its own blocks and hands on the
        // rest, and parse_script gets what is left. A reader that is not built in leaves its
        // blocks in the text for parse_script to judge. A new reader must likewise put its rest
        // back into text.
        std::string text = ss.str();
#ifdef SIM_WITH_WSSCAN
        // First: the other readers then never see a wsscan block.
        sim::wsscan::Description wd = sim::wsscan::split_description(text);
        for (sim::wsscan::DeviceSetup& s : wd.devices) wsscan_setups.push_back(std::move(s));
        text = wd.rest;
#endif
#ifdef SIM_WITH_L
        sim::l::Description ld = sim::l::split_description(text);
        for (sim::l::DeviceSetup& s : ld.devices) l_setups.push_back(std::move(s));
        text = ld.rest;
#endif
#ifdef SIM_WITH_K
        sim::k::Description kd = sim::k::split_description(text);
        for (sim::k::DeviceSetup& s : kd.devices) k_setups.push_back(std::move(s));
        text = kd.rest;
#endif
#ifdef SIM_WITH_C
        sim::c::Description cd = sim::c::split_description(text);
        for (sim::c::DeviceSetup& s : cd.devices) c_setups.push_back(std::move(s));
        text = cd.rest;
#endif
#ifdef SIM_WITH_N
        sim::n::Description nd = sim::n::split_description(text);
        for (sim::n::DeviceSetup& s : nd.devices) n_setups.push_back(std::move(s));
        text = nd.rest;
#endif
#ifdef SIM_WITH_ASP
        sim::asp::Description d = sim::asp::split_description(text);
        for (sim::asp::DeviceSetup& s : d.devices) asp_setups.push_back(std::move(s));
        text = d.rest;
#endif
        for (sim::DeviceSetup& s : sim::parse_script(text)) setups.push_back(std::move(s));
      } catch (const sim::ScriptError& e) {
        throw sim::ScriptError(f + ": " + e.what());
      }
    }
    // Every runner's start() returns lines about its devices, which go to stdout ahead of "ready".
    // A caller that needs a port number can read it there.
    for (const std::string& line : runner.start(setups, root)) std::printf("%s\n", line.c_str());
#ifdef SIM_WITH_ASP
    for (const std::string& line : asp_runner.start(asp_setups, root)) std::printf("%s\n", line.c_str());
#endif
#ifdef SIM_WITH_N
    for (const std::string& line : n_runner.start(n_setups, root)) std::printf("%s\n", line.c_str());
#endif
#ifdef SIM_WITH_L
    for (const std::string& line : l_runner.start(l_setups, root)) std::printf("%s\n", line.c_str());
#endif
#ifdef SIM_WITH_K
    for (const std::string& line : k_runner.start(k_setups, root)) std::printf("%s\n", line.c_str());
#endif
#ifdef SIM_WITH_C
    for (const std::string& line : c_runner.start(c_setups, root)) std::printf("%s\n", line.c_str());
#endif
#ifdef SIM_WITH_WSSCAN
    // Takes no root, unlike the other runners: these devices are on the network and do not attach
    // to a machine root.
    for (const std::string& line : wsscan_runner.start(wsscan_setups)) std::printf("%s\n", line.c_str());
#endif
  } catch (const std::exception& e) {
    std::fprintf(stderr, "simdevices: %s\n", e.what());
    return 2;
  }
  std::printf("ready\n");
  // Stdout to a pipe is buffered in blocks, so without the flush a program waiting for "ready"
  // would see nothing while sigwait sleeps.
  std::fflush(stdout);
  int sig = 0;
  // A signal that came during startup is still pending because it was blocked, so sigwait returns
  // at once and the devices are stopped in the ordinary way.
  sigwait(&set, &sig);
  runner.stop();
#ifdef SIM_WITH_ASP
  asp_runner.stop();
#endif
#ifdef SIM_WITH_N
  n_runner.stop();
#endif
#ifdef SIM_WITH_L
  l_runner.stop();
#endif
#ifdef SIM_WITH_K
  k_runner.stop();
#endif
#ifdef SIM_WITH_C
  c_runner.stop();
#endif
#ifdef SIM_WITH_WSSCAN
  wsscan_runner.stop();
#endif
  return 0;
}
