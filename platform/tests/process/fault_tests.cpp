// Faults reaching the unhandled-exception filter, each in a child process of
// its own (a real fault would take the test program with it).
#include <gtest/gtest.h>
#include <win/kernel.h>

#include <chrono>

#include "crash_fixture.h"

namespace {

using winp::testing::CrashTest;

constexpr unsigned long long kAnyAddress = ~0ull;

struct FaultCase {
  const char* name;
  const char16_t* mode;
  const char16_t* answer;
  bool thread;
  DWORD exit_code;      // what the parent sees
  unsigned seen_code;   // what the filter was given (0: the filter writes nothing)
  unsigned long long param0, param1;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultReachesFilter : public CrashTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultReachesFilter, WithTheWindowsCodeAndTheFaultsRegisters) {
  const FaultCase& c = GetParam();
  EXPECT_EQ(run_crasher(c.mode, c.answer, c.thread), c.exit_code);
  winp::testing::FilterSaw saw = filter_saw();
  if (c.seen_code == 0) {
    EXPECT_FALSE(saw.ran);
    return;
  }
  ASSERT_TRUE(saw.ran);
  EXPECT_EQ(saw.code, c.seen_code);
  EXPECT_EQ(saw.tid, fault_tid()) << "the filter runs on the faulting thread";
  if (c.seen_code == 0xC0000005u && c.param1 != kAnyAddress) {
    EXPECT_EQ(saw.param0, c.param0);
    EXPECT_EQ(saw.param1, c.param1);
  }
  if (c.seen_code != 0xE06D7363u) {
    EXPECT_TRUE(saw.rip_is_address) << "the context's Rip is the faulting instruction";
  } else {
    EXPECT_EQ(saw.flags, 1u) << "an uncaught C++ exception cannot be continued";
    EXPECT_EQ(saw.param0, 0x19930520u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultReachesFilter,
    ::testing::Values(
        FaultCase{"write_to_an_unmapped_address", u"segv-write", u"execute", false, 0xC0000005u, 0xC0000005u, 1, 0x10},
        FaultCase{"read_on_a_second_thread", u"segv-read", u"execute", true, 0xC0000005u, 0xC0000005u, 0, 0x8},
        FaultCase{"integer_division_by_zero", u"fpe", u"execute", false, 0xC0000094u, 0xC0000094u, 0, 0},
        FaultCase{"illegal_instruction", u"ill", u"execute", true, 0xC000001Du, 0xC000001Du, 0, 0},
        FaultCase{"mapping_past_the_end_of_its_file", u"bus", u"execute", false, 0xC0000005u, 0xC0000005u, 0, kAnyAddress},
        // The filter still runs when the stack is used up: it has a stack of its own.
        FaultCase{"stack_overflow", u"overflow", u"execute", false, 0xC0000005u, 0xC0000005u, 1, kAnyAddress},
        FaultCase{"stack_overflow_on_a_layer_thread", u"overflow", u"execute", true, 0xC0000005u, 0xC0000005u, 1,
                  kAnyAddress},
        FaultCase{"uncaught_cpp_exception", u"cpp", u"execute", false, 0xE06D7363u, 0xE06D7363u, 0, 0},
        FaultCase{"uncaught_cpp_exception_on_a_thread", u"cpp", u"execute", true, 0xE06D7363u, 0xE06D7363u, 0, 0},
        // The answer that searches further ends the process the same way.
        FaultCase{"filter_searches_further", u"fpe", u"search", false, 0xC0000094u, 0xC0000094u, 0, 0},
        // Registers the filter repairs are the ones the fault resumes with.
        FaultCase{"filter_repairs_the_address", u"segv-read", u"fix-rax", true, 42, 0xC0000005u, 0, 0x8},
        // A C++ exception is not continuable: asking to continue still ends it.
        FaultCase{"cpp_exception_cannot_continue", u"cpp", u"continue", false, 0xE06D7363u, 0xE06D7363u, 0, 0},
        // A fault inside the filter ends the process with that fault's code, at once.
        FaultCase{"fault_inside_the_filter", u"ill", u"fault-again", false, 0xC0000005u, 0, 0, 0}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

TEST_F(CrashTest, BusFaultNamesTheAddressPastTheFile) {
  EXPECT_EQ(run_crasher(u"bus", u"execute"), 0xC0000005u);
  winp::testing::FilterSaw saw = filter_saw();
  ASSERT_TRUE(saw.ran);
  EXPECT_EQ(saw.param0, 0u);
  EXPECT_EQ(saw.param1 % 4096, 5000u % 4096) << "the address of the byte read";
}

TEST_F(CrashTest, WatchdogEndsAFilterThatDoesNotReturn) {
  speed_up_clock(100);  // 10 s of layer time in 100 ms
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_crasher(u"segv-write", u"hang"), 0xC0000005u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(filter_saw().ran);
}

TEST_F(CrashTest, WatchdogLeavesAFilterThatReturnsInTime) {
  speed_up_clock(100);
  // The filter sleeps 5 s of layer time and then ends the process itself.
  EXPECT_EQ(run_crasher(u"segv-write", u"slow"), 77u);
}

TEST_F(CrashTest, RaiseExceptionCarriesTheCallersRegisters) {
  SetUnhandledExceptionFilter([](PEXCEPTION_POINTERS e) -> LONG {
    EXPECT_NE(e->ContextRecord, nullptr);
    if (e->ContextRecord) {
      EXPECT_EQ(e->ContextRecord->ContextFlags & CONTEXT_FULL, static_cast<DWORD>(CONTEXT_FULL));
      EXPECT_NE(e->ContextRecord->Rsp, 0u);
      EXPECT_NE(e->ContextRecord->Rip, 0u);
    }
    return EXCEPTION_CONTINUE_EXECUTION;
  });
  RaiseException(0xE0000002u, 0, 0, nullptr);
  SetUnhandledExceptionFilter(nullptr);
}

}  // namespace
