// The custom paper dialog and the measure arithmetic it shares with the paper page.
#pragma once

#include "controls.h"
#include "driver_devmode.h"
#include "ui_context.h"

#include <win/types.h>
#include <win/user.h>

#include <vector>

enum MeasureUnit { kPixels = 0, kMillimetres = 1, kInches = 2 };

struct PaperMeasure {
  int dpi = 600;
  int unit = kPixels;
  double value = 0;
  int decimals = 1;

  // The cut rule: with 1 decimal x as it is, else cut to decimals + 1 decimals in single
  // precision. A value the cut cannot hold (not finite, or past 32 bits once scaled) is left as
  // it is: the callers refuse such sizes before they use them.
  double Cut(double x) const;
  double ToMillimetres() const;
  double ToPixels() const;
  double ToInches() const;
  // At most 63 characters, with `decimals` decimals.
  void FormatMillimetres(char out[64]) const;
  void FormatInches(char out[64]) const;
};
bool MeasuresEqual(const PaperMeasure& a, const PaperMeasure& b);

// A stored size a page may use: finite, above 0 and within 16 bits of pixels.
bool UsablePixels(double pixels);

// dmPaperSize, dmPaperWidth and dmPaperLength from a record; false (nothing written) when its
// unrounded sizes are not usable.
bool WriteCustomPaperDevmode(const CustomPaperRecord& record, DEVMODEW* dm);

// The stored custom papers in the store's order whose codes lie in 288..351; every name ends
// within its room.
std::vector<CustomPaperRecord> LoadCustomPapers();
// 288 for none, -1 with 16 stored or every code taken, else the lowest free code.
int NextFreePaperCode(const std::vector<CustomPaperRecord>& records);

struct CustomPaperDialog {
  DecimalField width, length;
  DecimalSpin width_spin, length_spin;
  HWND window = nullptr;
  PlainControl names;
  int unit = kMillimetres;
  CustomPaperRecord current{};
  SHORT saved_width = 0, saved_length = 0;
  LONG saved_paper = 0;
  BYTE paper_deleted = 0;
};

INT_PTR CALLBACK CustomPaperDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
CustomPaperDialog* ThreadCustomPaperDialog();
