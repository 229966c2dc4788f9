#!/usr/bin/env bash
# Builds felto with every test and runs them all. Usage: scripts/test.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
# The packaging checks also need systemd-analyze, dpkg-buildpackage and
# debhelper, lintian, hardening-check (devscripts), man and file.
scripts/deps.sh systemd dpkg-dev debhelper lintian devscripts man-db groff-base file
build=${1:-build}
cmake -S . -B "$build" -G Ninja -DFELTO_WERROR=ON
cmake --build "$build"
# The tests mostly wait on real time (passes, graces, deadlines) with wide
# margins, so twice as many run at once as there are cores.
ctest --test-dir "$build" --output-on-failure -j "$(($(nproc) * 2))"
