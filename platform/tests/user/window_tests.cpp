// Classes, window handles, creation and destruction, text, longs,
// subclassing, properties, hierarchy, geometry, focus and activation.
#include "user_fixture.h"

#include <win/gdi.h>

#include <algorithm>
#include <functional>
#include <string>

using winp::testing::Seen;
using winp::testing::UserTest;

class Windows : public UserTest {};

// Follows one class from registration to removal, looking it up by name, through a copy and by
// atom. The window made here has to be destroyed before the class can be unregistered, so the
// order of the last steps matters.
TEST_F(Windows, ClassesRegisterOnceAndAreCopied) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"Twice";
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  ASSERT_NE(wc.hCursor, nullptr);
  ATOM a = RegisterClassW(&wc);
  ASSERT_NE(a, 0);
  // Clearing the error first means that the code checked afterwards cannot be left over from an
  // earlier call. The same pattern is used throughout these tests.
  SetLastError(0);
  EXPECT_EQ(RegisterClassW(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

  // A copy under another name behaves like the original (the way a program
  // makes its own dialog class from a system one).
  WNDCLASSW copy{};
  // The name is given in lower case on purpose, as class lookups ignore case.
  ASSERT_TRUE(GetClassInfoW(nullptr, u"twice", &copy));
  EXPECT_EQ(copy.lpfnWndProc, wc.lpfnWndProc);
  copy.lpszClassName = u"TwiceCopy";
  ASSERT_NE(RegisterClassW(&copy), 0);

  // The atom returned by RegisterClassW stands in for the class name here.
  HWND h = CreateWindowExW(0, MAKEINTATOM(a), u"t", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  WCHAR name[64];
  // The result counts the characters without the terminator, so "Twice" gives 5, and the name
  // comes back in the case it was registered with.
  EXPECT_EQ(GetClassNameW(h, name, 64), 5);
  EXPECT_EQ(std::u16string(name), u"Twice");
  HCURSOR other = LoadCursorW(nullptr, IDC_WAIT);
  // The return value is the cursor being replaced, which must still be the one given at
  // registration.
  EXPECT_EQ(SetClassLongPtrW(h, GCL_HCURSOR, reinterpret_cast<LONG_PTR>(other)),
            reinterpret_cast<ULONG_PTR>(wc.hCursor));
  EXPECT_EQ(GetClassLongPtrW(h, GCL_HCURSOR), reinterpret_cast<ULONG_PTR>(other));

  SetLastError(0);
  // The window h is still alive, so the class must be refused removal; after DestroyWindow the
  // same call succeeds.
  EXPECT_FALSE(UnregisterClassW(u"Twice", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  DestroyWindow(h);
  EXPECT_TRUE(UnregisterClassW(u"Twice", nullptr));
  EXPECT_TRUE(UnregisterClassW(u"TwiceCopy", nullptr));

  SetLastError(0);
  EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  SetLastError(0);
  // A child style with no parent is refused at creation, with an error of its own that differs
  // from the one for an unknown class.
  EXPECT_EQ(make(WS_CHILD), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_TLW_WITH_WSCHILD);
}

// A handle must stay dead even when the place its window held is used again, so no later handle
// may equal it and calls through it must fail instead of reaching a newer window.
TEST_F(Windows, ADestroyedHandleNeverReachesALaterWindow) {
  HWND first = make();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(DestroyWindow(first));
  // Make enough windows to reuse the slot a few times over.
  std::vector<HWND> later;
  for (int i = 0; i < 50; ++i) {
    HWND h = make();
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h, first);
    later.push_back(h);
    // Destroying the windows with an odd index frees places for the next rounds, while the 25 with
    // an even index stay alive and are left for TearDown().
    if (i % 2) DestroyWindow(h);
  }
  // Each entry compares the result with that function's own failure value, 0 or FALSE. The text
  // goes into the failure message, because the loop runs them all from the same line.
  struct Case {
    const char* what;
    std::function<bool()> call;
  } cases[] = {
      {"SendMessageW", [&] { return SendMessageW(first, WM_GETTEXTLENGTH, 0, 0) == 0; }},
      {"PostMessageW", [&] { return PostMessageW(first, WM_USER, 0, 0) == FALSE; }},
      {"SetWindowTextW", [&] { return SetWindowTextW(first, u"x") == FALSE; }},
      {"GetWindowLongPtrW", [&] { return GetWindowLongPtrW(first, GWL_STYLE) == 0; }},
      {"ShowWindow", [&] { return ShowWindow(first, SW_SHOW) == FALSE; }},
      {"DestroyWindow", [&] { return DestroyWindow(first) == FALSE; }},
      {"SetPropW", [&] { return SetPropW(first, u"p", reinterpret_cast<HANDLE>(1)) == FALSE; }},
      {"SetTimer", [&] { return SetTimer(first, 1, 100, nullptr) == 0; }},
      {"InvalidateRect", [&] { return InvalidateRect(first, nullptr, TRUE) == FALSE; }},
  };
  EXPECT_FALSE(IsWindow(first));
  for (auto& c : cases) {
    SetLastError(0);
    EXPECT_TRUE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE) << c.what;
  }
}

TEST_F(Windows, CreationAndDestructionSendTheirMessagesInOrder) {
  HWND parent = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  HWND child = make(WS_CHILD | WS_VISIBLE, parent, 5);
  ASSERT_NE(child, nullptr);
  // The log has been running since SetUp(), and seen() keeps the order of arrival: two messages
  // for the parent, then two for the child, which makes 4.
  auto created = seen({WM_NCCREATE, WM_CREATE});
  ASSERT_EQ(created.size(), 4u);
  EXPECT_EQ(created[0].hwnd, parent);
  EXPECT_EQ(created[0].msg, UINT(WM_NCCREATE));
  EXPECT_EQ(created[1].msg, UINT(WM_CREATE));
  auto* cs = reinterpret_cast<CREATESTRUCTW*>(created[3].lparam);
  (void)cs;  // the record lived only during the call

  // While its WM_DESTROY runs the window still exists; parents hear WM_DESTROY
  // before their children and WM_NCDESTROY after them.
  bool alive_in_destroy = false;
  // The handler captures locals by reference, so it must not be called after this body ends.
  // TearDown() clears it before it destroys any windows left over. Returning false lets
  // DefWindowProcW go on with the message.
  handler = [&](HWND h, UINT m, WPARAM, LPARAM, LRESULT&) {
    if (m == WM_DESTROY && h == parent) alive_in_destroy = IsWindow(parent) && IsWindow(child);
    return false;
  };
  // Drops the creation messages, so the log read next covers just the destruction.
  clear_seen();
  ASSERT_TRUE(DestroyWindow(parent));
  auto gone = seen({WM_DESTROY, WM_NCDESTROY});
  ASSERT_EQ(gone.size(), 4u);
  EXPECT_EQ(gone[0].hwnd, parent);
  EXPECT_EQ(gone[0].msg, UINT(WM_DESTROY));
  EXPECT_EQ(gone[1].hwnd, child);
  EXPECT_EQ(gone[1].msg, UINT(WM_DESTROY));
  EXPECT_EQ(gone[2].hwnd, child);
  EXPECT_EQ(gone[2].msg, UINT(WM_NCDESTROY));
  EXPECT_EQ(gone[3].hwnd, parent);
  EXPECT_EQ(gone[3].msg, UINT(WM_NCDESTROY));
  EXPECT_TRUE(alive_in_destroy);
  EXPECT_FALSE(IsWindow(child));
}

TEST_F(Windows, CreateRefusedByTheWindowLeavesNothing) {
  // Answering WM_CREATE with -1 makes CreateWindowExW destroy the new window and return null.
  // Returning true stops proc() from replacing that answer with the default one.
  handler = [](HWND, UINT m, WPARAM, LPARAM, LRESULT& r) {
    if (m != WM_CREATE) return false;
    r = -1;
    return true;
  };
  // The count of user objects is compared before and after, so a window object left behind by the
  // failed creation would show up as a difference.
  DWORD before = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
  EXPECT_EQ(make(), nullptr);
  EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS), before);
  // WM_NCCREATE had already been accepted when WM_CREATE refused, so the half-made window still
  // goes through both destruction messages.
  auto msgs = seen_msgs({WM_DESTROY, WM_NCDESTROY});
  EXPECT_EQ(msgs, (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
}

TEST_F(Windows, AWindowDestroyedInsideItsOwnHandlerFinishesIt) {
  HWND h = make();
  std::string after;
  // After the handler returns false, proc() passes the now dead handle on to DefWindowProcW, so
  // this also covers default handling of a message whose window has gone.
  handler = [&](HWND w, UINT m, WPARAM, LPARAM, LRESULT&) {
    if (m != WM_USER) return false;
    EXPECT_TRUE(DestroyWindow(w));
    // The handler goes on after its window is gone; the handle is dead.
    after = IsWindow(w) ? "alive" : "dead";
    SetLastError(0);
    EXPECT_EQ(GetWindowLongPtrW(w, GWL_STYLE), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    return false;
  };
  // SendMessageW runs the handler before it returns, so the value of after can be checked straight
  // away.
  SendMessageW(h, WM_USER, 0, 0);
  EXPECT_EQ(after, "dead");
  // A close passed on to DefWindowProc destroys the window too.
  HWND c = make();
  handler = nullptr;
  SendMessageW(c, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(c));
}

TEST_F(Windows, TextCopiesKeepTheWindowsRules) {
  HWND h = make(WS_POPUP, nullptr, 0, 0, RECT{0, 0, 10, 10}, u"Hello");
  // The count includes the terminator. With 3 the buffer gets "He" and a zero and the result is 2;
  // 6 is the smallest count that holds all of "Hello"; 0 writes nothing, so the filler is still
  // there.
  struct Case {
    int count;
    int result;
    std::u16string text;  // what the buffer holds after the call
  } cases[] = {
      {0, 0, u"######"}, {1, 0, u""}, {3, 2, u"He"}, {5, 4, u"Hell"}, {6, 5, u"Hello"}, {40, 5, u"Hello"},
  };
  for (auto& c : cases) {
    WCHAR buf[64];
    std::fill(std::begin(buf), std::end(buf), u'#');
    // Ends the filler after six characters, so that the untouched buffer reads as "######".
    // "Hello" with its terminator fills places 0 to 5 and does not depend on this zero.
    buf[6] = 0;
    EXPECT_EQ(SendMessageW(h, WM_GETTEXT, c.count, reinterpret_cast<LPARAM>(buf)), c.result) << c.count;
    EXPECT_EQ(std::u16string(buf), c.text) << c.count;
  }
  EXPECT_EQ(GetWindowTextLengthW(h), 5);
  ASSERT_TRUE(SetWindowTextW(h, u"Other text"));
  WCHAR buf[8];
  // "Other text" has 10 characters, but a buffer of 8 holds 7 of them and the terminator.
  EXPECT_EQ(GetWindowTextW(h, buf, 8), 7);
  EXPECT_EQ(std::u16string(buf), u"Other t");
  // A null text is accepted and leaves the window with an empty title, not the former one.
  ASSERT_TRUE(SetWindowTextW(h, nullptr));
  EXPECT_EQ(GetWindowTextLengthW(h), 0);
}

namespace {
// Holds the procedure that was in place before subclassing; sub_proc() needs it for every message
// it does not answer itself, so it is set right after the replacement.
WNDPROC g_old_proc;
int g_sub_calls;
// Answers one private message with 77 and counts it. The rest goes through CallWindowProcW, the
// documented way to call a procedure value obtained from SetWindowLongPtrW.
LRESULT CALLBACK sub_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_USER + 1) {
    ++g_sub_calls;
    return 77;
  }
  return CallWindowProcW(g_old_proc, h, m, w, l);
}
}  // namespace

TEST_F(Windows, SubclassingReplacesTheProcedureAndPassesTheRestOn) {
  HWND h = make();
  g_sub_calls = 0;
  // The call returns the procedure it replaces. Here that leads to the fixture's recording
  // procedure, which is why forwarded messages still appear in the log.
  g_old_proc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(sub_proc)));
  ASSERT_NE(g_old_proc, nullptr);
  EXPECT_EQ(GetWindowLongPtrW(h, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(sub_proc));
  EXPECT_EQ(SendMessageW(h, WM_USER + 1, 0, 0), 77);
  EXPECT_EQ(g_sub_calls, 1);
  clear_seen();
  SetWindowTextW(h, u"through");  // reaches the old procedure
  // One entry shows that WM_SETTEXT was forwarded exactly once. The title read back afterwards
  // shows that the default handling behind it ran too.
  EXPECT_EQ(seen_msgs({WM_SETTEXT}).size(), 1u);
  WCHAR buf[16];
  GetWindowTextW(h, buf, 16);
  EXPECT_EQ(std::u16string(buf), u"through");
}

TEST_F(Windows, LongsAndExtraBytes) {
  HWND h = make(WS_POPUP | WS_BORDER, nullptr, 0, WS_EX_TOOLWINDOW);
  EXPECT_EQ(DWORD(GetWindowLongPtrW(h, GWL_STYLE)), DWORD(WS_POPUP | WS_BORDER));
  EXPECT_EQ(DWORD(GetWindowLongPtrW(h, GWL_EXSTYLE)), DWORD(WS_EX_TOOLWINDOW));
  // The setter returns the former value, which is 0 for a new window. That is a success here,
  // although 0 is also what a failure gives.
  EXPECT_EQ(SetWindowLongPtrW(h, GWLP_USERDATA, 1234), 0);
  EXPECT_EQ(GetWindowLongPtrW(h, GWLP_USERDATA), 1234);
  // Two pointer-sized extra slots, the second ending the extra bytes.
  EXPECT_EQ(SetWindowLongPtrW(h, sizeof(LONG_PTR), -5), 0);
  EXPECT_EQ(GetWindowLongPtrW(h, sizeof(LONG_PTR)), -5);
  // The 32-bit read at the same offset takes the low half of the stored 64-bit value; for -5 that
  // half is still -5 when read as a signed number.
  EXPECT_EQ(GetWindowLongW(h, sizeof(LONG_PTR)), -5);
  // The class has room for two slots, 16 bytes when a LONG_PTR has 8. A read at 9 would end at 17,
  // past the room; 16 starts at its very end; and -100 is not one of the predefined negative
  // indexes.
  for (int bad : {int(sizeof(LONG_PTR)) + 1, 2 * int(sizeof(LONG_PTR)), -100}) {
    SetLastError(0);
    EXPECT_EQ(GetWindowLongPtrW(h, bad), 0) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX) << bad;
    SetLastError(0);
    EXPECT_EQ(SetWindowLongPtrW(h, bad, 1), 0) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX) << bad;
  }
}

TEST_F(Windows, PropertiesByNameAndAtom) {
  HWND h = make();
  ASSERT_TRUE(SetPropW(h, u"Instance", reinterpret_cast<HANDLE>(0x10)));
  // Property names ignore case, so the three spellings used in this test reach one entry.
  EXPECT_EQ(GetPropW(h, u"INSTANCE"), reinterpret_cast<HANDLE>(0x10));
  ASSERT_TRUE(SetPropW(h, u"instance", reinterpret_cast<HANDLE>(0x20)));  // the same property
  // A property can be keyed by an atom as well as by a string, and the two entries live side by
  // side on the window.
  ASSERT_TRUE(SetPropW(h, MAKEINTATOM(0xC123), reinterpret_cast<HANDLE>(0x30)));
  EXPECT_EQ(GetPropW(h, MAKEINTATOM(0xC123)), reinterpret_cast<HANDLE>(0x30));
  // RemovePropW returns the stored value. Getting 0x20 shows that the second SetPropW replaced
  // 0x10 and did not add another entry, and the null from the next lookup confirms it.
  EXPECT_EQ(RemovePropW(h, u"Instance"), reinterpret_cast<HANDLE>(0x20));
  EXPECT_EQ(GetPropW(h, u"Instance"), nullptr);
  EXPECT_EQ(RemovePropW(h, u"Instance"), nullptr);
  EXPECT_EQ(GetPropW(make(), MAKEINTATOM(0xC123)), nullptr);  // per window
}

TEST_F(Windows, HierarchyOwnersAndLookups) {
  HWND main = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, 0, 0, RECT{0, 0, 300, 200}, u"Main");
  HWND a = make(WS_CHILD | WS_VISIBLE, main, 101);
  HWND b = make(WS_CHILD | WS_VISIBLE, main, 102);
  // The owner asked for is the child a, but a child cannot own a window, so its top-level ancestor
  // main is taken instead, as the GW_OWNER check shows.
  HWND popup = make(WS_POPUP | WS_VISIBLE, a, 0, 0, RECT{5, 5, 50, 50}, u"Pop");  // owned by main's root
  ASSERT_TRUE(a && b && popup);

  EXPECT_EQ(GetParent(a), main);
  EXPECT_EQ(GetParent(popup), main);  // a pop-up's parent is its owner
  EXPECT_EQ(GetWindow(popup, GW_OWNER), main);
  EXPECT_EQ(GetParent(main), nullptr);
  EXPECT_EQ(GetAncestor(a, GA_ROOT), main);
  // Children keep their creation order, the tab order of dialogs.
  EXPECT_EQ(GetWindow(main, GW_CHILD), a);
  EXPECT_EQ(GetWindow(a, GW_HWNDNEXT), b);
  EXPECT_EQ(GetWindow(b, GW_HWNDNEXT), nullptr);
  EXPECT_EQ(GetWindow(b, GW_HWNDPREV), a);
  EXPECT_EQ(GetDlgItem(main, 102), b);
  EXPECT_EQ(GetDlgCtrlID(b), 102);
  SetLastError(0);
  EXPECT_EQ(GetDlgItem(main, 999), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CONTROL_ID_NOT_FOUND);
  EXPECT_TRUE(IsChild(main, a));
  // IsChild follows parent links and not ownership, so an owned pop-up does not count even though
  // GetParent names main for it.
  EXPECT_FALSE(IsChild(main, popup));

  EXPECT_EQ(GetWindow(main, GW_ENABLEDPOPUP), popup);
  EXPECT_EQ(GetLastActivePopup(main), popup);  // it was activated when shown
  // A disabled pop-up is no longer a candidate: GW_ENABLEDPOPUP finds nothing, and the last active
  // pop-up falls back to main itself.
  EnableWindow(popup, FALSE);
  EXPECT_EQ(GetWindow(main, GW_ENABLEDPOPUP), nullptr);
  EXPECT_EQ(GetLastActivePopup(main), main);
  EnableWindow(popup, TRUE);

  EXPECT_EQ(FindWindowW(kClass, u"Main"), main);
  EXPECT_EQ(FindWindowW(nullptr, u"Pop"), popup);
  // The class name matches despite its case, but no window carries this title, and both conditions
  // must hold.
  EXPECT_EQ(FindWindowW(u"recordingwindow", u"Nothing"), nullptr);
  std::vector<HWND> tops;
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&tops));
  // EnumWindows lists top-level windows, so main has to be among them and its child a must not be.
  EXPECT_NE(std::find(tops.begin(), tops.end(), main), tops.end());
  EXPECT_EQ(std::find(tops.begin(), tops.end(), a), tops.end());

  // Destroying the owner takes its owned windows with it.
  DestroyWindow(main);
  EXPECT_FALSE(IsWindow(popup));
}

// Checks the sizes taken by the frame and caption, then converts points between the child, its
// parent and the screen. The same offsets, 3 for the frame and 23 for the caption, run through all
// the numbers.
TEST_F(Windows, GeometryFramesAndMapping) {
  // The rectangle gives edges, which make() turns into a size: 400 - 100 is 300 wide and 250 - 50
  // is 200 high.
  HWND top = make(WS_POPUP | WS_CAPTION | WS_VISIBLE, nullptr, 0, 0, RECT{100, 50, 400, 250});
  RECT wr, cr;
  ASSERT_TRUE(GetWindowRect(top, &wr));
  EXPECT_EQ(wr.left, 100);
  EXPECT_EQ(wr.bottom, 250);
  ASSERT_TRUE(GetClientRect(top, &cr));
  // A caption with its dialog frame: 3 on each side, 23 for the caption.
  EXPECT_EQ(cr.right, 300 - 6);
  EXPECT_EQ(cr.bottom, 200 - 6 - 23);
  HWND child = make(WS_CHILD | WS_VISIBLE, top, 1, 0, RECT{10, 20, 60, 40});
  ASSERT_TRUE(GetWindowRect(child, &wr));
  // A child's position counts from its parent's client area, not from the outer corner. Across
  // that is 100 + 3 + 10 = 113, and down it is 50 + 3 + 23 + 20 = 96.
  EXPECT_EQ(wr.left, 100 + 3 + 10);
  EXPECT_EQ(wr.top, 50 + 3 + 23 + 20);
  POINT p{0, 0};
  ASSERT_TRUE(ClientToScreen(child, &p));
  EXPECT_EQ(p.x, 113);
  EXPECT_EQ(p.y, 96);
  // The point is still (113, 96) on the screen. Taking away the client origin of top, (103, 76),
  // gives the child's own position back.
  ASSERT_TRUE(ScreenToClient(top, &p));
  EXPECT_EQ(p.x, 10);
  EXPECT_EQ(p.y, 20);
  RECT r{0, 0, 50, 20};
  // A RECT is passed as two points, hence the count of 2. Both move by (10, 20), so left 0 becomes
  // 10 and right 50 becomes 60.
  MapWindowPoints(child, top, reinterpret_cast<POINT*>(&r), 2);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.right, 60);
  // The child covers 10 to 60 across and 20 to 40 down in client coordinates. The point (15, 25)
  // falls inside it, while (5, 5) hits nothing but the parent, which is then the answer.
  EXPECT_EQ(ChildWindowFromPoint(top, POINT{15, 25}), child);
  EXPECT_EQ(ChildWindowFromPoint(top, POINT{5, 5}), top);
  // On the screen the child spans 113 to 163 across and 96 to 116 down, so (115, 100) lies within
  // it.
  EXPECT_EQ(WindowFromPoint(POINT{115, 100}), child);
}

TEST_F(Windows, RightToLeftParentsMirrorTheirChildren) {
  HWND top = make(WS_POPUP | WS_VISIBLE, nullptr, 0, WS_EX_LAYOUTRTL, RECT{100, 100, 300, 200});
  HWND child = make(WS_CHILD | WS_VISIBLE, top, 1, 0, RECT{10, 5, 60, 25});
  // The child inherits the layout; its x counts from the parent's right edge.
  EXPECT_TRUE(GetWindowLongPtrW(child, GWL_EXSTYLE) & WS_EX_LAYOUTRTL);
  RECT wr;
  ASSERT_TRUE(GetWindowRect(child, &wr));
  // The parent reaches from 100 to 300 on the screen. Counting 10 and 60 leftwards from 300 puts
  // the child's edges at 290 and 240.
  EXPECT_EQ(wr.left, 100 + 200 - 60);
  EXPECT_EQ(wr.right, 100 + 200 - 10);
  POINT p{10, 5};
  ClientToScreen(top, &p);
  EXPECT_EQ(p.x, 300 - 10);
  // A rectangle mapped out of a mirrored window stays ordered.
  RECT r{10, 5, 60, 25};
  // Mirroring sends left 10 to 290 and right 60 to 240, so the two have to be swapped for left to
  // stay below right. The count of 2 is what marks the points as a rectangle.
  MapWindowPoints(top, nullptr, reinterpret_cast<POINT*>(&r), 2);
  EXPECT_EQ(r.left, 240);
  EXPECT_EQ(r.right, 290);
  // Client points use the mirrored axis as well: 20 lies within the child's 10 to 60, whereas 150
  // is beyond it.
  EXPECT_EQ(ChildWindowFromPoint(top, POINT{20, 10}), child);
  EXPECT_EQ(ChildWindowFromPoint(top, POINT{150, 10}), top);
}

TEST_F(Windows, SetWindowPosThatChangesNothingInvalidatesNothing) {
  HWND h = make(WS_POPUP | WS_VISIBLE, nullptr, 0, 0, RECT{0, 0, 100, 100});
  pump();  // the first paint
  clear_seen();
  // The position and size repeat the current ones. The next call passes zeros, which its flags
  // cause to be ignored. Neither may mark anything for painting.
  ASSERT_TRUE(SetWindowPos(h, nullptr, 0, 0, 100, 100, SWP_NOZORDER | SWP_NOACTIVATE));
  ASSERT_TRUE(SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE));
  RECT u;
  EXPECT_FALSE(GetUpdateRect(h, &u, FALSE));
  EXPECT_TRUE(seen({WM_SIZE, WM_MOVE}).empty());
  ASSERT_TRUE(SetWindowPos(h, nullptr, 5, 0, 120, 100, SWP_NOZORDER | SWP_NOACTIVATE));
  // The call moves and widens the window at once, and the two messages must come in this order
  // whatever order the filter lists them in.
  EXPECT_EQ(seen_msgs({WM_SIZE, WM_MOVE}), (std::vector<UINT>{WM_MOVE, WM_SIZE}));
  auto sizes = seen({WM_SIZE});
  // WM_SIZE carries the client size. This pop-up has no frame, so that equals the window's 120 by
  // 100.
  EXPECT_EQ(sizes[0].lparam, MAKELPARAM(120, 100));
  EXPECT_TRUE(GetUpdateRect(h, &u, FALSE));
  // The area to paint must reach the new right edge; an update confined to the former width would
  // end at 100.
  EXPECT_EQ(u.right, 120);
}

TEST_F(Windows, ZOrderAndTopmost) {
  HWND a = make(WS_POPUP | WS_VISIBLE);
  HWND b = make(WS_POPUP | WS_VISIBLE);
  // The window made last starts on top of the others of its kind.
  EXPECT_EQ(GetTopWindow(nullptr), b);
  SetWindowPos(a, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  EXPECT_TRUE(GetWindowLongPtrW(a, GWL_EXSTYLE) & WS_EX_TOPMOST);
  BringWindowToTop(b);  // stays below the topmost one
  EXPECT_EQ(GetTopWindow(nullptr), a);
  EXPECT_EQ(GetWindow(a, GW_HWNDNEXT), b);
  // Taking the topmost mark off leaves a above the ordinary windows, so b has to be raised
  // explicitly before it can be first again.
  SetWindowPos(a, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  EXPECT_FALSE(GetWindowLongPtrW(a, GWL_EXSTYLE) & WS_EX_TOPMOST);
  BringWindowToTop(b);
  EXPECT_EQ(GetTopWindow(nullptr), b);
}

// An owned window is always above its owner: whatever brings the owner up brings what it owns
// (and what those own) up with it, and no placement puts an owner above its owned windows.
// GetWindow's order, EnumWindows and WindowFromPoint all see that one order.
class OwnedZOrder : public Windows {
 protected:
  // Builds a chain of three, owner, sheet and modeless, each owned by the one before. The
  // unrelated window other is made last, so a test starts with the order other, modeless, sheet,
  // owner. The nested rectangles leave a rim of each window uncovered, which lets WindowFromPoint
  // tell them apart.
  void SetUp() override {
    Windows::SetUp();
    owner = make(WS_POPUP | WS_VISIBLE, nullptr, 0, 0, RECT{0, 0, 200, 200}, u"owner");
    sheet = make(WS_POPUP | WS_VISIBLE, owner, 0, 0, RECT{20, 20, 180, 180}, u"sheet");
    modeless = make(WS_POPUP | WS_VISIBLE, sheet, 0, 0, RECT{40, 40, 160, 160}, u"modeless");  // owned by the owned
    other = make(WS_POPUP | WS_VISIBLE, nullptr, 0, 0, RECT{0, 0, 300, 300}, u"other");
    ASSERT_TRUE(owner && sheet && modeless && other);
    ASSERT_EQ(GetWindow(modeless, GW_OWNER), sheet);
  }
  // The test's windows as GetWindow walks the z-order, topmost first; EnumWindows must agree.
  std::vector<HWND> order(std::vector<HWND> of = {}) {
    // The members cannot serve as a default argument, so an empty list stands for the four windows
    // of SetUp(). A test with more windows passes its own list.
    if (of.empty()) of = {owner, sheet, modeless, other};
    auto mine = [&](HWND h) { return std::find(of.begin(), of.end(), h) != of.end(); };
    std::vector<HWND> walked, enumerated;
    for (HWND h = GetTopWindow(nullptr); h; h = GetWindow(h, GW_HWNDNEXT))
      if (mine(h)) walked.push_back(h);
    std::vector<HWND> all;
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
          reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&all));
    for (HWND h : all)
      if (mine(h)) enumerated.push_back(h);
    EXPECT_EQ(walked, enumerated) << "GetWindow and EnumWindows see one order";
    // Walking back up from the bottom gives the same order reversed.
    std::vector<HWND> back;
    // This walk starts at the bottom, and inserting at the front turns the result round, so it can
    // be compared directly with the forward walk.
    HWND last = GetWindow(GetTopWindow(nullptr), GW_HWNDLAST);
    for (HWND h = last; h; h = GetWindow(h, GW_HWNDPREV))
      if (mine(h)) back.insert(back.begin(), h);
    EXPECT_EQ(walked, back) << "GW_HWNDPREV walks the same order";
    return walked;
  }
  // With these flags the zeros passed as position and size are ignored, and a call changes just
  // the z-order and, unless told otherwise, the activation.
  static constexpr UINT kKeep = SWP_NOMOVE | SWP_NOSIZE;
  HWND owner = nullptr, sheet = nullptr, modeless = nullptr, other = nullptr;
};

TEST_F(OwnedZOrder, RaisingTheOwnerRaisesWhatItOwns) {
  // The lambdas capture nothing, so they convert to plain function pointers; the window to raise
  // is passed in.
  struct Case {
    const char* what;
    void (*raise)(HWND);
  } cases[] = {
      {"SetWindowPos HWND_TOP", [](HWND h) { SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, kKeep); }},
      {"SetWindowPos HWND_TOP, not activated",
       [](HWND h) { SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, kKeep | SWP_NOACTIVATE); }},
      {"BringWindowToTop", [](HWND h) { BringWindowToTop(h); }},
      {"SetForegroundWindow", [](HWND h) { SetForegroundWindow(h); }},
      {"SetActiveWindow", [](HWND h) { SetActiveWindow(h); }},
      {"ShowWindow SW_SHOWNORMAL", [](HWND h) { ShowWindow(h, SW_SHOWNORMAL); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Puts other back on top, so each way of raising starts from the same order and must do the
    // work itself.
    BringWindowToTop(other);
    ASSERT_EQ(order(), (std::vector<HWND>{other, modeless, sheet, owner}));
    k.raise(owner);
    EXPECT_EQ(order(), (std::vector<HWND>{modeless, sheet, owner, other}));
    EXPECT_EQ(GetWindow(owner, GW_HWNDPREV), sheet);
    EXPECT_EQ(GetWindow(sheet, GW_HWNDNEXT), owner);
    // All four windows cover (100, 100), so the topmost one answers. At (30, 30) modeless, which
    // starts at 40, is missed and sheet is hit; at (10, 10) sheet, which starts at 20, is missed
    // too.
    EXPECT_EQ(WindowFromPoint(POINT{100, 100}), modeless) << "the topmost of them under the point";
    EXPECT_EQ(WindowFromPoint(POINT{30, 30}), sheet);
    EXPECT_EQ(WindowFromPoint(POINT{10, 10}), owner);
  }
  // Raising the middle one brings up what it owns and leaves its owner where it was.
  BringWindowToTop(other);
  // Raising goes down the chain and not up: modeless comes along with sheet, but owner stays below
  // other.
  BringWindowToTop(sheet);
  EXPECT_EQ(order(), (std::vector<HWND>{modeless, sheet, other, owner}));
}

// Tries placements that would break the rule if taken literally. Some end in the starting order
// because the request is adjusted, and the others move just as far as the rule allows.
TEST_F(OwnedZOrder, NoPlacementPutsAnOwnerAboveWhatItOwns) {
  const std::vector<HWND> start{other, modeless, sheet, owner};
  struct Case {
    const char* what;
    std::function<void()> place;
    std::vector<HWND> after;
  } cases[] = {
      // The owner put just below `other` takes its owned windows with it, above itself.
      {"owner after other", [&] { SetWindowPos(owner, other, 0, 0, 0, 0, kKeep | SWP_NOACTIVATE); }, start},
      {"owned to the bottom", [&] { SetWindowPos(sheet, HWND_BOTTOM, 0, 0, 0, 0, kKeep | SWP_NOACTIVATE); }, start},
      {"owned after its owner", [&] { SetWindowPos(modeless, owner, 0, 0, 0, 0, kKeep | SWP_NOACTIVATE); }, start},
      {"owned to the top without its owner",
       [&] { SetWindowPos(modeless, HWND_TOP, 0, 0, 0, 0, kKeep | SWP_NOACTIVATE); },
       {modeless, other, sheet, owner}},
      {"other below the owner", [&] { SetWindowPos(other, owner, 0, 0, 0, 0, kKeep | SWP_NOACTIVATE); },
       {modeless, sheet, owner, other}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // These two calls restore the starting order whatever the last case left: the first gathers
    // the whole chain on top, the second puts other above it.
    BringWindowToTop(owner);
    BringWindowToTop(other);
    ASSERT_EQ(order(), start);
    k.place();
    EXPECT_EQ(order(), k.after);
  }
  // A window given an owner comes above it; no window can come to own itself.
  BringWindowToTop(owner);
  SetLastError(0);
  // The return value is the former owner, and 0 means that other had none.
  EXPECT_EQ(SetWindowLongPtrW(other, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(owner)), 0);
  EXPECT_EQ(GetWindow(other, GW_OWNER), owner);
  // Before the change other was at the very bottom. Its new owner pulls it up to just above
  // itself, below the windows that were already owned.
  EXPECT_EQ(order(), (std::vector<HWND>{modeless, sheet, other, owner}));
  // The three candidates close loops of growing length: owner by itself, through sheet, and
  // through sheet and modeless. Each must be refused and must leave owner without an owner.
  for (HWND ring : {owner, sheet, modeless}) {
    SetLastError(0);
    EXPECT_EQ(SetWindowLongPtrW(owner, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(ring)), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetWindow(owner, GW_OWNER), nullptr);
  }
  // GA_ROOTOWNER climbs the whole chain from modeless by way of sheet, where GW_OWNER takes one
  // step.
  EXPECT_EQ(GetAncestor(modeless, GA_ROOTOWNER), owner);
  SetActiveWindow(modeless);
  EXPECT_EQ(GetLastActivePopup(owner), modeless);
}

TEST_F(OwnedZOrder, ATopmostOwnersOwnedWindowsAreTopmostToo) {
  auto topmost = [](HWND h) { return (GetWindowLongPtrW(h, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; };
  // An unrelated topmost window shows where the chain lands among the topmost ones, and that it
  // keeps its own mark when the chain loses its.
  HWND pinned = make(WS_POPUP | WS_VISIBLE, nullptr, 0, WS_EX_TOPMOST, RECT{0, 0, 50, 50}, u"pinned");
  ASSERT_NE(pinned, nullptr);
  // The default list in order() does not know pinned, so this longer list is passed instead.
  const std::vector<HWND> all{owner, sheet, modeless, other, pinned};
  ASSERT_TRUE(SetWindowPos(owner, HWND_TOPMOST, 0, 0, 0, 0, kKeep | SWP_NOACTIVATE));
  for (HWND h : {owner, sheet, modeless}) EXPECT_TRUE(topmost(h));
  EXPECT_FALSE(topmost(other));
  // The chain enters the topmost group at its upper end, so it comes above pinned, which was there
  // before; other remains the one ordinary window.
  EXPECT_EQ(order(all), (std::vector<HWND>{modeless, sheet, owner, pinned, other}));
  // A window brought to the top stays below the topmost ones, the owned ones included.
  BringWindowToTop(other);
  EXPECT_EQ(order(all), (std::vector<HWND>{modeless, sheet, owner, pinned, other}));
  // A window made with a topmost owner is topmost, above it.
  HWND tip = make(WS_POPUP | WS_VISIBLE, owner, 0, 0, RECT{0, 0, 20, 20}, u"tip");
  EXPECT_TRUE(topmost(tip));
  // The new window has no topmost style of its own in the call; it takes the state from its owner
  // and goes above the whole chain.
  EXPECT_EQ(GetTopWindow(nullptr), tip);
  DestroyWindow(tip);
  // No longer topmost: the owned window, its owners and what it owns; they keep their order
  // just below the topmost windows left.
  ASSERT_TRUE(SetWindowPos(sheet, HWND_NOTOPMOST, 0, 0, 0, 0, kKeep | SWP_NOACTIVATE));
  // The call named just sheet, the middle of the chain, yet the mark must disappear from its owner
  // above and its owned window below alike.
  for (HWND h : {owner, sheet, modeless}) EXPECT_FALSE(topmost(h));
  EXPECT_TRUE(topmost(pinned));
  EXPECT_EQ(order(all), (std::vector<HWND>{pinned, modeless, sheet, owner, other}));
}

TEST_F(Windows, FocusMovesWithKillAndSetFocus) {
  HWND top = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  HWND a = make(WS_CHILD | WS_VISIBLE, top, 1);
  HWND b = make(WS_CHILD | WS_VISIBLE, top, 2);
  EXPECT_EQ(GetActiveWindow(), top);
  EXPECT_EQ(GetFocus(), top);  // DefWindowProc's answer to WM_ACTIVATE
  SetFocus(a);
  clear_seen();
  // SetFocus returns the window that had the focus before, so a is the expected answer and not b.
  EXPECT_EQ(SetFocus(b), a);
  auto f = seen({WM_KILLFOCUS, WM_SETFOCUS});
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].hwnd, a);
  // Each message names the other side: WM_KILLFOCUS carries the window gaining the focus,
  // WM_SETFOCUS the one losing it.
  EXPECT_EQ(f[0].wparam, reinterpret_cast<WPARAM>(b));
  EXPECT_EQ(f[1].hwnd, b);
  EXPECT_EQ(f[1].wparam, reinterpret_cast<WPARAM>(a));
  EXPECT_EQ(GetFocus(), b);

  // Disabling the focused window takes the focus away; EnableWindow answers
  // whether the window was disabled before.
  EXPECT_FALSE(EnableWindow(b, FALSE));
  EXPECT_EQ(GetFocus(), nullptr);
  EXPECT_FALSE(IsWindowEnabled(b));
  // Disabling the window again changes nothing, so it sends no WM_ENABLE. That is why three calls
  // leave two entries in the log.
  EXPECT_TRUE(EnableWindow(b, FALSE));
  EXPECT_TRUE(EnableWindow(b, TRUE));
  EXPECT_EQ(seen_msgs({WM_ENABLE}).size(), 2u);  // one per change

  // A hidden parent hides its children.
  EXPECT_TRUE(IsWindowVisible(a));
  EXPECT_TRUE(ShowWindow(top, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(a));
  // ShowWindow answers whether the window was visible before the call, so hiding it a second time
  // gives false.
  EXPECT_FALSE(ShowWindow(top, SW_HIDE));
}

// The next hook is the chain's, whatever handle the running hook passes: null, another number,
// or its own after it unhooked itself.
TEST_F(Windows, CallNextHookExPassesTheEventOnWhateverTheHandle) {
  HWND one = make(WS_POPUP | WS_VISIBLE);
  HWND two = make(WS_POPUP | WS_VISIBLE);
  enum class Pass { own, null, other, after_unhook };
  // Hook procedures are plain function pointers, so the lambdas cannot capture anything; what they
  // share with the test has to be static.
  static Pass s_pass;
  static HHOOK s_outer;
  static int s_inner_seen, s_outer_seen;
  static LRESULT s_inner_rc, s_last_rc;
  // A hook installed later runs earlier. This one is installed first and stays for the whole test,
  // so it is the last in the chain, behind each outer hook.
  HHOOK inner = SetWindowsHookExW(
      WH_CBT,
      [](int code, WPARAM wp, LPARAM lp) -> LRESULT {
        if (code != HCBT_ACTIVATE) return 0;
        ++s_inner_seen;
        // The end of the chain answers 0.
        s_last_rc = CallNextHookEx(nullptr, code, wp, lp);
        return s_inner_rc;
      },
      nullptr, GetCurrentThreadId());
  ASSERT_NE(inner, nullptr);
  for (Pass pass : {Pass::own, Pass::null, Pass::other, Pass::after_unhook}) {
    SCOPED_TRACE(static_cast<int>(pass));
    s_pass = pass;
    s_inner_seen = s_outer_seen = 0;
    // The value -1 cannot be mistaken for the expected 0, so the check also proves that the inner
    // hook ran and called on.
    s_last_rc = -1;
    s_outer = SetWindowsHookExW(
        WH_CBT,
        [](int code, WPARAM wp, LPARAM lp) -> LRESULT {
          if (code == HCBT_ACTIVATE) ++s_outer_seen;
          switch (s_pass) {
            case Pass::own: return CallNextHookEx(s_outer, code, wp, lp);
            case Pass::null: return CallNextHookEx(nullptr, code, wp, lp);
            case Pass::other: return CallNextHookEx(reinterpret_cast<HHOOK>(0x7777), code, wp, lp);
            case Pass::after_unhook:
              // The hook removes itself while it is running, then passes a null handle; the event
              // must still reach the inner hook.
              UnhookWindowsHookEx(s_outer);
              s_outer = nullptr;
              return CallNextHookEx(s_outer, code, wp, lp);
          }
          return 0;
        },
        nullptr, GetCurrentThreadId());
    ASSERT_NE(s_outer, nullptr);
    // The inner hook's veto comes back through the outer one.
    s_inner_rc = 1;
    HWND before = GetActiveWindow();
    // Aims at whichever window is not active, since activating the active one again would be no
    // change. The active window differs between rounds because the second half of a round switches
    // it.
    SetActiveWindow(before == one ? two : one);
    EXPECT_EQ(s_outer_seen, 1);
    EXPECT_EQ(s_inner_seen, 1);
    EXPECT_EQ(s_last_rc, 0);
    EXPECT_EQ(GetActiveWindow(), before) << "vetoed by the inner hook";
    s_inner_rc = 0;
    // In the round where the hook unhooked itself the handle is null by now, so there is nothing
    // left to try or remove.
    if (s_outer) {
      SetActiveWindow(before == one ? two : one);
      EXPECT_NE(GetActiveWindow(), before);
      EXPECT_EQ(s_inner_seen, 2);
      EXPECT_TRUE(UnhookWindowsHookEx(s_outer));
    }
  }
  EXPECT_TRUE(UnhookWindowsHookEx(inner));
}

TEST_F(Windows, ActivationOrderAndTheCbtHookVeto) {
  HWND one = make(WS_POPUP | WS_VISIBLE);
  HWND two = make(WS_POPUP | WS_VISIBLE);
  EXPECT_EQ(GetActiveWindow(), two);
  EXPECT_EQ(GetForegroundWindow(), two);
  clear_seen();
  // The return value is the window that was active before, not the one being activated.
  EXPECT_EQ(SetActiveWindow(one), two);
  auto act = seen({WM_ACTIVATE});
  ASSERT_EQ(act.size(), 2u);
  // The window losing activation hears of it first, with WA_INACTIVE; the one gaining it follows,
  // and its lparam names the window it took over from.
  EXPECT_EQ(act[0].hwnd, two);
  EXPECT_EQ(act[0].wparam, WPARAM(WA_INACTIVE));
  EXPECT_EQ(act[1].hwnd, one);
  EXPECT_EQ(act[1].wparam, WPARAM(WA_ACTIVE));
  EXPECT_EQ(act[1].lparam, reinterpret_cast<LPARAM>(two));

  static HWND s_seen;
  static HHOOK s_hook;
  static bool s_veto;
  // Static locals keep their values if the test is repeated in the same process, so they are set
  // here and not where they are declared.
  s_seen = nullptr;
  s_veto = true;
  s_hook = SetWindowsHookExW(
      WH_CBT,
      [](int code, WPARAM wp, LPARAM lp) -> LRESULT {
        if (code == HCBT_ACTIVATE) {
          s_seen = reinterpret_cast<HWND>(wp);
          // Returning 1 ends the matter without calling the rest of the chain, and the activation
          // does not take place.
          if (s_veto) return 1;
        }
        return CallNextHookEx(s_hook, code, wp, lp);
      },
      nullptr, GetCurrentThreadId());
  ASSERT_NE(s_hook, nullptr);
  SetActiveWindow(two);
  // The hook is told of the window about to become active before the change, so s_seen is two even
  // though one stays active.
  EXPECT_EQ(s_seen, two);
  EXPECT_EQ(GetActiveWindow(), one);  // vetoed
  s_veto = false;
  SetActiveWindow(two);
  EXPECT_EQ(GetActiveWindow(), two);
  EXPECT_TRUE(UnhookWindowsHookEx(s_hook));
  SetLastError(0);
  // The handle was given up by the call before, so a second removal must fail with the error for
  // an unknown hook.
  EXPECT_FALSE(UnhookWindowsHookEx(s_hook));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
  EXPECT_EQ(SetWindowsHookExW(WH_CBT, nullptr, nullptr, GetCurrentThreadId()), nullptr);
  SetLastError(0);
  // The number 99 is not a hook type, so the call fails although the procedure itself is valid.
  EXPECT_EQ(SetWindowsHookExW(99, [](int, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr, GetCurrentThreadId()),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_FILTER);
}

TEST_F(Windows, PlacementMinimiseRestoreAndMaximise) {
  HWND h = make(WS_OVERLAPPEDWINDOW, nullptr, 0, 0, RECT{10, 10, 110, 60});
  WINDOWPLACEMENT wp{};
  // SetWindowPlacement checks this length against the size of the structure; the end of the test
  // sets it to 3 to see the refusal.
  wp.length = sizeof wp;
  wp.flags = WPF_RESTORETOMAXIMIZED;
  wp.showCmd = SW_SHOWMINIMIZED;
  wp.rcNormalPosition = RECT{20, 30, 220, 130};
  // The window was made without WS_VISIBLE, so this one call both shows it and minimises it. Its
  // normal rectangle is remembered for later.
  ASSERT_TRUE(SetWindowPlacement(h, &wp));
  EXPECT_TRUE(IsIconic(h));
  EXPECT_TRUE(IsWindowVisible(h));
  WINDOWPLACEMENT got{};
  ASSERT_TRUE(GetWindowPlacement(h, &got));
  EXPECT_EQ(got.showCmd, UINT(SW_SHOWMINIMIZED));
  // The rectangle read back is the one to restore to, not the place of the minimised window.
  EXPECT_EQ(got.rcNormalPosition.left, 20);
  EXPECT_EQ(got.rcNormalPosition.right, 220);
  EXPECT_EQ(got.flags & WPF_RESTORETOMAXIMIZED, UINT(WPF_RESTORETOMAXIMIZED));
  ShowWindow(h, SW_RESTORE);  // back to maximised, as the flag asks
  EXPECT_FALSE(IsIconic(h));
  EXPECT_TRUE(IsZoomed(h));
  // Leaves the maximised state for the remembered rectangle, so left is 20 and bottom is 130
  // instead of the 10 and 60 the window was made with.
  ShowWindow(h, SW_SHOWNORMAL);
  RECT r;
  GetWindowRect(h, &r);
  EXPECT_EQ(r.left, 20);
  EXPECT_EQ(r.bottom, 130);
  wp.length = 3;
  SetLastError(0);
  EXPECT_FALSE(SetWindowPlacement(h, &wp));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Windows, DefaultHandlingOfIconsHitTestAndSystemCommands) {
  HWND h = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, 0, 0, RECT{0, 0, 200, 100});
  // A made-up value will do, as the messages below are expected to store it and hand it back.
  HICON big = reinterpret_cast<HICON>(0x1234);
  // WM_SETICON returns the icon it replaces: 0 the first time, and the stored one when a null icon
  // takes it away.
  EXPECT_EQ(SendMessageW(h, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big)), 0);
  EXPECT_EQ(SendMessageW(h, WM_GETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(big));
  EXPECT_EQ(SendMessageW(h, WM_SETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(big));
  // The points are screen coordinates packed into lparam. In a window of 200 by 100 at the origin,
  // height 10 falls in the caption and 60 in the client area, while 500 across is outside.
  EXPECT_EQ(SendMessageW(h, WM_NCHITTEST, 0, MAKELPARAM(50, 10)), HTCAPTION);
  EXPECT_EQ(SendMessageW(h, WM_NCHITTEST, 0, MAKELPARAM(50, 60)), HTCLIENT);
  EXPECT_EQ(SendMessageW(h, WM_NCHITTEST, 0, MAKELPARAM(500, 60)), HTNOWHERE);
  SendMessageW(h, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(IsIconic(h));
  SendMessageW(h, WM_SYSCOMMAND, SC_RESTORE, 0);
  EXPECT_FALSE(IsIconic(h));
  // The close command ends in the default handling of WM_CLOSE, which destroys the window before
  // SendMessageW returns.
  SendMessageW(h, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_FALSE(IsWindow(h));
}

namespace {

// The desktop's size and dots per inch come from machine.conf (96 by default)
// and every answer agrees: metrics, window and screen DCs, non-client sizes.
TEST_F(Windows, TheDesktopsSizeAndDotsPerInchComeFromTheMachine) {
  // Icon and caption sizes grow with the dots per inch. At 144 an icon is 32 * 144 / 96 = 48 and a
  // caption 23 * 1.5 = 34.5, rounded to 35; at 120 they are 40 and 28.75, rounded to 29. Keys left
  // out keep their defaults.
  struct Case {
    const char* conf;
    int cx, cy, dpi, icon, caption;
  } cases[] = {
      {"", 1920, 1080, 96, 32, 23},
      {"screen_width=1280\nscreen_height=800\ndpi=144\n", 1280, 800, 144, 48, 35},
      {"dpi=120\n", 1920, 1080, 120, 40, 29},
      {"dpi=-5\nscreen_width=x\n", 1920, 1080, 96, 32, 23},  // unusable values fall back
  };
  for (auto& c : cases) {
    // The settings are written before root_reset(), and the answers read after it are expected to
    // follow the new file.
    write_file(root() + "/machine.conf", std::string("user=user\n") + c.conf);
    winp::root_reset();
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), c.cx) << c.conf;
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), c.cy) << c.conf;
    EXPECT_EQ(GetSystemMetrics(SM_CXICON), c.icon) << c.conf;
    EXPECT_EQ(GetSystemMetrics(SM_CYCAPTION), c.caption) << c.conf;
    HDC screen = GetDC(nullptr);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSX), c.dpi) << c.conf;
    EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSY), c.dpi) << c.conf;
    EXPECT_EQ(GetDeviceCaps(screen, HORZRES), c.cx) << c.conf;
    ReleaseDC(nullptr, screen);
    // Made anew in every round, after the reset, so its frame and caption are laid out with the
    // current settings and not with those of the round before.
    HWND w = make(WS_OVERLAPPEDWINDOW);
    HDC dc = GetDC(w);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), c.dpi) << c.conf;
    ReleaseDC(w, dc);
    // The caption GetSystemMetrics gives is the one windows are made with.
    RECT wr, cr;
    GetWindowRect(w, &wr);
    GetClientRect(w, &cr);
    // The client area starts at 0, so cr.bottom is its height. What is left of the window's height
    // is the caption and two frame edges, top and bottom.
    EXPECT_EQ((wr.bottom - wr.top) - cr.bottom, c.caption + 2 * GetSystemMetrics(SM_CYFRAME)) << c.conf;
    DestroyWindow(w);
  }
}

}  // namespace
