// Stopping: the stop signals and their output, a child that resists SIGABRT,
// signals felto does not handle, and the state a child inherits from felto.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "emulation.h"
#include "pending_signals.h"
#include "sup_fixture.h"

namespace {

using namespace felto_test;
using namespace sup;

// A felto with diagnostics on whose first child is up and announced.
class StopTest : public ::testing::Test {
protected:
    void launch(Ini ini = Ini().debug(1)) {
        s_ = std::make_unique<Supervised>(ini);
        ASSERT_TRUE(s_->start());
        ASSERT_TRUE(s_->wait_records(1, 10s)) << s_->felto.err();
        child_ = s_->records().front().pid;
        ASSERT_TRUE(s_->wait_err_line(run_line(child_), 1, 10s)) << s_->felto.err();
    }

    // Holds felto stopped while the test arranges what it finds on waking.
    void freeze() {
        s_->felto.signal(SIGSTOP);
        ASSERT_TRUE(wait_until([&] { return process_state(s_->felto.pid()) == 'T'; }, 5s));
    }
    void thaw() { s_->felto.signal(SIGCONT); }

    // Lets felto go on and expects it to end its stop by itself, status 0.
    ::testing::AssertionResult thaw_and_exit_cleanly() {
        thaw();
        int status = 0;
        if (!s_->felto.wait_exit(15s, &status)) return ::testing::AssertionFailure() << "felto did not exit";
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return ::testing::AssertionFailure() << "wait status " << status << "\n" << s_->felto.err();
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<Supervised> s_;
    pid_t child_ = 0;
};

struct StopSignal {
    int sig;
    const char *name;
};

void PrintTo(const StopSignal &p, std::ostream *os) { *os << p.name; }

class StopBySignal : public StopTest, public ::testing::WithParamInterface<StopSignal> {};

TEST_P(StopBySignal, AbortsTheChildAndReportsEachStep) {
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorSignalLine);  // the child's SIGABRT
    launch();
    const StopSignal &p = GetParam();
    int status = s_->stop(p.sig, 15s);
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status << "\n" << s_->felto.err();
    EXPECT_EQ(WEXITSTATUS(status), 0);

    pid_t self = s_->felto.pid();
    std::vector<std::string> expected = {run_line(child_), received_line(self, p.name), to_kill_line(self, child_),
                                         kProbeGone};
    EXPECT_EQ(s_->err_from(run_line(child_)), expected);
    EXPECT_TRUE(s_->abort_marker(child_));
    EXPECT_FALSE(process_alive(child_));
    // The stop reaped the child itself, so the handler had nothing to report.
    EXPECT_EQ(count_lines(s_->felto.out(), terminated_line(child_)), 0) << s_->felto.out();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopBySignal,
                         ::testing::Values(StopSignal{SIGTERM, "SIGTERM"}, StopSignal{SIGINT, "SIGINT"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StopTest, ChildAlreadyGoneIsProbedOnceAndNothingIsSignalled) {
    launch();
    freeze();
    ASSERT_EQ(::kill(child_, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return signal_pending(s_->felto.pid(), SIGCHLD); }, 5s));  // told of the end
    s_->felto.signal(SIGTERM);
    ASSERT_TRUE(thaw_and_exit_cleanly());

    pid_t self = s_->felto.pid();
    std::vector<std::string> expected = {run_line(child_), received_line(self, "SIGTERM"), kProbeGone};
    EXPECT_EQ(s_->err_from(run_line(child_)), expected);
    EXPECT_EQ(count_lines(s_->felto.out(), terminated_line(child_)), 1);
    EXPECT_EQ(s_->records().size(), 1u);
}

TEST_F(StopTest, SecondStopSignalOnlyAddsItsOwnLine) {
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorSignalLine);  // the child's SIGABRT
    launch();
    freeze();
    s_->felto.signal(SIGTERM);
    s_->felto.signal(SIGINT);
    ASSERT_TRUE(thaw_and_exit_cleanly());

    pid_t self = s_->felto.pid();
    auto lines = s_->err_from(run_line(child_));
    ASSERT_EQ(lines.size(), 5u) << s_->felto.err();
    // The kernel picks the order of two pending signals; both lines come first.
    EXPECT_EQ(std::set<std::string>(lines.begin() + 1, lines.begin() + 3),
              (std::set<std::string>{received_line(self, "SIGTERM"), received_line(self, "SIGINT")}));
    EXPECT_EQ(lines[3], to_kill_line(self, child_));
    EXPECT_EQ(lines[4], kProbeGone);
    EXPECT_TRUE(s_->abort_marker(child_));
}

TEST_F(StopTest, ChildThatIgnoresAbortIsKilledAfterTheGracePeriod) {
    Ini ini = Ini().debug(1);
    s_ = std::make_unique<Supervised>(ini);
    s_->options.env["SUP_IGNORE_ABRT"] = "1";
    ASSERT_TRUE(s_->start());
    ASSERT_TRUE(s_->wait_records(1, 10s));
    child_ = s_->records().front().pid;

    int status = s_->stop(SIGTERM, 40s);
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status << "\n" << s_->felto.err();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(process_alive(child_));
    EXPECT_FALSE(s_->abort_marker(child_));
    pid_t self = s_->felto.pid();
    // SIGABRT was tried again and again before the stronger signal.
    EXPECT_GE(count_lines(s_->felto.err(), to_kill_line(self, child_)), 3) << s_->felto.err();
    EXPECT_EQ(split_lines(s_->felto.err()).back(), kProbeGone);
}

TEST_F(StopTest, HangupKeepsItsDefaultAction) {
    launch();
    s_->felto.signal(SIGHUP);
    int status = 0;
    ASSERT_TRUE(s_->felto.wait_exit(10s, &status));
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

// felto keeps running, and stops cleanly, when nobody reads its output.
TEST_F(StopTest, VanishedOutputReaderDoesNotEndFelto) {
    s_ = std::make_unique<Supervised>(Ini().debug(1));
    s_->options.prefix = {helper_binary("sup_launch"), "--broken-output", "--"};
    ASSERT_TRUE(s_->start());
    ASSERT_TRUE(s_->wait_records(1, 10s));
    ASSERT_EQ(::kill(s_->records().front().pid, SIGKILL), 0);  // makes felto write its notices
    ASSERT_TRUE(s_->wait_records(2, 10s));
    pid_t second = s_->records().back().pid;
    EXPECT_FALSE(s_->felto.wait_exit(0ms, nullptr));

    int status = s_->stop(SIGTERM, 15s);
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(s_->abort_marker(second));
}

// The child starts with the signal mask, ignored signals and descriptors that
// felto itself was started with, not with felto's own changes to them.
struct InheritedCase {
    const char *what;
    std::vector<std::string> launcher_options;
};

void PrintTo(const InheritedCase &c, std::ostream *os) { *os << c.what; }

class InheritedState : public ::testing::TestWithParam<InheritedCase> {};

TEST_P(InheritedState, ChildMatchesWhatFeltoWasStartedWith) {
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorProcStatus);
    Supervised s{Ini()};
    std::string launcher_record = s.dir.file("launcher.state");
    s.options.prefix = {helper_binary("sup_launch"), "--record=" + launcher_record};
    for (const auto &o : GetParam().launcher_options) s.options.prefix.push_back(o);
    s.options.prefix.push_back("--");
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_records(1, 10s)) << s.felto.err();

    ChildRecord started_with = parse_record(read_file(launcher_record));
    ChildRecord child = s.records().front();
    EXPECT_EQ(child.sigblk, started_with.sigblk);
    EXPECT_EQ(child.sigign, started_with.sigign);
    EXPECT_EQ(child.fds, started_with.fds);  // nothing felto opened for itself
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InheritedState,
    ::testing::Values(InheritedCase{"defaults", {}},
                      InheritedCase{"blocked_and_ignored",
                                    {"--block=" + std::to_string(SIGUSR1), "--block=" + std::to_string(SIGUSR2),
                                     "--ignore=" + std::to_string(SIGPIPE), "--ignore=" + std::to_string(SIGINT),
                                     "--ignore=" + std::to_string(SIGTERM), "--ignore=" + std::to_string(SIGCHLD)}}),
    [](const auto &info) { return std::string(info.param.what); });

}  // namespace
