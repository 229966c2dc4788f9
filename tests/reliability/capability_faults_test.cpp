// Capability documents that are huge, deeply nested or empty, served by the
// stand-in library: what the helper's pipe and the dump carry. The shipped
// binary must start normally (WDT=0: launch once, exit 0), log the identity it
// could read ("unknown" where it could not), and still dump the document
// unchanged. What the parse makes of every other shape of document is the
// unit table in tests/platform/capability_parse_test.cpp.
#include <gtest/gtest.h>

#include <ostream>

#include "felto_run.h"
#include "text.h"

namespace {

using namespace felto_test;

// One pass and out: felto launches its child once and leaves.
Ini one_pass() { return Ini().process_name("true").wdt(0).debug(1); }

std::string entry(const std::string &n, const std::string &sv) {
    return R"({"n": ")" + n + R"(", "sv": ")" + sv + R"("})";
}

std::string identity_doc(const std::string &extra_entries) {
    return R"({"Platform Information": {"e": [)" + extra_entries + entry("Board name", "KB-1") + ", " +
           entry("Board manufacturer", "Acme") + "]}}";
}

// About 10 MB of ordinary entries before the two that are read.
std::string ten_megabyte_doc() {
    std::string filler;
    std::string one = entry("Sensor", std::string(200, 's')) + ", ";
    while (filler.size() < 10u * 1024 * 1024) filler += one;
    return identity_doc(filler);
}

std::string ten_megabytes_of_noise() { return std::string(10u * 1024 * 1024, '{'); }

// The identity inside, but 10,000 levels of arrays beside it.
std::string deep_doc() {
    return R"({"x": )" + std::string(10000, '[') + std::string(10000, ']') + R"(, "Platform Information": {"e": [)" +
           entry("Board name", "KB-1") + "]}}";
}

struct DocCase {
    const char *name;
    std::string document;
    const char *board;
    const char *maker;
    // A large document is built by the one test that uses it, not with the
    // table, which every test process of this program builds at its start.
    std::string (*make)() = nullptr;
};

// Test names carry the case; keep gtest from dumping its bytes too.
void PrintTo(const DocCase &c, std::ostream *os) { *os << c.name; }

std::vector<DocCase> doc_cases() {
    return {
        {"TenMegabytes", "", "KB-1", "Acme", ten_megabyte_doc},
        {"TenMegabytesOfNoise", "", "unknown", "unknown", ten_megabytes_of_noise},
        {"TenThousandLevelsDeep", deep_doc(), "unknown", "unknown"},
        {"Empty", "", "unknown", "unknown"},
    };
}

class BadCapabilityDocument : public ::testing::TestWithParam<DocCase> {};

TEST_P(BadCapabilityDocument, StartUpGoesOnAndTheDumpHoldsTheDocumentUnchanged) {
    const DocCase &c = GetParam();
    const std::string document = c.make ? c.make() : c.document;
    TempDir dir;
    write_file(dir.file("document"), document);

    Outcome run = run_to_exit(dir, one_pass().dump(1), 60s, stub_library(dir.file("document")));
    EXPECT_EQ(run.end, Exited(0)) << run.err;
    EXPECT_EQ(count_lines(run.err, std::string("board name = ") + c.board), 1) << run.err;
    EXPECT_EQ(count_lines(run.err, std::string("manufacturer = ") + c.maker), 1) << run.err;
    EXPECT_TRUE(read_file(dir.file("kivo.json")) == document + "\n") << "kivo.json differs";
}

INSTANTIATE_TEST_SUITE_P(Documents, BadCapabilityDocument, ::testing::ValuesIn(doc_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
