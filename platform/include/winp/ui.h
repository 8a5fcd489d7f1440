// The window layer's own calls beneath the Win32 surface, for the test
// driver and tools. Not Windows API.
#pragma once

#include <win/user.h>

#include <string>
#include <string_view>
#include <vector>

namespace winp::ui {

// A selection in a combo box's drop-down as a mouse makes it: CBN_DROPDOWN,
// CBN_SELCHANGE, CBN_SELENDOK, CBN_CLOSEUP. Windows leaves the order of
// CBN_SELCHANGE and CBN_CLOSEUP open: `closeup_first` gives CBN_DROPDOWN,
// CBN_SELENDOK, CBN_CLOSEUP, CBN_SELCHANGE. False when the index is out of range.
WINP_API bool combo_pick(HWND combo, int index, bool closeup_first = false);
// A drop-down opened and dismissed without a choice: CBN_DROPDOWN,
// CBN_SELENDCANCEL, CBN_CLOSEUP.
WINP_API bool combo_cancel(HWND combo);
// A mouse selection in a list box (LBN_SELCHANGE with LBS_NOTIFY), and a
// double click (LBN_DBLCLK after it).
WINP_API bool list_pick(HWND list, int index, bool double_click = false);

// Presses of an up-down's arrows: positive counts press the up (or right)
// arrow, negative ones the other. Each asks UDN_DELTAPOS first.
WINP_API bool spin(HWND updown, int presses);
// A trackbar's thumb dragged to `pos`: TB_THUMBTRACK, TB_THUMBPOSITION, TB_ENDTRACK.
WINP_API bool slide(HWND trackbar, int pos);

// The text a tooltip would show while the mouse rests on `tool` (a window
// added with TTF_IDISHWND): from the tool's text, its string resource, or
// TTN_GETDISPINFOW, whose lpszText wins over szText (read within its 80
// characters). Empty when no active tooltip has the tool.
WINP_API std::u16string hover(HWND tool);

// A property sheet's tab chosen by a click: the current page is asked
// (PSN_KILLACTIVE) and may refuse. False when refused or out of range.
WINP_API bool activate_page(HWND sheet, int index);

// ---- message boxes ----
// Every MessageBoxW is recorded. The answer (IDOK, IDYES, ...) comes from
// script_box_answer's queue, else from the first line of
// $WINROOT/windows/answers.txt (OK, CANCEL, YES, NO, ABORT, RETRY, IGNORE; a
// program started as a process of its own reads it too), and presses that
// button once the box is up. Each box is also appended to
// $WINROOT/windows/boxes.txt as caption, text, flags and answer, tab-separated.
// With no answer, WINUI_BOXES decides: "strict" (tests) returns 0 and records
// the box unanswered, "unattended" answers with the first button, and by
// default the text goes to standard error and the box waits for its buttons.
struct BoxRecord {
  HWND owner = nullptr;
  std::u16string caption;
  std::u16string text;
  UINT flags = 0;
  int answer = 0;        // 0: not answered
  bool scripted = false;
  std::vector<std::u16string> buttons;
};
enum class BoxMode { strict, wait, unattended };
WINP_API void script_box_answer(int id);
WINP_API std::vector<BoxRecord> message_boxes();
WINP_API void clear_message_boxes();  // the records and the queued answers
WINP_API BoxMode box_mode();

}  // namespace winp::ui

namespace winp::ui {

// ---- the test driver's steps ----
// One step a line; '#' starts a comment line. Controls are named by their
// dialog control ID in the calling thread's topmost enabled window:
//   type <id> <text>        characters typed into the control (rest of line)
//   key [<id>] <key>        a key pressed in the control (else in the focus):
//                           enter, escape, tab, space, back, delete, up, down,
//                           left, right, home, end, pageup, pagedown, f1, a
//                           letter or digit; "shift+" and "ctrl+" before it
//   click <id>              a mouse click in the middle of the control
//   double-click <id> [item]  a double click; in a list box on an item given
//                           by text or #index
//   select <id> <text>      a combo or list item by its exact text ...
//   select <id> #<index>    ... or by its index
//   check <id> on|off       clicks a check box when its mark differs
//   spin <id> <presses>     an up-down's arrows: up (right) when positive
//   slide <id> <pos>        a trackbar's thumb dragged to pos
//   focus <id>              the keyboard focus to the control
//   hover <id> [= <text>]   the text the tooltip shows for the control
//   help <id>               F1 on the control: WM_HELP with its HELPINFO
//   activate <index>        a property-sheet tab
//   ok | cancel | apply     the window's OK, Cancel or Apply button (OK and
//                           Cancel: else IDOK/IDCANCEL)
//   answer <word>           the next message box's answer (OK, YES, ...)
//   answer file <path>|cancel, answer color <r> <g> <b>|cancel: the next common dialog's (below)
//   wait <ms>               layer milliseconds before the next step
// Queries, each answering a value (kept for query_answers()); with
// "= <value>" a different answer is a failure. ID 0 names the window itself.
//   text <id>               the window text
//   checked <id>            on, off or mixed
//   enabled <id>, visible <id>   yes or no
//   items <id>              a combo's or list's items, joined by '|'
//   selection <id>          a combo's or list's selected index (-1 for none),
//                           an edit's "start end", a trackbar's or up-down's position
//   rect <id>               the window rectangle on the screen, "left top right bottom"
struct Step {
  enum Verb {
    type, click, select, check, activate, ok, cancel, answer, wait,
    key, double_click, spin, slide, focus, hover, help, apply, snapshot,
    q_text, q_checked, q_enabled, q_visible, q_items, q_selection, q_rect,  // queries
  } verb = ok;
  int id = 0;            // control ID, tab index, box answer or milliseconds (key: -1 for the focus)
  int index = -1;        // select and double-click by index when >= 0
  int amount = 0;        // spin presses, slide position
  UINT vkey = 0;         // key
  bool shift = false, ctrl = false;
  bool on = false;       // check
  std::u16string text;   // type, select and double-click by text, snapshot's file
  bool expect = false;   // queries and hover: "= value" was given
  std::u16string expected;
  int line = 0;
  bool is_query() const { return verb == hover || verb >= q_text; }
};
// Parses step text; on a fault false with "line N: ..." in `error`.
WINP_API bool parse_steps(std::string_view text, std::vector<Step>& out, std::string* error);
// Runs one step now on the calling thread. False with the reason (naming the
// window and control) when it finds no target, or when a query's answer
// differs from the value it expects. A query's answer goes to `answer`.
WINP_API bool run_step(const Step& step, std::string* error, std::u16string* answer = nullptr);
// Queues steps for the calling process: the UI thread plays one at each idle
// point of its message loops (GetMessageW, and PeekMessageW finding nothing),
// each after the previous one has settled. While steps are queued (or after
// any were), a modal loop that waits 30 s of layer time with no step left is
// a failure and is ended with IDCANCEL.
WINP_API void queue_steps(std::vector<Step> steps);
WINP_API size_t steps_left();
WINP_API void clear_steps();  // the queue, the driver's engagement, failures and answers
// Failures of steps and of idle modal loops go to `handler` (null: standard
// error). They are also kept for steps_failures(). Steps a process took from
// outside (steps.txt, WINUI_SCRIPT, winui) also append their failures to
// $WINROOT/windows/failures.txt, a line each, for the test that started it.
WINP_API void on_step_failure(void (*handler)(const std::string& why));
WINP_API std::vector<std::string> step_failures();
// The answers of the queries played so far (queued or run by run_step), in order.
struct QueryAnswer {
  int line = 0;
  Step::Verb verb = Step::q_text;
  int id = 0;
  std::u16string value;
};
WINP_API std::vector<QueryAnswer> query_answers();

}  // namespace winp::ui

namespace winp::ui {

// Stands for the system's power broadcast: WM_POWERBROADCAST with `event`
// (PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC, ...) to every top-level window of
// every process of the root; sent to this process's windows, posted to the
// others'. Returns the number of windows reached.
WINP_API int broadcast_power(WPARAM event);

// One step line for another process's window (a handle from EnumWindows or
// FindWindowW), played by that window's thread at its next idle point. False
// when the line is not one strict step or the window is not another process's.
// With `outcome`, waits (up to 10 s) until the step was played: true with a
// query's answer (empty for other steps), or false with why it failed.
WINP_API bool step_in(HWND window, std::string_view line, std::string* outcome = nullptr);

}  // namespace winp::ui

namespace winp::ui {

// ---- common dialogs (win/commdlg.h) ----
// Answers queued for the next open-file and the next colour dialog, one
// queue each, taken when the dialog comes up: a file answer is typed into
// the file name and Open pressed (empty: Cancel), a colour answer set as red,
// green and blue and OK pressed (negative: Cancel). The steps
//   answer file <path>        (rest of the line; "answer file cancel" cancels)
//   answer color <r> <g> <b>  (0..255 each; "answer color cancel" cancels)
// queue them: such a step has Step::id kAnswerFile with the path in
// Step::text, or kAnswerColor with the colour (0x00BBGGRR, -1 Cancel) in
// Step::index. Every dialog is recorded, in the process and as a line
// "kind<TAB>title<TAB>flags<TAB>answer<TAB>result" in
// $WINROOT/windows/dialogs.txt (kind "open" or "color"; the answer a path,
// "#RRGGBB" or empty; result 1 or 0).
inline constexpr int kAnswerFile = -1;
inline constexpr int kAnswerColor = -2;
struct CommonDialogRecord {
  enum Kind { open_file, choose_color } kind = open_file;
  HWND owner = nullptr;
  std::u16string title;
  DWORD flags = 0;
  std::vector<std::u16string> filters;  // description, pattern, description, ... as read
  DWORD filter_index = 0;               // the type shown first, 1-based
  std::u16string folder;                // the folder shown first
  std::vector<COLORREF> custom;         // the custom colours shown
  bool scripted = false;
  bool answered = false;  // OK or Cancel was pressed
  std::u16string file;    // the path chosen
  COLORREF color = 0;     // the colour chosen
  BOOL result = FALSE;
  DWORD error = 0;        // CommDlgExtendedError
};
WINP_API void script_file_answer(std::u16string path);
WINP_API void script_color_answer(long rgb);
WINP_API std::vector<CommonDialogRecord> common_dialogs();
WINP_API void clear_common_dialogs();  // the records and the queued answers

}  // namespace winp::ui
