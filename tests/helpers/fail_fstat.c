/*
 * Preloaded into felto (LD_PRELOAD) to make fstat fail with EIO on the one
 * descriptor named by FELTO_FAIL_FSTAT_FD, as a failing file system or a
 * security module may: a failure that does not mean the descriptor is closed.
 * Only felto's own image is affected; the program it execs loads this module
 * anew under its own name and is left alone.
 */
/* Both entries are defined here, each under its own name. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static int failing_fd = -1;

__attribute__((constructor)) static void start(void) {
    const char *fd = getenv("FELTO_FAIL_FSTAT_FD");
    if (fd && strcmp(program_invocation_short_name, "felto") == 0) failing_fd = atoi(fd);
}

#define FAIL_OR_PASS_ON(func, fd, st)                 \
    do {                                              \
        if ((fd) == failing_fd) {                     \
            errno = EIO;                              \
            return -1;                                \
        }                                             \
        __typeof__(&func) next;                       \
        void *symbol = dlsym(RTLD_NEXT, #func);       \
        memcpy(&next, &symbol, sizeof next);          \
        return next(fd, st);                          \
    } while (0)

int fstat(int fd, struct stat *st) { FAIL_OR_PASS_ON(fstat, fd, st); }
int fstat64(int fd, struct stat64 *st) { FAIL_OR_PASS_ON(fstat64, fd, st); }
