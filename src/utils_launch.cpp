// The launch: the child's path and arguments prepared in full before fork,
// its exec, and the report of whether that exec succeeded.
//
// Invariant: the child starts with exactly what felto was started with
// (utils_inherit.cpp), and everything it needs is prepared before fork:
// between fork and exec it makes only async-signal-safe calls.
//
// Invariant: the launch never waits for the exec. A close-on-exec pipe tells
// the loop later whether the program started (end of file) or why it could
// not (the exec's errno).
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "utils.h"

extern char **environ;

namespace {

// The search path when PATH is unset, as the C library's execvp uses.
constexpr const char *kDefaultSearchPath = "/bin:/usr/bin";
// How a script without "#!" is run, as execvp does.
constexpr const char *kShell = "/bin/sh";

// The read end of the last launch's exec report, -1 once read.
int gExecReportFd = -1;

struct LaunchPlan {
    char path[kPathBufferSize];       // the folder joined with the name
    bool run_beside;                  // that path exists: execv it, no search
    const char *name;                 // as configured: argv[0], and what the search looks for
    const char *search_path;          // PATH, or the default, for a bare name
    char words[kConfigTextSize];      // the parameter string, split in place
    char *argv[kArgvSlots];
    char *shell_argv[kArgvSlots + 1]; // /bin/sh, the script, then argv[1..]
    int report_fd;                    // write end of the exec report (close-on-exec)
};

void prepare_plan(LaunchPlan &plan, const char *dir, const char *name, const char *param) {
    plan.path[0] = '\0';
    str_combine_path_file(plan.path, dir, name);
    plan.run_beside = is_file_exist(plan.path);
    plan.name = name;
    const char *search = std::getenv("PATH");
    plan.search_path = search ? search : kDefaultSearchPath;

    plan.words[0] = '\0';
    if (param) {
        std::strncpy(plan.words, param, sizeof plan.words - 1);
        plan.words[sizeof plan.words - 1] = '\0';
    }
    str_array_null(plan.argv, kArgvSlots);
    plan.argv[0] = const_cast<char *>(name);
    str_split_to_array(plan.argv + 1, plan.words, " ", kArgvSlots - 2);

    str_array_null(plan.shell_argv, kArgvSlots + 1);
    plan.shell_argv[0] = const_cast<char *>(kShell);
    for (int i = 1; i < kArgvSlots && plan.argv[i]; ++i) plan.shell_argv[i + 1] = plan.argv[i];
}

// --- In the child, between fork and exec: async-signal-safe calls only.

std::size_t append_text(char *out, std::size_t pos, std::size_t size, const char *text) {
    while (text && *text && pos < size) out[pos++] = *text++;
    return pos;
}

// "<what>: <error text>\n" as perror writes it, in one write.
void child_report(const char *what, int err) {
    char line[160];
    std::size_t pos = append_text(line, 0, sizeof line, what);
    pos = append_text(line, pos, sizeof line, ": ");
    pos = append_text(line, pos, sizeof line, error_text(err));
    pos = append_text(line, pos, sizeof line, "\n");
    output_write_from_child(line, pos);
}

// One exec of candidate, falling back to the shell for a file without "#!"
// as execvp does; returns with errno set when it failed.
void exec_candidate(const LaunchPlan &plan, const char *candidate) {
    ::execve(candidate, plan.argv, environ);
    if (errno != ENOEXEC) return;
    char **shell_argv = const_cast<char **>(plan.shell_argv);
    shell_argv[1] = const_cast<char *>(candidate);
    ::execve(kShell, shell_argv, environ);
    errno = ENOEXEC;
}

// The search of execvp through the folders of the search path, done with
// execve alone: an empty entry is the working folder; a folder that cannot
// hold the file is passed over; permission refused anywhere is reported if
// nothing else ran.
void exec_through_search_path(const LaunchPlan &plan) {
    if (plan.name[0] == '\0') {
        errno = ENOENT;
        return;
    }
    if (std::strchr(plan.name, '/')) {
        exec_candidate(plan, plan.name);
        return;
    }
    std::size_t name_len = std::strlen(plan.name);
    bool refused = false;
    const char *entry = plan.search_path;
    for (;;) {
        const char *end = std::strchr(entry, ':');
        std::size_t dir_len = end ? static_cast<std::size_t>(end - entry) : std::strlen(entry);
        char candidate[kLongPathSize];
        if (dir_len + 1 + name_len < sizeof candidate) {
            std::size_t pos = 0;
            if (dir_len > 0) {
                std::memcpy(candidate, entry, dir_len);
                candidate[dir_len] = '/';
                pos = dir_len + 1;
            }
            std::memcpy(candidate + pos, plan.name, name_len + 1);
            exec_candidate(plan, candidate);
            if (errno == EACCES)
                refused = true;
            else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV &&
                     errno != ETIMEDOUT)
                return;
        }
        if (!end) break;
        entry = end + 1;
    }
    errno = refused ? EACCES : ENOENT;
}

// The exec failed: its errno goes to the parent through the report pipe. A
// successful exec closes the pipe instead, which the parent reads as "started".
void report_exec_error(const LaunchPlan &plan, int err) {
    [[maybe_unused]] ssize_t ignored = ::write(plan.report_fd, &err, sizeof err);
}

[[noreturn]] void run_child(const LaunchPlan &plan, const sigset_t &parent_mask) {
    // A session of its own, whose process group it leads: the job's group,
    // which is not felto's.
    ::setsid();
    inherited_restore_signals(parent_mask);
    int err;
    if (plan.run_beside) {
        ::execve(plan.path, plan.argv, environ);
        err = errno;
        child_report("child execv()", err);
    } else {
        exec_through_search_path(plan);
        err = errno;
        child_report("child execvp()", err);
    }
    report_exec_error(plan, err);
    // _exit: the child must not run felto's exit handlers.
    ::_exit(255);
}

}  // namespace

int exec_report_fd() {
    return gExecReportFd;
}

ExecReport exec_report_take(int *exec_errno) {
    if (gExecReportFd < 0) return ExecReport::None;
    int err = 0;
    ssize_t n;
    do n = ::read(gExecReportFd, &err, sizeof err);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return ExecReport::None;
    if (n < 0) {
        output_error("read()");  // tried again on the next call
        return ExecReport::None;
    }
    ::close(gExecReportFd);
    gExecReportFd = -1;
    if (n == static_cast<ssize_t>(sizeof err)) {
        *exec_errno = err;
        return ExecReport::Failed;
    }
    return ExecReport::Started;
}

int process_launch(int *pid, const char *dir, const char *name, const char *param) {
    // The exec report: the child writes to it only when its exec fails.
    int report[2];
    if (::pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
        output_error("pipe2()");
        return -1;
    }
    LaunchPlan plan;
    prepare_plan(plan, dir, name, param);
    plan.report_fd = report[1];
    inherited_close_others_on_exec();
    sigset_t parent_mask;
    pid_t child = fork_clean(&parent_mask);
    if (child == 0) run_child(plan, parent_mask);
    int saved = errno;
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        errno = saved;
        output_error("fork()");
        return -1;
    }
    if (gExecReportFd >= 0) ::close(gExecReportFd);
    gExecReportFd = report[0];
    job_begin(child);
    *pid = child;
    return 1;
}

void str_split_to_array(char **out, char *text, const char *delims, int max) {
    if (!out || !text || !delims) return;
    int count = 0;
    char *p = text;
    while (count < max) {
        p += std::strspn(p, delims);
        if (*p == '\0') break;
        out[count++] = p;
        p += std::strcspn(p, delims);
        if (*p == '\0') break;
        *p++ = '\0';
    }
}

void str_array_null(char **arr, int count) {
    for (int i = 0; i < count; ++i) arr[i] = nullptr;
}
