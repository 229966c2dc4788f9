/*
 * Preloaded into felto (LD_PRELOAD) by the signal-safety test. It stands in
 * front of functions that are not async-signal-safe (the heap, stdio and
 * formatted printing, error texts, directory streams, the dynamic loader)
 * and records each call made while SIGINT, SIGTERM and SIGCHLD are all
 * blocked. Started with none of them blocked, felto blocks all three only in
 * its signal handlers (their mask holds the three) and from before fork
 * until the child's exec: exactly where only async-signal-safe calls are
 * allowed. A call found there is appended to the file named by
 * FELTO_SAFETY_LOG as "<function> <pid>".
 *
 * Only felto's own image records: the program it execs loads this module
 * anew under its own name and stays silent.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void __libc_free(void *);

static int watching; /* this image is felto's */
static int forked;   /* this is felto's child, before its exec */
static pid_t (*real_fork)(void);
static int (*real_setpgid)(pid_t, pid_t);

__attribute__((constructor)) static void start(void) {
    watching = strcmp(program_invocation_short_name, "felto") == 0;
    void *symbol = dlsym(RTLD_NEXT, "fork");
    memcpy(&real_fork, &symbol, sizeof real_fork);
    symbol = dlsym(RTLD_NEXT, "setpgid");
    memcpy(&real_setpgid, &symbol, sizeof real_setpgid);
}

/* Whether felto's three signals are all blocked now. */
static int felto_signals_blocked(void) {
    sigset_t now;
    return sigprocmask(SIG_BLOCK, NULL, &now) == 0 && sigismember(&now, SIGINT) == 1 &&
           sigismember(&now, SIGTERM) == 1 && sigismember(&now, SIGCHLD) == 1;
}

/* A child felto forks stays in felto's image until its exec: whatever its
 * mask (felto restores the inherited one before the exec), every call there
 * must be async-signal-safe too. felto forks with its three signals blocked.
 * Its helper that queries the hardware library never execs: it first makes
 * a process group of its own (setpgid below), and from there only the
 * general rule holds, until it has put back the mask felto was started with;
 * after that the library's code may call anything. */
pid_t fork(void) {
    int blocked = felto_signals_blocked();
    pid_t pid = real_fork();
    if (pid == 0 && blocked) forked = 1;
    return pid;
}

int setpgid(pid_t pid, pid_t group) {
    if (forked && pid == 0 && group == 0) forked = 0;
    return real_setpgid(pid, group);
}

static size_t append_text(char *out, size_t pos, size_t size, const char *text) {
    while (*text && pos < size) out[pos++] = *text++;
    return pos;
}

static size_t append_number(char *out, size_t pos, size_t size, long value) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value && n < sizeof digits);
    while (n && pos < size) out[pos++] = digits[--n];
    return pos;
}

/* Records name when felto's three signals are all blocked; itself made of
 * async-signal-safe calls only. */
static void check(const char *name) {
    if (!watching) return;
    int saved = errno;
    if (forked || felto_signals_blocked()) {
        const char *log = getenv("FELTO_SAFETY_LOG");
        int fd = log ? open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
        if (fd >= 0) {
            char line[96];
            size_t pos = append_text(line, 0, sizeof line, name);
            pos = append_text(line, pos, sizeof line, " ");
            pos = append_number(line, pos, sizeof line, (long)getpid());
            pos = append_text(line, pos, sizeof line, "\n");
            ssize_t ignored = write(fd, line, pos);
            (void)ignored;
            close(fd);
        }
    }
    errno = saved;
}

/* fn: the next definition of func (the C library's), copied from the object
 * pointer dlsym gives, as POSIX advises. */
#define NEXT(func, fn)                           \
    __typeof__(&func) fn;                        \
    do {                                         \
        void *symbol = dlsym(RTLD_NEXT, #func);  \
        memcpy(&fn, &symbol, sizeof fn);         \
    } while (0)

void *malloc(size_t n) { check("malloc"); return __libc_malloc(n); }
void *calloc(size_t a, size_t b) { check("calloc"); return __libc_calloc(a, b); }
void *realloc(void *p, size_t n) { check("realloc"); return __libc_realloc(p, n); }
void free(void *p) { check("free"); __libc_free(p); }

int vsnprintf(char *s, size_t n, const char *f, va_list ap) {
    check("vsnprintf");
    NEXT(vsnprintf, next);
    return next(s, n, f, ap);
}
int snprintf(char *s, size_t n, const char *f, ...) {
    check("snprintf");
    NEXT(vsnprintf, next);
    va_list ap;
    va_start(ap, f);
    int r = next(s, n, f, ap);
    va_end(ap);
    return r;
}
int vfprintf(FILE *s, const char *f, va_list ap) {
    check("vfprintf");
    NEXT(vfprintf, next);
    return next(s, f, ap);
}
int fprintf(FILE *s, const char *f, ...) {
    check("fprintf");
    NEXT(vfprintf, next);
    va_list ap;
    va_start(ap, f);
    int r = next(s, f, ap);
    va_end(ap);
    return r;
}
int fputs(const char *t, FILE *s) {
    check("fputs");
    NEXT(fputs, next);
    return next(t, s);
}
int puts(const char *t) {
    check("puts");
    NEXT(puts, next);
    return next(t);
}
void perror(const char *t) {
    check("perror");
    NEXT(perror, next);
    next(t);
}
char *strerror(int e) {
    check("strerror");
    NEXT(strerror, next);
    return next(e);
}
FILE *fopen(const char *p, const char *m) {
    check("fopen");
    NEXT(fopen, next);
    return next(p, m);
}
DIR *opendir(const char *p) {
    check("opendir");
    NEXT(opendir, next);
    return next(p);
}
void *dlopen(const char *p, int f) {
    check("dlopen");
    NEXT(dlopen, next);
    return next(p, f);
}
/* Not on POSIX's list of async-signal-safe functions, unlike execve. */
int execvp(const char *file, char *const argv[]) {
    check("execvp");
    NEXT(execvp, next);
    return next(file, argv);
}
