// Processes a test starts, signals and ends: how one ended, a signal that
// can never hit pid 0 or a process group by accident, reaping a child of the
// test, and ending a whole family of processes whatever session it is in.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <ostream>
#include <source_location>
#include <string>
#include <vector>

#include "polling.h"

namespace felto_test {

// How a process ended, from its raw wait status; or that it had not ended
// when the test stopped waiting.
class ExitStatus {
public:
    static ExitStatus running();
    static ExitStatus from_wait(int raw);

    bool ended() const { return kind_ != Kind::Running; }
    bool exited() const { return kind_ == Kind::Exited; }
    bool killed() const { return kind_ == Kind::Killed; }
    int code() const { return exited() ? value_ : -1; }   // exit status 0-255, or -1
    int signal() const { return killed() ? value_ : 0; }  // the signal that ended it, or 0

    friend bool operator==(const ExitStatus &a, const ExitStatus &b) {
        return a.kind_ == b.kind_ && a.value_ == b.value_;
    }
    friend std::ostream &operator<<(std::ostream &os, const ExitStatus &s);

private:
    enum class Kind { Running, Exited, Killed, Other };
    ExitStatus(Kind kind, int value) : kind_(kind), value_(value) {}
    Kind kind_;
    int value_;
};

ExitStatus Exited(int code);   // for comparisons: EXPECT_EQ(felto.stop(...), Exited(0))
ExitStatus KilledBy(int sig);  // ended by that signal (a core dump or not)

// The one way a test sends a signal: pid must name one process. pid 0 and
// negative pids (a process group, or every process) are refused and reported
// as a test failure at the caller's line, so that a launch that failed and
// left a pid of 0 can never signal the test runner's own group.
testing::AssertionResult signal_process(pid_t pid, int sig,
                                        std::source_location where = std::source_location::current());

// Waits for a child of this test process; refuses pid <= 0 the same way
// (waitpid would take any child then). running() if it did not end in time.
ExitStatus reap_child(pid_t pid, Ms timeout, std::source_location where = std::source_location::current());

// Ends every process of a family and reaps those that are this process's
// children. The family is root and, found again and again until no more
// turn up: every process whose parent is in it, every member of a process
// group or session that one of it leads, and every process whose environment
// holds marker ("NAME=value", passed down by exec). Each one found is stopped
// at once so that it cannot fork more, then all are killed. root_reaped: root
// is no longer ours to hold, so its pid may have been reused and only the
// marker can find the family. Returns the family (root included).
std::vector<pid_t> end_family(pid_t root, bool root_reaped, const std::string &marker);

// Makes this test process the reaper of orphans for its lifetime, so that
// grandchildren a test leaves come to it instead of lingering elsewhere; it
// reaps what is left when it goes.
class OrphanReaper {
public:
    OrphanReaper();
    ~OrphanReaper();
    OrphanReaper(const OrphanReaper &) = delete;
    OrphanReaper &operator=(const OrphanReaper &) = delete;
};

}  // namespace felto_test
