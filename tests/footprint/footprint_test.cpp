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

#include "e2e.h"

using namespace felto_test;
using namespace std::chrono_literals;

namespace {

#ifdef FELTO_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The file name of a shared object path ("/usr/lib/x/libc.so.6" -> "libc.so.6").
std::string base_name(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// What felto may need: the C library, cJSON and the dynamic loader.
bool allowed_library(const std::string &name) {
    return starts_with(name, "libc.so.") || starts_with(name, "libcjson.so.") || starts_with(name, "ld-linux");
}

// The shared objects that a process has mapped, by file name.
std::set<std::string> mapped_libraries(pid_t pid) {
    std::set<std::string> libs;
    for (const auto &line : split_lines(read_file("/proc/" + std::to_string(pid) + "/maps"))) {
        auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string name = base_name(line.substr(slash));
        if (name.find(".so") != std::string::npos) libs.insert(name);
    }
    return libs;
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

const char *kSupervisesSleep =
    "[Platform]\n"
    "ProcessName=sleep\n"
    "Parameter=60\n";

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
    Felto::install(dir, kSupervisesSleep);
    Felto felto;
    RunOptions options;
    options.env["LD_LIBRARY_PATH"] = stub_dir();
    ASSERT_TRUE(felto.start(dir, options));
    ASSERT_TRUE(wait_until([&] { return !felto.children().empty(); }, 10s)) << felto.err();

    auto libs = mapped_libraries(felto.pid());
    EXPECT_TRUE(libs.count("libc.so.6")) << "maps of felto list no C library";
    for (const auto &name : libs) {
        EXPECT_TRUE(allowed_library(name)) << "felto maps " << name << " while supervising";
        EXPECT_EQ(name.find("KivoIoT"), std::string::npos) << "the hardware library stays mapped after its query";
    }
    felto.signal(SIGTERM);
    int status = 0;
    EXPECT_TRUE(felto.wait_exit(10s, &status));
}
