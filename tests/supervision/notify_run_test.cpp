// The real binary talking to a service manager: a datagram socket that the
// test owns stands in for systemd's NOTIFY_SOCKET. What felto says, in which
// order, how often it pings the watchdog, and that a manager that does not
// listen changes nothing of the supervision.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <ostream>
#include <thread>
#include <string>
#include <vector>

#include "emulation.h"
#include "granted.h"
#include "limited_user.h"
#include "messages.h"
#include "notify_manager.h"
#include "pipes.h"
#include "proc.h"
#include "supervised.h"
#include "text.h"

namespace {

using namespace felto_test;

// The stand-in manager (tests/support/notify_manager.h) of a supervised
// felto, bound beside it.
class Manager : public NotifyManager {
public:
    using NotifyManager::NotifyManager;
    Manager(Supervised &s, const char *watchdog_usec)
        : NotifyManager(s.dir.file("notify"), s.options, watchdog_usec) {}
};

std::string board() { return "; board Tessary KX-310 Edge Controller by Orrin Fieldworks Ltd."; }

// A launch, a death, a relaunch and a stop, as systemd hears them. With a
// ping due every 200 ms (half the interval).
TEST(NotifyRun, ReadinessStatusAndStopFollowTheChildsLife) {
    Supervised s(agent(), felto_fastpass_binary());
    Manager manager(s, "400000");
    ASSERT_TRUE(manager.bound());
    s.options.env["LD_LIBRARY_PATH"] = stub_dir();
    ASSERT_TRUE(s.start());
    pid_t first = 0;
    ASSERT_TRUE(s.first_child(&first, 10s));
    ASSERT_TRUE(manager.listen_until("READY=1", 10s));
    // The manager's variables are felto's alone.
    EXPECT_FALSE(environment_has(first, "NOTIFY_SOCKET=" + s.dir.file("notify")));
    EXPECT_FALSE(environment_has(first, "WATCHDOG_USEC=400000"));

    ASSERT_TRUE(signal_process(first, SIGKILL));
    ASSERT_TRUE(s.wait_records(2, 10s));
    pid_t second = s.records().back().pid;
    ASSERT_TRUE(manager.listen_until("(pid " + std::to_string(second) + ") running", 10s));
    // Pings while all is well.
    ASSERT_TRUE(manager.listen_for_pings(manager.pings().size() + 3, 10s));
    ASSERT_TRUE(s.felto.signal(SIGTERM));
    ASSERT_TRUE(manager.listen_until(" stopped;", 15s));
    EXPECT_EQ(s.felto.wait_exit(10s), Exited(0));

    std::string a = std::to_string(first), b = std::to_string(second);
    std::vector<std::string> expected = {
        "READY=1\nSTATUS=agent (pid " + a + ") running; 0 relaunches" + board(),
        "STATUS=agent (pid " + a + ") gone; 0 relaunches; last child killed by signal 9 (KILL)" + board(),
        "STATUS=agent (pid " + b + ") running; 1 relaunch; last child killed by signal 9 (KILL)" + board(),
        "STOPPING=1\nSTATUS=agent (pid " + b + ") stopping; 1 relaunch; last child killed by signal 9 (KILL)" +
            board(),
        "STATUS=agent stopped; 1 relaunch; last child killed by signal 6 (ABRT)" + board(),
    };
    EXPECT_EQ(manager.states(), expected);

    // Pings all along, never closer than half the interval (less a margin
    // for the time a datagram takes to arrive).
    auto pings = manager.pings();
    EXPECT_GE(pings.size(), 3u);
    for (std::size_t i = 1; i < pings.size(); ++i)
        EXPECT_GE(pings[i] - pings[i - 1], 180ms) << "ping " << i;
}

// A felto that cannot run never says it is ready, so systemd sees its start
// fail: no ProcessName (status 1 at start-up), and 61 failed forks (status 1
// from the loop; fork fails for a uid whose process limit felto fills).
struct UnrunnableCase {
    const char *name;
    bool no_program;  // otherwise: every fork fails
};

void PrintTo(const UnrunnableCase &c, std::ostream *os) { *os << c.name; }

class NeverReady : public ::testing::TestWithParam<UnrunnableCase> {};

TEST_P(NeverReady, AFeltoThatCannotRunNeverReportsReady) {
    const UnrunnableCase &c = GetParam();
    Supervised s(c.no_program ? Ini() : agent(), felto_fastpass_binary());
    if (!c.no_program) {
        FELTO_SKIP_UNDER_EMULATOR(kEmulatorHostThread);
        if (!can_limit_processes()) GTEST_SKIP() << "needs root, prlimit and setpriv";
        FELTO_SKIP_IF(why_no_uid(limited_uid()));
        s.options.prefix = as_limited_user(1);
        ::chmod(s.dir.path().c_str(), 0777);
    }
    Manager manager(s, nullptr);
    ASSERT_TRUE(manager.bound());
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.felto.wait_exit(60s), Exited(1)) << s.felto.err();
    manager.take_queued();
    for (const auto &m : manager.messages) EXPECT_EQ(m.text.find("READY=1"), std::string::npos) << m.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, NeverReady,
                         ::testing::Values(UnrunnableCase{"NoProgram", true}, UnrunnableCase{"ForksFail", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A child that ignores SIGABRT makes the stop last its whole grace, each of
// its passes waiting a second for the child: the pings go on through it, so
// systemd never takes the long stop for a hang.
TEST(NotifyRun, PingsGoOnThroughALongStop) {
    Supervised s(agent(), felto_fastpass_binary(), "ignore-abort");
    Manager manager(s, "400000");
    ASSERT_TRUE(manager.bound());
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(manager.listen_until("READY=1", 10s));
    pid_t child = 0;
    ASSERT_TRUE(s.first_child(&child, 10s));  // it ignores SIGABRT from then on
    ASSERT_TRUE(s.felto.signal(SIGTERM));
    ASSERT_TRUE(manager.listen_until(" stopped;", 20s));
    EXPECT_EQ(s.felto.wait_exit(10s), Exited(0));

    auto at = [&](const std::string &text) {
        for (const auto &m : manager.messages)
            if (m.text.find(text) != std::string::npos) return m.at;
        return std::chrono::steady_clock::time_point{};
    };
    auto began = at("STOPPING=1"), ended = at(" stopped;");
    int during = 0;
    for (auto ping : manager.pings())
        if (ping > began && ping < ended) ++during;
    // A ping after each pass of SIGABRT within the grace.
    EXPECT_GE(during, 2) << "the watchdog went quiet during the stop";
}

// A watchdog interval addressed to another process (WATCHDOG_PID) is not
// felto's: no pings over many intervals (twenty passes, five times the
// half interval at which they would be due), while the rest is said as usual.
TEST(NotifyRun, WatchdogForAnotherProcessIsNotPinged) {
    Supervised s(agent(), felto_fastpass_binary());
    Manager manager(s, "400000");
    ASSERT_TRUE(manager.bound());
    s.options.env["WATCHDOG_PID"] = "1";
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(manager.listen_until("READY=1", 10s));
    ASSERT_TRUE(s.felto.wait_passes(20, 20s)) << s.felto.err();
    manager.take_queued();
    EXPECT_EQ(manager.pings().size(), 0u);
    EXPECT_EQ(s.felto.stop(SIGTERM, 15s), Exited(0));
}

// A program that cannot be executed never makes felto ready: the status line
// says why, relaunch after relaunch, and the unit stays activating.
TEST(NotifyRun, AProgramThatCannotBeExecutedIsNeverReady) {
    Supervised s(Ini().process_name("felto-test-no-such-program"), felto_fastpass_binary());
    Manager manager(s, nullptr);
    ASSERT_TRUE(manager.bound());
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(manager.listen_until("cannot be started: No such file or directory; 2 relaunches", 20s))
        << s.felto.err();
    EXPECT_EQ(s.felto.stop(SIGTERM, 15s), Exited(0));
    manager.take_queued();
    for (const auto &m : manager.messages) EXPECT_EQ(m.text.find("READY=1"), std::string::npos) << m.text;
    EXPECT_EQ(manager.states().front(),
              "STATUS=felto-test-no-such-program cannot be started: No such file or directory; 0 relaunches; board "
              "unknown");
}

// READY=1 that the manager's full queue refused (services starting at boot)
// is sent again once a pass until it gets through.
TEST(NotifyRun, ReadyRefusedByAFullQueueIsSentAgainOnceItDrains) {
    Supervised s(agent(), felto_fastpass_binary());
    Manager manager(s, nullptr);
    ASSERT_TRUE(manager.bound());
    int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", s.dir.file("notify").c_str());
    int queued = 0;
    while (::sendto(sender, "x", 1, 0, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 1) ++queued;
    ::close(sender);
    ASSERT_GT(queued, 0);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_records(1, 10s));
    // READY tried, and tried again on the passes after, against the full
    // queue: nothing shows a refused datagram, so ten passes go by.
    ASSERT_TRUE(s.felto.wait_passes(10, 20s)) << s.felto.err();
    // Drains the queue, which holds the filler alone.
    char buf[4096];
    int drained = 0;
    while (::recv(manager.fd(), buf, sizeof buf, MSG_DONTWAIT) > 0) ++drained;
    EXPECT_EQ(drained, queued);
    ASSERT_TRUE(manager.listen_until("READY=1", 5s)) << "READY=1 was lost";
    EXPECT_EQ(manager.states().front().rfind("READY=1\nSTATUS=agent (pid ", 0), 0u) << manager.states().front();
    EXPECT_EQ(s.felto.stop(SIGTERM, 15s), Exited(0));
}

// A manager that cannot take a datagram (its queue is full, or nothing is
// bound at the name) must change nothing: felto relaunches, and stops, as it
// would without one.
struct DeafCase {
    const char *name;
    bool bind_and_fill;
};

void PrintTo(const DeafCase &c, std::ostream *os) { *os << c.name; }

class DeafManager : public ::testing::TestWithParam<DeafCase> {};

TEST_P(DeafManager, SupervisionIsUntouched) {
    Supervised s(agent().debug(1), felto_fastpass_binary());
    std::string path = s.dir.file("notify");
    Manager manager(path);
    if (GetParam().bind_and_fill) {
        ASSERT_TRUE(manager.bound());
        int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        while (::sendto(sender, "x", 1, 0, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 1) {
        }
        ::close(sender);
    } else {
        ::unlink(path.c_str());
    }
    s.options.env["NOTIFY_SOCKET"] = path;
    s.options.env["WATCHDOG_USEC"] = "100000";
    ASSERT_TRUE(s.start());
    pid_t first = 0;
    ASSERT_TRUE(s.first_child(&first, 10s));
    ASSERT_TRUE(signal_process(first, SIGKILL));
    ASSERT_TRUE(s.wait_records(2, 10s)) << s.felto.err();
    EXPECT_EQ(s.felto.stop(SIGTERM, 15s), Exited(0));
    EXPECT_TRUE(s.aborted(s.records().back().pid));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeafManager,
                         ::testing::Values(DeafCase{"QueueFull", true}, DeafCase{"NothingBound", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// felto's stdout and stderr are a terminal whose reader has all but stopped
// (a little now and then, as over a slow serial console), and felto runs
// as a user who could not open that terminal again: the terminal keeps
// reporting a little room, never enough for all of felto's lines, and the
// watchdog pings must go on all the while.
TEST(NotifyRunStalledTerminal, PingsGoOnWhileTheTerminalIsBarelyRead) {
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorHostThread);
    if (!can_limit_processes()) GTEST_SKIP() << "needs root, prlimit and setpriv";
    FELTO_SKIP_IF(why_no_uid(limited_uid()));
    Pty terminal;
    ASSERT_GE(terminal.slave, 0);
    fill_until_full(terminal.slave);
    char some[2048];
    ASSERT_GT(::read(terminal.master, some, sizeof some), 0);
    std::atomic<bool> reading{true};
    std::thread trickle([&] {
        // A little every 3 s, until the test is done.
        while (!wait_until([&] { return !reading; }, 3s, 50ms)) {
            struct pollfd p = {terminal.master, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) [[maybe_unused]] ssize_t n = ::read(terminal.master, some, 512);
        }
    });

    Supervised s(agent().debug(1), felto_fastpass_binary());
    ::chmod(s.dir.path().c_str(), 0777);
    s.options.prefix = as_limited_user(64);
    s.options.env["AGENT_MODE"] = "exit";  // a relaunch, and its lines, every few passes
    s.options.stdout_fd = terminal.slave;
    s.options.stderr_fd = terminal.slave;
    Manager manager(s, "2000000");
    bool started = manager.bound() && s.start() && manager.listen_until("READY=1", 10s);
    // Five pings, a second apart, while the reader reads only every 3 s.
    if (started) manager.listen_for_pings(5, 12s);
    reading = false;
    trickle.join();
    ASSERT_TRUE(started) << "felto did not start under a manager";
    auto pings = manager.pings();
    ASSERT_GE(pings.size(), 5u) << "the watchdog went quiet";
    for (std::size_t i = 1; i < pings.size(); ++i)
        EXPECT_LT(pings[i] - pings[i - 1], 3s) << "no ping for a while before ping " << i;
    EXPECT_EQ(s.felto.stop(SIGTERM, 15s), Exited(0));
}
