// The driver DEVMODE's private field table, defaults and validation.
#pragma once

#include "driver_devmode.h"

#include <win/types.h>

#ifndef E_PENDING
#define E_PENDING ((HRESULT)0x8000000AL)
#endif

#define PRIVATE_FIELD_SLOTS 77

// One private field by name: the pages reach the private part through these.
struct PrivateFieldSlot {
  char name[20];  // 8-bit, NUL-terminated; empty for an unused slot
  DWORD width;    // bytes
  DWORD offset;   // from the start of PrivateDevmode
};

struct PrivateFieldTable {
  PrivateFieldSlot slots[PRIVATE_FIELD_SLOTS];
};

static_assert(sizeof(PrivateFieldSlot) == 28);
static_assert(offsetof(PrivateFieldSlot, width) == 20 && offsetof(PrivateFieldSlot, offset) == 24);
static_assert(sizeof(PrivateFieldTable) == 2156);

// Zeroes the 77 slots and writes them in slot order.
void BuildPrivateFieldTable(PrivateFieldTable* table);

// The process-wide watermark that every fresh private part copies.
const WatermarkRecord& DefaultWatermark();
// Puts the process-wide record back as it was before its name was translated.
void ResetDefaultWatermark();

// Public defaults then, when dmDriverExtra is 4848, private defaults; 1 when both succeeded.
// `record` must hold 5068 writable bytes.
int SetDefaultDevmode(DriverDevmode* record, const WCHAR* device_name);
HRESULT SetDefaultPublicDevmode(DEVMODEW* dm, const WCHAR* device_name);
HRESULT SetDefaultPrivateDevmode(PrivateDevmode* priv);
// Brings every private field back into its range, in place.
HRESULT ValidatePrivateDevmode(PrivateDevmode* priv);
