// What felto was started with, kept for the processes it starts.
//
// Invariant: every process felto starts (its child, and the hardware
// library's helper) starts with exactly the signal mask and dispositions
// felto was started with, and its child with exactly the descriptors felto
// inherited. The inherited state is captured first thing in main; every
// descriptor opened since (by felto, or by a library) is made close-on-exec
// before a fork, and the dispositions felto changed are put back in the new
// process before anything else runs there.
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "utils.h"

namespace {

// The signals whose dispositions felto changes (SIGALRM: the output writer's
// timer).
constexpr int kRestoredSignals[] = {SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGXFSZ, SIGTTOU, SIGALRM};
constexpr int kRestoredCount = sizeof kRestoredSignals / sizeof kRestoredSignals[0];
// Descriptors below this are tracked one by one; above it only "any".
constexpr int kTrackedFds = 1024;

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

}  // namespace

void inherited_capture() {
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

// It needs no listing of open descriptors, so nothing can be skipped.
void inherited_close_others_on_exec() {
    unsigned first = 0;
    for (int fd = 0; fd < kTrackedFds; ++fd) {
        if (!inherited_fd(fd)) continue;
        if (static_cast<unsigned>(fd) > first) close_on_exec_range(first, static_cast<unsigned>(fd) - 1);
        first = static_cast<unsigned>(fd) + 1;
    }
    // Above the tracked ones felto only knows whether any was inherited.
    close_on_exec_range(first, gInherited.high_fd ? kTrackedFds - 1 : ~0u);
}

// Without a capture (a test that launches in process), a handler of felto's
// becomes the default action, which is what an exec would give the child.
void inherited_restore_signals(const sigset_t &parent_mask) {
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
    ::sigprocmask(SIG_SETMASK, gInherited.captured ? &gInherited.mask : &parent_mask, nullptr);
}
