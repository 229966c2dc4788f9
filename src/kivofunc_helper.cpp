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
//   can reach felto or its child. The helper starts from a clean state: the
//   signal mask and dispositions felto was started with, none of felto's
//   timers (they do not survive a fork), and /dev/null as its standard
//   input, so nothing the library does to a descriptor reaches the job.
// - The helper leads a process group of its own, so nothing the library
//   sends to "its group" reaches felto. When the query ends (an answer, a
//   crash, an exit, the deadline, or a stop signal that ends felto), that
//   group is sent SIGKILL while the unreaped helper proves its id: nothing
//   the library started outlives the query. Should felto be killed first,
//   the helper's parent-death signal makes it end its group itself.
// - No flood of bytes can hold the deadline: each wake-up reads at most one
//   quantum of each pipe, and the deadline is looked at between them. A
//   library that never stops writing is a library that hangs.
// - Its answer and its lines are bytes from outside: the answer is judged
//   whole once it is gone (kivofunc_answer.cpp), and its lines go through
//   felto's writer; a line's own priority ("<3>") is kept, never above error.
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

namespace {

// A relayed line longer than this is passed on in pieces, each a line.
constexpr std::size_t kLineSize = 512;
// The helper's status when felto was gone before the parent-death signal
// was set, or its streams could not be set up.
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

// The helper's standard streams: /dev/null in, the pipes out.
bool set_streams(int out_fd, int err_fd) {
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool ok = null_fd >= 0 && ::dup2(null_fd, STDIN_FILENO) >= 0 && ::dup2(out_fd, STDOUT_FILENO) >= 0 &&
              ::dup2(err_fd, STDERR_FILENO) >= 0;
    if (null_fd > STDERR_FILENO) ::close(null_fd);
    ::close(out_fd);
    ::close(err_fd);
    return ok;
}

[[noreturn]] void run_helper(pid_t felto, int answer_fd, int out_fd, int err_fd, const sigset_t &parent_mask) {
    ::setpgid(0, 0);
    gOwnGroup = ::getpid();
    gFelto = felto;
    if (!arm_parent_death() || ::getppid() != felto || !set_streams(out_fd, err_fd)) ::_exit(kHelperSetupFailed);
    inherited_restore_signals(parent_mask);
    sigset_t gone;
    sigemptyset(&gone);
    sigaddset(&gone, felto_gone_signal());
    ::sigprocmask(SIG_UNBLOCK, &gone, nullptr);
    output_open_helper_streams();
    answer_open(answer_fd);
    kivo_query_in_process();
    answer_finish();
    // The library's stdio goes out before the helper ends; _exit, so that
    // nothing of felto's (exit handlers) runs twice.
    std::fflush(nullptr);
    ::_exit(0);
}

// ---------------------------------------------------------------------------
// felto's side: the helper's lines, passed on whole through felto's writer.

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

// Reads at most one quantum of what the pipe holds now and passes on every
// whole line; false once the pipe is closed or failed.
bool relay_lines(int fd, LineRelay &r) {
    for (std::size_t taken = 0; taken < kReadQuantum;) {
        ssize_t n;
        do n = ::read(fd, r.text + r.used, sizeof r.text - r.used);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN) return true;
        if (n < 0) output_error("read()");
        if (n <= 0) return false;
        taken += static_cast<std::size_t>(n);
        r.used += static_cast<std::size_t>(n);
        while (const void *end = std::memchr(r.text, '\n', r.used))
            pass_on(r, static_cast<std::size_t>(static_cast<const char *>(end) - r.text) + 1);
        if (r.used == sizeof r.text) pass_on(r, r.used);
    }
    return true;
}

struct Helper {
    GroupLeader leader = kNoLeader;
    UniqueFd answer;
    UniqueFd out;
    UniqueFd err;
    AnswerBytes answer_bytes{};
    LineRelay out_lines{OutputStream::Out, Severity::Info, {}, 0, false, Severity::Info};
    LineRelay err_lines{OutputStream::Err, Severity::Debug, {}, 0, false, Severity::Debug};
};

// One quantum of each pipe; a pipe at its end is closed.
void read_pipes(Helper &h) {
    if (h.answer && !answer_read(h.answer.get(), h.answer_bytes)) h.answer.reset();
    if (h.out && !relay_lines(h.out.get(), h.out_lines)) h.out.reset();
    if (h.err && !relay_lines(h.err.get(), h.err_lines)) h.err.reset();
}

// Reads the pipes until the helper has ended or the deadline has come; true
// once it has ended.
bool wait_for_helper(Helper &h, std::int64_t deadline_ms) {
    for (;;) {
        wake_drain();
        int ended = leader_check_end(h.leader);
        if (ended < 0) output_error("waitid()");
        if (ended == 1) return true;
        if (monotonic_ms() >= deadline_ms) return false;
        struct pollfd p[4] = {{wake_fd(), POLLIN, 0}, {h.answer.get(), POLLIN, 0}, {h.out.get(), POLLIN, 0},
                              {h.err.get(), POLLIN, 0}};
        if (poll_until(deadline_ms, p, 4) < 0) output_error("poll()");
        read_pipes(h);
    }
}

// Whatever the library started ends with the query: the helper's group,
// which the unreaped helper proves, and every other process below felto,
// all of them the query's. They are killed and reaped, and the pipes read to
// their end, until nothing is left or the kill grace has passed; what
// outlives it is stuck in the kernel, and stays a stray, never the job's.
void end_the_query(Helper &h) {
    if (leader_signal_group(h.leader, SIGKILL) != 0) output_error("kill()");
    int skip_group = h.leader.pid;
    std::int64_t grace = monotonic_ms() + kKivoKillGraceMs;
    for (;;) {
        wake_drain();
        if (leader_check_end(h.leader) == 1) leader_reap(h.leader);
        int status = 0;
        while (reap_other_child(h.leader.reaped ? 0 : h.leader.pid, &status) > 0) {
        }
        int left = signal_descendants(SIGKILL, skip_group);
        skip_group = 0;
        bool pipes_open = h.answer || h.out || h.err;
        if ((left == 0 && !pipes_open) || monotonic_ms() >= grace) break;
        struct pollfd p[4] = {{wake_fd(), POLLIN, 0}, {h.answer.get(), POLLIN, 0}, {h.out.get(), POLLIN, 0},
                              {h.err.get(), POLLIN, 0}};
        if (poll_until(grace, p, 4) < 0) output_error("poll()");
        read_pipes(h);
    }
    if (signal_descendants(0, 0) > 0) note_strays();
}

// The one line for a helper that did not answer in full.
void report(const Helper &h, bool ended, const AnswerTaken &answer) {
    int status = h.leader.wait_status;
    char how[64];
    if (!ended) {
        output_printf(OutputStream::Err, Severity::Warning, "%s failed: no answer within %d s\n", kKivoLibraryName,
                      (gTimings.kivo_deadline_ms + 999) / 1000);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        output_printf(OutputStream::Err, Severity::Warning, "%s failed: %s\n", kKivoLibraryName,
                      how_it_ended(status, how, sizeof how));
    } else if (answer.malformed) {
        output_printf(OutputStream::Err, Severity::Warning, "%s failed: malformed answer\n", kKivoLibraryName);
    } else if (!answer.complete) {
        output_printf(OutputStream::Err, Severity::Warning, "%s failed: exited with status 0\n", kKivoLibraryName);
    }
}

// A query that could not start is the library's matter, told in its own
// words like the library's other lines, never as a failed launch.
void not_queried(const char *call) {
    debugprint("%s not queried: %s: %s\n", kKivoLibraryName, call, error_text(errno));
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

// ---------------------------------------------------------------------------
// A stop signal during the query. Until the service's handlers exist, SIGINT
// and SIGTERM keep the action felto was started with; where that is the
// default (felto ends), the helper's group is ended first.

volatile std::sig_atomic_t gQueryGroup = 0;

void end_query_and_die(int sig) {
    if (gQueryGroup > 0) ::kill(-gQueryGroup, SIGKILL);
    struct sigaction by_default = {};
    by_default.sa_handler = SIG_DFL;
    ::sigaction(sig, &by_default, nullptr);
    ::raise(sig);  // delivered, by default, once this handler returns
}

struct QuerySignals {
    struct sigaction chld, stop[2];
    sigset_t mask;
};
constexpr int kStopSignals[2] = {SIGINT, SIGTERM};

// The helper's end must wake the wait and leave its status for felto (an
// inherited SIGCHLD of "ignore" would discard it, an inherited mask that
// blocks it would keep the wait from waking): SIGCHLD is felto's own signal
// here. The inherited action and mask come back afterwards.
void hold_query_signals(QuerySignals &saved) {
    ::sigaction(SIGCHLD, nullptr, &saved.chld);
    wake_on_signal(SIGCHLD);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_UNBLOCK, &chld, &saved.mask);
    for (int i = 0; i < 2; ++i) {
        ::sigaction(kStopSignals[i], nullptr, &saved.stop[i]);
        if (saved.stop[i].sa_handler != SIG_DFL) continue;
        struct sigaction end = {};
        end.sa_handler = end_query_and_die;
        sigfillset(&end.sa_mask);
        ::sigaction(kStopSignals[i], &end, nullptr);
    }
}

void release_query_signals(const QuerySignals &saved) {
    for (int i = 0; i < 2; ++i) ::sigaction(kStopSignals[i], &saved.stop[i], nullptr);
    gQueryGroup = 0;
    ::sigprocmask(SIG_SETMASK, &saved.mask, nullptr);
    ::sigaction(SIGCHLD, &saved.chld, nullptr);
}

// Forks the helper, waits for it, ends its group and reaps it; true once it
// has ended.
bool run_and_wait(Helper &h) {
    int fds[3][2];
    if (!open_pipes(fds)) return false;
    pid_t felto = ::getpid();
    std::int64_t deadline = monotonic_ms() + gTimings.kivo_deadline_ms;
    // A stop signal waits until the helper's group exists and is known to
    // the handler that ends it (then it acts at once).
    sigset_t stop_signals, mask_before, at_fork;
    sigemptyset(&stop_signals);
    for (int sig : kStopSignals) sigaddset(&stop_signals, sig);
    ::sigprocmask(SIG_BLOCK, &stop_signals, &mask_before);
    pid_t pid = fork_clean(&at_fork);
    if (pid == 0) {
        for (auto &pipe : fds) ::close(pipe[0]);
        run_helper(felto, fds[0][1], fds[1][1], fds[2][1], mask_before);
    }
    int saved = errno;
    for (auto &pipe : fds) ::close(pipe[1]);
    h.answer.reset(fds[0][0]);
    h.out.reset(fds[1][0]);
    h.err.reset(fds[2][0]);
    if (pid > 0) {
        ::setpgid(pid, pid);  // as the helper does itself: its group exists before any signal to it
        leader_follow(h.leader, static_cast<int>(pid));
        gQueryGroup = pid;
    }
    ::sigprocmask(SIG_SETMASK, &mask_before, nullptr);
    if (pid < 0) {
        errno = saved;
        not_queried("fork()");
        return false;
    }
    bool ended = wait_for_helper(h, deadline);
    end_the_query(h);
    return ended;
}

}  // namespace

void kivo_query_in_helper() {
    QuerySignals saved;
    hold_query_signals(saved);
    Helper h;
    bool ended = run_and_wait(h);
    release_query_signals(saved);
    // The lines it wrote come first, then the verdict.
    if (h.out_lines.used > 0) pass_on(h.out_lines, h.out_lines.used);
    if (h.err_lines.used > 0) pass_on(h.err_lines, h.err_lines.used);
    AnswerTaken answer = h.answer_bytes.overflow ? AnswerTaken{nullptr, false, {}, false, true}
                                            : answer_judge(h.answer_bytes.data, h.answer_bytes.used);
    answer_release(h.answer_bytes);
    if (h.leader.pid > 0) report(h, ended, answer);
    leader_forget(h.leader);
    if (answer.document) gCapability = answer.document;
    if (answer.has_identity) kivoInfo = answer.identity;
}
