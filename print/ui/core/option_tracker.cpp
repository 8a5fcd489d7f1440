/*
 * Detects edits to a settings record by copying its tracked fields and watermark, then comparing
 * the copies with the live record later. BindOptions does the copying for both the constructor and
 * TakeSnapshot. HasChanged reads through the saved pointers, so the record must stay alive and in
 * place until another one is bound. CheckOptionChanges turns the answer into a code that depends
 * on which page asks.
 */
#include "option_tracker.h"

#include <cstring>

const OptionNameEntry OptionNameTable[TRACKED_OPTION_COUNT] = {
    {0, "option_scale"},      {1, "option_papersize"},  {2, "option_paperwidth"},   {3, "option_paperheight"},
    {4, "option_duplex"},     {5, "option_copies"},     {6, "option_collect"},      {7, "option_Opposite"},
    {8, "option_resolution"}, {9, "option_papermidea"}, {10, "option_source"},      {11, "option_feedOrient"},
    {12, "option_watermark"}, {13, "option_nup"},       {14, "option_border"},      {15, "option_order"},
    {16, "option_ImgOrient"}, {17, "option_negative"},  {18, "option_tonerSaving"}, {19, "option_rotate180"},
    {20, "option_mirror"},    {21, "option_Thickness"},
};

namespace {

// The live field an option is bound to. Every field is read as 16 bits; dmMediaType so
// contributes only its low half.
const BYTE* BoundField(DriverDevmode* r, DWORD option) {
  auto at = [](const void* p) { return static_cast<const BYTE*>(p); };
  switch (option) {
    case 0:
      return at(&r->priv.scale);
    case 1:
      return at(&r->dm.dmPaperSize);
    case 2:
      return at(&r->dm.dmPaperWidth);
    case 3:
      return at(&r->dm.dmPaperLength);
    case 4:
      return at(&r->dm.dmDuplex);
    case 5:
      return at(&r->dm.dmCopies);
    case 6:
      return at(&r->dm.dmCollate);
    case 7:
      return at(&r->priv.option_Opposite);
    case 8:
      return at(&r->dm.dmPrintQuality);
    case 9:
      return at(&r->dm.dmMediaType);
    case 10:
      return at(&r->priv.SourceTray);
    case 11:
      return at(&r->priv.FeedOrient);
    case 13:
      return at(&r->priv.MultipleUp);
    case 14:
      return at(&r->priv.PageBorder);
    case 15:
      return at(&r->priv.PageOrder);
    case 16:
      return at(&r->dm.dmOrientation);
    case 17:
      return at(&r->priv.Negative);
    case 18:
      return at(&r->priv.TonerSavingMode);
    case 19:
      return at(&r->priv.Rotate180);
    case 20:
      return at(&r->priv.Mirror);
    case 21:
      return at(&r->priv.Thickness);
    default:
      return nullptr;  // the watermark is compared whole
  }
}

// Copying the bytes lets fields of different types be read alike, whatever their alignment.
WORD Read16(const BYTE* field) {
  WORD v;
  std::memcpy(&v, field, sizeof(v));
  return v;
}

}  // namespace

OptionSnapshot::OptionSnapshot(DriverDevmode* context) : context_(context) {
  BindOptions(OptionNameTable, TRACKED_OPTION_COUNT);
}

void OptionSnapshot::BindOptions(const OptionNameEntry* table, int count) {
  table_ = table;
  count_ = count;
  // Cleared before the null test, so a null context or table leaves an empty snapshot, for which
  // HasChanged returns false.
  values_.clear();
  fields_.clear();
  live_watermark_ = nullptr;
  if (!context_ || !table) return;
  for (int i = 0; i < count; ++i) {
    DWORD option = table[i].number;
    const BYTE* field = BoundField(context_, option);
    // The pointer is kept beside the value so that HasChanged can read the field again without
    // repeating the switch. An option without a field gets null here and 0 as its value.
    fields_[option] = field;
    values_[option] = field ? Read16(field) : 0;
  }
  live_watermark_ = &context_->priv.WatermarkData;
  // A raw copy of the whole record; a difference in any byte later counts as a change.
  std::memcpy(watermark_, live_watermark_, sizeof(watermark_));
}

void OptionSnapshot::TakeSnapshot(DriverDevmode* context) {
  context_ = context;
  BindOptions(table_, count_);
}

bool OptionSnapshot::HasChanged() const {
  for (const auto& [option, field] : fields_) {
    // The watermark has no 16-bit field, so its saved 0 is never compared.
    if (option == OPTION_WATERMARK) {
      if (live_watermark_ && std::memcmp(live_watermark_, watermark_, sizeof(watermark_)) != 0) return true;
      continue;
    }
    auto saved = values_.find(option);
    if (field && saved != values_.end() && Read16(field) != saved->second) return true;
  }
  return false;
}

int CheckOptionChanges(OptionTracker* tracker, LONG page, DriverDevmode* context) {
  if (!tracker) return 0;
  // A claimed tracker that has no snapshot yet gets one here and goes on to the comparison, where
  // the fresh copy equals the live record and the answer is "unchanged".
  if (tracker->owning_page == 0 || !tracker->snapshot) {
    if (!tracker->snapshot) {
      tracker->snapshot = std::make_unique<OptionSnapshot>(context);
    } else {
      tracker->snapshot->TakeSnapshot(context);
    }
    if (tracker->owning_page == 0) return 0;
  }
  // This compares the record bound at the last snapshot; `context` matters only when a snapshot is
  // taken above.
  bool changed = tracker->snapshot->HasChanged();
  // With owning page 3, a changed setting gives 4 to page 3 and 1 to page 5; without a change they
  // get 8 and 2.
  if (page == tracker->owning_page) return changed ? 4 : 8;
  return changed ? 1 : 2;
}
