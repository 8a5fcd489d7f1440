// The open exports' reading of the driver ini file and the registry into the
// process-wide values.
#pragma once

#include <string>

namespace velkor {

// Velkor_Open's reading of the ini file and the registry (every key of its step 2).
void read_open_configuration(const std::u16string& ini);
// The keys that Velkor_Open_N reads as Velkor_Open does.
void read_open_n_configuration(const std::u16string& ini);

}  // namespace velkor
