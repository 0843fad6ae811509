/*
 * Blocks that reach both map_min and 2 MB are mapped on their own, the rest come from operator
 * new. Nothing in a block records which, so freeing repeats the size test and needs the bytes and
 * map_min of the allocation.
 */
#include "big_alloc.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace narvel {
namespace {

constexpr std::size_t kHuge = std::size_t(2) << 20;

// Rounds up to a multiple of 2 MB (9 MB gives 10); the mask needs kHuge to be a power of two.
std::size_t mapped_size(std::size_t bytes) { return (bytes + kHuge - 1) & ~(kHuge - 1); }

}  // namespace

void* big_allocate(std::size_t bytes, std::size_t map_min) {
    if (!kBigBlocksMapped || bytes < std::max(map_min, kHuge)) return ::operator new(bytes);
    // Keeps the rounding and the extra huge page below from wrapping around.
    if (bytes > SIZE_MAX - 2 * kHuge) throw std::bad_alloc();
    const std::size_t size = mapped_size(bytes);
    // Map one huge page more than needed and trim to a 2 MB boundary.
    void* m = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(m);
    const std::uintptr_t start = (base + kHuge - 1) & ~std::uintptr_t(kHuge - 1);
    // With base at 3 MB and size 8 MB, start is 4 MB: 1 MB goes here and 1 MB behind 12 MB.
    if (start > base) munmap(m, start - base);
    if (const std::uintptr_t end = start + size, mend = base + size + kHuge; mend > end)
        munmap(reinterpret_cast<void*>(end), mend - end);
    void* p = reinterpret_cast<void*>(start);
    madvise(p, size, MADV_HUGEPAGE);  // advice only: without huge pages the block works as well
    return p;
}

void big_deallocate(void* p, std::size_t bytes, std::size_t map_min) noexcept {
    if (!p) return;
    if (!kBigBlocksMapped || bytes < std::max(map_min, kHuge))
        ::operator delete(p);
    else
        munmap(p, mapped_size(bytes));
}

}  // namespace narvel
