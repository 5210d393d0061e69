// The vector kernels for SSE2 (the x86-64 baseline, and plain code elsewhere).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "face/expf.h"
#include "face/kernels.h"

namespace portrayer::face::detail::sse2 {

constexpr int kVecBytes = 16;
#define PORTRAYER_FACE_AVX2 0
#include "face/kernels_impl.inc"
#undef PORTRAYER_FACE_AVX2

}  // namespace portrayer::face::detail::sse2
