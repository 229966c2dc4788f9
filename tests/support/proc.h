// Readers of /proc for the tests: a process's state and kin, its children
// and zombies, its descriptors, its mapped libraries and its environment.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace felto_test {

// The fields of /proc/PID/stat the tests use.
struct ProcStat {
    char state = 0;  // R, S, D, T, Z, ...
    pid_t parent = 0;
    pid_t group = 0;    // process group id
    pid_t session = 0;  // session id
};
std::optional<ProcStat> read_proc_stat(pid_t pid);  // nullopt once it is gone

char process_state(pid_t pid);  // the state letter, or 0 if it is gone
pid_t parent_of(pid_t pid);     // 0 if it is gone
bool process_alive(pid_t pid);  // exists and is not a zombie

std::vector<pid_t> all_pids();  // every process in /proc
std::vector<pid_t> children_of(pid_t parent);  // live children and zombies, by a scan of /proc
std::vector<pid_t> zombie_children_of(pid_t parent);
// Zombie children of parent that it has still not reaped a second later; one
// caught between its exit and the parent's SIGCHLD handler is not a fault.
// Waits only until the zombies seen first are reaped.
std::vector<pid_t> lasting_zombies(pid_t parent);

int fd_count(pid_t pid);  // entries of /proc/PID/fd, or -1 if it is gone
// The smallest of a few samples, so that a descriptor held for an instant
// (the handle of a child being replaced) does not count.
int settled_fd_count(pid_t pid);

// How often the process has gone to sleep so far (its voluntary context
// switches), -1 once it is gone.
long sleeps_of(pid_t pid);

// The file names of the shared objects a process maps ("libc.so.6", ...).
std::set<std::string> mapped_libraries(pid_t pid);
// True if the environment the process was started with holds entry ("NAME=value").
bool environment_has(pid_t pid, const std::string &entry);

}  // namespace felto_test
