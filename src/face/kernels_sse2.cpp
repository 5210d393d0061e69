// The vector kernels for SSE2 (the x86-64 baseline, and plain code elsewhere).
#include <algorithm>
#include <cstring>
#include <utility>

#include "face/expf.h"
#include "face/kernels.h"

namespace portrayer::face::detail::sse2 {

constexpr int kVecBytes = 16;
#include "face/kernels_impl.inc"

}  // namespace portrayer::face::detail::sse2
