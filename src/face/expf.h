// The binary32 exponential of the detector's sigmoid, correctly rounded (to nearest, ties to even),
// so that detections are the same with every C runtime.
//
// The sigmoid's bits feed the box regression, so one last-bit difference in exp can move a box.
// glibc's expf is correctly rounded and this function returns the same bits for every binary32
// input (checked exhaustively against it). The MinGW/Microsoft runtime's expf is not: it is one unit
// in the last place off for about one input in a thousand of the sigmoid's range.
//
// Method: x = k ln2 + r with |r| <= ln2/2, exp(r) by a polynomial in binary64 (error below 2^-50),
// scaled by 2^k. That value decides the rounding unless it lies within the error bound of a point
// halfway between two binary32 numbers (about 2 inputs in 10^7); then exp(r) is computed again in
// double-double arithmetic (about 2^-95) and rounded to binary32 through round-to-odd binary64,
// which makes the final rounding exact.
//
// Requires binary64 arithmetic without extended precision and without contraction into fused
// multiply-adds (-ffp-contract=off; SSE2 on x86).
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

namespace portrayer::face {

namespace expf_detail {

inline constexpr double kInvLn2 = 0x1.71547652b82fep+0;
// ln2 = kLn2Hi + kLn2Lo + kLn2Lo2; kLn2Hi has 32 significant bits, so k * kLn2Hi is exact.
inline constexpr double kLn2Hi = 0x1.62e42fee00000p-1;
inline constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
inline constexpr double kLn2Lo2 = 0x1.cc01f97b57a08p-87;
// Adding and subtracting 1.5 * 2^52 rounds a small binary64 value to an integer.
inline constexpr double kRoundShift = 0x1.8p52;

inline uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
inline double double_of(uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}
// 2^k for -1022 <= k <= 1023.
inline double pow2(int k) { return double_of(uint64_t(k + 1023) << 52); }

// Double-double values: hi + lo with |lo| <= ulp(hi) / 2.
struct DD {
    double hi, lo;
};
inline DD fast_two_sum(double a, double b) {  // |a| >= |b|
    const double s = a + b;
    return {s, b - (s - a)};
}
inline DD two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}
inline DD split(double a) {
    const double t = 134217729.0 * a;  // 2^27 + 1
    const double hi = t - (t - a);
    return {hi, a - hi};
}
inline DD two_prod(double a, double b) {
    const double p = a * b;
    const DD as = split(a), bs = split(b);
    return {p, ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo};
}
inline DD dd_add(DD a, DD b) {
    DD s = two_sum(a.hi, b.hi);
    const DD t = two_sum(a.lo, b.lo);
    s.lo += t.hi;
    s = fast_two_sum(s.hi, s.lo);
    s.lo += t.lo;
    return fast_two_sum(s.hi, s.lo);
}
inline DD dd_mul(DD a, DD b) {
    DD p = two_prod(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return fast_two_sum(p.hi, p.lo);
}
// a / n for a small positive integer n.
inline DD dd_div(DD a, double n) {
    const double q = a.hi / n;
    const DD p = two_prod(q, n);
    const double rest = (((a.hi - p.hi) - p.lo) + a.lo) / n;
    return fast_two_sum(q, rest);
}

// exp(x) for -104 <= x <= 89, k = round(x / ln2) already taken, rounded correctly to binary32.
inline float exp_slow(double x, double k) {
    // r = x - k ln2 in double-double; x - k * kLn2Hi is exact (Sterbenz).
    DD t = two_prod(k, kLn2Lo);
    t.lo += k * kLn2Lo2;
    const DD r = dd_add({x - k * kLn2Hi, 0.0}, {-t.hi, -t.lo});
    // Taylor series; |r| < 0.35, so 22 terms leave less than 2^-110.
    DD sum{1.0, 0.0}, term{1.0, 0.0};
    for (int n = 1; n <= 22; ++n) {
        term = dd_div(dd_mul(term, r), double(n));
        sum = dd_add(sum, term);
    }
    const double scale = pow2(int(k));
    double hi = sum.hi * scale;
    const double lo = sum.lo * scale;  // both exact: scaling by a power of two, no underflow here
    // Round hi + lo to odd binary64: a value strictly between two doubles takes the one whose last
    // bit is odd. Rounding that to nearest binary32 (29 bits shorter) equals rounding hi + lo.
    uint64_t b = bits_of(hi);
    if (lo != 0.0 && (b & 1) == 0) b += (lo > 0.0) ? 1 : uint64_t(-1);  // hi > 0
    hi = double_of(b);
    return float(hi);
}

}  // namespace expf_detail

inline float exp_binary32(float xf) {
    using namespace expf_detail;
    if (!(xf <= 89.0f)) return xf + std::numeric_limits<float>::infinity();  // +inf, or NaN kept
    if (xf < -104.0f) return 0.0f;                                             // below 2^-150
    const double x = xf;
    const double k = (x * kInvLn2 + kRoundShift) - kRoundShift;
    const double r = (x - k * kLn2Hi) - k * kLn2Lo;
    // exp(r) = 1 + r + r^2/2 + ... + r^13/13!; the remainder is below 2^-58.
    constexpr double c[] = {1.0 / 2,         1.0 / 6,         1.0 / 24,         1.0 / 120,
                            1.0 / 720,       1.0 / 5040,      1.0 / 40320,      1.0 / 362880,
                            1.0 / 3628800,   1.0 / 39916800,  1.0 / 479001600,  1.0 / 6227020800};
    double p = c[11];
    for (int i = 10; i >= 0; --i) p = p * r + c[i];
    const double y = (1.0 + (r + (r * r) * p)) * pow2(int(k));
    // Subnormal binary32 results, and results near a rounding boundary, take the exact path.
    if (y < 0x1p-126) return exp_slow(x, k);
    constexpr uint64_t kHalfway = uint64_t{1} << 28;  // the 29 bits below binary32's last place
    constexpr uint64_t kMargin = 64;                  // binary64 units in the last place
    const uint64_t below = bits_of(y) & ((uint64_t{1} << 29) - 1);
    if (below > kHalfway - kMargin && below < kHalfway + kMargin) return exp_slow(x, k);
    return float(y);
}

}  // namespace portrayer::face
