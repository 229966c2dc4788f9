// Start-up of the real felto binary, copied into a temporary folder beside
// its felto.ini: one table of what felto.ini may hold or be (the fatal
// errors and their exit statuses, the banner and configuration listing,
// defaults and overrides, damaged and hostile files), the watchdog key, and
// the path limit of felto's folder.
//
// Runs that get as far as supervising have WDT=0 and "true" as the child:
// felto leaves after its one pass, which the child's end cuts short. The test
// support ends felto and everything it started afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "emulation.h"
#include "felto_run.h"
#include "messages.h"
#include "text.h"

namespace {

using namespace felto_test;

constexpr auto kExitTimeout = 30s;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// A literal with its NUL bytes kept.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

// The banner and the configuration listing, with the defaults unless given.
struct Listing {
    std::string product = "felto";
    std::string service = "felto";
    std::string version = "1.0.7";
    std::string process = "true";
    std::string parameter = "30";
    int wdt = 0;
    int hx = 0;
    int debug = 1;

    std::string text() const {
        return "felto v1.0.7\n"
               "ProductName = " + product + "\n"
               "ServiceName = " + service + "\n"
               "Version     = " + version + "\n"
               "ProcessName = " + process + "\n"
               "Parameter   = " + parameter + "\n"
               "WDT         = " + std::to_string(wdt) + "\n"
               "HXServiceMgt= " + std::to_string(hx) + "\n"
               "DebugEn     = " + std::to_string(debug) + "\n";
    }
};

Listing with(void (*change)(Listing &)) {
    Listing l;
    change(l);
    return l;
}

// A felto.ini that runs one pass with diagnostics on.
const std::string kRun = "[Platform]\nProcessName=true\nParameter=30\nWDT=0\nDebugEn=1\n";
// The same, quiet.
const std::string kQuietRun = "[Platform]\nProcessName=true\nWDT=0\n";

std::string binary_noise(std::size_t size) {
    std::mt19937 gen(20261215);
    std::string s(size, '\0');
    for (char &c : s) c = static_cast<char>(gen() & 0xff);
    // No accidental section header in the noise.
    for (char &c : s)
        if (c == '[') c = '{';
    return s;
}

std::string junk_lines(std::size_t lines) {
    std::string s;
    for (std::size_t i = 0; i < lines; ++i) s += "Junk" + std::to_string(i) + "=value ; comment\n";
    return s;
}

// ---------------------------------------------------------------------------
// felto.ini, and what felto makes of it: the status, all of stderr (or its
// beginning, for a run that goes on to supervise), and the file left exactly
// as it was. stdout holds at most the child's end.

struct ConfigCase {
    const char *name;
    std::string content;  // felto.ini's bytes, NUL bytes included, when kind is File
    enum Kind { File, Missing, Directory, LinkLoop, DanglingLink, Fifo, LinkToEndlessDevice } kind = File;
    int status = 0;
    std::string err = "";        // "@DIR@" stands for felto's folder
    bool err_is_beginning = false;  // err begins stderr, which goes on (a run's listing)
    // A large felto.ini is built by the one test that uses it, not with the
    // table, which every test process of this program builds at its start.
    std::string (*make)() = nullptr;
};

void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.name; }

// A run that reaches the loop: its listing, after the reader's messages.
ConfigCase runs(const char *name, std::string content, const Listing &listing, std::string before = "",
                std::string (*make)() = nullptr) {
    return {name, std::move(content), ConfigCase::File, 0, before + listing.text(), true, make};
}

// A start-up that ends before supervising.
ConfigCase ends(const char *name, std::string content, int status, std::string err, std::string (*make)() = nullptr) {
    return {name, std::move(content), ConfigCase::File, status, std::move(err), false, make};
}

ConfigCase no_file(const char *name, ConfigCase::Kind kind, int status, std::string err) {
    return {name, "", kind, status, std::move(err), false, nullptr};
}

const std::string kNoProcessName = "Cannot load ProcessName\n";
const std::string kNotFound = "config file @DIR@/felto.ini not found\n";
const std::string kNotRegular = "have no such file \n" + kNoProcessName;

std::string mebibyte() { return repeat('x', 1 << 20); }
std::string section_then_mebibyte_line() { return "[Platform]\n" + mebibyte(); }
std::string mebibyte_line_before_keys() { return "[Platform]\n" + mebibyte() + "\n" + kRun.substr(11); }
std::string mebibyte_line_before_section() { return mebibyte() + "\n" + kQuietRun; }
std::string mebibyte_process_name() { return "[Platform]\nProcessName=" + mebibyte() + "\nWDT=0\n"; }
std::string noise_64k() { return binary_noise(64 * 1024); }
std::string lines_without_section() { return junk_lines(100000); }
std::string lines_before_section() { return junk_lines(100000) + kQuietRun; }
std::string lines_in_section() { return "[Platform]\n" + junk_lines(100000) + kRun.substr(11); }

std::vector<ConfigCase> config_cases() {
    return {
        // No usable ProcessName, or no felto.ini at all.
        no_file("NoConfigFile", ConfigCase::Missing, 255, kNotFound),
        ends("NoProcessName", "[Platform]\nParameter=30\nWDT=0\n", 1, kNoProcessName),
        ends("ProcessNameAboveHeader", "ProcessName=true\n[Platform]\nWDT=0\n", 1, kNoProcessName),
        ends("ProcessNameBlankBeforeEquals", "[Platform]\nProcessName =true\n", 1, kNoProcessName),
        ends("SectionInOtherCase", "[platform]\nProcessName=true\n", 1, kNoProcessName),
        ends("NoPlatformSection", "ProcessName=true\nWDT=0\n", 1, kNoProcessName),
        ends("ProcessNameCommentedOut", "[Platform]\n;ProcessName=true\n", 1, kNoProcessName),
        ends("ProcessName256Bytes", "[Platform]\nProcessName=" + repeat('p', 256) + "\n", 1,
             buffer_message(256, 257) + kNoProcessName),
        ends("ProcessNameBeyondLineBuffer", "[Platform]\nProcessName=" + repeat('p', 2000) + "\n", 1,
             buffer_message(256, 2001) + kNoProcessName),
        ends("OneMegabyteProcessName", "", 1, buffer_message(256, (1 << 20) + 1) + kNoProcessName,
             mebibyte_process_name),
        ends("EmptyFile", "", 1, kNoProcessName),
        ends("CarriageReturnsOnly", repeat('\r', 4096), 1, kNoProcessName),
        ends("BinaryNoise", "", 1, kNoProcessName, noise_64k),
        ends("NulBeforeKey", "[Platform]\n" + bytes("\0ProcessName=true\n"), 1, kNoProcessName),
        ends("NulBeforeTheHeader", bytes("\0[Platform]\nProcessName=true\n"), 1, kNoProcessName),
        ends("OneMegabyteLineWithoutLineFeed", "", 1, kNoProcessName, section_then_mebibyte_line),
        ends("HundredThousandLinesWithoutSection", "", 1, kNoProcessName, lines_without_section),
        // Not a regular file: neither waiting for a writer nor reading for ever.
        no_file("Directory", ConfigCase::Directory, 1, kNotRegular),
        no_file("FifoWithoutWriter", ConfigCase::Fifo, 1, kNotRegular),
        no_file("LinkToDevZero", ConfigCase::LinkToEndlessDevice, 1, kNotRegular),
        no_file("SymbolicLinkLoop", ConfigCase::LinkLoop, 255, kNotFound),
        no_file("DanglingSymbolicLink", ConfigCase::DanglingLink, 255, kNotFound),

        // Runs: the listing shows what was read.
        runs("Defaults", kRun, Listing{}),
        runs("Overrides",
             "[Platform]\nProcessName=true\nParameter=30 ; seconds\nWDT=0\nDebugEn=1\nHXServiceMgt=3\n"
             "ProductName=Acme Box\nServiceName=acme-agent\nVersion=2.4.1-rc1\nGenerateKivoFileEn=0\n",
             with([](Listing &l) {
                 l.product = "Acme Box";
                 l.service = "acme-agent";
                 l.version = "2.4.1-rc1";
                 l.parameter = "30 ";
                 l.hx = 3;
             })),
        runs("EmptyValuesAreValues", kRun + "ProductName=\nServiceName=\nVersion=\n", with([](Listing &l) {
                 l.product = "";
                 l.service = "";
                 l.version = "";
             })),
        runs("Version29BytesFits", kRun + "Version=" + repeat('v', 29) + "\n",
             with([](Listing &l) { l.version = std::string(29, 'v'); })),
        runs("Version30BytesFallsBack", kRun + "Version=" + repeat('v', 30) + "\n", Listing{}, buffer_message(30, 31)),
        runs("ProcessName255BytesFits", "[Platform]\nProcessName=" + repeat('p', 255) + "\nParameter=30\nWDT=0\nDebugEn=1\n",
             with([](Listing &l) { l.process = std::string(255, 'p'); })),
        runs("EmptyProcessNameAccepted", "[Platform]\nProcessName=\nParameter=30\nWDT=0\nDebugEn=1\n",
             with([](Listing &l) { l.process = ""; })),
        runs("WdtHexIsZero", "[Platform]\nProcessName=true\nParameter=30\nWDT=0x10\nDebugEn=1\n", Listing{}),
        runs("WdtZeroWithLeadingBlank", "[Platform]\nProcessName=true\nParameter=30\nWDT= 0\nDebugEn=1\n", Listing{}),
        runs("DebugEnTwo", "[Platform]\nProcessName=true\nParameter=30\nWDT=0\nDebugEn=2\n",
             with([](Listing &l) { l.debug = 2; })),
        runs("DebugEnWithTrailingText", "[Platform]\nProcessName=true\nParameter=30\nWDT=0\nDebugEn=1 yes\n", Listing{}),
        runs("LaterSectionStillRead", "[Platform]\nProcessName=true\n[Other]\nParameter=30\nWDT=0\nDebugEn=1\n",
             Listing{}),
        runs("CrLfFile", "[Platform]\r\nProcessName=true\r\nParameter=30\r\nWDT=0\r\nDebugEn=1\r\n", Listing{}),
        runs("NulCutsTheValue",
             "[Platform]\nProcessName=true" + bytes("\0junk") + "\nParameter=30\nWDT=0\nDebugEn=1\n", Listing{}),
        runs("NoFinalLineFeed", "[Platform]\nProcessName=true\nParameter=30\nWDT=0\nDebugEn=1", Listing{}),
        runs("OneMegabyteLineBeforeKeys", "", Listing{}, "", mebibyte_line_before_keys),
        runs("HundredThousandLinesInTheSection", "", Listing{}, "", lines_in_section),
        // A control byte in a value shows as "\xNN" in the listing, never as
        // itself; UTF-8 text stays as it is.
        runs("ControlBytesInValuesShowEscaped",
             kRun + "ProductName=\x1b[31mred\x1b[0m\nServiceName=svc\x7f\x07\nVersion=1.0\x01\n",
             with([](Listing &l) {
                 l.product = "\\x1b[31mred\\x1b[0m";
                 l.service = "svc\\x7f\\x07";
                 l.version = "1.0\\x01";
             })),
        runs("TabInParameterShowsEscaped", "[Platform]\nProcessName=true\nParameter=30\t\nWDT=0\nDebugEn=1\n",
             with([](Listing &l) { l.parameter = "30\\x09"; })),
        runs("Utf8ValueStaysAsItIs", kRun + "ProductName=Größe 3\n", with([](Listing &l) { l.product = "Größe 3"; })),
        // A byte-order mark that an editor put at the file's start is no
        // part of the header line; C1 controls and Latin-1 in a value show
        // as "\xNN" of their bytes.
        runs("ByteOrderMarkAtTheStart", "\xef\xbb\xbf" + kRun, Listing{}),
        runs("C1AndLatin1InValuesShowEscaped", kRun + "ProductName=Box\xc2\x9b" "2J\nServiceName=M\xfcller\n",
             with([](Listing &l) {
                 l.product = "Box\\xc2\\x9b2J";
                 l.service = "M\\xfcller";
             })),

        // Runs with diagnostics off say nothing on stderr, whatever surrounds
        // the keys.
        ends("DebugEnAbsent", kQuietRun, 0, ""),
        ends("DebugEnZero", kQuietRun + "DebugEn=0\n", 0, ""),
        ends("DebugEnNotANumber", kQuietRun + "DebugEn=abc\n", 0, ""),
        ends("DebugEnBlankBeforeEquals", kQuietRun + "DebugEn = 1\n", 0, ""),
        ends("BinaryNoiseAroundAGoodSection", binary_noise(8 * 1024) + "\n" + kQuietRun + binary_noise(8 * 1024), 0, ""),
        ends("NulBytesOnTheirOwnLines", bytes("\0\0\0\n") + kQuietRun + bytes("\0junk\n"), 0, ""),
        ends("OneMegabyteLineBeforeTheSection", "", 0, "", mebibyte_line_before_section),
        ends("HundredThousandLinesBeforeTheSection", "", 0, "", lines_before_section),
    };
}

class ConfigFile : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigFile, StartUpEndsAsTheFileSays) {
    const ConfigCase &c = GetParam();
    const std::string content = c.make ? c.make() : c.content;
    TempDir dir;
    std::string ini = dir.file("felto.ini");
    switch (c.kind) {
        case ConfigCase::File: write_file(ini, content); break;
        case ConfigCase::Missing: break;
        case ConfigCase::Directory: ASSERT_EQ(::mkdir(ini.c_str(), 0755), 0); break;
        case ConfigCase::LinkLoop: ASSERT_EQ(::symlink("felto.ini", ini.c_str()), 0); break;
        case ConfigCase::DanglingLink: ASSERT_EQ(::symlink("nowhere/felto.ini", ini.c_str()), 0); break;
        case ConfigCase::Fifo: ASSERT_EQ(::mkfifo(ini.c_str(), 0644), 0); break;
        case ConfigCase::LinkToEndlessDevice: ASSERT_EQ(::symlink("/dev/zero", ini.c_str()), 0); break;
    }

    Outcome r = run_to_exit(dir, std::nullopt, kExitTimeout);  // felto.ini as the case left it
    std::string expected = c.err;
    if (auto at = expected.find("@DIR@"); at != std::string::npos) expected.replace(at, 5, dir.path());
    EXPECT_EQ(r.end, Exited(c.status)) << r.err.substr(0, 2000);
    if (c.err_is_beginning) {
        EXPECT_TRUE(starts_with(r.err, expected)) << "stderr:\n" << r.err.substr(0, 2000) << "\nexpected to begin with:\n"
                                                  << expected;
        EXPECT_EQ(r.err.find("GenerateKivoFileEn"), std::string::npos);
    } else {
        EXPECT_EQ(r.err, expected) << "stderr:\n" << r.err.substr(0, 2000);
    }
    if (c.status == 0) {
        EXPECT_LE(split_lines(r.out).size(), 1u) << r.out;
        EXPECT_EQ(unexpected_lines(r.out, {R"(child \d+ terminated)"}), std::vector<std::string>{});
    } else {
        EXPECT_EQ(r.out, "");
    }
    if (c.kind == ConfigCase::File) {
        EXPECT_TRUE(read_file(ini) == content) << "felto.ini changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigFile, testing::ValuesIn(config_cases()),
                         [](const testing::TestParamInfo<ConfigCase> &info) { return std::string(info.param.name); });

// WDT=abc falls back to 1: felto keeps watching, and relaunches the child
// that exited, until it is told to stop.
TEST(WatchdogStartup, WdtWithoutDigitsKeepsWatching) {
    TempDir dir;
    Felto::install(dir, Ini::exact("[Platform]\nProcessName=true\nParameter=30\nWDT=abc\nDebugEn=1\n"),
                   felto_fastpass_binary());
    Felto felto;
    ASSERT_TRUE(felto.start(dir));
    // With WDT=0 felto would have left with its first child.
    ASSERT_TRUE(wait_until(
        [&] {
            int n = 0;
            for (const auto &line : split_lines(felto.err())) n += starts_with(line, "Run Program PID is = ");
            return n >= 2;
        },
        20s))
        << "felto did not relaunch\n" << felto.err();
    Listing watching;
    watching.wdt = 1;
    EXPECT_TRUE(starts_with(felto.err(), watching.text())) << felto.err();
    EXPECT_EQ(felto.stop(SIGTERM, kExitTimeout), Exited(0));
}

// ---------------------------------------------------------------------------
// The path limit: felto.ini is joined to the executable's folder, and a join
// longer than 260 characters is refused, leaving an empty path. A folder that
// does not fit the limit itself, or cannot be learnt at all, ends start-up
// as a missing felto.ini does, and nothing in "/" is ever taken for felto's.

// Makes folders under base so that the returned path is exactly length long.
std::string folder_of_length(std::string path, std::size_t length) {
    while (path.size() < length) {
        std::size_t need = length - path.size();  // "/" + name
        std::size_t name = need - 1 <= 200 ? need - 1 : 100;
        path += "/" + repeat('d', name);
        if (::mkdir(path.c_str(), 0755) != 0) return "";
    }
    return path;
}

// TempDir makes "<TMPDIR>/felto-test-XXXXXX"; that suffix is 18 characters.
constexpr std::size_t kTempSuffix = 18;

class ScopedTmpdir {
public:
    explicit ScopedTmpdir(const std::string &value) {
        if (const char *old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", value.c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

struct FolderCase {
    std::size_t length;  // of felto's folder
    int status;
    std::string err;  // exact; empty: the banner and listing of a normal run
    bool reason_follows = false;  // err is the one line's beginning, a reason after it
};

std::ostream &operator<<(std::ostream &os, const FolderCase &c) { return os << c.length; }

const std::string kFolderNotFound = "felto's folder not found: ";

const FolderCase kFolderCases[] = {
    {250, 0, ""},                                 // folder + "/felto.ini" is exactly 260
    {251, 255, "config file  not found\n"},       // one more: the join is refused
    {253, 255, "config file  not found\n"},       // felto's own path is 259
    {256, 255, "config file  not found\n"},       // felto's own path is longer than 260: still found
    {259, 255, "config file  not found\n"},       // the longest folder felto takes
    {260, 255, kFolderNotFound, true},            // past the path limit: never "/" in its place
    {300, 255, kFolderNotFound, true},
};

class LongFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(LongFolder, ConfigPathFollowsThePathLimit) {
    const FolderCase &c = GetParam();
    TempDir outer;
    ASSERT_LT(outer.path().size() + 2 + kTempSuffix, c.length) << "TMPDIR is too long for this test";
    std::string parent = folder_of_length(outer.path(), c.length - kTempSuffix);
    ASSERT_EQ(parent.size(), c.length - kTempSuffix);
    std::optional<TempDir> dir;
    {
        ScopedTmpdir tmpdir(parent);
        dir.emplace();
    }
    ASSERT_EQ(dir->path().size(), c.length);

    Outcome r = run_to_exit(*dir, Ini::exact(kRun), kExitTimeout);
    EXPECT_EQ(r.end, Exited(c.status));
    if (c.reason_follows) {
        auto lines = split_lines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_TRUE(starts_with(lines[0], c.err) && lines[0].size() > c.err.size()) << r.err;
    } else if (c.err.empty()) {
        EXPECT_TRUE(starts_with(r.err, Listing{}.text())) << r.err;
    } else {
        EXPECT_EQ(r.err, c.err);
    }
    dir.reset();
}

INSTANTIATE_TEST_SUITE_P(PathLimit, LongFolder, testing::ValuesIn(kFolderCases),
                         [](const testing::TestParamInfo<FolderCase> &info) {
                             return "Folder" + std::to_string(info.param.length);
                         });

// The executable's own path may be as long as the system allows: only its
// folder is bound by the path limit. felto is started through a link named
// "felto" to its long-named file, so the kernel records the long name as its
// executable.
struct ExecutableCase {
    std::size_t folder;  // length of felto's folder
    std::size_t path;    // length of its executable's path
};

std::ostream &operator<<(std::ostream &os, const ExecutableCase &c) { return os << c.path; }

class LongExecutablePath : public testing::TestWithParam<ExecutableCase> {};

TEST_P(LongExecutablePath, FeltoStillFindsItsFolder) {
    const ExecutableCase &c = GetParam();
    TempDir outer;
    ASSERT_LT(outer.path().size() + 2 + kTempSuffix, c.folder) << "TMPDIR is too long for this test";
    std::string parent = folder_of_length(outer.path(), c.folder - kTempSuffix);
    std::optional<TempDir> dir;
    {
        ScopedTmpdir tmpdir(parent);
        dir.emplace();
    }
    ASSERT_EQ(dir->path().size(), c.folder);
    std::string name = repeat('f', c.path - c.folder - 1);
    Felto::install(*dir, Ini::exact(kRun));
    ASSERT_EQ(::rename(dir->file("felto").c_str(), dir->file(name).c_str()), 0);
    ASSERT_EQ(::symlink(name.c_str(), dir->file("felto").c_str()), 0);
    ASSERT_EQ(dir->file(name).size(), c.path);

    Felto felto;
    ASSERT_TRUE(felto.start(*dir));
    EXPECT_EQ(felto.wait_exit(kExitTimeout), Exited(0)) << felto.err();
    EXPECT_TRUE(starts_with(felto.err(), Listing{}.text())) << felto.err();
    EXPECT_NE(felto.err().find("Run Program PID is = "), std::string::npos) << felto.err();
    felto.end_all();
    dir.reset();
}

INSTANTIATE_TEST_SUITE_P(PathLimit, LongExecutablePath,
                         testing::Values(ExecutableCase{100, 260}, ExecutableCase{200, 300}, ExecutableCase{249, 505}),
                         [](const testing::TestParamInfo<ExecutableCase> &info) {
                             return "Path" + std::to_string(info.param.path);
                         });

// Without /proc (a mount namespace where it is covered) felto cannot learn
// its folder: it says so and ends as without felto.ini, never taking "/" for
// its folder.
TEST(NoProc, FeltosFolderIsNotFound) {
#ifdef FELTO_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime needs /proc: without it, it warns at start and its leak check at exit "
                    "fails";
#endif
    FELTO_SKIP_UNDER_EMULATOR("qemu's user-mode emulation reads /proc/self/maps to lay out the program's memory");
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "needs root and unshare (util-linux), for a mount namespace";
    TempDir dir;
    Felto::install(dir, Ini::exact(kRun));
    RunOptions options;
    options.prefix = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--",
                      "/bin/sh", "-c", "mount -t tmpfs felto-test-no-proc /proc && exec \"$0\""};
    Felto felto;
    ASSERT_TRUE(felto.start(dir, options));
    EXPECT_EQ(felto.wait_exit(kExitTimeout), Exited(255)) << felto.err();
    auto lines = split_lines(felto.err());
    ASSERT_EQ(lines.size(), 1u) << felto.err();
    EXPECT_TRUE(starts_with(lines[0], kFolderNotFound) && lines[0].size() > kFolderNotFound.size()) << felto.err();
}

}  // namespace
