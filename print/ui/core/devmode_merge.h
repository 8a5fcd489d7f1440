// Bringing a DEVMODE from outside into the driver's record and back out again.
#pragma once

#include "driver_devmode.h"

#include <win/types.h>

#define SETTINGS_RECORD_SIZE (PRIVATE_DEVMODE_SIZE + 220)

// The DEVMODE version a record stands for: by its size for the known sizes, else its own field.
WORD DevmodeSpecVersion(const DEVMODEW* dm);

// Takes the public settings whose field bit both records carry; 0 for a source without device name.
int MergePublicFields(DriverDevmode* target, const DEVMODEW* source);

// Merges a DEVMODE from outside into the driver's record; 1, or 0 (target unchanged) when refused.
int MergeDevmode(DriverDevmode* target, const DEVMODEW* source);

// Converts `source` into `target`, a buffer of `target_size` bytes whose header says what it is;
// returns the bytes copied, 0 on failure.
int ConvertDevmode(DEVMODEW* target, DWORD target_size, const DEVMODEW* source);

// Copies the context's record to the caller's output buffer of `out_size` bytes: whole without an
// input DEVMODE, else at the input's size and version when that is smaller. 1 or 0.
int CopyDevmodeOut(const DEVMODEW* record, const DEVMODEW* in, DEVMODEW* out, DWORD out_size);

// The private part followed by the public part, as the favourites store keeps them; false when the
// output of `out_size` bytes cannot hold the 5068 bytes.
bool PackSettingsRecord(const PrivateDevmode* priv, const DEVMODEW* pub, void* out, DWORD out_size);
