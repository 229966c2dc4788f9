// Shared pieces of the fault-injection tests: felto.ini text, the misbehaving
// child, and the observations every case makes of a running felto (open
// descriptors, children, zombies that stay).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e.h"

namespace rel {

using felto_test::parent_of;

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

struct Ini {
    std::string process_name = "true";
    std::string parameter;
    int wdt = 1;
    int debug = 1;
    int dump = 0;  // GenerateKivoFileEn
    std::string text() const;
};

// Copies tests/helpers/rel_child into dir; the ini then names it "rel_child"
// with parameter "<mode> <dir>/child.log".
void install_child(const felto_test::TempDir &dir);
Ini child_ini(const felto_test::TempDir &dir, const std::string &mode);
std::string child_log(const felto_test::TempDir &dir);
// The pids logged under word ("start", "ready", "grandchild").
std::vector<pid_t> logged_pids(const felto_test::TempDir &dir, const std::string &word);

// Entries of /proc/PID/fd, or -1 if the process is gone.
int fd_count(pid_t pid);
// The smallest of a few samples, so a descriptor held for an instant (the
// handle of a child being replaced) does not count.
int settled_fd_count(pid_t pid);
// felto's zombie children that are still unreaped a second later; one caught
// between its exit and the SIGCHLD handler is not a fault.
std::vector<pid_t> lasting_zombies(pid_t parent);

// Makes this test process the reaper of orphans for its lifetime, so that
// grandchildren a test leaves do not linger as zombies elsewhere; reaps and
// kills what is left when it goes.
class OrphanReaper {
public:
    OrphanReaper();
    ~OrphanReaper();
    void kill_and_reap(const std::vector<pid_t> &pids);
};

// Lines of text that match none of the patterns (ECMAScript regex, whole line).
std::vector<std::string> unexpected_lines(const std::string &text, const std::vector<std::string> &patterns);

// Sends sig and waits; the exit status (0-255), or -1 if felto did not exit
// normally within the timeout.
int stop_and_wait(felto_test::Felto &felto, int sig, Ms timeout);

}  // namespace rel
