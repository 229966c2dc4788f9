// The real felto binary in a test: copied into a temporary folder with its
// felto.ini (it finds its folder through its own executable path), started
// with its output captured in files, signalled, stopped, and at the end
// cleaned up with every process it started, in whatever session.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "ini.h"
#include "polling.h"
#include "processes.h"

namespace felto_test {

// Paths of what the build made, for the tests (set by CMake).
std::string felto_binary();           // the shipped build
std::string felto_fastpass_binary();  // the same code with 50 ms passes (tests only)
std::string stub_dir();               // the folder of the stand-in libKivoIoT.so
std::string helper_binary(const std::string &name);  // tests/helpers/<name>

struct RunOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) felto's environment
    std::vector<std::string> unset_env;       // removed from felto's environment
    std::vector<std::string> prefix;          // a command that runs felto (e.g. setpriv ...), which execs it
    int stdout_fd = -1;                       // felto's stdout; -1: the file dir/.stdout
    int stderr_fd = -1;                       // felto's stderr; -1: the file dir/.stderr
};

// The stand-in hardware library on felto's search path, serving the
// document in document_file when one is given (else its built-in one).
RunOptions stub_library(const std::string &document_file = "");
// The stand-in library with exactly the chosen behaviour (KIVO_STUB_*
// variables and their values, see stub/kivo_stub.c); every other one unset.
RunOptions stand_in(const std::map<std::string, std::string> &chosen);

// One felto started from dir/felto. It runs in a process group of its own,
// with stdin on /dev/null, nothing blocked, SIGPIPE at its default action and
// no descriptor but 0, 1 and 2, as a service manager would start it. The
// destructor ends felto and every process it started (see end_family: by
// parent links, by group and session, and by a marker in the environment
// that felto passes on) and reaps felto.
class Felto {
public:
    // Copies the binary into dir as "felto" and writes felto.ini; nullopt
    // leaves whatever stands under felto.ini as it is.
    static void install(const TempDir &dir, const std::optional<Ini> &ini,
                        const std::string &binary = felto_binary());

    Felto();
    ~Felto();
    Felto(const Felto &) = delete;
    Felto &operator=(const Felto &) = delete;

    // Fails (with the reason) if felto could not be forked or its command not executed.
    testing::AssertionResult start(const TempDir &dir, const RunOptions &options = {});
    pid_t pid() const { return pid_; }
    bool exited() const { return end_.ended(); }  // reaped by wait_exit, stop or end_all

    // Sends sig to felto alone; fails once felto has ended, and refuses (as
    // signal_process does) when it never started.
    testing::AssertionResult signal(int sig);
    // Waits for felto to end; running() if it had not ended within timeout.
    // Once it has ended, gives how it ended again.
    ExitStatus wait_exit(Ms timeout);
    // The one way to stop felto: sends sig, then waits as wait_exit does.
    ExitStatus stop(int sig, Ms timeout);

    std::string out() const;  // what felto wrote so far (when captured in files)
    std::string err() const;
    bool wait_err_line(const std::string &line, int times, Ms timeout) const;
    bool wait_out_line(const std::string &line, int times, Ms timeout) const;
    bool wait_err_text(const std::string &text, Ms timeout) const;  // stderr holds text somewhere
    // felto's stderr lines from the first one equal to `from` on.
    std::vector<std::string> err_from(const std::string &from) const;

    // Waits until count passes of felto's loop have gone by from now: felto
    // sleeps once a pass, in its pause, and the kernel counts each sleep (a
    // signal that wakes it early makes one more). False if felto ended or
    // the timeout passed first.
    bool wait_passes(int count, Ms timeout) const;

    std::vector<pid_t> children() const;  // felto's children now, zombies included
    // Those of felto's children that run a program of their own (their exec
    // done): the supervised child, never the helper felto forks at start-up
    // to query the hardware library, nor a child before its exec.
    std::vector<pid_t> program_children() const;
    const std::string &family_marker() const { return marker_; }  // "NAME=value" in felto's environment
    // Ends felto and everything it started now (the destructor does it too);
    // returns the processes it found.
    std::vector<pid_t> end_all();

private:
    pid_t pid_ = -1;
    ExitStatus end_ = ExitStatus::running();
    std::string dir_;
    std::string marker_;
};

// A felto run to its end: install, start, wait. end is running() if it did
// not end within the timeout (it is then ended with its family).
struct Outcome {
    ExitStatus end = ExitStatus::running();
    std::string out;
    std::string err;
};
Outcome run_to_exit(const TempDir &dir, const std::optional<Ini> &ini, Ms timeout, const RunOptions &options = {});

}  // namespace felto_test
