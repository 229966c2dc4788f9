// Writing the capability document to kivo.json.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <functional>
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

// Whatever stands under the name when the dump cannot be written stays as
// it was, and no half-written or temporary file is left behind.
struct FailedDumpCase {
    const char *label;
    std::function<void(const TempDir &, const std::string &)> prepare;
    std::function<bool(const std::string &)> unchanged;
};

void PrintTo(const FailedDumpCase &c, std::ostream *os) { *os << c.label; }

class FailedDump : public CapabilityDump, public testing::WithParamInterface<FailedDumpCase> {};

TEST_P(FailedDump, ReportsAndLeavesTheNameAlone) {
    const FailedDumpCase &c = GetParam();
    c.prepare(dir, path);
    std::vector<std::string> before = names_in(dir.path());
    EXPECT_EQ(dump(kDocument, path), write_line(path, false) + "\n");
    EXPECT_TRUE(c.unchanged(path));
    EXPECT_EQ(names_in(dir.path()), before);
}

const FailedDumpCase kFailedDumpCases[] = {
    {"directory_under_the_name",
     [](const TempDir &, const std::string &p) {
         ::mkdir(p.c_str(), 0700);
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
    {"folder_missing", [](const TempDir &d, const std::string &) { ::rmdir(d.path().c_str()); },
     [](const std::string &p) { return !file_exists(p); }},
};

INSTANTIATE_TEST_SUITE_P(Obstacles, FailedDump, testing::ValuesIn(kFailedDumpCases),
                         [](const testing::TestParamInfo<FailedDumpCase> &i) { return std::string(i.param.label); });

// A write that breaks off part-way (here: the file size limit, as a full disk
// would) leaves the old kivo.json exactly as it was.
TEST_F(CapabilityDump, WriteBrokenOffPartWayKeepsTheOldFile) {
    write_file(path, "old document\n", 0640);
    std::string big(256 * 1024, 'd');
    std::string err_path = dir.file(".child-stderr");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, STDERR_FILENO);
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        gDebugEn = 1;
        gCapability = big.data();
        generate_kivo_jsonfile(path.c_str());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(err_path), write_line(path, false) + "\n");
    EXPECT_EQ(read_file(path), "old document\n");
    EXPECT_EQ(mode_of(path), 0640u);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".child-stderr", "kivo.json"}));
}

TEST_F(CapabilityDump, SilentWithoutDebugOutput) {
    gDebugEn = 0;
    EXPECT_EQ(dump(kDocument, path), "");
    EXPECT_EQ(dump(nullptr, path), "");
    EXPECT_EQ(read_file(path), std::string(kDocument) + "\n");
}

}  // namespace
