// A stand-in for systemd's side of the notification protocol: a bound
// datagram socket that the test owns, named in felto's NOTIFY_SOCKET, which
// collects felto's notifications with the time each arrived.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "felto_run.h"
#include "polling.h"

namespace felto_test {

class NotifyManager {
public:
    // Bound at path.
    explicit NotifyManager(const std::string &path);
    // The manager of a felto: bound at path (open to any user, for a felto
    // that runs as another), named in the options' NOTIFY_SOCKET, with a
    // watchdog interval (WATCHDOG_USEC) when one is given.
    NotifyManager(const std::string &path, RunOptions &options, const char *watchdog_usec);
    ~NotifyManager();
    NotifyManager(const NotifyManager &) = delete;
    NotifyManager &operator=(const NotifyManager &) = delete;

    bool bound() const { return bound_; }
    int fd() const { return fd_; }

    struct Message {
        std::string text;
        std::chrono::steady_clock::time_point at;  // when the kernel queued it
    };
    // Collects what arrives for the given time.
    void listen(Ms duration);
    // Collects what is queued now, without waiting: once felto has ended,
    // everything it said.
    void take_queued();
    // Collects until a notification holding text has arrived (or the timeout).
    bool listen_until(const std::string &text, Ms timeout);
    // Collects until count watchdog pings have arrived in all (or the timeout).
    bool listen_for_pings(std::size_t count, Ms timeout);
    // The notifications other than the watchdog's pings, in order.
    std::vector<std::string> states() const;
    std::vector<std::chrono::steady_clock::time_point> pings() const;

    std::vector<Message> messages;

private:
    ssize_t receive(char *buf, std::size_t size, std::chrono::steady_clock::time_point *at, int flags = 0);

    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace felto_test
