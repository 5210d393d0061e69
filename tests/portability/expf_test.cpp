// The detector's binary32 exp: the C library's results (glibc's) on every platform.
#include "face/expf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/sanitizers.h"

namespace portrayer::face {
namespace {

float float_of(uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
uint32_t bits_of(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Inputs on which the MinGW runtime's expf gives the neighbouring binary32 number (the last one
// is glibc's off-by-one: the runtime is right there), across the sigmoid's range and into
// subnormal results.
TEST(ExpBinary32, GivesGlibcBitsWhereOtherRuntimesDiffer) {
    struct Case {
        uint32_t x, glibc, mingw;
    } cases[] = {
        {0x37ff7f01, 0x3f800100, 0x3f8000ff},  // 3.0e-5
        {0x3df0031d, 0x3f8fea46, 0x3f8fea45},  // 0.117
        {0x40700887, 0x422a2c42, 0x422a2c41},  // 3.75
        {0xbe200066, 0x3f5af7d4, 0x3f5af7d3},  // -0.156
        {0xc2b0272a, 0x003d12e4, 0x003d12e3},  // -88.08, subnormal result
        {0xb921cb32, 0x3f7ff5e4, 0x3f7ff5e3},  // -1.5e-4, 0.5000002 units off in glibc
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.x);
        EXPECT_EQ(bits_of(exp_binary32(float_of(c.x))), c.glibc);
    }
}

TEST(ExpBinary32, EdgesOfTheRange) {
    EXPECT_EQ(exp_binary32(0.0f), 1.0f);
    EXPECT_EQ(exp_binary32(-0.0f), 1.0f);
    EXPECT_EQ(exp_binary32(-INFINITY), 0.0f);
    EXPECT_EQ(exp_binary32(INFINITY), INFINITY);
    EXPECT_TRUE(std::isnan(exp_binary32(NAN)));
    // The largest finite result and the first overflow.
    EXPECT_EQ(bits_of(exp_binary32(0x1.62e42ep6f)), 0x7f7fff84u);
    EXPECT_EQ(exp_binary32(std::nextafter(0x1.62e42ep6f, INFINITY)), INFINITY);
    // The smallest subnormal result and the first zero.
    EXPECT_EQ(bits_of(exp_binary32(-0x1.9fe368p6f)), 0x00000001u);
    EXPECT_EQ(exp_binary32(std::nextafter(-0x1.9fe368p6f, -INFINITY)), 0.0f);
}

#ifdef __GLIBC__
// Every binary32 input of the finite range against the C library itself. glibc runs a fused
// multiply-add variant on processors that have it; it differs from the plain one (which
// exp_binary32 is) on two inputs only.
TEST(ExpBinary32, MatchesGlibcOnEveryInput) {
#if defined(PORTRAYER_UNDER_ASAN) || defined(PORTRAYER_UNDER_TSAN)
    constexpr uint64_t kStep = 97;  // sanitized builds take a sample
#else
    constexpr uint64_t kStep = 1;
#endif
    const uint32_t fused_variant_inputs[] = {0x4202422f, 0xc27c65d9};
    std::atomic<uint64_t> checked{0};
    std::vector<uint32_t> mismatches;
    std::mutex mu;
    auto check = [&](uint64_t begin, uint64_t end) {
        uint64_t n = 0;
        for (uint64_t b = begin; b < end; b += kStep) {
            const float x = float_of(uint32_t(b));
            const volatile float xv = x;  // the library's expf, not a folded constant
            const float want = std::exp(float(xv));
            const float got = exp_binary32(x);
            ++n;
            if (bits_of(got) != bits_of(want) && !(std::isnan(got) && std::isnan(want))) {
                std::lock_guard lock(mu);
                mismatches.push_back(uint32_t(b));
            }
        }
        checked += n;
    };
    // |x| <= 104: beyond, the result is 0 or infinite (checked with the edges above).
    constexpr uint64_t k104 = 0x42d00000, kSign = 0x80000000;
    std::thread positive(check, 0, k104 + 1);
    check(kSign, kSign + k104 + 1);
    positive.join();
    EXPECT_GE(checked.load(), 2 * k104 / kStep);
    for (uint32_t b : mismatches) {
        EXPECT_TRUE(b == fused_variant_inputs[0] || b == fused_variant_inputs[1]) << std::hex << b;
    }
}
#endif

}  // namespace
}  // namespace portrayer::face
