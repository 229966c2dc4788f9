// Writing the capability document to kivo.json, and the tables of what can
// stand under that name: links that lead to the file written, obstacles that
// refuse the write, and targets that only a regular file's replacement may
// touch. The link and obstacle rows run write_buffer_to_file and the dump
// alike.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "felto.h"
#include "files.h"
#include "granted.h"
#include "kivofunc.h"
#include "messages.h"
#include "pipes.h"
#include "processes.h"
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

// A file with another hard link is written in place, and the mode is set on
// that file itself: every name of it shows the document, readable by all.
TEST_F(CapabilityDump, FileWithAnotherHardLinkGetsTheDocumentAndModeInPlace) {
    write_file(path, "old\n", 0600);
    ASSERT_EQ(::link(path.c_str(), dir.file("other-name").c_str()), 0);
    EXPECT_EQ(dump(kDocument, path), write_line(path, true) + "\n");
    EXPECT_EQ(read_file(dir.file("other-name")), std::string(kDocument) + "\n");
    EXPECT_EQ(mode_of(dir.file("other-name")), 0664u);
    struct stat a, b;
    ASSERT_EQ(::stat(path.c_str(), &a), 0);
    ASSERT_EQ(::stat(dir.file("other-name").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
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

// Links at the name are followed, however they point, so the file they name
// is written (or created) and every link stays as it was: by
// write_buffer_to_file, which keeps an old file's mode (a new one's comes
// from the umask), and by the dump, which makes it readable by all.
struct LinkCase {
    const char *name;
    // (link, target) made in order. A path starting "H/" lies in the link's
    // folder, "T/" in another; in a target, "@T" is the other folder's path
    // and "@t" its name.
    std::vector<std::pair<std::string, std::string>> links;
    std::string written;  // the file that receives the text
    bool existed;         // it held "old" (mode 0600) before
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class LinkedTarget : public CapabilityDump, public testing::WithParamInterface<LinkCase> {
protected:
    std::string place(const std::string &p) const { return (p[0] == 'H' ? here : there).file(p.substr(2)); }
    std::string target_text(std::string t) const {
        std::string name = there.path().substr(there.path().rfind('/') + 1);
        for (auto [mark, value] : {std::pair<std::string, std::string>{"@T", there.path()}, {"@t", name}})
            if (auto at = t.find(mark); at != std::string::npos) t.replace(at, mark.size(), value);
        return t;
    }
    std::map<std::string, std::vector<std::string>> listings() const {
        std::map<std::string, std::vector<std::string>> l;
        for (const std::string &d : {here.path(), here.file("data"), there.path(), there.file("sub")}) l[d] = names_in(d);
        return l;
    }
    TempDir here, there;
};

TEST_P(LinkedTarget, TheNamedFileIsWrittenAndTheLinksStay) {
    const LinkCase &c = GetParam();
    ScopedUmask mask(027);
    ASSERT_EQ(::mkdir(here.file("data").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(there.file("sub").c_str(), 0755), 0);
    if (c.existed) write_file(place(c.written), "old\n", 0600);
    for (const auto &[link, target] : c.links)
        ASSERT_EQ(::symlink(target_text(target).c_str(), place(link).c_str()), 0) << link;
    auto expected = listings();
    const std::string written = place(c.written);
    if (!c.existed) {
        auto &names = expected[written.substr(0, written.rfind('/'))];
        names.push_back(written.substr(written.rfind('/') + 1));
        std::sort(names.begin(), names.end());
    }
    auto links_stay = [&] {
        for (const auto &[link, target] : c.links) {
            EXPECT_TRUE(is_symlink(place(link))) << link << " is no longer a link";
            EXPECT_EQ(link_target(place(link)), target_text(target));
        }
        EXPECT_EQ(listings(), expected) << "a temporary file was left, or a link replaced";
    };

    const std::string name = place("H/out.json");
    ASSERT_EQ(write_buffer_to_file(name.c_str(), "new"), 1);
    EXPECT_EQ(read_file(written), "new\n");
    EXPECT_EQ(mode_of(written), c.existed ? 0600u : 0640u);  // kept, or from the umask
    links_stay();

    EXPECT_EQ(dump(kDocument, name), write_line(name, true) + "\n");
    EXPECT_EQ(read_file(written), std::string(kDocument) + "\n");
    EXPECT_EQ(mode_of(written), 0664u);
    links_stay();
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkedTarget,
    testing::Values(LinkCase{"Relative", {{"H/out.json", "data/real.json"}}, "H/data/real.json", true},
                    LinkCase{"AbsoluteIntoAnotherFolder", {{"H/out.json", "@T/real.json"}}, "T/real.json", true},
                    LinkCase{"TwoHops", {{"H/data/hop.json", "real.json"}, {"H/out.json", "data/hop.json"}},
                             "H/data/real.json", true},
                    LinkCase{"DanglingRelativeCreatesTheFile", {{"H/out.json", "../@t/sub/later.json"}},
                             "T/sub/later.json", false}),
    [](const testing::TestParamInfo<LinkCase> &info) { return std::string(info.param.name); });

// What the name kivo.json may lead to, and what the write must leave true.
// Only a regular file (or none) is ever replaced: a device node or a FIFO is
// written in place without blocking and keeps its type and its own mode; a
// file with other hard links is written in place so every name of it shows
// the new document; a replaced file keeps its owner.
struct WriteResult {
    int written;     // write_buffer_to_file's result
    struct stat st;  // of the target afterwards
};

struct TargetCase {
    const char *label;
    // Makes what stands under path; a reason to skip, or "".
    std::function<std::string(const TempDir &, const std::string &path)> prepare;
    // Writes, in whatever way the case needs (a reader on a FIFO, another user).
    std::function<WriteResult(const std::string &path, const char *text)> write;
    std::function<void(const TempDir &, const std::string &path, const WriteResult &)> check;
};

void PrintTo(const TargetCase &c, std::ostream *os) { *os << c.label; }

struct stat stat_of(const std::string &path) {
    struct stat st = {};
    ::stat(path.c_str(), &st);
    return st;
}

WriteResult plain_write(const std::string &path, const char *text) {
    int written = write_buffer_to_file(path.c_str(), text);
    return {written, stat_of(path)};
}

// The write done by a forked child running as an ordinary user, since root
// passes every permission check.
WriteResult write_as_nobody(const std::string &path, const char *text) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        ::_exit(write_buffer_to_file(path.c_str(), text) == 1 ? 0 : 1);
    }
    ExitStatus end = reap_child(child, 20s);
    return {end == Exited(0) ? 1 : -1, stat_of(path)};
}

std::string needs_root() { return ::geteuid() == 0 ? "" : "needs root"; }

class WriteTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(WriteTarget, OnlyARegularFileIsReplaced) {
    const TargetCase &c = GetParam();
    TempDir dir;
    std::string path = dir.file("kivo.json");
    std::string skip = c.prepare(dir, path);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ::alarm(20);  // a write that blocks fails the test instead of hanging it
    WriteResult got = c.write(path, kDocument);
    ::alarm(0);
    c.check(dir, path, got);
}

const TargetCase kTargetCases[] = {
    {"device_node",
     [](const TempDir &, const std::string &p) -> std::string {
         if (!needs_root().empty()) return needs_root();
         // A private null device, not the system's: should the write ever
         // replace it, nothing outside the test is harmed.
         return ::mknod(p.c_str(), S_IFCHR | 0640, makedev(1, 3)) == 0 ? std::string() : "mknod refused";
     },
     plain_write,
     [](const TempDir &d, const std::string &p, const WriteResult &o) {
         EXPECT_EQ(o.written, 1);
         EXPECT_TRUE(S_ISCHR(o.st.st_mode));
         EXPECT_EQ(file_mode_as_public(p.c_str()), -1);
         EXPECT_EQ(mode_of(p), 0640u);
         EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"kivo.json"});
     }},
    {"fifo_without_a_reader",
     [](const TempDir &, const std::string &p) -> std::string {
         return ::mkfifo(p.c_str(), 0620) == 0 && ::chmod(p.c_str(), 0620) == 0 ? "" : "mkfifo refused";
     },
     plain_write,
     [](const TempDir &d, const std::string &p, const WriteResult &o) {
         EXPECT_EQ(o.written, -1);
         EXPECT_TRUE(S_ISFIFO(o.st.st_mode));
         EXPECT_EQ(file_mode_as_public(p.c_str()), -1);
         EXPECT_EQ(mode_of(p), 0620u);
         EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"kivo.json"});
     }},
    {"fifo_with_a_reader",
     [](const TempDir &, const std::string &p) -> std::string {
         return ::mkfifo(p.c_str(), 0620) == 0 && ::chmod(p.c_str(), 0620) == 0 ? "" : "mkfifo refused";
     },
     [](const std::string &p, const char *text) {
         int reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         WriteResult o = plain_write(p, text);
         std::string got = read_available(reader);
         ::close(reader);
         EXPECT_EQ(got, std::string(text) + "\n");
         return o;
     },
     [](const TempDir &, const std::string &p, const WriteResult &o) {
         EXPECT_EQ(o.written, 1);
         EXPECT_TRUE(S_ISFIFO(o.st.st_mode));
         EXPECT_EQ(mode_of(p), 0620u);
     }},
    {"file_with_another_hard_link",
     [](const TempDir &d, const std::string &p) -> std::string {
         write_file(p, "old\n", 0640);
         return ::link(p.c_str(), d.file("other-name").c_str()) == 0 ? "" : "link refused";
     },
     plain_write,
     [](const TempDir &d, const std::string &p, const WriteResult &o) {
         EXPECT_EQ(o.written, 1);
         EXPECT_EQ(read_file(p), std::string(kDocument) + "\n");
         EXPECT_EQ(read_file(d.file("other-name")), std::string(kDocument) + "\n");
         EXPECT_EQ(o.st.st_nlink, 2u);
         EXPECT_EQ(o.st.st_ino, stat_of(d.file("other-name")).st_ino);
     }},
    {"file_of_another_owner",
     [](const TempDir &, const std::string &p) -> std::string {
         if (!needs_root().empty()) return needs_root();
         write_file(p, "old\n", 0640);
         return ::chown(p.c_str(), 4321, 4322) == 0 ? "" : "chown refused";
     },
     plain_write,
     [](const TempDir &d, const std::string &p, const WriteResult &o) {
         EXPECT_EQ(o.written, 1);
         EXPECT_EQ(read_file(p), std::string(kDocument) + "\n");
         EXPECT_EQ(o.st.st_uid, 4321u);
         EXPECT_EQ(o.st.st_gid, 4322u);
         EXPECT_EQ(mode_of(p), 0640u);
         EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"kivo.json"});
     }},
    {"folder_refuses_a_temporary_file",
     [](const TempDir &d, const std::string &p) -> std::string {
         if (!needs_root().empty()) return needs_root();
         if (std::string why = why_no_uid(65534); !why.empty()) return why;  // write_as_nobody's uid
         write_file(p, "old\n", 0666);
         return ::chmod(d.path().c_str(), 0555) == 0 ? "" : "chmod refused";
     },
     write_as_nobody,
     [](const TempDir &d, const std::string &p, const WriteResult &o) {
         ::chmod(d.path().c_str(), 0755);
         EXPECT_EQ(o.written, 1);
         EXPECT_EQ(read_file(p), std::string(kDocument) + "\n");
         EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"kivo.json"});
     }},
    {"temporary_files_of_earlier_writers",
     [](const TempDir &d, const std::string &) -> std::string {
         // A writer that died (no such pid can exist) and one that lives on.
         write_file(d.file(".kivo.json.tmp.2147483647.0"), "{\"half\":");
         write_file(d.file(".kivo.json.tmp." + std::to_string(::getppid()) + ".0"), "in progress");
         return std::string();
     },
     plain_write,
     [](const TempDir &d, const std::string &p, const WriteResult &o) {
         EXPECT_EQ(o.written, 1);
         EXPECT_EQ(read_file(p), std::string(kDocument) + "\n");
         EXPECT_EQ(names_in(d.path()),
                   (std::vector<std::string>{".kivo.json.tmp." + std::to_string(::getppid()) + ".0", "kivo.json"}));
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, WriteTarget, testing::ValuesIn(kTargetCases),
                         [](const testing::TestParamInfo<TargetCase> &i) { return std::string(i.param.label); });

TEST_F(CapabilityDump, SilentWithoutDebugOutput) {
    gDebugEn = 0;
    EXPECT_EQ(dump(kDocument, path), "");
    EXPECT_EQ(dump(nullptr, path), "");
    EXPECT_EQ(read_file(path), std::string(kDocument) + "\n");
}

}  // namespace
