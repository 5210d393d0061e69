/*
 * Computes network layers on flat float arrays laid out row by row, pixel by pixel, with a pixel's
 * channels adjacent. Each operator reads its input spans and fills an output buffer that the
 * caller has sized; nothing is kept between calls, and shapes and spans must agree beforehand. The
 * extent and padding helpers give the numbers that a Window and an output shape are built from.
 * conv_2d and depthwise_conv_2d pick a scalar or AVX2 kernel, and pack_conv_weights prepares
 * reordered weights once for many conv_2d calls. The order of additions is part of the result,
 * because float sums round differently when regrouped.
 */
#include "nn/ops.h"

#include "nn/kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace portrayer::nn {

// Division rounded up: n = 5 with stride 2 gives 6 / 2 = 3 positions, the last one partly over the
// edge.
int same_extent(int n, int stride) { return (n + stride - 1) / stride; }

// The padding needed in total is what the last window reaches past n, and the smaller half goes in
// front. For n = 256, k = 3, stride = 2 there are 128 outputs, total = 127 * 2 + 3 - 256 = 1, so 0
// is returned and the odd cell falls at the end. The clamp matters when k < stride: n = 4, k = 1,
// stride = 2 would give -1.
int same_pad_before(int n, int k, int stride) {
    const int total = std::max((same_extent(n, stride) - 1) * stride + k - n, 0);
    return total / 2;
}

// Counts windows that fit entirely inside n. The test for n < k is needed because integer division
// truncates toward zero: n = 2, k = 3, stride = 2 would otherwise give -1 / 2 + 1 = 1.
int valid_extent(int n, int k, int stride) { return n < k ? 0 : (n - k) / stride + 1; }

namespace {

// Offset of channel 0 of pixel (y, x). Both coordinates must already be in range, since a negative
// one would wrap to a huge value in the cast.
std::size_t at(Shape s, int y, int x) {
    return (static_cast<std::size_t>(y) * static_cast<std::size_t>(s.w) + static_cast<std::size_t>(x)) *
           static_cast<std::size_t>(s.c);
}

}  // namespace

namespace detail {

// Reference convolution: for each output value it gathers the window's products in ascending ky,
// kx, ci order and adds the bias last. A kernel that is to match it bit for bit has to keep that
// order for each output channel.
void conv_2d_scalar(const float* in, Shape is, const float* w, const float* bias, const Window& win, float* out,
                    Shape os) {
    const std::size_t cin = static_cast<std::size_t>(is.c);
    for (int oy = 0; oy < os.h; ++oy) {
        for (int ox = 0; ox < os.w; ++ox) {
            float* o = out + at(os, oy, ox);
            for (int co = 0; co < os.c; ++co) {
                float acc = 0.0f;
                for (int ky = 0; ky < win.kh; ++ky) {
                    // Input row under kernel row ky. With pad_top = 1, output row 0 starts at row
                    // -1; such cells are skipped, which amounts to padding with zeros.
                    const int iy = oy * win.stride_h - win.pad_top + ky;
                    if (iy < 0 || iy >= is.h) continue;
                    for (int kx = 0; kx < win.kw; ++kx) {
                        const int ix = ox * win.stride_w - win.pad_left + kx;
                        if (ix < 0 || ix >= is.w) continue;
                        const float* xp = in + at(is, iy, ix);
                        // Weights are ordered output channel, row, column, input channel. For a
                        // 3x3 kernel with cin = 4, co = 1, ky = 2, kx = 0 start at ((1 * 3 + 2) *
                        // 3 + 0) * 4 = 60.
                        const float* wp = w + ((static_cast<std::size_t>(co) * win.kh + ky) * win.kw + kx) * cin;
                        for (std::size_t ci = 0; ci < cin; ++ci) acc = acc + xp[ci] * wp[ci];
                    }
                }
                o[co] = acc + bias[co];
            }
        }
    }
}

// Each channel is filtered by its own kernel, so input and output must have the same channel
// count. The output pixel itself serves as the accumulator, so out must not overlap in: later
// windows still read neighbouring input pixels.
void depthwise_conv_2d_scalar(const float* in, Shape is, const float* w, const float* bias, const Window& win,
                              float* out, Shape os) {
    const int c = os.c;
    for (int oy = 0; oy < os.h; ++oy) {
        for (int ox = 0; ox < os.w; ++ox) {
            float* o = out + at(os, oy, ox);
            for (int ch = 0; ch < c; ++ch) o[ch] = 0.0f;
            // Channels are independent outputs: each one's own sum still runs over ky, kx ascending.
            for (int ky = 0; ky < win.kh; ++ky) {
                const int iy = oy * win.stride_h - win.pad_top + ky;
                if (iy < 0 || iy >= is.h) continue;
                for (int kx = 0; kx < win.kw; ++kx) {
                    const int ix = ox * win.stride_w - win.pad_left + kx;
                    if (ix < 0 || ix >= is.w) continue;
                    const float* xp = in + at(is, iy, ix);
                    // One weight per channel is stored side by side for each kernel cell, so wp
                    // lines up with xp channel by channel.
                    const float* wp = w + static_cast<std::size_t>(ky * win.kw + kx) * static_cast<std::size_t>(c);
                    for (int ch = 0; ch < c; ++ch) o[ch] = o[ch] + xp[ch] * wp[ch];
                }
            }
            for (int ch = 0; ch < c; ++ch) o[ch] = o[ch] + bias[ch];
        }
    }
}

// Reorders weights so that those of all output channels for one kernel cell and input channel are
// adjacent, letting a kernel update several outputs from one input value. With a 1x1 kernel, cin =
// 3 and cout = 2, a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1 a2 b2.
std::vector<float> pack_hwio(const float* ohwi, int cout, int kh, int kw, int cin) {
    std::vector<float> hwio(static_cast<std::size_t>(cout) * kh * kw * cin);
    for (int co = 0; co < cout; ++co)
        for (int t = 0; t < kh * kw; ++t)
            for (int ci = 0; ci < cin; ++ci)
                hwio[(static_cast<std::size_t>(t) * cin + ci) * cout + co] = ohwi[(static_cast<std::size_t>(co) * kh * kw + t) * cin + ci];
    return hwio;
}

}  // namespace detail

// Works in the opposite direction to conv_2d: each input pixel is scattered over the output cells
// its kernel covers. Neighbouring inputs can hit the same cell, so every cell must hold its
// starting value, the bias, before the first addition. Here the bias is therefore first in the
// sum, not last.
void transpose_conv_bias(std::span<const float> in, Shape is, std::span<const float> weights,
                         std::span<const float> bias, const Window& win, std::span<float> out, Shape os) {
    for (std::size_t p = 0; p < os.size(); p += static_cast<std::size_t>(os.c))
        for (int co = 0; co < os.c; ++co) out[p + static_cast<std::size_t>(co)] = bias[static_cast<std::size_t>(co)];
    const std::size_t cin = static_cast<std::size_t>(is.c);
    for (int iy = 0; iy < is.h; ++iy) {
        for (int ix = 0; ix < is.w; ++ix) {
            const float* xp = in.data() + at(is, iy, ix);
            for (std::size_t ci = 0; ci < cin; ++ci) {
                for (int ky = 0; ky < win.kh; ++ky) {
                    // The stride spreads the inputs apart and the padding crops the output: with
                    // stride 2, a kernel of height 2 and no padding, input row 3 writes output
                    // rows 6 and 7.
                    const int oy = iy * win.stride_h - win.pad_top + ky;
                    if (oy < 0 || oy >= os.h) continue;
                    for (int kx = 0; kx < win.kw; ++kx) {
                        const int ox = ix * win.stride_w - win.pad_left + kx;
                        if (ox < 0 || ox >= os.w) continue;
                        float* o = out.data() + at(os, oy, ox);
                        for (int co = 0; co < os.c; ++co) {
                            const float wv =
                                weights[((static_cast<std::size_t>(co) * win.kh + ky) * win.kw + kx) * cin + ci];
                            o[co] = o[co] + xp[ci] * wv;
                        }
                    }
                }
            }
        }
    }
}

// Averages over the cells that lie inside the input, so padding does not dilute the result: a 3x3
// window with padding 1 covers 4 cells at a corner and is divided by 4, not 9. Every window must
// overlap the input, or the count would be 0.
void average_pool_2d(std::span<const float> in, Shape is, const Window& win, std::span<float> out, Shape os) {
    for (int oy = 0; oy < os.h; ++oy) {
        const int y0 = std::max(oy * win.stride_h - win.pad_top, 0);
        const int y1 = std::min(oy * win.stride_h - win.pad_top + win.kh, is.h);
        for (int ox = 0; ox < os.w; ++ox) {
            const int x0 = std::max(ox * win.stride_w - win.pad_left, 0);
            const int x1 = std::min(ox * win.stride_w - win.pad_left + win.kw, is.w);
            const float count = static_cast<float>(std::max(y1 - y0, 0) * std::max(x1 - x0, 0));
            float* o = out.data() + at(os, oy, ox);
            for (int c = 0; c < os.c; ++c) o[c] = 0.0f;
            // One long chain per channel, cells in row-major order; channels side by side.
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    const float* xp = in.data() + at(is, y, x);
                    for (int c = 0; c < os.c; ++c) o[c] = o[c] + xp[c];
                }
            for (int c = 0; c < os.c; ++c) o[c] = o[c] / count;
        }
    }
}

void max_pool_2d(std::span<const float> in, Shape is, const Window& win, std::span<float> out, Shape os) {
    for (int oy = 0; oy < os.h; ++oy) {
        const int y0 = std::max(oy * win.stride_h - win.pad_top, 0);
        const int y1 = std::min(oy * win.stride_h - win.pad_top + win.kh, is.h);
        for (int ox = 0; ox < os.w; ++ox) {
            const int x0 = std::max(ox * win.stride_w - win.pad_left, 0);
            const int x1 = std::min(ox * win.stride_w - win.pad_left + win.kw, is.w);
            float* o = out.data() + at(os, oy, ox);
            // Starting from a real cell rather than 0 keeps windows of negative values right. It
            // also means that each window must contain at least one input cell, at (y0, x0).
            const float* first = in.data() + at(is, y0, x0);
            for (int c = 0; c < os.c; ++c) o[c] = first[c];
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    const float* xp = in.data() + at(is, y, x);
                    for (int c = 0; c < os.c; ++c)
                        if (xp[c] > o[c]) o[c] = xp[c];
                }
        }
    }
}

// Written as a test for < 0, so NaN and negative zero pass through unchanged. Each element depends
// only on its own input.
void relu(std::span<const float> in, std::span<float> out) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] < 0.0f ? 0.0f : in[i];
}

void hard_swish(std::span<const float> in, std::span<float> out) {
    // A true division by 6 after the product: multiplying by 1/6 rounds differently.
    for (std::size_t i = 0; i < in.size(); ++i) {
        const float x = in[i];
        // r is x + 3 clamped to 0..6. For x = 1 the result is 1 * 4 / 6, about 0.667; from x = 3
        // upward it is x itself, up to rounding.
        float r = x + 3.0f;
        r = r > 0.0f ? r : 0.0f;
        r = r < 6.0f ? r : 6.0f;
        out[i] = (x * r) / 6.0f;
    }
}

double exp_binary64(double x) {
    // fdlibm's method: x = k ln2 + r with |r| <= ln2 / 2 (ln2 in two parts, so that k * ln2_hi is
    // exact), exp(r) from a rational approximation of degree 5 in r^2, then the scaling by 2^k.
    // Error below one binary64 ulp; plain operations only, so every build gives the same bits.
    if (x != x) return x;
    // Beyond these limits the result overflows or rounds to zero. Leaving early, as for NaN above,
    // also keeps kd within about -1075 to 1024, so its conversion to int is defined.
    if (x > 709.782712893383973096) return std::numeric_limits<double>::infinity();
    if (x < -745.13321910194110842) return 0.0;
    constexpr double ln2_hi = 6.93147180369123816490e-01;
    constexpr double ln2_lo = 1.90821492927058770002e-10;
    constexpr double inv_ln2 = 1.44269504088896338700e+00;
    constexpr double p1 = 1.66666666666666019037e-01;
    constexpr double p2 = -2.77777777770155933842e-03;
    constexpr double p3 = 6.61375632143793436117e-05;
    constexpr double p4 = -1.65339022054652515390e-06;
    constexpr double p5 = 4.13813679705723846039e-08;
    // Nearest whole number of ln2 steps. For x = 1 it is floor(1.4427 + 0.5) = 1, leaving r near
    // 0.3069.
    const double kd = std::floor(x * inv_ln2 + 0.5);
    const double hi = x - kd * ln2_hi;
    const double lo = kd * ln2_lo;
    const double r = hi - lo;
    const double t = r * r;
    const double c = r - t * (p1 + t * (p2 + t * (p3 + t * (p4 + t * p5))));
    // This is 1 + r + r * c / (2 - c), with r split again into hi and lo so that the low bits
    // rounded away in hi - lo still count.
    const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
    // ldexp is used because 2^kd alone may not be representable: kd can reach 1024, and very
    // negative values end in subnormal results.
    return std::ldexp(y, static_cast<int>(kd));
}

// Calculated in double and rounded to float once at the end. The extremes need no special case: an
// infinite exponential gives 0, a zero one gives 1.
float logistic(float x) { return static_cast<float>(1.0 / (1.0 + exp_binary64(-static_cast<double>(x)))); }

void logistic(std::span<const float> in, std::span<float> out) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = logistic(in[i]);
}

// One slope per channel, repeated for every pixel: -2 with slope 0.25 becomes -0.5. slopes must
// not be empty, as p advances by its size, and in.size() must be a multiple of it.
void prelu(std::span<const float> in, std::span<const float> slopes, std::span<float> out) {
    const std::size_t c = slopes.size();
    for (std::size_t p = 0; p < in.size(); p += c)
        for (std::size_t k = 0; k < c; ++k) {
            const float v = in[p + k];
            out[p + k] = v >= 0.0f ? v : v * slopes[k];
        }
}

// Applies one factor per channel at every pixel, under the same size rule as prelu.
void mul_channels(std::span<const float> in, std::span<const float> factors, std::span<float> out) {
    const std::size_t c = factors.size();
    for (std::size_t p = 0; p < in.size(); p += c)
        for (std::size_t k = 0; k < c; ++k) out[p + k] = in[p + k] * factors[k];
}

void add_channels(std::span<const float> in, std::span<const float> addends, std::span<float> out) {
    const std::size_t c = addends.size();
    for (std::size_t p = 0; p < in.size(); p += c)
        for (std::size_t k = 0; k < c; ++k) out[p + k] = in[p + k] + addends[k];
}

// The length of a drives the loop; b and out must be at least as long.
void mul(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] * b[i];
}

void add(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
}

namespace {

// The two source samples around an output position along one axis, with d the distance from i0,
// used as the weight of i1.
struct Tap {
    int i0, i1;
    float d;
};

// Maps the centre of output cell o back to the input. At scale 0.5, o = 3 gives t = 1.25, so
// samples 1 and 2 with d = 0.25. One clamp per index is enough, as t lies between -0.5 and n -
// 0.5.
Tap half_pixel_tap(int o, float scale, int n) {
    const float t = (static_cast<float>(o) + 0.5f) * scale - 0.5f;
    Tap tap;
    tap.i0 = std::max(static_cast<int>(std::floor(t)), 0);
    tap.i1 = std::min(static_cast<int>(std::ceil(t)), n - 1);
    // d is measured from the clamped index, so it can be negative: o = 0 at scale 0.5 gives t =
    // -0.25, both indices 0 and d = -0.25.
    tap.d = t - static_cast<float>(tap.i0);
    return tap;
}

}  // namespace

void resize_bilinear(std::span<const float> in, Shape is, std::span<float> out, Shape os) {
    const float scale_y = static_cast<float>(is.h) / static_cast<float>(os.h);
    const float scale_x = static_cast<float>(is.w) / static_cast<float>(os.w);
    for (int oy = 0; oy < os.h; ++oy) {
        const Tap ty = half_pixel_tap(oy, scale_y, is.h);
        const float wy0 = 1.0f - ty.d, wy1 = ty.d;
        for (int ox = 0; ox < os.w; ++ox) {
            const Tap tx = half_pixel_tap(ox, scale_x, is.w);
            const float wx0 = 1.0f - tx.d, wx1 = tx.d;
            // In these names the first digit picks the row tap and the second the column tap.
            const float* v00 = in.data() + at(is, ty.i0, tx.i0);
            const float* v10 = in.data() + at(is, ty.i1, tx.i0);
            const float* v01 = in.data() + at(is, ty.i0, tx.i1);
            const float* v11 = in.data() + at(is, ty.i1, tx.i1);
            float* o = out.data() + at(os, oy, ox);
            // The border rows and columns keep the formula's weights (1.25 and -0.25 on one
            // sample), which is not always that sample exactly.
            for (int c = 0; c < os.c; ++c)
                o[c] = (((v00[c] * wy0) * wx0) + ((v10[c] * wy1) * wx0) + ((v01[c] * wy0) * wx1)) +
                       ((v11[c] * wy1) * wx1);
        }
    }
}

// Clears the whole output, then copies each pixel's channels to their shifted place. Channels can
// be padded too: with before.c = 2 and 3 input channels, values land in channels 2 to 4 and the
// others stay zero. The output shape must hold the input plus the offset on each axis.
void pad(std::span<const float> in, Shape is, Shape before, std::span<float> out, Shape os) {
    std::fill(out.begin(), out.end(), 0.0f);
    for (int y = 0; y < is.h; ++y)
        for (int x = 0; x < is.w; ++x) {
            const float* src = in.data() + at(is, y, x);
            float* dst = out.data() + at(os, y + before.h, x + before.w) + before.c;
            std::copy(src, src + is.c, dst);
        }
}

// Meant to be called once per layer, with the result handed to conv_2d as packed. It is empty for
// the scalar path, which reads the original order.
std::vector<float> pack_conv_weights(std::span<const float> weights, Shape os, const Window& win, Shape is, Isa isa) {
    if (detail::resolve(isa) == Isa::scalar) return {};
    return detail::pack_hwio(weights.data(), os.c, win.kh, win.kw, is.c);
}

void conv_2d(std::span<const float> in, Shape is, std::span<const float> weights, std::span<const float> bias,
             const Window& win, std::span<float> out, Shape os, Isa isa, std::span<const float> packed) {
#if defined(__x86_64__) || defined(__i386__)
    if (detail::resolve(isa) == Isa::avx2) {
        // Declared outside the if so that the memory packed points to lives until the kernel
        // returns.
        std::vector<float> own;
        // Without a matching packing the weights are reordered on every call. Only the size is
        // compared, so a caller must pass the packing made from these same weights.
        if (packed.size() != weights.size()) {
            own = detail::pack_hwio(weights.data(), os.c, win.kh, win.kw, is.c);
            packed = own;
        }
        detail::conv_2d_avx2(in.data(), is, weights.data(), packed.data(), bias.data(), win, out.data(), os);
        return;
    }
#endif
    (void)isa;
    (void)packed;
    // Also the path for processors other than x86, where the AVX2 branch is not compiled.
    detail::conv_2d_scalar(in.data(), is, weights.data(), bias.data(), win, out.data(), os);
}

// Needs no packing step, since depthwise weights already keep the channels of a kernel cell
// adjacent.
void depthwise_conv_2d(std::span<const float> in, Shape is, std::span<const float> weights,
                       std::span<const float> bias, const Window& win, std::span<float> out, Shape os, Isa isa) {
#if defined(__x86_64__) || defined(__i386__)
    if (detail::resolve(isa) == Isa::avx2) {
        detail::depthwise_conv_2d_avx2(in.data(), is, weights.data(), bias.data(), win, out.data(), os);
        return;
    }
#endif
    (void)isa;
    detail::depthwise_conv_2d_scalar(in.data(), is, weights.data(), bias.data(), win, out.data(), os);
}

}  // namespace portrayer::nn
