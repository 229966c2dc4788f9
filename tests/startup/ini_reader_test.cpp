// The INI reader's line rules, capacity limits, number parses and file
// failures, through the lookups that felto's start-up and its tools use.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "ReadINI.h"
#include "capture.h"
#include "files.h"
#include "messages.h"

namespace {

using namespace felto_test;

// Stands above kStringCases because objects at namespace scope are initialised from top to bottom
// within a file, and that table builds its contents from this string at start-up.
const std::string kHeader = "[Platform]\n";

// A temporary INI file for one case.
class IniFile {
public:
    // dir_ is constructed before this body runs, so path() can be used here. Content is a
    // std::string and not a C string because some cases hold NUL bytes that must be part of the
    // file.
    explicit IniFile(const std::string &content) { write_file(path(), content); }
    std::string path() const { return dir_.file("test.ini"); }

private:
    TempDir dir_;
};

// ---------------------------------------------------------------------------
// String lookups: one table for the line rules and the capacity limits.

struct StringCase {
    // Rows fill these fields by position, so a row that sets plain_too has to spell out err,
    // capacity, def and section before it, even where it repeats their defaults.
    const char *name;
    std::string content;
    std::string key;
    std::optional<std::string> expected;  // nullopt: null result, buffer untouched
    // The exact text expected on stderr. The empty default is a check too: the lookup must then
    // report nothing.
    std::string err = "";
    // The size the lookup is told, with room for the terminating NUL: a capacity of 4 takes "abc"
    // but not "abcd".
    std::size_t capacity = 256;
    // What the lookup copies into the buffer when it has no value to give. With null there is
    // nothing to copy, so the result is null as well.
    const char *def = nullptr;
    // The name without brackets, as the lookups take it; the brackets stand in the file's content.
    std::string section = "Platform";
    // GetIniKeyString follows the same rules: it must give expected (or ""
    // when nothing is found) and the same stderr. Not for capacity cases.
    bool plain_too = true;
};

// gtest prints a failing row through this. Without it, the message would show the struct as raw
// bytes.
std::ostream &operator<<(std::ostream &os, const StringCase &c) { return os << c.name; }

// Takes the byte first and the count second, the reverse of std::string's constructor, where
// swapped arguments would still compile and give another string.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Sizes in messages include the NUL: "abcd" needs 5. A 509-byte section with brackets and NUL
// fills the 512-byte header buffer; 510 needs 513. "Key=" plus 1019 bytes is 1023 and fits the
// line buffer; 1020 needs 1025. A value too big for the destination is reported by its own size,
// so 1100 bytes give 1101 against 256, not the line's size against 1024. The NUL rows pass their
// length (11, 13), since a string made from the bare literal would end at the NUL.
const StringCase kStringCases[] = {
    // Names and values are verbatim.
    {"BlanksAroundEqualsBelongToName", kHeader + "ProcessName = agent\n", "ProcessName", std::nullopt},
    {"NameWithBlankMatchesItsOwnKey", kHeader + "ProcessName = agent\n", "ProcessName ", " agent"},
    {"ValueBlanksKept", kHeader + "Key=  v  \n", "Key", "  v  "},
    {"SecondEqualsStaysInValue", kHeader + "Parameter=a=b\n", "Parameter", "a=b"},
    {"KeyIsCaseSensitive", kHeader + "key=v\n", "Key", std::nullopt},
    // Comments.
    {"CommentCutKeepsTrailingBlank", kHeader + "ProcessName=agent ; comment\n", "ProcessName", "agent "},
    {"CommentRightAfterValue", kHeader + "Key=v;c=d\n", "Key", "v"},
    {"SemicolonBeforeEqualsHidesKey", kHeader + "Key;=v\n", "Key", std::nullopt},
    {"HashKeyNeverFound", kHeader + "#Key=v\n", "#Key", std::nullopt},
    {"SlashesKeyNeverFound", kHeader + "//Key=v\n", "//Key", std::nullopt},
    {"HashLineDoesNotHideNextLine", kHeader + "#Key=old\nKey=new\n", "Key", "new"},
    // Line ends.
    {"CrLfLineEnds", "[Platform]\r\nA=1\r\nKey=val\r\n", "Key", "val"},
    {"LoneCrInsideValueDropped", kHeader + "Key=va\rl\n", "Key", "val"},
    {"LoneCrInsideHeaderDropped", "[Plat\rform]\nKey=v\n", "Key", "v"},
    {"FinalLineWithoutLineFeed", kHeader + "Key=v", "Key", "v"},
    {"NulEndsTheLineText", kHeader + std::string("Key=va\0lue\n", 11), "Key", "va"},
    {"NulLineDoesNotHideNext", kHeader + std::string("\0Key=x\nKey=y\n", 13), "Key", "y"},
    {"EmptyFile", "", "Key", std::nullopt},
    // A byte-order mark at the file's start is no part of its first line;
    // anywhere else it is a line's bytes like any other.
    {"ByteOrderMarkBeforeTheHeader", "\xef\xbb\xbf[Platform]\nKey=v\n", "Key", "v"},
    {"ByteOrderMarkAloneIsAnEmptyFile", "\xef\xbb\xbf", "Key", std::nullopt},
    {"ByteOrderMarkOnALaterLineStays", kHeader + "\xef\xbb\xbfKey=v\n", "Key", std::nullopt},
    {"TwoByteOrderMarksKeepTheSecond", "\xef\xbb\xbf\xef\xbb\xbf[Platform]\nKey=v\n", "Key", std::nullopt},
    // Sections.
    {"KeyAboveHeaderNotFound", "Key=early\n[Platform]\nOther=1\n", "Key", std::nullopt},
    {"KeyAboveAndBelowHeader", "Key=early\n[Platform]\nKey=late\n", "Key", "late"},
    {"SectionIsNeverLeft", kHeader + "[Other]\nKey=v\n", "Key", "v"},
    {"KeyOnlyInEarlierSection", "[Other]\nKey=v\n[Platform]\n", "Key", std::nullopt},
    {"HeaderFollowedByComment", "[Platform] ; note\nKey=v\n", "Key", "v"},
    {"HeaderFollowedByOtherBytes", "[Platform]xyz\nKey=v\n", "Key", "v"},
    {"HeaderLineWithEqualsOpens", "[Platform]a=b\nKey=v\n", "Key", "v"},
    {"HeaderWithLeadingBlank", " [Platform]\nKey=v\n", "Key", std::nullopt},
    {"HeaderInOtherCase", "[platform]\nKey=v\n", "Key", std::nullopt},
    {"HeaderWithoutClosingBracket", "[Platform\nKey=v\n", "Key", std::nullopt},
    {"LongerSectionName", "[PlatformX]\nKey=v\n", "Key", std::nullopt},
    // First match wins; an empty value is a value.
    {"DuplicateFirstWins", kHeader + "Key=first\nKey=second\n", "Key", "first"},
    {"EmptyValueFoundDefaultUnused", kHeader + "Key=\n", "Key", "", "", 256, "dflt"},
    {"MissingKeyGivesDefault", kHeader + "Other=1\n", "Key", "dflt", "", 256, "dflt", "Platform", false},
    // Capacity of the destination.
    {"ValueOneShortOfCapacityFits", kHeader + "Key=abc\n", "Key", "abc", "", 4, "xy"},
    {"ValueExactlyCapacityRefused", kHeader + "Key=abcd\n", "Key", "xy", buffer_message(4, 5), 4, "xy", "Platform",
     false},
    {"ValueTooLongNullDefault", kHeader + "Key=abcd\n", "Key", std::nullopt, buffer_message(4, 5), 4, nullptr,
     "Platform", false},
    {"DefaultCutToCapacityMinusOne", kHeader, "Key", "def", "", 4, "defaults", "Platform", false},
    // The 512-byte header buffer holds "[" + section + "]" and its NUL.
    {"LongestSectionThatFits", "[" + repeat('S', 509) + "]\nKey=v\n", "Key", "v", "", 256, nullptr, repeat('S', 509)},
    {"SectionTooLongForHeader", "[" + repeat('S', 510) + "]\nKey=v\n", "Key", "d", buffer_message(512, 513), 256,
     "d", repeat('S', 510), false},
    // The 1024-byte line buffer: a line is never cut silently.
    {"Line1023BytesIsWhole", kHeader + "Key=" + repeat('x', 1019) + "\n", "Key", repeat('x', 1019), "", 2048},
    {"Line1024BytesRefused", kHeader + "Key=" + repeat('x', 1020) + "\n", "Key", std::nullopt,
     buffer_message(1024, 1025), 2048},
    {"OverlongValueBeyondCapacity", kHeader + "Key=" + repeat('x', 1100) + "\n", "Key", "d",
     buffer_message(256, 1101), 256, "d", "Platform", false},
    {"LongCommentDoesNotMatter", kHeader + "Key=v ;" + repeat('c', 2000) + "\n", "Key", "v "},
    {"LongHeaderLineOpensSection", "[Platform]" + repeat('-', 2000) + "\nKey=v\n", "Key", "v"},
    {"LongUnrelatedLineSkipped", kHeader + repeat('z', 5000) + "\nKey=v\n", "Key", "v"},
    {"TailOfLongLineIsNotALine", kHeader + repeat('z', 1100) + "Key=v\n", "Key", std::nullopt},
    {"HeaderInTailOfLongLineIgnored", repeat('z', 1100) + "[Platform]\nKey=v\n", "Key", std::nullopt},
};

class StringLookup : public testing::TestWithParam<StringCase> {};

// Runs one row through the lookup that takes a buffer, a capacity and a default, then checks both
// output streams, the returned pointer and the bytes around the result.
TEST_P(StringLookup, GetIniKeyStringDefFollowsLineRules) {
    const StringCase &c = GetParam();
    IniFile ini(c.content);
    std::string buf(c.capacity + 8, '#');  // '#' marks bytes the lookup must not touch
    char *result = nullptr;
    // The lookup runs inside the capture so that what it prints can be compared; result is
    // declared outside because it is examined after the capture has ended.
    Captured io = capture_output([&] {
        result = GetIniKeyStringDef(c.section.c_str(), c.key.c_str(), ini.path().c_str(), buf.data(), c.capacity,
                                    c.def);
    });
    EXPECT_EQ(io.err, c.err);
    EXPECT_EQ(io.out, "");
    if (c.expected) {
        // The result has to be the caller's own buffer, also when the default was used, so a
        // default is copied and not returned as the pointer passed in. This is an ASSERT because
        // the next line would read through a null result.
        ASSERT_EQ(result, buf.data());
        EXPECT_EQ(std::string(result), *c.expected);
    } else {
        EXPECT_EQ(result, nullptr);
        // A null result means nothing was written, not even a NUL or the start of a value that did
        // not fit: "abcd" with capacity 4 and no default leaves all 12 bytes as '#'.
        EXPECT_EQ(buf, std::string(c.capacity + 8, '#'));
    }
    // The buffer is 8 bytes longer than the lookup is told. With capacity 4, bytes 4 to 11 must
    // still be '#', whether or not a value was found.
    EXPECT_EQ(buf.substr(c.capacity), std::string(8, '#')) << "written past the capacity";
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits or underscores, or gtest refuses it.
INSTANTIATE_TEST_SUITE_P(Rules, StringLookup, testing::ValuesIn(kStringCases),
                         [](const testing::TestParamInfo<StringCase> &info) { return std::string(info.param.name); });

// The cases whose outcome does not depend on a capacity or a default.
std::vector<StringCase> plain_cases() {
    std::vector<StringCase> cases;
    // Some rows that set a capacity stay in, such as ValueOneShortOfCapacityFits: GetIniKeyString
    // takes neither capacity nor default, and "abc" comes out the same.
    for (const StringCase &c : kStringCases)
        if (c.plain_too) cases.push_back(c);
    return cases;
}

// A suite of its own, since the tests of one parameterized suite all run on the same rows and this
// lookup must skip those with plain_too false.
class PlainStringLookup : public testing::TestWithParam<StringCase> {};

// Checks that the lookup without a caller's buffer reads the same files the same way, down to the
// text on stderr when a line or value is too long.
TEST_P(PlainStringLookup, GetIniKeyStringFollowsSameRules) {
    const StringCase &c = GetParam();
    IniFile ini(c.content);
    const char *result = nullptr;
    Captured io = capture_output([&] { result = GetIniKeyString(c.section.c_str(), c.key.c_str(), ini.path().c_str()); });
    ASSERT_NE(result, nullptr);
    // This lookup gives "" both for a missing key and for "Key=", so its caller cannot tell the
    // two apart; the variant with a default can.
    EXPECT_EQ(std::string(result), c.expected.value_or(""));
    EXPECT_EQ(io.err, c.err);
    EXPECT_EQ(io.out, "");
}

INSTANTIATE_TEST_SUITE_P(Rules, PlainStringLookup, testing::ValuesIn(plain_cases()),
                         [](const testing::TestParamInfo<StringCase> &info) { return std::string(info.param.name); });

// The default does not just end with one NUL: the whole remainder of the buffer is cleared, as
// strncpy does.
TEST(StringLookupDefault, DefaultFillsRestWithNulBytes) {
    IniFile ini(kHeader);
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    ASSERT_EQ(GetIniKeyStringDef("Platform", "Key", ini.path().c_str(), buf, sizeof buf, "ab"), buf);
    // Both strings are built with an explicit length of 8, so the comparison covers the six NUL
    // bytes after "ab" and does not stop at the first.
    EXPECT_EQ(std::string(buf, sizeof buf), std::string("ab\0\0\0\0\0\0", 8));
}

TEST(StringLookupPlain, SectionTooLongForResultBufferGivesEmpty) {
    // With its brackets this section takes 1024 bytes, and 1025 with a NUL. The file does contain
    // the section and the key, so the empty result comes from the length and not from a missing
    // entry.
    std::string section = repeat('S', 1022);
    IniFile ini("[" + section + "]\nKey=v\n");
    const char *result = nullptr;
    Captured io = capture_output([&] { result = GetIniKeyString(section.c_str(), "Key", ini.path().c_str()); });
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "");
    // Just stdout is pinned here. What the lookup writes to stderr for such a section is captured
    // but left unchecked.
    EXPECT_EQ(io.out, "");
}

TEST(StringLookupPlain, LaterCallReusesTheSameBuffer) {
    IniFile ini(kHeader + "A=first\nB=second\n");
    const char *a = GetIniKeyString("Platform", "A", ini.path().c_str());
    // The value is copied before the second call because both calls return the same buffer: after
    // it, a points to "second". A caller that needs two values must copy the first in the same
    // way.
    std::string first = a;
    const char *b = GetIniKeyString("Platform", "B", ini.path().c_str());
    EXPECT_EQ(first, "first");
    EXPECT_EQ(a, b);
    EXPECT_STREQ(b, "second");
}

// ---------------------------------------------------------------------------
// Number lookups.

struct IntCase {
    const char *name;
    // The text after "N=", blanks included; an empty string writes the key with nothing behind it,
    // which is a different case from nullopt.
    std::optional<std::string> value;  // nullopt: the key is absent
    int with_default_7;                // GetIniKeyIntDef(..., 7)
    int plain;                         // GetIniKeyInt
};

std::ostream &operator<<(std::ostream &os, const IntCase &c) { return os << c.name; }

// The two results differ just where no number can be parsed: the default of 7 against 0. "0x10"
// does parse, as 0, so its default is not used. In the narrowed rows, 4294967297 is 2^32 + 1 and
// keeps 1, while a value past 64 bits becomes 2^63 - 1, whose low 32 bits are all ones, or -2^63,
// whose low 32 bits are zero. The smallest int is written as a subtraction because 2147483648 is
// not an int literal.
const IntCase kIntCases[] = {
    {"HexStopsAtX", "0x10", 0, 0},
    {"LeadingBlankAndTrailingLetters", " 42abc", 42, 42},
    {"NoDigits", "abc", 7, 0},
    {"ZeroWithLeadingBlank", " 0", 0, 0},
    {"LeadingTab", "\t9", 9, 9},
    {"Negative", "-12", -12, -12},
    {"ExplicitPlus", "+5", 5, 5},
    {"SignOnly", "-", 7, 0},
    {"Empty", "", 7, 0},
    {"BlanksOnly", "   ", 7, 0},
    {"DecimalPointStops", "3.9", 3, 3},
    // Out of int's range: parsed in 64 bits and narrowed to int (the low 32
    // bits) with no range test, so a value means the same on 32-bit boards.
    {"OutOfRangeNarrowedNotRejected", "4294967297", 1, 1},
    {"NegativeOutOfRangeNarrowed", "-4294967297", -1, -1},
    {"JustAboveIntMaxWraps", "2147483648", -2147483647 - 1, -2147483647 - 1},
    {"PastSixtyFourBitsSaturatesThenNarrows", "99999999999999999999", -1, -1},
    {"NegativePastSixtyFourBitsSaturatesThenNarrows", "-99999999999999999999", 0, 0},
    {"KeyAbsent", std::nullopt, 7, 0},
};

class IntLookup : public testing::TestWithParam<IntCase> {};

TEST_P(IntLookup, ParsesDecimalPrefix) {
    const IntCase &c = GetParam();
    // For an absent key the section still exists and holds another entry, so the row tests a
    // missing key and not a missing section.
    IniFile ini(kHeader + (c.value ? "N=" + *c.value + "\n" : std::string("Other=1\n")));
    Captured io = capture_output([&] {
        // Both lookups read the same file within one capture, so the two checks below cover the
        // output of the pair.
        EXPECT_EQ(GetIniKeyIntDef("Platform", "N", ini.path().c_str(), 7), c.with_default_7);
        EXPECT_EQ(GetIniKeyInt("Platform", "N", ini.path().c_str()), c.plain);
    });
    // Text that is no number and a key that is absent are replaced by the default without a word
    // on stderr.
    EXPECT_EQ(io.err, "");
    EXPECT_EQ(io.out, "");
}

INSTANTIATE_TEST_SUITE_P(Values, IntLookup, testing::ValuesIn(kIntCases),
                         [](const testing::TestParamInfo<IntCase> &info) { return std::string(info.param.name); });

struct DoubleCase {
    const char *name;
    std::optional<std::string> value;
    double expected;  // with default -1.5; NAN means "is not a number"
};

std::ostream &operator<<(std::ostream &os, const DoubleCase &c) { return os << c.name; }

// The default of -1.5 is no row's parsed value, so getting it shows that nothing was parsed.
// Unlike the int lookup, this one reads hexadecimal: "0x1p4" is 1 times 2^4, or 16. A comma ends
// the number, so "1,5" gives 1.
const DoubleCase kDoubleCases[] = {
    {"Plain", "2.5", 2.5},
    {"LeadingBlankTrailingJunk", " -0.5x", -0.5},
    {"Exponent", "1e3", 1000.0},
    {"Infinity", "inf", INFINITY},
    {"NegativeInfinityWord", "-Infinity", -INFINITY},
    {"NotANumber", "nan", NAN},
    {"HexFloat", "0x1p4", 16.0},
    {"CommaIsNotDecimalPoint", "1,5", 1.0},
    {"NoNumber", "abc", -1.5},
    {"Empty", "", -1.5},
    {"KeyAbsent", std::nullopt, -1.5},
};

class DoubleLookup : public testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleLookup, ParsesStandardFloatingPoint) {
    const DoubleCase &c = GetParam();
    IniFile ini(kHeader + (c.value ? "D=" + *c.value + "\n" : std::string("Other=1\n")));
    double got = GetIniKeyDoubleDef("Platform", "D", ini.path().c_str(), -1.5);
    // NaN is unequal to everything, itself included, so a plain comparison would fail on the right
    // answer. The other expected values are exactly representable or infinite and can be compared
    // without a tolerance.
    if (std::isnan(c.expected))
        EXPECT_TRUE(std::isnan(got)) << got;
    else
        EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Values, DoubleLookup, testing::ValuesIn(kDoubleCases),
                         [](const testing::TestParamInfo<DoubleCase> &info) { return std::string(info.param.name); });

// A number that is too long is not parsed from its first digits: the lookup reports it and gives
// the default.
TEST(NumberLookup, OverlongNumberLineIsReportedAndDefaulted) {
    IniFile ini(kHeader + "N=" + repeat('1', 1030) + "\n");
    Captured io = capture_output([&] { EXPECT_EQ(GetIniKeyIntDef("Platform", "N", ini.path().c_str(), 7), 7); });
    // The size reported is the value's, 1030 digits and a NUL, not that of the whole line, which
    // is two bytes longer with "N=".
    EXPECT_EQ(io.err, buffer_message(1024, 1031));
}

// ---------------------------------------------------------------------------
// Files that cannot be read: missing, or a directory under the name.

enum class Unreadable { Missing, Directory };

std::ostream &operator<<(std::ostream &os, Unreadable u) {
    return os << (u == Unreadable::Missing ? "Missing" : "Directory");
}

// Runs the same expectations on both kinds of path: a directory must look to the caller just like
// a missing file.
class UnreadableFile : public testing::TestWithParam<Unreadable> {
protected:
    std::string path() {
        std::string p = dir_.file("felto.ini");
        // Linux lets a directory be opened for reading and fails at the read, so this takes
        // another route through a reader than a missing name does. For Missing, the path is
        // returned with nothing created there.
        if (GetParam() == Unreadable::Directory) ::mkdir(p.c_str(), 0755);
        return p;
    }
    TempDir dir_;
};

// Goes through the four lookups that report on stderr, one capture each, so that the message is
// seen to come once per call and not just on the first failure.
TEST_P(UnreadableFile, DefLookupsReportOnStderrAndUseDefault) {
    std::string p = path();
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    // Compared byte for byte, so the blank before the line feed is part of what the lookups must
    // print.
    const std::string msg = "have no such file \n";

    Captured io = capture_output([&] { EXPECT_EQ(GetIniKeyStringDef("Platform", "K", p.c_str(), buf, 16, nullptr), nullptr); });
    EXPECT_EQ(io.err, msg);
    EXPECT_EQ(io.out, "");
    // Must come before the next lookup, which copies "dflt" into the same buffer.
    EXPECT_EQ(std::string(buf, 16), std::string(16, '#'));

    io = capture_output([&] { EXPECT_STREQ(GetIniKeyStringDef("Platform", "K", p.c_str(), buf, 16, "dflt"), "dflt"); });
    EXPECT_EQ(io.err, msg);

    io = capture_output([&] { EXPECT_EQ(GetIniKeyIntDef("Platform", "K", p.c_str(), 7), 7); });
    EXPECT_EQ(io.err, msg);

    // Takes no default and gives 0, yet it reports on stderr like the others here; GetIniKeyString
    // is the one that uses stdout.
    io = capture_output([&] { EXPECT_EQ(GetIniKeyInt("Platform", "K", p.c_str()), 0); });
    EXPECT_EQ(io.err, msg);

    io = capture_output([&] { EXPECT_EQ(GetIniKeyDoubleDef("Platform", "K", p.c_str(), 2.5), 2.5); });
    EXPECT_EQ(io.err, msg);
    EXPECT_EQ(io.out, "");
}

TEST_P(UnreadableFile, PlainLookupReportsOnStdoutAndGivesEmpty) {
    std::string p = path();
    const char *result = nullptr;
    Captured io = capture_output([&] { result = GetIniKeyString("Platform", "K", p.c_str()); });
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "");
    // Differs from the other lookups' message in both its stream and its blanks: three between the
    // words here, one there.
    EXPECT_EQ(io.out, "have   no   such   file \n");
    EXPECT_EQ(io.err, "");
}

INSTANTIATE_TEST_SUITE_P(Files, UnreadableFile, testing::Values(Unreadable::Missing, Unreadable::Directory),
                         [](const testing::TestParamInfo<Unreadable> &info) {
                             return info.param == Unreadable::Missing ? "Missing" : "Directory";
                         });

// ---------------------------------------------------------------------------
// A file that opens but cannot be read. /proc/self/mem is a regular file
// whose first page is not mapped, so reading it fails with EIO: a real read
// error with no seam. The lookups say nothing and give what a missing key
// gives, and the error is left for the caller, which must not take it for
// the file's answer; the next lookup starts clean.

constexpr const char *kReadFails = "/proc/self/mem";

TEST(ReadError, LookupsGiveTheMissingKeyResultAndRecordTheError) {
    // The lambdas below write to this one buffer through a reference, so it has to be declared
    // before them and outlive the loop.
    char buf[16];
    struct Lookup {
        const char *name;
        std::function<void()> call;
    };
    // One entry per lookup, each with its own missing-key result: the default where one is passed,
    // otherwise null, 0 or "".
    const Lookup lookups[] = {
        {"StringDef", [&] { EXPECT_STREQ(GetIniKeyStringDef("Platform", "K", kReadFails, buf, 16, "dflt"), "dflt"); }},
        {"StringDefNull", [&] { EXPECT_EQ(GetIniKeyStringDef("Platform", "K", kReadFails, buf, 16, nullptr), nullptr); }},
        {"IntDef", [&] { EXPECT_EQ(GetIniKeyIntDef("Platform", "K", kReadFails, 7), 7); }},
        {"DoubleDef", [&] { EXPECT_EQ(GetIniKeyDoubleDef("Platform", "K", kReadFails, 2.5), 2.5); }},
        {"Int", [&] { EXPECT_EQ(GetIniKeyInt("Platform", "K", kReadFails), 0); }},
        {"Plain", [&] { EXPECT_STREQ(GetIniKeyString("Platform", "K", kReadFails), ""); }},
    };
    for (const Lookup &lookup : lookups) {
        SCOPED_TRACE(lookup.name);
        Captured io = capture_output(lookup.call);
        // Has to be read before another lookup runs, since that one replaces it. The return value
        // alone would not show the failure, being the same as for a missing key.
        EXPECT_EQ(GetIniLastError(), EIO);
        EXPECT_EQ(io.err, "") << "a read error is not a missing file";
        EXPECT_EQ(io.out, "");
    }
}

TEST(ReadError, TheNextLookupStartsClean) {
    IniFile ini(kHeader + "Key=v\n");
    char buf[16];
    EXPECT_EQ(GetIniKeyIntDef("Platform", "K", kReadFails, 7), 7);
    // Without a recorded error at this point, the 0 expected after the next lookup would prove
    // nothing.
    ASSERT_EQ(GetIniLastError(), EIO);
    EXPECT_STREQ(GetIniKeyStringDef("Platform", "Key", ini.path().c_str(), buf, 16, nullptr), "v");
    EXPECT_EQ(GetIniLastError(), 0);
    // Sets the error once more, because the successful lookup has just cleared it. The 0 expected
    // below must come from the lookup of the absent file and not be left over from the one before.
    EXPECT_EQ(GetIniKeyIntDef("Platform", "K", kReadFails, 7), 7);
    Captured io = capture_output([&] { GetIniKeyIntDef("Platform", "K", "/nonexistent/felto.ini", 7); });
    EXPECT_EQ(GetIniLastError(), 0) << "an absent file is an answer, not a failed call";
    EXPECT_EQ(io.err, "have no such file \n");
}

// ---------------------------------------------------------------------------
// Large and odd files: no crash, and a key after them is still found.

struct LargeFileCase {
    const char *name;
    std::string (*content)();  // made when the case runs, not for every case of the executable
    const char *key;
    const char *def;
    const char *expected;
    // Null skips the check, whereas a function that returns an empty string demands silence.
    std::string (*err)() = nullptr;    // what the lookup reports; null: not looked at
    const char *not_a_number = nullptr;  // a key whose value is no number: the int lookup gives its default
};

void PrintTo(const LargeFileCase &c, std::ostream *os) { *os << c.name; }

// 1 << 20 is 1048576 bytes. As an unrelated line it is skipped silently; as a value it needs
// 1048577 with its NUL and is reported against the test's 32-byte buffer, which then gets the
// default. The functions capture nothing, so they convert to the plain function pointers the
// struct holds.
const LargeFileCase kLargeFiles[] = {
    {"OneMegabyteLineThenKey", [] { return kHeader + repeat('a', 1 << 20) + "\nKey=v\n"; }, "Key", nullptr, "v",
     [] { return std::string(); }},
    {"OneMegabyteValueIsReportedNotCopied", [] { return kHeader + "Key=" + repeat('a', 1 << 20); }, "Key", "d", "d",
     [] { return buffer_message(32, (1UL << 20) + 1); }},
    {"HundredThousandLinesThenKey",
     [] {
         std::string content = kHeader;
         // Writes Key0 to Key99999, all with the text "value", so the key looked up comes after
         // 100000 others that share its section.
         for (int i = 0; i < 100000; ++i) content += "Key" + std::to_string(i) + "=value\n";
         return content + "Last=found\n";
     },
     "Last", nullptr, "found", nullptr, "Key99999"},
    {"EveryByteValueDoesNotDerailTheScan",
     [] {
         // 64 rounds of all 256 byte values make 16384 bytes. Line feeds, carriage returns, NULs,
         // '=', ';' and '[' are among them, so the junk falls into many odd lines rather than one.
         // The bytes ascend, so "Key=" cannot turn up by chance.
         std::string junk;
         for (int round = 0; round < 64; ++round)
             for (int b = 0; b < 256; ++b) junk.push_back(static_cast<char>(b));
         // The line feed after each run of junk ends its last line, so the header and the key
         // start on lines of their own and must be recognised there.
         return junk + "\n" + kHeader + junk + "\nKey=v\n";
     },
     "Key", nullptr, "v"},
};

class LargeFiles : public testing::TestWithParam<LargeFileCase> {};

TEST_P(LargeFiles, NoCrashAndTheKeyAfterThemIsFound) {
    const LargeFileCase &c = GetParam();
    IniFile ini(c.content());
    // The size must match the 32 in kLargeFiles' expected message.
    char buf[32];
    const char *result = nullptr;
    Captured io =
        capture_output([&] { result = GetIniKeyStringDef("Platform", c.key, ini.path().c_str(), buf, 32, c.def); });
    // EXPECT_STREQ accepts a null result and fails on it, so no check for null is needed before
    // this line.
    EXPECT_STREQ(result, c.expected);
    if (c.err) {
        EXPECT_EQ(io.err, c.err());
    }
    if (c.not_a_number) {
        // The key is there but its text has no digits, so the int lookup must fall back to 3 after
        // scanning the large file again.
        EXPECT_EQ(GetIniKeyIntDef("Platform", c.not_a_number, ini.path().c_str(), 3), 3);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, LargeFiles, testing::ValuesIn(kLargeFiles),
                         [](const testing::TestParamInfo<LargeFileCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// GetCurrentPath: a name beside the program named by this process's command line.

std::string first_cmdline_word() {
    std::string cmdline = read_file("/proc/self/cmdline");
    // The kernel ends each argument with a NUL, so the text before the first one is the program's
    // name as it was started. If there is no NUL, find gives npos and substr takes the whole text.
    return cmdline.substr(0, cmdline.find('\0'));
}

TEST(GetCurrentPath, NameBesideTheProgram) {
    std::string word = first_cmdline_word();
    // A program found through PATH may have no slash in its first word, and the expected path
    // below is built from the last slash.
    ASSERT_NE(word.find('/'), std::string::npos) << "the test must be run through a path";
    // GetCurrentPath is not told the buffer's size, so the caller has to provide the 261 bytes it
    // may use.
    char buf[261];
    ASSERT_EQ(GetCurrentPath(buf, "felto.ini"), 0);
    // The + 1 keeps the slash: for "build/tests/run" the result is "build/tests/felto.ini". A
    // relative start path stays relative.
    EXPECT_EQ(std::string(buf), word.substr(0, word.rfind('/') + 1) + "felto.ini");
}

TEST(GetCurrentPath, NameTooLongIsRefusedAndTerminated) {
    // 300 bytes exceed the 261 by themselves, so the refusal does not depend on how long the
    // program's directory is.
    std::string name(300, 'n');
    // Nine bytes more than the function may use, filled with '#' below to show where its writing
    // stops.
    char buf[270];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(GetCurrentPath(buf, name.c_str()), -1);
    // Even when refused, the buffer must hold a NUL within its first 261 bytes, so a caller that
    // prints it does not read past the end.
    EXPECT_EQ(std::memchr(buf, '\0', 261) != nullptr, true);
    EXPECT_EQ(std::string(buf + 261, 9), std::string(9, '#')) << "written past 261 bytes";
}

}  // namespace
