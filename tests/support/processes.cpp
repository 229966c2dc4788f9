/*
 * Signals and reaps processes for the tests and shuts down whole process families. Ending a family
 * keeps a fixed order: members are gathered and stopped, then killed, then this process's own
 * children are reaped, and last the rest are polled until dead. Signals go through one function
 * that rejects pids of 0 or below. While an orphan reaper exists, orphaned descendants can become
 * children of this process, which lets the reaping step collect them too.
 */
#include "processes.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>
#include <thread>

#include "proc.h"

namespace felto_test {

ExitStatus ExitStatus::running() { return ExitStatus(Kind::Running, 0); }

ExitStatus ExitStatus::from_wait(int raw) {
    if (WIFEXITED(raw)) return ExitStatus(Kind::Exited, WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) return ExitStatus(Kind::Killed, WTERMSIG(raw));
    return ExitStatus(Kind::Other, raw);
}

std::ostream &operator<<(std::ostream &os, const ExitStatus &s) {
    switch (s.kind_) {
    case ExitStatus::Kind::Running: return os << "not ended";
    case ExitStatus::Kind::Exited: return os << "exited with status " << s.value_;
    case ExitStatus::Kind::Killed: return os << "killed by signal " << s.value_ << " (" << ::strsignal(s.value_) << ")";
    case ExitStatus::Kind::Other: break;
    }
    return os << "wait status " << s.value_;
}

// Builds a raw wait status, so that expected and observed values are decoded alike: Exited(3)
// becomes 0x0300 and decodes to exit status 3. Only 8 bits are kept, so Exited(256) equals
// Exited(0).
ExitStatus Exited(int code) { return ExitStatus::from_wait((code & 0xff) << 8); }
ExitStatus KilledBy(int sig) { return ExitStatus::from_wait(sig & 0x7f); }

testing::AssertionResult signal_process(pid_t pid, int sig, std::source_location where) {
    if (pid <= 0) {
        std::string why = "refused to send signal " + std::to_string(sig) + " to pid " + std::to_string(pid) +
                          ": only one process, by a pid above 0, may be signalled";
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << why;
        return testing::AssertionFailure() << why;
    }
    if (::kill(pid, sig) != 0)
        return testing::AssertionFailure() << "kill(" << pid << ", " << sig << "): " << std::strerror(errno);
    return testing::AssertionSuccess();
}

ExitStatus reap_child(pid_t pid, Ms timeout, std::source_location where) {
    if (pid <= 0) {
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
            << "refused to wait for pid " << pid << ": only one child, by a pid above 0, may be reaped";
        return ExitStatus::running();
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(pid, &raw, WNOHANG);
        if (r == pid) return ExitStatus::from_wait(raw);
        // A failed waitpid, as for a pid that is no child of ours, gives up at once with the same
        // answer as a timeout. The deadline is checked after the poll, so a timeout of 0 still
        // polls once.
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return ExitStatus::running();
        std::this_thread::sleep_for(5ms);
    }
}

namespace {

bool belongs(pid_t pid, const std::set<pid_t> &family, const std::string &marker) {
    // The test process and pid 1 stay out even if they match, since whatever is let in gets
    // SIGSTOP and later SIGKILL.
    if (pid == ::getpid() || pid == 1 || family.count(pid)) return false;
    auto s = read_proc_stat(pid);
    if (!s) return false;
    if (family.count(s->parent) || family.count(s->group) || family.count(s->session)) return true;
    return !marker.empty() && environment_has(pid, marker);
}

// Grows the family until a scan of /proc finds no one new, stopping each
// member as it is found.
std::set<pid_t> gather_and_freeze(pid_t root, bool root_reaped, const std::string &marker) {
    std::set<pid_t> family;
    if (!root_reaped && root > 0) {
        family.insert(root);
        signal_process(root, SIGSTOP);
    }
    // One scan may pass a child before its parent has joined: if 850 is read before its parent
    // 900, only the next round takes 850.
    for (int round = 0; round < 100; ++round) {
        bool grew = false;
        for (pid_t p : all_pids()) {
            if (!belongs(p, family, marker)) continue;
            family.insert(p);
            signal_process(p, SIGSTOP);
            grew = true;
        }
        if (!grew) break;
    }
    return family;
}

}  // namespace

std::vector<pid_t> end_family(pid_t root, bool root_reaped, const std::string &marker) {
    std::set<pid_t> family = gather_and_freeze(root, root_reaped, marker);
    // SIGKILL ends a stopped process too, so no SIGCONT is needed, which would let members fork
    // again.
    for (pid_t p : family)
        if (process_alive(p)) signal_process(p, SIGKILL);
    for (pid_t p : family)
        if (parent_of(p) == ::getpid()) ::waitpid(p, nullptr, 0);
    // The others are reaped by whoever adopted them; wait until they are dead.
    wait_until(
        [&] {
            for (pid_t p : family)
                if (process_alive(p)) return false;
            return true;
        },
        5s);
    return std::vector<pid_t>(family.begin(), family.end());
}

OrphanReaper::OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

OrphanReaper::~OrphanReaper() {
    // Orphans killed a moment ago may not be dead yet.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Takes any child, so a status a test still needs must be collected before this object
        // goes.
        pid_t r = ::waitpid(-1, nullptr, WNOHANG);
        if (r < 0) break;  // no children left
        if (r == 0) std::this_thread::sleep_for(10ms);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace felto_test
