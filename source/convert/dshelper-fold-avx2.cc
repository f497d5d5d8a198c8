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

// 8 samples at p, widened to 32 bits.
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

// Eight 32-bit values that fit T, narrowed and stored at p.
inline void store8(unsigned short* p, __m256i v)
{
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(v, v), 0b1000);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
}

inline void store8(unsigned char* p, __m256i v)
{
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(v, v), 0b1000);
    const __m128i low = _mm256_castsi256_si128(packed);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(low, low));
}

// The first, second and third of each group of three among 24 consecutive 32-bit values held
// in a, b and c: each lane comes from the vector that holds it, then the lanes go in order.
struct thirds {
    __m256i first, second, third;
};

inline thirds split_thirds(__m256i a, __m256i b, __m256i c)
{
    const __m256i first = _mm256_blend_epi32(_mm256_blend_epi32(a, b, 0b10010010), c, 0b00100100);
    const __m256i second = _mm256_blend_epi32(_mm256_blend_epi32(a, b, 0b00100100), c, 0b01001001);
    const __m256i third = _mm256_blend_epi32(_mm256_blend_epi32(a, b, 0b01001001), c, 0b10010010);
    return {_mm256_permutevar8x32_epi32(first, _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5)),
            _mm256_permutevar8x32_epi32(second, _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6)),
            _mm256_permutevar8x32_epi32(third, _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7))};
}

// fold_groups of three columns with 32-bit column sums, eight groups at a time: the compiler
// does not vectorise the stride of three on its own. 64-bit group sums are added in 64 bits, as
// the plain loop adds them.
template <class T, class O>
void fold_threes(const T* __restrict cmax, const std::uint32_t* __restrict csum, std::size_t groups,
                 T* __restrict omax, O* __restrict osum)
{
    std::size_t i = 0;
    for (; i + 8 <= groups; i += 8) {
        const T* m = cmax + 3 * i;
        const thirds mx = split_thirds(widen8(m), widen8(m + 8), widen8(m + 16));
        store8(omax + i, _mm256_max_epu32(_mm256_max_epu32(mx.first, mx.second), mx.third));
        const std::uint32_t* s = csum + 3 * i;
        const thirds sm =
            split_thirds(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 8)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 16)));
        if constexpr (sizeof(O) == 4) {
            const __m256i total = _mm256_add_epi32(_mm256_add_epi32(sm.first, sm.second), sm.third);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(osum + i), total);
        } else {
            auto wide = [](__m256i v, auto half) {
                return _mm256_cvtepu32_epi64(half == 0 ? _mm256_castsi256_si128(v)
                                                       : _mm256_extracti128_si256(v, 1));
            };
            for (int half = 0; half < 2; ++half) {
                const __m256i total =
                    _mm256_add_epi64(_mm256_add_epi64(wide(sm.first, half), wide(sm.second, half)),
                                     wide(sm.third, half));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(osum + i + 4 * half), total);
            }
        }
    }
    if (i < groups)
        fold_groups<avx2_isa, 3, T, std::uint32_t, O>(cmax + 3 * i, csum + 3 * i, groups - i,
                                                      omax + i, osum + i);
}

inline __m256i load(const void* p)
{
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

// The maxima of the neighbouring pairs of values of T in a, then in b, in order: each pair's
// maximum lands in the low half of the pair's place, and packing keeps those halves.
inline __m256i pair_max(__m256i a, __m256i b, unsigned short)
{
    const __m256i low = _mm256_set1_epi32(0xffff);
    a = _mm256_and_si256(_mm256_max_epu16(a, _mm256_srli_epi32(a, 16)), low);
    b = _mm256_and_si256(_mm256_max_epu16(b, _mm256_srli_epi32(b, 16)), low);
    // The pack interleaves the 128-bit halves of a and b; the permutation puts them in order.
    return _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0b11011000);
}

inline __m256i pair_max(__m256i a, __m256i b, unsigned char)
{
    const __m256i low = _mm256_set1_epi16(0xff);
    a = _mm256_and_si256(_mm256_max_epu8(a, _mm256_srli_epi16(a, 8)), low);
    b = _mm256_and_si256(_mm256_max_epu8(b, _mm256_srli_epi16(b, 8)), low);
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0b11011000);
}

// The sums of the neighbouring pairs of 32-bit values in a, then in b, in order, in 32 bits.
inline __m256i pair_sums32(__m256i a, __m256i b)
{
    return _mm256_permute4x64_epi64(_mm256_hadd_epi32(a, b), 0b11011000);
}

// The sums of the neighbouring pairs of the eight 32-bit values in v, in 64 bits: a pair of
// sums of 32 bits can pass 2^32.
inline __m256i pair_sums64(__m256i v)
{
    return _mm256_add_epi64(_mm256_and_si256(v, _mm256_set1_epi64x(0xffffffff)),
                            _mm256_srli_epi64(v, 32));
}

// The sums of the neighbouring pairs of the 64-bit values in a, then in b, in order.
inline __m256i pair_sums64(__m256i a, __m256i b)
{
    return _mm256_permute4x64_epi64(
        _mm256_add_epi64(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b)), 0b11011000);
}

// fold_groups of F = 2 or 4 columns with 32-bit column sums, a vector of maxima at a time: the
// compiler vectorises neither the maxima nor the sums of these strides well. Pairs, then pairs
// of pairs, are folded within vectors.
template <std::uint32_t F, class T, class O>
void fold_pairs(const T* __restrict cmax, const std::uint32_t* __restrict csum, std::size_t groups,
                T* __restrict omax, O* __restrict osum)
{
    static_assert(F == 2 || F == 4);
    constexpr std::size_t lanes = 32 / sizeof(T);
    std::size_t i = 0;
    for (; i + lanes <= groups; i += lanes) {
        const T* m = cmax + F * i;
        __m256i mx = pair_max(load(m), load(m + lanes), T{});
        if constexpr (F == 4)
            mx = pair_max(mx, pair_max(load(m + 2 * lanes), load(m + 3 * lanes), T{}), T{});
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(omax + i), mx);
        const std::uint32_t* s = csum + F * i;
        if constexpr (sizeof(O) == 4) {
            // Eight groups a vector, from F vectors of column sums.
            for (std::size_t g = 0; g < lanes; g += 8, s += 8 * F) {
                __m256i total = pair_sums32(load(s), load(s + 8));
                if constexpr (F == 4)
                    total = pair_sums32(total, pair_sums32(load(s + 16), load(s + 24)));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(osum + i + g), total);
            }
        } else {
            // Four groups a vector, from F / 2 vectors of column sums.
            for (std::size_t g = 0; g < lanes; g += 4, s += 4 * F) {
                __m256i total = pair_sums64(load(s));
                if constexpr (F == 4)
                    total = pair_sums64(total, pair_sums64(load(s + 8)));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(osum + i + g), total);
            }
        }
    }
    if (i < groups)
        fold_groups<avx2_isa, F, T, std::uint32_t, O>(cmax + F * i, csum + F * i, groups - i,
                                                      omax + i, osum + i);
}

// a ∘ b for the neighbouring pairs of 32-bit values of a, then of b, with the lanes of
// _mm256_hadd_epi32: within each 128-bit half, a's two pairs, then b's.
template <class Op>
inline __m256i fold_halves(__m256i a, __m256i b, Op op)
{
    const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
    return op(_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, 0b10001000)),
              _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, 0b11011101)));
}

// v[g] ∘ all its eight 32-bit values for the eight vectors v, in order: three rounds of
// folding neighbours, the last across the 128-bit halves.
template <class Op>
inline __m256i fold_eight_vectors(const __m256i (&v)[8], Op op)
{
    const __m256i low = fold_halves(fold_halves(v[0], v[1], op), fold_halves(v[2], v[3], op), op);
    const __m256i high = fold_halves(fold_halves(v[4], v[5], op), fold_halves(v[6], v[7], op), op);
    return op(_mm256_permute2x128_si256(low, high, 0x20),
              _mm256_permute2x128_si256(low, high, 0x31));
}

// eights32to32, eight groups at a time: each group's columns are first folded eight at a time
// into one vector (widened to 32 bits), then the eight vectors across.
template <class T>
void fold_eights_wide(const T* __restrict cmax, const std::uint32_t* __restrict csum,
                      std::size_t groups, std::uint32_t f, T* __restrict omax,
                      std::uint32_t* __restrict osum)
{
    auto max32 = [](__m256i a, __m256i b) { return _mm256_max_epu32(a, b); };
    auto add32 = [](__m256i a, __m256i b) { return _mm256_add_epi32(a, b); };
    std::size_t i = 0;
    // The maxima, then the sums: the vectors of both would not fit the registers at once.
    for (; i + 8 <= groups; i += 8) {
        __m256i v[8];
        for (std::size_t g = 0; g < 8; ++g) {
            const T* m = cmax + (i + g) * f;
            v[g] = widen8(m);
            for (std::uint32_t k = 8; k < f; k += 8)
                v[g] = _mm256_max_epu32(v[g], widen8(m + k));
        }
        store8(omax + i, fold_eight_vectors(v, max32));
        for (std::size_t g = 0; g < 8; ++g) {
            const std::uint32_t* s = csum + (i + g) * f;
            v[g] = load(s);
            for (std::uint32_t k = 8; k < f; k += 8)
                v[g] = _mm256_add_epi32(v[g], load(s + k));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(osum + i), fold_eight_vectors(v, add32));
    }
    if (i < groups)
        fold_eights<avx2_isa, T>(cmax + i * f, csum + i * f, groups - i, f, omax + i, osum + i);
}

// rows_pairs32 for 16-bit samples, 16 pairs at a time with all n rows in registers. Each row's
// pair sums come from one multiply-add of the samples less 32768 (made signed, which the
// instruction wants) by ones; the n × 65536 taken off is added back at the end. The arithmetic
// wraps modulo 2^32, which gives the exact sums, as they fit 32 bits.
void fold_rows_pairs(const unsigned short* row, std::size_t stride, std::uint32_t n,
                     std::size_t groups, unsigned short* omax, std::uint32_t* osum)
{
    const __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i bias = _mm256_set1_epi32(static_cast<int>(n * 65536u));
    auto pair_sums = [&](__m256i v) { return _mm256_madd_epi16(_mm256_xor_si256(v, flip), ones); };
    std::size_t i = 0;
    for (; i + 16 <= groups; i += 16) {
        const unsigned short* p = row + 2 * i;
        __m256i mx0 = load(p), mx1 = load(p + 16);
        __m256i sm0 = pair_sums(mx0), sm1 = pair_sums(mx1);
        for (std::uint32_t r = 1; r < n; ++r) {
            p += stride;
            const __m256i v0 = load(p), v1 = load(p + 16);
            mx0 = _mm256_max_epu16(mx0, v0);
            mx1 = _mm256_max_epu16(mx1, v1);
            sm0 = _mm256_add_epi32(sm0, pair_sums(v0));
            sm1 = _mm256_add_epi32(sm1, pair_sums(v1));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(omax + i),
                            pair_max(mx0, mx1, static_cast<unsigned short>(0)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(osum + i), _mm256_add_epi32(sm0, bias));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(osum + i + 8), _mm256_add_epi32(sm1, bias));
    }
    for (; i < groups; ++i) {
        unsigned short mx = 0;
        std::uint32_t sm = 0;
        for (std::uint32_t r = 0; r < n; ++r)
            for (std::size_t k = 2 * i; k < 2 * i + 2; ++k) {
                const unsigned short v = row[r * stride + k];
                mx = mx < v ? v : mx;
                sm += v;
            }
        omax[i] = mx;
        osum[i] = sm;
    }
}

template <class T>
constexpr fold_kernels<T> wide_kernels()
{
    fold_kernels<T> k = make_fold_kernels<avx2_isa, T>();
    k.rows32 = fold_rows_in_registers<T>;
    if constexpr (sizeof(T) == 2)
        k.rows_pairs32 = fold_rows_pairs;
    k.groups32to32[2] = fold_pairs<2, T, std::uint32_t>;
    k.groups32to32[3] = fold_threes<T, std::uint32_t>;
    k.groups32to32[4] = fold_pairs<4, T, std::uint32_t>;
    k.eights32to32 = fold_eights_wide<T>;
    k.groups32[2] = fold_pairs<2, T, std::uint64_t>;
    k.groups32[3] = fold_threes<T, std::uint64_t>;
    k.groups32[4] = fold_pairs<4, T, std::uint64_t>;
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
