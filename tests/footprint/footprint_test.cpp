// felto's run-time footprint: it needs nothing but the C library and the
// loader, and keeps nothing mapped that only start-up used: the hardware
// library and cJSON are loaded for the query and the parse, and released
// before supervision begins. The C++ runtime, libgcc_s or libm showing up here
// means some code in src/ pulled in a C++ library feature or a new dependency.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emulation.h"
#include "felto_run.h"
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
// in library_dir, once it supervises its sleep.
bool start_supervising_sleep(Felto &felto, const TempDir &dir, const std::string &library_dir, RunOptions options) {
    Felto::install(dir, Ini().process_name("sleep").parameter("60"));
    options.env["LD_LIBRARY_PATH"] = library_dir;
    return felto.start(dir, options) && wait_until([&] { return !felto.program_children().empty(); }, 10s);
}

// The loader itself is the program's interpreter, not one of its needs.
TEST(Footprint, ExecutableNeedsOnlyTheCLibrary) {
    if (kSanitized) GTEST_SKIP() << "sanitizer runtimes are linked in this build";
    auto needed = needed_libraries(felto_binary());
    ASSERT_FALSE(needed.empty()) << "readelf found no NEEDED entry in " << felto_binary();
    for (const auto &name : needed) EXPECT_TRUE(starts_with(name, "libc.so.")) << "felto needs " << name;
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

// felto without the hardware library, at rest while its sleep runs: the state
// that felto's memory is measured in.
class AtRest : public testing::Test {
protected:
    void SetUp() override {
        if (kSanitized) GTEST_SKIP() << "a sanitizer build keeps the sanitizer's allocator and shadow stack";
        FELTO_SKIP_UNDER_EMULATOR(kEmulatorHostMemory);
        ASSERT_TRUE(start_supervising_sleep(felto, dir, no_library.path(), {})) << felto.err();
    }
    void TearDown() override {
        if (felto.pid() <= 0) return;  // skipped before it started
        EXPECT_EQ(felto.stop(SIGTERM, 10s), Exited(0));
    }
    // The stack pointer of felto blocked in its pause, once it is there.
    std::optional<unsigned long> paused_stack_pointer() {
        std::optional<unsigned long> sp;
        wait_until([&] { return (sp = blocked_stack_pointer(felto.pid())).has_value(); }, 10s);
        return sp;
    }

    TempDir dir;
    TempDir no_library;
    Felto felto;
};

// The loader reports the missing library through malloc; those records are
// kept in felto's own data, so no heap is ever started.
TEST_F(AtRest, KeepsNoHeap) {
    ASSERT_TRUE(paused_stack_pointer().has_value());
    EXPECT_EQ(private_dirty_kib(felto.pid(), "[heap]"), 0);
}

// The launch's deep frames (some KiB below the loop) are given back. What
// stays below the pause is the reach the release keeps for its own call:
// half a KiB below its frame, which lies within a few hundred bytes of the
// pause's.
TEST_F(AtRest, KeepsNoStackBelowTheLoopAfterALaunch) {
    auto sp = paused_stack_pointer();
    ASSERT_TRUE(sp.has_value()) << "felto never blocked in its pause";
    const unsigned long page = static_cast<unsigned long>(::sysconf(_SC_PAGESIZE));
    const unsigned long lowest_allowed = (*sp - 1024) & ~(page - 1);
    for (unsigned long at : present_stack_pages(felto.pid()))
        EXPECT_GE(at, lowest_allowed) << "stack page " << std::hex << at << " is resident " << (*sp - at)
                                      << " bytes below the paused stack pointer " << *sp;
}

// Before main the loader records the program, its libraries, the folders it
// searches and one entry for every C library symbol version the program
// needs, in an area of its own that is never given back. On a machine with
// many hardware-capability folders to search, that area's first page is
// nearly full for any program, and a few versions more spill into a second.
// felto, started without a search path of its own as a service is, writes no
// more of it than its child, a C program that only waits, in the same
// environment.
TEST(LoadersOwnRecords, TakeNoMorePagesThanAnIdleCProgramsDo) {
    if (kSanitized) GTEST_SKIP() << "sanitizer runtimes are loaded in this build";
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorHostMemory);
    TempDir dir;
    Felto::install(dir, Ini().process_name(helper_binary("idle_program")));
    RunOptions options;
    options.unset_env = {"LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT"};
    Felto felto;
    ASSERT_TRUE(felto.start(dir, options)) << felto.err();
    std::vector<pid_t> children;
    auto idle = [&] {
        children = felto.children();
        return children.size() == 1 && process_state(children[0]) == 'S' &&
               read_file("/proc/" + std::to_string(children[0]) + "/comm") == "idle_program\n";
    };
    ASSERT_TRUE(wait_until(idle, 10s)) << "felto's child never waited in the idle program";
    ASSERT_TRUE(wait_until([&] { return blocked_stack_pointer(felto.pid()).has_value(); }, 10s));

    auto felto_records = library_link_map(felto.pid(), "libc.so"), idle_records = library_link_map(children[0], "libc.so");
    ASSERT_TRUE(felto_records && idle_records) << "cannot read the loaders' records";
    long felto_kib = private_dirty_kib_at(felto.pid(), *felto_records);
    long idle_kib = private_dirty_kib_at(children[0], *idle_records);
    EXPECT_GT(idle_kib, 0) << "the idle program's records lie in no written mapping";
    EXPECT_LE(felto_kib, idle_kib) << "the loader wrote " << felto_kib << " KiB of records for felto, "
                                   << idle_kib << " KiB for a C program that only waits";
    EXPECT_EQ(felto.stop(SIGTERM, 10s), Exited(0));
}

INSTANTIATE_TEST_SUITE_P(Queries, Supervising, testing::ValuesIn(kQueryCases),
                         [](const testing::TestParamInfo<QueryCase> &i) { return std::string(i.param.label); });

}  // namespace
