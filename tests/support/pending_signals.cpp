#include "pending_signals.h"

#include <cstdio>
#include <string>

#include "files.h"
#include "text.h"

namespace felto_test {

namespace {

// The hexadecimal signal set on the line "<field>:\t..." of a status text.
unsigned long long signal_set(const std::string &status, const char *field) {
    std::string label = std::string("\n") + field + ":";
    auto at = status.find(label);
    unsigned long long set = 0;
    if (at != std::string::npos) std::sscanf(status.c_str() + at + label.size(), "%llx", &set);
    return set;
}

}  // namespace

bool signal_pending(pid_t pid, int sig) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    unsigned long long bit = 1ULL << (sig - 1);
    return ((signal_set(status, "ShdPnd") | signal_set(status, "SigPnd")) & bit) != 0;
}

}  // namespace felto_test
