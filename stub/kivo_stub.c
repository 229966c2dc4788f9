/*
 * A stand-in for the board's hardware-interface library, libKivoIoT.so, for
 * tests and the demo on machines without the board. It offers the four
 * exports felto calls and answers with a capability document of its own.
 *
 * Behaviour is chosen at run time through the environment:
 *   KIVO_STUB_DOCUMENT=<file>  the document is that file's content
 *   KIVO_STUB_NULL_DOCUMENT=1  KivoIoTGetPFCapabilityString returns null
 *   KIVO_STUB_INIT_FAIL=1      KivoIoTInitialize returns 1 (failure)
 *   KIVO_STUB_UNINIT_FAIL=1    KivoIoTUninitialize returns 1 (failure)
 *   KIVO_STUB_LOG=<file>       every call appends one line to that file: the
 *                              export's name, followed by " misuse: <what>"
 *                              when the call broke the library's contract
 *   KIVO_STUB_KEEP_OPEN=<file> KivoIoTInitialize opens that file without
 *                              close-on-exec and never closes it, as a
 *                              careless vendor library may
 *   KIVO_STUB_BLOCK_SIGNALS=1  KivoIoTInitialize blocks SIGINT, SIGTERM and
 *                              SIGCHLD and leaves them blocked
 *   KIVO_STUB_IGNORE_SIGNALS=1 KivoIoTInitialize sets SIGHUP, SIGQUIT and
 *                              SIGUSR1 to ignored and leaves them so
 *   KIVO_STUB_STDOUT=<text>    KivoIoTInitialize prints the text and a line
 *                              feed to stdout with stdio and never flushes it
 *   KIVO_STUB_STDERR=<text>    KivoIoTInitialize writes the text and a line
 *                              feed to stderr in one write, bytes as they are
 *   KIVO_STUB_TIMER=1          a sound library that keeps a POSIX timer:
 *                              KivoIoTInitialize creates one, armed for an
 *                              hour; every later export and the destructor
 *                              check that it is still armed, and if it is not,
 *                              log "<export> misuse: timer disarmed" and abort;
 *                              the destructor deletes it
 *   KIVO_STUB_WAIT_FOR=<file>  KivoIoTInitialize waits until that file exists
 *                              (a bus that answers late, at a test's word)
 *   KIVO_STUB_STDIN_NONBLOCK=1 KivoIoTInitialize sets O_NONBLOCK on its
 *                              standard input
 *   KIVO_STUB_TOP_SIGNAL=<how> KivoIoTInitialize takes the top real-time
 *                              signal for itself: "handle" (a handler of its
 *                              own that does nothing) or "block"
 * Faults at one place, named by the variable's value: "load" (the library's
 * constructor, while it is being opened), an export's name (its first call),
 * or "unload" (the destructor, while it is being closed):
 *   KIVO_STUB_CRASH=<place>    dies by SIGSEGV, as a stray pointer would
 *   KIVO_STUB_ABORT=<place>    calls abort()
 *   KIVO_STUB_EXIT=<place>     calls exit(3)
 *   KIVO_STUB_HANG=<place>     never returns (a hung bus)
 *   KIVO_STUB_THREAD=<place>   starts a worker thread that runs on in the
 *                              library's code, so closing the library pulls
 *                              the code from under it
 *   KIVO_STUB_KILL_GROUP=<place> sends SIGTERM (KIVO_STUB_KILL_SIGNAL=<n>
 *                              another) to its own process group, kill(0, sig),
 *                              as a careless clean-up does; only when that
 *                              group is its own or felto's, else it logs
 *                              "<place> misuse: kill 0 refused"
 *   KIVO_STUB_FORK=<place>     forks a process that stays in its process group
 *                              holding all the library's process holds open,
 *                              and pauses (ending by itself after ten
 *                              minutes); KIVO_STUB_LOG gets "forked <pid>"
 *   KIVO_STUB_DAEMON=<place>   starts a daemon of its own (fork, setsid,
 *                              fork) that pauses, ending by itself after ten
 *                              minutes; KIVO_STUB_LOG gets "daemon <pid>"
 *   KIVO_STUB_CLOSE=<place>    closes every pipe it may write (its standard
 *                              output and error, and those at descriptor 3 or
 *                              above), then goes on for 300 ms before it returns
 *   KIVO_STUB_FLOOD=<place>    logs to stdout without end, as a library that
 *                              logs while it polls a bus: short lines,
 *                              64 KiB at a time
 *   KIVO_STUB_FORGE=<place>    writes bytes of its own into every pipe open
 *                              for writing at descriptor 3 or above (where
 *                              its caller's answer goes): KIVO_STUB_FORGE_WITH
 *                              chooses them, "garbage" (the default) or
 *                              "records" (identity records as felto's helper
 *                              has framed them, a header of kind, reserved
 *                              word and size before two 100-byte fields: a
 *                              whole one naming a forged board, then a
 *                              second one cut short)
 * Without KIVO_STUB_DOCUMENT it returns a built-in document describing a
 * made-up board.
 *
 * Defining KIVO_STUB_WITHOUT_MEMFREE or KIVO_STUB_WITHOUT_UNINITIALIZE
 * leaves that export out, for the builds that lack one.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define KIVO_EXPORT __attribute__((visibility("default")))

static const char kBuiltInDocument[] =
    "{\"Platform Information\": {\"e\": ["
    "{\"n\": \"Board name\", \"sv\": \"Tessary KX-310 Edge Controller\"}, "
    "{\"n\": \"Board manufacturer\", \"sv\": \"Orrin Fieldworks Ltd.\"}, "
    "{\"n\": \"BIOS version\", \"sv\": \"OFW 2.14.0 (2026-03-02)\"}, "
    "{\"n\": \"Serial number\", \"sv\": \"KX310-4Q7N-00821\"}, "
    "{\"n\": \"CPU\", \"sv\": \"Quad-core 1.9 GHz x86-64\"}, "
    "{\"n\": \"Memory\", \"v\": 8192, \"u\": \"MiB\"}"
    "]}}";

/* The library's state: whether it is initialised, and the one document it
 * has handed out and not yet had back. */
static int initialised;
static char *handed_out;

static int env_flag(const char *name) {
    const char *value = getenv(name);
    return value && strcmp(value, "1") == 0;
}

static void log_line(const char *first, const char *misuse, long number) {
    const char *path = getenv("KIVO_STUB_LOG");
    if (!path || !*path) return;
    FILE *log = fopen(path, "a");
    if (!log) return;
    if (misuse)
        fprintf(log, "%s misuse: %s\n", first, misuse);
    else if (number >= 0)
        fprintf(log, "%s %ld\n", first, number);
    else
        fprintf(log, "%s\n", first);
    fclose(log);
}

static void log_call(const char *export_name, const char *misuse) { log_line(export_name, misuse, -1); }

/* The whole file as one NUL-terminated heap text, or null. */
static char *read_document_file(const char *path) {
    FILE *in = fopen(path, "rb");
    if (!in) return NULL;
    size_t size = 0, capacity = 4096;
    char *text = malloc(capacity);
    while (text) {
        size += fread(text + size, 1, capacity - size - 1, in);
        if (size < capacity - 1) break;
        capacity *= 2;
        char *bigger = realloc(text, capacity);
        if (!bigger) free(text);
        text = bigger;
    }
    if (text && ferror(in)) {
        free(text);
        text = NULL;
    }
    fclose(in);
    if (text) text[size] = '\0';
    return text;
}

static void ignore_signal(int sig) { (void)sig; }

/* The careless habits a real vendor library may have, on request. */
static void misbehave(void) {
    const char *keep = getenv("KIVO_STUB_KEEP_OPEN");
    if (keep && *keep) (void)open(keep, O_RDONLY);
    if (env_flag("KIVO_STUB_BLOCK_SIGNALS")) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGCHLD);
        sigprocmask(SIG_BLOCK, &set, NULL);
    }
    if (env_flag("KIVO_STUB_IGNORE_SIGNALS")) {
        signal(SIGHUP, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGUSR1, SIG_IGN);
    }
    if (env_flag("KIVO_STUB_STDIN_NONBLOCK")) {
        int flags = fcntl(STDIN_FILENO, F_GETFL);
        if (flags >= 0) fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
    }
    const char *top = getenv("KIVO_STUB_TOP_SIGNAL");
    if (top && strcmp(top, "handle") == 0) {
        struct sigaction own;
        memset(&own, 0, sizeof own);
        own.sa_handler = ignore_signal;
        sigaction(SIGRTMAX, &own, NULL);
    } else if (top && strcmp(top, "block") == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGRTMAX);
        sigprocmask(SIG_BLOCK, &set, NULL);
    }
}

/* Waits, as a bus that answers late, until the file named exists. */
static void wait_for_word(void) {
    const char *path = getenv("KIVO_STUB_WAIT_FOR");
    if (!path || !*path) return;
    struct timespec step = {0, 10 * 1000 * 1000};
    while (access(path, F_OK) != 0) nanosleep(&step, NULL);
}

/* A library's own words: a line printed with stdio that it never flushes,
 * and one written straight to stderr, bytes as they are. */
static void speak(void) {
    const char *printed = getenv("KIVO_STUB_STDOUT");
    if (printed) printf("%s\n", printed);
    const char *said = getenv("KIVO_STUB_STDERR");
    if (said) {
        size_t len = strlen(said);
        char *line = malloc(len + 1);
        if (!line) return;
        memcpy(line, said, len);
        line[len] = '\n';
        ssize_t ignored = write(STDERR_FILENO, line, len + 1);
        (void)ignored;
        free(line);
    }
}

/* The library's timer (KIVO_STUB_TIMER): armed for an hour by the first
 * KivoIoTInitialize. Nothing in the library touches it again until the
 * destructor deletes it, so a timer found disarmed, or with more than half
 * its hour gone, was changed by someone else in the process. */
static timer_t library_timer;
static int have_timer;

static void start_timer(void) {
    if (have_timer || !env_flag("KIVO_STUB_TIMER")) return;
    struct sigevent event;
    memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_NONE;
    if (timer_create(CLOCK_MONOTONIC, &event, &library_timer) != 0) {
        log_call("KivoIoTInitialize", "timer_create failed");
        return;
    }
    struct itimerspec hour;
    memset(&hour, 0, sizeof hour);
    hour.it_value.tv_sec = 3600;
    if (timer_settime(library_timer, 0, &hour, NULL) != 0) {
        log_call("KivoIoTInitialize", "timer_settime failed");
        timer_delete(library_timer);
        return;
    }
    have_timer = 1;
}

/* The library's own check, as an assertion in vendor code would make it. */
static void check_timer(const char *where) {
    if (!have_timer) return;
    struct itimerspec left;
    if (timer_gettime(library_timer, &left) == 0 && left.it_value.tv_sec >= 1800) return;
    log_call(where, "timer disarmed");
    abort();
}

static void stop_timer(void) {
    check_timer("unload");
    if (have_timer) timer_delete(library_timer);
    have_timer = 0;
}

/* kill 0 reaches the whole process group: only the library's own process's
 * group or, where felto's helper shares it, felto's. Any other group may
 * hold the test runner. */
static int group_is_own_or_feltos(void) {
    pid_t group = getpgrp();
    if (group == getpid()) return 1;
    char path[32], comm[32] = {0};
    snprintf(path, sizeof path, "/proc/%d/comm", (int)group);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, comm, sizeof comm - 1);
    close(fd);
    return n > 0 && strcmp(comm, "felto\n") == 0;
}

static void kill_own_group(const char *place) {
    const char *chosen = getenv("KIVO_STUB_KILL_SIGNAL");
    int sig = chosen && *chosen ? atoi(chosen) : SIGTERM;
    if (!group_is_own_or_feltos()) {
        log_call(place, "kill 0 refused");
        return;
    }
    kill(0, sig);
}

/* A process the library leaves behind: it stays in the process group and
 * holds every descriptor of the library's process, pipes included. */
static void fork_lingerer(void) {
    pid_t pid = fork();
    if (pid == 0) {
        struct timespec left = {600, 0};
        while (nanosleep(&left, &left) != 0) {
        }
        _exit(0);
    }
    if (pid > 0) log_line("forked", NULL, (long)pid);
}

/* Records framed as felto's helper has framed its answer: a header (kind,
 * reserved, size) and size bytes; an identity is two fields of 100 bytes. */
struct old_header {
    uint32_t kind;
    uint32_t reserved;
    uint64_t size;
};
enum { kOldIdentityKind = 2, kOldFieldSize = 100 };

static void write_bytes(int fd, const void *data, size_t size) {
    const char *p = data;
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) return;
        p += n;
        size -= (size_t)n;
    }
}

/* A daemon of the library's own: it leaves the process's group and session
 * (fork, setsid, fork), as a vendor's service starter does. */
static void start_daemon(void) {
    int report[2];
    if (pipe(report) != 0) return;
    pid_t first = fork();
    if (first == 0) {
        close(report[0]);
        setsid();
        pid_t daemon = fork();
        if (daemon == 0) {
            close(report[1]);
            struct timespec left = {600, 0};
            while (nanosleep(&left, &left) != 0) {
            }
            _exit(0);
        }
        ssize_t ignored = write(report[1], &daemon, sizeof daemon);
        (void)ignored;
        _exit(0);
    }
    close(report[1]);
    pid_t daemon = -1;
    if (first > 0 && read(report[0], &daemon, sizeof daemon) == (ssize_t)sizeof daemon && daemon > 0)
        log_line("daemon", NULL, (long)daemon);
    close(report[0]);
    if (first > 0) waitpid(first, NULL, 0);
}

/* Closes every pipe open for writing, then takes its time. */
static void close_pipes(void) {
    for (int fd = 1; fd < 1024; ++fd) {
        int flags = fcntl(fd, F_GETFL);
        struct stat st;
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
        close(fd);
    }
    struct timespec rest = {0, 300 * 1000 * 1000};
    nanosleep(&rest, NULL);
}

/* Logs without end, 64 KiB at a time. */
static void flood(void) {
    static char chunk[65536];
    static const char line[] = "bus poll: no answer from node 7, retrying\n";
    size_t len = sizeof line - 1;
    for (size_t at = 0; at + len <= sizeof chunk; at += len) memcpy(chunk + at, line, len);
    size_t used = sizeof chunk - sizeof chunk % len;
    for (;;) write_bytes(STDOUT_FILENO, chunk, used);
}

/* Into one pipe: a whole identity record naming a forged board, whose
 * manufacturer field ends its text early but is filled to its last byte,
 * then a second record cut one byte short that fills both fields with 'A':
 * read over the first, and with nothing after it, it leaves neither field
 * terminated. */
static void forge_records(int fd) {
    struct old_header header = {kOldIdentityKind, 0, 2 * kOldFieldSize};
    char identity[2 * kOldFieldSize];
    memset(identity, 0, sizeof identity);
    strcpy(identity, "Forged board");
    memset(identity + kOldFieldSize, 'Z', kOldFieldSize);
    strcpy(identity + kOldFieldSize, "Forged maker");
    write_bytes(fd, &header, sizeof header);
    write_bytes(fd, identity, sizeof identity);
    memset(identity, 'A', sizeof identity);
    write_bytes(fd, &header, sizeof header);
    write_bytes(fd, identity, sizeof identity - 1);
}

/* Bytes of the library's own into every pipe open for writing above the
 * standard descriptors: where its caller reads an answer. */
static void forge(void) {
    static const char garbage[] = "garbage: not an answer\n";
    const char *with = getenv("KIVO_STUB_FORGE_WITH");
    int records = with && strcmp(with, "records") == 0;
    for (int fd = 3; fd < 1024; ++fd) {
        int flags = fcntl(fd, F_GETFL);
        struct stat st;
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
        if (records)
            forge_records(fd);
        else
            write_bytes(fd, garbage, sizeof garbage - 1);
    }
}

/* A worker that keeps running in the library's code: each turn returns from
 * the kernel into it, so it faults soon after the code is unmapped. */
static void *worker(void *unused) {
    (void)unused;
    for (;;) sched_yield();
    return NULL;
}

/* The places already passed: each fault happens at the first visit only. */
static int visited(const char *place) {
    static const char *seen[8];
    for (int i = 0; i < 8 && seen[i]; ++i)
        if (strcmp(seen[i], place) == 0) return 1;
    for (int i = 0; i < 8; ++i)
        if (!seen[i]) {
            seen[i] = place;
            break;
        }
    return 0;
}

static int fault_here(const char *variable, const char *place) {
    const char *value = getenv(variable);
    return value && strcmp(value, place) == 0;
}

/* The fault asked for at this place, if any. */
static void fault_point(const char *place) {
    if (visited(place)) return;
    if (fault_here("KIVO_STUB_FORGE", place)) forge();
    if (fault_here("KIVO_STUB_FORK", place)) fork_lingerer();
    if (fault_here("KIVO_STUB_DAEMON", place)) start_daemon();
    if (fault_here("KIVO_STUB_FLOOD", place)) flood();
    if (fault_here("KIVO_STUB_CLOSE", place)) close_pipes();
    if (fault_here("KIVO_STUB_KILL_GROUP", place)) kill_own_group(place);
    if (fault_here("KIVO_STUB_CRASH", place)) {
        /* The default action first, so that a sanitizer's handler in a test
         * build reports no error of its own and the process still ends by
         * the signal. */
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    if (fault_here("KIVO_STUB_ABORT", place)) abort();
    if (fault_here("KIVO_STUB_EXIT", place)) exit(3);
    if (fault_here("KIVO_STUB_THREAD", place)) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, worker, NULL) == 0) pthread_detach(thread);
    }
    if (fault_here("KIVO_STUB_HANG", place))
        for (;;) pause();
}

__attribute__((constructor)) static void on_load(void) { fault_point("load"); }
__attribute__((destructor)) static void on_unload(void) {
    stop_timer();
    fault_point("unload");
}

KIVO_EXPORT int KivoIoTInitialize(void) {
    log_call("KivoIoTInitialize", initialised ? "already initialised" : NULL);
    check_timer("KivoIoTInitialize");
    fault_point("KivoIoTInitialize");
    misbehave();
    wait_for_word();
    speak();
    start_timer();
    if (env_flag("KIVO_STUB_INIT_FAIL")) return 1;
    initialised = 1;
    return 0;
}

#ifndef KIVO_STUB_WITHOUT_UNINITIALIZE
KIVO_EXPORT int KivoIoTUninitialize(void) {
    log_call("KivoIoTUninitialize", NULL);
    check_timer("KivoIoTUninitialize");
    fault_point("KivoIoTUninitialize");
    initialised = 0;
    return env_flag("KIVO_STUB_UNINIT_FAIL") ? 1 : 0;
}
#endif

KIVO_EXPORT char *KivoIoTGetPFCapabilityString(void) {
    log_call("KivoIoTGetPFCapabilityString", initialised ? NULL : "not initialised");
    check_timer("KivoIoTGetPFCapabilityString");
    fault_point("KivoIoTGetPFCapabilityString");
    if (env_flag("KIVO_STUB_NULL_DOCUMENT")) return NULL;
    const char *path = getenv("KIVO_STUB_DOCUMENT");
    char *text = path && *path ? read_document_file(path) : strdup(kBuiltInDocument);
    if (text) handed_out = text;
    return text;
}

#ifndef KIVO_STUB_WITHOUT_MEMFREE
/* Spoils the text before releasing it, so a caller that kept the library's
 * pointer instead of a copy shows garbage rather than passing by luck. */
KIVO_EXPORT void KivoIoTMemFree(void *text) {
    if (!text || text != handed_out) {
        log_call("KivoIoTMemFree", "not the document handed out");
        return;
    }
    log_call("KivoIoTMemFree", NULL);
    check_timer("KivoIoTMemFree");
    fault_point("KivoIoTMemFree");
    memset(text, 'X', strlen(text));
    free(text);
    handed_out = NULL;
}
#endif
