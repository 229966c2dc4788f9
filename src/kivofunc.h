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

// ---------------------------------------------------------------------------
// The helper's answer (kivofunc_answer.cpp): the document's length and
// bytes, the identity, and an end mark, in that order.

// In the helper: the pipe the answer goes to (-1 outside a helper: then
// nothing is handed over), the document as soon as it is copied, the
// identity once it is read, and what is left once the query has run.
void answer_open(int fd);
void kivo_hand_over_document(const char *text, std::size_t size);
void kivo_hand_over_identity();
void answer_finish();

// In felto: the answer as it comes.
enum class AnswerPart : unsigned char { Length, Document, Identity, EndMark, Finished };
struct AnswerIn {
    AnswerPart part;
    std::size_t got;  // bytes of the current part
    std::uint64_t length;
    char *document;  // heap, length + 1 bytes
    KivoInfo identity;
    std::uint64_t end_mark;
    bool malformed;  // bytes that fit no answer came: there is none
};
// Reads what fd holds now; false once it is closed or failed.
bool answer_read(int fd, AnswerIn &a);
// Every part came, and nothing else.
bool answer_complete(const AnswerIn &a);
// Once the helper is gone: the document if all of it came (*document then
// owns it; else it is freed) and the identity if whole, unless the answer
// is malformed.
void answer_take(AnswerIn &a, char **document, KivoInfo *identity);
