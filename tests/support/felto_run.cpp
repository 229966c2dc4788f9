/*
 * Runs the binary under test in a forked child and follows it until it is reaped. start() prepares
 * everything that allocates before the fork, the child sets up its streams and execs, and a
 * close-on-exec pipe tells the parent how that went. From then on pid_ stays set for good and end_
 * records whether the process was reaped; signal(), wait_exit() and children() check end_ before
 * they use the pid. Captured output lies in files in the test's folder, which the waiting methods
 * read afresh on each try.
 */
#include "felto_run.h"

#include "emulation.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "proc.h"
#include "text.h"

extern char **environ;

namespace felto_test {

std::string felto_binary() { return FELTO_TEST_BINARY; }
std::string felto_fastpass_binary() { return FELTO_TEST_FASTPASS_BINARY; }
std::string stub_dir() { return FELTO_TEST_STUB_DIR; }
std::string helper_binary(const std::string &name) { return std::string(FELTO_TEST_HELPER_DIR) + "/" + name; }

namespace {

// How long a started felto may take to reach its exec.
constexpr Ms kExecReportTimeout = 30s;

// A name for each felto this process starts, unique on the machine.
std::string next_marker() {
    // The pid tells test processes running at once apart, the count the instances within one: the
    // third in process 812 gets FELTO_TEST_FAMILY=812.3.
    static int count = 0;
    return "FELTO_TEST_FAMILY=" + std::to_string(::getpid()) + "." + std::to_string(++count);
}

// Inherited entries that options replace or unset are left out first, so that an old value cannot
// stand ahead of the new one. options.env is added after that filter, so a name in both env and
// unset_env ends up set.
std::vector<std::string> environment_for(const RunOptions &options, const std::string &marker) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool dropped = options.env.count(name) > 0 || name == "FELTO_TEST_FAMILY";
        for (const auto &u : options.unset_env) dropped = dropped || u == name;
        if (!dropped) env.push_back(entry);
    }
    for (const auto &[k, v] : options.env) env.push_back(k + "=" + v);
    env.push_back(marker);
    return env;
}

// The result points into strings, which must outlive it and stay unchanged until the exec. The
// closing null is how execve finds the end of the array.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> p;
    for (auto &s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// In the forked child: the streams, signals and descriptors felto starts
// with, then exec. Only async-signal-safe calls; a failed exec sends its
// errno through report_fd.
[[noreturn]] void exec_felto(char *const argv[], char *const envp[], int out, int err, int report_fd) {
    ::setpgid(0, 0);
    // The copies dup2 makes carry no close-on-exec flag, so 0, 1 and 2 survive the exec.
    // close_range only marks the rest instead of closing them, because report_fd must still be
    // writable if execve fails.
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // report_fd is closed by a successful exec
    // The signal mask and ignored signals pass through execve, so without these resets felto would
    // start with whatever the test process had set.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv, envp);
    int e = errno;
    [[maybe_unused]] ssize_t n = ::write(report_fd, &e, sizeof e);
    ::_exit(127);
}

}  // namespace

RunOptions stub_library(const std::string &document_file) {
    RunOptions options;
    options.env["LD_LIBRARY_PATH"] = stub_dir();
    if (!document_file.empty()) options.env["KIVO_STUB_DOCUMENT"] = document_file;
    return options;
}

RunOptions stand_in(const std::map<std::string, std::string> &chosen) {
    // A variable missing from this list keeps the value it has in the test run's environment, so a
    // new one must be added here too.
    static const char *const kStubVariables[] = {
        "KIVO_STUB_DOCUMENT", "KIVO_STUB_NULL_DOCUMENT", "KIVO_STUB_INIT_FAIL", "KIVO_STUB_UNINIT_FAIL",
        "KIVO_STUB_LOG", "KIVO_STUB_KEEP_OPEN", "KIVO_STUB_BLOCK_SIGNALS", "KIVO_STUB_IGNORE_SIGNALS",
        "KIVO_STUB_STDOUT", "KIVO_STUB_STDERR", "KIVO_STUB_TIMER", "KIVO_STUB_WAIT_FOR", "KIVO_STUB_STDIN_NONBLOCK",
        "KIVO_STUB_TOP_SIGNAL", "KIVO_STUB_CRASH", "KIVO_STUB_ABORT", "KIVO_STUB_EXIT", "KIVO_STUB_HANG",
        "KIVO_STUB_THREAD", "KIVO_STUB_KILL_GROUP", "KIVO_STUB_KILL_SIGNAL", "KIVO_STUB_FORK", "KIVO_STUB_DAEMON",
        "KIVO_STUB_FLOOD", "KIVO_STUB_CLOSE", "KIVO_STUB_FORGE", "KIVO_STUB_FORGE_WITH",
    };
    RunOptions options = stub_library();
    for (const auto &[name, value] : chosen) options.env[name] = value;
    for (const char *name : kStubVariables)
        if (!chosen.count(name)) options.unset_env.push_back(name);
    return options;
}

void Felto::install(const TempDir &dir, const std::optional<Ini> &ini, const std::string &binary) {
    copy_file(binary, dir.file("felto"), 0755);
    if (ini) ini->write(dir.file("felto.ini"));
}

Felto::Felto() : marker_(next_marker()) {}

Felto::~Felto() { end_all(); }

std::vector<pid_t> Felto::end_all() {
    if (pid_ <= 0) return {};
    // Tells end_family whether pid_ is still to be reaped. A later call, such as the destructor's
    // after an explicit end_all(), finds end_ set and passes true. Call wait_exit() first where
    // the real exit status matters, since end_ is set to a SIGKILL death below.
    bool reaped = exited();
    std::vector<pid_t> family = end_family(pid_, reaped, marker_);
    if (!reaped) end_ = KilledBy(SIGKILL);  // end_family reaped it
    return family;
}

testing::AssertionResult Felto::start(const TempDir &dir, const RunOptions &options) {
    // pid_ is never reset, so one object has at most one child; another run needs a new object.
    if (pid_ > 0) return testing::AssertionFailure() << "this felto was already started";
    dir_ = dir.path();
    std::vector<std::string> env = environment_for(options, marker_);
    // With a prefix, args[0] is that command and felto's path comes last. execve searches no PATH,
    // so the prefix must begin with a path.
    std::vector<std::string> args = options.prefix;
    args.push_back(dir.file("felto"));
    std::vector<char *> argv = pointers(args), envp = pointers(env);

    // The caller's descriptors are duplicated so that the closing loop after the fork ends only
    // start()'s own copies.
    int out = options.stdout_fd >= 0 ? ::dup(options.stdout_fd)
                                     : ::open(dir.file(".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = options.stderr_fd >= 0 ? ::dup(options.stderr_fd)
                                     : ::open(dir.file(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int report[2] = {-1, -1};
    if (out < 0 || err < 0 || ::pipe2(report, O_CLOEXEC) != 0)
        return testing::AssertionFailure() << "could not prepare felto's streams: " << std::strerror(errno);
    pid_t pid = ::fork();
    if (pid == 0) exec_felto(argv.data(), envp.data(), out, err, report[1]);
    // Saved at once, because the close calls below may change errno.
    int fork_errno = errno;
    // The parent has to give up its write end: while it stays open the pipe never reaches end of
    // file, and a successful exec would look like a timeout.
    for (int fd : {out, err, report[1]}) ::close(fd);
    if (pid < 0) {
        ::close(report[0]);
        return testing::AssertionFailure() << "fork: " << std::strerror(fork_errno);
    }
    // Set before the later failure returns, so that the destructor ends the child after those too.
    // Parent and child both call setpgid because either may run first, and the group must exist
    // before start() returns.
    pid_ = pid;
    ::setpgid(pid_, pid_);
    // The report comes at the exec (end of file) or its failure (the errno).
    // Waited for with a deadline: a child that never gets there (a forked
    // copy of a threaded test process under an emulator can deadlock before
    // its exec) fails this test, and the destructor ends it, instead of
    // holding the whole suite.
    struct pollfd ready = {report[0], POLLIN, 0};
    int polled;
    do polled = ::poll(&ready, 1, static_cast<int>(kExecReportTimeout.count()));
    while (polled < 0 && errno == EINTR);
    int poll_errno = errno;
    int exec_errno = 0;
    // poll also wakes for the hang-up, though only POLLIN was asked for. The read then gives 0
    // bytes when the exec closed the pipe, and the bytes of an errno when execve failed, so n > 0
    // means a failed exec.
    ssize_t n = polled > 0 ? ::read(report[0], &exec_errno, sizeof exec_errno) : -1;
    ::close(report[0]);
    if (polled < 0) return testing::AssertionFailure() << "poll for the exec report: " << std::strerror(poll_errno);
    if (polled == 0)
        return testing::AssertionFailure() << "felto's process did not reach its exec within "
                                           << kExecReportTimeout.count() << " ms";
    if (n > 0) return testing::AssertionFailure() << "exec " << args[0] << ": " << std::strerror(exec_errno);
    return testing::AssertionSuccess();
}

testing::AssertionResult Felto::signal(int sig) {
    if (exited()) return testing::AssertionFailure() << "felto has already ended";
    return signal_process(pid_, sig);
}

ExitStatus Felto::wait_exit(Ms timeout) {
    // A timeout leaves end_ at running(), so a later call can wait again. Once felto is reaped its
    // pid is not waited for again, as the kernel may give it to another process.
    if (pid_ > 0 && !exited()) end_ = reap_child(pid_, timeout);
    return end_;
}

ExitStatus Felto::stop(int sig, Ms timeout) {
    // If felto was already reaped, nothing is sent and wait_exit() gives the stored end.
    signal(sig);
    return wait_exit(timeout);
}

std::string Felto::out() const { return read_file(dir_ + "/.stdout"); }
std::string Felto::err() const { return without_emulator_lines(read_file(dir_ + "/.stderr")); }

bool Felto::wait_err_line(const std::string &line, int times, Ms timeout) const {
    // times counts from the start of the output, not from this call: to wait for one more line
    // after two have come, pass 3.
    return wait_until([&] { return count_lines(err(), line) >= times; }, timeout);
}

bool Felto::wait_out_line(const std::string &line, int times, Ms timeout) const {
    return wait_until([&] { return count_lines(out(), line) >= times; }, timeout);
}

bool Felto::wait_err_text(const std::string &text, Ms timeout) const {
    return wait_until([&] { return err().find(text) != std::string::npos; }, timeout);
}

std::vector<std::string> Felto::err_from(const std::string &from) const {
    auto lines = split_lines(err());
    // Without a match first is lines.end(), and the result is empty.
    auto first = std::find(lines.begin(), lines.end(), from);
    return std::vector<std::string>(first, lines.end());
}

bool Felto::wait_passes(int count, Ms timeout) const {
    long from = sleeps_of(pid_);
    if (from < 0 || exited()) return false;
    // The death of felto also ends the wait, so that a test need not sit out the timeout; gone
    // then turns that early end into false. With 40 sleeps at the start and a count of 3, success
    // comes at 43.
    bool gone = false;
    bool done = wait_until(
        [&] {
            gone = !process_alive(pid_);
            return gone || sleeps_of(pid_) - from >= count;
        },
        timeout);
    return done && !gone;
}

std::vector<pid_t> Felto::children() const {
    if (pid_ <= 0 || exited()) return {};
    return children_of(pid_);
}

std::vector<pid_t> Felto::program_children() const {
    // Until its exec a forked child has the same exe link as felto, which is what sets it apart
    // here. A zombie's link cannot be read, so its empty target is left out as well.
    std::string own = link_target("/proc/" + std::to_string(pid_) + "/exe");
    std::vector<pid_t> running;
    for (pid_t child : children()) {
        std::string exe = link_target("/proc/" + std::to_string(child) + "/exe");
        if (!exe.empty() && exe != own) running.push_back(child);
    }
    return running;
}

Outcome run_to_exit(const TempDir &dir, const std::optional<Ini> &ini, Ms timeout, const RunOptions &options) {
    Felto::install(dir, ini);
    Felto felto;
    Outcome result;
    if (auto started = felto.start(dir, options); !started) {
        ADD_FAILURE() << started.message();
        return result;
    }
    // On a timeout the output is what came so far. The local felto's destructor ends the family
    // only after result is filled.
    result.end = felto.wait_exit(timeout);
    result.out = felto.out();
    result.err = felto.err();
    return result;
}

}  // namespace felto_test
