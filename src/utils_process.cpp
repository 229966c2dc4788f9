// The processes felto starts: its child, the job, and the hardware library's
// helper, each the leader of a process group. One way to fork one, follow
// it, signal its group, tell whether the group has other members, reap it,
// and say how it ended, for both.
//
// Invariant: a group is signalled only while felto can prove that its id is
// still the group's: the leader, felto's own child, unreaped, holds its pid
// and so the group's id, which no other group can take meanwhile. Once
// reaped, the leader is never signalled again, and its group only through a
// later leader.
//
// Invariant: a call that fails is a failure, reported by the caller, never an
// answer: a waitid that fails does not mean "ended", a look at /proc that
// fails does not mean "gone". A call interrupted by a signal
// (EINTR) is made again at once.
//
// Invariant: a process felto starts runs none of felto's handlers: it is
// forked with every signal blocked, and puts back what felto was started
// with before it unblocks any.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils.h"

namespace {

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by design
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int signal_leader(const GroupLeader &l, int sig) {
#ifdef SYS_pidfd_send_signal
    if (l.pidfd >= 0) return static_cast<int>(::syscall(SYS_pidfd_send_signal, l.pidfd, sig, nullptr, 0));
#endif
    return ::kill(l.pid, sig);
}

// A wait status built from what waitid tells of a child's end.
int wait_status_of(const siginfo_t &info) {
    switch (info.si_code) {
    case CLD_EXITED:
        return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
        return (info.si_status & 0x7f) | 0x80;
    default:
        return info.si_status & 0x7f;
    }
}

}  // namespace

void leader_follow(GroupLeader &l, int pid) {
    leader_forget(l);
    l.pid = pid;
    l.pidfd = open_pidfd(pid);
}

void leader_forget(GroupLeader &l) {
    if (l.pidfd >= 0) ::close(l.pidfd);
    l = kNoLeader;
}

int leader_check_end(GroupLeader &l) {
    if (l.pid <= 0 || l.ended || l.reaped) return 1;
    siginfo_t info = {};
    int rc;
    do rc = ::waitid(P_PID, static_cast<id_t>(l.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return -1;
    if (info.si_pid == 0) return 0;
    l.wait_status = wait_status_of(info);
    l.ended = true;
    return 1;
}

int leader_signal_group(GroupLeader &l, int sig) {
    if (l.pid <= 0 || l.reaped) {
        errno = ESRCH;
        return -1;
    }
    int rc = ::kill(-l.pid, sig);
    // Between fork and its setsid or setpgid, the leader has no group yet.
    if (rc != 0 && errno == ESRCH) rc = signal_leader(l, sig);
    return rc;
}

bool leader_reap(GroupLeader &l) {
    if (l.reaped) return true;
    int status = 0;
    pid_t rc;
    do rc = ::waitpid(l.pid, &status, WNOHANG);
    while (rc < 0 && errno == EINTR);
    if (rc == l.pid) {
        l.wait_status = status;
        l.ended = true;
        l.reaped = true;
        return true;
    }
    if (rc < 0) output_error("waitpid()");
    return false;
}

pid_t fork_clean(sigset_t *parent_mask) {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, parent_mask);
    pid_t pid = ::fork();
    if (pid == 0) return 0;
    int saved = errno;
    ::sigprocmask(SIG_SETMASK, parent_mask, nullptr);
    errno = saved;
    return pid;
}

const char *how_it_ended(int wait_status, char *out, std::size_t size) {
    if (WIFSIGNALED(wait_status)) {
        int sig = WTERMSIG(wait_status);
        const char *name = sigabbrev_np(sig);
        std::snprintf(out, size, "killed by signal %d (%s)", sig, name ? name : "?");
    } else {
        std::snprintf(out, size, "exited with status %d", WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1);
    }
    return out;
}
