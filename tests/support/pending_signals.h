// Whether a signal waits for delivery to a process, as /proc/PID/status shows
// it. A test that holds a process stopped can wait for the signal itself
// rather than for what caused it: a child under qemu's user-mode emulation runs
// a second host thread, so it shows as a zombie before its parent is told.
#pragma once

#include <sys/types.h>

namespace felto_test {

// True if sig is pending for the process pid as a whole or for its main
// thread; false if it is not, or the process cannot be read.
bool signal_pending(pid_t pid, int sig);

}  // namespace felto_test
