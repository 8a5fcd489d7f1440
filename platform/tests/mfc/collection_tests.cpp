/*
 * Runs the MFC arrays, lists and maps through edits and compares the whole content after the main
 * steps. The helpers turn a container into a vector of narrow strings, and a list is walked from
 * both ends so that its forward and backward links are checked against each other. Tracked counts
 * live objects through a static counter, which a test must set to 0 before it uses the type. Bad
 * indexes and reads from an empty list are expected to throw an invalid argument exception.
 */
#include <gtest/gtest.h>
#include <win/mfc.h>
#include <winp/base.h>

#include <map>
#include <string>
#include <vector>

#include "mfc_test_util.h"

namespace {

using mfc_test::throws_invalid_arg;
using mfc_test::u8;

std::vector<std::string> contents(const CStringArray& a) {
  std::vector<std::string> out;
  for (INT_PTR i = 0; i < a.GetSize(); ++i) out.push_back(u8(a[i]));
  return out;
}

std::vector<std::string> forward(const CStringList& l) {
  std::vector<std::string> out;
  // GetNext returns the element at p and then moves p on, to null after the tail, which ends the
  // loop.
  for (POSITION p = l.GetHeadPosition(); p;) out.push_back(u8(l.GetNext(p)));
  return out;
}

std::vector<std::string> backward(const CStringList& l) {
  std::vector<std::string> out;
  // Each element goes in at the front, so a walk from the tail still gives list order and can be
  // compared with forward().
  for (POSITION p = l.GetTailPosition(); p;) out.insert(out.begin(), u8(l.GetPrev(p)));
  return out;
}

using V = std::vector<std::string>;

TEST(CStringArrayTest, InsertRemoveAndGrow) {
  CStringArray a;
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(a.GetUpperBound(), -1);
  EXPECT_EQ(a.Add(u"a"), 0);
  EXPECT_EQ(a.Add(CString(u"d")), 1);
  a.InsertAt(1, u"b");
  // The third argument is a repeat count, so "c" goes in twice.
  a.InsertAt(2, CString(u"c"), 2);
  EXPECT_EQ(contents(a), (V{"a", "b", "c", "c", "d"}));
  a.RemoveAt(2);
  EXPECT_EQ(contents(a), (V{"a", "b", "c", "d"}));
  a.RemoveAt(0, 2);
  EXPECT_EQ(contents(a), (V{"c", "d"}));
  a.InsertAt(4, u"z");  // past the end: the gap fills with empty strings
  EXPECT_EQ(contents(a), (V{"c", "d", "", "", "z"}));
  EXPECT_EQ(a.GetUpperBound(), 4);
  a.SetAt(2, u"x");
  a.ElementAt(3) = u"y";
  a[0] += u"!";
  EXPECT_EQ(contents(a), (V{"c!", "d", "x", "y", "z"}));
  a.SetSize(2);
  EXPECT_EQ(contents(a), (V{"c!", "d"}));
  // Index 3 is past the two elements left, so the array grows to four and index 2 becomes an empty
  // string.
  a.SetAtGrow(3, u"w");
  EXPECT_EQ(contents(a), (V{"c!", "d", "", "w"}));

  // With four elements, index 4 is one past the last, -1 is before the first, and three elements
  // from index 2 would end at 5.
  for (auto bad : {std::pair<INT_PTR, INT_PTR>{4, 1}, {-1, 1}, {2, 3}}) {
    EXPECT_TRUE(throws_invalid_arg([&] { a.RemoveAt(bad.first, bad.second); }))
        << bad.first << "," << bad.second;
  }
  EXPECT_TRUE(throws_invalid_arg([&] { (void)a.GetAt(4); }));
  EXPECT_TRUE(throws_invalid_arg([&] { a.SetAt(-1, u"q"); }));
  // The calls that threw must not have changed the array.
  EXPECT_EQ(a.GetSize(), 4);
}

TEST(CStringArrayTest, AppendCopyAndInsertArray) {
  CStringArray a, b;
  a.Add(u"1");
  a.Add(u"2");
  b.Add(u"x");
  b.Add(u"y");
  // Append returns the index of the first element it added, which is the old size.
  EXPECT_EQ(a.Append(b), 2);
  EXPECT_EQ(contents(a), (V{"1", "2", "x", "y"}));
  a.InsertAt(1, &b);
  EXPECT_EQ(contents(a), (V{"1", "x", "y", "2", "x", "y"}));
  b.Copy(a);
  EXPECT_EQ(contents(b), contents(a));
  b[0] = u"changed";
  EXPECT_EQ(u8(a[0]), "1");  // copies are separate strings
  a.RemoveAll();
  EXPECT_EQ(a.GetCount(), 0);
  EXPECT_EQ(b.GetCount(), 6);
}

// Counts live objects so construction and destruction stay balanced.
struct Tracked {
  // Constructors add one and the destructor takes one away. Assignment changes no count, since it
  // neither starts nor ends an object.
  static int live;
  int value;
  Tracked() : value(-1) { ++live; }
  Tracked(int v) : value(v) { ++live; }  // NOLINT: implicit like the framework's element types
  Tracked(const Tracked& o) : value(o.value) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { --live; }
  bool operator==(const Tracked& o) const { return value == o.value; }
};
int Tracked::live = 0;

TEST(CArrayTest, ElementsAreConstructedAndDestroyedOnce) {
  Tracked::live = 0;
  {
    CArray<Tracked, const Tracked&> a;
    // Each temporary is gone at the end of its statement, and elements moved during growth must
    // not be counted twice, so 40 remain.
    for (int i = 0; i < 40; ++i) a.Add(Tracked(i));
    EXPECT_EQ(Tracked::live, 40);
    a.InsertAt(5, Tracked(100), 3);
    // The array now starts 0 to 4, three times 100, 5, 6. Dropping those ten leaves 40 + 3 - 10 =
    // 33 elements, with 7 in front.
    a.RemoveAt(0, 10);
    EXPECT_EQ(Tracked::live, 33);
    EXPECT_EQ(a[0].value, 7);
    a.SetSize(50);
    // Elements added by SetSize come from the default constructor, which sets -1.
    EXPECT_EQ(a[49].value, -1);
    EXPECT_EQ(Tracked::live, 50);
    a.SetSize(3);
    // Giving back spare capacity must leave the three elements alive and counted once.
    a.FreeExtra();
    EXPECT_EQ(Tracked::live, 3);
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(CArrayTest, AddingItsOwnElementSurvivesGrowth) {
  CArray<CString, const CString&> a;
  a.Add(CString(u"first"));
  for (int i = 0; i < 100; ++i) a.Add(a[0]);  // the argument lives in the buffer that moves
  EXPECT_EQ(a.GetSize(), 101);
  EXPECT_EQ(a[100], u"first");
  // The argument again refers into the array, this time to an element that the insertion itself
  // shifts.
  a.InsertAt(0, a[50], 2);
  EXPECT_EQ(a[1], u"first");
}

TEST(CArrayTest, FixedTypeArraysStartZeroed) {
  CDWordArray d;
  d.SetSize(5);
  for (INT_PTR i = 0; i < d.GetSize(); ++i) EXPECT_EQ(d[i], 0u);
  d[2] = 0xdeadbeef;
  d.InsertAt(0, 7u);
  // The value was stored at index 2 and moved up by the insertion at the front.
  EXPECT_EQ(d.GetAt(3), 0xdeadbeefu);
  CByteArray b;
  b.Add(1);
  b.Add(2);
  b.InsertAt(1, 9, 2);
  EXPECT_EQ(std::vector<int>(b.GetData(), b.GetData() + b.GetSize()), (std::vector<int>{1, 9, 9, 2}));
  CPtrArray p;
  int x = 0;
  p.Add(&x);
  EXPECT_EQ(p[0], &x);
}

TEST(CListTest, PositionsWalkAndEdit) {
  CStringList l;
  POSITION b = l.AddTail(u"b");
  l.AddHead(u"a");
  POSITION d = l.AddTail(u"d");
  // A position stays valid while other elements come and go, so b, c and d are used as fixed marks
  // below.
  POSITION c = l.InsertBefore(d, u"c");
  l.InsertAfter(d, u"e");
  EXPECT_EQ(forward(l), (V{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(backward(l), forward(l));
  EXPECT_EQ(l.GetCount(), 5);

  POSITION p = b;
  EXPECT_EQ(l.GetNext(p), u"b");
  EXPECT_EQ(p, c);
  p = b;
  l.GetPrev(p);
  // The first GetPrev moved p from b to a; the next one steps off the head and leaves null.
  EXPECT_EQ(l.GetAt(p), u"a");
  l.GetPrev(p);
  EXPECT_EQ(p, nullptr);

  l.RemoveAt(c);
  l.SetAt(b, u"B");
  EXPECT_EQ(forward(l), (V{"a", "B", "d", "e"}));
  // The list is now a, B, d, e, so d has index 2. Index 4 equals the count and gives null, just as
  // a negative index does.
  EXPECT_EQ(l.FindIndex(2), d);
  EXPECT_EQ(l.FindIndex(4), nullptr);
  EXPECT_EQ(l.FindIndex(-1), nullptr);

  // Without a position, InsertBefore adds at the head and InsertAfter at the tail.
  l.InsertBefore(nullptr, u"head");
  l.InsertAfter(nullptr, u"tail");
  EXPECT_EQ(l.GetHead(), u"head");
  EXPECT_EQ(l.GetTail(), u"tail");
  EXPECT_EQ(l.RemoveHead(), u"head");
  EXPECT_EQ(l.RemoveTail(), u"tail");
  EXPECT_EQ(l.GetHead(), u"a");
  EXPECT_EQ(l.GetTail(), u"e");
  EXPECT_EQ(forward(l), (V{"a", "B", "d", "e"}));
  EXPECT_EQ(backward(l), forward(l));
}

TEST(CListTest, FindStartsAfterAPosition) {
  CStringList l;
  POSITION first = l.AddTail(u"x");
  l.AddTail(u"y");
  POSITION second = l.AddTail(u"x");
  EXPECT_EQ(l.Find(u"x"), first);
  // The search leaves out the given position itself, so passing the last hit finds the next one
  // and no element twice.
  EXPECT_EQ(l.Find(u"x", first), second);
  EXPECT_EQ(l.Find(u"x", second), nullptr);
  EXPECT_EQ(l.Find(u"X"), nullptr);  // exact match only
}

TEST(CListTest, EmptyListAndWholeListOperations) {
  CStringList l;
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.GetHeadPosition(), nullptr);
  EXPECT_TRUE(throws_invalid_arg([&] { l.RemoveHead(); }));
  EXPECT_TRUE(throws_invalid_arg([&] { (void)l.GetTail(); }));

  CStringList other;
  other.AddTail(u"1");
  other.AddTail(u"2");
  l.AddTail(u"m");
  l.AddTail(&other);
  // The other list goes in front as a block in its own order, not reversed.
  l.AddHead(&other);
  EXPECT_EQ(forward(l), (V{"1", "2", "m", "1", "2"}));
  l.RemoveAll();
  EXPECT_EQ(l.GetCount(), 0);
  EXPECT_EQ(l.GetTailPosition(), nullptr);
  EXPECT_EQ(forward(other), (V{"1", "2"}));

  Tracked::live = 0;
  {
    CList<Tracked, const Tracked&> t;
    for (int i = 0; i < 5; ++i) t.AddTail(Tracked(i));
    EXPECT_EQ(t.RemoveHead().value, 0);
    // Find compares by value through operator==. With 0 and 3 removed, three of the five objects
    // are left.
    t.RemoveAt(t.Find(Tracked(3)));
    EXPECT_EQ(Tracked::live, 3);
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(CMapTest, LookupSetRemoveAndIterate) {
  CMap<CString, LPCWSTR, int, int> m;
  // A std::map gets the same changes and serves as the expected content.
  std::map<std::string, int> want;
  for (int i = 0; i < 60; ++i) {  // more keys than buckets: chains get long
    CString k = CString(u"key") + CString(std::to_string(i).c_str());
    m.SetAt(k, i);
    want[u8(k)] = i;
  }
  m[u"key7"] = 700;
  want["key7"] = 700;
  EXPECT_TRUE(m.RemoveKey(u"key8"));
  EXPECT_FALSE(m.RemoveKey(u"key8"));
  want.erase("key8");
  EXPECT_EQ(m.GetCount(), 59);

  int v = 0;
  EXPECT_TRUE(m.Lookup(u"key7", v));
  EXPECT_EQ(v, 700);
  EXPECT_FALSE(m.Lookup(u"key8", v));
  EXPECT_FALSE(m.Lookup(u"KEY7", v));

  std::map<std::string, int> seen;
  POSITION pos = m.GetStartPosition();
  while (pos) {
    CString k;
    int value;
    // GetNextAssoc fills in the pair and moves pos on, to null after the last one. The order is
    // not relied on, so the pairs are gathered in a sorted map, and emplace fails if a key comes
    // up again.
    m.GetNextAssoc(pos, k, value);
    EXPECT_TRUE(seen.emplace(u8(k), value).second) << "visited twice: " << u8(k);
  }
  EXPECT_EQ(seen, want);

  m.RemoveAll();
  EXPECT_EQ(m.GetStartPosition(), nullptr);
  EXPECT_TRUE(m.IsEmpty());

  CMap<DWORD, DWORD, CString, LPCWSTR> byId;
  // The index operator adds the missing key; SetAt then replaces its value, so the count stays 1.
  byId[3] = u"three";
  byId.SetAt(3, u"drei");
  CString s;
  EXPECT_TRUE(byId.Lookup(3, s));
  EXPECT_EQ(s, u"drei");
  EXPECT_EQ(byId.GetCount(), 1);
}

}  // namespace
