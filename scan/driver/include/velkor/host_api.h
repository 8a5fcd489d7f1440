// The scanner driver's exports as a host program binds them from the loaded
// library (LoadLibraryW + GetProcAddress), for the driver's end-to-end tests
// and benchmark.
#pragma once

#include <velkor/velkor.h>
#include <win/kernel/module.h>

#include <type_traits>

namespace velkor {

struct HostApi {
  decltype(&Velkor_Open) Open = nullptr;
  decltype(&Velkor_Close) Close = nullptr;
  decltype(&Velkor_SetScanParameter) SetScanParameter = nullptr;
  decltype(&Velkor_GetScanParameter) GetScanParameter = nullptr;
  decltype(&Velkor_SetScanParameterAdj) SetScanParameterAdj = nullptr;
  decltype(&Velkor_SetCallBackFun) SetCallBackFun = nullptr;
  decltype(&Velkor_StartScan) StartScan = nullptr;
  decltype(&Velkor_ReadScanData) ReadScanData = nullptr;
  decltype(&Velkor_CancelScan) CancelScan = nullptr;
  decltype(&Velkor_GetADFStatus) GetADFStatus = nullptr;
  decltype(&Velkor_GetLastError) GetLastError = nullptr;
  decltype(&Velkor_SetFillHole) SetFillHole = nullptr;

  // Looks every entry up in `module`; the name of the first one missing, or null.
  const char* bind(HMODULE module) {
    const char* missing = nullptr;
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(GetProcAddress(module, name));
      if (!fn && !missing) missing = name;
    };
    get(Open, "Velkor_Open");
    get(Close, "Velkor_Close");
    get(SetScanParameter, "Velkor_SetScanParameter");
    get(GetScanParameter, "Velkor_GetScanParameter");
    get(SetScanParameterAdj, "Velkor_SetScanParameterAdj");
    get(SetCallBackFun, "Velkor_SetCallBackFun");
    get(StartScan, "Velkor_StartScan");
    get(ReadScanData, "Velkor_ReadScanData");
    get(CancelScan, "Velkor_CancelScan");
    get(GetADFStatus, "Velkor_GetADFStatus");
    get(GetLastError, "Velkor_GetLastError");
    get(SetFillHole, "Velkor_SetFillHole");
    return missing;
  }
};

}  // namespace velkor
