// The fault module (tests/helpers/fault_inject.c) preloaded into felto: a
// test names the call that fails, or at which felto raises a signal, and how
// (FELTO_FAULT_CALL and the others the module reads; see its header).
#pragma once

#include <map>
#include <string>

#include "felto_run.h"

namespace felto_test {

// Preloads the module into the felto that options start, set as settings say.
void preload_faults(RunOptions &options, const std::map<std::string, std::string> &settings);

}  // namespace felto_test

// In a sanitizer build (FELTO_TEST_SANITIZED) the sanitizers' runtime must
// come first, so no module can be preloaded: a test that needs one skips.
#ifdef FELTO_TEST_SANITIZED
#define FELTO_SKIP_WITHOUT_PRELOAD() \
    GTEST_SKIP() << "the sanitizers' runtime must come first; the fault module cannot be preloaded"
#else
#define FELTO_SKIP_WITHOUT_PRELOAD() \
    do {                             \
    } while (0)
#endif
