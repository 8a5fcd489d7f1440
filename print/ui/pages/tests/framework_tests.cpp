// The page framework against fixture pages: field access, apply, the per-thread objects, and the
// sheet paths of the entry points through the layer's property-sheet host.
#include "entry_points.h"
#include "../../core/tests/entry_test.h"
#include "framework.h"
#include "language.h"
#include "routines.h"

#include <gtest/gtest.h>
#include <win/commctrl.h>
#include <win/user.h>
#include <winp/propsheet.h>
#include <winp/ui.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

// What the sheet callback received.
std::vector<std::pair<UINT, LPARAM>> g_calls;
// Takes the place of the sheet's own callback in contexts made by MakeContext. It keeps the
// function code and the second parameter, and returns 1 so that the code under test goes on as
// after a successful call.
LONG_PTR CALLBACK RecordingSheet(HANDLE, UINT function, LPARAM, LPARAM p2) {
  g_calls.emplace_back(function, p2);
  return 1;
}

// Builds a context without a sheet. The zeroed memory leaves the fields not set here null or 0,
// the driver name goes in with its terminator before FinishUiContext runs, and the caller must
// hand the result to ReleaseUiContext, which ContextPtr does.
UiContext* MakeContext() {
  auto* c = static_cast<UiContext*>(std::calloc(1, sizeof(UiContext)));
  std::char_traits<char16_t>::copy(c->driver_name, kDriverName, std::char_traits<char16_t>::length(kDriverName) + 1);
  FinishUiContext(c);
  c->com_prop_sheet_fn = RecordingSheet;
  return c;
}
struct ContextFree {
  void operator()(UiContext* c) const { ReleaseUiContext(c); }
};
using ContextPtr = std::unique_ptr<UiContext, ContextFree>;

// A fixture page object that counts its lives.
std::atomic<int> g_live_objects{0};
struct FixtureObject {
  FixtureObject() { ++g_live_objects; }
  ~FixtureObject() { --g_live_objects; }
  PlainControl control;
};
// The framework handles page objects as void pointers, so the kind brings its own create and
// delete functions. The cast before delete matters: without it the destructor would not run and
// g_live_objects would not go down.
const PageKind kFixtureKind = {[]() -> void* { return new FixtureObject; },
                               [](void* o) { delete static_cast<FixtureObject*>(o); }};

// The fixture page procedure: the context from the page record, apply on PSN_APPLY.
std::atomic<int> g_applies{0};
// GetPaperPage is called during initialisation so that a shown page has the thread's paper object,
// as a real page would. The apply finds its context through the window, which works because
// InitPageContext stored it there.
INT_PTR CALLBACK FixturePageProc(HWND page, UINT message, WPARAM, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    InitPageContext(page, lparam);
    GetPaperPage();
    return TRUE;
  }
  if (message == WM_NOTIFY && reinterpret_cast<NMHDR*>(lparam)->code == PSN_APPLY) {
    ++g_applies;
    ApplySettings(page, ContextOfWindow(page));
    return TRUE;
  }
  return FALSE;
}

// Base of the framework tests: one fixture procedure serves the document rows and the device page,
// and the paper place gets the counting object. Tests call the framework directly with a context
// from MakeContext, or through a sheet host in the derived class.
class Framework : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    INITCOMMONCONTROLSEX icc{sizeof icc, 0xFF};  // the fixture dialog's up-down control
    InitCommonControlsEx(&icc);
    // The recordings are globals shared by the tests in this process, so counts such as
    // g_calls.size() hold only after this reset.
    g_calls.clear();
    g_applies = 0;
    // Rows count from 1, so the bound is inclusive.
    for (int row = 1; row <= DOCUMENT_PAGE_ROWS; ++row) RegisterDocumentPage(row, FixturePageProc);
    RegisterDevicePage(FixturePageProc);
    RegisterPageKind(kPaperPlace, kFixtureKind);
  }
  void TearDown() override {
    // Page objects belong to the thread, and the next test runs on the same one; left alive, they
    // would be handed to it.
    FreePageObjects();
    EntryTest::TearDown();
  }
};

TEST_F(Framework, PrivateFieldAccess) {
  ContextPtr c(MakeContext());
  // 77 is a marker: the refused reads below must leave the caller's variable as it was.
  WORD duplex = 77;
  EXPECT_EQ(GetPrivateField(c.get(), "NoSuchField", &duplex, 2), E_INVALIDARG);
  EXPECT_EQ(duplex, 77);
  // The size has to match the field. Duplex has 2 bytes, so a request for 4 is refused with the
  // HRESULT form of ERROR_INSUFFICIENT_BUFFER even though more room is claimed than needed.
  EXPECT_EQ(GetPrivateField(c.get(), "Duplex", &duplex, 4), static_cast<HRESULT>(0x8007007AL));
  EXPECT_EQ(duplex, 77);
  EXPECT_EQ(GetPrivateField(nullptr, "Duplex", &duplex, 2), E_PENDING);
  WORD five = 5;
  EXPECT_EQ(SetPrivateField(c.get(), "Duplex", &five, 2), S_OK);
  EXPECT_EQ(c->priv->Duplex, 5);
  EXPECT_EQ(GetPrivateField(c.get(), "Duplex", &duplex, 2), S_OK);
  EXPECT_EQ(duplex, 5);
}

TEST_F(Framework, PublicFieldsAndTheirRepairs) {
  ContextPtr c(MakeContext());
  DEVMODEW* dm = c->pub;
  // What the getter returns and what stays in the settings are checked apart, because they can
  // differ. 1000 copies read as 1 and are rewritten to 1, but a scale of 55 reads as 100 while
  // dmScale keeps 55. The pairs 5 and 6 for duplex and 289 and 290 for media lie on either side of
  // a limit.
  struct Case {
    DWORD selector;
    std::function<void()> store;
    SHORT read;
    std::function<bool()> repaired;
  } cases[] = {
      {DM_COPIES, [&] { dm->dmCopies = 0; }, 1, [&] { return dm->dmCopies == 1; }},
      {DM_COPIES, [&] { dm->dmCopies = 1000; }, 1, [&] { return dm->dmCopies == 1; }},
      {DM_COPIES, [&] { dm->dmCopies = 42; }, 42, [&] { return dm->dmCopies == 42; }},
      {DM_ORIENTATION, [&] { dm->dmOrientation = 3; }, 1, [&] { return dm->dmOrientation == 1; }},
      {DM_DUPLEX, [&] { dm->dmDuplex = 6; }, 1, [&] { return dm->dmDuplex == 1; }},
      {DM_DUPLEX, [&] { dm->dmDuplex = 5; }, 5, [&] { return dm->dmDuplex == 5; }},
      {DM_COLLATE, [&] { dm->dmCollate = -2; }, 0, [&] { return dm->dmCollate == 0; }},
      {DM_SCALE, [&] { dm->dmScale = 55; }, 100, [&] { return dm->dmScale == 55; }},
      {DM_MEDIATYPE, [&] { dm->dmMediaType = 290; }, 1, [&] { return dm->dmMediaType == 1; }},
      {DM_MEDIATYPE, [&] { dm->dmMediaType = 0; }, 1, [&] { return dm->dmMediaType == 1; }},
      {DM_MEDIATYPE, [&] { dm->dmMediaType = 289; }, 289, [&] { return dm->dmMediaType == 289; }},
      {DM_OPPOSITE_SELECTOR, [&] { c->priv->option_Opposite = 0xFFFF; }, 0,
       [&] { return c->priv->option_Opposite == 0; }},
  };
  for (const Case& k : cases) {
    k.store();
    // No row expects -99, so a getter that stores nothing is noticed.
    SHORT v = -99;
    EXPECT_EQ(GetPublicField(c.get(), k.selector, &v), 0);
    EXPECT_EQ(v, k.read) << std::hex << k.selector;
    EXPECT_TRUE(k.repaired()) << std::hex << k.selector;
  }
  SHORT untouched = -99;
  // For a selector the getter does not serve, the output variable keeps its old value, so callers
  // have to initialise it.
  GetPublicField(c.get(), DM_NUP, &untouched);
  EXPECT_EQ(untouched, -99);

  // A scale is written to the public and the private part together; the two must stay equal.
  EXPECT_EQ(SetPublicField(c.get(), DM_SCALE, 80), 0);
  EXPECT_EQ(dm->dmScale, 80);
  EXPECT_EQ(c->priv->scale, 80);
  EXPECT_EQ(SetPublicField(c.get(), DM_MEDIATYPE, -2), 0);
  // dmMediaType is an unsigned 32-bit field, so the short -2 is sign-extended to 0xFFFFFFFE.
  EXPECT_EQ(dm->dmMediaType, 0xFFFFFFFEu);
  // Cleared first so that the next comparison shows exactly which bits the form selector adds.
  dm->dmFields = 0;
  EXPECT_EQ(SetPublicField(c.get(), DM_FORM_SELECTOR, 9), 0);
  EXPECT_EQ(dm->dmFields, static_cast<DWORD>(DM_PAPERLENGTH | DM_PAPERWIDTH | DM_FORMNAME));
  EXPECT_EQ(SetPublicField(c.get(), DM_OPPOSITE_SELECTOR, 1), 0);
  EXPECT_EQ(c->priv->option_Opposite, 1);
  EXPECT_EQ(SetPublicField(c.get(), DM_NUP, 1), E_FAIL);
}

TEST_F(Framework, ApplySettingsCopiesOutAndReports) {
  ContextPtr c(MakeContext());
  // The buffer is filled with 0xAB, and a first byte that still has this value means that nothing
  // was copied.
  std::vector<BYTE> out(5068, 0xAB);
  DOCUMENTPROPERTYHEADER header{};
  header.pdmOut = reinterpret_cast<DEVMODEW*>(out.data());
  header.cbOut = 5068;
  header.fMode = DM_OUT_BUFFER;
  c->header = &header;

  // A missing context is the one case here that returns 0. The others return 1 even when nothing
  // is copied, so the result does not tell whether the caller's buffer was written.
  EXPECT_EQ(ApplySettings(nullptr, nullptr), 0);

  // Two-sided check box: the caller gets 1 with the private Duplex 5.
  c->pub->dmDuplex = 5;
  EXPECT_EQ(ApplySettings(nullptr, c.get()), 1);
  // The caller's buffer holds the public DEVMODEW followed by the driver's private part, so both
  // can be read through DriverDevmode.
  const auto* got = reinterpret_cast<DriverDevmode*>(out.data());
  EXPECT_EQ(got->dm.dmDuplex, 1);
  EXPECT_EQ(got->priv.Duplex, 5);
  EXPECT_EQ(c->applied, 1);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0], std::make_pair(static_cast<UINT>(CPSFUNC_SET_RESULT), static_cast<LPARAM>(CPSUI_OK)));

  // Neither DM_UPDATE nor DM_COPY: nothing copied, OK still sent.
  std::fill(out.begin(), out.end(), 0xAB);
  header.fMode = DM_IN_PROMPT;
  EXPECT_EQ(ApplySettings(nullptr, c.get()), 1);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(g_calls.size(), 2u);

  // A null pdmOut is skipped.
  header.fMode = DM_OUT_BUFFER;
  header.pdmOut = nullptr;
  EXPECT_EQ(ApplySettings(nullptr, c.get()), 1);

  // The device sheet: no copy, no set-result.
  header.pdmOut = reinterpret_cast<DEVMODEW*>(out.data());
  // The output pointer and DM_OUT_BUFFER are in place again, so device_sheet alone is what holds
  // the copy back.
  c->device_sheet = 1;
  g_calls.clear();
  EXPECT_EQ(ApplySettings(nullptr, c.get()), 1);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(Framework, ApplyWithAPageWindowWhosePreviousResultIsZero) {
  ContextPtr c(MakeContext());
  std::vector<BYTE> out(5068, 0xAB);
  DOCUMENTPROPERTYHEADER header{};
  header.pdmOut = reinterpret_cast<DEVMODEW*>(out.data());
  header.cbOut = 5068;
  header.fMode = DM_OUT_BUFFER;
  c->header = &header;
  HWND page = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(900), nullptr,
                                 [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
  ASSERT_NE(page, nullptr);
  // SetWindowLongPtrW returns the previous value, so after this a successful store returns 0, just
  // as a failed one does. The last error is then the only way to tell them apart.
  SetWindowLongPtrW(page, DWLP_MSGRESULT, 0);
  SetLastError(1400);  // a stale error must not read as a failed store
  EXPECT_EQ(ApplySettings(page, c.get()), 1);
  EXPECT_NE(out[0], 0xAB);
  EXPECT_EQ(g_calls.size(), 1u);
  // A dead window: the store fails with an error and the apply ends there, safely.
  DestroyWindow(page);
  // The first apply has written the buffer, so it is refilled to show what the second one does.
  // That one still returns 1, although it copies nothing.
  std::fill(out.begin(), out.end(), 0xAB);
  EXPECT_EQ(ApplySettings(page, c.get()), 1);
  EXPECT_EQ(out[0], 0xAB);
}

// A basic page object with a change tracker: the apply refreshes the favourite name after a change.
struct TrackedPage {
  TrackedPage() : tracker(this) {}
  OptionTracker tracker;
  int renamed = 0;
};
TEST_F(Framework, ApplyRunsTheBasicPagesChangeTracker) {
  // Besides create and delete, this kind has a function that hands out the tracker inside the page
  // and one that is run when the tracker finds a change. The second is counted in renamed.
  PageKind basic{[]() -> void* { return new TrackedPage; }, [](void* o) { delete static_cast<TrackedPage*>(o); },
                 [](void* o) { return &static_cast<TrackedPage*>(o)->tracker; },
                 [](void* o, UiContext*) { ++static_cast<TrackedPage*>(o)->renamed; }};
  RegisterPageKind(kBasicPlace, basic);
  ContextPtr c(MakeContext());
  auto* page = static_cast<TrackedPage*>(GetBasicPage());
  ASSERT_NE(page, nullptr);
  ApplySettings(nullptr, c.get());  // no page activated yet: only the snapshot
  ASSERT_NE(page->tracker.snapshot, nullptr);
  EXPECT_EQ(page->renamed, 0);
  // The tracker needs an activated page and a difference from its snapshot. Page 2 with 4 copies
  // gives both, so the next apply renames once and takes 2 as the owning page.
  c->last_page = 2;
  c->pub->dmCopies = 4;
  ApplySettings(nullptr, c.get());
  EXPECT_EQ(page->renamed, 1);
  EXPECT_EQ(page->tracker.owning_page, 2);
  ApplySettings(nullptr, c.get());  // the new snapshot holds the change
  EXPECT_EQ(page->renamed, 1);
  // The page object is freed while its own delete function is still registered. The empty kind
  // then keeps later tests from getting a TrackedPage.
  FreePageObjects();
  RegisterPageKind(kBasicPlace, PageKind{});
}

// Checks that objects are told apart by the full thread id and not just by its remainder: ids 1000
// and 1512 both leave 488 modulo 512, yet must not share an object.
TEST_F(Framework, ThreadsWhoseIdsMeetModulo512KeepTheirObjects) {
  void* mine = GetPaperPage();
  ASSERT_NE(mine, nullptr);
  DWORD my_id = GetCurrentThreadId();
  bool found = false;
  void* theirs = nullptr;
  // Thread ids cannot be chosen, so short-lived threads are started until one fits. Each is joined
  // before the next begins, which is why found and theirs need no lock.
  for (int i = 0; i < 20000 && !found; ++i) {
    std::thread([&] {
      if (GetCurrentThreadId() % 512 != my_id % 512 || GetCurrentThreadId() == my_id) return;
      found = true;
      theirs = GetPaperPage();
      // Frees the other thread's objects while this thread's are still in use, which is the step
      // that could take away the wrong ones.
      FreePageObjects();
    }).join();
  }
  ASSERT_TRUE(found) << "no thread id met this one modulo 512";
  // The other object is already gone, so theirs serves as a plain address. Mine was alive all the
  // time, so two separate objects cannot have had the same one.
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(GetPaperPage(), mine);  // this thread's object survived the other's free
}

TEST_F(Framework, SharedReferences) {
  struct Counted : UiObject {
    explicit Counted(int* n) : n(n) {}
    ~Counted() override { ++*n; }
    int* n;
  };
  int destroyed = 0;
  UiObject* holder = new Counted(&destroyed);
  // Creating the object does not count as a reference: two adds are balanced by two releases, and
  // the second release destroys it.
  AddSharedRef(holder);
  AddSharedRef(holder);
  // The release takes the address of the holder because it clears the holder along with the last
  // reference. While references remain, the pointer is left as it is.
  ReleaseSharedRef(&holder);
  EXPECT_EQ(destroyed, 0);
  EXPECT_NE(holder, nullptr);
  ReleaseSharedRef(&holder);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(holder, nullptr);
  ReleaseSharedRef(&holder);  // an empty holder
}

TEST_F(Framework, UserDataIsReadOnlyAsWhatItIs) {
  ContextPtr c(MakeContext());
  HWND w = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(900), nullptr,
                              [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
  ASSERT_NE(w, nullptr);
  DialogRecord record{1, c.get()};
  // The window's user data can be a DialogRecord that leads to a context, or a context itself.
  // ContextOfWindow returns one only if the stored pointer is registered, so both forms are tried
  // here.
  InitDialogUserData(w, reinterpret_cast<LPARAM>(&record));
  EXPECT_EQ(ContextOfWindow(w), nullptr);  // neither registered yet
  RegisterDialogRecord(&record);
  RegisterUiContext(c.get());
  EXPECT_EQ(ContextOfWindow(w), c.get());
  PROPSHEETPAGEW psp{};
  psp.lParam = reinterpret_cast<LPARAM>(c.get());
  // For a property page the context comes from the lParam of the page record and is stored in the
  // window directly, replacing the dialog record.
  EXPECT_EQ(InitPageContext(w, reinterpret_cast<LPARAM>(&psp)), c.get());
  EXPECT_EQ(GetWindowLongPtrW(w, DWLP_USER), reinterpret_cast<LONG_PTR>(c.get()));
  // The window still holds the pointer and the context is still alive; taking it off the register
  // is enough to make the lookup return null.
  UnregisterDialogRecord(&record);
  UnregisterUiContext(c.get());
  EXPECT_EQ(ContextOfWindow(w), nullptr);
  DestroyWindow(w);
}

// ---- the sheet paths ----

class Sheets : public Framework {
 protected:
  // Prepares a document header that asks for a prompt and for output into out_. cbOut has to agree
  // with the size of that buffer, and its 0xAB filling shows whether a sheet has written to it.
  void SetUp() override {
    Framework::SetUp();
    printer_ = add_printer();
    header_.cbSize = sizeof header_;
    header_.hPrinter = printer_;
    header_.pszPrinterName = const_cast<LPWSTR>(kPrinterName);
    header_.pdmOut = reinterpret_cast<DEVMODEW*>(out_.data());
    header_.cbOut = 5068;
    header_.fMode = DM_IN_PROMPT | DM_OUT_BUFFER;
  }
  HANDLE printer_ = nullptr;
  std::vector<BYTE> out_ = std::vector<BYTE>(5068, 0xAB);
  DOCUMENTPROPERTYHEADER header_{};
};

TEST_F(Sheets, DocumentSheetRegistersItsPages) {
  winp::PropertySheetHost host(DrvDocumentPropertySheets, reinterpret_cast<LPARAM>(&header_));
  ASSERT_EQ(host.init(), 1);
  ASSERT_EQ(host.pages().size(), 4u);
  const char16_t* titles[] = {u"Basic", u"Paper", u"Layout", u"Watermark"};
  const WORD templates[] = {111, 693, 626, 645};
  for (size_t i = 0; i < 4; ++i) {
    const PROPSHEETPAGEW& p = host.pages()[i].page;
    EXPECT_EQ(host.pages()[i].title, titles[i]);
    // pszTemplate carries a resource id made with MAKEINTRESOURCE, not a string, so it is compared
    // as a number and must not be dereferenced.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.pszTemplate), templates[i]);
    EXPECT_EQ(p.dwFlags & (PSP_USEICONID | PSP_HASHELP | PSP_USETITLE),
              static_cast<DWORD>(PSP_USEICONID | PSP_HASHELP | PSP_USETITLE));
    // The release callback belongs to the first page alone, so its work is done once for a sheet
    // and not four times.
    EXPECT_EQ((p.dwFlags & PSP_USECALLBACK) != 0, i == 0);
    // The pages and the sheet share one context: the pointer in UserData is also the lParam that
    // InitPageContext reads.
    EXPECT_EQ(p.lParam, static_cast<LPARAM>(host.info().UserData));
  }
  auto* context = reinterpret_cast<UiContext*>(host.info().UserData);
  EXPECT_EQ(context->header, &header_);
  ASSERT_EQ(host.get_info_header(), 1);
  EXPECT_EQ(host.title(), kPrinterName);
  EXPECT_EQ(host.info_header().IconID, 64082u);
  EXPECT_EQ(host.info_header().Flags, PSUIHDRF_PROPTITLE);
  EXPECT_EQ(host.info_header().hInst, context->language);
  // An OK without an apply of the pages copies nothing.
  EXPECT_EQ(host.set_result(CPSUI_OK), 1);
  EXPECT_EQ(out_[0], 0xAB);
  EXPECT_EQ(host.info().Result, static_cast<ULONG_PTR>(CPSUI_OK));
  EXPECT_EQ(host.destroy(), 1);
}

TEST_F(Sheets, RefusedPagesAndMissingHeader) {
  winp::PropertySheetHost host(DrvDocumentPropertySheets, reinterpret_cast<LPARAM>(&header_));
  // The host accepts pages 0 and 1 and refuses the rest. Initialisation still succeeds, because a
  // sheet with some of its pages is usable.
  host.refuse_pages_from(2);
  ASSERT_EQ(host.init(), 1);
  EXPECT_EQ(host.pages().size(), 2u);
  host.destroy();
  winp::PropertySheetHost none(DrvDocumentPropertySheets, 0);
  EXPECT_EQ(none.init(), -1);
  PROPSHEETUI_INFO info{};
  // The header is valid here, so the -1 comes from the unknown reason and not from a missing
  // header.
  info.Reason = 9;
  info.lParamInit = reinterpret_cast<LPARAM>(&header_);
  EXPECT_EQ(DrvDocumentPropertySheets(&info, 0), -1);
}

TEST_F(Sheets, NoRegisteredPageFails) {
  // Registering null takes a row out again. With no page left to show, initialisation fails; the
  // next SetUp registers the rows anew.
  for (int row = 1; row <= DOCUMENT_PAGE_ROWS; ++row) RegisterDocumentPage(row, nullptr);
  winp::PropertySheetHost host(DrvDocumentPropertySheets, reinterpret_cast<LPARAM>(&header_));
  EXPECT_EQ(host.init(), -1);
  EXPECT_TRUE(host.pages().empty());
}

TEST_F(Sheets, ApplyThenCancelKeepsWhatApplyCopied) {
  winp::PropertySheetHost host(DrvDocumentPropertySheets, reinterpret_cast<LPARAM>(&header_));
  ASSERT_EQ(host.init(), 1);
  auto* context = reinterpret_cast<UiContext*>(host.info().UserData);
  context->pub->dmCopies = 7;
  ASSERT_EQ(ApplySettings(nullptr, context), 1);  // what a page's PSN_APPLY does
  EXPECT_EQ(reinterpret_cast<DEVMODEW*>(out_.data())->dmCopies, 7);
  // Edited again, then cancelled: SET_RESULT with CANCEL leaves the caller's copy alone.
  context->pub->dmCopies = 9;
  EXPECT_EQ(host.set_result(CPSUI_CANCEL), 1);
  EXPECT_EQ(reinterpret_cast<DEVMODEW*>(out_.data())->dmCopies, 7);
  // The release of the first page applies again once applied.
  PROPSHEETPAGEW first = host.pages()[0].page;
  // The sheet goes on to create a page only if PSPCB_CREATE gets a nonzero answer. PSPCB_RELEASE
  // is the call that copies, which is why 9 arrives below.
  EXPECT_EQ(PageReleaseCallback(nullptr, PSPCB_CREATE, &first), 1u);
  EXPECT_EQ(PageReleaseCallback(nullptr, PSPCB_RELEASE, &first), 1u);
  EXPECT_EQ(reinterpret_cast<DEVMODEW*>(out_.data())->dmCopies, 9);
  EXPECT_EQ(PageReleaseCallback(nullptr, 7, &first), 0u);
  host.destroy();
}

TEST_F(Sheets, NestedSheetsOnOneThreadShareObjectsUntilTheLast) {
  winp::PropertySheetHost outer(DrvDocumentPropertySheets, reinterpret_cast<LPARAM>(&header_));
  ASSERT_EQ(outer.init(), 1);
  void* object = GetPaperPage();
  // The count is taken while the outer sheet holds its paper object, so it includes that one and
  // must drop by exactly one at the end.
  int live = g_live_objects;
  {
    winp::PropertySheetHost inner(DrvDocumentPropertySheets, reinterpret_cast<LPARAM>(&header_));
    ASSERT_EQ(inner.init(), 1);
    EXPECT_EQ(GetPaperPage(), object);
    // Ending the inner sheet must not free the thread's objects, or the outer pages would be left
    // with dangling pointers.
    inner.destroy();
  }
  EXPECT_EQ(g_live_objects, live);  // the outer sheet's pages still use it
  EXPECT_EQ(GetPaperPage(), object);
  outer.destroy();
  EXPECT_EQ(g_live_objects, live - 1);
}

TEST_F(Sheets, ReadOnlyFollowsNoPermission) {
  header_.fMode |= DM_NOPERMISSION;
  winp::PropertySheetHost host(DrvDocumentPropertySheets, reinterpret_cast<LPARAM>(&header_));
  ASSERT_EQ(host.init(), 1);
  EXPECT_EQ(reinterpret_cast<UiContext*>(host.info().UserData)->read_only, 1);
  host.destroy();
}

TEST_F(Sheets, DeviceSheetHasOnePageAndCopiesNoDevmode) {
  DEVICEPROPERTYHEADER device{};
  device.cbSize = sizeof device;
  device.hPrinter = printer_;
  device.pszPrinterName = const_cast<LPWSTR>(kPrinterName);
  // The device entry point takes a different header type through the same lParam, and no output
  // buffer is part of it.
  winp::PropertySheetHost host(DrvDevicePropertySheets, reinterpret_cast<LPARAM>(&device));
  ASSERT_EQ(host.init(), 1);
  ASSERT_EQ(host.pages().size(), 1u);
  EXPECT_EQ(host.pages()[0].title, u"Device");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(host.pages()[0].page.pszTemplate), 651u);
  EXPECT_TRUE(host.pages()[0].page.dwFlags & PSP_USECALLBACK);
  auto* context = reinterpret_cast<UiContext*>(host.info().UserData);
  EXPECT_EQ(context->device_sheet, 1);
  EXPECT_EQ(host.get_info_header(), 1);
  EXPECT_EQ(host.title(), kPrinterName);
  EXPECT_EQ(host.set_result(CPSUI_OK), 1);
  EXPECT_EQ(host.info().Result, static_cast<ULONG_PTR>(CPSUI_OK));
  EXPECT_TRUE(host.results().empty());  // the device apply sends no set-result
  host.destroy();
  EXPECT_EQ(DrvDevicePropertySheets(nullptr, 0), -1);
}

TEST_F(Sheets, ShownSheetAppliesThroughItsPages) {
  winp::PropertySheetHost host(DrvDocumentPropertySheets, reinterpret_cast<LPARAM>(&header_));
  std::vector<winp::ui::Step> steps;
  std::string error;
  ASSERT_TRUE(winp::ui::parse_steps("activate 1\nok\n", steps, &error)) << error;
  // The steps are queued beforehand because show runs the sheet to its end and returns only after
  // the queued OK has closed it.
  winp::ui::queue_steps(steps);
  LONG result = host.show(nullptr);
  // Steps that were not used would otherwise be played into the next sheet.
  winp::ui::clear_steps();
  EXPECT_EQ(result, CPSUI_OK);
  EXPECT_GT(g_applies, 0);
  EXPECT_NE(out_[0], 0xAB);  // OK hands the caller the settings
  EXPECT_EQ(reinterpret_cast<DriverDevmode*>(out_.data())->dm.dmSize, sizeof(DEVMODEW));
}

TEST_F(Sheets, CancelledShownSheetLeavesTheCallerAlone) {
  winp::PropertySheetHost host(DrvDocumentPropertySheets, reinterpret_cast<LPARAM>(&header_));
  std::vector<winp::ui::Step> steps;
  std::string error;
  ASSERT_TRUE(winp::ui::parse_steps("cancel\n", steps, &error)) << error;
  winp::ui::queue_steps(steps);
  EXPECT_EQ(host.show(nullptr), CPSUI_CANCEL);
  winp::ui::clear_steps();
  // The whole buffer is compared, so a change to any of its 5068 bytes would show.
  EXPECT_EQ(std::vector<BYTE>(5068, 0xAB), out_);
}

TEST_F(Sheets, TwoSheetsOnTwoThreadsAtOnce) {
  // Two handles to the same printer, so that the sheets share the printer but not the handle.
  HANDLE printers[2] = {printer_, open_printer(kPrinterName)};
  std::atomic<int> ready{0};
  std::vector<BYTE> outs[2] = {std::vector<BYTE>(5068, 0xAB), std::vector<BYTE>(5068, 0xAB)};
  int copies_seen[2] = {0, 0};
  void* objects[2] = {nullptr, nullptr};
  auto sheet = [&](int n) {
    // A copy of the header for this thread; the printer handle and the output buffer are replaced
    // so that neither sheet writes into the other's.
    DOCUMENTPROPERTYHEADER header = header_;
    header.hPrinter = printers[n];
    header.pdmOut = reinterpret_cast<DEVMODEW*>(outs[n].data());
    // Both threads wait here for each other, so that their rounds overlap instead of running one
    // after the other.
    ++ready;
    while (ready < 2) std::this_thread::yield();
    for (int round = 0; round < 20; ++round) {
      winp::PropertySheetHost host(DrvDocumentPropertySheets, reinterpret_cast<LPARAM>(&header));
      // A failed start leaves copies_seen at 0, and the comparison after the joins reports it.
      if (host.init() != 1) return;
      host.get_info_header();
      objects[n] = GetPaperPage();
      auto* context = reinterpret_cast<UiContext*>(host.info().UserData);
      // Thread 0 writes 10 copies and thread 1 writes 11, so settings that crossed over would show
      // as the wrong number.
      context->pub->dmCopies = static_cast<short>(10 + n);
      ApplySettings(nullptr, context);
      host.set_result(CPSUI_OK);
      host.destroy();
    }
    copies_seen[n] = reinterpret_cast<DEVMODEW*>(outs[n].data())->dmCopies;
  };
  std::thread a(sheet, 0), b(sheet, 1);
  a.join();
  b.join();
  EXPECT_EQ(copies_seen[0], 10);
  EXPECT_EQ(copies_seen[1], 11);
  EXPECT_NE(objects[0], nullptr);
  EXPECT_NE(objects[0], objects[1]);
}

// ---- shared routines ----

TEST_F(Framework, NamesTraysAndRows) {
  // An array and not a literal pointer, because the stripping edits the text in place.
  WCHAR name[] = u"a<b>c";
  EXPECT_FALSE(IsValidFavoriteName(name));
  StripInvalidNameChars(name);
  EXPECT_EQ(std::u16string(name), u"abc");
  EXPECT_FALSE(IsValidFavoriteName(u"v1.2"));
  EXPECT_TRUE(IsValidFavoriteName(u"Office draft"));
  // The x at the end is the one character allowed in a name, so a single forbidden one left behind
  // would fail the comparison.
  WCHAR all[] = u"<>(),;?:|\\/'.\"*x";
  StripInvalidNameChars(all);
  EXPECT_EQ(std::u16string(all), u"x");

  ContextPtr c(MakeContext());
  // 15 is none of the three sources mapped below, so it shows that the unknown tray 5 changes
  // nothing.
  c->pub->dmDefaultSource = 15;
  SetSourceFromTray(5, c.get());
  EXPECT_EQ(c->pub->dmDefaultSource, 15);
  for (auto [tray, source] : {std::pair{0, 7}, {1, 4}, {2, 1}}) {
    SetSourceFromTray(tray, c.get());
    EXPECT_EQ(c->pub->dmDefaultSource, source);
  }

  PaperMediaIndex index(c.get());
  // The index turns a paper or media code into a row counted from 0. Codes without a row give -1:
  // negative and very large ones, but also small ones such as 2 for paper and 3 for media.
  EXPECT_EQ(index.PaperRow(1), 0);
  EXPECT_EQ(index.PaperRow(288), 23);
  EXPECT_EQ(index.MediaRow(261), 5);
  for (int code : {-1, 512, 0x7FFF, -32768, 2}) EXPECT_EQ(index.PaperRow(code), -1) << code;
  for (int code : {-1, 512, 65535, 3}) EXPECT_EQ(index.MediaRow(code), -1) << code;

  WCHAR modified[130];
  EXPECT_EQ(LoadModifiedName(modified, nullptr), 0);
}

TEST_F(Framework, BrowseForFileRefusesAPathItWouldCut) {
  std::filesystem::create_directories(host(u"C:\\pictures"));
  WCHAR path[256] = u"C:\\pictures";
  // 3 + 300 + 4 = 307 characters, more than the 256 that path can hold.
  std::u16string long_name = u"C:\\" + std::u16string(300, u'p') + u".bmp";
  winp::ui::clear_steps();
  std::vector<winp::ui::Step> steps;
  std::string error;
  ASSERT_TRUE(winp::ui::parse_steps("answer file " + std::string(long_name.begin(), long_name.end()) + "\n" +
                                        "answer file C:\\pictures\\logo.bmp\n",
                                    steps, &error))
      << error;
  // Running the steps now puts both answers in line: the first browse gets the long path, the
  // second the short one.
  for (const auto& s : steps) ASSERT_TRUE(winp::ui::run_step(s, &error)) << error;
  // The refusal returns 0 and leaves the old path whole. The filter is a list of strings ended by
  // an empty one, made by the written \0 and the literal's own terminator.
  EXPECT_EQ(BrowseForFile(nullptr, path, u"Bitmaps\0*.bmp\0"), 0);
  EXPECT_EQ(std::u16string(path), u"C:\\pictures");
  EXPECT_EQ(BrowseForFile(nullptr, path, u"Bitmaps\0*.bmp\0"), 1);
  EXPECT_EQ(std::u16string(path), u"C:\\pictures\\logo.bmp");
  winp::ui::clear_steps();
}

TEST_F(Framework, MessageBoxTextsCaptionsAndFlags) {
  ContextPtr c(MakeContext());
  ASSERT_EQ(LoadLanguageLibrary(&c->language), 0u);
  ::setenv("WINUI_BOXES", "strict", 1);  // an unanswered box fails instead of waiting
  winp::ui::clear_message_boxes();
  // Answers are used up in the order of the boxes: three OKs for the warning, the error and the
  // media warning, then No for the question.
  for (int i = 0; i < 3; ++i) winp::ui::script_box_answer(IDOK);
  winp::ui::script_box_answer(IDNO);
  ShowWarning(nullptr, c.get(), 106);
  ShowError(nullptr, c.get(), 216);
  ShowMediaWarning(nullptr, c.get(), 9999);  // a code outside the table joins an empty name
  EXPECT_EQ(ShowQuestion(nullptr, c.get(), 126), IDNO);
  auto boxes = winp::ui::message_boxes();
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[0].text, u"Basic");
  EXPECT_EQ(boxes[0].caption.empty(), false);
  EXPECT_EQ(boxes[0].flags & MB_ICONMASK, static_cast<UINT>(MB_ICONWARNING));
  EXPECT_EQ(boxes[1].flags & MB_ICONMASK, static_cast<UINT>(MB_ICONERROR));
  // The flags hold buttons and icon together, so each part is masked out before it is compared.
  EXPECT_EQ(boxes[3].flags & MB_TYPEMASK, static_cast<UINT>(MB_YESNO));
  // 259 characters and a terminator fill a buffer of 260, so the joined text must not grow beyond
  // that.
  EXPECT_LE(boxes[2].text.size(), 259u);
  EXPECT_EQ(boxes[0].flags & (MB_RTLREADING | MB_RIGHT), 0u);
  winp::ui::clear_message_boxes();
}

}  // namespace
