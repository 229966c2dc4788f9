// The path, file and diagnostic helpers that start-up and the capability
// dump rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "capture.h"
#include "felto.h"
#include "files.h"
#include "utils.h"

namespace {

using namespace felto_test;

// ---------------------------------------------------------------------------
// str_combine_path_file

struct JoinCase {
    const char *name;
    std::optional<std::string> dir;   // nullopt: a null pointer
    std::optional<std::string> file;  // nullopt: a null pointer
    std::optional<std::string> expected;  // nullopt: the output is left unchanged
};

std::ostream &operator<<(std::ostream &os, const JoinCase &c) { return os << c.name; }

const JoinCase kJoinCases[] = {
    {"Plain", "/opt/app", "felto.ini", "/opt/app/felto.ini"},
    {"EmptyDirectoryMeansRoot", "", "felto.ini", "/felto.ini"},
    {"EmptyName", "/opt/app", "", "/opt/app/"},
    {"Exactly260Accepted", std::string(250, 'd'), "felto.ini", std::string(250, 'd') + "/felto.ini"},
    {"261Refused", std::string(251, 'd'), "felto.ini", std::nullopt},
    {"LongNameRefused", "/a", std::string(258, 'n'), std::nullopt},
    {"NullDirectory", std::nullopt, "felto.ini", std::nullopt},
    {"NullName", "/opt/app", std::nullopt, std::nullopt},
};

class JoinPath : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinPath, JoinsWithinThePathLimit) {
    const JoinCase &c = GetParam();
    char out[kPathBufferSize + 16];
    std::memset(out, '#', sizeof out);
    std::strcpy(out, "unchanged");
    const std::string before(out, sizeof out);
    str_combine_path_file(out, c.dir ? c.dir->c_str() : nullptr, c.file ? c.file->c_str() : nullptr);
    if (c.expected) {
        EXPECT_EQ(std::string(out), *c.expected);
        EXPECT_LE(std::strlen(out), kPathMax);
        EXPECT_EQ(std::string(out + kPathBufferSize, 16), std::string(16, '#'));
    } else {
        EXPECT_EQ(std::string(out, sizeof out), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, JoinPath, testing::ValuesIn(kJoinCases),
                         [](const testing::TestParamInfo<JoinCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// is_file_exist and get_module_path

TEST(FileProbe, ExistenceOfEveryKindOfEntry) {
    TempDir dir;
    write_file(dir.file("file"), "x");
    ::mkdir(dir.file("folder").c_str(), 0755);
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);
    write_file(dir.file("unreadable"), "x", 0000);

    EXPECT_EQ(is_file_exist(dir.file("file").c_str()), 1);
    EXPECT_EQ(is_file_exist(dir.file("folder").c_str()), 1);
    EXPECT_EQ(is_file_exist(dir.file("link").c_str()), 1);
    EXPECT_EQ(is_file_exist(dir.file("unreadable").c_str()), 1);
    EXPECT_EQ(is_file_exist(dir.file("missing").c_str()), 0);
    EXPECT_EQ(is_file_exist(dir.file("dangling").c_str()), 0);
    EXPECT_EQ(is_file_exist(""), 0);
    EXPECT_EQ(is_file_exist(nullptr), 0);
}

TEST(ModulePath, FolderOfTheRunningExecutable) {
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string expected(exe);
    expected.resize(expected.rfind('/'));

    char out[kPathMax];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(get_module_path(out), nullptr);
    EXPECT_EQ(std::string(out), expected);
    EXPECT_NE(std::string(out).back(), '/');
}

// ---------------------------------------------------------------------------
// write_buffer_to_file

class WriteFile : public testing::Test {
protected:
    std::string path(const std::string &name = "out.txt") const { return dir_.file(name); }
    TempDir dir_;
};

TEST_F(WriteFile, NewFileGetsTextAndOneLineFeed) {
    ScopedUmask mask(027);
    ASSERT_EQ(write_buffer_to_file(path().c_str(), "{\"a\":1}"), 1);
    EXPECT_EQ(read_file(path()), "{\"a\":1}\n");
    EXPECT_EQ(mode_of(path()), 0640u);
}

TEST_F(WriteFile, EmptyTextGivesOneLineFeed) {
    ASSERT_EQ(write_buffer_to_file(path().c_str(), ""), 1);
    EXPECT_EQ(read_file(path()), "\n");
}

TEST_F(WriteFile, ReplacesWholeContentAndKeepsMode) {
    write_file(path(), std::string(4096, 'o') + "\n", 0600);
    ASSERT_EQ(write_buffer_to_file(path().c_str(), "new"), 1);
    EXPECT_EQ(read_file(path()), "new\n");
    EXPECT_EQ(mode_of(path()), 0600u);
    ASSERT_EQ(write_buffer_to_file(path().c_str(), "newer\n"), 1);
    EXPECT_EQ(read_file(path()), "newer\n\n") << "the text is written as it is, then one line feed";
}

TEST_F(WriteFile, NullArgumentsAreRefused) {
    EXPECT_EQ(write_buffer_to_file(nullptr, "text"), -1);
    EXPECT_EQ(write_buffer_to_file(path().c_str(), nullptr), -1);
    EXPECT_TRUE(names_in(dir_.path()).empty());
}

// What may stand under the name (links, obstacles, devices) is tabled with
// the dump in tests/platform/capability_dump_test.cpp.
TEST_F(WriteFile, LeavesNoTemporaryFileOnSuccess) {
    write_file(path("other"), "x");
    ASSERT_EQ(write_buffer_to_file(path().c_str(), "a"), 1);
    ASSERT_EQ(write_buffer_to_file(path().c_str(), "b"), 1);
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"other", "out.txt"}));
}

// ---------------------------------------------------------------------------
// Folders, permission bits and removal

TEST(FolderAndMode, FolderCreateMakesMissingFolderOnly) {
    TempDir dir;
    ScopedUmask mask(0);
    EXPECT_EQ(folder_create(dir.file("new").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    write_file(dir.file("plain"), "x", 0600);
    EXPECT_EQ(folder_create(dir.file("plain").c_str()), 0);
    EXPECT_EQ(read_file(dir.file("plain")), "x");
    EXPECT_EQ(mode_of(dir.file("plain")), 0600u);

    EXPECT_EQ(folder_create(dir.file("absent/child").c_str()), 0) << "a failed creation is not reported";
    EXPECT_FALSE(file_exists(dir.file("absent")));
}

TEST(FolderAndMode, PublicModes) {
    TempDir dir;
    write_file(dir.file("f"), "x", 0600);
    ::mkdir(dir.file("d").c_str(), 0700);
    EXPECT_EQ(file_mode_as_public(dir.file("f").c_str()), 0);
    EXPECT_EQ(mode_of(dir.file("f")), 0664u);
    EXPECT_EQ(folder_mode_as_public(dir.file("d").c_str()), 0);
    EXPECT_EQ(mode_of(dir.file("d")), 0755u);
    EXPECT_EQ(file_mode_as_public(dir.file("missing").c_str()), -1);
    EXPECT_EQ(folder_mode_as_public(dir.file("missing").c_str()), -1);
}

TEST(FolderAndMode, RemoveFile) {
    TempDir dir;
    write_file(dir.file("f"), "x");
    remove_file(dir.file("f").c_str());
    EXPECT_FALSE(file_exists(dir.file("f")));
    remove_file(dir.file("f").c_str());  // already gone: nothing happens
    ::mkdir(dir.file("empty").c_str(), 0755);
    remove_file(dir.file("empty").c_str());
    EXPECT_FALSE(file_exists(dir.file("empty")));
}

// ---------------------------------------------------------------------------
// debugprint

class DebugPrint : public testing::Test {
protected:
    void TearDown() override { gDebugEn = 0; }
    static std::string printed(int level, const std::function<void()> &call) {
        gDebugEn = level;
        return capture_output(call).err;
    }
};

TEST_F(DebugPrint, SilentWhenOff) {
    EXPECT_EQ(printed(0, [] { debugprint("%s v%s\n", "felto", "1.0.7"); }), "");
    EXPECT_EQ(printed(0, [] { debugprint("\n"); }), "");
}

TEST_F(DebugPrint, WritesExactlyTheFormattedText) {
    EXPECT_EQ(printed(1, [] { debugprint("%s v%s\n", "felto", "1.0.7"); }), "felto v1.0.7\n");
    EXPECT_EQ(printed(1, [] { debugprint("no line feed %d", 5); }), "no line feed 5") << "nothing is added";
    EXPECT_EQ(printed(2, [] { debugprint("WDT         = %d\n", -1); }), "WDT         = -1\n");
}

TEST_F(DebugPrint, LongestMessageWhole) {
    std::string path = "/" + std::string(259, 'p');
    EXPECT_EQ(printed(1, [&] { debugprint("write %s fail\n", path.c_str()); }), "write " + path + " fail\n");
}

TEST_F(DebugPrint, OverlongMessageIsCutNotOverrun) {
    std::string text(4000, 'x');
    std::string out = printed(1, [&] { debugprint("%s\n", text.c_str()); });
    EXPECT_FALSE(out.empty());
    EXPECT_LT(out.size(), text.size());
    EXPECT_EQ(out, std::string(out.size(), 'x'));
}

}  // namespace
