// Damaged felto.ini files on the shipped binary. Each must lead to the
// defined outcome: a usable file runs (WDT=0: launch once, exit 0), a file
// without a usable ProcessName ends with status 1, a name that does not
// resolve to a file ends with status 255; never a crash, and the file is
// left exactly as it was.
#include <gtest/gtest.h>

#include <ostream>

#include <random>

#include <sys/stat.h>
#include <unistd.h>

#include "felto_run.h"
#include "text.h"

namespace {

using namespace felto_test;

// A literal with its NUL bytes kept.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

const std::string kRunnable = "[Platform]\nProcessName=true\nWDT=0\n";

std::string binary_noise(std::size_t size) {
    std::mt19937 gen(20261215);
    std::string s(size, '\0');
    for (char &c : s) c = static_cast<char>(gen() & 0xff);
    // No accidental section header in the noise.
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '[') s[i] = '{';
    return s;
}

std::string many_lines(std::size_t lines) {
    std::string s;
    for (std::size_t i = 0; i < lines; ++i) s += "Junk" + std::to_string(i) + "=value ; comment\n";
    return s;
}

struct ConfigCase {
    const char *name;
    std::string content;      // written as felto.ini, unless kind says otherwise
    enum Kind { File, Directory, LinkLoop, DanglingLink, Fifo, LinkToEndlessDevice } kind = File;
    int status;
    const char *stderr_line;  // a line that must appear, or null
};

// Test names carry the case; keep gtest from dumping its bytes too.
void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.name; }

const std::string kMiB(1 << 20, 'x');

std::vector<ConfigCase> config_cases() {
    return {
        {"BinaryNoise", binary_noise(64 * 1024), ConfigCase::File, 1, "Cannot load ProcessName"},
        {"BinaryNoiseAroundAGoodSection", binary_noise(8 * 1024) + "\n" + kRunnable + binary_noise(8 * 1024),
         ConfigCase::File, 0, nullptr},
        {"NulBytesOnTheirOwnLines", bytes("\0\0\0\n") + kRunnable + bytes("\0junk\n"),
         ConfigCase::File, 0, nullptr},
        {"NulCutsTheValue", bytes("[Platform]\nProcessName=true\0garbage\nWDT=0\n"), ConfigCase::File, 0,
         nullptr},
        {"NulBeforeTheHeader", bytes("\0[Platform]\nProcessName=true\n"), ConfigCase::File, 1,
         "Cannot load ProcessName"},
        {"OneMegabyteLineBeforeTheSection", kMiB + "\n" + kRunnable, ConfigCase::File, 0, nullptr},
        {"OneMegabyteProcessName", "[Platform]\nProcessName=" + kMiB + "\nWDT=0\n", ConfigCase::File, 1,
         "Cannot load ProcessName"},
        {"OneMegabyteWithoutLineFeed", kMiB, ConfigCase::File, 1, "Cannot load ProcessName"},
        {"HundredThousandLinesBeforeTheSection", many_lines(100000) + kRunnable, ConfigCase::File, 0, nullptr},
        {"HundredThousandLinesInTheSection", "[Platform]\n" + many_lines(100000) + "ProcessName=true\nWDT=0\n",
         ConfigCase::File, 0, nullptr},
        {"MissingSection", "ProcessName=true\nWDT=0\n", ConfigCase::File, 1, "Cannot load ProcessName"},
        {"EmptyFile", "", ConfigCase::File, 1, "Cannot load ProcessName"},
        {"CarriageReturnsOnly", std::string(4096, '\r'), ConfigCase::File, 1, "Cannot load ProcessName"},
        {"Directory", "", ConfigCase::Directory, 1, "Cannot load ProcessName"},
        {"SymbolicLinkLoop", "", ConfigCase::LinkLoop, 255, nullptr},
        {"DanglingSymbolicLink", "", ConfigCase::DanglingLink, 255, nullptr},
        // No regular file: neither waiting for a writer nor reading for ever.
        {"FifoWithoutWriter", "", ConfigCase::Fifo, 1, "have no such file "},
        {"LinkToDevZero", "", ConfigCase::LinkToEndlessDevice, 1, "have no such file "},
    };
}

class DamagedConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(DamagedConfig, EndsAsDefinedAndLeavesTheFileAsItWas) {
    const ConfigCase &c = GetParam();
    TempDir dir;
    std::string ini = dir.file("felto.ini");
    switch (c.kind) {
        case ConfigCase::File: write_file(ini, c.content); break;
        case ConfigCase::Directory: ASSERT_EQ(::mkdir(ini.c_str(), 0755), 0); break;
        case ConfigCase::LinkLoop: ASSERT_EQ(::symlink("felto.ini", ini.c_str()), 0); break;
        case ConfigCase::DanglingLink: ASSERT_EQ(::symlink("nowhere/felto.ini", ini.c_str()), 0); break;
        case ConfigCase::Fifo: ASSERT_EQ(::mkfifo(ini.c_str(), 0644), 0); break;
        case ConfigCase::LinkToEndlessDevice: ASSERT_EQ(::symlink("/dev/zero", ini.c_str()), 0); break;
    }

    Outcome run = run_to_exit(dir, std::nullopt, 30s);  // felto.ini as the case left it
    EXPECT_EQ(run.end, Exited(c.status)) << run.err.substr(0, 2000);
    if (c.stderr_line) {
        EXPECT_GE(count_lines(run.err, c.stderr_line), 1) << run.err.substr(0, 2000);
    }
    if (c.kind == ConfigCase::Fifo || c.kind == ConfigCase::LinkToEndlessDevice) {
        EXPECT_EQ(count_lines(run.err, "Cannot load ProcessName"), 1) << run.err.substr(0, 2000);
    }
    if (c.status == 255) {
        EXPECT_EQ(count_lines(run.err, "config file " + ini + " not found"), 1) << run.err;
    }
    if (c.kind == ConfigCase::File) {
        EXPECT_TRUE(read_file(ini) == c.content) << "felto.ini changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedConfig, ::testing::ValuesIn(config_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
