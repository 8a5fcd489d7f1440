/*
 * Compares a live DriverDevmode record with the snapshot an OptionTracker keeps of its tracked
 * options, and pins the code CheckOptionChanges gives back. The first call makes the snapshot;
 * while owning_page is left as constructed, later calls retake it and return 0. Once a test sets
 * owning_page, the call compares instead: the owning page gets 8 for no change and 4 for a change,
 * another page gets 2 and 1. The comparison does not refresh the snapshot, so a change is reported
 * until TakeSnapshot is called.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "option_tracker.h"

namespace {

// The position is the option number: OptionNameTable must have the same order, and the list of
// changes further down is matched to these names by index.
const char* const kNames[TRACKED_OPTION_COUNT] = {
    "option_scale",  "option_papersize",  "option_paperwidth", "option_paperheight", "option_duplex",
    "option_copies", "option_collect",    "option_Opposite",   "option_resolution",  "option_papermidea",
    "option_source", "option_feedOrient", "option_watermark",  "option_nup",         "option_border",
    "option_order",  "option_ImgOrient",  "option_negative",   "option_tonerSaving", "option_rotate180",
    "option_mirror", "option_Thickness",
};

TEST(OptionTracker, NameTableInItsFixedOrder) {
  for (int i = 0; i < TRACKED_OPTION_COUNT; ++i) {
    EXPECT_EQ(OptionNameTable[i].number, static_cast<DWORD>(i));
    EXPECT_STREQ(OptionNameTable[i].name, kNames[i]);
  }
}

// A record with values in every tracked field, so that a change is never a no-op.
DriverDevmode Record() {
  DriverDevmode r;
  // Fields not set below start at zero, so the changes that set a flag to 1, such as dmCollate or
  // Mirror, differ from this record.
  std::memset(&r, 0, sizeof(r));
  r.dm.dmPaperSize = 9;
  r.dm.dmPaperWidth = 2100;
  r.dm.dmPaperLength = 2970;
  r.dm.dmDuplex = 1;
  r.dm.dmCopies = 1;
  r.dm.dmPrintQuality = 600;
  r.dm.dmMediaType = 1;
  r.dm.dmOrientation = 1;
  r.priv.scale = 100;
  r.priv.MultipleUp = 1;
  r.priv.FeedOrient = 1;
  r.priv.Thickness = 1;
  return r;
}

TEST(OptionTracker, FirstCallsSnapshotThenNothingChanged) {
  DriverDevmode r = Record();
  OptionTracker tracker(nullptr);
  EXPECT_EQ(CheckOptionChanges(&tracker, 1, &r), 0);
  ASSERT_NE(tracker.snapshot, nullptr);
  OptionSnapshot* first = tracker.snapshot.get();
  // Still unclaimed: the snapshot is taken again, not made anew.
  r.dm.dmCopies = 3;
  EXPECT_EQ(CheckOptionChanges(&tracker, 1, &r), 0);
  EXPECT_EQ(tracker.snapshot.get(), first);
  EXPECT_FALSE(tracker.snapshot->HasChanged());

  // Claiming the tracker for page 1 ends the retaking; the copies value 3, taken last, is now the
  // one compared with.
  tracker.owning_page = 1;
  EXPECT_EQ(CheckOptionChanges(&tracker, 1, &r), 8);
  EXPECT_EQ(CheckOptionChanges(&tracker, 3, &r), 2);
}

TEST(OptionTracker, EachTrackedOptionIsSeen) {
  using Change = std::function<void(DriverDevmode&)>;
  // Each entry must give its field a value other than the one in Record(), at the index of its
  // name in kNames. An entry left out would leave an empty std::function at the end, which throws
  // when called.
  const Change changes[TRACKED_OPTION_COUNT] = {
      [](DriverDevmode& r) { r.priv.scale = 150; },
      [](DriverDevmode& r) { r.dm.dmPaperSize = 1; },
      [](DriverDevmode& r) { r.dm.dmPaperWidth = 2159; },
      [](DriverDevmode& r) { r.dm.dmPaperLength = 2794; },
      [](DriverDevmode& r) { r.dm.dmDuplex = 2; },
      [](DriverDevmode& r) { r.dm.dmCopies = 2; },
      [](DriverDevmode& r) { r.dm.dmCollate = 1; },
      [](DriverDevmode& r) { r.priv.option_Opposite = 1; },
      [](DriverDevmode& r) { r.dm.dmPrintQuality = 1200; },
      [](DriverDevmode& r) { r.dm.dmMediaType = 2; },
      [](DriverDevmode& r) { r.priv.SourceTray = 1; },
      [](DriverDevmode& r) { r.priv.FeedOrient = 2; },
      [](DriverDevmode& r) { r.priv.WatermarkData.Text[0] = u'X'; },
      [](DriverDevmode& r) { r.priv.MultipleUp = 4; },
      [](DriverDevmode& r) { r.priv.PageBorder = 1; },
      [](DriverDevmode& r) { r.priv.PageOrder = 2; },
      [](DriverDevmode& r) { r.dm.dmOrientation = 2; },
      [](DriverDevmode& r) { r.priv.Negative = 1; },
      [](DriverDevmode& r) { r.priv.TonerSavingMode = 1; },
      [](DriverDevmode& r) { r.priv.Rotate180 = 1; },
      [](DriverDevmode& r) { r.priv.Mirror = 1; },
      [](DriverDevmode& r) { r.priv.Thickness = 2; },
  };
  for (int i = 0; i < TRACKED_OPTION_COUNT; ++i) {
    SCOPED_TRACE(kNames[i]);
    DriverDevmode r = Record();
    OptionTracker tracker(nullptr);
    // Still unclaimed, so this call only takes the snapshot. It has to come before the change, or
    // the changed value would be the one remembered.
    CheckOptionChanges(&tracker, 0, &r);
    tracker.owning_page = 1;
    changes[i](r);
    EXPECT_EQ(CheckOptionChanges(&tracker, 1, &r), 4);
    EXPECT_EQ(CheckOptionChanges(&tracker, 2, &r), 1);
    // The check leaves the snapshot alone; the caller takes a new one after refreshing.
    EXPECT_TRUE(tracker.snapshot->HasChanged());
    tracker.snapshot->TakeSnapshot(&r);
    EXPECT_EQ(CheckOptionChanges(&tracker, 1, &r), 8);
  }
}

TEST(OptionTracker, UntrackedAndHighBitsAreNoChange) {
  DriverDevmode r = Record();
  OptionSnapshot snapshot(&r);
  // 0x10001 cut to 16 bits is 1, the value Record() put there.
  r.dm.dmMediaType = 0x10001;  // only the low 16 bits are tracked
  r.priv.ScaleRadio = 200;
  r.priv.HeaderFontSize = 12;
  r.priv.BookletFlag = 1;
  r.dm.dmScale = 50;
  EXPECT_FALSE(snapshot.HasChanged());
  // The last byte of the watermark counts like the first.
  r.priv.WatermarkData.Darkness = 4;
  EXPECT_TRUE(snapshot.HasChanged());
}

TEST(OptionTracker, TakeSnapshotRebindsToAnotherRecord) {
  DriverDevmode a = Record(), b = Record();
  b.dm.dmCopies = 7;
  // The snapshot remembers which record it was taken from, as HasChanged has no parameter, so that
  // record must outlive it.
  OptionSnapshot snapshot(&a);
  snapshot.TakeSnapshot(&b);
  EXPECT_FALSE(snapshot.HasChanged());
  a.dm.dmCopies = 9;  // no longer watched
  EXPECT_FALSE(snapshot.HasChanged());
  b.dm.dmCopies = 8;
  EXPECT_TRUE(snapshot.HasChanged());
}

}  // namespace
