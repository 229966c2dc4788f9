// The records that the test agent (tests/helpers/agent.cpp) leaves for each
// launch of it, and the launcher (tests/helpers/launcher.cpp) for itself:
// how each process was started, read back.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace felto_test {

// What one launched process wrote about its start.
struct LaunchRecord {
    pid_t pid = 0;
    long long started_ns = 0;  // CLOCK_MONOTONIC, the clock of steady_clock
    std::string exe, cwd, sigblk, sigign, fds;
    std::vector<std::string> args;
    bool argv_terminated = false;
};

LaunchRecord parse_record(const std::string &text);
// The finished records in dir ("record.<pid>", never one still being
// written), oldest launch first.
std::vector<LaunchRecord> read_records(const std::string &dir);
// Whether signal sig is set in a mask as /proc/PID/status shows it (hex).
bool mask_has(const std::string &hex_mask, int sig);

}  // namespace felto_test
