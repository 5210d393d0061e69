// The vector kernels for AVX2, and the choice of kernels at run time. Everything after the target
// pragma is built for AVX2 (without FMA: results must not depend on the instruction set) and runs
// only where the processor has it; the headers come first, so that their inline functions are built
// for the baseline.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "face/expf.h"
#include "face/kernels.h"

namespace portrayer::face::detail {

Isa best_isa() {
#if defined(__x86_64__) || defined(__i386__)
    static const Isa isa = __builtin_cpu_supports("avx2") ? Isa::avx2 : Isa::sse2;
    return isa;
#else
    return Isa::sse2;
#endif
}

const Kernels& kernels(Isa isa) {
#if defined(__x86_64__) || defined(__i386__)
    if (isa == Isa::best) isa = best_isa();
    if (isa == Isa::avx2) return avx2::kKernels;
#endif
    (void)isa;
    return sse2::kKernels;
}

}  // namespace portrayer::face::detail

#if defined(__x86_64__) || defined(__i386__)
// Clang has no target pragma; its attribute pragma puts the same target on every function (lambdas
// and templates included) up to the pop.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif
namespace portrayer::face::detail::avx2 {

constexpr int kVecBytes = 32;
#define PORTRAYER_FACE_AVX2 1
#include "face/kernels_impl.inc"
#undef PORTRAYER_FACE_AVX2

}  // namespace portrayer::face::detail::avx2
#if defined(__clang__)
#pragma clang attribute pop
#endif
#endif
