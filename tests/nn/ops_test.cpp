// The operators' details that the networks' test vectors may not reach: padding arithmetic, the
// vector kernels on shapes the networks do not have, signed zeros, the exponential's accuracy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "nn/ops.h"

namespace portrayer::nn {
namespace {

std::uint32_t bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

TEST(Ops, SamePaddingPutsTheOddRowAfter) {
    const struct {
        int n, k, s, out, before;
    } cases[] = {
        {256, 3, 2, 128, 0}, {32, 5, 2, 16, 1}, {64, 3, 1, 64, 1}, {16, 5, 1, 16, 2}, {12, 1, 1, 12, 0}, {7, 3, 3, 3, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_extent(c.n, c.s), c.out) << c.n << " " << c.k << " " << c.s;
        EXPECT_EQ(same_pad_before(c.n, c.k, c.s), c.before) << c.n << " " << c.k << " " << c.s;
    }
    EXPECT_EQ(valid_extent(3, 3, 3), 1);
    EXPECT_EQ(valid_extent(96, 2, 2), 48);
}

// The vector kernels give the scalar bits on shapes with channel counts that leave remainders,
// strides and padding on every side.
TEST(Ops, VectorConvolutionsMatchScalar) {
    const struct {
        Shape is;
        int k, stride, cout;
    } cases[] = {
        {{9, 7, 3}, 3, 2, 16}, {{5, 5, 13}, 1, 1, 45}, {{6, 6, 8}, 5, 1, 1}, {{7, 4, 40}, 3, 3, 71}, {{3, 3, 32}, 3, 3, 36},
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    auto random = [&](std::size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = value(rng);
        return v;
    };
    for (const auto& c : cases) {
        Window win{c.k, c.k, c.stride, c.stride, same_pad_before(c.is.h, c.k, c.stride), same_pad_before(c.is.w, c.k, c.stride)};
        const std::vector<float> x = random(c.is.size());
        const std::vector<float> bias = random(static_cast<std::size_t>(c.cout));
        {
            const Shape os{same_extent(c.is.h, c.stride), same_extent(c.is.w, c.stride), c.cout};
            const std::vector<float> w = random(static_cast<std::size_t>(c.cout) * c.k * c.k * c.is.c);
            std::vector<float> scalar(os.size()), vector(os.size());
            conv_2d(x, c.is, w, bias, win, scalar, os, Isa::scalar);
            conv_2d(x, c.is, w, bias, win, vector, os, Isa::avx2);
            for (std::size_t i = 0; i < scalar.size(); ++i)
                ASSERT_EQ(bits(scalar[i]), bits(vector[i])) << "conv " << c.is.c << "->" << c.cout << " at " << i;
        }
        {
            const Shape os{same_extent(c.is.h, c.stride), same_extent(c.is.w, c.stride), c.is.c};
            const std::vector<float> w = random(static_cast<std::size_t>(c.k) * c.k * c.is.c);
            const std::vector<float> b = random(static_cast<std::size_t>(c.is.c));
            std::vector<float> scalar(os.size()), vector(os.size());
            depthwise_conv_2d(x, c.is, w, b, win, scalar, os, Isa::scalar);
            depthwise_conv_2d(x, c.is, w, b, win, vector, os, Isa::avx2);
            for (std::size_t i = 0; i < scalar.size(); ++i)
                ASSERT_EQ(bits(scalar[i]), bits(vector[i])) << "depthwise " << c.is.c << " at " << i;
        }
    }
}

TEST(Ops, ConvolutionAddsTheBiasLast) {
    // One channel, 2 x 2 input, 3 x 3 kernel of ones, SAME: the corner output sums the four inputs
    // in row-major order, where 1e8 + 1 - 1e8 is 0; the bias added after gives 1 (added first it
    // would be absorbed by 1e8 and give 0).
    const std::vector<float> x{1e8f, 1.0f, -1e8f, 0.0f};
    const std::vector<float> w(9, 1.0f), bias{1.0f};
    std::vector<float> y(4);
    conv_2d(x, {2, 2, 1}, w, bias, Window{3, 3, 1, 1, 1, 1}, y, {2, 2, 1}, Isa::scalar);
    EXPECT_EQ(y[0], 1.0f);
}

TEST(Ops, SignedZerosAndTies) {
    // Hard swish gives -0 for x <= -3 (x * 0 / 6); max pool keeps the first of equal values.
    std::vector<float> h{-4.0f, -3.0f, 3.0f};
    hard_swish(h, h);
    EXPECT_EQ(bits(h[0]), bits(-0.0f));
    EXPECT_EQ(bits(h[1]), bits(-0.0f));
    EXPECT_EQ(h[2], 3.0f);
    const std::vector<float> x{-0.0f, 0.0f, -1.0f, -0.0f};
    std::vector<float> y(1);
    max_pool_2d(x, {2, 2, 1}, Window{2, 2, 2, 2, 0, 0}, y, {1, 1, 1});
    EXPECT_EQ(bits(y[0]), bits(-0.0f));
    std::vector<float> p{-0.0f, -2.0f};
    prelu(p, std::vector<float>{-0.5f}, p);
    EXPECT_EQ(bits(p[0]), bits(-0.0f));
    EXPECT_EQ(p[1], 1.0f);
}

TEST(Ops, ResizeKeepsTheBorderWeights) {
    // 2 -> 4 with half-pixel centres: output 0 is 1.25 * v0 - 0.25 * v0, output 1 is 0.75 v0 + 0.25 v1.
    const std::vector<float> x{1.0f, 2.0f};
    std::vector<float> y(4);
    resize_bilinear(x, {1, 2, 1}, y, {1, 4, 1});
    EXPECT_EQ(y[0], 1.0f);
    EXPECT_EQ(y[1], 1.25f);
    EXPECT_EQ(y[2], 1.75f);
    EXPECT_EQ(y[3], 2.0f);
}

TEST(Ops, ExponentialIsWithinAnUlpAndTheLogisticSaturates) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> arg(-740.0, 709.0);
    for (int i = 0; i < 200000; ++i) {
        const double x = i < 1000 ? (i - 500) / 64.0 : arg(rng);
        const long double want = std::exp(static_cast<long double>(x));
        const double got = exp_binary64(x);
        if (want < 0x1p-1022L) continue;  // subnormal results: a relative error means nothing there
        const double ulp = std::nextafter(static_cast<double>(want), INFINITY) - static_cast<double>(want);
        ASSERT_LE(std::fabs(static_cast<long double>(got) - want), static_cast<long double>(ulp)) << x;
    }
    EXPECT_EQ(logistic(0.0f), 0.5f);
    EXPECT_EQ(logistic(40.0f), 1.0f);
    EXPECT_EQ(logistic(-1000.0f), 0.0f);
    EXPECT_GT(logistic(-95.0f), 0.0f);  // subnormal, not flushed
    EXPECT_LT(logistic(-95.0f), 0x1p-126f);
}

}  // namespace
}  // namespace portrayer::nn
