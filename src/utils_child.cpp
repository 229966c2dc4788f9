// The child-process primitives: launch, probe and stop the one child.
//
// Invariants kept here:
// - The child starts with exactly the signal mask, dispositions, descriptors
//   and environment felto was started with. The inherited state is captured
//   first thing in main; every descriptor opened since (by felto or by the
//   hardware library) is made close-on-exec before fork.
// - Everything the child needs is prepared before fork; between fork and exec
//   the child makes only async-signal-safe calls.
// - The child runs in a session of its own, so that a signal it sends to its
//   process group ("kill 0") never reaches felto. It leads that group, and the
//   group is the job: the stop's signals go to the whole group, and when the
//   child has gone what is left of its group is stopped before the next
//   launch. So the job never runs twice; a process that left the group
//   (setsid) is no longer the job's and is left alone.
// - A group is signalled only while felto can prove its id is still the
//   job's: the child, unreaped, holds its pid and so its group id. The child
//   is reaped only after what is left of its group has been sent SIGKILL.
// - The probe and the stop reach felto's own child only (a pidfd names the
//   process, and a reaped child is never signalled again). The child has
//   gone when felto has seen its end (waitid) and reaped it, never because a
//   signal could not be sent: a call that fails is reported and the child is
//   still taken as alive.
// - The launch never waits for the exec: a close-on-exec pipe tells the loop
//   later whether the program started (end of file) or why it could not (the
//   exec's errno).
// - Every wait has a deadline on the monotonic clock: a signal can end it
//   early, never extend it; the grace before SIGKILL counts from the first
//   SIGABRT whatever arrives meanwhile.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils.h"

extern char **environ;

namespace {

// The copy of the parameter string that is split in place: the size of the
// configuration's text values, which the parameter is one of.
constexpr std::size_t kParameterCopySize = 256;
// A candidate path of the search through PATH.
constexpr std::size_t kSearchPathSize = 4096;
// The search path when PATH is unset, as the C library's execvp uses.
constexpr const char *kDefaultSearchPath = "/bin:/usr/bin";
// How a script without "#!" is run, as execvp does.
constexpr const char *kShell = "/bin/sh";
// Descriptors below this are tracked one by one; above it only "any".
constexpr int kTrackedFds = 1024;
// Stop passes that send SIGKILL before the stop gives up on the child: one
// refused or undelivered SIGKILL is tried again on the next pass.
constexpr int kKillPasses = 3;
// Polling step of the wait without a pidfd.
constexpr int kPollStepMilliseconds = 10;

// ---------------------------------------------------------------------------
// The one child the launcher started last. Only the loop reaps it (the
// SIGCHLD handler reaps children of felto's own process group, which the
// child leaves at once; the handler's mark covers a child that died before).
// Once reaped it is never probed or signalled again, since its pid may
// already belong to another process. The pidfd names the process itself.

struct ChildRecord {
    volatile std::sig_atomic_t pid;
    volatile std::sig_atomic_t reaped;
    volatile std::sig_atomic_t wait_status;  // how it ended, once ended or reaped
    bool ended;                   // its end was seen; it is held unreaped
    bool rest_aborted;            // what was left of its group was sent SIGABRT
    int pidfd;
    int exec_report_fd;           // read end of the exec report, -1 once read
    std::int64_t abort_since_ms;  // the first SIGABRT of the stop, -1 before it
    int kill_passes;              // stop passes that sent SIGKILL, or tried to
};
ChildRecord gChild = {0, 0, 0, false, false, -1, -1, -1, 0};

struct WaitHook {
    int fd;
    void (*on_ready)();
};
WaitHook gWaitHook = {-1, nullptr};

// ---------------------------------------------------------------------------
// What felto was started with, for its children.

// The signals whose dispositions felto changes and a child must get back
// (SIGALRM: the output writer's timer).
constexpr int kRestoredSignals[] = {SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGXFSZ, SIGTTOU, SIGALRM};
constexpr int kRestoredCount = sizeof kRestoredSignals / sizeof kRestoredSignals[0];

struct InheritedState {
    bool captured;
    sigset_t mask;
    struct sigaction actions[kRestoredCount];
    unsigned char fds[kTrackedFds / 8];  // bit set: open when felto started
    bool high_fd;                        // some descriptor >= kTrackedFds was open
};
InheritedState gInherited = {};

bool inherited_fd(int fd) {
    if (fd >= kTrackedFds) return gInherited.high_fd;
    return (gInherited.fds[fd / 8] >> (fd % 8)) & 1;
}

void note_inherited_fd(int fd) {
    if (fd >= kTrackedFds)
        gInherited.high_fd = true;
    else if (fd >= 0)
        gInherited.fds[fd / 8] = static_cast<unsigned char>(gInherited.fds[fd / 8] | (1u << (fd % 8)));
}

// Calls visit(fd) for every open descriptor of this process but the one that
// lists them; false if the list cannot be read.
template <typename Visit>
bool for_each_open_fd(Visit visit) {
    UniqueFd dir(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    return for_each_dir_entry(dir.get(), [&](const char *name) {
        if (*name < '0' || *name > '9') return;
        int fd = 0;
        for (; *name >= '0' && *name <= '9'; ++name) fd = fd * 10 + (*name - '0');
        if (fd != dir.get()) visit(fd);
    });
}

// One more than the highest descriptor this process can open.
unsigned descriptor_limit() {
    struct rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 20))
        return 1u << 20;
    return static_cast<unsigned>(limit.rlim_cur);
}

// Descriptors first..last (inclusive) become close-on-exec. close_range does
// it in one call whatever is open; a kernel without it gets fcntl on each
// descriptor of the range that can be open.
void close_on_exec_range(unsigned first, unsigned last) {
    if (first > last) return;
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    if (::syscall(SYS_close_range, first, last, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    unsigned end = descriptor_limit();
    for (unsigned fd = first; fd <= last && fd < end; ++fd) {
        int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

// Every descriptor felto did not inherit becomes close-on-exec: felto itself
// never execs, so this changes nothing for it, and the child starts with the
// inherited set alone, whatever felto or a library opened since. It needs no
// listing of open descriptors, so nothing here can be skipped.
void close_on_exec_all_but_inherited() {
    unsigned first = 0;
    for (int fd = 0; fd < kTrackedFds; ++fd) {
        if (!inherited_fd(fd)) continue;
        if (static_cast<unsigned>(fd) > first) close_on_exec_range(first, static_cast<unsigned>(fd) - 1);
        first = static_cast<unsigned>(fd) + 1;
    }
    // Above the tracked ones felto only knows whether any was inherited.
    close_on_exec_range(first, gInherited.high_fd ? kTrackedFds - 1 : ~0u);
}

// ---------------------------------------------------------------------------
// The launch, prepared in full before fork.

struct LaunchPlan {
    char path[kPathBufferSize];       // the folder joined with the name
    bool run_beside;                  // that path exists: execv it, no search
    const char *name;                 // as configured: argv[0], and what the search looks for
    const char *search_path;          // PATH, or the default, for a bare name
    char words[kParameterCopySize];   // the parameter string, split in place
    char *argv[kArgvSlots];
    char *shell_argv[kArgvSlots + 1]; // /bin/sh, the script, then argv[1..]
    sigset_t mask;                    // the mask the child must start with
    int report_fd;                    // write end of the exec report (close-on-exec)
};

void prepare_plan(LaunchPlan &plan, const char *dir, const char *name, const char *param, const sigset_t &fallback) {
    plan.path[0] = '\0';
    str_combine_path_file(plan.path, dir, name);
    plan.run_beside = is_file_exist(plan.path);
    plan.name = name;
    const char *search = std::getenv("PATH");
    plan.search_path = search ? search : kDefaultSearchPath;

    plan.words[0] = '\0';
    if (param) {
        std::strncpy(plan.words, param, sizeof plan.words - 1);
        plan.words[sizeof plan.words - 1] = '\0';
    }
    str_array_null(plan.argv, kArgvSlots);
    plan.argv[0] = const_cast<char *>(name);
    str_split_to_array(plan.argv + 1, plan.words, " ", kArgvSlots - 2);

    str_array_null(plan.shell_argv, kArgvSlots + 1);
    plan.shell_argv[0] = const_cast<char *>(kShell);
    for (int i = 1; i < kArgvSlots && plan.argv[i]; ++i) plan.shell_argv[i + 1] = plan.argv[i];

    plan.mask = gInherited.captured ? gInherited.mask : fallback;
}

// --- In the child, between fork and exec: async-signal-safe calls only.

std::size_t append_text(char *out, std::size_t pos, std::size_t size, const char *text) {
    while (text && *text && pos < size) out[pos++] = *text++;
    return pos;
}

std::size_t append_uint(char *out, std::size_t pos, std::size_t size, unsigned long value) {
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < sizeof digits);
    while (n > 0 && pos < size) out[pos++] = digits[--n];
    return pos;
}

// "<what>: <error text>\n" as perror writes it, in one write.
void child_report(const char *what, int err) {
    char line[160];
    std::size_t pos = append_text(line, 0, sizeof line, what);
    pos = append_text(line, pos, sizeof line, ": ");
    if (const char *text = strerrordesc_np(err)) {
        pos = append_text(line, pos, sizeof line, text);
    } else {
        pos = append_text(line, pos, sizeof line, "Unknown error ");
        pos = append_uint(line, pos, sizeof line, static_cast<unsigned long>(err));
    }
    pos = append_text(line, pos, sizeof line, "\n");
    output_write_from_child(line, pos);
}

void restore_inherited_signals(const LaunchPlan &plan) {
    for (int i = 0; i < kRestoredCount; ++i) {
        if (gInherited.captured) {
            ::sigaction(kRestoredSignals[i], &gInherited.actions[i], nullptr);
            continue;
        }
        struct sigaction current;
        ::sigaction(kRestoredSignals[i], nullptr, &current);
        if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) continue;
        struct sigaction by_default = {};
        by_default.sa_handler = SIG_DFL;
        ::sigaction(kRestoredSignals[i], &by_default, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &plan.mask, nullptr);
}

// One exec of candidate, falling back to the shell for a file without "#!"
// as execvp does; returns with errno set when it failed.
void exec_candidate(const LaunchPlan &plan, const char *candidate) {
    ::execve(candidate, plan.argv, environ);
    if (errno != ENOEXEC) return;
    char **shell_argv = const_cast<char **>(plan.shell_argv);
    shell_argv[1] = const_cast<char *>(candidate);
    ::execve(kShell, shell_argv, environ);
    errno = ENOEXEC;
}

// The search of execvp through the folders of the search path, done with
// execve alone: an empty entry is the working folder; a folder that cannot
// hold the file is passed over; permission refused anywhere is reported if
// nothing else ran.
void exec_through_search_path(const LaunchPlan &plan) {
    if (plan.name[0] == '\0') {
        errno = ENOENT;
        return;
    }
    if (std::strchr(plan.name, '/')) {
        exec_candidate(plan, plan.name);
        return;
    }
    std::size_t name_len = std::strlen(plan.name);
    bool refused = false;
    const char *entry = plan.search_path;
    for (;;) {
        const char *end = std::strchr(entry, ':');
        std::size_t dir_len = end ? static_cast<std::size_t>(end - entry) : std::strlen(entry);
        char candidate[kSearchPathSize];
        if (dir_len + 1 + name_len < sizeof candidate) {
            std::size_t pos = 0;
            if (dir_len > 0) {
                std::memcpy(candidate, entry, dir_len);
                candidate[dir_len] = '/';
                pos = dir_len + 1;
            }
            std::memcpy(candidate + pos, plan.name, name_len + 1);
            exec_candidate(plan, candidate);
            if (errno == EACCES)
                refused = true;
            else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV &&
                     errno != ETIMEDOUT)
                return;
        }
        if (!end) break;
        entry = end + 1;
    }
    errno = refused ? EACCES : ENOENT;
}

// The exec failed: its errno goes to the parent through the report pipe. A
// successful exec closes the pipe instead, which the parent reads as "started".
void report_exec_error(const LaunchPlan &plan, int err) {
    [[maybe_unused]] ssize_t ignored = ::write(plan.report_fd, &err, sizeof err);
}

[[noreturn]] void run_child(const LaunchPlan &plan) {
    // A session of its own, whose process group it leads: the job's group,
    // which is not felto's.
    ::setsid();
    restore_inherited_signals(plan);
    int err;
    if (plan.run_beside) {
        ::execve(plan.path, plan.argv, environ);
        err = errno;
        child_report("child execv()", err);
    } else {
        exec_through_search_path(plan);
        err = errno;
        child_report("child execvp()", err);
    }
    report_exec_error(plan, err);
    // _exit: the child must not run felto's exit handlers.
    ::_exit(255);
}

// ---------------------------------------------------------------------------
// The parent's side.

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by design
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int signal_child(int sig) {
#ifdef SYS_pidfd_send_signal
    if (gChild.pidfd >= 0) return static_cast<int>(::syscall(SYS_pidfd_send_signal, gChild.pidfd, sig, nullptr, 0));
#endif
    return ::kill(gChild.pid, sig);
}

void block_signal(int sig, sigset_t *old) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, old);
}

// sig to the job: the child's process group, while the child, unreaped,
// still holds the group's id. A child that has not made its group yet (it
// is between fork and setsid) is signalled alone. SIGCHLD is blocked so that
// the handler cannot reap such a child between the test and the signal.
int signal_job(int sig) {
    sigset_t old;
    block_signal(SIGCHLD, &old);
    int rc;
    if (gChild.reaped) {
        errno = ESRCH;
        rc = -1;
    } else {
        rc = ::kill(-gChild.pid, sig);
        if (rc != 0 && errno == ESRCH) rc = signal_child(sig);
    }
    int saved = errno;
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return rc;
}

void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void remember_child(int pid, int pidfd, int report_fd) {
    close_fd(gChild.pidfd);
    close_fd(gChild.exec_report_fd);
    gChild.pidfd = pidfd;
    gChild.exec_report_fd = report_fd;
    gChild.ended = false;
    gChild.rest_aborted = false;
    gChild.abort_since_ms = -1;
    gChild.kill_passes = 0;
    gChild.reaped = 0;
    gChild.wait_status = 0;
    gChild.pid = pid;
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

// Whether the recorded child has ended, without reaping it: 1 ended (its
// status is noted), 0 running, -1 felto cannot tell (errno says why).
int check_child_end() {
    if (gChild.reaped || gChild.ended) return 1;
    siginfo_t info = {};
    if (::waitid(P_PID, static_cast<id_t>(gChild.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != ECHILD) return -1;
        // Not felto's child any more: reaped already, by the handler (which
        // marks it) or by a wait that felto does not know of.
        gChild.reaped = 1;
        return 1;
    }
    if (info.si_pid == 0) return 0;
    gChild.wait_status = wait_status_of(info);
    gChild.ended = true;
    return 1;
}

// Reaps the recorded child once it has ended; false while waitpid fails
// (the caller tries again later) or the child has not ended.
bool reap_recorded_child(bool *reaped_here) {
    *reaped_here = false;
    if (gChild.reaped) return true;
    int status = 0;
    pid_t rc = ::waitpid(gChild.pid, &status, WNOHANG);
    if (rc == gChild.pid) {
        gChild.wait_status = status;
        gChild.reaped = 1;
        *reaped_here = true;
        return true;
    }
    if (rc < 0 && errno == ECHILD) {
        gChild.reaped = 1;  // reaped by the handler
        return true;
    }
    if (rc < 0) output_error("waitpid()");
    return false;
}

// Calls the wait hook when its descriptor is among the ready ones.
void serve_wait_hook(const struct pollfd &p) {
    if (p.fd >= 0 && (p.revents & POLLIN) && gWaitHook.on_ready) gWaitHook.on_ready();
}

// Waits until the recorded child has ended, or the deadline passes; it stays
// unreaped. Signals end a poll early; the deadline stays where it was.
void wait_for_child(std::int64_t deadline_ms) {
    for (;;) {
        std::int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) break;
        struct pollfd p[2] = {{gChild.pidfd, POLLIN, 0}, {gWaitHook.fd, POLLIN, 0}};
        int timeout = gChild.pidfd >= 0 ? static_cast<int>(left)
                                         : static_cast<int>(left < kPollStepMilliseconds ? left : kPollStepMilliseconds);
        int rc = ::poll(p, 2, timeout);
        if (rc > 0) serve_wait_hook(p[1]);
        if (gChild.pidfd >= 0 ? (rc > 0 && (p[0].revents & POLLIN)) : check_child_end() == 1) break;
    }
    check_child_end();
}

// The signal of this stop pass: SIGABRT, or SIGKILL once the grace counted
// from the first SIGABRT has passed.
int stop_signal_now(std::int64_t now_ms) {
    if (gChild.abort_since_ms < 0) gChild.abort_since_ms = now_ms;
    return now_ms - gChild.abort_since_ms >= kStopGraceSeconds * 1000LL ? SIGKILL : SIGABRT;
}

// The child has just been found gone: what is left of its group is asked to
// stop at once, unless the stop's own signals went to the group already.
void abort_rest_of_job() {
    if (gChild.rest_aborted || gChild.abort_since_ms >= 0 || gChild.reaped) return;
    gChild.rest_aborted = true;
    if (signal_job(SIGABRT) != 0) output_error("kill()");
}

}  // namespace

void child_capture_inherited_state() {
    ::sigprocmask(SIG_SETMASK, nullptr, &gInherited.mask);
    for (int i = 0; i < kRestoredCount; ++i) ::sigaction(kRestoredSignals[i], nullptr, &gInherited.actions[i]);
    gInherited.captured = true;
    std::memset(gInherited.fds, 0, sizeof gInherited.fds);
    gInherited.high_fd = false;
    if (for_each_open_fd(note_inherited_fd)) return;
    // Without /proc, each descriptor that can be open is asked.
    unsigned end = descriptor_limit();
    for (unsigned fd = 0; fd < end; ++fd)
        if (::fcntl(static_cast<int>(fd), F_GETFD) >= 0) note_inherited_fd(static_cast<int>(fd));
}

void child_record_reaped(int pid, int wait_status) {
    if (pid != gChild.pid) return;
    gChild.wait_status = wait_status;
    gChild.reaped = 1;
}

bool child_last_end(int *wait_status) {
    if (gChild.pid <= 0 || !(gChild.reaped || gChild.ended)) return false;
    if (wait_status) *wait_status = gChild.wait_status;
    return true;
}

void child_record_forget() {
    remember_child(0, -1, -1);
}

bool child_unstoppable() {
    return gChild.pid > 0 && gChild.kill_passes >= kKillPasses && check_child_end() != 1;
}

void child_wait_also_on(int fd, void (*on_ready)()) {
    gWaitHook = {fd, on_ready};
}

int child_end_job(int *notice_pid) {
    *notice_pid = 0;
    if (gChild.pid <= 0 || gChild.reaped) return 1;
    if (check_child_end() != 1) return 0;  // never reaped while it may run
    if (signal_job(SIGKILL) != 0) output_error("kill()");
    bool reaped_here = false;
    if (!reap_recorded_child(&reaped_here)) return 0;
    // A child that the stop ended is reaped without a notice, as a wait
    // after the stop's signal would; one that ended by itself gets it.
    if (reaped_here && gChild.abort_since_ms < 0) *notice_pid = gChild.pid;
    return 1;
}

int child_exec_report_fd() {
    return gChild.exec_report_fd;
}

ExecReport child_take_exec_report(int *exec_errno) {
    if (gChild.exec_report_fd < 0) return ExecReport::None;
    int err = 0;
    ssize_t n = ::read(gChild.exec_report_fd, &err, sizeof err);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return ExecReport::None;
    if (n < 0) {
        output_error("read()");  // tried again on the next call
        return ExecReport::None;
    }
    close_fd(gChild.exec_report_fd);
    if (n == static_cast<ssize_t>(sizeof err)) {
        *exec_errno = err;
        return ExecReport::Failed;
    }
    return ExecReport::Started;
}

int process_launch(int *pid, const char *dir, const char *name, const char *param) {
    // The exec report: the child writes to it only when its exec fails.
    int report[2];
    if (::pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
        output_error("pipe2()");
        return -1;
    }
    // All signals stay blocked across fork so that no handler of felto's runs
    // in the child and the child cannot be reaped before its pidfd is open.
    sigset_t all, old;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &old);
    LaunchPlan plan;
    prepare_plan(plan, dir, name, param, old);
    plan.report_fd = report[1];
    close_on_exec_all_but_inherited();
    pid_t child = ::fork();
    if (child == 0) run_child(plan);
    int saved = errno;
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        errno = saved;
        output_error("fork()");
        return -1;
    }
    remember_child(child, open_pidfd(child), report[0]);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    *pid = child;
    return 1;
}

// 1 while the process exists. For felto's child: 0 once its end has been
// seen, which also asks what is left of its group to stop. The probe is the
// one waitid: an unreaped child of felto's that has not ended is alive, so a
// signal 0 would add a call per pass and nothing to know. A probe that fails
// is reported and the child still counts as running: only its end, seen by
// waitid, makes it gone.
int is_process_running(int pid) {
    if (pid <= 0) return 0;
    if (pid != gChild.pid) {
        if (::kill(pid, 0) == 0 || errno == EPERM) return 1;
        output_error("kill()");
        return 0;
    }
    int ended = check_child_end();
    if (ended == 1) {
        abort_rest_of_job();
        errno = ESRCH;
        output_error("kill()");
        return 0;
    }
    if (ended < 0) output_error("waitid()");
    return 1;
}

// One pass of the stop: SIGABRT to the job, and a bounded wait for the child
// to end. A child that keeps running kStopGraceSeconds after the first
// SIGABRT gets SIGKILL instead, on each pass until it ends or kKillPasses
// passes have tried. A signal that cannot be delivered is reported. The
// child is not reaped here: the loop reaps it once what is left of its group
// has been sent SIGKILL (child_end_job).
void process_kill(int pid) {
    if (pid <= 0) return;
    if (pid != gChild.pid) {
        if (::kill(pid, SIGABRT) != 0) output_error("kill()");
        return;
    }
    int ended = check_child_end();
    if (ended == 1) return;
    if (ended < 0) output_error("waitid()");  // still running, as far as felto knows
    std::int64_t now = monotonic_ms();
    int sig = stop_signal_now(now);
    if (sig == SIGKILL) ++gChild.kill_passes;
    if (signal_job(sig) == 0)
        wait_for_child(now + kKillWaitMilliseconds);
    else
        output_error("kill()");
}

void str_split_to_array(char **out, char *text, const char *delims, int max) {
    if (!out || !text || !delims) return;
    int count = 0;
    char *p = text;
    while (count < max) {
        p += std::strspn(p, delims);
        if (*p == '\0') break;
        out[count++] = p;
        p += std::strcspn(p, delims);
        if (*p == '\0') break;
        *p++ = '\0';
    }
}

void str_array_null(char **arr, int count) {
    for (int i = 0; i < count; ++i) arr[i] = nullptr;
}
