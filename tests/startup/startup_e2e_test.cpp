// Start-up of the real felto binary, copied into a temporary folder beside
// its felto.ini: the fatal errors and their exit statuses, the banner and
// configuration listing, defaults and overrides, and hostile files.
//
// Runs that get as far as supervising use "sleep 30" as the child and either
// WDT=0 (felto leaves after one pass) or a SIGTERM; the test support ends
// felto and everything it started afterwards, so no sleep outlives a test.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "felto_run.h"
#include "messages.h"
#include "text.h"

namespace {

using namespace felto_test;

constexpr auto kExitTimeout = 30s;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// The banner and the configuration listing, with the defaults unless given.
struct Listing {
    std::string product = "felto";
    std::string service = "felto";
    std::string version = "1.0.7";
    std::string process = "sleep";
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

// Runs felto to its end with a felto.ini of these exact bytes (NUL bytes
// included), or with none.
Outcome run_bytes(const TempDir &dir, const std::optional<std::string> &ini) {
    return run_to_exit(dir, ini ? std::optional<Ini>(Ini::exact(*ini)) : std::nullopt, kExitTimeout);
}

// ---------------------------------------------------------------------------
// Start-ups that end before supervising.

struct FatalCase {
    const char *name;
    std::optional<std::string> ini;  // nullopt: no felto.ini at all
    int status;
    std::string err;  // exact; "@DIR@" stands for the folder of felto
    // A large felto.ini is built by the one test that uses it, not with the
    // table, which every test process of this program builds at its start.
    std::string (*make)() = nullptr;
};

std::ostream &operator<<(std::ostream &os, const FatalCase &c) { return os << c.name; }

std::string many_lines_without_section() {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "ProcessName=sleep\n";
    return s;
}

std::string section_then_mebibyte_line() { return "[Platform]\n" + repeat('x', 1 << 20); }

const std::string kBinary = [] {
    std::string s;
    for (int round = 0; round < 16; ++round)
        for (int b = 255; b >= 0; --b) s.push_back(static_cast<char>(b));
    return s;
}();

const FatalCase kFatalCases[] = {
    {"NoConfigFile", std::nullopt, 255, "config file @DIR@/felto.ini not found\n"},
    {"NoProcessName", "[Platform]\nParameter=30\nWDT=0\n", 1, "Cannot load ProcessName\n"},
    {"ProcessNameAboveHeader", "ProcessName=sleep\n[Platform]\nWDT=0\n", 1, "Cannot load ProcessName\n"},
    {"ProcessNameBlankBeforeEquals", "[Platform]\nProcessName =sleep\n", 1, "Cannot load ProcessName\n"},
    {"SectionInOtherCase", "[platform]\nProcessName=sleep\n", 1, "Cannot load ProcessName\n"},
    {"NoPlatformSection", "ProcessName=sleep\nWDT=0\n", 1, "Cannot load ProcessName\n"},
    {"ProcessNameCommentedOut", "[Platform]\n;ProcessName=sleep\n", 1, "Cannot load ProcessName\n"},
    {"ProcessName256Bytes", "[Platform]\nProcessName=" + repeat('p', 256) + "\n", 1,
     buffer_message(256, 257) + "Cannot load ProcessName\n"},
    {"ProcessNameBeyondLineBuffer", "[Platform]\nProcessName=" + repeat('p', 2000) + "\n", 1,
     buffer_message(256, 2001) + "Cannot load ProcessName\n"},
    {"EmptyFile", "", 1, "Cannot load ProcessName\n"},
    {"BinaryFile", kBinary, 1, "Cannot load ProcessName\n"},
    {"NulBeforeKey", "[Platform]\n" + std::string("\0ProcessName=sleep\n", 19), 1, "Cannot load ProcessName\n"},
    {"OneMegabyteLine", "", 1, "Cannot load ProcessName\n", section_then_mebibyte_line},
    {"HundredThousandLinesNoSection", "", 1, "Cannot load ProcessName\n", many_lines_without_section},
};

class FatalStartup : public testing::TestWithParam<FatalCase> {};

TEST_P(FatalStartup, EndsWithMessageAndStatus) {
    const FatalCase &c = GetParam();
    TempDir dir;
    Outcome r = run_bytes(dir, c.make ? c.make() : c.ini);
    std::string expected = c.err;
    if (auto at = expected.find("@DIR@"); at != std::string::npos) expected.replace(at, 5, dir.path());
    EXPECT_EQ(r.end, Exited(c.status));
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Config, FatalStartup, testing::ValuesIn(kFatalCases),
                         [](const testing::TestParamInfo<FatalCase> &info) { return std::string(info.param.name); });

TEST(FatalStartupFile, DirectoryNamedFeltoIniCannotBeRead) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("felto.ini").c_str(), 0755), 0);
    Outcome r = run_bytes(dir, std::nullopt);
    EXPECT_EQ(r.end, Exited(1));
    EXPECT_EQ(r.err, "have no such file \nCannot load ProcessName\n");
}

// ---------------------------------------------------------------------------
// Start-ups that reach the supervision loop. WDT=0 makes felto leave after
// one pass, so each run ends by itself with status 0.

struct ListingCase {
    const char *name;
    std::string ini;  // may hold NUL bytes
    Listing listing;
    std::string before = "";  // reader messages written before the banner
    std::string (*make)() = nullptr;  // a large felto.ini, built by its test alone
};

std::ostream &operator<<(std::ostream &os, const ListingCase &c) { return os << c.name; }

const std::string kRun = "[Platform]\nProcessName=sleep\nParameter=30\nWDT=0\nDebugEn=1\n";

Listing with(void (*change)(Listing &)) {
    Listing l;
    change(l);
    return l;
}

std::string mebibyte_line_before_keys() { return "[Platform]\n" + repeat('x', 1 << 20) + "\n" + kRun.substr(11); }

std::string hundred_thousand_lines() {
    std::string s = "[Platform]\n";
    for (int i = 0; i < 100000; ++i) s += "Filler" + std::to_string(i) + "=value ; comment\n";
    return s + "ProcessName=sleep\nParameter=30\nWDT=0\nDebugEn=1\n";
}

const ListingCase kListingCases[] = {
    {"Defaults", kRun, Listing{}},
    {"Overrides",
     "[Platform]\nProcessName=sleep\nParameter=30 ; seconds\nWDT=0\nDebugEn=1\nHXServiceMgt=3\n"
     "ProductName=Acme Box\nServiceName=acme-agent\nVersion=2.4.1-rc1\nGenerateKivoFileEn=0\n",
     with([](Listing &l) {
         l.product = "Acme Box";
         l.service = "acme-agent";
         l.version = "2.4.1-rc1";
         l.parameter = "30 ";
         l.hx = 3;
     })},
    {"EmptyValuesAreValues", kRun + "ProductName=\nServiceName=\nVersion=\n", with([](Listing &l) {
         l.product = "";
         l.service = "";
         l.version = "";
     })},
    {"Version29BytesFits", kRun + "Version=" + repeat('v', 29) + "\n",
     with([](Listing &l) { l.version = std::string(29, 'v'); })},
    {"Version30BytesFallsBack", kRun + "Version=" + repeat('v', 30) + "\n", Listing{}, buffer_message(30, 31)},
    {"ProcessName255BytesFits", "[Platform]\nProcessName=" + repeat('p', 255) + "\nParameter=30\nWDT=0\nDebugEn=1\n",
     with([](Listing &l) { l.process = std::string(255, 'p'); })},
    {"EmptyProcessNameAccepted", "[Platform]\nProcessName=\nParameter=30\nWDT=0\nDebugEn=1\n",
     with([](Listing &l) { l.process = ""; })},
    {"WdtHexIsZero", "[Platform]\nProcessName=sleep\nParameter=30\nWDT=0x10\nDebugEn=1\n", Listing{}},
    {"WdtZeroWithLeadingBlank", "[Platform]\nProcessName=sleep\nParameter=30\nWDT= 0\nDebugEn=1\n", Listing{}},
    {"DebugEnTwo", "[Platform]\nProcessName=sleep\nParameter=30\nWDT=0\nDebugEn=2\n",
     with([](Listing &l) { l.debug = 2; })},
    {"DebugEnWithTrailingText", "[Platform]\nProcessName=sleep\nParameter=30\nWDT=0\nDebugEn=1 yes\n", Listing{}},
    {"LaterSectionStillRead", "[Platform]\nProcessName=sleep\n[Other]\nParameter=30\nWDT=0\nDebugEn=1\n", Listing{}},
    {"CrLfFile", "[Platform]\r\nProcessName=sleep\r\nParameter=30\r\nWDT=0\r\nDebugEn=1\r\n", Listing{}},
    {"NulInsideValue", "[Platform]\nProcessName=sleep" + std::string("\0junk", 5) + "\nParameter=30\nWDT=0\nDebugEn=1\n",
     Listing{}},
    {"OneMegabyteLineBeforeKeys", "", Listing{}, "", mebibyte_line_before_keys},
    {"HundredThousandLines", "", Listing{}, "", hundred_thousand_lines},
    {"NoFinalLineFeed", "[Platform]\nProcessName=sleep\nParameter=30\nWDT=0\nDebugEn=1", Listing{}},
};

class ListingStartup : public testing::TestWithParam<ListingCase> {};

TEST_P(ListingStartup, BannerAndListingThenOnePass) {
    const ListingCase &c = GetParam();
    TempDir dir;
    Outcome r = run_bytes(dir, c.make ? c.make() : c.ini);
    EXPECT_EQ(r.end, Exited(0));
    const std::string &err = r.err;
    std::string expected = c.before + c.listing.text();
    EXPECT_TRUE(starts_with(err, expected)) << "stderr:\n" << err << "\nexpected to begin with:\n" << expected;
    EXPECT_EQ(err.find("GenerateKivoFileEn"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Config, ListingStartup, testing::ValuesIn(kListingCases),
                         [](const testing::TestParamInfo<ListingCase> &info) { return std::string(info.param.name); });

TEST(QuietStartup, NothingOnStderrWithDiagnosticsOff) {
    for (const char *debug : {"", "DebugEn=0\n", "DebugEn=abc\n", "DebugEn = 1\n"}) {
        SCOPED_TRACE(debug);
        TempDir dir;
        std::string ini = "[Platform]\nProcessName=sleep\nParameter=30\nWDT=0\n" + std::string(debug);
        Outcome r = run_bytes(dir, ini);
        EXPECT_EQ(r.end, Exited(0));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
    }
}

// WDT=abc falls back to 1: felto keeps watching until it is told to stop.
TEST(WatchdogStartup, WdtWithoutDigitsKeepsWatching) {
    TempDir dir;
    Felto::install(dir, Ini::exact("[Platform]\nProcessName=sleep\nParameter=30\nWDT=abc\nDebugEn=1\n"));
    Felto felto;
    ASSERT_TRUE(felto.start(dir));
    ASSERT_TRUE(felto.wait_err_text("Run Program PID is = ", 20s));
    Listing watching;
    watching.wdt = 1;
    EXPECT_TRUE(starts_with(felto.err(), watching.text())) << felto.err();
    // With WDT=0 felto would have left after about one second.
    EXPECT_FALSE(felto.wait_exit(2500ms).ended()) << "felto left although the watchdog is on";
    EXPECT_EQ(felto.stop(SIGTERM, kExitTimeout), Exited(0));
}

// ---------------------------------------------------------------------------
// The path limit: felto.ini is joined to the executable's folder, and a join
// longer than 260 characters is refused, leaving an empty path.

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
};

std::ostream &operator<<(std::ostream &os, const FolderCase &c) { return os << c.length; }

const FolderCase kFolderCases[] = {
    {250, 0, ""},                                 // folder + "/felto.ini" is exactly 260
    {251, 255, "config file  not found\n"},       // one more: the join is refused
    {253, 255, "config file  not found\n"},       // felto's own path is 259
    {256, 255, "config file  not found\n"},       // felto's own path is past the limit: its folder is not
    {259, 255, "config file  not found\n"},       // the longest folder the limit holds
    {260, 255, "felto's folder not found: its path is longer than 259 bytes\n"},  // never "/felto.ini"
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

    Outcome r = run_bytes(*dir, kRun);
    EXPECT_EQ(r.end, Exited(c.status));
    if (c.err.empty())
        EXPECT_TRUE(starts_with(r.err, Listing{}.text())) << r.err;
    else
        EXPECT_EQ(r.err, c.err);
    dir.reset();
}

INSTANTIATE_TEST_SUITE_P(PathLimit, LongFolder, testing::ValuesIn(kFolderCases),
                         [](const testing::TestParamInfo<FolderCase> &info) {
                             return "Folder" + std::to_string(info.param.length);
                         });

}  // namespace
