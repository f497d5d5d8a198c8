// The bodies of the overview accumulator's loops (dshelper-fold.hh), included by each file that
// builds them for one instruction set. Isa is a type local to that file, so that the functions
// built with different code generation flags are distinct instantiations with internal linkage;
// for the same reason the loops call no function of another header. Isa::split_groups tells
// how the group folds are best written for that instruction set.
#pragma once

#include "convert/dshelper-fold.hh"

#include <cstddef>
#include <cstdint>

namespace vorn::convert::dshelper_PRIV {

template <class Isa, class T, class S>
void fold_rows(const T* __restrict row, std::size_t stride, std::uint32_t n, std::uint32_t wx,
               T* __restrict cmax, S* __restrict csum)
{
    for (std::uint32_t k = 0; k < wx; ++k) {
        cmax[k] = row[k];
        csum[k] = row[k];
    }
    for (std::uint32_t r = 1; r < n; ++r) {
        row += stride;
        for (std::uint32_t k = 0; k < wx; ++k) {
            const T v = row[k];
            cmax[k] = cmax[k] < v ? v : cmax[k];
            csum[k] += v;
        }
    }
}

// F is known at compile time, so the inner loops unroll. Where Isa::split_groups, the maxima and
// the sums go in loops of their own, which vectorise with AVX2; for baseline x86-64, which has
// no unsigned 16-bit maximum, the one loop of both vectorises more often.
// O is the type of the group sums: 64 bits, or 32 where the caller knows that they fit.
template <class Isa, std::uint32_t F, class T, class S, class O>
void fold_groups(const T* __restrict cmax, const S* __restrict csum, std::size_t groups,
                 T* __restrict omax, O* __restrict osum)
{
    if constexpr (Isa::split_groups) {
        for (std::size_t i = 0; i < groups; ++i) {
            T mx = cmax[i * F];
            for (std::uint32_t f = 1; f < F; ++f) {
                const T v = cmax[i * F + f];
                mx = mx < v ? v : mx;
            }
            omax[i] = mx;
        }
        for (std::size_t i = 0; i < groups; ++i) {
            O sm = csum[i * F];
            for (std::uint32_t f = 1; f < F; ++f)
                sm += csum[i * F + f];
            osum[i] = sm;
        }
    } else {
        for (std::size_t i = 0; i < groups; ++i) {
            T mx = cmax[i * F];
            O sm = csum[i * F];
            for (std::uint32_t f = 1; f < F; ++f) {
                const T v = cmax[i * F + f];
                mx = mx < v ? v : mx;
                sm += csum[i * F + f];
            }
            omax[i] = mx;
            osum[i] = sm;
        }
    }
}

// Groups of f columns, f known only at run time (a multiple of 8 where the loops are built for
// AVX2), with sums that fit 32 bits.
template <class Isa, class T>
void fold_eights(const T* __restrict cmax, const std::uint32_t* __restrict csum, std::size_t groups,
                 std::uint32_t f, T* __restrict omax, std::uint32_t* __restrict osum)
{
    for (std::size_t i = 0; i < groups; ++i) {
        T mx = 0;
        std::uint32_t sm = 0;
        for (std::size_t k = i * f; k < (i + 1) * f; ++k) {
            mx = mx < cmax[k] ? cmax[k] : mx;
            sm += csum[k];
        }
        omax[i] = mx;
        osum[i] = sm;
    }
}

template <class Isa, class T, class S>
void merge_row(T* __restrict mip, S* __restrict sum, const T* __restrict tmax,
               const S* __restrict tsum, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        mip[i] = mip[i] < tmax[i] ? tmax[i] : mip[i];
        sum[i] += tsum[i];
    }
}

template <class Isa, class C>
void add_counts(C* __restrict count, std::uint32_t add, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        count[i] = static_cast<C>(count[i] + add);
}

template <class Isa, class T>
constexpr fold_kernels<T> make_fold_kernels()
{
    using std::uint32_t;
    using std::uint64_t;
    return {fold_rows<Isa, T, uint32_t>,
            fold_rows<Isa, T, uint64_t>,
            nullptr,
            {nullptr, fold_groups<Isa, 1, T, uint32_t, uint32_t>,
             fold_groups<Isa, 2, T, uint32_t, uint32_t>, fold_groups<Isa, 3, T, uint32_t, uint32_t>,
             fold_groups<Isa, 4, T, uint32_t, uint32_t>},
            {nullptr, fold_groups<Isa, 1, T, uint32_t, uint64_t>,
             fold_groups<Isa, 2, T, uint32_t, uint64_t>, fold_groups<Isa, 3, T, uint32_t, uint64_t>,
             fold_groups<Isa, 4, T, uint32_t, uint64_t>},
            fold_eights<Isa, T>,
            {nullptr, fold_groups<Isa, 1, T, uint64_t, uint64_t>,
             fold_groups<Isa, 2, T, uint64_t, uint64_t>, fold_groups<Isa, 3, T, uint64_t, uint64_t>,
             fold_groups<Isa, 4, T, uint64_t, uint64_t>},
            merge_row<Isa, T, uint32_t>,
            merge_row<Isa, T, uint64_t>,
            add_counts<Isa, std::uint8_t>,
            add_counts<Isa, std::uint16_t>,
            add_counts<Isa, std::uint32_t>};
}

} // namespace vorn::convert::dshelper_PRIV
