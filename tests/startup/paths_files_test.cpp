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

// Test failures print the parameter through this, so a case shows by its name instead of as raw
// bytes.
std::ostream &operator<<(std::ostream &os, const JoinCase &c) { return os << c.name; }

// The two length cases sit on either side of the limit: 250 + 1 for the slash + 9 for "felto.ini"
// is 260 and accepted, while 251 makes it 261 and refused. LongNameRefused reaches 261 from the
// other side, 2 + 1 + 258, so it is the sum that counts and not one argument's length.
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
    // The 16 bytes past kPathBufferSize are a guard zone: they belong to this array but not to the
    // buffer the function may fill, so an overrun shows up as a changed '#'.
    char out[kPathBufferSize + 16];
    std::memset(out, '#', sizeof out);
    std::strcpy(out, "unchanged");
    // Built with an explicit size, so it holds the bytes after the terminator too. A refused join
    // is compared with all of them, and even a stray write behind "unchanged" fails the case.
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

// The lambda turns the case's name into the test's suffix, so names in the table must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Limits, JoinPath, testing::ValuesIn(kJoinCases),
                         [](const testing::TestParamInfo<JoinCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// is_file_exist and get_module_path

TEST(FileProbe, ExistenceOfEveryKindOfEntry) {
    TempDir dir;
    write_file(dir.file("file"), "x");
    ::mkdir(dir.file("folder").c_str(), 0755);
    // symlink succeeds although its target is absent, which gives a name that is present in the
    // folder but leads nowhere.
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);
    // Mode 0000 tells asking about existence apart from trying to open: for an ordinary user an
    // open would fail here, yet the file must count as present.
    write_file(dir.file("unreadable"), "x", 0000);

    EXPECT_EQ(is_file_exist(dir.file("file").c_str()), 1);
    EXPECT_EQ(is_file_exist(dir.file("folder").c_str()), 1);
    EXPECT_EQ(is_file_exist(dir.file("link").c_str()), 1);
    EXPECT_EQ(is_file_exist(dir.file("unreadable").c_str()), 1);
    EXPECT_EQ(is_file_exist(dir.file("missing").c_str()), 0);
    // The link itself is there, but the answer is about what it points to, so links are followed.
    EXPECT_EQ(is_file_exist(dir.file("dangling").c_str()), 0);
    EXPECT_EQ(is_file_exist(""), 0);
    EXPECT_EQ(is_file_exist(nullptr), 0);
}

TEST(ModulePath, FolderOfTheRunningExecutable) {
    char exe[4096] = {};
    // readlink adds no terminator. The zeroed array and the one byte held back from the size
    // guarantee that exe ends in NUL.
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string expected(exe);
    // Cuts from the last slash on, so "/opt/app/tests" would become "/opt/app", without a trailing
    // slash.
    expected.resize(expected.rfind('/'));

    char out[kPathMax];
    std::memset(out, '#', sizeof out);
    // The return value is null even though the call succeeds; the folder arrives in out, so
    // callers can't use the result as a sign of failure.
    EXPECT_EQ(get_module_path(out), nullptr);
    EXPECT_EQ(std::string(out), expected);
    EXPECT_NE(std::string(out).back(), '/');
}

// ---------------------------------------------------------------------------
// write_buffer_to_file

// One write of a case: its text (null: a null text) to out.txt in the case's
// folder (or to a null path), what it gives, and what the file holds then.
struct Write {
    const char *text;
    int result = 1;
    std::optional<std::string> content = std::nullopt;  // nullopt: not looked at
    bool null_path = false;
};

struct WriteCase {
    const char *name;
    mode_t umask;
    std::optional<std::pair<std::string, mode_t>> before;  // out.txt before the writes
    bool other_file;                                        // a file "other" beside it
    std::vector<Write> writes;
    std::optional<mode_t> mode = std::nullopt;                     // of out.txt afterwards
    // An empty list differs from nullopt here: it demands an empty folder, as the refused null
    // arguments must leave, while nullopt skips the look.
    std::optional<std::vector<std::string>> names = std::nullopt;  // the folder afterwards
};

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

// Modes are chosen to tell creation from replacement. Under umask 027 a new file comes out as 0666
// less 027, which is 0640. The replaced file starts as 0600 under umask 022, where a freshly made
// one would show 0644, so 0600 afterwards means the mode was carried over.
const WriteCase kWriteCases[] = {
    {"NewFileGetsTextAndOneLineFeed", 027, std::nullopt, false, {{"{\"a\":1}", 1, "{\"a\":1}\n"}}, 0640},
    {"EmptyTextGivesOneLineFeed", 022, std::nullopt, false, {{"", 1, "\n"}}},
    // The text is written as it is, then one line feed.
    {"ReplacesWholeContentAndKeepsMode",
     022,
     std::pair<std::string, mode_t>{std::string(4096, 'o') + "\n", 0600},
     false,
     {{"new", 1, "new\n"}, {"newer\n", 1, "newer\n\n"}},
     0600},
    {"NullArgumentsAreRefused",
     022,
     std::nullopt,
     false,
     {{"text", -1, std::nullopt, true}, {nullptr, -1}},
     std::nullopt,
     std::vector<std::string>{}},
    // What may stand under the name (links, obstacles, devices) is tabled with
    // the dump in tests/platform/capability_dump_test.cpp.
    {"LeavesNoTemporaryFileOnSuccess",
     022,
     std::nullopt,
     true,
     {{"a"}, {"b"}},
     std::nullopt,
     std::vector<std::string>{"other", "out.txt"}},
};

class WriteFile : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteFile, WritesTheTextAndOneLineFeed) {
    const WriteCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("out.txt");
    if (c.before) write_file(path, c.before->first, c.before->second);
    if (c.other_file) write_file(dir.file("other"), "x");
    // Set only after the starting files are in place, so that the case's umask bears on the writes
    // being tested and not on the preparation.
    ScopedUmask mask(c.umask);
    for (const Write &w : c.writes) {
        SCOPED_TRACE(w.text ? w.text : "(null text)");
        ASSERT_EQ(write_buffer_to_file(w.null_path ? nullptr : path.c_str(), w.text), w.result);
        // Checked after each write and not just at the end, so the second write of a case is seen
        // to replace the first one's text and not to add to it.
        if (w.content) {
            EXPECT_EQ(read_file(path), *w.content);
        }
    }
    if (c.mode) {
        EXPECT_EQ(mode_of(path), *c.mode);
    }
    if (c.names) {
        EXPECT_EQ(names_in(dir.path()), *c.names);
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteFile, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Folders, permission bits and removal

TEST(FolderAndMode, FolderCreateMakesMissingFolderOnly) {
    TempDir dir;
    // With no bits masked out, the 0755 below is the mode folder_create itself asks for.
    ScopedUmask mask(0);
    EXPECT_EQ(folder_create(dir.file("new").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    write_file(dir.file("plain"), "x", 0600);
    // A plain file under the name also gives 0, so the result doesn't tell a caller that a folder
    // is there. The checks after it show the file keeps its text and mode.
    EXPECT_EQ(folder_create(dir.file("plain").c_str()), 0);
    EXPECT_EQ(read_file(dir.file("plain")), "x");
    EXPECT_EQ(mode_of(dir.file("plain")), 0600u);

    EXPECT_EQ(folder_create(dir.file("absent/child").c_str()), 0) << "a failed creation is not reported";
    EXPECT_FALSE(file_exists(dir.file("absent")));
}

TEST(FolderAndMode, PublicModes) {
    TempDir dir;
    // Both entries start with modes other than the expected ones, so a call that did nothing would
    // fail.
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
    // An empty folder goes as well, so remove_file isn't limited to plain files.
    remove_file(dir.file("empty").c_str());
    EXPECT_FALSE(file_exists(dir.file("empty")));
}

// ---------------------------------------------------------------------------
// debugprint

// What debugprint writes at a DebugEn level: exactly the formatted text, or
// (cut) a message longer than its buffer cut, never overrun.
struct PrintCase {
    const char *name;
    int level;
    // Kept as a function so that the message is printed later, once the level is set and stderr is
    // being captured.
    std::function<void()> call;
    std::string expected;
    bool cut = false;  // expected is the whole message, of which a part comes
};

void PrintTo(const PrintCase &c, std::ostream *os) { *os << c.name; }

// A path of 260 characters, the longest a join gives. With "write " and " fail\n" around it the
// message is 272 characters, which must come out whole.
const std::string kLongestPath = "/" + std::string(259, 'p');
const std::string kOverlong(4000, 'x');

std::vector<PrintCase> print_cases() {
    return {
        {"SilentWhenOff", 0, [] { debugprint("%s v%s\n", "felto", "1.0.7"); }, ""},
        {"SilentWhenOffForALineFeed", 0, [] { debugprint("\n"); }, ""},
        {"WritesExactlyTheFormattedText", 1, [] { debugprint("%s v%s\n", "felto", "1.0.7"); }, "felto v1.0.7\n"},
        {"AddsNoLineFeed", 1, [] { debugprint("no line feed %d", 5); }, "no line feed 5"},
        {"AnyLevelAboveZeroWrites", 2, [] { debugprint("WDT         = %d\n", -1); }, "WDT         = -1\n"},
        {"LongestMessageWhole", 1, [] { debugprint("write %s fail\n", kLongestPath.c_str()); },
         "write " + kLongestPath + " fail\n"},
        {"OverlongMessageIsCutNotOverrun", 1, [] { debugprint("%s\n", kOverlong.c_str()); }, kOverlong + "\n", true},
    };
}

class DebugPrint : public testing::TestWithParam<PrintCase> {
protected:
    // gDebugEn is global to the process. Resetting it here, which also happens after a failed
    // check, keeps one case's level from reaching later tests.
    void TearDown() override { gDebugEn = 0; }
};

TEST_P(DebugPrint, WritesWhatItIsGivenOnlyWhenOn) {
    const PrintCase &c = GetParam();
    gDebugEn = c.level;
    std::string out = capture_output(c.call).err;
    if (!c.cut) {
        EXPECT_EQ(out, c.expected);
        return;
    }
    EXPECT_FALSE(out.empty());
    // The whole message is 4001 bytes, 4000 of them 'x', so fewer than 4000 means that text was
    // really lost and not just the line feed.
    EXPECT_LT(out.size(), c.expected.size() - 1);
    // What is left must be an unbroken run of the message's start, with no stray bytes and no line
    // feed at the cut.
    EXPECT_EQ(out, std::string(out.size(), 'x'));
}

INSTANTIATE_TEST_SUITE_P(Messages, DebugPrint, testing::ValuesIn(print_cases()),
                         [](const testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

}  // namespace
