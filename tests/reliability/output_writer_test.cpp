// felto's one writer, in this process: whatever its stream is (a pipe whose
// reader stopped reading, a socket, a terminal, a file, a device that fails),
// a write never blocks beyond its deadline, a line goes out whole or is
// counted as lost, the count is reported before the next line that gets
// through, and the inherited description that the child shares is left as it
// was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>

#include "files.h"
#include "pipes.h"
#include "utils.h"

namespace {

using namespace felto_test;
using Clock = std::chrono::steady_clock;

// Puts fd in place of this process's stderr for one test and lets the writer
// take it as felto's stream; the old stderr comes back afterwards.
class StderrIs {
public:
    explicit StderrIs(int fd) : saved_(::dup(STDERR_FILENO)) {
        ::dup2(fd, STDERR_FILENO);
        output_open_streams();
    }
    ~StderrIs() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        output_open_streams();
    }
    StderrIs(const StderrIs &) = delete;
    StderrIs &operator=(const StderrIs &) = delete;

private:
    int saved_;
};

void write_line(const std::string &line) {
    std::string text = line + "\n";
    output_write(OutputStream::Err, Severity::Info, text.data(), text.size());
}

// Writes count lines; how long that took.
Clock::duration write_lines(int count) {
    auto began = Clock::now();
    for (int i = 1; i <= count; ++i) write_line("line " + std::to_string(i));
    return Clock::now() - began;
}

// Each write may wait a tenth of a second at most; this leaves a wide margin
// for a loaded machine and still catches a write that waits for room.
constexpr auto kNeverBlocked = std::chrono::seconds(2);

const std::string kReport20 = "20 lines lost while the stream was full\n";

// A stream whose reader stopped reading: a pipe, a socket (sent to without
// waiting) or a terminal (which felto could not open again anyway). Each
// line is refused at once, counted, and the count reported before the next
// line that gets through; the description, which the child shares, stays
// blocking, or the child's own writes would start to fail with EAGAIN.
enum class StreamKind { Pipe, Socket, Terminal };

struct FullStreamCase {
    const char *name;
    StreamKind kind;
};

void PrintTo(const FullStreamCase &c, std::ostream *os) { *os << c.name; }

class FullStream : public testing::TestWithParam<FullStreamCase> {
protected:
    // The stream's two ends: felto writes into one, the test reads the other.
    void SetUp() override {
        switch (GetParam().kind) {
        case StreamKind::Pipe:
            writer_ = pipe_.write;
            reader_ = pipe_.read;
            break;
        case StreamKind::Socket:
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_), 0);
            writer_ = sockets_[0];
            reader_ = sockets_[1];
            break;
        case StreamKind::Terminal:
            ASSERT_GE(pty_.slave, 0);
            writer_ = pty_.slave;
            reader_ = pty_.master;
            break;
        }
    }
    void TearDown() override {
        for (int fd : sockets_)
            if (fd >= 0) ::close(fd);
    }
    // What the reader finds once it holds at least that many bytes (or
    // after two seconds), and whatever comes on their heels.
    std::string read_at_least(std::size_t bytes) {
        std::string got;
        wait_until(
            [&] {
                got += read_available(reader_);
                return got.size() >= bytes;
            },
            std::chrono::seconds(2), std::chrono::milliseconds(1));
        return got + read_while_flowing(reader_, std::chrono::milliseconds(50));
    }

    Pipe pipe_;
    Pty pty_;
    int sockets_[2] = {-1, -1};
    int writer_ = -1, reader_ = -1;
};

TEST_P(FullStream, LinesAreRefusedAtOnceCountedAndReportedBeforeTheNextLine) {
    StderrIs err(writer_);
    std::size_t filler = fill_until_full(writer_);
    EXPECT_LT(write_lines(20), kNeverBlocked);
    EXPECT_FALSE(::fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(::fcntl(writer_, F_GETFL) & O_NONBLOCK);
    std::string drained = read_at_least(filler);  // the reader reads again
    EXPECT_EQ(drained.size(), filler);
    EXPECT_EQ(drained.find("line"), std::string::npos) << "a line went out after the stream was full";
    write_line("after");
    EXPECT_EQ(read_at_least(kReport20.size() + 6), kReport20 + "after\n");
    write_line("next");
    EXPECT_EQ(read_at_least(5), "next\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, FullStream,
                         testing::Values(FullStreamCase{"Pipe", StreamKind::Pipe},
                                         FullStreamCase{"Socket", StreamKind::Socket},
                                         FullStreamCase{"Terminal", StreamKind::Terminal}),
                         [](const testing::TestParamInfo<FullStreamCase> &i) { return std::string(i.param.name); });

// A line longer than the room a terminal has just found (and shorter than
// the longest line felto writes, which is cut to its buffer): the write ends
// by its deadline whatever the terminal does; the line goes out whole, or
// counts as lost, and then whatever part of it went out ends where the
// report begins.
TEST(OutputWriter, ALineLongerThanTheTerminalsRoomEndsByTheDeadline) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    StderrIs err(pty.slave);
    fill_until_full(pty.slave);
    char some[300];
    ASSERT_GT(::read(pty.master, some, sizeof some), 0);  // a little room again
    std::string long_line(2000, 'x');
    auto began = Clock::now();
    write_line(long_line);
    EXPECT_LT(Clock::now() - began, kNeverBlocked);
    std::string got = read_while_flowing(pty.master, std::chrono::milliseconds(200));
    write_line("after");
    got += read_while_flowing(pty.master, std::chrono::milliseconds(200));
    if (got.find(long_line + "\nafter\n") != std::string::npos) return;  // the terminal had room for it
    std::size_t report = got.find("1 lines lost while the stream was full\nafter\n");
    ASSERT_NE(report, std::string::npos) << got.substr(got.size() > 200 ? got.size() - 200 : 0);
    if (got.find('x') < report) {
        EXPECT_EQ(got[report - 1], '\n') << "the report does not start a line";
    }
}

// A file keeps one offset that felto and its child share: felto's lines and
// the child's (here, this process's own writes to fd 2) never overwrite
// each other.
TEST(OutputWriter, FileStreamSharesTheOffsetWithTheChild) {
    char path[] = "/tmp/felto-output-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        StderrIs err(fd);
        write_line("felto 1");
        ASSERT_EQ(::write(STDERR_FILENO, "child 1\n", 8), 8);
        write_line("felto 2");
    }
    char buf[128] = {};
    ASSERT_GT(::pread(fd, buf, sizeof buf - 1, 0), 0);
    EXPECT_STREQ(buf, "felto 1\nchild 1\nfelto 2\n");
    ::close(fd);
    ::unlink(path);
}

// Streams that refuse every write with an error of their own: each refused
// line is counted like one a full stream refused, and the count is reported
// once the stream behind the descriptor takes lines again (here a pipe put
// in its place).
struct RefusingStream {
    const char *what;
    int (*open)(Pty &pty, Pipe &pipe);  // the descriptor that refuses
};

const RefusingStream kRefusingStreams[] = {
    {"ENOSPC: /dev/full", [](Pty &, Pipe &) { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
    {"EIO: a terminal whose other end is closed",
     [](Pty &pty, Pipe &) {
         pty.close_master();
         return ::dup(pty.slave);
     }},
    {"EPIPE: a pipe without a reader",
     [](Pty &, Pipe &pipe) {
         pipe.close_read();
         return ::dup(pipe.write);
     }},
};

TEST(OutputWriter, LinesRefusedWithAnErrorAreCountedAndReported) {
    auto old = ::signal(SIGPIPE, SIG_IGN);  // as felto itself ignores it
    for (const RefusingStream &c : kRefusingStreams) {
        SCOPED_TRACE(c.what);
        Pty pty;
        Pipe refusing_pipe, later;
        int fd = c.open(pty, refusing_pipe);
        ASSERT_GE(fd, 0);
        StderrIs err(fd);
        EXPECT_LT(write_lines(20), kNeverBlocked);
        ::dup2(later.write, STDERR_FILENO);  // the same descriptor, now a stream that takes lines
        write_line("after");
        EXPECT_EQ(read_available(later.read), kReport20 + "after\n");
        ::close(fd);
    }
    ::signal(SIGPIPE, old);
}

// A loss that no later line carries (felto's last lines, as before it leaves
// with WDT=0) gets one last try when the process exits.
TEST(OutputWriter, ACountNotYetReportedGetsOneLastTryAtExit) {
    Pipe pipe;
    std::size_t filler = fill_until_full(pipe.write);
    Pipe written, go;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(pipe.write, STDERR_FILENO);
        output_open_streams();
        for (int i = 1; i <= 3; ++i) write_line("line " + std::to_string(i));
        char byte = 'w';
        [[maybe_unused]] ssize_t n = ::write(written.write, &byte, 1);
        n = ::read(go.read, &byte, 1);  // until the reader reads again
        std::exit(0);
    }
    pipe.close_write();
    written.close_write();
    char byte;
    ASSERT_EQ(::read(written.read, &byte, 1), 1) << "the child ended before writing its lines";
    std::string got;
    while (got.size() < filler) got += read_while_flowing(pipe.read, std::chrono::milliseconds(100));
    ASSERT_EQ(::write(go.write, "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    got += read_while_flowing(pipe.read, std::chrono::milliseconds(100));
    EXPECT_EQ(got.substr(filler), "3 lines lost while the stream was full\n");
}

// The journal names its stream in JOURNAL_STREAM ("<device>:<inode>"). A
// line to that stream starts with its priority, which journald strips and
// keeps; to any other stream the line stays exactly as it is.
TEST(OutputWriter, PriorityPrefixOnlyWhenTheStreamIsTheJournal) {
    TempDir dir;
    struct Case {
        const char *what;
        bool named;
        const char *expected;
    };
    const Case cases[] = {
        {"stream named by JOURNAL_STREAM", true, "<7>debug\n<4>warning\n<3>fatal\n"},
        {"another stream", false, "debug\nwarning\nfatal\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file(std::string("journal-") + (c.named ? "named" : "other"));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(::fstat(fd, &st), 0);
        std::string named = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (c.named ? 0 : 1));
        ::setenv("JOURNAL_STREAM", named.c_str(), 1);
        {
            StderrIs err(fd);
            output_write(OutputStream::Err, Severity::Debug, "debug\n", 6);
            output_write(OutputStream::Err, Severity::Warning, "warning\n", 8);
            output_write(OutputStream::Err, Severity::Error, "fatal\n", 6);
            ::unsetenv("JOURNAL_STREAM");
        }
        ::close(fd);
        EXPECT_EQ(read_file(path), c.expected);
    }
}

// Whatever a line carries from outside (a board name, a configuration value,
// a library's own line), only its final line feed reaches the stream as a
// control character: nothing can start a line of its own, forge the
// journal's priority for it, or reach a terminal as a control sequence.
TEST(OutputWriter, ControlBytesInsideALineAreEscaped) {
    TempDir dir;
    struct Case {
        const char *what;
        std::string text;
        const char *expected;
    };
    const Case cases[] = {
        {"a forged line with a priority", "board name = KX\n<0>READY=1\n", "<7>board name = KX\\x0a<0>READY=1\n"},
        {"terminal controls and a tab", std::string("a\x1b[2J\tb\r\x7f\0c\n", 12),
         "<7>a\\x1b[2J\\x09b\\x0d\\x7f\\x00c\n"},
        {"UTF-8 stays", "Größe\n", "<7>Größe\n"},
        {"no final line feed", "cut\x01", "<7>cut\\x01"},
        // A priority prefix of its own at the start of the text is not
        // felto's: it stays visible, and is no prefix.
        {"a borrowed priority", "<0>vendor: bus reset\n", "<7>\\x3c0>vendor: bus reset\n"},
        {"a wider borrowed priority", "<13>x\n", "<7>\\x3c13>x\n"},
        {"a less-than that is no prefix", "<b> ok\n", "<7><b> ok\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("controls");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(::fstat(fd, &st), 0);
        std::string named = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        ::setenv("JOURNAL_STREAM", named.c_str(), 1);
        {
            StderrIs err(fd);
            output_write(OutputStream::Err, Severity::Debug, c.text.data(), c.text.size());
            ::unsetenv("JOURNAL_STREAM");
        }
        ::close(fd);
        EXPECT_EQ(read_file(path), c.expected);
    }
}

// The longest message, all of it control bytes, is escaped whole.
TEST(OutputWriter, AMessageOfControlBytesIsEscapedWhole) {
    std::string text(511, '\x1b');
    char out[4 * 511];
    EXPECT_EQ(make_text_safe(out, sizeof out, text.data(), text.size()), sizeof out);
    EXPECT_EQ(std::string(out, 8), "\\x1b\\x1b");
    // Where an escape does not fit whole, it is left out whole.
    EXPECT_EQ(make_text_safe(out, 6, text.data(), text.size()), 4u);
}

// Text from outside becomes valid UTF-8 without a control character:
// well-formed sequences stay as they are, and a control or a byte of no
// well-formed sequence becomes "\xNN" of each of its bytes.
struct SafeTextCase {
    const char *name;
    std::string text;
    std::string safe;
};

void PrintTo(const SafeTextCase &c, std::ostream *os) { *os << c.name; }

class SafeText : public ::testing::TestWithParam<SafeTextCase> {};

TEST_P(SafeText, IsValidUtf8WithoutControls) {
    const SafeTextCase &c = GetParam();
    char out[256];
    std::size_t len = make_text_safe(out, sizeof out, c.text.data(), c.text.size());
    EXPECT_EQ(std::string(out, len), c.safe);
}

const SafeTextCase kSafeText[] = {
    {"ascii", "KX-310 rev. 2", "KX-310 rev. 2"},
    {"c0_and_del", std::string("a\0b\x1b[2J\t\x7f", 9), "a\\x00b\\x1b[2J\\x09\\x7f"},
    {"two_bytes_kept", "Gr\xc3\xb6\xc3\x9f" "e", "Gr\xc3\xb6\xc3\x9f" "e"},
    {"three_bytes_kept", "\xe2\x82\xac \xef\xbf\xbd", "\xe2\x82\xac \xef\xbf\xbd"},
    {"four_bytes_kept", "\xf0\x9f\x94\xa7 \xf4\x8f\xbf\xbf", "\xf0\x9f\x94\xa7 \xf4\x8f\xbf\xbf"},
    {"c1_as_utf8", "\xc2\x9b" "2J \xc2\x80 \xc2\x9f \xc2\xa0", "\\xc2\\x9b" "2J \\xc2\\x80 \\xc2\\x9f \xc2\xa0"},
    {"c1_as_a_raw_byte", "\x9b" "2J", "\\x9b" "2J"},
    {"latin1", "M\xfcller", "M\\xfcller"},
    {"stray_continuation", "a\x80\xbf", "a\\x80\\xbf"},
    {"overlong_two", "\xc0\xaf \xc1\xbf", "\\xc0\\xaf \\xc1\\xbf"},
    {"overlong_three", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"overlong_four", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"above_10ffff", "\xf4\x90\x80\x80 \xf5\x80\x80\x80", "\\xf4\\x90\\x80\\x80 \\xf5\\x80\\x80\\x80"},
    {"lead_without_its_continuation", "\xc3 \xe2\x82 x", "\\xc3 \\xe2\\x82 x"},
    {"cut_at_the_end", "ok\xe2\x82", "ok\\xe2\\x82"},
    {"cut_four_at_the_end", "ok\xf0\x9f\x94", "ok\\xf0\\x9f\\x94"},
};

INSTANTIATE_TEST_SUITE_P(Bytes, SafeText, ::testing::ValuesIn(kSafeText),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
