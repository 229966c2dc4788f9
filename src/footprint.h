// What start-up leaves resident that the supervision loop never uses again.
#pragma once

#include <atomic>
#include <cstddef>

// Gives back, before the loop begins: the heap's free pages and the stack
// below the caller's frame at once, and the mapped pages of code and
// read-only data that start-up touched right after the next fork (the first
// child's launch), in the parent. Call it from a shallow frame (main):
// everything deeper than the caller is taken to be done with.
void release_startup_memory();

// Gives back the stack pages below the caller's frame. A launch reaches far
// deeper than the loop otherwise goes (the launch plan's buffers, fork, the
// formatting of its message); the loop calls this after each one so that
// those pages do not stay resident until the next.
void release_unused_stack();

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
