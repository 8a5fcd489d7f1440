// A second module for the tests: it builds and consumes the shared types with
// its own (hidden) copies of the inline code, as a deliverable would.
#include <win/mfc.h>

extern "C" __attribute__((visibility("default"))) void peer_name_pages(const CStringArray* stems,
                                                                       CStringList* out) {
  for (INT_PTR i = 0; i < stems->GetSize(); ++i) {
    CString name = stems->GetAt(i) + u".tif";
    name.MakeUpper();
    out->AddTail(name);
  }
}

extern "C" __attribute__((visibility("default"))) void peer_take(CString* s) {
  CString mine(*s);  // shares the other module's characters
  mine += u"+peer";
  *s = mine;
}

extern "C" __attribute__((visibility("default"))) void peer_fail(LPCWSTR name) {
  AfxThrowFileException(CFileException::diskFull, ERROR_DISK_FULL, name);
}

extern "C" __attribute__((visibility("default"))) void peer_bad_index(CArray<CString, const CString&>* a) {
  (void)a->GetAt(a->GetSize());
}
