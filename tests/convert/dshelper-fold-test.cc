// The overview accumulator's loops in both builds, baseline and AVX2, on the same random inputs:
// they must agree to the bit, remainders of the vector loops and values at the top of the range
// included. (The accumulator's own tests check the build this processor runs against a plain
// reference.)
#include "convert/dshelper-fold.hh"
#include "vorn-test/seed.hh"

#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace vorn::convert::dshelper_PRIV;

template <class V>
std::vector<V> random_values(std::mt19937& rng, std::size_t n, std::uint64_t most)
{
    // The distribution draws 64-bit values because the standard doesn't define it for 8-bit types.
    // The cast loses nothing as long as most fits in V.
    std::uniform_int_distribution<std::uint64_t> value(0, most);
    std::vector<V> v(n);
    for (auto& x : v)
        x = static_cast<V>(value(rng));
    return v;
}

// Kernels a are the reference and b the build under test. S picks the 32-bit or 64-bit sum kernels
// at compile time. Each stage gives both builds the same input and separate output buffers, then
// compares these whole.
template <class T, class S>
void rows_and_groups_agree(const fold_kernels<T>& a, const fold_kernels<T>& b, std::mt19937& rng,
                           std::uint32_t wx, std::uint32_t n)
{
    SCOPED_TRACE(testing::Message() << sizeof(T) * 8 << " bit, sums of " << sizeof(S) * 8
                                    << " bits, " << wx << " columns, " << n << " rows");
    constexpr std::uint64_t top = std::numeric_limits<T>::max();
    // Five more random samples follow the wx columns of each row, so a build that reads beyond the
    // row is likely to give a different maximum or sum.
    const std::size_t stride = wx + 5;
    const auto rows = random_values<T>(rng, stride * n, top);
    // With if constexpr only one return remains in each instantiation, so the deduced type can be
    // that of rows32 or of rows64.
    auto rows_of = [](const fold_kernels<T>& k) {
        if constexpr (sizeof(S) == 4)
            return k.rows32;
        else
            return k.rows64;
    };
    std::vector<T> max_a(wx), max_b(wx);
    std::vector<S> sum_a(wx), sum_b(wx);
    rows_of(a)(rows.data(), stride, n, wx, max_a.data(), sum_a.data());
    rows_of(b)(rows.data(), stride, n, wx, max_b.data(), sum_b.data());
    EXPECT_EQ(max_a, max_b);
    EXPECT_EQ(sum_a, sum_b);
    // Rows and column pairs in one pass, against the two steps of the plain loops.
    if constexpr (sizeof(S) == 4)
        if (b.rows_pairs32) {
            // An odd last column belongs to no pair: wx = 3 gives one group, wx = 1 none.
            const std::size_t groups = wx / 2;
            // The element past the last group holds 7 in both buffers, so a build that writes one
            // group too many shows up in the comparison.
            std::vector<T> omax_a(groups + 1, 7), omax_b(groups + 1, 7);
            std::vector<std::uint32_t> osum_a(groups + 1, 7), osum_b(groups + 1, 7);
            // max_a and sum_a still hold the earlier results. The comparison below works only if
            // rows32 replaces them instead of adding to them.
            a.rows32(rows.data(), stride, n, wx, max_a.data(), sum_a.data());
            a.groups32to32[2](max_a.data(), sum_a.data(), groups, omax_a.data(), osum_a.data());
            b.rows_pairs32(rows.data(), stride, n, groups, omax_b.data(), osum_b.data());
            EXPECT_EQ(omax_a, omax_b) << "rows and pairs";
            EXPECT_EQ(osum_a, osum_b) << "rows and pairs";
        }
    // 32-bit column sums over their whole range, so that the 64-bit sums of a group pass 2^32;
    // 64-bit ones as large as their type holds for four columns. The maxima lie near the top of
    // T's range, where a signed comparison goes wrong.
    const auto sums = random_values<S>(rng, wx,
                                       sizeof(S) == 4 ? std::numeric_limits<S>::max()
                                                      : std::numeric_limits<S>::max() / 4);
    // Even columns become top minus 0 to 2, so 253 to 255 for 8 bits, which are -3 to -1 if read
    // as signed. Odd columns keep any value, so groups mix both kinds.
    auto near_top = random_values<T>(rng, wx, top);
    for (std::size_t k = 0; k < wx; k += 2)
        near_top[k] = static_cast<T>(top - near_top[k] % 3);
    // Sums of 32 bits that fit 32 bits in groups of four, for the folds into 32-bit sums.
    const auto small_sums = random_values<std::uint32_t>(rng, wx, UINT32_MAX / 4);
    for (const std::vector<T>* cmax : {&max_a, &near_top})
        for (std::uint32_t f = 1; f <= 4; ++f) {
            SCOPED_TRACE(testing::Message() << "groups of " << f);
            // Columns beyond the last full group are left out: wx = 31 in threes gives 10 groups
            // and skips column 30.
            const std::size_t groups = wx / f;
            std::vector<T> omax_a(groups + 1, 7), omax_b(groups + 1, 7);
            std::vector<std::uint64_t> osum_a(groups + 1, 7), osum_b(groups + 1, 7);
            if constexpr (sizeof(S) == 4) {
                a.groups32[f](cmax->data(), sums.data(), groups, omax_a.data(), osum_a.data());
                b.groups32[f](cmax->data(), sums.data(), groups, omax_b.data(), osum_b.data());
                std::vector<std::uint32_t> nsum_a(groups + 1, 7), nsum_b(groups + 1, 7);
                std::vector<T> nmax_a(groups + 1, 7), nmax_b(groups + 1, 7);
                a.groups32to32[f](cmax->data(), small_sums.data(), groups, nmax_a.data(),
                                  nsum_a.data());
                b.groups32to32[f](cmax->data(), small_sums.data(), groups, nmax_b.data(),
                                  nsum_b.data());
                EXPECT_EQ(nmax_a, nmax_b);
                // Maxima don't depend on the sums passed in or on their output width, so both
                // kinds of fold must give the same ones.
                EXPECT_EQ(nmax_a, omax_a);
                EXPECT_EQ(nsum_a, nsum_b);
            } else {
                a.groups64[f](cmax->data(), sums.data(), groups, omax_a.data(), osum_a.data());
                b.groups64[f](cmax->data(), sums.data(), groups, omax_b.data(), osum_b.data());
            }
            EXPECT_EQ(omax_a, omax_b);
            EXPECT_EQ(osum_a, osum_b);
        }
    // Groups of 8 and 16 columns, 32-bit sums.
    for (std::uint32_t f : {8u, 16u}) {
        SCOPED_TRACE(testing::Message() << "groups of " << f);
        const std::size_t groups = wx / f;
        std::vector<T> omax_a(groups + 1, 7), omax_b(groups + 1, 7);
        std::vector<std::uint32_t> osum_a(groups + 1, 7), osum_b(groups + 1, 7);
        // Eight or more sums of up to 2^30 - 1 can pass 2^32, so the builds must agree even where
        // a 32-bit result can't hold the total.
        a.eights32to32(near_top.data(), small_sums.data(), groups, f, omax_a.data(), osum_a.data());
        b.eights32to32(near_top.data(), small_sums.data(), groups, f, omax_b.data(), osum_b.data());
        EXPECT_EQ(omax_a, omax_b);
        EXPECT_EQ(osum_a, osum_b);
        // The sums going in are the same as before, so only the maxima are compared this time.
        a.eights32to32(max_a.data(), small_sums.data(), groups, f, omax_a.data(), osum_a.data());
        b.eights32to32(max_a.data(), small_sums.data(), groups, f, omax_b.data(), osum_b.data());
        EXPECT_EQ(omax_a, omax_b);
    }
    // Merging into a plane row, and the counts.
    const auto tmax = random_values<T>(rng, wx, top);
    // Each side is at most half the type's maximum, so a merged sum still fits: 2 × 2147483647 =
    // 4294967294 for 32 bits.
    const auto tsum = random_values<S>(rng, wx, std::numeric_limits<S>::max() / 2);
    // Merging works in place, so each build needs its own copy of the same starting row.
    auto mip_a = random_values<T>(rng, wx, top), mip_b = mip_a;
    auto psum_a = random_values<S>(rng, wx, std::numeric_limits<S>::max() / 2), psum_b = psum_a;
    if constexpr (sizeof(S) == 4) {
        a.merge32(mip_a.data(), psum_a.data(), tmax.data(), tsum.data(), wx);
        b.merge32(mip_b.data(), psum_b.data(), tmax.data(), tsum.data(), wx);
    } else {
        a.merge64(mip_a.data(), psum_a.data(), tmax.data(), tsum.data(), wx);
        b.merge64(mip_b.data(), psum_b.data(), tmax.data(), tsum.data(), wx);
    }
    EXPECT_EQ(mip_a, mip_b);
    EXPECT_EQ(psum_a, psum_b);
    auto c8_a = random_values<std::uint8_t>(rng, wx, 200), c8_b = c8_a;
    auto c16_a = random_values<std::uint16_t>(rng, wx, 60'000), c16_b = c16_a;
    auto c32_a = random_values<std::uint32_t>(rng, wx, 1u << 30), c32_b = c32_a;
    // At n = 40 the argument is 160. A start of 200 plus 160 passes 255 in the 8-bit counts, while
    // 60,000 + 160 and 2^30 + 160 fit their types.
    a.count8(c8_a.data(), 4 * n, wx);
    b.count8(c8_b.data(), 4 * n, wx);
    a.count16(c16_a.data(), 4 * n, wx);
    b.count16(c16_b.data(), 4 * n, wx);
    a.count32(c32_a.data(), 4 * n, wx);
    b.count32(c32_b.data(), 4 * n, wx);
    EXPECT_EQ(c8_a, c8_b);
    EXPECT_EQ(c16_a, c16_b);
    EXPECT_EQ(c32_a, c32_b);
}

template <class T>
void builds_agree(std::mt19937& rng)
{
    const fold_kernels<T>* wide = avx2_folds<T>();
    // The skip returns from this function only, so the caller still goes on to the next sample
    // type.
    if (!wide)
        GTEST_SKIP() << "this processor has no AVX2";
    const fold_kernels<T>& plain = portable_folds<T>();
    EXPECT_EQ(&best_folds<T>(), wide);
    // Only the 16-bit AVX2 table has this kernel, hence the null check before its use above.
    EXPECT_EQ(wide->rows_pairs32 != nullptr, sizeof(T) == 2);
    // An AVX2 register holds 32 samples of 8 bits or 16 of 16 bits. The widths lie below, at and
    // just beyond multiples of these, and the smallest leave some group sizes with no group at
    // all.
    for (std::uint32_t wx : {1u, 2u, 3u, 15u, 31u, 33u, 64u, 95u, 140u, 257u, 300u, 2048u})
        for (std::uint32_t n : {1u, 2u, 3u, 7u, 40u}) {
            rows_and_groups_agree<T, std::uint32_t>(plain, *wide, rng, wx, n);
            rows_and_groups_agree<T, std::uint64_t>(plain, *wide, rng, wx, n);
        }
}

TEST(DshelperFold, BaselineAndAvx2BuildsAgree)
{
    // Both sample types draw from one generator, so the 16-bit inputs depend on how many values
    // the 8-bit run took.
    auto rng = vorn::test::seeded_rng();
    builds_agree<unsigned char>(rng);
    builds_agree<unsigned short>(rng);
}

} // namespace
