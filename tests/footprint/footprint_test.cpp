// What felto needs and maps: nothing but the C library and the loader, and
// nothing that only start-up used: the hardware library and cJSON are loaded
// for the query and the parse, and released before supervision begins. The
// C++ runtime, libgcc_s or libm showing up here means some code in src/
// pulled in a C++ library feature or a new dependency.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "felto_run.h"
#include "granted.h"
#include "load_audit.h"
#include "proc.h"
#include "text.h"

using namespace felto_test;

namespace {

#ifdef FELTO_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What felto may map: the C library and the dynamic loader.
bool allowed_library(const std::string &name) {
    return starts_with(name, "libc.so.") || starts_with(name, "ld-linux");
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

// felto installed in dir and started with the hardware library searched for
// in library_dir, once it supervises its sleep. The fast-pass build: the same
// code, with a stop that takes no whole second.
bool start_supervising_sleep(Felto &felto, const TempDir &dir, const std::string &library_dir, RunOptions options) {
    Felto::install(dir, Ini().process_name("sleep").parameter("60"), felto_fastpass_binary());
    options.env["LD_LIBRARY_PATH"] = library_dir;
    return felto.start(dir, options) && wait_until([&] { return !felto.program_children().empty(); }, 10s);
}

// The loader itself is the program's interpreter, not one of its needs.
TEST(Footprint, ExecutableNeedsOnlyTheCLibrary) {
    if (kSanitized) GTEST_SKIP() << "sanitizer runtimes are linked in this build";
    auto needed = needed_libraries(felto_binary());
    ASSERT_FALSE(needed.empty()) << "readelf found no NEEDED entry in " << felto_binary();
    // The loader counts as the C library: on arm64 the stack protector's
    // canary lives in it, so a hardened executable names it too.
    for (const auto &name : needed)
        EXPECT_TRUE(starts_with(name, "libc.so.") || starts_with(name, "ld-linux")) << "felto needs " << name;
}

// How the platform query goes at start-up: with a document to parse, or
// without one for one of the reasons a query can fail.
struct QueryCase {
    const char *label;
    bool library;                                 // the stand-in on the search path
    std::map<std::string, std::string> stub_env;  // how it behaves
    bool document;                                // a document comes back to parse
};

void PrintTo(const QueryCase &c, std::ostream *os) { *os << c.label; }

const QueryCase kQueryCases[] = {
    {"document_parsed", true, {}, true},
    {"no_hardware_library", false, {}, false},
    {"failed_initialisation", true, {{"KIVO_STUB_INIT_FAIL", "1"}}, false},
    {"null_document", true, {{"KIVO_STUB_NULL_DOCUMENT", "1"}}, false},
};

// felto, started under the given query case and left supervising its sleep.
class Supervising : public testing::TestWithParam<QueryCase> {
protected:
    bool start_supervising(RunOptions options) {
        const QueryCase &c = GetParam();
        for (const auto &[name, value] : c.stub_env) options.env[name] = value;
        for (const char *name : {"KIVO_STUB_DOCUMENT", "KIVO_STUB_NULL_DOCUMENT", "KIVO_STUB_INIT_FAIL"})
            if (!c.stub_env.count(name)) options.unset_env.push_back(name);
        return start_supervising_sleep(felto, dir, c.library ? stub_dir() : no_library.path(), options);
    }
    void TearDown() override {
        if (felto.pid() <= 0) return;  // skipped before it started
        EXPECT_EQ(felto.stop(SIGTERM, 10s), Exited(0));
    }

    TempDir dir;
    TempDir no_library;
    TempDir scratch;
    Felto felto;
};

// While supervising, felto maps only what it needs, whatever start-up loaded
// for the query and the parse.
TEST_P(Supervising, MapsOnlyTheCLibraryAndTheLoader) {
    if (kSanitized) GTEST_SKIP() << "sanitizer runtimes are mapped in this build";
    FELTO_SKIP_IF(why_preloads());
    ASSERT_TRUE(start_supervising({})) << felto.err();
    auto libs = mapped_libraries(felto.pid());
    EXPECT_TRUE(libs.count("libc.so.6")) << "maps of felto list no C library";
    for (const auto &name : libs) EXPECT_TRUE(allowed_library(name)) << "felto maps " << name << " while supervising";
}

// cJSON is loaded only when there is a document to parse, and has been
// released again (the loader has unloaded it) by the time felto supervises.
TEST_P(Supervising, LoadsCJsonOnlyToParseADocumentAndReleasesItFirst) {
    const std::string log = scratch.file("loads.log");
    RunOptions options;
    audit_loads(options, log);
    ASSERT_TRUE(start_supervising(options)) << felto.err();
    auto events = load_events(log);
    int expected = GetParam().document ? 1 : 0;
    EXPECT_EQ(count_load_events(events, "open", "libcjson.so"), expected) << read_file(log);
    EXPECT_EQ(count_load_events(events, "close", "libcjson.so"), expected) << read_file(log);
    EXPECT_EQ(count_load_events(events, "close", "libc.so"), 0) << "the audit log ran past start-up";
}

INSTANTIATE_TEST_SUITE_P(Queries, Supervising, testing::ValuesIn(kQueryCases),
                         [](const testing::TestParamInfo<QueryCase> &i) { return std::string(i.param.label); });

}  // namespace
