#include "felto.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ReadINI.h"

std::array<char, 20> gProjectName = {"felto"};
std::array<char, 10> gProjectVer = {"1.0.7"};
std::array<char, 100> gConfigFileName = {"felto.ini"};
std::array<char, 100> gKivoDumpFile = {"kivo.json"};
std::array<char, kPathMax> gModulePath = {};

std::array<char, kConfigTextSize> gProcessName = {};
std::array<char, kConfigTextSize> gParameter = {};
int gWDT = 1;
int gGenerateKivoFileEn = 0;
int gHXServiceMgt = 0;
int gDebugEn = 0;
std::array<char, kConfigTextSize> gProductName = {};
std::array<char, kConfigTextSize> gServiceName = {};
std::array<char, kVersionTextSize> gServiceVer = {};

volatile std::sig_atomic_t gProjectEnable = 1;
int gProcessID = 0;
int gPassMilliseconds = 1000;

// ---------------------------------------------------------------------------
// Start-up

namespace {

void reset_config() {
    gProductName.fill('\0');
    gProcessName.fill('\0');
    gParameter.fill('\0');
    gWDT = 1;
    gGenerateKivoFileEn = 0;
    gHXServiceMgt = 0;
    gDebugEn = 0;
}

template <std::size_t N>
void read_text(const char *path, const char *key, std::array<char, N> &dst, const char *def) {
    GetIniKeyStringDef(kConfigSection, key, path, dst.data(), dst.size(), def);
}

int read_int(const char *path, const char *key, int def) {
    return GetIniKeyIntDef(kConfigSection, key, path, def);
}

}  // namespace

void load_config() {
    char path[kPathBufferSize] = {};
    str_combine_path_file(path, gModulePath.data(), gConfigFileName.data());
    if (!is_file_exist(path)) {
        std::fprintf(stderr, "config file %s not found\n", path);
        std::exit(kExitConfigMissing);
    }
    reset_config();
    if (!GetIniKeyStringDef(kConfigSection, "ProcessName", path, gProcessName.data(), gProcessName.size(),
                            nullptr)) {
        std::fputs("Cannot load ProcessName\n", stderr);
        std::exit(kExitCannotRun);
    }
    read_text(path, "Parameter", gParameter, nullptr);
    gWDT = read_int(path, "WDT", 1);
    gGenerateKivoFileEn = read_int(path, "GenerateKivoFileEn", 0);
    gHXServiceMgt = read_int(path, "HXServiceMgt", 0);
    gDebugEn = read_int(path, "DebugEn", 0);
    read_text(path, "ProductName", gProductName, gProjectName.data());
    read_text(path, "ServiceName", gServiceName, gProjectName.data());
    read_text(path, "Version", gServiceVer, gProjectVer.data());
}

void show_config_var() {
    debugprint("ProductName = %s\n", gProductName.data());
    debugprint("ServiceName = %s\n", gServiceName.data());
    debugprint("Version     = %s\n", gServiceVer.data());
    debugprint("ProcessName = %s\n", gProcessName.data());
    debugprint("Parameter   = %s\n", gParameter.data());
    debugprint("WDT         = %d\n", gWDT);
    debugprint("HXServiceMgt= %d\n", gHXServiceMgt);
    debugprint("DebugEn     = %d\n", gDebugEn);
}

void prepare_process_signals() {
    child_capture_inherited_signals();
    // A reader that went away, or a file-size limit, makes the write fail
    // (EPIPE, EFBIG) and the caller report it; neither may end the service.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

// ---------------------------------------------------------------------------
// Signal handlers. They share only gProjectEnable with the loop, write their
// messages with one write(2) each, and wake the loop's pause through a
// self-pipe so that no signal is missed between a test and the pause.

namespace {

int gWakeRead = -1;
int gWakeWrite = -1;

// Appends the decimal form of value to out; async-signal-safe.
std::size_t append_int(char *out, std::size_t pos, std::size_t size, long value) {
    char digits[24];
    std::size_t n = 0;
    unsigned long v = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < sizeof digits);
    if (value < 0 && pos < size) out[pos++] = '-';
    while (n > 0 && pos < size) out[pos++] = digits[--n];
    return pos;
}

std::size_t append_text(char *out, std::size_t pos, std::size_t size, const char *text) {
    while (*text && pos < size) out[pos++] = *text++;
    return pos;
}

// Writes before + value + after as one message; async-signal-safe.
void write_message(int fd, const char *before, long value, const char *after) {
    char line[96];
    std::size_t pos = append_text(line, 0, sizeof line, before);
    pos = append_int(line, pos, sizeof line, value);
    pos = append_text(line, pos, sizeof line, after);
    [[maybe_unused]] ssize_t ignored = ::write(fd, line, pos);
}

void wake_loop() {
    if (gWakeWrite >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t ignored = ::write(gWakeWrite, &byte, 1);
    }
}

bool open_wake_pipe() {
    if (gWakeRead >= 0) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pipe2()");
        return false;
    }
    gWakeRead = fds[0];
    gWakeWrite = fds[1];
    return true;
}

void drain_wake_pipe() {
    char sink[64];
    while (::read(gWakeRead, sink, sizeof sink) == static_cast<ssize_t>(sizeof sink)) {
    }
}

// One pass's pause. It ends at once when a signal has arrived since the pipe
// was last drained, even one that came before the pause began.
void pause_for_pass() {
    struct pollfd pfd = {gWakeRead, POLLIN, 0};
    int rc = ::poll(&pfd, 1, gPassMilliseconds);
    if (rc > 0 || (rc < 0 && errno == EINTR)) {
        if (gWakeRead >= 0) drain_wake_pipe();
    }
}

// The stop phase's pause: the full pass, unless a signal ends it early.
void pause_in_stop_phase() {
    struct timespec ts = {gPassMilliseconds / 1000, (gPassMilliseconds % 1000) * 1000000L};
    ::nanosleep(&ts, nullptr);
}

// One pass of the watch: launch when nothing runs, else probe.
// Returns false when the loop must return at once (WDT=0).
bool supervise_once(bool &running, int &retries) {
    if (!running) {
        if (process_launch(&gProcessID, gModulePath.data(), gProcessName.data(), gParameter.data()) == 1) {
            debugprint("Run Program PID is = %d\n", gProcessID);
            running = true;
            retries = 0;
            return true;
        }
        std::fprintf(stderr, "retry %d\n", retries);
        if (++retries > kMaxLaunchRetries) {
            gProjectEnable = 0;
            std::exit(kExitCannotRun);
        }
        return true;
    }
    if (gWDT == 0) {
        gProjectEnable = 0;
        return false;  // the child is left running on purpose
    }
    if (!is_process_running(gProcessID)) running = false;
    return true;
}

void stop_child() {
    while (is_process_running(gProcessID)) {
        debugprint("[%d] to kill child process %d\n", static_cast<int>(::getpid()), gProcessID);
        process_kill(gProcessID);
        pause_in_stop_phase();
    }
}

}  // namespace

void handle_signal(int sig) {
    const char *message = sig == SIGINT ? "] received SIGINT\n" : sig == SIGTERM ? "] received SIGTERM\n" : nullptr;
    if (!message) return;
    int saved = errno;
    if (gDebugEn) write_message(STDERR_FILENO, "[", static_cast<long>(::getpid()), message);
    gProjectEnable = 0;
    wake_loop();
    errno = saved;
}

void sig_chld(int) {
    int saved = errno;
    for (;;) {
        pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid <= 0) break;
        child_record_reaped(pid);
        write_message(STDOUT_FILENO, "child ", static_cast<long>(pid), " terminated\n");
    }
    wake_loop();
    errno = saved;
}

int launch_process() {
    bool running = false;
    int retries = 0;
    while (gProjectEnable) {
        if (!supervise_once(running, retries)) return 0;
        if (!gProjectEnable) break;
        pause_for_pass();
    }
    stop_child();
    return 0;
}

int be_linux_service(int, char **) {
    open_wake_pipe();
    std::signal(SIGINT, handle_signal);
    std::signal(SIGTERM, handle_signal);
    std::signal(SIGCHLD, sig_chld);
    return launch_process();
}

int SrvcStart() {
    return launch_process();
}

int SrvcStop() {
    gProjectEnable = 0;
    wake_loop();
    return 0;
}
