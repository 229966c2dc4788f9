// Damaged felto.ini files on the shipped binary. Each must lead to the
// defined outcome: a usable file runs (WDT=0: launch once, exit 0), a file
// without a usable ProcessName ends with status 1, a name that does not
// resolve to a file ends with status 255; never a crash, and the file is
// left exactly as it was.
#include <gtest/gtest.h>

#include <ostream>

#include <random>

#include <cerrno>
#include <cstring>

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
    // Large contents are built by the one test that uses them, not with the
    // table, which every test process of this program builds at its start.
    std::string (*make)() = nullptr;
};

// Test names carry the case; keep gtest from dumping its bytes too.
void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.name; }

std::string mebibyte() { return std::string(1 << 20, 'x'); }
std::string noise_64k() { return binary_noise(64 * 1024); }
std::string mebibyte_line_then_section() { return mebibyte() + "\n" + kRunnable; }
std::string mebibyte_process_name() { return "[Platform]\nProcessName=" + mebibyte() + "\nWDT=0\n"; }
std::string lines_then_section() { return many_lines(100000) + kRunnable; }
std::string section_of_lines() { return "[Platform]\n" + many_lines(100000) + "ProcessName=true\nWDT=0\n"; }

std::vector<ConfigCase> config_cases() {
    return {
        {"BinaryNoise", "", ConfigCase::File, 1, "Cannot load ProcessName", noise_64k},
        {"BinaryNoiseAroundAGoodSection", binary_noise(8 * 1024) + "\n" + kRunnable + binary_noise(8 * 1024),
         ConfigCase::File, 0, nullptr},
        {"NulBytesOnTheirOwnLines", bytes("\0\0\0\n") + kRunnable + bytes("\0junk\n"),
         ConfigCase::File, 0, nullptr},
        {"NulCutsTheValue", bytes("[Platform]\nProcessName=true\0garbage\nWDT=0\n"), ConfigCase::File, 0,
         nullptr},
        {"NulBeforeTheHeader", bytes("\0[Platform]\nProcessName=true\n"), ConfigCase::File, 1,
         "Cannot load ProcessName"},
        {"OneMegabyteLineBeforeTheSection", "", ConfigCase::File, 0, nullptr, mebibyte_line_then_section},
        {"OneMegabyteProcessName", "", ConfigCase::File, 1, "Cannot load ProcessName", mebibyte_process_name},
        {"OneMegabyteWithoutLineFeed", "", ConfigCase::File, 1, "Cannot load ProcessName", mebibyte},
        {"HundredThousandLinesBeforeTheSection", "", ConfigCase::File, 0, nullptr, lines_then_section},
        {"HundredThousandLinesInTheSection", "", ConfigCase::File, 0, nullptr, section_of_lines},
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
    const std::string content = c.make ? c.make() : c.content;
    TempDir dir;
    std::string ini = dir.file("felto.ini");
    switch (c.kind) {
        case ConfigCase::File: write_file(ini, content); break;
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
        EXPECT_TRUE(read_file(ini) == content) << "felto.ini changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedConfig, ::testing::ValuesIn(config_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A felto.ini that opens but cannot be read to its end. Each key is a lookup
// of its own, so each can fail on its own; a failed lookup must never pass
// for the key's default (a WDT=0 felto that supervises, a child without its
// arguments): start-up ends with status 1 and one line naming the file and
// the error, and no child is started. A file that is absent or refused
// keeps its own answer, "have no such file".

const std::string kEveryKey =
    "[Platform]\nProcessName=true\nParameter=a b\nWDT=0\nGenerateKivoFileEn=0\nHXServiceMgt=0\n"
    "DebugEn=1\nProductName=p\nServiceName=s\nVersion=1\n";

struct ReadFault {
    const char *name;
    const char *call;  // open, fstat or read
    int opening;       // which lookup: 1 is ProcessName's, in the order of kEveryKey
    int error;
};
void PrintTo(const ReadFault &c, std::ostream *os) { *os << c.name; }

const ReadFault kReadFaults[] = {
    {"ProcessNameReadEIO", "read", 1, EIO},
    {"ParameterReadEIO", "read", 2, EIO},
    {"WDTReadEIO", "read", 3, EIO},
    {"GenerateKivoFileEnReadEIO", "read", 4, EIO},
    {"HXServiceMgtReadEIO", "read", 5, EIO},
    {"DebugEnReadEIO", "read", 6, EIO},
    {"ProductNameReadEIO", "read", 7, EIO},
    {"ServiceNameReadEIO", "read", 8, EIO},
    {"VersionReadEIO", "read", 9, EIO},
    {"WDTFstatENOMEM", "fstat", 3, ENOMEM},
    {"ProcessNameOpenEMFILE", "open", 1, EMFILE},
    {"DebugEnOpenENOMEM", "open", 6, ENOMEM},
};

class UnreadableConfig : public ::testing::TestWithParam<ReadFault> {};

[[maybe_unused]] RunOptions file_fault(const char *call, int opening, int error) {
    RunOptions options;
    options.env["LD_PRELOAD"] = helper_binary("fault_inject.so");
    options.env["FELTO_FAULT_PATH"] = "/felto.ini";
    options.env["FELTO_FAULT_CALL"] = call;
    options.env["FELTO_FAULT_OPENING"] = std::to_string(opening);
    options.env["FELTO_FAULT_ERRNO"] = std::to_string(error);
    return options;
}

TEST_P(UnreadableConfig, StopsStartUpWithOneLine) {
#ifdef FELTO_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime must come first; the fault cannot be preloaded";
#else
    const ReadFault &c = GetParam();
    TempDir dir;
    std::string ini = dir.file("felto.ini");
    write_file(ini, kEveryKey);
    Outcome run = run_to_exit(dir, std::nullopt, 20s, file_fault(c.call, c.opening, c.error));
    EXPECT_EQ(run.end, Exited(1)) << run.err;
    EXPECT_EQ(count_lines(run.err, "config file " + ini + " could not be read: " + std::strerror(c.error)), 1)
        << run.err;
    EXPECT_EQ(count_lines(run.err, "have no such file "), 0) << run.err;
    EXPECT_EQ(count_lines(run.err, "Cannot load ProcessName"), 0) << run.err;
    EXPECT_EQ(run.err.find("Run Program PID is"), std::string::npos) << "a child ran on a half-read file\n"
                                                                     << run.err;
#endif
}

INSTANTIATE_TEST_SUITE_P(Faults, UnreadableConfig, ::testing::ValuesIn(kReadFaults),
                         [](const auto &info) { return std::string(info.param.name); });

// The same without a preloaded module: felto.ini is a link to the reading
// process's own /proc/self/mem, a regular file whose first read fails (EIO).
TEST(UnreadableConfigFile, ReadErrorOfARealFileStopsStartUp) {
    TempDir dir;
    std::string ini = dir.file("felto.ini");
    ASSERT_EQ(::symlink("/proc/self/mem", ini.c_str()), 0);
    Outcome run = run_to_exit(dir, std::nullopt, 20s);
    EXPECT_EQ(run.end, Exited(1)) << run.err;
    EXPECT_EQ(count_lines(run.err, "config file " + ini + " could not be read: Input/output error"), 1) << run.err;
    EXPECT_EQ(count_lines(run.err, "Cannot load ProcessName"), 0) << run.err;
}

// Refused, not failed: the open's EACCES keeps the file's own answer.
TEST(UnreadableConfigFile, RefusedOpenIsAFileThatIsNotThere) {
#ifdef FELTO_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime must come first; the fault cannot be preloaded";
#else
    TempDir dir;
    write_file(dir.file("felto.ini"), kEveryKey);
    Outcome run = run_to_exit(dir, std::nullopt, 20s, file_fault("open", 1, EACCES));
    EXPECT_EQ(run.end, Exited(1)) << run.err;
    EXPECT_EQ(count_lines(run.err, "have no such file "), 1) << run.err;
    EXPECT_EQ(count_lines(run.err, "Cannot load ProcessName"), 1) << run.err;
    EXPECT_EQ(run.err.find("could not be read"), std::string::npos) << run.err;
#endif
}

}  // namespace
