// The answer of the library's helper: what it found, handed over through a
// pipe as it comes, and judged whole by felto once the helper is gone.
//
// Invariant: bytes from the helper never steer felto. The answer has one
// layout, [length][document][identity][end mark]; felto takes the document
// only if all of it came and holds no NUL, the identity only if whole and
// terminated, and any byte that fits no answer (one a library wrote into the
// pipe itself) makes it no answer at all.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "kivofunc.h"
#include "utils.h"

namespace {

// The document's length when there is none.
constexpr std::uint64_t kNoDocument = UINT64_MAX;
// A length beyond this is no document's: a board's description is a few
// kilobytes, and a forged length must not make felto reserve what it says.
constexpr std::uint64_t kMaxDocumentBytes = 64ull << 20;
constexpr std::uint64_t kEndMark = 0x646e652d6f76696bull;  // "kivo-end"
constexpr std::size_t kMaxAnswerBytes = 8 + kMaxDocumentBytes + sizeof(KivoInfo) + 8;

// The helper's side: the pipe (-1 outside a helper) and what went into it.
int gAnswerFd = -1;
bool gDocumentSent = false;
bool gIdentitySent = false;

// A felto that stopped reading makes these fail; the query goes on.
void put(const void *data, std::size_t size) {
    write_all(gAnswerFd, data, size, INT64_MAX);
}

bool terminated(const std::array<char, kBoardFieldSize> &field) {
    return std::memchr(field.data(), '\0', field.size()) != nullptr;
}

}  // namespace

void answer_open(int fd) {
    gAnswerFd = fd;
    gDocumentSent = gIdentitySent = false;
}

void kivo_hand_over_document(const char *text, std::size_t size) {
    if (gAnswerFd < 0 || gDocumentSent) return;
    std::uint64_t length = size;
    put(&length, sizeof length);
    put(text, size);
    gDocumentSent = true;
}

void kivo_hand_over_identity() {
    if (gAnswerFd < 0 || gIdentitySent) return;
    if (!gDocumentSent) put(&kNoDocument, sizeof kNoDocument);
    gDocumentSent = true;
    put(&kivoInfo, sizeof kivoInfo);
    gIdentitySent = true;
}

void answer_finish() {
    if (gAnswerFd < 0) return;
    kivo_hand_over_identity();
    put(&kEndMark, sizeof kEndMark);
    gAnswerFd = -1;
}

bool answer_read(int fd, AnswerBytes &a) {
    if (!a.overflow && a.capacity - a.used < kReadQuantum && a.capacity < kMaxAnswerBytes) {
        std::size_t grown = a.capacity ? a.capacity * 2 : 4 * kReadQuantum;
        if (grown > kMaxAnswerBytes) grown = kMaxAnswerBytes;
        if (char *data = static_cast<char *>(std::realloc(a.data, grown))) {
            a.data = data;
            a.capacity = grown;
        } else {
            output_error("realloc()");
        }
    }
    char spill[kReadQuantum];
    std::size_t room = a.capacity - a.used;
    bool keep = !a.overflow && room > 0;
    char *into = keep ? a.data + a.used : spill;
    std::size_t size = keep ? (room < kReadQuantum ? room : kReadQuantum) : sizeof spill;
    ssize_t n;
    do n = ::read(fd, into, size);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return true;
    if (n < 0) output_error("read()");
    if (n <= 0) return false;
    if (keep)
        a.used += static_cast<std::size_t>(n);
    else
        a.overflow = true;
    return true;
}

void answer_release(AnswerBytes &a) {
    std::free(a.data);
    a = {};
}

// Each part is taken only whole; an answer cut short keeps the parts before
// the cut.
AnswerTaken answer_judge(const char *bytes, std::size_t len) {
    AnswerTaken got = {};
    std::size_t at = 0;
    auto take = [&](void *out, std::size_t size) {
        if (len - at < size) return false;
        std::memcpy(out, bytes + at, size);
        at += size;
        return true;
    };
    auto malformed = [&got] {
        std::free(got.document);
        got = {};
        got.malformed = true;
        return got;
    };
    std::uint64_t length = 0;
    if (!take(&length, sizeof length)) return got;
    if (length != kNoDocument) {
        if (length > kMaxDocumentBytes) return malformed();
        if (len - at < length) return got;
        if (std::memchr(bytes + at, '\0', length)) return malformed();
        got.document = static_cast<char *>(std::malloc(length + 1));
        if (!got.document) {
            output_error("malloc()");
            return got;
        }
        std::memcpy(got.document, bytes + at, length);
        got.document[length] = '\0';
        at += length;
    }
    if (!take(&got.identity, sizeof got.identity)) return got;
    if (!terminated(got.identity.board_name) || !terminated(got.identity.manufacturer)) return malformed();
    got.has_identity = true;
    std::uint64_t mark = 0;
    if (!take(&mark, sizeof mark)) return got;
    if (mark != kEndMark || at != len) return malformed();
    got.complete = true;
    return got;
}
