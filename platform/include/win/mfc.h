// The application framework's value types that deliverables share: strings,
// collections, files and exceptions.
#pragma once

#include <win/mfc/afxbase.h>
#include <win/mfc/cfile.h>
#include <win/mfc/collections.h>
#include <win/mfc/cstring.h>
