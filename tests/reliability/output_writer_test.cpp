// felto's one writer, in this process: whatever its stream is (a pipe whose
// reader stopped reading, a socket, a file), a write never blocks, lines keep
// their order, an overflow is counted and reported where it happened, and the
// inherited description that the child shares is left as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files.h"
#include "pipes.h"
#include "utils.h"

namespace {

using namespace felto_test;

// Puts fd in place of this process's stderr for one test and lets the writer
// take it as felto's stream; the old stderr comes back afterwards. A write
// that blocks would hang the test, so an alarm ends it instead.
class StderrIs {
public:
    explicit StderrIs(int fd) : saved_(::dup(STDERR_FILENO)) {
        ::dup2(fd, STDERR_FILENO);
        output_open_streams();
        ::alarm(20);
    }
    ~StderrIs() {
        ::alarm(0);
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

// What the stream holds now and what the writer adds while it is given
// chances to flush, past the first skip bytes (the filler).
std::string drain(int fd, std::size_t skip) {
    std::string got = read_while_flowing(fd, 200ms, output_flush);
    return got.substr(std::min(skip, got.size()));
}

std::string numbered(int i) { return "line " + std::to_string(i); }

std::string lines_from(int first, int last) {
    std::string s;
    for (int i = first; i <= last; ++i) s += numbered(i) + "\n";
    return s;
}

TEST(OutputWriter, LinesForAFullPipeWaitAndFollowInOrderOnceItDrains) {
    Pipe pipe;
    StderrIs err(pipe.write);
    std::size_t junk = fill_until_full(pipe.write);
    for (int i = 1; i <= 20; ++i) write_line(numbered(i));  // none of these may block
    EXPECT_TRUE(output_pending());
    EXPECT_EQ(drain(pipe.read, junk), lines_from(1, 20));
    EXPECT_FALSE(output_pending());
    write_line("after");
    EXPECT_EQ(drain(pipe.read, 0), "after\n");
}

TEST(OutputWriter, OverflowIsCountedAndReportedWhereTheLinesWentMissing) {
    Pipe pipe;
    StderrIs err(pipe.write);
    std::size_t junk = fill_until_full(pipe.write);
    // 9-byte lines: the backlog holds the first ones; the rest are lost.
    const int total = 1000;
    for (int i = 1; i <= total; ++i) write_line("L" + std::to_string(1000 + i));
    std::string got = drain(pipe.read, junk);
    write_line("after");
    got += drain(pipe.read, 0);

    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(got.substr(start, nl - start));
    ASSERT_GE(lines.size(), 3u) << got;
    // The kept lines are the first ones, whole and in order.
    std::size_t kept = lines.size() - 2;
    for (std::size_t i = 0; i < kept; ++i) ASSERT_EQ(lines[i], "L" + std::to_string(1001 + i)) << i;
    EXPECT_EQ(lines[kept], std::to_string(total - kept) + " lines lost while the stream was full");
    EXPECT_EQ(lines.back(), "after");
}

// Once a line is lost, a shorter one that would still fit is lost too: no
// line may slip past the gap, which the report marks.
TEST(OutputWriter, NoLineSlipsPastTheGapOfALoss) {
    Pipe pipe;
    StderrIs err(pipe.write);
    std::size_t junk = fill_until_full(pipe.write);
    for (int i = 1; i <= 1000; ++i) write_line("L" + std::to_string(1000 + i));  // overflows
    write_line("z");  // two bytes: room is left for it in the backlog
    std::string got = drain(pipe.read, junk);
    std::size_t report = got.find(" lines lost while the stream was full\n");
    ASSERT_NE(report, std::string::npos) << got;
    EXPECT_EQ(got.find("\nz\n"), std::string::npos) << "a line was kept after the gap: " << got.substr(report > 40 ? report - 40 : 0);
}

// The child shares the inherited description: felto must not make it
// non-blocking, or the child's own writes would start to fail with EAGAIN.
TEST(OutputWriter, InheritedDescriptionStaysBlocking) {
    Pipe pipe;
    StderrIs err(pipe.write);
    fill_until_full(pipe.write);
    write_line("x");
    EXPECT_FALSE(::fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(::fcntl(pipe.write, F_GETFL) & O_NONBLOCK);
}

TEST(OutputWriter, FullSocketNeverBlocksAndKeepsTheOrder) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    {
        StderrIs err(sv[0]);
        std::size_t junk = fill_until_full(sv[0]);
        for (int i = 1; i <= 20; ++i) write_line(numbered(i));
        EXPECT_EQ(drain(sv[1], junk), lines_from(1, 20));
        EXPECT_FALSE(::fcntl(sv[0], F_GETFL) & O_NONBLOCK);
    }
    ::close(sv[0]);
    ::close(sv[1]);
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

// A reader that went away: the line is lost with the stream, nothing waits.
TEST(OutputWriter, BrokenPipeDropsTheBacklog) {
    Pipe pipe;
    StderrIs err(pipe.write);
    fill_until_full(pipe.write);
    write_line("waits");
    EXPECT_TRUE(output_pending());
    pipe.close_read();
    auto old = ::signal(SIGPIPE, SIG_IGN);  // as felto itself ignores it
    output_flush();
    ::signal(SIGPIPE, old);
    EXPECT_FALSE(output_pending());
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

}  // namespace
