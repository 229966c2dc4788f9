/*
 * Sets up a folder in which felto launches a recording helper, then learns about the children by
 * polling the records they leave there.
 */
#include "sup_fixture.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "text.h"

namespace sup {

// The helper's copy must be called "agent", the name agent() puts in the ini.
Supervised::Supervised(const Ini &ini, const std::string &binary) {
    Felto::install(dir, ini, binary);
    copy_file(helper_binary("sup_record"), dir.file("agent"), 0755);
    record_dir_ = dir.path();
    options.env["SUP_RECORD_DIR"] = record_dir_;
}

// Looked up on each call, since a test may change the options after construction.
std::string Supervised::record_dir() const {
    auto it = options.env.find("SUP_RECORD_DIR");
    return it != options.env.end() ? it->second : record_dir_;
}

bool Supervised::wait_records(std::size_t count, Ms timeout) const {
    return wait_until([&] { return records().size() >= count; }, timeout);
}

testing::AssertionResult Supervised::first_child(pid_t *child, Ms timeout) const {
    if (!wait_records(1, timeout))
        return testing::AssertionFailure() << "no child recorded itself within " << timeout.count() << " ms\n"
                                           << felto.err();
    *child = records().front().pid;
    // A pid of 0 passed to kill would signal the test runner's own group.
    if (*child <= 0) return testing::AssertionFailure() << "the first record holds no pid";
    return testing::AssertionSuccess();
}

bool Supervised::abort_marker(pid_t child) const {
    return file_exists(record_dir() + "/abort." + std::to_string(child));
}

}  // namespace sup
