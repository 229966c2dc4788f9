#!/usr/bin/env bash
# Benchmarks felto against runit (runsv), s6 (s6-supervise), daemontools
# (supervise), supervisord, tini and the floor of felto's start-up
# (bench/floor.c), each supervising the same sleep.
#
#   bench/bench.sh            full run (under 10 minutes): writes docs/bench/
#                             (results.json, table.md, chart.png) and the
#                             results block of docs/BENCHMARKS.md
#   bench/bench.sh --quick    one round, about a minute; results in /tmp/felto-bench
#
# Installs what is missing from Debian's packages, builds felto's release form
# in build-release/, then runs bench/bench.py (any further options go to it).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
for a in "$@"; do [ "$a" = --quick ] && quick=1; done

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

need=()
for tool_pkg in runsv:runit s6-supervise:s6 supervise:daemontools supervisord:supervisor tini:tini \
                gnuplot:gnuplot-nox strace:strace cmake:cmake ninja:ninja-build pkg-config:pkg-config \
                g++:g++ python3:python3; do
  command -v "${tool_pkg%%:*}" >/dev/null || need+=("${tool_pkg#*:}")
done
[ -f /usr/include/cjson/cJSON.h ] || need+=(libcjson-dev)
if [ ${#need[@]} -gt 0 ]; then
  echo "bench: installing ${need[*]}" >&2
  # The peers' packages would start their own system services: keep them
  # from doing so while they install.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | as_root tee "$policy" >/dev/null
    as_root chmod 755 "$policy"
    made_policy=1
  fi
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >&2
  [ "$made_policy" = 1 ] && as_root rm -f "$policy"
fi

build=${FELTO_BENCH_BUILD:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DFELTO_BUILD_TESTS=OFF -DFELTO_WERROR=ON >/dev/null
cmake --build "$build" >/dev/null

# The floor of felto's start-up (fork a helper, wait, fork and exec the child).
cc -O2 -o "$build/floor" bench/floor.c

# The stand-in hardware library, built beside felto, serves the document that
# felto+document parses.
if [ "$quick" = 1 ]; then
  exec python3 bench/bench.py --felto "$build/felto" --stub "$build/stub" --floor "$build/floor" \
    --out "${TMPDIR:-/tmp}/felto-bench" "$@"
fi
exec python3 bench/bench.py --felto "$build/felto" --stub "$build/stub" --floor "$build/floor" \
  --out docs/bench --doc docs/BENCHMARKS.md "$@"
