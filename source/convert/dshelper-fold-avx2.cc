// The overview accumulator's loops built with AVX2 (this file's compile flags); reached only
// through avx2_folds(), which asks the processor first.
#if defined(__x86_64__)
#include "convert/dshelper-fold-loops.hh"

namespace vorn::convert::dshelper_PRIV {
namespace {
struct avx2_isa {};

template <class T>
constexpr fold_kernels<T> wide_table = make_fold_kernels<avx2_isa, T>();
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
