// felto's stdout or stderr is a pipe whose reader goes away (a log collector
// that died). Every later write fails with EPIPE; felto must neither die of
// SIGPIPE nor stall, keep relaunching its child, and stop with exit 0.
#include <gtest/gtest.h>

#include <ostream>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "proc.h"
#include "rel_fixture.h"

namespace {

using namespace rel;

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
    TempDir dir;
    install_child(dir);
    Felto::install(dir, child_ini(dir, "exit-now"), felto_fastpass_binary());
    auto starts = [&] { return logged_pids(dir, "start").size(); };

    int out_pipe[2], err_pipe[2];
    ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);

    // A stream that is no pipe goes to its usual file.
    RunOptions options;
    if (c.stdout_is_pipe) options.stdout_fd = out_pipe[1];
    if (c.stderr_is_pipe) options.stderr_fd = err_pipe[1];
    Felto felto;
    ASSERT_TRUE(felto.start(dir, options));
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
    for (pid_t p : logged_pids(dir, "start")) EXPECT_FALSE(process_alive(p)) << "child " << p;
}

INSTANTIATE_TEST_SUITE_P(Streams, VanishedReader,
                         ::testing::Values(PipeCase{"Stdout", true, false}, PipeCase{"Stderr", false, true},
                                           PipeCase{"Both", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
