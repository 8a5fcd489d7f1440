// Finding programs the way CreateProcess does. Internal to the platform library.
#pragma once

#include <win/types.h>

#include <string>

namespace winp {

// Resolves a program name to its Windows and host paths. With `search` a bare
// name is looked for in the caller's program folder, the current directory,
// C:\Windows\System32 and C:\Windows, and ".exe" is appended when the name has
// no extension. Returns 0, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_ACCESS_DENIED (a folder) or ERROR_BAD_EXE_FORMAT (not an executable ELF file).
DWORD resolve_program(std::u16string_view name, bool search, std::u16string& win, std::string& host);

// The Windows path of this process's own executable, or its host path when it
// lies outside the root.
std::u16string own_program_path();

// Hands the full exit code to a parent that started us (async-signal-safe).
void write_full_exit_code(UINT code);

// Gives the calling thread an alternate signal stack when it has none, so
// that a fault can reach the exception filter even after a stack overflow.
void ensure_fault_stack();

}  // namespace winp
