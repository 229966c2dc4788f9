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

// In felto: the answer's bytes as they come, kept in one buffer of at most
// the largest answer's size (more makes the answer malformed; the rest is
// read and dropped, so that the helper is never left waiting).
struct AnswerBytes {
    char *data;  // heap
    std::size_t used;
    std::size_t capacity;
    bool overflow;
};
// Reads at most one quantum of what fd holds now; false once it is closed or
// failed.
bool answer_read(int fd, AnswerBytes &bytes);
void answer_release(AnswerBytes &bytes);

// What felto takes of the answer, judged once the helper is gone: the
// document if all of it came (heap, the caller's), the identity if whole,
// and nothing at all if any byte fits no answer.
struct AnswerTaken {
    char *document;
    bool has_identity;
    KivoInfo identity;
    bool complete;   // every part came, and nothing else
    bool malformed;  // a byte came that fits no answer
};
AnswerTaken answer_judge(const char *bytes, std::size_t len);
