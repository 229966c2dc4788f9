// The kivo.json dump under faults: a reader polling it while the dump writes
// it again and again must only ever see the old document or the new one,
// whole; and, on the real binary, a dump that cannot be written (here past the
// file-size limit, with SIGXFSZ at its default action) is reported while
// felto goes on, leaving the old file as it was and no temporary file; a FIFO
// that nobody reads is not waited for; and where kivo.json leads into a
// sticky folder that anyone may write, another user can neither plant a link
// that the kernel would refuse to follow for root nor, swapping links while
// the dump writes, make it change any other file. The rewrites run the dump
// itself in this process, many times over: one start of felto makes one. The
// other obstacles to the write are a table of unit cases
// (tests/platform/capability_dump_test.cpp).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "capture.h"
#include "felto_run.h"
#include "granted.h"
#include "kivofunc.h"
#include "limited_user.h"
#include "messages.h"
#include "pipes.h"
#include "text.h"
#include "utils.h"

namespace {

using namespace felto_test;

// A document for the stand-in library; tag makes two of them differ.
std::string document(const std::string &tag, std::size_t padding) {
    return R"({"Platform Information": {"e": [{"n": "Board name", "sv": ")" + tag + R"("}, {"n": "Pad", "sv": ")" +
           std::string(padding, 'p') + R"("}]}})";
}

// One pass and out, dumping the document.
Ini dumping_ini() { return Ini().process_name("true").wdt(0).debug(1).dump(1); }

// The dump of text to path as felto makes it at start-up, here in this
// process; what it reported ("write ... ok" or "write ... fail").
std::string dump(const std::string &text, const std::string &path) {
    gDebugEn = 1;
    gCapability = ::strdup(text.c_str());
    std::string said = capture_output([&] { generate_kivo_jsonfile(path.c_str()); }).err;
    kivo_exit();
    gDebugEn = 0;
    return said;
}

// Whole-file read with the unbuffered calls, as another program would.
bool read_whole(const std::string &path, std::string &out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return true;
}

// What the polling reader saw.
struct ReaderCounts {
    long reads = 0, missing = 0, torn = 0;
};

// A reader of kivo.json in a process of its own, which reads it whole again
// and again until its stop pipe is closed, then writes its counts to result:
// another program, as a reader of the dump is.
pid_t start_reader(const std::string &kivo, const std::string &a, const std::string &b, Pipe &stop, Pipe &result) {
    pid_t pid = ::fork();
    if (pid != 0) {
        stop.close_read();
        result.close_write();
        return pid;
    }
    stop.close_write();
    result.close_read();
    ReaderCounts counts;
    std::string got;
    struct pollfd stopped = {stop.read, POLLIN, 0};
    while (::poll(&stopped, 1, 0) == 0) {
        if (!read_whole(kivo, got)) {
            ++counts.missing;
            continue;
        }
        ++counts.reads;
        if (got != a + "\n" && got != b + "\n") ++counts.torn;
    }
    ssize_t n = ::write(result.write, &counts, sizeof counts);
    ::_exit(n == static_cast<ssize_t>(sizeof counts) ? 0 : 1);
}

TEST(KivoJsonReplacement, APollingReaderOnlyEverSeesAWholeDocument) {
    TempDir dir;
    // Sizes far apart, so that a half-written file could not pass for either.
    const std::string a = document("A", 10), b = document("B", 300 * 1024);
    std::string kivo = dir.file("kivo.json");
    write_file(kivo, a + "\n");

    Pipe stop, result;
    pid_t reader = start_reader(kivo, a, b, stop, result);
    ASSERT_GT(reader, 0) << "fork: " << std::strerror(errno);
    // 40 in the suite; FELTO_KIVO_REWRITES asks for a long run.
    const char *asked = std::getenv("FELTO_KIVO_REWRITES");
    const int kWrites = asked && std::atoi(asked) > 0 ? std::atoi(asked) : 40;
    int written = 0;
    for (int i = 0; i < kWrites; ++i) written += dump(i % 2 ? a : b, kivo) == write_line(kivo, true) + "\n";
    stop.close_write();
    ReaderCounts counts;
    ASSERT_EQ(::read(result.read, &counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
    EXPECT_EQ(reap_child(reader, 10s), Exited(0));

    // For the reliability record of a long run.
    RecordProperty("writes", kWrites);
    RecordProperty("reads", static_cast<int>(counts.reads));
    EXPECT_EQ(written, kWrites);
    EXPECT_GT(counts.reads, 0);
    EXPECT_EQ(counts.missing, 0) << "kivo.json was absent for a moment";
    EXPECT_EQ(counts.torn, 0) << "of " << counts.reads << " reads";
    EXPECT_EQ(read_file(kivo), a + "\n");  // the last write
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
}

// A 16-block file-size limit with SIGXFSZ at its default action, set by
// whoever starts felto: the write fails with EFBIG instead of ending felto.
TEST(KivoJsonFailedWrite, FileSizeLimitLeavesTheOldFileIntact) {
    TempDir dir;
    write_file(dir.file("doc.json"), document("big", 256 * 1024));
    write_file(dir.file("kivo.json"), "old document\n", 0664);
    RunOptions options = stub_library(dir.file("doc.json"));
    options.prefix = {"/bin/sh", "-c", "ulimit -f 16 && exec \"$0\""};

    Outcome run = run_to_exit(dir, dumping_ini(), 30s, options);
    EXPECT_EQ(run.end, Exited(0)) << run.err;
    EXPECT_EQ(count_lines(run.err, write_line(dir.file("kivo.json"), false)), 1) << run.err;
    EXPECT_EQ(read_file(dir.file("kivo.json")), "old document\n");
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
}

// kivo.json is a FIFO that nobody reads: the dump must neither wait for a
// reader nor put a regular file in its place. Start-up goes on.
TEST(KivoJsonFailedWrite, FifoWithoutAReaderNeverHoldsStartUp) {
    TempDir dir;
    std::string kivo = dir.file("kivo.json");
    ASSERT_EQ(::mkfifo(kivo.c_str(), 0600), 0);
    Outcome run = run_to_exit(dir, dumping_ini(), 30s, stub_library());
    EXPECT_EQ(run.end, Exited(0)) << run.err;
    EXPECT_EQ(count_lines(run.err, write_line(kivo, false)), 1) << run.err;
    struct stat st;
    ASSERT_EQ(::lstat(kivo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
}

// kivo.json is a link to a device node (a private null device here, as a
// link to /dev/null would be): the device is written through, stays a device
// and keeps its own permissions.
TEST(KivoJsonDevice, ALinkToADeviceNodeLeavesTheNodeAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mknod";
    FELTO_SKIP_IF(why_no_device_nodes());
    TempDir dir;
    std::string node = dir.file("null-device"), kivo = dir.file("kivo.json");
    ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0640, makedev(1, 3)), 0);
    ASSERT_EQ(::chmod(node.c_str(), 0640), 0);
    ASSERT_EQ(::symlink("null-device", kivo.c_str()), 0);
    Outcome run = run_to_exit(dir, dumping_ini(), 30s, stub_library());
    EXPECT_EQ(run.end, Exited(0)) << run.err;
    EXPECT_EQ(count_lines(run.err, write_line(kivo, true)), 1) << run.err;
    struct stat st;
    ASSERT_EQ(::lstat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::lstat(kivo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
}

// kivo.json is a link into a sticky folder that anyone may write (/tmp, say,
// to spare a board's flash), where another user makes names of their own.
// With fs.protected_symlinks on, the kernel refuses root to follow that
// user's link there; felto follows links only as the kernel does for it.
class KivoJsonSharedFolder : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user's links, and fs.protected_symlinks";
        if (!protect_.ok()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
        FELTO_SKIP_IF(why_no_uid(limited_uid()));
        ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        write_file(secret, "only root reads this\n", 0600);
        Felto::install(dir, dumping_ini(), felto_fastpass_binary());
        ASSERT_EQ(::symlink(planted.c_str(), kivo.c_str()), 0);
    }
    // Swapped on for the test and put back: the setting is the machine's.
    ScopedSysctl protect_{"fs/protected_symlinks", "1"};
    TempDir dir;      // felto's own folder
    TempDir outside;  // the shared folder, and a file that only root may read
    std::string kivo = dir.file("kivo.json"), shared = outside.file("shared"), planted = shared + "/kivo.json",
                secret = outside.file("secret");
};

TEST_F(KivoJsonSharedFolder, ALinkAnotherUserPlantedIsNotFollowed) {
    const char *target = secret.c_str(), *name = planted.c_str();
    ASSERT_EQ(reap_child(start_as_limited_user([&] { return ::symlink(target, name) == 0; }), 20s), Exited(0));
    const std::string before = state_of(outside.path());
    Felto felto;
    ASSERT_TRUE(felto.start(dir, stub_library()));
    ASSERT_EQ(felto.wait_exit(30s), Exited(0)) << felto.err();
    EXPECT_EQ(count_lines(felto.err(), write_line(kivo, false)), 1) << felto.err();
    EXPECT_EQ(state_of(outside.path()), before) << "the secret, or the planted link, changed";
    EXPECT_TRUE(is_symlink(kivo));
}

// The other user swaps, as fast as they can, their own file and a link to
// the secret under the name while the dump writes again and again (as root,
// as felto does): whatever each dump finds, no file but the one at the name
// ever changes.
TEST_F(KivoJsonSharedFolder, AUserSwappingLinksNeverRedirectsTheDump) {
    const std::string link_name = shared + "/.link", file_name = shared + "/.file";
    const char *target = secret.c_str(), *name = planted.c_str(), *link = link_name.c_str(), *file = file_name.c_str();
    const std::time_t give_up = std::time(nullptr) + 120;  // should the test itself fail to stop it
    pid_t racer = start_as_limited_user([&] {
        for (long i = 0; i < 100000000L && std::time(nullptr) < give_up; ++i) {
            // A name taken meanwhile only makes this round's swap fail.
            if (::symlink(target, link) == 0) ::rename(link, name);
            int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
            ::rename(file, name);
        }
        return true;
    });
    // The dumps begin once the other user has made the name theirs.
    ASSERT_TRUE(wait_until([&] { return is_symlink(planted) || file_exists(planted); }, 20s))
        << "the other user never took the name";
    const char *asked = std::getenv("FELTO_KIVO_RACE_STARTS");
    const int kWrites = asked && std::atoi(asked) > 0 ? std::atoi(asked) : 30;
    const std::string doc = document("KX-310", 10);
    int ok = 0, failed = 0;
    for (int i = 0; i < kWrites; ++i) {
        std::string said = dump(doc, kivo);
        ok += count_lines(said, write_line(kivo, true));
        failed += count_lines(said, write_line(kivo, false));
    }
    EXPECT_TRUE(signal_process(racer, SIGKILL));
    EXPECT_EQ(reap_child(racer, 20s), KilledBy(SIGKILL));

    RecordProperty("ok", ok);
    RecordProperty("failed", failed);
    EXPECT_EQ(ok + failed, kWrites) << "every dump is reported";
    EXPECT_EQ(read_file(secret), "only root reads this\n");
    EXPECT_EQ(mode_of(secret), 0600u);
    EXPECT_EQ(names_in(outside.path()), (std::vector<std::string>{"secret", "shared"}));
    EXPECT_EQ(temp_leftovers(shared), std::vector<std::string>{});
    EXPECT_TRUE(is_symlink(kivo));
}

}  // namespace
