#!/usr/bin/env bash
# Checks the Debian package that dpkg-buildpackage made (build_debs.sh): its
# metadata, maintainer scripts and contents; then unpacks it into a temporary
# root and runs the unpacked felto from there: first with the shipped sample
# configuration, then with a configuration that supervises a child which
# records the signal that stops it.
# Usage: deb_package.sh <out dir> <architecture> <stand-in library dir>
. "$(dirname "$0")/lib.sh"
out=$1 arch=$2 stub_dir=$3
. "$(dirname "$0")/debs.sh"
need_tools dpkg-deb readelf
deb=$(deb_of 1)

# --- metadata
field() { dpkg-deb -f "$deb" "$1"; }
check "package name is felto" test "$(field Package)" = felto
check "version is 1.0.7" test "$(field Version)" = 1.0.7
check "architecture is $arch (got $(field Architecture))" test "$(field Architecture)" = "$arch"
check "the file name carries the architecture" test "$(basename "$deb")" = "felto_1.0.7_$arch.deb"
depends=$(field Depends)
echo "    Depends: $depends"
check "depends on libc6" grep -qE '(^|, )libc6( |,|$)' <<<"$depends"
check "depends on cJSON's runtime package libcjson1, with a version" grep -qE '(^|, )libcjson1 \(>= [0-9.]+\)(,|$)' <<<"$depends"
check "needs no C++ runtime" bash -c '! grep -qE "libstdc\+\+|libgcc-s" <<<"$1"' _ "$depends"
check "does not depend on the hardware library" bash -c '! grep -qi kivo <<<"$1"' _ "$depends"

check "Section is admin" test "$(field Section)" = admin
check "Priority is optional" test "$(field Priority)" = optional

dpkg-deb -e "$deb" "$work/control"
check "felto.ini is a conffile" grep -qx /etc/felto/felto.ini "$work/control/conffiles"
for script in preinst postinst prerm postrm; do
    check "$script is executable and valid sh" bash -c '[[ -x $1 ]] && sh -n "$1"' _ "$work/control/$script"
done
# The service is enabled and forgotten by debhelper's scripts, through
# deb-systemd-helper (which tracks enablement for the purge); it is started
# and restarted without waiting for readiness, and stopped on removal
# through deb-systemd-invoke (which honours policy-rc.d).
scripts_text=$(cat "$work/control"/{postinst,prerm,postrm})
check "postinst enables the unit through deb-systemd-helper" grep -q "deb-systemd-helper enable 'felto.service'" "$work/control/postinst"
check "postinst starts it, or restarts it on upgrade, without waiting for the job" \
    grep -q 'systemctl --no-block "$action" felto.service' "$work/control/postinst"
check "postinst asks policy-rc.d first" grep -q '/usr/sbin/policy-rc.d felto.service "$action"' "$work/control/postinst"
check "prerm stops it on removal through deb-systemd-invoke" grep -qE "deb-systemd-invoke stop '?felto.service" "$work/control/prerm"
check "postrm forgets it on purge through deb-systemd-helper" grep -q "deb-systemd-helper purge 'felto.service'" "$work/control/postrm"
# A start or restart that waits holds dpkg until the unit's start timeout
# whenever the program cannot start.
waiting=$(grep -E "(systemctl|deb-systemd-invoke)[^|;&]* (start|restart|try-restart|reload-or-restart|[$]_dh_action)( |$)" <<<"$scripts_text" | grep -v -- "--no-block" || true)
check "no script waits for a start or restart${waiting:+ (waits: $waiting)}" test -z "$waiting"
check "postrm removes the state folder on purge" \
    bash -c 'grep -qxF "state=\"\${DPKG_ROOT:-}/var/lib/felto\"" "$1" && grep -qx "[[:space:]]*rm -rf \"\$state\"" "$1"' _ "$work/control/postrm"

# --- contents: type, path and (for links) target of every entry that matters
listing=$(dpkg-deb -c "$deb" | awk '{ t = substr($1, 1, 1); p = $6; sub(/^\./, "", p); print t, p, ($7 == "->" ? $8 : "") }')
while read -r type path target; do
    check "package holds $type $path${target:+ -> $target}" grep -qxF -e "$type $path $target" <<<"$listing"
done <<'TABLE'
- /usr/lib/felto/felto
l /usr/lib/felto/felto.ini /etc/felto/felto.ini
l /usr/lib/felto/kivo.json /var/lib/felto/kivo.json
- /etc/felto/felto.ini
- /lib/systemd/system/felto.service
- /usr/share/man/man8/felto.8.gz
- /usr/share/doc/felto/examples/once.conf
- /usr/share/doc/felto/examples/hardening.conf
- /usr/share/doc/felto/examples/nocore.conf
- /usr/share/doc/felto/copyright
- /usr/share/doc/felto/changelog.gz
TABLE
check "no shared library is shipped (the stand-in stays out)" bash -c '! grep -qE "\.so(\.|$| )" <<<"$1"' _ "$listing"
check "nothing under /usr/local" bash -c '! grep -q " /usr/local" <<<"$1"' _ "$listing"
check "the executable is the only file in /usr/lib/felto besides the two links" \
    test "$(grep -c ' /usr/lib/felto/[^ ]' <<<"$listing")" = 3

# --- unpack, as dpkg does after the preinst, and run
root=$work/root
mkdir -p "$root"
# The preinst makes the target of the kivo.json link before the link is
# unpacked, so no link in the package dangles, whether or not felto ever
# writes the document (piuparts and adequate report a link that does).
check "the preinst runs in an empty root (DPKG_ROOT)" env DPKG_ROOT="$root" sh "$work/control/preinst" install
dpkg-deb -x "$deb" "$root"
dangling=$(cd "$root" && find . -type l | while read -r link; do
    target=$(readlink "$link")
    [[ $target == /* ]] || target=$(dirname "${link#.}")/$target
    [[ -e $root$target ]] || echo "${link#.} -> $(readlink "$link")"
done)
check "after the preinst, no link in the package dangles${dangling:+ (dangling: $(echo $dangling))}" test -z "$dangling"
check "the kivo.json it finds is an empty regular file, mode 0644" \
    bash -c '[[ -f $1 && ! -L $1 && ! -s $1 && $(stat -c %a "$1") == 644 ]]' _ "$root/var/lib/felto/kivo.json"
echo '{"kept": true}' >"$root/var/lib/felto/kivo.json"
check "on an upgrade the preinst keeps the document that is there" \
    bash -c 'DPKG_ROOT=$1 sh "$2" upgrade 1.0.6 && grep -q kept "$1/var/lib/felto/kivo.json"' _ "$root" "$work/control/preinst"
felto_dir=$root/usr/lib/felto
check "the copyright file is machine-readable and gives the MIT (Expat) licence" \
    bash -c 'head -n1 "$1" | grep -q "^Format: .*copyright-format/1.0" && grep -qx "License: Expat" "$1"' _ "$root/usr/share/doc/felto/copyright"
check "the changelog names this version" bash -c 'zcat "$1" | head -n1 | grep -q "^felto (1.0.7) "' _ "$root/usr/share/doc/felto/changelog.gz"
check "the manual page is gzip data" bash -c 'gzip -t "$1"' _ "$root/usr/share/man/man8/felto.8.gz"
# The machine code must be what the label says: an arm64 binary in a package
# labelled amd64 installs on the wrong machines and never runs there.
elf_header=$(readelf -h "$felto_dir/felto")
elf_machine=$(sed -n 's/^ *Machine: *//p' <<<"$elf_header")
case $arch in
    amd64) want_machine="Advanced Micro Devices X86-64" ;;
    arm64) want_machine=AArch64 ;;
    armhf) want_machine=ARM ;;
    *) want_machine="(no machine known for $arch: add it here)" ;;
esac
check "the executable is $want_machine code for $arch (got $elf_machine)" test "$elf_machine" = "$want_machine"
[[ $arch != armhf ]] || check "the armhf executable uses the hard-float ABI" grep -q "hard-float ABI" <<<"$elf_header"
sections=$(readelf -S -W "$felto_dir/felto")
check "the executable is stripped (no symbol table, no debug information)" \
    bash -c '! grep -qE " \.(symtab|debug_[a-z]+) " <<<"$1"' _ "$sections"
needed=$(readelf -d "$felto_dir/felto" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
# The loader counts as libc: it is in libc6 and mapped in any case, and on
# arm64 the stack protector's canary (__stack_chk_guard) is exported by it.
check "the unpacked felto needs only libc: cJSON is loaded at run time ($needed)" \
    bash -c 'for n in $1; do case $n in libc.so.*|ld-linux*.so.*) ;; *) exit 1;; esac; done' _ "$needed"

pids_to_kill=()
cleanup_hooks+=('for p in "${pids_to_kill[@]}"; do kill -KILL "$p" 2>/dev/null; done')

# Starts the unpacked felto in the background; sets felto_pid.
start_felto() {
    LD_LIBRARY_PATH=$stub_dir "$felto_dir/felto" >"$work/felto.out" 2>"$work/felto.err" &
    felto_pid=$!
    pids_to_kill+=("$felto_pid")
}
# Waits up to $2 seconds for the command $1 to succeed.
wait_for() {
    local deadline=$((SECONDS + $2))
    until eval "$1"; do ((SECONDS < deadline)) || return 1; sleep 0.1; done
}
child_of() { pgrep -P "$1" | head -n1; }
# Stops felto with SIGTERM and checks that it exits 0 within $1 seconds.
stop_felto() {
    kill -TERM "$felto_pid"
    local status=0 deadline=$((SECONDS + $1))
    while kill -0 "$felto_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    if kill -0 "$felto_pid" 2>/dev/null; then
        fail "$2: felto still runs ${1}s after SIGTERM"
        kill -KILL "$felto_pid"; wait "$felto_pid" 2>/dev/null; return
    fi
    wait "$felto_pid" || status=$?
    check "$2: felto exits 0 on SIGTERM (got $status)" test "$status" = 0
}

# 1. The shipped sample must run as it is: it supervises "sleep infinity".
#    The felto.ini link is replaced with a real copy of the sample.
rm "$felto_dir/felto.ini"
cp "$root/etc/felto/felto.ini" "$felto_dir/felto.ini"
start_felto
# felto's first child is the hardware library's helper for as long as the
# query lasts (under emulation, a while): the check waits for the job's.
cmdline_of() { tr '\0' ' ' </proc/"$1"/cmdline 2>/dev/null; }
runs_the_sample() { child=$(child_of "$felto_pid") && [[ -n $child && $(cmdline_of "$child") == "sleep infinity " ]]; }
if wait_for '[[ -n $(child_of $felto_pid) ]]' 10; then
    wait_for runs_the_sample 10 || true
    child=$(child_of "$felto_pid")
    pids_to_kill+=("$child")
    cmdline=$(cmdline_of "$child")
    check "sample configuration: the child is 'sleep infinity' (got '$cmdline')" test "$cmdline" = "sleep infinity "
    stop_felto 15 "sample configuration"
    check "sample configuration: the child is gone after the stop" bash -c '! kill -0 "$1" 2>/dev/null' _ "$child"
else
    fail "sample configuration: felto starts a child (stderr: $(head -c 300 "$work/felto.err"))"
fi

# 2. A demo child beside felto that records how it was stopped, and kivo.json
#    linked into the temporary root instead of /var/lib/felto.
marks=$work/marks
cat >"$felto_dir/demo-child" <<CHILD
#!/bin/sh
trap 'echo "stopped by SIGABRT" >> "$marks"; exit 0' ABRT
echo "started \$\$" >> "$marks"
while :; do sleep 0.1; done
CHILD
chmod 755 "$felto_dir/demo-child"
cat >"$felto_dir/felto.ini" <<INI
[Platform]
ProcessName=demo-child
WDT=1
GenerateKivoFileEn=1
DebugEn=1
INI
mkdir -p "$work/state"
ln -sfn "$work/state/kivo.json" "$felto_dir/kivo.json"
start_felto
if wait_for 'grep -q "^started" "$marks" 2>/dev/null' 10; then
    pass "demo configuration: felto launches the child beside it"
    child=$(sed -n 's/^started //p' "$marks" | head -n1)
    pids_to_kill+=("$child")
    check "demo configuration: felto writes its banner" grep -qx "felto v1.0.7" "$work/felto.err"
    if [[ -e $stub_dir/libKivoIoT.so ]]; then
        check "kivo.json is written through the link into the root" test -s "$work/state/kivo.json"
        check "kivo.json is mode 0664" test "$(stat -c %a "$work/state/kivo.json" 2>/dev/null)" = 664
        check "the board's name was read with cJSON, loaded by its run-time name" \
            grep -qx "board name = Tessary KX-310 Edge Controller" "$work/felto.err"
    else
        echo "NOTE: the stand-in libKivoIoT.so is not built in $stub_dir; the kivo.json check did not run"
    fi
    stop_felto 15 "demo configuration"
    check "demo configuration: the child was stopped with SIGABRT" grep -qx "stopped by SIGABRT" "$marks"
    check "demo configuration: felto logs the stop of its child" grep -q "to kill child process $child" "$work/felto.err"
    check "demo configuration: the child is gone" bash -c '! kill -0 "$1" 2>/dev/null' _ "$child"
else
    fail "demo configuration: felto launches the child (stderr: $(head -c 300 "$work/felto.err"))"
fi
finish
