# Checks of the job and of readiness under a real systemd, sourced by
# scripts/container-test.sh into its booted container: job_checks uses its
# helpers (inside, check, pass, fail, prop, wait_for, write_config,
# none_running, journal_mark, journal_after) and leaves felto.service
# stopped and reset.

job_checks() {
    # --- a program that cannot be started is never ready: the unit stays
    #     activating for the start timeout and the restart policy to see
    printf '[Platform]\nProcessName=/usr/local/bin/felto-no-such-program\nWDT=1\n' | write_config
    inside systemctl start --no-block felto.service
    sleep 5
    local state; state=$(inside systemctl is-active felto.service || true)
    check "a program that cannot be started: is-active is not active (got $state)" test "$state" != active
    cannot_start() { [[ $(prop StatusText) == *"cannot be started: No such file or directory"* ]]; }
    check "the status line says the program cannot be started ($(prop StatusText))" wait_for 10 cannot_start
    inside systemctl stop felto.service || true
    inside systemctl reset-failed felto.service 2>/dev/null || true

    # --- a script that starts a worker and crashes: each relaunch first ends
    #     the last worker, so there is never a second one
    inside sh -c 'cat > /usr/local/bin/felto-job-worker' <<'WORKER'
#!/bin/sh
while :; do sleep 0.2; done
WORKER
    inside sh -c 'cat > /usr/local/bin/felto-job' <<'JOB'
#!/bin/sh
/usr/local/bin/felto-job-worker &
sleep 2
kill -SEGV $$
JOB
    inside chmod 755 /usr/local/bin/felto-job-worker /usr/local/bin/felto-job
    printf '[Platform]\nProcessName=/usr/local/bin/felto-job\nWDT=1\n' | write_config
    local crash_since; crash_since=$(journal_mark)
    inside systemctl start felto.service
    workers() { { inside pgrep -f /usr/local/bin/felto-job-worker || true; } | wc -l; }
    relaunched_twice() { [[ $(prop StatusText) == *"; 2 relaunches"* ]]; }
    check "the crashing script is relaunched ($(prop StatusText))" wait_for 20 relaunched_twice
    # The most workers seen at once in $1 looks, 0.2 s apart.
    most_workers() {
        local most=0 n i
        for ((i = 0; i < $1; i++)); do
            n=$(workers)
            if ((n > most)); then most=$n; fi
            sleep 0.2
        done
        echo "$most"
    }
    local most; most=$(most_workers 15)
    check "a crashing script's worker is never duplicated (at most $most at once)" test "$most" -le 1
    # Each crash is a warning: every end of the crashing script is in
    # journalctl -p warning, so an alert on warnings sees the crash loop.
    ends() { journal_after "$crash_since" "$@" | grep -c '^child [0-9]* terminated$' || true; }
    every_crash_warned() { local all; all=$(ends); ((all >= 2)) && [[ $(ends -p warning) == "$all" ]]; }
    check "journalctl -p warning shows each crash ($(ends -p warning) of $(ends))" wait_for 10 every_crash_warned
    inside systemctl stop felto.service
    check "no worker is left after the stop" none_running -f /usr/local/bin/felto-job-worker
    inside systemctl reset-failed felto.service 2>/dev/null || true

    # --- a script whose workers run under job control (set -m: each worker
    #     a process group of its own): a SIGKILL of the script ends them
    #     before the relaunch, so there are never more than two, and the
    #     stop leaves none
    inside sh -c 'cat > /usr/local/bin/felto-job-m' <<'JOB'
#!/bin/bash
set -m
/usr/local/bin/felto-job-worker &
/usr/local/bin/felto-job-worker &
wait
JOB
    inside chmod 755 /usr/local/bin/felto-job-m
    printf '[Platform]\nProcessName=/usr/local/bin/felto-job-m\nWDT=1\n' | write_config
    inside systemctl start felto.service
    two_workers() { [[ $(workers) == 2 ]]; }
    check "the set -m script runs two workers" wait_for 10 two_workers
    local script; script=$(inside pgrep -f /usr/local/bin/felto-job-m | head -n 1)
    groups_of_their_own() {
        local w
        for w in $(inside pgrep -f /usr/local/bin/felto-job-worker); do
            [[ $(inside ps -o pgid= -p "$w" | tr -d ' ') != "$script" ]] || return 1
        done
    }
    check "under set -m each worker has a group of its own" groups_of_their_own
    inside kill -KILL "$script"
    relaunched_once() { [[ $(prop StatusText) == *"; 1 relaunch;"* ]]; }
    check "the killed script is relaunched ($(prop StatusText))" wait_for 10 relaunched_once
    most=$(most_workers 10)
    check "the killed script's workers ended before the relaunch (at most $most at once)" test "$most" -le 2
    check "the relaunched script runs two workers again" wait_for 10 two_workers
    inside systemctl stop felto.service
    check "no worker of the set -m script is left after the stop" none_running -f /usr/local/bin/felto-job-worker
    inside systemctl reset-failed felto.service 2>/dev/null || true

    # --- a hardware library that never stops logging (the stand-in's flood):
    #     felto takes it for a hung library, ends it at its 30 s deadline and
    #     starts the job within the unit's start timeout
    inside mkdir -p /etc/systemd/system/felto.service.d
    # (The journal's rate limit would drop felto's own line among the
    # library's; it is lifted for this check.)
    printf '[Service]\nEnvironment=KIVO_STUB_FLOOD=KivoIoTInitialize\nLogRateLimitIntervalSec=0\n' |
        inside sh -c 'cat > /etc/systemd/system/felto.service.d/flood-test.conf'
    inside systemctl daemon-reload
    printf '[Platform]\nProcessName=/usr/local/bin/felto-child\nWDT=1\n' | write_config
    local flood_since; flood_since=$(journal_mark)
    local started=$SECONDS
    check "a flooding library: systemctl start returns with the job running" inside systemctl start felto.service
    check "a flooding library: the unit is active ($(prop ActiveState), $((SECONDS - started)) s)" \
        test "$(prop ActiveState)" = active
    check "a flooding library: one child" one_child
    inside systemctl stop felto.service
    # felto's line, or, where the journal's stream was still full of the
    # library's lines when felto wrote it, the count of lines lost.
    flood_told() {
        journal_after "$flood_since" -p warning |
            grep -E '^(libKivoIoT\.so failed: no answer within 30 s|[0-9]+ lines lost while the stream was full)$' >/dev/null
    }
    if wait_for 10 flood_told; then
        pass "a flooding library is reported as one that gave no answer, or the line is counted as lost"
    else
        journal_after "$flood_since" -p warning | tail -n 5 | sed 's/^/    journal: /'
        fail "a flooding library is reported as one that gave no answer, or the line is counted as lost"
    fi
    inside rm /etc/systemd/system/felto.service.d/flood-test.conf
    inside systemctl daemon-reload
    inside systemctl reset-failed felto.service 2>/dev/null || true
}
