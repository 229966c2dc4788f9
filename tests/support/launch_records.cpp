/*
 * Reads back the "key=value" files that launched processes leave behind. read_records picks the
 * finished files of a folder and passes each one's text to parse_record, then sorts the results by
 * start time. mask_has tests a signal in the hexadecimal masks that such a record carries as text.
 */
#include "launch_records.h"

#include <algorithm>
#include <cstdlib>

#include "files.h"
#include "text.h"

namespace felto_test {

LaunchRecord parse_record(const std::string &text) {
    LaunchRecord r;
    for (const auto &line : split_lines(text)) {
        // Splitting at the first '=' keeps later ones in the value: "arg=a=b" gives the key "arg"
        // and the value "a=b".
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "pid") r.pid = static_cast<pid_t>(std::atoi(value.c_str()));
        else if (key == "started_ns") r.started_ns = std::atoll(value.c_str());
        else if (key == "exe") r.exe = value;
        else if (key == "cwd") r.cwd = value;
        else if (key == "sigblk") r.sigblk = value;
        else if (key == "sigign") r.sigign = value;
        else if (key == "fds") r.fds = value;
        else if (key == "arg") r.args.push_back(value);
        else if (key == "argv_terminated") r.argv_terminated = value == "1";
    }
    return r;
}

std::vector<LaunchRecord> read_records(const std::string &dir) {
    std::vector<LaunchRecord> records;
    for (const auto &name : names_in(dir))
        if (starts_with(name, "record.") && name.find(".part") == std::string::npos)
            records.push_back(parse_record(read_file(dir + "/" + name)));
    std::sort(records.begin(), records.end(),
              [](const LaunchRecord &a, const LaunchRecord &b) { return a.started_ns < b.started_ns; });
    return records;
}

bool mask_has(const std::string &hex_mask, int sig) {
    // Signal n is bit n-1, so the mask "4000" (bit 14) holds signal 15. The upper bound is tested
    // before the shift, since shifting a 64-bit value by 64 or more is undefined.
    if (sig < 1 || hex_mask.empty()) return false;
    unsigned long long mask = std::strtoull(hex_mask.c_str(), nullptr, 16);
    return sig <= 64 && ((mask >> (sig - 1)) & 1u) != 0;
}

}  // namespace felto_test
