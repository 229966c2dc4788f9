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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

static void log_call(const char *export_name, const char *misuse) {
    const char *path = getenv("KIVO_STUB_LOG");
    if (!path || !*path) return;
    FILE *log = fopen(path, "a");
    if (!log) return;
    if (misuse)
        fprintf(log, "%s misuse: %s\n", export_name, misuse);
    else
        fprintf(log, "%s\n", export_name);
    fclose(log);
}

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
__attribute__((destructor)) static void on_unload(void) { fault_point("unload"); }

KIVO_EXPORT int KivoIoTInitialize(void) {
    log_call("KivoIoTInitialize", initialised ? "already initialised" : NULL);
    fault_point("KivoIoTInitialize");
    misbehave();
    if (env_flag("KIVO_STUB_INIT_FAIL")) return 1;
    initialised = 1;
    return 0;
}

#ifndef KIVO_STUB_WITHOUT_UNINITIALIZE
KIVO_EXPORT int KivoIoTUninitialize(void) {
    log_call("KivoIoTUninitialize", NULL);
    fault_point("KivoIoTUninitialize");
    initialised = 0;
    return env_flag("KIVO_STUB_UNINIT_FAIL") ? 1 : 0;
}
#endif

KIVO_EXPORT char *KivoIoTGetPFCapabilityString(void) {
    log_call("KivoIoTGetPFCapabilityString", initialised ? NULL : "not initialised");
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
    fault_point("KivoIoTMemFree");
    memset(text, 'X', strlen(text));
    free(text);
    handed_out = NULL;
}
#endif
