// felto's diagnostic output: one writer for every line felto writes, that
// never blocks.
//
// Invariant: felto never blocks on its own output. Its stdout and stderr are
// shared with its child and with whatever reads them (a terminal, a log
// shipper's pipe, the journal's socket); a reader that stays connected but
// stops reading must not freeze the supervisor. So felto writes through
// descriptions of its own that are non-blocking (a second open of the same
// pipe or terminal), or with MSG_DONTWAIT on a socket, and never sets
// O_NONBLOCK on the inherited descriptors, whose open file descriptions the
// child shares. A line the stream cannot take now waits in a small bounded
// backlog and is written, in order, once the stream drains; lines that do
// not fit are counted and reported in one line when writing works again.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils.h"

int gDebugEn = 0;

namespace {

// Text that waits for a stream to drain. Untouched, it costs no memory.
constexpr std::size_t kBacklogSize = 4096;
// One formatted message; the longest of felto's is about 270 bytes.
constexpr std::size_t kMessageSize = 512;

enum class SinkKind : unsigned char {
    Direct,     // write(2) cannot block: a regular file, /dev/null, or felto's own non-blocking description
    Socket,     // send(2) with MSG_DONTWAIT on the inherited socket
    PollFirst,  // a pipe or terminal that could not be opened again: write only what poll says fits
    Closed,     // the stream was not open when felto started: nothing is written
};

struct Sink {
    int fd;
    SinkKind kind;
    bool own;            // fd is felto's own description, not the inherited one
    bool journal;        // the stream is the journal's: each line gets its priority prefix
    std::size_t used;    // bytes waiting in backlog
    unsigned long lost;  // whole lines dropped since the backlog last drained
    char *backlog;       // kBacklogSize bytes, mapped when first needed
};

Sink gSinks[2] = {{STDOUT_FILENO, SinkKind::Direct, false, false, 0, 0, nullptr},
                  {STDERR_FILENO, SinkKind::Direct, false, false, 0, 0, nullptr}};

// The backlogs cost nothing until a stream is first full: then one mapping
// of their own holds both, for the rest of felto's life. Without it, lines
// that cannot be written now are counted as lost.
bool have_backlogs() {
    if (gSinks[0].backlog) return true;
    void *room = ::mmap(nullptr, 2 * kBacklogSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) return false;
    gSinks[0].backlog = static_cast<char *>(room);
    gSinks[1].backlog = static_cast<char *>(room) + kBacklogSize;
    return true;
}

Sink &sink_of(OutputStream stream) {
    return gSinks[stream == OutputStream::Out ? 0 : 1];
}

// One attempt to write; the count written, or -1 with errno (EAGAIN when the
// stream has no room now).
ssize_t write_some(const Sink &s, const char *data, std::size_t len) {
    for (;;) {
        ssize_t n;
        switch (s.kind) {
        case SinkKind::Closed:
            return static_cast<ssize_t>(len);
        case SinkKind::Socket:
            n = ::sendto(s.fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, nullptr, 0);
            break;
        case SinkKind::PollFirst: {
            // A pipe that polls writable takes PIPE_BUF bytes without blocking.
            struct pollfd p = {s.fd, POLLOUT, 0};
            if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) {
                errno = EAGAIN;
                return -1;
            }
            n = ::write(s.fd, data, len < PIPE_BUF ? len : PIPE_BUF);
            break;
        }
        case SinkKind::Direct:
        default:
            n = ::write(s.fd, data, len);
            break;
        }
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Appends a message to the backlog whole, or counts it as lost. Once one is
// lost, the rest are too until the backlog drains, so that the report of the
// loss stands where the gap is.
void keep_for_later(Sink &s, const char *text, std::size_t len) {
    if (s.lost > 0 || s.used + len > kBacklogSize || !have_backlogs()) {
        ++s.lost;
        return;
    }
    std::memcpy(s.backlog + s.used, text, len);
    s.used += len;
}

// Once the backlog has drained, the count of lost lines takes its place, so
// that it is written next, where the lines went missing.
void queue_loss_report(Sink &s) {
    int n = std::snprintf(s.backlog, kBacklogSize, "%s%lu lines lost while the stream was full\n",
                          s.journal ? "<4>" : "", s.lost);
    s.used = n > 0 ? static_cast<std::size_t>(n) : 0;
    s.lost = 0;
}

void flush_sink(Sink &s) {
    for (;;) {
        if (s.used == 0 && s.lost > 0) queue_loss_report(s);
        if (s.used == 0) return;
        ssize_t n = write_some(s, s.backlog, s.used);
        if (n < 0 && would_block(errno)) return;
        if (n <= 0) {
            // The stream is broken (its reader is gone): what waited is lost with it.
            s.used = 0;
            s.lost = 0;
            return;
        }
        std::memmove(s.backlog, s.backlog + n, s.used - static_cast<std::size_t>(n));
        s.used -= static_cast<std::size_t>(n);
    }
}

// A description of felto's own for the pipe or terminal on fd, opened
// non-blocking, so that the child's shared description stays as it is.
int open_private_description(int fd) {
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::open(proc, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// A standard descriptor that felto was started without is held open on
// /dev/null (close-on-exec, so the child still starts without it): a file
// felto opens later must never take its number and receive felto's output.
void plug_closed_descriptor(int fd) {
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return;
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

void open_sink(Sink &s, int fd) {
    if (s.own) ::close(s.fd);
    s.own = false;
    s.journal = false;
    s.used = 0;
    s.lost = 0;
    s.fd = fd;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        s.kind = SinkKind::Closed;
        plug_closed_descriptor(fd);
        return;
    }
    s.journal = is_journal_stream(st);
    if (S_ISSOCK(st.st_mode)) {
        s.kind = SinkKind::Socket;
        return;
    }
    // Regular files and most devices never hold a writer back; a file keeps
    // its one shared offset, which felto and its child must both append at.
    bool can_stall = S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(fd));
    if (!can_stall) {
        s.kind = SinkKind::Direct;
        return;
    }
    int own = open_private_description(fd);
    if (own >= 0) {
        s.fd = own;
        s.own = true;
        s.kind = SinkKind::Direct;
    } else {
        s.kind = SinkKind::PollFirst;
    }
}

// In the journal a line may start with a kernel-style priority, "<4>", which
// journald strips and stores as the line's priority. Elsewhere lines stay as
// they are.
void with_priority(const Sink &s, Severity severity, char *buf, std::size_t size, const char *&text,
                   std::size_t &len) {
    if (!s.journal || len + 3 > size) return;
    buf[0] = '<';
    buf[1] = static_cast<char>('0' + static_cast<int>(severity));
    buf[2] = '>';
    std::memcpy(buf + 3, text, len);
    text = buf;
    len += 3;
}

}  // namespace

void output_open_streams() {
    open_sink(gSinks[0], STDOUT_FILENO);
    open_sink(gSinks[1], STDERR_FILENO);
    // Standard input is never read, but must not be reused either.
    struct stat st;
    if (::fstat(STDIN_FILENO, &st) != 0) plug_closed_descriptor(STDIN_FILENO);
}

void output_write(OutputStream stream, Severity severity, const char *text, std::size_t len) {
    Sink &s = sink_of(stream);
    if (!text || len == 0 || s.kind == SinkKind::Closed) return;
    char prefixed[kMessageSize + 4];
    with_priority(s, severity, prefixed, sizeof prefixed, text, len);
    flush_sink(s);
    if (s.used > 0 || s.lost > 0) {  // keep the order: this line goes after what waits
        keep_for_later(s, text, len);
        return;
    }
    ssize_t n = write_some(s, text, len);
    if (n < 0 && !would_block(errno)) return;  // a broken stream: the line is lost with it
    std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
    // The rest of a cut line must come first once the stream drains.
    if (done < len) keep_for_later(s, text + done, len - done);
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

void output_error(const char *what) {
    int err = errno;
    const char *text = strerrordesc_np(err);
    if (text)
        output_printf(OutputStream::Err, Severity::Warning, "%s: %s\n", what, text);
    else
        output_printf(OutputStream::Err, Severity::Warning, "%s: Unknown error %d\n", what, err);
    errno = err;
}

void output_flush() {
    for (Sink &s : gSinks) flush_sink(s);
}

bool output_pending() {
    for (const Sink &s : gSinks)
        if (s.used > 0 || s.lost > 0) return true;
    return false;
}

int output_waiting_fd(OutputStream stream) {
    const Sink &s = sink_of(stream);
    return (s.used > 0 || s.lost > 0) && s.kind != SinkKind::Closed ? s.fd : -1;
}

void output_write_from_child(const char *text, std::size_t len) {
    char prefixed[kMessageSize + 4];
    with_priority(gSinks[1], Severity::Warning, prefixed, sizeof prefixed, text, len);
    [[maybe_unused]] ssize_t ignored = write_some(gSinks[1], text, len);
}

void debugprint(const char *fmt, ...) {
    if (!gDebugEn) return;
    va_list ap;
    va_start(ap, fmt);
    output_vprintf(OutputStream::Err, Severity::Debug, fmt, ap);
    va_end(ap);
}
