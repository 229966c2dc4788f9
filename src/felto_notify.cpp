// systemd's notification protocol, spoken directly: NOTIFY_SOCKET names a
// datagram socket (a path, or an abstract name after "@"), and each
// notification is one datagram of KEY=VALUE lines. systemd documents that a
// daemon may speak it without libsystemd, which would cost felto more than
// all the rest of it.
//
// A notification is one attempt on a non-blocking socket: it never blocks
// and its failure is never fatal. What could not be sent (a manager's full
// queue at boot) is sent again once a pass: READY=1 until it is delivered,
// and the latest status line. Without NOTIFY_SOCKET nothing here makes a
// system call.
//
// READY=1 means the program runs: it is sent once a launched program's exec
// has succeeded, never for a fork alone, so a program that cannot be started
// leaves the unit activating for the manager's start timeout to see.
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "felto.h"

namespace {

// One status line: the program name and the board fields are bounded.
constexpr std::size_t kStatusSize = 768;

struct Manager {
    bool enabled;
    struct sockaddr_un address;
    socklen_t address_length;
    int fd;                          // opened at the first notification
    std::int64_t watchdog_interval_ms;  // 0: no watchdog
    std::int64_t last_ping_ms;          // -1: none yet
    bool ready_due;                     // a program started; READY=1 not yet delivered
    bool ready_sent;                    // READY=1 was delivered, or is no longer wanted
    bool status_due;                    // the latest status line was not delivered
};
// All zero until notify_setup finds a manager to talk to.
Manager gManager = {};

// What the status line says; the program name is taken when it is sent.
ServiceStatus gFacts = {nullptr, 0, ChildPhase::Starting, 0, false, 0, "unknown", "unknown", 0};

// Whether a watchdog ping is due: interval_ms of 0 means no watchdog, a
// last_ping_ms below 0 means none was sent yet.
bool watchdog_due(std::int64_t interval_ms, std::int64_t last_ping_ms, std::int64_t now_ms) {
    if (interval_ms <= 0) return false;
    if (last_ping_ms < 0) return true;
    return now_ms - last_ping_ms >= interval_ms / 2;
}

// A socket path, or "@name" for the abstract namespace.
bool parse_address(const char *text, Manager &m) {
    std::size_t len = std::strlen(text);
    if (len < 2 || (text[0] != '/' && text[0] != '@') || len >= sizeof m.address.sun_path) return false;
    m.address.sun_family = AF_UNIX;
    std::memcpy(m.address.sun_path, text, len);
    if (text[0] == '@') {
        m.address.sun_path[0] = '\0';
        m.address_length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len);
    } else {
        m.address.sun_path[len] = '\0';
        m.address_length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len + 1);
    }
    return true;
}

// The watchdog interval in milliseconds, or 0 when there is none for felto:
// WATCHDOG_PID, when given, must name felto itself.
std::int64_t parse_watchdog(const char *usec, const char *pid) {
    if (!usec) return 0;
    char *end = nullptr;
    errno = 0;
    long long value = std::strtoll(usec, &end, 10);
    if (errno != 0 || end == usec || *end != '\0' || value <= 0) return 0;
    if (pid) {
        long long owner = std::strtoll(pid, &end, 10);
        if (end == pid || *end != '\0' || owner != ::getpid()) return 0;
    }
    std::int64_t ms = static_cast<std::int64_t>(value / 1000);
    return ms > 0 ? ms : 1;
}

// True when the whole datagram was sent.
bool send_datagram(const char *text, std::size_t len) {
    if (!gManager.enabled) return false;
    if (gManager.fd < 0) {
        gManager.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (gManager.fd < 0) return false;
    }
    ssize_t sent = ::sendto(gManager.fd, text, len, MSG_DONTWAIT | MSG_NOSIGNAL,
                            reinterpret_cast<const struct sockaddr *>(&gManager.address), gManager.address_length);
    return sent == static_cast<ssize_t>(len);
}

// Sends "<READY=1 while due><lead>STATUS=<the status line>", and notes what
// is left to send again.
void send_status(const char *lead) {
    if (!gManager.enabled) return;
    gFacts.program = gProcessName.data();
    char text[4 * kStatusSize + 64];  // room for a status whose every byte was escaped
    int n = std::snprintf(text, sizeof text, "%s%s", gManager.ready_due ? "READY=1\n" : "", lead);
    if (n < 0) return;
    std::size_t len = static_cast<std::size_t>(n);
    len += format_status(text + len, sizeof text - len, gFacts);
    bool delivered = send_datagram(text, len);
    gManager.status_due = !delivered;
    if (delivered && gManager.ready_due) {
        gManager.ready_due = false;
        gManager.ready_sent = true;
    }
}

const char *phase_text(ChildPhase phase) {
    switch (phase) {
    case ChildPhase::Running:
        return "running";
    case ChildPhase::Gone:
        return "gone";
    case ChildPhase::Stopping:
        return "stopping";
    case ChildPhase::Stopped:
        return "stopped";
    case ChildPhase::CannotStart:
        return "cannot be started:";
    case ChildPhase::Starting:
    default:
        return "starting";
    }
}

// Appends with snprintf's bounds; the position never passes the end.
void append(char *out, std::size_t size, std::size_t &pos, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void append(char *out, std::size_t size, std::size_t &pos, const char *fmt, ...) {
    if (pos >= size) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(out + pos, size - pos, fmt, ap);
    va_end(ap);
    if (n > 0) pos += static_cast<std::size_t>(n) < size - pos ? static_cast<std::size_t>(n) : size - pos - 1;
}

bool is_unknown(const char *text) {
    return !text || !*text || std::strcmp(text, "unknown") == 0;
}

}  // namespace

void notify_setup() {
    const char *socket = std::getenv("NOTIFY_SOCKET");
    gManager.enabled = socket && parse_address(socket, gManager);
    if (gManager.enabled) {
        gManager.fd = -1;
        gManager.last_ping_ms = -1;
        gManager.watchdog_interval_ms = parse_watchdog(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"));
    }
    // Addressed to felto alone: a child that speaks the protocol itself
    // must not talk to felto's unit.
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
}

bool notify_enabled() {
    return gManager.enabled;
}

void notify_set_board(const char *board_name, const char *manufacturer) {
    gFacts.board_name = board_name;
    gFacts.manufacturer = manufacturer;
}

// A fork is not yet a program that runs: nothing is said until its exec's
// outcome is known.
void notify_launched(int pid) {
    ++gFacts.launches;
    gFacts.pid = pid;
    if (gFacts.phase != ChildPhase::CannotStart) gFacts.phase = ChildPhase::Starting;
}

void notify_program_started() {
    gFacts.phase = ChildPhase::Running;
    gFacts.exec_error = 0;
    if (!gManager.ready_sent) gManager.ready_due = true;
    send_status("");
}

void notify_program_failed(int exec_errno) {
    gFacts.phase = ChildPhase::CannotStart;
    gFacts.exec_error = exec_errno;
    send_status("");
}

// The loop reaped the child: the status line says how it ended from now on,
// also after the next launch.
void notify_child_ended(int wait_status) {
    gFacts.ended = true;
    gFacts.end_status = wait_status;
}

// A program that cannot be started keeps saying so when its child has gone.
void notify_child_gone() {
    if (gFacts.phase != ChildPhase::CannotStart) gFacts.phase = ChildPhase::Gone;
    send_status("");
}

// Once stopping, the service is no longer to be called ready.
void notify_stopping() {
    gManager.ready_due = false;
    gManager.ready_sent = true;
    gFacts.phase = ChildPhase::Stopping;
    send_status("STOPPING=1\n");
}

void notify_stopped() {
    gFacts.phase = ChildPhase::Stopped;
    send_status("");
}

// The watchdog ping rides on the loop's own wake-ups, the stop's included: it
// adds none, and a long stop is never taken for a hang.
void notify_keep_up() {
    if (!gManager.enabled) return;  // no clock read without a manager
    if (gManager.ready_due || gManager.status_due) send_status("");
    std::int64_t now = monotonic_ms();
    if (!watchdog_due(gManager.watchdog_interval_ms, gManager.last_ping_ms, now)) return;
    gManager.last_ping_ms = now;
    static const char kPing[] = "WATCHDOG=1";
    send_datagram(kPing, sizeof kPing - 1);
}

// "agent (pid 4242) running; 1 relaunch; last child killed by signal 9
// (KILL); board KX-310 by Orrin Fieldworks"
// The text is made safe as a whole: a program name or a board field from
// outside can never end the line and add an assignment of its own
// (READY=1, MAINPID=...) to the datagram.
std::size_t format_status(char *out, std::size_t size, const ServiceStatus &s) {
    if (!out || size == 0) return 0;
    char raw[kStatusSize];
    std::size_t pos = 0;
    raw[0] = '\0';
    append(raw, sizeof raw, pos, "STATUS=%s", s.program && *s.program ? s.program : "(no program)");
    if (s.pid > 0 && s.phase != ChildPhase::Stopped && s.phase != ChildPhase::CannotStart)
        append(raw, sizeof raw, pos, " (pid %d)", s.pid);
    append(raw, sizeof raw, pos, " %s", phase_text(s.phase));
    if (s.phase == ChildPhase::CannotStart) append(raw, sizeof raw, pos, " %s", error_text(s.exec_error));
    unsigned long relaunches = s.launches > 0 ? s.launches - 1 : 0;
    append(raw, sizeof raw, pos, "; %lu relaunch%s", relaunches, relaunches == 1 ? "" : "es");
    char ended[64];
    if (s.ended) append(raw, sizeof raw, pos, "; last child %s", how_it_ended(s.end_status, ended, sizeof ended));
    if (is_unknown(s.board_name) && is_unknown(s.manufacturer))
        append(raw, sizeof raw, pos, "; board unknown");
    else
        append(raw, sizeof raw, pos, "; board %s by %s", is_unknown(s.board_name) ? "unknown" : s.board_name,
               is_unknown(s.manufacturer) ? "unknown" : s.manufacturer);
    std::size_t len = make_text_safe(out, size - 1, raw, pos);
    out[len] = '\0';
    return len;
}
