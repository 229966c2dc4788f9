// The platform query: the hardware-interface library, the capability
// document, the board identity read out of it, and the kivo.json dump. The
// library's code runs in a short-lived helper process (kivofunc_helper.cpp),
// never in felto's own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kBoardFieldSize = 100;
// Found through the loader's search path, never at a fixed place.
inline constexpr const char *kKivoLibraryName = "libKivoIoT.so";
// How long the helper may take for the whole query. A library that has not
// answered by then is taken for a failing one; this stays well below a
// service manager's start timeout (systemd's default is 90 s).
inline constexpr int kKivoDeadlineMs = 30000;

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
// The query run apart (kivofunc_helper.cpp).

// The deadline in force: kKivoDeadlineMs, shortened only by a test build.
extern int gKivoDeadlineMs;

// What the helper hands back through its answer pipe, each as a header and
// then size bytes: the document as soon as it is copied (without its NUL),
// the identity once it is read (a KivoInfo), and Done when the query has run
// to its end. Both ends are the same program, so the layout is shared as is.
enum class AnswerKind : std::uint32_t { Document = 1, Identity = 2, Done = 3 };
struct AnswerHeader {
    AnswerKind kind;
    std::uint32_t reserved;
    std::uint64_t size;
};

// In felto: runs the query in a helper and waits for it, with the deadline.
// Keeps the document it handed over in gCapability and the identity in
// kivoInfo; a helper that crashed, exited early or missed the deadline is
// reported in one line, and what it handed over before that is kept.
void kivo_query_apart();
// In the helper: the query itself, in the library's order, its lines written
// through debugprint, its findings handed over as they come.
void kivo_query_here();
// In the helper: writes one answer record; outside a helper it does nothing.
void kivo_hand_over(AnswerKind kind, const void *data, std::size_t size);
