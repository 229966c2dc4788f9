// The real felto binary with the stand-in hardware library: the platform
// query's calls and messages, the board identity in the log, kivo.json, and
// the library gone again once supervision runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "felto_run.h"
#include "load_audit.h"
#include "messages.h"
#include "proc.h"
#include "text.h"

using namespace felto_test;

namespace {

// What the stand-in's built-in document says about its made-up board.
constexpr const char *kStubManufacturer = "Orrin Fieldworks Ltd.";
constexpr const char *kStubBoardName = "Tessary KX-310 Edge Controller";

// One pass and out: with WDT=0 felto starts the child and leaves once its
// pass is over, which the child's end cuts short.
Ini ini(int debug, int dump) { return Ini().process_name("true").wdt(0).dump(dump).debug(debug); }

enum class Library { Full, MissingMemFree, MissingUninitialize, Absent };

std::string library_folder(Library lib, const TempDir &empty) {
    switch (lib) {
    case Library::Full: return stub_dir();
    case Library::MissingMemFree: return stub_dir() + "/missing-export";
    case Library::MissingUninitialize: return stub_dir() + "/missing-uninitialize";
    case Library::Absent: break;
    }
    return empty.path();
}

class PlatformRun : public testing::Test {
protected:
    // Runs felto once to its exit with the chosen library and stand-in
    // settings; the stand-in logs its calls to stub.log.
    Outcome run(const Ini &config, Library lib, std::map<std::string, std::string> stub_env = {}) {
        RunOptions options;
        options.env = std::move(stub_env);
        options.env["LD_LIBRARY_PATH"] = library_folder(lib, no_library);
        options.env["KIVO_STUB_LOG"] = stub_log;
        for (const char *name : {"KIVO_STUB_DOCUMENT", "KIVO_STUB_NULL_DOCUMENT", "KIVO_STUB_INIT_FAIL",
                                 "KIVO_STUB_UNINIT_FAIL"})
            if (!options.env.count(name)) options.unset_env.push_back(name);
        ::unlink(stub_log.c_str());
        return run_to_exit(dir, config, 60s, options);
    }
    std::vector<std::string> library_calls() const { return split_lines(read_file(stub_log)); }

    TempDir dir;
    TempDir no_library;
    TempDir scratch;  // stand-in documents and its call log live here, not beside felto
    std::string stub_log = scratch.file("stub.log");
    std::string kivo_json = dir.file("kivo.json");
};

struct QueryCase {
    const char *label;
    Library library;
    std::map<std::string, std::string> stub_env;
    std::vector<std::string> calls;
    std::vector<std::string> messages;  // in this order
    std::vector<std::string> absent;
};

void PrintTo(const QueryCase &c, std::ostream *os) { *os << c.label; }

class PlatformQuery : public PlatformRun, public testing::WithParamInterface<QueryCase> {};

TEST_P(PlatformQuery, CallsTheLibraryInOrderAndCarriesOn) {
    const QueryCase &c = GetParam();
    Outcome o = run(ini(1, 0), c.library, c.stub_env);
    EXPECT_EQ(o.end, Exited(0)) << o.err;
    EXPECT_EQ(library_calls(), c.calls);
    EXPECT_TRUE(lines_in_order(o.err, c.messages)) << o.err;
    for (const auto &line : c.absent) EXPECT_EQ(count_lines(o.err, line), 0) << line << "\n" << o.err;
    // Whatever the library did, the child was still started.
    EXPECT_NE(o.err.find("Run Program PID is = "), std::string::npos) << o.err;
}

const std::string kManufacturerLine = std::string("manufacturer = ") + kStubManufacturer;
const std::string kBoardNameLine = std::string("board name = ") + kStubBoardName;

const QueryCase kQueryCases[] = {
    {"full_query",
     Library::Full,
     {},
     {"KivoIoTInitialize", "KivoIoTGetPFCapabilityString", "KivoIoTMemFree", "KivoIoTUninitialize",
      "KivoIoTUninitialize"},
     {"load KivoIoT", kManufacturerLine, kBoardNameLine, "unload KivoIoT"},
     {"PFCapability = NULL", "could not locate the function", "could not load the dynamic library"}},
    {"failed_initialisation",
     Library::Full,
     {{"KIVO_STUB_INIT_FAIL", "1"}},
     {"KivoIoTInitialize", "KivoIoTUninitialize"},
     {"load KivoIoT", "PFCapability = NULL", "unload KivoIoT"},
     {"manufacturer = unknown", "board name = unknown"}},
    {"null_document",
     Library::Full,
     {{"KIVO_STUB_NULL_DOCUMENT", "1"}},
     {"KivoIoTInitialize", "KivoIoTGetPFCapabilityString", "KivoIoTUninitialize", "KivoIoTUninitialize"},
     {"load KivoIoT", "PFCapability = NULL", "unload KivoIoT"},
     {"manufacturer = unknown"}},
    {"failed_uninitialise_changes_nothing",
     Library::Full,
     {{"KIVO_STUB_UNINIT_FAIL", "1"}},
     {"KivoIoTInitialize", "KivoIoTGetPFCapabilityString", "KivoIoTMemFree", "KivoIoTUninitialize",
      "KivoIoTUninitialize"},
     {"load KivoIoT", kManufacturerLine, kBoardNameLine, "unload KivoIoT"},
     {}},
    {"missing_mem_free",
     Library::MissingMemFree,
     {},
     {"KivoIoTUninitialize"},
     {"could not locate the function", "unload KivoIoT"},
     {"load KivoIoT", "PFCapability = NULL"}},
    {"missing_uninitialize",
     Library::MissingUninitialize,
     {},
     {},
     {"could not locate the function", "unload KivoIoT"},
     {"load KivoIoT"}},
    {"no_library",
     Library::Absent,
     {},
     {},
     {"could not load the dynamic library"},
     {"load KivoIoT", "unload KivoIoT", "could not locate the function"}},
};

INSTANTIATE_TEST_SUITE_P(Libraries, PlatformQuery, testing::ValuesIn(kQueryCases),
                         [](const testing::TestParamInfo<QueryCase> &i) { return std::string(i.param.label); });

// One start-up with a library, a document and whatever stands at kivo.json
// before it: what felto says, and what kivo.json is afterwards.
enum class Dump {
    NotLookedAt,
    None,         // no kivo.json
    Unchanged,    // kivo.json as it was before, mode included
    Document,     // the document served, and one line feed
    BuiltInWhole  // the stand-in's built-in document as it gave it, and one line feed
};

// In RunCase::messages: the dump's own "write ... ok", which names the path.
const std::string kDumpReported = "(the dump's write ... ok)";

struct RunCase {
    const char *label;
    int debug;
    int dump;  // GenerateKivoFileEn
    Library library;
    const char *document;  // what the stand-in serves; null: its built-in document
    std::optional<std::pair<std::string, mode_t>> before;  // kivo.json before the start
    std::vector<std::string> messages;                     // on stderr, in this order
    Dump after;
    std::optional<mode_t> mode = std::nullopt;       // of kivo.json afterwards
    const char *never_said = nullptr;                // text nowhere on stderr
    bool quiet = false;                              // nothing at all on stderr
    std::optional<std::size_t> calls = std::nullopt;  // how many calls the library logged
    mode_t umask = 022;
};

void PrintTo(const RunCase &c, std::ostream *os) { *os << c.label; }

const char *const kFirstDump = R"({"Platform Information":{"e":[]},"run":1})";

const RunCase kRunCases[] = {
    // The identity as the library's own document spells it: any case of the
    // member names, the last board name.
    {"identity_from_a_document_of_the_librarys_own", 1, 0, Library::Full,
     R"({"platform information":{"E":[{"N":"Board manufacturer","SV":"Vantrell"},)"
     R"({"n":"Board name","sv":"first"},{"n":"Board name","sv":"VT-9"}]}})",
     std::nullopt, {"manufacturer = Vantrell", "board name = VT-9"}, Dump::NotLookedAt},
    {"document_without_the_members_logs_unknown_and_is_still_dumped", 1, 1, Library::Full,
     "{\"Platform Information\": [1, 2, \"not what was expected\"", std::nullopt,
     {"manufacturer = unknown", "board name = unknown", "unload KivoIoT", kDumpReported}, Dump::Document},
    // The dump sets 0664 itself, whatever felto's umask; it is rewritten on
    // every start, over a file of another mode and over its own last dump.
    {"dump_replaces_a_file_of_another_mode", 1, 1, Library::Full, kFirstDump,
     std::pair<std::string, mode_t>{std::string(4000, 's') + "\n", 0600}, {kDumpReported}, Dump::Document, 0664u,
     nullptr, false, std::nullopt, 077},
    {"dump_replaces_the_last_dump", 1, 1, Library::Full, R"({"run":2})",
     std::pair<std::string, mode_t>{std::string(kFirstDump) + "\n", 0664}, {kDumpReported}, Dump::Document, 0664u,
     nullptr, false, std::nullopt, 077},
    {"built_in_document_is_dumped_as_the_library_gave_it", 1, 1, Library::Full, nullptr, std::nullopt,
     {kDumpReported}, Dump::BuiltInWhole},
    {"without_the_library_an_old_dump_stays_intact", 1, 1, Library::Absent, nullptr,
     std::pair<std::string, mode_t>{"previous board\n", 0640},
     {"could not load the dynamic library", "Capability is null, can not create json file"}, Dump::Unchanged, 0640u},
    // Only GenerateKivoFileEn=1 dumps.
    {"no_dump_with_0", 1, 0, Library::Full, nullptr, std::nullopt, {}, Dump::None, std::nullopt, "kivo.json"},
    {"no_dump_with_2", 1, 2, Library::Full, nullptr, std::nullopt, {}, Dump::None, std::nullopt, "kivo.json"},
    {"no_dump_with_minus_1", 1, -1, Library::Full, nullptr, std::nullopt, {}, Dump::None, std::nullopt, "kivo.json"},
    {"quiet_without_debug_output_but_still_dumps", 0, 1, Library::Full, nullptr, std::nullopt, {},
     Dump::BuiltInWhole, std::nullopt, nullptr, true, 5u},
};

class OneRun : public PlatformRun, public testing::WithParamInterface<RunCase> {};

TEST_P(OneRun, StartUpSaysAndDumpsWhatTheLibraryGave) {
    const RunCase &c = GetParam();
    std::map<std::string, std::string> stub_env;
    if (c.document) {
        write_file(scratch.file("doc.json"), c.document);
        stub_env["KIVO_STUB_DOCUMENT"] = scratch.file("doc.json");
    }
    if (c.before) write_file(kivo_json, c.before->first, c.before->second);
    Outcome o;
    {
        ScopedUmask mask(c.umask);
        o = run(ini(c.debug, c.dump), c.library, stub_env);
    }
    EXPECT_EQ(o.end, Exited(0)) << o.err;

    std::vector<std::string> messages = c.messages;
    for (auto &m : messages)
        if (m == kDumpReported) {
            m = write_line(kivo_json, true);
            EXPECT_EQ(count_lines(o.err, m), 1) << o.err;
        }
    EXPECT_TRUE(lines_in_order(o.err, messages)) << o.err;
    if (c.never_said) {
        EXPECT_EQ(o.err.find(c.never_said), std::string::npos) << o.err;
    }
    if (c.quiet) {
        EXPECT_EQ(o.err, "");
    }
    if (c.calls) {
        EXPECT_EQ(library_calls().size(), *c.calls);
    }

    const std::string dumped = read_file(kivo_json);
    switch (c.after) {
    case Dump::NotLookedAt:
        break;
    case Dump::None:
        EXPECT_FALSE(file_exists(kivo_json));
        break;
    case Dump::Unchanged:
        EXPECT_EQ(dumped, c.before->first);
        break;
    case Dump::Document:
        EXPECT_EQ(dumped, std::string(c.document) + "\n");
        break;
    case Dump::BuiltInWhole:
        ASSERT_FALSE(dumped.empty()) << o.err;
        EXPECT_EQ(dumped.back(), '\n');
        EXPECT_NE(dumped[dumped.size() - 2], '\n');  // exactly one line feed added
        EXPECT_NE(dumped.find(kStubBoardName), std::string::npos);
        EXPECT_NE(dumped.find(kStubManufacturer), std::string::npos);
        EXPECT_EQ(dumped.find("XXXX"), std::string::npos);  // not the text the library spoiled on release
        break;
    }
    if (c.mode) {
        EXPECT_EQ(mode_of(kivo_json), *c.mode);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, OneRun, testing::ValuesIn(kRunCases),
                         [](const testing::TestParamInfo<RunCase> &i) { return std::string(i.param.label); });

// A missing cJSON makes the document unreadable, nothing more: the identity
// stays unknown, the document is still dumped as the library gave it, and
// felto ends as it would have with cJSON in place. The child is a test
// program built for the same machine as felto, since it inherits the audit
// module from felto's environment.
TEST_F(PlatformRun, MissingCJsonLeavesTheIdentityUnknownAndStillDumps) {
    std::string doc = scratch.file("doc.json");
    const std::string text = R"({"Platform Information":{"e":[{"n":"Board name","sv":"VT-9"}]}})";
    write_file(doc, text);
    const std::string log = scratch.file("loads.log");
    auto config = [&](int debug) { return Ini().process_name(helper_binary("agent")).wdt(0).dump(1).debug(debug); };
    // The child exits at once, so that felto's one pass ends with it.
    auto child_exits = [&](std::map<std::string, std::string> env) {
        env["AGENT_DIR"] = scratch.path();
        env["AGENT_MODE"] = "exit";
        return env;
    };
    Outcome with_cjson = run(config(1), Library::Full, child_exits({{"KIVO_STUB_DOCUMENT", doc}}));
    ASSERT_EQ(count_lines(with_cjson.err, "board name = VT-9"), 1) << with_cjson.err;

    for (int debug : {1, 0}) {
        ::unlink(kivo_json.c_str());
        ::unlink(log.c_str());
        RunOptions options;
        options.env = child_exits({{"LD_LIBRARY_PATH", stub_dir()}, {"KIVO_STUB_DOCUMENT", doc}});
        audit_loads(options, log, "libcjson.so");
        Outcome o = run_to_exit(dir, config(debug), 60s, options);
        EXPECT_EQ(o.end, with_cjson.end) << o.err;
        EXPECT_EQ(count_load_events(load_events(log), "refuse", "libcjson.so"), 1) << read_file(log);
        EXPECT_EQ(read_file(kivo_json), text + "\n");
        if (debug == 0) {
            EXPECT_EQ(o.err, "");
            continue;
        }
        EXPECT_TRUE(lines_in_order(o.err, {"load KivoIoT", "manufacturer = unknown", "board name = unknown",
                                           "unload KivoIoT", "write " + kivo_json + " ok"}))
            << o.err;
        EXPECT_NE(o.err.find("could not load the JSON library libcjson.so"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("Run Program PID is = "), std::string::npos) << o.err;
    }
}

// The library is held only for the query, and cJSON only for the parse:
// while felto supervises, neither is mapped into felto.
TEST_F(PlatformRun, LibraryIsGoneOnceSupervisionRuns) {
    Felto::install(dir, Ini().process_name("sleep").parameter("60").debug(1), felto_fastpass_binary());
    RunOptions options = stub_library();
    options.env["KIVO_STUB_LOG"] = stub_log;
    Felto felto;
    ASSERT_TRUE(felto.start(dir, options));
    ASSERT_TRUE(felto.wait_err_text("Run Program PID is = ", 30s)) << felto.err();
    std::string maps = read_file("/proc/" + std::to_string(felto.pid()) + "/maps");
    EXPECT_EQ(maps.find("libcjson"), std::string::npos) << maps;
    EXPECT_EQ(maps.find("libKivoIoT"), std::string::npos) << maps;
    EXPECT_TRUE(lines_in_order(felto.err(), {"load KivoIoT", kBoardNameLine, "unload KivoIoT"})) << felto.err();
    EXPECT_EQ(felto.stop(SIGTERM, 30s), Exited(0));
}

}  // namespace
