// Everything the platform offers in the Windows shape, for sources that
// would include the whole platform on Windows.
#pragma once

#include <win/kernel.h>
#include <win/crt.h>
#include <win/crtio.h>
#include <win/registry.h>
#include <win/resource.h>
#include <win/shell.h>
#include <win/user.h>
#include <win/commctrl.h>
