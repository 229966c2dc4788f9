#!/usr/bin/env bash
# One run of the fault-injection sweep: felto in one scenario, with one
# fault at one system call, and its invariants checked afterwards.
#   run-one.sh SCENARIO TEMPLATE WORK STUB CALL FAULT WHEN
# FAULT is an error number (E...): the WHEN-th CALL fails with it; or a
# signal (SIGTERM, SIGINT, SIGCHLD): it is sent to felto as its WHEN-th CALL
# is entered, and the call then runs with the signal pending.
# It must be the first process of a PID namespace of its own (fault-sweep.sh
# starts it under unshare --pid --fork --mount-proc): every process in sight
# is then the run's, and the kernel ends them all when this script ends.
# felto is not that first process (this script is), so its signals keep
# their default actions.
# CALL FAULT WHEN of "- - -" is the reference run: no injection, a full
# record of felto's calls in WORK/log/trace and the dump it wrote.
# Prints one line: "ok", or the invariants that did not hold, separated by
# "; ". A run whose injection was never reached says "(not reached)", one
# that a stop signal ended before felto's handlers existed "(ended by SIG...'s
# default action)".
set -u
scenario=$1 template=$2 work=$3 stub=$4 call=$5 fault=$6 when=$7
kind=error sig=
case $fault in
    -) kind=reference ;;
    SIGTERM | SIGINT) kind=stop sig=$fault ;;
    SIGCHLD) kind=stray sig=$fault ;;
    SIG*) echo "run-one: no checks for $fault" >&2; exit 2 ;;
esac
app=$work/app log=$work/log
rm -rf "$work" && mkdir -p "$work" && cp -a "$template/." "$work/" && mkdir -p "$log" || exit 2

broken=()
fail() { broken+=("$*"); }

# ---------------------------------------------------------------------------
# What runs: strace on felto alone (no -f: the child and the library's
# helper are never traced, and an injected signal goes to felto alone). A
# signal run keeps the times of the call and of the signals it sees: the
# kernel sends the injected signal (si_code SI_KERNEL, where a kill(2) says
# SI_USER) when strace lets the call go on, and strace records it only when
# felto takes it (a blocked signal waits, and SIGCHLD at its default action
# is discarded by a later sigaction).
case $kind in
    reference) trace=(strace -tt -o "$log/trace") ;;
    error) trace=(strace -o "$log/trace" -e "trace=$call" -e "inject=$call:error=$fault:when=$when") ;;
    *) trace=(strace -tt -o "$log/trace" -e "trace=$call" -e "inject=$call:signal=$sig:when=$when") ;;
esac
cd "$app" || exit 2
# felto starts with 0, 1 and 2 only, as a service manager starts it; its job
# must start with exactly these. Every signal at its default action, as a
# service manager gives it too: this script runs in the background, where
# bash ignores SIGINT and SIGQUIT, and strace passes that on.
(
    for fd in /proc/self/fd/*; do
        fd=${fd##*/}
        ((fd > 2)) && eval "exec $fd>&-"
    done
    LD_LIBRARY_PATH=$stub exec env --default-signal "${trace[@]}" ./felto </dev/null >"$log/out" 2>"$log/err"
) &
tracer=$!
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
start_ms=$(now_ms)

# ---------------------------------------------------------------------------
# Samples. A job copy is a live (not zombie) process running the job
# script, or the program the script execs ("exec sleep <jobarg>").
read -r jobarg <"$template/jobarg"
most_copies=0 job_pid=
count_copies() {
    local p stat state args copies=0
    for p in /proc/[0-9]*; do
        read -r stat 2>/dev/null <"$p/stat" || continue
        state=${stat##*) } state=${state%% *}
        [[ $state == Z ]] && continue
        mapfile -d '' -t args 2>/dev/null <"$p/cmdline" || continue
        [[ ${args[1]-} == "$app/job" || (${args[0]-} == sleep && ${args[1]-} == "$jobarg") ]] || continue
        copies=$((copies + 1)) job_pid=${p#/proc/}
        [[ ${args[0]} == sleep ]] && check_descriptors "$job_pid"
    done
    ((copies > most_copies)) && most_copies=$copies
    copies_now=$copies
    check_notices
}
# "child N terminated" only for a child that has ended: each pid felto names
# is looked at the first sample after its line, and must be a zombie or gone
# by then (a PID namespace does not reuse a pid this soon).
notices=0 notice_part= notices_broken=
check_notices() {
    local line pid state
    if [[ -z ${out_fd-} ]]; then
        [[ -f $log/out ]] || return 0
        exec {out_fd}<"$log/out"
    fi
    while IFS= read -r -u "$out_fd" line; do
        line=$notice_part$line notice_part=
        [[ $line =~ ^child\ ([0-9]+)\ terminated$ ]] || continue
        notices=$((notices + 1)) pid=${BASH_REMATCH[1]}
        read -r state 2>/dev/null <"/proc/$pid/stat" || continue
        state=${state##*) } state=${state%% *}
        [[ $state == Z || -n $notices_broken ]] || notices_broken="notice: 'child $pid terminated' while it ran"
    done
    notice_part+=$line
}
# The job starts with exactly the descriptors felto was started with: 0, 1
# and 2 as given here, nothing more. Seen once per job process after its
# exec, and judged only if that process is still there a sample later: one
# that is ending has closed some already. Only a job that lives on is seen,
# and not once the stop has begun.
declare -A seen=() judged=()
descriptors_broken=
check_descriptors() {
    local pid=$1 fd got=
    [[ $jobarg == 0.* || -n $stopping || -n ${judged[$pid]-} ]] && return
    if [[ -n ${seen[$pid]-} ]]; then
        judged[$pid]=1
        got=${seen[$pid]}
        [[ $got == " 0:/dev/null 1:$log/out 2:$log/err" || -n $descriptors_broken ]] ||
            descriptors_broken="descriptors: a job started with$got"
        return
    fi
    for fd in /proc/"$pid"/fd/*; do
        [[ -e $fd || -L $fd ]] || continue
        got+=" ${fd##*/}:$(readlink "$fd" 2>/dev/null)"
    done
    seen[$pid]=$got
}
felto_pid() {
    local kids=
    read -r kids 2>/dev/null <"/proc/$tracer/task/$tracer/children"
    echo "${kids%% *}"
}
alive() {
    local stat
    read -r stat 2>/dev/null <"/proc/$tracer/stat" || return 1
    stat=${stat##*) }
    [[ ${stat%% *} != Z ]]
}
# Waits while felto runs, sampling, for at most ms milliseconds; true if it ended.
watch_for() {
    local until=$(($(now_ms) + $1))
    while (($(now_ms) < until)); do
        count_copies
        alive || return 0
        sleep 0.05
    done
    alive && return 1
    return 0
}
starts() { local n=0; [[ -f $log/starts ]] && mapfile -t lines <"$log/starts" && n=${#lines[@]}; echo "$n"; }
# Waits up to ms for a job copy while felto runs; true if one is there.
wait_for_job() {
    local until=$(($(now_ms) + $1))
    while (($(now_ms) < until)); do
        count_copies
        if ((copies_now > 0)); then
            sleep 0.1
            count_copies  # a second look at the job, to judge its descriptors
            return 0
        fi
        alive || return 1
        sleep 0.05
    done
    return 1
}
# Whether felto has taken the injected stop signal (it is then stopping by
# itself, and must end without the scenario's own stop).
stop_taken() {
    [[ $kind == stop ]] && grep -qF -- "--- $sig {si_signo=$sig, si_code=SI_KERNEL}" "$log/trace" 2>/dev/null
}
stopping= alive_at_stop=
stop_felto() {
    local pid
    stopping=1
    alive && alive_at_stop=1
    stop_taken && return
    pid=$(felto_pid)
    [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null
}

# ---------------------------------------------------------------------------
# The scenario.
ended=1
case $scenario in
    dump)
        # Start-up with the dump, the first launch, then a stop.
        wait_for_job 5000 || { alive && ! stop_taken && fail "supervision: no job running 5 s after start"; }
        stop_felto
        watch_for 8000 || ended=0
        ;;
    relaunch)
        # A job that ends at once, relaunched pass after pass.
        watch_for 1500
        before=$(starts)
        watch_for 1500
        if alive && ! stop_taken && (($(starts) <= before)); then fail "supervision: no relaunch in 1.5 s while felto runs"; fi
        stop_felto
        watch_for 8000 || ended=0
        ;;
    wdt0)
        # One launch, and felto leaves (two looks at the job it left).
        watch_for 8000 || ended=0
        count_copies
        sleep 0.1
        ;;
    stop)
        # A job that ignores SIGABRT: the stop escalates to SIGKILL after
        # the grace (2 s in felto_fastpass), and gives up three passes later.
        wait_for_job 5000 || { alive && fail "supervision: no job running 5 s after start"; }
        stop_felto
        watch_for 12000 || ended=0
        ;;
esac
elapsed=$(($(now_ms) - start_ms))
((ended)) || fail "deadline: still running after ${elapsed} ms"
# (bash's note of a killed job goes to the stderr of the moment: nowhere)
{
    if ((!ended)); then
        kill -KILL "$tracer"
        pid=$(felto_pid); [[ -n $pid ]] && kill -KILL "$pid"
    fi
    wait "$tracer"
    :
} 2>/dev/null

# ---------------------------------------------------------------------------
# How felto ended, from the record strace keeps: with an error injected,
# status 0, 1 or 255. With a stop signal, status 0 within the stop's deadline
# of the signal, or, before felto's handlers exist, killed by that signal
# with nothing launched. With a stray SIGCHLD, as the run without injection
# ended: in the same way, and only at the scenario's own stop.
last= calls_seen=0 injected_at= ended_at= note=
time_ms() {  # HH:MM:SS.micro of a -tt line, in ms since midnight
    local h=${1:0:2} m=${1:3:2} s=${1:6:2} us=${1:9:6}
    echo $(((10#$h * 3600 + 10#$m * 60 + 10#$s) * 1000 + 10#$us / 1000))
}
[[ -f $log/trace ]] && while read -r l; do
    [[ $l == *+++* ]] && last=$l ended_at=${l%% *}
    [[ $kind == stop || $kind == stray ]] || continue
    rest=${l#* }
    [[ $rest == "$call("* ]] && calls_seen=$((calls_seen + 1)) && ((calls_seen == when)) && injected_at=${l%% *}
done <"$log/trace"
read -r expected_end 2>/dev/null <"$template/../expected-end"
launched=0
((most_copies > 0 || $(starts) > 0)) && launched=1
if [[ $last =~ exited\ with\ ([0-9]+) ]]; then
    status=${BASH_REMATCH[1]}
    case $kind in
        error) [[ $status == 0 || $status == 1 || $status == 255 ]] || fail "status: exit status $status" ;;
        stop) [[ $status == 0 ]] || fail "status: exit status $status after $sig" ;;
        stray) [[ $last == *"$expected_end"* ]] || fail "status: exit status $status, where the run without injection $expected_end" ;;
    esac
elif [[ $last =~ killed\ by\ (SIG[A-Z0-9]+) ]]; then
    by=${BASH_REMATCH[1]}
    if [[ $kind == stop && $by == "$sig" ]]; then
        ((launched)) && fail "signal: killed by $sig after the job was launched"
        note=" (ended by $sig's default action)"
    elif ((ended)); then
        fail "signal: killed by $by"
    fi
fi
if [[ $kind == stop && -n $injected_at && -n $ended_at ]]; then
    took=$(($(time_ms "$ended_at") - $(time_ms "$injected_at")))
    ((took < 0)) && took=$((took + 86400000))
    limit=8000
    [[ $scenario == stop ]] && limit=12000
    ((took > limit)) && fail "deadline: ended $took ms after $sig"
fi
if [[ $kind == stray && $scenario != wdt0 && -z $alive_at_stop ]]; then
    fail "ending: felto ended before the scenario's stop"
fi
((most_copies > 1)) && fail "one job: $most_copies copies alive at once"
[[ -n $descriptors_broken ]] && fail "$descriptors_broken"

# What is left: nothing after a stop; after WDT=0 only the job, once.
sleep 0.2
count_copies
left=()
job_group=
[[ -n $job_pid && $copies_now -gt 0 ]] && { read -r stat <"/proc/$job_pid/stat"; f=(${stat##*) }); job_group=${f[2]}; }
for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    ((pid == $$ || pid == BASHPID)) && continue
    read -r stat 2>/dev/null <"$p/stat" || continue
    f=(${stat##*) })
    [[ ${f[0]} == Z ]] && continue
    if [[ $scenario == wdt0 && -n $job_group && ${f[2]} == "$job_group" ]]; then continue; fi
    mapfile -d '' -t args 2>/dev/null <"$p/cmdline"
    left+=("$pid:${args[*]:0:3}")
done
((${#left[@]})) && fail "left behind: ${left[*]}"
[[ $scenario == wdt0 ]] && ((copies_now > 1)) && fail "one job: $copies_now copies left"
# WDT=0 leaves the job running; a stop that came first ends it instead.
if [[ $scenario == wdt0 ]]; then
    if grep -q ' to kill child process ' "$log/err" 2>/dev/null; then
        ((copies_now == 0)) || fail "stop: the job runs on after felto's stop"
    elif [[ $kind == stray ]]; then
        ((copies_now == 1)) || fail "one job: $copies_now copies left, where the run without injection left one"
    fi
fi
# A notice for a child that had not ended; and with a signal injected, the
# scenarios whose job never ends by itself have none (a stopped job's end is
# no notice).
check_notices
[[ -n $notices_broken ]] && fail "$notices_broken"
if [[ ($kind == stop || $kind == stray) && $scenario != relaunch ]] && ((notices > 0)); then
    fail "notice: $notices 'child N terminated' lines, for a job that never ended by itself"
fi

# Files: the dump whole (old or new) through its link, with its mode and
# owner; no other name in felto's folder or the link's.
expect_app="felto felto.ini job"
if [[ -L $app/kivo.json || -e $template/data/kivo.json ]]; then
    expect_app+=" kivo.json"
    link=$(readlink "$app/kivo.json")
    [[ $link == ../data/kivo.json ]] || fail "kivo.json: the link became '${link:-a file}'"
    target=$work/data/kivo.json
    if [[ ! -f $target || -L $target ]]; then
        fail "kivo.json: the linked file is gone or not a regular file"
    elif [[ $when != - ]]; then
        got=$(stat -c '%a %u %g' "$target")
        if cmp -s "$target" "$template/data/kivo.json"; then
            [[ $got == "$(stat -c '%a %u %g' "$template/data/kivo.json")" ]] || fail "kivo.json: old document, mode/owner now $got"
        elif cmp -s "$target" "$template/../expected-kivo.json"; then
            [[ $got == "$(<"$template/../expected-kivo.mode")" ]] || fail "kivo.json: new document, mode/owner $got"
        else
            fail "kivo.json: neither the old nor the whole new document ($(stat -c %s "$target") bytes)"
        fi
        for name in "$work"/data/* "$work"/data/.[!.]*; do
            [[ -e $name && ${name##*/} != kivo.json ]] && fail "temporary file left: data/${name##*/}"
        done
    fi
fi
for name in "$app"/* "$app"/.[!.]*; do
    [[ -e $name || -L $name ]] || continue
    [[ " $expect_app " == *" ${name##*/} "* ]] || fail "temporary file left: ${name##*/}"
done
if [[ $when == - ]]; then
    [[ -f $work/data/kivo.json ]] && cp "$work/data/kivo.json" "$log/kivo-new" &&
        stat -c '%a %u %g' "$work/data/kivo.json" >"$log/kivo-new.mode"
fi

if [[ $kind == reference ]]; then
    [[ $last =~ (exited\ with\ [0-9]+|killed\ by\ SIG[A-Z0-9]+) ]] && echo "${BASH_REMATCH[1]}" >"$log/end"
fi

reached=
case $kind in
    error) grep -q INJECTED "$log/trace" 2>/dev/null || reached=" (not reached)" ;;
    stop | stray) [[ -n $injected_at ]] || reached=" (not reached)" ;;
esac
if ((${#broken[@]})); then
    (IFS=';'; echo "${broken[*]}$reached")
else
    echo "ok$note$reached"
fi
