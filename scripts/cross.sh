#!/usr/bin/env bash
# Builds felto for an ARM board on this (amd64) Debian machine, runs the whole
# test suite under qemu's user-mode emulation and makes the board's package
# with dpkg-buildpackage -a<arch> (scripts/package.sh).
#
#   scripts/cross.sh <arch> [build-dir] [--no-tests]
#
# <arch> is a Debian architecture: arm64 (64-bit ARM) or armhf (32-bit ARM with
# hardware floating point). The package lands in <build-dir>/packages
# (default build-<arch>) as felto_<version>_<arch>.deb, beside its debug
# symbols, .buildinfo and .changes. --no-tests builds and packages felto alone.
#
# Installs what it needs (needs root): the foreign architecture in dpkg, Debian's
# cross compilers, the target's cJSON, GoogleTest and C++ runtime as multiarch
# packages, and qemu-user-static with its binfmt_misc formats enabled, so that
# the target's programs run here as they are, forked children included.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

usage() { echo "usage: scripts/cross.sh arm64|armhf [build-dir] [--no-tests]" >&2; exit 2; }
arch=${1:-}
case $arch in
    arm64) toolchain=cmake/toolchain-aarch64.cmake qemu_arch=aarch64 ;;
    armhf) toolchain=cmake/toolchain-armhf.cmake qemu_arch=arm ;;
    *) usage ;;
esac
shift
build=build-$arch
with_tests=ON
for a in "$@"; do
    case $a in
        --no-tests) with_tests=OFF ;;
        -*) usage ;;
        *) build=$a ;;
    esac
done
if [[ $(id -u) -ne 0 ]]; then
    echo "cross.sh: run as root (dpkg --add-architecture and binfmt_misc need it)" >&2; exit 1
fi
start=$SECONDS
stamp() { echo "== [$arch, $((SECONDS - start)) s] $*"; }

# --- the target's packages, from the machine's own Debian archive
stamp "installing the cross tools and the $arch libraries"
dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
target_packages=("crossbuild-essential-$arch" "libcjson-dev:$arch" "libc6:$arch")
# GoogleTest is a static library here, but the test programs need the
# target's C++ runtime to run.
[[ $with_tests == OFF ]] || target_packages+=("libgtest-dev:$arch" "libstdc++6:$arch")
# The package's build dependencies for the target (debian/control): debhelper
# and the target's pkgconf and cJSON; the packaging checks also use lintian,
# hardening-check (devscripts), systemd-analyze, man and file.
target_packages+=("pkgconf:$arch")
scripts/deps.sh "${target_packages[@]}" qemu-user-static binfmt-support \
    dpkg-dev debhelper lintian devscripts systemd man-db groff-base file

# --- binfmt_misc: the kernel hands the target's programs to qemu
enable_binfmt() {
    local misc=/proc/sys/fs/binfmt_misc format=qemu-$qemu_arch
    [[ -e $misc/status ]] || mount -t binfmt_misc binfmt_misc "$misc"
    [[ -e $misc/$format ]] || update-binfmts --enable "$format"
    [[ $(head -n1 "$misc/$format") == enabled ]] || echo 1 >"$misc/$format"
    # F: the kernel opens the emulator once, here, so that it also serves
    # programs inside another root (a container or chroot) without a copy.
    if ! grep -q '^flags:.*F' "$misc/$format"; then
        echo "cross.sh: the binfmt_misc format $format lacks the F flag:" >&2
        cat "$misc/$format" >&2
        exit 1
    fi
}
enable_binfmt
stamp "binfmt_misc: $(head -n1 /proc/sys/fs/binfmt_misc/qemu-$qemu_arch) qemu-$qemu_arch ($(sed -n 's/^interpreter //p' /proc/sys/fs/binfmt_misc/qemu-$qemu_arch))"

# --- build
stamp "cross-building in $build ($toolchain)"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DFELTO_WERROR=ON \
    -DFELTO_BUILD_TESTS=$with_tests >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
rm -f "$build.configure.log"
cmake --build "$build"

# --- test under emulation
if [[ $with_tests == ON ]]; then
    stamp "testing under qemu-$qemu_arch"
    # Twice the cores, as scripts/test.sh. Under emulation the cores, not
    # the tests' waits, set the pace, so more would gain nothing.
    ctest --test-dir "$build" --output-on-failure -j "$(($(nproc) * 2))"
    stamp "skipped under the emulator, each with its reason:"
    awk '/^\[ RUN      \] /{name = $4} /^under the emulator /{print "    " name ": " $0}' \
        "$build/Testing/Temporary/LastTest.log" | sort
fi

# --- package
stamp "packaging for $arch"
deb=$(scripts/package.sh "$arch" "$build/packages")
label=$(dpkg-deb -f "$deb" Architecture)
[[ $label == "$arch" ]] || { echo "cross.sh: $deb is labelled '$label', not $arch" >&2; exit 1; }
stamp "made $deb (Architecture: $label; Depends: $(dpkg-deb -f "$deb" Depends))"
