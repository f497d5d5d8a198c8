/*
 * Pairs a set of loops built for the baseline instruction set with the AVX2 set, and picks between
 * them by asking the processor at run time.
 */
#include "convert/dshelper-fold-loops.hh"

namespace vorn::convert::dshelper_PRIV {
namespace {
struct baseline_isa {
    static constexpr bool split_groups = false;
};

template <class T>
constexpr fold_kernels<T> portable_table = make_fold_kernels<baseline_isa, T>();
} // namespace

template <class T>
const fold_kernels<T>& portable_folds()
{
    return portable_table<T>;
}

template <class T>
const fold_kernels<T>* avx2_folds()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        return &avx2_table<T>();
#endif
    return nullptr;
}

template <class T>
const fold_kernels<T>& best_folds()
{
    // Initialised once per T, even when several threads make the first call together; the tables
    // have static storage, so the pointer stays valid.
    static const fold_kernels<T>* const best = [] {
        const fold_kernels<T>* wide = avx2_folds<T>();
        return wide ? wide : &portable_folds<T>();
    }();
    return *best;
}

// The templates are defined only here, so another sample type needs its own instantiations to
// link.
template const fold_kernels<unsigned char>& portable_folds();
template const fold_kernels<unsigned short>& portable_folds();
template const fold_kernels<unsigned char>* avx2_folds();
template const fold_kernels<unsigned short>* avx2_folds();
template const fold_kernels<unsigned char>& best_folds();
template const fold_kernels<unsigned short>& best_folds();

} // namespace vorn::convert::dshelper_PRIV
