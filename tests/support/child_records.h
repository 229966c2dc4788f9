// The records that the recording helper (tests/helpers/sup_record) leaves
// for each launch of it: how each child was started, read back.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace felto_test {

// What one launched child wrote about itself.
struct ChildRecord {
    pid_t pid = 0;
    long long started_ns = 0;  // CLOCK_MONOTONIC, the clock of steady_clock
    std::string exe, cwd, sigblk, sigign, fds;
    std::vector<std::string> args;
    bool argv_terminated = false;
};

ChildRecord parse_record(const std::string &text);
// Every finished record in dir, oldest launch first.
std::vector<ChildRecord> read_records(const std::string &dir);
// Whether signal sig is set in a mask as /proc/PID/status shows it (hex).
bool mask_has(const std::string &hex_mask, int sig);

}  // namespace felto_test
