/*
 * Puts the misbehaving child beside felto and reads back what it says of itself. The mode and the
 * log's path reach the child through felto.ini's parameter, and its "word pid" lines come back
 * from that log.
 */
#include "rel_fixture.h"

#include <sstream>

#include "text.h"

namespace rel {

void install_child(const TempDir &dir) { copy_file(helper_binary("rel_child"), dir.file("rel_child"), 0755); }

std::string child_log(const TempDir &dir) { return dir.file("child.log"); }

Ini child_ini(const TempDir &dir, const std::string &mode) {
    return Ini().process_name("rel_child").parameter(mode + " " + child_log(dir)).debug(1);
}

std::vector<pid_t> logged_pids(const TempDir &dir, const std::string &word) {
    std::vector<pid_t> pids;
    for (const auto &line : split_lines(read_file(child_log(dir)))) {
        std::istringstream in(line);
        std::string w;
        pid_t pid = 0;
        // A line counts when both a word and a number parse from it, so "ready" with no pid after
        // it yet is passed over.
        if (in >> w >> pid && w == word) pids.push_back(pid);
    }
    return pids;
}

testing::AssertionResult start_with_stubborn_child(const TempDir &dir, Felto &felto, pid_t *child) {
    install_child(dir);
    Felto::install(dir, child_ini(dir, "ignore-abort"));
    if (auto started = felto.start(dir); !started) return started;
    if (!wait_until([&] { return !logged_pids(dir, "ready").empty(); }, 15s))
        return testing::AssertionFailure() << "the child never said it ignores SIGABRT\n" << felto.err();
    *child = logged_pids(dir, "ready")[0];
    return testing::AssertionSuccess();
}

}  // namespace rel
