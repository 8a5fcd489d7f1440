#include <velkor/families.h>
#include <velkor/values.h>

#include <atomic>
#include <map>
#include <mutex>

namespace velkor {
namespace {

struct Registry {
  std::mutex mu;
  FamilyFactory factories[5];
  bool present[5] = {};
  std::map<IScanner*, ScannerFamily> handles;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::atomic<UsbProbe> g_usbProbe{nullptr};
std::atomic<NetworkSearch> g_networkSearch{nullptr};
std::atomic<ScanModeSwitch> g_scanModeSwitch{nullptr};

size_t index_of(ScannerFamily f) { return static_cast<size_t>(f); }

}  // namespace

const char* family_name(ScannerFamily f) {
  switch (f) {
    case ScannerFamily::Default:
      return "default";
    case ScannerFamily::C:
      return "C";
    case ScannerFamily::K:
      return "K";
    case ScannerFamily::L:
      return "L";
    case ScannerFamily::N:
      return "N";
  }
  return "?";
}

ScannerFamily choose_family(bool platform_l, bool platform_k, bool platform_n) {
  if (platform_l) return ScannerFamily::L;
  if (platform_k) return ScannerFamily::K;
  if (platform_n) return ScannerFamily::N;
  return ScannerFamily::Default;
}

ScannerFamily choose_open_family() { return choose_family(g_bIsPlatformL, g_bIsPlatformK, g_bIsPlatformN); }

void register_family(ScannerFamily f, const FamilyFactory& factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  r.factories[index_of(f)] = factory;
  r.present[index_of(f)] = factory.create != nullptr;
}

const FamilyFactory* family_factory(ScannerFamily f) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.present[index_of(f)] ? &r.factories[index_of(f)] : nullptr;
}

void remember_handle(IScanner* h, ScannerFamily f) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  r.handles[h] = f;
}

void forget_handle(IScanner* h) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  r.handles.erase(h);
}

bool handle_family(IScanner* h, ScannerFamily* f) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.handles.find(h);
  if (it == r.handles.end()) return false;
  if (f) *f = it->second;
  return true;
}

void register_usb_probe(UsbProbe probe) { g_usbProbe = probe; }
UsbProbe usb_probe() { return g_usbProbe; }

void register_network_search(NetworkSearch search) { g_networkSearch = search; }
NetworkSearch network_search() { return g_networkSearch; }

void register_scan_mode_switch(ScanModeSwitch fn) { g_scanModeSwitch = fn; }
ScanModeSwitch scan_mode_switch() { return g_scanModeSwitch; }

}  // namespace velkor
