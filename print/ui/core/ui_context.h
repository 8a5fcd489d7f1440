// The per-call record of the driver UI and the library's process-wide state.
#pragma once

#include "devmode_model.h"
#include "driver_devmode.h"

#include <win/spool.h>
#include <win/types.h>
#include <win/winddiui.h>

#define UI_DRIVER_NAME_CHARS 260

// One per property-sheet call or per answer that needs the settings; the pages edit `settings`.
struct UiContext {
  HANDLE com_prop_sheet;                // given by the common property sheet at INIT
  DOCUMENTPROPERTYHEADER* header;       // of a document sheet; not set for the device sheet
  DriverDevmode settings;
  PFNCOMPROPSHEET com_prop_sheet_fn;
  PrivateDevmode* priv;                 // &settings.priv
  DEVMODEW* pub;                        // &settings.dm
  HANDLE printer;                       // the caller's, not owned
  PrivateFieldTable fields;
  LONG last_page;                       // 1 basic, 2 paper, 3 layout, 4 watermark, 0 none
  LONG reserved;
  WCHAR driver_name[UI_DRIVER_NAME_CHARS];
  LONG applied;                         // 1 once the apply step has run
  LONG device_sheet;
  LONG network_printer;
  LONG read_only;
  HMODULE language;                     // owned
  HMODULE bitmaps;                      // owned, or the language library for right-to-left languages
};

// Builds a context for `printer`, merging its default DEVMODE and then `input`; null on failure.
UiContext* CreateUiContext(HANDLE printer, const DEVMODEW* input);
// The printer-independent part of the construction: field table, defaults, the saved copy.
void FinishUiContext(UiContext* context);
// Frees the context with its language and bitmap libraries.
void ReleaseUiContext(UiContext* context);

// The copy of the most recent context as it stood right after its defaults; null before the first.
const UiContext* SavedUiContext();
// Exit handler that frees the saved context.
void FreeSavedUiContext();

// The call without a sheet: the size of the DEVMODE, or the settings copied to pdmOut.
LONG GetDevmodeNoUi(DOCUMENTPROPERTYHEADER* header);

// This library's module: the handle stored at process attach, else the module this code lies in.
HMODULE ThisLibrary();
void SetThisLibrary(HMODULE module);

// The activation context the pages run in, made from this library's manifest resource 2;
// INVALID_HANDLE_VALUE when the library has none.
HANDLE CreateActivationContext();
void ReleaseActivationContext(HANDLE context);
// The process-wide one, created on first use; INVALID_HANDLE_VALUE when it cannot be made.
HANDLE ProcessActivationContext();

// The process-wide language library; null until LoadProcessLanguageLibrary has loaded it.
HMODULE ProcessLanguageLibrary();
// Loads it when missing; 0 or the GetLastError value.
DWORD LoadProcessLanguageLibrary();
// What process detach releases: the activation context and the process-wide language library;
// it also withdraws the root-reset handler.
void ReleaseProcessState();
// The process-wide state that belongs to one machine root (the language library, the default
// watermark's translated name) is dropped when the process switches roots: adds the handler.
void WatchRootReset();
