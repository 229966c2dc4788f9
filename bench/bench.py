#!/usr/bin/env python3
"""Measures felto against runit's runsv, s6-supervise, daemontools' supervise,
supervisord and tini, each supervising the same child: one copy of sleep,
run through one path by all of them.

Every supervisor is measured the same way and interleaved (A B C ... A B C
...), so that drift of the machine hits all alike. Per round and supervisor:
start -> child running, CPU time and memory while idle, system calls while
idle (strace), a few relaunches after SIGKILL of the child at random phases,
and the stop. Between rounds felto's start-up is timed against the size of
its felto.ini.

A second felto, "felto+document", runs with the stand-in hardware library
(--stub) serving its document, so that the cost of the query and of parsing
the document with cJSON (loaded for the parse, then released) shows beside
felto's plain figures. The peers have no hardware library, so the targets
compare them with the plain felto. "floor" (bench/floor.c, --floor) is the
least a supervisor of felto's design does at start-up: fork a helper, wait
for it, then fork and exec the child. Last, felto's start-up is traced
(strace -f -ttt) and cut into its steps.

Usage: bench/bench.py --felto BUILD/felto [--stub DIR] [--floor FLOOR] [--quick] [--out DIR] [--doc FILE]
(bench/bench.sh installs the peers, builds felto's release form and runs this).
"""

import argparse
import json
import os
import random
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

now = time.monotonic
POLL_S = 0.0002          # poll step while waiting for a process event
BUSY_WARN = 0.30         # machine busy share (outside the bench) that taints a figure
LOAD_WARN = 1.5          # one-minute load average (2 cores) that taints the run

# ---------------------------------------------------------------------------
# /proc readers


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def stat_fields(pid):
    """(state, ppid) of a process, or None once it is gone."""
    text = read(f"/proc/{pid}/stat")
    close = text.rfind(")")
    if close < 0:
        return None
    rest = text[close + 2:].split()
    return rest[0], int(rest[1])


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def running(pid):
    st = stat_fields(pid)
    return st is not None and st[0] not in ("Z", "X")


def last_pid():
    return int(read("/proc/loadavg").split()[4])


def status_kib(pid, key):
    m = re.search(rf"^{key}:\s+(\d+) kB", read(f"/proc/{pid}/status"), re.M)
    return int(m.group(1)) if m else None


def rollup_kib(pid, key):
    """One total of /proc/PID/smaps_rollup: Private_Dirty, or Pss (each
    shared page counted as its share among the processes that map it)."""
    m = re.search(rf"^{key}:\s+(\d+) kB", read(f"/proc/{pid}/smaps_rollup"), re.M)
    return int(m.group(1)) if m else None


MEMORY_PARTS = ("executable", "C library", "loader", "other libraries", "heap", "stack", "anonymous")


def memory_parts(pid, exe):
    """Private_Dirty and Rss (KiB) from /proc/PID/smaps, summed by what the
    mapping holds: the executable, the C library, the loader, other shared
    objects, the heap, the stack, and anonymous mappings (the libraries'
    zero-filled data, the loader's records, thread-local storage)."""
    parts = {name: [0, 0] for name in MEMORY_PARTS}
    part = None
    for line in read(f"/proc/{pid}/smaps").splitlines():
        f = line.split()
        if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
            path = f[5] if len(f) > 5 else ""
            name = os.path.basename(path)
            if path == "[heap]":
                part = "heap"
            elif path == "[stack]":
                part = "stack"
            elif not path:
                part = "anonymous"
            elif path.startswith("["):
                part = None  # vdso, vvar: the kernel's
            elif name.startswith("libc.so"):
                part = "C library"
            elif name.startswith("ld-linux"):
                part = "loader"
            elif os.path.basename(exe) == name:
                part = "executable"
            else:
                part = "other libraries"
        elif part and f and f[0] in ("Private_Dirty:", "Rss:"):
            parts[part][0 if f[0] == "Private_Dirty:" else 1] += int(f[1])
    return parts


def cpu_ns(pid):
    text = read(f"/proc/{pid}/schedstat")
    return int(text.split()[0]) if text else None


def mapped_libraries(pid):
    libs = set()
    for line in read(f"/proc/{pid}/maps").splitlines():
        path = line.split(None, 5)[5] if len(line.split(None, 5)) > 5 else ""
        name = os.path.basename(path)
        if ".so" in name:
            libs.add(name)
    return sorted(libs)


def machine_busy():
    """Snapshot of (busy, total) jiffies of all CPUs."""
    f = [int(x) for x in read("/proc/stat").splitlines()[0].split()[1:]]
    idle = f[3] + f[4]
    return sum(f) - idle, sum(f)


def busy_share(before, after):
    db, dt = after[0] - before[0], after[1] - before[1]
    return db / dt if dt > 0 else 0.0


def descendants(root):
    """Every live descendant of root, found through parent pids."""
    parent = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = stat_fields(int(entry))
            if st:
                parent[int(entry)] = st[1]
    found, frontier = [], {root}
    while frontier:
        kids = {p for p, pp in parent.items() if pp in frontier and p not in found}
        found.extend(kids)
        frontier = kids
    return found


class ChildWatch:
    """Finds the supervisor's child running `exe`: scans only the pids made
    since the last look, and keeps re-checking the supervisor's children
    (a forked child becomes sleep only when it execs)."""

    def __init__(self, sup_pid, exe, after_pid):
        self.sup, self.exe, self.seen, self.kids = sup_pid, exe, after_pid, set()

    def find(self, exclude=None):
        top = last_pid()
        if top < self.seen:  # pid numbers wrapped around
            self.seen = 1
        for pid in range(self.seen + 1, top + 1):
            st = stat_fields(pid)
            if st and st[1] == self.sup:
                self.kids.add(pid)
        self.seen = max(self.seen, top)
        for pid in list(self.kids):
            if pid == exclude:
                continue
            if exe_of(pid) == self.exe and running(pid):
                return pid
            if not running(pid):
                self.kids.discard(pid)
        return None

    def wait(self, timeout, exclude=None):
        deadline = now() + timeout
        while now() < deadline:
            pid = self.find(exclude)
            if pid:
                return pid, now()
            time.sleep(POLL_S)
        return None, now()


# ---------------------------------------------------------------------------
# The supervisors. Each prepares its folder and knows how it is stopped.


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def control_fifo(command):
    """Stop through the supervisor's own control FIFO, as its svc/sv tool does."""
    def stop(sup):
        fd = os.open(os.path.join(sup.service, "supervise", "control"), os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, command)
        finally:
            os.close(fd)
    return stop


def send_sigterm(sup):
    os.kill(sup.proc.pid, signal.SIGTERM)


class Supervisor:
    def __init__(self, name, exe, stop_how, stop, relaunches=True):
        self.name, self.exe, self.stop_how, self.stop = name, exe, stop_how, stop
        self.relaunches = relaunches
        self.proc = None
        self.service = None
        self.argv = None
        self.env = None  # the bench's own environment


# Written in C; supervisord is a Python program.
C_PEERS = ("runsv", "s6-supervise", "supervise", "tini")
RELAUNCHING_C_PEERS = ("runsv", "s6-supervise", "supervise")


def make_supervisors(work, felto, child, stub, floor=None):
    run_script = f"#!/bin/sh\nexec {child} 3600\n"
    sups = []

    d = os.path.join(work, "felto")
    s = Supervisor("felto", felto, "SIGTERM", send_sigterm)
    s.argv = [os.path.join(d, "felto")]
    sups.append(s)
    if stub:
        s = Supervisor("felto+document", felto, "SIGTERM", send_sigterm)
        s.argv = [os.path.join(d, "felto")]
        s.env = dict(os.environ, LD_LIBRARY_PATH=stub)
        sups.append(s)

    for name, tool, stop_cmd, how in (
            ("runsv", "runsv", b"x", "`sv exit` (x on the control FIFO)"),
            ("s6-supervise", "s6-supervise", b"dx", "`s6-svc -dx` (dx on the control FIFO)"),
            ("supervise", "supervise", b"dx", "`svc -dx` (dx on the control FIFO)")):
        path = shutil.which(tool)
        if not path:
            continue
        service = os.path.join(work, name, "sleep")
        os.makedirs(service)
        write(os.path.join(service, "run"), run_script, 0o755)
        s = Supervisor(name, path, how, control_fifo(stop_cmd))
        s.service, s.argv = service, [path, service]
        sups.append(s)

    path = shutil.which("supervisord")
    if path:
        d = os.path.join(work, "supervisord")
        os.makedirs(d)
        conf = os.path.join(d, "supervisord.conf")
        write(conf, f"""[supervisord]
nodaemon=true
logfile={d}/supervisord.log
pidfile={d}/supervisord.pid
childlogdir={d}
[program:sleep]
command={child} 3600
autorestart=true
startsecs=0
startretries=1000
""")
        s = Supervisor("supervisord", path, "SIGTERM", send_sigterm)
        s.argv = [path, "-n", "-c", conf]
        sups.append(s)

    path = shutil.which("tini")
    if path:
        s = Supervisor("tini", path, "SIGTERM (forwarded to the child)", send_sigterm, relaunches=False)
        s.argv = [path, "--", child, "3600"]
        sups.append(s)
    if floor:
        s = Supervisor("floor", floor, "SIGTERM", send_sigterm, relaunches=False)
        s.argv = [floor, child, "3600"]
        sups.append(s)
    return sups


def install_felto(folder, felto, child, ini_padding=""):
    os.makedirs(folder, exist_ok=True)
    shutil.copy2(felto, os.path.join(folder, "felto"))
    if not os.path.exists(os.path.join(folder, "sleep")):
        try:
            os.link(child, os.path.join(folder, "sleep"))
        except OSError:
            shutil.copy2(child, os.path.join(folder, "sleep"))
    write(os.path.join(folder, "felto.ini"), ini_padding + "[Platform]\nProcessName=sleep\nParameter=3600\nWDT=1\n")
    # A freshly written file's pages stay dirty in the page cache until they
    # are written back, and smaps counts them as the process's Private_Dirty.
    # The peers' executables were installed long ago; write these back too.
    for name in ("felto", "sleep", "felto.ini"):
        fd = os.open(os.path.join(folder, name), os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


# ---------------------------------------------------------------------------
# Process bookkeeping: everything started is stopped again, also on Ctrl-C.

STARTED = []  # Popen objects of supervisors and strace
WORK = []     # the temporary folder, removed at the end or on a signal


def spawn(argv, log, env=None):
    with open(log, "ab") as out:
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env,
                             start_new_session=True, close_fds=True)
    STARTED.append(p)
    return p


def kill_tree(p):
    if p.poll() is None:
        for pid in descendants(p.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
    try:
        p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass
    if p in STARTED:
        STARTED.remove(p)


def kill_all():
    for p in list(STARTED):
        kill_tree(p)


def on_signal(signum, _frame):
    kill_all()
    for folder in WORK:
        shutil.rmtree(folder, ignore_errors=True)
    sys.stderr.write(f"\nbench: stopped by signal {signum}; every process it started is gone, and its folder\n")
    os._exit(130)


# ---------------------------------------------------------------------------
# Measurements


def start(sup, child, log):
    base = last_pid()
    t0 = now()
    sup.proc = spawn(sup.argv, log, sup.env)
    watch = ChildWatch(sup.proc.pid, child, base)
    pid, t1 = watch.wait(15)
    return watch, pid, (t1 - t0) * 1000 if pid else None


def idle_cpu(sup, window):
    """CPU time of the supervisor alone over a window, and the machine's busy
    share meanwhile (the bench itself only sleeps then)."""
    m0, c0 = machine_busy(), cpu_ns(sup.proc.pid)
    time.sleep(window)
    m1, c1 = machine_busy(), cpu_ns(sup.proc.pid)
    return (c1 - c0) / 1000 / window, busy_share(m0, m1)


def idle_syscalls(sup, window, work):
    """System calls the supervisor makes while idle, counted by strace. The
    call that is blocked when strace attaches shows up as restart_syscall and
    counts once; the one still blocked when it detaches does not count."""
    out = os.path.join(work, f"strace-{sup.name}.txt")
    tracer = spawn(["strace", "-c", "-q", "-o", out, "-p", str(sup.proc.pid)], os.path.join(work, "strace.log"))
    time.sleep(window)
    tracer.send_signal(signal.SIGINT)
    try:
        tracer.wait(timeout=10)
    finally:
        kill_tree(tracer)
    calls = 0
    per_call = {}
    for line in read(out).splitlines():
        f = line.split()
        if len(f) >= 5 and f[-1] not in ("total", "syscall") and f[3].isdigit():
            per_call[f[-1]] = int(f[3])
    calls = sum(per_call.values())
    return calls, per_call


def relaunch(watch, child_pid, timeout=10):
    t0 = now()
    os.kill(child_pid, signal.SIGKILL)
    pid, t1 = watch.wait(timeout, exclude=child_pid)
    return pid, (t1 - t0) * 1000 if pid else None


def stop(sup, child_pid, timeout=10):
    t0 = now()
    sup.stop(sup)
    t_child = t_sup = None
    deadline = t0 + timeout
    while now() < deadline and (t_child is None or t_sup is None):
        if t_child is None and not running(child_pid):
            t_child = now()
        if t_sup is None and sup.proc.poll() is not None:
            t_sup = now()
        time.sleep(POLL_S)
    kill_tree(sup.proc)  # whatever did not stop in time
    ms = lambda t: (t - t0) * 1000 if t is not None else None
    return ms(t_child), ms(t_sup)


def stripped_size(path, work):
    target = os.path.join(work, "stripped-" + os.path.basename(path))
    if subprocess.run(["strip", "-o", target, path], stderr=subprocess.DEVNULL).returncode != 0:
        return None  # a script, not an executable
    return os.path.getsize(target)


def one_trial(sup, r, args, child, work):
    """One round of one supervisor: start, idle, relaunches, stop."""
    log = os.path.join(work, f"{sup.name}.log")
    t = {"round": r}
    watch, pid, t["start_ms"] = start(sup, child, log)
    if not pid:
        kill_tree(sup.proc)
        t["error"] = "child never ran"
        return t
    time.sleep(0.5)
    t["cpu_us_per_s"], t["machine_busy"] = idle_cpu(sup, args.window)
    t["vmrss_kib"] = status_kib(sup.proc.pid, "VmRSS")
    t["private_dirty_kib"] = rollup_kib(sup.proc.pid, "Private_Dirty")
    t["pss_kib"] = rollup_kib(sup.proc.pid, "Pss")
    t["memory_parts"] = memory_parts(sup.proc.pid, sup.exe)
    t["libraries"] = mapped_libraries(sup.proc.pid)
    calls, per_call = idle_syscalls(sup, args.window, work)
    t["syscalls_per_s"], t["syscalls"] = calls / args.window, per_call
    t["relaunch_ms"] = []
    if sup.relaunches:
        for _ in range(args.relaunches):
            # Past the one second that runsv and s6-supervise wait after a
            # short run, at a random phase of felto's one-second pass.
            time.sleep(1.0 + random.random())
            new_pid, ms = relaunch(watch, pid)
            if not new_pid:
                t["error"] = "no relaunch"
                break
            t["relaunch_ms"].append(ms)
            pid = new_pid
    time.sleep(0.3)
    t["stop_child_ms"], t["stop_exit_ms"] = stop(sup, pid)
    return t


def ini_trial(size, felto, child, work):
    """Start to child of felto with a felto.ini of about `size` bytes: the
    padding is a section of its own ahead of [Platform], which every key
    lookup reads through."""
    folder = os.path.join(work, f"ini-{size}")
    line = "Note=" + "x" * 58 + "\n"
    padding = "[Notes]\n" + line * max(0, (size - 60) // len(line))
    install_felto(folder, felto, child, padding)
    s = Supervisor("felto", felto, "", None)
    s.argv = [os.path.join(folder, "felto")]
    _, pid, ms = start(s, os.path.join(folder, "sleep"), os.path.join(work, "ini.log"))
    kill_tree(s.proc)
    return ms, os.path.getsize(os.path.join(folder, "felto.ini"))


# ---------------------------------------------------------------------------
# Summary, table, chart


def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def fmt(x, digits=1):
    if x is None:
        return "n/a"
    if isinstance(x, int) or float(x).is_integer() and abs(x) >= 100:
        return f"{int(x):,}"
    return f"{x:,.{digits}f}"


def summarize(sup, trials, work):
    ok = [t for t in trials if "start_ms" in t and t.get("start_ms") is not None]
    rel = [ms for t in ok for ms in t["relaunch_ms"]]
    total_calls = sum(sum(t["syscalls"].values()) for t in ok if "syscalls" in t)
    calls = {}
    for t in ok:
        for k, v in t.get("syscalls", {}).items():
            calls[k] = calls.get(k, 0) + v
    s = {
        "name": sup.name,
        "stop_how": sup.stop_how,
        "trials": len(ok),
        "start_ms": med(t["start_ms"] for t in ok),
        "start_ms_max": max((t["start_ms"] for t in ok), default=None),
        "vmrss_kib": med(t.get("vmrss_kib") for t in ok),
        "private_dirty_kib": med(t.get("private_dirty_kib") for t in ok),
        "pss_kib": med(t.get("pss_kib") for t in ok),
        "memory_parts": {part: [med(t["memory_parts"][part][i] for t in ok if "memory_parts" in t) for i in (0, 1)]
                         for part in MEMORY_PARTS},
        "cpu_us_per_s": med(t.get("cpu_us_per_s") for t in ok),
        "syscalls_per_s": total_calls / (len(ok) * ARGS.window) if ok else None,
        "syscalls": calls,
        "relaunch_ms_median": med(rel),
        "relaunch_ms_max": max(rel) if rel else None,
        "relaunch_tries": len(rel),
        "stop_child_ms": med(t.get("stop_child_ms") for t in ok),
        "stop_exit_ms": med(t.get("stop_exit_ms") for t in ok),
        "stripped_bytes": stripped_size(sup.exe, work),
        "libraries": ok[0]["libraries"] if ok else [],
        "errors": [t["error"] for t in trials if "error" in t],
    }
    if s["stripped_bytes"] is None:
        s["note"] = f"a script ({os.path.getsize(sup.exe)} bytes) run by python3"
    return s


ROWS = (
    ("Start to child, median (ms)", "start_ms", 2),
    ("Start to child, max (ms)", "start_ms_max", 2),
    ("VmRSS (KiB)", "vmrss_kib", 0),
    ("Private_Dirty (KiB)", "private_dirty_kib", 0),
    ("Pss (KiB)", "pss_kib", 0),
    ("Idle CPU (µs per s)", "cpu_us_per_s", 1),
    ("Idle system calls per s", "syscalls_per_s", 2),
    ("Relaunch after SIGKILL, median (ms)", "relaunch_ms_median", 1),
    ("Relaunch after SIGKILL, max (ms)", "relaunch_ms_max", 1),
    ("Relaunch tries", "relaunch_tries", 0),
    ("Stop: child gone (ms)", "stop_child_ms", 1),
    ("Stop: supervisor exited (ms)", "stop_exit_ms", 1),
    ("Executable, stripped (bytes)", "stripped_bytes", 0),
    ("Shared libraries mapped", "libraries", 0),
)


def table(summary):
    names = [s["name"] for s in summary]
    lines = ["| | " + " | ".join(names) + " |", "|---" * (len(names) + 1) + "|"]
    for label, key, digits in ROWS:
        cells = []
        for s in summary:
            v = s.get(key)
            if key == "libraries":
                cells.append(str(len(v)) if len(v) > 4 else ", ".join(v) or "n/a")
            elif key == "stripped_bytes" and v is None:
                cells.append(s.get("note", "n/a"))
            elif key.startswith("relaunch") and s["relaunch_tries"] == 0:
                cells.append("no relaunch")
            else:
                cells.append(fmt(v, digits))
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    lines.append("| Stopped by | " + " | ".join(s["stop_how"] for s in summary) + " |")
    return "\n".join(lines)


def memory_table(summary):
    """Where each supervisor's memory lies: Private_Dirty / Rss in KiB."""
    sups = [s for s in summary if s["name"] != "supervisord"]
    lines = ["| Private_Dirty / Rss (KiB) | " + " | ".join(s["name"] for s in sups) + " |",
             "|---" * (len(sups) + 1) + "|"]
    for part in MEMORY_PARTS:
        cells = []
        for s in sups:
            pd, rss = s["memory_parts"][part]
            cells.append("" if not rss else f"{fmt(pd, 0)} / {fmt(rss, 0)}")
        lines.append(f"| {part} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def targets(summary):
    """felto against the C peers of the same run, as ratios."""
    by = {s["name"]: s for s in summary}
    f = by.get("felto")
    peers = [s for s in summary if s["name"] in C_PEERS]
    if not f or not peers:
        return ""

    def best(key, among=peers):
        vals = [(s[key], s["name"]) for s in among if s.get(key) is not None]
        return min(vals) if vals else (None, None)

    rows = []

    def add(what, value, ref, ref_name, limit_ok):
        ratio = f"{value / ref:.2f}× {ref_name}" if value is not None and ref else "n/a"
        rows.append(f"| {what} | {fmt(value, 2)} | {ratio} | {'met' if limit_ok else '**not met**'} |")

    # Memory against runsv, the smallest plain C supervisor, with and without
    # the hardware library (the same run, so the same C library and loader).
    runsv = by.get("runsv", {})
    for who in ("felto", "felto+document"):
        g = by.get(who)
        if not g:
            continue
        v = runsv.get("private_dirty_kib")
        add(f"{who}: Private_Dirty (KiB) ≤ runsv's + 3 pages, at most 104", g["private_dirty_kib"], v, "runsv",
            v is not None and g["private_dirty_kib"] is not None
            and g["private_dirty_kib"] <= min(v + 12, 104))
        v = runsv.get("pss_kib")
        add(f"{who}: Pss (KiB) ≤ runsv's + 5 %", g["pss_kib"], v, "runsv",
            v is not None and g["pss_kib"] is not None and g["pss_kib"] <= v * 1.05)
    floor = by.get("floor", {}).get("start_ms")
    if floor:
        add("Start to child without the library (ms) ≤ the floor's + 15 %", f["start_ms"], floor, "floor",
            f["start_ms"] <= floor * 1.15)
    v, n = best("start_ms", [s for s in peers if s["name"] in RELAUNCHING_C_PEERS])
    add("Start to child without the library (ms) ≤ fastest relaunching C peer's + 10 %", f["start_ms"], v, n,
        v is not None and f["start_ms"] <= v * 1.10)
    add("Idle system calls per s ≤ 2", f["syscalls_per_s"], 2, "target", f["syscalls_per_s"] <= 2.0)
    s6 = by.get("s6-supervise", {}).get("relaunch_ms_median")
    add("Relaunch median (ms) ≤ 1,005", f["relaunch_ms_median"], s6, "s6-supervise",
        f["relaunch_ms_median"] is not None and f["relaunch_ms_median"] <= 1005)
    add("Relaunch max (ms) ≤ 1,010", f["relaunch_ms_max"], 1010, "target",
        f["relaunch_ms_max"] is not None and f["relaunch_ms_max"] <= 1010)
    add("Stop: child gone (ms) ≤ 5", f["stop_child_ms"], 5, "target",
        f["stop_child_ms"] is not None and f["stop_child_ms"] <= 5)
    add("Stop: felto exited (ms) ≤ one pass + 50", f["stop_exit_ms"], 1000, "one pass",
        f["stop_exit_ms"] is not None and f["stop_exit_ms"] <= 1050)
    head = "| Target | felto | Ratio | |\n|---|---|---|---|"
    return head + "\n" + "\n".join(rows)


def chart(summary, out_dir):
    gp = shutil.which("gnuplot")
    if not gp:
        return None
    data = os.path.join(out_dir, "chart.dat")
    panels = (("Start to child (ms, log)", "start_ms", True),
              ("Private dirty memory (KiB, log)", "private_dirty_kib", True),
              ("VmRSS (KiB, log)", "vmrss_kib", True),
              ("Relaunch after SIGKILL, median (ms)", "relaunch_ms_median", False),
              ("Stop: child gone (ms, log)", "stop_child_ms", True),
              ("Executable, stripped (KB)", "stripped_bytes", False))
    with open(data, "w") as f:
        for s in summary:
            vals = []
            for _, key, _ in panels:
                v = s.get(key)
                if key == "stripped_bytes" and v is not None:
                    v = v / 1000
                vals.append("NaN" if v is None else f"{max(v, 0.01):.3f}")
            f.write(f'"{s["name"]}" ' + " ".join(vals) + "\n")
    png = os.path.join(out_dir, "chart.png")
    script = ['set terminal pngcairo size 1200,760 font "sans,10" background "white"',
              f'set output "{png}"', "set style fill solid 0.8 border -1", "set boxwidth 0.6",
              "set key off", "set grid ytics", "set xtics rotate by -30 nomirror", "set yrange [0:*]",
              "set multiplot layout 2,3 title \"felto and peers, each supervising sleep (lower is better)\""]
    for i, (title, _, log) in enumerate(panels):
        script.append(f'set title "{title}"')
        script.append("set logscale y" if log else "unset logscale y")
        script.append("set yrange [*:*]" if log else "set yrange [0:*]")
        # felto (the first row) in its own colour
        script.append(f'plot "{data}" using 0:{i + 2}:($0 == 0 ? 0xd95f02 : 0x4a7ebb):xtic(1) '
                      f'with boxes lc rgb variable, "" using 0:{i + 2}:(sprintf("%.4g", ${i + 2})) '
                      'with labels offset 0,0.7 font ",9"')
    script.append("unset multiplot")
    subprocess.run([gp], input="\n".join(script), text=True, check=False)
    return png if os.path.exists(png) else None


STEPS = (
    ("exec to the query: loader, output, felto.ini read (9 lookups)", "exec", "query"),
    ("the query: helper forked, library asked, answer read, helper and its tree ended and reaped",
     "query", "queried"),
    ("after the query to the launch: handlers, the last job's check", "queried", "launch"),
    ("the launch: fork to the child's exec", "launch", "child"),
)


def traced_steps(folder, child_exe, env, work, name):
    """One start of felto under strace, cut into its steps (seconds since
    felto's exec), or None when the trace could not be read."""
    trace = os.path.join(work, f"steps-{name}.txt")
    felto = os.path.join(folder, "felto")
    p = spawn(["strace", "-f", "-ttt", "-qq", "-o", trace,
               "-e", "trace=execve,clone,clone3,fork,vfork,wait4,waitid", felto],
              os.path.join(work, "steps.log"), env)
    # felto's child is strace's grandchild: its exec is seen in the trace.
    deadline = now() + 15
    while now() < deadline and f'execve("{child_exe}"' not in read(trace):
        time.sleep(0.01)
    time.sleep(0.05)
    kill_tree(p)
    t, felto_pid, forks = {}, None, []
    for line in read(trace).splitlines():
        m = re.match(r"(\d+)\s+([\d.]+)\s+(\w+)\((.*)", line)
        if not m:
            continue
        who, when, call, rest = int(m.group(1)), float(m.group(2)), m.group(3), m.group(4)
        if call == "execve" and felto_pid is None and felto in rest:
            felto_pid, t["exec"] = who, when
        elif who == felto_pid and call in ("clone", "clone3", "fork", "vfork"):
            r = re.search(r"= (\d+)\s*$", rest)
            if r:
                forks.append((when, int(r.group(1))))
        elif who == felto_pid and call in ("wait4", "waitid") and forks and "queried" not in t:
            r = re.search(r"= (\d+)\s*$", rest)
            if call == "wait4" and r and int(r.group(1)) == forks[0][1]:
                t["queried"] = when
        elif call == "execve" and len(forks) >= 2 and who == forks[-1][1] and child_exe in rest:
            t["child"] = when
    if len(forks) >= 2:
        t["query"], t["launch"] = forks[0][0], forks[-1][0]
    return t if all(k in t for k in ("exec", "query", "queried", "launch", "child")) else None


def steps_table(felto, child, stub, work, runs):
    """The median of each step over runs traced starts, for felto and
    felto+document; strace slows every traced call, so the sum is above the
    untraced start-to-child figure."""
    folder = os.path.join(work, "felto")
    cols = [("felto", dict(os.environ))]
    if stub:
        cols.append(("felto+document", dict(os.environ, LD_LIBRARY_PATH=stub)))
    found = {}
    for name, env in cols:
        found[name] = [x for x in (traced_steps(folder, child, env, work, name) for _ in range(runs)) if x]
    lines = ["| Start-up step, traced (median ms) | " + " | ".join(n for n, _ in cols) + " |",
             "|---" * (len(cols) + 1) + "|"]
    for label, a, b in STEPS + (("exec to the child's exec, in all", "exec", "child"),):
        cells = [fmt(med((t[b] - t[a]) * 1000 for t in found[n]), 2) if found[n] else "n/a" for n, _ in cols]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return "\n".join(lines), {n: found[n] for n, _ in cols}


def update_doc(doc, block):
    text = read(doc)
    begin, end = "<!-- bench:begin -->", "<!-- bench:end -->"
    if begin not in text or end not in text:
        return False
    head, rest = text.split(begin, 1)
    tail = rest.split(end, 1)[1]
    with open(doc, "w") as f:
        f.write(head + begin + "\n" + block + "\n" + end + tail)
    return True


# ---------------------------------------------------------------------------


def main():
    global ARGS
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--felto", required=True, help="felto executable (release form)")
    ap.add_argument("--stub", help="folder of the stand-in libKivoIoT.so, for felto+document")
    ap.add_argument("--floor", help="the floor program (bench/floor.c), measured beside the peers")
    ap.add_argument("--quick", action="store_true", help="one round, short windows (about a minute)")
    ap.add_argument("--out", help="folder for results.json, table.md and chart.png")
    ap.add_argument("--doc", help="Markdown file whose bench:begin/end block gets the new table")
    ap.add_argument("--only", help="comma-separated supervisors to measure")
    ARGS = args = ap.parse_args()
    args.rounds, args.relaunches, args.window = (1, 3, 1.0) if args.quick else (5, 4, 2.0)
    ini_sizes = [1 << 10, 1 << 14, 1 << 20] if args.quick else [1 << 10, 1 << 12, 1 << 14, 1 << 16, 1 << 18, 1 << 20]
    out_dir = args.out or os.path.join(tempfile.gettempdir(), "felto-bench")
    os.makedirs(out_dir, exist_ok=True)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    # Every supervisor runs without core files (felto stops its child with SIGABRT).
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    if not shutil.which("strace"):
        sys.exit("bench: strace is needed (apt-get install strace)")

    work = tempfile.mkdtemp(prefix="felto-bench-")
    WORK.append(work)
    try:
        child = os.path.join(work, "felto", "sleep")
        install_felto(os.path.join(work, "felto"), os.path.abspath(args.felto), shutil.which("sleep"))
        stub = os.path.abspath(args.stub) if args.stub else None
        if stub and not os.path.exists(os.path.join(stub, "libKivoIoT.so")):
            print(f"bench: no libKivoIoT.so in {stub}; felto+document left out", file=sys.stderr)
            stub = None
        floor = os.path.abspath(args.floor) if args.floor else None
        sups = make_supervisors(work, os.path.abspath(args.felto), child, stub, floor)
        if args.only:
            keep = args.only.split(",")
            sups = [s for s in sups if s.name in keep]
        missing = {"runsv", "s6-supervise", "supervise", "supervisord", "tini"} - {s.name for s in sups}
        if missing and not args.only:
            print(f"bench: not installed, left out: {', '.join(sorted(missing))}", file=sys.stderr)

        load_before = float(read("/proc/loadavg").split()[0])
        m0 = machine_busy()
        time.sleep(1)
        busy_before = busy_share(m0, machine_busy())
        started = now()
        trials = {s.name: [] for s in sups}
        ini = {size: [] for size in ini_sizes}
        for r in range(args.rounds):
            for s in sups:
                t = one_trial(s, r, args, child, work)
                trials[s.name].append(t)
                print(f"round {r + 1}/{args.rounds} {s.name:13} start {fmt(t.get('start_ms'), 2)} ms"
                      f"  relaunch {[round(x) for x in t.get('relaunch_ms', [])]}"
                      f"  stop {fmt(t.get('stop_child_ms'), 1)}/{fmt(t.get('stop_exit_ms'), 1)} ms"
                      f"  busy {t.get('machine_busy', 0):.0%}", file=sys.stderr, flush=True)
            for size in ini_sizes:
                ms, real = ini_trial(size, os.path.abspath(args.felto), child, work)
                ini[size].append((ms, real))
        steps, steps_json = steps_table(os.path.abspath(args.felto), child, stub, work, 3 if args.quick else 9)
        elapsed = now() - started
        load_after = float(read("/proc/loadavg").split()[0])

        summary = [summarize(s, trials[s.name], work) for s in sups]
        busy = [t["machine_busy"] for ts in trials.values() for t in ts if "machine_busy" in t]
        tainted = sorted({name for name, ts in trials.items() for t in ts if t.get("machine_busy", 0) > BUSY_WARN})
        warnings = []
        if max(load_before, load_after) > LOAD_WARN:
            warnings.append(f"load average {load_before:.2f} before and {load_after:.2f} after the run (2 cores): "
                            "other work was running, timings may be high")
        if busy_before > BUSY_WARN:
            warnings.append(f"the machine was {busy_before:.0%} busy before the run")
        if tainted:
            warnings.append(f"the machine was more than {BUSY_WARN:.0%} busy with other work during idle windows of: "
                            f"{', '.join(tainted)} (busy share median {statistics.median(busy):.0%}, "
                            f"max {max(busy):.0%}); CPU and timing figures of those rounds may be distorted")

        ini_rows = ["| felto.ini size (bytes) | Start to child, median (ms) |", "|---|---|"]
        ini_json = []
        for size, runs in ini.items():
            real = runs[0][1]
            m = med(ms for ms, _ in runs)
            ini_rows.append(f"| {real:,} | {fmt(m, 2)} |")
            ini_json.append({"bytes": real, "start_ms": [ms for ms, _ in runs], "median_ms": m})

        uname = os.uname()
        header = (f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on {uname.sysname} "
                  f"{uname.release}, {os.cpu_count()} cores, {args.rounds} interleaved rounds"
                  f"{' (quick mode)' if args.quick else ''}, {elapsed:.0f} s; load average "
                  f"{load_before:.2f} before, {load_after:.2f} after; machine busy share in idle windows "
                  f"median {statistics.median(busy):.0%}" if busy else "")
        block = "\n\n".join(x for x in (
            header,
            "\n".join(f"> **Warning:** {w}" for w in warnings),
            table(summary),
            memory_table(summary),
            targets(summary),
            steps,
            "\n".join(ini_rows)) if x)
        result = {"when": time.time(), "quick": args.quick, "rounds": args.rounds, "window_s": args.window,
                  "elapsed_s": elapsed, "load_before": load_before, "load_after": load_after,
                  "busy_before": busy_before, "warnings": warnings, "summary": summary,
                  "trials": trials, "ini_sizes": ini_json, "steps": steps_json}
        with open(os.path.join(out_dir, "results.json"), "w") as f:
            json.dump(result, f, indent=1)
        with open(os.path.join(out_dir, "table.md"), "w") as f:
            f.write(block + "\n")
        png = chart(summary, out_dir)
        print(block)
        for w in warnings:
            print(f"bench: warning: {w}", file=sys.stderr)
        print(f"\nbench: raw results in {out_dir}/results.json" + (f", chart {png}" if png else ""), file=sys.stderr)
        if args.doc and not update_doc(args.doc, block):
            print(f"bench: {args.doc} has no bench:begin/end block; left unchanged", file=sys.stderr)
    finally:
        kill_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
