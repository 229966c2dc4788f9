#include "sup_fixture.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "text.h"

namespace sup {

ChildRecord parse_record(const std::string &text) {
    ChildRecord r;
    for (const auto &line : split_lines(text)) {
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

std::vector<ChildRecord> read_records(const std::string &dir) {
    std::vector<ChildRecord> records;
    for (const auto &file : child_record_files(dir)) records.push_back(parse_record(read_file(file)));
    std::sort(records.begin(), records.end(),
              [](const ChildRecord &a, const ChildRecord &b) { return a.started_ns < b.started_ns; });
    return records;
}

Supervised::Supervised(const Ini &ini, const std::string &binary) {
    Felto::install(dir, ini, binary);
    copy_file(helper_binary("sup_record"), dir.file("agent"), 0755);
    record_dir_ = dir.path();
    options.env["SUP_RECORD_DIR"] = record_dir_;
}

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
    if (*child <= 0) return testing::AssertionFailure() << "the first record holds no pid";
    return testing::AssertionSuccess();
}

bool Supervised::abort_marker(pid_t child) const {
    return file_exists(record_dir() + "/abort." + std::to_string(child));
}

}  // namespace sup
