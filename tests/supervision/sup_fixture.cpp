#include "sup_fixture.h"

#include <dirent.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sstream>

namespace sup {

using namespace felto_test;

std::string Ini::text() const {
    std::string t = "[Platform]\nProcessName=" + name_ + "\n";
    if (parameter_) t += "Parameter=" + *parameter_ + "\n";
    t += "WDT=" + std::to_string(wdt_) + "\n";
    t += "DebugEn=" + std::to_string(debug_) + "\n";
    return t;
}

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
    DIR *d = ::opendir(dir.c_str());
    if (!d) return records;
    while (dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("record.", 0) != 0 || name.find(".part") != std::string::npos) continue;
        records.push_back(parse_record(read_file(dir + "/" + name)));
    }
    ::closedir(d);
    std::sort(records.begin(), records.end(),
              [](const ChildRecord &a, const ChildRecord &b) { return a.started_ns < b.started_ns; });
    return records;
}

long long now_ns() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string real_path(const std::string &path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

Supervised::Supervised(const Ini &ini, const std::string &binary) {
    Felto::install(dir, ini.text().c_str(), binary);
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

bool Supervised::wait_err_line(const std::string &line, int times, Ms timeout) const {
    return wait_until([&] { return count_lines(felto.err(), line) >= times; }, timeout);
}

bool Supervised::wait_out_line(const std::string &line, int times, Ms timeout) const {
    return wait_until([&] { return count_lines(felto.out(), line) >= times; }, timeout);
}

bool Supervised::abort_marker(pid_t child) const {
    return file_exists(record_dir() + "/abort." + std::to_string(child));
}

int Supervised::stop(int sig, Ms timeout) {
    felto.signal(sig);
    int status = 0;
    return felto.wait_exit(timeout, &status) ? status : -1;
}

std::vector<std::string> Supervised::err_from(const std::string &from) const {
    auto lines = split_lines(felto.err());
    auto first = std::find(lines.begin(), lines.end(), from);
    return std::vector<std::string>(first, lines.end());
}

std::string run_line(pid_t child) { return "Run Program PID is = " + std::to_string(child); }

std::string received_line(pid_t felto, const char *signal_name) {
    return "[" + std::to_string(felto) + "] received " + signal_name;
}

std::string to_kill_line(pid_t felto, pid_t child) {
    return "[" + std::to_string(felto) + "] to kill child process " + std::to_string(child);
}

std::string terminated_line(pid_t child) { return "child " + std::to_string(child) + " terminated"; }

}  // namespace sup
