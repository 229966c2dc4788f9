// Starts a program with a chosen signal state and output, the way a service
// manager or a shell might start felto:
//   launcher [--block=N]... [--ignore=N]... [--record=FILE] [--broken-output] -- PROGRAM [ARGS...]
// It first resets every signal to its default action with nothing blocked,
// then blocks or ignores the given signal numbers, optionally writes its own
// state (as the agent does) to FILE, and with --broken-output points stdout
// and stderr at a pipe whose reading end is already closed. Then it execs.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "start_state.h"

namespace {

void reset_signals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool point_output_at_closed_pipe() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    ::close(fds[0]);
    bool ok = ::dup2(fds[1], STDOUT_FILENO) >= 0 && ::dup2(fds[1], STDERR_FILENO) >= 0;
    ::close(fds[1]);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    reset_signals();
    std::string record;
    bool broken_output = false;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const char *a = argv[i];
        if (std::strncmp(a, "--block=", 8) == 0) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, std::atoi(a + 8));
            ::sigprocmask(SIG_BLOCK, &set, nullptr);
        } else if (std::strncmp(a, "--ignore=", 9) == 0) {
            ::signal(std::atoi(a + 9), SIG_IGN);
        } else if (std::strncmp(a, "--record=", 9) == 0) {
            record = a + 9;
        } else if (std::strcmp(a, "--broken-output") == 0) {
            broken_output = true;
        } else {
            std::fprintf(stderr, "launcher: unknown option %s\n", a);
            return 2;
        }
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "launcher: no program\n");
        return 2;
    }
    if (!record.empty() && !start_state::write_atomically(record, start_state::signal_state())) return 2;
    if (broken_output && !point_output_at_closed_pipe()) return 2;
    ::execv(argv[i + 1], argv + i + 1);
    return 127;
}
