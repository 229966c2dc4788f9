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
# .tar.xz, made from the clean copy before the build) and the .changes; the
# copy of the source built from stays in <out-dir>/src, the build's log in
# <out-dir>/build.log.
#
# The package's test suite runs in the build (dh_auto_test) unless
# DEB_BUILD_OPTIONS holds nocheck, which then also selects the nocheck build
# profile (no GoogleTest needed); a cross build never runs it (scripts/cross.sh
# runs it under qemu).
#
# Every artefact is identical byte for byte to that of any other build of the
# same source, whatever the umask, locale, time zone or folder of the build:
# SOURCE_DATE_EPOCH is the date of the newest debian/changelog entry, as
# dpkg-buildpackage and Debian's own rebuilds take it, so the source package
# (.dsc) alone, unpacked with dpkg-source -x and built with dpkg-buildpackage,
# gives the same .deb; the copy's modes are set from the executable bits
# alone, and the build runs with a fixed umask, locale and time zone. The .buildinfo that dpkg-buildpackage writes is left
# out, and the .changes made again without it: dpkg-genbuildinfo stamps it
# with the wall-clock time of the build (Build-Date), so no two builds could
# agree on it.
set -euo pipefail
usage() { echo "usage: scripts/package.sh <arch> <out-dir>" >&2; exit 2; }
[[ $# -eq 2 ]] || usage
arch=$1 out=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)

umask 0022
export LC_ALL=C.UTF-8 TZ=UTC
unset LANG LANGUAGE
rm -rf "$out"
mkdir -p "$out/src"
out=$(cd "$out" && pwd)

# The files of the tree, less what .gitignore leaves out (build folders);
# deleted but not yet committed files are skipped. A git checkout that git
# refuses to read (one owned by another user, say) stops the build rather
# than have it copy another set of files.
if [[ -e $source_dir/.git ]]; then
    git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null || {
        echo "package.sh: git cannot read the checkout $source_dir (see its message above)" >&2; exit 1; }
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
        tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$out/src"
else
    tar -C "$source_dir" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -xf - -C "$out/src"
fi
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$out/src/debian/changelog" -S Timestamp)
export SOURCE_DATE_EPOCH

# Folders and files as git records them (only the executable bit), not as
# the umask of the checkout or of this copy made them.
chmod -R u=rwX,go=rX "$out/src"

cd "$out/src"
# nocheck, asked for or implied by a cross build, as both the option and the
# build profile.
options=${DEB_BUILD_OPTIONS:-} profiles=${DEB_BUILD_PROFILES:-}
[[ $arch == "$(dpkg --print-architecture)" ]] || options="$options nocheck"
if [[ " $options $profiles " == *" nocheck "* ]]; then
    [[ " $options " == *" nocheck "* ]] || options="$options nocheck"
    [[ " $profiles " == *" nocheck "* ]] || profiles="$profiles nocheck"
    export DEB_BUILD_OPTIONS=$options DEB_BUILD_PROFILES=$profiles
fi
dpkg-buildpackage -a"$arch" -us -uc -J"$(nproc)" >"$out/build.log" 2>&1 ||
    { tail -n 60 "$out/build.log" >&2; echo "package.sh: dpkg-buildpackage failed (log: $out/build.log)" >&2; exit 1; }
version=$(dpkg-parsechangelog -S Version)
deb=$out/felto_${version}_$arch.deb
[[ -f $deb ]] || { echo "package.sh: dpkg-buildpackage made no $deb" >&2; exit 1; }

# The .changes again, without the .buildinfo (see above).
changes=$out/felto_${version}_$arch.changes
rm -f "$out/felto_${version}_$arch.buildinfo"
sed -i '/\.buildinfo /d' debian/files
DEB_HOST_ARCH=$arch dpkg-genchanges -O"$changes" >>"$out/build.log" 2>&1 ||
    { tail -n 20 "$out/build.log" >&2; echo "package.sh: dpkg-genchanges failed" >&2; exit 1; }
echo "$deb"
