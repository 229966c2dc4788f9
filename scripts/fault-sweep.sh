#!/usr/bin/env bash
# The fault-injection sweep: every system call felto makes in four scenarios
# is met by one fault per run, through strace's injection on felto alone
# (its child is never traced), and felto's invariants are checked after each
# run. Each run has a PID namespace of its own, so every process is
# accounted for and none outlives the run. Two kinds of fault:
#   errors   the call fails, at one occurrence, with one error it really gives
#   signals  a stop signal (SIGTERM, SIGINT) or a stray SIGCHLD is sent to
#            felto as the call is entered, at one occurrence
#
#   scripts/fault-sweep.sh [--slice|--full] [--errors|--signals] [--jobs N] [build-dir]
#   scripts/fault-sweep.sh --run 'SCENARIO CALL FAULT OCCURRENCE' [build-dir]
#
# --full (the default) sweeps every occurrence in each scenario's window
# (long loops keep their first and last few); --slice a fixed sample of the
# same runs that takes about a minute, for CI. --errors or
# --signals runs that kind alone (both by default). Runs go --jobs at a
# time (2). --run makes one run, as a FAIL line names it (FAULT an errno or
# a signal), after its scenario's reference run, and keeps its folder
# (felto's output and strace's record in its log/).
# Each failing run prints one line; the last line is "N passed, N failed"
# and the exit status is 1 when a run failed. Needs root, or unprivileged
# user namespaces; builds felto_fastpass and the stand-in library first.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD

mode=full jobs=2 build=build kinds="errors signals" one=
while (($#)); do
    case $1 in
        --slice) mode=slice ;;
        --full) mode=full ;;
        --errors) kinds=errors ;;
        --signals) kinds=signals ;;
        --run) one=$2; shift ;;
        --jobs) jobs=$2; shift ;;
        -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
        -*) echo "fault-sweep: unknown option $1" >&2; exit 2 ;;
        *) build=$1 ;;
    esac
    shift
done

scripts/deps.sh strace util-linux
felto=$build/felto_fastpass stub=$here/$build/stub
[[ $build == /* ]] && stub=$build/stub
# Built (or brought up to date) first: a sweep of a stale felto says nothing.
[[ -f $build/CMakeCache.txt ]] || cmake -S . -B "$build" -G Ninja -DFELTO_WERROR=ON >/dev/null
cmake --build "$build" --target felto_fastpass kivo_stub

ns=(unshare --pid --fork --mount-proc)
((EUID == 0)) || ns=(unshare --user --map-root-user --pid --fork --mount-proc)
root=$(mktemp -d /tmp/felto-sweep.XXXXXX)
[[ -n $one ]] || trap 'rm -rf "$root"' EXIT

# How each scenario's felto is set up. The pass is 50 ms, the stop's grace
# 2 s and the library's deadline 3 s (felto_fastpass).
make_template() {
    local scenario=$1 t=$root/$1/template
    mkdir -p "$t/app"
    cp "$felto" "$t/app/felto"
    # The job is one process: the script notes its pid and execs its program.
    local wdt=1 dump=0 jobarg=86399 job=
    case $scenario in
        dump) dump=1 ;;
        relaunch) jobarg=0.2 ;;
        wdt0) wdt=0 ;;
        stop) job="trap '' ABRT" ;;
    esac
    echo "$jobarg" >"$t/jobarg"
    printf '[Platform]\nProcessName=job\nParameter=\nWDT=%s\nGenerateKivoFileEn=%s\nDebugEn=1\n' "$wdt" "$dump" >"$t/app/felto.ini"
    printf '#!/bin/sh\n%s\necho $$ >>"${0%%/*}/../log/starts"\nexec sleep %s\n' "$job" "$jobarg" >"$t/app/job"
    chmod 755 "$t/app/job"
    if [[ $scenario == dump ]]; then
        # kivo.json is a link to a file of its own mode: it must stay a link,
        # and the file hold the whole old or the whole new document.
        mkdir -p "$t/data"
        printf '{"old": "document"}\n' >"$t/data/kivo.json"
        chmod 640 "$t/data/kivo.json"
        ln -s ../data/kivo.json "$t/app/kivo.json"
    fi
}

run_one() {  # scenario call fault when work
    "${ns[@]}" bash "$here/tests/sweep/run-one.sh" "$1" "$root/$1/template" "$5" "$stub" "$2" "$3" "$4"
}

# How many occurrences of a call each scenario keeps (the first and last
# half of them), and how many runs of each kind the slice takes.
declare -A cap=([dump]=64 [wdt0]=64 [relaunch]=16 [stop]=8)
declare -A slice=([dump]=24 [wdt0]=24 [relaunch]=10 [stop]=4)
declare -A signal_slice=([dump]=12 [wdt0]=12 [relaunch]=6 [stop]=3)
signals=(SIGTERM SIGCHLD SIGINT)
# An even spread over a list of runs, the same every time.
take() {  # list count
    local total
    total=$(wc -l <"$1")
    if [[ $mode == slice ]] && ((total > $2)); then
        awk -v every=$(((total + $2 - 1) / $2)) '(NR - 1) % every == 0' "$1"
    else
        cat "$1"
    fi
}
plan=$root/plan
: >"$plan"
failed=0 passed=0
scenarios=(dump relaunch wdt0 stop)
if [[ -n $one ]]; then
    read -r scenario call fault when <<<"$one"
    [[ " ${scenarios[*]} " == *" $scenario "* && -n $when ]] || { echo "fault-sweep: --run 'SCENARIO CALL FAULT OCCURRENCE'" >&2; exit 2; }
    scenarios=("$scenario") kinds=
fi
# The runs without injection, side by side: they mostly wait.
for scenario in "${scenarios[@]}"; do
    make_template "$scenario"
    run_one "$scenario" - - - "$root/$scenario/reference" >"$root/$scenario/reference.result" &
done
wait
for scenario in "${scenarios[@]}"; do
    result=$(<"$root/$scenario/reference.result")
    if [[ $result != ok ]]; then
        echo "FAIL scenario=$scenario call=none errno=none occurrence=0 invariant=$result (the run without injection)"
        failed=$((failed + 1))
        continue
    fi
    log=$root/$scenario/reference/log
    cp "$log/end" "$root/$scenario/expected-end"
    if [[ -f $log/kivo-new ]]; then
        cp "$log/kivo-new" "$root/$scenario/expected-kivo.json"
        cp "$log/kivo-new.mode" "$root/$scenario/expected-kivo.mode"
    fi
    # The calls felto made in the scenario's window, and how often.
    awk -v scenario="$scenario" -v cap=100000 -f tests/sweep/plan.awk "$log/trace" >"$root/$scenario/calls"
    echo "$scenario: $(awk '{n[$1]++} END {for (c in n) printf "%s %d, ", c, n[c]}' "$root/$scenario/calls" | sed 's/, $//')"
    if [[ " $kinds " == *" errors "* ]]; then
        # Each call with each error it really gives.
        awk -v scenario="$scenario" -v cap="${cap[$scenario]}" -f tests/sweep/plan.awk "$log/trace" |
            awk -v scenario="$scenario" 'NR == FNR { if ($1 !~ /^#/) for (i = 2; i <= NF; i++) errs[$1] = errs[$1] " " $i; next }
                 ($1 in errs) { n = split(errs[$1], e, " "); for (i = 1; i <= n; i++) print scenario, $1, e[i], $2 }' \
                tests/sweep/errors.txt - >"$root/$scenario/error-runs"
        take "$root/$scenario/error-runs" "${slice[$scenario]}" >>"$root/$scenario/plan"
    fi
    if [[ " $kinds " == *" signals "* ]]; then
        # Every call, whatever it is, at each occurrence kept, with each
        # signal; the slice takes an even spread of the occurrences, giving
        # them the signals in turn.
        awk -v scenario="$scenario" -v cap="${cap[$scenario]}" -f tests/sweep/plan.awk "$log/trace" >"$root/$scenario/points"
        every=1
        if [[ $mode == slice ]]; then
            points=$(wc -l <"$root/$scenario/points")
            every=$(((points + signal_slice[$scenario] - 1) / signal_slice[$scenario]))
        fi
        awk -v scenario="$scenario" -v every="$every" -v mode="$mode" -v signals="${signals[*]}" '
            BEGIN { n = split(signals, sig, " ") }
            mode == "full" { for (i = 1; i <= n; i++) print scenario, $1, sig[i], $2; next }
            (NR - 1) % every == 0 { print scenario, $1, sig[taken++ % n + 1], $2 }' \
            "$root/$scenario/points" >>"$root/$scenario/plan"
    fi
done
# The long runs first, so that the short ones fill in beside them.
for scenario in stop dump relaunch wdt0; do
    [[ -f $root/$scenario/plan ]] && cat "$root/$scenario/plan" >>"$plan"
done
if [[ -n $one ]]; then
    echo "$one" >"$plan"
    echo "the run's folder: $root/runs/${one// /-}"
fi
echo "runs: $(wc -l <"$plan") ($mode: $(awk '$3 !~ /^SIG/' "$plan" | wc -l) errors, $(awk '$3 ~ /^SIG/' "$plan" | wc -l) signals), $jobs at a time"

export -f run_one
export root stub here one
export ns_words="${ns[*]}"
results=$root/results
# The file exists before the reader below starts: tail gives up on a name
# that is not there yet, and the sweep would end with its runs still going.
: >"$results"
# Each run: "scenario call fault when<TAB>result".
xargs -P "$jobs" -L 1 bash -c '
    ns=($ns_words)
    work=$root/runs/$1-$2-$3-$4
    result=$(run_one "$@" "$work")
    printf "%s %s %s %s\t%s\n" "$@" "$result"
    [[ $result == ok* && -z $one ]] && rm -rf "$work"
 ' sweep <"$plan" >>"$results" &
sweep=$!
# Failures as they come. This is only the live report: the count below reads
# the results file once every run has ended, so a reader that fails must not
# end the script (and remove the runs' folders) while runs still go on.
tail -n +1 -f --pid=$sweep "$results" | while IFS=$'\t' read -r run result; do
    [[ $result == ok* ]] && continue
    read -r s c f n <<<"$run"
    what=errno
    [[ $f == SIG* ]] && what=signal
    echo "FAIL scenario=$s call=$c $what=$f occurrence=$n invariant=$result"
done || echo "fault-sweep: the live report stopped; the count below is still whole" >&2
wait "$sweep" || true
passed=$((passed + $(awk -F'\t' '$2 ~ /^ok/' "$results" | wc -l)))
failed=$((failed + $(awk -F'\t' '$2 !~ /^ok/' "$results" | wc -l)))
unreached=$(awk -F'\t' '$2 ~ /not reached/' "$results" | wc -l)
echo "($unreached of the passed runs never reached their injection: felto made that call fewer times)"
if grep -q $'\tok.*default action' "$results"; then
    echo "($(grep -c $'\tok.*default action' "$results") of the passed runs ended by the stop signal's default action, before felto's handlers existed, with nothing launched)"
fi
echo "$passed passed, $failed failed"
((failed == 0))
