// felto's malloc: the C library's, except for the small blocks asked for
// while gLoaderRecords is open, which that area hands out instead (see
// footprint.h for why). Linked into the executable only, never into a
// sanitizer build (the sanitizers bring their own malloc); see
// felto_use_own_malloc in CMakeLists.txt.
//
// The C library and the loader call malloc, free and realloc through these
// symbols. calloc and the aligned allocators stay the C library's own: their
// blocks never come from the area, and freeing them here reaches
// __libc_free like any other.
#include <cstddef>
#include <cstring>

// Beside a sanitizer's malloc this one would take over half the calls.
#if defined(__SANITIZE_ADDRESS__)
#error "felto's malloc is for the plain executable; leave it out of sanitizer builds"
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#error "felto's malloc is for the plain executable; leave it out of sanitizer builds"
#endif
#endif

#include "footprint.h"

extern "C" {
void *__libc_malloc(std::size_t size) noexcept;
void *__libc_realloc(void *block, std::size_t size) noexcept;
void __libc_free(void *block) noexcept;

void *malloc(std::size_t size) noexcept {
    if (void *block = gLoaderRecords.take(size)) return block;
    return __libc_malloc(size);
}

// A block of the area is never reused: the area is far larger than what it
// is open for.
void free(void *block) noexcept {
    if (!gLoaderRecords.holds(block)) __libc_free(block);
}

void *realloc(void *block, std::size_t size) noexcept {
    if (!gLoaderRecords.holds(block)) return __libc_realloc(block, size);
    void *moved = malloc(size);
    if (moved) {
        std::size_t kept = gLoaderRecords.size_of(block);
        std::memcpy(moved, block, kept < size ? kept : size);
    }
    return moved;
}
}
