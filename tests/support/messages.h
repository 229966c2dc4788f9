// The lines felto writes, built the way felto builds them, so that a test
// names a message once and every suite spells it the same.
#pragma once

#include <sys/types.h>

#include <string>

namespace felto_test {

std::string run_line(pid_t child);                            // "Run Program PID is = <child>"
std::string received_line(pid_t felto, const char *signal_name);  // "[<felto>] received SIGTERM"
std::string to_kill_line(pid_t felto, pid_t child);           // "[<felto>] to kill child process <child>"
std::string terminated_line(pid_t child);                     // "child <child> terminated" (stdout)
std::string write_line(const std::string &path, bool ok);     // "write <path> ok" or "... fail"
// The reader's report of a value too long for its buffer, with its line feed.
std::string buffer_message(unsigned long have, unsigned long need);
inline const char *const kProbeGone = "kill(): No such process";

}  // namespace felto_test
