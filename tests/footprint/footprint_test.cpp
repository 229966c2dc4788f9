// felto's run-time footprint: it must need nothing but the C library, cJSON
// and the loader, and must not keep the hardware library mapped once its
// query is done. The C++ runtime, libgcc_s or libm showing up here means some
// code in src/ pulled in a C++ library feature or a new dependency.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "felto_run.h"
#include "proc.h"
#include "text.h"

using namespace felto_test;

namespace {

#ifdef FELTO_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What felto may need: the C library, cJSON and the dynamic loader.
bool allowed_library(const std::string &name) {
    return starts_with(name, "libc.so.") || starts_with(name, "libcjson.so.") || starts_with(name, "ld-linux");
}

std::vector<std::string> needed_libraries(const std::string &binary) {
    std::vector<std::string> needed;
    std::string command = "readelf -dW '" + binary + "' 2>/dev/null";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) return needed;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        if (text.find("(NEEDED)") == std::string::npos) continue;
        auto open = text.find('['), close = text.find(']');
        if (open != std::string::npos && close > open) needed.push_back(text.substr(open + 1, close - open - 1));
    }
    ::pclose(pipe);
    return needed;
}


}  // namespace

TEST(Footprint, ExecutableNeedsOnlyTheCLibraryAndCJson) {
    if (kSanitized) GTEST_SKIP() << "sanitizer runtimes are linked in this build";
    auto needed = needed_libraries(felto_binary());
    ASSERT_FALSE(needed.empty()) << "readelf found no NEEDED entry in " << felto_binary();
    for (const auto &name : needed) EXPECT_TRUE(allowed_library(name)) << "felto needs " << name;
}

// While supervising, felto maps only what it needs; the hardware library is
// loaded for the query at start-up and must be gone again by then.
TEST(Footprint, SupervisingMapsOnlyTheCLibraryCJsonAndTheLoader) {
    if (kSanitized) GTEST_SKIP() << "sanitizer runtimes are mapped in this build";
    TempDir dir;
    Felto::install(dir, Ini().process_name("sleep").parameter("60"));
    Felto felto;
    ASSERT_TRUE(felto.start(dir, stub_library()));
    ASSERT_TRUE(wait_until([&] { return !felto.children().empty(); }, 10s)) << felto.err();

    auto libs = mapped_libraries(felto.pid());
    EXPECT_TRUE(libs.count("libc.so.6")) << "maps of felto list no C library";
    for (const auto &name : libs) {
        EXPECT_TRUE(allowed_library(name)) << "felto maps " << name << " while supervising";
        EXPECT_EQ(name.find("KivoIoT"), std::string::npos) << "the hardware library stays mapped after its query";
    }
    EXPECT_EQ(felto.stop(SIGTERM, 10s), Exited(0));
}
