/*
 * Keeps one process-wide registry that holds a factory for each scanner family and the family of
 * each handle given out. An open picks a family from the platform flags, fetches its factory and
 * records the new object; closing removes that record. Every access to the registry's contents
 * after its construction takes the same mutex.
 */
#include "families.h"

#include "ctscanner.h"

#include <velkor/base/values.h>

#include <map>
#include <mutex>

namespace velkor {
namespace {

// The enum value is the array index, Default 0 to N 4, so a new family also needs both arrays of
// Registry enlarged.
size_t index_of(ScannerFamily f) { return static_cast<size_t>(f); }

struct Registry {
  // The families this build carries.
  Registry() { put(ScannerFamily::Default, default_family_factory()); }
  void put(ScannerFamily f, const FamilyFactory& factory) {
    factories[index_of(f)] = factory;
    present[index_of(f)] = factory.create != nullptr;
  }

  std::mutex mu;
  FamilyFactory factories[5];
  bool present[5] = {};
  std::map<IScanner*, ScannerFamily> handles;
};

Registry& registry() {
  static Registry r;
  return r;
}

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
  r.put(f, factory);
}

const FamilyFactory* family_factory(ScannerFamily f) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  // The pointer is used after the lock is released. It stays valid because the array lives in a
  // static object, but a later register_family overwrites the entry in place.
  return r.present[index_of(f)] ? &r.factories[index_of(f)] : nullptr;
}

void remember_handle(IScanner* h, ScannerFamily f) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  // Assignment replaces an old entry, so a reused address takes the new object's family.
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

}  // namespace velkor
