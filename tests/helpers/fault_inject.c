/*
 * Preloaded into felto (LD_PRELOAD) by the fault tests: makes a few calls of
 * one kind fail with a chosen errno, the way a kernel or a disk rarely
 * answers, so that a test can see felto take the failure for a failure; or
 * raises a signal as felto enters such a call, so that a test can see what
 * a signal arriving just then does. Configured through the environment:
 *
 *   FELTO_FAULT_CALL     signal   kill(), or pidfd_send_signal through
 *                                 syscall(), sending FELTO_FAULT_SIGNAL
 *                        waitpid  waitpid()
 *                        waitid   waitid() that leaves the child unreaped
 *                                 (WNOWAIT): the probe of the child
 *                        open     open() of the file
 *                        fstat    fstat() of the descriptor
 *                        fstatat  fstatat(): a name in a folder looked at
 *                        readlink readlink() of /proc/self/fd/N: where an
 *                                 open file lies
 *                        read     read() of the descriptor
 *                        write    write() to a regular file at descriptor 3
 *                                 or above (never felto's own lines or a pipe)
 *                        fchmod   fchmod()
 *                        fsync    fsync()
 *                        fsync-folder  fsync() of a folder
 *                        rename   rename(), renameat() or renameat2()
 *                        subreaper  prctl(PR_SET_CHILD_SUBREAPER), as a
 *                                 kernel or emulator that refuses it
 *   FELTO_FAULT_PATH     the file: a path that ends with this
 *   FELTO_FAULT_OPENING  only that opening of the file (1 is the first);
 *                        every opening when unset
 *   FELTO_FAULT_FD       the descriptor; else the one of the file's faulted
 *                        opening, until it is closed
 *   FELTO_FAULT_ERRNO    the errno of a failed call (EINVAL when unset)
 *   FELTO_FAULT_COUNT    how many calls fail (1 when unset)
 *   FELTO_FAULT_SKIP     how many calls on the target go through before the
 *                        first that fails (0 when unset): SKIP=1 fails the
 *                        second
 *   FELTO_FAULT_ARM      a path: calls fail only once that file exists
 *   FELTO_FAULT_ENDED    1: waitpid() and waitid() fail only where they would
 *                        find their child ended (a waitpid() of one child
 *                        whose end is there to reap, a probe that would see
 *                        the end), so the failure meets the call that matters
 *   FELTO_FAULT_RAISE    a signal number: the calls are not failed; felto
 *                        raises that signal as it enters each of them, then
 *                        makes the call (in felto's own process only, never
 *                        in a process it forks)
 *   FELTO_FAULT_LOG      a file that gets "<call> failed at <ns>" for each
 *                        failure, or "<call> raised <signal> at <ns>" (ns:
 *                        CLOCK_MONOTONIC, the clock children stamp their
 *                        records with)
 *
 * Only felto's own image is touched: a program it execs loads this module
 * anew under its own name and is left alone. Everything a call goes through
 * here is async-signal-safe: felto's signal handlers reap through it.
 */
#define _GNU_SOURCE
/* Both the plain and the 64-bit names are wrapped: keep the headers from
 * renaming one into the other. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* The calls that can be made to fail, by their names in FELTO_FAULT_CALL. */
enum call {
    NO_CALL,
    SIGNAL,
    WAITPID,
    WAITID,
    OPEN,
    FSTAT,
    FSTATAT,
    READLINK,
    READ,
    WRITE,
    FCHMOD,
    FSYNC,
    FSYNC_FOLDER,
    RENAME,
    SUBREAPER,
    CALLS
};
static const char *const call_names[CALLS] = {
    [SIGNAL] = "signal",   [WAITPID] = "waitpid", [WAITID] = "waitid", [OPEN] = "open",
    [FSTAT] = "fstat",     [FSTATAT] = "fstatat", [READLINK] = "readlink",
    [READ] = "read",       [WRITE] = "write",     [FCHMOD] = "fchmod", [FSYNC] = "fsync",
    [FSYNC_FOLDER] = "fsync-folder",              [RENAME] = "rename",
    [SUBREAPER] = "subreaper",
};

static int active;
static enum call fault_call = NO_CALL;
static int fault_errno = EINVAL;
static int fault_signal = -1;
static const char *fault_path;
static long fault_opening;   /* 0: every opening */
static long openings;        /* of fault_path so far */
static int fault_fd = -1;    /* whose fstat or read fails */
static const char *arm_path;
static const char *log_path;
static int only_ended;        /* FELTO_FAULT_ENDED */
static int raise_signal;      /* FELTO_FAULT_RAISE, 0: fail the calls instead */
static pid_t felto_pid;       /* the process that loaded this module */
static volatile sig_atomic_t remaining = 1;
static volatile sig_atomic_t skipping; /* FELTO_FAULT_SKIP: calls on the target still to let through */

/* The C library's definitions behind this module, found before main: the
 * handlers call through them, and dlsym is no call for a handler. */
static int (*real_kill)(pid_t, int);
static pid_t (*real_waitpid)(pid_t, int *, int);
static int (*real_waitid)(idtype_t, id_t, siginfo_t *, int);
static long (*real_syscall)(long, ...);
static int (*real_open)(const char *, int, ...);
static int (*real_open64)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static int (*real_openat64)(int, const char *, int, ...);
static int (*real_fstat)(int, struct stat *);
static int (*real_fstat64)(int, struct stat64 *);
static int (*real_fstatat)(int, const char *, struct stat *, int);
static int (*real_fstatat64)(int, const char *, struct stat64 *, int);
static ssize_t (*real_readlink)(const char *, char *, size_t);
static ssize_t (*real_readlink_chk)(const char *, char *, size_t, size_t);
static ssize_t (*real_read)(int, void *, size_t);
static ssize_t (*real_write)(int, const void *, size_t);
static int (*real_close)(int);
static int (*real_fchmod)(int, mode_t);
static int (*real_fsync)(int);
static int (*real_rename)(const char *, const char *);
static int (*real_renameat)(int, const char *, int, const char *);
static int (*real_renameat2)(int, const char *, int, const char *, unsigned);
static int (*real_prctl)(int, ...);

#define FIND(name, fn)                          \
    do {                                        \
        void *symbol = dlsym(RTLD_NEXT, name);  \
        memcpy(&fn, &symbol, sizeof fn);        \
    } while (0)

__attribute__((constructor)) static void start(void) {
    FIND("kill", real_kill);
    FIND("waitpid", real_waitpid);
    FIND("waitid", real_waitid);
    FIND("syscall", real_syscall);
    FIND("open", real_open);
    FIND("open64", real_open64);
    FIND("openat", real_openat);
    FIND("openat64", real_openat64);
    FIND("fstat", real_fstat);
    FIND("fstat64", real_fstat64);
    FIND("fstatat", real_fstatat);
    FIND("fstatat64", real_fstatat64);
    FIND("readlink", real_readlink);
    FIND("__readlink_chk", real_readlink_chk);
    FIND("read", real_read);
    FIND("write", real_write);
    FIND("close", real_close);
    FIND("fchmod", real_fchmod);
    FIND("fsync", real_fsync);
    FIND("rename", real_rename);
    FIND("renameat", real_renameat);
    FIND("renameat2", real_renameat2);
    FIND("prctl", real_prctl);
    felto_pid = getpid();

    active = strcmp(program_invocation_short_name, "felto") == 0;
    const char *v;
    if ((v = getenv("FELTO_FAULT_CALL")))
        for (int c = NO_CALL + 1; c < CALLS; ++c)
            if (strcmp(v, call_names[c]) == 0) fault_call = (enum call)c;
    if ((v = getenv("FELTO_FAULT_ERRNO"))) fault_errno = atoi(v);
    if ((v = getenv("FELTO_FAULT_COUNT"))) remaining = atoi(v);
    if ((v = getenv("FELTO_FAULT_SKIP"))) skipping = atoi(v);
    if ((v = getenv("FELTO_FAULT_SIGNAL"))) fault_signal = atoi(v);
    if ((v = getenv("FELTO_FAULT_OPENING"))) fault_opening = atol(v);
    if ((v = getenv("FELTO_FAULT_FD"))) fault_fd = atoi(v);
    if ((v = getenv("FELTO_FAULT_ENDED"))) only_ended = atoi(v);
    if ((v = getenv("FELTO_FAULT_RAISE"))) raise_signal = atoi(v);
    fault_path = getenv("FELTO_FAULT_PATH");
    arm_path = getenv("FELTO_FAULT_ARM");
    log_path = getenv("FELTO_FAULT_LOG");
}

/* Appends the decimal digits of value to line at pos. */
static size_t put_number(char *line, size_t pos, long long value) {
    char digits[24];
    size_t n = 0;
    if (value < 0) value = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0) line[pos++] = digits[--n];
    return pos;
}

static size_t put_text(char *line, size_t pos, const char *text) {
    size_t len = strlen(text);
    memcpy(line + pos, text, len);
    return pos + len;
}

/* One line per fault: "<call> failed at <ns>" or "<call> raised <sig> at <ns>". */
static void log_fault(enum call call) {
    if (!log_path) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[96];
    size_t pos = put_text(line, 0, call_names[call]);
    if (raise_signal > 0) {
        pos = put_text(line, pos, " raised ");
        pos = put_number(line, pos, raise_signal);
    } else {
        pos = put_text(line, pos, " failed");
    }
    pos = put_text(line, pos, " at ");
    pos = put_number(line, pos, (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    line[pos++] = '\n';
    int fd = real_open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = real_write(fd, line, pos);
    (void)ignored;
    real_close(fd);
}

/* The one place that decides: true when this call of kind `call`, made on
 * the faulted target or not (on_target), is to fail; then errno is set. In
 * raise mode the signal is raised instead, and the call is made (false). */
static int fails(enum call call, int on_target) {
    if (!active || !on_target || call != fault_call || remaining <= 0) return 0;
    if (raise_signal > 0 && getpid() != felto_pid) return 0;
    if (arm_path && access(arm_path, F_OK) != 0) return 0;
    if (skipping > 0) {
        skipping = skipping - 1;
        return 0;
    }
    remaining = remaining - 1;
    log_fault(call);
    if (raise_signal > 0) {
        int saved = errno;
        raise(raise_signal);
        errno = saved;
        return 0;
    }
    errno = fault_errno;
    return 1;
}

/* Whether the child a wait names has ended, without reaping it: a wait for
 * one child only (pid > 0). */
static int child_has_ended(pid_t pid) {
    if (pid <= 0) return 0;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    return real_waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

int kill(pid_t pid, int sig) {
    if (fails(SIGNAL, sig == fault_signal)) return -1;
    return real_kill(pid, sig);
}

pid_t waitpid(pid_t pid, int *status, int options) {
    int on_target = !only_ended || (fault_call == WAITPID && child_has_ended(pid));
    if (fails(WAITPID, on_target)) return -1;
    return real_waitpid(pid, status, options);
}

/* With FELTO_FAULT_ENDED the probe is made first and its answer dropped:
 * a probe leaves the child as it was, so this is a probe interrupted. */
int waitid(idtype_t type, id_t id, siginfo_t *info, int options) {
    int probe = (options & WNOWAIT) != 0;
    if (probe && only_ended && fault_call == WAITID && remaining > 0) {
        int rc = real_waitid(type, id, info, options);
        if (rc != 0 || info->si_pid == 0 || !fails(WAITID, 1)) return rc;
        memset(info, 0, sizeof *info);
        return -1;
    }
    if (fails(WAITID, probe)) return -1;
    return real_waitid(type, id, info, options);
}

int prctl(int option, ...) {
    va_list ap;
    va_start(ap, option);
    unsigned long a[4];
    for (int i = 0; i < 4; ++i) a[i] = va_arg(ap, unsigned long);
    va_end(ap);
    if (fails(SUBREAPER, option == PR_SET_CHILD_SUBREAPER)) return -1;
    return real_prctl(option, a[0], a[1], a[2], a[3]);
}

long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
#ifdef SYS_pidfd_send_signal
    if (number == SYS_pidfd_send_signal && fails(SIGNAL, (int)a[1] == fault_signal)) return -1;
#endif
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

static int ends_with(const char *text, const char *end) {
    size_t t = strlen(text), e = strlen(end);
    return t >= e && strcmp(text + t - e, end) == 0;
}

/* Counts the openings of the path; true for the faulted ones. */
static int is_faulted_opening(const char *path) {
    if (!fault_path || !path || !ends_with(path, fault_path)) return 0;
    ++openings;
    return fault_opening == 0 || openings == fault_opening;
}

static int open_with(int (*real)(const char *, int, ...), const char *path, int flags, va_list ap) {
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
    int faulted = is_faulted_opening(path);
    if (fails(OPEN, faulted)) return -1;
    int fd = real(path, flags, mode);
    if (faulted && fd >= 0) fault_fd = fd;
    return fd;
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = open_with(real_open, path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = open_with(real_open64, path, flags, ap);
    va_end(ap);
    return fd;
}

static int openat_with(int (*real)(int, const char *, int, ...), int folder, const char *path, int flags,
                       va_list ap) {
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
    return real(folder, path, flags, mode);
}

int openat(int folder, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = openat_with(real_openat, folder, path, flags, ap);
    va_end(ap);
    return fd;
}

int openat64(int folder, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = openat_with(real_openat64, folder, path, flags, ap);
    va_end(ap);
    return fd;
}

int fstat(int fd, struct stat *st) {
    if (fails(FSTAT, fd >= 0 && fd == fault_fd)) return -1;
    return real_fstat(fd, st);
}

int fstat64(int fd, struct stat64 *st) {
    if (fails(FSTAT, fd >= 0 && fd == fault_fd)) return -1;
    return real_fstat64(fd, st);
}

int fstatat(int folder, const char *name, struct stat *st, int flags) {
    if (fails(FSTATAT, 1)) return -1;
    return real_fstatat(folder, name, st, flags);
}

int fstatat64(int folder, const char *name, struct stat64 *st, int flags) {
    if (fails(FSTATAT, 1)) return -1;
    return real_fstatat64(folder, name, st, flags);
}

/* Where an open file lies, as /proc tells it: /proc/self/fd/N. */
static int is_where_a_file_lies(const char *path) {
    static const char prefix[] = "/proc/self/fd/";
    return path && strncmp(path, prefix, sizeof prefix - 1) == 0;
}

ssize_t readlink(const char *path, char *out, size_t size) {
    if (fails(READLINK, is_where_a_file_lies(path))) return -1;
    return real_readlink(path, out, size);
}

/* The same call as a fortified build makes it. */
ssize_t __readlink_chk(const char *path, char *out, size_t size, size_t out_size) {
    if (fails(READLINK, is_where_a_file_lies(path))) return -1;
    return real_readlink_chk(path, out, size, out_size);
}

ssize_t read(int fd, void *buf, size_t size) {
    if (fails(READ, fd >= 0 && fd == fault_fd)) return -1;
    return real_read(fd, buf, size);
}

/* A closed descriptor is no longer the faulted one: its number is reused. */
int close(int fd) {
    if (fd == fault_fd) fault_fd = -1;
    return real_close(fd);
}

/* The file calls a signal may meet: the document going into a regular file
 * (felto's own lines go to descriptors 1 and 2), its mode, its flush and the
 * rename that puts it in place. */
static int regular_file_above_standard(int fd) {
    struct stat64 st;
    return fd >= 3 && real_fstat64(fd, &st) == 0 && S_ISREG(st.st_mode);
}

ssize_t write(int fd, const void *buf, size_t size) {
    if (fault_call == WRITE && fails(WRITE, regular_file_above_standard(fd))) return -1;
    return real_write(fd, buf, size);
}

int fchmod(int fd, mode_t mode) {
    if (fails(FCHMOD, 1)) return -1;
    return real_fchmod(fd, mode);
}

static int is_folder(int fd) {
    struct stat64 st;
    return real_fstat64(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

int fsync(int fd) {
    if (fails(FSYNC, 1)) return -1;
    if (fault_call == FSYNC_FOLDER && fails(FSYNC_FOLDER, is_folder(fd))) return -1;
    return real_fsync(fd);
}

int rename(const char *from, const char *to) {
    if (fails(RENAME, 1)) return -1;
    return real_rename(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    if (fails(RENAME, 1)) return -1;
    return real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
    if (fails(RENAME, 1)) return -1;
    return real_renameat2(from_dir, from, to_dir, to, flags);
}
