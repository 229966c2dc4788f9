// felto's stdout or stderr is a pipe whose reader goes away (a log collector
// that died). Every later write fails with EPIPE; felto must neither die of
// SIGPIPE nor stall, keep relaunching its child, and stop with exit 0.
#include <gtest/gtest.h>

#include <ostream>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rel_fixture.h"

namespace {

using namespace rel;
using felto_test::TempDir;

// felto started by hand, since its streams are not the usual capture files.
// Owns the process group and kills and reaps it whatever the test's outcome.
class PipedFelto {
public:
    ~PipedFelto() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        if (!exited_) ::waitpid(pid_, nullptr, 0);
    }
    bool start(const std::string &exe, int out_fd, int err_fd) {
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::setpgid(0, 0);
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
            for (int fd = 3; fd < 1024; ++fd) ::close(fd);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);  // as a service manager would start it
            ::execl(exe.c_str(), exe.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        return true;
    }
    pid_t pid() const { return pid_; }
    // The exit status (0-255), or -1 (with *term_signal set if it was killed).
    int stop(Ms timeout, int *term_signal) {
        ::kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                exited_ = true;
                if (WIFSIGNALED(st)) *term_signal = WTERMSIG(st);
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            ::usleep(10 * 1000);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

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
    felto_test::Felto::install(dir, child_ini(dir, "exit-now").text().c_str(), felto_test::felto_fastpass_binary());
    auto starts = [&] { return logged_pids(dir, "start").size(); };

    int out_pipe[2], err_pipe[2];
    ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    int out_file = ::open(dir.file(".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_file = ::open(dir.file(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    PipedFelto felto;
    ASSERT_TRUE(felto.start(dir.file("felto"), c.stdout_is_pipe ? out_pipe[1] : out_file,
                            c.stderr_is_pipe ? err_pipe[1] : err_file));
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(out_file);
    ::close(err_file);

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
    felto_test::wait_until(
        [&] {
            alive = felto_test::process_alive(felto.pid());
            return starts() >= at_close + 30 || !alive;
        },
        60s);
    ASSERT_TRUE(alive) << "felto ended when its reader went";
    EXPECT_GE(starts(), at_close + 30) << "relaunches stalled after the reader went";

    int term_signal = 0;
    EXPECT_EQ(felto.stop(20s, &term_signal), 0) << "killed by signal " << term_signal;
    for (pid_t p : logged_pids(dir, "start")) EXPECT_FALSE(felto_test::process_alive(p)) << "child " << p;
}

INSTANTIATE_TEST_SUITE_P(Streams, VanishedReader,
                         ::testing::Values(PipeCase{"Stdout", true, false}, PipeCase{"Stderr", false, true},
                                           PipeCase{"Both", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
