// felto run under the loader audit module (tests/helpers/load_audit.c): what
// the loader opened and closed in it, and a library made missing on purpose.
#pragma once

#include <string>
#include <vector>

#include "felto_run.h"

namespace felto_test {

std::string load_audit_module();

// Runs felto under the audit module, which appends its events to log. A
// library whose file name begins with refuse (when not empty) is not found.
void audit_loads(RunOptions &options, const std::string &log, const std::string &refuse = "");

struct LoadEvent {
    std::string kind;  // "open", "close" or "refuse"
    std::string file;  // the file name, without its folder
};
std::vector<LoadEvent> load_events(const std::string &log);

// How many events of that kind name a file that begins with prefix.
int count_load_events(const std::vector<LoadEvent> &events, const std::string &kind, const std::string &prefix);

}  // namespace felto_test
