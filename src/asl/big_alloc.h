// Storage of the engine's large arrays: a block of 8 MB or more is mapped
// on its own, aligned to 2 MB, with transparent huge pages asked for, so
// that filling it takes one page fault per 2 MB instead of 512 (the faults
// of fresh pages were a third of reading, compiling and setting up the
// Hessian of large models). Smaller blocks come from operator new: the
// heap's freed pages serve the next blocks of a few megabytes without
// faults, and each mapping costs system calls and, where the kernel has no
// free huge page at hand, compaction.
#ifndef NARVEL_BIG_ALLOC_H
#define NARVEL_BIG_ALLOC_H

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace narvel {

// Under AddressSanitizer every block comes from operator new, where its
// bounds are checked.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kBigBlocksMapped = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kBigBlocksMapped = false;
#else
inline constexpr bool kBigBlocksMapped = true;
#endif
#else
inline constexpr bool kBigBlocksMapped = true;
#endif

inline constexpr std::size_t kMapMin = std::size_t(8) << 20;
// Blocks of map_min bytes and more are mapped (when kBigBlocksMapped).
void* big_allocate(std::size_t bytes, std::size_t map_min);  // throws std::bad_alloc
void big_deallocate(void* p, std::size_t bytes, std::size_t map_min) noexcept;

template <class T, std::size_t MapMin = kMapMin>
struct BigAlloc {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = BigAlloc<U, MapMin>;
    };
    BigAlloc() = default;
    template <class U>
    BigAlloc(const BigAlloc<U, MapMin>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(big_allocate(n * sizeof(T), MapMin));
    }
    void deallocate(T* p, std::size_t n) noexcept { big_deallocate(p, n * sizeof(T), MapMin); }
    template <class U>
    bool operator==(const BigAlloc<U, MapMin>&) const noexcept {
        return true;
    }
};

template <class T>
using BigVec = std::vector<T, BigAlloc<T>>;

// A BigAlloc whose value-less construct leaves trivial elements unset, so
// that resize() makes room without zero-filling, for the reader's arrays
// (the file's bytes, the nodes: written element by element). The nodes' room
// is a guess from the file's size, mostly unused: blocks below 32 MB stay in
// the heap, whose pages a second read reuses. The file's bytes are all
// written: they take huge pages from kMapMin on.
inline constexpr std::size_t kReaderMapMin = std::size_t(32) << 20;
template <class T, std::size_t MapMin = kReaderMapMin>
struct UninitAlloc : BigAlloc<T, MapMin> {
    template <class U>
    struct rebind {
        using other = UninitAlloc<U, MapMin>;
    };
    UninitAlloc() = default;
    template <class U>
    UninitAlloc(const UninitAlloc<U, MapMin>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

}  // namespace narvel

#endif
