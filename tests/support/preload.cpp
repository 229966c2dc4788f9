/*
 * Points LD_PRELOAD at the fault module and then copies the settings, so an entry of the same name
 * would replace it.
 */
#include "preload.h"

namespace felto_test {

void preload_faults(RunOptions &options, const std::map<std::string, std::string> &settings) {
    options.env["LD_PRELOAD"] = helper_binary("fault_inject.so");
    for (const auto &[name, value] : settings) options.env[name] = value;
}

}  // namespace felto_test
