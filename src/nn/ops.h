// The operators of our networks as plain functions over NHWC float tensors (batch 1). Every sum
// runs in one fixed order, written out at each function, so that every build, scalar or vector,
// gives the same bits: no fused multiply-adds (this library is built with -ffp-contract=off), no
// partial sums, subnormals kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "nn/network.h"

namespace portrayer::nn {

struct Shape {
    int h = 1, w = 1, c = 1;
    std::size_t size() const { return static_cast<std::size_t>(h) * static_cast<std::size_t>(w) * static_cast<std::size_t>(c); }
    friend bool operator==(const Shape&, const Shape&) = default;
};

// A kernel window's placement: output position o and tap j read input o * stride - pad + j; taps
// outside the input are skipped (they add nothing, not even a zero product).
struct Window {
    int kh = 1, kw = 1;
    int stride_h = 1, stride_w = 1;
    int pad_top = 0, pad_left = 0;
};

// Output extent and padding before, for TFLite's SAME (the odd extra row or column goes after) and
// VALID.
int same_extent(int n, int stride);
int same_pad_before(int n, int k, int stride);
int valid_extent(int n, int k, int stride);

// CONV_2D, weights [Cout, KH, KW, Cin]: per output, acc = +0; for ky, kx, ci ascending
// acc += x * w; then acc + bias. The vector path reads the weights as pack_conv_weights gives them:
// pass them packed once to save packing them on every call.
void conv_2d(std::span<const float> in, Shape is, std::span<const float> weights, std::span<const float> bias,
             const Window& win, std::span<float> out, Shape os, Isa isa = Isa::best,
             std::span<const float> packed = {});
// The weights rearranged for conv_2d's vector path; empty when `isa` runs the scalar one.
std::vector<float> pack_conv_weights(std::span<const float> weights, Shape os, const Window& win, Shape is, Isa isa);
// DEPTHWISE_CONV_2D with multiplier 1, weights [1, KH, KW, C]: acc over ky, kx ascending, then bias.
void depthwise_conv_2d(std::span<const float> in, Shape is, std::span<const float> weights,
                       std::span<const float> bias, const Window& win, std::span<float> out, Shape os,
                       Isa isa = Isa::best);
// MediaPipe's Convolution2DTransposeBias, weights [Cout, KH, KW, Cin]: every output starts at its
// bias, then receives x[iy, ix, ci] * w[co, ky, kx, ci] for iy, ix, ci, ky, kx ascending at
// (iy * stride - pad_top + ky, ix * stride - pad_left + kx); contributions outside are dropped.
void transpose_conv_bias(std::span<const float> in, Shape is, std::span<const float> weights,
                         std::span<const float> bias, const Window& win, std::span<float> out, Shape os);

// Pools over the window clipped to the input: the average divides the row-major sum by the
// number of cells inside; the maximum keeps the first of equal values (row-major), so signed
// zeros come out as a reference evaluation gives them.
void average_pool_2d(std::span<const float> in, Shape is, const Window& win, std::span<float> out, Shape os);
void max_pool_2d(std::span<const float> in, Shape is, const Window& win, std::span<float> out, Shape os);

// Element-wise. `in` and `out` may be the same span.
void relu(std::span<const float> in, std::span<float> out);
void hard_swish(std::span<const float> in, std::span<float> out);
void logistic(std::span<const float> in, std::span<float> out);
// Slopes (or factors, or addends) per channel, broadcast over the pixels: `channels` values.
void prelu(std::span<const float> in, std::span<const float> slopes, std::span<float> out);
void mul_channels(std::span<const float> in, std::span<const float> factors, std::span<float> out);
void add_channels(std::span<const float> in, std::span<const float> addends, std::span<float> out);
void mul(std::span<const float> a, std::span<const float> b, std::span<float> out);
void add(std::span<const float> a, std::span<const float> b, std::span<float> out);

// RESIZE_BILINEAR with half-pixel centres (align_corners false).
void resize_bilinear(std::span<const float> in, Shape is, std::span<float> out, Shape os);

// PAD with zeros: `before` rows, columns and channels ahead of the input's, the rest after.
void pad(std::span<const float> in, Shape is, Shape before, std::span<float> out, Shape os);

// exp in binary64 by our own formula, the same on every platform (within an ulp of the true value).
double exp_binary64(double x);
// The logistic 1 / (1 + e^-x), evaluated in binary64 and rounded once to binary32.
float logistic(float x);

}  // namespace portrayer::nn
