// The helper's answer, in this process: what the helper's side writes, cut
// short, forged or followed by bytes of no answer, and what felto takes of
// it once the helper is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "kivofunc.h"
#include "utils.h"

namespace {

// Builds the byte stream the helper writes, damages it in a chosen way, and checks what the
// reading side accepts. Each row makes its bytes with helper_answer or length_bytes, feed passes
// them through a pipe to answer_read and answer_judge, and the test compares the resulting Taken
// with the row. A stream that stops early keeps the parts that arrived whole, while one that fits
// no answer yields nothing. helper_answer borrows the global kivoInfo and puts it back, so rows do
// not affect one another.
constexpr const char *kDocument = R"({"Platform Information": {"e": []}})";

// The bytes the helper's side writes for a query that found the document
// (or none) and the identity KX-310 by Orrin.
std::string helper_answer(bool with_document) {
    int fds[2];
    // Everything is written before anything is read, so the answer has to fit in the pipe's
    // buffer; with O_NONBLOCK an overfull pipe makes a write fail instead of hanging the test.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return "";
    KivoInfo saved = kivoInfo;
    std::snprintf(kivoInfo.board_name.data(), kBoardFieldSize, "KX-310");
    std::snprintf(kivoInfo.manufacturer.data(), kBoardFieldSize, "Orrin");
    answer_open(fds[1]);
    if (with_document) kivo_hand_over_document(kDocument, std::strlen(kDocument));
    kivo_hand_over_identity();
    answer_finish();
    // Detaches the writer before the descriptor is closed, since the next pipe may get the same
    // number.
    answer_open(-1);
    kivoInfo = saved;
    ::close(fds[1]);
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return bytes;
}

// The length goes out as eight bytes in the machine's own byte order.
std::string length_bytes(std::uint64_t length) { return std::string(reinterpret_cast<const char *>(&length), 8); }

struct Taken {
    // Both flags false means cut short: document and board may still hold what came whole before
    // the cut.
    bool complete = false;
    bool malformed = false;
    std::string document;  // "" for none
    std::string board;     // "" for none
};

// Feeds bytes to felto's side as a closed pipe would bring them, in small
// pieces, and takes what it judges whole.
Taken feed(const std::string &bytes) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    AnswerBytes a{};
    // Seven bytes never line up with the eight-byte length, so even that field arrives split, as 7
    // and 1. Each piece is read before the next is written, so the pipe cannot fill up.
    for (std::size_t at = 0; at < bytes.size(); at += 7) {
        std::size_t n = std::min<std::size_t>(7, bytes.size() - at);
        EXPECT_EQ(::write(fds[1], bytes.data() + at, n), static_cast<ssize_t>(n));
        EXPECT_TRUE(answer_read(fds[0], a));
    }
    ::close(fds[1]);
    EXPECT_FALSE(answer_read(fds[0], a)) << "the end of the pipe ends the answer";
    ::close(fds[0]);
    AnswerTaken got = answer_judge(a.data, a.used);
    // The document is read after this release and freed on its own, so it must not point into the
    // answer's buffer.
    answer_release(a);
    Taken t;
    t.complete = got.complete;
    t.malformed = got.malformed;
    if (got.document) t.document = got.document;
    std::free(got.document);
    if (got.has_identity) t.board = got.identity.board_name.data();
    return t;
}

struct AnswerCase {
    const char *name;
    // A function rather than a string, so the bytes are made while the test runs and not during
    // static initialisation.
    std::function<std::string()> bytes;
    bool complete, malformed;
    const char *document, *board;
};

void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class Answer : public testing::TestWithParam<AnswerCase> {};

TEST_P(Answer, OnlyWhatCameWholeIsTaken) {
    const AnswerCase &c = GetParam();
    Taken t = feed(c.bytes());
    EXPECT_EQ(t.complete, c.complete);
    EXPECT_EQ(t.malformed, c.malformed);
    EXPECT_EQ(t.document, c.document);
    EXPECT_EQ(t.board, c.board);
}

// 8 length bytes and 35 of text give 43: a cut at 42 loses the document, a cut at 43 keeps it.
const std::size_t kDocumentEnd = 8 + std::strlen(kDocument);

const AnswerCase kAnswers[] = {
    {"whole", [] { return helper_answer(true); }, true, false, kDocument, "KX-310"},
    {"no_document", [] { return helper_answer(false); }, true, false, "", "KX-310"},
    {"nothing", [] { return std::string(); }, false, false, "", ""},
    {"cut_in_the_length", [] { return helper_answer(true).substr(0, 5); }, false, false, "", ""},
    {"cut_in_the_document", [] { return helper_answer(true).substr(0, kDocumentEnd - 1); }, false, false, "", ""},
    {"cut_after_the_document", [] { return helper_answer(true).substr(0, kDocumentEnd); }, false, false, kDocument,
     ""},
    {"cut_in_the_identity", [] { return helper_answer(true).substr(0, kDocumentEnd + 150); }, false, false,
     kDocument, ""},
    {"cut_before_the_end_mark", [] { return helper_answer(true).substr(0, kDocumentEnd + sizeof(KivoInfo)); },
     false, false, kDocument, "KX-310"},
    // Bytes that fit no answer make it none at all.
    {"a_byte_after_the_end_mark", [] { return helper_answer(true) + "x"; }, false, true, "", ""},
    {"a_second_answer_after_the_first", [] { return helper_answer(true) + helper_answer(true); }, false, true, "",
     ""},
    {"garbage_before_the_answer", [] { return std::string(64, 'A') + helper_answer(true); }, false, true, "", ""},
    {"a_length_no_document_has", [] { return length_bytes(1ull << 62) + "{}"; }, false, true, "", ""},
    {"a_nul_inside_the_document", [] { return length_bytes(3) + std::string("a\0b", 3); }, false, true, "", ""},
    {"an_identity_without_its_terminator",
     [] {
         std::string bytes = helper_answer(false);
         // Skips the 8 length bytes, which are present even without a document, and overwrites the
         // start of the identity, where the board name lies.
         bytes.replace(8, 100, std::string(100, 'K'));
         return bytes;
     },
     false, true, "", ""},
    {"a_wrong_end_mark",
     [] {
         std::string bytes = helper_answer(true);
         // Flips one bit and leaves the length alone, so only the mark's value can give the stream
         // away.
         bytes.back() ^= 1;
         return bytes;
     },
     false, true, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Streams, Answer, testing::ValuesIn(kAnswers),
                         [](const testing::TestParamInfo<AnswerCase> &i) { return std::string(i.param.name); });

}  // namespace
