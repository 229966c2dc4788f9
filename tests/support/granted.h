// What a test needs that a build does not always have, asked of the system
// itself rather than assumed from being root. A build as root inside a user
// namespace (a rootless container, reprotest's domain_host variation) maps
// no uid but its own and may not make device nodes; a build under faketime
// (reprotest's time variation) preloads a library into every process. Each
// function says why the thing is not to be had here, or "" when it is, and
// FELTO_SKIP_IF skips the running test with that reason.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace felto_test {

// Whether a child of this process may become uid and gid `id` (no other
// groups), as the tests' other users do. The kernel is asked in a forked
// child, which tries the switch and reports the error it got.
inline std::string why_no_uid(uid_t id) {
    pid_t child = ::fork();
    if (child < 0) return std::string("fork(): ") + std::strerror(errno);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0)
            ::_exit(errno & 0xff);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    int error = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    return "the kernel refuses a switch to uid " + std::to_string(id) + " here (" +
           (error ? std::strerror(error) : "the probe did not finish") +
           "; a user namespace that maps no such uid, or no root)";
}

// Whether a device node can be made and opened: a private null device (1:3)
// in a folder of its own under TMPDIR, removed again.
inline std::string why_no_device_nodes() {
    const char *tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/felto-mknod.XXXXXX";
    if (!::mkdtemp(folder.data())) return "mkdtemp(" + folder + "): " + std::strerror(errno);
    std::string node = folder + "/null", why;
    if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
        why = std::string("the kernel refuses mknod here (") + std::strerror(errno) +
              "; a user namespace, or no root)";
    } else {
        int fd = ::open(node.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) why = std::string("a device node cannot be opened here (") + std::strerror(errno) + "; nodev)";
        else ::close(fd);
        ::unlink(node.c_str());
    }
    ::rmdir(folder.c_str());
    return why;
}

// Whether the loader preloads nothing into the processes this one starts:
// neither LD_PRELOAD (faketime sets it) nor /etc/ld.so.preload names a library.
inline std::string why_preloads() {
    const char *env = std::getenv("LD_PRELOAD");
    if (env && env[std::strspn(env, " :\t")]) return std::string("LD_PRELOAD preloads ") + env + " into every process";
    std::ifstream file("/etc/ld.so.preload");
    std::string word;
    if (file >> word) return "/etc/ld.so.preload preloads " + word + " into every process";
    return "";
}

}  // namespace felto_test

// Skips the running test, with the reason, when `why` (one of the above) is
// not empty.
#define FELTO_SKIP_IF(why)                                                      \
    do {                                                                        \
        if (std::string felto_why_ = (why); !felto_why_.empty()) GTEST_SKIP() << felto_why_; \
    } while (0)
