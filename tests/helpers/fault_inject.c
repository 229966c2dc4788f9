/*
 * Preloaded into felto (LD_PRELOAD) by the fault tests: makes a few calls of
 * one kind fail with a chosen errno, the way a kernel rarely answers, so that
 * a test can see felto take the failure for a failure. Configured through the
 * environment:
 *
 *   FELTO_FAULT_CALL   signal   kill(), or pidfd_send_signal through
 *                               syscall(), sending FELTO_FAULT_SIGNAL
 *                      waitpid  waitpid()
 *                      open     open() of the path FELTO_FAULT_PATH
 *   FELTO_FAULT_ERRNO  the errno of a failed call
 *   FELTO_FAULT_COUNT  how many calls fail (1 when unset)
 *   FELTO_FAULT_ARM    a path: calls fail only once that file exists
 *   FELTO_FAULT_LOG    a file that gets "<call> failed" for each failure
 *
 * Only felto's own image is touched, never its child's program. Everything
 * here is async-signal-safe: felto's signal handlers reap through it.
 */
#define _GNU_SOURCE
/* Both open and open64 are wrapped: keep the headers from renaming one. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static int active;
static const char *fault_call = "";
static const char *fault_path = "";
static const char *arm_path;
static const char *log_path;
static int fault_signal = -1;
static int fault_errno = EINVAL;
static volatile sig_atomic_t remaining = 1;

/* The C library's definitions behind this module, found before main: the
 * handlers call through them, and dlsym is no call for a handler. */
static int (*real_kill)(pid_t, int);
static pid_t (*real_waitpid)(pid_t, int *, int);
static long (*real_syscall)(long, ...);
static int (*real_open)(const char *, int, ...);
static int (*real_open64)(const char *, int, ...);

#define FIND(name, fn)                          \
    do {                                        \
        void *symbol = dlsym(RTLD_NEXT, name);  \
        memcpy(&fn, &symbol, sizeof fn);        \
    } while (0)

__attribute__((constructor)) static void start(void) {
    active = strcmp(program_invocation_short_name, "felto") == 0;
    const char *v;
    if ((v = getenv("FELTO_FAULT_CALL"))) fault_call = v;
    if ((v = getenv("FELTO_FAULT_PATH"))) fault_path = v;
    if ((v = getenv("FELTO_FAULT_SIGNAL"))) fault_signal = atoi(v);
    if ((v = getenv("FELTO_FAULT_ERRNO"))) fault_errno = atoi(v);
    if ((v = getenv("FELTO_FAULT_COUNT"))) remaining = atoi(v);
    arm_path = getenv("FELTO_FAULT_ARM");
    log_path = getenv("FELTO_FAULT_LOG");
    FIND("kill", real_kill);
    FIND("waitpid", real_waitpid);
    FIND("syscall", real_syscall);
    FIND("open", real_open);
    FIND("open64", real_open64);
}

/* True when this call of kind `call` is to fail; then errno is set. */
static int fails(const char *call) {
    if (!active || remaining <= 0 || strcmp(call, fault_call) != 0) return 0;
    if (arm_path && access(arm_path, F_OK) != 0) return 0;
    remaining = remaining - 1;
    if (log_path) {
        int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t ignored = write(fd, call, strlen(call));
            ignored = write(fd, " failed\n", 8);
            (void)ignored;
            close(fd);
        }
    }
    errno = fault_errno;
    return 1;
}

int kill(pid_t pid, int sig) {
    if (sig == fault_signal && fails("signal")) return -1;
    return real_kill(pid, sig);
}

pid_t waitpid(pid_t pid, int *status, int options) {
    if (fails("waitpid")) return -1;
    return real_waitpid(pid, status, options);
}

long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
#ifdef SYS_pidfd_send_signal
    if (number == SYS_pidfd_send_signal && (int)a[1] == fault_signal && fails("signal")) return -1;
#endif
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

static int open_with(int (*real)(const char *, int, ...), const char *path, int flags, va_list ap) {
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
    if (strcmp(path, fault_path) == 0 && fails("open")) return -1;
    return real(path, flags, mode);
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
