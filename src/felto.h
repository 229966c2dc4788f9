// felto: start-up, the configuration record, the supervision loop and the
// signal handlers.
#pragma once

#include <array>
#include <csignal>
#include <cstddef>

#include "utils.h"

inline constexpr std::size_t kConfigTextSize = 256;
inline constexpr std::size_t kVersionTextSize = 30;
// Consecutive failed forks the loop survives; one more ends the service.
inline constexpr int kMaxLaunchRetries = 60;
// Exit statuses of a start-up that cannot go on.
inline constexpr int kExitConfigMissing = 255;
inline constexpr int kExitCannotRun = 1;
// The section of felto.ini that holds every key.
inline constexpr const char *kConfigSection = "Platform";

// Built-in values.
extern std::array<char, 20> gProjectName;
extern std::array<char, 10> gProjectVer;
extern std::array<char, 100> gConfigFileName;
extern std::array<char, 100> gKivoDumpFile;
extern std::array<char, kPathMax> gModulePath;

// The configuration record, filled once by load_config.
extern std::array<char, kConfigTextSize> gProcessName;
extern std::array<char, kConfigTextSize> gParameter;
extern int gWDT;
extern int gGenerateKivoFileEn;
extern int gHXServiceMgt;
extern int gDebugEn;
extern std::array<char, kConfigTextSize> gProductName;
extern std::array<char, kConfigTextSize> gServiceName;
extern std::array<char, kVersionTextSize> gServiceVer;

// The run flag: the only value the signal handlers share with the loop.
extern volatile std::sig_atomic_t gProjectEnable;
// The pid of the most recently launched child.
extern int gProcessID;
// Length of one supervision pass; one second in the shipped build.
extern int gPassMilliseconds;

void load_config();
void show_config_var();

// Keeps the signal state felto was started with for its children, then makes
// a write to a vanished reader, or past a file-size limit, fail instead of
// ending felto.
void prepare_process_signals();

int be_linux_service(int argc, char **argv);
int SrvcStart();
int SrvcStop();
int launch_process();
void handle_signal(int sig);
void sig_chld(int sig);
