// Reading the board identity out of the capability document.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kivofunc.h"

namespace {

// Runs parse_capability over small JSON texts and checks which of the two identity fields it sets.
// Each test starts from a fresh GuardedInfo whose fields already hold known text, parses into it,
// and compares both fields with what is expected. A field whose entry is missing, unusable or too
// long must still show its starting text. The table covers the shapes a document can take, and two
// separate tests cover a null text and a very large one.
constexpr const char *kNameBefore = "name-before";
constexpr const char *kMakerBefore = "maker-before";

// The record under test, followed by guard bytes that an overlong copy would
// reach first. Both fields start from a value of their own, so that "left
// unchanged" is told apart from "set to something".
struct GuardedInfo {
    KivoInfo info;
    // A char array needs no alignment, so it begins directly after info and the first byte written
    // past the record lands here.
    char guard[64];

    GuardedInfo() {
        // Fills the whole record, so the bytes behind each starting text are '#' and not zero. A
        // copy that forgot its terminator would then show: "KX-310" over "name-before" would read
        // "KX-310efore".
        std::memset(&info, '#', sizeof info);
        std::memset(guard, '#', sizeof guard);
        std::strcpy(info.board_name.data(), kNameBefore);
        std::strcpy(info.manufacturer.data(), kMakerBefore);
    }
    bool guard_intact() const {
        for (char c : guard)
            if (c != '#') return false;
        return true;
    }
};

// Pastes both texts in unescaped, so they must hold no quote or backslash. Rows that need escapes,
// a missing member or a value that is no string spell out their JSON by hand.
std::string entry(const std::string &n, const std::string &sv) {
    return R"({"n":")" + n + R"(","sv":")" + sv + R"("})";
}

// Takes entries already joined by commas; an empty string gives a valid document with an empty
// list.
std::string document(const std::string &entries) {
    return R"({"Platform Information":{"e":[)" + entries + "]}}";
}

struct ParseCase {
    const char *label;
    std::string text;
    // Expected text after the parse: kNameBefore stands for "not touched", which differs from "",
    // a value the document really set.
    std::string board_name;
    std::string manufacturer;
};

void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.label; }

// The longest value that fits and the first that does not: 99 bytes and a terminator take 100. The
// longer one is left out whole, not shortened. Both must stay above the table, which copies them
// during static initialisation in order of definition.
const std::string k99(99, 'n');
const std::string k100(100, 'n');

// Broken JSON sets nothing, even where a good entry comes before the damage. In cut_off_mid_way
// the opening takes 30 characters, the first entry 27 and the comma 1, so cutting at 60 leaves
// that entry whole and two characters of the next, yet the board name stays as it was.
const ParseCase kParseCases[] = {
    {"both_fields", document(entry("Board name", "KX-310") + "," + entry("Board manufacturer", "Orrin")), "KX-310",
     "Orrin"},
    {"among_other_entries",
     document(entry("BIOS version", "2.1") + "," + entry("Board manufacturer", "Orrin") + "," +
              entry("CPU", "x86") + "," + entry("Board name", "KX-310")),
     "KX-310", "Orrin"},
    {"member_names_in_other_case",
     R"({"platform information":{"E":[{"N":"Board name","SV":"KX-310"},{"N":"Board manufacturer","Sv":"Orrin"}]}})",
     "KX-310", "Orrin"},
    {"n_value_in_other_case_not_matched",
     document(entry("board name", "lower") + "," + entry("BOARD MANUFACTURER", "upper")), kNameBefore,
     kMakerBefore},
    {"n_value_with_trailing_blank_not_matched", document(entry("Board name ", "x")), kNameBefore, kMakerBefore},
    {"second_of_two_wins", document(entry("Board name", "first") + "," + entry("Board name", "second")), "second",
     kMakerBefore},
    {"entry_without_sv", document(R"({"n":"Board name"})"), kNameBefore, kMakerBefore},
    // Escapes are decoded: the stored name holds bytes the text spells otherwise.
    {"escaped_sv_decoded", document(R"({"n":"Boerds"},{"n":"Board name","sv":"\u0070"})"), "p", kMakerBefore},
    {"sv_number", document(R"({"n":"Board name","sv":310},{"n":"Board manufacturer","sv":1.5})"), kNameBefore,
     kMakerBefore},
    {"sv_null_bool_object_array",
     document(R"({"n":"Board name","sv":null},{"n":"Board name","sv":true},)"
              R"({"n":"Board manufacturer","sv":{"x":"y"}},{"n":"Board manufacturer","sv":["Orrin"]})"),
     kNameBefore, kMakerBefore},
    {"later_entry_without_string_sv_keeps_earlier",
     document(entry("Board name", "first") + R"(,{"n":"Board name","sv":7})"), "first", kMakerBefore},
    {"n_not_a_string", document(R"({"n":["Board name"],"sv":"x"},{"n":7,"sv":"y"},{"sv":"z"})"), kNameBefore,
     kMakerBefore},
    {"empty_sv_is_a_value", document(entry("Board manufacturer", "")), kNameBefore, ""},
    {"escapes_decoded", document(R"({"n":"Board name","sv":"KX \"310\" \u00e9"})"), "KX \"310\" \xc3\xa9",
     kMakerBefore},
    {"sv_of_99_bytes_fits", document(entry("Board name", k99)), k99, kMakerBefore},
    {"sv_of_100_bytes_left_out", document(entry("Board name", k100) + "," + entry("Board manufacturer", "Orrin")),
     kNameBefore, "Orrin"},
    {"long_sv_after_good_one_keeps_good",
     document(entry("Board manufacturer", "Orrin") + "," + entry("Board manufacturer", std::string(5000, 'm'))),
     kNameBefore, "Orrin"},
    {"invalid_json", R"({"Platform Information":{"e":[{"n":"Board name","sv":"x"}]})", kNameBefore, kMakerBefore},
    {"cut_off_mid_way", document(entry("Board name", "x") + "," + entry("Board manufacturer", "y")).substr(0, 60),
     kNameBefore, kMakerBefore},
    {"empty_text", "", kNameBefore, kMakerBefore},
    {"top_level_array", "[" + document(entry("Board name", "x")) + "]", kNameBefore, kMakerBefore},
    {"top_level_string", R"("Platform Information")", kNameBefore, kMakerBefore},
    {"top_level_number", "42", kNameBefore, kMakerBefore},
    {"top_level_null", "null", kNameBefore, kMakerBefore},
    {"platform_information_missing", R"({"e":[{"n":"Board name","sv":"x"}]})", kNameBefore, kMakerBefore},
    {"platform_information_an_array", R"({"Platform Information":[{"e":[{"n":"Board name","sv":"x"}]}]})",
     kNameBefore, kMakerBefore},
    {"platform_information_a_string", R"({"Platform Information":"e"})", kNameBefore, kMakerBefore},
    {"e_missing", R"({"Platform Information":{"entries":[{"n":"Board name","sv":"x"}]}})", kNameBefore,
     kMakerBefore},
    // Walked by index, an object's members are visited as an array's elements
    // are: in order, the later one winning, whatever their names.
    {"e_an_object_of_entries",
     R"({"Platform Information":{"e":{"first":{"n":"Board name","sv":"x"},"n":{"n":"Board manufacturer",)"
     R"("sv":"Orrin"},"third":{"n":"Board name","sv":"y"},"sv":"not an entry"}}})",
     "y", "Orrin"},
    {"e_a_string", R"({"Platform Information":{"e":"Board name"}})", kNameBefore, kMakerBefore},
    {"e_a_single_entry", R"({"Platform Information":{"e":{"n":"Board name","sv":"x"}}})", kNameBefore, kMakerBefore},
    {"entries_not_objects", document(R"("Board name",["Board name","x"],null,7)"), kNameBefore, kMakerBefore},
    {"entries_of_every_type_before_one", document(R"(null,1,"s",true,[],{},)" + entry("Board name", "KX-310")),
     "KX-310", kMakerBefore},
    {"empty_entry_list", document(""), kNameBefore, kMakerBefore},
};

class ParseCapability : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseCapability, FillsOnlyWhatTheDocumentHolds) {
    const ParseCase &c = GetParam();
    GuardedInfo g;
    parse_capability(c.text.c_str(), g.info);
    // Comparing with a std::string compares the text, not the pointers, and reads up to the
    // terminator, so a missing one fails here too.
    EXPECT_EQ(g.info.board_name.data(), c.board_name);
    EXPECT_EQ(g.info.manufacturer.data(), c.manufacturer);
    EXPECT_TRUE(g.guard_intact());
}

INSTANTIATE_TEST_SUITE_P(Documents, ParseCapability, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.label); });

TEST(ParseCapabilityInput, NullTextLeavesTheRecordUnchanged) {
    GuardedInfo g;
    parse_capability(nullptr, g.info);
    // Both sides are plain char pointers here, so EXPECT_STREQ is needed to compare the text.
    EXPECT_STREQ(g.info.board_name.data(), kNameBefore);
    EXPECT_STREQ(g.info.manufacturer.data(), kMakerBefore);
}

// About 10 MB of entries, with the identity at the far end: every entry is
// looked at, and the walk stays linear.
TEST(ParseCapabilityInput, HugeDocumentIsReadToTheEnd) {
    std::string entries;
    // One MiB more than the loop's limit, which the last entry passes by only a few dozen bytes,
    // so the string does not have to grow again.
    entries.reserve(11 << 20);
    // The counter makes every entry different; at 34 to 44 bytes each, this comes to roughly
    // 240,000 entries.
    for (int i = 0; entries.size() < (10u << 20); ++i)
        entries += entry("Sensor " + std::to_string(i), "reading " + std::to_string(i)) + ",";
    // Each entry above ends in a comma, so these two join on directly and close the list without a
    // stray one. A walk that stopped early would leave both starting texts in place.
    entries += entry("Board manufacturer", "Orrin") + "," + entry("Board name", "KX-310");
    GuardedInfo g;
    // The temporary document lives until the end of this statement, so the pointer stays valid for
    // the whole call.
    parse_capability(document(entries).c_str(), g.info);
    EXPECT_STREQ(g.info.board_name.data(), "KX-310");
    EXPECT_STREQ(g.info.manufacturer.data(), "Orrin");
}

}  // namespace
