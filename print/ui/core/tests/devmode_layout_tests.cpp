/*
 * Pins the byte layout that settings records share with callers and with the property pages. The
 * first test compares DEVMODEW with a table of offsets and sizes and walks it to show that the
 * fields join without gaps. The second builds the table through which private fields are looked up
 * by slot number and compares each slot with a literal row. The numbers are written out, so moving
 * or resizing a field fails here.
 */
#include "devmode_model.h"
#include "driver_devmode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

namespace {

// A place in a record, in bytes. An empty name with zero offset and size stands for a slot that is
// not used.
struct Field {
  const char* name;
  size_t offset, size;
};

// The public part as Windows documents DEVMODEW.
TEST(UiCoreLayout, PublicPartIsTheWindowsDevmode) {
  // Must list the fields in the same order as the array of actual values, because the loop pairs
  // them by index and does not compare their names.
  const Field documented[] = {
      {"dmDeviceName", 0, 64},   {"dmSpecVersion", 64, 2},   {"dmDriverVersion", 66, 2},
      {"dmSize", 68, 2},         {"dmDriverExtra", 70, 2},   {"dmFields", 72, 4},
      {"dmOrientation", 76, 2},  {"dmPaperSize", 78, 2},     {"dmPaperLength", 80, 2},
      {"dmPaperWidth", 82, 2},   {"dmScale", 84, 2},         {"dmCopies", 86, 2},
      {"dmDefaultSource", 88, 2}, {"dmPrintQuality", 90, 2}, {"dmColor", 92, 2},
      {"dmDuplex", 94, 2},       {"dmYResolution", 96, 2},   {"dmTTOption", 98, 2},
      {"dmCollate", 100, 2},     {"dmFormName", 102, 64},    {"dmLogPixels", 166, 2},
      {"dmBitsPerPel", 168, 4},  {"dmPelsWidth", 172, 4},    {"dmPelsHeight", 176, 4},
      {"dmDisplayFlags", 180, 4}, {"dmDisplayFrequency", 184, 4}, {"dmICMMethod", 188, 4},
      {"dmICMIntent", 192, 4},   {"dmMediaType", 196, 4},    {"dmDitherType", 200, 4},
      {"dmReserved1", 204, 4},   {"dmReserved2", 208, 4},    {"dmPanningWidth", 212, 4},
      {"dmPanningHeight", 216, 4},
  };
// A macro is needed because offsetof and the text of the name both take the field as a token, not
// as a value.
#define ACTUAL(f) {#f, offsetof(DEVMODEW, f), sizeof(DEVMODEW::f)}
  const Field actual[] = {
      ACTUAL(dmDeviceName),   ACTUAL(dmSpecVersion),  ACTUAL(dmDriverVersion),    ACTUAL(dmSize),
      ACTUAL(dmDriverExtra),  ACTUAL(dmFields),       ACTUAL(dmOrientation),      ACTUAL(dmPaperSize),
      ACTUAL(dmPaperLength),  ACTUAL(dmPaperWidth),   ACTUAL(dmScale),            ACTUAL(dmCopies),
      ACTUAL(dmDefaultSource), ACTUAL(dmPrintQuality), ACTUAL(dmColor),           ACTUAL(dmDuplex),
      ACTUAL(dmYResolution),  ACTUAL(dmTTOption),     ACTUAL(dmCollate),          ACTUAL(dmFormName),
      ACTUAL(dmLogPixels),    ACTUAL(dmBitsPerPel),   ACTUAL(dmPelsWidth),        ACTUAL(dmPelsHeight),
      ACTUAL(dmDisplayFlags), ACTUAL(dmDisplayFrequency), ACTUAL(dmICMMethod),    ACTUAL(dmICMIntent),
      ACTUAL(dmMediaType),    ACTUAL(dmDitherType),   ACTUAL(dmReserved1),        ACTUAL(dmReserved2),
      ACTUAL(dmPanningWidth), ACTUAL(dmPanningHeight),
  };
#undef ACTUAL
  // Stops the build when a field is added to only one list, which would otherwise let the loop
  // index past the shorter one.
  static_assert(std::size(documented) == std::size(actual));
  // Carries the end of the field before. For example dmFormName starts at 102 and takes 64 bytes,
  // so dmLogPixels has to start at 166.
  size_t end = 0;
  for (size_t i = 0; i < std::size(documented); ++i) {
    SCOPED_TRACE(documented[i].name);
    EXPECT_EQ(actual[i].offset, documented[i].offset);
    EXPECT_EQ(actual[i].size, documented[i].size);
    EXPECT_EQ(actual[i].offset, end) << "gap or overlap before the field";
    end = documented[i].offset + documented[i].size;
  }
  EXPECT_EQ(end, 220u);
  EXPECT_EQ(sizeof(DEVMODEW), 220u);
  // The private part has to follow the public one without padding, since code holding only the
  // header finds it dmSize bytes from the start: 220 + 4848 = 5068.
  EXPECT_EQ(offsetof(DriverDevmode, priv), 220u);
  EXPECT_EQ(sizeof(DriverDevmode), 5068u);
}

// Every slot the pages look a field up by: name, width and offset in the private part.
TEST(UiCoreLayout, PrivateFieldTableSlots) {
  // The row number is the slot number, so the order is part of the contract: inserting a row in
  // the middle shifts each later slot. For arrays the size is that of the whole field: Brightness
  // takes 4 x 2 = 8 bytes and CustomPaperSize 20 x 72 = 1440.
  const Field slots[PRIVATE_FIELD_SLOTS] = {
      {"OutputSize", 268, 4},      {"ScaleFlag", 272, 4},        {"ScaleRadio", 276, 4},
      {"", 0, 0},                  {"FeedOrient", 300, 2},       {"PosterPrint", 290, 2},
      {"MultipleUp", 280, 2},      {"PageOrder", 282, 2},        {"PageBorder", 284, 2},
      {"MixedOrient", 286, 2},     {"PosterType", 292, 2},       {"CropMarks", 294, 2},
      {"BookletPrint", 306, 2},    {"BookletBinding", 308, 2},   {"BookletSubsets", 310, 2},
      {"BookletSheets", 312, 2},   {"BookletGutter", 314, 2},    {"BookletAutoFit", 316, 2},
      {"BoookletMargins", 318, 2}, {"Rotate", 298, 2},           {"ImageShift", 320, 2},
      {"MarginsAutoFit", 322, 2},  {"Side", 324, 2},             {"PrintPosition", 328, 2},
      {"AdjustPrintPosition", 330, 2}, {"LeftRight", 332, 2},    {"UpDown", 334, 2},
      {"", 0, 0},                  {"", 0, 0},                   {"FavoriteName", 336, 512},
      {"FavoriteIndex", 848, 2},   {"FirstPageOnly", 1958, 2},   {"WatermarkData", 1960, 816},
      {"OverlayFlag", 2780, 2},    {"OverlayFileName", 2782, 520}, {"HeaderBold", 3368, 2},
      {"HeaderItalic", 3370, 2},   {"HeaderFontSize", 3366, 2},  {"HeaderFontName", 3302, 64},
      {"PrintItems", 3378, 24},    {"CustomPaperSize", 3404, 1440}, {"SourceTray", 296, 2},
      {"ManualDuplex", 302, 2},    {"", 0, 0},                   {"", 0, 0},
      {"DuplexIndex", 8, 2},       {"HeaderColor", 3372, 4},     {"HeaderColorIndex", 3376, 2},
      {"Side2", 326, 2},           {"TonerSavingMode", 1946, 2}, {"ScreenType", 1944, 2},
      {"Duplex", 6, 2},            {"ColorMode", 4, 2},          {"", 0, 0},
      {"ImageAdjustMode", 850, 2}, {"ImageType", 852, 4},        {"ApplyElements", 856, 2},
      {"DocumentElement", 858, 2}, {"Brightness", 860, 8},       {"Constrast", 868, 8},
      {"AdjustBalance", 884, 2},   {"TargetColor", 886, 2},      {"Highlights", 888, 8},
      {"Midtones", 896, 8},        {"Shadows", 904, 8},          {"Profile", 912, 2},
      {"ColorTemperature", 914, 2}, {"GammaCorrection", 916, 2}, {"Monitor", 920, 512},
      {"InputImage", 1432, 512},   {"Saturation", 876, 8},       {"ImageInputIndex", 918, 2},
      {"Mismatch", 304, 2},        {"Rotate180", 1948, 2},       {"Mirror", 1950, 2},
      {"Thickness", 1952, 2},      {"Negative", 1954, 2},
  };
  PrivateFieldTable table;
  // The pattern exposes slots the builder does not write. Unused slots are included, as they too
  // must come out with an empty name and zero numbers.
  std::memset(&table, 0xAB, sizeof(table));
  BuildPrivateFieldTable(&table);
  for (int i = 0; i < PRIVATE_FIELD_SLOTS; ++i) {
    SCOPED_TRACE("slot " + std::to_string(i) + " " + slots[i].name);
    const PrivateFieldSlot& s = table.slots[i];
    // The whole 20-byte name: the text, then zeros to the end.
    char expected_name[20] = {};
    // One byte is held back for the NUL. The longest name, AdjustPrintPosition, has 19 characters
    // and just fits the 20 bytes.
    std::strncpy(expected_name, slots[i].name, sizeof(expected_name) - 1);
    // The message limits the name to 20 bytes, as a wrong slot may hold no NUL at all.
    EXPECT_EQ(std::memcmp(s.name, expected_name, 20), 0) << std::string(s.name, strnlen(s.name, 20));
    EXPECT_EQ(s.width, slots[i].size);
    EXPECT_EQ(s.offset, slots[i].offset);
  }
}

}  // namespace
