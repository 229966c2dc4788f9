// What start-up leaves resident that the supervision loop never uses again.
#pragma once

#include <atomic>
#include <cstddef>

// Gives back, before the loop begins: the heap's free pages and the stack
// below the caller's frame at once; the mapped pages of code and read-only
// data that start-up touched go after the first launch (release_after_launch).
// Call it from a shallow frame (main): everything deeper than the caller is
// taken to be done with.
//
// What the loader writes before main cannot be given back, so it is kept
// small: among it is one record (some 24 bytes) for every C library symbol
// version the executable needs, in an area whose first page is nearly full
// on machines with many hardware-capability folders to search. felto calls
// no function only for what its wrapper adds (see for_each_dir_entry), and
// the release below needs no fork handler.
void release_startup_memory();

// Gives back what a launch leaves behind in the parent. The first time after
// release_startup_memory, the pages of code and read-only data that start-up
// touched: the child execs on one core meanwhile, so its start does not wait
// for the kernel's work. Every time, the stack pages below the caller's frame:
// a launch reaches far deeper than the loop otherwise goes (the launch plan's
// buffers, fork, the formatting of its message), and those pages would stay
// resident until the next launch.
void release_after_launch();

// A fixed area handing out small blocks that are never reused: what a
// malloc call gets while the area is open, where a heap would otherwise have
// to begin for a few bytes and could never be given back. Blocks start at
// the alignment malloc guarantees, behind a header that keeps their size.
// Taking is safe from any thread; a block is taken only while the area is
// open, holds() and size_of() answer whether it is open or not.
class InPlaceArea {
public:
    static constexpr std::size_t kAlign = alignof(std::max_align_t);

    constexpr InPlaceArea(unsigned char *bytes, std::size_t size) : bytes_(bytes), size_(size) {}
    InPlaceArea(const InPlaceArea &) = delete;
    InPlaceArea &operator=(const InPlaceArea &) = delete;

    void open() { open_.store(true, std::memory_order_relaxed); }
    void close() { open_.store(false, std::memory_order_relaxed); }
    // A block of at least size bytes, or null when closed or too full.
    void *take(std::size_t size);
    bool holds(const void *block) const;
    // The size asked for when the block was taken; block must be held.
    std::size_t size_of(const void *block) const;

private:
    unsigned char *bytes_;
    std::size_t size_;
    std::atomic<std::size_t> used_{0};
    std::atomic<bool> open_{false};
};

// The area felto's own malloc takes from (footprint_malloc.cpp, linked into
// the executable only). It is open while the hardware library is being
// opened: the loader reports a library that cannot be found through malloc
// (an error text and a record glibc keeps for the life of the thread), and
// the first malloc of a process sets up a heap page, with malloc's cache in
// it, that stays for good. Those few bytes fit in a page felto's own data
// already holds.
extern InPlaceArea gLoaderRecords;

// Keeps gLoaderRecords open for its lifetime.
class LoaderRecordsInPlace {
public:
    LoaderRecordsInPlace() { gLoaderRecords.open(); }
    ~LoaderRecordsInPlace() { gLoaderRecords.close(); }
    LoaderRecordsInPlace(const LoaderRecordsInPlace &) = delete;
    LoaderRecordsInPlace &operator=(const LoaderRecordsInPlace &) = delete;
};
