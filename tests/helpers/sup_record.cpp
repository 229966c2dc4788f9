// A stand-in for the supervised program. It writes record.<pid> into
// $SUP_RECORD_DIR (or its working directory) with how it was started: pid,
// start time, executable, argument vector, signal mask, ignored signals and
// open descriptors. Then it waits for a signal, unless told otherwise:
//   SUP_EXIT=<status>   exit at once with that status after recording
//   SUP_IGNORE_ABRT=1   ignore SIGABRT (only SIGKILL ends it)
// A SIGABRT that ends it first leaves abort.<pid> beside the record.
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "sup_probe.h"

namespace {

char gAbortMarker[PATH_MAX];

void on_abort(int) {
    int fd = ::open(gAbortMarker, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::close(fd);
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
}

std::string record_dir() {
    const char *dir = std::getenv("SUP_RECORD_DIR");
    if (dir && *dir) return dir;
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? cwd : ".";
}

long long monotonic_ns() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string link_target(const char *link) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
}

}  // namespace

int main(int argc, char **argv) {
    // A SIGABRT must not leave core files in the test's folders.
    struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);

    // Taken first, before this program opens anything of its own.
    std::string text = sup_probe::signal_state();
    text += "pid=" + std::to_string(::getpid()) + "\n";
    text += "started_ns=" + std::to_string(monotonic_ns()) + "\n";
    text += "exe=" + link_target("/proc/self/exe") + "\n";
    text += "cwd=" + link_target("/proc/self/cwd") + "\n";
    text += "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) text += "arg=" + std::string(argv[i]) + "\n";
    text += argv[argc] == nullptr ? "argv_terminated=1\n" : "argv_terminated=0\n";

    std::string dir = record_dir();
    std::snprintf(gAbortMarker, sizeof gAbortMarker, "%s/abort.%d", dir.c_str(), static_cast<int>(::getpid()));
    if (const char *ignore = std::getenv("SUP_IGNORE_ABRT"); ignore && std::string(ignore) == "1")
        ::signal(SIGABRT, SIG_IGN);
    else
        ::signal(SIGABRT, on_abort);

    sup_probe::write_atomically(dir + "/record." + std::to_string(::getpid()), text);

    if (const char *status = std::getenv("SUP_EXIT")) return std::atoi(status);
    for (;;) ::pause();
}
