// Children that misbehave: one that exits the instant it starts (hundreds of
// relaunches), one that closes its standard streams, one that leaves
// grandchildren behind, and one that ignores SIGABRT. felto must stay alive,
// keep its descriptors and children flat, leave no zombie, and still stop
// with exit status 0 leaving nothing of its own running.
#include <gtest/gtest.h>

#include <ostream>

#include <csignal>
#include <thread>

#include "messages.h"
#include "proc.h"
#include "rel_fixture.h"
#include "text.h"

namespace {

using namespace rel;

struct ChildCase {
    const char *name;
    const char *mode;
    std::size_t relaunches;  // starts to watch before stopping felto
};

// Test names carry the case; keep gtest from dumping its bytes too.
void PrintTo(const ChildCase &c, std::ostream *os) { *os << c.name; }

class MisbehavingChild : public ::testing::TestWithParam<ChildCase> {};

TEST_P(MisbehavingChild, FeltoRelaunchesWithFlatDescriptorsAndChildrenAndStopsCleanly) {
    const ChildCase &c = GetParam();
    OrphanReaper reaper;
    TempDir dir;
    install_child(dir);
    Felto::install(dir, child_ini(dir, c.mode), felto_fastpass_binary());
    auto starts = [&] { return logged_pids(dir, "start").size(); };

    Felto felto;
    ASSERT_TRUE(felto.start(dir));
    ASSERT_TRUE(wait_until([&] { return starts() >= 10; }, 60s));
    int early_fds = settled_fd_count(felto.pid());

    std::size_t most_children = 0;
    bool alive = true;
    ASSERT_TRUE(wait_until(
        [&] {
            most_children = std::max(most_children, felto.children().size());
            alive = alive && process_alive(felto.pid());
            return starts() >= c.relaunches || !alive;
        },
        120s, 20ms))
        << "only " << starts() << " starts";
    ASSERT_TRUE(alive) << "felto ended during the relaunches";

    EXPECT_LE(settled_fd_count(felto.pid()), early_fds) << "descriptors grew over the relaunches";
    EXPECT_LE(most_children, 1u);
    EXPECT_EQ(lasting_zombies(felto.pid()), std::vector<pid_t>{});
    for (pid_t gc : logged_pids(dir, "grandchild")) EXPECT_NE(parent_of(gc), felto.pid()) << gc;

    EXPECT_EQ(felto.stop(SIGTERM, 20s), Exited(0));
    for (pid_t p : logged_pids(dir, "start")) EXPECT_FALSE(process_alive(p)) << "child " << p;
    // The grandchildren live on; the Felto object ends them with felto's family.
}

INSTANTIATE_TEST_SUITE_P(Relaunches, MisbehavingChild,
                         ::testing::Values(ChildCase{"ExitsAtOnce", "exit-now", 300},
                                           ChildCase{"ClosesItsStandardStreams", "close-streams", 30},
                                           ChildCase{"LeavesGrandchildren", "grandchildren", 15}),
                         [](const auto &info) { return std::string(info.param.name); });

// A child that ignores SIGABRT gets it once a pass for the grace period and
// then SIGKILL; felto waits for that and exits 0. The shipped binary, since
// the grace is measured against its real passes.
TEST(StubbornChild, IgnoringSigabrtIsKilledAfterTheGraceAndFeltoExitsZero) {
    TempDir dir;
    install_child(dir);
    Felto::install(dir, child_ini(dir, "ignore-abort"));
    Felto felto;
    ASSERT_TRUE(felto.start(dir));
    ASSERT_TRUE(wait_until([&] { return !logged_pids(dir, "ready").empty(); }, 15s));
    pid_t child = logged_pids(dir, "ready")[0];

    auto stop_began = std::chrono::steady_clock::now();
    EXPECT_EQ(felto.stop(SIGTERM, 60s), Exited(0));
    auto took = std::chrono::steady_clock::now() - stop_began;
    EXPECT_FALSE(process_alive(child));
    // It was asked more than once before the SIGKILL, not killed at once.
    EXPECT_GE(count_lines(felto.err(), to_kill_line(felto.pid(), child)), 2) << felto.err();
    EXPECT_GE(took, 5s) << "the child was not given its grace";
}

}  // namespace
