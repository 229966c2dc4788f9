// felto's malloc, linked into this test as into felto: the C library's own
// unless the loader's area is open, and able to free and grow what the area
// handed out. The loader's report of a missing library lands in the area.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "footprint.h"

namespace {

// Called through a pointer, so that the compiler cannot pair or drop the calls.
void *(*volatile allocate)(std::size_t) = std::malloc;
void *(*volatile grow)(void *, std::size_t) = std::realloc;
void (*volatile release)(void *) = std::free;

TEST(FeltoMalloc, IsTheCLibrarysWhileTheAreaIsClosed) {
    void *block = allocate(45);
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(gLoaderRecords.holds(block));
    release(block);
}

// One test touches the area: its blocks are never handed out twice.
TEST(FeltoMalloc, KeepsTheLoadersRecordsInTheAreaAndHandlesThemLikeAnyBlock) {
    void *missing = nullptr;
    void *text = nullptr;
    void *spare = nullptr;
    {
        LoaderRecordsInPlace in_place;
        missing = ::dlopen("libfelto-test-no-such-library.so", RTLD_LAZY);
        text = allocate(10);
        spare = allocate(10);
    }
    EXPECT_EQ(missing, nullptr);
    ASSERT_TRUE(gLoaderRecords.holds(text)) << "a block taken while the area was open";
    std::memcpy(text, "123456789", 10);

    // The C library frees the loader's records once the error has been
    // read twice; the C library's own free would abort on them.
    const char *error = ::dlerror();
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("libfelto-test-no-such-library.so"), std::string::npos) << error;
    EXPECT_EQ(::dlerror(), nullptr);
    release(spare);

    void *grown = grow(text, 4096);
    ASSERT_NE(grown, nullptr);
    EXPECT_FALSE(gLoaderRecords.holds(grown)) << "the area is closed: the grown block is the heap's";
    EXPECT_STREQ(static_cast<char *>(grown), "123456789");
    release(grown);
    release(nullptr);
}

}  // namespace
