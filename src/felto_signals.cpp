// The signal handlers, the records they leave for the loop, and the pause
// they wake.
//
// Invariant: signal handlers call only async-signal-safe functions. The stop
// handler records the signal in a fixed ring, clears the run flag and writes
// one byte to a non-blocking pipe; the SIGCHLD handler only writes that byte.
// The loop, woken at once, writes the records' messages (once per event and
// in order) and sees the child's end itself: it alone reaps.
//
// Invariant: felto's own signals always reach it: once the handlers are
// installed, SIGINT, SIGTERM and SIGCHLD are unblocked, whatever mask felto
// inherited. Handlers never interrupt each other.
//
// Every pause has a deadline on the monotonic clock; a signal can end it
// early, never extend it.
#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "felto.h"

namespace {

// ---------------------------------------------------------------------------
// What the stop handler records: the signals received. One producer (the
// handler; handlers are masked against each other) and one consumer (the
// loop), so two lock-free counters are all the coordination needed.

constexpr unsigned kRecordSlots = 64;
int gReceived[kRecordSlots];
std::atomic<unsigned> gRecordsWritten{0};
std::atomic<unsigned> gRecordsRead{0};
std::atomic<unsigned> gRecordsLost{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "handlers need lock-free counters");

// Async-signal-safe.
void record_received(int sig) {
    unsigned written = gRecordsWritten.load();
    if (written - gRecordsRead.load() >= kRecordSlots) {
        gRecordsLost.fetch_add(1);
        return;
    }
    gReceived[written % kRecordSlots] = sig;
    gRecordsWritten.store(written + 1);
}

void write_received(int sig) {
    debugprint("[%d] received %s\n", static_cast<int>(::getpid()), sig == SIGINT ? "SIGINT" : "SIGTERM");
}

// ---------------------------------------------------------------------------
// The wake-up pipe: a byte from a handler ends a pause at once, even a pause
// that began after the signal came (no lost wake-up between a test and poll).

int gWakeRead = -1;
int gWakeWrite = -1;

bool open_wake_pipe() {
    if (gWakeRead >= 0) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        output_error("pipe2()");
        return false;
    }
    gWakeRead = fds[0];
    gWakeWrite = fds[1];
    return true;
}

// Async-signal-safe; a full pipe already holds a wake-up.
void wake_loop() {
    if (gWakeWrite >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t ignored = ::write(gWakeWrite, &byte, 1);
    }
}

void drain_wake_pipe() {
    char sink[64];
    while (gWakeRead >= 0 && ::read(gWakeRead, sink, sizeof sink) > 0) {
    }
}

// What a wait elsewhere (process_kill) does when the pipe wakes it.
void on_wake() {
    drain_wake_pipe();
    signals_write_records();
    loop_see_ends();
}

void install(int sig, void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (int masked : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&sa.sa_mask, masked);
    sa.sa_flags = SA_RESTART;  // as signal(2) installs: it stays, and calls resume
    ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void handle_signal(int sig) {
    if (sig != SIGINT && sig != SIGTERM) return;
    int saved = errno;
    record_received(sig);
    gProjectEnable = 0;
    wake_loop();
    errno = saved;
}

// A child ended: the loop sees which, and reaps it.
void sig_chld(int) {
    int saved = errno;
    wake_loop();
    errno = saved;
}

void signals_install() {
    open_wake_pipe();
    job_wait_also_on(gWakeRead, on_wake);
    install(SIGINT, handle_signal);
    install(SIGTERM, handle_signal);
    install(SIGCHLD, sig_chld);
    sigset_t own;
    sigemptyset(&own);
    for (int sig : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&own, sig);
    ::sigprocmask(SIG_UNBLOCK, &own, nullptr);
}

void signals_write_records() {
    unsigned read = gRecordsRead.load();
    while (read != gRecordsWritten.load()) {
        int sig = gReceived[read % kRecordSlots];
        gRecordsRead.store(++read);
        write_received(sig);
    }
    if (unsigned lost = gRecordsLost.exchange(0))
        output_printf(OutputStream::Err, Severity::Warning, "%u signal records lost\n", lost);
}

void signals_wake_loop() {
    wake_loop();
}

void pause_until(std::int64_t deadline_ms, bool end_on_signal) {
    for (;;) {
        signals_write_records();
        std::int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) return;
        struct pollfd p[2] = {{gWakeRead, POLLIN, 0}, {child_exec_report_fd(), POLLIN, 0}};
        int rc = ::poll(p, 2, static_cast<int>(left));
        // Whether the program started is told the moment it is known.
        if (rc > 0 && p[1].revents) loop_take_exec_report();
        if (rc < 0 && errno != EINTR) return;
        bool woken = (rc > 0 && (p[0].revents & POLLIN)) || rc < 0;
        if (!woken) continue;
        drain_wake_pipe();
        signals_write_records();
        loop_see_ends();
        if (end_on_signal) return;
    }
}
