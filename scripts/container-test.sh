#!/usr/bin/env bash
# Runs the felto Debian package under a real systemd: builds the package
# (running its test suite in the build, dh_auto_test, when FELTO_PACKAGE_CHECK
# is 1; CI leaves it out, as its suite runs natively, under the sanitizers
# and under qemu already) and a later version of it, publishes
# them in a signed apt repository, makes a minimal Debian root with
# debootstrap, boots it with systemd-nspawn and checks the service from
# outside through systemctl and journalctl: its enablement at installation
# (and a preset that says otherwise), the package's own tests (debian/tests,
# run by the real autopkgtest inside the container, and seen to fail for a
# felto that leaves its program to systemd's SIGKILL and for one that never
# pings the watchdog), the service itself, real programs (nginx behind a
# wrapper script, redis with the no-core-files drop-in), an upgrade that must
# not wait for a program that cannot start, then a reinstall, an unattended
# upgrade through apt that keeps an edited felto.ini, a rollback and a hold,
# a fleet's configuration package upgraded unattended, the removal and the
# purge, which leaves nothing of felto's behind. piuparts installs, removes
# and purges the package in a chroot of the same root meanwhile (adequate
# included), failing on a broken link or anything adequate finds.
#
# Every recipe of docs/INSTALL.md (each block marked "recipe: NAME") is run
# as written, placeholders filled in, from a script with no terminal (a
# session of its own, standard input /dev/null): publishing to the
# repository twice in a row, the board's key and sources, the unattended
# upgrades' settings, the drop-ins, the wrapper script, the fleet's
# configuration package, the rollback and hold, the removal and the purge.
# The test fails if one is missing from the run.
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
# autopkgtest runs the package's tests inside; sudo, for the recipes as
# written; nginx and redis, real programs for the recipes that need them.
includes=systemd,dbus,libcjson1,procps,unattended-upgrades,autopkgtest,sudo,nginx,redis-server
cache=/var/cache/felto-ci/$suite-$arch-minbase-${includes//,/-}.tar.gz
build=${1:-build-container-$arch}

# --- host tools
scripts/deps.sh debootstrap systemd-container dpkg-dev file man-db util-linux procps apt-utils gnupg
[[ $arch != "$native" ]] || scripts/deps.sh piuparts adequate
umask 0022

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
cgroups=()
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
    local g
    for g in "${cgroups[@]}"; do
        find "$g" -depth -type d -exec rmdir {} + 2>/dev/null ||
            { echo "FAIL: the container's control group $g is not empty"; status=1; }
    done
    if [[ -n ${piuparts_pid:-} ]] && running "$piuparts_pid"; then
        kill -TERM "$piuparts_pid" 2>/dev/null; wait "$piuparts_pid" 2>/dev/null || true
    fi
    [[ ! -d $tmp/gnupg ]] || gpgconf --homedir "$tmp/gnupg" --kill all 2>/dev/null || true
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
took() { echo "   ($1 took $((SECONDS - $2)) s)"; }  # took <what> <start, in SECONDS>
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

# --- the package
echo "== building the $arch package in $build"
if [[ $arch == "$native" ]]; then
    scripts/deps.sh debhelper
    # The stand-in hardware library, for the board name in the checks below.
    cmake -S . -B "$build" -G Ninja -DFELTO_WERROR=ON -DFELTO_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target kivo_stub >/dev/null
    if [[ ${FELTO_PACKAGE_CHECK:-0} == 1 ]]; then
        deb=$(scripts/package.sh "$arch" "$build/packages")
    else
        deb=$(DEB_BUILD_OPTIONS=nocheck scripts/package.sh "$arch" "$build/packages")
    fi
else
    # Also installs qemu and enables binfmt_misc, which debootstrap and the
    # container need to run the board's programs.
    scripts/cross.sh "$arch" "$build" --no-tests >"$tmp/cross.log" 2>&1 ||
        { tail -n 40 "$tmp/cross.log"; echo "FAIL: cross-building the $arch package"; exit 1; }
    deb=$(ls "$build"/packages/felto_*_"$arch".deb)
fi
echo "   $(basename "$deb")"

# --- the recipes of docs/INSTALL.md, run as written from a script with no
#     terminal; each run is recorded, and a recipe left unrun fails the test
recipes_run=()
recipe() {  # recipe <name>: the commands of the block marked "recipe: <name>"
    awk -v marker="<!-- recipe: $1 -->" '
        $0 == marker { found = 1; next }
        found && /^    / { sub(/^    /, ""); print; started = 1; next }
        found && started { exit }
        found && !/^$/ { exit }' docs/INSTALL.md
}
# run_recipe <label> <host DIR | board DIR> <name> [sed program]: runs it with
# its placeholders filled in by the sed program, in a session of its own
# (no controlling terminal) with standard input /dev/null, in DIR on this
# machine or on the board (the container); a check.
run_recipe() {
    local label=$1 where=$2 dir=$3 name=$4 edit=${5:-} text rc=0
    text=$(recipe "$name" | sed -e "$edit")
    recipes_run+=("$name")
    if [[ -z $text ]]; then fail "$label: docs/INSTALL.md has no recipe '$name'"; return; fi
    if [[ $where == host ]]; then
        (cd "$dir" && setsid -w bash -euo pipefail -c "$text" </dev/null) >"$tmp/recipe.log" 2>&1 || rc=$?
    else
        inside setsid -w bash -euo pipefail -c "cd $dir && $text" </dev/null >"$tmp/recipe.log" 2>&1 || rc=$?
    fi
    if ((rc == 0)); then pass "$label (recipe $name)"
    else sed 's/^/    /' "$tmp/recipe.log"; fail "$label (recipe $name, status $rc)"; fi
}

# --- a later version, for the upgrade through apt: the same tree with a
#     changelog entry of a higher version, and a sample felto.ini that
#     changed. Its build skips the suite, which ran in the build above.
version=$(dpkg-deb -f "$deb" Version)
next_version=$version+next1
echo "== building version $next_version"
next_src=$tmp/next-src
mkdir -p "$next_src"
git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$next_src"
{
    printf 'felto (%s) bookworm; urgency=medium\n\n  * A later version.\n\n' "$next_version"
    printf ' -- felto developers <felto@felto.invalid>  %s\n\n' \
        "$(date -uR -d "@$(($(dpkg-parsechangelog -S Timestamp) + 60))")"
    cat debian/changelog
} >"$next_src/debian/changelog"
echo "; a line the next version adds" >>"$next_src/packaging/felto.ini"
next_deb=$(DEB_BUILD_OPTIONS=nocheck "$next_src/scripts/package.sh" "$arch" "$tmp/next")
echo "   $(basename "$next_deb")"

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
    # nginx and redis run only under felto here, never as services of their own.
    systemctl --root="$root" --quiet disable nginx.service redis-server.service
    mkdir -p "$(dirname "$cache")"
    tar -czf "$cache.part" -C "$root" . && mv "$cache.part" "$cache"
fi
# piuparts: installs, removes and purges the package in a chroot made from
# the same root, in the background while the container runs; a broken link,
# or anything adequate finds, fails it. Two things of the root's own are not
# felto's: nginx-common's link to the modules folder dangles in a root with
# no modules, and debconf's tmp.ci folder comes from apt's preconfiguring
# hook for any package once apt-utils (which autopkgtest needs) is there.
piuparts_pid=
if [[ $arch == "$native" ]]; then
    mirror=${mirror:-$(apt_mirror)}
    [[ -n $mirror ]] || { apt-get update -qq; mirror=$(apt_mirror); }
    mkdir -p "$tmp/piuparts"
    piuparts --basetgz="$cache" --skip-minimize --distribution="$suite" --mirror="$mirror" \
        --no-upgrade-test --fail-on-broken-symlinks --fail-if-inadequate --tmpdir="$tmp/piuparts" \
        --ignore=/usr/share/nginx/modules --ignore=/var/cache/debconf/tmp.ci/ \
        --log-file="$tmp/piuparts.log" "$deb" >/dev/null 2>&1 &
    piuparts_pid=$! piuparts_start=$SECONDS
    echo "== piuparts runs meanwhile (pid $piuparts_pid)"
fi
echo felto-ci >"$root/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 felto-ci\n' >"$root/etc/hosts"
cp "$deb" "$root/var/tmp/felto.deb"

# --- a signed apt repository, as a fleet's would be, published and signed
#     the way docs/INSTALL.md says: a throwaway key, the container's only
#     source (signed-by that key), and older versions kept in the pool for a
#     rollback. The container sees the repository at /srv/felto-repo.
export GNUPGHOME=$tmp/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key 'felto test repository <felto@felto.invalid>' ed25519 sign 1d
publish_dir=$tmp/publish
mkdir -p "$publish_dir"
publish() {  # publish <label> <deb>: the recipe, for that package's version
    local v; v=$(dpkg-deb -f "$2" Version)
    cp "$2" "$publish_dir/"
    run_recipe "$1" host "$publish_dir" publish "s/<version>/$v/g; s/arm64/$arch/g"
}
publish "version $version is published in a signed repository" "$deb"
run_recipe "the repository's public key is exported for the boards" host "$publish_dir" export-key \
    "s/KEY/felto@felto.invalid/"
cp "$publish_dir/felto-fleet.gpg" "$root/root/"
: >"$root/etc/apt/sources.list"
# unattended-upgrades takes packages from this repository's origin only.
cat >"$root/etc/apt/apt.conf.d/51felto-fleet-origin" <<'ORIGIN'
Unattended-Upgrade::Origins-Pattern { "origin=felto-fleet,codename=fleet"; };
ORIGIN
# The tree the package was built from, where autopkgtest finds its tests: a
# built tree (debian/files), whose packages are the ones given to it.
mkdir -p "$root/var/tmp/felto-src/debian"
built_tree=$(dirname "$deb")/src
cp -r "$built_tree"/debian/{control,changelog,files,source,tests} "$root/var/tmp/felto-src/debian/"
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
# The container's systemd takes the control group it starts in as its own,
# so each container needs one: on a host run by systemd, the scope that
# systemd-nspawn has systemd make; elsewhere (another init, a sandbox) a
# group made here in each hierarchy that tracks processes by name (cgroup2,
# and cgroup v1's name=systemd), with systemd-nspawn moved into it. Two
# containers that shared one would each take the other's processes for its
# own, and their systemd would fail to end them.
keep_unit=()
if [[ ! -d /run/systemd/system ]]; then
    keep_unit=(--keep-unit)
    while read -r hierarchy; do
        mkdir "$hierarchy/$machine" && cgroups+=("$hierarchy/$machine")
    done < <(findmnt -rn -t cgroup2 -o TARGET; findmnt -rn -t cgroup -o TARGET,OPTIONS | awk '$2 ~ /(^|,)name=systemd(,|$)/ { print $1 }')
    [[ ${#cgroups[@]} -gt 0 ]] || { echo "FAIL: no cgroup hierarchy to give the container a group of its own"; exit 1; }
fi
(
    for g in "${cgroups[@]}"; do echo "$BASHPID" >"$g/cgroup.procs"; done
    exec systemd-nspawn -q -D "$root" -b -M "$machine" --register=no "${keep_unit[@]}" --private-network \
        --bind-ro="$publish_dir/repo:/srv/felto-repo" --resolv-conf=off --timezone=off --console=passive
) >"$tmp/nspawn.log" 2>&1 &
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
# A grep that reads another command's output reads all of it: with -q it
# would leave at the first match, and the writer's SIGPIPE would fail the
# pipeline (pipefail).
journal_has() { journal | grep -- "$1" >/dev/null; }
# A mark in time, and felto's lines since such a mark (journalctl's options
# may follow, -p warning for one). The mark is a time, not a cursor:
# bookworm's journalctl, given --after-cursor with a filter (-u, -p) that the
# cursor's own entry does not match, also skips the first entry that does.
journal_mark() { date +@%s.%6N; }
journal_after() { local since=$1; shift; inside journalctl -u felto.service --no-pager -o cat --since="$since" "$@"; }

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
apt_in() {  # apt_in <label> <command and arguments...>: runs apt inside, a check
    local label=$1; shift
    if inside "$@" >"$tmp/apt.log" 2>&1; then pass "$label"
    else sed 's/^/    /' "$tmp/apt.log"; fail "$label"; fi
}
run_recipe "the board trusts the repository's key and installs felto from it" board /root board \
    "s|https://repo.example.invalid/felto|file:/srv/felto-repo|"
check "the key lies in /etc/apt/keyrings" inside test -s /etc/apt/keyrings/felto-fleet.gpg
[[ $(inside dpkg-query -W -f '${Status}' felto 2>/dev/null) == "install ok installed" ]] || exit 1
check "the unit is known to systemd" wait_for 5 unit_known
check "the service is enabled at installation" enabled
check "the service is started at installation" wait_for 10 active
check "it runs the sample configuration's placeholder, sleep infinity" wait_for 10 sample_child
# One call tells a board's state, as docs/INSTALL.md shows it (systemd
# prints the values in its own order: the status line first).
run_recipe "a board tells its state in one call" board /root state
board_state=$(paste -sd '|' "$tmp/recipe.log")
check "systemctl show -P ActiveState,SubState,StatusText: $board_state" \
    bash -c '[[ $1 == "sleep (pid "*") running; 0 relaunches; board unknown|active|running" ]]' _ "$board_state"
check "deb-systemd-helper tracks the enablement, so that the purge undoes it" \
    inside test -e /var/lib/systemd/deb-systemd-helper-enabled/felto.service.dsh-also
# The package's kivo.json link leads to a file from the start, though the
# sample configuration never writes the document.
kivo_placeholder() { inside test -f /usr/lib/felto/kivo.json && ! inside test -s /var/lib/felto/kivo.json; }
check "kivo.json beside felto leads to a file at installation (empty: GenerateKivoFileEn=0)" kivo_placeholder

# --- the package's tests (debian/tests), run by the real autopkgtest inside
#     the container (its null runner: the testbed is the booted container),
#     on the package as built; then again with a drop-in that breaks felto
#     the way the tests must catch: a felto that leaves at once, cleanly, on
#     SIGTERM (KillSignal=SIGKILL ends it so, counted a success, and
#     systemd's SIGKILL then ends the program), and one that never pings the
#     watchdog (started without WATCHDOG_USEC). Each of those runs must
#     fail, and for its reason.
autopkgtest_run() {  # autopkgtest_run <label> <expected status> [<pattern the output must hold>]
    local rc=0
    inside rm -rf /var/tmp/autopkgtest-out
    inside setsid -w autopkgtest --output-dir=/var/tmp/autopkgtest-out /var/tmp/felto.deb /var/tmp/felto-src/ \
        -- null </dev/null >"$tmp/autopkgtest.log" 2>&1 || rc=$?
    if [[ $rc == "$2" ]] && { [[ -z ${3:-} ]] || grep -q -- "$3" "$tmp/autopkgtest.log"; }; then
        pass "$1 (autopkgtest status $rc)"
        grep -E '^(ok|FAIL): |^service +(PASS|FAIL)' "$tmp/autopkgtest.log" | sed 's/^/    /'
    else
        sed 's/^/    /' "$tmp/autopkgtest.log" | tail -n 60; fail "$1 (autopkgtest status $rc)"
    fi
}
breaking_dropin=/etc/systemd/system/felto.service.d/zz-autopkgtest-breaks-felto.conf
broken_autopkgtest() {  # broken_autopkgtest <label> <pattern> <drop-in text>
    inside mkdir -p "$(dirname "$breaking_dropin")"
    printf '%b' "$3" | inside sh -c "cat > $breaking_dropin"
    inside systemctl daemon-reload
    inside systemctl restart felto.service
    autopkgtest_run "$1" 4 "$2"
    inside rm "$breaking_dropin"
    inside systemctl daemon-reload
    inside systemctl restart felto.service
}
autopkgtest_start=$SECONDS
autopkgtest_run "autopkgtest passes the package's tests (debian/tests)" 0
broken_autopkgtest "autopkgtest fails a felto that leaves its program to systemd's SIGKILL" \
    "^FAIL: .*not felto's SIGABRT" '[Service]\nKillSignal=SIGKILL\nSuccessExitStatus=SIGKILL\n'
broken_autopkgtest "autopkgtest fails a felto that never pings the watchdog" \
    "^FAIL: systemd saw [0-9]* watchdog ping" '[Service]\nExecStart=\nExecStart=/usr/bin/env -u WATCHDOG_USEC /usr/lib/felto/felto\n'
check "after the autopkgtest runs, felto runs the installed configuration again" wait_for 10 sample_child
took "autopkgtest, three runs" "$autopkgtest_start"

# --- the recipe that sets the program: felto runs it, with its arguments
run_recipe "the program is set in felto.ini and felto restarted" board /root configure \
    "s|/usr/local/bin/agent|/usr/local/bin/felto-child|"
check "felto runs the program the recipe set, with its arguments" \
    wait_for 10 inside pgrep -f "^/bin/sh /usr/local/bin/felto-child --port 9000$"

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

# --- restart leaves exactly one child, the old one stopped by felto; a
#     clean restart and stop write nothing at warning priority or above
clean_since=$(journal_mark)
before=$(children)
inside systemctl restart felto.service
check "systemctl restart leaves exactly one child" wait_for 15 one_child
check "the child before the restart was stopped with SIGABRT" \
    inside grep -qx "$before stopped by SIGABRT" /var/log/felto-child.log
sleep 2
check "still exactly one child two seconds after the restart" one_child

# --- stop
last=$(children)
run_recipe "felto is stopped" board /root stop
check "systemctl stop stops the child with SIGABRT" inside grep -qx "$last stopped by SIGABRT" /var/log/felto-child.log
check "the journal shows felto's own stop of the child" journal_has "to kill child process $last"
check "the unit is inactive after the stop (got $(prop ActiveState))" test "$(prop ActiveState)" = inactive
check "the stop is not a failure (Result=$(prop Result))" test "$(prop Result)" = success
check "no child is left after the stop" no_child
clean_warnings=$(journal_after "$clean_since" -p warning)
check "a clean restart and stop leave nothing at warning in the journal${clean_warnings:+ (got: $(echo $clean_warnings))}" \
    test -z "$clean_warnings"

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
status_shows() { inside systemctl status --no-pager felto.service | grep -F -- "$1" >/dev/null; }
check "systemctl status shows the status line" status_shows "Status: \"/usr/local/bin/felto-child (pid $child) running"
inside kill -KILL "$child" || true
check "the status line tells how the child ended" wait_for 10 status_names "last child killed by signal 9 (KILL)"
warnings() { inside journalctl -u felto.service --no-pager -o cat -p warning; }
warnings_have() { warnings | grep -- "$1" >/dev/null; }
check "journalctl -p warning holds the killed child's end" wait_for 10 warnings_have "^child $child terminated$"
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
check "systemd's journal names the watchdog" wait_for 10 journal_has "Watchdog timeout"
check "the restarted felto has a fresh child, and the old one is gone" \
    bash -c '[[ -n $1 && $1 != "$2" ]] && ! grep -qx "$2" <<<"$1"' _ "$(children)" "$stopped_child"
inside rm /etc/systemd/system/felto.service.d/watchdog-test.conf
inside systemctl daemon-reload
inside systemctl stop felto.service
check "systemctl stop ends felto and its child" none_running -f /usr/local/bin/felto-child
check "no felto is left after the stop" none_running -x felto
inside systemctl reset-failed felto.service 2>/dev/null || true

# --- a SIGHUP, which felto leaves to its default action, ends felto without
#     a stop, and systemd counts such an end as clean: the unit must start
#     felto again all the same, and systemctl stop must still stop it
printf '[Platform]\nProcessName=/usr/local/bin/felto-child\nWDT=1\n' | write_config
inside systemctl start felto.service
hup_systemctl() { inside systemctl kill -s HUP felto.service; }
# (Never "kill -HUP 0": inside shares this script's process group.)
hup_felto_alone() { local main; main=$(prop MainPID); [[ $main == 0 ]] || inside kill -HUP "$main" || true; }
for hup in hup_systemctl hup_felto_alone; do
    hup_main=$(prop MainPID) hup_restarts=$(prop NRestarts)
    $hup || true
    back_after_hup() {
        local main; main=$(prop MainPID)
        [[ $(prop NRestarts) -gt $hup_restarts && $main != 0 && $main != "$hup_main" ]] && active && one_child
    }
    check "$hup: felto is started again, with one child" wait_for 40 back_after_hup
    check "$hup: the status line is the new felto's ($(prop StatusText))" \
        bash -c '[[ $1 == *"(pid $2) running"* ]]' _ "$(prop StatusText)" "$(children)"
done
inside systemctl stop felto.service
check "after the SIGHUPs, systemctl stop stops felto for good ($(prop ActiveState)/$(prop SubState))" \
    test "$(prop ActiveState)/$(prop SubState)" = inactive/dead
check "after the SIGHUPs, no child is left" no_child

# --- a child that exits with status 0 by itself: its end is a notice, not
#     a warning
printf '#!/bin/sh\nsleep 1\n' | inside sh -c 'cat > /usr/local/bin/felto-exits; chmod 755 /usr/local/bin/felto-exits'
printf '[Platform]\nProcessName=/usr/local/bin/felto-exits\nWDT=1\n' | write_config
exit_since=$(journal_mark)
inside systemctl start felto.service
ended_at_notice() { journal_after "$exit_since" -p notice | grep '^child [0-9]* terminated$' >/dev/null; }
check "a child that exited 0: its end is in journalctl -p notice" wait_for 10 ended_at_notice
inside systemctl stop felto.service
exit_warnings=$(journal_after "$exit_since" -p warning)
check "a child that exited 0: nothing at warning${exit_warnings:+ (got: $(echo $exit_warnings))}" test -z "$exit_warnings"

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

# --- an upgrade on a board whose program cannot start returns at once: the
#     postinst queues the restart instead of waiting for felto's READY=1,
#     which never comes, and the unit goes on trying
printf '[Platform]\nProcessName=/usr/local/bin/felto-no-such-program\nWDT=1\n' | write_config
inside systemctl start --no-block felto.service
cannot_start_yet() { [[ $(prop StatusText) == *"cannot be started"* ]]; }
check "a program that cannot start: felto says so ($(prop StatusText))" wait_for 10 cannot_start_yet
if inside timeout 40 apt-get install -y --reinstall felto >"$tmp/apt.log" 2>&1; then
    pending=$(inside systemctl list-jobs --no-legend felto.service)
    check "the upgrade (a reinstall) returns while felto's start is still pending (${pending:-no job})" test -n "$pending"
else
    sed 's/^/    /' "$tmp/apt.log"; fail "the upgrade (a reinstall) returns within 40 s (the start timeout is 45 s)"
fi
check "the unit keeps trying ($(prop ActiveState)/$(prop SubState))" test "$(prop ActiveState)" = activating
inside systemctl stop felto.service || true
inside systemctl reset-failed felto.service 2>/dev/null || true
# --- WDT=0 with the run-once drop-in, set as docs/INSTALL.md says (its
#     restart returns once felto has left)
printf '[Platform]\nProcessName=/usr/local/bin/felto-child\nWDT=1\nDebugEn=1\n' | write_config
run_recipe "WDT=0: the run-once drop-in is added, WDT=0 set and felto started" board /root once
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
kivo_names_board() { inside cat /usr/lib/felto/kivo.json | grep "KX-310" >/dev/null; }
check "after the stop, kivo.json is still readable by its name beside felto" kivo_names_board

# --- the opt-in hardening drop-in: felto, its child and the dump work, and
#     the child is confined too
inside rm -f /var/lib/felto/kivo.json
run_recipe "the hardening drop-in is added and felto restarted" board /root hardening
check "hardening drop-in: felto runs and launches its child" wait_for 10 one_child
check "hardening drop-in: kivo.json is written" wait_for 10 inside test -s /var/lib/felto/kivo.json
no_new_privileges() { inside grep -qx "NoNewPrivs:[[:space:]]*1" "/proc/$(children)/status"; }
check "hardening drop-in: the child is confined too (NoNewPrivileges)" no_new_privileges
inside systemctl stop felto.service
inside rm -r /etc/systemd/system/felto.service.d
inside systemctl daemon-reload

real_programs_start=$SECONDS
# --- a real program that takes felto's SIGABRT for a crash: redis writes a
#     crash report at every stop, and where core files are allowed (a drop-in
#     of the test's allows them) the kernel writes one each time; with the
#     opt-in nocore.conf, as docs/INSTALL.md adds it, none
printf '[Platform]\nProcessName=redis-server\nParameter=/etc/redis/redis.conf --daemonize no\nWDT=1\n' | write_config
inside mkdir -p /etc/systemd/system/felto.service.d
printf '[Service]\nLimitCORE=infinity\n' | inside sh -c 'cat > /etc/systemd/system/felto.service.d/cores-allowed.conf'
inside systemctl daemon-reload
redis_child() { inside pgrep -P "$(prop MainPID)" -x redis-server; }
# (qemu's user-mode emulation writes the core files of the programs it runs
# as qemu_<program>_<time>_<pid>.core.)
core_files() {
    inside find / -xdev -type f \( -name core -o -name 'core.[0-9]*' -o -name '*.core' \) -newer /var/tmp/core-mark \
        2>/dev/null || true
}
redis_stop() {  # starts felto with redis, stops it; sets redis_limits and redis_cores
    inside touch /var/tmp/core-mark
    inside truncate -s 0 /var/log/redis/redis-server.log
    inside systemctl start felto.service
    wait_for 10 redis_child || true
    redis_limits=$(inside grep '^Max core file size' "/proc/$(redis_child)/limits" 2>/dev/null || true)
    inside systemctl stop felto.service
    redis_cores=$(core_files)
}
redis_stop
check "redis under felto: its stop is a crash report in its own log" \
    inside grep -q "crashed by signal: 6" /var/log/redis/redis-server.log
if [[ $(cat /proc/sys/kernel/core_pattern) == /* || $(cat /proc/sys/kernel/core_pattern) == "|"* ]]; then
    echo "NOTE: this kernel's core_pattern ($(cat /proc/sys/kernel/core_pattern)) writes core files elsewhere; not looked for"
else
    check "redis under felto, core files allowed: its stop leaves a core file (${redis_cores:-none})" test -n "$redis_cores"
fi
inside rm -f $redis_cores
run_recipe "the no-core-files drop-in is added and felto restarted" board /root nocore
inside systemctl stop felto.service
redis_stop
check "nocore.conf: redis runs with no core files allowed ($redis_limits)" \
    bash -c '[[ $1 =~ ^Max\ core\ file\ size\ +0\ +0\  ]]' _ "$redis_limits"
check "nocore.conf: the stop leaves no core file${redis_cores:+ (left: $redis_cores)}" test -z "$redis_cores"
check "nocore.conf: redis still reports the stop as a crash" \
    inside grep -q "crashed by signal: 6" /var/log/redis/redis-server.log
check "no redis is left after the stop" none_running -x redis-server
inside rm -f $redis_cores

# --- a command line the line rules cannot hold (nginx's -g 'daemon off;'):
#     the wrapper script of docs/INSTALL.md, felto's child being nginx itself
run_recipe "nginx's command line is put in a wrapper script that felto runs" board /root wrapper
# ("nginx: master process /usr/sbin/nginx -g daemon off;" natively; under
# emulation the command line starts with the emulator's.)
nginx_master() { inside pgrep -P "$(prop MainPID)" -f '/usr/sbin/nginx -g daemon off;$'; }
check "felto's child is nginx itself, with -g 'daemon off;'" wait_for 10 nginx_master
check "nginx runs its workers" wait_for 10 inside pgrep -P "$(nginx_master)"
inside systemctl stop felto.service
check "felto's stop ends nginx and its workers" none_running -x nginx
check "... and leaves no core file (nocore.conf)" test -z "$(core_files)"
inside rm -r /etc/systemd/system/felto.service.d
inside systemctl daemon-reload
took "redis and nginx" "$real_programs_start"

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

# --- an unattended upgrade through apt to the later version, whose sample
#     felto.ini changed, on a board whose felto.ini was edited. dpkg would
#     ask about the conffile, and unattended-upgrades skips a package whose
#     upgrade would ask unless apt's Dpkg::Options settle it: options for
#     dpkg alone (dpkg.cfg.d) are not enough.
publish "version $next_version is published beside $version, the same way, from a script" "$next_deb"
apt_in "apt-get update finds version $next_version" apt-get update
installed_version() { inside dpkg-query -W -f '${Version}' felto; }
printf 'force-confdef\nforce-confold\n' | inside sh -c 'cat > /etc/dpkg/dpkg.cfg.d/felto-test'
inside unattended-upgrade -v >"$tmp/uu.log" 2>&1 || true
check "with dpkg.cfg.d alone, unattended-upgrade leaves felto at $(installed_version)" \
    test "$(installed_version)" = "$version"
check "... for its conffile prompt" grep -q "felto has conffile prompt" "$tmp/uu.log"
inside rm /etc/dpkg/dpkg.cfg.d/felto-test
# What docs/INSTALL.md tells a fleet to do.
run_recipe "apt's settings for unattended upgrades are written" board /root unattended
main_before=$(prop MainPID)
child_before=$(children)
upgrade_since=$(journal_mark)
apt_in "unattended-upgrade runs" unattended-upgrade -v
check "unattended-upgrade upgrades felto to $next_version (got $(installed_version))" \
    test "$(installed_version)" = "$next_version"
check "upgrade: the edited felto.ini is kept" config_kept
check "upgrade: the new sample lies beside it as felto.ini.dpkg-dist" \
    inside grep -q "a line the next version adds" /etc/felto/felto.ini.dpkg-dist
check "upgrade: the service is restarted, with one child" wait_for 15 restarted_with_one_child
starts() { journal_after "$upgrade_since" | grep -c '^Started felto' || true; }
check "upgrade: exactly one restart (systemd started felto $(starts) time(s))" test "$(starts)" = 1
check "upgrade: the child before it was stopped with SIGABRT" \
    inside grep -qx "$child_before stopped by SIGABRT" /var/log/felto-child.log
check "upgrade: the service stays enabled" enabled
inside rm /etc/felto/felto.ini.dpkg-dist

# --- a rollback to the version before, which the repository keeps
main_before=$(prop MainPID)
run_recipe "felto is rolled back to $version" board /root rollback "s/<old version>/$version/"
check "rollback: version $version is installed (got $(installed_version))" test "$(installed_version)" = "$version"
check "rollback: the edited felto.ini is kept" config_kept
check "rollback: the service is restarted, with one child" wait_for 15 restarted_with_one_child

# --- apt-mark hold: unattended-upgrade leaves a held felto alone
run_recipe "felto is held at $version" board /root hold
main_before=$(prop MainPID)
apt_in "unattended-upgrade runs with felto held" unattended-upgrade -v
check "hold: felto stays at $version (got $(installed_version))" test "$(installed_version)" = "$version"
check "hold: the service was not restarted" test "$(prop MainPID)" = "$main_before"
apt_in "apt-mark unhold felto" apt-mark unhold felto
inside rm -f /etc/felto/felto.ini.dpkg-dist

# --- the upgrade by hand, with the options on the command line
main_before=$(prop MainPID)
run_recipe "felto is upgraded by hand to $next_version" board /root upgrade-by-hand
check "by hand: version $next_version is installed (got $(installed_version))" test "$(installed_version)" = "$next_version"
check "by hand: the edited felto.ini is kept" config_kept
check "by hand: the service is restarted, with one child" wait_for 15 restarted_with_one_child
inside rm -f /etc/felto/felto.ini.dpkg-dist

# --- a fleet's own felto.ini in a package of its own (docs/INSTALL.md): its
#     drop-in binds the fleet's file over felto.ini for felto alone; an
#     unattended upgrade of that package restarts felto with its new file,
#     felto's conffile is never touched, and removing the package gives
#     felto its own file back
fleet_dir=$tmp/fleet
fleet_package() {  # fleet_package <n>: builds version <n>, supervising "sleep 100<n>"
    rm -rf "$fleet_dir" && mkdir -p "$fleet_dir"
    printf '[Platform]\nProcessName=sleep\nParameter=100%s\nWDT=1\n' "$1" >"$fleet_dir/felto.ini"
    run_recipe "the fleet's configuration package, version $1, is built" host "$fleet_dir" fleet-package "s/<n>/$1/g"
    cp "$fleet_dir/felto-fleet-config_$1_all.deb" "$publish_dir/repo/pool/"
    publish "... and published with felto" "$deb"
}
fleet_child() { inside pgrep -P "$(prop MainPID)" -fx "sleep 100$1"; }
inside cp /etc/felto/felto.ini /var/tmp/felto.ini.before-fleet
felto_ini_untouched() {
    inside cmp -s /etc/felto/felto.ini /var/tmp/felto.ini.before-fleet && ! inside test -e /etc/felto/felto.ini.dpkg-dist
}
fleet_start=$SECONDS
fleet_package 1
apt_in "apt-get update finds the fleet's configuration" apt-get update
apt_in "apt-get install -y felto-fleet-config installs it" apt-get install -y felto-fleet-config
check "fleet configuration 1: felto runs the fleet's program" wait_for 15 fleet_child 1
fleet_package 2
apt_in "apt-get update finds its version 2" apt-get update
fleet_since=$(journal_mark)
apt_in "unattended-upgrade runs" unattended-upgrade -v
check "unattended-upgrade upgrades the fleet's configuration to 2 (got $(inside dpkg-query -W -f '${Version}' felto-fleet-config))" \
    test "$(inside dpkg-query -W -f '${Version}' felto-fleet-config)" = 2
check "fleet configuration 2: felto was restarted with the new file" wait_for 15 fleet_child 2
fleet_starts() { journal_after "$fleet_since" | grep -c '^Started felto' || true; }
check "fleet configuration 2: exactly one restart ($(fleet_starts))" test "$(fleet_starts)" = 1
check "fleet configuration: felto's own felto.ini is untouched, and no .dpkg-dist" felto_ini_untouched
read_only_for_felto() { ! inside nsenter -t "$(prop MainPID)" -m -- sh -c ': >> /etc/felto/felto.ini' 2>/dev/null; }
check "fleet configuration: felto.ini is read-only in felto's view" read_only_for_felto
apt_in "apt-get purge -y felto-fleet-config removes it" apt-get purge -y felto-fleet-config
check "without the fleet's configuration, felto runs its own again" wait_for 15 one_child
check "... and its own felto.ini is as it was" felto_ini_untouched
took "the fleet's configuration package" "$fleet_start"

# --- remove: the service stops, its child with it; felto.ini stays
last=$(children)
run_recipe "felto is removed" board /root remove
check "remove: felto's child was stopped with SIGABRT" inside grep -qx "$last stopped by SIGABRT" /var/log/felto-child.log
check "remove: no felto is left" none_running -x felto
check "remove: no child is left" no_child
check "remove: the unit is gone" not unit_known
check "remove: felto.ini, a conffile, stays until the purge" inside test -f /etc/felto/felto.ini

check "remove: the state folder stays until the purge" inside test -d /var/lib/felto

# --- purge: nothing of felto's is left (the test's own files aside)
run_recipe "felto is purged" board /root purge
leftovers=$(inside find / -xdev -name '*felto*' \
    ! -path /usr/local/bin/felto-child ! -path /usr/local/bin/felto-child-stubborn \
    ! -path /usr/local/bin/felto-job ! -path /usr/local/bin/felto-job-m ! -path /usr/local/bin/felto-job-worker \
    ! -path /usr/local/bin/felto-exits ! -path /usr/local/sbin/felto-nginx ! -path '/srv/felto-repo*' \
    ! -path /root/felto-fleet.gpg ! -path '/etc/apt/*felto*' ! -path '/var/lib/apt/lists/*felto*' \
    ! -path /var/log/felto-child.log ! -path '/var/tmp/felto*' ! -path '/var/tmp/autopkgtest-out/*' 2>&1 || true)
check "purge: nothing of felto's is left${leftovers:+ (left: $(echo $leftovers))}" test -z "$leftovers"
check "purge: the service is no longer enabled" not enabled

# --- every recipe of docs/INSTALL.md was run above
for name in $(sed -n 's/^<!-- recipe: \(.*\) -->$/\1/p' docs/INSTALL.md); do
    [[ " ${recipes_run[*]} " == *" $name "* ]] || fail "the recipe '$name' of docs/INSTALL.md is not run here"
done

# --- piuparts, run meanwhile (see above)
if [[ -n ${piuparts_pid:-} ]]; then
    piuparts_rc=0
    wait "$piuparts_pid" || piuparts_rc=$?
    echo "   (piuparts ended $(($(stat -c %Y "$tmp/piuparts.log") - $(date +%s) + SECONDS - piuparts_start)) s after its start, beside the container)"
    piuparts_pid=
    if ((piuparts_rc == 0)); then
        pass "piuparts installs, removes and purges $(basename "$deb") with no broken link and nothing adequate reports"
        grep -E " (INFO|ERROR): (PASS|WARN|FAIL)" "$tmp/piuparts.log" | sed 's/^/    /' || true
    else
        grep -vE " DEBUG: " "$tmp/piuparts.log" | tail -n 60 | sed 's/^/    /'
        fail "piuparts (status $piuparts_rc; its log: piuparts.log)"
    fi
fi

if ((failures)); then
    echo "== journal of felto.service"; journal | tail -n 40 | sed 's/^/    /'
    echo "$failures check(s) failed"; exit 1
fi
echo "all container checks passed"
