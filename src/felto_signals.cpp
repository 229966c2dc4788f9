// The signal handlers and the records they leave for the loop.
//
// Invariant: signal handlers call only async-signal-safe functions. The stop
// handler records the signal in a fixed ring, clears the run flag and wakes
// the loop (utils_wait.cpp); the SIGCHLD handler only wakes it. The loop,
// woken at once, writes the records' messages (once per event and in order)
// and sees the child's end itself: it alone reaps.
//
// Invariant: felto's own signals always reach it: once the handlers are
// installed, SIGINT, SIGTERM and SIGCHLD are unblocked, whatever mask felto
// inherited. Handlers never interrupt each other.
#include <atomic>
#include <cerrno>
#include <csignal>

#include <unistd.h>

#include "felto.h"

namespace {

// What the stop handler records: the signals received. One producer (the
// handler; handlers are masked against each other) and one consumer (the
// loop), so two lock-free counters are all the coordination needed.
constexpr unsigned kRecordSlots = 64;
int gReceived[kRecordSlots];
std::atomic<unsigned> gRecordsWritten{0};
std::atomic<unsigned> gRecordsRead{0};
std::atomic<unsigned> gRecordsLost{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "handlers need lock-free counters");

void record_received(int sig) {
    unsigned written = gRecordsWritten.load();
    if (written - gRecordsRead.load() >= kRecordSlots) {
        gRecordsLost.fetch_add(1);
        return;
    }
    gReceived[written % kRecordSlots] = sig;
    gRecordsWritten.store(written + 1);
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
    wake_up();
    errno = saved;
}

// A child ended: the loop sees which, and reaps it.
void sig_chld(int) {
    int saved = errno;
    wake_up();
    errno = saved;
}

void signals_install() {
    wake_open();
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
        debugprint("[%d] received %s\n", static_cast<int>(::getpid()), sig == SIGINT ? "SIGINT" : "SIGTERM");
    }
    if (unsigned lost = gRecordsLost.exchange(0))
        output_printf(OutputStream::Err, Severity::Warning, "%u signal records lost\n", lost);
}
