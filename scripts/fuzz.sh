#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time.
#
# Usage: scripts/fuzz.sh [seconds-per-harness] [harness...]
#   seconds-per-harness  default 60; 0 runs until interrupted (Ctrl-C)
#   harness              ini_lookup, capability_parse (default: both)
# Environment:
#   FUZZ_BUILD_DIR  build folder (default: build-fuzz)
#   FUZZ_JOBS       parallel fuzzing processes per harness (default 1)
#   FUZZ_KEEP       a folder to copy each grown corpus to (default: none)
#
# The checked-in seed corpus under fuzz/corpus/<harness>/ is copied to a
# temporary folder first, so a run never changes the repository. A crash
# leaves its input in <build>/artifacts/<harness>/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(ini_lookup capability_parse)
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-1}

scripts/deps.sh clang libclang-rt-dev
cxx=$(command -v clang++-14 || command -v clang++ || true)
[ -n "$cxx" ] || { echo "fuzz.sh: clang++ not found" >&2; exit 2; }

# cJSON is compiled against and loaded at run time by its soname, as felto
# does; the build's own script reads that name from the library.
cjson_soname=$(cmake -P cmake/CJsonRuntime.cmake)
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -D_FILE_OFFSET_BITS=64 -Isrc $(pkg-config --cflags libcjson)
       "-DFELTO_CJSON_SONAME=\"$cjson_soname\"")
libs=(-ldl)
# Everything but main.cpp, whose place the harness's libFuzzer main takes.
sources=($(ls src/*.cpp | grep -v -e '/main.cpp$'))

mkdir -p "$build"
build=$(cd "$build" && pwd)
repo=$(pwd)
for h in "${harnesses[@]}"; do
  [ -f "fuzz/${h}_fuzz.cpp" ] || { echo "fuzz.sh: no harness $h" >&2; exit 2; }
  echo "== build $h"
  "$cxx" "${flags[@]}" "fuzz/${h}_fuzz.cpp" "${sources[@]}" "${libs[@]}" -o "$build/${h}_fuzz"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/felto-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT

status=0
for h in "${harnesses[@]}"; do
  corpus="$work/$h"
  mkdir -p "$corpus" "$build/artifacts/$h"
  cp fuzz/corpus/"$h"/* "$corpus"/ 2>/dev/null || true
  dict=()
  [ -f "fuzz/$h.dict" ] && dict=(-dict="$repo/fuzz/$h.dict")
  # felto's own messages (the INI reader reports refusals on stderr) would
  # drown libFuzzer's: the target's stdout and stderr go to /dev/null, while
  # libFuzzer and the sanitizers keep reporting on a copy of stderr.
  quiet=(-close_fd_mask=3)
  echo "== fuzz $h for ${seconds}s (0 = until interrupted), $jobs job(s)"
  log="$build/$h.log"
  start=$(date +%s)
  parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
  rm -f "$work"/fuzz-*.log
  set +e
  # In the temporary folder: parallel jobs write their fuzz-N.log there.
  (cd "$work" && "$build/${h}_fuzz" "$corpus" "${dict[@]}" "${quiet[@]}" "${parallel[@]}" -max_total_time="$seconds" \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$h/" >"$log" 2>&1)
  rc=$?
  set -e
  elapsed=$(( $(date +%s) - start ))
  # Parallel jobs write their own logs, which libFuzzer also copies into the
  # main one: count each job's executions once.
  stats=("$log")
  compgen -G "$work/fuzz-*.log" >/dev/null && stats=("$work"/fuzz-*.log)
  execs=$(cat "${stats[@]}" 2>/dev/null | awk '/stat::number_of_executed_units/ {s+=$2} END {print s+0}' || true)
  cov=$(cat "$log" "$work"/fuzz-*.log 2>/dev/null | awk '{for (i = 1; i < NF; i++) if ($i == "cov:" && $(i+1) > m) m = $(i+1)} END {print m+0}' || true)
  echo "$h: exit $rc, ${execs} executions in ${elapsed}s, coverage ${cov:-?} edges, corpus $(ls "$corpus" | wc -l) files"
  if [ "$rc" -ne 0 ]; then
    echo "fuzz.sh: $h failed; log $log, artifacts in $build/artifacts/$h/" >&2
    tail -40 "$log" >&2
    status=1
  fi
  if [ -n "${FUZZ_KEEP:-}" ]; then
    mkdir -p "$FUZZ_KEEP/$h" && cp "$corpus"/* "$FUZZ_KEEP/$h"/ 2>/dev/null || true
  fi
done
exit $status
