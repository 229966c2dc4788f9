// The process groups felto leads, in this process: a leader's end is seen
// without reaping it, its group is signalled only while it is unreaped, and
// the look for other members of its group reads each process's group right,
// whatever its name holds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

TEST(GroupLeader, OtherMembersAreSeenUntilTheyAreGone) {
    Spawned leader_process(start_waiting([] { ::setpgid(0, 0); }));
    const pid_t leader_pid = leader_process.pid();
    ASSERT_GT(leader_pid, 0);
    ASSERT_TRUE(wait_until([&] { return read_proc_stat(leader_pid) && read_proc_stat(leader_pid)->group == leader_pid; },
                           10s));
    // A member of the leader's group (a child of this test's, so that the
    // test can reap it), and, outside the group, a process whose name reads
    // like the fields after it, naming the leader's group: only the real
    // fields may count.
    Spawned member(start_waiting([&] { ::setpgid(0, leader_pid); }));
    ASSERT_TRUE(wait_until([&] { return read_proc_stat(member.pid()) && read_proc_stat(member.pid())->group == leader_pid; },
                           10s));
    std::string forged = ") S 1 " + std::to_string(leader_pid) + " ";
    Spawned outsider(start_waiting([&] { ::prctl(PR_SET_NAME, forged.c_str()); }));
    ASSERT_GT(outsider.pid(), 0);

    GroupLeader leader = kNoLeader;
    leader_follow(leader, leader_pid);
    EXPECT_EQ(leader_check_end(leader), 0);
    ASSERT_TRUE(signal_process(leader_pid, SIGKILL));
    EXPECT_TRUE(wait_until([&] { return leader_check_end(leader) == 1; }, 10s));
    EXPECT_EQ(process_state(leader_pid), 'Z') << "reaped by the wait";
    EXPECT_TRUE(leader_group_has_others(leader)) << "the member is in the dead leader's group";

    // The group is signalled through the unreaped leader: the member goes.
    EXPECT_EQ(leader_signal_group(leader, SIGKILL), 0);
    EXPECT_EQ(reap_child(member.pid(), 10s), KilledBy(SIGKILL));
    member.reaped();
    EXPECT_FALSE(leader_group_has_others(leader)) << "only the outsider's name names the group";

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

}  // namespace
