// Signal storms: hundreds of SIGCHLD, SIGTERM and SIGINT within a second
// while felto supervises. felto must keep its child through the SIGCHLD
// storm, stop it and exit 0 after the stop storm, and write each handler
// message whole, at least once and at most once per signal sent (pending
// standard signals coalesce, so no exact count). And the stop of a child that
// ignores SIGABRT, alone and under stop signals that keep coming.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "messages.h"
#include "proc.h"
#include "supervised.h"
#include "text.h"

namespace {

using namespace felto_test;

constexpr int kChldStorm = 300;
constexpr int kStopStormPairs = 300;

void storm(Felto &felto, const std::vector<int> &signals, int rounds, Ms gap_every_50) {
    for (int i = 0; i < rounds; ++i) {
        for (int sig : signals) felto.signal(sig);
        if (i % 50 == 49) std::this_thread::sleep_for(gap_every_50);
    }
}

TEST(SignalStorm, FeltoKeepsItsChildThroughSigchldAndStopsCleanlyOnTermAndInt) {
    TempDir dir;
    Felto::install(dir, Ini().process_name("sleep").parameter("1000").debug(1), felto_fastpass_binary());
    Felto felto;
    ASSERT_TRUE(felto.start(dir));
    std::vector<pid_t> children;
    ASSERT_TRUE(wait_until([&] { return (children = felto.program_children()).size() == 1; }, 10s));
    pid_t child = children[0];

    // SIGCHLD with no child gone: nothing to reap, nothing to relaunch.
    storm(felto, {SIGCHLD}, kChldStorm, 50ms);
    // Ten passes, each one's probe a chance to relaunch.
    ASSERT_TRUE(felto.wait_passes(10, 20s)) << "felto ended after the SIGCHLD storm\n" << felto.err();
    ASSERT_TRUE(process_alive(felto.pid()));
    EXPECT_EQ(felto.children(), std::vector<pid_t>{child});
    EXPECT_EQ(felto.out().find("terminated"), std::string::npos) << felto.out();

    // The stop storm, SIGCHLD mixed in, all within well under a second.
    storm(felto, {SIGTERM, SIGINT, SIGCHLD}, kStopStormPairs, 20ms);
    ASSERT_EQ(felto.wait_exit(20s), Exited(0));
    EXPECT_TRUE(wait_until([&] { return !process_alive(child); }, 5s)) << "the child outlived felto";

    std::string pid = std::to_string(felto.pid());
    std::string err = felto.err();
    int terms = count_lines(err, received_line(felto.pid(), "SIGTERM"));
    int ints = count_lines(err, received_line(felto.pid(), "SIGINT"));
    EXPECT_GE(terms, 1);
    EXPECT_LE(terms, kStopStormPairs);
    EXPECT_GE(ints, 1);
    EXPECT_LE(ints, kStopStormPairs);
    // Every line whole: a message cut or merged with another fails the match.
    std::vector<std::string> known = {
        R"(felto v1\.0\.7)",
        R"((ProductName|ServiceName|Version    |ProcessName|Parameter  |WDT        |HXServiceMgt|DebugEn    ) ?= .*)",
        R"(could not load the dynamic library|load KivoIoT|unload KivoIoT|PFCapability = NULL)",
        R"((manufacturer|board name) = .*)",
        R"(Run Program PID is = \d+)",
        R"(\[)" + pid + R"(\] received SIG(TERM|INT))",
        R"(\[)" + pid + R"(\] to kill child process \d+)",
        R"(kill\(\): No such process)",
    };
    EXPECT_EQ(unexpected_lines(err, known), std::vector<std::string>{}) << err;
    EXPECT_EQ(unexpected_lines(felto.out(), {R"(child \d+ terminated)"}), std::vector<std::string>{});
}

// The same storms while felto relaunches without pause: felto under
// fast passes, relaunching a child that exits at once, so that signals land
// in every part of the loop (fork, probe, pause, stop phase).
TEST(SignalStorm, StopStormDuringRapidRelaunchesStillEndsWithExitZero) {
    Supervised s(agent().debug(1), felto_fastpass_binary(), "exit");
    Felto &felto = s.felto;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_logged("start", 5, 20s));

    storm(felto, {SIGCHLD}, kChldStorm, 20ms);
    ASSERT_TRUE(process_alive(felto.pid()));
    std::size_t before = s.logged("start").size();
    ASSERT_TRUE(s.wait_logged("start", before + 3, 20s)) << "relaunching stopped after the SIGCHLD storm";

    storm(felto, {SIGINT, SIGTERM}, kStopStormPairs, 5ms);
    ASSERT_EQ(felto.wait_exit(20s), Exited(0));
    for (pid_t p : s.logged("start")) EXPECT_FALSE(process_alive(p)) << p;
    EXPECT_EQ(unexpected_lines(felto.out(), {R"(child \d+ terminated)"}), std::vector<std::string>{});
}

// A child that ignores SIGABRT: felto sends it SIGABRT on each stop pass
// (which waits a second for the child and then pauses a whole pass) until the
// grace has passed since the first, on the monotonic clock, and SIGKILL then;
// felto exits 0 and the child is gone. Stop signals that keep coming change
// nothing: the grace is a deadline from the first SIGABRT, so they neither
// postpone the SIGKILL nor hurry the passes. That row runs the shipped build,
// whose real grace it times; the other the fast-pass build's 2 s.
struct StubbornCase {
    const char *name;
    bool shipped;         // the shipped build (10 s grace, 1 s passes), else the fast-pass one (2 s, 50 ms)
    int sigint_every_ms;  // a SIGINT this often all through the stop; 0: none
    Ms grace;
    int most_stop_passes;  // SIGABRT passes within the grace, and the SIGKILL pass
};

void PrintTo(const StubbornCase &c, std::ostream *os) { *os << c.name; }

class StubbornChild : public ::testing::TestWithParam<StubbornCase> {};

TEST_P(StubbornChild, IsKilledAfterTheGraceAndFeltoExitsZero) {
    const StubbornCase &c = GetParam();
    Supervised s(agent().debug(1), c.shipped ? felto_binary() : felto_fastpass_binary(), "ignore-abort");
    Felto &felto = s.felto;
    ASSERT_TRUE(s.start());
    pid_t child = 0;
    ASSERT_TRUE(s.first_child(&child, 15s));

    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(felto.signal(SIGTERM));
    const Ms step = c.sigint_every_ms > 0 ? Ms(c.sigint_every_ms) : 40s;
    while (!felto.wait_exit(step).ended() && std::chrono::steady_clock::now() - began < 40s)
        if (c.sigint_every_ms > 0 && !felto.exited()) felto.signal(SIGINT);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(felto.wait_exit(0ms), Exited(0)) << felto.err();
    EXPECT_FALSE(process_alive(child));
    EXPECT_FALSE(s.aborted(child));
    EXPECT_EQ(split_lines(felto.err()).back(), kProbeGone) << felto.err();
    // SIGKILL comes on the first stop pass after the grace.
    EXPECT_GE(took, c.grace - 100ms) << "the child was not given its grace";
    EXPECT_LE(took, c.grace + 15s) << "the stop signals kept postponing the kill";
    // SIGABRT was tried again before the stronger signal, once a pass.
    int passes = count_lines(felto.err(), to_kill_line(felto.pid(), child));
    EXPECT_GE(passes, 2) << felto.err();
    EXPECT_LE(passes, c.most_stop_passes) << "the stop signals hurried the stop passes\n" << felto.err();
}

INSTANTIATE_TEST_SUITE_P(SignalStorm, StubbornChild,
                         ::testing::Values(StubbornCase{"Alone", false, 0, 2s, 4},
                                           StubbornCase{"SigintEvery400ms", true, 400, 10s, 7}),
                         [](const auto &info) { return std::string(info.param.name); });

// felto's signal handlers, and its child between fork and exec, may call
// only async-signal-safe functions. A probe preloaded into felto records any
// call to the heap, stdio, formatted printing and the like made while
// felto's three signals are all blocked, which is the case exactly there.
// Relaunches (the SIGCHLD handler), a storm of all three signals and a
// program that cannot be run (the child's report after a failed exec) drive
// every one of those paths.
TEST(SignalSafety, HandlersAndTheChildBeforeExecCallOnlySafeFunctions) {
#ifdef FELTO_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime must come first; the probe cannot be preloaded";
#else
    TempDir dir;
    copy_file(helper_binary("agent"), dir.file("agent"), 0755);
    std::string log = dir.file("unsafe-calls.log");
    RunOptions options;
    options.env["LD_PRELOAD"] = helper_binary("signal_safety_probe.so");
    options.env["FELTO_SAFETY_LOG"] = log;
    options.env["AGENT_DIR"] = dir.path();
    options.env["AGENT_MODE"] = "exit";
    struct Run {
        const char *what;
        Ini ini;
    };
    const Run runs[] = {{"relaunches and a storm", agent().debug(1)},
                        {"a program that cannot be run", Ini().process_name("felto-no-such-program").debug(1)}};
    for (const Run &run : runs) {
        SCOPED_TRACE(run.what);
        Felto::install(dir, run.ini, felto_fastpass_binary());
        Felto felto;
        ASSERT_TRUE(felto.start(dir, options));
        auto launches = [&] {
            int n = 0;
            for (const auto &line : split_lines(felto.err())) n += starts_with(line, "Run Program PID is = ");
            return n;
        };
        ASSERT_TRUE(wait_until([&] { return launches() >= 10; }, 30s)) << felto.err();
        storm(felto, {SIGCHLD, SIGINT, SIGTERM}, 100, 5ms);
        EXPECT_EQ(felto.wait_exit(20s), Exited(0));
    }
    EXPECT_EQ(read_file(log), "") << "calls that are not async-signal-safe where only safe ones may be";
#endif
}

}  // namespace
