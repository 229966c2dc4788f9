// What every test relies on: a signal a test sends can never reach pid 0 or
// a process group by accident, and the Felto object ends felto and every
// process it started, also those in a session of their own that no process
// group or parent link ties to felto any more.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include "capture.h"
#include "proc.h"
#include "supervised.h"

namespace {

using namespace felto_test;

bool gSent = true;

// Signal 0 sends nothing, so even a guard that failed would harm no one; it
// would only report success.
TEST(SignalGuard, PidZeroAndNegativePidsAreRefusedAndReported) {
    EXPECT_NONFATAL_FAILURE(gSent = signal_process(0, 0), "refused to send signal 0 to pid 0");
    EXPECT_FALSE(gSent);
    EXPECT_NONFATAL_FAILURE(gSent = signal_process(-1, 0), "refused to send signal 0 to pid -1");
    EXPECT_FALSE(gSent);
    EXPECT_NONFATAL_FAILURE(gSent = signal_process(-::getpgrp(), 0), "refused to send signal 0 to pid -");
    EXPECT_FALSE(gSent);
    EXPECT_TRUE(signal_process(::getpid(), 0));
}

// The fault itself, in a process of its own group: a SIGKILL to pid 0 would
// end that group, here only that process.
TEST(SignalGuard, AKillForPidZeroNeverLeavesTheTest) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setpgid(0, 0);
        OutputCapture quiet;  // the refusal is this copy's failure, not the test's
        bool sent = signal_process(0, SIGKILL);
        ::_exit(sent ? 1 : 0);
    }
    EXPECT_EQ(reap_child(pid, 10s), Exited(0));
}

TEST(SignalGuard, ReapingRefusesPidZeroAndNegativePids) {
    static ExitStatus end = ExitStatus::running();
    EXPECT_NONFATAL_FAILURE(end = reap_child(0, 0ms), "refused to wait for pid 0");
    EXPECT_FALSE(end.ended());
    EXPECT_NONFATAL_FAILURE(end = reap_child(-1, 0ms), "refused to wait for pid -1");
    EXPECT_FALSE(end.ended());
}

// felto's child starts a session of its own with a grandchild and an
// orphaned great-grandchild in it; with felto supervising, and after felto
// has left (WDT=0) and its child has exited, the clean-up finds them all.
struct FamilyCase {
    const char *name;
    const char *mode;
    int wdt;
};

void PrintTo(const FamilyCase &c, std::ostream *os) { *os << c.name; }

class TestCleanup : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(TestCleanup, EndsEveryProcessFeltoStartedInAnySession) {
    const FamilyCase &c = GetParam();
    Supervised s(agent().debug(1).wdt(c.wdt), felto_binary(), c.mode);
    Felto &felto = s.felto;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_logged("ready", 1, 15s)) << felto.err();
    if (c.wdt == 0) {
        ASSERT_EQ(felto.wait_exit(15s), Exited(0));
    }
    // The orphaned great-grandchild may write its line after the child's "ready".
    ASSERT_TRUE(s.wait_logged("grandchild", 2, 15s)) << read_file(s.log_path());
    std::vector<pid_t> left = s.logged("grandchild");
    ASSERT_EQ(left.size(), 2u);
    for (pid_t p : left) {
        auto stat = read_proc_stat(p);
        ASSERT_TRUE(stat) << p;
        EXPECT_NE(stat->group, felto.pid()) << "not in felto's process group";
        EXPECT_EQ(stat->session, s.logged("ready")[0]) << "in the child's own session";
    }

    felto.end_all();
    for (pid_t p : left) EXPECT_FALSE(process_alive(p)) << "process " << p << " outlived the clean-up";
    for (pid_t p : s.logged("start")) EXPECT_FALSE(process_alive(p)) << "child " << p;
}

INSTANTIATE_TEST_SUITE_P(Families, TestCleanup,
                         ::testing::Values(FamilyCase{"WhileFeltoSupervises", "own-session", 1},
                                           FamilyCase{"AfterFeltoAndItsChildHaveLeft", "own-session-exit", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
