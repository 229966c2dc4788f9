// The platform query: the hardware-interface library, the capability
// document, the board identity read out of it, and the kivo.json dump. The
// library's code runs in a short-lived helper process (kivofunc_helper.cpp),
// never in felto's own.
#pragma once

#include <array>
#include <cstddef>

inline constexpr std::size_t kBoardFieldSize = 100;
// Found through the loader's search path, never at a fixed place.
inline constexpr const char *kKivoLibraryName = "libKivoIoT.so";
// How long the helper may take for the whole query. A library that has not
// answered by then is taken for a failing one. The shipped units' start
// timeouts exceed it, with the kill grace below and a pass.
inline constexpr int kKivoDeadlineMs = 30000;
// After the helper's group is sent SIGKILL at the deadline, how long felto
// waits for the helper to go. One stuck in the kernel (a hung bus driver)
// may outlast it; felto then goes on without it.
inline constexpr int kKivoKillGraceMs = 1000;

struct KivoInfo {
    std::array<char, kBoardFieldSize> board_name;
    std::array<char, kBoardFieldSize> manufacturer;
};

using KivoIoTInitializeFn = int (*)();
using KivoIoTUninitializeFn = int (*)();
using KivoIoTGetPFCapabilityStringFn = char *(*)();
using KivoIoTMemFreeFn = void (*)(void *);

extern void *hGetProcIDDLL;
extern KivoIoTInitializeFn pKivoIoTInitialize;
extern KivoIoTUninitializeFn pKivoIoTUninitialize;
extern KivoIoTGetPFCapabilityStringFn pKivoIoTGetPFCapabilityString;
extern KivoIoTMemFreeFn pKivoIoTMemFree;
extern char *gCapability;
extern KivoInfo kivoInfo;

void *OpenLib(const char *path);
int CloseLib(void *handle);
void *GetLibFnAddress(void *handle, const char *name);

int kivo_load();
char *kivo_get_capability();
int kivo_unload();
int kivo_entry();
void kivo_exit();
void parse_capability(const char *text, KivoInfo &info);
void get_board_name(char *out);
void get_manufacturer(char *out);
void generate_kivo_jsonfile(const char *path);

// ---------------------------------------------------------------------------
// The query in a helper process (kivofunc_helper.cpp).

// The deadline in force: kKivoDeadlineMs, shortened only by a test build.
extern int gKivoDeadlineMs;

// In felto: runs the query in a helper and waits for it, with the deadline.
// Keeps the document it handed over in gCapability and the identity in
// kivoInfo, each only if it came whole; a helper that crashed, exited early,
// missed the deadline or answered with bytes of no answer is reported in one
// line.
void kivo_query_in_helper();
// The query itself, in the library's order, its lines written through
// debugprint and its findings handed over as they come: what the helper runs.
// Run in felto's own process (the tests do), it hands nothing over.
void kivo_query_in_process();
// In the helper: hands over the document as soon as it is copied, and the
// identity once it is read; outside a helper they do nothing.
void kivo_hand_over_document(const char *text, std::size_t size);
void kivo_hand_over_identity();
