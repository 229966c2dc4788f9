/*
 * Prepares a run under the loader audit module and reads its log afterwards. audit_loads passes
 * the settings through the environment, load_events parses the log into kind and file name, and
 * count_load_events counts the matches.
 */
#include "load_audit.h"

#include "files.h"
#include "text.h"

namespace felto_test {

std::string load_audit_module() { return FELTO_TEST_AUDIT_MODULE; }

void audit_loads(RunOptions &options, const std::string &log, const std::string &refuse) {
    options.env["LD_AUDIT"] = load_audit_module();
    options.env["FELTO_AUDIT_LOG"] = log;
    if (refuse.empty())
        options.unset_env.push_back("FELTO_AUDIT_REFUSE");
    else
        options.env["FELTO_AUDIT_REFUSE"] = refuse;
}

std::vector<LoadEvent> load_events(const std::string &log) {
    std::vector<LoadEvent> events;
    for (const auto &line : split_lines(read_file(log))) {
        // Splits at the first blank, so a path may hold blanks itself: "open /lib/libc.so.6"
        // becomes kind "open" and file "libc.so.6".
        auto blank = line.find(' ');
        if (blank == std::string::npos) continue;
        std::string path = line.substr(blank + 1);
        auto slash = path.rfind('/');
        events.push_back({line.substr(0, blank), slash == std::string::npos ? path : path.substr(slash + 1)});
    }
    return events;
}

int count_load_events(const std::vector<LoadEvent> &events, const std::string &kind, const std::string &prefix) {
    int count = 0;
    // A file name shorter than prefix compares unequal, and an empty prefix matches each event of
    // the kind.
    for (const auto &e : events)
        if (e.kind == kind && e.file.compare(0, prefix.size(), prefix) == 0) ++count;
    return count;
}

}  // namespace felto_test
