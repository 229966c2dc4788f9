// felto's diagnostic output: one writer for every line felto writes.
//
// Invariant: felto never blocks on its own output. Its stdout and stderr are
// shared with its child and with whatever reads them (a terminal, a log
// shipper's pipe, the journal's socket); a reader that stays connected but
// stops reading must not freeze the supervisor, and the open descriptions the
// child shares must stay as they are (felto never sets O_NONBLOCK on them and
// never opens them again). So every line, on every stream, goes out by one
// rule: whole or not at all, within a short deadline. A socket is sent to with
// MSG_DONTWAIT; any other stream is first polled for room, and the write
// itself is bounded by a monotonic timer whose signal interrupts it.
//
// A line the stream refuses, for whatever reason (no room, EIO, ENOSPC,
// EPIPE), is dropped and counted. The count goes out on that stream, as "N
// lines lost while the stream was full", before the next line that gets
// through, and gets one last try when felto leaves. Nothing waits to be
// written later, so lines keep the order they were made in, across both
// streams.
//
// Invariant: no line starts with a priority prefix felto did not choose.
// Every line is made safe text (utils_text.cpp) but for its final line
// feed, and a "<" and a digit at the start of a line's text is written
// "\x3c", in the journal's mode (after felto's own prefix) and in any other
// (a journal felto was not told of, systemd-cat, a unit's plain output,
// reads a leading "<N>" as well).
//
// What remains possible: a terminal takes a write in pieces as it finds room,
// and reports room when a few hundred bytes are free. A longer line, or one
// that meets the child's own writes filling the terminal between the poll and
// the write, can be cut at the deadline; the cut line counts as lost, and the
// report of the loss starts on a line of its own.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils.h"

int gDebugEn = 0;

namespace {

// One formatted message; the longest of felto's is about 270 bytes.
constexpr std::size_t kMessageSize = 512;
// A line as it goes out: its priority prefix, and a message whose every
// byte may have become a four-byte escape.
constexpr std::size_t kLineBufferSize = 3 + 4 * kMessageSize + 1;
// How long one line may take once its stream had room for it.
constexpr long kLineDeadlineMilliseconds = 100;
// After the deadline the timer fires again at this interval, in case its
// first signal came just before the write began.
constexpr long kTimerRepeatMilliseconds = 10;

enum class SinkKind : unsigned char {
    Timed,   // write(2), polled for room and bounded by the line timer
    Socket,  // send(2) with MSG_DONTWAIT
    Helper,  // a pipe to felto from its library helper: written whole, waiting
             // for felto to read (felto's deadline bounds the helper)
    Closed,  // the stream was not open when felto started: nothing is written
};

struct Sink {
    int fd;
    SinkKind kind;
    bool journal;        // the stream is the journal's: each line gets its priority prefix
    bool cut;            // a write stopped inside a line, and no report has ended it since
    unsigned long lost;  // lines refused since the last report
};

Sink gSinks[2] = {{STDOUT_FILENO, SinkKind::Timed, false, false, 0},
                  {STDERR_FILENO, SinkKind::Timed, false, false, 0}};

Sink &sink_of(OutputStream stream) {
    return gSinks[stream == OutputStream::Out ? 0 : 1];
}

// ---------------------------------------------------------------------------
// The line timer: its signal only interrupts a write that waits for room
// (the handler is installed without SA_RESTART). It is armed only while a
// line is written, so the signal never reaches any other call.

constexpr int kTimerSignal = SIGALRM;
timer_t gLineTimer;
bool gHaveLineTimer = false;

void interrupt_write(int) {}

void report_error(const char *what, int err, Severity severity = Severity::Warning);

void create_line_timer() {
    if (gHaveLineTimer) return;
    struct sigaction sa = {};
    sa.sa_handler = interrupt_write;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(kTimerSignal, &sa, nullptr);
    sigset_t timer_signal;
    sigemptyset(&timer_signal);
    sigaddset(&timer_signal, kTimerSignal);
    ::sigprocmask(SIG_UNBLOCK, &timer_signal, nullptr);
    struct sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = kTimerSignal;
    if (::timer_create(CLOCK_MONOTONIC, &event, &gLineTimer) != 0) {
        // Lines are still written only where poll finds room; a race with
        // another writer could then hold one up.
        report_error("timer_create()", errno);
        return;
    }
    gHaveLineTimer = true;
}

struct timespec milliseconds(long ms) {
    return {ms / 1000, (ms % 1000) * 1000000};
}

bool arm_line_timer() {
    if (!gHaveLineTimer) return false;
    struct itimerspec due = {milliseconds(kTimerRepeatMilliseconds), milliseconds(kLineDeadlineMilliseconds)};
    return ::timer_settime(gLineTimer, 0, &due, nullptr) == 0;
}

void disarm_line_timer() {
    struct itimerspec off = {};
    ::timer_settime(gLineTimer, 0, &off, nullptr);
}

// ---------------------------------------------------------------------------
// Writing one line.

bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Whether fd has room for a write, waiting for it until deadline_ms at most
// (with a deadline already past, whether it has room now).
bool has_room(int fd, std::int64_t deadline_ms) {
    for (;;) {
        std::int64_t left = deadline_ms - monotonic_ms();
        struct pollfd p = {fd, POLLOUT, 0};
        int rc = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (rc > 0) return (p.revents & POLLOUT) != 0;
        if (rc == 0 || errno != EINTR || left <= 0) return false;
    }
}

ssize_t write_once(const Sink &s, const char *data, std::size_t len) {
    if (s.kind == SinkKind::Socket) return ::send(s.fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    return ::write(s.fd, data, len);
}

// How much of data the stream took: all of it, or less when it had no room
// at first, refused, or did not take the rest by the deadline. A stream
// without room now, or a socket whose send finds none, refuses the line at
// once; once part of a line is written, the rest may wait for room until the
// deadline.
std::size_t write_by_deadline(const Sink &s, const char *data, std::size_t len) {
    if (s.kind == SinkKind::Helper) return write_all(s.fd, data, len, INT64_MAX) ? len : 0;
    if (s.kind == SinkKind::Timed && !has_room(s.fd, 0)) return 0;
    std::int64_t deadline = monotonic_ms() + kLineDeadlineMilliseconds;
    bool timed = s.kind == SinkKind::Timed && arm_line_timer();
    std::size_t done = 0;
    for (;;) {
        ssize_t n = write_once(s, data + done, len - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n == 0 || (errno != EINTR && !would_block(errno)) || (done == 0 && would_block(errno)))
            break;
        if (done == len || monotonic_ms() >= deadline || !has_room(s.fd, deadline)) break;
    }
    if (timed) disarm_line_timer();
    return done;
}

// One line whole; false if the stream took none or part of it.
bool deliver(Sink &s, const char *text, std::size_t len) {
    std::size_t done = write_by_deadline(s, text, len);
    if (done > 0 && done < len) s.cut = true;
    return done == len;
}

// Puts the count of lost lines on the stream, on a line of its own; false if
// the stream did not take it.
bool report_loss(Sink &s) {
    char line[96];
    int n = std::snprintf(line, sizeof line, "%s%s%lu lines lost while the stream was full\n", s.cut ? "\n" : "",
                          s.journal ? "<4>" : "", s.lost);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line) return false;
    if (!deliver(s, line, static_cast<std::size_t>(n))) return false;
    s.lost = 0;
    s.cut = false;
    return true;
}

// A count not yet reported when felto leaves gets one last try.
void report_losses_at_exit() {
    for (Sink &s : gSinks)
        if (s.kind != SinkKind::Closed && s.lost > 0) report_loss(s);
}

// ---------------------------------------------------------------------------
// The streams felto was started with.

// A standard descriptor that felto was started without is held open on
// /dev/null (close-on-exec, so the child still starts without it): a file
// felto opens later must never take its number and receive felto's output.
void plug_closed_descriptor(int fd) {
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        report_error("open(/dev/null)", errno);
        return;
    }
    if (null_fd != fd) {
        ::dup3(null_fd, fd, O_CLOEXEC);
        ::close(null_fd);
    }
}

// systemd names the stream it connected to the journal in JOURNAL_STREAM,
// as "<device>:<inode>"; a descriptor is that stream when fstat agrees.
bool is_journal_stream(const struct stat &st) {
    const char *named = std::getenv("JOURNAL_STREAM");
    if (!named) return false;
    char *colon = nullptr, *end = nullptr;
    long long dev = std::strtoll(named, &colon, 10);
    if (colon == named || *colon != ':') return false;
    long long ino = std::strtoll(colon + 1, &end, 10);
    if (end == colon + 1 || *end != '\0') return false;
    return static_cast<long long>(st.st_dev) == dev && static_cast<long long>(st.st_ino) == ino;
}

// What fd is, for writing. Only EBADF means felto was started without it; a
// descriptor that fstat fails on otherwise stays as it is, for felto and its
// child, and is written like any stream. Gives that failure's errno, or 0.
int examine_descriptor(int fd, Sink *s) {
    struct stat st;
    if (::fstat(fd, &st) == 0) {
        if (s) {
            s->journal = is_journal_stream(st);
            if (S_ISSOCK(st.st_mode)) s->kind = SinkKind::Socket;
        }
        return 0;
    }
    if (errno != EBADF) return errno;
    if (s) s->kind = SinkKind::Closed;
    plug_closed_descriptor(fd);
    return 0;
}

// In the journal a line may start with a kernel-style priority, "<4>", which
// journald strips and stores as the line's priority. Elsewhere lines go
// without it.
std::size_t priority_prefix(const Sink &s, Severity severity, char *out) {
    if (!s.journal) return 0;
    out[0] = '<';
    out[1] = static_cast<char>('0' + static_cast<int>(severity));
    out[2] = '>';
    return 3;
}

// "what: <error text>" on stderr, as perror writes it.
void report_error(const char *what, int err, Severity severity) {
    output_printf(OutputStream::Err, severity, "%s: %s\n", what, error_text(err));
}

}  // namespace

void output_open_streams() {
    static bool first = true;
    if (first) std::atexit(report_losses_at_exit);
    first = false;
    int failed[3] = {};
    for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; ++fd) {
        Sink &s = gSinks[fd - STDOUT_FILENO];
        s = {fd, SinkKind::Timed, false, false, 0};
        failed[fd] = examine_descriptor(fd, &s);
    }
    // Standard input is never read, but must not be reused either.
    failed[STDIN_FILENO] = examine_descriptor(STDIN_FILENO, nullptr);
    create_line_timer();
    for (int fd = 0; fd < 3; ++fd) {
        if (!failed[fd]) continue;
        char what[32];
        std::snprintf(what, sizeof what, "fstat(%d)", fd);
        report_error(what, failed[fd]);
    }
}

// The helper's streams are pipes that felto reads and relays: felto's timer
// did not survive the fork (nothing may assume it), none is made, and every
// line carries its priority prefix, which felto's relay reads back.
void output_open_helper_streams() {
    gHaveLineTimer = false;
    for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; ++fd)
        gSinks[fd - STDOUT_FILENO] = {fd, SinkKind::Helper, true, false, 0};
}

void output_write(OutputStream stream, Severity severity, const char *text, std::size_t len) {
    Sink &s = sink_of(stream);
    if (!text || len == 0 || s.kind == SinkKind::Closed) return;
    // Every line is made safe here, whatever it carries (a board name, a
    // configuration value, a library's own line): only its final line feed
    // stays a control character, and its start is felto's.
    bool ends_line = text[len - 1] == '\n';
    if (ends_line) --len;
    char line[kLineBufferSize];
    std::size_t used = priority_prefix(s, severity, line);
    if (len >= 2 && text[0] == '<' && text[1] >= '0' && text[1] <= '9') {
        std::memcpy(line + used, "\\x3c", 4);
        used += 4;
        ++text;
        --len;
    }
    used += make_text_safe(line + used, sizeof line - used - 1, text, len);
    if (ends_line) line[used++] = '\n';
    text = line;
    len = used;
    // The report of earlier losses goes first; without it, this line would
    // stand where the gap is, so it is lost too.
    if (s.lost > 0 && !report_loss(s)) {
        ++s.lost;
        return;
    }
    if (!deliver(s, text, len)) ++s.lost;
}

namespace {

// Formats one message into one buffer (cut, never overrun) and writes it whole.
void output_vprintf(OutputStream stream, Severity severity, const char *fmt, va_list ap) {
    char buf[kMessageSize];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n <= 0) return;
    std::size_t len = static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1;
    output_write(stream, severity, buf, len);
}

}  // namespace

void output_printf(OutputStream stream, Severity severity, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    output_vprintf(stream, severity, fmt, ap);
    va_end(ap);
}

void output_error(const char *what, Severity severity) {
    int err = errno;
    report_error(what, err, severity);
    errno = err;
}

// The forked child has no timer (timers do not survive fork) and ends right
// after: one write, only when poll finds room for it.
void output_write_from_child(const char *text, std::size_t len) {
    const Sink &s = gSinks[1];
    if (s.kind == SinkKind::Closed) return;
    char line[kMessageSize + 4];
    std::size_t used = priority_prefix(s, Severity::Warning, line);
    if (len > sizeof line - used) len = sizeof line - used;
    std::memcpy(line + used, text, len);
    if (s.kind == SinkKind::Timed && !has_room(s.fd, 0)) return;
    [[maybe_unused]] ssize_t ignored = write_once(s, line, used + len);
}

void debugprint(const char *fmt, ...) {
    if (!gDebugEn) return;
    va_list ap;
    va_start(ap, fmt);
    output_vprintf(OutputStream::Err, Severity::Debug, fmt, ap);
    va_end(ap);
}
