// Signal storms on the shipped binary: hundreds of SIGCHLD, SIGTERM and
// SIGINT within a second while felto supervises. felto must keep its child
// through the SIGCHLD storm, stop it and exit 0 after the stop storm, and
// write each handler message whole, at least once and at most once per
// signal sent (pending standard signals coalesce, so no exact count).
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "messages.h"
#include "proc.h"
#include "rel_fixture.h"
#include "text.h"

namespace {

using namespace rel;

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
    Felto::install(dir, Ini().process_name("sleep").parameter("1000").debug(1));
    Felto felto;
    ASSERT_TRUE(felto.start(dir));
    std::vector<pid_t> children;
    ASSERT_TRUE(wait_until([&] { return (children = felto.program_children()).size() == 1; }, 10s));
    pid_t child = children[0];

    // SIGCHLD with no child gone: nothing to reap, nothing to relaunch.
    storm(felto, {SIGCHLD}, kChldStorm, 50ms);
    std::this_thread::sleep_for(1500ms);  // more than one pass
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
    TempDir dir;
    install_child(dir);
    Felto::install(dir, child_ini(dir, "exit-now"), felto_fastpass_binary());
    Felto felto;
    ASSERT_TRUE(felto.start(dir));
    ASSERT_TRUE(wait_until([&] { return logged_pids(dir, "start").size() >= 5; }, 20s));

    storm(felto, {SIGCHLD}, kChldStorm, 20ms);
    ASSERT_TRUE(process_alive(felto.pid()));
    std::size_t before = logged_pids(dir, "start").size();
    ASSERT_TRUE(wait_until([&] { return logged_pids(dir, "start").size() >= before + 3; }, 20s))
        << "relaunching stopped after the SIGCHLD storm";

    storm(felto, {SIGINT, SIGTERM}, kStopStormPairs, 5ms);
    ASSERT_EQ(felto.wait_exit(20s), Exited(0));
    for (pid_t p : logged_pids(dir, "start")) EXPECT_FALSE(process_alive(p)) << p;
    EXPECT_EQ(unexpected_lines(felto.out(), {R"(child \d+ terminated)"}), std::vector<std::string>{});
}

// Stop signals that keep coming while felto stops a child that ignores
// SIGABRT: the grace before SIGKILL is a deadline from the first SIGABRT, so
// the signals can neither postpone the SIGKILL nor hurry it. The shipped
// binary, since the grace counts its real passes.
TEST(SignalStorm, StopSignalsEveryFewHundredMillisecondsDoNotPostponeTheKill) {
    TempDir dir;
    Felto felto;
    pid_t child = 0;
    ASSERT_TRUE(start_with_stubborn_child(dir, felto, &child));

    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(felto.signal(SIGTERM));
    // A SIGINT every 400 ms for as long as the stop takes, and at most 40 s.
    while (!felto.wait_exit(400ms).ended() && std::chrono::steady_clock::now() - began < 40s)
        if (!felto.exited()) felto.signal(SIGINT);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(felto.wait_exit(0ms), Exited(0)) << felto.err();
    EXPECT_FALSE(process_alive(child));
    // The grace is 10 s; SIGKILL comes on the first stop pass after it.
    EXPECT_GE(took, 9s);
    EXPECT_LE(took, 25s) << "the stop signals kept postponing the kill";
    // Nor do they hurry the passes: each stop pass waits for the child and then
    // pauses a whole pass, so the grace holds at most one SIGABRT every 2 s,
    // and the SIGKILL pass after it.
    int passes = count_lines(felto.err(), to_kill_line(felto.pid(), child));
    EXPECT_LE(passes, 7) << "the stop signals hurried the stop passes\n" << felto.err();
}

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
    install_child(dir);
    std::string log = dir.file("unsafe-calls.log");
    RunOptions options;
    options.env["LD_PRELOAD"] = helper_binary("signal_safety_probe.so");
    options.env["FELTO_SAFETY_LOG"] = log;
    struct Run {
        const char *what;
        Ini ini;
    };
    const Run runs[] = {{"relaunches and a storm", child_ini(dir, "exit-now")},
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
