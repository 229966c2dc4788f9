// A supervised run for the supervision tests: a temporary folder holding
// felto, its felto.ini and the recording helper as the program "agent", plus
// readers for the records that every launched child leaves behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "child_records.h"
#include "felto_run.h"

namespace sup {

using namespace felto_test;

// felto.ini naming the recording helper; chain the keys a test varies.
inline Ini agent() { return Ini().process_name("agent"); }

class Supervised {
public:
    // Installs felto (or another build of it) with the ini, and the recording
    // helper as "agent" beside it. The children record into the same folder.
    explicit Supervised(const Ini &ini, const std::string &binary = felto_binary());

    TempDir dir;
    Felto felto;
    RunOptions options;

    testing::AssertionResult start() { return felto.start(dir, options); }
    std::vector<ChildRecord> records() const { return read_records(record_dir()); }
    bool wait_records(std::size_t count, Ms timeout) const;
    // Waits for the first child's record and gives its pid (never 0 on success).
    testing::AssertionResult first_child(pid_t *child, Ms timeout) const;
    bool abort_marker(pid_t child) const;  // the child ended by a SIGABRT it received
    std::string record_dir() const;

private:
    std::string record_dir_;
};

}  // namespace sup
