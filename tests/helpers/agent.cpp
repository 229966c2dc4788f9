// The program the end-to-end tests give felto to supervise. Whatever its
// arguments, it first writes record.<pid> into $AGENT_DIR (or its working
// folder) with how it was started: signal mask, ignored signals and open
// descriptors (taken before it opens anything), pid, start time, executable,
// working folder and argument vector. It appends "start <pid>" to agent.log
// there, and the other events of its mode as "<word> <pid>"; a SIGABRT that
// ends it is logged as "abort <pid>". Then it does what $AGENT_MODE says:
//   wait (the default)  log "ready", then wait for a signal
//   exit           exit at once, with $AGENT_EXIT_STATUS (default 0)
//   ignore-abort   ignore SIGABRT (only SIGKILL ends it), log "ready", wait
//   close-streams  close stdin, stdout and stderr, live 200 ms, exit 0
//   grandchildren  fork two grandchildren that wait for ever (each logs
//                  "grandchild"), then exit 0 at once
//   own-session    start a session of its own (as a supervisor may start its
//                  child), fork a grandchild and an orphaned great-grandchild
//                  in it (each logs "grandchild"), log "ready", then wait
//   own-session-exit  the same, but exit 0 instead of waiting
//   kill-group     live 300 ms, then send SIGTERM to its own process group
//                  and so end, as a shell script with trap 'kill 0' EXIT does
//                  (only its own group or felto's; any other: exit 4)
//   worker         fork a worker in the child's process group, which logs
//                  "worker"; then log "ready" and wait. $AGENT_WORKER says
//                  where the worker goes: "group" (the default), "own-group"
//                  (a group of its own, as under a shell's "set -m"),
//                  "own-session" (setsid), "double-fork" (fork, setsid, fork
//                  and the middle exits, as a daemon is started: no group,
//                  session or parent link leads to it), "generations" (three
//                  generations deep, each in a session of its own, the last
//                  logging "worker") or "fork-storm" (a worker in a session
//                  of its own that forks a new one every 10 ms, each logging
//                  "worker"); $AGENT_WORKER_IGNORES_ABORT=1 makes the worker
//                  ignore SIGABRT
//   worker-ignores-abort  worker, with a worker that ignores SIGABRT
//   worker-own-session    worker, with a worker in a session of its own
//   daemonize      start a daemon as a program's --daemonize does (fork,
//                  setsid, fork; the daemon logs "daemon" and waits), then
//                  exit 0
//   become-root    when installed set-user-ID root: become root wholly (real,
//                  effective and saved ids), log "ready", then wait; otherwise
//                  log "not-root" and exit 3
// Whatever waits here ends by itself after ten minutes, should a test fail to
// end it. Before anything else, each start logs "overlap <pid>" for every
// worker, grandchild or daemon of an earlier start that is still running:
// a job must never run twice.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "start_state.h"

namespace {

char gLog[PATH_MAX];

// Appends "<word> <pid>" to the log. Async-signal-safe (the abort handler
// calls it): the line is put together by hand, and one write appends it.
void log_event(const char *word, pid_t pid) {
    char line[64];
    std::size_t n = 0;
    for (const char *w = word; *w && n < 40; ++w) line[n++] = *w;
    line[n++] = ' ';
    char digits[16];
    int d = 0;
    unsigned long value = static_cast<unsigned long>(pid);
    do digits[d++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    while (d > 0) line[n++] = digits[--d];
    line[n++] = '\n';
    int fd = ::open(gLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t ignored = ::write(fd, line, n);
    ::close(fd);
}

void on_abort(int) {
    log_event("abort", ::getpid());
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
}

std::string agent_dir() {
    const char *dir = std::getenv("AGENT_DIR");
    if (dir && *dir) return dir;
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? cwd : ".";
}

long long monotonic_ns() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string link_target(const char *link) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
}

// Waits for signals; ends by itself ten minutes after it began.
[[noreturn]] void wait_then_exit() {
    long long until = monotonic_ns() + 600LL * 1000000000LL;
    for (long long now = monotonic_ns(); now < until; now = monotonic_ns())
        ::sleep(static_cast<unsigned>((until - now) / 1000000000LL + 1));
    ::_exit(0);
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

// In a new session: one grandchild, and one great-grandchild whose parent
// has already exited, so that no parent link leads to it.
void start_session_family() {
    ::setsid();
    if (::fork() == 0) {
        log_event("grandchild", ::getpid());
        wait_then_exit();
    }
    pid_t middle = ::fork();
    if (middle == 0) {
        if (::fork() == 0) {
            log_event("grandchild", ::getpid());
            wait_then_exit();
        }
        ::_exit(0);
    }
    ::waitpid(middle, nullptr, 0);
    log_event("ready", ::getpid());
}

// A worker process: set up, logged, and then it lets the child know (it
// closes its end of ready) and waits.
[[noreturn]] void be_worker(bool ignores_abort, int ready) {
    if (ignores_abort) ::signal(SIGABRT, SIG_IGN);
    log_event("worker", ::getpid());
    ::close(ready);
    wait_then_exit();
}

// Forks a process that runs body; the parent goes on.
template <typename Body>
pid_t spawn(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) body();
    return pid;
}

// A worker beside the child, as "worker &" in a shell script starts one (or
// placed as $AGENT_WORKER says); the child logs "ready" once every worker
// has logged.
[[noreturn]] void run_with_worker(bool ignores_abort, std::string how) {
    const char *chosen = std::getenv("AGENT_WORKER");
    if (how.empty()) how = chosen && *chosen ? chosen : "group";
    if (const char *ignores = std::getenv("AGENT_WORKER_IGNORES_ABORT")) ignores_abort = std::strcmp(ignores, "1") == 0;
    int ready[2];
    if (::pipe(ready) != 0) ::_exit(5);
    auto worker = [&] {
        ::close(ready[0]);
        be_worker(ignores_abort, ready[1]);
    };
    if (how == "group") {
        spawn(worker);
    } else if (how == "own-group") {
        spawn([&] {
            ::setpgid(0, 0);
            worker();
        });
    } else if (how == "own-session") {
        spawn([&] {
            ::setsid();
            worker();
        });
    } else if (how == "double-fork") {
        pid_t middle = spawn([&] {
            ::setsid();
            spawn(worker);
            ::_exit(0);
        });
        ::waitpid(middle, nullptr, 0);
    } else if (how == "generations") {
        // The generations between wait too, without the child's pipe.
        spawn([&] {
            ::setsid();
            spawn([&] {
                ::setsid();
                spawn([&] {
                    ::setsid();
                    worker();
                });
                ::close(ready[1]);
                wait_then_exit();
            });
            ::close(ready[1]);
            wait_then_exit();
        });
    } else if (how == "fork-storm") {
        spawn([&] {
            ::setsid();
            ::close(ready[0]);
            for (int n = 0;; ++n) {
                spawn([&] { be_worker(ignores_abort, ready[1]); });
                if (n == 0) ::close(ready[1]);
                ::usleep(10 * 1000);
            }
        });
    } else {
        ::_exit(6);
    }
    ::close(ready[1]);
    char byte;
    [[maybe_unused]] ssize_t ignored = ::read(ready[0], &byte, 1);  // end of file: the worker is set up
    log_event("ready", ::getpid());
    wait_then_exit();
}

// A daemon, as a program's --daemonize starts one: the program exits 0 once
// the daemon has logged.
int daemonize() {
    int ready[2];
    if (::pipe(ready) != 0) return 5;
    pid_t first = spawn([&] {
        ::setsid();
        spawn([&] {
            ::close(ready[0]);
            log_event("daemon", ::getpid());
            ::close(ready[1]);
            wait_then_exit();
        });
        ::_exit(0);
    });
    ::close(ready[1]);
    char byte;
    [[maybe_unused]] ssize_t ignored = ::read(ready[0], &byte, 1);
    ::waitpid(first, nullptr, 0);
    return 0;
}

// A process of an earlier start that still runs: not gone, and no zombie.
bool still_runs(pid_t pid) {
    char path[32], stat[512];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) return false;
    stat[n] = '\0';
    const char *close = std::strrchr(stat, ')');
    return close && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X';
}

// Logs "overlap <pid>" for each worker, grandchild or daemon of an earlier
// start that still runs.
void check_no_overlap() {
    FILE *log = std::fopen(gLog, "re");
    if (!log) return;
    char word[48];
    long pid = 0;
    while (std::fscanf(log, "%47s %ld", word, &pid) == 2) {
        std::string w = word;
        if ((w == "worker" || w == "grandchild" || w == "daemon") && still_runs(static_cast<pid_t>(pid)))
            log_event("overlap", static_cast<pid_t>(pid));
    }
    std::fclose(log);
}

}  // namespace

int main(int argc, char **argv) {
    // A SIGABRT must not leave core files in the test's folders.
    struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);

    // Taken first, before this program opens anything of its own.
    std::string text = start_state::signal_state();
    text += "pid=" + std::to_string(::getpid()) + "\n";
    text += "started_ns=" + std::to_string(monotonic_ns()) + "\n";
    text += "exe=" + link_target("/proc/self/exe") + "\n";
    text += "cwd=" + link_target("/proc/self/cwd") + "\n";
    text += "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) text += "arg=" + std::string(argv[i]) + "\n";
    text += argv[argc] == nullptr ? "argv_terminated=1\n" : "argv_terminated=0\n";

    std::string dir = agent_dir();
    std::snprintf(gLog, sizeof gLog, "%s/agent.log", dir.c_str());
    const char *set_mode = std::getenv("AGENT_MODE");
    const std::string mode = set_mode && *set_mode ? set_mode : "wait";
    ::signal(SIGABRT, mode == "ignore-abort" ? SIG_IGN : on_abort);
    check_no_overlap();
    log_event("start", ::getpid());
    start_state::write_atomically(dir + "/record." + std::to_string(::getpid()), text);

    if (mode == "wait" || mode == "ignore-abort") {
        log_event("ready", ::getpid());
        wait_then_exit();
    }
    if (mode == "exit") {
        const char *status = std::getenv("AGENT_EXIT_STATUS");
        return status ? std::atoi(status) : 0;
    }
    if (mode == "close-streams") {
        ::close(0);
        ::close(1);
        ::close(2);
        ::usleep(200 * 1000);
        return 0;
    }
    if (mode == "grandchildren") {
        for (int i = 0; i < 2; ++i) {
            if (::fork() == 0) {
                log_event("grandchild", ::getpid());
                wait_then_exit();
            }
        }
        return 0;
    }
    if (mode == "own-session" || mode == "own-session-exit") {
        start_session_family();
        if (mode == "own-session-exit") return 0;
        wait_then_exit();
    }
    if (mode == "kill-group") {
        ::usleep(300 * 1000);
        if (!group_is_own_or_feltos()) return 4;
        ::kill(0, SIGTERM);
        return 0;
    }
    if (mode == "worker") run_with_worker(false, "");
    if (mode == "worker-ignores-abort") run_with_worker(true, "group");
    if (mode == "worker-own-session") run_with_worker(false, "own-session");
    if (mode == "daemonize") return daemonize();
    if (mode == "become-root") {
        if (::setresuid(0, 0, 0) != 0) {
            log_event("not-root", ::getpid());
            return 3;
        }
        log_event("ready", ::getpid());
        wait_then_exit();
    }
    std::fprintf(stderr, "agent: unknown mode %s\n", mode.c_str());
    return 2;
}
