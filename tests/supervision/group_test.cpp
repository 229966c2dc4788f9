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

TEST(GroupLeader, OtherMembersAreSeenUntilTheyAreGone) {
    OrphanReaper reaper;  // the member, orphaned with its leader, comes here
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The leader makes its group and starts a member in it, then says so.
    pid_t leader_pid = start_waiting([&] {
        ::setpgid(0, 0);
        pid_t member = start_waiting([] {});
        [[maybe_unused]] ssize_t n = ::write(ready[1], &member, sizeof member);
    });
    ASSERT_GT(leader_pid, 0);
    ::close(ready[1]);
    pid_t member = 0;
    ASSERT_EQ(::read(ready[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
    ::close(ready[0]);
    // Outside the group, a process whose name reads like the fields after
    // it, naming the leader's group: only the real fields may count.
    std::string forged = ") S 1 " + std::to_string(leader_pid) + " ";
    pid_t outsider = start_waiting([&] { ::prctl(PR_SET_NAME, forged.c_str()); });
    ASSERT_GT(outsider, 0);

    GroupLeader leader = kNoLeader;
    leader_follow(leader, leader_pid);
    EXPECT_EQ(leader_check_end(leader), 0);
    ASSERT_EQ(::kill(leader_pid, SIGKILL), 0);
    EXPECT_EQ(leader_wait(leader, monotonic_ms() + 10000, nullptr, 0), 1);
    EXPECT_TRUE(process_alive(leader_pid) || process_state(leader_pid) == 'Z') << "reaped by the wait";
    EXPECT_TRUE(leader_group_has_others(leader)) << "the member is in the dead leader's group";

    // The group is signalled through the unreaped leader: the member goes.
    EXPECT_EQ(leader_signal_group(leader, SIGKILL), 0);
    ASSERT_EQ(reap_child(member, 10s), KilledBy(SIGKILL));
    EXPECT_FALSE(leader_group_has_others(leader)) << "only the outsider's name names the group";

    EXPECT_TRUE(leader_reap(leader));
    EXPECT_TRUE(WIFSIGNALED(leader.wait_status) && WTERMSIG(leader.wait_status) == SIGKILL);
    errno = 0;
    EXPECT_EQ(leader_signal_group(leader, SIGKILL), -1) << "a reaped leader's group is never signalled";
    EXPECT_EQ(errno, ESRCH);
    leader_forget(leader);

    ASSERT_TRUE(signal_process(outsider, SIGKILL));
    EXPECT_EQ(reap_child(outsider, 10s), KilledBy(SIGKILL));
}

// Without a pidfd (an older kernel), each wait polls in short steps, and a
// leader's end is still seen.
TEST(GroupLeader, WithoutAPidfdTheEndIsSeenByPolling) {
    pid_t pid = start_waiting([] { ::setpgid(0, 0); });
    ASSERT_GT(pid, 0);
    GroupLeader leader = kNoLeader;
    leader_follow(leader, pid);
    if (leader.pidfd >= 0) ::close(leader.pidfd);
    leader.pidfd = -1;
    EXPECT_EQ(leader_wait(leader, monotonic_ms() + 50, nullptr, 0), 0);
    ASSERT_TRUE(signal_process(pid, SIGTERM));
    std::int64_t deadline = monotonic_ms() + 10000;
    int ended = 0;
    while (ended == 0 && monotonic_ms() < deadline) ended = leader_wait(leader, deadline, nullptr, 0);
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(leader_reap(leader));
    EXPECT_TRUE(WIFSIGNALED(leader.wait_status) && WTERMSIG(leader.wait_status) == SIGTERM);
    leader_forget(leader);
}

}  // namespace
