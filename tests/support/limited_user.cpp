#include "limited_user.h"

#include <grp.h>
#include <unistd.h>

namespace felto_test {

bool can_limit_processes() {
    return ::geteuid() == 0 && ::access("/usr/bin/prlimit", X_OK) == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
}

int limited_uid() { return 40000 + static_cast<int>(::getpid() % 20000); }

std::vector<std::string> as_limited_user(int max_processes) {
    std::string limit = std::to_string(max_processes);
    std::string id = std::to_string(limited_uid());
    // In a sanitizer build the leak check at exit needs a thread of its own,
    // which the same limit refuses; it is switched off for these runs only.
    return {"/usr/bin/prlimit", "--nproc=" + limit + ":" + limit, "--",
            "/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
            "/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0"};
}

pid_t start_as_limited_user(const std::function<bool()> &work) {
    // Taken before the fork: the uid is the test process's, not the child's.
    auto id = static_cast<uid_t>(limited_uid());
    pid_t child = ::fork();
    if (child != 0) return child;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) ::_exit(2);
    ::_exit(work() ? 0 : 1);
}

}  // namespace felto_test
