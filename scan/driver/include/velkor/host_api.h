// The scanner driver's exports as a host program binds them from the loaded
// library (LoadLibraryW + GetProcAddress): the scan host, the driver's
// end-to-end tests and its benchmark all bind through this one table.
#pragma once

#include <velkor/velkor.h>
#include <win/kernel/module.h>

#include <type_traits>

// One row an export the hosts call: its name after "Velkor_", and whether a
// scan cannot go without it.
#define VELKOR_HOST_EXPORTS(X)   \
  X(Open, true)                  \
  X(Close, true)                 \
  X(SetScanParameter, true)      \
  X(GetScanParameter, true)      \
  X(SetScanParameterAdj, true)   \
  X(StartScan, true)             \
  X(ReadScanData, true)          \
  X(CancelScan, true)            \
  X(GetADFStatus, true)          \
  X(GetLastError, false)         \
  X(SetCallBackFun, false)       \
  X(SetResolution1200, false)    \
  X(GetImagePara, false)         \
  X(CheckConnect, false)         \
  X(BroadcastMFP, false)         \
  X(SetFillHole, false)          \
  X(GetNextPushStatus, false)    \
  X(SetBackRotation, false)

namespace velkor {

struct HostApi {
#define VELKOR_HOST_MEMBER(name, required) decltype(&Velkor_##name) name = nullptr;
  VELKOR_HOST_EXPORTS(VELKOR_HOST_MEMBER)
#undef VELKOR_HOST_MEMBER

  // Looks every entry up in `module`: the full name of the first required one
  // missing (of any one, with `every`), or null.
  const char* bind(HMODULE module, bool every = false) {
    const char* missing = nullptr;
    auto get = [&](auto& fn, const char* name, bool required) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(GetProcAddress(module, name));
      if (!fn && !missing && (required || every)) missing = name;
    };
#define VELKOR_HOST_GET(name, required) get(name, "Velkor_" #name, required);
    VELKOR_HOST_EXPORTS(VELKOR_HOST_GET)
#undef VELKOR_HOST_GET
    return missing;
  }
};

}  // namespace velkor
