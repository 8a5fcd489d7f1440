// The layer's own registration of in-process component classes, which
// CoCreateInstance creates from. Not Windows API.
#pragma once

#include <win/ole.h>

namespace winp::com {

// Makes a new object of the class and asks it for `iid` (the class's
// IClassFactory::CreateInstance, without the factory object).
using Factory = HRESULT (*)(IUnknown* outer, REFIID iid, void** out);

// Adds a class to the process's table; false when the class is there already
// or `factory` is null.
WINP_API bool register_class(REFCLSID clsid, Factory factory);
// Takes a class out of the table (a component that is unloaded); false when
// it was not there.
WINP_API bool unregister_class(REFCLSID clsid);

// How often the calling thread has initialised the library and not yet
// uninitialised it (0 when it has not), for tests.
WINP_API int init_count();

}  // namespace winp::com
