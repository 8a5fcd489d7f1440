// The two steps of the writer and the after-scan actions that go through the
// platform's shell items and image codecs.
#pragma once

#include <win/mfc.h>

// Loads `from` (BMP or JPEG) with the platform's image codecs and writes it
// as PNG to `to`; FALSE when either step fails.
BOOL ReencodeAsPng(LPCWSTR from, LPCWSTR to);

// Opens `folder` in the shell with `files` selected; nothing when the folder
// cannot be parsed. Files that cannot be parsed are left out.
void OpenFolderSelecting(const CString& folder, const CStringArray& files);
