#!/usr/bin/env bash
# Soak: felto supervises a child that exits at once, through thousands of
# relaunches, and must stay flat: anonymous resident memory,
# private dirty memory, open descriptors and children are recorded after 100
# relaunches and after the last one, and any growth fails the run. The stack
# is judged on its own: a SIGCHLD that lands while felto is at its deepest
# call puts its signal frame a page further down, which a busy machine may
# first do after thousands of relaunches; that is a bound reached, not
# growth, so the memory figures leave the stack out and the stack must stay
# within kStackBoundKb. VmRSS is
# shown too but not judged: felto gives back its mappings of start-up's code
# once the first child runs, and a path first taken later maps its page of
# code again, shared with every process that uses it, which is not growth.
#
# Usage: bench/soak.sh [relaunches] [build-dir]
#   relaunches  default 5000 (CI runs 500)
#   build-dir   default build-soak: its own build with 10 ms supervision
#               passes, so thousands of relaunches take a minute or two.
#               The shipped build keeps its one-second pass.
set -euo pipefail
cd "$(dirname "$0")/.."

relaunches=${1:-5000}
build=${2:-build-soak}
pass_ms=10
warmup=100
# felto's deepest path (a formatted line with the wake-up around it) plus one
# signal frame, with room to spare: the three handled signals mask each other,
# so no more than one frame is ever on the stack.
kStackBoundKb=64
[ "$relaunches" -gt "$warmup" ] || { echo "soak.sh: relaunches must exceed $warmup" >&2; exit 2; }

scripts/deps.sh
cmake -S . -B "$build" -G Ninja -DFELTO_WERROR=ON -DFELTO_BUILD_TESTS=OFF -DFELTO_PASS_MS=$pass_ms >/dev/null
cmake --build "$build" --target felto >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/felto-soak-XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cp "$build/felto" "$work/felto"
cat >"$work/felto.ini" <<'EOF'
[Platform]
ProcessName=true
WDT=1
DebugEn=0
EOF

# Every reaped child is one "child N terminated" line on felto's stdout.
"$work/felto" >"$work/out" 2>/dev/null </dev/null &
pid=$!

reaped() { grep -c ' terminated$' "$work/out" 2>/dev/null || true; }
fds() { ls "/proc/$pid/fd" 2>/dev/null | wc -l; }
children() { cat "/proc/$pid/task/$pid/children" 2>/dev/null | wc -w; }
status_kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
# Sums a field of /proc/PID/smaps over every mapping but the stack (see the
# top), or over the stack alone with "stack".
smaps_kb() {
  local fields=$1 which=${2:-rest}
  awk -v fields="$fields" -v which="$which" '
    /^[0-9a-f]+-[0-9a-f]+ / { stack = ($6 == "[stack]") }
    $1 ~ fields && (stack == (which == "stack")) { s += $2 }
    END { print s + 0 }' "/proc/$pid/smaps"
}
anon_kb() { smaps_kb '^Anonymous:$'; }
private_dirty_kb() { smaps_kb '^Private_Dirty:$'; }
# While a just-forked child still shares felto's pages they count as
# Shared_Dirty, so growth is judged on the sum as well.
all_dirty_kb() { smaps_kb '^(Private|Shared)_Dirty:$'; }
stack_kb() { smaps_kb '^Rss:$' stack; }

most_children=0
# Waits for n relaunches; on the way notes the most children felto ever had.
wait_for() {
  local n=$1
  local deadline=$(( $(date +%s) + n / 5 + 120 ))
  while [ "$(reaped)" -lt "$n" ]; do
    kill -0 "$pid" 2>/dev/null || { echo "soak.sh: felto ended after $(reaped) relaunches" >&2; exit 1; }
    [ "$(date +%s)" -lt "$deadline" ] || { echo "soak.sh: only $(reaped) of $n relaunches in time" >&2; exit 1; }
    local c; c=$(children)
    [ "$c" -gt "$most_children" ] && most_children=$c
    sleep 0.05
  done
}

# The least of a few samples: a descriptor or child held for an instant
# around a relaunch is not growth.
least_of() {
  local least= v
  for _ in 1 2 3 4 5 6 7 8; do
    v=$("$@")
    if [ -z "$least" ] || [ "$v" -lt "$least" ]; then least=$v; fi
    sleep 0.01
  done
  echo "$least"
}
# The most of a few samples: private memory is undercounted while a child
# shares it, never overcounted.
most_of() {
  local most=0 v
  for _ in 1 2 3 4 5 6 7 8; do
    v=$("$@")
    [ "$v" -gt "$most" ] && most=$v
    sleep 0.01
  done
  echo "$most"
}

record() {
  echo "$(reaped) $(least_of status_kb VmRSS) $(least_of anon_kb) $(most_of private_dirty_kb)" \
       "$(least_of all_dirty_kb) $(least_of fds) $(least_of children) $(most_of stack_kb)"
}

start=$(date +%s)
wait_for "$warmup"
read -r n1 rss1 anon1 dirty1 alld1 fds1 kids1 stack1 <<<"$(record)"
wait_for "$relaunches"
read -r n2 rss2 anon2 dirty2 alld2 fds2 kids2 stack2 <<<"$(record)"
elapsed=$(( $(date +%s) - start ))

kill -TERM "$pid"
set +e
wait "$pid"
rc=$?
set -e
pid=

printf '%-22s %12s %12s\n' "relaunches" "$n1" "$n2"
printf '%-22s %12s %12s\n' "VmRSS (kB)" "$rss1" "$rss2"
printf '%-22s %12s %12s\n' "anonymous (kB)" "$anon1" "$anon2"
printf '%-22s %12s %12s\n' "Private_Dirty (kB)" "$dirty1" "$dirty2"
printf '%-22s %12s %12s\n' "all dirty (kB)" "$alld1" "$alld2"
printf '%-22s %12s %12s\n' "stack (kB)" "$stack1" "$stack2"
printf '%-22s %12s %12s\n' "open descriptors" "$fds1" "$fds2"
printf '%-22s %12s %12s\n' "children" "$kids1" "$kids2"
echo "most children seen at once: $most_children; ${elapsed}s; exit status after SIGTERM: $rc"

fail=0
[ "$anon2" -le "$anon1" ] || { echo "soak.sh: anonymous resident memory grew" >&2; fail=1; }
[ "$dirty2" -le "$dirty1" ] || { echo "soak.sh: Private_Dirty grew" >&2; fail=1; }
[ "$alld2" -le "$alld1" ] || { echo "soak.sh: dirty memory grew" >&2; fail=1; }
[ "$stack2" -le "$kStackBoundKb" ] || { echo "soak.sh: the stack passed ${kStackBoundKb} kB" >&2; fail=1; }
[ "$fds2" -le "$fds1" ] || { echo "soak.sh: open descriptors grew" >&2; fail=1; }
[ "$kids2" -le "$kids1" ] && [ "$most_children" -le 1 ] || { echo "soak.sh: children grew" >&2; fail=1; }
[ "$rc" -eq 0 ] || { echo "soak.sh: felto exited with $rc after SIGTERM" >&2; fail=1; }
[ "$fail" -eq 0 ] && echo "soak: flat through $n2 relaunches"
exit $fail
