// The kivo.json dump when one of its own file calls fails: a stat, the look
// at where the opened file lies, a mode change, a flush. Each failure must
// fail the dump ("write ... fail") and leave every file as it was; none may
// be taken for an answer such as "nothing there" or "not a link". And the
// dump when the name is swapped for a link to another file while it writes:
// that other file is never written.
//
// Each case is one start of the real binary (its one pass with a child that
// exits at once), with the fault module preloaded (tests/helpers/fault_inject.c):
// it fails the call, or stops felto as it enters it so that the test can
// swap the name. felto dumps into its own folder, which holds felto and its
// felto.ini besides; its output goes to files elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "felto_run.h"
#include "files.h"
#include "messages.h"
#include "preload.h"
#include "proc.h"
#include "text.h"
#include "utils.h"

using namespace felto_test;

namespace {

constexpr const char *kDocument = R"({"Platform Information": {"e": [{"n": "Board name", "sv": "KX-310"}]}})";

// A call of the dump's that fails (FELTO_FAULT_CALL), with error: on the
// target given, after skip calls on it that go through, count times
// (0: every call).
enum class Target { Any, Kivo, Folder };  // kivo.json's openings and descriptor; felto's folder's opening

struct Injection {
    const char *call = nullptr;
    int error = 0;
    Target target = Target::Any;
    int opening = 0;  // the nth opening of the target (FELTO_FAULT_OPENING), 0: any
    int skip = 0;
    int count = 0;
};

// The module's settings for the injection into the felto installed in dir.
std::map<std::string, std::string> settings_for(const Injection &i, const TempDir &dir) {
    std::map<std::string, std::string> s = {
        {"FELTO_FAULT_CALL", i.call},
        {"FELTO_FAULT_ERRNO", std::to_string(i.error)},
        {"FELTO_FAULT_SKIP", std::to_string(i.skip)},
        {"FELTO_FAULT_COUNT", std::to_string(i.count == 0 ? 1000000 : i.count)},
    };
    if (i.target == Target::Kivo) s["FELTO_FAULT_PATH"] = "/kivo.json";
    if (i.target == Target::Folder) s["FELTO_FAULT_PATH"] = real_path(dir.path());  // as the kernel names it
    if (i.opening > 0) s["FELTO_FAULT_OPENING"] = std::to_string(i.opening);
    return s;
}

// One start of felto that dumps kDocument into dir, its output in scratch.
class DumpRun {
public:
    DumpRun(const TempDir &dir, const TempDir &scratch) : scratch_(scratch) {
        Felto::install(dir, Ini().process_name("true").wdt(0).debug(1).dump(1), felto_fastpass_binary());
        write_file(scratch.file("document.json"), kDocument);
        options = stub_library(scratch.file("document.json"));
        out_.reset(::open(scratch.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        err_.reset(::open(scratch.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        options.stdout_fd = out_.get();
        options.stderr_fd = err_.get();
    }
    // The module fails (or raises a signal at) the call as settings say, and
    // logs each time it does.
    void preload(std::map<std::string, std::string> settings) {
        settings["FELTO_FAULT_LOG"] = faults_log();
        preload_faults(options, settings);
    }
    std::string faults_log() const { return scratch_.file("faults.log"); }
    std::vector<std::string> faults() const { return split_lines(read_file(faults_log())); }
    std::string err() const { return read_file(scratch_.file("err")); }

    // What the dump said: felto's lines between the query's last and the
    // launch's first.
    std::vector<std::string> dump_said() const {
        std::vector<std::string> said;
        bool after_query = false;
        for (const auto &line : split_lines(err())) {
            if (starts_with(line, "Run Program PID is = ")) break;
            if (after_query) said.push_back(line);
            if (line == "unload KivoIoT") after_query = true;
        }
        return said;
    }

    RunOptions options;
    Felto felto;

private:
    const TempDir &scratch_;
    UniqueFd out_, err_;
};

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

class DumpCallFault : public testing::TestWithParam<CallFault> {
protected:
    TempDir dir, scratch;
    std::string kivo = dir.file("kivo.json");
};

TEST_P(DumpCallFault, FailsTheDumpAndLeavesEveryFileAsItWas) {
    FELTO_SKIP_WITHOUT_PRELOAD();
    const CallFault &c = GetParam();
    DumpRun run(dir, scratch);
    std::string skip = c.prepare(dir, kivo);
    if (!skip.empty()) GTEST_SKIP() << skip;
    const std::string before = state_of(dir.path());
    run.preload(settings_for(c.injection, dir));
    ASSERT_TRUE(run.felto.start(dir, run.options));
    ASSERT_EQ(run.felto.wait_exit(30s), Exited(0)) << run.err();

    EXPECT_FALSE(run.faults().empty()) << "the dump never made the call";
    EXPECT_EQ(run.dump_said(), std::vector<std::string>{write_line(kivo, false)}) << run.err();
    if (c.after == CallFault::Unchanged) {
        EXPECT_EQ(state_of(dir.path()), before);
    } else if (c.after == CallFault::NewFileEmpty) {
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"felto", "felto.ini", "kivo.json"}));
        EXPECT_EQ(read_file(kivo), "");
    } else {
        EXPECT_EQ(read_file(kivo), std::string(kDocument) + "\n");
    }
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
}

const CallFault kCallFaults[] = {
    // Whether anything stands under the name: only "no such file" says no.
    {"probe_of_a_file_of_another_owner_fails", kFileOfAnotherOwner, {"open", EIO, Target::Kivo, 1}},
    {"probe_of_a_link_to_a_device_fails", kLinkToADevice, {"open", ENOMEM, Target::Kivo, 1}},
    {"probe_of_a_missing_file_fails", kNoFileYet, {"open", EIO, Target::Kivo, 1}},
    {"open_of_a_link_to_a_file_fails", kLinkToAFile, {"open", EIO, Target::Kivo, 2}},
    // What the opened file is.
    {"stat_of_a_file_of_another_owner_fails", kFileOfAnotherOwner, {"fstat", EIO, Target::Kivo}},
    {"stat_of_a_link_to_a_device_fails", kLinkToADevice, {"fstat", ENOMEM, Target::Kivo}},
    {"stat_of_a_new_file_fails", kNoFileYet, {"fstat", EIO, Target::Kivo}, CallFault::NewFileEmpty},
    // Where the opened file lies, and whether its name there still leads to it.
    {"look_at_where_a_linked_file_lies_fails", kLinkToAFile, {"readlink", EIO}},
    {"look_at_where_a_new_file_lies_fails", kNoFileYet, {"readlink", ENOMEM}, CallFault::NewFileEmpty},
    {"check_of_a_new_file_s_name_fails", kNoFileYet, {"fstatat", EIO, Target::Any, 0, 1, 1}},
    {"open_of_a_linked_file_s_folder_fails", kLinkToAFile, {"open", EIO, Target::Folder, 1}},
    {"check_of_the_name_before_the_rename_fails", kLinkToAFile, {"fstatat", EIO, Target::Any, 0, 1, 1}},
    {"check_of_another_owner_s_file_fails", kFileOfAnotherOwner, {"fstatat", EIO}},
    // The mode, and the flush.
    {"mode_of_a_linked_file_fails", kLinkToAFile, {"fchmod", EPERM}},
    {"mode_of_a_file_with_another_hard_link_fails", kFileWithAnotherHardLink, {"fchmod", EIO}},
    {"flush_of_the_folder_fails", kLinkToAFile, {"fsync-folder", EIO}, CallFault::Renamed},
};

INSTANTIATE_TEST_SUITE_P(Calls, DumpCallFault, testing::ValuesIn(kCallFaults),
                         [](const testing::TestParamInfo<CallFault> &i) { return std::string(i.param.label); });

// Another user may take any name in a shared folder before felto does. The
// temporary file's name is random: names made of felto's pid and a count,
// all taken already, do not stop the dump. The library answers only once
// they are taken, so felto's pid is known by then.
TEST(DumpTemporaryName, NamesTakenBeforehandNeverStopTheDump) {
    TempDir dir, scratch;
    std::string kivo = dir.file("kivo.json");
    DumpRun run(dir, scratch);
    write_file(kivo, "old\n", 0644);
    const std::string go = scratch.file("go");
    run.options.env["KIVO_STUB_WAIT_FOR"] = go;
    ASSERT_TRUE(run.felto.start(dir, run.options));
    for (int n = 0; n < 100; ++n)
        write_file(dir.file(".kivo.json.tmp." + std::to_string(run.felto.pid()) + "." + std::to_string(n)), "taken",
                   0600);
    const std::vector<std::string> before = names_in(dir.path());
    write_file(go, "");
    ASSERT_EQ(run.felto.wait_exit(30s), Exited(0)) << run.err();

    EXPECT_EQ(run.dump_said(), std::vector<std::string>{write_line(kivo, true)}) << run.err();
    EXPECT_EQ(read_file(kivo), std::string(kDocument) + "\n");
    EXPECT_EQ(names_in(dir.path()), before) << "a name left behind, or a taken one removed";
}

// Between felto's open of kivo.json and its rename, the name is swapped for
// a link to a file that only root may read: just before felto checks where
// the opened file lies, or just before the rename (felto's first or second
// look at a name in the folder, where it stops itself for the test). The
// dump fails, and neither that file nor the one felto opened changes.
class DumpNameSwap : public testing::TestWithParam<int> {
protected:
    TempDir dir, scratch;
    std::string kivo = dir.file("kivo.json");
};

TEST_P(DumpNameSwap, TheFileSwappedInIsNeverWritten) {
    FELTO_SKIP_WITHOUT_PRELOAD();
    DumpRun run(dir, scratch);
    write_file(kivo, "old\n", 0600);
    write_file(dir.file("secret"), "secret\n", 0600);
    ASSERT_EQ(::symlink("secret", dir.file("swapped-in").c_str()), 0);
    run.preload({{"FELTO_FAULT_CALL", "fstatat"},
                 {"FELTO_FAULT_RAISE", std::to_string(SIGSTOP)},
                 {"FELTO_FAULT_SKIP", std::to_string(GetParam() - 1)}});
    ASSERT_TRUE(run.felto.start(dir, run.options));
    ASSERT_TRUE(wait_until([&] { return process_state(run.felto.pid()) == 'T'; }, 30s))
        << "the dump made fewer checks than " << GetParam() << "\n" << run.err();
    bool swapped = ::rename(kivo.c_str(), dir.file("opened").c_str()) == 0 &&
                   ::rename(dir.file("swapped-in").c_str(), kivo.c_str()) == 0;
    ASSERT_TRUE(run.felto.signal(SIGCONT));
    ASSERT_TRUE(swapped);
    ASSERT_EQ(run.felto.wait_exit(30s), Exited(0)) << run.err();

    EXPECT_EQ(run.dump_said(), std::vector<std::string>{write_line(kivo, false)}) << run.err();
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
