#!/usr/bin/env bash
# Builds the Debian package twice, in two folders, as scripts/package.sh makes
# it (dpkg-buildpackage from a copy of the tree), for the checks that inspect
# it, run it, lint it and compare the two builds. The second build differs
# from the first in everything that must not reach an artefact: the umask,
# the locale, the time zone and the length of its folder's path. Both skip
# the test suite (nocheck): the suite runs on its own, and once in a package
# build in scripts/container-test.sh.
# Usage: build_debs.sh <source dir> <architecture> <out dir>
. "$(dirname "$0")/lib.sh"
src=$1 arch=$2 out=$3
need_tools dpkg-buildpackage dh dpkg-parsechangelog
rm -rf "$out"
mkdir -p "$out"
# The two builds share nothing, so they run at once; each one's result is
# told once both have ended.
# build <n> <folder> <umask> <locale> <time zone>: in the background
build() {
    (umask "$3" && export DEB_BUILD_OPTIONS=nocheck LANG=$4 LC_ALL=$4 TZ=$5 &&
        "$src/scripts/package.sh" "$arch" "$2") >"$work/build-$1.out" 2>&1 &
    eval "pid_$1=\$!"
    eval "what_$1='build $1 (umask $3, $4, TZ=$5)'"
}
# told <n> <folder>
told() {
    local pid what
    eval "pid=\$pid_$1 what=\$what_$1"
    if wait "$pid"; then
        pass "$what: $(basename "$(tail -n 1 "$work/build-$1.out")") in $2"
    else
        fail "$what: scripts/package.sh $arch $2"
        sed 's/^/    /' "$work/build-$1.out"
    fi
}
second=$out/the-second-build-in-a-folder-with-a-longer-path
build 1 "$out/1" 0022 C.UTF-8 UTC
build 2 "$second" 0002 POSIX Pacific/Chatham
told 1 "$out/1"
told 2 "$second"
ln -sfn the-second-build-in-a-folder-with-a-longer-path "$out/2"
finish
