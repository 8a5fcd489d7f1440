// The named custom papers of the settings file, as the capability answers list them.
#pragma once

#include "driver_devmode.h"

#include <vector>

// The entries of the custom paper store in its list order. With `prepare` the settings file is
// first made sure of its branches; without, it is read as it stands.
std::vector<CustomPaperRecord> ListCustomPapers(bool prepare);
