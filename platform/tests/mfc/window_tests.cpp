// The window classes: modal dialogs driven by the test driver (init, OK,
// Cancel, WM_CLOSE, EndDialog at init, a failed binding), control binding,
// message-map dispatch and base chaining, a modeless dialog that destroys and
// deletes itself, message pre-translation, command routing to the
// application, and the run-time class records.
#include <ui_test.h>
#include <win/mfc.h>
#include <winp/base.h>

#include <string>
#include <vector>

using winp::testing::UiTest;

namespace {

// The length is passed along, so a null character inside the string would not cut it short.
std::string u8(const CString& s) { return winp::u16_to_utf8(std::u16string(s.GetString(), s.GetLength())); }

// ---- a modal dialog with bound controls ----
class BindDlg : public CDialog {
 public:
  BindDlg() : CDialog(200) {}
  CButton m_close;
  CStatic m_label;
  std::vector<std::string> log;
  bool bound_at_init = false;
  int shown = 0;
  CString text_at_ok;
  // What OnInitDialog does after the base: post WM_CLOSE, end at once, bind a missing control.
  bool post_close = false;
  bool end_at_init = false;
  bool bind_missing = false;
  CWnd m_missing;

 protected:
  // Runs once while the dialog starts and again when OK saves. The direction is logged before any
  // control is bound, so a failed binding still leaves "load" in the log.
  void DoDataExchange(CDataExchange* dx) override {
    CDialog::DoDataExchange(dx);
    log.push_back(dx->m_bSaveAndValidate ? "save" : "load");
    DDX_Control(dx, 1000, m_close);
    DDX_Control(dx, 1001, m_label);
    if (bind_missing) DDX_Control(dx, 999, m_missing);
  }
  BOOL OnInitDialog() override {
    // The base runs the data exchange, so the controls are bound only after it returns. It gives
    // FALSE when a binding failed, and nothing below may run then.
    if (!CDialog::OnInitDialog()) {
      log.push_back("init failed");
      return FALSE;
    }
    log.push_back("init");
    // The null check matters: if the binding and the lookup both failed, two null handles would
    // compare equal.
    bound_at_init = m_close.m_hWnd == ::GetDlgItem(m_hWnd, 1000) && m_close.m_hWnd != nullptr;
    SetDlgItemText(1002, u"typed here");
    // Posted, not sent, so the message waits in the queue until the dialog has finished its start.
    if (post_close) PostMessage(WM_CLOSE);
    if (end_at_init) EndDialog(5);
    return TRUE;
  }
  void OnOK() override {
    log.push_back("ok");
    // The text is read before the base call, because that call saves the data and ends the dialog.
    // This is also why "ok" comes before "save" in the log.
    GetDlgItemText(1002, text_at_ok);
    CDialog::OnOK();
  }
  void OnCancel() override {
    log.push_back("cancel");
    CDialog::OnCancel();
  }
  void OnCloseButton() {
    log.push_back("close button");
    // Ends the dialog directly, passing by OnOK and OnCancel, so the log shows neither "save" nor
    // "cancel" after this entry.
    EndDialog(77);
  }
  // WM_SHOWWINDOW also arrives on hiding, with a zero w, and only real showings are counted.
  // Default() then hands the same message on to the standard handling.
  LRESULT OnShowWindow(WPARAM w, LPARAM) {
    if (w) ++shown;
    return Default();
  }
  DECLARE_MESSAGE_MAP()
};

// OK and Cancel have no entries here. They come through the base map and reach this class by its
// virtual OnOK and OnCancel.
BEGIN_MESSAGE_MAP(BindDlg, CDialog)
  ON_BN_CLICKED(1000, &BindDlg::OnCloseButton)
  ON_MESSAGE(WM_SHOWWINDOW, &BindDlg::OnShowWindow)
END_MESSAGE_MAP()

class MfcDialog : public UiTest {};

TEST_F(MfcDialog, ModalRunsInitThenTheButtonsEndIt) {
  struct Case {
    const char* name;
    const char* steps;
    INT_PTR result;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"ok", "ok", IDOK, {"load", "init", "ok", "save"}},
      {"cancel", "cancel", IDCANCEL, {"load", "init", "cancel"}},
      {"own button", "click 1000", 77, {"load", "init", "close button"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindDlg dlg;
    // The steps are handed over before DoModal, which does not return until the dialog has ended.
    steps(c.steps);
    EXPECT_EQ(dlg.DoModal(), c.result);
    EXPECT_EQ(dlg.log, c.log);
    EXPECT_TRUE(dlg.bound_at_init);
    EXPECT_EQ(dlg.shown, 1);
    // The window is gone and the bound controls let go of theirs.
    EXPECT_EQ(dlg.m_hWnd, nullptr);
    // The members outlive the window, so a handle left in them would refer to a destroyed control.
    EXPECT_EQ(dlg.m_close.m_hWnd, nullptr);
    EXPECT_EQ(dlg.m_label.m_hWnd, nullptr);
  }
}

TEST_F(MfcDialog, OkReadsTheControlsBeforeTheDialogEnds) {
  BindDlg dlg;
  steps("ok");
  ASSERT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(u8(dlg.text_at_ok), "typed here");
}

TEST_F(MfcDialog, CloseMessageEndsTheDialogThroughCancel) {
  BindDlg dlg;
  // WM_CLOSE has no entry in the map. The base turns it into OnCancel, so closing gives the same
  // result and log as the Cancel button.
  dlg.post_close = true;
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_EQ(dlg.log, (std::vector<std::string>{"load", "init", "cancel"}));
}

TEST_F(MfcDialog, EndDialogDuringInitNeverShowsTheDialog) {
  BindDlg dlg;
  dlg.end_at_init = true;
  EXPECT_EQ(dlg.DoModal(), 5);
  // The dialog ended before its first showing, so not even a brief WM_SHOWWINDOW may have arrived.
  EXPECT_EQ(dlg.shown, 0);
  EXPECT_EQ(dlg.m_hWnd, nullptr);
}

TEST_F(MfcDialog, BindingAMissingControlFailsTheDialog) {
  BindDlg dlg;
  dlg.bind_missing = true;
  // Control 999 is not in the template. The failed start makes DoModal return -1, a value that
  // none of the dialog's own endings uses.
  EXPECT_EQ(dlg.DoModal(), -1);
  EXPECT_EQ(dlg.log, (std::vector<std::string>{"load", "init failed"}));
  EXPECT_EQ(dlg.shown, 0);
}

TEST_F(MfcDialog, MissingTemplateGivesMinusOneAndLeavesTheOwnerEnabled) {
  CDialog owner(201);
  ASSERT_TRUE(owner.Create(201));
  // No template has this number. A modal dialog disables its owner while it runs, so the failure
  // path must leave the owner enabled or the user could no longer reach it.
  CDialog dlg(4711, &owner);
  EXPECT_EQ(dlg.DoModal(), -1);
  EXPECT_TRUE(owner.IsWindowEnabled());
  owner.DestroyWindow();
}

class CopyClassDlg : public CDialog {
 public:
  CopyClassDlg() : CDialog(203) {}
  CString class_name;

 protected:
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    WCHAR name[64] = {};
    ::GetClassNameW(m_hWnd, name, 64);
    // Taken during the start because the window no longer exists once DoModal has returned.
    class_name = name;
    return TRUE;
  }
  void OnButton() { EndDialog(33); }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CopyClassDlg, CDialog)
  ON_BN_CLICKED(1000, &CopyClassDlg::OnButton)
END_MESSAGE_MAP()

TEST_F(MfcDialog, DialogOfARegisteredCopyOfTheSystemDialogClass) {
  WNDCLASSW wc{};
  // Copying the whole record brings along the system class's window procedure and extra window
  // bytes, which a dialog needs. Only the name and the owning module are changed afterwards.
  ASSERT_TRUE(::GetClassInfoW(nullptr, u"#32770", &wc));
  wc.lpszClassName = u"MfcCopyOfDialog";
  wc.hInstance = ::GetModuleHandleW(nullptr);
  // The class must exist before the dialog is created from it. A registration lasts as long as the
  // process, so a repeated run finds it there already, and that one error is accepted.
  if (!::RegisterClassW(&wc)) {
    ASSERT_EQ(::GetLastError(), DWORD(ERROR_CLASS_ALREADY_EXISTS));
  }
  CopyClassDlg dlg;
  steps("click 1000");
  EXPECT_EQ(dlg.DoModal(), 33);
  EXPECT_EQ(u8(dlg.class_name), "MfcCopyOfDialog");
}

// ---- wrappers and the handle maps ----
class ProbeDlg : public CDialog {
 public:
  ProbeDlg() : CDialog(200) {}
  CButton m_close;
  std::vector<std::string> seen;

 protected:
  // Only control 1000 is bound, so OnInitDialog can compare a control that has a member with one,
  // IDCANCEL, that has none.
  void DoDataExchange(CDataExchange* dx) override { DDX_Control(dx, 1000, m_close); }
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    CWnd* bound = GetDlgItem(1000);
    CWnd* cancel = GetDlgItem(IDCANCEL);
    seen.push_back(bound == &m_close ? "bound is the member" : "bound is another");
    // The control is looked up a second time: both calls must give the same temporary object, not
    // a new one each time.
    seen.push_back(cancel == GetDlgItem(IDCANCEL) ? "temporary kept" : "temporary changes");
    // The control is a button on screen, but a temporary wrapper is a plain CWnd. Code that casts
    // such a pointer to CButton by its run-time class gets nothing.
    seen.push_back(cancel->IsKindOf(RUNTIME_CLASS(CButton)) ? "temporary is a button" : "temporary is a window");
    // The permanent map holds only objects that were attached or bound, so a temporary must not be
    // found there.
    seen.push_back(CWnd::FromHandlePermanent(cancel->m_hWnd) ? "temporary permanent" : "temporary not permanent");
    seen.push_back(GetDlgItem(4242) ? "missing has a wrapper" : "missing is null");
    CString t;
    cancel->GetWindowText(t);
    seen.push_back(u8(t));
    // Ending here lets the test run without any driver steps.
    EndDialog(IDOK);
    return TRUE;
  }
};

TEST_F(MfcDialog, GetDlgItemGivesTheBoundMemberOrATemporary) {
  ProbeDlg dlg;
  ASSERT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(dlg.seen, (std::vector<std::string>{"bound is the member", "temporary kept", "temporary is a window",
                                                "temporary not permanent", "missing is null", "Cancel"}));
}

TEST_F(MfcDialog, SubclassedControlSeesItsMessagesAndGivesThemBack) {
  CDialog dlg;
  ASSERT_TRUE(dlg.Create(201));
  HWND button = ::GetDlgItem(dlg.m_hWnd, 1010);
  CButton wrapper;
  // Subclassing puts AfxWndProc in place of the button's own procedure and enters the wrapper in
  // the permanent map. The checks below look at both effects.
  ASSERT_TRUE(wrapper.SubclassDlgItem(1010, &dlg));
  EXPECT_EQ(CWnd::FromHandlePermanent(button), &wrapper);
  EXPECT_EQ(reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(button, GWLP_WNDPROC)), &AfxWndProc);
  // A second object cannot take a window that has one.
  CButton other;
  EXPECT_FALSE(other.SubclassWindow(button));
  // Unhandled messages reach the control's own procedure.
  wrapper.SetCheck(BST_CHECKED);
  wrapper.SetWindowText(u"Renamed");
  CString t;
  wrapper.GetWindowText(t);
  EXPECT_EQ(u8(t), "Renamed");
  // Unsubclassing returns the handle, restores the former procedure and removes the map entry. It
  // comes before the dialog is destroyed, while the button still exists.
  EXPECT_EQ(wrapper.UnsubclassWindow(), button);
  EXPECT_EQ(CWnd::FromHandlePermanent(button), nullptr);
  EXPECT_NE(reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(button, GWLP_WNDPROC)), &AfxWndProc);
  dlg.DestroyWindow();
  EXPECT_EQ(dlg.m_hWnd, nullptr);
}

// ---- message maps ----
std::vector<std::string> g_calls;
// The message map refers to this variable, not to a copied number, so changing it redirects the
// entry at once.
UINT g_registered = 0;

class BaseDlg : public CDialog {
 public:
  BaseDlg() : CDialog(201) {}

 protected:
  // The result tells which class answered: 200 and up is the base, 100 and up the derived class.
  LRESULT OnPrivate(WPARAM w, LPARAM) {
    g_calls.push_back("base private " + std::to_string(w));
    return 200 + LRESULT(w);
  }
  LRESULT OnSyncTitle(WPARAM, LPARAM) {
    g_calls.push_back("base sync");
    return 943;
  }
  afx_msg LRESULT OnNcHitTest(CPoint p) {
    // The base is asked first and only a client hit is changed, so borders, buttons and points
    // outside keep their answers. Reporting a caption lets the user drag the window by its inside.
    LRESULT hit = CDialog::OnNcHitTest(p);
    return hit == HTCLIENT ? HTCAPTION : hit;
  }
  afx_msg void OnTimer(UINT_PTR id) {
    g_calls.push_back("base timer " + std::to_string(id));
    // Stops the repeating timer on its first tick, so the log holds a single entry.
    KillTimer(id);
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(BaseDlg, CDialog)
  ON_MESSAGE(0x410, &BaseDlg::OnPrivate)
  ON_MESSAGE(0x943, &BaseDlg::OnSyncTitle)
  ON_WM_NCHITTEST()
  ON_WM_TIMER()
END_MESSAGE_MAP()

class DerivedDlg : public BaseDlg {
 public:
  HBRUSH brush = reinterpret_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
  CWnd* colour_wnd = nullptr;
  HDC colour_dc = nullptr;
  // Starts at a value that is no control kind, so a handler that never ran cannot look like a
  // match.
  UINT colour_kind = 99;

 protected:
  // Chaining shows in the number: with w = 1 the result is 101, with w = 2 the base gives 202 and
  // 1000 is added, making 1202.
  LRESULT OnPrivate(WPARAM w, LPARAM l) {
    g_calls.push_back("derived private " + std::to_string(w));
    // Chaining to the base by hand, as handlers do.
    if (w == 2) return BaseDlg::OnPrivate(w, l) + 1000;
    return 100 + LRESULT(w);
  }
  LRESULT OnRegistered(WPARAM w, LPARAM) {
    g_calls.push_back("registered " + std::to_string(w));
    return 7;
  }
  afx_msg HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT kind) {
    colour_dc = dc ? dc->m_hDC : nullptr;
    colour_wnd = wnd;
    colour_kind = kind;
    // Static text gets a transparent background and the dialog's own brush. The other kinds are
    // left to the base. The brush is a stock object, so nobody has to delete it.
    if (kind == CTLCOLOR_STATIC) {
      dc->SetBkMode(TRANSPARENT);
      return brush;
    }
    return CDialog::OnCtlColor(dc, wnd, kind);
  }
  afx_msg void OnSysCommand(UINT id, LPARAM l) {
    g_calls.push_back("syscommand " + std::to_string(id));
    CDialog::OnSysCommand(id, l);
  }
  // The value is only a recognisable number. It is compared by the test and never used as a
  // cursor.
  afx_msg HCURSOR OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(LONG_PTR(0x5150)); }
  afx_msg void OnDestroy() {
    // Records whether the handle is still attached. OnDestroy needs it, while PostNcDestroy runs
    // after it has been cleared.
    g_calls.push_back(m_hWnd ? "destroy with window" : "destroy without window");
    CDialog::OnDestroy();
  }
  void PostNcDestroy() override { g_calls.push_back(m_hWnd ? "gone, still attached" : "gone, detached"); }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(DerivedDlg, BaseDlg)
  ON_MESSAGE(0x410, &DerivedDlg::OnPrivate)
  ON_REGISTERED_MESSAGE(g_registered, &DerivedDlg::OnRegistered)
  ON_WM_CTLCOLOR()
  ON_WM_SYSCOMMAND()
  ON_WM_QUERYDRAGICON()
  ON_WM_DESTROY()
END_MESSAGE_MAP()

class MfcMessageMap : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // The log and the registered number are global and shared by the tests of this fixture, so
    // both are set afresh before the window can receive its first message.
    g_calls.clear();
    g_registered = 0xC123;
    ASSERT_TRUE(dlg.Create(201));
    ::ShowWindow(dlg.m_hWnd, SW_SHOWNORMAL);
  }
  void TearDown() override {
    // One test destroys the window itself, so the handle is checked first.
    if (dlg.m_hWnd) dlg.DestroyWindow();
    RootTest::TearDown();
  }
  DerivedDlg dlg;
};

TEST_F(MfcMessageMap, TheMostDerivedEntryWinsAndBaseEntriesStillServe) {
  struct Case {
    UINT msg;
    WPARAM w;
    LRESULT result;
    std::vector<std::string> calls;
  };
  // Each row gives a message, its parameter, the expected result and the handlers that must have
  // run in order. An empty list means no handler of either class was called.
  const Case cases[] = {
      {0x410, 1, 101, {"derived private 1"}},
      {0x410, 2, 1202, {"derived private 2", "base private 2"}},
      {0x943, 0, 943, {"base sync"}},
      {0xC123, 9, 7, {"registered 9"}},
      // Numbers no entry takes go to the dialog's own procedure.
      {0xC124, 9, 0, {}},
      {DM_GETDEFID, 0, MAKELONG(IDOK, DC_HASDEFID), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    g_calls.clear();
    EXPECT_EQ(dlg.SendMessage(c.msg, c.w), c.result);
    EXPECT_EQ(g_calls, c.calls);
  }
}

TEST_F(MfcMessageMap, RegisteredEntriesFollowTheVariable) {
  // The map was built long before this change. The old number now finds no entry and gets 0 from
  // the default, and the new one reaches OnRegistered.
  g_registered = 0xC200;
  EXPECT_EQ(dlg.SendMessage(0xC123, 1), 0);
  EXPECT_EQ(dlg.SendMessage(0xC200, 1), 7);
}

TEST_F(MfcMessageMap, ControlColourGetsTheContextTheControlAndItsKind) {
  HWND label = ::GetDlgItem(dlg.m_hWnd, 1011);
  HDC dc = ::GetDC(label);
  ASSERT_NE(dc, nullptr);
  // The test sends the message itself, with a context it owns, so the handle and the background
  // mode can be checked afterwards.
  LRESULT r = dlg.SendMessage(WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(label));
  EXPECT_EQ(reinterpret_cast<HBRUSH>(r), dlg.brush);
  EXPECT_EQ(dlg.colour_kind, UINT(CTLCOLOR_STATIC));
  EXPECT_EQ(dlg.colour_dc, dc);
  ASSERT_NE(dlg.colour_wnd, nullptr);
  EXPECT_EQ(dlg.colour_wnd->m_hWnd, label);
  EXPECT_EQ(::GetBkMode(dc), TRANSPARENT);
  // The same label is sent with the button message, so the kind must come from the message number
  // and not from the class of the control.
  dlg.SendMessage(WM_CTLCOLORBTN, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(label));
  EXPECT_EQ(dlg.colour_kind, UINT(CTLCOLOR_BTN));
  ::ReleaseDC(label, dc);
}

TEST_F(MfcMessageMap, HitTestAnswersCaptionInsideTheClientAreaOnly) {
  RECT client{};
  ::GetClientRect(dlg.m_hWnd, &client);
  // The middle of the client area is converted to screen coordinates, which is what a hit test
  // expects.
  POINT inside{client.right / 2, client.bottom / 2};
  ::ClientToScreen(dlg.m_hWnd, &inside);
  RECT wr{};
  ::GetWindowRect(dlg.m_hWnd, &wr);
  EXPECT_EQ(dlg.SendMessage(WM_NCHITTEST, 0, MAKELPARAM(inside.x, inside.y)), HTCAPTION);
  // This point is 50 pixels beyond the window's corner, and the handler passes the base's answer
  // on unchanged.
  EXPECT_EQ(dlg.SendMessage(WM_NCHITTEST, 0, MAKELPARAM(wr.right + 50, wr.bottom + 50)), HTNOWHERE);
}

TEST_F(MfcMessageMap, SystemCommandReachesTheDefaultThroughTheHandler) {
  dlg.SendMessage(WM_SYSCOMMAND, SC_MINIMIZE);
  // Exactly one entry is expected, and the minimised state checked next proves that the handler's
  // call to the base had its effect.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"syscommand " + std::to_string(SC_MINIMIZE)}));
  EXPECT_TRUE(dlg.IsIconic());
  EXPECT_EQ(dlg.SendMessage(WM_QUERYDRAGICON), 0x5150);
}

TEST_F(MfcMessageMap, TimerFiresIntoTheBaseHandler) {
  ASSERT_NE(dlg.SetTimer(7, 10), 0u);
  MSG m;
  // Waits at most about two seconds, 400 rounds of 5 milliseconds, so a timer that never fires
  // fails the test instead of hanging it.
  for (int i = 0; i < 400 && g_calls.empty(); ++i) {
    while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&m);
    if (g_calls.empty()) ::Sleep(5);
  }
  EXPECT_EQ(g_calls, (std::vector<std::string>{"base timer 7"}));
}

TEST_F(MfcMessageMap, DestroyRunsWithTheWindowThenDetaches) {
  // The handle is saved because the object clears its own copy when it detaches.
  HWND h = dlg.m_hWnd;
  EXPECT_TRUE(dlg.DestroyWindow());
  EXPECT_FALSE(::IsWindow(h));
  EXPECT_EQ(dlg.m_hWnd, nullptr);
  EXPECT_EQ(CWnd::FromHandlePermanent(h), nullptr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"destroy with window", "gone, detached"}));
}

// ---- a modeless dialog that goes from its own handler ----
class SelfDestroyDlg : public CDialog {
 public:
  // The flag belongs to the caller and must outlive the dialog, since the destructor writes to it.
  explicit SelfDestroyDlg(bool* deleted) : CDialog(201), deleted_(deleted) {}
  ~SelfDestroyDlg() override { *deleted_ = true; }

 protected:
  // The object is already deleted when DestroyWindow returns, so no member may be touched after
  // this call.
  void OnDestroyButton() { DestroyWindow(); }
  // This is the last call the object gets for its window. The thread message wakes the test's
  // loop, which would otherwise stay blocked in GetMessageW and not see that the flag has changed.
  void PostNcDestroy() override {
    ::PostThreadMessageW(::GetCurrentThreadId(), WM_APP, 0, 0);
    // Requires an object made with new, and has to be the last statement.
    delete this;
  }
  DECLARE_MESSAGE_MAP()

 private:
  bool* deleted_;
};

BEGIN_MESSAGE_MAP(SelfDestroyDlg, CDialog)
  ON_BN_CLICKED(1010, &SelfDestroyDlg::OnDestroyButton)
END_MESSAGE_MAP()

TEST_F(MfcDialog, ModelessDialogDestroyedAndDeletedFromItsOwnHandler) {
  bool deleted = false;
  auto* dlg = new SelfDestroyDlg(&deleted);
  ASSERT_TRUE(dlg->Create(201));
  HWND h = dlg->m_hWnd;
  // The template is not visible, and Create does not show it.
  EXPECT_FALSE(::IsWindowVisible(h));
  ::ShowWindow(h, SW_SHOWNORMAL);
  steps("click 1010");
  MSG m;
  // The flag is tested before each wait, so the loop ends once the dialog has deleted itself. It
  // also stops on WM_QUIT or on an error.
  while (!deleted && ::GetMessageW(&m, nullptr, 0, 0) > 0) {
    if (!AfxPreTranslateMessage(&m)) {
      ::TranslateMessage(&m);
      ::DispatchMessageW(&m);
    }
  }
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(::IsWindow(h));
  EXPECT_EQ(CWnd::FromHandlePermanent(h), nullptr);
}

// ---- message pre-translation ----
class KeysDlg : public CDialog {
 public:
  // plain selects whose pre-translation is used, that of CWnd or that of CDialog.
  explicit KeysDlg(bool plain) : CDialog(200), plain_(plain) {}

 protected:
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    // The order of the two posts decides the result. Esc comes first: if it is taken as a dialog
    // key, Cancel ends the dialog, and otherwise the private message behind it does so with 55.
    HWND edit = ::GetDlgItem(m_hWnd, 1002);
    ::PostMessageW(edit, WM_KEYDOWN, VK_ESCAPE, 0);
    // The private close message goes to a control; the walk up finds the dialog.
    ::PostMessageW(::GetDlgItem(m_hWnd, 1001), 0x0478, 0, 0);
    // Ends a dialog neither message closed instead of hanging the test.
    SetTimer(1, 3000);
    return TRUE;
  }
  // The value differs from both expected results, so a timeout is recognisable in the failure.
  afx_msg void OnTimer(UINT_PTR) { EndDialog(-2); }
  BOOL PreTranslateMessage(MSG* msg) override {
    // Returning TRUE marks the message as handled, so it is not dispatched to the control it was
    // posted to.
    if (msg->message == 0x0478) {
      EndDialog(55);
      return TRUE;
    }
    // Only the dialog's version treats Esc as Cancel. The plain one lets the key go on to the edit
    // control.
    return plain_ ? CWnd::PreTranslateMessage(msg) : CDialog::PreTranslateMessage(msg);
  }
  DECLARE_MESSAGE_MAP()

 private:
  bool plain_;
};

BEGIN_MESSAGE_MAP(KeysDlg, CDialog)
  ON_WM_TIMER()
END_MESSAGE_MAP()

TEST_F(MfcDialog, DialogKeysOnlyWithTheDialogsPreTranslation) {
  KeysDlg dialog_keys(false);
  EXPECT_EQ(dialog_keys.DoModal(), IDCANCEL);  // Esc pressed Cancel
  KeysDlg plain_keys(true);
  EXPECT_EQ(plain_keys.DoModal(), 55);  // Esc was a plain key; the private message closed it
}

// ---- commands travel to the application ----
class HelpApp : public CWinApp {
 public:
  HelpApp() : CWinApp(u"HelpApp") {}
  int help_contents = 0;
  // Counts requests for the contents page only and opens no help.
  void WinHelp(DWORD_PTR, UINT cmd) override {
    if (cmd == HELP_CONTENTS) ++help_contents;
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(HelpApp, CWinApp)
  ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

class HelpDlg : public CDialog {
 public:
  HelpDlg() : CDialog(201) {}
  int asked = 0;
  BOOL answer = TRUE;

 protected:
  // A nonzero answer tells the sender that help was given, and zero makes it fall back. The test
  // switches between the two through the answer member.
  LRESULT OnCommandHelp(WPARAM, LPARAM) {
    ++asked;
    return answer;
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(HelpDlg, CDialog)
  ON_MESSAGE(WM_COMMANDHELP, &HelpDlg::OnCommandHelp)
END_MESSAGE_MAP()

TEST_F(MfcDialog, HelpCommandReachesTheApplicationsHelpHandler) {
  HelpApp app;
  // Constructing the object is enough to make it the current application and the current thread
  // object.
  EXPECT_EQ(AfxGetApp(), &app);
  EXPECT_EQ(AfxGetThread(), &app);
  HelpDlg dlg;
  ASSERT_TRUE(dlg.Create(201));
  ::ShowWindow(dlg.m_hWnd, SW_SHOWNORMAL);
  ::SetActiveWindow(dlg.m_hWnd);
  // The dialog has to be active before the command is sent, as the help request is expected to
  // arrive there.
  ASSERT_EQ(::GetActiveWindow(), dlg.m_hWnd);
  // The dialog has no entry for the command: it goes on to the application.
  dlg.SendMessage(WM_COMMAND, ID_HELP);
  EXPECT_EQ(dlg.asked, 1);
  // The dialog was asked and answered TRUE, so the contents page must not have been opened as
  // well.
  EXPECT_EQ(app.help_contents, 0);
  // Unanswered, the handler falls back to the contents.
  dlg.answer = FALSE;
  dlg.SendMessage(WM_COMMAND, ID_HELP);
  EXPECT_EQ(dlg.asked, 2);
  EXPECT_EQ(app.help_contents, 1);
  // System commands never travel.
  EXPECT_FALSE(app.OnCmdMsg(0xF100, CN_COMMAND, nullptr, nullptr));
  dlg.DestroyWindow();
}

TEST_F(MfcDialog, NoApplicationAfterItsObjectIsGone) {
  { HelpApp app; }
  EXPECT_EQ(AfxGetApp(), nullptr);
  EXPECT_EQ(AfxGetThread(), nullptr);
  // The instance handle is still available without an application object and is that of the
  // program.
  EXPECT_EQ(AfxGetInstanceHandle(), ::GetModuleHandleW(nullptr));
}

// ---- run-time classes ----
class CImageStaticProbe : public CStatic {
  DECLARE_DYNAMIC(CImageStaticProbe)
};
// Records the name, size and base class that the checks below read back. The base given here is
// what the walk up the chain follows.
IMPLEMENT_DYNAMIC(CImageStaticProbe, CStatic)

TEST(MfcRuntimeClass, KindFollowsTheDeclaredChain) {
  CImageStaticProbe probe;
  CDialog dlg;
  CBitmap bm;
  struct Case {
    const CObject* obj;
    const CRuntimeClass* cls;
    bool kind;
  };
  // The rows cover the class itself, each ancestor, siblings and unrelated branches. The last one
  // asks with a null class, which must give false and not crash.
  const Case cases[] = {
      {&probe, RUNTIME_CLASS(CImageStaticProbe), true}, {&probe, RUNTIME_CLASS(CStatic), true},
      {&probe, RUNTIME_CLASS(CWnd), true},              {&probe, RUNTIME_CLASS(CCmdTarget), true},
      {&probe, RUNTIME_CLASS(CObject), true},           {&probe, RUNTIME_CLASS(CButton), false},
      {&probe, RUNTIME_CLASS(CDialog), false},          {&dlg, RUNTIME_CLASS(CWnd), true},
      {&dlg, RUNTIME_CLASS(CStatic), false},            {&bm, RUNTIME_CLASS(CGdiObject), true},
      {&bm, RUNTIME_CLASS(CWnd), false},                {&probe, nullptr, false},
  };
  for (const Case& c : cases) {
    // The null row has no record to take a name from.
    SCOPED_TRACE(c.cls ? c.cls->m_lpszClassName : "null");
    EXPECT_EQ(bool(c.obj->IsKindOf(c.cls)), c.kind);
  }
  EXPECT_STREQ(probe.GetRuntimeClass()->m_lpszClassName, "CImageStaticProbe");
  EXPECT_EQ(probe.GetRuntimeClass()->m_nObjectSize, int(sizeof(CImageStaticProbe)));
  EXPECT_EQ(RUNTIME_CLASS(CImageStaticProbe)->m_pBaseClass, RUNTIME_CLASS(CStatic));
  CWnd* as_wnd = &probe;
  EXPECT_EQ(DYNAMIC_DOWNCAST(CStatic, as_wnd), &probe);
  // A cast to the wrong class gives null and does not return the pointer unchecked.
  EXPECT_EQ(DYNAMIC_DOWNCAST(CButton, as_wnd), nullptr);
}

TEST(MfcRect, ArithmeticOfRectanglesAndPoints) {
  CRect r(10, 20, 110, 70);
  EXPECT_EQ(r.Width(), 100);
  EXPECT_EQ(r.Height(), 50);
  EXPECT_EQ(r.CenterPoint(), CPoint(60, 45));
  EXPECT_TRUE(r.PtInRect(CPoint(10, 20)));
  EXPECT_FALSE(r.PtInRect(CPoint(110, 20)));  // the right and bottom edges are outside
  r.OffsetRect(-10, -20);
  EXPECT_EQ(r, CRect(0, 0, 100, 50));
  // Each side moves out by 5, so the width grows by 10, from 100 to 110.
  r.InflateRect(5, 5);
  EXPECT_EQ(r, CRect(-5, -5, 105, 55));
  CRect flipped(30, 40, 10, 20);
  // Left is greater than right here, so the rectangle counts as empty until NormalizeRect swaps
  // the sides.
  EXPECT_TRUE(flipped.IsRectEmpty());
  flipped.NormalizeRect();
  EXPECT_EQ(flipped, CRect(10, 20, 30, 40));
  CRect meet;
  EXPECT_TRUE(meet.IntersectRect(CRect(0, 0, 20, 20), CRect(10, 10, 30, 30)));
  EXPECT_EQ(meet, CRect(10, 10, 20, 20));
  // When nothing overlaps, the earlier result is overwritten with an empty rectangle and not kept.
  EXPECT_FALSE(meet.IntersectRect(CRect(0, 0, 5, 5), CRect(10, 10, 30, 30)));
  EXPECT_EQ(meet, CRect());
  // Hit-test coordinates are signed 16-bit values.
  EXPECT_EQ(CPoint(MAKELPARAM(-3, -70)), CPoint(-3, -70));
  EXPECT_EQ(CPoint(5, 6) - CPoint(1, 1), CSize(4, 5));
  // The size is added to the corner: 1 + 3 gives the right side 4 and 2 + 4 the bottom 6.
  EXPECT_EQ(CRect(CPoint(1, 2), CSize(3, 4)), CRect(1, 2, 4, 6));
}

}  // namespace
