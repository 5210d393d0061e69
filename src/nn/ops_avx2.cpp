// The AVX2 kernels (without FMA: results must not depend on the instruction set), run only where
// the processor has AVX2. The headers come first, so that their inline functions are built for the
// baseline.
#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "nn/kernels.h"

namespace portrayer::nn::detail {

Isa resolve(Isa isa) {
#if defined(__x86_64__) || defined(__i386__)
    // Asked of the processor once, on the first call; later calls reuse the answer.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (isa == Isa::best) return avx2 ? Isa::avx2 : Isa::scalar;
    if (isa == Isa::avx2 && !avx2) return Isa::scalar;
    return isa;
#else
    return Isa::scalar;
#endif
}

}  // namespace portrayer::nn::detail

#if defined(__x86_64__) || defined(__i386__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif
namespace portrayer::nn::detail {

namespace {

// Offset of channel 0 of pixel (y, x) in an NHWC tensor. With w = 4 and c = 3, pixel (1, 2) starts
// at (1 * 4 + 2) * 3 = 18. The factors are widened before multiplying, so large tensors do not
// overflow int. The coordinates are not checked; callers skip outside taps first.
std::size_t at(Shape s, int y, int x) {
    return (static_cast<std::size_t>(y) * static_cast<std::size_t>(s.w) + static_cast<std::size_t>(x)) *
           static_cast<std::size_t>(s.c);
}

// `Blocks` vectors of 8 output channels from co: acc = +0, then acc + x * w over the taps and input
// channels in the scalar order, then + bias. The blocks are independent chains, which hides the
// latency of the additions.
template <int Blocks>
inline void conv_channels(const float* in, Shape is, const float* hwio, const float* bias, const Window& win,
                          int oy, int ox, int cout, int co, float* o) {
    __m256 acc[Blocks];
    for (int b = 0; b < Blocks; ++b) acc[b] = _mm256_setzero_ps();
    const std::size_t cin = static_cast<std::size_t>(is.c);
    const std::size_t stride = static_cast<std::size_t>(cout);
    for (int ky = 0; ky < win.kh; ++ky) {
        const int iy = oy * win.stride_h - win.pad_top + ky;
        if (iy < 0 || iy >= is.h) continue;
        for (int kx = 0; kx < win.kw; ++kx) {
            const int ix = ox * win.stride_w - win.pad_left + kx;
            if (ix < 0 || ix >= is.w) continue;
            const float* xp = in + at(is, iy, ix);
            // The packed weights are laid out [KH, KW, Cin, Cout], so the eight output channels of
            // one vector lie side by side, and the next input channel is cout floats further on.
            // With kw = 3, cin = 2 and cout = 8, tap (1, 0) starts at 3 * 2 * 8 = 48 and its
            // second input channel at 56.
            const float* wp = hwio + static_cast<std::size_t>(ky * win.kw + kx) * cin * stride + co;
            for (std::size_t ci = 0; ci < cin; ++ci, wp += stride) {
                // One input value goes to all eight lanes, and each lane sums a different output
                // channel. No sum is ever split across lanes, which is what keeps the scalar order
                // of additions.
                const __m256 x = _mm256_set1_ps(xp[ci]);
                for (int b = 0; b < Blocks; ++b)
                    acc[b] = _mm256_add_ps(acc[b], _mm256_mul_ps(x, _mm256_loadu_ps(wp + 8 * b)));
            }
        }
    }
    // The bias has to be the last addition: starting from it would round differently.
    for (int b = 0; b < Blocks; ++b)
        _mm256_storeu_ps(o + co + 8 * b, _mm256_add_ps(acc[b], _mm256_loadu_ps(bias + co + 8 * b)));
}

}  // namespace

// Takes the same weights in two layouts: hwio for the vector blocks and ohwi for the channels left
// over. For 45 output channels, one call covers 32, one covers 8, and the scalar loop does the
// last 5.
void conv_2d_avx2(const float* in, Shape is, const float* ohwi, const float* hwio, const float* bias,
                  const Window& win, float* out, Shape os) {
    const int cout = os.c;
    const std::size_t cin = static_cast<std::size_t>(is.c);
    for (int oy = 0; oy < os.h; ++oy) {
        for (int ox = 0; ox < os.w; ++ox) {
            float* o = out + at(os, oy, ox);
            int co = 0;
            for (; co + 32 <= cout; co += 32) conv_channels<4>(in, is, hwio, bias, win, oy, ox, cout, co, o);
            for (; co + 8 <= cout; co += 8) conv_channels<1>(in, is, hwio, bias, win, oy, ox, cout, co, o);
            // The last channels one by one, in the same order.
            for (; co < cout; ++co) {
                float acc = 0.0f;
                for (int ky = 0; ky < win.kh; ++ky) {
                    const int iy = oy * win.stride_h - win.pad_top + ky;
                    if (iy < 0 || iy >= is.h) continue;
                    for (int kx = 0; kx < win.kw; ++kx) {
                        const int ix = ox * win.stride_w - win.pad_left + kx;
                        if (ix < 0 || ix >= is.w) continue;
                        const float* xp = in + at(is, iy, ix);
                        // In the ohwi layout the input channels of one tap are contiguous, so a
                        // single output channel walks its weights with step 1.
                        const float* wp = ohwi + ((static_cast<std::size_t>(co) * win.kh + ky) * win.kw + kx) * cin;
                        for (std::size_t ci = 0; ci < cin; ++ci) acc = acc + xp[ci] * wp[ci];
                    }
                }
                o[co] = acc + bias[co];
            }
        }
    }
}

// Output channel ch reads only input channel ch, so input and output must have the same channel
// count. The weights [KH, KW, C] already keep neighbouring channels together and need no packing.
void depthwise_conv_2d_avx2(const float* in, Shape is, const float* w, const float* bias, const Window& win,
                            float* out, Shape os) {
    const int c = os.c;
    for (int oy = 0; oy < os.h; ++oy) {
        for (int ox = 0; ox < os.w; ++ox) {
            float* o = out + at(os, oy, ox);
            int ch = 0;
            for (; ch + 8 <= c; ch += 8) {
                __m256 acc = _mm256_setzero_ps();
                for (int ky = 0; ky < win.kh; ++ky) {
                    const int iy = oy * win.stride_h - win.pad_top + ky;
                    if (iy < 0 || iy >= is.h) continue;
                    for (int kx = 0; kx < win.kw; ++kx) {
                        const int ix = ox * win.stride_w - win.pad_left + kx;
                        if (ix < 0 || ix >= is.w) continue;
                        const float* xp = in + at(is, iy, ix) + ch;
                        const float* wp = w + static_cast<std::size_t>(ky * win.kw + kx) * static_cast<std::size_t>(c) + ch;
                        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(xp), _mm256_loadu_ps(wp)));
                    }
                }
                _mm256_storeu_ps(o + ch, _mm256_add_ps(acc, _mm256_loadu_ps(bias + ch)));
            }
            // With 20 channels the vectors cover 16 and this loop the last 4; a full vector there
            // would store into the next pixel, or past the end of the output.
            for (; ch < c; ++ch) {
                float acc = 0.0f;
                for (int ky = 0; ky < win.kh; ++ky) {
                    const int iy = oy * win.stride_h - win.pad_top + ky;
                    if (iy < 0 || iy >= is.h) continue;
                    for (int kx = 0; kx < win.kw; ++kx) {
                        const int ix = ox * win.stride_w - win.pad_left + kx;
                        if (ix < 0 || ix >= is.w) continue;
                        acc = acc + in[at(is, iy, ix) + static_cast<std::size_t>(ch)] *
                                        w[static_cast<std::size_t>(ky * win.kw + kx) * static_cast<std::size_t>(c) +
                                          static_cast<std::size_t>(ch)];
                    }
                }
                o[ch] = acc + bias[ch];
            }
        }
    }
}

}  // namespace portrayer::nn::detail
#if defined(__clang__)
#pragma clang attribute pop
#endif
#endif
