#!/usr/bin/env bash
# Two builds of one tree, in two folders, give the same packages byte for
# byte, and the files in them carry the time of the last commit.
# Usage: reproducible.sh <out dir> <architecture> <source dir>
. "$(dirname "$0")/lib.sh"
out=$1 arch=$2 src=$3
. "$(dirname "$0")/debs.sh"
need_tools dpkg-deb cmp
deb_of 1 >/dev/null
deb_of 2 >/dev/null
for first in "$out/1"/*.deb; do
    name=$(basename "$first")
    second=$out/2/$name
    if [[ ! -f $second ]]; then
        fail "the second build also made $name"
    elif cmp -s "$first" "$second"; then
        pass "$name is identical in both builds"
    else
        fail "$name differs between the two builds"
        for d in "$first" "$second"; do
            echo "    $(sha256sum "$d")"
            dpkg-deb --fsys-tarfile "$d" | tar -tvf - >"$d.list"
        done
        diff "$first.list" "$second.list" | head -n 20 | sed 's/^/    /'
    fi
done

# SOURCE_DATE_EPOCH came from the last commit.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    commit_time=$(git -C "$src" log -1 --format=%ct)
    deb=$(deb_of 1)
    newest=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - --full-time |
        awk '{print $4 " " $5}' | sort | tail -n1)
    check "the newest file in the package is from the last commit ($newest)" \
        test "$(date -u -d "$newest" +%s)" = "$commit_time"
else
    echo "NOTE: not a git checkout: the commit time check did not run"
fi
finish
