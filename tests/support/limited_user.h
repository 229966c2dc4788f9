// Running felto as an otherwise unused uid whose process limit felto itself
// fills, so that its fork fails (root is not bound by the limit). The limit
// counts every process of the uid, so each test process has its own uid:
// tests that run at the same time must not share the count.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace felto_test {

// Switching to another uid needs root and util-linux's prlimit and setpriv.
bool can_limit_processes();
// This test process's own unused uid.
int limited_uid();
// A RunOptions prefix that runs felto as limited_uid() with at most
// max_processes processes of that uid.
std::vector<std::string> as_limited_user(int max_processes);

// Runs work in a forked child of the test as limited_uid() (its group the
// same number, no other groups): an ordinary user beside root. The child
// exits 0 if work returns true, 1 if not, 2 if it could not switch. Needs
// root; returns the child's pid (reap it with reap_child).
pid_t start_as_limited_user(const std::function<bool()> &work);

}  // namespace felto_test
