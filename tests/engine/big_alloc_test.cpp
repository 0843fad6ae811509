// The large arrays' storage: blocks either side of the mapped size, their
// alignment, growth that keeps the contents, and a refused size.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>

#include "big_alloc.h"

namespace {

using narvel::BigVec;

TEST(BigAlloc, BlocksEitherSideOfTheMappedSizeHoldWhatIsWritten) {
    constexpr std::size_t m = narvel::kMapMin, kMB = std::size_t(1) << 20;
    for (std::size_t bytes : {std::size_t(8), m - 8, m, m + 8, m + 5 * kMB + 24}) {
        const std::size_t n = bytes / sizeof(double);
        BigVec<double> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = double(i);
        if (n * sizeof(double) >= m && narvel::kBigBlocksMapped) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % (2 * kMB), 0u) << bytes;
        }
        double sum = 0;
        for (double x : v) sum += x;
        EXPECT_EQ(sum, double(n) * double(n - 1) / 2) << bytes;
    }
}

TEST(BigAlloc, GrowthAcrossTheMappedSizeKeepsTheContents) {
    BigVec<int32_t> v;
    for (int32_t i = 0; i < 6'000'000; ++i) v.push_back(i);  // crosses kMapMin, then regrows mapped blocks
    v.shrink_to_fit();
    bool same = true;
    for (int32_t i = 0; i < 6'000'000; ++i) same = same && v[size_t(i)] == i;
    EXPECT_TRUE(same);
    v.resize(10);  // shrink_to_fit below the mapped size moves it back to the heap
    v.shrink_to_fit();
    EXPECT_EQ(v[9], 9);
}

TEST(BigAlloc, ASizeNoMappingCanHoldIsRefused) {
    narvel::BigAlloc<double> a;
    EXPECT_THROW((void)a.allocate(std::size_t(-1) / 4), std::bad_alloc);  // beyond the address space
    if (narvel::kBigBlocksMapped) {
        EXPECT_THROW((void)a.allocate(std::size_t(1) << 58), std::bad_alloc);  // 2^61 bytes: mmap refuses
    }
}

}  // namespace
