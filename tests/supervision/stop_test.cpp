// Stopping: the stop signals and their output, signals felto does not
// handle, and the state a child inherits from felto. (A child that resists
// SIGABRT is stopped in tests/reliability/signal_storm_test.cpp.)
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>

#include "emulation.h"
#include "messages.h"
#include "pending_signals.h"
#include "proc.h"
#include "supervised.h"
#include "text.h"

namespace {

using namespace felto_test;

// A felto with diagnostics on whose first child is up and announced. Each
// step that can fail returns its failure, so that a test stops there and
// never goes on with a child pid it did not get. None of these is about the
// length of a pass: the fast-pass build.
class StopTest : public ::testing::Test {
protected:
    ::testing::AssertionResult launch(const Ini &ini = agent().debug(1), Ms timeout = 10s) {
        s_ = std::make_unique<Supervised>(ini, felto_fastpass_binary());
        if (auto started = s_->start(); !started) return started;
        if (auto first = s_->first_child(&child_, timeout); !first) return first;
        if (!s_->felto.wait_err_line(run_line(child_), 1, 10s))
            return ::testing::AssertionFailure() << "no run line for " << child_ << "\n" << s_->felto.err();
        return ::testing::AssertionSuccess();
    }

    // Holds felto stopped while the test arranges what it finds on waking.
    ::testing::AssertionResult freeze() {
        if (auto sent = s_->felto.signal(SIGSTOP); !sent) return sent;
        if (!wait_until([&] { return process_state(s_->felto.pid()) == 'T'; }, 5s))
            return ::testing::AssertionFailure() << "felto did not stop";
        return ::testing::AssertionSuccess();
    }

    // Lets felto go on and expects it to end its stop by itself, status 0.
    ::testing::AssertionResult thaw_and_exit_cleanly() {
        s_->felto.signal(SIGCONT);
        ExitStatus end = s_->felto.wait_exit(15s);
        if (end != Exited(0)) return ::testing::AssertionFailure() << "felto " << end << "\n" << s_->felto.err();
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<Supervised> s_;
    pid_t child_ = 0;
};

// A launch that fails says so and leaves no child pid, so the test stops at
// the launch; going on, it would signal pid 0: the test runner's own group.
TEST_F(StopTest, FailedLaunchIsReportedAndLeavesNoChildToSignal) {
    ::testing::AssertionResult launched = launch(Ini().debug(1));  // no ProcessName: felto exits 1
    EXPECT_FALSE(launched);
    EXPECT_EQ(child_, 0);
    EXPECT_EQ(s_->felto.wait_exit(10s), Exited(1));
}

struct StopSignal {
    int sig;
    const char *name;
};

void PrintTo(const StopSignal &p, std::ostream *os) { *os << p.name; }

class StopBySignal : public StopTest, public ::testing::WithParamInterface<StopSignal> {};

TEST_P(StopBySignal, AbortsTheChildAndReportsEachStep) {
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorSignalLine);  // the child's SIGABRT
    ASSERT_TRUE(launch());
    const StopSignal &p = GetParam();
    ASSERT_EQ(s_->felto.stop(p.sig, 15s), Exited(0)) << s_->felto.err();

    pid_t self = s_->felto.pid();
    std::vector<std::string> expected = {run_line(child_), received_line(self, p.name), to_kill_line(self, child_),
                                         kProbeGone};
    EXPECT_EQ(s_->felto.err_from(run_line(child_)), expected);
    EXPECT_TRUE(s_->aborted(child_));
    EXPECT_FALSE(process_alive(child_));
    // The stop reaped the child itself, so the handler had nothing to report.
    EXPECT_EQ(count_lines(s_->felto.out(), terminated_line(child_)), 0) << s_->felto.out();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopBySignal,
                         ::testing::Values(StopSignal{SIGTERM, "SIGTERM"}, StopSignal{SIGINT, "SIGINT"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Ctrl-C in a terminal sends SIGINT to the foreground process group, which
// is felto's. The child runs in a session of its own, so it never gets it:
// felto alone does, and stops the child with SIGABRT as on SIGTERM.
TEST_F(StopTest, TerminalInterruptReachesFeltoAloneWhichStopsTheChild) {
    ASSERT_TRUE(launch());
    pid_t group = s_->felto.pid();
    ASSERT_GT(group, 0);
    ASSERT_EQ(::killpg(group, SIGINT), 0);  // felto leads its group (see Felto::start)
    ASSERT_EQ(s_->felto.wait_exit(15s), Exited(0)) << s_->felto.err();
    EXPECT_TRUE(s_->aborted(child_)) << "the child was not stopped by felto's SIGABRT";
    EXPECT_EQ(count_lines(s_->felto.err(), received_line(group, "SIGINT")), 1);
}

TEST_F(StopTest, ChildAlreadyGoneIsProbedOnceAndNothingIsSignalled) {
    ASSERT_TRUE(launch());
    ASSERT_TRUE(freeze());
    ASSERT_TRUE(signal_process(child_, SIGKILL));
    ASSERT_TRUE(wait_until([&] { return signal_pending(s_->felto.pid(), SIGCHLD); }, 5s));  // told of the end
    ASSERT_TRUE(s_->felto.signal(SIGTERM));
    ASSERT_TRUE(thaw_and_exit_cleanly());

    pid_t self = s_->felto.pid();
    std::vector<std::string> expected = {run_line(child_), received_line(self, "SIGTERM"), kProbeGone};
    EXPECT_EQ(s_->felto.err_from(run_line(child_)), expected);
    EXPECT_EQ(count_lines(s_->felto.out(), terminated_line(child_)), 1);
    EXPECT_EQ(s_->records().size(), 1u);
}

TEST_F(StopTest, SecondStopSignalOnlyAddsItsOwnLine) {
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorSignalLine);  // the child's SIGABRT
    ASSERT_TRUE(launch());
    ASSERT_TRUE(freeze());
    ASSERT_TRUE(s_->felto.signal(SIGTERM));
    ASSERT_TRUE(s_->felto.signal(SIGINT));
    ASSERT_TRUE(thaw_and_exit_cleanly());

    pid_t self = s_->felto.pid();
    auto lines = s_->felto.err_from(run_line(child_));
    ASSERT_EQ(lines.size(), 5u) << s_->felto.err();
    // The kernel picks the order of two pending signals; both lines come first.
    EXPECT_EQ(std::set<std::string>(lines.begin() + 1, lines.begin() + 3),
              (std::set<std::string>{received_line(self, "SIGTERM"), received_line(self, "SIGINT")}));
    EXPECT_EQ(lines[3], to_kill_line(self, child_));
    EXPECT_EQ(lines[4], kProbeGone);
    EXPECT_TRUE(s_->aborted(child_));
}

TEST_F(StopTest, HangupKeepsItsDefaultAction) {
    ASSERT_TRUE(launch());
    EXPECT_EQ(s_->felto.stop(SIGHUP, 10s), KilledBy(SIGHUP));
}

// felto keeps running, and stops cleanly, when nobody reads its output.
TEST_F(StopTest, VanishedOutputReaderDoesNotEndFelto) {
    s_ = std::make_unique<Supervised>(agent().debug(1), felto_fastpass_binary());
    s_->options.prefix = {helper_binary("launcher"), "--broken-output", "--"};
    ASSERT_TRUE(s_->start());
    ASSERT_TRUE(s_->first_child(&child_, 10s));
    ASSERT_TRUE(signal_process(child_, SIGKILL));  // makes felto write its notices
    ASSERT_TRUE(s_->wait_records(2, 10s));
    pid_t second = s_->records().back().pid;
    EXPECT_FALSE(s_->felto.wait_exit(0ms).ended());

    EXPECT_EQ(s_->felto.stop(SIGTERM, 15s), Exited(0));
    EXPECT_TRUE(s_->aborted(second));
}

// The child starts with the signal mask, ignored signals and descriptors that
// felto itself was started with, not with felto's own changes to them.
// The hardware library's habits are asked of the stand-in through library_env:
// a file it opens without close-on-exec and keeps, and felto's own signals
// left blocked after its call.
struct InheritedCase {
    const char *what;
    std::vector<std::string> launcher_options;
    std::map<std::string, std::string> library_env = {};
};

void PrintTo(const InheritedCase &c, std::ostream *os) { *os << c.what; }

class InheritedState : public ::testing::TestWithParam<InheritedCase> {};

TEST_P(InheritedState, ChildMatchesWhatFeltoWasStartedWith) {
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorProcStatus);
    Supervised s{agent()};
    std::string launcher_record = s.dir.file("launcher.state");
    s.options.prefix = {helper_binary("launcher"), "--record=" + launcher_record};
    for (const auto &o : GetParam().launcher_options) s.options.prefix.push_back(o);
    s.options.prefix.push_back("--");
    if (!GetParam().library_env.empty()) {
        s.options.env["LD_LIBRARY_PATH"] = stub_dir();
        for (const auto &[name, value] : GetParam().library_env) s.options.env[name] = value;
    }
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_records(1, 10s)) << s.felto.err();

    LaunchRecord started_with = parse_record(read_file(launcher_record));
    LaunchRecord child = s.records().front();
    EXPECT_EQ(child.sigblk, started_with.sigblk);
    EXPECT_EQ(child.sigign, started_with.sigign);
    EXPECT_EQ(child.fds, started_with.fds);  // nothing felto or the library opened
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InheritedState,
    ::testing::Values(InheritedCase{"defaults", {}},
                      InheritedCase{"blocked_and_ignored",
                                    {"--block=" + std::to_string(SIGUSR1), "--block=" + std::to_string(SIGUSR2),
                                     "--ignore=" + std::to_string(SIGPIPE), "--ignore=" + std::to_string(SIGINT),
                                     "--ignore=" + std::to_string(SIGTERM), "--ignore=" + std::to_string(SIGCHLD)}},
                      InheritedCase{"library_keeps_a_file_open", {}, {{"KIVO_STUB_KEEP_OPEN", "/proc/self/status"}}},
                      InheritedCase{"library_blocks_felto_signals", {}, {{"KIVO_STUB_BLOCK_SIGNALS", "1"}}},
                      InheritedCase{"started_with_felto_signals_blocked",
                                    {"--block=" + std::to_string(SIGCHLD), "--block=" + std::to_string(SIGTERM),
                                     "--block=" + std::to_string(SIGINT)}}),
    [](const auto &info) { return std::string(info.param.what); });

}  // namespace
