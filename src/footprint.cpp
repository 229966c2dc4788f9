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

struct Pages {
    std::uintptr_t size;  // of one page
    std::uintptr_t vdso;  // where the kernel put its vDSO
};

void drop_pages(std::uintptr_t from, std::uintptr_t to) {
    if (to > from) ::madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
}

// How far below this frame the calls made from it reach: madvise's own
// wrapper and the system call entry, a few words. Pages below that belong to
// frames that have returned.
constexpr std::uintptr_t kOwnCallsReach = 512;

// Never inlined, so that its frame lies below every live frame of its callers.
__attribute__((noinline)) void release_stack_below_caller(std::uintptr_t page) {
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::uintptr_t keep_from = (here - kOwnCallsReach) & -page;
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

// The read-only segments of one loaded object, on the whole pages they are
// mapped on, with one call for each stretch of adjacent ones (the kernel's
// work per call is what start-up waits for). A page that they share with the
// writable segments is mapped writable (those are mapped last) and may have
// been written, so only what lies below the writable pages is dropped.
// Relocated read-only data (RELRO) lies inside a writable segment and stays
// with it. The vDSO (linked at address 0, so loaded where the kernel put it)
// is the kernel's.
int drop_read_only_segments(dl_phdr_info *object, std::size_t, void *data) {
    const Pages &pages = *static_cast<const Pages *>(data);
    if (object->dlpi_addr == pages.vdso || has_text_relocations(*object)) return 0;
    const ElfW(Phdr) *first = object->dlpi_phdr, *end = first + object->dlpi_phnum;
    std::uintptr_t writable_from = UINTPTR_MAX;
    for (const ElfW(Phdr) *segment = first; segment != end; ++segment) {
        std::uintptr_t from = (object->dlpi_addr + segment->p_vaddr) & -pages.size;
        if (segment->p_type == PT_LOAD && (segment->p_flags & PF_W) && from < writable_from) writable_from = from;
    }
    std::uintptr_t stretch_from = 0, stretch_to = 0;
    for (const ElfW(Phdr) *segment = first; segment != end; ++segment) {
        if (segment->p_type != PT_LOAD || (segment->p_flags & PF_W)) continue;
        std::uintptr_t from = (object->dlpi_addr + segment->p_vaddr) & -pages.size;
        std::uintptr_t to = (object->dlpi_addr + segment->p_vaddr + segment->p_memsz + pages.size - 1) & -pages.size;
        if (from != stretch_to) {
            drop_pages(stretch_from, stretch_to < writable_from ? stretch_to : writable_from);
            stretch_from = from;
        }
        stretch_to = to;
    }
    drop_pages(stretch_from, stretch_to < writable_from ? stretch_to : writable_from);
    return 0;
}

// Set by release_startup_memory, cleared by the first launch's release.
bool mappings_due = false;

void drop_startup_mappings() {
    Pages pages{::getauxval(AT_PAGESZ), ::getauxval(AT_SYSINFO_EHDR)};
    ::dl_iterate_phdr(drop_read_only_segments, &pages);
}

// Room for the loader's report of a hardware library that is not there (two
// blocks of some tens of bytes), with space to spare.
constexpr std::size_t kLoaderRecordsSize = 256;
alignas(InPlaceArea::kAlign) unsigned char loader_records[kLoaderRecordsSize];

constexpr std::size_t round_up(std::size_t size, std::size_t to) { return (size + to - 1) / to * to; }

}  // namespace

constinit InPlaceArea gLoaderRecords(loader_records, kLoaderRecordsSize);

void *InPlaceArea::take(std::size_t size) {
    if (!open_.load(std::memory_order_relaxed) || size > size_) return nullptr;
    std::size_t need = kAlign + round_up(size, kAlign);
    std::size_t at = used_.load(std::memory_order_relaxed);
    do {
        if (need > size_ - at) return nullptr;
    } while (!used_.compare_exchange_weak(at, at + need, std::memory_order_relaxed));
    unsigned char *block = bytes_ + at + kAlign;
    *reinterpret_cast<std::size_t *>(block - kAlign) = size;
    return block;
}

bool InPlaceArea::holds(const void *block) const {
    auto at = reinterpret_cast<std::uintptr_t>(block), base = reinterpret_cast<std::uintptr_t>(bytes_);
    return at - base < size_;
}

std::size_t InPlaceArea::size_of(const void *block) const {
    return *reinterpret_cast<const std::size_t *>(static_cast<const unsigned char *>(block) - kAlign);
}

void release_startup_memory() {
    ::malloc_trim(0);
    release_stack_below_caller(::getauxval(AT_PAGESZ));
    mappings_due = true;
}

// The mappings go first: walking them reaches below the caller too.
void release_after_launch() {
    if (mappings_due) {
        mappings_due = false;
        drop_startup_mappings();
    }
    release_stack_below_caller(::getauxval(AT_PAGESZ));
}
