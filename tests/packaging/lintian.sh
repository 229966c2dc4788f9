#!/usr/bin/env bash
# lintian, pedantic and with its experimental checks, has nothing to say about
# the source package and the built packages: no error, no warning, and every
# informational tag either fixed or overridden with the reason written above
# the override.
# Usage: lintian.sh <out dir> <architecture> <debian dir>
. "$(dirname "$0")/lib.sh"
out=$1 arch=$2 debian=$3
. "$(dirname "$0")/debs.sh"
need_tools lintian
deb_of 1 >/dev/null
changes=("$out/1"/felto_*_"$arch".changes)
report=$(lintian --pedantic --display-info --display-experimental "${changes[0]}" 2>"$work/lintian.err") || true
if [[ -z $report ]]; then
    pass "lintian --pedantic -I -E reports nothing on $(basename "${changes[0]}")"
else
    fail "lintian --pedantic -I -E reports tags on $(basename "${changes[0]}")"
    printf '%s\n' "$report" | sed 's/^/    /'
fi
grep -v "running with root privileges" "$work/lintian.err" | sed 's/^/    lintian: /' || true

# Each override is preceded by a comment that gives its reason.
while IFS= read -r file; do
    unexplained=$(awk '/^[^#[:space:]]/ && prev !~ /^#/ {print FILENAME ": " $0} {prev = $0}' "$file")
    check "every override in $(basename "$file") has its reason above it${unexplained:+ (not: $unexplained)}" \
        test -z "$unexplained"
done < <(find "$debian" -maxdepth 2 -name '*lintian-overrides')
finish
