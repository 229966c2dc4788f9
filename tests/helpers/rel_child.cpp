// A misbehaving child for felto's fault-injection tests.
//
//   rel_child <mode> <log>
//
// Every start appends "start <pid>" to <log> first, so a test can count
// relaunches without reading felto's output. Modes:
//   exit-now       exit 0 at once
//   close-streams  close stdin, stdout and stderr, live 200 ms, exit 0
//   ignore-abort   ignore SIGABRT, append "ready <pid>", then sleep for ever
//   grandchildren  fork two grandchildren that sleep for ever (each appends
//                  "grandchild <pid>"), then exit 0 at once
//   own-session    start a session of its own (as a supervisor may start its
//                  child), fork a grandchild and an orphaned great-grandchild
//                  in it (each appends "grandchild <pid>"), append
//                  "ready <pid>", then sleep
//   own-session-exit  the same, but exit 0 instead of sleeping
//   kill-group     live 300 ms, then send SIGTERM to its own process group
//                  and so end, as a shell script with trap 'kill 0' EXIT does
//                  (only its own group or felto's; any other: exit 4)
//   sleep          append "ready <pid>", then sleep
//   worker         fork a worker in its own process group, which appends
//                  "worker <pid>"; then append "ready <pid>" and sleep
//   worker-ignores-abort  the same, with a worker that ignores SIGABRT
//   worker-own-session    the same, with a worker that starts a session of
//                  its own first (it leaves the job)
//   become-root    when installed set-user-ID root: become root wholly
//                  (real, effective and saved ids), append "ready <pid>",
//                  then sleep; otherwise append "not-root <pid>" and exit 3
// Whatever sleeps here ends by itself after ten minutes, should a test fail
// to end it.
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void append(const char *log, const char *what, pid_t pid) {
    int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[64];
    int n = std::snprintf(line, sizeof line, "%s %d\n", what, static_cast<int>(pid));
    if (n > 0) [[maybe_unused]] ssize_t ignored = ::write(fd, line, static_cast<std::size_t>(n));
    ::close(fd);
}

// kill 0 reaches the whole process group: only this child's own (felto gave
// it a session) or, where that is missing, felto's (the tests start felto in
// a group of its own). Any other group may hold the test runner.
bool group_is_own_or_feltos() {
    pid_t group = ::getpgrp();
    if (group == ::getpid()) return true;
    char path[32], comm[32] = {};
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(group));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, comm, sizeof comm - 1);
    ::close(fd);
    return n > 0 && std::strcmp(comm, "felto\n") == 0;
}

[[noreturn]] void sleep_for_ever() {
    for (;;) ::pause();
}

[[noreturn]] void sleep_then_exit() {
    ::sleep(600);
    ::_exit(0);
}

// In a new session: one grandchild, and one great-grandchild whose parent
// has already exited, so that no parent link leads to it.
void start_session_family(const char *log) {
    ::setsid();
    if (::fork() == 0) {
        append(log, "grandchild", ::getpid());
        sleep_then_exit();
    }
    pid_t middle = ::fork();
    if (middle == 0) {
        if (::fork() == 0) {
            append(log, "grandchild", ::getpid());
            sleep_then_exit();
        }
        ::_exit(0);
    }
    ::waitpid(middle, nullptr, 0);
    append(log, "ready", ::getpid());
}

// A worker beside the child, as "worker &" in a shell script starts one; the
// child appends "ready" once the worker is set up.
[[noreturn]] void run_with_worker(const char *log, bool ignores_abort, bool own_session) {
    int ready[2];
    if (::pipe(ready) != 0) ::_exit(5);
    if (::fork() == 0) {
        if (own_session) ::setsid();
        if (ignores_abort) std::signal(SIGABRT, SIG_IGN);
        append(log, "worker", ::getpid());
        ::close(ready[1]);
        sleep_then_exit();
    }
    ::close(ready[1]);
    char byte;
    [[maybe_unused]] ssize_t ignored = ::read(ready[0], &byte, 1);  // end of file: the worker is set up
    append(log, "ready", ::getpid());
    sleep_then_exit();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    const char *mode = argv[1];
    const char *log = argv[2];
    append(log, "start", ::getpid());

    if (std::strcmp(mode, "exit-now") == 0) return 0;
    if (std::strcmp(mode, "close-streams") == 0) {
        ::close(0);
        ::close(1);
        ::close(2);
        ::usleep(200 * 1000);
        return 0;
    }
    if (std::strcmp(mode, "ignore-abort") == 0) {
        std::signal(SIGABRT, SIG_IGN);
        append(log, "ready", ::getpid());
        sleep_for_ever();
    }
    if (std::strcmp(mode, "own-session") == 0) {
        start_session_family(log);
        sleep_then_exit();
    }
    if (std::strcmp(mode, "own-session-exit") == 0) {
        start_session_family(log);
        return 0;
    }
    if (std::strcmp(mode, "kill-group") == 0) {
        ::usleep(300 * 1000);
        if (!group_is_own_or_feltos()) return 4;
        ::kill(0, SIGTERM);
        return 0;
    }
    if (std::strcmp(mode, "sleep") == 0) {
        append(log, "ready", ::getpid());
        sleep_then_exit();
    }
    if (std::strcmp(mode, "worker") == 0) run_with_worker(log, false, false);
    if (std::strcmp(mode, "worker-ignores-abort") == 0) run_with_worker(log, true, false);
    if (std::strcmp(mode, "worker-own-session") == 0) run_with_worker(log, false, true);
    if (std::strcmp(mode, "become-root") == 0) {
        if (::setresuid(0, 0, 0) != 0) {
            append(log, "not-root", ::getpid());
            return 3;
        }
        append(log, "ready", ::getpid());
        sleep_then_exit();
    }
    if (std::strcmp(mode, "grandchildren") == 0) {
        for (int i = 0; i < 2; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                append(log, "grandchild", ::getpid());
                sleep_for_ever();
            }
        }
        return 0;
    }
    return 2;
}
