// The mail stand-in started the ways the scanning application starts a mail
// program: its model program directly with the quoted list as the whole
// command line, and through the shell the Foxmail command with the list and a
// user's program with one unquoted path.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <win/registry.h>
#include <win/windows.h>
#include <winp/base.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "root_test.h"

namespace {

namespace fs = std::filesystem;

// Gives the digest as lower-case hex, two digits to a byte, the form in which the program writes
// it, so that a test can compare whole file lines as strings.
std::string sha256(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", d[i]);
    hex += two;
  }
  return hex;
}

struct Record {
  std::string program, cmdline, client;
  std::vector<std::string> files;  // the text after "file="
};

// Each test installs copies of the program under names of its choice, runs them to their end and
// reads the records back by number. The numbers count from 1, so a test relies on starting with a
// root that holds no record.
class MailStandIn : public winp::testing::RootTest {
 protected:
  static constexpr const char16_t* kFolder = u"C:\\Program Files (x86)\\TESSARO\\T7415\\";

  // Puts a copy of the built program where the Windows path lies on the host and returns the
  // Windows path, which is what start and shell_open take. The permissions are set after the copy
  // so that the owner can run it.
  std::u16string install(const char16_t* name) {
    std::u16string win = std::u16string(kFolder) + name;
    std::string dst = host(win);
    fs::create_directories(fs::path(dst).parent_path());
    fs::copy_file(MAIL_PATH, dst, fs::copy_options::overwrite_existing);
    fs::permissions(dst, fs::perms::owner_all);
    return win;
  }

  void set_client(const char16_t* value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Clients\\Mail", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // A null name addresses the key's default value. The byte count takes in the terminator:
    // "Foxmail" is (7 + 1) * 2 = 16 bytes. A failed ASSERT leaves only this helper, not the test
    // that called it.
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                             static_cast<DWORD>((winp::u16len(value) + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // Starts it as UseMAPItoSendEmail does: no inheritance, window hidden; waits for it.
  DWORD start(const std::u16string& program, std::u16string cmdline) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    // The program's path goes in apart from the command line, so the line can consist of the file
    // list alone. CreateProcessW asks for a writable buffer, hence the string taken by value and
    // its data().
    if (!CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      ADD_FAILURE() << "CreateProcessW: " << GetLastError();
      return 0xFFFFFFFF;
    }
    // A timeout is recorded without leaving the function, so both handles are still closed.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0xDEADBEEF;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
  }

  // Runs it through the shell with the "open" verb, as the Foxmail and user-program paths do.
  DWORD shell_open(const std::u16string& program, const std::u16string& params) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = u"open";
    info.lpFile = program.c_str();
    info.lpParameters = params.c_str();
    info.nShow = SW_SHOWNORMAL;
    // Success alone is not enough: the shell can succeed without handing back a process, and then
    // there is nothing to wait for. The handle comes back only because fMask asks for it.
    if (!ShellExecuteExW(&info) || !info.hProcess) {
      ADD_FAILURE() << "ShellExecuteExW: " << GetLastError();
      return 0xFFFFFFFF;
    }
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0xDEADBEEF;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    return code;
  }

  std::string record_path(int n) { return root() + "/shell/mail/" + std::to_string(n) + ".txt"; }

  Record record(int n) {
    Record r;
    std::istringstream in(read_file(record_path(n)));
    std::string line;
    while (std::getline(in, line)) {
      auto take = [&](const char* key, std::string& out) {
        size_t k = std::strlen(key);
        if (line.compare(0, k, key) == 0) out = line.substr(k);
      };
      take("program=", r.program);
      take("cmdline=", r.cmdline);
      take("mail-client=", r.client);
      if (line.rfind("file=", 0) == 0) r.files.push_back(line.substr(5));
    }
    return r;
  }
};

TEST_F(MailStandIn, ModelProgramRecordsTheQuotedListAndTheClient) {
  const std::u16string prog = install(u"T7415mail.exe");
  // b is longer than the program's 65536-byte read buffer, so its size and digest come out right
  // only when they are carried over several reads.
  const std::string a = "first page\n", b(70000, 'b');
  fs::create_directories(host(u"C:\\scans\\two words"));
  write_file(host(u"C:\\scans\\two words\\a.jpg"), a);
  write_file(host(u"C:\\scans\\b.jpg"), b);
  set_client(u"Microsoft Outlook");
  // The leading blank makes the program's first token empty. Without it the first quoted name
  // would be taken for the program's own and drop out of the list.
  const std::u16string list = u" \"C:\\scans\\two words\\a.jpg\" \"C:\\scans\\gone.jpg\" \"C:\\scans\\b.jpg\" ";
  ASSERT_EQ(start(prog, list), 0u);

  Record r = record(1);
  EXPECT_EQ(r.program, winp::u16_to_utf8(prog));
  EXPECT_EQ(r.cmdline, winp::u16_to_utf8(list)) << "the raw line, blanks included";
  ASSERT_EQ(r.files.size(), 3u);
  EXPECT_EQ(r.files[0], "C:\\scans\\two words\\a.jpg\t" + std::to_string(a.size()) + "\t" + sha256(a));
  EXPECT_EQ(r.files[1], "C:\\scans\\gone.jpg\tmissing");
  EXPECT_EQ(r.files[2], "C:\\scans\\b.jpg\t70000\t" + sha256(b));
  EXPECT_EQ(r.client, "Microsoft Outlook");

  // The next start has a record of its own and sees the client as it is then.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Clients\\Mail", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  // Only the default value goes and the key stays, so the program opens the key and then fails to
  // read the value.
  ASSERT_EQ(RegDeleteValueW(key, nullptr), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(start(prog, u" \"C:\\scans\\b.jpg\" "), 0u);
  EXPECT_EQ(record(2).client, "<none>");
  EXPECT_EQ(record(2).files.size(), 1u);
  EXPECT_EQ(record(1).client, "Microsoft Outlook") << "the first record is left alone";
}

TEST_F(MailStandIn, OwnNameFirstIsNoFileAndAnUnquotedPathIsOne) {
  const std::u16string foxmail = install(u"Foxmail.exe");
  write_file(host(u"C:\\scans\\a.pdf"), "pdf");
  set_client(u"Foxmail");
  // The registered command run by the shell with the list as its parameters.
  ASSERT_EQ(shell_open(foxmail, u" \"C:\\scans\\a.pdf\" "), 0u);
  Record fox = record(1);
  ASSERT_EQ(fox.files.size(), 1u);
  EXPECT_EQ(fox.files[0], "C:\\scans\\a.pdf\t3\t" + sha256("pdf"));
  EXPECT_EQ(fox.client, "Foxmail");

  // A user's program given the copy's full path as its only parameter.
  const std::u16string mailer = install(u"mailer.exe");
  // The path holds a blank and no quotes; the program takes the whole trimmed rest of the line as
  // one name, not two. The file is never created, hence "missing" below.
  ASSERT_EQ(shell_open(mailer, u"C:\\Temp\\mail copy\\scan.pdf"), 0u);
  Record user = record(2);
  ASSERT_EQ(user.files.size(), 1u);
  EXPECT_EQ(user.files[0], "C:\\Temp\\mail copy\\scan.pdf\tmissing");
  EXPECT_EQ(user.program, winp::u16_to_utf8(mailer));
}

TEST_F(MailStandIn, NeverWritesThroughALinkAtARecordsName) {
  const std::u16string prog = install(u"T7415mail.exe");
  fs::create_directories(root() + "/shell/mail");
  write_file(root() + "/victim.txt", "keep");
  // The link occupies the name 1.txt. The program's linkat fails on it with EEXIST instead of
  // following it, so the program goes on to 2.txt.
  fs::create_symlink(root() + "/victim.txt", record_path(1));
  ASSERT_EQ(start(prog, u" \"C:\\x.jpg\" "), 0u);
  EXPECT_EQ(read_file(root() + "/victim.txt"), "keep");
  EXPECT_EQ(record(2).files.size(), 1u) << "the record takes the next free number";
  // No passing file is left behind.
  int entries = 0;
  for (auto& e : fs::directory_iterator(root() + "/shell/mail")) entries += e.path().filename().string()[0] == '.';
  EXPECT_EQ(entries, 0);
}

}  // namespace
