// Start-up: the built-in values, the configuration record and its listing.
#include "felto.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/prctl.h>

#include "ReadINI.h"

const std::array<char, 20> gProjectName = {"felto"};
const std::array<char, 10> gProjectVer = {"1.0.7"};
const std::array<char, 100> gConfigFileName = {"felto.ini"};
const std::array<char, 100> gKivoDumpFile = {"kivo.json"};
std::array<char, kPathMax> gModulePath = {};

std::array<char, kConfigTextSize> gProcessName = {};
std::array<char, kConfigTextSize> gParameter = {};
int gWDT = 1;
int gGenerateKivoFileEn = 0;
int gHXServiceMgt = 0;
std::array<char, kConfigTextSize> gProductName = {};
std::array<char, kConfigTextSize> gServiceName = {};
std::array<char, kVersionTextSize> gServiceVer = {};

volatile std::sig_atomic_t gProjectEnable = 1;
int gProcessID = 0;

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

// Start-up cannot go on: the message, and the process ends.
[[noreturn]] void fail_start(int status) {
    std::exit(status);
}

// Each key is a lookup of its own, so each can fail on its own. A lookup that
// could not read felto.ini gives its default, and a default taken for a value
// the file holds would make a configuration nobody wrote (a WDT=0 felto that
// supervises, a child without its arguments): start-up stops instead, and the
// service manager starts felto again.
void stop_unless_read(const char *path) {
    int err = GetIniLastError();
    if (err == 0) return;
    char what[kPathBufferSize + 32];
    std::snprintf(what, sizeof what, "config file %s could not be read", path);
    errno = err;
    output_error(what);
    fail_start(kExitCannotRun);
}

template <std::size_t N>
char *read_text(const char *path, const char *key, std::array<char, N> &dst, const char *def) {
    char *text = GetIniKeyStringDef(kConfigSection, key, path, dst.data(), dst.size(), def);
    stop_unless_read(path);
    return text;
}

int read_int(const char *path, const char *key, int def) {
    int value = GetIniKeyIntDef(kConfigSection, key, path, def);
    stop_unless_read(path);
    return value;
}

}  // namespace

void prepare_process_state() {
    inherited_capture();
    output_open_streams();

    // A reader that went away, or a file-size limit, makes the write fail
    // (EPIPE, EFBIG) and the caller report it; neither may end the service,
    // and a terminal with "stty tostop" that felto runs in the background
    // of may not stop it (SIGTTOU ignored lets the write through).
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGPIPE, SIGXFSZ, SIGTTOU}) ::sigaction(sig, &ignore, nullptr);
    // Everything felto starts stays below it (utils_tree.cpp): a process
    // whose parent dies comes back to felto, never to init.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) output_error("prctl(PR_SET_CHILD_SUBREAPER)");
}

void stop_without_folder(const char *why) {
    output_printf(OutputStream::Err, Severity::Error, "felto's folder not found: %s\n", why);
    fail_start(kExitConfigMissing);
}

void load_config() {
    char path[kPathBufferSize] = {};
    str_combine_path_file(path, gModulePath.data(), gConfigFileName.data());
    if (!is_file_exist(path)) {
        output_printf(OutputStream::Err, Severity::Error, "config file %s not found\n", path);
        fail_start(kExitConfigMissing);
    }
    reset_config();
    if (!read_text(path, "ProcessName", gProcessName, nullptr)) {
        output_printf(OutputStream::Err, Severity::Error, "Cannot load ProcessName\n");
        fail_start(kExitCannotRun);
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
