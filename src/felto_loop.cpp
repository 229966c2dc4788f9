// The supervision loop: a table of states and events, and the small actions
// it names. The table alone decides what happens next; the actions alone
// touch the world (fork, probe, signal, pause) and report what they found.
//
// Invariant: felto never blocks except in its pause. Every action ends by a
// deadline (the launch forks and returns, the probe is one waitid, the
// stop waits at most kKillWaitMilliseconds for the child, and the pauses
// last one pass at most), and all output goes through the non-blocking
// writer.
//
// Invariant: the job (the child's process group) never runs twice. A launch
// first ends what is left of the last child's group and reaps the child; a
// child that cannot be reaped yet is tried again next pass, and nothing is
// launched beside it.
#include <cstdlib>

#include <unistd.h>

#include "felto.h"

namespace {

// The supervision loop, as a table of states and events. Each state change
// names one action; the action touches the world and reports the next event.

enum class LoopState : unsigned char {
    Launching,     // nothing runs: launch on the next pass
    Watching,      // the child runs: probe it every pass
    WatchingOnce,  // WDT=0: the child runs; leave after this pass
    Stopping,      // stop asked: signal the child until it has gone
    Stopped,       // final: the stop is done
    Left,          // final: left without a stop, the child running on (WDT=0)
    GaveUp,        // final: launching failed too often
};

enum class LoopEvent : unsigned char {
    Pass,          // a pass begins and the run flag is set
    StopAsked,     // the run flag was cleared
    Launched,      // a fork succeeded
    LaunchedOnce,  // a fork succeeded, with the watchdog off
    ForkFailed,    // a fork failed; retries remain
    RetriesSpent,  // the fork failed once too often
    ChildAlive,    // the probe found the child
    ChildGone,     // the probe did not find it
    Unstoppable,   // the stop's grace and SIGKILL are spent and it is still there
    JobEnded,      // the gone child is reaped, its group sent SIGKILL
    JobHeld,       // the gone child cannot be reaped yet
};

enum class LoopAction : unsigned char {
    None,
    Launch,             // end the last job, fork and exec the program -> Launched, LaunchedOnce,
                        // ForkFailed, RetriesSpent, JobHeld
    Probe,              // has the child ended? -> ChildAlive, ChildGone
    Pause,              // one pass, unless stop is asked -> Pass, StopAsked
    StopChild,          // SIGABRT (or SIGKILL) to the job, wait, one pass -> Pass, Unstoppable
    EndJob,             // SIGKILL to what is left of the job, reap the child -> JobEnded, JobHeld
    WaitPass,           // one pass that signals do not shorten -> Pass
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

    on(S::Launching, E::Pass, S::Launching, A::Launch);
    on(S::Launching, E::JobHeld, S::Launching, A::Pause);
    on(S::Launching, E::Launched, S::Watching, A::Pause);
    on(S::Launching, E::LaunchedOnce, S::WatchingOnce, A::Pause);
    on(S::Launching, E::ForkFailed, S::Launching, A::Pause);
    on(S::Launching, E::RetriesSpent, S::GaveUp, A::GiveUp);
    on(S::Launching, E::StopAsked, S::Stopping, A::Probe);

    on(S::Watching, E::Pass, S::Watching, A::Probe);
    on(S::Watching, E::ChildAlive, S::Watching, A::Pause);
    on(S::Watching, E::ChildGone, S::Launching, A::Pause);
    on(S::Watching, E::StopAsked, S::Stopping, A::Probe);

    on(S::WatchingOnce, E::Pass, S::Left, A::Leave);
    on(S::WatchingOnce, E::StopAsked, S::Stopping, A::Probe);

    on(S::Stopping, E::Pass, S::Stopping, A::Probe);
    on(S::Stopping, E::ChildAlive, S::Stopping, A::StopChild);
    on(S::Stopping, E::ChildGone, S::Stopping, A::EndJob);
    on(S::Stopping, E::JobEnded, S::Stopped, A::None);
    on(S::Stopping, E::JobHeld, S::Stopping, A::WaitPass);
    on(S::Stopping, E::Unstoppable, S::Stopped, A::ReportUnstoppable);
    return t;
}

constexpr LoopTable kLoopTable = make_table();

// --- The actions.

LoopEvent run_flag_event() {
    return gProjectEnable ? E::Pass : E::StopAsked;
}

// Ends what is left of the last job, writing the notice of a child that
// ended by itself; false while the child cannot be reaped yet.
bool end_last_job() {
    int notice_pid = 0;
    int done = child_end_job(&notice_pid);
    if (notice_pid > 0) signals_note_reaped(notice_pid);
    return done == 1;
}

LoopEvent launch(int &retries) {
    if (!end_last_job()) return E::JobHeld;
    if (process_launch(&gProcessID, gModulePath.data(), gProcessName.data(), gParameter.data()) == 1) {
        debugprint("Run Program PID is = %d\n", gProcessID);
        retries = 0;
        return gWDT == 0 ? E::LaunchedOnce : E::Launched;
    }
    output_printf(OutputStream::Err, Severity::Warning, "retry %d\n", retries);
    return ++retries > kMaxLaunchRetries ? E::RetriesSpent : E::ForkFailed;
}

LoopEvent probe() {
    return is_process_running(gProcessID) ? E::ChildAlive : E::ChildGone;
}

// One pass; a signal ends it early, so a stop or a dead child is seen at once.
LoopEvent pause_one_pass() {
    if (!gProjectEnable) return E::StopAsked;
    notify_resend();
    pause_until(monotonic_ms() + gPassMilliseconds, true);
    return run_flag_event();
}

// A pass of the stop, which no signal shortens.
LoopEvent wait_one_pass() {
    notify_resend();
    pause_until(monotonic_ms() + gPassMilliseconds, false);
    return E::Pass;
}

// The stop's pass runs to its end whatever signals come: a storm of stop
// signals must neither hurry the SIGABRTs nor delay the SIGKILL.
LoopEvent stop_child() {
    debugprint("[%d] to kill child process %d\n", static_cast<int>(::getpid()), gProcessID);
    process_kill(gProcessID);
    if (child_unstoppable()) return E::Unstoppable;
    return wait_one_pass();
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
    case A::Pause:
        return pause_one_pass();
    case A::StopChild:
        return stop_child();
    case A::EndJob:
        return end_last_job() ? E::JobEnded : E::JobHeld;
    case A::WaitPass:
        return wait_one_pass();
    case A::Leave:
        gProjectEnable = 0;  // the child is left running on purpose
        return E::Pass;
    case A::GiveUp:
        give_up();
    case A::ReportUnstoppable:
        output_printf(OutputStream::Err, Severity::Warning, "[%d] could not stop child process %d\n",
                      static_cast<int>(::getpid()), gProcessID);
        return E::Pass;
    case A::None:
    default:
        return E::Pass;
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
