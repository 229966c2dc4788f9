// Running felto as an otherwise unused uid whose process limit felto itself
// fills, so that its fork fails (root is not bound by the limit). The limit
// counts every process of the uid, so each test process has its own uid:
// tests that run at the same time must not share the count.
#pragma once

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

}  // namespace felto_test
