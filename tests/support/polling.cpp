/*
 * Polls a condition against a steady_clock deadline, sleeping between checks, and reads the
 * monotonic clock in nanoseconds.
 */
#include "polling.h"

#include <time.h>

#include <thread>

namespace felto_test {

bool wait_until(const std::function<bool()> &done, Ms timeout, Ms step) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    // One last check catches a condition that came true during the final sleep, and serves a
    // timeout of zero.
    return done();
}

long long now_ns() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace felto_test
