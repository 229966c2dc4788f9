/*
 * Inspects other processes through their files under /proc. read_proc_stat feeds the state, parent
 * and child queries; the rest read fd, status, maps or environ directly. A process can end between
 * any two reads, so each result is a snapshot, and an unreadable process gives an empty, zero or
 * -1 result instead of an error. Two helpers sample repeatedly to see past passing states.
 */
#include "proc.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "files.h"
#include "polling.h"
#include "text.h"

namespace felto_test {

namespace {

std::string proc_file(pid_t pid, const char *name) { return "/proc/" + std::to_string(pid) + "/" + name; }

}  // namespace

std::optional<ProcStat> read_proc_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string stat = read_file(proc_file(pid, "stat"));
    // The command name may hold blanks and ")", so parsing starts at the last ")".
    auto close = stat.rfind(')');
    ProcStat s;
    int parent = 0, group = 0, session = 0;
    // For "42 (a) b) S 1 42 42" the last ")" leaves " S 1 42 42", which gives state S, parent 1,
    // group 42 and session 42. Fewer than four fields count as unreadable.
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &s.state, &parent, &group, &session) != 4)
        return std::nullopt;
    s.parent = parent;
    s.group = group;
    s.session = session;
    return s;
}

char process_state(pid_t pid) {
    auto s = read_proc_stat(pid);
    return s ? s->state : 0;
}

pid_t parent_of(pid_t pid) {
    auto s = read_proc_stat(pid);
    return s ? s->parent : 0;
}

bool process_alive(pid_t pid) {
    char s = process_state(pid);
    // A zombie keeps its /proc entry until it is reaped, so a readable state alone does not mean
    // alive.
    return s != 0 && s != 'Z' && s != 'X';
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    DIR *d = ::opendir("/proc");
    if (!d) return pids;
    while (dirent *e = ::readdir(d)) {
        // atoi gives 0 for names such as "self" or ".", which leaves the numeric folders.
        pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
        if (p > 0) pids.push_back(p);
    }
    ::closedir(d);
    return pids;
}

namespace {

std::vector<pid_t> children_in_state(pid_t parent, bool zombies_only) {
    std::vector<pid_t> found;
    for (pid_t p : all_pids()) {
        auto s = read_proc_stat(p);
        // A process listed a moment ago may be gone by now, hence the test of s first.
        if (s && s->parent == parent && (!zombies_only || s->state == 'Z')) found.push_back(p);
    }
    return found;
}

}  // namespace

std::vector<pid_t> children_of(pid_t parent) { return children_in_state(parent, false); }
std::vector<pid_t> zombie_children_of(pid_t parent) { return children_in_state(parent, true); }

std::vector<pid_t> lasting_zombies(pid_t parent) {
    // Only zombies seen in this first look can be reported. One that appears later is ignored,
    // since its parent may not have had time to reap it.
    const std::vector<pid_t> first = zombie_children_of(parent);
    std::vector<pid_t> lasting = first;
    // Each pass rebuilds lasting, so the result of wait_until is not needed: the list is empty on
    // success and holds the zombies still there after the timeout. With no zombies at first, it
    // returns after one pass.
    wait_until(
        [&] {
            lasting.clear();
            for (pid_t z : zombie_children_of(parent))
                if (std::find(first.begin(), first.end(), z) != first.end()) lasting.push_back(z);
            return lasting.empty();
        },
        1s);
    return lasting;
}

int fd_count(pid_t pid) {
    // The folder check separates a process that is gone (-1) from one with no open descriptors
    // (0).
    if (pid <= 0 || !is_directory(proc_file(pid, "fd"))) return -1;
    return static_cast<int>(names_in(proc_file(pid, "fd")).size());
}

int settled_fd_count(pid_t pid) {
    // Takes the lowest of eight samples, 15 ms apart, so that a descriptor open for a moment is
    // not counted: 7, 6, 7 gives 6. Failed samples are skipped, and -1 remains if all fail.
    int least = -1;
    for (int i = 0; i < 8; ++i) {
        int n = fd_count(pid);
        if (n >= 0 && (least < 0 || n < least)) least = n;
        std::this_thread::sleep_for(15ms);
    }
    return least;
}

long sleeps_of(pid_t pid) {
    if (pid <= 0) return -1;
    const std::string key = "voluntary_ctxt_switches:";
    // Matching at the start of the line keeps out "nonvoluntary_ctxt_switches:", which contains
    // the same key.
    for (const auto &line : split_lines(read_file(proc_file(pid, "status"))))
        if (starts_with(line, key)) return std::atol(line.c_str() + key.size());
    return -1;
}

std::set<std::string> mapped_libraries(pid_t pid) {
    std::set<std::string> libs;
    for (const auto &line : split_lines(read_file(proc_file(pid, "maps")))) {
        // Mappings without a file have no slash and are skipped. A library is usually mapped in
        // several pieces, which the set reduces to one name.
        auto slash = line.rfind('/');
        if (slash == std::string::npos) continue;
        std::string name = line.substr(slash + 1);
        // Looking for ".so" anywhere in the name also accepts versioned ones such as "libc.so.6".
        if (name.find(".so") != std::string::npos) libs.insert(name);
    }
    return libs;
}

bool environment_has(pid_t pid, const std::string &entry) {
    std::string env = read_file(proc_file(pid, "environ"));
    std::size_t at = 0;
    while (at < env.size()) {
        // Entries are separated by NUL bytes, and the last may lack one. Each is compared whole,
        // so "A=1" does not match "A=12".
        std::size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, end - at, entry) == 0) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace felto_test
