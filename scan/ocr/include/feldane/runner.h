// The OCR runner's one job: the engine library named on the command line
// converts the image it is given, in this process, once.
#pragma once
#include <win/types.h>

namespace feldane {

// The output type as the third argument writes it: leading blanks skipped, an
// optional sign, the decimal digits up to the first other character (no
// digits: 0), clamped to the int range. Only the first 63 characters count.
int ParseOutputType(LPCWSTR text);

// In place: every "*" becomes a blank (how the caller writes blanks).
void RestoreBlanks(LPWSTR argument);

// Steps 2 to 8 of the start-up over a command line: split it, restore the
// blanks, load the engine (an absolute path only), call its SaveAsOCRFormat
// with the type and the image, unload it. Fewer than three arguments load
// nothing. The engine's result, or -1 when nothing was called.
int RunOcr(LPCWSTR command_line);

}  // namespace feldane
