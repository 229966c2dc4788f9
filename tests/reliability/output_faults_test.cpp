// felto's stdout or stderr is a pipe whose reader goes away (a log collector
// that died), or stays connected but stops reading (a hung one). Every later
// write fails with EPIPE, or finds the pipe full; felto must neither die of
// SIGPIPE nor stall, keep relaunching its child, and stop with exit 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <regex>
#include <thread>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "emulation.h"
#include "pipes.h"
#include "preload.h"
#include "proc.h"
#include "supervised.h"
#include "text.h"

namespace {

using namespace felto_test;

// Reads from fd until text has been seen or the timeout passes.
bool read_until(int fd, const std::string &text, Ms timeout) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
        if (got.find(text) != std::string::npos) return true;
    }
    return false;
}

struct PipeCase {
    const char *name;
    bool stdout_is_pipe;
    bool stderr_is_pipe;
};

// Test names carry the case; keep gtest from dumping its bytes too.
void PrintTo(const PipeCase &c, std::ostream *os) { *os << c.name; }

class VanishedReader : public ::testing::TestWithParam<PipeCase> {};

TEST_P(VanishedReader, FeltoKeepsRelaunchingAndStopsWithExitZero) {
    const PipeCase &c = GetParam();
    Supervised s(agent().debug(1), felto_fastpass_binary(), "exit");
    Felto &felto = s.felto;
    auto starts = [&] { return s.logged("start").size(); };

    int out_pipe[2], err_pipe[2];
    ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);

    // A stream that is no pipe goes to its usual file.
    if (c.stdout_is_pipe) s.options.stdout_fd = out_pipe[1];
    if (c.stderr_is_pipe) s.options.stderr_fd = err_pipe[1];
    ASSERT_TRUE(s.start());
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    // Output flows first: the reader is there, then goes.
    if (c.stdout_is_pipe) {
        EXPECT_TRUE(read_until(out_pipe[0], " terminated\n", 20s));
    }
    if (c.stderr_is_pipe) {
        EXPECT_TRUE(read_until(err_pipe[0], "Run Program PID is = ", 20s));
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);

    std::size_t at_close = starts();
    bool alive = true;
    wait_until(
        [&] {
            alive = process_alive(felto.pid());
            return starts() >= at_close + 30 || !alive;
        },
        60s);
    ASSERT_TRUE(alive) << "felto ended when its reader went";
    EXPECT_GE(starts(), at_close + 30) << "relaunches stalled after the reader went";

    EXPECT_EQ(felto.stop(SIGTERM, 20s), Exited(0));
    for (pid_t p : s.logged("start")) EXPECT_FALSE(process_alive(p)) << "child " << p;
}

INSTANTIATE_TEST_SUITE_P(Streams, VanishedReader,
                         ::testing::Values(PipeCase{"Stdout", true, false}, PipeCase{"Stderr", false, true},
                                           PipeCase{"Both", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// felto's stdout and stderr as pipes that are full before it starts: their
// reader stays connected but does not read (until a test reads them).
struct FullStreams {
    Pipe out, err;
    std::size_t out_junk = fill_until_full(out.write);  // the filler ahead of felto's output
    std::size_t err_junk = fill_until_full(err.write);

    ::testing::AssertionResult start(Supervised &s) {
        s.options.stdout_fd = out.write;
        s.options.stderr_fd = err.write;
        ::testing::AssertionResult started = s.start();
        out.close_write();
        err.close_write();
        return started;
    }
};

// Both streams are pipes that are full before felto starts, and their reader
// never reads: felto must not wait for them. It relaunches its child all the
// while and a SIGTERM ends it at once.
TEST(StalledReader, FeltoNeverWaitsForItsOutput) {
    Supervised s(agent().debug(1), felto_fastpass_binary(), "exit");
    Felto &felto = s.felto;
    FullStreams streams;
    ASSERT_TRUE(streams.start(s));

    ASSERT_TRUE(s.wait_logged("start", 20, 60s)) << "relaunching stopped while the output was full";
    // The stop's SIGABRT may meet a child before it has exited.
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorSignalLineBlocks);
    EXPECT_EQ(felto.stop(SIGTERM, 10s), Exited(0)) << "felto did not stop while its output was full";
}

// A program that cannot be run, and a stderr whose reader stopped reading:
// the child's report of the failed exec must not wait for room either, or
// the child would never end and never be relaunched.
TEST(StalledReader, AChildWhoseExecFailedNeverWaitsForTheStream) {
    FullStreams streams;
    Supervised s(Ini().process_name("felto-no-such-program").debug(1), felto_fastpass_binary());
    ASSERT_TRUE(streams.start(s));
    Felto &felto = s.felto;
    // The children of the first few launches, as they come.
    std::vector<pid_t> seen;
    ASSERT_TRUE(wait_until(
        [&] {
            for (pid_t p : felto.children())
                if (std::count(seen.begin(), seen.end(), p) == 0) seen.push_back(p);
            return seen.size() >= 4;
        },
        20s, 1ms))
        << "felto does not relaunch";
    // Each of them ends and is reaped, its report not waiting for the stream.
    auto stuck = [&] {
        std::vector<pid_t> left;
        for (pid_t p : felto.children())
            if (std::count(seen.begin(), seen.end(), p) > 0) left.push_back(p);
        return left;
    };
    EXPECT_TRUE(wait_until([&] { return stuck().empty(); }, 5s)) << "children stuck before their exec: "
                                                                  << testing::PrintToString(stuck());
    // The stop's SIGABRT may meet a child before its exec fails.
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorSignalLineBlocks);
    EXPECT_EQ(felto.stop(SIGTERM, 10s), Exited(0));
}

// The reader stops reading for a while, then reads again: felto's lines are
// dropped meanwhile, never held, and once there is room they come out whole
// and in the order of its launches, each stream's loss reported on it first.
TEST(StalledReader, AfterAStallLinesComeWholeAndInOrderWithTheLossReported) {
    Supervised s(agent().debug(1), felto_fastpass_binary(), "exit");
    Felto &felto = s.felto;
    FullStreams streams;
    ASSERT_TRUE(streams.start(s));
    Pipe &out = streams.out, &err = streams.err;
    std::size_t out_junk = streams.out_junk, err_junk = streams.err_junk;

    ASSERT_TRUE(s.wait_logged("start", 20, 60s));
    std::string got_err, got_out;
    auto read_both = [&] {
        got_err += read_available(err.read);
        got_out += read_available(out.read);
    };
    // Reading again: felto's lines go on as before.
    std::size_t at_drain = s.logged("start").size();
    ASSERT_TRUE(wait_until(
        [&] {
            read_both();
            return s.logged("start").size() >= at_drain + 10 && got_err.size() > err_junk &&
                   got_out.size() > out_junk;
        },
        60s));
    EXPECT_EQ(felto.stop(SIGTERM, 10s), Exited(0));
    got_err += read_while_flowing(err.read, 200ms);
    got_out += read_while_flowing(out.read, 200ms);

    std::string err_text = got_err.substr(err_junk), out_text = got_out.substr(out_junk);
    std::string pid = std::to_string(felto.pid());
    std::vector<std::string> err_known = {R"(Run Program PID is = \d+)", R"(kill\(\): No such process)",
                                          R"(\d+ lines lost while the stream was full)",
                                          R"(\[)" + pid + R"(\] received SIGTERM)",
                                          R"(\[)" + pid + R"(\] to kill child process \d+)"};
    // The stop's SIGABRT may meet a child that has not exited yet.
    if (emulator()) err_known.push_back(kEmulatorSignalLinePattern);
    EXPECT_EQ(unexpected_lines(err_text, err_known), std::vector<std::string>{});
    EXPECT_EQ(unexpected_lines(out_text, {R"(child \d+ terminated)", R"(\d+ lines lost while the stream was full)"}),
              std::vector<std::string>{});
    for (const std::string *text : {&err_text, &out_text})
        EXPECT_TRUE(std::regex_search(*text, std::regex(R"(^\d+ lines lost while the stream was full\n)")))
            << "the loss is not the first thing reported: " << text->substr(0, 200);

    // The launches felto reported, on either stream, in the order they happened.
    std::string launched;
    std::vector<std::string> reported_run, reported_end;
    for (pid_t p : s.logged("start")) launched += std::to_string(p) + "\n";
    for (const auto &line : split_lines(err_text))
        if (starts_with(line, "Run Program PID is = ")) reported_run.push_back(line.substr(21));
    for (const auto &line : split_lines(out_text))
        if (starts_with(line, "child ")) reported_end.push_back(line.substr(6, line.find(' ', 6) - 6));
    EXPECT_TRUE(lines_in_order(launched, reported_run));
    EXPECT_TRUE(lines_in_order(launched, reported_end));
    EXPECT_GE(reported_run.size(), 5u);
}

// Both streams into one socket, as a log collector takes them, and a stall:
// across it, each child's launch is still reported before its end, and its
// end before the next launch. The stream's loss is reported where it happened.
TEST(StalledReader, BothStreamsInOneSocketKeepTheirOrderAcrossAStall) {
    Supervised s(agent().debug(1), felto_fastpass_binary(), "exit");
    Felto &felto = s.felto;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::size_t junk = fill_until_full(sv[0]);
    s.options.stdout_fd = sv[0];
    s.options.stderr_fd = sv[0];
    ASSERT_TRUE(s.start());
    ::close(sv[0]);

    ASSERT_TRUE(s.wait_logged("start", 20, 60s));
    std::string got;
    std::size_t at_drain = s.logged("start").size();
    ASSERT_TRUE(wait_until(
        [&] {
            got += read_available(sv[1]);
            return s.logged("start").size() >= at_drain + 10 && got.size() > junk;
        },
        60s));
    EXPECT_EQ(felto.stop(SIGTERM, 10s), Exited(0));
    got += read_while_flowing(sv[1], 200ms);
    ::close(sv[1]);

    std::string text = got.substr(junk);
    EXPECT_NE(text.find(" lines lost while the stream was full\n"), std::string::npos) << text.substr(0, 300);
    // Each reported child: "Run Program PID is = X" before "child X terminated",
    // and nothing of the next child before that.
    std::vector<std::string> events;  // "run X" and "end X", in the order they arrived
    for (const auto &line : split_lines(text)) {
        if (starts_with(line, "Run Program PID is = ")) events.push_back("run " + line.substr(21));
        if (starts_with(line, "child ") && line.find(" terminated") != std::string::npos)
            events.push_back("end " + line.substr(6, line.find(' ', 6) - 6));
    }
    int pairs = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (!starts_with(events[i], "end ")) continue;
        std::string child = events[i].substr(4);
        if (i > 0 && events[i - 1] == "run " + child) {
            ++pairs;
            continue;
        }
        bool launched_here = false;
        for (std::size_t j = 0; j < events.size(); ++j) launched_here |= events[j] == "run " + child;
        EXPECT_FALSE(launched_here) << "the end of child " << child << " came apart from its launch:\n" << text;
    }
    EXPECT_GE(pairs, 5) << text;
}

// felto's stdout is the master side of a pseudo terminal (a console server
// or a test harness holds the other side): its lines reach the terminal.
TEST(OutputStreams, APtyMasterAsStdoutGetsFeltosLines) {
    Supervised s(agent().debug(1), felto_fastpass_binary(), "exit");
    Felto &felto = s.felto;
    Pty terminal;
    ASSERT_GE(terminal.slave, 0);
    s.options.stdout_fd = terminal.master;
    ASSERT_TRUE(s.start());
    EXPECT_TRUE(read_until(terminal.slave, " terminated\n", 20s)) << "no line of felto's reached the terminal";
    EXPECT_EQ(felto.stop(SIGTERM, 10s), Exited(0));
}

// fstat failing on a standard descriptor for another reason than EBADF
// (here EIO, through a preloaded module) does not mean felto was started
// without it: felto reports the failure, goes on writing to it, and its child
// gets it as felto got it.
TEST(OutputStreams, AFailedFstatOfStderrKeepsItForFeltoAndTheChild) {
    FELTO_SKIP_WITHOUT_PRELOAD();
    TempDir dir;
    write_file(dir.file("speak"), "#!/bin/sh\necho child speaks >&2\nexec sleep 60\n", 0755);
    Felto::install(dir, Ini().process_name("speak").debug(1), felto_fastpass_binary());
    RunOptions options;
    preload_faults(options, {{"FELTO_FAULT_CALL", "fstat"},
                             {"FELTO_FAULT_FD", "2"},
                             {"FELTO_FAULT_ERRNO", std::to_string(EIO)},
                             {"FELTO_FAULT_COUNT", "1000000"}});  // every fstat of it
    Felto felto;
    ASSERT_TRUE(felto.start(dir, options));
    EXPECT_TRUE(felto.wait_err_text("child speaks\n", 20s)) << felto.err();
    EXPECT_EQ(felto.stop(SIGTERM, 20s), Exited(0));
    EXPECT_NE(felto.err().find("fstat(2): Input/output error\n"), std::string::npos) << felto.err();
    EXPECT_NE(felto.err().find("Run Program PID is = "), std::string::npos) << felto.err();
}

}  // namespace
