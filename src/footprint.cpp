// Start-up reads felto.ini, loads and queries the hardware library and parses
// its document with cJSON: code paths and stack depth that the supervision
// loop never needs again, yet whose pages would stay resident for the life of
// the process. Nothing here frees memory in use: free heap pages, stack pages
// below every live frame, and clean pages of read-only mappings, which the
// kernel fills in again from the page cache on their next use.
#include "footprint.h"

#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace {

// How far below the caller start-up may have reached: its deepest path, the
// loader's, uses some tens of KiB. Nothing else lies there: the kernel places
// the mappings it chooses addresses for at least 128 MiB below the stack's
// top, and madvise passes over addresses that nothing maps.
constexpr std::uintptr_t kStartupStackReach = 256 * 1024;

std::uintptr_t page_size() {
    return static_cast<std::uintptr_t>(::getauxval(AT_PAGESZ));
}

std::uintptr_t page_floor(std::uintptr_t address) { return address & ~(page_size() - 1); }
std::uintptr_t page_ceil(std::uintptr_t address) { return page_floor(address + page_size() - 1); }

void drop_pages(std::uintptr_t from, std::uintptr_t to) {
    if (to > from) ::madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
}

// The page of this frame and the one below it stay, for the calls made from
// here; every page below them belongs to frames that have returned.
__attribute__((noinline)) void release_stack_below_caller() {
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::uintptr_t keep_from = page_floor(here) - page_size();
    drop_pages(keep_from > kStartupStackReach ? keep_from - kStartupStackReach : 0, keep_from);
}

// An object whose code was relocated in place has written (private) pages
// among its read-only ones; those must never be dropped.
bool has_text_relocations(const dl_phdr_info &object) {
    for (int i = 0; i < object.dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = object.dlpi_phdr[i];
        if (segment.p_type != PT_DYNAMIC) continue;
        const auto *entry = reinterpret_cast<const ElfW(Dyn) *>(object.dlpi_addr + segment.p_vaddr);
        for (; entry->d_tag != DT_NULL; ++entry)
            if (entry->d_tag == DT_TEXTREL || (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL)))
                return true;
    }
    return false;
}

struct PageRange {
    std::uintptr_t from;
    std::uintptr_t to;
};

// The whole pages that a segment is mapped on.
PageRange pages_of(const dl_phdr_info &object, const ElfW(Phdr) &segment) {
    std::uintptr_t start = object.dlpi_addr + segment.p_vaddr;
    return {page_floor(start), page_ceil(start + segment.p_memsz)};
}

// A page that a read-only segment shares with a writable one is mapped
// writable (the writable segment is mapped last), and may have been written.
PageRange without_writable_pages(const dl_phdr_info &object, PageRange range) {
    for (int i = 0; i < object.dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = object.dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_W)) continue;
        PageRange writable = pages_of(object, segment);
        if (writable.from >= range.to || writable.to <= range.from) continue;
        if (writable.from > range.from)
            range.to = writable.from;
        else
            range.from = writable.to;
    }
    return range;
}

// The vDSO is the kernel's: its ELF header is where the kernel says it put it.
bool is_vdso(const dl_phdr_info &object) {
    for (int i = 0; i < object.dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = object.dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && segment.p_offset == 0)
            return object.dlpi_addr + segment.p_vaddr == ::getauxval(AT_SYSINFO_EHDR);
    }
    return false;
}

// The read-only segments of one loaded object. Relocated read-only data
// (RELRO) lies inside a writable segment and stays with it. The vDSO is left
// alone.
int drop_read_only_segments(dl_phdr_info *object, std::size_t, void *) {
    if (is_vdso(*object) || has_text_relocations(*object)) return 0;
    for (int i = 0; i < object->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = object->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W)) continue;
        PageRange range = without_writable_pages(*object, pages_of(*object, segment));
        drop_pages(range.from, range.to);
    }
    return 0;
}

}  // namespace

void release_startup_memory() {
    ::malloc_trim(0);
    release_stack_below_caller();
    ::dl_iterate_phdr(drop_read_only_segments, nullptr);
}
