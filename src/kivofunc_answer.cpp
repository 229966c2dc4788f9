// The answer of the library's helper: what it found, handed over through a
// pipe as it comes and judged by felto once the helper is gone.
//
// Invariant: bytes from the helper never steer felto. The answer has one
// layout (the document's length and bytes, the identity, an end mark); felto
// takes the document only if all of it came and holds no NUL, the identity
// only if complete and terminated, and any byte that fits no answer (one a
// library wrote into the pipe itself) makes it no answer at all.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "kivofunc.h"
#include "utils.h"

namespace {

// The answer, in this order: the document's length (kNoDocument: none) and
// its bytes, the identity (a KivoInfo), and the end mark. Both ends are the
// same program, so the layout is shared as is.
constexpr std::uint64_t kNoDocument = UINT64_MAX;
// A length beyond this is no document's: a board's description is a few
// kilobytes, and a forged length must not make felto reserve what it says.
constexpr std::uint64_t kMaxDocumentBytes = 64ull << 20;
constexpr std::uint64_t kEndMark = 0x646e652d6f76696bull;  // "kivo-end"

// ---------------------------------------------------------------------------
// The helper's side.

// What of the answer is written next; the pipe is -1 outside a helper.
enum class Next : unsigned char { Document, Identity, EndMark, Nothing };
struct AnswerOut {
    int fd;
    Next next;
};
AnswerOut gAnswerOut = {-1, Next::Document};

// A felto that stopped reading makes these fail; the query goes on.
void put(const void *data, std::size_t size) {
    write_all(gAnswerOut.fd, data, size, INT64_MAX);
}

}  // namespace

void answer_open(int fd) {
    gAnswerOut = {fd, Next::Document};
}

void answer_finish() {
    if (gAnswerOut.fd < 0) return;
    kivo_hand_over_identity();
    if (gAnswerOut.next != Next::EndMark) return;
    put(&kEndMark, sizeof kEndMark);
    gAnswerOut.next = Next::Nothing;
}

void kivo_hand_over_document(const char *text, std::size_t size) {
    if (gAnswerOut.fd < 0 || gAnswerOut.next != Next::Document) return;
    std::uint64_t length = size;
    put(&length, sizeof length);
    put(text, size);
    gAnswerOut.next = Next::Identity;
}

void kivo_hand_over_identity() {
    if (gAnswerOut.fd < 0) return;
    if (gAnswerOut.next == Next::Document) {
        put(&kNoDocument, sizeof kNoDocument);
        gAnswerOut.next = Next::Identity;
    }
    if (gAnswerOut.next != Next::Identity) return;
    put(&kivoInfo, sizeof kivoInfo);
    gAnswerOut.next = Next::EndMark;
}

// ---------------------------------------------------------------------------
// felto's side.

namespace {

bool terminated(const std::array<char, kBoardFieldSize> &field) {
    return std::memchr(field.data(), '\0', field.size()) != nullptr;
}

// Where the current part's bytes go, and how many it has.
char *part_buffer(AnswerIn &a, std::size_t *size) {
    switch (a.part) {
    case AnswerPart::Length:
        *size = sizeof a.length;
        return reinterpret_cast<char *>(&a.length);
    case AnswerPart::Document:
        *size = static_cast<std::size_t>(a.length);
        return a.document;
    case AnswerPart::Identity:
        *size = sizeof a.identity;
        return reinterpret_cast<char *>(&a.identity);
    case AnswerPart::EndMark:
        *size = sizeof a.end_mark;
        return reinterpret_cast<char *>(&a.end_mark);
    case AnswerPart::Finished:
        break;
    }
    *size = 0;
    return nullptr;
}

// The current part is whole: check it and go to the next.
void next_part(AnswerIn &a) {
    a.got = 0;
    switch (a.part) {
    case AnswerPart::Length:
        if (a.length == kNoDocument) {
            a.part = AnswerPart::Identity;
            return;
        }
        a.document = a.length <= kMaxDocumentBytes ? static_cast<char *>(std::malloc(a.length + 1)) : nullptr;
        if (!a.document && a.length <= kMaxDocumentBytes) output_error("malloc()");
        a.malformed = !a.document;
        a.part = a.document ? AnswerPart::Document : AnswerPart::Finished;
        return;
    case AnswerPart::Document:
        a.document[a.length] = '\0';
        a.malformed = std::strlen(a.document) != a.length;
        a.part = a.malformed ? AnswerPart::Finished : AnswerPart::Identity;
        return;
    case AnswerPart::Identity:
        a.malformed = !terminated(a.identity.board_name) || !terminated(a.identity.manufacturer);
        a.part = a.malformed ? AnswerPart::Finished : AnswerPart::EndMark;
        return;
    case AnswerPart::EndMark:
        a.malformed = a.end_mark != kEndMark;
        a.part = AnswerPart::Finished;
        return;
    case AnswerPart::Finished:
        return;
    }
}

}  // namespace

// Bytes after the end mark make the answer malformed; they are read all the
// same, so that a writer is never left waiting.
bool answer_read(int fd, AnswerIn &a) {
    for (;;) {
        char spill[256];
        std::size_t size = 0;
        char *into = part_buffer(a, &size);
        if (!into) {
            into = spill;
            size = sizeof spill;
        } else if (a.got == size) {
            next_part(a);
            continue;
        } else {
            into += a.got;
            size -= a.got;
        }
        ssize_t n = ::read(fd, into, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n < 0) output_error("read()");
        if (n <= 0) return false;
        if (a.part == AnswerPart::Finished)
            a.malformed = true;
        else
            a.got += static_cast<std::size_t>(n);
    }
}


bool answer_complete(const AnswerIn &a) {
    return !a.malformed && a.part == AnswerPart::Finished;
}

void answer_take(AnswerIn &a, char **document, KivoInfo *identity) {
    if (!a.malformed && a.document && a.part > AnswerPart::Document)
        *document = a.document;
    else
        std::free(a.document);
    a.document = nullptr;
    if (!a.malformed && a.part > AnswerPart::Identity) *identity = a.identity;
}
