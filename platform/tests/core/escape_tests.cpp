// No way out of the machine root: a folder swapped for a link to outside while
// the calls run, and links in place of the layer's own folders. A marker
// folder outside the root holds files under the names the calls use; after
// the calls nothing in it was read, written, listed or removed.
#include <root_test.h>
#include <win/crtio.h>
#include <win/kernel.h>
#include <win/registry.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Everything observable about a folder tree: each entry's kind, mode and bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::string v = std::to_string(st.st_mode) + ":";
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      v.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    out[fs::relative(e.path(), dir).string()] = v;
  }
  return out;
}

class RootEscape : public winp::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    outside_ = root() + "-outside";
    fs::create_directories(outside_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(outside_, ec);
    RootTest::TearDown();
  }

  // Fills the marker folder with what a call that got out would touch.
  void fill_marker(const std::string& dir) {
    fs::create_directories(dir);
    for (const char* n : {"secret.txt", "victim.txt", "del.txt", "mv.txt", "crt.txt", "attr.txt"})
      write_file(dir + "/" + n, "OUTSIDE");
    write_file(dir + "/prof.ini", "[s]\nk=OUTSIDE\n");
    write_file(dir + "/only-outside.txt", "OUTSIDE");
  }

  std::string outside_;
};

int exchange(const std::string& a, const std::string& b) {
  return static_cast<int>(
      ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), static_cast<unsigned>(RENAME_EXCHANGE)));
}

TEST_F(RootEscape, AFolderSwappedForALinkOutsideLeadsNowhereOutside) {
  fill_marker(outside_);
  const auto before = snapshot(outside_);

  // c/swap is the real folder and c/swaplink a link to the marker; the
  // swapper exchanges the two names without pause.
  const std::string swap = root() + "/c/swap", link = root() + "/c/swaplink";
  fs::create_directories(swap);
  ASSERT_EQ(::symlink(outside_.c_str(), link.c_str()), 0);
  const int real = ::open(swap.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(real, 0);
  auto put_inside = [&](const char* name, std::string_view bytes) {
    int fd = ::openat(real, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  put_inside("secret.txt", "inside");
  put_inside("prof.ini", "[s]\nk=inside\n");
  put_inside("attr.txt", "inside");
  write_file(root() + "/c/src.txt", "source");

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed))
      if (exchange(swap, link) == 0) swaps.fetch_add(1, std::memory_order_relaxed);
  });

  long calls = 0, reads_inside = 0, leaks = 0;
  auto leaked = [&](bool bad, const char* what) {
    if (bad) {
      ++leaks;
      ADD_FAILURE() << what << " reached the folder outside the root";
    }
  };
  const int kIterations = 400;
  for (int i = 0; i < kIterations && leaks < 20; ++i) {
    put_inside("del.txt", "inside");
    put_inside("mv.txt", "inside");

    char buf[64];
    DWORD got = 0;
    HANDLE h = CreateFileW(u"C:\\swap\\secret.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      ReadFile(h, buf, sizeof buf, &got, nullptr);
      CloseHandle(h);
      leaked(std::string(buf, got) == "OUTSIDE", "a read through CreateFileW");
      reads_inside += std::string(buf, got) == "inside";
    }
    for (DWORD disp : {static_cast<DWORD>(CREATE_ALWAYS), static_cast<DWORD>(OPEN_ALWAYS),
                       static_cast<DWORD>(TRUNCATE_EXISTING), static_cast<DWORD>(CREATE_NEW)}) {
      h = CreateFileW(u"C:\\swap\\victim.txt", GENERIC_WRITE, 0, nullptr, disp, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        WriteFile(h, "new", 3, &got, nullptr);
        CloseHandle(h);
      }
    }
    DeleteFileW(u"C:\\swap\\del.txt");
    DeleteFileW(u"C:\\swap\\victim.txt");

    char16_t val[64];
    DWORD n = GetPrivateProfileStringW(u"s", u"k", u"", val, 64, u"C:\\swap\\prof.ini");
    leaked(std::u16string(val, n) == u"OUTSIDE", "a profile read");
    WritePrivateProfileStringW(u"s", u"w", u"written", u"C:\\swap\\prof.ini");

    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(u"C:\\swap\\*", &fd);
    if (f != INVALID_HANDLE_VALUE) {
      do leaked(std::u16string(fd.cFileName) == u"only-outside.txt", "FindFirstFileW");
      while (FindNextFileW(f, &fd));
      FindClose(f);
    }

    CreateDirectoryW(u"C:\\swap\\newdir", nullptr);
    RemoveDirectoryW(u"C:\\swap\\newdir");
    if (CopyFileW(u"C:\\swap\\secret.txt", u"C:\\copy.txt", FALSE))
      leaked(read_file(root() + "/c/copy.txt") == "OUTSIDE", "CopyFileW's source");
    CopyFileW(u"C:\\src.txt", u"C:\\swap\\copied.txt", FALSE);
    MoveFileW(u"C:\\swap\\mv.txt", u"C:\\moved-out.txt");
    DeleteFileW(u"C:\\moved-out.txt");
    write_file(root() + "/c/mvsrc.txt", "x");
    MoveFileW(u"C:\\mvsrc.txt", u"C:\\swap\\moved-in.txt");

    GetFileAttributesW(u"C:\\swap\\attr.txt");
    WIN32_FILE_ATTRIBUTE_DATA ad;
    GetFileAttributesExW(u"C:\\swap\\attr.txt", GetFileExInfoStandard, &ad);
    SetFileAttributesW(u"C:\\swap\\attr.txt", FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW(u"C:\\swap\\attr.txt", FILE_ATTRIBUTE_NORMAL);

    if (FILE* c = _wfopen(u"C:\\swap\\secret.txt", u"rb")) {
      size_t r = std::fread(buf, 1, sizeof buf, c);
      std::fclose(c);
      leaked(std::string(buf, r) == "OUTSIDE", "a C runtime read");
    }
    if (FILE* c = _wfopen(u"C:\\swap\\crt.txt", u"wb")) {
      std::fputs("new", c);
      std::fclose(c);
    }
    calls += 23;  // the layer's calls above
  }
  stop = true;
  swapper.join();
  ::close(real);

  std::printf("swapping race: %ld calls, %ld swaps, %ld reads inside\n", calls, swaps.load(), reads_inside);
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(reads_inside, 0);  // the calls did work while the folder was in its place
  EXPECT_EQ(snapshot(outside_), before) << "something outside the root was written or removed";
}

// The layer's own folders replaced by links to outside: the hive, the named
// objects' lock files and a USB port socket outside are not reached.
TEST_F(RootEscape, LinksInPlaceOfTheLayersFoldersLeadNowhereOutside) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Marker", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            0);
  ASSERT_EQ(RegSetValueExW(k, u"v", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"OUTSIDE"), 16), 0);
  RegCloseKey(k);

  // registry/ and objects/ move out and links to them take their places;
  // devices/ becomes a link to a folder with a listening port socket.
  for (const char* d : {"registry", "objects"}) {
    fs::rename(root() + "/" + d, outside_ + "/" + d);
    ASSERT_EQ(::symlink((outside_ + "/" + d).c_str(), (root() + "/" + d).c_str()), 0);
  }
  fs::create_directories(outside_ + "/devices");
  fs::remove_all(root() + "/devices");
  ASSERT_EQ(::symlink((outside_ + "/devices").c_str(), (root() + "/devices").c_str()), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string sock = outside_ + "/devices/Usbscan0";
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  winp::root_reset();
  const auto before = snapshot(outside_);

  // The hive outside is neither read nor written.
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Marker", 0, KEY_READ, &k), 0);
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  // Named objects and the share locks of an open file live under objects/.
  HANDLE m = CreateMutexW(nullptr, FALSE, u"Global\\EscapeMarker");
  if (m) CloseHandle(m);
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"Local\\EscapeMarker");
  if (e) CloseHandle(e);
  HANDLE h = CreateFileW(u"C:\\f.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  WritePrivateProfileStringW(u"s", u"k", u"v", u"C:\\Windows\\p.ini");  // its lock is under objects/
  // The port socket outside is never connected to.
  h = CreateFileW(u"\\\\.\\Usbscan0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  int accepted = ::accept(listener, nullptr, nullptr);
  EXPECT_LT(accepted, 0) << "a port socket outside the root was connected to";
  if (accepted >= 0) ::close(accepted);
  ::close(listener);

  EXPECT_EQ(snapshot(outside_), before) << "something outside the root was written or removed";
}

}  // namespace
