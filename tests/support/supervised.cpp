/*
 * Sets up a folder in which felto runs the test agent, and follows the agents through the records
 * and log they leave. The waiting methods read those files afresh on each poll, so no state is
 * cached between calls. The folder is looked up in the options each time, so the readers follow a
 * test that changes it.
 */
#include "supervised.h"

#include <algorithm>
#include <sstream>

#include "text.h"

namespace felto_test {

Supervised::Supervised(const Ini &ini, const std::string &binary, const std::string &mode) {
    Felto::install(dir, ini, binary);
    copy_file(helper_binary("agent"), dir.file("agent"), 0755);
    options.env["AGENT_DIR"] = dir.path();
    options.env["AGENT_MODE"] = mode;
}

std::string Supervised::agent_dir() const {
    auto it = options.env.find("AGENT_DIR");
    return it != options.env.end() ? it->second : dir.path();
}

bool Supervised::wait_records(std::size_t count, Ms timeout) const {
    return wait_until([&] { return records().size() >= count; }, timeout);
}

std::vector<pid_t> Supervised::logged(const std::string &word) const {
    std::vector<pid_t> pids;
    for (const auto &line : split_lines(read_file(log_path()))) {
        std::istringstream in(line);
        std::string w;
        pid_t pid = 0;
        // A line counts only if a number follows its first word: "ready 412" gives 412, a bare
        // "ready" is skipped.
        if (in >> w >> pid && w == word) pids.push_back(pid);
    }
    return pids;
}

bool Supervised::wait_logged(const std::string &word, std::size_t count, Ms timeout) const {
    return wait_until([&] { return logged(word).size() >= count; }, timeout);
}

testing::AssertionResult Supervised::first_child(pid_t *child, Ms timeout) {
    bool ended = false;
    bool ready = wait_until(
        [&] {
            ended = felto.wait_exit(Ms(0)).ended();
            return ended || !logged("ready").empty();
        },
        timeout);
    // The end of felto also stops the wait, so the log is read again: a child logged as ready
    // before felto ended still counts as success.
    if (!ready || logged("ready").empty()) {
        if (ended) return testing::AssertionFailure() << "felto ended before a child was ready\n" << felto.err();
        return testing::AssertionFailure() << "no child was ready within " << timeout.count() << " ms\n" << felto.err();
    }
    *child = logged("ready").front();
    if (*child <= 0) return testing::AssertionFailure() << "the first ready line holds no pid";
    return testing::AssertionSuccess();
}

bool Supervised::aborted(pid_t child) const {
    auto aborts = logged("abort");
    return std::find(aborts.begin(), aborts.end(), child) != aborts.end();
}

}  // namespace felto_test
