// The processes below felto: its children, theirs, and so on. felto is the
// child subreaper of all of them, so a process whose parent dies comes back
// to felto, and nothing leaves the tree by setsid, by job control or by a
// double fork. The tree is read from the kernel, through
// /proc/<pid>/task/<tid>/children.
//
// Invariant: a signal goes only to a process felto has proven is the one it
// found. Its /proc/<pid> folder is opened first; its parent, read through
// that descriptor, must be felto or a process proven before it; and the
// signal is sent through the same descriptor (pidfd_send_signal takes a
// /proc/<pid> folder), so a pid reused meanwhile is never signalled. (A
// kernel before 5.1 has no such call: kill follows the proof there.)
//
// The strays: processes the hardware library's query left that outlived its
// kill grace (stuck in the kernel). They are never the job's, and are
// forgotten once felto reaps them.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "utils.h"

namespace {

// The processes one walk handles; a larger tree is handled over the walks
// that follow, each of which ends what it found.
constexpr int kMaxWalk = 256;
constexpr int kMaxStrays = 16;

struct Found {
    int pid;
    int parent;
};

int gStrays[kMaxStrays];
int gStrayCount = 0;

bool is_stray(int pid) {
    for (int i = 0; i < gStrayCount; ++i)
        if (gStrays[i] == pid) return true;
    return false;
}

// Parent and group from the stat file under the process's folder. The name
// in field 2 may hold blanks and parentheses: the fields that follow start
// after its last ')', as ") <state> <ppid> <pgrp> ".
bool read_parent_and_group(int proc_dir, int *ppid, int *pgrp) {
    UniqueFd fd(::openat(proc_dir, "stat", O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char stat[512];
    ssize_t n;
    do n = ::read(fd.get(), stat, sizeof stat - 1);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    stat[n] = '\0';
    const char *close = std::strrchr(stat, ')');
    if (!close || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return false;
    char *end = nullptr;
    long parent = std::strtol(close + 4, &end, 10);
    if (end == close + 4 || *end != ' ') return false;
    const char *number = end + 1;
    long group = std::strtol(number, &end, 10);
    if (end == number || *end != ' ') return false;
    *ppid = static_cast<int>(parent);
    *pgrp = static_cast<int>(group);
    return true;
}

// Adds every process whose parent is parent to the walk, looking at each
// process in /proc.
bool add_children_by_scan(int parent, Found *walk, int &count) {
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return false;
    return for_each_dir_entry(proc.get(), [&](const char *name) {
        if (*name < '1' || *name > '9' || count >= kMaxWalk) return;
        UniqueFd dir(::openat(proc.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int ppid = 0, group = 0;
        if (dir && read_parent_and_group(dir.get(), &ppid, &group) && ppid == parent)
            walk[count++] = {std::atoi(name), parent};
    });
}

// Adds the children of the process whose /proc folder is open on proc_dir
// (of every thread of it) to the walk; false when they cannot be read. A
// kernel built without those lists has them found by a look at every
// process's parent instead.
bool add_children(int proc_dir, int parent, Found *walk, int &count) {
    UniqueFd tasks(::openat(proc_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tasks) return false;
    bool read_all = true, no_lists = false;
    bool listed = for_each_dir_entry(tasks.get(), [&](const char *tid) {
        if (*tid < '1' || *tid > '9') return;
        char path[300];  // a name of the folder, then "/children"
        std::snprintf(path, sizeof path, "%s/children", tid);
        UniqueFd list(::openat(tasks.get(), path, O_RDONLY | O_CLOEXEC));
        if (!list) {
            // ENOENT: a thread that ended, or a kernel without the lists.
            no_lists = no_lists || (errno == ENOENT && ::faccessat(tasks.get(), tid, F_OK, 0) == 0);
            read_all = read_all && errno == ENOENT;
            return;
        }
        // "pid pid pid ": a number may run across two reads.
        char buf[256];
        long pid = 0;
        for (;;) {
            ssize_t n = ::read(list.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) read_all = false;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] >= '0' && buf[i] <= '9') {
                    pid = pid * 10 + (buf[i] - '0');
                } else if (pid > 0) {
                    if (count < kMaxWalk) walk[count++] = {static_cast<int>(pid), parent};
                    pid = 0;
                }
            }
        }
    });
    if (no_lists) return add_children_by_scan(parent, walk, count);
    return listed && read_all;
}

int send_signal(int proc_dir, int pid, int sig) {
#ifdef SYS_pidfd_send_signal
    int rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, proc_dir, sig, nullptr, 0));
    if (rc == 0 || errno != ENOSYS) return rc;
#else
    (void)proc_dir;
#endif
    return ::kill(pid, sig);
}

}  // namespace

int signal_descendants(int sig, int skip_group) {
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Found walk[kMaxWalk];
    int count = 0;
    if (!proc || !self || !add_children(self.get(), static_cast<int>(::getpid()), walk, count)) {
        output_error("/proc/self/task/*/children");
        return -1;
    }
    int found = 0;
    for (int next = 0; next < count; ++next) {
        const Found f = walk[next];
        if (is_stray(f.pid)) continue;
        char name[16];
        std::snprintf(name, sizeof name, "%d", f.pid);
        UniqueFd dir(::openat(proc.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int parent = 0, group = 0;
        // Gone since it was listed, or not the process that was listed.
        if (!dir || !read_parent_and_group(dir.get(), &parent, &group) || parent != f.parent) continue;
        ++found;
        // Its children first: once it is killed they come back to felto.
        add_children(dir.get(), f.pid, walk, count);
        if (sig == 0 || group == skip_group) continue;
        if (send_signal(dir.get(), f.pid, sig) != 0 && errno != ESRCH) output_error("kill()");
    }
    return found;
}

void note_strays() {
    UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Found walk[kMaxWalk];
    int count = 0;
    if (self) add_children(self.get(), static_cast<int>(::getpid()), walk, count);
    for (int i = 0; i < count && gStrayCount < kMaxStrays; ++i)
        if (!is_stray(walk[i].pid)) gStrays[gStrayCount++] = walk[i].pid;
}

void forget_stray(int pid) {
    for (int i = 0; i < gStrayCount; ++i)
        if (gStrays[i] == pid) gStrays[i] = gStrays[--gStrayCount];
}
