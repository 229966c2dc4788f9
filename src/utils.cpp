#include "utils.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "felto.h"

namespace {

// Room for a path the kernel hands back (a symbolic link's target, a
// temporary name beside it), which is not bound by the 260-byte limit.
constexpr std::size_t kLongPathSize = 4096;
// debugprint formats into one stack buffer; the longest message is ~270 bytes.
constexpr std::size_t kDebugBufferSize = 512;
// The child's private copy of the parameter string that it splits in place.
constexpr std::size_t kParameterCopySize = 1024;
// How long process_kill waits for its child after one signal.
constexpr int kKillWaitMilliseconds = 1000;
// Symbolic links followed before a write gives up, as the kernel does.
constexpr int kMaxLinkHops = 40;

// Owns one file descriptor and closes it on every path out of a scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports the close's own result, which a write must check.
    int reset() {
        int rc = 0;
        if (fd_ >= 0) rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

bool write_all(int fd, const char *data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool copy_bounded(char *out, std::size_t size, const char *text) {
    int n = std::snprintf(out, size, "%s", text);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

// Follows symbolic links at the end of path, so that a write replaces the
// file a link names, in that file's own folder, and the link itself stays.
// A name that is not a link, or does not exist yet, is its own target.
bool resolve_final_target(const char *path, char *out, std::size_t size) {
    if (!copy_bounded(out, size, path)) return false;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        char link[kLongPathSize];
        ssize_t n = ::readlink(out, link, sizeof link);
        if (n < 0) return true;  // not a link: later calls report real errors
        if (static_cast<std::size_t>(n) >= sizeof link) return false;
        link[n] = '\0';
        if (link[0] == '/') {
            if (!copy_bounded(out, size, link)) return false;
            continue;
        }
        const char *slash = std::strrchr(out, '/');
        std::size_t dir_len = slash ? static_cast<std::size_t>(slash - out) + 1 : 0;
        char joined[kLongPathSize];
        int m = std::snprintf(joined, sizeof joined, "%.*s%s", static_cast<int>(dir_len), out, link);
        if (m < 0 || static_cast<std::size_t>(m) >= sizeof joined) return false;
        if (!copy_bounded(out, size, joined)) return false;
    }
    errno = ELOOP;
    return false;
}

// Creates a new, hidden temporary file beside target with the permissions
// a plain create would give (0666 less the umask).
int create_temp_beside(const char *target, char *tmp, std::size_t size) {
    const char *slash = std::strrchr(target, '/');
    int dir_len = slash ? static_cast<int>(slash - target) + 1 : 0;
    const char *base = target + dir_len;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        int n = std::snprintf(tmp, size, "%.*s.%s.tmp.%d.%u", dir_len, target, base,
                              static_cast<int>(::getpid()), attempt);
        if (n < 0 || static_cast<std::size_t>(n) >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

void get_module_path(char *out) {
    std::memset(out, 0, kPathMax);
    char exe[kPathMax + 1] = {};
    // A target of 260 bytes or more does not fit the path limit; taking a cut
    // prefix of it could name some other, existing folder.
    ssize_t n = ::readlink("/proc/self/exe", exe, kPathMax);
    if (n <= 0 || static_cast<std::size_t>(n) >= kPathMax) return;
    if (!is_file_exist(exe)) return;
    char *slash = std::strrchr(exe, '/');
    if (!slash) return;
    std::size_t len = static_cast<std::size_t>(slash - exe);
    std::memcpy(out, exe, len);
    out[len] = '\0';
}

void str_combine_path_file(char *out, const char *dir, const char *name) {
    if (!out || !dir || !name) return;
    std::size_t dir_len = std::strlen(dir);
    std::size_t name_len = std::strlen(name);
    if (dir_len + name_len + 1 > kPathMax) return;
    std::memcpy(out, dir, dir_len);
    out[dir_len] = '/';
    std::memcpy(out + dir_len + 1, name, name_len + 1);
}

int is_file_exist(const char *path) {
    return path && ::access(path, F_OK) == 0 ? 1 : 0;
}

// Replaces the file atomically: the text and one line feed go to a temporary
// file that is flushed to disk and then renamed over the target. A reader sees
// the old file or the new one, never a part, and any failure leaves the old
// file untouched and reports -1.
int write_buffer_to_file(const char *path, const char *text) {
    if (!path || !text) return -1;
    char target[kLongPathSize];
    if (!resolve_final_target(path, target, sizeof target)) return -1;
    char tmp[kLongPathSize];
    UniqueFd fd(create_temp_beside(target, tmp, sizeof tmp));
    if (!fd) return -1;
    // A file that is replaced keeps its permission bits, as a truncated one would.
    struct stat old;
    if (::stat(target, &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd.get(), old.st_mode & 07777);
    bool ok = write_all(fd.get(), text, std::strlen(text)) && write_all(fd.get(), "\n", 1) &&
              ::fsync(fd.get()) == 0;
    ok = (fd.reset() == 0) && ok;
    if (ok && ::rename(tmp, target) == 0) return 1;
    ::unlink(tmp);
    return -1;
}

int file_mode_as_public(const char *path) {
    return ::chmod(path, 0664);
}

int folder_mode_as_public(const char *path) {
    return ::chmod(path, 0755);
}

int folder_create(const char *path) {
    struct stat st;
    if (::stat(path, &st) != 0) ::mkdir(path, 0755);
    return 0;
}

void remove_file(const char *path) {
    if (is_file_exist(path)) std::remove(path);
}

void my_sleep(int seconds) {
    struct timespec ts = {seconds, 0};
    ::nanosleep(&ts, nullptr);
}

void debugprint(const char *fmt, ...) {
    if (!gDebugEn) return;
    char buf[kDebugBufferSize];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n <= 0) return;
    std::size_t len = static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1;
    // One write per message, so lines from felto and its handlers never mix.
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, buf, len);
}

// ---------------------------------------------------------------------------
// Child processes

namespace {

// The one child the launcher started last. The SIGCHLD handler marks it
// reaped; from then on it is never probed or signalled again, since its pid
// may already belong to another process. The pidfd names the process itself.
struct ChildRecord {
    volatile std::sig_atomic_t pid;
    volatile std::sig_atomic_t reaped;
    int pidfd;
    long abort_since;  // monotonic second of the first SIGABRT, -1 if none yet
};
ChildRecord gChild = {0, 0, -1, -1};

// The signals whose dispositions felto changes and a child must get back.
constexpr int kRestoredSignals[] = {SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGXFSZ};
constexpr int kRestoredCount = sizeof kRestoredSignals / sizeof kRestoredSignals[0];
struct InheritedSignals {
    bool captured;
    sigset_t mask;
    struct sigaction actions[kRestoredCount];
};
InheritedSignals gInherited = {};

long monotonic_seconds() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec);
}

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
    gChild.abort_since = -1;
    gChild.reaped = 0;
    gChild.pid = pid;
}

// Runs in the child between fork and exec, with every signal blocked:
// give back the dispositions and mask that felto itself started with.
void restore_inherited_signals(const sigset_t &fallback_mask) {
    for (int i = 0; i < kRestoredCount; ++i) {
        struct sigaction current;
        ::sigaction(kRestoredSignals[i], nullptr, &current);
        if (gInherited.captured) {
            ::sigaction(kRestoredSignals[i], &gInherited.actions[i], nullptr);
        } else if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) {
            ::signal(kRestoredSignals[i], SIG_DFL);
        }
    }
    ::sigprocmask(SIG_SETMASK, gInherited.captured ? &gInherited.mask : &fallback_mask, nullptr);
}

[[noreturn]] void exec_child(const char *dir, const char *name, const char *param,
                             const sigset_t &fallback_mask) {
    char path[kPathBufferSize] = {};
    str_combine_path_file(path, dir, name);

    char words[kParameterCopySize] = {};
    if (param) copy_bounded(words, sizeof words, param);
    char *argv[kArgvSlots];
    str_array_null(argv, kArgvSlots);
    argv[0] = const_cast<char *>(name);
    str_split_to_array(argv + 1, words, " ", kArgvSlots - 2);

    restore_inherited_signals(fallback_mask);
    if (is_file_exist(path)) {
        ::execv(path, argv);
        std::perror("child execv()");
    } else {
        ::execvp(name, argv);
        std::perror("child execvp()");
    }
    // _exit: the child must not flush felto's stdio buffers a second time.
    ::_exit(255);
}

// Waits up to timeout_ms for the recorded child to end and reaps it.
bool wait_for_child(int timeout_ms) {
    if (gChild.pidfd >= 0) {
        struct pollfd pfd = {gChild.pidfd, POLLIN, 0};
        while (::poll(&pfd, 1, timeout_ms) < 0 && errno == EINTR) {
        }
    } else {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (::waitpid(gChild.pid, nullptr, WNOHANG) == gChild.pid) {
                gChild.reaped = 1;
                return true;
            }
            struct timespec ts = {0, 10 * 1000 * 1000};
            ::nanosleep(&ts, nullptr);
        }
    }
    if (::waitpid(gChild.pid, nullptr, WNOHANG) == gChild.pid) gChild.reaped = 1;
    return gChild.reaped != 0;
}

void block_signal(int sig, sigset_t *old) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, old);
}

}  // namespace

void child_capture_inherited_signals() {
    ::sigprocmask(SIG_SETMASK, nullptr, &gInherited.mask);
    for (int i = 0; i < kRestoredCount; ++i) ::sigaction(kRestoredSignals[i], nullptr, &gInherited.actions[i]);
    gInherited.captured = true;
}

void child_record_reaped(int pid) {
    if (pid == gChild.pid) gChild.reaped = 1;
}

void child_record_forget() {
    remember_child(0, -1);
}

int process_launch(int *pid, const char *dir, const char *name, const char *param) {
    // All signals stay blocked across fork so that no handler of felto's runs
    // in the child and the child cannot be reaped before its pidfd is open.
    sigset_t all, old;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &old);
    pid_t child = ::fork();
    if (child == 0) exec_child(dir, name, param, old);
    if (child < 0) {
        int saved = errno;
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        errno = saved;
        std::perror("fork()");
        return -1;
    }
    remember_child(child, open_pidfd(child));
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    *pid = child;
    return 1;
}

int is_process_running(int pid) {
    if (pid <= 0) return 0;
    int rc;
    if (pid != gChild.pid) {
        rc = ::kill(pid, 0);
    } else if (gChild.reaped) {
        errno = ESRCH;  // gone: its pid may now be another process's
        rc = -1;
    } else if (gChild.pidfd >= 0) {
        rc = signal_child(0);
    } else {
        sigset_t old;
        block_signal(SIGCHLD, &old);  // no reap between the test and the probe
        rc = gChild.reaped ? (errno = ESRCH, -1) : ::kill(pid, 0);
        int saved = errno;
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        errno = saved;
    }
    if (rc == 0) return 1;
    std::perror("kill()");
    return 0;
}

// Sends SIGABRT and waits a bounded time for the child to end. A child that
// keeps running kStopGraceSeconds after the first SIGABRT gets SIGKILL.
void process_kill(int pid) {
    if (pid <= 0) return;
    if (pid != gChild.pid) {
        ::kill(pid, SIGABRT);
        return;
    }
    // SIGCHLD stays blocked while this wait reaps the child, so the handler
    // finds nothing left and writes no notice for a child stopped here.
    sigset_t old;
    block_signal(SIGCHLD, &old);
    if (!gChild.reaped) {
        long now = monotonic_seconds();
        if (gChild.abort_since < 0) gChild.abort_since = now;
        int sig = now - gChild.abort_since >= kStopGraceSeconds ? SIGKILL : SIGABRT;
        if (signal_child(sig) == 0) wait_for_child(kKillWaitMilliseconds);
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
