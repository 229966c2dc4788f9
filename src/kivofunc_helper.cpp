// The platform query in a helper process: felto forks a short-lived helper
// (its own code, no exec) that opens the hardware library, queries it, reads
// the board identity with cJSON and closes both again, exactly as the query
// runs in one process. It hands back what it found through one pipe, and
// its stdout and stderr lines through two more; felto reads them against a
// deadline, ends the helper's process group and reaps the helper.
//
// Invariants kept here:
// - felto's own process never runs the library's code or cJSON's, so no
//   descriptor, thread, mapping, timer, signal disposition or mask of theirs
//   can reach felto or its child.
// - The helper leads a process group of its own, so nothing the library
//   sends to "its group" reaches felto. When the query ends (an answer, a
//   crash, an exit or the deadline), felto sends that group SIGKILL while the
//   unreaped helper proves its id (utils_process.cpp): nothing the library
//   started outlives the query. Should felto die first, the helper's
//   parent-death signal makes it end its group itself.
// - The helper starts from a clean state: the signal mask and dispositions
//   felto was started with, and none of felto's timers (they do not survive
//   a fork, so nothing in the helper may assume one).
// - felto never blocks on the helper: its pipes are read without blocking,
//   and the wait has a deadline on the monotonic clock that signals can end
//   early, never extend. SIGTERM and SIGINT keep felto's inherited action
//   until the service installs its handlers, so by default they end felto
//   here at once, and the helper's group with it.
// - Bytes from the helper never steer felto: its answer is judged whole once
//   it is gone (kivofunc_answer.cpp), and its lines go through felto's
//   writer, which escapes control bytes; a line's own priority ("<3>") is
//   kept, never above error.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kivofunc.h"
#include "utils.h"

int gKivoDeadlineMs = kKivoDeadlineMs;

namespace {

// A relayed line longer than this is passed on in pieces, each a line.
constexpr std::size_t kLineSize = 512;
// The helper's status when felto was gone before the parent-death signal
// was set, or its streams could not be pointed at felto.
constexpr int kHelperSetupFailed = 125;

// ---------------------------------------------------------------------------
// The helper's side.

// The helper's own group, which its parent-death handler ends, and felto.
volatile std::sig_atomic_t gOwnGroup = 0;
volatile std::sig_atomic_t gFelto = 0;

// Acts only once felto is gone, so that a library's own use of the signal
// ends nothing.
void end_own_group(int) {
    if (::getppid() != gFelto) ::kill(-gOwnGroup, SIGKILL);
}

// felto dies: the helper's group goes with it. A real-time signal, which
// neither felto nor a C library uses for anything else.
int felto_gone_signal() { return SIGRTMAX; }

// Where the kernel (or an emulator, which keeps the top signals for itself)
// refuses that signal, the helper is killed alone.
bool arm_parent_death() {
    struct sigaction on_gone = {};
    on_gone.sa_handler = end_own_group;
    if (::sigaction(felto_gone_signal(), &on_gone, nullptr) == 0 &&
        ::prctl(PR_SET_PDEATHSIG, felto_gone_signal()) == 0)
        return true;
    struct sigaction by_default = {};
    by_default.sa_handler = SIG_DFL;
    ::sigaction(felto_gone_signal(), &by_default, nullptr);
    return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
}

[[noreturn]] void run_helper(pid_t felto, int answer_fd, int out_fd, int err_fd, sigset_t mask) {
    ::setpgid(0, 0);
    gOwnGroup = ::getpid();
    gFelto = felto;
    if (!arm_parent_death() || ::getppid() != felto) ::_exit(kHelperSetupFailed);
    if (::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) ::_exit(kHelperSetupFailed);
    ::close(out_fd);
    ::close(err_fd);
    sigdelset(&mask, felto_gone_signal());
    inherited_restore_signals(mask);
    output_open_helper_streams();
    answer_open(answer_fd);
    kivo_query_in_process();
    answer_finish();
    // The library's stdio goes out before the helper ends; _exit, so that
    // nothing of felto's (exit handlers) runs twice.
    std::fflush(nullptr);
    ::_exit(0);
}

// The helper's lines, passed on whole through felto's own writer.
struct LineRelay {
    OutputStream stream;
    Severity usual;  // of a line without a priority of its own
    char text[kLineSize];
    std::size_t used;
    bool continuing;  // the text continues a line passed on in part
    Severity current;
};

// A line's own "<N>" priority, never above an error; the usual one without.
Severity severity_of(const char *text, std::size_t len, Severity usual, std::size_t *prefix) {
    *prefix = 0;
    if (len < 3 || text[0] != '<' || text[1] < '0' || text[1] > '7' || text[2] != '>') return usual;
    *prefix = 3;
    int level = text[1] - '0';
    return static_cast<Severity>(level < static_cast<int>(Severity::Error) ? static_cast<int>(Severity::Error) : level);
}

// Passes on the first len bytes, as one line.
void pass_on(LineRelay &r, std::size_t len) {
    std::size_t prefix = 0;
    if (!r.continuing) r.current = severity_of(r.text, len, r.usual, &prefix);
    bool whole = r.text[len - 1] == '\n';
    char line[kLineSize + 1];
    std::memcpy(line, r.text + prefix, len - prefix);
    std::size_t line_len = len - prefix;
    if (!whole) line[line_len++] = '\n';
    output_write(r.stream, r.current, line, line_len);
    r.continuing = !whole;
    std::memmove(r.text, r.text + len, r.used - len);
    r.used -= len;
}

// Reads what the pipe holds now and passes on every whole line; false once
// the pipe is closed or failed.
bool relay_lines(int fd, LineRelay &r) {
    for (;;) {
        ssize_t n = ::read(fd, r.text + r.used, sizeof r.text - r.used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n < 0) output_error("read()");
        if (n <= 0) return false;
        r.used += static_cast<std::size_t>(n);
        while (const void *end = std::memchr(r.text, '\n', r.used))
            pass_on(r, static_cast<std::size_t>(static_cast<const char *>(end) - r.text) + 1);
        if (r.used == sizeof r.text) pass_on(r, r.used);
    }
}

struct Helper {
    GroupLeader leader = kNoLeader;
    UniqueFd answer;
    UniqueFd out;
    UniqueFd err;
    AnswerIn answer_in{};
    LineRelay out_lines{OutputStream::Out, Severity::Info, {}, 0, false, Severity::Info};
    LineRelay err_lines{OutputStream::Err, Severity::Debug, {}, 0, false, Severity::Debug};
    bool timed_out = false;
};

void read_pipes(Helper &h) {
    if (h.answer && !answer_read(h.answer.get(), h.answer_in)) h.answer.reset();
    if (h.out && !relay_lines(h.out.get(), h.out_lines)) h.out.reset();
    if (h.err && !relay_lines(h.err.get(), h.err_lines)) h.err.reset();
}

// Reads the pipes until the helper has ended or the deadline has passed;
// true once it has ended.
bool wait_for_helper(Helper &h, std::int64_t deadline_ms) {
    for (;;) {
        struct pollfd p[3] = {{h.answer.get(), POLLIN, 0}, {h.out.get(), POLLIN, 0}, {h.err.get(), POLLIN, 0}};
        int ended = leader_wait(h.leader, deadline_ms, p, 3);
        read_pipes(h);
        if (ended < 0) output_error("waitid()");
        if (ended != 0) return ended == 1;
        if (monotonic_ms() >= deadline_ms) return false;
    }
}

// The one line for a helper that did not answer in full.
void report(const Helper &h, bool ended) {
    int status = h.leader.wait_status;
    if (h.timed_out || !ended) {
        output_printf(OutputStream::Err, Severity::Warning, "%s failed: no answer within %d s\n", kKivoLibraryName,
                      (gKivoDeadlineMs + 999) / 1000);
    } else if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char *name = sigabbrev_np(sig);
        output_printf(OutputStream::Err, Severity::Warning, "%s failed: ended by signal %d (%s)\n", kKivoLibraryName,
                      sig, name ? name : "?");
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        output_printf(OutputStream::Err, Severity::Warning, "%s failed: exited with status %d\n", kKivoLibraryName,
                      WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    } else if (h.answer_in.malformed) {
        output_printf(OutputStream::Err, Severity::Warning, "%s failed: malformed answer\n", kKivoLibraryName);
    } else if (!answer_complete(h.answer_in)) {
        output_printf(OutputStream::Err, Severity::Warning, "%s failed: exited with status 0\n", kKivoLibraryName);
    }
}

// A query that could not start is the library's matter, told in its own
// words like the library's other lines, never as a failed launch.
void not_queried(const char *call) {
    debugprint("%s not queried: %s: %s\n", kKivoLibraryName, call, strerrordesc_np(errno));
}

// Three pipes, felto's ends read without blocking; the helper's write ends
// block (a document may be many times a pipe's size).
bool open_pipes(int fds[3][2]) {
    for (int i = 0; i < 3; ++i) {
        if (::pipe2(fds[i], O_CLOEXEC) == 0) {
            ::fcntl(fds[i][0], F_SETFL, O_NONBLOCK);
            continue;
        }
        not_queried("pipe2()");
        for (int j = 0; j < i; ++j) {
            ::close(fds[j][0]);
            ::close(fds[j][1]);
        }
        return false;
    }
    return true;
}

// Forks the helper, waits for it, ends its group and reaps it.
void run_and_wait(Helper &h) {
    int fds[3][2];
    if (!open_pipes(fds)) return;
    pid_t felto = ::getpid();
    std::int64_t deadline = monotonic_ms() + gKivoDeadlineMs;
    // No handler of felto's may run in the helper before its signals are
    // put back as felto was started with them.
    sigset_t all, old;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) {
        for (auto &pipe : fds) ::close(pipe[0]);
        run_helper(felto, fds[0][1], fds[1][1], fds[2][1], inherited_mask_or(old));
    }
    int saved = errno;
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    for (auto &pipe : fds) ::close(pipe[1]);
    h.answer.reset(fds[0][0]);
    h.out.reset(fds[1][0]);
    h.err.reset(fds[2][0]);
    if (pid < 0) {
        errno = saved;
        not_queried("fork()");
        return;
    }
    ::setpgid(pid, pid);  // as the helper does itself: its group exists before any signal to it
    leader_follow(h.leader, static_cast<int>(pid));
    bool ended = wait_for_helper(h, deadline);
    if (!ended) {
        h.timed_out = true;
        if (leader_signal_group(h.leader, SIGKILL) != 0) output_error("kill()");
        ended = wait_for_helper(h, monotonic_ms() + kKivoKillGraceMs);
    }
    // Whatever the library started is ended with the query.
    if (ended && leader_signal_group(h.leader, SIGKILL) != 0) output_error("kill()");
    read_pipes(h);
    if (ended) leader_reap(h.leader);
    // The lines it wrote come first, then the verdict.
    if (h.out_lines.used > 0) pass_on(h.out_lines, h.out_lines.used);
    if (h.err_lines.used > 0) pass_on(h.err_lines, h.err_lines.used);
    report(h, ended);
    leader_forget(h.leader);
}

}  // namespace

void kivo_query_in_helper() {
    // The helper's status must come to this wait, not be discarded by an
    // inherited SIGCHLD disposition of "ignore"; the inherited one is
    // restored afterwards.
    struct sigaction by_default = {}, inherited = {};
    by_default.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &by_default, &inherited);
    Helper h;
    run_and_wait(h);
    ::sigaction(SIGCHLD, &inherited, nullptr);
    answer_take(h.answer_in, &gCapability, &kivoInfo);
}
