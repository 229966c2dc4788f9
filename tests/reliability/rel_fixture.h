// The misbehaving child of the fault-injection tests (tests/helpers/rel_child)
// and what it logs about itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "felto_run.h"

namespace rel {

using namespace felto_test;

// Copies tests/helpers/rel_child into dir.
void install_child(const TempDir &dir);
// felto.ini running rel_child in that mode, logging to child_log(dir), with
// diagnostics on.
Ini child_ini(const TempDir &dir, const std::string &mode);
std::string child_log(const TempDir &dir);
// The pids logged under word ("start", "ready", "grandchild").
std::vector<pid_t> logged_pids(const TempDir &dir, const std::string &word);

// Starts felto (the shipped binary: the stop's grace counts its real passes)
// supervising rel_child in ignore-abort mode, and waits until that child
// ignores SIGABRT; its pid in *child.
testing::AssertionResult start_with_stubborn_child(const TempDir &dir, Felto &felto, pid_t *child);

}  // namespace rel
