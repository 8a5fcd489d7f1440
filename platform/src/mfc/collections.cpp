// CStringArray and CStringList: the library's one copy of the CString
// instantiations of the collection templates.
#include <win/mfc/collections.h>

// Gives CString elements a non-template face: CStringArray wraps a CArray in m_array, CStringList
// wraps a CList in m_list, and the methods hand their calls to that member. Indexes, positions and
// growth are therefore the templates' business. What is added here is small: an LPCWSTR argument
// becomes a temporary CString first, and a null source container is refused with
// AfxThrowInvalidArgException. References and pointers handed out lead into the wrapped container,
// so a later change to it can leave them dangling.
template class CArray<CString, const CString&>;
// Explicit instantiation compiles every member of the template, so one that does not compile for
// CString fails here even if no wrapper calls it.
template class CList<CString, const CString&>;

CStringArray::CStringArray() = default;
CStringArray::~CStringArray() = default;
INT_PTR CStringArray::GetSize() const { return m_array.GetSize(); }
INT_PTR CStringArray::GetCount() const { return m_array.GetCount(); }
BOOL CStringArray::IsEmpty() const { return m_array.IsEmpty(); }
// One less than the size, so an empty array gives -1; compare it with a signed index.
INT_PTR CStringArray::GetUpperBound() const { return m_array.GetUpperBound(); }
void CStringArray::SetSize(INT_PTR new_size, INT_PTR grow_by) { m_array.SetSize(new_size, grow_by); }
void CStringArray::FreeExtra() { m_array.FreeExtra(); }
void CStringArray::RemoveAll() { m_array.RemoveAll(); }
const CString& CStringArray::GetAt(INT_PTR index) const { return m_array.GetAt(index); }
CString& CStringArray::GetAt(INT_PTR index) { return m_array.GetAt(index); }
// The CString constructor reads a pointer value below 65536 as a string resource id, so an id
// passed here stores the loaded text.
void CStringArray::SetAt(INT_PTR index, LPCWSTR s) { m_array.SetAt(index, CString(s)); }
void CStringArray::SetAt(INT_PTR index, const CString& s) { m_array.SetAt(index, s); }
CString& CStringArray::ElementAt(INT_PTR index) { return m_array.ElementAt(index); }
const CString& CStringArray::ElementAt(INT_PTR index) const { return m_array.ElementAt(index); }
const CString* CStringArray::GetData() const { return m_array.GetData(); }
CString* CStringArray::GetData() { return m_array.GetData(); }
const CString& CStringArray::operator[](INT_PTR index) const { return m_array[index]; }
CString& CStringArray::operator[](INT_PTR index) { return m_array[index]; }
// Unlike SetAt, the index may lie past the end: on an array of 2, index 4 makes the size 5 and
// leaves elements 2 and 3 empty.
void CStringArray::SetAtGrow(INT_PTR index, LPCWSTR s) { m_array.SetAtGrow(index, CString(s)); }
void CStringArray::SetAtGrow(INT_PTR index, const CString& s) { m_array.SetAtGrow(index, s); }
INT_PTR CStringArray::Add(LPCWSTR s) { return m_array.Add(CString(s)); }
INT_PTR CStringArray::Add(const CString& s) { return m_array.Add(s); }
// Returns the index of the first element appended, so 3 when the array held 3.
INT_PTR CStringArray::Append(const CStringArray& src) { return m_array.Append(src.m_array); }
void CStringArray::Copy(const CStringArray& src) { m_array.Copy(src.m_array); }
void CStringArray::InsertAt(INT_PTR index, LPCWSTR s, INT_PTR count) {
  // One conversion serves all `count` copies.
  m_array.InsertAt(index, CString(s), count);
}
void CStringArray::InsertAt(INT_PTR index, const CString& s, INT_PTR count) {
  m_array.InsertAt(index, s, count);
}
void CStringArray::InsertAt(INT_PTR start, const CStringArray* src) {
  // Has to precede the member access: an address formed from a null `src` need not be null itself.
  if (!src) AfxThrowInvalidArgException();
  m_array.InsertAt(start, &src->m_array);
}
void CStringArray::RemoveAt(INT_PTR index, INT_PTR count) { m_array.RemoveAt(index, count); }

CStringList::CStringList(INT_PTR block_size) : m_list(block_size) {}
CStringList::~CStringList() = default;
INT_PTR CStringList::GetCount() const { return m_list.GetCount(); }
INT_PTR CStringList::GetSize() const { return m_list.GetSize(); }
BOOL CStringList::IsEmpty() const { return m_list.IsEmpty(); }
CString& CStringList::GetHead() { return m_list.GetHead(); }
const CString& CStringList::GetHead() const { return m_list.GetHead(); }
CString& CStringList::GetTail() { return m_list.GetTail(); }
const CString& CStringList::GetTail() const { return m_list.GetTail(); }
// Returned by value because the node holding the string goes away; the list must not be empty.
CString CStringList::RemoveHead() { return m_list.RemoveHead(); }
CString CStringList::RemoveTail() { return m_list.RemoveTail(); }
POSITION CStringList::AddHead(LPCWSTR s) { return m_list.AddHead(CString(s)); }
POSITION CStringList::AddHead(const CString& s) { return m_list.AddHead(s); }
POSITION CStringList::AddTail(LPCWSTR s) { return m_list.AddTail(CString(s)); }
POSITION CStringList::AddTail(const CString& s) { return m_list.AddTail(s); }
void CStringList::AddHead(const CStringList* other) {
  if (!other) AfxThrowInvalidArgException();
  m_list.AddHead(&other->m_list);
}
void CStringList::AddTail(const CStringList* other) {
  if (!other) AfxThrowInvalidArgException();
  m_list.AddTail(&other->m_list);
}
void CStringList::RemoveAll() { m_list.RemoveAll(); }
POSITION CStringList::GetHeadPosition() const { return m_list.GetHeadPosition(); }
POSITION CStringList::GetTailPosition() const { return m_list.GetTailPosition(); }
// Returns the element at `pos`, then moves `pos` on, to null after the tail. Keep the old value if
// that element is to be removed.
CString& CStringList::GetNext(POSITION& pos) { return m_list.GetNext(pos); }
const CString& CStringList::GetNext(POSITION& pos) const { return m_list.GetNext(pos); }
CString& CStringList::GetPrev(POSITION& pos) { return m_list.GetPrev(pos); }
const CString& CStringList::GetPrev(POSITION& pos) const { return m_list.GetPrev(pos); }
CString& CStringList::GetAt(POSITION pos) { return m_list.GetAt(pos); }
const CString& CStringList::GetAt(POSITION pos) const { return m_list.GetAt(pos); }
void CStringList::SetAt(POSITION pos, LPCWSTR s) { m_list.SetAt(pos, CString(s)); }
void CStringList::SetAt(POSITION pos, const CString& s) { m_list.SetAt(pos, s); }
void CStringList::RemoveAt(POSITION pos) { m_list.RemoveAt(pos); }
POSITION CStringList::InsertBefore(POSITION pos, LPCWSTR s) { return m_list.InsertBefore(pos, CString(s)); }
POSITION CStringList::InsertBefore(POSITION pos, const CString& s) { return m_list.InsertBefore(pos, s); }
POSITION CStringList::InsertAfter(POSITION pos, LPCWSTR s) { return m_list.InsertAfter(pos, CString(s)); }
POSITION CStringList::InsertAfter(POSITION pos, const CString& s) { return m_list.InsertAfter(pos, s); }
// The search begins at the node after `start_after`, or at the head when it is null, so passing
// the last hit finds the next one.
POSITION CStringList::Find(LPCWSTR s, POSITION start_after) const {
  return m_list.Find(CString(s), start_after);
}
POSITION CStringList::FindIndex(INT_PTR index) const { return m_list.FindIndex(index); }
