// Writing the capability document to kivo.json, and the one table of what
// can stand in the way of that write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "felto.h"
#include "files.h"
#include "kivofunc.h"
#include "messages.h"
#include "utils.h"

using namespace felto_test;

namespace {

constexpr const char *kDocument = R"({"Platform Information": {"e": [{"n": "Board name", "sv": "KX-310"}]}})";

class CapabilityDump : public testing::Test {
protected:
    void SetUp() override { gDebugEn = 1; }
    void TearDown() override {
        kivo_exit();
        gDebugEn = 0;
    }
    // Dumps text (or nothing, for null) to path; returns the diagnostic output.
    std::string dump(const char *text, const std::string &path) {
        kivo_exit();
        gCapability = text ? ::strdup(text) : nullptr;
        return capture_output([&] { generate_kivo_jsonfile(path.c_str()); }).err;
    }
    TempDir dir;
    std::string path = dir.file("kivo.json");
};

TEST_F(CapabilityDump, WritesTheDocumentAndOneLineFeedReadableByAll) {
    ScopedUmask strict(077);
    EXPECT_EQ(dump(kDocument, path), write_line(path, true) + "\n");
    EXPECT_EQ(read_file(path), std::string(kDocument) + "\n");
    EXPECT_EQ(mode_of(path), 0664u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kivo.json"});
}

TEST_F(CapabilityDump, ReplacesAnOlderLongerFileWhole) {
    write_file(path, std::string(5000, 'o') + "\n", 0600);
    dump("{}", path);
    EXPECT_EQ(read_file(path), "{}\n");
    EXPECT_EQ(mode_of(path), 0664u);
}

TEST_F(CapabilityDump, DocumentTextIsWrittenAsItCame) {
    const char *odd = "  {\"a\" :\t[1,2]}\n\n not json at all \xff";
    dump(odd, path);
    EXPECT_EQ(read_file(path), std::string(odd) + "\n");
}

TEST_F(CapabilityDump, NoDocumentWritesNothingAndKeepsAnOldFile) {
    EXPECT_EQ(dump(nullptr, path), "Capability is null, can not create json file\n");
    EXPECT_FALSE(file_exists(path));
    write_file(path, "old\n", 0600);
    dump(nullptr, path);
    EXPECT_EQ(read_file(path), "old\n");
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(CapabilityDump, SymbolicLinkStaysALinkAndItsTargetIsReplaced) {
    TempDir elsewhere;
    std::string target = elsewhere.file("capability.json");
    write_file(target, "old\n", 0600);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(dump(kDocument, path), write_line(path, true) + "\n");
    EXPECT_TRUE(is_symlink(path));
    EXPECT_EQ(read_file(target), std::string(kDocument) + "\n");
    EXPECT_EQ(mode_of(target), 0664u);
    EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"capability.json"});
}

// What can stand in the way of the write, one row each. write_buffer_to_file
// refuses it (-1), the dump reports it, and whatever stood under the name
// stays as it was, with no temporary or half-written file left beside it.
struct ObstacleCase {
    const char *label;
    std::function<void(const TempDir &, const std::string &path)> prepare;
    std::function<bool(const std::string &path)> unchanged;
    rlim_t file_size_limit = 0;  // 0: none
    const char *name = "kivo.json";  // where the dump goes, in the test's folder
};

void PrintTo(const ObstacleCase &c, std::ostream *os) { *os << c.label; }

class WriteObstacle : public CapabilityDump, public testing::WithParamInterface<ObstacleCase> {};

TEST_P(WriteObstacle, WriteIsRefusedReportedAndTheNameLeftAlone) {
    const ObstacleCase &c = GetParam();
    const std::string target = dir.file(c.name);
    ASSERT_NO_FATAL_FAILURE(c.prepare(dir, target));
    const std::vector<std::string> before = names_in(dir.path());
    const std::string document(256 * 1024, 'd');  // larger than the size limit
    std::optional<ScopedFileSizeLimit> limit;
    if (c.file_size_limit) limit.emplace(c.file_size_limit);
    int written = write_buffer_to_file(target.c_str(), document.c_str());
    std::string reported = dump(document.c_str(), target);
    limit.reset();

    EXPECT_EQ(written, -1);
    EXPECT_EQ(reported, write_line(target, false) + "\n");
    EXPECT_TRUE(c.unchanged(target));
    EXPECT_EQ(names_in(dir.path()), before);
}

const ObstacleCase kObstacleCases[] = {
    {"directory_under_the_name",
     [](const TempDir &, const std::string &p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         write_file(p + "/inside", "x");
     },
     [](const std::string &p) {
         return is_directory(p) && mode_of(p) == 0700 && read_file(p + "/inside") == "x";
     }},
    {"link_into_a_missing_folder",
     [](const TempDir &d, const std::string &p) {
         ASSERT_EQ(::symlink((d.path() + "/missing/kivo.json").c_str(), p.c_str()), 0);
     },
     [](const std::string &p) { return is_symlink(p) && !file_exists(p); }},
    {"folder_missing", [](const TempDir &, const std::string &) {},
     [](const std::string &p) { return !file_exists(p.substr(0, p.rfind('/'))); }, 0, "missing/kivo.json"},
    // A write that breaks off part-way, as on a full disk.
    {"file_size_limit", [](const TempDir &, const std::string &p) { write_file(p, "old document\n", 0640); },
     [](const std::string &p) { return read_file(p) == "old document\n" && mode_of(p) == 0640; }, 4096},
};

INSTANTIATE_TEST_SUITE_P(Cases, WriteObstacle, testing::ValuesIn(kObstacleCases),
                         [](const testing::TestParamInfo<ObstacleCase> &i) { return std::string(i.param.label); });

TEST_F(CapabilityDump, SilentWithoutDebugOutput) {
    gDebugEn = 0;
    EXPECT_EQ(dump(kDocument, path), "");
    EXPECT_EQ(dump(nullptr, path), "");
    EXPECT_EQ(read_file(path), std::string(kDocument) + "\n");
}

}  // namespace
