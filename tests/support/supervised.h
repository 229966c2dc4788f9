// felto supervising the test agent (tests/helpers/agent.cpp): a temporary
// folder holding felto, its felto.ini and the agent as the program "agent",
// where every launch of the agent leaves its record and its log lines.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "felto_run.h"
#include "launch_records.h"

namespace felto_test {

// felto.ini naming the agent; chain the keys a test varies.
inline Ini agent() { return Ini().process_name("agent"); }

class Supervised {
public:
    // Installs felto (or another build of it) with the ini, and the agent
    // beside it, which behaves as mode says (AGENT_MODE, see agent.cpp).
    explicit Supervised(const Ini &ini, const std::string &binary = felto_binary(), const std::string &mode = "wait");

    TempDir dir;
    Felto felto;
    RunOptions options;  // AGENT_DIR and AGENT_MODE are set here; a test may change them

    testing::AssertionResult start() { return felto.start(dir, options); }
    // Where the agents write their records and log: AGENT_DIR.
    std::string agent_dir() const;
    std::string log_path() const { return agent_dir() + "/agent.log"; }

    std::vector<LaunchRecord> records() const { return read_records(agent_dir()); }
    bool wait_records(std::size_t count, Ms timeout) const;
    // The pids the agents logged under word ("start", "ready", "abort",
    // "grandchild", "worker", "not-root"), in the order they were logged.
    std::vector<pid_t> logged(const std::string &word) const;
    bool wait_logged(const std::string &word, std::size_t count, Ms timeout) const;
    // Waits until the first agent is ready (it waits for signals from then
    // on, its SIGABRT disposition set) and gives its pid. Fails at once when
    // felto ends first.
    testing::AssertionResult first_child(pid_t *child, Ms timeout);
    bool aborted(pid_t child) const;  // a SIGABRT that child received ended it
};

}  // namespace felto_test
