# Reads a full strace record of one scenario (strace -tt -o) and prints the
# injections to sweep, one "call occurrence" a line: every occurrence of
# every call inside the scenario's window, counted as strace's when= counts
# them (from the exec on). A call with more than `cap` occurrences in the
# window keeps its first and its last cap/2.
#   awk -v scenario=dump|relaunch|wdt0|stop -v cap=N -f plan.awk TRACE
# Windows: main starts at felto's first rt_sigprocmask (everything before is
# the dynamic loader); dump: main to the first launch; wdt0: main to the
# end; relaunch: the first child's end to the third launch; stop: the stop
# signal to the end. A launch is a fork after felto has installed its SIGCHLD
# handler: the fork before it is the hardware library's helper, whose end is
# no child's end either.
{
    name = $2
    if (name == "---") {
        if ($3 == "SIGCHLD" && handlers && !first_chld) first_chld = NR
        if ($3 == "SIGTERM" && !first_term) first_term = NR
        next
    }
    sub(/\(.*/, "", name)
    if (name == "+++" || name == "") next
    n++
    call[n] = name
    line[n] = NR
    seen[name]++
    occurrence[n] = seen[name]
    if (name == "rt_sigprocmask" && !main_line) main_line = NR
    if (name == "rt_sigaction" && $0 ~ /^[^(]*\(SIGCHLD, \{sa_handler=0x/ && !handlers) handlers = NR
    if ((name == "clone" || name == "clone3") && handlers) launches[++nlaunch] = NR
}
END {
    lo = main_line; hi = NR
    if (scenario == "dump") hi = launches[1]
    if (scenario == "relaunch") { lo = first_chld; hi = launches[3] ? launches[3] : NR }
    if (scenario == "stop") lo = first_term
    if (!lo || !hi) { print "plan: no window for " scenario > "/dev/stderr"; exit 1 }
    for (i = 1; i <= n; i++) {
        if (line[i] < lo || line[i] > hi) continue
        c = call[i]
        k = ++count[c]
        occ[c, k] = occurrence[i]
        if (!(c in order)) { order[c] = ++ncalls; names[ncalls] = c }
    }
    for (j = 1; j <= ncalls; j++) {
        c = names[j]
        for (k = 1; k <= count[c]; k++)
            if (count[c] <= cap || k <= cap / 2 || k > count[c] - cap / 2) print c, occ[c, k]
    }
}
