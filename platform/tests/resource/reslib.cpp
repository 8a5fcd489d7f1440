// ResLib.dll has code besides its resources; NoRes.dll has code and none.
#include <win/kernel/module.h>

WIN_EXPORT int ResLibValue() { return 7; }
