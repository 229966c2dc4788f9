#include "emulation.h"

#include <cstdlib>

namespace felto_test {

const char *emulator() {
    const char *name = std::getenv("FELTO_TEST_EMULATOR");
    return name && *name ? name : nullptr;
}

}  // namespace felto_test
