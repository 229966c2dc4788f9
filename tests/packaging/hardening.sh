#!/usr/bin/env bash
# The packaged executable carries every hardening feature that Debian's build
# flags (dpkg-buildflags, hardening=+all) ask for on the architecture, as
# hardening-check sees it: PIE, the stack protector, fortified C library
# calls, read-only relocations and immediate binding, and, where this dpkg's
# flags include them, stack clash protection and control-flow protection.
# Usage: hardening.sh <out dir> <architecture>
. "$(dirname "$0")/lib.sh"
out=$1 arch=$2
. "$(dirname "$0")/debs.sh"
need_tools hardening-check dpkg-buildflags dpkg-architecture dpkg-deb
deb=$(deb_of 1)
dpkg-deb -x "$deb" "$work/root"
felto=$work/root/usr/lib/felto/felto

flags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-architecture -a"$arch" -f -c dpkg-buildflags --get CXXFLAGS 2>/dev/null)
echo "    dpkg-buildflags for $arch: $flags"
# hardening-check knows control-flow protection by x86's IBT and SHSTK only.
exempt=()
[[ $flags == *-fcf-protection* ]] || exempt+=(--nocfprotection)
[[ ${#exempt[@]} -eq 0 ]] || echo "    not asked for by the flags on $arch: ${exempt[*]}"
report=$(hardening-check "${exempt[@]}" "$felto" 2>&1) && rc=0 || rc=$?
printf '%s\n' "$report" | sed 's/^/    /'
check "hardening-check finds every feature the build flags ask for" test "$rc" = 0
# A missing stack clash protection is only "unknown" to hardening-check.
if [[ $flags == *-fstack-clash-protection* ]]; then
    check "stack clash protection is found" grep -q "Stack clash protection: yes" <<<"$report"
fi
finish
