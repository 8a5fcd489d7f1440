/*
 * Passes strings, lists and arrays built here to four C-linkage functions, so that memory
 * allocated on one side is changed and freed on the other. The second test does the same with
 * exception objects, which are thrown there, then caught by base class and deleted here.
 */
#include <gtest/gtest.h>
#include <win/mfc.h>

#include "mfc_test_util.h"

extern "C" {
void peer_name_pages(const CStringArray* stems, CStringList* out);
void peer_take(CString* s);
void peer_fail(LPCWSTR name);
void peer_bad_index(CArray<CString, const CString&>* a);
}

namespace {

TEST(CrossModuleTest, CollectionsAndStringsPassBetweenModules) {
  CStringArray stems;
  stems.Add(u"page1");
  stems.Add(u"page2");
  CStringList names;
  names.AddTail(u"cover");
  peer_name_pages(&stems, &names);
  ASSERT_EQ(names.GetCount(), 3);
  // FindIndex counts from zero, so this starts past "cover"; GetNext advances p and leaves it null
  // after the tail.
  POSITION p = names.FindIndex(1);
  EXPECT_EQ(names.GetNext(p), u"PAGE1.TIF");
  EXPECT_EQ(names.GetNext(p), u"PAGE2.TIF");
  EXPECT_EQ(p, nullptr);
  names.RemoveAll();  // frees what the other module allocated

  CString s(u"mine");
  CString keep(s);
  peer_take(&s);
  EXPECT_EQ(s, u"mine+peer");
  EXPECT_EQ(keep, u"mine");
}

TEST(CrossModuleTest, ExceptionsThrownElsewhereAreCaughtByTheirBase) {
  try {
    peer_fail(u"C:\\out.tif");
    ADD_FAILURE() << "no exception";
  } catch (CException* e) {
    auto* fe = dynamic_cast<CFileException*>(e);
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->m_cause, CFileException::diskFull);
    EXPECT_EQ(fe->m_lOsError, ERROR_DISK_FULL);
    EXPECT_EQ(fe->m_strFileName, u"C:\\out.tif");
    e->Delete();
  }
  CArray<CString, const CString&> a;
  a.Add(CString(u"x"));
  EXPECT_TRUE(mfc_test::throws_invalid_arg([&] { peer_bad_index(&a); }));
}

}  // namespace
