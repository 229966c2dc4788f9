// The kivo.json dump when one of its own file calls fails: a stat, the look
// at where the opened file lies, a mode change, a flush. Each failure must
// fail the dump ("write ... fail") and leave every file as it was; none may
// be taken for an answer such as "nothing there" or "not a link". And the
// dump when the name is swapped for a link to another file while it writes:
// that other file is never written.
//
// This executable links its own versions of the file calls (file_calls in
// utils.h): armed, one fails or first swaps the name; else they call the C
// library.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "capture.h"
#include "files.h"
#include "kivofunc.h"
#include "messages.h"
#include "utils.h"

using namespace felto_test;

namespace {

enum class Call { None, Open, OpenUnnamed, Fstat, Fstatat, Readlink, Fchmod, FsyncFolder };

// The call that fails: its nth use since the arming (0: every use), with error.
struct Injection {
    Call call = Call::None;
    int nth = 0;
    int error = 0;
};
Injection gInjection;
int gUses = 0;
// Run just before the nth check of a name in a folder (fstatat), if set.
std::function<void()> gSwap;
int gSwapAt = 0;
int gChecks = 0;

bool fails(Call call) {
    if (call != gInjection.call) return false;
    ++gUses;
    if (gInjection.nth != 0 && gUses != gInjection.nth) return false;
    errno = gInjection.error;
    return true;
}

bool is_folder(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace file_calls {
int open(const char *path, int flags, mode_t mode) { return fails(Call::Open) ? -1 : ::open(path, flags, mode); }
int openat(int folder, const char *name, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE && fails(Call::OpenUnnamed)) return -1;
    return ::openat(folder, name, flags, mode);
}
int fstat(int fd, struct stat *st) { return fails(Call::Fstat) ? -1 : ::fstat(fd, st); }
int fstatat(int folder, const char *name, struct stat *st, int flags) {
    if (gSwap && ++gChecks == gSwapAt) gSwap();
    return fails(Call::Fstatat) ? -1 : ::fstatat(folder, name, st, flags);
}
ssize_t readlink(const char *path, char *out, std::size_t size) {
    return fails(Call::Readlink) ? -1 : ::readlink(path, out, size);
}
int fchown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }
int fchmod(int fd, mode_t mode) { return fails(Call::Fchmod) ? -1 : ::fchmod(fd, mode); }
int fsync(int fd) { return is_folder(fd) && fails(Call::FsyncFolder) ? -1 : ::fsync(fd); }
}  // namespace file_calls

namespace {

constexpr const char *kDocument = R"({"Platform Information": {"e": [{"n": "Board name", "sv": "KX-310"}]}})";

// What kivo.json is before the dump; a reason to skip, or "".
using Prepare = std::function<std::string(const TempDir &, const std::string &kivo)>;

std::string needs_root() { return ::geteuid() == 0 ? "" : "needs root (another owner, a device node)"; }

const Prepare kFileOfAnotherOwner = [](const TempDir &, const std::string &kivo) -> std::string {
    if (!needs_root().empty()) return needs_root();
    write_file(kivo, "old\n", 0640);
    return ::chown(kivo.c_str(), 4321, 4322) == 0 ? "" : "chown refused";
};
// A private null device, not the system's: should the dump ever replace
// it, nothing outside the test is harmed.
const Prepare kLinkToADevice = [](const TempDir &d, const std::string &kivo) -> std::string {
    if (!needs_root().empty()) return needs_root();
    if (::mknod(d.file("null-device").c_str(), S_IFCHR | 0640, makedev(1, 3)) != 0) return "mknod refused";
    return ::symlink("null-device", kivo.c_str()) == 0 ? "" : "symlink refused";
};
const Prepare kLinkToAFile = [](const TempDir &d, const std::string &kivo) -> std::string {
    write_file(d.file("real.json"), "old\n", 0600);
    return ::symlink("real.json", kivo.c_str()) == 0 ? "" : "symlink refused";
};
const Prepare kFileWithAnotherHardLink = [](const TempDir &d, const std::string &kivo) -> std::string {
    write_file(kivo, "old\n", 0600);
    return ::link(kivo.c_str(), d.file("other-name").c_str()) == 0 ? "" : "link refused";
};
const Prepare kNoFileYet = [](const TempDir &, const std::string &) { return std::string(); };

struct CallFault {
    const char *label;
    Prepare prepare;
    Injection injection;
    // What the files may show afterwards: nothing changed; or, where the
    // dump's own open created the file and the failure came before felto
    // could learn where it lies, that file empty; or, after a failed flush
    // of the folder, the new file in place (the rename came first).
    enum After { Unchanged, NewFileEmpty, Renamed } after = Unchanged;
};

void PrintTo(const CallFault &c, std::ostream *os) { *os << c.label; }

// A dump to kivo.json in a fresh folder, with nothing armed afterwards.
class DumpFixture : public testing::Test {
protected:
    void SetUp() override { gDebugEn = 1; }
    void TearDown() override {
        gInjection = {};
        gSwap = nullptr;
        kivo_exit();
        gDebugEn = 0;
    }
    TempDir dir;
    std::string kivo = dir.file("kivo.json");
};

class DumpCallFault : public DumpFixture, public testing::WithParamInterface<CallFault> {};

TEST_P(DumpCallFault, FailsTheDumpAndLeavesEveryFileAsItWas) {
    const CallFault &c = GetParam();
    std::string skip = c.prepare(dir, kivo);
    if (!skip.empty()) GTEST_SKIP() << skip;
    const std::string before = state_of(dir.path());
    gCapability = ::strdup(kDocument);
    gInjection = c.injection;
    gUses = 0;
    std::string reported = capture_output([&] { generate_kivo_jsonfile(kivo.c_str()); }).err;
    gInjection = {};

    EXPECT_GT(gUses, 0) << "the dump never made the call";
    EXPECT_EQ(reported, write_line(kivo, false) + "\n");
    if (c.after == CallFault::Unchanged) {
        EXPECT_EQ(state_of(dir.path()), before);
    } else if (c.after == CallFault::NewFileEmpty) {
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kivo.json"});
        EXPECT_EQ(read_file(kivo), "");
    }
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
}

const CallFault kCallFaults[] = {
    // Whether anything stands under the name: only "no such file" says no.
    {"probe_of_a_file_of_another_owner_fails", kFileOfAnotherOwner, {Call::Open, 1, EIO}},
    {"probe_of_a_link_to_a_device_fails", kLinkToADevice, {Call::Open, 1, ENOMEM}},
    {"probe_of_a_missing_file_fails", kNoFileYet, {Call::Open, 1, EIO}},
    {"open_of_a_link_to_a_file_fails", kLinkToAFile, {Call::Open, 2, EIO}},
    // What the opened file is.
    {"stat_of_a_file_of_another_owner_fails", kFileOfAnotherOwner, {Call::Fstat, 0, EIO}},
    {"stat_of_a_link_to_a_device_fails", kLinkToADevice, {Call::Fstat, 0, ENOMEM}},
    {"stat_of_a_new_file_fails", kNoFileYet, {Call::Fstat, 0, EIO}, CallFault::NewFileEmpty},
    // Where the opened file lies, and whether its name there still leads to it.
    {"look_at_where_a_linked_file_lies_fails", kLinkToAFile, {Call::Readlink, 0, EIO}},
    {"look_at_where_a_new_file_lies_fails", kNoFileYet, {Call::Readlink, 0, ENOMEM}, CallFault::NewFileEmpty},
    {"check_of_a_new_file_s_name_fails", kNoFileYet, {Call::Fstatat, 2, EIO}},
    {"open_of_a_linked_file_s_folder_fails", kLinkToAFile, {Call::Open, 3, EIO}},
    {"check_of_the_name_before_the_rename_fails", kLinkToAFile, {Call::Fstatat, 2, EIO}},
    {"check_of_another_owner_s_file_fails", kFileOfAnotherOwner, {Call::Fstatat, 0, EIO}},
    // The mode, and the flush.
    {"mode_of_a_linked_file_fails", kLinkToAFile, {Call::Fchmod, 0, EPERM}},
    {"mode_of_a_file_with_another_hard_link_fails", kFileWithAnotherHardLink, {Call::Fchmod, 0, EIO}},
    {"flush_of_the_folder_fails", kLinkToAFile, {Call::FsyncFolder, 0, EIO}, CallFault::Renamed},
};

INSTANTIATE_TEST_SUITE_P(Calls, DumpCallFault, testing::ValuesIn(kCallFaults),
                         [](const testing::TestParamInfo<CallFault> &i) { return std::string(i.param.label); });

// Another user may take any name in a shared folder before felto does. The
// temporary file is unnamed where the file system allows; elsewhere its name
// is random: names made of felto's pid and a count, all taken already, stop
// neither.
class DumpTemporaryName : public DumpFixture, public testing::WithParamInterface<bool> {};

TEST_P(DumpTemporaryName, NamesTakenBeforehandNeverStopTheDump) {
    const bool unnamed_allowed = GetParam();
    write_file(kivo, "old\n", 0644);
    for (int n = 0; n < 100; ++n)
        write_file(dir.file(".kivo.json.tmp." + std::to_string(::getpid()) + "." + std::to_string(n)), "taken", 0600);
    const std::vector<std::string> before = names_in(dir.path());
    gCapability = ::strdup(kDocument);
    if (!unnamed_allowed) gInjection = {Call::OpenUnnamed, 0, EOPNOTSUPP};
    gUses = 0;
    std::string reported = capture_output([&] { generate_kivo_jsonfile(kivo.c_str()); }).err;
    gInjection = {};

    EXPECT_EQ(reported, write_line(kivo, true) + "\n");
    EXPECT_EQ(read_file(kivo), std::string(kDocument) + "\n");
    EXPECT_EQ(names_in(dir.path()), before) << "a name left behind, or a taken one removed";
    if (!unnamed_allowed) {
        EXPECT_EQ(gUses, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DumpTemporaryName, testing::Bool(), [](const testing::TestParamInfo<bool> &i) {
    return i.param ? std::string("UnnamedFilesAllowed") : std::string("WithoutUnnamedFiles");
});

// Between felto's open of kivo.json and its rename, the name is swapped for
// a link to a file that only root may read: just before felto checks where
// the opened file lies, or just before the rename. The dump fails, and
// neither that file nor the one felto opened changes.
class DumpNameSwap : public DumpFixture, public testing::WithParamInterface<int> {};

TEST_P(DumpNameSwap, TheFileSwappedInIsNeverWritten) {
    write_file(kivo, "old\n", 0600);
    write_file(dir.file("secret"), "secret\n", 0600);
    ASSERT_EQ(::symlink("secret", dir.file("swapped-in").c_str()), 0);
    gCapability = ::strdup(kDocument);
    gSwapAt = GetParam();
    gChecks = 0;
    bool swapped = false;
    gSwap = [&] {
        swapped = ::rename(kivo.c_str(), dir.file("opened").c_str()) == 0 &&
                  ::rename(dir.file("swapped-in").c_str(), kivo.c_str()) == 0;
    };
    std::string reported = capture_output([&] { generate_kivo_jsonfile(kivo.c_str()); }).err;
    gSwap = nullptr;

    ASSERT_TRUE(swapped) << "the dump made fewer checks than " << GetParam();
    EXPECT_EQ(reported, write_line(kivo, false) + "\n");
    EXPECT_EQ(link_target(kivo), "secret");
    EXPECT_EQ(read_file(dir.file("secret")), "secret\n");
    EXPECT_EQ(mode_of(dir.file("secret")), 0600u);
    EXPECT_EQ(read_file(dir.file("opened")), "old\n");
    EXPECT_EQ(mode_of(dir.file("opened")), 0600u);
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Checks, DumpNameSwap, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int> &i) {
                             return i.param == 1 ? std::string("BeforeTheFolderCheck") : std::string("BeforeTheRename");
                         });

}  // namespace
