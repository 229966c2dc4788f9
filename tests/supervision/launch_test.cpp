// How a child is started: its argument vector, which file is run, and what
// happens when it cannot be run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>

#include "capture.h"
#include "felto.h"
#include "messages.h"
#include "proc.h"
#include "supervised.h"
#include "text.h"
#include "utils.h"

namespace {

using namespace felto_test;

std::vector<std::string> words(int count) {
    std::vector<std::string> w;
    for (int i = 1; i <= count; ++i) w.push_back("w" + std::to_string(i));
    return w;
}

std::string joined(const std::vector<std::string> &w) {
    std::string s;
    for (const auto &x : w) s += (s.empty() ? "" : " ") + x;
    return s;
}

std::vector<std::string> with_name(const std::vector<std::string> &args) {
    std::vector<std::string> v = {"agent"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

struct ArgvCase {
    const char *what;
    std::optional<std::string> parameter;
    std::vector<std::string> expected;  // the whole vector, name included
};

void PrintTo(const ArgvCase &c, std::ostream *os) { *os << c.what; }

class ArgumentVector : public ::testing::TestWithParam<ArgvCase> {};

TEST_P(ArgumentVector, ChildGetsTheBareNameAndTheBlankSeparatedWords) {
    const ArgvCase &c = GetParam();
    Supervised s(agent().parameter(c.parameter));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_records(1, 10s)) << s.felto.err();
    LaunchRecord child = s.records().front();
    EXPECT_EQ(child.args, c.expected);
    EXPECT_TRUE(child.argv_terminated);
    EXPECT_EQ(child.exe, real_path(s.dir.file("agent")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentVector,
    ::testing::Values(
        ArgvCase{"no parameter key", std::nullopt, {"agent"}},
        ArgvCase{"plain words", "-c /etc/agent.conf", {"agent", "-c", "/etc/agent.conf"}},
        ArgvCase{"runs of blanks", "   -a    b   c  ", {"agent", "-a", "b", "c"}},
        ArgvCase{"blanks only", "     ", {"agent"}},
        ArgvCase{"tab is not a separator", "a\tb c", {"agent", "a\tb", "c"}},
        ArgvCase{"eighteen words", joined(words(18)), with_name(words(18))},
        ArgvCase{"nineteen words keep the first eighteen", joined(words(19)), with_name(words(18))},
        ArgvCase{"thirty words keep the first eighteen", joined(words(30)), with_name(words(18))}),
    [](const auto &info) {
        std::string n = info.param.what;
        for (char &ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// Where the program is found: beside felto first (by full path), otherwise
// through PATH; a name holding "/" is a path, relative to the working folder.
struct PlaceCase {
    const char *what;
    const char *name;
    bool beside, on_path, in_cwd;
    const char *expected;  // "beside", "path" or "cwd"
};

void PrintTo(const PlaceCase &c, std::ostream *os) { *os << c.what; }

class ProgramLocation : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(ProgramLocation, RunsTheExpectedFileWithTheConfiguredNameAsArgvZero) {
    const PlaceCase &c = GetParam();
    Supervised s(Ini().process_name(c.name).parameter("x"));
    ::unlink(s.dir.file("agent").c_str());
    TempDir bin, cwd;
    auto place = [&](const std::string &root) {
        std::string target = root + "/" + c.name;
        ::mkdir((root + "/sub").c_str(), 0755);
        copy_file(helper_binary("agent"), target, 0755);
        return real_path(target);
    };
    std::string beside = c.beside ? place(s.dir.path()) : "";
    std::string on_path = c.on_path ? place(bin.path()) : "";
    std::string in_cwd = c.in_cwd ? place(cwd.path()) : "";
    const char *path = std::getenv("PATH");
    s.options.env["PATH"] = bin.path() + ":" + bin.path() + "/sub:" + (path ? path : "/usr/bin:/bin");
    s.options.prefix = {"/usr/bin/env", "-C", cwd.path(), "--"};

    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_records(1, 10s)) << s.felto.err();
    LaunchRecord child = s.records().front();
    std::string expected = std::string(c.expected) == "beside" ? beside
                           : std::string(c.expected) == "path" ? on_path
                                                               : in_cwd;
    EXPECT_EQ(child.exe, expected);
    EXPECT_EQ(child.args, (std::vector<std::string>{c.name, "x"}));
    EXPECT_EQ(child.cwd, real_path(cwd.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramLocation,
    ::testing::Values(PlaceCase{"beside_wins_over_path", "agent", true, true, false, "beside"},
                      PlaceCase{"path_when_nothing_beside", "agent", false, true, false, "path"},
                      PlaceCase{"slash_name_relative_to_cwd", "sub/agent", false, true, true, "cwd"},
                      PlaceCase{"slash_name_beside_wins", "sub/agent", true, true, true, "beside"}),
    [](const auto &info) { return std::string(info.param.what); });

// A program that cannot be run: the child reports it and felto relaunches
// it every pass or two for as long as it runs, never counting it as a retry.
TEST(UnrunnableProgram, EmptyNameFailsEveryLaunchAndFeltoKeepsRelaunching) {
    Supervised s(Ini().process_name(""), felto_fastpass_binary());
    ASSERT_TRUE(s.start());
    const std::string failed = "child execv(): Permission denied";
    ASSERT_TRUE(s.felto.wait_err_line(failed, 4, 20s)) << s.felto.err();
    ASSERT_TRUE(wait_until([&] { return split_lines(s.felto.out()).size() >= 3; }, 10s)) << s.felto.out();
    for (const auto &line : split_lines(s.felto.out()))
        EXPECT_TRUE(std::regex_match(line, std::regex("child [0-9]+ terminated"))) << line;
    EXPECT_GE(count_lines(s.felto.err(), kProbeGone), 3);
    EXPECT_EQ(s.felto.err().find("retry"), std::string::npos);
    EXPECT_TRUE(process_alive(s.felto.pid()));
}

TEST(UnrunnableProgram, DirectoryBesideFeltoShadowsTheProgramOnPath) {
    Supervised s(agent(), felto_fastpass_binary());
    ::unlink(s.dir.file("agent").c_str());
    ::mkdir(s.dir.file("agent").c_str(), 0755);
    TempDir bin;
    copy_file(helper_binary("agent"), bin.file("agent"), 0755);
    s.options.env["PATH"] = bin.path() + ":/usr/bin:/bin";
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.felto.wait_err_line("child execv(): Permission denied", 3, 20s)) << s.felto.err();
    EXPECT_TRUE(s.records().empty());
    EXPECT_EQ(s.felto.err().find("execvp"), std::string::npos);
}

// The launcher in this process: what the child does when exec fails, seen
// from the parent that reaps it.
class FailedExec : public ::testing::Test {
protected:
    TempDir dir;

    // Launches name from dir, reaps the child and returns how it ended; the
    // child's stderr (inherited from this process) lands in *err.
    ExitStatus launch_and_reap(const char *name, std::string *err) {
        OutputCapture capture;
        int pid = 0;
        int rc = process_launch(&pid, dir.path().c_str(), name, "a b");
        // Reaped before the capture ends, so that all the child wrote is in it.
        ExitStatus end = pid > 0 ? reap_child(pid, 30s) : ExitStatus::running();
        capture.release();
        EXPECT_EQ(rc, 1);
        EXPECT_GT(pid, 0);
        *err = capture.err();
        return end;
    }
};

TEST_F(FailedExec, ChildReportsTheExecItTriedAndExitsWith255) {
    struct Case {
        const char *what, *name, *message;
        std::function<void()> setup;
    };
    const Case cases[] = {
        {"empty name runs the folder itself", "", "child execv(): Permission denied\n", [] {}},
        {"directory beside hides a program on PATH", "sh", "child execv(): Permission denied\n",
         [&] { ::mkdir(dir.file("sh").c_str(), 0755); }},
        {"file beside without execute permission", "true", "child execv(): Permission denied\n",
         [&] { write_file(dir.file("true"), "#!/bin/sh\n", 0644); }},
        {"name found nowhere", "felto-test-no-such-program", "child execvp(): No such file or directory\n", [] {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        std::string err;
        EXPECT_EQ(launch_and_reap(c.name, &err), Exited(255));
        EXPECT_EQ(err, c.message);
    }
}

TEST(ProbeAndRunFlag, NonPositivePidsAreNotRunningAndWriteNothing) {
    int zero = -1, negative = -1;
    Captured io = capture_output([&] {
        zero = is_process_running(0);
        negative = is_process_running(-5);
    });
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(negative, 0);
    EXPECT_EQ(io.err, "");
    EXPECT_EQ(io.out, "");
}

// A stop that comes before the loop's first test of the run flag: nothing is
// launched, the stop phase probes pid 0 silently, and the loop returns 0.
TEST(ProbeAndRunFlag, ClearedRunFlagLaunchesNothing) {
    gProjectEnable = 0;
    gProcessID = 0;
    std::snprintf(gProcessName.data(), gProcessName.size(), "%s", "true");
    int result = launch_process();
    gProjectEnable = 1;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(gProcessID, 0);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child was forked
}

}  // namespace
