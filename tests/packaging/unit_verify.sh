#!/usr/bin/env bash
# systemd-analyze verify accepts felto.service, alone and with each drop-in it
# ships (run-once, hardening, no core files), without a single warning; every timeout in the
# shipped units exceeds the longest time felto itself may take for that step,
# computed from the constants in felto's headers; and the unit keeps the
# folder kivo.json lives in across stops.
# Usage: unit_verify.sh <packaging dir> <built felto> <felto's src dir>
. "$(dirname "$0")/lib.sh"
pkg=$1 felto=$2 src=$3
need_tools systemd-analyze

# verify checks that ExecStart exists, so the copy points at the built binary.
units=$work/units
mkdir -p "$units"
sed "s#^ExecStart=/usr/lib/felto/felto\$#ExecStart=$felto#" "$pkg/felto.service" > "$units/felto.service"
check "the unit copy runs the built binary" grep -qx "ExecStart=$felto" "$units/felto.service"

# Documentation=man:felto(8) is looked up, so the page must be findable.
mkdir -p "$work/man/man8"
cp "$pkg/felto.8" "$work/man/man8/felto.8"
export MANPATH=$work/man

verify_silent() {  # verify_silent <label>: rc 0 and no output at all
    local out rc=0
    out=$(systemd-analyze verify "$units/felto.service" 2>&1) || rc=$?
    if [[ $rc -eq 0 && -z $out ]]; then
        pass "$1"
    else
        fail "$1 (rc $rc)"
        printf '%s\n' "$out" | sed 's/^/    /'
    fi
}
verify_silent "felto.service verifies cleanly"

mkdir -p "$units/felto.service.d"
cp "$pkg/once.conf" "$units/felto.service.d/once.conf"
verify_silent "felto.service with the run-once drop-in verifies cleanly"
type=$(systemd-analyze verify "$units/felto.service" >/dev/null 2>&1; \
       SYSTEMD_LOG_LEVEL=debug systemd-analyze verify "$units/felto.service" 2>&1 | sed -n 's/^[[:space:]]*Type: //p' | head -n1)
check "the drop-in makes the service a oneshot (got '$type')" test "$type" = oneshot

rm "$units/felto.service.d/once.conf"
cp "$pkg/hardening.conf" "$units/felto.service.d/hardening.conf"
verify_silent "felto.service with the hardening drop-in verifies cleanly"
check "the hardening drop-in says that it confines the program too" \
    grep -q "confines the supervised program too" "$pkg/hardening.conf"

rm "$units/felto.service.d/hardening.conf"
cp "$pkg/nocore.conf" "$units/felto.service.d/nocore.conf"
verify_silent "felto.service with the no-core-files drop-in verifies cleanly"
core_limit=$(SYSTEMD_LOG_LEVEL=debug systemd-analyze verify "$units/felto.service" 2>&1 | sed -n 's/^[[:space:]]*LimitCORE: //p' | head -n1)
check "the no-core-files drop-in sets LimitCORE=0 (got '$core_limit')" test "$core_limit" = 0

# --- the timeouts against felto's own deadlines
# constant <name>: the value of the integer constant <name>, looked up in
# every header of felto's source (its header may change, its name does not).
constant() {
    local values
    values=$(sed -nE "s/.*constexpr[^=;{]*[[:space:]]$1[[:space:]]*(=[[:space:]]*|\{)([0-9']+)[[:space:]]*\}?[[:space:]]*;.*/\2/p" "$src"/*.h |
        tr -d "'" | sort -u)
    if [[ $(wc -w <<<"$values") -ne 1 ]]; then
        echo "FAIL: the constant $1 is not defined once, as a plain number, in $src/*.h (found '$(echo $values)')" >&2
        return 1
    fi
    echo "$values"
}
# setting_ms <file> <setting>: the value of the setting in that file, in ms.
setting_ms() {
    local value
    value=$(sed -n "s/^$2=//p" "$1")
    [[ -n $value ]] || { echo "FAIL: $(basename "$1") sets no $2" >&2; return 1; }
    systemd-analyze timespan "$value" | sed -nE 's/^ *μs: *([0-9]+)$/\1/p' | awk '{ print int($1 / 1000) }'
}
deadline=$(constant kKivoDeadlineMs) && kill_grace=$(constant kKivoKillGraceMs) &&
    pass_ms=$(constant kPassMilliseconds) && stop_grace=$(constant kStopGraceSeconds) &&
    kill_wait=$(constant kKillWaitMilliseconds) && kill_passes=$(constant kKillPasses) ||
    fail "felto's deadlines are read from its headers"
if ((failures == 0)); then
    # Before READY=1: the library's query to its deadline, the wait for a
    # helper killed there, the launch (a fork and an exec, given 2 s here)
    # and the pass in which the loop learns that the exec succeeded. With
    # WDT=0 the oneshot's start ends when felto leaves, one pass after the
    # launch: the same sum.
    launch_ms=2000
    ready_ms=$((deadline + kill_grace + launch_ms + pass_ms))
    # A stop: the SIGABRT grace, the SIGKILL passes (each a wait for the
    # child and a pass), and the pass after the last.
    stop_ms=$((stop_grace * 1000 + kill_passes * (kill_wait + pass_ms) + pass_ms))
    # The watchdog is armed once felto is ready; felto pings every half
    # interval, and its longest step between two pings is a wait and a pass.
    step_ms=$((kill_wait + pass_ms))
    echo "    felto: ready within ${ready_ms} ms, stopped within ${stop_ms} ms, a loop step within ${step_ms} ms"
    # Every timeout a shipped unit sets, each with the least it must exceed.
    while read -r file setting least why; do
        ms=$(setting_ms "$pkg/$file" "$setting") || { fail "$file sets $setting"; continue; }
        check "$file: $setting (${ms} ms) exceeds $why (${least} ms)" test "$ms" -gt "$least"
    done <<TABLE
felto.service TimeoutStartSec $ready_ms felto's longest way to READY
felto.service TimeoutStopSec $stop_ms felto's longest stop
felto.service WatchdogSec $((2 * step_ms)) twice felto's longest loop step
once.conf TimeoutStartSec $ready_ms felto's longest run with WDT=0
TABLE
    # A timeout added to a unit without a line in the table above fails here.
    for file in felto.service once.conf hardening.conf nocore.conf; do
        while IFS== read -r setting value; do
            case "$file $setting" in
                "felto.service TimeoutStartSec" | "felto.service TimeoutStopSec" | \
                    "felto.service WatchdogSec" | "once.conf TimeoutStartSec") ;;
                "once.conf WatchdogSec") [[ $value == 0 ]] || fail "once.conf: WatchdogSec=$value, but felto leaves after one pass" ;;
                *) fail "$file sets $setting=$value, which no check here weighs against felto's deadlines" ;;
            esac
        done < <(grep -E '^(Timeout[A-Za-z]*Sec|WatchdogSec|JobTimeoutSec|JobRunningTimeoutSec)=' "$pkg/$file")
    done
fi

check "systemd signals felto alone on stop" grep -qx "KillMode=mixed" "$pkg/felto.service"
# kivo.json beside felto links into /var/lib/felto (cmake/Packaging.cmake),
# which systemd keeps across stops as the unit's state folder.
check "the unit's state folder is /var/lib/felto" grep -qx "StateDirectory=felto" "$pkg/felto.service"
check "the unit has no runtime folder, which a stop would remove" \
    bash -c '! grep -q "^RuntimeDirectory" "$1"' _ "$pkg/felto.service"
finish
