// Giving back what start-up left resident: stack below the caller and the
// mapped pages of read-only code and data go, while everything in use (live
// frames, written data, relocated pointers, the heap) stays as it was.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emulation.h"
#include "felto_run.h"
#include "footprint.h"
#include "proc.h"

namespace {

std::uintptr_t page_of(const void *address) {
    auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return reinterpret_cast<std::uintptr_t>(address) & ~(page - 1);
}

// Whether the page holding address has memory behind it now (mincore sees
// anonymous memory such as the stack).
bool stack_page_resident(std::uintptr_t address) {
    unsigned char state = 0;
    if (::mincore(reinterpret_cast<void *>(page_of(reinterpret_cast<void *>(address))), 1, &state) != 0) return false;
    return state & 1;
}

// Whether the page holding address is mapped into this process now: the
// page-table entry's "present" bit.
bool page_mapped(const void *address) {
    return felto_test::page_present(::getpid(), reinterpret_cast<unsigned long>(address));
}

// Writes over 64 KiB of stack below its caller, as start-up's deep calls
// do, and tells where that stretch began.
__attribute__((noinline)) std::uintptr_t use_deep_stack() {
    volatile char deep[64 * 1024];
    for (std::size_t i = 0; i < sizeof deep; i += 256) deep[i] = 1;
    return reinterpret_cast<std::uintptr_t>(&deep[0]);
}

int written_at_run_time;
int initialised = 42;
int (*const relocated)(const char *) = &std::atoi;

TEST(StartupRelease, StackBelowTheCallerIsGivenBackAndLiveFramesKept) {
    char live[512];
    std::memset(live, 'k', sizeof live);
    std::uintptr_t deep = use_deep_stack();
    ASSERT_TRUE(stack_page_resident(deep));
    release_startup_memory();
    EXPECT_FALSE(stack_page_resident(deep));
    EXPECT_FALSE(stack_page_resident(deep + 32 * 1024));
    EXPECT_EQ(std::string(live, sizeof live), std::string(sizeof live, 'k'));
}

// The stand-in library's code runs once and then not again, so nothing but
// the release can take its page out of the process. Start-up does not wait
// for it: the pages go after the first launch, while the child execs.
TEST(StartupRelease, ReadOnlyMappingsAreGivenBackAfterTheFirstLaunchAndWrittenDataKept) {
    // Set by the cross build's test runs: qemu's user-mode emulator takes
    // MADV_DONTNEED on a file mapping as a hint, and ignores it.
    if (felto_test::emulator())
        GTEST_SKIP() << "under " << felto_test::emulator() << " read-only pages are not given back";
    void *library = ::dlopen((felto_test::stub_dir() + "/libKivoIoT.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto *initialize = reinterpret_cast<int (*)()>(::dlsym(library, "KivoIoTInitialize"));
    ASSERT_NE(initialize, nullptr);
    EXPECT_EQ(initialize(), 0);
    ASSERT_TRUE(page_mapped(reinterpret_cast<const void *>(initialize)));
    written_at_run_time = 7;
    char *heap = ::strdup("heap block");

    release_startup_memory();
    EXPECT_TRUE(page_mapped(reinterpret_cast<const void *>(initialize)));
    release_after_launch();

    EXPECT_FALSE(page_mapped(reinterpret_cast<const void *>(initialize)));
    EXPECT_EQ(written_at_run_time, 7);
    EXPECT_EQ(initialised, 42);
    EXPECT_EQ(relocated, &std::atoi);
    EXPECT_EQ(relocated("310"), 310);
    EXPECT_STREQ(heap, "heap block");
    std::free(heap);
    auto *uninitialize = reinterpret_cast<int (*)()>(::dlsym(library, "KivoIoTUninitialize"));
    ASSERT_NE(uninitialize, nullptr);
    EXPECT_EQ(uninitialize(), 0);  // its code comes back on first use
    ::dlclose(library);
}

}  // namespace
