#include "proc.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "files.h"
#include "polling.h"
#include "text.h"

namespace felto_test {

namespace {

std::string proc_file(pid_t pid, const char *name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// One file of /proc/PID (mem, pagemap) read at offsets through one descriptor.
class ProcReader {
public:
    ProcReader(pid_t pid, const char *name) : fd_(::open(proc_file(pid, name).c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ProcReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    ProcReader(const ProcReader &) = delete;
    ProcReader &operator=(const ProcReader &) = delete;

    // Up to size bytes from offset at: the count read, or -1.
    ssize_t read_some(unsigned long at, void *out, std::size_t size) const {
        return fd_ < 0 ? -1 : ::pread(fd_, out, size, static_cast<off_t>(at));
    }
    bool read(unsigned long at, void *out, std::size_t size) const {
        return read_some(at, out, size) == static_cast<ssize_t>(size);
    }

private:
    int fd_;
};

// The present bit of the page holding address, from a pagemap reader.
bool present_in(const ProcReader &pagemap, unsigned long address) {
    static const unsigned long page = static_cast<unsigned long>(::sysconf(_SC_PAGESIZE));
    std::uint64_t entry = 0;
    return pagemap.read(address / page * sizeof entry, &entry, sizeof entry) && (entry >> 63);
}

// The value of one entry of the auxiliary vector, as /proc/PID/auxv gives it.
std::optional<unsigned long> auxv_value(const std::string &auxv, unsigned long type) {
    for (std::size_t at = 0; at + sizeof(ElfW(auxv_t)) <= auxv.size(); at += sizeof(ElfW(auxv_t))) {
        ElfW(auxv_t) entry;
        std::memcpy(&entry, auxv.data() + at, sizeof entry);
        if (entry.a_type == type) return entry.a_un.a_val;
    }
    return std::nullopt;
}

// The Private_Dirty, in KiB, of the mappings whose range and path (empty for
// an anonymous one) satisfy in(from, to, path).
template <typename In>
long private_dirty_kib_where(pid_t pid, In in) {
    long total = 0;
    bool inside = false;
    for (const auto &line : split_lines(read_file(proc_file(pid, "smaps")))) {
        unsigned long from = 0, to = 0;
        char path[512] = "";
        if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %511s", &from, &to, path) >= 2) {
            inside = in(from, to, std::string(path));
            continue;
        }
        long kib = 0;
        if (inside && std::sscanf(line.c_str(), "Private_Dirty: %ld kB", &kib) == 1) total += kib;
    }
    return total;
}

}  // namespace

std::optional<ProcStat> read_proc_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string stat = read_file(proc_file(pid, "stat"));
    // The command name may hold blanks and ")", so parsing starts at the last ")".
    auto close = stat.rfind(')');
    ProcStat s;
    int parent = 0, group = 0, session = 0;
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
    return s != 0 && s != 'Z' && s != 'X';
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    DIR *d = ::opendir("/proc");
    if (!d) return pids;
    while (dirent *e = ::readdir(d)) {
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
        if (s && s->parent == parent && (!zombies_only || s->state == 'Z')) found.push_back(p);
    }
    return found;
}

}  // namespace

std::vector<pid_t> children_of(pid_t parent) { return children_in_state(parent, false); }
std::vector<pid_t> zombie_children_of(pid_t parent) { return children_in_state(parent, true); }

std::vector<pid_t> lasting_zombies(pid_t parent) {
    std::vector<pid_t> first = zombie_children_of(parent);
    if (first.empty()) return first;
    std::this_thread::sleep_for(1s);
    std::vector<pid_t> lasting;
    for (pid_t z : zombie_children_of(parent))
        if (std::find(first.begin(), first.end(), z) != first.end()) lasting.push_back(z);
    return lasting;
}

int fd_count(pid_t pid) {
    if (pid <= 0 || !is_directory(proc_file(pid, "fd"))) return -1;
    return static_cast<int>(names_in(proc_file(pid, "fd")).size());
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

std::set<std::string> mapped_libraries(pid_t pid) {
    std::set<std::string> libs;
    for (const auto &line : split_lines(read_file(proc_file(pid, "maps")))) {
        auto slash = line.rfind('/');
        if (slash == std::string::npos) continue;
        std::string name = line.substr(slash + 1);
        if (name.find(".so") != std::string::npos) libs.insert(name);
    }
    return libs;
}

long private_dirty_kib(pid_t pid, const std::string &name) {
    return private_dirty_kib_where(pid, [&](unsigned long, unsigned long, const std::string &path) { return path == name; });
}

long private_dirty_kib_at(pid_t pid, unsigned long address) {
    return private_dirty_kib_where(
        pid, [&](unsigned long from, unsigned long to, const std::string &) { return from <= address && address < to; });
}

namespace {

// The address of the loader's list of loaded objects, from the program's
// DT_DEBUG entry: 0 if it cannot be read.
unsigned long loader_debug_record(pid_t pid, const ProcReader &mem) {
    std::string auxv = read_file(proc_file(pid, "auxv"));
    auto phdr = auxv_value(auxv, AT_PHDR), phnum = auxv_value(auxv, AT_PHNUM);
    if (!phdr || !phnum) return 0;
    std::vector<ElfW(Phdr)> headers(*phnum);
    if (!mem.read(*phdr, headers.data(), headers.size() * sizeof(ElfW(Phdr)))) return 0;
    unsigned long bias = 0, dynamic = 0;
    for (const auto &h : headers)
        if (h.p_type == PT_PHDR) bias = *phdr - h.p_vaddr;
    for (const auto &h : headers)
        if (h.p_type == PT_DYNAMIC) dynamic = bias + h.p_vaddr;
    ElfW(Dyn) entry;
    for (unsigned long at = dynamic; dynamic && mem.read(at, &entry, sizeof entry) && entry.d_tag != DT_NULL;
         at += sizeof entry)
        if (entry.d_tag == DT_DEBUG) return entry.d_un.d_ptr;
    return 0;
}

}  // namespace

std::optional<unsigned long> library_link_map(pid_t pid, const std::string &name) {
    ProcReader mem(pid, "mem");
    r_debug debug;
    unsigned long at = loader_debug_record(pid, mem);
    if (!at || !mem.read(at, &debug, sizeof debug)) return std::nullopt;
    link_map object;
    for (auto where = reinterpret_cast<unsigned long>(debug.r_map); where;
         where = reinterpret_cast<unsigned long>(object.l_next)) {
        if (!mem.read(where, &object, sizeof object)) return std::nullopt;
        // A path may end closer to the end of its mapping than sizeof path:
        // the read then stops short there.
        char path[256] = "";
        ssize_t n = mem.read_some(reinterpret_cast<unsigned long>(object.l_name), path, sizeof path - 1);
        path[n > 0 ? n : 0] = '\0';
        if (std::string(path).find(name) != std::string::npos) return where;
    }
    return std::nullopt;
}

std::optional<unsigned long> blocked_stack_pointer(pid_t pid) {
    // "number arg1 ... arg6 stack-pointer program-counter" while blocked;
    // "running" or a lone "-1 sp pc" otherwise.
    auto fields = split_words(read_file(proc_file(pid, "syscall")));
    if (fields.size() != 9) return std::nullopt;
    return std::strtoul(fields[7].c_str(), nullptr, 16);
}

bool page_present(pid_t pid, unsigned long address) { return present_in(ProcReader(pid, "pagemap"), address); }

std::vector<unsigned long> present_stack_pages(pid_t pid) {
    std::vector<unsigned long> pages;
    unsigned long from = 0, to = 0;
    for (const auto &line : split_lines(read_file(proc_file(pid, "maps"))))
        if (line.find("[stack]") != std::string::npos) std::sscanf(line.c_str(), "%lx-%lx", &from, &to);
    ProcReader pagemap(pid, "pagemap");
    const unsigned long page = static_cast<unsigned long>(::sysconf(_SC_PAGESIZE));
    for (unsigned long at = from; at < to; at += page)
        if (present_in(pagemap, at)) pages.push_back(at);
    return pages;
}

bool environment_has(pid_t pid, const std::string &entry) {
    std::string env = read_file(proc_file(pid, "environ"));
    std::size_t at = 0;
    while (at < env.size()) {
        std::size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, end - at, entry) == 0) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace felto_test
