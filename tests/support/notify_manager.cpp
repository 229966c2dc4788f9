/*
 * Receives notifications on a bound Unix datagram socket and keeps them, with arrival times, in
 * one growing list. listen and take_queued both fetch through receive, which turns the kernel's
 * timestamp into a steady_clock time. The waiting methods call listen repeatedly and then search
 * the whole list, while states and pings split that list by text. Messages are never removed, so
 * counts and searches cover everything collected since construction.
 */
#include "notify_manager.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace felto_test {

NotifyManager::NotifyManager(const std::string &path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path and still terminates it.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // SO_TIMESTAMP rather than SO_TIMESTAMPNS: qemu's user-mode emulation
    // knows only the first, and without it every arrival would be taken
    // as the time the test got round to reading it.
    int on = 1;
    // bound_ requires the timestamp option as well as the bind, so a true value also means that
    // arrival times come from the kernel.
    bound_ = ::bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 &&
             ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) == 0;
}

// The delegated constructor binds first because the socket's file must exist before chmod can open
// it to other users, who need write permission on it to send.
NotifyManager::NotifyManager(const std::string &path, RunOptions &options, const char *watchdog_usec)
    : NotifyManager(path) {
    ::chmod(path.c_str(), 0777);
    options.env["NOTIFY_SOCKET"] = path;
    if (watchdog_usec) options.env["WATCHDOG_USEC"] = watchdog_usec;
}

NotifyManager::~NotifyManager() { ::close(fd_); }

void NotifyManager::listen(Ms duration) {
    auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
        // The short receive timeout brings the loop back to its deadline check when nothing
        // arrives; listen can therefore overrun its duration by about 20 ms.
        struct timeval tv = {0, 20 * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        std::chrono::steady_clock::time_point at;
        ssize_t n = receive(buf, sizeof buf, &at);
        if (n > 0) messages.push_back({std::string(buf, static_cast<std::size_t>(n)), at});
    }
}

void NotifyManager::take_queued() {
    char buf[4096];
    std::chrono::steady_clock::time_point at;
    ssize_t n;
    // MSG_DONTWAIT makes recvmsg return -1 on an empty queue, which ends the loop. A datagram of
    // length zero ends it too.
    while ((n = receive(buf, sizeof buf, &at, MSG_DONTWAIT)) > 0)
        messages.push_back({std::string(buf, static_cast<std::size_t>(n)), at});
}

bool NotifyManager::listen_until(const std::string &text, Ms timeout) {
    return wait_until(
        [&] {
            // Datagrams that arrive while wait_until sleeps between two calls stay queued in the
            // socket and are picked up by the next listen.
            listen(50ms);
            // Earlier messages count as well: a text collected before this call satisfies it after
            // the first 50 ms.
            for (const auto &m : messages)
                if (m.text.find(text) != std::string::npos) return true;
            return false;
        },
        timeout);
}

bool NotifyManager::listen_for_pings(std::size_t count, Ms timeout) {
    return wait_until(
        [&] {
            listen(50ms);
            return pings().size() >= count;
        },
        timeout);
}

std::vector<std::string> NotifyManager::states() const {
    std::vector<std::string> out;
    for (const auto &m : messages)
        if (m.text != "WATCHDOG=1") out.push_back(m.text);
    return out;
}

std::vector<std::chrono::steady_clock::time_point> NotifyManager::pings() const {
    std::vector<std::chrono::steady_clock::time_point> out;
    for (const auto &m : messages)
        if (m.text == "WATCHDOG=1") out.push_back(m.at);
    return out;
}

// One datagram, and when the kernel queued it: a test busy elsewhere reads
// it late, and the arrival must not move with that.
ssize_t NotifyManager::receive(char *buf, std::size_t size, std::chrono::steady_clock::time_point *at, int flags) {
    struct iovec io = {buf, size};
    // CMSG_FIRSTHDR and CMSG_NXTHDR read cmsghdr structures in place, hence the alignment.
    alignas(struct cmsghdr) char control[2 * CMSG_SPACE(sizeof(struct timeval)) + 64];
    struct msghdr msg = {};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, flags);
    *at = std::chrono::steady_clock::now();
    // After a failed receive the control data means nothing, so n is tested before any header is
    // looked at.
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); n > 0 && c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMP ||
            c->cmsg_len < CMSG_LEN(sizeof(struct timeval)))
            continue;
        struct timeval queued;
        struct timespec real_now;
        std::memcpy(&queued, CMSG_DATA(c), sizeof queued);
        ::clock_gettime(CLOCK_REALTIME, &real_now);
        // The kernel stamps in real time while *at is steady time, so the age is worked out on the
        // real clock and then subtracted. Queued at 10.9 s and read at 12.1 s, it is 2 s plus (100
        // - 900) ms, or 1.2 s; the negative part needs no carry.
        auto age = std::chrono::seconds(real_now.tv_sec - queued.tv_sec) +
                   std::chrono::nanoseconds(real_now.tv_nsec - std::int64_t{queued.tv_usec} * 1000);
        *at -= std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
    }
    return n;
}

}  // namespace felto_test
