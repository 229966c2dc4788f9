// The processes felto starts, in this process: a group leader's end is seen
// without reaping it and its group is signalled only while it is unreaped;
// the processes below felto are found and ended in whatever group or
// session, each by its real parent whatever its name holds; and the strays
// the hardware library left are never taken for the job.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "emulation.h"
#include "pipes.h"
#include "polling.h"
#include "proc.h"
#include "processes.h"
#include "utils.h"

namespace {

using namespace felto_test;

// A process that waits for any signal, after running setup.
template <typename Setup>
pid_t start_waiting(Setup setup) {
    pid_t pid = ::fork();
    if (pid == 0) {
        setup();
        for (;;) ::pause();
    }
    return pid;
}

// A process of this test's, ended and reaped when the test leaves, however
// it leaves.
class Spawned {
public:
    explicit Spawned(pid_t pid) : pid_(pid) {}
    ~Spawned() {
        if (pid_ <= 0) return;
        signal_process(pid_, SIGKILL);
        reap_child(pid_, 10s);
    }
    Spawned(const Spawned &) = delete;
    Spawned &operator=(const Spawned &) = delete;
    pid_t pid() const { return pid_; }
    void reaped() { pid_ = 0; }

private:
    pid_t pid_;
};

TEST(GroupLeader, TheGroupIsSignalledOnlyWhileTheLeaderIsUnreaped) {
    Spawned leader_process(start_waiting([] { ::setpgid(0, 0); }));
    const pid_t leader_pid = leader_process.pid();
    ASSERT_GT(leader_pid, 0);
    ASSERT_TRUE(wait_until([&] { return read_proc_stat(leader_pid) && read_proc_stat(leader_pid)->group == leader_pid; },
                           10s));
    // A member of the leader's group (a child of this test's, so that the
    // test can reap it).
    Spawned member(start_waiting([&] { ::setpgid(0, leader_pid); }));
    ASSERT_TRUE(wait_until([&] { return read_proc_stat(member.pid()) && read_proc_stat(member.pid())->group == leader_pid; },
                           10s));

    GroupLeader leader = kNoLeader;
    leader_follow(leader, leader_pid);
    EXPECT_EQ(leader_check_end(leader), 0);
    ASSERT_TRUE(signal_process(leader_pid, SIGKILL));
    EXPECT_TRUE(wait_until([&] { return leader_check_end(leader) == 1; }, 10s));
    EXPECT_EQ(process_state(leader_pid), 'Z') << "reaped by the wait";

    // The group is signalled through the unreaped leader: the member goes.
    EXPECT_EQ(leader_signal_group(leader, SIGKILL), 0);
    EXPECT_EQ(reap_child(member.pid(), 10s), KilledBy(SIGKILL));
    member.reaped();

    EXPECT_TRUE(leader_reap(leader));
    leader_process.reaped();
    EXPECT_TRUE(WIFSIGNALED(leader.wait_status) && WTERMSIG(leader.wait_status) == SIGKILL);
    errno = 0;
    EXPECT_EQ(leader_signal_group(leader, SIGKILL), -1) << "a reaped leader's group is never signalled";
    EXPECT_EQ(errno, ESRCH);
    leader_forget(leader);
}

// Without a pidfd (an older kernel), the group is still signalled while the
// leader lives, and its end is still seen.
TEST(GroupLeader, WithoutAPidfdTheGroupIsSignalledAndTheEndSeen) {
    Spawned process(start_waiting([] { ::setpgid(0, 0); }));
    const pid_t pid = process.pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_until([&] { return read_proc_stat(pid) && read_proc_stat(pid)->group == pid; }, 10s));
    GroupLeader leader = kNoLeader;
    leader_follow(leader, pid);
    if (leader.pidfd >= 0) ::close(leader.pidfd);
    leader.pidfd = -1;
    EXPECT_EQ(leader_check_end(leader), 0);
    EXPECT_EQ(leader_signal_group(leader, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return leader_check_end(leader) == 1; }, 10s));
    EXPECT_TRUE(leader_reap(leader));
    process.reaped();
    EXPECT_TRUE(WIFSIGNALED(leader.wait_status) && WTERMSIG(leader.wait_status) == SIGTERM);
    leader_forget(leader);
}

// ---------------------------------------------------------------------------
// The processes below felto; this test process stands for felto, the child
// subreaper of everything it starts.

// Each process of a family tells its pid, under a tag, through one pipe.
struct Told {
    char tag;
    pid_t pid;
};

void tell(int fd, char tag) {
    Told t = {tag, ::getpid()};
    [[maybe_unused]] ssize_t ignored = ::write(fd, &t, sizeof t);
}

[[noreturn]] void wait_for_ever() {
    for (;;) ::pause();
}

// Reaps every child of this process that has ended, as felto's loop does.
void reap_ended() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Ends whatever a test left below this process, however it leaves.
struct EndsTheTree {
    ~EndsTheTree() {
        signal_descendants(SIGKILL, 0);
        while (::waitpid(-1, nullptr, 0) > 0) {
        }
    }
};

TEST(Tree, EveryProcessBelowIsFoundAndEndedWhateverItsGroupOrSession) {
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorSubreaper);
    OrphanReaper subreaper;
    EndsTheTree ends;
    Pipe told;
    // A, in a group of its own, starts B in a session of its own, which
    // leaves C behind a double fork; D's name reads like the stat fields
    // that follow it, naming another parent and group.
    pid_t a = ::fork();
    if (a == 0) {
        ::setpgid(0, 0);
        if (::fork() == 0) {
            ::setsid();
            pid_t middle = ::fork();
            if (middle == 0) {
                if (::fork() == 0) {
                    tell(told.write, 'C');
                    wait_for_ever();
                }
                ::_exit(0);
            }
            ::waitpid(middle, nullptr, 0);
            tell(told.write, 'B');
            wait_for_ever();
        }
        tell(told.write, 'A');
        wait_for_ever();
    }
    ASSERT_GT(a, 0);
    pid_t d = ::fork();
    if (d == 0) {
        ::prctl(PR_SET_NAME, ") S 1 1 ");
        tell(told.write, 'D');
        wait_for_ever();
    }
    ASSERT_GT(d, 0);
    std::map<char, pid_t> family;
    for (int i = 0; i < 4; ++i) {
        struct pollfd ready = {told.read, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "only " << i << " of the family told their pids";
        Told t{};
        ASSERT_EQ(::read(told.read, &t, sizeof t), static_cast<ssize_t>(sizeof t));
        family[t.tag] = t.pid;
    }
    ASSERT_TRUE(wait_until([&] { return parent_of(family['C']) == ::getpid(); }, 10s)) << "C came back to felto";

    EXPECT_EQ(signal_descendants(0, 0), 4) << "A, B, C and D, nothing else";
    // A's group was signalled as a whole: A is left out, the rest are not.
    EXPECT_EQ(signal_descendants(SIGTERM, a), 4);
    for (char tag : {'B', 'C', 'D'})
        EXPECT_TRUE(wait_until([&] { return !process_alive(family[tag]); }, 10s)) << tag << " was not signalled";
    EXPECT_TRUE(process_alive(a)) << "A's group was signalled already";
    signal_descendants(SIGKILL, 0);
    EXPECT_TRUE(wait_until([&] {
        reap_ended();
        return signal_descendants(0, 0) == 0;
    }, 10s)) << "something below felto outlived SIGKILL";
}

TEST(Tree, AStrayIsNeverTheJobsUntilItIsReaped) {
    OrphanReaper subreaper;
    EndsTheTree ends;
    pid_t stray = ::fork();
    if (stray == 0) wait_for_ever();
    ASSERT_GT(stray, 0);
    ASSERT_EQ(signal_descendants(0, 0), 1);
    note_strays();
    EXPECT_EQ(signal_descendants(SIGKILL, 0), 0);
    EXPECT_TRUE(process_alive(stray)) << "a stray was signalled";
    pid_t member = ::fork();
    if (member == 0) wait_for_ever();
    ASSERT_GT(member, 0);
    EXPECT_EQ(signal_descendants(0, 0), 1) << "the job's process is found beside the stray";
    // Once reaped, the stray's pid may be anyone's: it is forgotten.
    ASSERT_TRUE(signal_process(stray, SIGKILL));
    ASSERT_EQ(reap_child(stray, 10s), KilledBy(SIGKILL));
    forget_stray(stray);
    EXPECT_EQ(signal_descendants(0, 0), 1);
}

}  // namespace
