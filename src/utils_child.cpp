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
//   process group ("kill 0") never reaches felto.
// - The probe and the stop reach felto's own child only (a pidfd names the
//   process, and a reaped child is never signalled again).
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
// Polling step of the wait without a pidfd.
constexpr int kPollStepMilliseconds = 10;

// ---------------------------------------------------------------------------
// The one child the launcher started last. The SIGCHLD handler marks it
// reaped; from then on it is never probed or signalled again, since its pid
// may already belong to another process. The pidfd names the process itself.

struct ChildRecord {
    volatile std::sig_atomic_t pid;
    volatile std::sig_atomic_t reaped;
    volatile std::sig_atomic_t wait_status;  // how it ended, once reaped
    int pidfd;
    std::int64_t abort_since_ms;  // the first SIGABRT of the stop, -1 before it
    bool kill_tried;              // SIGKILL was sent, or refused
};
ChildRecord gChild = {0, 0, 0, -1, -1, false};

struct WaitHook {
    int fd;
    void (*on_ready)();
};
WaitHook gWaitHook = {-1, nullptr};

// ---------------------------------------------------------------------------
// What felto was started with, for its children.

// The signals whose dispositions felto changes and a child must get back
// (SIGALRM: the output writer's timer).
constexpr int kRestoredSignals[] = {SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGXFSZ, SIGALRM};
constexpr int kRestoredCount = sizeof kRestoredSignals / sizeof kRestoredSignals[0];

struct InheritedState {
    bool captured;
    sigset_t mask;
    struct sigaction actions[kRestoredCount];
    unsigned char fds[kTrackedFds / 8];  // bit set: open when felto started
    bool fds_known;                      // the set above was read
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

// Every descriptor felto did not inherit becomes close-on-exec: felto itself
// never execs, so this changes nothing for it, and the child starts with the
// inherited set alone, whatever felto or a library opened since.
void close_on_exec_all_but_inherited() {
    if (!gInherited.fds_known) return;
    for_each_open_fd([](int fd) {
        if (inherited_fd(fd)) return;
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    });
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

[[noreturn]] void run_child(const LaunchPlan &plan) {
    ::setsid();  // a session of its own: its process group is not felto's
    restore_inherited_signals(plan);
    if (plan.run_beside) {
        ::execve(plan.path, plan.argv, environ);
        child_report("child execv()", errno);
    } else {
        exec_through_search_path(plan);
        child_report("child execvp()", errno);
    }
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

void remember_child(int pid, int pidfd) {
    if (gChild.pidfd >= 0) ::close(gChild.pidfd);
    gChild.pidfd = pidfd;
    gChild.abort_since_ms = -1;
    gChild.kill_tried = false;
    gChild.reaped = 0;
    gChild.wait_status = 0;
    gChild.pid = pid;
}

bool reap_recorded_child() {
    int status = 0;
    if (::waitpid(gChild.pid, &status, WNOHANG) == gChild.pid) child_record_reaped(gChild.pid, status);
    return gChild.reaped != 0;
}

// Calls the wait hook when its descriptor is among the ready ones.
void serve_wait_hook(const struct pollfd &p) {
    if (p.fd >= 0 && (p.revents & POLLIN) && gWaitHook.on_ready) gWaitHook.on_ready();
}

// Waits until the recorded child has ended, or the deadline passes, and
// reaps it. Signals end a poll early; the deadline stays where it was.
bool wait_for_child(std::int64_t deadline_ms) {
    for (;;) {
        std::int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) break;
        struct pollfd p[2] = {{gChild.pidfd, POLLIN, 0}, {gWaitHook.fd, POLLIN, 0}};
        int timeout = gChild.pidfd >= 0 ? static_cast<int>(left)
                                         : static_cast<int>(left < kPollStepMilliseconds ? left : kPollStepMilliseconds);
        int rc = ::poll(p, 2, timeout);
        if (rc > 0) serve_wait_hook(p[1]);
        if (gChild.pidfd >= 0 ? (rc > 0 && (p[0].revents & POLLIN)) : reap_recorded_child()) break;
    }
    return reap_recorded_child();
}

void block_signal(int sig, sigset_t *old) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, old);
}

// Signal 0 to the recorded child: 0 when it exists (EPERM included: a child
// that became another user's still exists), -1 with errno otherwise.
int probe_recorded_child() {
    if (gChild.reaped) {
        errno = ESRCH;  // gone: its pid may now be another process's
        return -1;
    }
    int rc;
    if (gChild.pidfd >= 0) {
        rc = signal_child(0);
    } else {
        sigset_t old;
        block_signal(SIGCHLD, &old);  // no reap between the test and the probe
        rc = gChild.reaped ? (errno = ESRCH, -1) : ::kill(gChild.pid, 0);
        int saved = errno;
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        errno = saved;
    }
    return rc == 0 || errno == EPERM ? 0 : -1;
}

// The signal of this stop pass: SIGABRT, or SIGKILL once the grace counted
// from the first SIGABRT has passed.
int stop_signal_now(std::int64_t now_ms) {
    if (gChild.abort_since_ms < 0) gChild.abort_since_ms = now_ms;
    return now_ms - gChild.abort_since_ms >= kStopGraceSeconds * 1000LL ? SIGKILL : SIGABRT;
}

}  // namespace

void child_capture_inherited_state() {
    ::sigprocmask(SIG_SETMASK, nullptr, &gInherited.mask);
    for (int i = 0; i < kRestoredCount; ++i) ::sigaction(kRestoredSignals[i], nullptr, &gInherited.actions[i]);
    gInherited.captured = true;
    std::memset(gInherited.fds, 0, sizeof gInherited.fds);
    gInherited.high_fd = false;
    gInherited.fds_known = for_each_open_fd(note_inherited_fd);
}

void child_record_reaped(int pid, int wait_status) {
    if (pid != gChild.pid) return;
    gChild.wait_status = wait_status;
    gChild.reaped = 1;
}

bool child_last_end(int *wait_status) {
    if (!gChild.reaped || gChild.pid <= 0) return false;
    if (wait_status) *wait_status = gChild.wait_status;
    return true;
}

void child_record_forget() {
    remember_child(0, -1);
}

bool child_unstoppable() {
    return gChild.pid > 0 && !gChild.reaped && gChild.kill_tried;
}

void child_wait_also_on(int fd, void (*on_ready)()) {
    gWaitHook = {fd, on_ready};
}

int process_launch(int *pid, const char *dir, const char *name, const char *param) {
    // All signals stay blocked across fork so that no handler of felto's runs
    // in the child and the child cannot be reaped before its pidfd is open.
    sigset_t all, old;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &old);
    LaunchPlan plan;
    prepare_plan(plan, dir, name, param, old);
    close_on_exec_all_but_inherited();
    pid_t child = ::fork();
    if (child == 0) run_child(plan);
    if (child < 0) {
        int saved = errno;
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        errno = saved;
        output_error("fork()");
        return -1;
    }
    remember_child(child, open_pidfd(child));
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    *pid = child;
    return 1;
}

// 1 while the process exists. A refused probe (EPERM) means it exists.
int is_process_running(int pid) {
    if (pid <= 0) return 0;
    int rc = pid == gChild.pid ? probe_recorded_child() : ::kill(pid, 0);
    if (rc == 0 || errno == EPERM) return 1;
    output_error("kill()");
    return 0;
}

// Sends SIGABRT and waits a bounded time for the child to end. A child that
// keeps running kStopGraceSeconds after the first SIGABRT gets SIGKILL. A
// signal that cannot be delivered is reported.
void process_kill(int pid) {
    if (pid <= 0) return;
    if (pid != gChild.pid) {
        if (::kill(pid, SIGABRT) != 0) output_error("kill()");
        return;
    }
    // SIGCHLD stays blocked while this wait reaps the child, so the handler
    // finds nothing left and writes no notice for a child stopped here.
    sigset_t old;
    block_signal(SIGCHLD, &old);
    if (!gChild.reaped) {
        std::int64_t now = monotonic_ms();
        int sig = stop_signal_now(now);
        if (sig == SIGKILL) gChild.kill_tried = true;
        if (signal_child(sig) == 0)
            wait_for_child(now + kKillWaitMilliseconds);
        else if (errno == ESRCH)
            reap_recorded_child();  // it ended just now
        else
            output_error("kill()");
    }
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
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
