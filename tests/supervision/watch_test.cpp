// Watching the child: relaunch after it dies, reaping, the watchdog switched
// off, and what happens when fork itself fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "emulation.h"
#include "files.h"
#include "granted.h"
#include "limited_user.h"
#include "messages.h"
#include "proc.h"
#include "supervised.h"
#include "text.h"
#include "utils.h"

extern char **environ;

namespace {

using namespace felto_test;

TEST(Relaunch, KilledChildIsReplacedAboutOnePassLater) {
    Supervised s{agent()};
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_records(1, 10s)) << s.felto.err();
    LaunchRecord first = s.records().front();

    long long killed_ns = now_ns();
    ASSERT_TRUE(signal_process(first.pid, SIGKILL));
    ASSERT_TRUE(s.wait_records(2, 10s)) << s.felto.err();
    LaunchRecord second = s.records().back();

    long long delay_ms = (second.started_ns - killed_ns) / 1000000;
    EXPECT_GE(delay_ms, 500);
    EXPECT_LE(delay_ms, 3000);
    EXPECT_NE(second.pid, first.pid);
    EXPECT_TRUE(s.felto.wait_out_line(terminated_line(first.pid), 1, 5s)) << s.felto.out();
    EXPECT_EQ(count_lines(s.felto.err(), kProbeGone), 1) << s.felto.err();
    EXPECT_EQ(s.felto.children(), std::vector<pid_t>{second.pid});
    EXPECT_EQ(s.felto.err().find("retry"), std::string::npos);
    EXPECT_EQ(s.records().size(), 2u);
}

// A child that dies leaving nothing behind is told and reaped the moment
// felto wakes: its notice comes before the next pass's probe finds it gone,
// and by then no zombie of it is left.
TEST(Relaunch, ALoneChildsEndIsToldAndReapedAtOnce) {
    Supervised s{agent()};
    std::string both = s.dir.file("output");
    UniqueFd out(::open(both.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    ASSERT_TRUE(out);
    s.options.stdout_fd = s.options.stderr_fd = out.get();
    ASSERT_TRUE(s.start());
    pid_t child = 0;
    ASSERT_TRUE(s.first_child(&child, 10s));

    ASSERT_TRUE(signal_process(child, SIGKILL));
    ASSERT_TRUE(wait_until([&] { return count_lines(read_file(both), kProbeGone) >= 1; }, 10s)) << read_file(both);
    EXPECT_EQ(zombie_children_of(s.felto.pid()), std::vector<pid_t>{}) << "the dead child outlived the wake-up";
    EXPECT_TRUE(lines_in_order(read_file(both), {terminated_line(child), kProbeGone})) << read_file(both);
}

// Many short-lived children: every one is reaped with its own notice, and no
// zombie outlives the moment it takes felto to reap it.
TEST(Relaunch, EveryExitedChildIsReapedWithOneNotice) {
    Supervised s(agent(), felto_fastpass_binary(), "exit");
    s.options.env["AGENT_EXIT_STATUS"] = "3";
    ASSERT_TRUE(s.start());
    const std::size_t launches = 15;
    bool enough = wait_until(
        [&] {
            for (pid_t zombie : zombie_children_of(s.felto.pid())) {
                bool reaped = wait_until(
                    [&] {
                        auto now = zombie_children_of(s.felto.pid());
                        return std::find(now.begin(), now.end(), zombie) == now.end();
                    },
                    2s);
                EXPECT_TRUE(reaped) << "zombie " << zombie << " was left unreaped";
                if (!reaped) return true;
            }
            return s.records().size() >= launches;
        },
        60s, 5ms);
    ASSERT_TRUE(enough) << s.felto.err();
    ASSERT_FALSE(HasFailure());

    auto records = s.records();
    std::string out = s.felto.out();
    for (std::size_t i = 0; i + 1 < records.size(); ++i)
        EXPECT_EQ(count_lines(out, terminated_line(records[i].pid)), 1) << out;
    EXPECT_EQ(s.felto.err().find("retry"), std::string::npos);
    EXPECT_TRUE(process_alive(s.felto.pid()));
}

TEST(WatchdogOff, FeltoLeavesAfterOnePassAndTheChildRunsOn) {
    Supervised s(agent().wdt(0));
    long long started = now_ns();
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.felto.wait_exit(15s), Exited(0));
    long long elapsed_ms = (now_ns() - started) / 1000000;
    EXPECT_GE(elapsed_ms, 900);

    auto records = s.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(process_alive(records[0].pid));
    EXPECT_FALSE(s.aborted(records[0].pid));
    EXPECT_EQ(s.felto.err(), "");
}

TEST(WatchdogOff, ChildThatDiesAtOnceIsNotRelaunched) {
    Supervised s(agent().wdt(0).debug(1), felto_binary(), "exit");
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.felto.wait_exit(15s), Exited(0));
    auto records = s.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(count_lines(s.felto.err(), run_line(records[0].pid)), 1);
    EXPECT_EQ(s.felto.err().find("Run Program PID is = "), s.felto.err().rfind("Run Program PID is = "));
}

TEST(WatchdogOff, StopSignalInTheFirstPassStillAbortsTheChild) {
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorSignalLine);  // the child's SIGABRT
    Supervised s(agent().wdt(0));
    ASSERT_TRUE(s.start());
    pid_t child = 0;
    ASSERT_TRUE(s.first_child(&child, 10s));
    if (s.felto.wait_exit(0ms).ended()) GTEST_SKIP() << "the first pass ended before the test could signal";
    ASSERT_EQ(s.felto.stop(SIGTERM, 15s), Exited(0));
    EXPECT_TRUE(s.aborted(child));
    EXPECT_FALSE(process_alive(child));
    // Diagnostics are off: the stop's final probe is the only line.
    EXPECT_EQ(s.felto.err(), std::string(kProbeGone) + "\n");
}

// fork is made to fail by running felto as an otherwise unused uid whose
// process limit felto itself already fills (tests/support/limited_user.h).
// The first fork that fails is that of the hardware library's helper; it is
// the library's failure, said in its own words with its other lines (with
// diagnostics on), never as a launch's line.
TEST(ForkFailure, SixtyOneFailedForksEndFeltoWithStatusOne) {
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorHostThread);
    if (!can_limit_processes()) GTEST_SKIP() << "needs root, prlimit and setpriv";
    FELTO_SKIP_IF(why_no_uid(limited_uid()));
    Supervised s(agent(), felto_fastpass_binary());
    s.options.prefix = as_limited_user(1);
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.felto.wait_exit(60s), Exited(1)) << s.felto.err();

    // The first fork that fails is that of the hardware library's helper,
    // a matter of the library's, told only with DebugEn: the launches'
    // transcript stays exactly theirs.
    std::vector<std::string> expected;
    for (int retry = 0; retry <= 60; ++retry) {
        expected.push_back("fork(): Resource temporarily unavailable");
        expected.push_back("retry " + std::to_string(retry));
    }
    EXPECT_EQ(split_lines(s.felto.err()), expected);
    EXPECT_TRUE(s.records().empty());
}

TEST(ForkFailure, TheHelpersFailedForkIsTheLibrarysOwnLine) {
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorHostThread);
    if (!can_limit_processes()) GTEST_SKIP() << "needs root, prlimit and setpriv";
    FELTO_SKIP_IF(why_no_uid(limited_uid()));
    Supervised s(agent().debug(1), felto_fastpass_binary());
    s.options.prefix = as_limited_user(1);
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.felto.wait_exit(60s), Exited(1)) << s.felto.err();

    const std::string helper_line = "libKivoIoT.so not queried: fork(): Resource temporarily unavailable";
    const std::string fork_line = "fork(): Resource temporarily unavailable";
    std::vector<std::string> lines = split_lines(s.felto.err());
    auto first_retry = std::find(lines.begin(), lines.end(), "retry 0");
    ASSERT_NE(first_retry, lines.end()) << s.felto.err();
    std::vector<std::string> before(lines.begin(), first_retry);
    EXPECT_EQ(std::count(before.begin(), before.end(), helper_line), 1) << s.felto.err();
    // The launch's own line, right before its retry, and no other.
    EXPECT_EQ(std::count(before.begin(), before.end(), fork_line), 1);
    EXPECT_EQ(before.back(), fork_line);
    EXPECT_EQ(count_lines(s.felto.err(), helper_line), 1);
    EXPECT_EQ(count_lines(s.felto.err(), fork_line), 61);
    EXPECT_EQ(count_lines(s.felto.err(), "retry 60"), 1);
}

// A process of the limited uid that holds one slot of its process count.
class SlotHolder {
public:
    SlotHolder() {
        std::string id = std::to_string(limited_uid());
        std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                         "--clear-groups", "--", "/bin/sleep", "600"};
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        std::string uid_line = "Uid:\t" + id;
        if (pid_ > 0)
            wait_until(
                [&] { return read_file("/proc/" + std::to_string(pid_) + "/status").find(uid_line) != std::string::npos; },
                5s);
    }
    ~SlotHolder() { release(); }
    void release() {
        if (pid_ <= 0) return;
        signal_process(pid_, SIGKILL);
        reap_child(pid_, 10s);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Failures count only in a row: a successful launch starts the count again,
// so felto survives two runs of 41 failures with a launch between them.
TEST(ForkFailure, SuccessfulLaunchResetsTheRetryCount) {
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorHostThread);
    if (!can_limit_processes()) GTEST_SKIP() << "needs root, prlimit and setpriv";
    FELTO_SKIP_IF(why_no_uid(limited_uid()));
    Supervised s(agent(), felto_fastpass_binary());
    std::string records = s.dir.file("records");
    ::mkdir(records.c_str(), 0777);
    ::chmod(records.c_str(), 0777);
    s.options.env["AGENT_DIR"] = records;
    s.options.prefix = as_limited_user(2);

    SlotHolder first_holder;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.felto.wait_err_line("retry 40", 1, 30s)) << s.felto.err();
    first_holder.release();
    ASSERT_TRUE(s.wait_records(1, 10s)) << s.felto.err();

    SlotHolder second_holder;
    ASSERT_TRUE(signal_process(s.records().front().pid, SIGKILL));
    ASSERT_TRUE(s.felto.wait_err_line("retry 40", 2, 30s)) << s.felto.err();
    second_holder.release();
    ASSERT_TRUE(s.wait_records(2, 10s)) << s.felto.err();

    EXPECT_EQ(count_lines(s.felto.err(), "retry 0"), 2);
    EXPECT_EQ(count_lines(s.felto.err(), "retry 60"), 0);
    EXPECT_EQ(s.felto.stop(SIGTERM, 15s), Exited(0)) << s.felto.err();
}

}  // namespace
