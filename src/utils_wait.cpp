// The clock, the wake-up and the wait.
//
// Invariant: every wait has a deadline on the monotonic clock. A signal can
// end a wait early (its handler writes the wake-up, or the call returns
// EINTR); nothing makes a wait later than its deadline.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "utils.h"

Timings gTimings = kShippedTimings;

namespace {

int gWakeRead = -1;
int gWakeWrite = -1;

void wake_handler(int) {
    int saved = errno;
    wake_up();
    errno = saved;
}

}  // namespace

std::int64_t monotonic_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool wake_open() {
    if (gWakeRead >= 0) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        output_error("pipe2()");
        return false;
    }
    gWakeRead = fds[0];
    gWakeWrite = fds[1];
    return true;
}

void wake_up() {
    if (gWakeWrite < 0) return;
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(gWakeWrite, &byte, 1);
}

int wake_fd() {
    return gWakeRead;
}

void wake_drain() {
    char sink[64];
    while (gWakeRead >= 0 && ::read(gWakeRead, sink, sizeof sink) > 0) {
    }
}

void wake_on_signal(int sig) {
    wake_open();
    struct sigaction sa = {};
    sa.sa_handler = wake_handler;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
}

int poll_until(std::int64_t deadline_ms, struct pollfd *fds, int count) {
    std::int64_t left = deadline_ms - monotonic_ms();
    if (left < 0) left = 0;
    int rc = ::poll(fds, static_cast<nfds_t>(count), left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
    if (rc >= 0 || errno == EINTR) return rc < 0 ? 0 : rc;
    // poll itself failed (no memory): the wait still lasts until its
    // deadline, or until a signal, so that a pass keeps its length.
    int err = errno;
    struct timespec until = {static_cast<time_t>(deadline_ms / 1000), static_cast<long>(deadline_ms % 1000) * 1000000};
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    errno = err;
    return -1;
}

bool write_all(int fd, const void *data, std::size_t len, std::int64_t deadline_ms) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n > 0) {
            p += n;
            len -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        if (monotonic_ms() >= deadline_ms) {
            errno = ETIMEDOUT;
            return false;
        }
        struct pollfd room = {fd, POLLOUT, 0};
        if (poll_until(deadline_ms, &room, 1) < 0) return false;
    }
    return true;
}
