// A library with no DllMain and no ordinal table, over a dependency that has both.
#include <win/kernel/module.h>

WIN_EXPORT int FixtureDepOnly();
WIN_EXPORT int PlainValue() { return FixtureDepOnly() * 2; }
