/*
 * Looks up the emulator's name in the environment and, only when there is one, drops its start-up
 * complaint from captured text, so that callers see the same output as on a native run.
 */
#include "emulation.h"

#include <cstdlib>

namespace felto_test {

const char *emulator() {
    const char *name = std::getenv("FELTO_TEST_EMULATOR");
    return name && *name ? name : nullptr;
}

std::string without_emulator_lines(const std::string &text) {
    if (!emulator()) return text;
    static const std::string kLine = "prctl(PR_SET_CHILD_SUBREAPER): Invalid argument";
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        // The same line in the journal's form carries its priority first.
        std::size_t body = line.size() > 3 && line[0] == '<' && line[2] == '>' ? 3 : 0;
        // The comparison alone would also match a longer line that begins the same way; the length
        // test leaves room for just the newline.
        if (line.compare(body, kLine.size(), kLine) != 0 || line.size() - body > kLine.size() + 1) kept += line;
        start = end;
    }
    return kept;
}

}  // namespace felto_test
