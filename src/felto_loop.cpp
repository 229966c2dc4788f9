// The supervision loop: a table of states and events, the small actions it
// names, and the stop policy beside the Stopping state. The table alone
// decides what happens next; the actions alone touch the world (fork, probe,
// signal, pause) and report what they found.
//
// Invariant: felto never blocks except in its pause. Every action ends by a
// deadline (the launch forks and returns, the probe is one waitid, a stop
// signal waits kKillWaitMilliseconds at most for the child, and a pause
// lasts one pass at most), and all output goes through the non-blocking
// writer.
//
// A launch comes only once job_finish has ended what is left of the last
// job (utils_job.cpp keeps the job from ever running twice); while it
// cannot, the launch is tried again next pass.
#include <csignal>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "felto.h"

namespace {

// The supervision loop, as a table of states and events. Each state change
// names one action; the action touches the world and reports the next event.

enum class LoopState : unsigned char {
    Launching,     // nothing runs: launch on this pass
    Watching,      // the child runs: probe it every pass
    WatchingOnce,  // WDT=0: the child runs; leave after this pass
    Stopping,      // stop asked: signal the child until it has gone
    Stopped,       // final: the stop is done
    Left,          // final: left without a stop, the child running on (WDT=0)
    GaveUp,        // final: launching failed too often
};

enum class LoopEvent : unsigned char {
    NextPass,      // a pass begins and the run flag is set
    StopAsked,     // the run flag was cleared
    Launched,      // a fork succeeded
    LaunchedOnce,  // a fork succeeded, with the watchdog off
    ForkFailed,    // a fork failed; retries remain
    RetriesSpent,  // the fork failed once too often
    ChildAlive,    // the probe found the child
    ChildGone,     // the probe did not find it
    Unstoppable,   // the stop's grace and SIGKILL are spent and it is still there
    JobEnded,      // the gone child is reaped, its group sent SIGKILL
    ReapPending,   // the gone child cannot be reaped yet
};

enum class LoopAction : unsigned char {
    None,
    Launch,             // end the last job, fork and exec the program -> Launched, LaunchedOnce,
                        // ForkFailed, RetriesSpent, ReapPending
    Probe,              // has the child ended? -> ChildAlive, ChildGone
    PauseCutBySignal,   // one pass, which any signal ends early -> NextPass, StopAsked
    StopChild,          // SIGABRT (or SIGKILL) to the job, wait, one pass -> NextPass, Unstoppable
    EndJob,             // SIGKILL to what is left of the job, reap the child -> JobEnded, ReapPending
    WaitWholePass,      // one pass that signals do not shorten -> NextPass
    Leave,              // clear the run flag, leave the child running
    GiveUp,             // end the process with status 1
    ReportUnstoppable,  // say the child could not be stopped
};

inline constexpr int kLoopStates = 7;
inline constexpr int kLoopEvents = 11;

struct LoopStep {
    LoopState next;
    LoopAction action;
};


using S = LoopState;
using E = LoopEvent;
using A = LoopAction;

constexpr int index_of(S s) { return static_cast<int>(s); }
constexpr int index_of(E e) { return static_cast<int>(e); }

using LoopTable = std::array<std::array<LoopStep, kLoopEvents>, kLoopStates>;

constexpr LoopTable make_table() {
    LoopTable t{};
    // A pair that cannot occur stops the child and ends the loop cleanly,
    // rather than leave it turning on nothing.
    for (auto &row : t) row.fill({S::Stopping, A::Probe});
    auto on = [&t](S state, E event, S next, A action) { t[index_of(state)][index_of(event)] = {next, action}; };

    on(S::Launching, E::NextPass, S::Launching, A::Launch);
    on(S::Launching, E::ReapPending, S::Launching, A::PauseCutBySignal);
    on(S::Launching, E::Launched, S::Watching, A::PauseCutBySignal);
    on(S::Launching, E::LaunchedOnce, S::WatchingOnce, A::PauseCutBySignal);
    on(S::Launching, E::ForkFailed, S::Launching, A::PauseCutBySignal);
    on(S::Launching, E::RetriesSpent, S::GaveUp, A::GiveUp);
    on(S::Launching, E::StopAsked, S::Stopping, A::Probe);

    on(S::Watching, E::NextPass, S::Watching, A::Probe);
    on(S::Watching, E::ChildAlive, S::Watching, A::PauseCutBySignal);
    on(S::Watching, E::ChildGone, S::Launching, A::PauseCutBySignal);
    on(S::Watching, E::StopAsked, S::Stopping, A::Probe);

    on(S::WatchingOnce, E::NextPass, S::Left, A::Leave);
    on(S::WatchingOnce, E::StopAsked, S::Stopping, A::Probe);

    on(S::Stopping, E::NextPass, S::Stopping, A::Probe);
    on(S::Stopping, E::ChildAlive, S::Stopping, A::StopChild);
    on(S::Stopping, E::ChildGone, S::Stopping, A::EndJob);
    on(S::Stopping, E::JobEnded, S::Stopped, A::None);
    on(S::Stopping, E::ReapPending, S::Stopping, A::WaitWholePass);
    on(S::Stopping, E::Unstoppable, S::Stopped, A::ReportUnstoppable);
    return t;
}

constexpr LoopTable kLoopTable = make_table();

// --- The stop policy, kept beside the Stopping state (s6's one deadline):
// SIGABRT to the job on each stop pass; once the grace (kStopGraceSeconds)
// has passed since the first, on the monotonic clock whatever signals come, SIGKILL
// instead; after kKillPasses passes of SIGKILL the child is given up on.

struct StopPolicy {
    std::int64_t kill_from_ms;  // -1 until the first stop signal went out
    int kill_passes;
};
StopPolicy gStop = {-1, 0};

// Whether the stop has signalled the job: its end is then the stop's doing,
// which yields no notice.
bool stop_has_signalled() {
    return gStop.kill_from_ms >= 0;
}

// The signal of this stop pass.
int stop_signal_now(std::int64_t now_ms) {
    if (gStop.kill_from_ms < 0) gStop.kill_from_ms = now_ms + gStopGraceMilliseconds;
    return now_ms >= gStop.kill_from_ms ? SIGKILL : SIGABRT;
}

// --- The actions.

LoopEvent run_flag_event() {
    return gProjectEnable ? E::NextPass : E::StopAsked;
}

// "child N terminated", on stdout. A child that ended by a signal or with a
// status other than 0 is for the administrator to see; one that exited 0 is
// a notice.
void write_child_notice(int pid, int wait_status) {
    bool clean = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
    output_printf(OutputStream::Out, clean ? Severity::Notice : Severity::Warning, "child %d terminated\n", pid);
}

LoopEvent launch(int &retries) {
    loop_see_ends();
    if (!job_finish()) return E::ReapPending;
    if (process_launch(&gProcessID, gModulePath.data(), gProcessName.data(), gParameter.data()) == 1) {
        debugprint("Run Program PID is = %d\n", gProcessID);
        retries = 0;
        return gWDT == 0 ? E::LaunchedOnce : E::Launched;
    }
    output_printf(OutputStream::Err, Severity::Warning, "retry %d\n", retries);
    return ++retries > kMaxLaunchRetries ? E::RetriesSpent : E::ForkFailed;
}

LoopEvent probe() {
    if (is_process_running(gProcessID)) return E::ChildAlive;
    loop_see_ends();
    return E::ChildGone;
}

// One pass; a signal ends it early, so a stop or a dead child is seen at once.
LoopEvent pause_cut_by_signal() {
    if (!gProjectEnable) return E::StopAsked;
    notify_resend();
    pause_until(monotonic_ms() + gPassMilliseconds, true);
    return run_flag_event();
}

// A pass of the stop, which no signal shortens.
LoopEvent wait_whole_pass() {
    notify_resend();
    pause_until(monotonic_ms() + gPassMilliseconds, false);
    return E::NextPass;
}

// The stop's pass runs to its end whatever signals come: a storm of stop
// signals must neither hurry the SIGABRTs nor delay the SIGKILL.
LoopEvent stop_child() {
    debugprint("[%d] to kill child process %d\n", static_cast<int>(::getpid()), gProcessID);
    int sig = stop_signal_now(monotonic_ms());
    if (sig == SIGKILL) ++gStop.kill_passes;
    process_kill_with(gProcessID, sig);
    if (gStop.kill_passes >= kKillPasses && !job_has_ended()) return E::Unstoppable;
    return wait_whole_pass();
}

LoopEvent end_job() {
    loop_see_ends();
    return job_finish() ? E::JobEnded : E::ReapPending;
}

[[noreturn]] void give_up() {
    gProjectEnable = 0;
    signals_write_records();
    std::exit(kExitCannotRun);
}

LoopEvent perform(LoopAction action, int &retries) {
    switch (action) {
    case A::Launch:
        return launch(retries);
    case A::Probe:
        return probe();
    case A::PauseCutBySignal:
        return pause_cut_by_signal();
    case A::StopChild:
        return stop_child();
    case A::EndJob:
        return end_job();
    case A::WaitWholePass:
        return wait_whole_pass();
    case A::Leave:
        gProjectEnable = 0;  // the child is left running on purpose
        return E::NextPass;
    case A::GiveUp:
        give_up();
    case A::ReportUnstoppable:
        output_printf(OutputStream::Err, Severity::Warning, "[%d] could not stop child process %d\n",
                      static_cast<int>(::getpid()), gProcessID);
        return E::NextPass;
    case A::None:
    default:
        return E::NextPass;
    }
}

// What the service manager hears of an action's result: a launch, and a
// death that the probe found. Without a manager the notifier makes no call.
void tell_manager(LoopState after, LoopEvent result) {
    if (result == E::Launched || result == E::LaunchedOnce)
        notify_launched(gProcessID);
    else if (result == E::ChildGone && after == S::Watching)
        notify_child_gone();
}

LoopStep loop_transition(LoopState state, LoopEvent event) {
    return kLoopTable[index_of(state)][index_of(event)];
}

bool loop_finished(LoopState state) {
    return state == S::Stopped || state == S::Left || state == S::GaveUp;
}

}  // namespace

void loop_see_ends() {
    int pid = 0, status = 0;
    if (job_take_end(&pid, &status) && !stop_has_signalled()) write_child_notice(pid, status);
    while ((pid = reap_other_child(&status)) > 0) write_child_notice(pid, status);
}

void loop_take_exec_report() {
    int exec_errno = 0;
    switch (child_take_exec_report(&exec_errno)) {
    case ExecReport::Started:
        notify_program_started();
        break;
    case ExecReport::Failed:
        notify_program_failed(exec_errno);
        break;
    case ExecReport::None:
        break;
    }
}

// The watchdog ping rides on the loop's own steps, the stop's included: it
// adds no wake-up, and a long stop is never taken for a hang.
int launch_process() {
    int retries = 0;
    LoopState state = S::Launching;
    LoopEvent event = run_flag_event();
    while (!loop_finished(state)) {
        signals_write_records();
        LoopStep step = loop_transition(state, event);
        if (step.next == S::Stopping && state != S::Stopping) notify_stopping();
        state = step.next;
        event = perform(step.action, retries);
        tell_manager(state, event);
        loop_take_exec_report();
        if (notify_enabled()) notify_watchdog(monotonic_ms());  // no clock read without a manager
    }
    if (state == S::Stopped) notify_stopped();
    signals_write_records();
    return 0;
}

int be_linux_service(int, char **) {
    signals_install();
    return launch_process();
}

int SrvcStart() {
    return launch_process();
}

int SrvcStop() {
    gProjectEnable = 0;
    signals_wake_loop();
    return 0;
}
