#!/usr/bin/env bash
# Builds the Debian package twice, in two folders, as scripts/package.sh makes
# it (dpkg-buildpackage from a copy of the tree), for the checks that inspect
# it, run it, lint it and compare the two builds.
# Usage: build_debs.sh <source dir> <architecture> <out dir>
. "$(dirname "$0")/lib.sh"
src=$1 arch=$2 out=$3
need_tools dpkg-buildpackage dh dpkg-parsechangelog
for n in 1 2; do
    if deb=$("$src/scripts/package.sh" "$arch" "$out/$n"); then
        pass "build $n: $(basename "$deb") in $out/$n"
    else
        fail "build $n: scripts/package.sh $arch $out/$n"
    fi
done
finish
