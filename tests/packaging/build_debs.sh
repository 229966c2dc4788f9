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
# build <n> <folder> <umask> <locale> <time zone>
build() {
    local deb
    if deb=$(umask "$3" && export DEB_BUILD_OPTIONS=nocheck LANG=$4 LC_ALL=$4 TZ=$5 &&
        "$src/scripts/package.sh" "$arch" "$2"); then
        pass "build $1 (umask $3, $4, TZ=$5): $(basename "$deb") in $2"
    else
        fail "build $1 (umask $3, $4, TZ=$5): scripts/package.sh $arch $2"
    fi
}
build 1 "$out/1" 0022 C.UTF-8 UTC
build 2 "$out/the-second-build-in-a-folder-with-a-longer-path" 0002 POSIX Pacific/Chatham
ln -sfn the-second-build-in-a-folder-with-a-longer-path "$out/2"
finish
