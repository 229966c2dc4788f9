/*
 * Formats the expected message lines from pids, paths and sizes, without reading any state. Apart
 * from buffer_message, the results carry no line feed, so a test comparing raw output has to allow
 * for it.
 */
#include "messages.h"

namespace felto_test {

std::string run_line(pid_t child) { return "Run Program PID is = " + std::to_string(child); }

std::string received_line(pid_t felto, const char *signal_name) {
    return "[" + std::to_string(felto) + "] received " + signal_name;
}

std::string to_kill_line(pid_t felto, pid_t child) {
    return "[" + std::to_string(felto) + "] to kill child process " + std::to_string(child);
}

std::string terminated_line(pid_t child) { return "child " + std::to_string(child) + " terminated"; }

std::string write_line(const std::string &path, bool ok) { return "write " + path + (ok ? " ok" : " fail"); }

// With have 16 and need 40 the text reads "bufferSize=16, require=40".
std::string buffer_message(unsigned long have, unsigned long need) {
    return "buffer is not enough, bufferSize=" + std::to_string(have) + ", require=" + std::to_string(need) + "\n";
}

}  // namespace felto_test
