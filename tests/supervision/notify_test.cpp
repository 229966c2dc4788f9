// What felto tells systemd, checked in this process: the status line, and
// that the manager's variables never reach the child's environment. (When
// the watchdog is pinged is seen end to end, in notify_run_test.cpp.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "felto.h"

namespace {

// Builds a wait status by hand as Linux lays it out: the exit code sits in bits 8 to 15 and the
// low seven bits stay zero, which marks a normal exit. exited(3) gives 0x300, and the mask keeps
// codes within 0 to 255.
int exited(int code) { return (code & 0xff) << 8; }
// The low seven bits of a wait status hold the ending signal. killed(SIGKILL) is plain 9, without
// the core dump bit.
int killed(int sig) { return sig & 0x7f; }

struct StatusCase {
    const char *what;
    ServiceStatus status;
    const char *expected;
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by its label;
// otherwise it would dump the struct's raw bytes.
void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.what; }

class StatusLine : public ::testing::TestWithParam<StatusCase> {};

// The text is taken by the returned length, not up to the terminator, so a wrong length fails the
// comparison as surely as wrong words do.
TEST_P(StatusLine, SaysWhatTheAdministratorNeeds) {
    const StatusCase &c = GetParam();
    char out[768];
    std::size_t len = format_status(out, sizeof out, c.status);
    EXPECT_EQ(std::string(out, len), c.expected);
}

constexpr const char *kBoard = "KX-310";
constexpr const char *kMaker = "Orrin Fieldworks";

// The number after the phase counts launches and the line tells relaunches, one less: 1 gives "0
// relaunches", 2 gives "1 relaunch", 101 gives "100 relaunches". The flag after it says whether a
// child has ended yet; it is needed because a wait status of 0 is also a real, successful exit.
// With the flag false, the "last child" part is left out. A maker of "unknown" is dropped, while
// an unknown board is still named.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLine,
    ::testing::Values(
        StatusCase{"first_launch", {"agent", 4242, ChildPhase::Running, 1, false, 0, kBoard, kMaker, 0},
                   "STATUS=agent (pid 4242) running; 0 relaunches; board KX-310 by Orrin Fieldworks"},
        StatusCase{"death_by_signal", {"agent", 4242, ChildPhase::Gone, 1, true, killed(SIGKILL), kBoard, kMaker, 0},
                   "STATUS=agent (pid 4242) gone; 0 relaunches; last child killed by signal 9 (KILL); board KX-310 by "
                   "Orrin Fieldworks"},
        StatusCase{"relaunched_once", {"agent", 4250, ChildPhase::Running, 2, true, exited(3), kBoard, kMaker, 0},
                   "STATUS=agent (pid 4250) running; 1 relaunch; last child exited with status 3; board KX-310 by "
                   "Orrin Fieldworks"},
        StatusCase{"many_relaunches", {"agent", 7, ChildPhase::Running, 101, true, exited(255), kBoard, kMaker, 0},
                   "STATUS=agent (pid 7) running; 100 relaunches; last child exited with status 255; board KX-310 by "
                   "Orrin Fieldworks"},
        StatusCase{"stopping", {"agent", 4250, ChildPhase::Stopping, 2, false, 0, kBoard, kMaker, 0},
                   "STATUS=agent (pid 4250) stopping; 1 relaunch; board KX-310 by Orrin Fieldworks"},
        StatusCase{"stopped_drops_the_pid",
                   {"agent", 4250, ChildPhase::Stopped, 2, true, killed(SIGABRT), kBoard, kMaker, 0},
                   "STATUS=agent stopped; 1 relaunch; last child killed by signal 6 (ABRT); board KX-310 by Orrin "
                   "Fieldworks"},
        StatusCase{"no_library", {"agent", 9, ChildPhase::Running, 1, false, 0, "unknown", "unknown", 0},
                   "STATUS=agent (pid 9) running; 0 relaunches; board unknown"},
        StatusCase{"maker_only", {"agent", 9, ChildPhase::Running, 1, false, 0, "unknown", kMaker, 0},
                   "STATUS=agent (pid 9) running; 0 relaunches; board unknown by Orrin Fieldworks"},
        StatusCase{"empty_program_name", {"", 9, ChildPhase::Gone, 1, true, exited(255), "unknown", "unknown", 0},
                   "STATUS=(no program) (pid 9) gone; 0 relaunches; last child exited with status 255; board "
                   "unknown"},
        StatusCase{"cannot_be_started",
                   {"nosuchprog", 9, ChildPhase::CannotStart, 3, true, exited(255), "unknown", "unknown", ENOENT},
                   "STATUS=nosuchprog cannot be started: No such file or directory; 2 relaunches; last child exited "
                   "with status 255; board unknown"},
        // Text from outside never ends the line: no assignment of its own
        // can reach the manager. UTF-8 stays as it is.
        StatusCase{"control_bytes_from_outside",
                   {"ag\tent", 9, ChildPhase::Running, 1, false, 0, "KX\nREADY=1", "Orrin\x1b[2J\x7f", 0},
                   "STATUS=ag\\x09ent (pid 9) running; 0 relaunches; board KX\\x0aREADY=1 by "
                   "Orrin\\x1b[2J\\x7f"},
        StatusCase{"utf8_board_name", {"agent", 9, ChildPhase::Running, 1, false, 0, "Größe 3", kMaker, 0},
                   "STATUS=agent (pid 9) running; 0 relaunches; board Größe 3 by Orrin Fieldworks"}),
    [](const auto &info) { return std::string(info.param.what); });

// The longest program name and board fields still give one bounded,
// terminated line, cut rather than overrun.
TEST(StatusLineBounds, LongestValuesAreCutNeverOverrun) {
    // The numbers are extreme too: the largest 32-bit signed pid and a launch count of 4294967295,
    // so the digits take their full width beside the long strings.
    std::string program(255, 'p'), board(99, 'b'), maker(99, 'm');
    ServiceStatus s = {program.c_str(), 2147483647, ChildPhase::Running, 4294967295UL, true, killed(SIGKILL),
                       board.c_str(), maker.c_str(), 0};
    char big[768];
    std::size_t whole = format_status(big, sizeof big, s);
    // Equal lengths show that the terminator sits exactly at the returned length. The maker comes
    // last in the line, so finding all 99 of its letters shows that 768 bytes cut nothing here.
    EXPECT_EQ(whole, std::string(big).size());
    EXPECT_NE(std::string(big).find(maker), std::string::npos);

    // The array has one byte more than the size passed on. The '#' in that byte must survive: with
    // 64 bytes allowed, 63 characters and the terminator fill indexes 0 to 63.
    char small[64 + 1];
    small[64] = '#';
    std::size_t cut = format_status(small, 64, s);
    EXPECT_EQ(cut, 63u);
    EXPECT_EQ(std::string(small), std::string(big).substr(0, 63));
    EXPECT_EQ(small[64], '#');
}

// Runs notify_setup in a forked child (it changes this process's
// environment and felto's one manager record) and reports what it left.
struct AfterSetup {
    // The defaults are the failing answers. If the pipe or the read gives nothing, the variables
    // count as left behind and the test fails instead of passing on no evidence.
    bool enabled = false;
    bool socket_left = true, usec_left = true, pid_left = true;
    bool opened_socket = true;  // the notifications of a whole run made a descriptor
};

// F_GETFD fails on a closed descriptor and opens none itself, so counting does not disturb the
// count. Only descriptors below 1024 are looked at.
int open_fd_count() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) ++n;
    return n;
}

AfterSetup setup_with(const char *socket, const char *usec, const char *pid) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // A null value removes the variable, so that one inherited from the test runner's own
        // environment cannot slip into a case.
        auto set = [](const char *name, const char *value) {
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        };
        set("NOTIFY_SOCKET", socket);
        set("WATCHDOG_USEC", usec);
        set("WATCHDOG_PID", pid);
        notify_setup();
        // Counted after the setup, so the difference shows only what the notifications below
        // opened and left open.
        int before = open_fd_count();
        notify_launched(4242);
        notify_keep_up();
        notify_child_gone();
        notify_stopping();
        notify_stopped();
        // The order of these five bytes must match the field order of AfterSetup, which the parent
        // fills by position. The child then leaves through _exit, which skips the exit handlers
        // and buffered output it copied from the test process.
        char r[5] = {static_cast<char>(notify_enabled()), static_cast<char>(std::getenv("NOTIFY_SOCKET") != nullptr),
                     static_cast<char>(std::getenv("WATCHDOG_USEC") != nullptr),
                     static_cast<char>(std::getenv("WATCHDOG_PID") != nullptr),
                     static_cast<char>(open_fd_count() != before)};
        ::_exit(::write(fds[1], r, sizeof r) == sizeof r ? 0 : 1);
    }
    ::close(fds[1]);
    char r[5] = {};
    AfterSetup a;
    // The parent has closed its own write end, so a child that dies early gives end of file
    // instead of a hang, and the defaults stay. Five bytes are far below the pipe's atomic write
    // limit, so one read gets them whole.
    if (::read(fds[0], r, sizeof r) == sizeof r) a = {r[0] != 0, r[1] != 0, r[2] != 0, r[3] != 0, r[4] != 0};
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return a;
}

TEST(ManagerEnvironment, IsReadOnceAndRemovedSoTheChildNeverSeesIt) {
    struct Case {
        const char *what, *socket, *usec, *pid;
        bool enabled;
    };
    // Pid 1 can never be the forked child, so that watchdog is meant for another process;
    // notifications stay enabled all the same, because they depend on the socket alone. The last
    // two cases have no usable address, yet their variables must still be removed.
    const Case cases[] = {
        {"path socket with watchdog", "/run/systemd/notify", "30000000", nullptr, true},
        {"abstract socket", "@felto-test", nullptr, nullptr, true},
        {"watchdog for another pid", "/run/systemd/notify", "30000000", "1", true},
        {"no socket, stray watchdog variables", nullptr, "30000000", "1", false},
        {"not a socket address", "relative/path", nullptr, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AfterSetup a = setup_with(c.socket, c.usec, c.pid);
        EXPECT_EQ(a.enabled, c.enabled);
        EXPECT_FALSE(a.socket_left);
        EXPECT_FALSE(a.usec_left);
        EXPECT_FALSE(a.pid_left);
        // Without a manager to talk to, a whole run's notifications make no
        // system call: no socket is ever opened.
        EXPECT_EQ(a.opened_socket, c.enabled);
    }
}

}  // namespace
