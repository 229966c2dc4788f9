#include "rel_fixture.h"

#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace rel {

using felto_test::TempDir;

std::string Ini::text() const {
    std::ostringstream s;
    s << "[Platform]\n"
      << "ProcessName=" << process_name << "\n"
      << "Parameter=" << parameter << "\n"
      << "WDT=" << wdt << "\n"
      << "DebugEn=" << debug << "\n"
      << "GenerateKivoFileEn=" << dump << "\n";
    return s.str();
}

void install_child(const TempDir &dir) {
    felto_test::copy_file(felto_test::helper_binary("rel_child"), dir.file("rel_child"), 0755);
}

std::string child_log(const TempDir &dir) { return dir.file("child.log"); }

Ini child_ini(const TempDir &dir, const std::string &mode) {
    Ini ini;
    ini.process_name = "rel_child";
    ini.parameter = mode + " " + child_log(dir);
    return ini;
}

std::vector<pid_t> logged_pids(const TempDir &dir, const std::string &word) {
    std::vector<pid_t> pids;
    for (const auto &line : felto_test::split_lines(felto_test::read_file(child_log(dir)))) {
        std::istringstream in(line);
        std::string w;
        pid_t pid = 0;
        if (in >> w >> pid && w == word) pids.push_back(pid);
    }
    return pids;
}

int fd_count(pid_t pid) {
    DIR *d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

int settled_fd_count(pid_t pid) {
    int least = -1;
    for (int i = 0; i < 8; ++i) {
        int n = fd_count(pid);
        if (n >= 0 && (least < 0 || n < least)) least = n;
        std::this_thread::sleep_for(15ms);
    }
    return least;
}

std::vector<pid_t> lasting_zombies(pid_t parent) {
    std::vector<pid_t> first = felto_test::zombie_children_of(parent);
    if (first.empty()) return first;
    std::this_thread::sleep_for(1s);
    std::vector<pid_t> lasting;
    for (pid_t z : felto_test::zombie_children_of(parent))
        for (pid_t f : first)
            if (z == f) lasting.push_back(z);
    return lasting;
}

OrphanReaper::OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

OrphanReaper::~OrphanReaper() {
    // Orphans killed with felto's group a moment ago may not be dead yet.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = ::waitpid(-1, nullptr, WNOHANG);
        if (r < 0) break;  // no children left
        if (r == 0) std::this_thread::sleep_for(10ms);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

void OrphanReaper::kill_and_reap(const std::vector<pid_t> &pids) {
    for (pid_t p : pids) {
        if (parent_of(p) != ::getpid()) continue;  // only orphans handed to us
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
}

std::vector<std::string> unexpected_lines(const std::string &text, const std::vector<std::string> &patterns) {
    std::vector<std::regex> res;
    for (const auto &p : patterns) res.emplace_back(p);
    std::vector<std::string> odd;
    for (const auto &line : felto_test::split_lines(text)) {
        bool ok = false;
        for (const auto &re : res) ok = ok || std::regex_match(line, re);
        if (!ok) odd.push_back(line);
    }
    return odd;
}

int stop_and_wait(felto_test::Felto &felto, int sig, Ms timeout) {
    felto.signal(sig);
    int st = 0;
    if (!felto.wait_exit(timeout, &st) || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

}  // namespace rel
