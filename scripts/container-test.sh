#!/usr/bin/env bash
# Runs the felto Debian package under a real systemd: builds the package,
# makes a minimal Debian root with debootstrap, boots it with systemd-nspawn
# and checks the service from outside through systemctl and journalctl: its
# enablement at installation (and a preset that says otherwise), the service
# itself, then a reinstall, an upgrade that keeps an edited felto.ini, the
# removal and the purge, which leaves nothing of felto's behind.
# Needs root. Usage: scripts/container-test.sh [arch] [build-dir]
#
# arch is the Debian architecture of the package and of the root: amd64 (the
# default, this machine's) or a board's, arm64 or armhf, whose package is
# cross-built by scripts/cross.sh and whose root runs under qemu's user-mode
# emulation (binfmt_misc), systemd included.
#
# debootstrap takes its mirror from this machine's apt configuration (the
# repository that apt itself uses for the suite and the architecture).
# The root is cached as a tarball in /var/cache/felto-ci (delete it to start
# afresh); without the cache the script makes the root itself. The script
# leaves no container, process or mount behind, whatever way it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

if [[ $(id -u) -ne 0 ]]; then
    echo "FAIL: run as root (debootstrap and systemd-nspawn need it)"; exit 1
fi

native=$(dpkg --print-architecture)
arch=$native
case ${1:-} in amd64|arm64|armhf) arch=$1; shift ;; esac
suite=bookworm
includes=systemd,dbus,libcjson1,procps
cache=/var/cache/felto-ci/$suite-$arch-minbase-${includes//,/-}.tar.gz
build=${1:-build-container-$arch}

# --- host tools
scripts/deps.sh debootstrap systemd-container dpkg-dev file man-db util-linux procps

# The Debian mirror that this machine's apt uses for the suite on arch.
apt_mirror() {
    apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' "Architecture: $arch" \
        "Codename: $suite" 'Component: main' | head -n1
}

# --- state and clean-up
tmp=$(mktemp -d /tmp/felto-container.XXXXXX)
root=$tmp/root
machine=felto-ci-$$
nspawn_pid=
init_pid=
failures=0
# Runs a command inside the container.
inside() { nsenter -t "$init_pid" -m -u -i -n -p -r -w -- "$@"; }
running() { [[ -n $1 ]] && kill -0 "$1" 2>/dev/null; }
# Waits up to $1 seconds for process $2 to end.
wait_gone() { local i; for ((i = 0; i < $1 * 5; i++)); do running "$2" || return 0; sleep 0.2; done; ! running "$2"; }
stop_container() {
    running "$nspawn_pid" || return 0
    echo "== powering the container off"
    # From inside: systemd-nspawn asks the container's systemd to halt with
    # a real-time signal, which a systemd under qemu's emulation does not act
    # on; the container would run on.
    if running "$init_pid"; then
        inside timeout 20 systemctl --no-block poweroff >/dev/null 2>&1 || true
    fi
    wait_gone 90 "$nspawn_pid" && return 0
    echo "   the container did not power off; killing it"
    # The container's init is the first process of its pid namespace: when
    # it dies, the kernel ends every other process in the container.
    running "$init_pid" && kill -KILL "$init_pid" 2>/dev/null
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait_gone 10 "$nspawn_pid" || true
}
# Mounts at or below the temporary folder, deepest first (debootstrap mounts
# /proc and /sys inside the root, and leaves them when it fails midway).
mounts_below_tmp() { findmnt -rn -o TARGET | awk -v t="$tmp" 'index($0, t) == 1' | sort -r; }
cleanup() {
    local status=$?
    stop_container
    [[ -z $nspawn_pid ]] || wait "$nspawn_pid" 2>/dev/null || true
    # systemd-nspawn leaves its propagation folder when /run is no tmpfs.
    rm -rf "/run/systemd/nspawn/propagate/$machine"
    local m
    for m in $(mounts_below_tmp); do umount -l "$m" || true; done
    if running "$nspawn_pid" || running "$init_pid" || [[ -n $(mounts_below_tmp) ]]; then
        echo "FAIL: a container or a mount is left behind: nspawn $nspawn_pid, init $init_pid, mounts: $(mounts_below_tmp)"
        status=1
    fi
    rm -rf --one-file-system "$tmp"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

# --- the package
echo "== building the $arch package in $build"
if [[ $arch == "$native" ]]; then
    scripts/deps.sh debhelper
    # The stand-in hardware library, for the board name in the checks below.
    cmake -S . -B "$build" -G Ninja -DFELTO_WERROR=ON -DFELTO_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target kivo_stub >/dev/null
    deb=$(scripts/package.sh "$arch" "$build/packages")
else
    # Also installs qemu and enables binfmt_misc, which debootstrap and the
    # container need to run the board's programs.
    scripts/cross.sh "$arch" "$build" --no-tests >"$tmp/cross.log" 2>&1 ||
        { tail -n 40 "$tmp/cross.log"; echo "FAIL: cross-building the $arch package"; exit 1; }
    deb=$(ls "$build"/packages/felto_*_"$arch".deb)
fi
echo "   $(basename "$deb")"

# --- the root
mkdir -p "$root"
if [[ -s $cache ]]; then
    echo "== unpacking the cached $suite $arch root ($cache)"
    tar -xzf "$cache" -C "$root"
else
    mirror=$(apt_mirror)
    if [[ -z $mirror ]]; then
        apt-get update -qq
        mirror=$(apt_mirror)
    fi
    [[ -n $mirror ]] || { echo "FAIL: apt has no repository for $suite main on $arch (see /etc/apt/sources.list.d)"; exit 1; }
    echo "== debootstrap $suite $arch (minbase + $includes) from $mirror"
    debootstrap --arch="$arch" --variant=minbase --include="$includes" "$suite" "$root" "$mirror" \
        >"$tmp/debootstrap.log" 2>&1 ||
        { tail -n 20 "$tmp/debootstrap.log"; echo "FAIL: debootstrap"; exit 1; }
    mkdir -p "$(dirname "$cache")"
    tar -czf "$cache.part" -C "$root" . && mv "$cache.part" "$cache"
fi
echo felto-ci >"$root/etc/hostname"
cp "$deb" "$root/var/tmp/felto.deb"
# The child: records its start and the signal that stops it.
cat >"$root/usr/local/bin/felto-child" <<'CHILD'
#!/bin/sh
trap 'echo "$$ stopped by SIGABRT" >> /var/log/felto-child.log; exit 0' ABRT
echo "$$ started" >> /var/log/felto-child.log
while :; do sleep 0.2; done
CHILD
# A child that ignores SIGABRT, so that felto has to use SIGKILL.
sed 's/^trap .*/trap "" ABRT/' "$root/usr/local/bin/felto-child" >"$root/usr/local/bin/felto-child-stubborn"
chmod 755 "$root/usr/local/bin/felto-child" "$root/usr/local/bin/felto-child-stubborn"
# The stand-in hardware library, found by the loader once ldconfig has run
# inside (the notification checks below), so that felto names a board.
mkdir -p "$root/usr/local/lib"
cp "$build/stub/libKivoIoT.so" "$root/usr/local/lib/"

# --- boot
echo "== booting the container"
systemd-nspawn -q -D "$root" -b -M "$machine" --register=no --keep-unit --private-network \
    --resolv-conf=off --timezone=off --console=passive >"$tmp/nspawn.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 100); do
    init_pid=$(pgrep -P "$nspawn_pid" -x systemd || true)
    [[ -n $init_pid ]] && break
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.2
done
if [[ -z $init_pid ]]; then
    cat "$tmp/nspawn.log"; echo "FAIL: the container's systemd did not start"; exit 1
fi

# Waits up to $1 seconds until the command given after it succeeds.
wait_for() {
    local deadline=$((SECONDS + $1)); shift
    until "$@" >/dev/null 2>&1; do ((SECONDS < deadline)) || return 1; sleep 0.2; done
}
wait_for 60 inside test -S /run/systemd/private || true
state=$(inside timeout 90 systemctl is-system-running --wait 2>/dev/null || true)
echo "   systemd in the container is up: $state"
[[ $state == running || $state == degraded ]] || { fail "the container boots (state '$state')"; exit 1; }

prop() { inside systemctl show -P "$1" felto.service; }
children() { inside pgrep -f /usr/local/bin/felto-child || true; }
one_child() { [[ $(children | wc -l) -eq 1 ]]; }
# pgrep's status 1 means "none"; 2 and up are errors, never "none".
none_running() { local rc=0; inside pgrep "$@" >/dev/null || rc=$?; ((rc == 1)); }
no_child() { none_running -f /usr/local/bin/felto-child; }
journal() { inside journalctl -u felto.service --no-pager -o cat "$@"; }
write_config() { inside sh -c "cat > /etc/felto/felto.ini"; }
journal_has() { journal | grep -q -- "$1"; }

dpkg_in() {  # dpkg_in <label> <dpkg arguments...>: runs dpkg inside, a check
    local label=$1; shift
    if inside dpkg "$@" >"$tmp/dpkg.log" 2>&1; then pass "$label"
    else sed 's/^/    /' "$tmp/dpkg.log"; fail "$label"; fi
}
not() { ! "$@"; }
enabled() { [[ $(inside systemctl is-enabled felto.service 2>/dev/null) == enabled ]]; }
unit_known() { inside systemctl cat felto.service >/dev/null 2>&1; }
active() { [[ $(prop ActiveState) == active ]]; }
# Under qemu's emulation the command line starts with the emulator's.
sample_child() { inside pgrep -f "(^|[/ ])sleep infinity$" >/dev/null; }

# --- install with a preset that disables the service: neither enabled nor
#     started, as for any Debian service
inside mkdir -p /etc/systemd/system-preset
echo "disable felto.service" | inside sh -c 'cat > /etc/systemd/system-preset/00-felto-test.preset'
dpkg_in "dpkg -i installs the package (with a preset that disables it)" -i /var/tmp/felto.deb
check "a disabling preset is honoured: not enabled" not enabled
check "a disabling preset is honoured: not started" not active
dpkg_in "dpkg -P purges it again" -P felto
inside rm /etc/systemd/system-preset/00-felto-test.preset

# --- install: enabled and started at once, as Debian's services are
dpkg_in "dpkg -i installs the package" -i /var/tmp/felto.deb
[[ $(inside dpkg-query -W -f '${Status}' felto 2>/dev/null) == "install ok installed" ]] || exit 1
check "the unit is known to systemd" wait_for 5 unit_known
check "the service is enabled at installation" enabled
check "the service is started at installation" wait_for 10 active
check "it runs the sample configuration's placeholder, sleep infinity" wait_for 10 sample_child
check "deb-systemd-helper tracks the enablement, so that the purge undoes it" \
    inside test -e /var/lib/systemd/deb-systemd-helper-enabled/felto.service.dsh-also

# --- start, banner, relaunch
printf '[Platform]\nProcessName=/usr/local/bin/felto-child\nWDT=1\nDebugEn=1\n' | write_config
inside systemctl restart felto.service >/dev/null 2>&1 || true
check "systemctl restart applies the new configuration" wait_for 10 active
check "felto launches its child" wait_for 10 one_child
check "the journal holds felto's banner" wait_for 10 journal_has "^felto v1.0.7$"
first=$(children)
inside kill -KILL "$first" || true
relaunched() { local c; c=$(children); [[ -n $c && $c != "$first" ]]; }
check "a killed child is relaunched" wait_for 10 relaunched
check "the journal records the child's end" wait_for 5 journal_has "child $first terminated"

# --- restart leaves exactly one child, the old one stopped by felto
before=$(children)
inside systemctl restart felto.service
check "systemctl restart leaves exactly one child" wait_for 15 one_child
check "the child before the restart was stopped with SIGABRT" \
    inside grep -qx "$before stopped by SIGABRT" /var/log/felto-child.log
sleep 2
check "still exactly one child two seconds after the restart" one_child

# --- stop
last=$(children)
inside systemctl stop felto.service
check "systemctl stop stops the child with SIGABRT" inside grep -qx "$last stopped by SIGABRT" /var/log/felto-child.log
check "the journal shows felto's own stop of the child" journal_has "to kill child process $last"
check "the unit is inactive after the stop (got $(prop ActiveState))" test "$(prop ActiveState)" = inactive
check "the stop is not a failure (Result=$(prop Result))" test "$(prop Result)" = success
check "no child is left after the stop" no_child

# --- systemd's notifications: readiness, the status line, the priorities in
#     the journal, and the watchdog
inside ldconfig
printf '[Platform]\nProcessName=/usr/local/bin/felto-child\nWDT=1\nDebugEn=1\n' | write_config
inside systemctl start felto.service
# Type=notify: systemctl start returns once felto has said READY=1, which it
# does after the child's launch; a plain service would return before.
check "systemctl start waits for readiness: the child runs when it returns" one_child
check "the unit is active and running (got $(prop ActiveState)/$(prop SubState))" \
    test "$(prop ActiveState)/$(prop SubState)" = active/running
child=$(children)
status_line() { prop StatusText; }
status_names() { [[ $(status_line) == *"$1"* ]]; }
check "the status line names the program and its pid ($(status_line))" \
    status_names "felto-child (pid $child) running; 0 relaunches"
check "the status line names the board" status_names "board Tessary KX-310 Edge Controller by Orrin Fieldworks Ltd."
status_shows() { inside systemctl status --no-pager felto.service | grep -qF -- "$1"; }
check "systemctl status shows the status line" status_shows "Status: \"/usr/local/bin/felto-child (pid $child) running"
inside kill -KILL "$child" || true
check "the status line tells how the child ended" wait_for 10 status_names "last child killed by signal 9 (KILL)"
warnings() { inside journalctl -u felto.service --no-pager -o cat -p warning; }
warnings_have() { warnings | grep -q -- "$1"; }
check "journalctl -p warning holds the failed probe" wait_for 10 warnings_have "^kill(): No such process$"
check "journalctl -p warning leaves out the debug listing" bash -c '! grep -qE "^(felto v1\.0\.7|ProcessName = |Run Program PID is = )" <<<"$1"' _ "$(warnings)"
# The watchdog: a felto stopped with SIGSTOP no longer pings, and systemd
# kills the unit (felto and its child) and starts it afresh. A drop-in
# shortens the wait for the test.
inside mkdir -p /etc/systemd/system/felto.service.d
printf '[Service]\nWatchdogSec=4s\nTimeoutAbortSec=5s\nRestartSec=1s\n' |
    inside sh -c 'cat > /etc/systemd/system/felto.service.d/watchdog-test.conf'
inside systemctl daemon-reload
inside systemctl restart felto.service
wait_for 10 one_child || true
stopped_felto=$(prop MainPID)
stopped_child=$(children)
restarts=$(prop NRestarts)
inside kill -STOP "$stopped_felto"
restarted_after_watchdog() {
    local main; main=$(prop MainPID)
    [[ $(prop NRestarts) -gt $restarts && $main != 0 && $main != "$stopped_felto" && $(prop ActiveState) == active ]] && one_child
}
check "a felto stopped with SIGSTOP is killed by the watchdog and restarted" wait_for 60 restarted_after_watchdog
check "systemd's journal names the watchdog" journal_has "Watchdog timeout"
check "the restarted felto has a fresh child, and the old one is gone" \
    bash -c '[[ -n $1 && $1 != "$2" ]] && ! grep -qx "$2" <<<"$1"' _ "$(children)" "$stopped_child"
inside rm /etc/systemd/system/felto.service.d/watchdog-test.conf
inside systemctl daemon-reload
inside systemctl stop felto.service
check "systemctl stop ends felto and its child" none_running -f /usr/local/bin/felto-child
check "no felto is left after the stop" none_running -x felto
inside systemctl reset-failed felto.service 2>/dev/null || true

# --- a child that ignores SIGABRT: felto kills it after its grace period,
#     within the unit's TimeoutStopSec, so systemd never has to step in
printf '[Platform]\nProcessName=/usr/local/bin/felto-child-stubborn\nWDT=1\nDebugEn=1\n' | write_config
inside systemctl start felto.service
check "a child that ignores SIGABRT is started" wait_for 10 inside pgrep -f felto-child-stubborn
started=$SECONDS
inside systemctl stop felto.service
took=$((SECONDS - started))
check "felto ends a child that ignores SIGABRT (stop took ${took}s)" none_running -f felto-child-stubborn
check "that stop ends within TimeoutStopSec, not by systemd's SIGKILL (Result=$(prop Result))" \
    test "$(prop Result)" = success

# --- a felto that cannot run is restarted
printf '[Platform]\nWDT=1\nDebugEn=1\n' | write_config
inside systemctl start felto.service || true
restarted() { [[ $(prop NRestarts) -ge 1 ]]; }
check "status 1 (no ProcessName) makes systemd restart felto" wait_for 20 restarted
check "the journal explains why" journal_has "Cannot load ProcessName"
inside systemctl stop felto.service || true
inside systemctl reset-failed felto.service 2>/dev/null || true

source scripts/container-job-checks.sh
job_checks
# --- WDT=0 with the run-once drop-in
inside mkdir -p /etc/systemd/system/felto.service.d
inside cp /usr/share/doc/felto/examples/once.conf /etc/systemd/system/felto.service.d/once.conf
inside systemctl daemon-reload
printf '[Platform]\nProcessName=/usr/local/bin/felto-child\nWDT=0\nDebugEn=1\n' | write_config
if inside timeout 60 systemctl start felto.service; then pass "WDT=0: systemctl start returns once felto has left"
else fail "WDT=0: systemctl start returns once felto has left"; fi
check "WDT=0: the unit stays active (SubState=$(prop SubState))" test "$(prop ActiveState)/$(prop SubState)" = active/exited
check "WDT=0: felto itself has exited" none_running -x felto
check "WDT=0: the program keeps running" one_child
sleep 2
check "WDT=0: the program still runs two seconds later" one_child
inside systemctl stop felto.service
check "WDT=0: systemctl stop ends the program" wait_for 10 no_child
check "WDT=0: the unit is inactive after the stop" test "$(prop ActiveState)" = inactive
inside rm -r /etc/systemd/system/felto.service.d
inside systemctl daemon-reload

# --- kivo.json: written into the state folder, still there after the stop
printf '[Platform]\nProcessName=/usr/local/bin/felto-child\nWDT=1\nGenerateKivoFileEn=1\n' | write_config
inside rm -f /var/lib/felto/kivo.json
inside systemctl start felto.service
check "kivo.json is written into /var/lib/felto" wait_for 10 inside test -s /var/lib/felto/kivo.json
inside systemctl stop felto.service
kivo_names_board() { inside cat /usr/lib/felto/kivo.json | grep -q "KX-310"; }
check "after the stop, kivo.json is still readable by its name beside felto" kivo_names_board

# --- the opt-in hardening drop-in: felto, its child and the dump work, and
#     the child is confined too
inside mkdir -p /etc/systemd/system/felto.service.d
inside cp /usr/share/doc/felto/examples/hardening.conf /etc/systemd/system/felto.service.d/
inside systemctl daemon-reload
inside rm -f /var/lib/felto/kivo.json
inside systemctl start felto.service
check "hardening drop-in: felto runs and launches its child" wait_for 10 one_child
check "hardening drop-in: kivo.json is written" wait_for 10 inside test -s /var/lib/felto/kivo.json
no_new_privileges() { inside grep -qx "NoNewPrivs:[[:space:]]*1" "/proc/$(children)/status"; }
check "hardening drop-in: the child is confined too (NoNewPrivileges)" no_new_privileges
inside systemctl stop felto.service
inside rm -r /etc/systemd/system/felto.service.d
inside systemctl daemon-reload

# === The checks of the running service end here; below, the package's
#     reinstall, upgrade, removal and purge.

# --- reinstall: an edited felto.ini stays, the service is restarted
printf '; edited by the administrator\n[Platform]\nProcessName=/usr/local/bin/felto-child\nWDT=1\n' | write_config
inside cp /etc/felto/felto.ini /var/tmp/felto.ini.edited
inside systemctl start felto.service
wait_for 10 one_child || true
main_before=$(prop MainPID)
config_kept() { inside cmp -s /etc/felto/felto.ini /var/tmp/felto.ini.edited; }
restarted_with_one_child() { [[ $(prop MainPID) != "$main_before" ]] && active && one_child; }
dpkg_in "dpkg -i reinstalls the same package" -i /var/tmp/felto.deb
check "reinstall: the edited felto.ini is kept" config_kept
check "reinstall: the service is restarted, with one child" wait_for 15 restarted_with_one_child
check "reinstall: the service stays enabled" enabled

# --- upgrade to a later version whose shipped felto.ini changed: an
#     unattended upgrade (--force-confdef --force-confold) keeps the edited
#     one and puts the new sample beside it
upgrade=$tmp/upgrade
dpkg-deb -R "$deb" "$upgrade"
sed -i 's/^Version: .*/&.1/' "$upgrade/DEBIAN/control"
echo "; a line the next version adds" >>"$upgrade/etc/felto/felto.ini"
(cd "$upgrade" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
dpkg-deb -b "$upgrade" "$root/var/tmp/felto-upgrade.deb" >/dev/null
new_version=$(dpkg-deb -f "$root/var/tmp/felto-upgrade.deb" Version)
main_before=$(prop MainPID)
dpkg_in "dpkg -i --force-confdef --force-confold upgrades to $new_version unattended" \
    -i --force-confdef --force-confold /var/tmp/felto-upgrade.deb
check "upgrade: version $new_version is installed" \
    test "$(inside dpkg-query -W -f '${Version}' felto)" = "$new_version"
check "upgrade: the edited felto.ini is kept" config_kept
check "upgrade: the new sample lies beside it as felto.ini.dpkg-dist" \
    inside grep -q "a line the next version adds" /etc/felto/felto.ini.dpkg-dist
check "upgrade: the service is restarted, with one child" wait_for 15 restarted_with_one_child
check "upgrade: the service stays enabled" enabled
inside rm /etc/felto/felto.ini.dpkg-dist

# --- remove: the service stops, its child with it; felto.ini stays
last=$(children)
dpkg_in "dpkg -r removes the package" -r felto
check "remove: felto's child was stopped with SIGABRT" inside grep -qx "$last stopped by SIGABRT" /var/log/felto-child.log
check "remove: no felto is left" none_running -x felto
check "remove: no child is left" no_child
check "remove: the unit is gone" not unit_known
check "remove: felto.ini, a conffile, stays until the purge" inside test -f /etc/felto/felto.ini

# --- purge: nothing of felto's is left (the test's own files aside)
dpkg_in "dpkg -P purges the package" -P felto
leftovers=$(inside find / -xdev -name '*felto*' \
    ! -path /usr/local/bin/felto-child ! -path /usr/local/bin/felto-child-stubborn \
    ! -path /usr/local/bin/felto-job ! -path /usr/local/bin/felto-job-worker \
    ! -path /var/log/felto-child.log ! -path '/var/tmp/felto*' 2>&1 || true)
check "purge: nothing of felto's is left${leftovers:+ (left: $(echo $leftovers))}" test -z "$leftovers"
check "purge: the service is no longer enabled" not enabled

if ((failures)); then
    echo "== journal of felto.service"; journal | tail -n 40 | sed 's/^/    /'
    echo "$failures check(s) failed"; exit 1
fi
echo "all container checks passed"
