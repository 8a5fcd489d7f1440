// The application framework's value types that deliverables share: strings,
// collections, files and exceptions; and its window classes: the
// application, windows, dialogs, controls and drawing objects.
#pragma once

#include <win/mfc/afxbase.h>
#include <win/mfc/cfile.h>
#include <win/mfc/collections.h>
#include <win/mfc/cstring.h>
#include <win/mfc/afxwin.h>
