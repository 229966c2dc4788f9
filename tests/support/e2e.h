// Shared helpers for the end-to-end tests: a temporary folder holding a copy
// of the real felto binary and its felto.ini, a started felto with its
// output captured in files, and clean-up of every process a test started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace felto_test {

// Paths of what the build made, for the tests (set by CMake).
std::string felto_binary();       // the shipped build
std::string felto_fastpass_binary();  // the same code with 50 ms passes (tests only)
std::string stub_dir();           // the folder of the stand-in libKivoIoT.so
std::string helper_binary(const std::string &name);  // tests/helpers/<name>
std::string build_dir();

// A fresh folder under TMPDIR (or /tmp), removed with all it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
void copy_file(const std::string &from, const std::string &to, mode_t mode = 0755);

// Polls until done() is true or the timeout passes; returns done().
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Counts the lines of text that equal line exactly.
int count_lines(const std::string &text, const std::string &line);
std::vector<std::string> split_lines(const std::string &text);

struct RunOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) felto's environment
    std::vector<std::string> unset_env;       // removed from felto's environment
    std::vector<std::string> prefix;          // a command that runs felto (e.g. setpriv ...)
};

// One felto started from dir/felto, with stdout and stderr captured in
// dir/.stdout and dir/.stderr. It runs in a process group of its own; the
// destructor kills that whole group (felto and every child) and reaps felto.
class Felto {
public:
    // Copies the binary into dir as "felto" and writes felto.ini (if ini is
    // not null). Does not start it.
    static void install(const TempDir &dir, const char *ini, const std::string &binary = felto_binary());

    Felto() = default;
    ~Felto();
    Felto(const Felto &) = delete;
    Felto &operator=(const Felto &) = delete;

    bool start(const TempDir &dir, const RunOptions &options = {});
    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // Waits for felto to exit; true with its raw wait status in *status.
    bool wait_exit(std::chrono::milliseconds timeout, int *status);
    bool exited() const { return exited_; }
    std::string out() const;
    std::string err() const;
    // Direct children of felto, read from /proc.
    std::vector<pid_t> children() const;

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string dir_;
};

// Runs a felto to its end: install, start, wait. Returns the exit status
// (0-255), or -1 if it did not exit within the timeout (it is then killed).
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};
Outcome run_to_exit(const TempDir &dir, const char *ini, std::chrono::milliseconds timeout,
                    const RunOptions &options = {});

// Sets the process's umask for one scope, so that a mode a test sees comes
// from the code under test and not from the umask the run began with.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask &operator=(const ScopedUmask &) = delete;

private:
    mode_t old_;
};

bool process_alive(pid_t pid);   // exists and is not a zombie
char process_state(pid_t pid);   // the state letter of /proc/PID/stat, or 0
pid_t parent_of(pid_t pid);      // the parent pid from /proc/PID/stat, or 0
std::vector<pid_t> children_of(pid_t parent, bool zombies_only);  // by a scan of /proc
std::vector<pid_t> zombie_children_of(pid_t parent);

}  // namespace felto_test
