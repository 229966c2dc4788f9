#!/usr/bin/env bash
# Builds felto's Debian package with dpkg-buildpackage (debhelper, debian/)
# from a copy of the source tree, so that the tree itself stays clean and two
# builds never share a folder.
#
#   scripts/package.sh <arch> <out-dir>
#
# <arch> is the Debian architecture of the package: this machine's (amd64), or
# a board's (arm64, armhf), cross-built with Debian's cross compiler; the
# build dependencies for it must be installed (scripts/cross.sh does that).
# <out-dir> is emptied and receives felto_<version>_<arch>.deb, its debug
# symbols (felto-dbgsym_<version>_<arch>.deb), the source package (.dsc and
# .tar.xz, made from the clean copy before the build), the .buildinfo and the
# .changes; the copy of the source built from stays in <out-dir>/src. The
# package's test suite is not run: the project's tests run on their own.
#
# SOURCE_DATE_EPOCH is the time of the last commit, so that two builds of one
# commit are identical byte for byte; outside a git checkout it is the date of
# the newest debian/changelog entry (dpkg-buildpackage's default).
set -euo pipefail
usage() { echo "usage: scripts/package.sh <arch> <out-dir>" >&2; exit 2; }
[[ $# -eq 2 ]] || usage
arch=$1 out=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)

rm -rf "$out"
mkdir -p "$out/src"
out=$(cd "$out" && pwd)

# The files of the tree, less what .gitignore leaves out (build folders);
# deleted but not yet committed files are skipped.
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
        tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$out/src"
    SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct)
    export SOURCE_DATE_EPOCH
else
    tar -C "$source_dir" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -xf - -C "$out/src"
fi

cd "$out/src"
DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -a"$arch" -us -uc -J"$(nproc)" >"$out/build.log" 2>&1 ||
    { tail -n 60 "$out/build.log" >&2; echo "package.sh: dpkg-buildpackage failed (log: $out/build.log)" >&2; exit 1; }
version=$(dpkg-parsechangelog -S Version)
deb=$out/felto_${version}_$arch.deb
[[ -f $deb ]] || { echo "package.sh: dpkg-buildpackage made no $deb" >&2; exit 1; }
echo "$deb"
