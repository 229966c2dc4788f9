// The supervision loop: one pass a second that launches the program when
// nothing runs and probes it when it does, then the stop. The loop is the
// one place that waits (pause_until), and the only one that serves what
// wakes it: it drains the wake-up, writes the handlers' records, reaps,
// writes the child's notice and tells the service manager.
//
// Invariant: felto never blocks except in its pause. Every step of a pass
// ends by a deadline (the launch forks and returns, the probe is one waitid,
// a stop signal waits kKillWaitMilliseconds at most for the child), all
// output goes through the non-blocking writer, and the pause lasts until the
// pass's deadline at most.
#include <csignal>
#include <cstdlib>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "felto.h"

namespace {

// The stop policy (one deadline): SIGABRT to the job on each stop pass; once
// the grace has passed since the first, on the monotonic clock whatever
// signals come, SIGKILL instead; after kKillPasses passes of SIGKILL the
// child is given up on.
struct StopPolicy {
    std::int64_t kill_from_ms = -1;  // -1 until the first stop signal went out
    int kill_passes = 0;

    // Whether the stop has signalled the job: its end is then the stop's
    // doing, which yields no notice.
    bool signalled() const { return kill_from_ms >= 0; }
    // The signal of this stop pass.
    int signal_now(std::int64_t now_ms) {
        if (kill_from_ms < 0) kill_from_ms = now_ms + gTimings.stop_grace_ms;
        if (now_ms < kill_from_ms) return SIGABRT;
        ++kill_passes;
        return SIGKILL;
    }
    bool spent() const { return kill_passes >= kKillPasses; }
};
StopPolicy gStop;

// "child N terminated", on stdout. A child that ended by a signal or with a
// status other than 0 is for the administrator to see; one that exited 0 is
// a notice.
void write_child_notice(int pid, int wait_status) {
    bool clean = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
    output_printf(OutputStream::Out, clean ? Severity::Notice : Severity::Warning, "child %d terminated\n", pid);
}

// The child's end, seen outside the stop: told, and what the child left of
// the job is sent SIGABRT at once, its group as the end was taken and every
// other process of the job now (the launch that follows ends it for good).
// A child that exited 0 and left processes running has most likely made
// itself a daemon. With the watchdog off the job is left to itself.
bool ends_what_it_left() {
    return gWDT != 0 && !gStop.signalled();
}

void child_ended(int pid, int wait_status) {
    write_child_notice(pid, wait_status);
    if (gWDT == 0) return;
    int left = signal_descendants(SIGABRT, pid);
    if (left > 0 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
        output_printf(OutputStream::Err, Severity::Warning,
                      "child %d exited 0 and left %d process%s running: a program that makes itself a daemon "
                      "must run in the foreground\n",
                      pid, left, left == 1 ? "" : "es");
}

// The ends of felto's children: reaped, and told.
void see_ends() {
    int pid = 0, status = 0;
    if (job_take_end(ends_what_it_left() ? SIGABRT : 0, &pid, &status)) {
        notify_child_ended(status);
        if (!gStop.signalled()) child_ended(pid, status);
    }
    while ((pid = reap_other_child(0, &status)) > 0) debugprint("process %d of the job ended\n", pid);
}

// Whether the last launched program started, told the moment it is known.
void take_exec_report() {
    int exec_errno = 0;
    ExecReport report = exec_report_take(&exec_errno);
    if (report == ExecReport::Started) notify_program_started();
    if (report == ExecReport::Failed) notify_program_failed(exec_errno);
}

// Serves a wake-up: the handlers' records, and the ends of felto's children.
void serve_wake() {
    wake_drain();
    signals_write_records();
    see_ends();
}

// The pause: until deadline_ms, serving every wake-up and the exec report.
// A signal ends it early when cut_by_signal is set, so that a stop or a dead
// child is seen at once; the stop's passes are whole, so that a storm of
// stop signals neither hurries the SIGABRTs nor delays the SIGKILL. An idle
// pass costs one poll.
void pause_until(std::int64_t deadline_ms, bool cut_by_signal) {
    for (;;) {
        notify_keep_up();
        if (monotonic_ms() >= deadline_ms) return;
        struct pollfd p[2] = {{wake_fd(), POLLIN, 0}, {exec_report_fd(), POLLIN, 0}};
        int ready = poll_until(deadline_ms, p, 2);
        if (ready < 0) output_error("poll()");
        // The exec's outcome comes before the child's end it explains.
        if (ready > 0 && p[1].revents) take_exec_report();
        if (ready > 0 && p[0].revents) {
            serve_wake();
            if (cut_by_signal) return;
        }
    }
}

void pause_one_pass(bool cut_by_signal) {
    pause_until(monotonic_ms() + gTimings.pass_ms, cut_by_signal);
}

[[noreturn]] void give_up() {
    gProjectEnable = 0;
    signals_write_records();
    std::exit(kExitCannotRun);
}

// One launch; false when the fork failed.
bool launch(int &retries) {
    if (process_launch(&gProcessID, gModulePath.data(), gProcessName.data(), gParameter.data()) == 1) {
        debugprint("Run Program PID is = %d\n", gProcessID);
        notify_launched(gProcessID);
        retries = 0;
        return true;
    }
    output_printf(OutputStream::Err, Severity::Warning, "retry %d\n", retries);
    if (++retries > kMaxLaunchRetries) give_up();
    return false;
}

// The stop: the job is signalled each pass until no process of it is left.
void stop_job() {
    notify_stopping();
    bool gone = false;
    for (;;) {
        serve_wake();
        gone = gone || !is_process_running(gProcessID);
        if (gone && job_processes_left() == 0) break;
        if (!gone) debugprint("[%d] to kill child process %d\n", static_cast<int>(::getpid()), gProcessID);
        process_kill_with(gProcessID, gStop.signal_now(monotonic_ms()));
        if (gStop.spent() && (!job_has_ended() || job_processes_left() > 0)) {
            output_printf(OutputStream::Err, Severity::Warning, "[%d] could not stop child process %d\n",
                          static_cast<int>(::getpid()), gProcessID);
            break;
        }
        pause_one_pass(false);
    }
    serve_wake();
    notify_stopped();
}

}  // namespace

int launch_process() {
    bool running = false;
    int retries = 0;
    while (gProjectEnable) {
        if (!running) {
            // A launch comes only once nothing of the last job is left
            // (job_finish); until then it is tried again next pass.
            if (job_finish()) running = launch(retries);
        } else if (gWDT == 0) {
            gProjectEnable = 0;  // felto leaves; the child runs on, on purpose
            signals_write_records();
            return 0;
        } else if (!is_process_running(gProcessID)) {
            serve_wake();
            notify_child_gone();
            running = false;
        }
        if (!gProjectEnable) break;
        pause_one_pass(true);
    }
    stop_job();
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
    wake_up();
    return 0;
}
