// The boundaries around felto, tried as a hostile board and an unlucky
// operator would: text from outside (the library's document and lines, the
// configuration) in notifications and logs, a library that signals its
// process group, leaves a process behind, keeps a timer of its own, prints
// with stdio, claims its own log priority or writes into the helper's
// answer; a stop signal while the dump's temporary file exists, temporary
// names another user planted, felto in the background of a terminal with
// "stty tostop", and reap and probe calls that a signal interrupts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "emulation.h"
#include "felto_run.h"
#include "files.h"
#include "granted.h"
#include "launch_records.h"
#include "limited_user.h"
#include "messages.h"
#include "notify_manager.h"
#include "pipes.h"
#include "preload.h"
#include "proc.h"
#include "supervised.h"
#include "text.h"

namespace {

using namespace felto_test;

int failure_lines(const std::string &err) {
    int n = 0;
    for (const auto &line : split_lines(err)) n += starts_with(line, "libKivoIoT.so failed: ") ? 1 : 0;
    return n;
}

// What a sanitizer writes when it finds a fault (a -DFELTO_SANITIZE=ON build).
bool sanitizer_report(const std::string &err) {
    for (const char *mark : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:"})
        if (err.find(mark) != std::string::npos) return true;
    return false;
}

// Text as "cat -v" shows it (ESC as ^[, DEL as ^?), for a failure message:
// what felto was given or wrote must not act on the terminal that reads the
// test's report, and must not pass for felto's own "\xNN" either.
std::string shown(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n' || (c >= 0x20 && c != 0x7f)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('^');
            out.push_back(c == 0x7f ? '?' : static_cast<char>(c + 0x40));
        }
    }
    return out;
}

// The board as the first status line that names one says it ("" if none).
std::string status_board(const NotifyManager &manager) {
    for (const auto &state : manager.states())
        if (auto at = state.find("; board "); at != std::string::npos) return state.substr(at + 8);
    return "";
}

// A capability document naming this board and maker (JSON string bodies,
// escapes allowed).
std::string document(const std::string &board, const std::string &manufacturer) {
    return R"({"Platform Information": {"e": [{"n": "Board name", "sv": ")" + board +
           R"("}, {"n": "Board manufacturer", "sv": ")" + manufacturer + R"("}]}})";
}

// The hidden files a dump leaves beside kivo.json (".kivo.json.*").
std::vector<std::string> hidden_dump_files(const std::string &dir) {
    std::vector<std::string> found;
    for (const auto &name : names_in(dir))
        if (starts_with(name, ".kivo.json")) found.push_back(name);
    return found;
}

constexpr const char *kNoProgram = "felto-test-no-such-program";

// ---------------------------------------------------------------------------
// Text from outside felto (the document's fields, the program's name) in its
// notifications and its log: a line break or another control byte shows as
// "\xNN", never as itself, so no line of its own can be forged; UTF-8 text
// stays as it is. The program never runs, so READY=1 is never due.

struct OutsideTextCase {
    const char *name;
    std::string board, manufacturer;     // JSON string bodies
    std::string program;                 // ProcessName, bytes as they are
    std::string status_holds;            // in the first status line
    std::vector<std::string> log_lines;  // each once on stderr
};

void PrintTo(const OutsideTextCase &c, std::ostream *os) { *os << c.name; }

const OutsideTextCase kOutsideText[] = {
    {"LineFeedInBoardName", R"(KX\nREADY=1)", "Orrin Fieldworks Ltd.", kNoProgram,
     "; board KX\\x0aREADY=1 by Orrin Fieldworks Ltd.", {"board name = KX\\x0aREADY=1"}},
    {"LineFeedInManufacturer", "KX-310", R"(Orrin\nREADY=1)", kNoProgram, "; board KX-310 by Orrin\\x0aREADY=1",
     {"manufacturer = Orrin\\x0aREADY=1"}},
    {"EscapeSequencesAndOtherControls", R"(KX\u001b[2J\u001b]0;owned\u0007)", R"(Orrin\r\t\u007f)", kNoProgram,
     "; board KX\\x1b[2J\\x1b]0;owned\\x07 by Orrin\\x0d\\x09\\x7f",
     {"board name = KX\\x1b[2J\\x1b]0;owned\\x07", "manufacturer = Orrin\\x0d\\x09\\x7f"}},
    {"ControlBytesInProgramName", "KX-310", "Orrin", "felto-test-no\x1b[2Jsuch\tprogram",
     "STATUS=felto-test-no\\x1b[2Jsuch\\x09program cannot be started",
     {"ProcessName = felto-test-no\\x1b[2Jsuch\\x09program"}},
    {"Utf8StaysAsItIs", "Größe 3", "Müller & Söhne", kNoProgram, "; board Größe 3 by Müller & Söhne",
     {"board name = Größe 3", "manufacturer = Müller & Söhne"}},
    // C1 controls, which a terminal takes as CSI and the like, whether as
    // UTF-8 or as a raw byte, and text that is not UTF-8 (Latin-1), which a
    // service manager refuses in a status line.
    {"C1ControlsAsUtf8", R"(KX\u009b2J)", R"(Orrin\u0085Ltd)", kNoProgram, "; board KX\\xc2\\x9b2J by Orrin\\xc2\\x85Ltd",
     {"board name = KX\\xc2\\x9b2J", "manufacturer = Orrin\\xc2\\x85Ltd"}},
    {"C1ControlAsARawByte", "KX\x9b" "2J", "Orrin", kNoProgram, "; board KX\\x9b2J by Orrin",
     {"board name = KX\\x9b2J"}},
    {"Latin1IsNotUtf8", "M\xfcller", "Gr\xf6\xdf" "e", kNoProgram, "; board M\\xfcller by Gr\\xf6\\xdfe",
     {"board name = M\\xfcller", "manufacturer = Gr\\xf6\\xdfe"}},
    {"C1AndLatin1InProgramName", "KX-310", "Orrin", "felto-test-no\xc2\x9bsuch\xe9program",
     "STATUS=felto-test-no\\xc2\\x9bsuch\\xe9program cannot be started",
     {"ProcessName = felto-test-no\\xc2\\x9bsuch\\xe9program"}},
};

class OutsideText : public testing::TestWithParam<OutsideTextCase> {};

TEST_P(OutsideText, NeverForgesALineOfANotificationOrTheLog) {
    const OutsideTextCase &c = GetParam();
    TempDir dir, scratch;
    write_file(scratch.file("document.json"), document(c.board, c.manufacturer));
    Felto::install(dir, Ini().process_name(c.program).debug(1), felto_fastpass_binary());
    RunOptions options = stand_in({{"KIVO_STUB_DOCUMENT", scratch.file("document.json")}});
    NotifyManager manager(dir.file("notify"), options, nullptr);
    ASSERT_TRUE(manager.bound());
    Felto felto;
    ASSERT_TRUE(felto.start(dir, options));
    // A status line for each launch that fails.
    ASSERT_TRUE(manager.listen_until("; 2 relaunches", 20s)) << shown(felto.err());
    EXPECT_EQ(felto.stop(SIGTERM, 15s), Exited(0));
    manager.take_queued();

    // Lines of their own, and control bytes, in any notification.
    std::vector<std::string> forged;
    std::string controls;
    for (const auto &m : manager.messages) {
        for (const auto &line : unexpected_lines(m.text, {"STATUS=.*", "STOPPING=1", "WATCHDOG=1"}))
            forged.push_back(line);
        controls += unsafe_text_in(m.text);
    }
    EXPECT_EQ(forged, std::vector<std::string>{});
    EXPECT_EQ(controls, "");
    ASSERT_FALSE(manager.states().empty());
    EXPECT_NE(manager.states().front().find(c.status_holds), std::string::npos) << shown(manager.states().front());
    std::string err = felto.err();
    for (const auto &line : c.log_lines) EXPECT_EQ(count_lines(err, line), 1) << line << "\n" << shown(err);
    EXPECT_EQ(count_lines(err, "READY=1"), 0) << shown(err);
    EXPECT_EQ(unsafe_text_in(err), "") << shown(err);
}

INSTANTIATE_TEST_SUITE_P(Fields, OutsideText, testing::ValuesIn(kOutsideText),
                         [](const testing::TestParamInfo<OutsideTextCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// The library's own lines: one printed to stdout with stdio and never
// flushed is not lost; one written to stderr keeps a priority prefix of its
// own in the journal (lowered to <3> at most: a library cannot claim more
// than an error), gets <7> without one (<6> on stdout), and outside the
// journal loses the prefix; a control byte shows as "\xNN". felto itself
// says nothing here (no diagnostics, a child that says nothing), so the
// library's line is all felto's output, on the stream it came on.

struct LineCase {
    const char *name;
    const char *variable;  // KIVO_STUB_STDERR or KIVO_STUB_STDOUT
    std::string text;      // what the library writes, bytes as they are
    bool journal;          // that stream is the one JOURNAL_STREAM names
    std::string expected;  // the line felto writes on that stream
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

constexpr const char *kStderr = "KIVO_STUB_STDERR";
constexpr const char *kStdout = "KIVO_STUB_STDOUT";

const LineCase kLineCases[] = {
    {"PrintedLineReachesStdout", kStdout, "printed by the library", false, "printed by the library"},
    {"PrintedLineInTheJournalIsInfo", kStdout, "printed by the library", true, "<6>printed by the library"},
    {"ErrorPrefixKeptInTheJournal", kStderr, "<3>sensor bus error", true, "<3>sensor bus error"},
    {"EmergencyLoweredToError", kStderr, "<0>sensor bus error", true, "<3>sensor bus error"},
    {"CriticalLoweredToError", kStderr, "<2>sensor bus error", true, "<3>sensor bus error"},
    {"NoticePrefixKeptInTheJournal", kStderr, "<5>sensor recalibrated", true, "<5>sensor recalibrated"},
    {"LineWithoutPrefixIsDebugInTheJournal", kStderr, "sensor chatter", true, "<7>sensor chatter"},
    {"PrefixRemovedOutsideTheJournal", kStderr, "<3>sensor bus error", false, "sensor bus error"},
    {"LineWithoutPrefixOutsideTheJournal", kStderr, "sensor chatter", false, "sensor chatter"},
    {"EscapeSequence", kStderr, "\x1b[31msensor alarm\x1b[0m", false, "\\x1b[31msensor alarm\\x1b[0m"},
    {"CarriageReturnTabBellAndDelete", kStderr, "50%\r100%\tdone\x07\x7f", false,
     "50%\\x0d100%\\x09done\\x07\\x7f"},
    {"EscapeSequenceInTheJournal", kStderr, "<3>\x1b[31mbus error", true, "<3>\\x1b[31mbus error"},
    {"Utf8StaysAsItIs", kStderr, "Größe: 3 µm", false, "Größe: 3 µm"},
    {"C1ControlAsUtf8", kStderr, "bus \xc2\x9b" "2J reset", false, "bus \\xc2\\x9b2J reset"},
    {"C1ControlAsARawByte", kStdout, "bus \x9b" "2J reset", false, "bus \\x9b2J reset"},
    {"Latin1IsNotUtf8", kStderr, "Temperatur \xfc" "ber 80", true, "<7>Temperatur \\xfcber 80"},
    // Only a line's first priority prefix is the library's to give: any
    // further one is written so that no log takes it for a prefix, also in
    // a journal felto was not told of (systemd-cat, a unit's plain output).
    {"SecondPrefixEscapedInTheJournal", kStderr, "<3><0>vendor: bus reset", true, "<3>\\x3c0>vendor: bus reset"},
    {"SecondPrefixEscapedOutsideTheJournal", kStderr, "<3><0>vendor: bus reset", false, "\\x3c0>vendor: bus reset"},
    {"PrefixOfALongLinesSecondPieceInTheJournal", kStderr, "<3>" + std::string(509, 'a') + "<0>tail", true,
     "<3>" + std::string(509, 'a') + "\n<3>\\x3c0>tail"},
    {"PrefixOfALongLinesSecondPieceOutsideTheJournal", kStderr, "<3>" + std::string(509, 'a') + "<0>tail", false,
     std::string(509, 'a') + "\n\\x3c0>tail"},
};

class LibraryLine : public testing::TestWithParam<LineCase> {};

TEST_P(LibraryLine, ReachesFeltosOwnStreamAsOneSafeLine) {
    const LineCase &c = GetParam();
    TempDir dir;
    // A child that outlives felto's one pass, so that no notice of its end
    // comes between the library's line and the test.
    Felto::install(dir, Ini().process_name("sleep").parameter("60").wdt(0), felto_fastpass_binary());
    bool on_stdout = c.variable == std::string(kStdout);
    std::string written = dir.file(on_stdout ? ".stdout" : ".stderr");
    std::string other = dir.file(on_stdout ? ".stderr" : ".stdout");
    write_file(written, "");  // felto's stream is this file, opened anew: the same inode
    struct stat st;
    ASSERT_EQ(::stat(written.c_str(), &st), 0);
    RunOptions options = stand_in({{c.variable, c.text}});
    if (c.journal)
        options.env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    else
        options.unset_env.push_back("JOURNAL_STREAM");
    Felto felto;
    ASSERT_TRUE(felto.start(dir, options));
    EXPECT_EQ(felto.wait_exit(20s), Exited(0));
    EXPECT_EQ(without_emulator_lines(read_file(written)), c.expected + "\n");
    EXPECT_EQ(without_emulator_lines(read_file(other)), "");
}

INSTANTIATE_TEST_SUITE_P(Lines, LibraryLine, testing::ValuesIn(kLineCases),
                         [](const testing::TestParamInfo<LineCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// A library that sends a stop signal to "its" process group (kill 0): the
// helper leads a group of its own, so the signal ends the helper alone. felto
// reports it, with diagnostics off too, and launches its job as usual.

struct GroupSignalCase {
    const char *place;
    int sig;
};

void PrintTo(const GroupSignalCase &c, std::ostream *os) { *os << sigabbrev_np(c.sig) << "_at_" << c.place; }

class LibraryGroupSignal : public testing::TestWithParam<GroupSignalCase> {};

TEST_P(LibraryGroupSignal, EndsTheHelperAloneAndTheJobIsLaunched) {
    const GroupSignalCase &c = GetParam();
    TempDir dir;
    std::string launched = dir.file("launched");
    Felto::install(dir, Ini().process_name("touch").parameter(launched).wdt(0), felto_fastpass_binary());
    RunOptions options =
        stand_in({{"KIVO_STUB_KILL_GROUP", c.place}, {"KIVO_STUB_KILL_SIGNAL", std::to_string(c.sig)}});
    Felto felto;
    ASSERT_TRUE(felto.start(dir, options));
    ExitStatus end = felto.wait_exit(20s);
    EXPECT_EQ(end, Exited(0)) << felto.err();
    std::string err = felto.err();
    std::string line = "libKivoIoT.so failed: killed by signal " + std::to_string(c.sig) + " (" +
                       sigabbrev_np(c.sig) + ")";
    EXPECT_EQ(count_lines(err, line), 1) << err;
    EXPECT_EQ(failure_lines(err), 1) << err;
    // The job may still be on its way when felto leaves (WDT=0); a felto that
    // died at start-up launched none.
    EXPECT_TRUE(wait_until([&] { return file_exists(launched); }, end.exited() ? 10s : 0s))
        << "the job was never launched\n" << err;
}

INSTANTIATE_TEST_SUITE_P(Places, LibraryGroupSignal,
                         testing::Values(GroupSignalCase{"load", SIGTERM}, GroupSignalCase{"KivoIoTInitialize", SIGTERM},
                                         GroupSignalCase{"unload", SIGTERM}, GroupSignalCase{"KivoIoTInitialize", SIGINT}),
                         [](const testing::TestParamInfo<GroupSignalCase> &i) {
                             return std::string(sigabbrev_np(i.param.sig)) + "_at_" + i.param.place;
                         });

// ---------------------------------------------------------------------------
// A library that forks a process which stays in its group, holding the
// helper's pipes, and returns: the process is gone once the query has ended
// (felto has launched its child by then), and start-up does not wait for it
// to let go of the pipes: the query ends before its deadline (3 s in the
// fast-pass build), with no "no answer" line.

class LibraryLeftover : public testing::TestWithParam<const char *> {};

TEST_P(LibraryLeftover, EndsWithTheQueryAndDoesNotHoldStartUp) {
    TempDir dir, scratch;
    std::string log = scratch.file("stub.log");
    Felto::install(dir, Ini().process_name("sleep").parameter("60").debug(1), felto_fastpass_binary());
    RunOptions options = stand_in({{"KIVO_STUB_FORK", GetParam()}, {"KIVO_STUB_LOG", log}});
    Felto felto;
    ASSERT_TRUE(felto.start(dir, options));
    ASSERT_TRUE(felto.wait_err_text("Run Program PID is = ", 15s)) << felto.err();
    pid_t left = 0;
    for (const auto &line : split_lines(read_file(log)))
        if (starts_with(line, "forked ")) left = static_cast<pid_t>(std::atoi(line.c_str() + 7));
    ASSERT_GT(left, 0) << read_file(log);
    EXPECT_TRUE(wait_until([&] { return !process_alive(left); }, 2s))
        << "the library's process " << left << " outlived the query";
    EXPECT_EQ(felto.err().find("no answer within"), std::string::npos) << felto.err();
    EXPECT_EQ(felto.stop(SIGTERM, 20s), Exited(0));
}

INSTANTIATE_TEST_SUITE_P(Places, LibraryLeftover, testing::Values("KivoIoTInitialize", "unload"),
                         [](const testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

// ---------------------------------------------------------------------------
// A sound library that keeps a POSIX timer of its own (armed for an hour,
// checked by each later call and its destructor): the helper starts from a
// clean process state, so nothing of felto's (its output writer's timer)
// takes the library's timer for its own. Diagnostics on, so lines are
// relayed all through the query.

TEST(LibraryTimer, ASoundLibrarysOwnTimerIsLeftAlone) {
    TempDir dir, scratch;
    std::string log = scratch.file("stub.log");
    Felto::install(dir, Ini().process_name("sleep").parameter("60").debug(1).dump(1), felto_fastpass_binary());
    RunOptions options = stand_in({{"KIVO_STUB_TIMER", "1"}, {"KIVO_STUB_LOG", log}});
    NotifyManager manager(dir.file("notify"), options, nullptr);
    ASSERT_TRUE(manager.bound());
    Felto felto;
    ASSERT_TRUE(felto.start(dir, options));
    ASSERT_TRUE(manager.listen_until("READY=1", 20s)) << felto.err();
    EXPECT_EQ(felto.stop(SIGTERM, 20s), Exited(0));

    std::string err = felto.err(), calls = read_file(log);
    EXPECT_EQ(failure_lines(err), 0) << err;
    EXPECT_EQ(calls.find("misuse"), std::string::npos) << calls;
    EXPECT_TRUE(lines_in_order(calls, {"KivoIoTInitialize", "KivoIoTGetPFCapabilityString", "KivoIoTMemFree",
                                       "KivoIoTUninitialize", "KivoIoTUninitialize"}))
        << calls;
    EXPECT_EQ(count_lines(err, write_line(dir.file("kivo.json"), true)), 1) << err;
    EXPECT_NE(read_file(dir.file("kivo.json")).find("Tessary KX-310 Edge Controller"), std::string::npos);
    EXPECT_EQ(status_board(manager), "Tessary KX-310 Edge Controller by Orrin Fieldworks Ltd.");
}

// ---------------------------------------------------------------------------
// A library that writes bytes of its own into the helper's answer pipe,
// before the real answer or after all of it: the answer is judged whole once
// the helper is gone, and is malformed. felto keeps no document (kivo.json
// stays as it was) and no identity ("unknown"), says so in one line, and
// launches its job; a sanitizer build finds nothing.

struct ForgeCase {
    const char *name;
    const char *place;
    const char *with;  // KIVO_STUB_FORGE_WITH
};

void PrintTo(const ForgeCase &c, std::ostream *os) { *os << c.name; }

const ForgeCase kForgeCases[] = {
    {"GarbageBeforeTheAnswer", "KivoIoTInitialize", "garbage"},
    {"GarbageAfterTheAnswer", "unload", "garbage"},
    {"RecordsBeforeTheAnswer", "KivoIoTInitialize", "records"},
    {"RecordsAfterTheAnswer", "unload", "records"},
};

// felto run with the stand-in writing into its answer, until its job runs.
struct ForgedRun {
    TempDir dir;
    Felto felto;
    RunOptions options;
    NotifyManager manager;

    explicit ForgedRun(const std::map<std::string, std::string> &library)
        : options(stand_in(library)), manager(dir.file("notify"), options, nullptr) {
        Felto::install(dir, Ini().process_name("sleep").parameter("60").debug(1).dump(1), felto_fastpass_binary());
        write_file(dir.file("kivo.json"), "old document\n");
    }
    testing::AssertionResult run_until_ready() {
        if (!manager.bound()) return testing::AssertionFailure() << "the manager's socket could not be bound";
        if (auto started = felto.start(dir, options); !started) return started;
        auto ready = [&] {
            for (const auto &m : manager.messages)
                if (m.text.find("READY=1") != std::string::npos) return true;
            return false;
        };
        // Until the job runs, or felto has ended without it.
        wait_until(
            [&] {
                manager.listen(50ms);
                return ready() || felto.wait_exit(0ms).ended();
            },
            20s);
        if (!ready()) return testing::AssertionFailure() << "the job never ran\n" << felto.err();
        return testing::AssertionSuccess();
    }
};

class ForgedAnswer : public testing::TestWithParam<ForgeCase> {};

TEST_P(ForgedAnswer, IsNoAnswerAtAll) {
    const ForgeCase &c = GetParam();
    ForgedRun r({{"KIVO_STUB_FORGE", c.place}, {"KIVO_STUB_FORGE_WITH", c.with}});
    ASSERT_TRUE(r.run_until_ready());
    EXPECT_EQ(r.felto.stop(SIGTERM, 20s), Exited(0));
    std::string err = r.felto.err();
    EXPECT_EQ(count_lines(err, "libKivoIoT.so failed: malformed answer"), 1) << err;
    EXPECT_EQ(failure_lines(err), 1) << err;
    EXPECT_EQ(status_board(r.manager), "unknown");
    EXPECT_EQ(read_file(r.dir.file("kivo.json")), "old document\n");
    EXPECT_FALSE(sanitizer_report(err)) << err;
}

INSTANTIATE_TEST_SUITE_P(Forgeries, ForgedAnswer, testing::ValuesIn(kForgeCases),
                         [](const testing::TestParamInfo<ForgeCase> &i) { return std::string(i.param.name); });

// A whole forged identity record, a second one cut short over it, and the
// library's process crashing right after: whatever the verdict's words, no
// identity comes of it, and nothing reads past felto's identity fields.
TEST(ForgedAnswerThenCrash, LeavesNoIdentity) {
    ForgedRun r({{"KIVO_STUB_FORGE", "unload"}, {"KIVO_STUB_FORGE_WITH", "records"}, {"KIVO_STUB_CRASH", "unload"}});
    ASSERT_TRUE(r.run_until_ready());
    EXPECT_EQ(r.felto.stop(SIGTERM, 20s), Exited(0));
    std::string err = r.felto.err();
    EXPECT_EQ(failure_lines(err), 1) << err;
    EXPECT_EQ(status_board(r.manager), "unknown");
    EXPECT_FALSE(sanitizer_report(err)) << err;
}

// ---------------------------------------------------------------------------
// SIGTERM or SIGINT while the dump's temporary file exists, at start-up where
// they keep their default action: held over the temporary file's life, they
// act at once after it. felto still ends by the signal, kivo.json holds the
// new document whole, and no temporary file is left. The signal is raised
// as felto enters each call of that life (tests/helpers/fault_inject.c).

struct DumpSignalCase {
    int sig;
    const char *call;
};

void PrintTo(const DumpSignalCase &c, std::ostream *os) { *os << sigabbrev_np(c.sig) << "_at_" << c.call; }

class StopSignalDuringDump : public testing::TestWithParam<DumpSignalCase> {};

TEST_P(StopSignalDuringDump, ActsOnceTheDocumentIsInPlace) {
    FELTO_SKIP_WITHOUT_PRELOAD();
    const DumpSignalCase &c = GetParam();
    TempDir dir, scratch;
    const std::string doc = document("KX-310", "Orrin Fieldworks Ltd.");
    write_file(scratch.file("document.json"), doc);
    write_file(dir.file("kivo.json"), "old document\n");
    Felto::install(dir, Ini().process_name("true").wdt(0).dump(1), felto_fastpass_binary());
    RunOptions options = stand_in({{"KIVO_STUB_DOCUMENT", scratch.file("document.json")}});
    std::string faults = scratch.file("faults.log");
    preload_faults(options, {{"FELTO_FAULT_CALL", c.call},
                             {"FELTO_FAULT_RAISE", std::to_string(c.sig)},
                             {"FELTO_FAULT_LOG", faults}});
    Felto felto;
    ASSERT_TRUE(felto.start(dir, options));
    EXPECT_EQ(felto.wait_exit(20s), KilledBy(c.sig)) << felto.err();
    std::string raised = std::string(c.call) + " raised " + std::to_string(c.sig) + " at ";
    auto lines = split_lines(read_file(faults));
    ASSERT_EQ(lines.size(), 1u) << read_file(faults);
    EXPECT_TRUE(starts_with(lines[0], raised)) << lines[0];
    EXPECT_EQ(read_file(dir.file("kivo.json")), doc + "\n");
    EXPECT_EQ(hidden_dump_files(dir.path()), std::vector<std::string>{});
}

std::vector<DumpSignalCase> dump_signal_cases() {
    std::vector<DumpSignalCase> cases;
    for (int sig : {SIGTERM, SIGINT})
        for (const char *call : {"write", "fchmod", "fsync", "rename"}) cases.push_back({sig, call});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Calls, StopSignalDuringDump, testing::ValuesIn(dump_signal_cases()),
                         [](const testing::TestParamInfo<DumpSignalCase> &i) {
                             return std::string(sigabbrev_np(i.param.sig)) + "_at_" + i.param.call;
                         });

// ---------------------------------------------------------------------------
// Another user plants files under the names felto's temporary files used to
// have (".kivo.json.tmp.<pid>.<n>", predictable from its pid) in its folder,
// made sticky and writable by anyone. felto's names cannot be guessed: the
// dump succeeds, and the other user's files stay as they were. The library
// answers only once the files are planted, so felto's pid is known by then.

TEST(PlantedTemporaryNames, DoNotStopTheDumpAndStayAsTheyWere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant files as another user";
    FELTO_SKIP_IF(why_no_uid(limited_uid()));
    TempDir dir, scratch;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const std::string doc = document("KX-310", "Orrin Fieldworks Ltd.");
    write_file(scratch.file("document.json"), doc);
    write_file(dir.file("kivo.json"), "old document\n");
    Felto::install(dir, Ini().process_name("true").wdt(0).debug(1).dump(1));
    std::string go = scratch.file("go");
    RunOptions options = stand_in({{"KIVO_STUB_DOCUMENT", scratch.file("document.json")}, {"KIVO_STUB_WAIT_FOR", go}});
    Felto felto;
    ASSERT_TRUE(felto.start(dir, options));

    std::vector<std::string> planted;
    for (int n = 0; n < 100; ++n)
        planted.push_back(dir.file(".kivo.json.tmp." + std::to_string(felto.pid()) + "." + std::to_string(n)));
    pid_t planter = start_as_limited_user([&] {
        for (const auto &path : planted) {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, "theirs\n", 7) != 7) return false;
            ::close(fd);
        }
        return true;
    });
    ASSERT_EQ(reap_child(planter, 20s), Exited(0));
    write_file(go, "");
    EXPECT_EQ(felto.wait_exit(40s), Exited(0)) << felto.err();

    EXPECT_EQ(count_lines(felto.err(), write_line(dir.file("kivo.json"), true)), 1) << felto.err();
    EXPECT_EQ(read_file(dir.file("kivo.json")), doc + "\n");
    std::vector<std::string> touched;  // planted files that are gone or changed
    for (const auto &path : planted) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || st.st_uid != static_cast<uid_t>(limited_uid()) ||
            read_file(path) != "theirs\n")
            touched.push_back(path);
    }
    EXPECT_EQ(touched, std::vector<std::string>{});
    EXPECT_EQ(hidden_dump_files(dir.path()).size(), planted.size()) << "felto left a temporary file of its own";
}

// ---------------------------------------------------------------------------
// felto in the background of a terminal with "stty tostop": its own writes
// to the terminal must never stop it (SIGTTOU), its lines reach the
// terminal, and it relaunches its child, which starts with the SIGTTOU
// disposition felto was started with.
//
// A child of this test leads a session whose controlling terminal is a fresh
// pseudo terminal, TOSTOP set and its own group in the foreground, and starts
// felto there, in a group of its own (not orphaned: its parent is in the
// session). It watches felto and writes what it saw into a pipe.

struct TerminalCase {
    const char *name;
    bool started_ignoring;  // felto started with SIGTTOU ignored
};

void PrintTo(const TerminalCase &c, std::ostream *os) { *os << c.name; }

// In the forked child: runs felto in the background of the terminal and
// reports "key=value" lines; ends by _exit, never returning into the test.
[[noreturn]] void run_in_background_of_terminal(int report_fd, const TempDir &dir, RunOptions options) {
    std::string report;
    {
        Pty terminal;
        struct termios mode {};
        bool ready = terminal.slave >= 0 && ::setsid() > 0 && ::ioctl(terminal.slave, TIOCSCTTY, 0) == 0 &&
                     ::tcgetattr(terminal.slave, &mode) == 0;
        mode.c_lflag |= TOSTOP;
        ready = ready && ::tcsetattr(terminal.slave, TCSANOW, &mode) == 0;
        if (!ready) {
            report = std::string("setup=") + std::strerror(errno) + "\n";
        } else {
            options.stdout_fd = terminal.slave;
            options.stderr_fd = terminal.slave;
            Felto felto;
            if (auto started = felto.start(dir, options); !started) {
                report = "setup=" + std::string(started.message()) + "\n";
            } else {
                std::string seen;
                bool stopped = false;
                auto launches = [&] {
                    int n = 0;
                    for (const auto &line : split_lines(seen)) n += starts_with(line, "Run Program PID is = ") ? 1 : 0;
                    return n;
                };
                wait_until(
                    [&] {
                        stopped = stopped || process_state(felto.pid()) == 'T';
                        seen += read_available(terminal.master);
                        return stopped || (launches() >= 2 && read_records(dir.path()).size() >= 2);
                    },
                    20s, 5ms);
                report += "stopped=" + std::to_string(stopped ? 1 : 0) + "\n";
                report += "launches_on_terminal=" + std::to_string(launches()) + "\n";
                for (const auto &record : read_records(dir.path()))
                    report += "child_ignores_ttou=" + std::to_string(mask_has(record.sigign, SIGTTOU) ? 1 : 0) + "\n";
                if (!stopped) {
                    std::ostringstream end;
                    end << felto.stop(SIGTERM, 15s);
                    report += "end=" + end.str() + "\n";
                }
            }
        }  // felto and everything it started end here
        // Closing the terminal hangs it up, which sends SIGHUP to this
        // process, its session's leader.
        sigset_t hangup;
        sigemptyset(&hangup);
        sigaddset(&hangup, SIGHUP);
        ::sigprocmask(SIG_BLOCK, &hangup, nullptr);
    }
    write_whole(report_fd, report);
    ::_exit(0);
}

class BackgroundTerminal : public testing::TestWithParam<TerminalCase> {};

TEST_P(BackgroundTerminal, FeltoIsNeverStoppedByItsOwnLines) {
    const TerminalCase &c = GetParam();
    TempDir dir;
    Felto::install(dir, Ini().process_name("agent").debug(1), felto_fastpass_binary());
    copy_file(helper_binary("agent"), dir.file("agent"), 0755);
    RunOptions options;
    options.env["AGENT_DIR"] = dir.path();
    options.env["AGENT_MODE"] = "exit";  // a relaunch every pass or so
    options.prefix = {helper_binary("launcher")};
    if (c.started_ignoring) options.prefix.push_back("--ignore=" + std::to_string(SIGTTOU));
    options.prefix.push_back("--");

    Pipe report;
    pid_t session = ::fork();
    ASSERT_GE(session, 0) << std::strerror(errno);
    if (session == 0) {
        report.close_read();
        run_in_background_of_terminal(report.write, dir, options);
    }
    report.close_write();
    ExitStatus end = reap_child(session, 90s);
    if (!end.ended()) end_family(session, false, "");
    ASSERT_EQ(end, Exited(0));
    std::map<std::string, std::vector<std::string>> seen;
    for (const auto &line : split_lines(read_available(report.read))) {
        auto eq = line.find('=');
        if (eq != std::string::npos) seen[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    ASSERT_EQ(seen.count("setup"), 0u) << seen["setup"].front();
    EXPECT_EQ(seen["stopped"], std::vector<std::string>{"0"}) << "felto was stopped by its own write to the terminal";
    ASSERT_EQ(seen["launches_on_terminal"].size(), 1u);
    EXPECT_GE(std::atoi(seen["launches_on_terminal"].front().c_str()), 2) << "felto's lines did not reach the terminal";
    EXPECT_GE(seen["child_ignores_ttou"].size(), 2u) << "felto did not relaunch its child";
    EXPECT_EQ(seen["end"], std::vector<std::string>{"exited with status 0"});
    FELTO_SKIP_UNDER_EMULATOR(kEmulatorProcStatus);
    for (const auto &ignores : seen["child_ignores_ttou"])
        EXPECT_EQ(ignores, c.started_ignoring ? "1" : "0") << "the child did not get felto's own SIGTTOU disposition";
}

INSTANTIATE_TEST_SUITE_P(Dispositions, BackgroundTerminal,
                         testing::Values(TerminalCase{"StartedWithTheDefault", false},
                                         TerminalCase{"StartedIgnoringIt", true}),
                         [](const testing::TestParamInfo<TerminalCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// A reap or a probe of the dead child that a signal interrupts (EINTR, once,
// just as it would find the child's end): it is made again at once. No
// failure is reported, and the relaunch comes no pass later than it would:
// one pass after the child's death (the shipped build's passes of 1 s; a
// pass late would be two).

struct WaitCase {
    const char *call;
};

void PrintTo(const WaitCase &c, std::ostream *os) { *os << c.call; }

class InterruptedWait : public testing::TestWithParam<WaitCase> {};

TEST_P(InterruptedWait, IsMadeAgainAtOnce) {
    FELTO_SKIP_WITHOUT_PRELOAD();
    const WaitCase &c = GetParam();
    Supervised s(agent().debug(1));
    std::string faults = s.dir.file("faults.log");
    preload_faults(s.options, {{"FELTO_FAULT_CALL", c.call},
                               {"FELTO_FAULT_ERRNO", std::to_string(EINTR)},
                               {"FELTO_FAULT_ENDED", "1"},
                               {"FELTO_FAULT_ARM", s.dir.file("arm")},
                               {"FELTO_FAULT_LOG", faults}});
    ASSERT_TRUE(s.start());
    pid_t first = 0;
    ASSERT_TRUE(s.first_child(&first, 15s));
    write_file(s.dir.file("arm"), "");
    long long killed_ns = now_ns();
    ASSERT_TRUE(signal_process(first, SIGKILL));
    ASSERT_TRUE(s.wait_records(2, 15s)) << s.felto.err();

    auto lines = split_lines(read_file(faults));
    ASSERT_EQ(lines.size(), 1u) << read_file(faults);
    long long relaunched_ns = s.records()[1].started_ns;
    long long pass_ms = 1000;
    EXPECT_LT((relaunched_ns - killed_ns) / 1000000, 2 * pass_ms) << "the relaunch came a pass late\n" << s.felto.err();
    EXPECT_EQ(s.felto.err().find("Interrupted system call"), std::string::npos) << s.felto.err();
    EXPECT_EQ(s.felto.stop(SIGTERM, 20s), Exited(0));
}

INSTANTIATE_TEST_SUITE_P(Calls, InterruptedWait,
                         testing::Values(WaitCase{"waitpid"}, WaitCase{"waitid"}),
                         [](const testing::TestParamInfo<WaitCase> &i) { return std::string(i.param.call); });

}  // namespace
