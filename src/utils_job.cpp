// The job: the child felto launched last and every process below felto,
// whatever group or session it is in (utils_tree.cpp).
//
// Invariant: the job never runs twice. felto is the child subreaper of its
// whole tree, so nothing the child starts can leave the job. The stop's
// signals reach the child's group and every other process of the job; when
// the child has gone, what it left is sent SIGABRT at once, and the next
// launch comes only once SIGKILL has left no process of the job (job_finish).
// With the watchdog off, felto starts the job and leaves it to itself.
//
// Invariant: the probe and the stop reach felto's own child only while it is
// felto's to reap: once reaped it is never probed or signalled again, since
// its pid may belong to another process; its group is signalled only while
// it is unreaped, which proves the group's id. The child has gone only when
// felto has seen its end (waitid): a probe that fails is reported and the
// child still counts as running.
//
// Only the loop reaps (job_take_end, reap_other_child); the SIGCHLD handler
// just wakes it. The child is reaped the moment its end is seen.
#include <cerrno>
#include <csignal>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils.h"

namespace {

struct Job {
    GroupLeader child;
    bool end_taken;  // job_take_end has given the child's end
};
Job gJob = {kNoLeader, false};

// Waits until the child has ended or the deadline has come, by its pidfd;
// without one (a kernel before 5.3), by looking in short steps. Signals do
// not end this wait: a storm of stop signals must not hurry the stop. The
// child stays unreaped.
void wait_for_end(std::int64_t deadline_ms) {
    constexpr std::int64_t kStepMilliseconds = 10;
    while (leader_check_end(gJob.child) == 0 && monotonic_ms() < deadline_ms) {
        std::int64_t until = gJob.child.pidfd >= 0 ? deadline_ms : monotonic_ms() + kStepMilliseconds;
        struct pollfd p = {gJob.child.pidfd, POLLIN, 0};
        if (poll_until(until < deadline_ms ? until : deadline_ms, &p, 1) < 0) output_error("poll()");
    }
}

}  // namespace

void job_begin(int pid) {
    leader_follow(gJob.child, pid);
    gJob.end_taken = false;
}

// The probe only probes: 1 while the process exists. For felto's child that
// is one waitid: an unreaped child that has not ended is alive.
int is_process_running(int pid) {
    if (pid <= 0) return 0;
    if (pid != gJob.child.pid) {
        if (::kill(pid, 0) == 0 || errno == EPERM) return 1;
        output_error("kill()", errno == ESRCH ? Severity::Info : Severity::Warning);
        return 0;
    }
    int ended = leader_check_end(gJob.child);
    if (ended == 1) {
        // A child found gone is routine: its end was told already.
        errno = ESRCH;
        output_error("kill()", Severity::Info);
        return 0;
    }
    if (ended < 0) output_error("waitid()");
    return 1;
}

void process_kill(int pid) {
    process_kill_with(pid, SIGABRT);
}

void process_kill_with(int pid, int sig) {
    if (pid <= 0) return;
    if (pid != gJob.child.pid) {
        if (::kill(pid, sig) != 0) output_error("kill()");
        return;
    }
    int ended = leader_check_end(gJob.child);
    if (ended < 0) output_error("waitid()");  // still running, as far as felto knows
    bool child_runs = ended != 1;
    // The child's group at once, then every other process of the job.
    if (child_runs && leader_signal_group(gJob.child, sig) != 0) output_error("kill()");
    signal_descendants(sig, child_runs ? gJob.child.pid : 0);
    if (child_runs) wait_for_end(monotonic_ms() + kKillWaitMilliseconds);
}

// A check that fails is reported, and the child counts as running.
bool job_has_ended() {
    int ended = leader_check_end(gJob.child);
    if (ended < 0) output_error("waitid()");
    return ended == 1;
}

bool job_take_end(int group_signal, int *pid, int *wait_status) {
    GroupLeader &child = gJob.child;
    if (child.pid <= 0 || gJob.end_taken) return false;
    int ended = leader_check_end(child);
    if (ended < 0) output_error("waitid()");  // still running, as far as felto knows
    if (ended != 1) return false;
    gJob.end_taken = true;
    // The group at once, while the unreaped child still proves its id.
    if (group_signal != 0 && leader_signal_group(child, group_signal) != 0 && errno != ESRCH) output_error("kill()");
    leader_reap(child);  // a failed reap is tried again by job_finish
    *pid = child.pid;
    *wait_status = child.wait_status;
    return true;
}

int job_processes_left() {
    int left = signal_descendants(0, 0);
    return left < 0 ? 1 : left;  // a tree that cannot be read is not known to be empty
}

bool job_finish() {
    GroupLeader &child = gJob.child;
    if (child.pid > 0 && !child.reaped && (!job_has_ended() || !leader_reap(child)))
        return false;  // never reaped while it may run
    int left = signal_descendants(SIGKILL, 0);
    return left == 0;
}

int reap_other_child(int held, int *wait_status) {
    siginfo_t info = {};
    int rc;
    do rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno != ECHILD) output_error("waitid()");
        return 0;
    }
    // The job's child, and a process held for its status, are reaped by their
    // own rules; while one is held, others wait behind it.
    if (info.si_pid == 0 || info.si_pid == held || (info.si_pid == gJob.child.pid && !gJob.child.reaped)) return 0;
    int status = 0;
    pid_t got;
    do got = ::waitpid(info.si_pid, &status, WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got != info.si_pid) {
        if (got < 0) output_error("waitpid()");
        return 0;
    }
    forget_stray(got);
    *wait_status = status;
    return got;
}
