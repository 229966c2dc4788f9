// The platform query, run apart: felto forks a short-lived helper (its own
// code, no exec) that opens the hardware library, queries it, reads the
// board identity with cJSON and closes both again, exactly as the query runs
// in one process. The helper hands back what it found through a pipe, and
// its diagnostic lines through a second one that is its stderr; felto reads
// both against a deadline and reaps the helper.
//
// Invariants kept here:
// - felto's own process never runs the library's code or cJSON's, so no
//   descriptor, thread, mapping, signal disposition or mask of theirs can
//   reach felto or its child.
// - felto never blocks on the helper: the pipes are read without blocking,
//   and the wait has a deadline on the monotonic clock that signals can end
//   early (SIGTERM and SIGINT keep felto's inherited action until the
//   service installs its handlers, so by default they end felto here at
//   once), never extend. A helper still there at the deadline is killed.
// - The helper never outlives felto: the kernel kills it when felto dies
//   (parent-death signal), and a felto already gone before the signal was
//   set is caught by comparing the parent's pid.
// - The helper is reaped here, before the SIGCHLD handler exists, so it is
//   never taken for the supervised child.
// - A helper that ends abnormally is reported in one line, always written
//   (a crash of vendor code is for the administrator to see); whatever it
//   handed over before that is kept.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kivofunc.h"
#include "utils.h"

int gKivoDeadlineMs = kKivoDeadlineMs;

namespace {

// After SIGKILL at the deadline, how long to wait for the helper to go. One
// stuck in the kernel (a hung bus driver) may outlast it; felto then goes on.
constexpr int kKillGraceMs = 1000;
// Poll step while waiting without a pidfd.
constexpr int kPollStepMs = 10;
// A relayed line longer than this is passed on in pieces.
constexpr std::size_t kLineSize = 512;
// The helper's status when felto was gone before the parent-death signal
// was set, or its stderr could not be pointed at felto.
constexpr int kHelperSetupFailed = 125;

// In the helper: where the answer goes. -1 in felto, so that the query run
// in-process (the tests do) hands nothing over.
int gAnswerFd = -1;

bool write_all(int fd, const void *data, std::size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The helper's side.

[[noreturn]] void run_helper(pid_t felto, int answer_fd, int lines_fd) {
    // PR_SET_PDEATHSIG fires when the thread that forked ends; felto has one.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != felto) ::_exit(kHelperSetupFailed);
    if (::dup2(lines_fd, STDERR_FILENO) < 0) ::_exit(kHelperSetupFailed);
    ::close(lines_fd);
    output_open_streams();  // debugprint now writes into the pipe to felto
    gAnswerFd = answer_fd;
    kivo_query_here();
    kivo_hand_over(AnswerKind::Done, nullptr, 0);
    // _exit: nothing of felto's (exit handlers, buffers) runs twice.
    ::_exit(0);
}

// ---------------------------------------------------------------------------
// felto's side: the answer, read as it comes.

struct Answer {
    AnswerHeader header;
    std::size_t header_got;
    char *payload;  // where the current record's bytes go
    std::size_t payload_got;
    char *document;  // heap, NUL-terminated, once whole
    KivoInfo identity;
    bool has_identity;
    bool done;
};

bool terminated_field(const std::array<char, kBoardFieldSize> &field) {
    return std::memchr(field.data(), '\0', field.size()) != nullptr;
}

// Where the record just announced goes; false for a record felto does not know.
bool start_record(Answer &a) {
    a.payload_got = 0;
    switch (a.header.kind) {
    case AnswerKind::Document:
        if (a.document || a.header.size >= SIZE_MAX) return false;
        a.payload = static_cast<char *>(std::malloc(a.header.size + 1));
        if (!a.payload) output_error("malloc()");
        return a.payload != nullptr;
    case AnswerKind::Identity:
        a.payload = reinterpret_cast<char *>(&a.identity);
        return a.header.size == sizeof a.identity;
    case AnswerKind::Done:
        a.payload = nullptr;
        return a.header.size == 0;
    }
    return false;
}

void finish_record(Answer &a) {
    switch (a.header.kind) {
    case AnswerKind::Document:
        a.payload[a.header.size] = '\0';
        a.document = a.payload;
        break;
    case AnswerKind::Identity:
        a.has_identity = terminated_field(a.identity.board_name) && terminated_field(a.identity.manufacturer);
        break;
    case AnswerKind::Done:
        a.done = true;
        break;
    }
    a.payload = nullptr;
    a.header_got = 0;
}

// Reads what the pipe holds now; false once it is closed or holds something
// that is not an answer (then felto stops reading it).
bool read_answer(int fd, Answer &a) {
    for (;;) {
        bool in_header = a.header_got < sizeof a.header;
        char *into = in_header ? reinterpret_cast<char *>(&a.header) + a.header_got : a.payload + a.payload_got;
        std::size_t want = in_header ? sizeof a.header - a.header_got : a.header.size - a.payload_got;
        if (want > 0) {
            ssize_t n = ::read(fd, into, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return true;
            if (n < 0) output_error("read()");
            if (n <= 0) return false;
            (in_header ? a.header_got : a.payload_got) += static_cast<std::size_t>(n);
            if (static_cast<std::size_t>(n) < want) continue;
        }
        if (in_header) {
            if (!start_record(a)) return false;
            if (a.header.size > 0) continue;
        }
        finish_record(a);
    }
}

// The helper's lines, passed on whole through felto's own writer.
struct LineRelay {
    char text[kLineSize];
    std::size_t used;
};

void pass_on(LineRelay &r, std::size_t len) {
    output_write(OutputStream::Err, Severity::Debug, r.text, len);
    std::memmove(r.text, r.text + len, r.used - len);
    r.used -= len;
}

// Reads what the pipe holds now and passes on every whole line; false once
// the pipe is closed.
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

// ---------------------------------------------------------------------------
// felto's side: the helper process.

struct Helper {
    pid_t pid = -1;
    UniqueFd pidfd;  // -1 where the kernel has none: then the wait polls
    UniqueFd answer;
    UniqueFd lines;
    Answer answer_read{};
    LineRelay relay{};
    int wait_status = 0;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

void read_pipes(Helper &h) {
    if (h.answer && !read_answer(h.answer.get(), h.answer_read)) h.answer.reset();
    if (h.lines && !relay_lines(h.lines.get(), h.relay)) h.lines.reset();
}

// Running: still there (at a deadline). Failed: waitpid itself failed, so
// the pid may no longer be the helper's and is left alone.
enum class Reap { Ended, Running, Failed };

Reap reap(Helper &h) {
    pid_t got = ::waitpid(h.pid, &h.wait_status, WNOHANG);
    if (got == h.pid) return Reap::Ended;
    if (got == 0) return Reap::Running;
    output_error("waitpid()");
    return Reap::Failed;
}

// Reads the pipes until the helper has ended or the deadline has passed.
// An ended helper's last words are read before this returns: they are all
// in the pipes by then.
Reap wait_for_helper(Helper &h, std::int64_t deadline_ms) {
    for (;;) {
        Reap r = reap(h);
        if (r != Reap::Running) {
            read_pipes(h);
            return r;
        }
        std::int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) return Reap::Running;
        struct pollfd p[3] = {{h.answer.get(), POLLIN, 0}, {h.lines.get(), POLLIN, 0}, {h.pidfd.get(), POLLIN, 0}};
        int step = h.pidfd ? static_cast<int>(left) : static_cast<int>(left < kPollStepMs ? left : kPollStepMs);
        if (::poll(p, 3, step) < 0 && errno != EINTR) {
            output_error("poll()");
            return Reap::Running;
        }
        read_pipes(h);
    }
}

// Kills a helper that missed its deadline and waits a short while for it.
void end_helper(Helper &h) {
    if (::kill(h.pid, SIGKILL) != 0) output_error("kill()");  // not reaped yet: the pid is still its
    wait_for_helper(h, monotonic_ms() + kKillGraceMs);
}

// The one line for a helper that did not run the query to its end.
void report(const Helper &h, Reap end) {
    if (end == Reap::Failed) return;  // waitpid's failure is reported already
    if (end == Reap::Running) {
        int seconds = (gKivoDeadlineMs + 999) / 1000;
        output_printf(OutputStream::Err, Severity::Warning, "%s failed: no answer within %d s\n", kKivoLibraryName,
                      seconds);
    } else if (WIFSIGNALED(h.wait_status)) {
        int sig = WTERMSIG(h.wait_status);
        const char *name = sigabbrev_np(sig);
        output_printf(OutputStream::Err, Severity::Warning, "%s failed: ended by signal %d (%s)\n", kKivoLibraryName,
                      sig, name ? name : "?");
    } else if (!WIFEXITED(h.wait_status) || WEXITSTATUS(h.wait_status) != 0 || !h.answer_read.done) {
        output_printf(OutputStream::Err, Severity::Warning, "%s failed: exited with status %d\n", kKivoLibraryName,
                      WIFEXITED(h.wait_status) ? WEXITSTATUS(h.wait_status) : -1);
    }
}

// Makes the two pipes; felto's ends read without blocking, the helper's
// write ends block (a document may be many times a pipe's size).
bool open_pipes(int answer[2], int lines[2]) {
    if (::pipe2(answer, O_CLOEXEC) != 0) {
        output_error("pipe2()");
        return false;
    }
    if (::pipe2(lines, O_CLOEXEC) != 0) {
        output_error("pipe2()");
        ::close(answer[0]);
        ::close(answer[1]);
        return false;
    }
    ::fcntl(answer[0], F_SETFL, O_NONBLOCK);
    ::fcntl(lines[0], F_SETFL, O_NONBLOCK);
    return true;
}

// Forks the helper and waits for it; a helper that cannot be started is
// reported as the failed call it is.
void run_and_wait(Helper &h) {
    int answer[2], lines[2];
    if (!open_pipes(answer, lines)) return;
    pid_t felto = ::getpid();
    std::int64_t deadline = monotonic_ms() + gKivoDeadlineMs;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(answer[0]);
        ::close(lines[0]);
        run_helper(felto, answer[1], lines[1]);
    }
    ::close(answer[1]);
    ::close(lines[1]);
    h.answer.reset(answer[0]);
    h.lines.reset(lines[0]);
    if (pid < 0) {
        output_error("fork()");
        return;
    }
    h.pid = pid;
    h.pidfd.reset(open_pidfd(pid));
    Reap end = wait_for_helper(h, deadline);
    if (end == Reap::Running) end_helper(h);
    // Whatever came of it, the lines it wrote come first, then the verdict.
    read_pipes(h);
    if (h.relay.used > 0) pass_on(h.relay, h.relay.used);
    report(h, end);
}

}  // namespace

void kivo_hand_over(AnswerKind kind, const void *data, std::size_t size) {
    if (gAnswerFd < 0) return;
    AnswerHeader header = {kind, 0, size};
    // A felto that stopped reading makes these fail; the query goes on.
    if (write_all(gAnswerFd, &header, sizeof header) && size > 0) write_all(gAnswerFd, data, size);
}

void kivo_query_apart() {
    // The helper's status must come to this wait, not be discarded by an
    // inherited SIGCHLD disposition of "ignore"; the inherited one is
    // restored afterwards (the child gets it from what was captured at
    // start-up anyway).
    struct sigaction by_default = {}, inherited = {};
    by_default.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &by_default, &inherited);
    Helper h;
    run_and_wait(h);
    ::sigaction(SIGCHLD, &inherited, nullptr);
    Answer &a = h.answer_read;
    if (a.payload && a.header.kind == AnswerKind::Document) std::free(a.payload);  // cut short
    gCapability = a.document;
    if (a.has_identity) kivoInfo = a.identity;
}
