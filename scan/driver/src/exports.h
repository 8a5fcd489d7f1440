// The steps of the exports that the driver's tests drive with stand-ins.
#pragma once

#include "discovery.h"

#include <vector>

namespace velkor {

// Velkor_BroadcastMFP with the search it runs: a call that finds the list
// empty runs `search` and answers the count; the next copies up to *count
// addresses (256 bytes each, ANSI code page) and empties the list.
using NetworkSearch = void (*)(std::vector<FoundScanner>& found);
int broadcast_mfp(NetworkSearch search, int* count, char* addresses);

}  // namespace velkor
