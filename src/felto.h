// felto, the service: start-up and the configuration record (felto.cpp),
// the signal handlers and what they record (felto_signals.cpp), the
// supervision loop (felto_loop.cpp) and what the service manager is told
// (felto_notify.cpp).
#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "utils.h"

inline constexpr std::size_t kVersionTextSize = 30;
// Consecutive failed forks the loop survives; one more ends the service.
inline constexpr int kMaxLaunchRetries = 60;
// Exit statuses of a start-up that cannot go on.
inline constexpr int kExitConfigMissing = 255;
inline constexpr int kExitCannotRun = 1;
// The section of felto.ini that holds every key.
inline constexpr const char *kConfigSection = "Platform";

// Built-in values; nothing changes them.
extern const std::array<char, 20> gProjectName;
extern const std::array<char, 10> gProjectVer;
extern const std::array<char, 100> gConfigFileName;
extern const std::array<char, 100> gKivoDumpFile;
extern std::array<char, kPathMax> gModulePath;

// The configuration record, filled once by load_config. gDebugEn belongs to
// the diagnostic output (utils.h), which reads it on every message.
extern std::array<char, kConfigTextSize> gProcessName;
extern std::array<char, kConfigTextSize> gParameter;
extern int gWDT;
extern int gGenerateKivoFileEn;
extern int gHXServiceMgt;
extern std::array<char, kConfigTextSize> gProductName;
extern std::array<char, kConfigTextSize> gServiceName;
extern std::array<char, kVersionTextSize> gServiceVer;

// The run flag: the only value the signal handlers share with the loop.
extern volatile std::sig_atomic_t gProjectEnable;
// The pid of the most recently launched child.
extern int gProcessID;

// ---------------------------------------------------------------------------
// Start-up (felto.cpp).

// First thing in main: keeps what the child must start with (signal state,
// descriptors), gives felto its own non-blocking output, and makes a write to
// a vanished reader, or past a file-size limit, fail instead of ending felto.
void prepare_process_state();
// felto's folder holds felto.ini and everything felto runs or writes: without
// it start-up stops as for a missing configuration, never falling back to
// the root folder.
[[noreturn]] void stop_without_folder(const char *why);
void load_config();
void show_config_var();

// ---------------------------------------------------------------------------
// Signals (felto_signals.cpp): the handlers only record what happened and
// wake the loop; the loop writes their messages out.

void handle_signal(int sig);
void sig_chld(int sig);
// Installs the handlers, then unblocks felto's own signals, whatever mask
// felto inherited.
void signals_install();
// Writes the messages the handlers recorded, in order. Main flow only.
void signals_write_records();

// ---------------------------------------------------------------------------
// The service manager: systemd's notification protocol, spoken directly
// (felto_notify.cpp). Without NOTIFY_SOCKET in felto's environment none of
// these makes a system call.

// Start-up: reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID once and
// removes them from the environment, so the child never inherits them.
void notify_setup();
bool notify_enabled();
// The board identity, for the status line.
void notify_set_board(const char *board_name, const char *manufacturer);
// What the loop tells the manager: a launch, the program started (READY=1
// with the first that did) or not (the status line says why), the child
// found gone (how it ended, when felto has reaped it), the stop beginning
// (STOPPING=1) and its end.
void notify_launched(int pid);
void notify_program_started();
void notify_program_failed(int exec_errno);
void notify_child_ended(int wait_status);
void notify_child_gone();
void notify_stopping();
void notify_stopped();
// Once a pass and at every wake-up: sends again what could not be sent
// (READY=1 until it is delivered, the latest status line) and WATCHDOG=1
// when half the manager's interval has passed since the last. Never blocks.
void notify_keep_up();

// What the status line says.
enum class ChildPhase : unsigned char { Starting, Running, Gone, Stopping, Stopped, CannotStart };
struct ServiceStatus {
    const char *program;
    int pid;
    ChildPhase phase;
    unsigned long launches;
    bool ended;       // a child has ended: end_status is its wait status
    int end_status;
    const char *board_name;
    const char *manufacturer;
    int exec_error;   // CannotStart: the errno of the program's exec
};
// "STATUS=" and the one line an administrator reads in systemctl status.
std::size_t format_status(char *out, std::size_t size, const ServiceStatus &status);

// ---------------------------------------------------------------------------
// The service (felto_loop.cpp).

int be_linux_service(int argc, char **argv);
int SrvcStart();
int SrvcStop();
int launch_process();
