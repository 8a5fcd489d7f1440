// The framework's collections: the CArray, CList and CMap templates, the
// fixed-type arrays and lists built on them, and CStringArray and CStringList,
// whose one implementation is in the platform library (deliverables hand them
// to each other). Bad indexes throw CInvalidArgException* like the framework.
#pragma once

#include <win/mfc/afxbase.h>
#include <win/mfc/cstring.h>

#include <new>
#include <type_traits>
#include <utility>

// Stores elements in three ways: a contiguous array that moves its elements when it needs more
// room, a doubly linked list, and a chained hash table; the fixed-type and string classes build on
// the first two. Array growth goes through SetSize, which calls Reserve and keeps constructed
// elements apart from raw slots. The list adds nodes in Link and drops them in Unlink; a POSITION
// is a node's address, so it dies with its node. The map finds pairs through Locate, and
// operator[] adds missing ones, creating the table when there is none.
template <class TYPE, class ARG_TYPE = const TYPE&>
class CArray {
 public:
  CArray() = default;
  CArray(const CArray&) = delete;
  CArray& operator=(const CArray&) = delete;
  ~CArray() { Release(); }

  INT_PTR GetSize() const { return m_nSize; }
  INT_PTR GetCount() const { return m_nSize; }
  BOOL IsEmpty() const { return m_nSize == 0; }
  // -1 when the array is empty, so a loop up to and including this bound runs zero times.
  INT_PTR GetUpperBound() const { return m_nSize - 1; }

  // Grows (new elements value-initialised) or shrinks to `new_size`; grow_by
  // >= 0 sets how many elements the room grows by (0: a size-dependent step).
  void SetSize(INT_PTR new_size, INT_PTR grow_by = -1) {
    if (new_size < 0) AfxThrowInvalidArgException();
    if (grow_by >= 0) m_nGrowBy = grow_by;
    // Size zero gives the storage back as well, while any other shrink keeps the room; m_nGrowBy
    // survives both.
    if (new_size == 0) {
      Release();
      return;
    }
    if (new_size > m_nMaxSize) {
      INT_PTR step = m_nGrowBy;
      // The automatic step is an eighth of the size, held between 4 and 1024. A full array of 100
      // elements steps by 12, so adding one makes room for 112.
      if (step == 0) step = m_nSize / 8 < 4 ? 4 : (m_nSize / 8 > 1024 ? 1024 : m_nSize / 8);
      // Takes the larger of one step and the exact request: from a room of 10 with step 4, asking
      // for 11 reserves 14, but asking for 50 reserves 50.
      Reserve(new_size < m_nMaxSize + step ? m_nMaxSize + step : new_size);
    }
    // Slots past m_nSize are raw memory, so they need placement new, not assignment. At most one
    // of these two loops runs: the first when growing, the second when shrinking.
    for (INT_PTR i = m_nSize; i < new_size; ++i) new (m_pData + i) TYPE();
    for (INT_PTR i = new_size; i < m_nSize; ++i) m_pData[i].~TYPE();
    m_nSize = new_size;
  }
  // Trims the room left by stepped growth or by RemoveAt. The elements move to a new block, so
  // pointers and references to them become invalid.
  void FreeExtra() {
    if (m_nSize != m_nMaxSize) Reserve(m_nSize);
  }
  void RemoveAll() { SetSize(0, -1); }

  const TYPE& GetAt(INT_PTR i) const { return m_pData[Checked(i)]; }
  TYPE& GetAt(INT_PTR i) { return m_pData[Checked(i)]; }
  void SetAt(INT_PTR i, ARG_TYPE v) { m_pData[Checked(i)] = v; }
  const TYPE& ElementAt(INT_PTR i) const { return m_pData[Checked(i)]; }
  TYPE& ElementAt(INT_PTR i) { return m_pData[Checked(i)]; }
  // Null when no storage is held. The pointer is good only until a call that reallocates or
  // releases the storage.
  const TYPE* GetData() const { return m_pData; }
  TYPE* GetData() { return m_pData; }
  const TYPE& operator[](INT_PTR i) const { return GetAt(i); }
  TYPE& operator[](INT_PTR i) { return ElementAt(i); }

  // An index past the end grows the array to reach it: with 3 elements, setting index 5 gives size
  // 6, and elements 3 and 4 are value-initialised.
  void SetAtGrow(INT_PTR i, ARG_TYPE v) {
    if (i < 0) AfxThrowInvalidArgException();
    TYPE copy(v);  // `v` may live in this array, which may move
    if (i >= m_nSize) SetSize(i + 1, -1);
    m_pData[i] = std::move(copy);
  }
  INT_PTR Add(ARG_TYPE v) {
    INT_PTR i = m_nSize;
    SetAtGrow(i, v);
    return i;
  }
  // Adds the elements of `src`; returns the index of the first one added.
  INT_PTR Append(const CArray& src) {
    // Self-append must be refused because src.m_nSize would change with the SetSize below: 3
    // elements would become 6, and the loop would then run to index 8.
    if (this == &src) AfxThrowInvalidArgException();
    INT_PTR old = m_nSize;
    SetSize(m_nSize + src.m_nSize);
    for (INT_PTR i = 0; i < src.m_nSize; ++i) m_pData[old + i] = src.m_pData[i];
    return old;
  }
  void Copy(const CArray& src) {
    // Without this test a self-copy would still assign every element to itself.
    if (this == &src) return;
    SetSize(src.m_nSize);
    for (INT_PTR i = 0; i < src.m_nSize; ++i) m_pData[i] = src.m_pData[i];
  }

  // Inserts `count` copies at `index`; past the end the array grows to hold them.
  void InsertAt(INT_PTR index, ARG_TYPE v, INT_PTR count = 1) {
    if (index < 0 || count <= 0) AfxThrowInvalidArgException();
    // Taken before anything moves, since `v` may refer to an element that the growth or the shift
    // below relocates.
    TYPE copy(v);
    if (index >= m_nSize) {
      // Any gap between the old end and `index` stays value-initialised: size 3, index 5, count 2
      // gives size 7 with elements 3 and 4 blank.
      SetSize(index + count, -1);
    } else {
      INT_PTR old = m_nSize;
      SetSize(m_nSize + count, -1);
      // Runs from the back so that no element is overwritten before it has moved. With 5 elements,
      // index 1 and count 2, the moves are 4 to 6, 3 to 5, 2 to 4 and 1 to 3, which frees slots 1
      // and 2.
      for (INT_PTR i = old - 1; i >= index; --i) m_pData[i + count] = std::move(m_pData[i]);
    }
    for (INT_PTR i = 0; i < count; ++i) m_pData[index + i] = copy;
  }
  void InsertAt(INT_PTR start, const CArray* src) {
    if (!src || start < 0 || src == this) AfxThrowInvalidArgException();
    // An empty source is a no-op; GetAt(0) below would throw for it.
    if (src->m_nSize == 0) return;
    // Opens the whole gap in one shift by filling it with copies of the first source element; the
    // loop then overwrites all but that first slot.
    InsertAt(start, src->GetAt(0), src->m_nSize);
    for (INT_PTR i = 1; i < src->m_nSize; ++i) m_pData[start + i] = src->m_pData[i];
  }
  void RemoveAt(INT_PTR index, INT_PTR count = 1) {
    if (index < 0 || count < 0 || index + count > m_nSize) AfxThrowInvalidArgException();
    // Closes the gap from the front. Removing 2 at index 1 from 6 elements moves 3 to 1, 4 to 2
    // and 5 to 3, then destroys the leftovers at 4 and 5. The room is kept, even if the array ends
    // up empty.
    for (INT_PTR i = index; i + count < m_nSize; ++i) m_pData[i] = std::move(m_pData[i + count]);
    for (INT_PTR i = m_nSize - count; i < m_nSize; ++i) m_pData[i].~TYPE();
    m_nSize -= count;
  }

 protected:
  INT_PTR Checked(INT_PTR i) const {
    if (i < 0 || i >= m_nSize) AfxThrowInvalidArgException();
    return i;
  }
  // Moves the elements into a new block of exactly `room` slots and frees the old one. `room` must
  // be at least m_nSize, as nothing here checks it; m_nSize itself does not change.
  void Reserve(INT_PTR room) {
    TYPE* fresh = room ? static_cast<TYPE*>(::operator new(sizeof(TYPE) * room)) : nullptr;
    for (INT_PTR i = 0; i < m_nSize; ++i) {
      new (fresh + i) TYPE(std::move(m_pData[i]));
      m_pData[i].~TYPE();
    }
    ::operator delete(m_pData);
    m_pData = fresh;
    m_nMaxSize = room;
  }
  void Release() {
    for (INT_PTR i = 0; i < m_nSize; ++i) m_pData[i].~TYPE();
    ::operator delete(m_pData);
    m_pData = nullptr;
    m_nSize = m_nMaxSize = 0;
  }

  // Room for m_nMaxSize elements, of which only the first m_nSize are constructed; 0 <= m_nSize <=
  // m_nMaxSize holds between calls.
  TYPE* m_pData = nullptr;
  INT_PTR m_nSize = 0;
  INT_PTR m_nMaxSize = 0;
  INT_PTR m_nGrowBy = 0;
};

template <class TYPE, class ARG_TYPE = const TYPE&>
class CList {
 protected:
  struct CNode {
    CNode* pNext;
    CNode* pPrev;
    TYPE data;
  };

 public:
  // The block size is accepted but has no effect: each node is allocated on its own.
  explicit CList(INT_PTR block_size = 10) { (void)block_size; }
  CList(const CList&) = delete;
  CList& operator=(const CList&) = delete;
  ~CList() { RemoveAll(); }

  INT_PTR GetCount() const { return m_nCount; }
  INT_PTR GetSize() const { return m_nCount; }
  BOOL IsEmpty() const { return m_nCount == 0; }

  TYPE& GetHead() { return NonEmpty(m_pNodeHead)->data; }
  const TYPE& GetHead() const { return NonEmpty(m_pNodeHead)->data; }
  TYPE& GetTail() { return NonEmpty(m_pNodeTail)->data; }
  const TYPE& GetTail() const { return NonEmpty(m_pNodeTail)->data; }

  TYPE RemoveHead() {
    CNode* n = NonEmpty(m_pNodeHead);
    // The value is moved out first because Unlink deletes the node that holds it.
    TYPE v(std::move(n->data));
    Unlink(n);
    return v;
  }
  TYPE RemoveTail() {
    CNode* n = NonEmpty(m_pNodeTail);
    TYPE v(std::move(n->data));
    Unlink(n);
    return v;
  }

  POSITION AddHead(ARG_TYPE v) { return Link(v, nullptr, m_pNodeHead); }
  POSITION AddTail(ARG_TYPE v) { return Link(v, m_pNodeTail, nullptr); }
  void AddHead(const CList* other) {
    // Walks `other` from its tail so that its order is kept: putting [1, 2] in front of [3] adds
    // 2, then 1, giving [1, 2, 3].
    for (POSITION p = other->GetTailPosition(); p;) AddHead(other->GetPrev(p));
  }
  void AddTail(const CList* other) {
    for (POSITION p = other->GetHeadPosition(); p;) AddTail(other->GetNext(p));
  }
  void RemoveAll() {
    while (m_pNodeHead) Unlink(m_pNodeHead);
  }

  POSITION GetHeadPosition() const { return Pos(m_pNodeHead); }
  POSITION GetTailPosition() const { return Pos(m_pNodeTail); }
  // The element at `pos`; `pos` moves to the next (or previous) one, NULL past the end.
  TYPE& GetNext(POSITION& pos) {
    CNode* n = At(pos);
    // `pos` moves on before the element is returned, so a caller that saved the old position can
    // remove that element and continue with `pos`.
    pos = Pos(n->pNext);
    return n->data;
  }
  const TYPE& GetNext(POSITION& pos) const {
    CNode* n = At(pos);
    pos = Pos(n->pNext);
    return n->data;
  }
  TYPE& GetPrev(POSITION& pos) {
    CNode* n = At(pos);
    pos = Pos(n->pPrev);
    return n->data;
  }
  const TYPE& GetPrev(POSITION& pos) const {
    CNode* n = At(pos);
    pos = Pos(n->pPrev);
    return n->data;
  }
  TYPE& GetAt(POSITION pos) { return At(pos)->data; }
  const TYPE& GetAt(POSITION pos) const { return At(pos)->data; }
  void SetAt(POSITION pos, ARG_TYPE v) { At(pos)->data = v; }
  void RemoveAt(POSITION pos) { Unlink(At(pos)); }

  // NULL `pos` inserts at the head (InsertBefore) or the tail (InsertAfter).
  POSITION InsertBefore(POSITION pos, ARG_TYPE v) {
    if (!pos) return AddHead(v);
    CNode* n = At(pos);
    return Link(v, n->pPrev, n);
  }
  POSITION InsertAfter(POSITION pos, ARG_TYPE v) {
    if (!pos) return AddTail(v);
    CNode* n = At(pos);
    return Link(v, n, n->pNext);
  }

  // The first element equal to `v` after `start_after` (from the head when NULL).
  POSITION Find(ARG_TYPE v, POSITION start_after = nullptr) const {
    // The search begins after `start_after`, so passing back the last result finds the next match
    // instead of the same one.
    CNode* n = start_after ? At(start_after)->pNext : m_pNodeHead;
    for (; n; n = n->pNext)
      if (n->data == v) return Pos(n);
    return nullptr;
  }
  // Walks from the head, so the cost grows with the index. Unlike GetAt, a bad index gives NULL
  // and does not throw.
  POSITION FindIndex(INT_PTR index) const {
    if (index < 0 || index >= m_nCount) return nullptr;
    CNode* n = m_pNodeHead;
    while (index--) n = n->pNext;
    return Pos(n);
  }

 protected:
  static POSITION Pos(CNode* n) { return reinterpret_cast<POSITION>(n); }
  // Rejects only NULL and the map's start marker. The position of a removed node passes this test,
  // so callers must drop positions when they remove elements.
  static CNode* At(POSITION p) {
    if (!p || p == BEFORE_START_POSITION) AfxThrowInvalidArgException();
    return reinterpret_cast<CNode*>(p);
  }
  static CNode* NonEmpty(CNode* n) {
    if (!n) AfxThrowInvalidArgException();
    return n;
  }
  // Puts a new node between two neighbours. A null `prev` makes it the head and a null `next`
  // makes it the tail; in an empty list both are null, so it becomes both.
  POSITION Link(ARG_TYPE v, CNode* prev, CNode* next) {
    CNode* n = new CNode{next, prev, TYPE(v)};
    (prev ? prev->pNext : m_pNodeHead) = n;
    (next ? next->pPrev : m_pNodeTail) = n;
    ++m_nCount;
    return Pos(n);
  }
  // Joins the two neighbours, or moves the head or tail when there is none on that side, then
  // deletes the node. The node must belong to this list, or the count and ends go wrong.
  void Unlink(CNode* n) {
    (n->pPrev ? n->pPrev->pNext : m_pNodeHead) = n->pNext;
    (n->pNext ? n->pNext->pPrev : m_pNodeTail) = n->pPrev;
    --m_nCount;
    delete n;
  }

  CNode* m_pNodeHead = nullptr;
  CNode* m_pNodeTail = nullptr;
  INT_PTR m_nCount = 0;
};

// Hashing of map keys: integers and pointers by value, strings by content.
template <class ARG_KEY>
inline UINT HashKey(ARG_KEY key) {
  // The low four bits are dropped, so integer keys 0 to 15 all hash to 0. Equal hashes therefore
  // never prove equal keys, and lookups compare the keys too.
  if constexpr (std::is_pointer_v<ARG_KEY>)
    return static_cast<UINT>(reinterpret_cast<ULONG_PTR>(key) >> 4);
  else
    return static_cast<UINT>(static_cast<ULONG_PTR>(key) >> 4);
}
// Multiplies by 33 and adds each character, wrapping on overflow: "ab" gives 97 * 33 + 98 = 3299.
// The unsigned cast stops narrow characters above 127 from being sign-extended. Null hashes to 0,
// like an empty string.
template <class C>
inline UINT HashKeyString(const C* s) {
  UINT h = 0;
  if (s)
    for (; *s; ++s) h = (h << 5) + h + static_cast<std::make_unsigned_t<C>>(*s);
  return h;
}
// Replaces the address hash of the general pointer case. The match still uses KEY's own ==, so KEY
// should compare by content as well, as CString does.
template <>
inline UINT HashKey<LPCWSTR>(LPCWSTR key) {
  return HashKeyString(key);
}
template <>
inline UINT HashKey<const CString&>(const CString& key) {
  return HashKeyString(key.GetString());
}
template <>
inline UINT HashKey<LPCSTR>(LPCSTR key) {
  return HashKeyString(key);
}
template <>
inline UINT HashKey<const CStringA&>(const CStringA& key) {
  return HashKeyString(key.GetString());
}

template <class KEY, class ARG_KEY, class VALUE, class ARG_VALUE>
class CMap {
 protected:
  // The full hash is kept with the pair, so a chain walk can skip most key comparisons and
  // GetNextAssoc can find the pair's bucket without hashing again.
  struct CAssoc {
    CAssoc* pNext;
    UINT nHashValue;
    KEY key;
    VALUE value;
  };

 public:
  explicit CMap(INT_PTR block_size = 10) { (void)block_size; }
  CMap(const CMap&) = delete;
  CMap& operator=(const CMap&) = delete;
  ~CMap() { RemoveAll(); }

  INT_PTR GetCount() const { return m_nCount; }
  INT_PTR GetSize() const { return m_nCount; }
  BOOL IsEmpty() const { return m_nCount == 0; }
  UINT GetHashTableSize() const { return m_nHashTableSize; }
  // Sets the bucket count; only while the map is empty.
  void InitHashTable(UINT size, BOOL alloc_now = TRUE) {
    // Existing pairs would sit in the wrong buckets under a new size, and zero would break the
    // modulo in every lookup.
    if (m_nCount || size == 0) AfxThrowInvalidArgException();
    delete[] m_pHashTable;
    m_pHashTable = nullptr;
    m_nHashTableSize = size;
    // The trailing parentheses zero the buckets, which marks each chain as empty. Without
    // `alloc_now` the table waits for the first insertion.
    if (alloc_now) m_pHashTable = new CAssoc*[size]();
  }

  BOOL Lookup(ARG_KEY key, VALUE& value) const {
    UINT hash;
    CAssoc* a = Locate(key, hash);
    // `value` is left untouched when the key is missing.
    if (!a) return FALSE;
    value = a->value;
    return TRUE;
  }
  // The value of `key`, added (value-initialised) when missing.
  VALUE& operator[](ARG_KEY key) {
    UINT hash;
    if (CAssoc* a = Locate(key, hash)) return a->value;
    // Locate has already set `hash`, even when there was no table, so only the bucket needs
    // working out after this.
    if (!m_pHashTable) InitHashTable(m_nHashTableSize);
    UINT bucket = hash % m_nHashTableSize;
    // The new pair goes to the front of its chain, with the old first pair as its pNext.
    CAssoc* a = new CAssoc{m_pHashTable[bucket], hash, KEY(key), VALUE()};
    m_pHashTable[bucket] = a;
    ++m_nCount;
    return a->value;
  }
  // A missing key is first added with a value-initialised value and then assigned, so VALUE needs
  // both a default value and assignment.
  void SetAt(ARG_KEY key, ARG_VALUE value) { (*this)[key] = value; }
  BOOL RemoveKey(ARG_KEY key) {
    if (!m_pHashTable) return FALSE;
    UINT hash = HashKey<ARG_KEY>(key);
    // `link` points at the pointer that leads to the current pair, so the first pair in a bucket
    // and a later one are unlinked in the same way.
    for (CAssoc** link = &m_pHashTable[hash % m_nHashTableSize]; *link; link = &(*link)->pNext) {
      if ((*link)->nHashValue == hash && (*link)->key == key) {
        CAssoc* gone = *link;
        *link = gone->pNext;
        delete gone;
        --m_nCount;
        return TRUE;
      }
    }
    return FALSE;
  }
  // Frees the table too but keeps m_nHashTableSize, so the next insertion builds one of the same
  // size.
  void RemoveAll() {
    if (m_pHashTable) {
      for (UINT b = 0; b < m_nHashTableSize; ++b) {
        for (CAssoc* a = m_pHashTable[b]; a;) {
          CAssoc* next = a->pNext;
          delete a;
          a = next;
        }
      }
      delete[] m_pHashTable;
      m_pHashTable = nullptr;
    }
    m_nCount = 0;
  }

  // Hands out a marker rather than a real pair; GetNextAssoc turns it into the first pair. An
  // empty map gives NULL, so a loop on the position does not start.
  POSITION GetStartPosition() const { return m_nCount ? BEFORE_START_POSITION : nullptr; }
  // Copies out the pair at `pos` and moves `pos` on (NULL after the last pair).
  void GetNextAssoc(POSITION& pos, KEY& key, VALUE& value) const {
    if (!pos || !m_pHashTable) AfxThrowInvalidArgException();
    CAssoc* a = reinterpret_cast<CAssoc*>(pos);
    // The marker is not a real address and must be replaced before `a` is read.
    if (pos == BEFORE_START_POSITION) a = FirstFrom(0);
    key = a->key;
    value = a->value;
    // At the end of a chain the search resumes in the next bucket: after the last pair of bucket 3
    // it starts at 4. As `pos` already names the following pair, the one just returned may be
    // removed.
    CAssoc* next = a->pNext ? a->pNext : FirstFrom(a->nHashValue % m_nHashTableSize + 1);
    pos = reinterpret_cast<POSITION>(next);
  }

 protected:
  // Sets `hash` on every path, including a miss, because operator[] needs it to place a new pair.
  CAssoc* Locate(ARG_KEY key, UINT& hash) const {
    hash = HashKey<ARG_KEY>(key);
    if (!m_pHashTable) return nullptr;
    for (CAssoc* a = m_pHashTable[hash % m_nHashTableSize]; a; a = a->pNext)
      if (a->nHashValue == hash && a->key == key) return a;
    return nullptr;
  }
  // Reads the table without a null test, so the caller must have checked it. A start equal to the
  // table size gives NULL, which ends the iteration.
  CAssoc* FirstFrom(UINT bucket) const {
    for (; bucket < m_nHashTableSize; ++bucket)
      if (m_pHashTable[bucket]) return m_pHashTable[bucket];
    return nullptr;
  }

  CAssoc** m_pHashTable = nullptr;
  // Never zero, as InitHashTable refuses that; it stays set while no table is allocated.
  UINT m_nHashTableSize = 17;
  INT_PTR m_nCount = 0;
};

class WINP_API CPtrArray : public CArray<void*, void*> {};
class WINP_API CDWordArray : public CArray<DWORD, DWORD> {};
class WINP_API CByteArray : public CArray<BYTE, BYTE> {};
class WINP_API CWordArray : public CArray<WORD, WORD> {};
class WINP_API CUIntArray : public CArray<UINT, UINT> {};
// Constructors are not inherited by default, so the using line is what lets a caller pass a block
// size.
class WINP_API CPtrList : public CList<void*, void*> {
 public:
  using CList::CList;
};

// Holds its array as a member instead of deriving from it, so it cannot be passed where a CArray
// is expected, unlike CPtrArray and the others above.
class WINP_API CStringArray {
 public:
  CStringArray();
  CStringArray(const CStringArray&) = delete;
  CStringArray& operator=(const CStringArray&) = delete;
  ~CStringArray();

  INT_PTR GetSize() const;
  INT_PTR GetCount() const;
  BOOL IsEmpty() const;
  INT_PTR GetUpperBound() const;
  void SetSize(INT_PTR new_size, INT_PTR grow_by = -1);
  void FreeExtra();
  void RemoveAll();

  const CString& GetAt(INT_PTR index) const;
  CString& GetAt(INT_PTR index);
  // A string literal matches this overload directly, with no CString built just to make the call.
  void SetAt(INT_PTR index, LPCWSTR s);
  void SetAt(INT_PTR index, const CString& s);
  CString& ElementAt(INT_PTR index);
  const CString& ElementAt(INT_PTR index) const;
  const CString* GetData() const;
  CString* GetData();
  const CString& operator[](INT_PTR index) const;
  CString& operator[](INT_PTR index);

  void SetAtGrow(INT_PTR index, LPCWSTR s);
  void SetAtGrow(INT_PTR index, const CString& s);
  INT_PTR Add(LPCWSTR s);
  INT_PTR Add(const CString& s);
  INT_PTR Append(const CStringArray& src);
  void Copy(const CStringArray& src);
  void InsertAt(INT_PTR index, LPCWSTR s, INT_PTR count = 1);
  void InsertAt(INT_PTR index, const CString& s, INT_PTR count = 1);
  void InsertAt(INT_PTR start, const CStringArray* src);
  void RemoveAt(INT_PTR index, INT_PTR count = 1);

 private:
  CArray<CString, const CString&> m_array;
};

// Also wraps its container, so a CStringList does not convert to a CList of CString.
class WINP_API CStringList {
 public:
  explicit CStringList(INT_PTR block_size = 10);
  CStringList(const CStringList&) = delete;
  CStringList& operator=(const CStringList&) = delete;
  ~CStringList();

  INT_PTR GetCount() const;
  INT_PTR GetSize() const;
  BOOL IsEmpty() const;
  CString& GetHead();
  const CString& GetHead() const;
  CString& GetTail();
  const CString& GetTail() const;
  CString RemoveHead();
  CString RemoveTail();
  POSITION AddHead(LPCWSTR s);
  POSITION AddHead(const CString& s);
  POSITION AddTail(LPCWSTR s);
  POSITION AddTail(const CString& s);
  void AddHead(const CStringList* other);
  void AddTail(const CStringList* other);
  void RemoveAll();

  POSITION GetHeadPosition() const;
  POSITION GetTailPosition() const;
  CString& GetNext(POSITION& pos);
  const CString& GetNext(POSITION& pos) const;
  CString& GetPrev(POSITION& pos);
  const CString& GetPrev(POSITION& pos) const;
  CString& GetAt(POSITION pos);
  const CString& GetAt(POSITION pos) const;
  void SetAt(POSITION pos, LPCWSTR s);
  void SetAt(POSITION pos, const CString& s);
  void RemoveAt(POSITION pos);
  POSITION InsertBefore(POSITION pos, LPCWSTR s);
  POSITION InsertBefore(POSITION pos, const CString& s);
  POSITION InsertAfter(POSITION pos, LPCWSTR s);
  POSITION InsertAfter(POSITION pos, const CString& s);
  POSITION Find(LPCWSTR s, POSITION start_after = nullptr) const;
  POSITION FindIndex(INT_PTR index) const;

 private:
  CList<CString, const CString&> m_list;
};
