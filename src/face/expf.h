// The binary32 exponential of the detector's output sigmoid, computed the same way on every
// platform.
//
// The sigmoid's bits feed the box regression, so one last-bit difference in exp can move a box. The
// reference detections were made with glibc's expf, which is not correctly rounded (it is off by
// one unit in the last place near some halfway points), so a correctly rounded exp would not do
// either. This is glibc's algorithm with its constants: x / ln2 = k/32 + r, 2^(k/32) from a table,
// 2^(r/32) by a cubic, all in binary64 and rounded once to binary32 at the end.
//
// It returns the same bits as glibc's expf for every binary32 input when glibc runs its plain SSE2
// code; on processors with FMA glibc runs a fused variant that differs on two inputs (32.5646324
// and -63.0994606), neither of which changes a sigmoid result that the detector uses. The MinGW /
// Microsoft runtime's expf differs from glibc's on about one input in a thousand.
//
// Requires binary64 arithmetic without extended precision and without contraction into fused
// multiply-adds (-ffp-contract=off; SSE2 on x86).
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

namespace portrayer::face {

namespace expf_detail {

// kTable[i] = bits of 2^(i/32) rounded to binary64, minus i << 47, so that adding k << 47 for the
// integer k gives the bits of 2^(k/32) for -150*32 < k < 128*32.
inline constexpr uint64_t kTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
inline constexpr double kInvLn2Scaled = 0x1.71547652b82fep+0 * 32;
// Adding 1.5 * 2^52 rounds to an integer, which then sits in the low bits of the sum.
inline constexpr double kShift = 0x1.8p+52;
// 2^(r/32) ~ 1 + c2 r + c1 r^2 + c0 r^3 for |r| <= 1/2.
inline constexpr double kC0 = 0x1.c6af84b912394p-5 / 32 / 32 / 32;
inline constexpr double kC1 = 0x1.ebfce50fac4f3p-3 / 32 / 32;
inline constexpr double kC2 = 0x1.62e42ff0c52d6p-1 / 32;

inline uint32_t bits_of(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace expf_detail

inline float exp_binary32(float x) {
    using namespace expf_detail;
    if ((bits_of(x) & 0x7fffffff) >= 0x42b00000) {  // |x| >= 88, infinite or NaN
        if (bits_of(x) == 0xff800000) return 0.0f;  // -inf
        if ((bits_of(x) & 0x7fffffff) >= 0x7f800000) return x + x;
        if (x > 0x1.62e42ep6f) return std::numeric_limits<float>::infinity();
        if (x < -0x1.9fe368p6f) return 0.0f;
    }
    const double z = kInvLn2Scaled * double(x);
    double kd = z + kShift;
    uint64_t ki;
    std::memcpy(&ki, &kd, sizeof ki);
    kd -= kShift;
    const double r = z - kd;
    const uint64_t t = kTable[ki % 32] + (ki << 47);
    double s;
    std::memcpy(&s, &t, sizeof s);
    const double r2 = r * r;
    double y = kC2 * r + 1;
    y = (kC0 * r + kC1) * r2 + y;
    return float(y * s);
}

}  // namespace portrayer::face
