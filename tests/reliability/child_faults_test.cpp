// Children that misbehave: one that exits the instant it starts (relaunch
// after relaunch), one that closes its standard streams, one that leaves
// grandchildren behind, one that signals its own group, one of another user;
// workers in and out of the job; and calls that fail where they rarely do.
// felto must stay alive, keep its descriptors and children flat, leave no
// zombie, and still stop with exit status 0 leaving nothing of its own
// running. (A child that ignores SIGABRT: tests/reliability/signal_storm_test.cpp.)
#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

#include "emulation.h"
#include "granted.h"
#include "messages.h"
#include "preload.h"
#include "proc.h"
#include "supervised.h"
#include "text.h"

namespace {

using namespace felto_test;

struct ChildCase {
    const char *name;
    const char *mode;
    // Starts to watch before stopping felto. The descriptors are counted
    // after the tenth and again at the end: a descriptor or child kept per
    // relaunch shows as one more each time.
    std::size_t relaunches;
    std::size_t most_children = 1;  // the child, and what of its job came back to felto
};

// Test names carry the case; keep gtest from dumping its bytes too.
void PrintTo(const ChildCase &c, std::ostream *os) { *os << c.name; }

class MisbehavingChild : public ::testing::TestWithParam<ChildCase> {};

TEST_P(MisbehavingChild, FeltoRelaunchesWithFlatDescriptorsAndChildrenAndStopsCleanly) {
    const ChildCase &c = GetParam();
    OrphanReaper reaper;
    Supervised s(agent().debug(1), felto_fastpass_binary(), c.mode);
    Felto &felto = s.felto;
    auto starts = [&] { return s.logged("start").size(); };

    ASSERT_TRUE(s.start());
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
    EXPECT_LE(most_children, c.most_children);
    EXPECT_EQ(lasting_zombies(felto.pid()), std::vector<pid_t>{});

    EXPECT_EQ(felto.stop(SIGTERM, 20s), Exited(0));
    for (pid_t p : s.logged("start")) EXPECT_FALSE(process_alive(p)) << "child " << p;
    // The grandchildren are the job's: none outlives it, none overlaps a launch.
    for (pid_t gc : s.logged("grandchild")) EXPECT_FALSE(process_alive(gc)) << "grandchild " << gc;
    EXPECT_EQ(s.logged("overlap"), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(Relaunches, MisbehavingChild,
                         ::testing::Values(ChildCase{"ExitsAtOnce", "exit", 20},
                                           ChildCase{"ClosesItsStandardStreams", "close-streams", 30},
                                           ChildCase{"LeavesGrandchildren", "grandchildren", 15, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A child's "kill 0" (a shell's trap 'kill 0' EXIT) signals its own process
// group. The child runs in a session of its own, so felto is never in that
// group: it relaunches the child and stops only on a signal meant for it.
TEST(ChildSignalsItsGroup, FeltoIsNotInItAndGoesOnRelaunching) {
    Supervised s(agent().debug(1), felto_fastpass_binary(), "kill-group");
    Felto &felto = s.felto;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_logged("start", 5, 30s)) << "felto stopped relaunching after its child signalled its group\n"
                                                << felto.err();
    EXPECT_TRUE(process_alive(felto.pid()));
    EXPECT_EQ(felto.err().find("received"), std::string::npos) << felto.err();
    EXPECT_EQ(felto.stop(SIGTERM, 20s), Exited(0));
}

// felto started with its own signals blocked (an inherited mask) still reaps
// and relaunches (SIGCHLD) and still stops (SIGTERM, SIGINT).
struct BlockedCase {
    const char *name;
    std::vector<int> blocked;
    int stop_signal;
    bool library_blocks = false;  // the hardware library blocks felto's three signals in its call
};

void PrintTo(const BlockedCase &c, std::ostream *os) { *os << c.name; }

class StartedWithSignalsBlocked : public ::testing::TestWithParam<BlockedCase> {};

TEST_P(StartedWithSignalsBlocked, FeltoReapsRelaunchesAndStops) {
    const BlockedCase &c = GetParam();
    Supervised s(agent().debug(1), felto_fastpass_binary(), "exit");
    Felto &felto = s.felto;
    s.options.prefix = {helper_binary("launcher")};
    for (int sig : c.blocked) s.options.prefix.push_back("--block=" + std::to_string(sig));
    s.options.prefix.push_back("--");
    if (c.library_blocks) {
        s.options.env["LD_LIBRARY_PATH"] = stub_dir();
        s.options.env["KIVO_STUB_BLOCK_SIGNALS"] = "1";
    }
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_logged("start", 5, 30s)) << "no relaunch: the dead child was never reaped\n" << felto.err();
    EXPECT_EQ(lasting_zombies(felto.pid()), std::vector<pid_t>{});
    EXPECT_EQ(felto.stop(c.stop_signal, 20s), Exited(0));
}

INSTANTIATE_TEST_SUITE_P(Masks, StartedWithSignalsBlocked,
                         ::testing::Values(BlockedCase{"Sigchld", {SIGCHLD}, SIGTERM},
                                           BlockedCase{"TermAndInt", {SIGTERM, SIGINT}, SIGTERM},
                                           BlockedCase{"AllThreeStoppedByInt", {SIGCHLD, SIGTERM, SIGINT}, SIGINT},
                                           BlockedCase{"ByTheLibrary", {}, SIGTERM, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// felto, an ordinary user, supervises a set-user-ID program that becomes
// root: felto may no longer signal it, but its probe (whether its own child
// has ended) needs no permission. It is never taken for dead and relaunched;
// at the stop the signals felto cannot deliver are reported, and felto gives
// up after the grace and its SIGKILL passes instead of waiting for ever.
TEST(ChildOfAnotherUser, ProbedAsRunningAndTheStopEndsAfterTheGrace) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    FELTO_SKIP_IF(why_no_uid(40123));
    Supervised s(agent().debug(1), felto_fastpass_binary(), "become-root");
    Felto &felto = s.felto;
    ASSERT_EQ(::chown(s.dir.file("agent").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(s.dir.file("agent").c_str(), 04755), 0);
    const std::string user = "40123";
    s.options.prefix = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "--"};
    // A child left with felto's ids (a folder mounted nosuid, or an emulator
    // whose binfmt_misc format lacks the C flag) must still be able to say so.
    write_file(s.log_path(), "");
    ASSERT_EQ(::chmod(s.log_path().c_str(), 0666), 0);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(wait_until([&] { return !s.logged("ready").empty() || !s.logged("not-root").empty(); }, 15s))
        << read_file(s.log_path()) << felto.err();
    if (s.logged("ready").empty())
        GTEST_SKIP() << "set-user-ID is not honoured here (nosuid folder, or an emulator run without binfmt's C flag)";
    pid_t child = s.logged("ready")[0];

    ASSERT_TRUE(felto.wait_passes(10, 20s)) << felto.err();  // ten passes of probes, each refused a signal
    EXPECT_EQ(s.logged("start").size(), 1u) << "a child of another user was taken for dead";
    EXPECT_EQ(felto.err().find("kill()"), std::string::npos) << felto.err();

    EXPECT_EQ(felto.stop(SIGTERM, 40s), Exited(0)) << felto.err();
    std::string pid = std::to_string(felto.pid());
    EXPECT_GE(count_lines(felto.err(), "kill(): Operation not permitted"), 2) << felto.err();
    EXPECT_EQ(count_lines(felto.err(), "[" + pid + "] could not stop child process " + std::to_string(child)), 1)
        << felto.err();
    EXPECT_TRUE(process_alive(child));  // felto could not end it; the Felto object does
}

}  // namespace

namespace {

// The job is everything the child started, in whatever group or session: a
// worker beside it (a shell script's "worker &"), one in a group of its own
// ("set -m"), in a session of its own, behind a double fork, three
// generations deep, or one that keeps forking. Every one ends with the job:
// at the stop, and when the child dies, before the relaunch, so that a
// relaunch never starts beside a process of the last job (each start checks:
// "overlap"). A worker that ignores SIGABRT is SIGKILLed at the grace.
struct WorkerCase {
    const char *name;
    const char *where;  // AGENT_WORKER
    bool stop;          // otherwise the child is killed and relaunched
    bool ignores_abort = false;
};

void PrintTo(const WorkerCase &c, std::ostream *os) { *os << c.name; }

class JobTree : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(JobTree, EveryWorkerEndsWithTheJobWhereverItWent) {
    const WorkerCase &c = GetParam();
    // Without the subreaper only the child's group, signalled while the child
    // is unreaped, reaches the workers: SIGABRT, once.
    if (std::string(c.where) != "group" || c.ignores_abort) FELTO_SKIP_UNDER_EMULATOR(kEmulatorSubreaper);
    Supervised s(agent().debug(1), felto_fastpass_binary(), "worker");
    s.options.env["AGENT_WORKER"] = c.where;
    if (c.ignores_abort) s.options.env["AGENT_WORKER_IGNORES_ABORT"] = "1";
    Felto &felto = s.felto;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_logged("ready", 1, 15s)) << felto.err();
    pid_t child = s.logged("ready")[0];
    std::vector<pid_t> workers = s.logged("worker");
    ASSERT_FALSE(workers.empty());

    if (c.stop) {
        ASSERT_EQ(felto.stop(SIGTERM, 30s), Exited(0)) << felto.err();
        // The stop is over only once no process of the job is left.
        EXPECT_FALSE(process_alive(child));
        for (pid_t w : s.logged("worker")) EXPECT_FALSE(process_alive(w)) << "worker " << w << " outlived the stop";
    } else {
        ASSERT_TRUE(signal_process(child, SIGKILL));
        ASSERT_TRUE(s.wait_logged("ready", 2, 15s)) << felto.err();
        for (pid_t w : workers) EXPECT_FALSE(process_alive(w)) << "the last child's worker " << w << " runs on";
        EXPECT_TRUE(process_alive(s.logged("ready")[1]));
    }
    EXPECT_EQ(s.logged("overlap"), std::vector<pid_t>{}) << "a launch started beside the last job";
}

INSTANTIATE_TEST_SUITE_P(
    Workers, JobTree,
    ::testing::Values(WorkerCase{"InTheGroupAtTheRelaunch", "group", false},
                      WorkerCase{"InTheGroupAtTheStop", "group", true},
                      WorkerCase{"IgnoringAbortAtTheRelaunch", "group", false, true},
                      WorkerCase{"IgnoringAbortAtTheStop", "group", true, true},
                      WorkerCase{"InAGroupOfItsOwnAtTheRelaunch", "own-group", false},
                      WorkerCase{"InAGroupOfItsOwnAtTheStop", "own-group", true},
                      WorkerCase{"InItsOwnSessionAtTheRelaunch", "own-session", false},
                      WorkerCase{"InItsOwnSessionAtTheStop", "own-session", true},
                      WorkerCase{"InItsOwnSessionIgnoringAbortAtTheStop", "own-session", true, true},
                      WorkerCase{"BehindADoubleForkAtTheRelaunch", "double-fork", false},
                      WorkerCase{"BehindADoubleForkAtTheStop", "double-fork", true},
                      WorkerCase{"ThreeGenerationsDeepAtTheRelaunch", "generations", false},
                      WorkerCase{"ThreeGenerationsDeepAtTheStop", "generations", true},
                      WorkerCase{"ForkingWhileEndedAtTheRelaunch", "fork-storm", false},
                      WorkerCase{"ForkingWhileEndedAtTheStop", "fork-storm", true}),
    [](const auto &info) { return std::string(info.param.name); });

// A program that makes itself a daemon (fork, setsid, fork; the program
// exits 0): the daemon is the job's like any other process. felto says once
// per launch what most likely happened, and ends the daemon before the
// relaunch and at the stop.
TEST(Daemonizing, TheDaemonIsEndedBeforeEachRelaunchAndTheCauseIsNamed) {
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorSubreaper);
    Supervised s(agent(), felto_fastpass_binary(), "daemonize");
    Felto &felto = s.felto;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_logged("daemon", 3, 15s)) << felto.err();
    EXPECT_EQ(felto.stop(SIGTERM, 20s), Exited(0));
    for (pid_t d : s.logged("daemon")) EXPECT_FALSE(process_alive(d)) << "daemon " << d << " outlived the stop";
    EXPECT_EQ(s.logged("overlap"), std::vector<pid_t>{}) << "a launch started beside the last daemon";
    std::vector<pid_t> starts = s.logged("start");
    int named = 0;
    for (const auto &line : split_lines(felto.err()))
        named += line.find(" exited 0 and left 1 process running: a program that makes itself a daemon must run in "
                           "the foreground") != std::string::npos;
    // Once for each launch whose daemon felto found; the last launch's daemon
    // may have been ended by the stop instead.
    EXPECT_GE(named, static_cast<int>(starts.size()) - 1) << felto.err();
    EXPECT_LE(named, static_cast<int>(starts.size())) << felto.err();
}

// With the watchdog off felto starts the job and leaves it to itself: what
// the program started runs on when felto has gone, whether the program made
// itself a daemon or left grandchildren in its group, and ended within
// felto's one pass.
class WatchdogOffJob : public ::testing::TestWithParam<const char *> {};

TEST_P(WatchdogOffJob, IsLeftToItselfWhenFeltoLeaves) {
    const std::string mode = GetParam();
    const std::string word = mode == "daemonize" ? "daemon" : "grandchild";
    const std::size_t count = mode == "daemonize" ? 1 : 2;
    Supervised s(agent().wdt(0), felto_fastpass_binary(), mode);
    Felto &felto = s.felto;
    ASSERT_TRUE(s.start());
    EXPECT_EQ(felto.wait_exit(15s), Exited(0)) << felto.err();
    ASSERT_TRUE(s.wait_logged(word, count, 10s)) << read_file(s.log_path());
    for (pid_t p : s.logged(word)) EXPECT_TRUE(process_alive(p)) << word << " " << p << "\n" << read_file(s.log_path());
    EXPECT_EQ(s.logged("abort"), std::vector<pid_t>{});
    EXPECT_EQ(felto.err().find("daemon must run"), std::string::npos) << felto.err();
}

INSTANTIATE_TEST_SUITE_P(Modes, WatchdogOffJob, ::testing::Values("daemonize", "grandchildren"),
                         [](const auto &info) { return std::string(info.param); });

// Calls that fail where they rarely do, made to fail by a preloaded module
// (tests/helpers/fault_inject.c). Each failure is a failure: reported, and
// never read as the child's death, nor as a reason to give up.
class FailedCall : public ::testing::Test {
protected:
    // The module in felto, failing count calls of that kind with error.
    void add_faults(const char *call, int error, int count) {
        preload_faults(s.options, {{"FELTO_FAULT_CALL", call},
                                   {"FELTO_FAULT_ERRNO", std::to_string(error)},
                                   {"FELTO_FAULT_COUNT", std::to_string(count)},
                                   {"FELTO_FAULT_LOG", s.dir.file("faults.log")}});
    }

    // felto supervising the agent in mode, with the call failing count times
    // once the test arms it. Returns after the first child said "ready".
    ::testing::AssertionResult start(const char *mode, const char *call, int signal, int error, int count = 1) {
        s.options.env["AGENT_MODE"] = mode;
        add_faults(call, error, count);
        s.options.env["FELTO_FAULT_SIGNAL"] = std::to_string(signal);
        s.options.env["FELTO_FAULT_ARM"] = s.dir.file("arm");
        if (auto started = s.start(); !started) return started;
        return s.first_child(&child, 15s);
    }
    void arm() { write_file(s.dir.file("arm"), ""); }
    bool injected(int times, Ms timeout) {
        return wait_until(
            [&] { return static_cast<int>(split_lines(read_file(s.dir.file("faults.log"))).size()) >= times; },
            timeout);
    }
    void SetUp() override { FELTO_SKIP_WITHOUT_PRELOAD(); }

    Supervised s{agent().debug(1), felto_fastpass_binary()};
    Felto &felto = s.felto;
    pid_t child = 0;
};

// Probes (the waitid that sees the child's end without reaping it) that fail
// for passes on end: the child still runs, so no second copy is started, and
// each failure is reported.
TEST_F(FailedCall, AFailedProbeIsNotTheChildsDeath) {
    ASSERT_TRUE(start("wait", "waitid", 0, EINVAL, 3));
    arm();
    ASSERT_TRUE(injected(3, 10s));
    ASSERT_TRUE(felto.wait_passes(10, 20s)) << felto.err();  // ten passes, each one's probe a chance to relaunch
    EXPECT_EQ(s.logged("start").size(), 1u) << "a second copy was launched\n" << felto.err();
    EXPECT_TRUE(process_alive(child));
    EXPECT_EQ(count_lines(felto.err(), "waitid(): Invalid argument"), 3) << felto.err();
    EXPECT_EQ(felto.stop(SIGTERM, 20s), Exited(0));
    EXPECT_FALSE(process_alive(child));
}

// The same at the stop: felto still stops the child before it leaves.
TEST_F(FailedCall, AFailedProbeAtTheStopStillStopsTheChild) {
    ASSERT_TRUE(start("wait", "waitid", 0, EINVAL));
    ASSERT_TRUE(felto.signal(SIGSTOP));
    ASSERT_TRUE(wait_until([&] { return process_state(felto.pid()) == 'T'; }, 5s));
    arm();
    ASSERT_TRUE(felto.signal(SIGTERM));
    ASSERT_TRUE(felto.signal(SIGCONT));
    EXPECT_EQ(felto.wait_exit(20s), Exited(0)) << felto.err();
    EXPECT_TRUE(injected(1, 0ms));
    EXPECT_EQ(count_lines(felto.err(), "waitid(): Invalid argument"), 1) << felto.err();
    EXPECT_TRUE(wait_until([&] { return !process_alive(child); }, 2s)) << "felto left its child running";
}

// A reap that fails, twice, is tried again: the dead child is relaunched all
// the same.
TEST_F(FailedCall, AFailedReapIsTriedAgainAndTheChildRelaunched) {
    ASSERT_TRUE(start("wait", "waitpid", 0, EINTR, 2));
    arm();
    ASSERT_TRUE(signal_process(child, SIGKILL));
    EXPECT_TRUE(s.wait_logged("start", 2, 10s)) << "the dead child was never relaunched\n" << felto.err();
    EXPECT_TRUE(injected(1, 0ms));
    EXPECT_EQ(felto.stop(SIGTERM, 20s), Exited(0));
}

// One SIGKILL refused (EPERM) at the end of the grace: the next pass sends it
// again and the stop ends with the child gone, not given up at once.
TEST_F(FailedCall, ARefusedKillIsSentAgainOnTheNextPass) {
    ASSERT_TRUE(start("ignore-abort", "signal", SIGKILL, EPERM));
    arm();
    EXPECT_EQ(felto.stop(SIGTERM, 40s), Exited(0)) << felto.err();
    EXPECT_TRUE(injected(1, 0ms));
    EXPECT_TRUE(wait_until([&] { return !process_alive(child); }, 2s)) << felto.err();
    EXPECT_EQ(felto.err().find("could not stop"), std::string::npos) << felto.err();
    EXPECT_EQ(count_lines(felto.err(), "kill(): Operation not permitted"), 1) << felto.err();
}

// Without a listing of its descriptors (/proc/self/fd cannot be opened),
// the child still starts with exactly the descriptors felto was started
// with, not with the file the hardware library keeps open.
TEST_F(FailedCall, WithoutADescriptorListingTheChildStillGetsOnlyTheInheritedOnes) {
    add_faults("open", EACCES, 1000000);
    s.options.env["FELTO_FAULT_PATH"] = "/proc/self/fd";
    s.options.env["LD_LIBRARY_PATH"] = stub_dir();
    s.options.env["KIVO_STUB_KEEP_OPEN"] = "/proc/self/status";
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_records(1, 10s)) << felto.err();
    EXPECT_TRUE(injected(1, 0ms));
    EXPECT_EQ(s.records().front().fds, "0,1,2");
}

// A kernel (or an emulator) that refuses to make felto the job's subreaper:
// the refusal is reported in one line, and that line is written only once
// felto no longer ends by a vanished reader's SIGPIPE, so felto still
// supervises, whatever its output is.
struct RefusedSubreaperCase {
    const char *name;
    bool output_gone;
};

void PrintTo(const RefusedSubreaperCase &c, std::ostream *os) { *os << c.name; }

class RefusedSubreaper : public ::testing::TestWithParam<RefusedSubreaperCase> {};

TEST_P(RefusedSubreaper, IsReportedAndFeltoStillSupervises) {
    FELTO_SKIP_WITHOUT_PRELOAD();
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorSubreaper);  // refused there already, and its line left out
    const RefusedSubreaperCase &c = GetParam();
    Supervised s(agent(), felto_fastpass_binary());
    preload_faults(s.options, {{"FELTO_FAULT_CALL", "subreaper"}, {"FELTO_FAULT_LOG", s.dir.file("faults.log")}});
    if (c.output_gone) s.options.prefix = {helper_binary("launcher"), "--broken-output", "--"};
    ASSERT_TRUE(s.start());
    pid_t child = 0;
    ASSERT_TRUE(s.first_child(&child, 15s)) << s.felto.err();
    EXPECT_EQ(split_lines(read_file(s.dir.file("faults.log"))).size(), 1u);
    if (!c.output_gone) {
        EXPECT_EQ(count_lines(s.felto.err(), "prctl(PR_SET_CHILD_SUBREAPER): Invalid argument"), 1) << s.felto.err();
    }
    EXPECT_EQ(s.felto.stop(SIGTERM, 20s), Exited(0));
    EXPECT_TRUE(s.aborted(child));
}

INSTANTIATE_TEST_SUITE_P(Outputs, RefusedSubreaper,
                         ::testing::Values(RefusedSubreaperCase{"Files", false},
                                           RefusedSubreaperCase{"VanishedReader", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
