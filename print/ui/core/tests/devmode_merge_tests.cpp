/*
 * Merges, converts, copies out and packs settings records and checks both the result and what must
 * stay untouched. Sources and targets live in heap blocks whose size and header are chosen
 * separately, which lets the tests pose as older callers, other drivers and buffers that are too
 * small. The fixture keeps a default record to merge into and an equal copy for comparison and for
 * starting over between cases. The conversion and copy-out tests reuse the same fixture under
 * other names.
 */
#include "devmode_merge.h"
#include "devmode_model.h"
#include "ui_test.h"

#include <win/kernel.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

// A DEVMODE in a heap block of exactly the bytes its header claims, so that reading or writing
// past them trips the address sanitizer.
class Blob {
 public:
  // A capacity of 0 means exactly size plus extra. Any other capacity lets the block be larger or
  // smaller than its header claims, and the refusal tests need that. The rest of the block is
  // zero, so dmSpecVersion and dmDriverVersion start as 0.
  Blob(WORD size, WORD extra, size_t capacity = 0)
      : size_(capacity ? capacity : size_t(size) + extra), bytes_(new BYTE[size_]) {
    std::memset(bytes_.get(), 0, size_);
    dm()->dmSize = size;
    dm()->dmDriverExtra = extra;
  }
  // The pointer lives only as long as the Blob. In a block of 156 bytes just the fields inside
  // those bytes may be touched, although the type is larger.
  DEVMODEW* dm() { return reinterpret_cast<DEVMODEW*>(bytes_.get()); }
  BYTE* bytes() { return bytes_.get(); }
  size_t size() const { return size_; }
  std::vector<BYTE> copy() const { return std::vector<BYTE>(bytes_.get(), bytes_.get() + size_); }

 private:
  // Has to be declared before the buffer, because members are initialised in declaration order and
  // the allocation uses this size.
  size_t size_;
  std::unique_ptr<BYTE[]> bytes_;
};

// An application's DEVMODE of another driver: every public field of this driver set.
Blob ForeignSource(WORD size = 220, WORD extra = 100) {
  // The fields set here end at byte 102, so the function also serves for the older, shorter public
  // sizes.
  Blob b(size, extra);
  DEVMODEW* dm = b.dm();
  lstrcpynW(dm->dmDeviceName, u"Other Printer", 32);
  dm->dmSpecVersion = 0x0401;
  dm->dmDriverVersion = 0x0500;
  dm->dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_COPIES | DM_DUPLEX | DM_COLLATE | DM_COLOR | DM_SCALE;
  dm->dmOrientation = 2;
  dm->dmPaperSize = DMPAPER_A5;
  dm->dmCopies = 3;
  dm->dmDuplex = 2;
  dm->dmCollate = 1;
  dm->dmColor = 2;
  dm->dmScale = 90;
  // Marks the other driver's private bytes, so that any of them copied into the target would show
  // up in a comparison.
  for (WORD i = 0; i < extra; ++i) b.bytes()[size + i] = 0xEE;
  return b;
}

// Each test starts with two equal records: target_ receives the merge, and fresh_ stays as the
// reference and as the source of resets.
class UiCoreMerge : public UiCoreTest {
 protected:
  void SetUp() override {
    UiCoreTest::SetUp();
    // Set before the record is built, so that the default paper is A4, code 9, to which the
    // fallback cases return.
    machine_setting("user_locale=0x0407");
    target_ = std::make_unique<DriverDevmode>();
    ASSERT_EQ(SetDefaultDevmode(target_.get(), u"TESSARO T7415 Series"), 1);
    target_->dm.dmFields |= DM_YRESOLUTION | DM_PRINTQUALITY;
    // Copied only after the field bits have been added; otherwise the later comparisons of the
    // whole record would differ in dmFields.
    fresh_ = std::make_unique<DriverDevmode>(*target_);
  }
  // This driver's own record in an exact-size block.
  Blob OwnSource() {
    // The copied record brings its own header, which states the same 220 and 4848 bytes, so block
    // and header still agree.
    Blob b(220, PRIVATE_DEVMODE_SIZE);
    std::memcpy(b.bytes(), fresh_.get(), sizeof(DriverDevmode));
    return b;
  }
  std::unique_ptr<DriverDevmode> target_, fresh_;
};

TEST_F(UiCoreMerge, ForeignDriverGivesItsPublicSettingsOnly) {
  Blob src = ForeignSource();
  ASSERT_EQ(MergeDevmode(target_.get(), src.dm()), 1);
  const DEVMODEW& t = target_->dm;
  EXPECT_EQ(t.dmOrientation, 2);
  EXPECT_EQ(t.dmPaperSize, DMPAPER_A5);
  EXPECT_EQ(t.dmPaperWidth, 1480);  // 3496 x 254 / 600, rounded
  EXPECT_EQ(t.dmPaperLength, 2100);
  EXPECT_EQ(t.dmCopies, 3);
  EXPECT_EQ(t.dmDuplex, 2);
  EXPECT_EQ(t.dmCollate, 1);
  // The source asks for 2, but the record stays at 1 although the source sets the colour bit.
  EXPECT_EQ(t.dmColor, 1);
  EXPECT_EQ(t.dmScale, 90);
  // The record keeps its own versions, sizes, field bits and private part.
  EXPECT_EQ(t.dmDriverVersion, 0x0600);
  EXPECT_EQ(t.dmDriverExtra, 4848);
  EXPECT_EQ(t.dmFields, fresh_->dm.dmFields);
  EXPECT_EQ(std::memcmp(&target_->priv, &fresh_->priv, sizeof(PrivateDevmode)), 0);
}

// Refusal means a return of 0 and a target without a single changed byte, so a caller can go on
// using its record.
TEST_F(UiCoreMerge, RefusedSourcesLeaveTheTargetAlone) {
  struct Case {
    const char* name;
    std::function<void(DEVMODEW*)> spoil;
  } cases[] = {
      {"empty device name", [](DEVMODEW* d) { d->dmDeviceName[0] = 0; }},
      {"dmSpecVersion 0", [](DEVMODEW* d) { d->dmSpecVersion = 0; }},
      {"no field bits", [](DEVMODEW* d) { d->dmFields = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because the row spoils it.
    Blob src = ForeignSource();
    c.spoil(src.dm());
    EXPECT_EQ(MergeDevmode(target_.get(), src.dm()), 0);
    EXPECT_EQ(std::memcmp(target_.get(), fresh_.get(), sizeof(DriverDevmode)), 0);
  }
  // Older and newer public sizes, in blocks of their own size.
  for (WORD size : {WORD(156), WORD(192), WORD(216)}) {
    SCOPED_TRACE(size);
    // The block ends where the claimed size ends, so the size has to be checked before any later
    // field is read.
    Blob src = ForeignSource(size, 0);
    EXPECT_EQ(MergeDevmode(target_.get(), src.dm()), 0);
    EXPECT_EQ(std::memcmp(target_.get(), fresh_.get(), sizeof(DriverDevmode)), 0);
  }
  // A target whose dmSpecVersion is 0 takes nothing.
  Blob src = ForeignSource();
  target_->dm.dmSpecVersion = 0;
  EXPECT_EQ(MergeDevmode(target_.get(), src.dm()), 0);
  EXPECT_EQ(target_->dm.dmCopies, 1);
  // A null source counts as nothing to merge and answers 1, even though the target still has the
  // version 0 that caused the refusal just before.
  EXPECT_EQ(MergeDevmode(target_.get(), nullptr), 1);
}

// Each row changes a complete foreign source and checks its effect on a reset target. An unusable
// value does not refuse the merge: the call still returns 1 and just that setting keeps the
// target's value or falls back.
TEST_F(UiCoreMerge, PublicFieldRules) {
  struct Case {
    const char* name;
    std::function<void(DEVMODEW*)> source;
    std::function<void(const DEVMODEW&)> check;
  } cases[] = {
      {"custom size in range",
       [](DEVMODEW* d) { d->dmPaperSize = 256, d->dmPaperWidth = 1000, d->dmPaperLength = 2000; },
       [](const DEVMODEW& t) {
         // Code 256 means a custom size, so the source's own width and length are taken. A known
         // code such as 263 brings its size from the table instead, whatever the source says.
         EXPECT_EQ(t.dmPaperSize, 256);
         EXPECT_EQ(t.dmPaperWidth, 1000);
         EXPECT_EQ(t.dmPaperLength, 2000);
       }},
      {"custom width too small falls back to A4",
       [](DEVMODEW* d) { d->dmPaperSize = 256, d->dmPaperWidth = 740, d->dmPaperLength = 2000; },
       [](const DEVMODEW& t) {
         EXPECT_EQ(t.dmPaperSize, 9);
         EXPECT_EQ(t.dmPaperWidth, 2100);
         EXPECT_EQ(t.dmPaperLength, 2970);
       }},
      {"paper code 0 falls back",
       [](DEVMODEW* d) { d->dmPaperSize = 0, d->dmPaperWidth = 1000, d->dmPaperLength = 2000; },
       [](const DEVMODEW& t) { EXPECT_EQ(t.dmPaperSize, 9); }},
      {"a table code takes the table's size",
       [](DEVMODEW* d) { d->dmPaperSize = 263, d->dmPaperWidth = 1000, d->dmPaperLength = 1500; },
       [](const DEVMODEW& t) {
         EXPECT_EQ(t.dmPaperSize, 263);
         EXPECT_EQ(t.dmPaperWidth, 1850);
         EXPECT_EQ(t.dmPaperLength, 2600);
       }},
      {"paper without its bit in the source",
       [](DEVMODEW* d) { d->dmFields &= ~DM_PAPERSIZE, d->dmPaperSize = 263; },
       [](const DEVMODEW& t) { EXPECT_EQ(t.dmPaperSize, 9); }},
      {"1200 dpi gives 600", [](DEVMODEW* d) { d->dmFields |= DM_YRESOLUTION, d->dmYResolution = 1200; },
       [](const DEVMODEW& t) { EXPECT_EQ(t.dmYResolution, 600); }},
      {"print quality as it stands",
       [](DEVMODEW* d) { d->dmFields |= DM_PRINTQUALITY, d->dmPrintQuality = 1200; },
       [](const DEVMODEW& t) { EXPECT_EQ(t.dmPrintQuality, 1200); }},
      {"1000 copies are ignored", [](DEVMODEW* d) { d->dmCopies = 1000; },
       [](const DEVMODEW& t) { EXPECT_EQ(t.dmCopies, 1); }},
      {"999 copies are taken", [](DEVMODEW* d) { d->dmCopies = 999; },
       [](const DEVMODEW& t) { EXPECT_EQ(t.dmCopies, 999); }},
      {"orientation 3 is ignored", [](DEVMODEW* d) { d->dmOrientation = 3; },
       [](const DEVMODEW& t) { EXPECT_EQ(t.dmOrientation, 1); }},
      {"duplex 4 is ignored", [](DEVMODEW* d) { d->dmDuplex = 4; },
       [](const DEVMODEW& t) { EXPECT_EQ(t.dmDuplex, 1); }},
      {"collate 2 is ignored", [](DEVMODEW* d) { d->dmCollate = 2; },
       [](const DEVMODEW& t) { EXPECT_EQ(t.dmCollate, 0); }},
      {"source tray without its bit", [](DEVMODEW* d) { d->dmDefaultSource = 4; },
       [](const DEVMODEW& t) { EXPECT_EQ(t.dmDefaultSource, 7); }},
      {"source tray with its bit",
       [](DEVMODEW* d) { d->dmFields |= DM_DEFAULTSOURCE, d->dmDefaultSource = 4; },
       [](const DEVMODEW& t) { EXPECT_EQ(t.dmDefaultSource, 4); }},
      {"media type whatever the bits say", [](DEVMODEW* d) { d->dmMediaType = 259; },
       [](const DEVMODEW& t) { EXPECT_EQ(t.dmMediaType, 259u); }},
      {"media type 0 is ignored", [](DEVMODEW* d) { d->dmMediaType = 0; },
       [](const DEVMODEW& t) { EXPECT_EQ(t.dmMediaType, 1u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *target_ = *fresh_;
    Blob src = ForeignSource();
    c.source(src.dm());
    // Taken after the row's changes, so the later comparison covers only what the merge itself did
    // to the source.
    std::vector<BYTE> before = src.copy();
    ASSERT_EQ(MergeDevmode(target_.get(), src.dm()), 1);
    c.check(target_->dm);
    EXPECT_EQ(src.copy(), before) << "the source was changed";
  }
}

// A record with this driver's signature hands over its private settings as well, after validation.
TEST_F(UiCoreMerge, OwnRecordBringsItsPrivatePartValidated) {
  Blob src = OwnSource();
  DriverDevmode* s = reinterpret_cast<DriverDevmode*>(src.bytes());
  s->priv.MultipleUp = 4;
  s->priv.TonerSavingMode = 1;
  s->priv.FavoriteIndex = 30;  // out of range: validated on the way in
  s->priv.scale = 150;
  ASSERT_EQ(MergeDevmode(target_.get(), src.dm()), 1);
  EXPECT_EQ(target_->priv.MultipleUp, 4);
  EXPECT_EQ(target_->priv.TonerSavingMode, 1);
  EXPECT_EQ(target_->priv.FavoriteIndex, 26);
  // The validator does not limit this field, so 150 arrives as it was.
  EXPECT_EQ(target_->priv.scale, 150);

  // Without the signature the private part is another driver's.
  *target_ = *fresh_;
  // Only the signature is broken, and the source still asks for 4. The merge succeeds with the
  // public part, and MultipleUp keeps the target's 1.
  s->priv.Signature = 0x31313131;
  ASSERT_EQ(MergeDevmode(target_.get(), src.dm()), 1);
  EXPECT_EQ(target_->priv.MultipleUp, 1);
}

// The private Duplex is a 16-bit value at offset 6 of the private part, so the source must have at
// least 6 + 2 = 8 extra bytes before it may be read.
TEST_F(UiCoreMerge, TwoSidedCheckBoxTakesThePrivateDuplexOnlyWhenPresent) {
  // This driver's record: dmDuplex 5 comes with its private Duplex.
  Blob own = OwnSource();
  DriverDevmode* s = reinterpret_cast<DriverDevmode*>(own.bytes());
  s->dm.dmDuplex = 5;
  s->priv.Duplex = 5;
  s->priv.Signature = 0;  // keeps the private part itself out of the merge
  ASSERT_EQ(MergeDevmode(target_.get(), own.dm()), 1);
  EXPECT_EQ(target_->dm.dmDuplex, 5);
  EXPECT_EQ(target_->priv.Duplex, 5);

  // A source whose driver extra is too short to hold a Duplex: the target keeps its own.
  for (WORD extra : {WORD(0), WORD(4), WORD(7)}) {
    SCOPED_TRACE(extra);
    *target_ = *fresh_;
    // The block holds no more than the claimed extra, so with 7 bytes a read of the second half of
    // Duplex would already leave it.
    Blob src = ForeignSource(220, extra);
    src.dm()->dmDuplex = 5;
    ASSERT_EQ(MergeDevmode(target_.get(), src.dm()), 1);
    EXPECT_EQ(target_->dm.dmDuplex, 5);
    EXPECT_EQ(target_->priv.Duplex, 1);
  }
  // Eight bytes are enough.
  *target_ = *fresh_;
  Blob src = ForeignSource(220, 8);
  src.dm()->dmDuplex = 5;
  WORD three = 3;
  // Places the value by hand at public size plus field offset, since this source has no complete
  // private record. The 3 differs from dmDuplex 5 and from the default 1, which shows where the
  // result came from.
  std::memcpy(src.bytes() + 220 + 6, &three, 2);
  ASSERT_EQ(MergeDevmode(target_.get(), src.dm()), 1);
  EXPECT_EQ(target_->priv.Duplex, 3);
}

// A dmDriverVersion of 0 marks the target as blank, and it then takes the version and driver extra
// from the source's header.
TEST_F(UiCoreMerge, BlankTargetTakesTheSourcesVersionsWhenTheyFit) {
  Blob src = ForeignSource(220, 100);
  target_->dm.dmDriverVersion = 0;
  ASSERT_EQ(MergeDevmode(target_.get(), src.dm()), 1);
  EXPECT_EQ(target_->dm.dmDriverVersion, 0x0500);
  EXPECT_EQ(target_->dm.dmDriverExtra, 100);
  EXPECT_EQ(target_->dm.dmSize, 220);

  // A driver extra larger than this record holds would make the header lie about the record.
  *target_ = *fresh_;
  target_->dm.dmDriverVersion = 0;
  Blob big = ForeignSource(220, 6000);
  ASSERT_EQ(MergeDevmode(target_.get(), big.dm()), 1);
  // The source claims 6000 bytes and the record has room for 4848, so the target's own number
  // stays.
  EXPECT_EQ(target_->dm.dmDriverExtra, 4848);
}

// Sizes 192, 216 and 224 decide the version by themselves, even against the field: 192 gives
// 0x0320 although the record says 0x0401. Other sizes return the field as it is, including 0, and
// a null record also gives 0.
TEST(UiCoreSpecVersion, BySizeForTheKnownSizes) {
  struct Case {
    WORD size, version, expected;
  } cases[] = {{192, 0x0401, 0x0320}, {216, 0x0320, 0x0400}, {224, 0x0320, 0x0401},
               {220, 0x0401, 0x0401}, {156, 0x0300, 0x0300}, {220, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    DEVMODEW dm = {};
    dm.dmSize = c.size;
    dm.dmSpecVersion = c.version;
    EXPECT_EQ(DevmodeSpecVersion(&dm), c.expected);
  }
  EXPECT_EQ(DevmodeSpecVersion(nullptr), 0);
}

// ---- conversion and copy-out ----

using UiCoreConvert = UiCoreMerge;

// With equal sizes, extras and versions the target becomes a byte copy of the source, and the
// return value counts the copied bytes: 220 + 4848 = 5068.
TEST_F(UiCoreConvert, EqualExtrasCopyEverything) {
  Blob src = OwnSource();
  reinterpret_cast<DriverDevmode*>(src.bytes())->priv.MultipleUp = 9;
  Blob out(220, PRIVATE_DEVMODE_SIZE);
  out.dm()->dmSpecVersion = 0x0401;
  out.dm()->dmDriverVersion = 0x0600;
  EXPECT_EQ(ConvertDevmode(out.dm(), out.size(), src.dm()), 5068);
  EXPECT_EQ(out.copy(), src.copy());
}

// The target's header decides the layout: the four words holding versions and sizes stay, and the
// data is cut to fit. Private bytes are copied only when both extras are the same size.
TEST_F(UiCoreConvert, SizesAndVersionsOfTheTargetStay) {
  struct Case {
    const char* name;
    WORD size, extra;
    int copied;
  } cases[] = {
      {"different driver extra: public part, private bytes zeroed", 220, 100, 220},
      {"older public part, no extra", 156, 0, 156},
      {"older public part with an extra of the same size", 192, PRIVATE_DEVMODE_SIZE, 192 + 4848},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Blob src = OwnSource();
    Blob out(c.size, c.extra);
    out.dm()->dmSpecVersion = 0x0320;
    out.dm()->dmDriverVersion = 0x0350;
    // Filled with a pattern so that clearing the private bytes is a visible effect.
    std::memset(out.bytes() + c.size, 0x77, c.extra);
    EXPECT_EQ(ConvertDevmode(out.dm(), out.size(), src.dm()), c.copied);
    EXPECT_EQ(out.dm()->dmSpecVersion, 0x0320);
    EXPECT_EQ(out.dm()->dmDriverVersion, 0x0350);
    EXPECT_EQ(out.dm()->dmSize, c.size);
    EXPECT_EQ(out.dm()->dmDriverExtra, c.extra);
    EXPECT_EQ(std::memcmp(out.dm()->dmDeviceName, fresh_->dm.dmDeviceName, 64), 0);
    // Bytes 64 to 71 hold the versions and sizes that stay the target's. From dmFields at 72 to
    // the target's end, the bytes must be the source's.
    EXPECT_EQ(std::memcmp(out.bytes() + 72, src.bytes() + 72, c.size - 72), 0);
    // A return equal to the public size means no private bytes came over, so the rest must have
    // been zeroed.
    if (c.copied == c.size) {
      for (size_t i = c.size; i < out.size(); ++i) ASSERT_EQ(out.bytes()[i], 0) << i;
    } else {
      // The private part moves with the public size: it is read at 220 in the source and written
      // at 192 in the target.
      EXPECT_EQ(std::memcmp(out.bytes() + c.size, src.bytes() + 220, c.extra), 0);
    }
  }
}

TEST_F(UiCoreConvert, RefusesWhatTheBuffersCannotHold) {
  Blob src = OwnSource();
  // A header claiming more than the caller's buffer holds.
  Blob small(220, PRIVATE_DEVMODE_SIZE, 220 + 100);
  // With valid versions set, the block size of 320 bytes against the claimed 5068 is the one
  // reason left to refuse.
  small.dm()->dmSpecVersion = 0x0401;
  small.dm()->dmDriverVersion = 0x0600;
  std::vector<BYTE> before = small.copy();
  EXPECT_EQ(ConvertDevmode(small.dm(), small.size(), src.dm()), 0);
  EXPECT_EQ(small.copy(), before);
  // dmSpecVersion 0 on either side.
  Blob out(220, PRIVATE_DEVMODE_SIZE);
  EXPECT_EQ(ConvertDevmode(out.dm(), out.size(), src.dm()), 0);
  // Repairs the target's side first, so that the next refusal can only come from the source.
  out.dm()->dmSpecVersion = 0x0401;
  reinterpret_cast<DriverDevmode*>(src.bytes())->dm.dmSpecVersion = 0;
  EXPECT_EQ(ConvertDevmode(out.dm(), out.size(), src.dm()), 0);
}

// A blank target may grow to the source's layout, but the size passed by the caller decides, not
// the target's header.
TEST_F(UiCoreConvert, BlankTargetTakesTheSourcesHeaderOnlyWhenItsBufferHoldsIt) {
  // A public-only DEVMODE without driver version in a buffer big enough for this driver's record.
  Blob roomy(220, 0, DRIVER_DEVMODE_SIZE);
  roomy.dm()->dmSpecVersion = 0x0401;
  Blob src = OwnSource();
  EXPECT_EQ(ConvertDevmode(roomy.dm(), roomy.size(), src.dm()), 5068);
  EXPECT_EQ(roomy.copy(), src.copy());

  // The same in a buffer of only its own 220 bytes keeps its own header.
  Blob tight(220, 0);
  tight.dm()->dmSpecVersion = 0x0401;
  // Only the public part fits, so the header keeps version 0 and extra 0, and the copies value
  // shows that the data still came over.
  EXPECT_EQ(ConvertDevmode(tight.dm(), tight.size(), src.dm()), 220);
  EXPECT_EQ(tight.dm()->dmDriverVersion, 0);
  EXPECT_EQ(tight.dm()->dmDriverExtra, 0);
  EXPECT_EQ(tight.dm()->dmCopies, 1);
}

using UiCoreCopyOut = UiCoreMerge;

// Without an input record nothing describes an older layout, so the output must hold the full 5068
// bytes. A smaller or null output gives 0, and the small buffer is left unchanged.
TEST_F(UiCoreCopyOut, WholeRecordWithoutInput) {
  Blob out(220, PRIVATE_DEVMODE_SIZE);
  EXPECT_EQ(CopyDevmodeOut(&fresh_->dm, nullptr, out.dm(), out.size()), 1);
  EXPECT_EQ(std::memcmp(out.bytes(), fresh_.get(), sizeof(DriverDevmode)), 0);

  Blob small(220, 0);
  std::vector<BYTE> before = small.copy();
  EXPECT_EQ(CopyDevmodeOut(&fresh_->dm, nullptr, small.dm(), small.size()), 0);
  EXPECT_EQ(small.copy(), before);
  EXPECT_EQ(CopyDevmodeOut(&fresh_->dm, nullptr, nullptr, 5068), 0);
}

// The input record tells which layout the caller understands, and the output gets its sizes and
// versions along with the driver's settings.
TEST_F(UiCoreCopyOut, OlderCallerGetsItsOwnSizeAndVersion) {
  Blob in = ForeignSource(156, 0);
  in.dm()->dmSpecVersion = 0x0300;
  in.dm()->dmDriverVersion = 0x0100;
  Blob out(156, 0);
  ASSERT_EQ(CopyDevmodeOut(&fresh_->dm, in.dm(), out.dm(), out.size()), 1);
  EXPECT_EQ(out.dm()->dmSize, 156);
  EXPECT_EQ(out.dm()->dmSpecVersion, 0x0300);
  EXPECT_EQ(out.dm()->dmDriverVersion, 0x0100);
  EXPECT_EQ(out.dm()->dmDriverExtra, 0);
  EXPECT_EQ(out.dm()->dmPaperSize, DMPAPER_A4);
  EXPECT_EQ(std::memcmp(out.dm()->dmDeviceName, fresh_->dm.dmDeviceName, 64), 0);

  // The caller's buffer must hold the record it gets back.
  Blob in_full = OwnSource();
  Blob short_out(220, 0, 1000);
  std::vector<BYTE> before = short_out.copy();
  // The size needed comes from the input's header, 5068 bytes, and is held against the 1000 the
  // caller has. The output's own header, which claims only 220, does not matter.
  EXPECT_EQ(CopyDevmodeOut(&fresh_->dm, in_full.dm(), short_out.dm(), short_out.size()), 0);
  EXPECT_EQ(short_out.copy(), before);

  Blob full_out(220, PRIVATE_DEVMODE_SIZE);
  EXPECT_EQ(CopyDevmodeOut(&fresh_->dm, in_full.dm(), full_out.dm(), full_out.size()), 1);
  EXPECT_EQ(std::memcmp(full_out.bytes(), fresh_.get(), sizeof(DriverDevmode)), 0);
}

// The packed order is the reverse of the record in memory: the private 4848 bytes come first and
// the public part follows at that offset.
TEST(UiCorePack, PrivateThenPublic) {
  auto rec = std::make_unique<DriverDevmode>();
  std::memset(rec.get(), 0, sizeof(*rec));
  rec->priv.Signature = PRIVATE_DEVMODE_SIGNATURE;
  rec->dm.dmSize = 220;
  std::vector<BYTE> out(5580, 0xCC);
  ASSERT_TRUE(PackSettingsRecord(&rec->priv, &rec->dm, out.data(), static_cast<DWORD>(out.size())));
  EXPECT_EQ(std::memcmp(out.data(), &rec->priv, 4848), 0);
  EXPECT_EQ(std::memcmp(out.data() + 4848, &rec->dm, 220), 0);
  // Packing ends at 4848 + 220 = 5068, so the next byte keeps its fill although the buffer is
  // larger.
  EXPECT_EQ(out[5068], 0xCC);
  // One byte less than needed is refused, which fixes the limit at exactly 5068.
  EXPECT_FALSE(PackSettingsRecord(&rec->priv, &rec->dm, out.data(), 5067));
}

}  // namespace
