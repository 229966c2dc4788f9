#!/usr/bin/env bash
# systemd-analyze verify accepts felto.service, alone and with each drop-in it
# ships (run-once, hardening), without a single warning; the unit gives
# felto's own stop time to finish before systemd steps in, and keeps the
# folder kivo.json lives in across stops.
# Usage: unit_verify.sh <packaging dir> <built felto> <utils.h>
. "$(dirname "$0")/lib.sh"
pkg=$1 felto=$2 utils_h=$3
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

# felto may need the grace period, a pass before it and the pause after its
# last SIGABRT; systemd's SIGKILL must not cut that short.
grace=$(sed -n 's/.*kStopGraceSeconds *= *\([0-9][0-9]*\);.*/\1/p' "$utils_h")
timeout=$(sed -n 's/^TimeoutStopSec=\([0-9][0-9]*\)s\{0,1\}$/\1/p' "$pkg/felto.service")
if [[ -n $grace && -n $timeout ]] && ((timeout >= grace + 5)); then
    pass "TimeoutStopSec ($timeout s) leaves room for the stop grace ($grace s)"
else
    fail "TimeoutStopSec '${timeout}' must be at least the stop grace '${grace}' + 5 s"
fi
check "systemd signals felto alone on stop" grep -qx "KillMode=mixed" "$pkg/felto.service"
# kivo.json beside felto links into /var/lib/felto (cmake/Packaging.cmake),
# which systemd keeps across stops as the unit's state folder.
check "the unit's state folder is /var/lib/felto" grep -qx "StateDirectory=felto" "$pkg/felto.service"
check "the unit has no runtime folder, which a stop would remove" \
    bash -c '! grep -q "^RuntimeDirectory" "$1"' _ "$pkg/felto.service"
finish
