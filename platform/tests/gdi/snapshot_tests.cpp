// Snapshots: a window with its frame and children as a PNG that outside tools accept (pngcheck)
// and decode (pngtopnm) to the drawn pixels; files made new only; WINSCREENS writing a numbered
// picture whenever a window's pixels change, up to WINSCREENS_MAX; the driver's snapshot step.
#include <gtest/gtest.h>
#include <root_test.h>
#include <win/gdi.h>
#include <win/kernel.h>
#include <win/user.h>
#include <winp/gdi.h>
#include <winp/ui.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Packed as 0x00RRGGBB to match what decode() returns. A COLORREF keeps red in its low byte, so
// RGB() values must not be compared with these directly.
const uint32_t R = 0xFF0000, G = 0x00FF00, B = 0x0000FF;

// A system colour as the picture holds it (0x00RRGGBB).
uint32_t sys(int index) {
  COLORREF c = GetSysColor(index);
  // For example, the COLORREF 0x00332211 has red 0x11, green 0x22 and blue 0x33, and becomes
  // 0x112233.
  return (uint32_t)GetRValue(c) << 16 | (uint32_t)GetGValue(c) << 8 | GetBValue(c);
}

bool have_tools() { return std::system("command -v pngcheck >/dev/null && command -v pngtopnm >/dev/null") == 0; }

// Runs a shell command and returns its exit code, handing back its standard output when `out` is
// given. Error output is dropped. The pipe is read to its end before pclose, so a command with
// much output cannot block while it is being waited for.
int run(const std::string& cmd, std::string* out = nullptr) {
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  int rc = pclose(f);
  if (out) *out = text;
  return WEXITSTATUS(rc);
}

// The picture as pngtopnm decodes it: 0x00RRGGBB, top row first.
bool decode(const std::string& file, std::vector<uint32_t>& px, int& w, int& h) {
  std::string pnm;
  if (run("pngtopnm '" + file + "'", &pnm) != 0) return false;
  size_t pos = 0;
  // Header fields are separated by any run of whitespace, and a '#' between them starts a comment
  // that lasts to the end of its line.
  auto token = [&]() {
    while (pos < pnm.size() && (isspace((unsigned char)pnm[pos]) || pnm[pos] == '#')) {
      if (pnm[pos] == '#')
        while (pos < pnm.size() && pnm[pos] != '\n') ++pos;
      else
        ++pos;
    }
    size_t a = pos;
    while (pos < pnm.size() && !isspace((unsigned char)pnm[pos])) ++pos;
    return pnm.substr(a, pos - a);
  };
  if (token() != "P6") return false;
  w = std::stoi(token());
  h = std::stoi(token());
  if (token() != "255") return false;
  // Exactly one whitespace byte follows the maximum value. Skipping a run of them here would
  // swallow pixel bytes that happen to equal a space or newline.
  ++pos;
  // Three bytes a pixel and nothing after them: a 12 x 7 picture must leave exactly 252 bytes.
  if (pnm.size() - pos != (size_t)w * h * 3) return false;
  px.resize((size_t)w * h);
  for (size_t i = 0; i < px.size(); ++i) {
    // The cast to unsigned char comes first because plain char may be signed: 0xFF would otherwise
    // widen to 0xFFFFFFFF and spill into the other channels.
    auto c = [&](int k) { return (uint32_t)(unsigned char)pnm[pos + i * 3 + k]; };
    px[i] = c(0) << 16 | c(1) << 8 | c(2);
  }
  return true;
}

// Windows whose paint fills the client: the left half red and the right blue, or all green.
LRESULT CALLBACK halves(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m != WM_PAINT) return DefWindowProcW(h, m, w, l);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(h, &ps);
  RECT c;
  GetClientRect(h, &c);
  // make() stores this flag only after CreateWindowExW returns, so a paint before that would draw
  // the red and blue halves.
  bool green = GetWindowLongPtrW(h, GWLP_USERDATA) != 0;
  HBRUSH a = CreateSolidBrush(green ? RGB(0, 255, 0) : RGB(255, 0, 0)), b = CreateSolidBrush(RGB(0, 0, 255));
  // FillRect leaves out the right and bottom edges, so the halves meet without overlap. An odd
  // width gives the spare column to blue: 41 pixels split into 0-19 and 20-40.
  RECT left{0, 0, green ? c.right : c.right / 2, c.bottom}, right{c.right / 2, 0, c.right, c.bottom};
  if (!green) FillRect(dc, &right, b);
  FillRect(dc, &left, a);
  DeleteObject(a);
  DeleteObject(b);
  EndPaint(h, &ps);
  return 0;
}

class Snapshot : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    WNDCLASSW wc{};
    wc.lpfnWndProc = halves;
    wc.lpszClassName = u"snap_test";
    RegisterClassW(&wc);
  }
  void TearDown() override {
    // Windows go first, since a class cannot be unregistered while a window of it exists.
    // Destroying a top window takes its children along. The variables are cleared because the
    // environment is shared by every test in the process.
    for (HWND w : made_) DestroyWindow(w);
    UnregisterClassW(u"snap_test", nullptr);
    unsetenv("WINSCREENS");
    unsetenv("WINSCREENS_MAX");
    RootTest::TearDown();
  }
  // `r` holds corners, not a size: {10, 5, 22, 12} makes a window 12 wide and 7 high. For a child
  // the corners are relative to the parent's client area.
  HWND make(DWORD style, HWND parent, RECT r, bool green = false) {
    HWND w = CreateWindowExW(0, u"snap_test", u"shot", style, r.left, r.top, r.right - r.left, r.bottom - r.top,
                             parent, nullptr, nullptr, nullptr);
    SetWindowLongPtrW(w, GWLP_USERDATA, green);
    if (!parent) made_.push_back(w);
    return w;
  }
  // A client point of `w` in the picture of `top` (window coordinates).
  static POINT at(HWND top, HWND w, int x, int y) {
    // Negative client coordinates are allowed and reach the frame: (-1, 5) lands on the left
    // border of a bordered child.
    POINT p{x, y};
    ClientToScreen(w, &p);
    RECT tr;
    GetWindowRect(top, &tr);
    return POINT{p.x - tr.left, p.y - tr.top};
  }
  // Top-level windows only; TearDown destroys them.
  std::vector<HWND> made_;
};

TEST_F(Snapshot, AWindowWithFrameAndChildrenDecodesToItsPixels) {
  if (!have_tools()) GTEST_SKIP() << "pngcheck and pngtopnm are needed (scripts/setup installs them)";
  HWND top = make(WS_OVERLAPPED | WS_CAPTION | WS_VISIBLE, nullptr, RECT{30, 40, 130, 110});
  HWND child = make(WS_CHILD | WS_BORDER | WS_VISIBLE, top, RECT{4, 4, 24, 20}, true);
  ASSERT_TRUE(top && child);
  ASSERT_TRUE(winp::ui::snapshot(top, u"C:\\shot.png")) << GetLastError();
  std::string file = host(u"C:\\shot.png");
  EXPECT_EQ(run("pngcheck -q '" + file + "'"), 0);
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  ASSERT_TRUE(decode(file, px, w, h));
  RECT wr;
  GetWindowRect(top, &wr);
  ASSERT_EQ(w, wr.right - wr.left);
  ASSERT_EQ(h, wr.bottom - wr.top);
  // The decoded picture is the window's surface, pixel for pixel.
  std::vector<uint32_t> surface;
  SIZE ss{};
  ASSERT_TRUE(winp::ui::window_pixels(top, surface, ss));
  EXPECT_EQ(px, surface);
  // Rows are stored top first with no padding, so the index is y * width + x.
  auto pixel = [&](POINT p) { return px[(size_t)p.y * w + p.x]; };
  RECT c;
  GetClientRect(top, &c);
  EXPECT_EQ(pixel(at(top, top, 1, c.bottom - 1)), R);            // the painted halves
  EXPECT_EQ(pixel(at(top, top, c.right - 1, c.bottom - 1)), B);
  EXPECT_EQ(pixel(at(top, child, 0, 0)), G);                      // the child's client
  EXPECT_EQ(pixel(at(top, child, -1, 5)), sys(COLOR_WINDOWFRAME));  // its border
  EXPECT_EQ(pixel(POINT{0, 0}), sys(COLOR_WINDOWFRAME));            // the outline
  POINT origin = at(top, top, 0, 0);
  // Stops the test here if the frame is thinner, because column 1 would then belong to the client
  // and the next check would read the wrong area.
  ASSERT_GE(origin.x, 2);  // outline, then the face-coloured ring
  EXPECT_EQ(pixel(POINT{1, h - 2}), sys(COLOR_BTNFACE));
  // Two rows above the client, which is the lower part of the caption band.
  POINT caption = at(top, top, c.right / 2, -2);
  EXPECT_EQ(pixel(caption), sys(COLOR_ACTIVECAPTION));
}

// The caption band carries the window's title in the caption text colour; an untitled window's
// band is the caption colour alone.
TEST_F(Snapshot, TheCaptionBandShowsTheTitle) {
  if (!have_tools()) GTEST_SKIP() << "pngcheck and pngtopnm are needed (scripts/setup installs them)";
  HWND top = make(WS_OVERLAPPED | WS_CAPTION | WS_VISIBLE, nullptr, RECT{30, 40, 230, 110});
  ASSERT_TRUE(top);
  auto text_pixels = [&](const char16_t* title) {
    SetWindowTextW(top, title);
    EXPECT_TRUE(winp::ui::snapshot(top, u"C:\\caption.png"));
    std::vector<uint32_t> px;
    int w = 0, h = 0;
    EXPECT_TRUE(decode(host(u"C:\\caption.png"), px, w, h));
    // A snapshot never replaces a file, so the second title could not be written under this name
    // if the first picture stayed.
    std::filesystem::remove(host(u"C:\\caption.png"));
    POINT origin = at(top, top, 0, 0);
    int count = 0;
    // Only rows above the client are counted, which keeps the painted client out of the total.
    for (int y = 0; y < origin.y; ++y)
      for (int x = 0; x < w; ++x) count += px[(size_t)y * w + x] == sys(COLOR_CAPTIONTEXT);
    return count;
  };
  // A loose lower bound, as the exact count depends on the shapes of the letters.
  EXPECT_GT(text_pixels(u"Scan settings"), 20);
  EXPECT_EQ(text_pixels(u""), 0);
}

TEST_F(Snapshot, FilesAreMadeNewAndChildrenAreCutOut) {
  if (!have_tools()) GTEST_SKIP() << "pngcheck and pngtopnm are needed (scripts/setup installs them)";
  HWND top = make(WS_POPUP | WS_VISIBLE, nullptr, RECT{0, 0, 40, 30});
  HWND child = make(WS_CHILD | WS_VISIBLE, top, RECT{10, 5, 22, 12}, true);
  write_file(host(u"C:\\taken.png"), "mine");
  SetLastError(0);
  EXPECT_FALSE(winp::ui::snapshot(top, u"C:\\taken.png"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
  // The old contents must survive too, which shows that the refusal came before anything was
  // written.
  EXPECT_EQ(read_file(host(u"C:\\taken.png")), "mine");
  EXPECT_FALSE(winp::ui::snapshot(top, u"C:\\no such folder\\x.png"));
  EXPECT_FALSE(winp::ui::snapshot(reinterpret_cast<HWND>(0x1234), u"C:\\dead.png"));
  EXPECT_FALSE(exists(host(u"C:\\dead.png")));
  // The child is all green over a red and blue parent, so a cut-out at the wrong place would show
  // another colour. Its size is 22 - 10 by 12 - 5.
  ASSERT_TRUE(winp::ui::snapshot(child, u"C:\\child.png"));
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  ASSERT_TRUE(decode(host(u"C:\\child.png"), px, w, h));
  EXPECT_EQ(w, 12);
  EXPECT_EQ(h, 7);
  EXPECT_EQ(px, std::vector<uint32_t>(12 * 7, G));
}

TEST_F(Snapshot, ScreensFolderGetsAPictureForEachChangeUpToTheLimit) {
  if (!have_tools()) GTEST_SKIP() << "pngcheck and pngtopnm are needed (scripts/setup installs them)";
  std::string folder = root() + "/screens";
  setenv("WINSCREENS", folder.c_str(), 1);
  setenv("WINSCREENS_MAX", "2", 1);
  HWND top = make(WS_POPUP | WS_VISIBLE, nullptr, RECT{0, 0, 8, 6});
  // Drops the pending paint, so that halves() does not draw and the only changes come from paint()
  // below.
  ValidateRect(top, nullptr);
  auto paint = [&](COLORREF c) {
    HDC dc = GetDC(top);
    HBRUSH b = CreateSolidBrush(c);
    RECT all{0, 0, 8, 6};
    FillRect(dc, &all, b);
    DeleteObject(b);
    ReleaseDC(top, dc);
  };
  // The error code overload gives an empty list instead of throwing when the folder does not
  // exist. Directory order is unspecified, so the names are sorted, which puts the numbered
  // pictures in the order they were taken.
  auto files = [&] {
    std::vector<std::string> v;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  };
  paint(RGB(255, 0, 0));
  // Counted straight after painting, with no messages pumped: the picture must be on disk by the
  // time paint() returns.
  ASSERT_EQ(files().size(), 1u);
  paint(RGB(255, 0, 0));  // the same pixels again: nothing new
  EXPECT_EQ(files().size(), 1u);
  paint(RGB(0, 0, 255));
  paint(RGB(0, 255, 0));  // past WINSCREENS_MAX
  std::vector<std::string> got = files();
  ASSERT_EQ(got.size(), 2u);
  char handle[32];
  snprintf(handle, sizeof handle, "%llx", (unsigned long long)reinterpret_cast<uintptr_t>(top));
  // Process id, window handle in hex, a four-digit sequence number and a time in milliseconds.
  // Only the last digit of the sequence number is captured; the time varies from run to run, so
  // any digits pass.
  std::regex name(std::to_string(GetCurrentProcessId()) + "-" + handle + "-000([12])-[0-9]+ms\\.png");
  // The first two changes are kept and the green one is dropped, so the limit does not push out
  // older pictures.
  const uint32_t want[] = {R, B};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i], m, name));
    EXPECT_EQ(m[1].str(), std::to_string(i + 1));
    EXPECT_EQ(run("pngcheck -q '" + folder + "/" + got[i] + "'"), 0);
    std::vector<uint32_t> px;
    int w = 0, h = 0;
    ASSERT_TRUE(decode(folder + "/" + got[i], px, w, h));
    EXPECT_EQ(px, std::vector<uint32_t>(8 * 6, want[i]));
  }
}

TEST_F(Snapshot, TheDriversStepWritesTheTopWindow) {
  HWND top = make(WS_POPUP | WS_VISIBLE, nullptr, RECT{0, 0, 20, 10});
  // The step carries a path but no window, so the window to be pictured is brought to the front
  // first.
  SetForegroundWindow(top);
  std::vector<winp::ui::Step> steps;
  std::string error;
  EXPECT_FALSE(winp::ui::parse_steps("snapshot", steps, &error));
  EXPECT_NE(error.find("line 1"), std::string::npos);
  // The path contains a space and is not quoted, yet must reach the file name whole; the read
  // below uses the full name.
  ASSERT_TRUE(winp::ui::parse_steps("snapshot C:\\step shot.png", steps, &error)) << error;
  ASSERT_EQ(steps.size(), 1u);
  ASSERT_TRUE(winp::ui::run_step(steps[0], &error)) << error;
  std::string png = read_file(host(u"C:\\step shot.png"));
  // Guards the substr below. A PNG starts with an eight-byte signature whose second to fourth
  // bytes spell its name, so this test needs no outside tools.
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_FALSE(winp::ui::run_step(steps[0], &error));  // never over an existing file
  EXPECT_NE(error.find("cannot write a snapshot"), std::string::npos) << error;
}

}  // namespace
