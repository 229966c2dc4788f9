// The hardware library's query keeps its bounds whatever the library does:
// a library that never stops logging is a library that hangs (the deadline
// comes, its group is killed and the job starts, whatever felto's stdout
// is); nothing it does to its standard input reaches the job; and a stop
// signal while it hangs ends the helper's group before felto goes, even
// when the library has taken the helper's parent-death signal for itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "emulation.h"
#include "felto_run.h"
#include "files.h"
#include "pipes.h"
#include "proc.h"
#include "text.h"

namespace {

using namespace felto_test;

// ---------------------------------------------------------------------------
// A library that floods its stdout from KivoIoTInitialize on. felto's
// stdout, where the lines go, is a file, a pipe the test reads, a pipe
// nobody reads, or the journal's socket read by the test.

enum class Stdout { File, ReadPipe, FullPipe, JournalSocket };

struct FloodCase {
    const char *name;
    Stdout kind;
};

void PrintTo(const FloodCase &c, std::ostream *os) { *os << c.name; }

// Reads fd until its end, counting the bytes, in a thread of its own.
class Drain {
public:
    explicit Drain(int fd) : fd_(fd), thread_([this] {
        char buf[65536];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) != 0;)
            if (n > 0) bytes_ += static_cast<std::size_t>(n);
            else if (errno != EINTR) break;
    }) {}
    ~Drain() { thread_.join(); }
    std::size_t bytes() const { return bytes_; }

private:
    int fd_;
    std::atomic<std::size_t> bytes_{0};
    std::thread thread_;
};

class LibraryFlood : public testing::TestWithParam<FloodCase> {};

TEST_P(LibraryFlood, IsAHungLibraryAndTheJobStartsAtTheDeadline) {
    const FloodCase &c = GetParam();
    TempDir dir;
    std::string launched = dir.file("launched");
    Felto::install(dir, Ini().process_name("touch").parameter(launched).wdt(0), felto_fastpass_binary());
    RunOptions options = stand_in({{"KIVO_STUB_FLOOD", "KivoIoTInitialize"}});
    // A flood takes all the CPU it gets, and felto relays it as fast: at the
    // lowest priority it takes only what the tests beside it leave.
    options.prefix = {"/usr/bin/nice", "-n", "19"};
    Pipe pipe;
    int socks[2] = {-1, -1};
    switch (c.kind) {
    case Stdout::File:
        break;
    case Stdout::ReadPipe:
    case Stdout::FullPipe:
        options.stdout_fd = pipe.write;
        if (c.kind == Stdout::FullPipe) fill_until_full(pipe.write);
        break;
    case Stdout::JournalSocket: {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks), 0);
        struct stat st;
        ASSERT_EQ(::fstat(socks[0], &st), 0);
        options.stdout_fd = socks[0];
        options.env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        break;
    }
    }
    Felto felto;
    ASSERT_TRUE(felto.start(dir, options));
    // felto holds its own copies of the write ends now.
    pipe.close_write();
    if (socks[0] >= 0) ::close(socks[0]);
    std::unique_ptr<Drain> drain;
    if (c.kind == Stdout::ReadPipe) drain = std::make_unique<Drain>(pipe.read);
    if (c.kind == Stdout::JournalSocket) drain = std::make_unique<Drain>(socks[1]);

    // The deadline of the fast-pass build is 3 s; the kill grace adds 1 s.
    ExitStatus end = felto.wait_exit(20s);
    EXPECT_EQ(end, Exited(0)) << felto.err();
    EXPECT_TRUE(wait_until([&] { return file_exists(launched); }, 10s)) << "the job was never launched";
    EXPECT_EQ(count_lines(felto.err(), "libKivoIoT.so failed: no answer within 3 s"), 1) << felto.err();
    felto.end_all();
    drain.reset();
    if (socks[1] >= 0) ::close(socks[1]);
}

INSTANTIATE_TEST_SUITE_P(Stdouts, LibraryFlood,
                         testing::Values(FloodCase{"File", Stdout::File}, FloodCase{"ReadPipe", Stdout::ReadPipe},
                                         FloodCase{"FullPipe", Stdout::FullPipe},
                                         FloodCase{"JournalSocket", Stdout::JournalSocket}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A library that makes its standard input non-blocking: the helper's is
// /dev/null of its own, so the job's, which is felto's, stays as it was.

TEST(LibraryStdin, ANonBlockingStdinNeverReachesTheJob) {
    TempDir dir;
    Felto::install(dir, Ini().process_name("sleep").parameter("60"), felto_fastpass_binary());
    Felto felto;
    ASSERT_TRUE(felto.start(dir, stand_in({{"KIVO_STUB_STDIN_NONBLOCK", "1"}})));
    std::vector<pid_t> job;
    ASSERT_TRUE(wait_until([&] { return !(job = felto.program_children()).empty(); }, 15s)) << felto.err();
    std::string info = read_file("/proc/" + std::to_string(job[0]) + "/fdinfo/0");
    auto at = info.find("flags:");
    ASSERT_NE(at, std::string::npos) << info;
    long flags = std::strtol(info.c_str() + at + 6, nullptr, 8);
    EXPECT_EQ(flags & O_NONBLOCK, 0) << "the job's stdin was made non-blocking: " << info;
    EXPECT_EQ(felto.stop(SIGTERM, 15s), Exited(0));
}

// ---------------------------------------------------------------------------
// A stop signal while the library hangs: felto dies by it, as it does before
// its handlers exist, and the helper's group goes first, even when the
// library has caught or blocked the signal its helper's parent-death relies
// on.

struct StopDuringQueryCase {
    const char *how;  // KIVO_STUB_TOP_SIGNAL
    int sig;
};

void PrintTo(const StopDuringQueryCase &c, std::ostream *os) { *os << c.how << "_" << sigabbrev_np(c.sig); }

class StopDuringQuery : public testing::TestWithParam<StopDuringQueryCase> {};

TEST_P(StopDuringQuery, EndsTheHelpersGroupAndFeltoDiesByTheSignal) {
    const StopDuringQueryCase &c = GetParam();
    TempDir dir;
    std::string log = dir.file("library.log");
    Felto::install(dir, Ini().process_name("sleep").parameter("60"), felto_binary());
    Felto felto;
    ASSERT_TRUE(felto.start(dir, stand_in({{"KIVO_STUB_HANG", "KivoIoTGetPFCapabilityString"},
                                           {"KIVO_STUB_TOP_SIGNAL", c.how},
                                           {"KIVO_STUB_LOG", log}})));
    ASSERT_TRUE(wait_until([&] { return read_file(log).find("KivoIoTGetPFCapabilityString") != std::string::npos; },
                           15s))
        << felto.err();
    std::vector<pid_t> helper = felto.children();
    ASSERT_EQ(helper.size(), 1u);
    ASSERT_TRUE(felto.signal(c.sig));
    EXPECT_EQ(felto.wait_exit(15s), KilledBy(c.sig));
    EXPECT_TRUE(wait_until([&] { return !process_alive(helper[0]); }, 10s))
        << "the library's helper outlived felto";
}

INSTANTIATE_TEST_SUITE_P(TopSignal, StopDuringQuery,
                         testing::Values(StopDuringQueryCase{"handle", SIGTERM}, StopDuringQueryCase{"block", SIGTERM},
                                         StopDuringQueryCase{"handle", SIGINT}),
                         [](const auto &info) {
                             return std::string(info.param.how) + "_" + sigabbrev_np(info.param.sig);
                         });

// ---------------------------------------------------------------------------
// A library that starts a daemon of its own (fork, setsid, fork): the daemon
// left the helper's group and session, but not felto's tree. It is gone
// before the job is launched.

class LibraryDaemon : public testing::TestWithParam<const char *> {};

TEST_P(LibraryDaemon, IsGoneBeforeTheJobIsLaunched) {
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorSubreaper);
    TempDir dir;
    std::string log = dir.file("library.log");
    Felto::install(dir, Ini().process_name("sleep").parameter("60"), felto_fastpass_binary());
    Felto felto;
    ASSERT_TRUE(felto.start(dir, stand_in({{"KIVO_STUB_DAEMON", GetParam()}, {"KIVO_STUB_LOG", log}})));
    std::vector<pid_t> job;
    ASSERT_TRUE(wait_until([&] { return !(job = felto.program_children()).empty(); }, 15s)) << felto.err();
    std::vector<std::string> daemons;
    for (const auto &line : split_lines(read_file(log)))
        if (starts_with(line, "daemon ")) daemons.push_back(line.substr(7));
    ASSERT_EQ(daemons.size(), 1u) << read_file(log);
    pid_t daemon = static_cast<pid_t>(std::stol(daemons[0]));
    EXPECT_FALSE(process_alive(daemon)) << "the library's daemon runs beside the job";
    EXPECT_EQ(felto.err().find("failed"), std::string::npos) << felto.err();
    EXPECT_EQ(felto.stop(SIGTERM, 15s), Exited(0));
}

INSTANTIATE_TEST_SUITE_P(Places, LibraryDaemon, testing::Values("KivoIoTInitialize", "unload"),
                         [](const auto &info) { return std::string(info.param); });

// ---------------------------------------------------------------------------
// felto started with SIGCHLD blocked, and a helper whose pipes all close
// before it ends (a library that closes what it may write, then takes its
// time): the helper's end alone tells felto the query is over, and it must
// wake the wait at once, not at the deadline (3 s in the fast-pass build).

TEST(QueryEnd, IsSeenAtOnceWhenFeltoWasStartedWithSigchldBlocked) {
    TempDir dir;
    std::string launched = dir.file("launched");
    Felto::install(dir, Ini().process_name("touch").parameter(launched).wdt(0), felto_fastpass_binary());
    RunOptions options = stand_in({{"KIVO_STUB_CLOSE", "KivoIoTUninitialize"}});
    options.prefix = {helper_binary("launcher"), "--block=" + std::to_string(SIGCHLD), "--"};
    Felto felto;
    ASSERT_TRUE(felto.start(dir, options));
    // The library takes 0.3 s and felto's one pass 50 ms: well before the
    // deadline, felto has launched its job and left.
    EXPECT_EQ(felto.wait_exit(2s), Exited(0)) << "the query ran into its deadline\n" << felto.err();
    EXPECT_TRUE(wait_until([&] { return file_exists(launched); }, 5s)) << "the job was never launched";
}

}  // namespace
