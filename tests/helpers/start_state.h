// Shared by the test helpers: a snapshot of how the calling process
// was started (signal mask, ignored signals, open descriptors), written as
// "key=value" lines so that the tests can compare two processes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace start_state {

// The value of one "Name:\t..." line of /proc/self/status.
inline std::string status_field(const char *name) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return "?";
    char line[512];
    std::string value = "?";
    std::size_t len = std::strlen(name);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, name, len) == 0 && line[len] == ':') {
            const char *v = line + len + 1;
            while (*v == ' ' || *v == '\t') ++v;
            value.assign(v, std::strcspn(v, "\n"));
            break;
        }
    }
    std::fclose(f);
    return value;
}

// Descriptors open in this process, without the one that lists them.
inline std::string open_fds() {
    DIR *d = ::opendir("/proc/self/fd");
    if (!d) return "?";
    std::string out;
    int own = ::dirfd(d);
    // Sorted by number: collect into a bitmap of the first 1024 descriptors.
    bool seen[1024] = {};
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd != own && fd >= 0 && fd < 1024) seen[fd] = true;
    }
    ::closedir(d);
    for (int fd = 0; fd < 1024; ++fd) {
        if (!seen[fd]) continue;
        if (!out.empty()) out += ',';
        out += std::to_string(fd);
    }
    return out;
}

inline std::string signal_state() {
    return "sigblk=" + status_field("SigBlk") + "\nsigign=" + status_field("SigIgn") + "\nfds=" + open_fds() + "\n";
}

// Writes text to path in one step (a temporary file renamed over it), so a
// reader never sees half a record.
inline bool write_atomically(const std::string &path, const std::string &text) {
    std::string tmp = path + ".part";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace start_state
