// Change detection over the 22 settings that the document sheet shows on more than one page: the
// basic page keeps a snapshot and asks, when it becomes active again or at apply time, whether
// any of them changed. It never changes a setting.
#pragma once

#include <win/types.h>

#include <map>
#include <memory>

#include "driver_devmode.h"

#define TRACKED_OPTION_COUNT 22
#define OPTION_WATERMARK 12

// One tracked option: its number and name.
struct OptionNameEntry {
  DWORD number;
  char name[32];
};
static_assert(sizeof(OptionNameEntry) == 36);

extern const OptionNameEntry OptionNameTable[TRACKED_OPTION_COUNT];

// The values of the tracked options of one record at one moment. The record stands for the UI
// context's settings (its DriverDevmode); it is watched, not owned.
class OptionSnapshot {
 public:
  explicit OptionSnapshot(DriverDevmode* context);

  // Binds the options of `table` to the watched record and takes their values and the watermark.
  void BindOptions(const OptionNameEntry* table, int count);
  // Binds the same options to `context` (possibly another record) and takes their values.
  void TakeSnapshot(DriverDevmode* context);
  // True when a live value differs from its saved one; the watermark is compared whole.
  bool HasChanged() const;

 private:
  std::map<DWORD, WORD> values_;         // option 12 is kept as 0
  std::map<DWORD, const BYTE*> fields_;  // the live 16-bit fields; none for option 12
  DriverDevmode* context_;
  BYTE watermark_[sizeof(WatermarkRecord)] = {};
  const WatermarkRecord* live_watermark_ = nullptr;
  const OptionNameEntry* table_ = nullptr;
  int count_ = 0;
};

// The basic page's owner of the snapshot.
class OptionTracker {
 public:
  explicit OptionTracker(void* page_state) : page_state(page_state) {}
  virtual ~OptionTracker() = default;

  LONG owning_page = 0;  // 0 until a page claims the snapshot
  void* page_state;      // the basic page's state; not owned
  std::unique_ptr<OptionSnapshot> snapshot;
};

// With no owning page: takes a snapshot of `context` (made on first use) and returns 0. Else, for
// the owning page 4 when something changed and 8 when not, for another page 1 and 2. Only the
// first case takes a snapshot; callers take one after they refreshed.
int CheckOptionChanges(OptionTracker* tracker, LONG page, DriverDevmode* context);
