// A hardware library that crashes, aborts, exits, hangs or leaves a worker
// thread behind, at each place felto's query passes: the library runs in a
// helper process, so felto reports it in one line, starts and supervises its
// child all the same, and stops cleanly. Also: felto stopped or killed while
// the library hangs leaves no helper, and the library's signal settings never
// reach the child.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "emulation.h"
#include "felto_run.h"
#include "messages.h"
#include "proc.h"
#include "supervised.h"
#include "text.h"

namespace {

using namespace felto_test;

// What the stand-in's built-in document names.
const std::string kBoardNameLine = "board name = Tessary KX-310 Edge Controller";

const std::map<std::string, std::string> kFaultVariable = {{"crash", "KIVO_STUB_CRASH"},
                                                           {"abort", "KIVO_STUB_ABORT"},
                                                           {"exit", "KIVO_STUB_EXIT"},
                                                           {"hang", "KIVO_STUB_HANG"},
                                                           {"thread", "KIVO_STUB_THREAD"}};

// The line each fault gets; the test build's query deadline is 3 s.
const std::map<std::string, std::string> kFaultLine = {
    {"crash", "libKivoIoT.so failed: killed by signal 11 (SEGV)"},
    {"abort", "libKivoIoT.so failed: killed by signal 6 (ABRT)"},
    {"exit", "libKivoIoT.so failed: exited with status 3"},
    {"hang", "libKivoIoT.so failed: no answer within 3 s"},
};
// A hung helper that someone else ended (here the test, with SIGKILL).
const std::string kKilledLine = "libKivoIoT.so failed: killed by signal 9 (KILL)";

// The places, in the order the query passes them. The document is handed
// over once copied, before KivoIoTMemFree; the identity after the first
// KivoIoTUninitialize.
const std::vector<std::string> kPlaces = {"load",           "KivoIoTInitialize",   "KivoIoTGetPFCapabilityString",
                                          "KivoIoTMemFree", "KivoIoTUninitialize", "unload"};

bool document_handed_over(const std::string &place) {
    return place == "KivoIoTMemFree" || place == "KivoIoTUninitialize" || place == "unload";
}

struct FaultCase {
    std::string fault;
    std::string place;
};

// A hang waits out the query's deadline only where the stand-in logs no call
// at its place: at load, before the document is handed over, and at unload,
// after. A hang in an export is seen in the stand-in's call log, and the test
// ends the hung helper there itself, so that row shows what a hang at its
// place leaves (the document or none) without paying the deadline again.
bool hang_meets_the_deadline(const FaultCase &c) {
    return c.fault == "hang" && (c.place == "load" || c.place == "unload");
}
bool hang_ended_by_the_test(const FaultCase &c) { return c.fault == "hang" && !hang_meets_the_deadline(c); }

const std::string &fault_line(const FaultCase &c) {
    return hang_ended_by_the_test(c) ? kKilledLine : kFaultLine.at(c.fault);
}

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.fault << "_at_" << c.place; }

std::vector<FaultCase> fault_cases() {
    std::vector<FaultCase> cases;
    for (const auto &[fault, variable] : kFaultVariable)
        for (const auto &place : kPlaces) cases.push_back({fault, place});
    return cases;
}

// The pid in felto's first "Run Program PID is = N" line, or 0.
pid_t first_child(const std::string &err) {
    const std::string prefix = "Run Program PID is = ";
    for (const auto &line : split_lines(err))
        if (starts_with(line, prefix)) return static_cast<pid_t>(std::atoi(line.c_str() + prefix.size()));
    return 0;
}

int failure_lines(const std::string &err) {
    int n = 0;
    for (const auto &line : split_lines(err)) n += starts_with(line, "libKivoIoT.so failed: ") ? 1 : 0;
    return n;
}

// The stand-in with one fault; nothing else of its behaviour chosen.
RunOptions faulty_library(const std::string &variable, const std::string &value) {
    RunOptions options = stub_library();
    options.env[variable] = value;
    for (const char *name : {"KIVO_STUB_DOCUMENT", "KIVO_STUB_NULL_DOCUMENT", "KIVO_STUB_INIT_FAIL",
                             "KIVO_STUB_UNINIT_FAIL", "KIVO_STUB_LOG", "KIVO_STUB_CRASH", "KIVO_STUB_ABORT",
                             "KIVO_STUB_EXIT", "KIVO_STUB_HANG", "KIVO_STUB_THREAD", "KIVO_STUB_IGNORE_SIGNALS"})
        if (name != variable) options.unset_env.push_back(name);
    return options;
}

Ini supervising_sleep() { return Ini().process_name("sleep").parameter("60").debug(1).dump(1); }

// Once the stand-in's log shows the call the helper hangs in, ends the
// helper (felto's one child while the query runs) with SIGKILL.
void end_the_helper_hung_in(const Felto &felto, const std::string &log, const std::string &call) {
    ASSERT_TRUE(wait_until([&] { return count_lines(read_file(log), call) > 0; }, 20s))
        << "the helper never reached " << call << "\n" << read_file(log) << felto.err();
    std::vector<pid_t> children = felto.children();
    ASSERT_EQ(children.size(), 1u) << "felto runs no helper of its own";
    ASSERT_TRUE(signal_process(children.front(), SIGKILL));
}

class LibraryFault : public testing::TestWithParam<FaultCase> {};

TEST_P(LibraryFault, ChildIsSupervisedAndTheFaultIsOneLine) {
    const FaultCase &c = GetParam();
    TempDir dir, scratch;
    Felto::install(dir, supervising_sleep(), felto_fastpass_binary());
    RunOptions options = faulty_library(kFaultVariable.at(c.fault), c.place);
    const std::string log = scratch.file("stub.log");
    if (hang_ended_by_the_test(c)) options.env["KIVO_STUB_LOG"] = log;
    Felto felto;
    ASSERT_TRUE(felto.start(dir, options));
    if (hang_ended_by_the_test(c)) {
        ASSERT_NO_FATAL_FAILURE(end_the_helper_hung_in(felto, log, c.place));
    }
    ASSERT_TRUE(felto.wait_err_text("Run Program PID is = ", 30s)) << felto.err();
    pid_t child = first_child(felto.err());
    ASSERT_GT(child, 0);

    // Supervision goes on: ten passes go by and the same child runs.
    ASSERT_TRUE(felto.wait_passes(10, 20s)) << felto.err();
    EXPECT_FALSE(felto.wait_exit(0ms).ended()) << felto.err();
    EXPECT_TRUE(process_alive(child));
    EXPECT_EQ(count_lines(felto.err(), run_line(child)), 1) << felto.err();

    std::string err = felto.err();
    bool kept = document_handed_over(c.place) || c.fault == "thread";
    if (c.fault == "thread") {
        // Whether the worker faults before the helper has ended is a race;
        // either way nothing the library handed over is lost.
        EXPECT_LE(failure_lines(err), 1) << err;
        EXPECT_EQ(count_lines(err, kBoardNameLine), 1) << err;
    } else {
        EXPECT_EQ(failure_lines(err), 1) << err;
        EXPECT_EQ(count_lines(err, fault_line(c)), 1) << err;
    }
    EXPECT_EQ(file_exists(dir.file("kivo.json")), kept) << err;
    EXPECT_EQ(count_lines(err, "Capability is null, can not create json file"), kept ? 0 : 1) << err;

    EXPECT_EQ(felto.stop(SIGTERM, 20s), Exited(0)) << felto.err();
    // The helper was never taken for the supervised child.
    EXPECT_EQ(felto.out().find("terminated"), std::string::npos) << felto.out();
}

INSTANTIATE_TEST_SUITE_P(Places, LibraryFault, testing::ValuesIn(fault_cases()),
                         [](const testing::TestParamInfo<FaultCase> &i) {
                             return i.param.fault + "_at_" + i.param.place;
                         });

// felto signalled while the library hangs in its query, after forking a
// process of its own: the shipped binary, whose deadline (30 s) lies far
// beyond these waits. SIGTERM and SIGINT keep felto's inherited (default)
// action until the service installs its handlers, so felto ends at once, as
// with SIGKILL; the helper's parent-death signal then makes it end its whole
// group, the library's process with it, and no child was ever started.
class SignalDuringHangingQuery : public testing::TestWithParam<int> {};

TEST_P(SignalDuringHangingQuery, EndsFeltoPromptlyAndLeavesNothingOfTheHelper) {
    int sig = GetParam();
    TempDir dir, scratch;
    std::string log = scratch.file("stub.log");
    Felto::install(dir, supervising_sleep());
    RunOptions options = faulty_library("KIVO_STUB_HANG", "KivoIoTGetPFCapabilityString");
    options.env["KIVO_STUB_FORK"] = "KivoIoTInitialize";
    options.env["KIVO_STUB_LOG"] = log;
    Felto felto;
    ASSERT_TRUE(felto.start(dir, options));
    ASSERT_TRUE(wait_until([&] { return lines_in_order(read_file(log), {"KivoIoTGetPFCapabilityString"}); }, 20s))
        << felto.err();
    std::vector<pid_t> children = felto.children();
    ASSERT_EQ(children.size(), 1u) << "felto runs no helper of its own";
    pid_t helper = children.front();
    pid_t left = 0;
    for (const auto &line : split_lines(read_file(log)))
        if (starts_with(line, "forked ")) left = static_cast<pid_t>(std::atoi(line.c_str() + 7));
    ASSERT_GT(left, 0) << read_file(log);

    ASSERT_TRUE(felto.signal(sig));
    EXPECT_EQ(felto.wait_exit(5s), KilledBy(sig)) << felto.err();
    EXPECT_TRUE(wait_until([&] { return !process_alive(helper); }, 10s)) << "helper " << helper << " outlived felto";
    EXPECT_EQ(felto.err().find("Run Program PID is"), std::string::npos) << felto.err();
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorTopSignals);
    EXPECT_TRUE(wait_until([&] { return !process_alive(left); }, 10s))
        << "the library's process " << left << " outlived felto";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringHangingQuery, testing::Values(SIGTERM, SIGINT, SIGKILL),
                         [](const testing::TestParamInfo<int> &i) { return std::string(sigabbrev_np(i.param)); });

// A library that sets signals to ignored changes only its helper: the child
// starts with the dispositions felto itself was started with.
TEST(LibrarySignalSettings, NeverReachTheChild) {
    Supervised s(agent(), felto_fastpass_binary());
    RunOptions library = faulty_library("KIVO_STUB_IGNORE_SIGNALS", "1");
    for (const auto &[name, value] : library.env) s.options.env[name] = value;
    s.options.unset_env = library.unset_env;
    std::string launcher = s.dir.file("launcher.state");
    s.options.prefix = {helper_binary("launcher"), "--record=" + launcher, "--"};
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_records(1, 20s)) << s.felto.err();
    EXPECT_EQ(s.records().front().sigign, parse_record(read_file(launcher)).sigign);
    EXPECT_EQ(s.felto.stop(SIGTERM, 20s), Exited(0));
}

// felto started with SIGCHLD ignored, where the kernel would reap the helper
// unasked: its end is still seen and reported, and the child still starts.
TEST(LibraryFaultWithChildSignalIgnored, IsStillReported) {
    TempDir dir;
    Felto::install(dir, Ini().process_name("sleep").parameter("60").debug(1), felto_fastpass_binary());
    RunOptions options = faulty_library("KIVO_STUB_CRASH", "KivoIoTInitialize");
    options.prefix = {helper_binary("launcher"), "--ignore=" + std::to_string(SIGCHLD), "--"};
    Felto felto;
    ASSERT_TRUE(felto.start(dir, options));
    ASSERT_TRUE(felto.wait_err_text("Run Program PID is = ", 30s)) << felto.err();
    EXPECT_EQ(count_lines(felto.err(), kFaultLine.at("crash")), 1) << felto.err();
    EXPECT_EQ(failure_lines(felto.err()), 1) << felto.err();
    EXPECT_EQ(felto.stop(SIGTERM, 20s), Exited(0));
}

}  // namespace
