// The overview accumulator's loops built with AVX2 (this file's compile flags); reached only
// through avx2_folds(), which asks the processor first.
#if defined(__x86_64__)
#include "convert/dshelper-fold-loops.hh"

#include <immintrin.h>

namespace vorn::convert::dshelper_PRIV {
namespace {
struct avx2_isa {
    static constexpr bool split_groups = true;
};

// The column sums of 8 samples at p, widened to 32 bits.
inline __m256i widen8(const unsigned short* p)
{
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline __m256i widen8(const unsigned char* p)
{
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

inline __m256i max_of(__m256i a, __m256i b, unsigned short)
{
    return _mm256_max_epu16(a, b);
}

inline __m256i max_of(__m256i a, __m256i b, unsigned char)
{
    return _mm256_max_epu8(a, b);
}

// fold_rows with 32-bit sums, a vector of columns at a time: the maxima and sums of all n rows
// stay in registers and are stored once, where the plain loop stores and reloads them per row.
template <class T>
void fold_rows_in_registers(const T* row, std::size_t stride, std::uint32_t n, std::uint32_t wx,
                            T* cmax, std::uint32_t* csum)
{
    constexpr std::uint32_t lanes = 32 / sizeof(T), quarters = lanes / 8;
    std::uint32_t k = 0;
    for (; k + lanes <= wx; k += lanes) {
        const T* p = row + k;
        __m256i mx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i sum[quarters];
        for (std::uint32_t q = 0; q < quarters; ++q)
            sum[q] = widen8(p + 8 * q);
        for (std::uint32_t r = 1; r < n; ++r) {
            p += stride;
            mx = max_of(mx, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), T{});
            for (std::uint32_t q = 0; q < quarters; ++q)
                sum[q] = _mm256_add_epi32(sum[q], widen8(p + 8 * q));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cmax + k), mx);
        for (std::uint32_t q = 0; q < quarters; ++q)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(csum + k + 8 * q), sum[q]);
    }
    if (k < wx)
        fold_rows<avx2_isa, T, std::uint32_t>(row + k, stride, n, wx - k, cmax + k, csum + k);
}

template <class T>
constexpr fold_kernels<T> wide_kernels()
{
    fold_kernels<T> k = make_fold_kernels<avx2_isa, T>();
    k.rows32 = fold_rows_in_registers<T>;
    return k;
}

template <class T>
constexpr fold_kernels<T> wide_table = wide_kernels<T>();
} // namespace

template <class T>
const fold_kernels<T>& avx2_table()
{
    return wide_table<T>;
}

template const fold_kernels<unsigned char>& avx2_table();
template const fold_kernels<unsigned short>& avx2_table();

} // namespace vorn::convert::dshelper_PRIV
#endif
