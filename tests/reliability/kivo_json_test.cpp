// The kivo.json dump under faults: a reader polling it while felto starts
// again and again, a symbolic link standing under its name, and writes that
// fail. Readers must see the old document or the new one, whole, never an
// empty or half-written file; a link keeps pointing where it did; a failed
// write leaves the old file exactly as it was and no temporary file behind.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "felto_run.h"
#include "messages.h"
#include "text.h"

namespace {

using namespace felto_test;

// A document for the stand-in library; tag makes two of them differ.
std::string document(const std::string &tag, std::size_t padding) {
    return R"({"Platform Information": {"e": [{"n": "Board name", "sv": ")" + tag + R"("}, {"n": "Pad", "sv": ")" +
           std::string(padding, 'p') + R"("}]}})";
}

// One pass and out, dumping the document.
Ini dumping_ini() { return Ini().process_name("true").wdt(0).debug(1).dump(1); }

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

TEST(KivoJsonReplacement, APollingReaderOnlyEverSeesAWholeDocument) {
    TempDir dir;
    Felto::install(dir, dumping_ini(), felto_fastpass_binary());
    // Sizes far apart, so that a half-written file could not pass for either.
    const std::string a = document("A", 10), b = document("B", 300 * 1024);
    write_file(dir.file("a.json"), a);
    write_file(dir.file("b.json"), b);
    std::string kivo = dir.file("kivo.json");
    write_file(kivo, a + "\n");

    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, missing{0}, torn{0};
    std::thread reader([&] {
        std::string got;
        while (!done) {
            if (!read_whole(kivo, got)) {
                ++missing;
                continue;
            }
            ++reads;
            if (got != a + "\n" && got != b + "\n") ++torn;
        }
    });
    constexpr int kStarts = 40;
    int clean_exits = 0;
    for (int i = 0; i < kStarts; ++i) {
        Felto felto;
        if (!felto.start(dir, stub_library(dir.file(i % 2 ? "a.json" : "b.json")))) continue;
        if (felto.wait_exit(30s) == Exited(0)) ++clean_exits;
    }
    done = true;
    reader.join();

    EXPECT_EQ(clean_exits, kStarts);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(missing.load(), 0) << "kivo.json was absent for a moment";
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(read_file(kivo), a + "\n");  // the last start served a.json
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
}

struct LinkCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> links;  // (link, target), made in order
    std::string final_file;                                  // relative to the folder
};

// Test names carry the case; keep gtest from dumping its bytes too.
void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class KivoJsonSymbolicLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(KivoJsonSymbolicLink, TheLinkStaysAndTheFileItNamesHoldsTheNewDocument) {
    const LinkCase &c = GetParam();
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("data").c_str(), 0755), 0);
    write_file(dir.file(c.final_file), "old\n", 0600);
    for (const auto &[link, target] : c.links) {
        std::string t = target.rfind("ABS:", 0) == 0 ? dir.file(target.substr(4)) : target;
        ASSERT_EQ(::symlink(t.c_str(), dir.file(link).c_str()), 0) << link;
    }
    std::vector<std::string> link_targets;
    for (const auto &[link, target] : c.links) link_targets.push_back(link_target(dir.file(link)));
    std::string doc = document("linked", 100);
    write_file(dir.file("doc.json"), doc);

    Outcome run =
        run_to_exit(dir, dumping_ini(), 30s, stub_library(dir.file("doc.json")));
    EXPECT_EQ(run.end, Exited(0)) << run.err;

    for (std::size_t i = 0; i < c.links.size(); ++i) {
        EXPECT_TRUE(is_symlink(dir.file(c.links[i].first))) << c.links[i].first << " is no longer a link";
        EXPECT_EQ(link_target(dir.file(c.links[i].first)), link_targets[i]);
    }
    EXPECT_EQ(read_file(dir.file(c.final_file)), doc + "\n");
    EXPECT_EQ(mode_of(dir.file(c.final_file)), 0664u);
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(temp_leftovers(dir.file("data")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Links, KivoJsonSymbolicLink,
    ::testing::Values(LinkCase{"Relative", {{"kivo.json", "data/real.json"}}, "data/real.json"},
                      LinkCase{"Absolute", {{"kivo.json", "ABS:data/real.json"}}, "data/real.json"},
                      LinkCase{"TwoHops", {{"data/hop.json", "real.json"}, {"kivo.json", "data/hop.json"}},
                               "data/real.json"}),
    [](const auto &info) { return std::string(info.param.name); });

// Writes that cannot succeed. Each leaves what stood under kivo.json as it
// was, reports the failure, and felto still starts and exits 0.
TEST(KivoJsonFailedWrite, FileSizeLimitLeavesTheOldFileIntact) {
    // A 16-block file size limit, with SIGXFSZ ignored by whoever starts
    // felto and with SIGXFSZ at its default action: either way the write
    // fails with EFBIG instead of ending felto, and nothing is left behind.
    for (const char *starter : {"trap '' XFSZ; ulimit -f 16 && exec \"$0\"", "ulimit -f 16 && exec \"$0\""}) {
        SCOPED_TRACE(starter);
        TempDir dir;
        std::string doc = document("big", 256 * 1024);
        write_file(dir.file("doc.json"), doc);
        write_file(dir.file("kivo.json"), "old document\n", 0664);
        RunOptions options = stub_library(dir.file("doc.json"));
        options.prefix = {"/bin/sh", "-c", starter};

        Outcome run = run_to_exit(dir, dumping_ini(), 30s, options);
        EXPECT_EQ(run.end, Exited(0)) << run.err;
        EXPECT_EQ(count_lines(run.err, write_line(dir.file("kivo.json"), false)), 1) << run.err;
        EXPECT_EQ(read_file(dir.file("kivo.json")), "old document\n");
        EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
    }
}

TEST(KivoJsonFailedWrite, ADirectoryUnderTheNameStaysADirectory) {
    TempDir dir;
    write_file(dir.file("doc.json"), document("dir", 10));
    ASSERT_EQ(::mkdir(dir.file("kivo.json").c_str(), 0755), 0);
    write_file(dir.file("kivo.json/inside"), "kept\n");

    Outcome run =
        run_to_exit(dir, dumping_ini(), 30s, stub_library(dir.file("doc.json")));
    EXPECT_EQ(run.end, Exited(0)) << run.err;
    EXPECT_EQ(count_lines(run.err, write_line(dir.file("kivo.json"), false)), 1) << run.err;
    EXPECT_EQ(read_file(dir.file("kivo.json/inside")), "kept\n");
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
}

TEST(KivoJsonFailedWrite, ALinkIntoAMissingFolderIsLeftAlone) {
    TempDir dir;
    write_file(dir.file("doc.json"), document("gone", 10));
    ASSERT_EQ(::symlink("missing/real.json", dir.file("kivo.json").c_str()), 0);

    Outcome run =
        run_to_exit(dir, dumping_ini(), 30s, stub_library(dir.file("doc.json")));
    EXPECT_EQ(run.end, Exited(0)) << run.err;
    EXPECT_EQ(count_lines(run.err, write_line(dir.file("kivo.json"), false)), 1) << run.err;
    EXPECT_EQ(link_target(dir.file("kivo.json")), "missing/real.json");
    EXPECT_FALSE(file_exists(dir.file("missing")));
}

}  // namespace
