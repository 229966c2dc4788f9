/*
 * Sets up a folder with a copied binary, forks and execs it there in its own process group, and
 * reads its results back from files and /proc. Felto::install must come before start(), which
 * remembers the folder for out() and err(). wait_exit() reaps the process and sets exited_, which
 * signal(), children() and the destructor check before they use the pid. The process queries all
 * rest on read_stat, and most waiting is done by polling against a steady clock.
 */
#include "e2e.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace felto_test {

std::string felto_binary() { return FELTO_TEST_BINARY; }
std::string felto_fastpass_binary() { return FELTO_TEST_FASTPASS_BINARY; }
std::string stub_dir() { return FELTO_TEST_STUB_DIR; }
std::string helper_binary(const std::string &name) { return std::string(FELTO_TEST_HELPER_DIR) + "/" + name; }
std::string build_dir() { return FELTO_TEST_BUILD_DIR; }

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's, so it gets a
    // writable, null-terminated copy.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/felto-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) std::abort();
    path_ = buf.data();
    ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

// The old name is unlinked first, so a program still running from it, or a reader holding it open,
// keeps the old content. The closing fchmod gives the exact mode, which open alone would reduce by
// the umask. A failed open or write is not reported to the caller.
void write_file(const std::string &path, const std::string &content, mode_t mode) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return;
    const char *p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

// A file that can't be opened reads as an empty string, which read_stat relies on to notice a
// process that is gone.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool file_exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

void copy_file(const std::string &from, const std::string &to, mode_t mode) {
    write_file(to, read_file(from), mode);
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    // One last check after the deadline, so done() runs at least once even with a zero timeout,
    // and a change during the final sleep still counts.
    return done();
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::string current;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // Keeps a last line that has no newline. "a\n\nb" gives "a", "" and "b", while "a\n" gives
    // just "a".
    if (!current.empty()) lines.push_back(current);
    return lines;
}

int count_lines(const std::string &text, const std::string &line) {
    int n = 0;
    for (const auto &l : split_lines(text))
        if (l == line) ++n;
    return n;
}

void Felto::install(const TempDir &dir, const char *ini, const std::string &binary) {
    copy_file(binary, dir.file("felto"), 0755);
    if (ini) write_file(dir.file("felto.ini"), ini);
}

// The group is killed even when felto has already been reaped, because its children may run on
// without it. Only an unreaped felto still needs the waitpid.
Felto::~Felto() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);  // felto's group: felto and every child it left
    if (!exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool Felto::start(const TempDir &dir, const RunOptions &options) {
    dir_ = dir.path();
    std::vector<std::string> env_store;
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        // Inherited entries that options.env replaces are left out here and appended below, so a
        // name never appears twice. A name in both env and unset_env ends up set.
        bool dropped = options.env.count(name) > 0;
        for (const auto &u : options.unset_env) dropped = dropped || u == name;
        if (!dropped) env_store.push_back(entry);
    }
    for (const auto &[k, v] : options.env) env_store.push_back(k + "=" + v);

    std::vector<std::string> args_store = options.prefix;
    args_store.push_back(dir.file("felto"));
    // These pointers refer into args_store and env_store, so neither may change from here to the
    // exec. Building them before the fork leaves the child with little but system calls to make.
    std::vector<char *> argv, envp;
    for (auto &a : args_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string out = dir.file(".stdout"), err = dir.file(".stderr");
    pid_ = ::fork();
    if (pid_ < 0) return false;
    // Parent and child both call setpgid: whichever runs first, the group exists before the exec
    // and before start() returns, so the destructor's group kill can't miss it. An exec that fails
    // shows up as exit status 127, not as a false return from start().
    if (pid_ == 0) {
        ::setpgid(0, 0);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        for (int fd : {o, e, in})
            if (fd > 2) ::close(fd);
        // A blocked-signal mask survives exec, so it is cleared to keep the test runner's mask
        // from reaching felto.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    exited_ = false;
    return true;
}

void Felto::signal(int sig) const {
    // Once felto is reaped its pid may belong to another process, so nothing is sent.
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

bool Felto::wait_exit(std::chrono::milliseconds timeout, int *status) {
    if (pid_ <= 0) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        // WNOHANG keeps the timeout in charge; a zero timeout still checks once. A successful call
        // consumes the status, so exited_ has to record it.
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            if (status) *status = st;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Felto::out() const { return read_file(dir_ + "/.stdout"); }
std::string Felto::err() const { return read_file(dir_ + "/.stderr"); }

std::vector<pid_t> Felto::children() const {
    std::vector<pid_t> kids;
    if (pid_ <= 0 || exited_) return kids;
    std::string list = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
    if (file_exists(list)) {
        std::istringstream in(read_file(list));
        pid_t p;
        while (in >> p) kids.push_back(p);
        return kids;
    }
    // Kernels built without the children list: find them by their parent.
    return children_of(pid_, false);
}

Outcome run_to_exit(const TempDir &dir, const char *ini, std::chrono::milliseconds timeout,
                    const RunOptions &options) {
    Felto::install(dir, ini);
    Felto felto;
    Outcome result;
    if (!felto.start(dir, options)) return result;
    int st = 0;
    // Death by a signal leaves status at -1, just like a timeout. The output is read before
    // felto's destructor kills whatever remains.
    if (felto.wait_exit(timeout, &st) && WIFEXITED(st)) result.status = WEXITSTATUS(st);
    result.out = felto.out();
    result.err = felto.err();
    return result;
}

ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(old_); }

namespace {

// The state letter and parent pid from /proc/PID/stat; false if it is gone.
// The command name may hold blanks and ")", so parsing starts at the last ")".
bool read_stat(pid_t pid, char *state, pid_t *parent) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    int ppid = 0;
    // For "12 (a) b) S 7" the last ")" is the one before " S 7", giving state S and parent 7.
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", state, &ppid) != 2)
        return false;
    *parent = ppid;
    return true;
}

}  // namespace

char process_state(pid_t pid) {
    char state = 0;
    pid_t parent = 0;
    return read_stat(pid, &state, &parent) ? state : 0;
}

pid_t parent_of(pid_t pid) {
    char state = 0;
    pid_t parent = 0;
    return read_stat(pid, &state, &parent) ? parent : 0;
}

bool process_alive(pid_t pid) {
    char s = process_state(pid);
    // 0 means no readable stat entry; Z is a zombie awaiting its parent's wait, and X is a dead
    // process.
    return s != 0 && s != 'Z' && s != 'X';
}

std::vector<pid_t> children_of(pid_t parent, bool zombies_only) {
    std::vector<pid_t> found;
    DIR *d = ::opendir("/proc");
    if (!d) return found;
    while (dirent *e = ::readdir(d)) {
        // Names that aren't numbers, such as "self", become 0 and are skipped. A process that ends
        // during the scan fails read_stat and is left out.
        pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
        char state = 0;
        pid_t ppid = 0;
        if (p > 0 && read_stat(p, &state, &ppid) && ppid == parent && (!zombies_only || state == 'Z'))
            found.push_back(p);
    }
    ::closedir(d);
    return found;
}

std::vector<pid_t> zombie_children_of(pid_t parent) { return children_of(parent, true); }

}  // namespace felto_test
