// Waiting in the tests: poll a condition with a deadline, and read the
// monotonic clock that children stamp their records with.
#pragma once

#include <chrono>
#include <functional>

namespace felto_test {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Polls until done() is true or the timeout passes; returns done().
bool wait_until(const std::function<bool()> &done, Ms timeout, Ms step = Ms(10));

// CLOCK_MONOTONIC in nanoseconds, the clock of steady_clock.
long long now_ns();

}  // namespace felto_test
