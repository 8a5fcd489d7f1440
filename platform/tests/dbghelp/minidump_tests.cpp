// Minidumps read back with a reader of our own, written from the published
// layout's field offsets (not from the writer's code).
#include <gtest/gtest.h>
#include <win/dbghelp.h>
#include <win/kernel.h>
#include <winp/base.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crash_fixture.h"
#include "minidump_reader.h"
#include "root_test.h"

namespace {

using namespace minidump_reader;

// ---- a crash in a child ----
class CrashDump : public winp::testing::CrashTest {};

TEST_F(CrashDump, FaultOnASecondThreadGivesOneDumpOfThatThread) {
  const char16_t* dump = u"C:\\dumps\\crash.dmp";
  // The folder is made on the host side before the child starts, as the dump path lies in a
  // subfolder.
  std::filesystem::create_directories(std::filesystem::path(host(dump)).parent_path());
  // The value returned for the child is the code of the exception that ended it, here an access
  // violation.
  ASSERT_EQ(run_crasher(u"segv-write", u"execute", true, dump), 0xC0000005u);
  std::optional<Dump> d = parse(read_file(host(dump)));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->flags, static_cast<uint64_t>(MiniDumpWithDataSegs));
  EXPECT_EQ(d->arch, 9);  // AMD64
  EXPECT_EQ(d->major, 10u);
  EXPECT_NE(d->pid, 0u);

  // The fixture supplies this id apart from the dump, so the comparisons below do not test the
  // dump against itself. Zero would mean that no thread was reported.
  const unsigned tid = fault_tid();
  ASSERT_NE(tid, 0u);
  ASSERT_TRUE(d->has_exception);
  EXPECT_EQ(d->exc_code, 0xC0000005u);
  EXPECT_EQ(d->exc_thread, tid);
  EXPECT_EQ(d->exc_params, 2u);
  EXPECT_EQ(d->exc_param[0], 1u) << "a write";
  // For an access violation the second parameter is the address touched, so this is the target of
  // the write and not the instruction's address.
  EXPECT_EQ(d->exc_param[1], 0x10u);
  EXPECT_EQ(d->exc_rip, d->exc_address);

  // The fault was on a second thread, so the process had at least two, yet only the faulting one
  // is listed.
  ASSERT_EQ(d->threads.size(), 1u);
  const DumpThread& t = d->threads[0];
  EXPECT_EQ(t.id, tid);
  EXPECT_EQ(t.rip, d->exc_address) << "the thread's registers are the fault's, not the filter's";
  EXPECT_GT(t.stack_size, 0u);
  // Together with the check after next this is a half-open range: start <= rsp < start + size.
  EXPECT_LE(t.stack_start, t.rsp);
  EXPECT_GT(t.stack_start + t.stack_size, t.rsp) << "the stack range holds the faulting stack pointer";

  // The range checks in the loop run only for a module whose name matches. The flag makes the test
  // fail if none does.
  bool program = false;
  for (const DumpModule& m : d->modules) {
    EXPECT_FALSE(m.name.empty());
    // A slash would mean that a host path had got into the dump instead of a Windows one.
    EXPECT_EQ(m.name.find(u'/'), std::u16string::npos) << winp::u16_to_utf8(m.name);
    if (winp::iequal16(m.name, kCrasher)) {
      program = true;
      EXPECT_GT(m.size, 0u);
      EXPECT_LE(m.base, d->exc_address);
      EXPECT_GT(m.base + m.size, d->exc_address) << "the fault lies in the program";
    }
  }
  EXPECT_TRUE(program) << "the program is listed under its Windows name";
  EXPECT_TRUE(memory_holds(*d, "data segment marker 5e1f")) << "the writable data is in the dump";
}

TEST_F(CrashDump, ReplacesAnOldDumpOrALinkAndNeverWritesThroughIt) {
  const char16_t* dump = u"C:\\dumps\\crash.dmp";
  std::filesystem::create_directories(std::filesystem::path(host(dump)).parent_path());
  // 64 << 20 is 67108864 bytes of filler. A shorter dump written over it without cutting the file
  // would leave a long tail of x.
  write_file(host(dump), std::string(64 << 20, 'x'));
  ASSERT_EQ(run_crasher(u"fpe", u"execute", false, dump), 0xC0000094u);
  std::string bytes = read_file(host(dump));
  ASSERT_TRUE(parse(bytes).has_value());
  // Parsing alone would not notice leftovers, since the reader follows offsets and ignores
  // whatever comes after the data.
  EXPECT_EQ(bytes.find("xxxxxxxxxxxxxxxx"), std::string::npos) << "the old contents are cut off";
  EXPECT_EQ(parse(bytes)->exc_code, 0xC0000094u);

  // A link at the name is replaced by the dump; the file it named stays as it was.
  write_file(host(u"C:\\victim.txt"), "keep me");
  // The name has to be free first, because create_symlink fails on an existing one.
  std::filesystem::remove(host(dump));
  std::filesystem::create_symlink(host(u"C:\\victim.txt"), host(dump));
  EXPECT_EQ(run_crasher(u"fpe", u"execute", false, dump), 0xC0000094u);
  EXPECT_EQ(read_file(host(u"C:\\victim.txt")), "keep me");
  // Looks at the name itself without following it. With the victim unchanged, this shows that the
  // dump took the link's place.
  EXPECT_FALSE(std::filesystem::is_symlink(host(dump)));
  ASSERT_TRUE(parse(read_file(host(dump))).has_value());

  // The open the dump is written through refuses a link at the name.
  std::filesystem::remove(host(dump));
  // The run above left a real dump at the name, so the link is set up once more for the direct
  // open.
  std::filesystem::create_symlink(host(u"C:\\victim.txt"), host(dump));
  // CREATE_ALWAYS would empty the victim if the open followed the link, hence the check of its
  // contents at the end.
  HANDLE h = CreateFileW(dump, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(read_file(host(u"C:\\victim.txt")), "keep me");
}

// ---- dumps of the test process itself ----
class SelfDump : public winp::testing::RootTest {
 protected:
  // Dumps this process into a fresh file and returns the bytes. The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  std::string write(MINIDUMP_TYPE type, PMINIDUMP_EXCEPTION_INFORMATION e) {
    HANDLE h = CreateFileW(u"C:\\self.dmp", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), h, type, e, nullptr, nullptr))
        << GetLastError();
    // Closed before reading, as the handle was opened without sharing.
    CloseHandle(h);
    return read_file(host(u"C:\\self.dmp"));
  }
};

// A writable array on purpose: a const one would go to read-only data and not to the segment the
// test looks for.
char g_self_marker[] = "self dump data marker 77c1";

TEST_F(SelfDump, DataSegmentsOnlyWhenAsked) {
  std::optional<Dump> normal = parse(write(MiniDumpNormal, nullptr));
  ASSERT_TRUE(normal.has_value());
  EXPECT_FALSE(normal->has_exception);
  ASSERT_EQ(normal->threads.size(), 1u);
  // With no exception given, the one thread listed is the caller.
  EXPECT_EQ(normal->threads[0].id, GetCurrentThreadId());
  EXPECT_FALSE(memory_holds(*normal, g_self_marker));

  std::optional<Dump> data = parse(write(MiniDumpWithDataSegs, nullptr));
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(memory_holds(*data, g_self_marker));
}

TEST_F(SelfDump, ExceptionOfAnotherThreadKeepsItsOwnContext) {
  // The exception is made up and never raised. Its values only need to be recognisable when read
  // back.
  EXCEPTION_RECORD rec{};
  rec.ExceptionCode = 0xE0001234u;
  rec.ExceptionAddress = reinterpret_cast<PVOID>(0x1234);
  CONTEXT ctx{};
  ctx.Rip = 0x1234;
  EXCEPTION_POINTERS ep{&rec, &ctx};
  // The id is one more than the caller's, so the exception names a thread other than the one
  // writing the dump.
  MINIDUMP_EXCEPTION_INFORMATION mei{GetCurrentThreadId() + 1, &ep, TRUE};
  std::optional<Dump> d = parse(write(MiniDumpNormal, &mei));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->exc_code, 0xE0001234u);
  EXPECT_EQ(d->exc_thread, GetCurrentThreadId() + 1);
  EXPECT_EQ(d->exc_rip, 0x1234u);
  ASSERT_EQ(d->threads.size(), 1u);
  // Were the given context used for the thread list too, the caller would show 0x1234 here.
  EXPECT_NE(d->threads[0].rip, 0x1234u) << "the calling thread keeps its own registers";
}

TEST_F(SelfDump, RefusesWhatItCannotDump) {
  HANDLE h = CreateFileW(u"C:\\self.dmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The process handle is our own but the id is not, and the mismatch is refused.
  EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId() + 1, h, MiniDumpNormal, nullptr, nullptr,
                                 nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  // The structure is there but both its pointers are null, which must end in an error code and not
  // in a crash of the writer.
  EXCEPTION_POINTERS empty{nullptr, nullptr};
  MINIDUMP_EXCEPTION_INFORMATION mei{GetCurrentThreadId(), &empty, TRUE};
  EXPECT_FALSE(
      MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), h, MiniDumpNormal, &mei, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(h);
  // Nothing else is wrong with this call, so the refusal comes from the file handle.
  EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), INVALID_HANDLE_VALUE, MiniDumpNormal,
                                 nullptr, nullptr, nullptr));
}

}  // namespace
