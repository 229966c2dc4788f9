#!/usr/bin/env bash
# Builds the Debian package twice, in two folders, as scripts/package.sh makes
# it (dpkg-buildpackage from a copy of the tree), for the checks that inspect
# it, run it, lint it and compare the two builds. The second build differs
# from the first in everything that must not reach an artefact: the umask,
# the locale, the time zone and the length of its folder's path. With
# "rebuild", a third rebuilds the first build's published source as Debian
# rebuilds one: dpkg-source -x of its .dsc and dpkg-buildpackage there, with
# none of package.sh's settings (another umask, locale and time zone again),
# so that a package can be checked against its source alone; it is a test of
# its own, so that the checks of the first build need not wait for it. All
# skip the test suite (nocheck): the suite runs on its own.
# Usage: build_debs.sh <source dir> <architecture> <out dir> [rebuild]
. "$(dirname "$0")/lib.sh"
src=$1 arch=$2 out=$3 mode=${4:-builds}
need_tools dpkg-buildpackage dh dpkg-parsechangelog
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
# rebuild <n> <from folder> <folder> <umask> <locale> <time zone>: the
# source package in <from folder>, unpacked and built in <folder>/src.
rebuild() {
    (umask "$4" && export DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck LANG=$5 LC_ALL=$5 TZ=$6 &&
        mkdir -p "$3" && dsc=("$2"/felto_*.dsc) && dpkg-source -x "${dsc[0]}" "$3/src" &&
        cd "$3/src" && dpkg-buildpackage -a"$arch" -b -us -uc && ls "$3"/felto_*_"$arch".deb) \
        >"$work/build-$1.out" 2>&1 &
    eval "pid_$1=\$!"
    eval "what_$1='rebuild $1 from the source package of build 1 (umask $4, $5, TZ=$6)'"
}
if [[ $mode == rebuild ]]; then
    rm -rf "$out/3"
    rebuild 3 "$out/1" "$out/3" 0027 C Asia/Kathmandu
    told 3 "$out/3"
    finish
fi
rm -rf "$out"
mkdir -p "$out"
second=$out/the-second-build-in-a-folder-with-a-longer-path
build 1 "$out/1" 0022 C.UTF-8 UTC
build 2 "$second" 0002 POSIX Pacific/Chatham
told 1 "$out/1"
told 2 "$second"
ln -sfn the-second-build-in-a-folder-with-a-longer-path "$out/2"
finish
