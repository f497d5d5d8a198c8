// The loops of the overview accumulator's per-tile work: folding a tile's rows into column
// maxima and sums, folding groups of neighbouring columns into output voxels, and merging those
// into a plane's rows. They are built for baseline x86-64 and once more for processors with
// AVX2, whose wider vectors and unsigned 16-bit maximum they gain most from; the choice is made
// once, at run time. Both builds give the same results to the bit: the loops are integer ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::convert::dshelper_PRIV {

template <class T>
struct fold_kernels {
    // Folds n ≥ 1 rows of wx samples, stride apart, into their column maxima and sums.
    void (*rows32)(const T* row, std::size_t stride, std::uint32_t n, std::uint32_t wx, T* cmax,
                   std::uint32_t* csum);
    void (*rows64)(const T* row, std::size_t stride, std::uint32_t n, std::uint32_t wx, T* cmax,
                   std::uint64_t* csum);
    // Folds n ≥ 1 rows of 2 × groups samples, stride apart, straight into the maxima and the
    // 32-bit sums of their neighbouring column pairs, for sums known to fit 32 bits; where it is
    // null, rows32 and groups32to32[2] do the same in two steps.
    void (*rows_pairs32)(const T* row, std::size_t stride, std::uint32_t n, std::size_t groups,
                         T* omax, std::uint32_t* osum);
    // Index F of 1 to 4: folds groups of F neighbouring column maxima and sums into one each.
    // groups32to32 is for sums known to stay within 32 bits (a plane's narrow sums).
    void (*groups32to32[5])(const T* cmax, const std::uint32_t* csum, std::size_t groups, T* omax,
                            std::uint32_t* osum);
    void (*groups32[5])(const T* cmax, const std::uint32_t* csum, std::size_t groups, T* omax,
                        std::uint64_t* osum);
    // The same as groups32to32 for groups of any multiple f of 8 columns.
    void (*eights32to32)(const T* cmax, const std::uint32_t* csum, std::size_t groups,
                         std::uint32_t f, T* omax, std::uint32_t* osum);
    void (*groups64[5])(const T* cmax, const std::uint64_t* csum, std::size_t groups, T* omax,
                        std::uint64_t* osum);
    // Merges n maxima and sums into a plane row's MIP values and sums.
    void (*merge32)(T* mip, std::uint32_t* sum, const T* tmax, const std::uint32_t* tsum,
                    std::size_t n);
    void (*merge64)(T* mip, std::uint64_t* sum, const T* tmax, const std::uint64_t* tsum,
                    std::size_t n);
    // Adds the same number of input voxels to n neighbouring counts.
    void (*count8)(std::uint8_t* count, std::uint32_t add, std::size_t n);
    void (*count16)(std::uint16_t* count, std::uint32_t add, std::size_t n);
    void (*count32)(std::uint32_t* count, std::uint32_t add, std::size_t n);
};

// The loops for baseline x86-64 (or whatever the target's baseline is).
template <class T>
const fold_kernels<T>& portable_folds();

// The AVX2 loops; null where the processor (or the target) has no AVX2.
template <class T>
const fold_kernels<T>* avx2_folds();

// The AVX2 loops as built, whatever the processor; only avx2_folds() hands them out.
template <class T>
const fold_kernels<T>& avx2_table();

// The fastest loops this processor runs.
template <class T>
const fold_kernels<T>& best_folds();

} // namespace vorn::convert::dshelper_PRIV
