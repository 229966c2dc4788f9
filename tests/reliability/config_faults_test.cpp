// A felto.ini that opens but cannot be read to its end, on the shipped
// binary. (What felto.ini may hold or be otherwise is one table in
// tests/startup/startup_e2e_test.cpp.)
#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "felto_run.h"
#include "preload.h"
#include "text.h"

namespace {

using namespace felto_test;

// Each key is a lookup of its own, so each can fail on its own; a failed
// lookup must never pass for the key's default (a WDT=0 felto that
// supervises, a child without its arguments): start-up ends with status 1
// and one line naming the file and the error, and no child is started. A
// file that is absent or refused keeps its own answer, "have no such file".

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

RunOptions file_fault(const char *call, int opening, int error) {
    RunOptions options;
    preload_faults(options, {{"FELTO_FAULT_PATH", "/felto.ini"},
                             {"FELTO_FAULT_CALL", call},
                             {"FELTO_FAULT_OPENING", std::to_string(opening)},
                             {"FELTO_FAULT_ERRNO", std::to_string(error)}});
    return options;
}

TEST_P(UnreadableConfig, StopsStartUpWithOneLine) {
    FELTO_SKIP_WITHOUT_PRELOAD();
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
    FELTO_SKIP_WITHOUT_PRELOAD();
    TempDir dir;
    write_file(dir.file("felto.ini"), kEveryKey);
    Outcome run = run_to_exit(dir, std::nullopt, 20s, file_fault("open", 1, EACCES));
    EXPECT_EQ(run.end, Exited(1)) << run.err;
    EXPECT_EQ(count_lines(run.err, "have no such file "), 1) << run.err;
    EXPECT_EQ(count_lines(run.err, "Cannot load ProcessName"), 1) << run.err;
    EXPECT_EQ(run.err.find("could not be read"), std::string::npos) << run.err;
}

}  // namespace
