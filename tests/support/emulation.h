// Whether the tests run under a user-mode emulator (a cross build tested with
// qemu on another architecture), and a skip for the few checks that such an
// emulator cannot pass. A native run never skips through this.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace felto_test {

// The emulator that runs the tests, or null on a native run. CTest names it
// in FELTO_TEST_EMULATOR when the build was configured with an emulator
// (CMAKE_CROSSCOMPILING_EMULATOR); see tests/CMakeLists.txt.
const char *emulator();

// Why a check cannot hold under qemu's user-mode emulation. Each names what
// the emulator does differently from a kernel running the program natively.
inline constexpr const char *kEmulatorSignalLine =
    "qemu writes its own line for a child that dies by a signal into the stderr it shares with felto";
// That line, as a pattern for unexpected_lines(), for the checks that allow it.
inline constexpr const char *kEmulatorSignalLinePattern = R"(qemu: uncaught target signal \d+ \(.*\) - core dumped)";
inline constexpr const char *kEmulatorSignalLineBlocks =
    "qemu writes its line for a child that dies by a signal with a blocking write, so a full stderr holds "
    "the dying child until felto's SIGKILL at the end of the grace";
inline constexpr const char *kEmulatorHostThread =
    "qemu needs a second host thread per process, so a process-count limit stops the emulator itself";
inline constexpr const char *kEmulatorTopSignals =
    "qemu keeps the top real-time signals for itself, so the library's helper has SIGKILL for its "
    "parent-death signal and dies alone, its group left to the service manager";
inline constexpr const char *kEmulatorProcStatus =
    "/proc/PID/status shows qemu's own signal dispositions, not those of the program it runs";
inline constexpr const char *kEmulatorSubreaper =
    "qemu refuses PR_SET_CHILD_SUBREAPER, so a process whose parent dies goes to init, out of felto's reach, "
    "and felto says so in one line at start-up";

// text without the lines felto writes only because the emulator refuses it
// something (kEmulatorSubreaper's line); text itself on a native run.
std::string without_emulator_lines(const std::string &text);

}  // namespace felto_test

// Skips the running test, printing the emulator and the reason, when it runs
// under an emulator.
#define FELTO_SKIP_UNDER_EMULATOR(reason)                                                   \
    do {                                                                                    \
        if (const char *felto_emulator_ = ::felto_test::emulator())                         \
            GTEST_SKIP() << "under the emulator " << felto_emulator_ << ": " << (reason);   \
    } while (0)
