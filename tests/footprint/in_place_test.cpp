// The fixed area that holds the loader's small records in felto's own data:
// blocks are handed out only while it is open, never overlap, keep malloc's
// alignment and their size, and it refuses what would not fit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "footprint.h"

namespace {

constexpr std::size_t kAlign = InPlaceArea::kAlign;

class Area : public testing::Test {
protected:
    alignas(kAlign) unsigned char bytes[256] = {};
    InPlaceArea area{bytes, sizeof bytes};
};

TEST_F(Area, TakesNothingWhileClosed) {
    EXPECT_EQ(area.take(8), nullptr);
    area.open();
    area.close();
    EXPECT_EQ(area.take(8), nullptr);
}

// The loader's two records of a missing library: an error text and the
// thread's record of it, both kept for good.
TEST_F(Area, HoldsTheRecordsOfAMissingLibraryApartAndAligned) {
    area.open();
    auto *text = static_cast<char *>(area.take(45));
    auto *record = static_cast<char *>(area.take(24));
    ASSERT_NE(text, nullptr);
    ASSERT_NE(record, nullptr);
    std::memset(text, 't', 45);
    std::memset(record, 'r', 24);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(text) % kAlign, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record) % kAlign, 0u);
    EXPECT_GE(record, text + 45);
    EXPECT_EQ(area.size_of(text), 45u);
    EXPECT_EQ(area.size_of(record), 24u);
    EXPECT_TRUE(area.holds(text));
    EXPECT_TRUE(area.holds(record + 23));
    EXPECT_EQ(text[44], 't');
}

struct SizeCase {
    std::size_t size;
    bool fits;
};

class AreaSizes : public Area, public testing::WithParamInterface<SizeCase> {};

// The header takes one alignment unit ahead of every block.
TEST_P(AreaSizes, TakesABlockOnlyWhereItFitsWhole) {
    area.open();
    void *block = area.take(GetParam().size);
    EXPECT_EQ(block != nullptr, GetParam().fits);
    if (block) {
        EXPECT_TRUE(area.holds(static_cast<unsigned char *>(block) + GetParam().size - 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AreaSizes,
                         testing::Values(SizeCase{0, true}, SizeCase{1, true}, SizeCase{256 - kAlign, true},
                                         SizeCase{256 - kAlign + 1, false}, SizeCase{256, false},
                                         SizeCase{SIZE_MAX, false}, SizeCase{SIZE_MAX - kAlign + 2, false}),
                         [](const testing::TestParamInfo<SizeCase> &i) {
                             return (i.param.size > 1024 ? std::string("huge") : std::to_string(i.param.size)) +
                                    (i.param.fits ? "_fits" : "_refused") + "_" + std::to_string(i.index);
                         });

// Each block takes its header (one alignment unit) and its size rounded up to
// whole units.
TEST_F(Area, RefusesWhatNoLongerFitsAndStaysFull) {
    area.open();
    ASSERT_NE(area.take(sizeof bytes - 3 * kAlign), nullptr);  // leaves two units
    EXPECT_EQ(area.take(2 * kAlign), nullptr);
    EXPECT_NE(area.take(kAlign), nullptr);  // exactly the two units left
    EXPECT_EQ(area.take(0), nullptr);
    EXPECT_EQ(area.take(1), nullptr);
}

TEST_F(Area, HoldsNothingOutsideItsBytes) {
    unsigned char elsewhere = 0;
    EXPECT_FALSE(area.holds(nullptr));
    EXPECT_FALSE(area.holds(&elsewhere));
    EXPECT_FALSE(area.holds(bytes + sizeof bytes));
    EXPECT_FALSE(area.holds(bytes - 1));
    EXPECT_TRUE(area.holds(bytes));
}

// A loaded library's constructor may start threads that allocate while the
// loader still holds the area open.
TEST(AreaThreads, BlocksTakenAtOnceNeverOverlap) {
    alignas(kAlign) static unsigned char bytes[64 * 1024];
    static InPlaceArea area(bytes, sizeof bytes);
    area.open();
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::vector<unsigned char *>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto *block = static_cast<unsigned char *>(area.take(24));
                if (block) std::memset(block, t, 24);
                taken[t].push_back(block);
            }
        });
    for (auto &thread : threads) thread.join();
    std::set<unsigned char *> all;
    for (int t = 0; t < kThreads; ++t)
        for (unsigned char *block : taken[t]) {
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(block[0], t);
            EXPECT_EQ(block[23], t);
            all.insert(block);
        }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
