// A supervised run for the end-to-end tests: a temporary folder holding felto,
// its felto.ini and the recording helper as the program "agent", plus readers
// for the records that every launched child leaves behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e.h"

namespace sup {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// The keys of felto.ini that the supervision tests vary, set by chaining:
// Ini().wdt(0).debug(1).
class Ini {
public:
    Ini &name(std::string value) { name_ = std::move(value); return *this; }
    Ini &parameter(std::optional<std::string> value) { parameter_ = std::move(value); return *this; }
    Ini &wdt(int value) { wdt_ = value; return *this; }
    Ini &debug(int value) { debug_ = value; return *this; }
    std::string text() const;

private:
    std::string name_ = "agent";
    std::optional<std::string> parameter_;
    int wdt_ = 1;
    int debug_ = 0;
};

// What one launched child wrote about itself (see tests/helpers/sup_record.cpp).
struct ChildRecord {
    pid_t pid = 0;
    long long started_ns = 0;  // CLOCK_MONOTONIC, the clock of steady_clock
    std::string exe, cwd, sigblk, sigign, fds;
    std::vector<std::string> args;
    bool argv_terminated = false;
};

ChildRecord parse_record(const std::string &text);
// Every record in dir, oldest launch first.
std::vector<ChildRecord> read_records(const std::string &dir);
long long now_ns();
std::string real_path(const std::string &path);

class Supervised {
public:
    // Installs felto (or another build of it) with the ini, and the recording
    // helper as "agent" beside it. The children record into the same folder.
    explicit Supervised(const Ini &ini, const std::string &binary = felto_test::felto_binary());

    felto_test::TempDir dir;
    felto_test::Felto felto;
    felto_test::RunOptions options;

    bool start() { return felto.start(dir, options); }
    std::vector<ChildRecord> records() const { return read_records(record_dir()); }
    bool wait_records(std::size_t count, Ms timeout) const;
    bool wait_err_line(const std::string &line, int times, Ms timeout) const;
    bool wait_out_line(const std::string &line, int times, Ms timeout) const;
    bool abort_marker(pid_t child) const;
    // Sends sig and waits for felto to end; the raw wait status, or -1.
    int stop(int sig, Ms timeout);
    // felto's stderr lines from the first one equal to `from` on.
    std::vector<std::string> err_from(const std::string &from) const;
    std::string record_dir() const;

private:
    std::string record_dir_;
};

std::string run_line(pid_t child);                     // "Run Program PID is = <child>"
std::string received_line(pid_t felto, const char *signal_name);
std::string to_kill_line(pid_t felto, pid_t child);
std::string terminated_line(pid_t child);              // "child <child> terminated"
inline const char *const kProbeGone = "kill(): No such process";

}  // namespace sup
