/*
 * Preloaded into felto (LD_PRELOAD) by the configuration fault tests. It
 * makes one call on one opening of one file fail, as a disk or the kernel
 * would: the opening number FILE_FAULT_OPENING (1 is the first) of a path
 * that ends in FILE_FAULT_PATH fails its open, its fstat or its first read
 * (FILE_FAULT_CALL) with the error number FILE_FAULT_ERRNO. Every other call
 * goes through. Only felto's own image injects: a program it execs loads this
 * module anew and stays out of the way.
 */
#define _GNU_SOURCE
/* Both the plain and the 64-bit names are defined here, each on its own. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum call { NONE, OPEN, FSTAT, READ };

static enum call fault_call = NONE;
static const char *fault_path;
static long fault_opening;
static int fault_errno;
static long openings;
static int marked_fd = -1; /* the opening whose fstat or read fails */

__attribute__((constructor)) static void start(void) {
    if (strcmp(program_invocation_short_name, "felto") != 0) return;
    const char *call = getenv("FILE_FAULT_CALL");
    fault_path = getenv("FILE_FAULT_PATH");
    const char *opening = getenv("FILE_FAULT_OPENING");
    const char *err = getenv("FILE_FAULT_ERRNO");
    if (!call || !fault_path || !opening || !err) return;
    fault_opening = strtol(opening, NULL, 10);
    fault_errno = (int)strtol(err, NULL, 10);
    if (strcmp(call, "open") == 0) fault_call = OPEN;
    if (strcmp(call, "fstat") == 0) fault_call = FSTAT;
    if (strcmp(call, "read") == 0) fault_call = READ;
}

/* Stores the next definition of symbol (the C library's) in *function. */
static void next(void *function, size_t size, const char *symbol) {
    void *found = dlsym(RTLD_NEXT, symbol);
    memcpy(function, &found, size);
}

static int ends_with(const char *text, const char *end) {
    size_t t = strlen(text), e = strlen(end);
    return t >= e && strcmp(text + t - e, end) == 0;
}

/* Counts the openings of the path; 1 when this one is the faulted one. */
static int is_faulted_opening(const char *path) {
    return fault_call != NONE && path && ends_with(path, fault_path) && ++openings == fault_opening;
}

static int fail(void) {
    errno = fault_errno;
    return -1;
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    int faulted = is_faulted_opening(path);
    if (faulted && fault_call == OPEN) return fail();
    int (*real)(const char *, int, ...);
    next(&real, sizeof real, "open64");
    int fd = real(path, flags, mode);
    if (faulted && fd >= 0) marked_fd = fd;
    return fd;
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return open64(path, flags, mode);
}

static int take_mark(int fd, enum call call) {
    if (fd < 0 || fd != marked_fd || fault_call != call) return 0;
    marked_fd = -1;
    return 1;
}

int fstat64(int fd, struct stat64 *st) {
    if (take_mark(fd, FSTAT)) return fail();
    int (*real)(int, struct stat64 *);
    next(&real, sizeof real, "fstat64");
    return real(fd, st);
}

int fstat(int fd, struct stat *st) {
    if (take_mark(fd, FSTAT)) return fail();
    int (*real)(int, struct stat *);
    next(&real, sizeof real, "fstat");
    return real(fd, st);
}

ssize_t read(int fd, void *buf, size_t size) {
    if (take_mark(fd, READ)) return fail();
    ssize_t (*real)(int, void *, size_t);
    next(&real, sizeof real, "read");
    return real(fd, buf, size);
}

int close(int fd) {
    if (fd == marked_fd) marked_fd = -1;
    int (*real)(int);
    next(&real, sizeof real, "close");
    return real(fd);
}
