// Intermediate values of the detector on synthetic pictures, against figures measured on the
// reference detector.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

#include "face/detector.h"
#include "face/internal.h"
#include "face/model.h"

namespace portrayer::face {
namespace {

using detail::Window;

// The model is read once, on first use, and then shared by the tests. The references that view()
// and stage() return point into this static object, so they stay valid while tests run.
const Model& model() {
    static const Model m = std::move(read_model(builtin_model())).value();
    return m;
}
// View v is branch v of the first tier. std::get throws if that stage is not a LabStage.
const LabStage& view(int v) {
    return std::get<LabStage>(model().tiers[0].branches[size_t(v)].stages[0]);
}
// Numbers the perceptron stages straight through: 0 and 1 are the two stages of tier 1, and 2 is
// the first stage of tier 2.
const MlpStage& stage(int s) {
    const auto& t1 = model().tiers[1].branches[0].stages;
    return std::get<MlpStage>(s < 2 ? t1[size_t(s)] : model().tiers[2].branches[0].stages[0]);
}

// The synthetic picture S: 64 x 48, S(x, y) = (x^2 + 3y^2 + 5xy + 7x + 11y) mod 256.
std::vector<uint8_t> picture_s() {
    // Stored row by row, so S(x, y) sits at y * 64 + x. The largest value before the modulo is
    // 26359, at (63, 47), so int arithmetic cannot overflow.
    std::vector<uint8_t> s(64 * 48);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x)
            s[size_t(y * 64 + x)] = uint8_t((x * x + 3 * y * y + 5 * x * y + 7 * x + 11 * y) % 256);
    }
    return s;
}

// Copies the 40 x 40 corner of a wider picture into a packed window. width is the row stride of
// pic, which must hold at least 40 rows and 40 columns.
Window top_left_window(const std::vector<uint8_t>& pic, int width) {
    Window w{};
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 40; ++x) w[size_t(y * 40 + x)] = pic[size_t(y * width + x)];
    }
    return w;
}

TEST(FaceChecks, BlockSumsAndCodes) {
    const auto s = picture_s();
    EXPECT_EQ(s[1], 8);
    EXPECT_EQ(s[64], 14);
    // Eight rows are enough because the block sums are kept as a ring. A sum covers 3 x 3 pixels,
    // at most 9 * 255 = 2295, which fits 16 bits.
    std::vector<uint16_t> blocks(8 * 64);
    std::vector<uint8_t> codes(64 * 48);
    // The block sums' rows are a ring of 8 (row r at r % 8): after the last code row, rows 38 to
    // 45 are held.
    detail::lab_codes(s.data(), 64, 48, blocks.data(), codes.data());
    EXPECT_EQ(blocks[(45 % 8) * 64 + 61], 1224);
    detail::lab_codes(s.data(), 64, 9, blocks.data(), codes.data());  // one code row: rows 0 to 6
    // S over x, y = 0 to 2 gives rows 0 + 8 + 18, 14 + 27 + 42 and 34 + 52 + 72, together 267. The
    // picture is cut to 9 rows because the full run has already overwritten row 0 in the ring.
    EXPECT_EQ(blocks[0], 267);
    EXPECT_EQ(blocks[2 * 64 + 5], 1308);
    detail::lab_codes(s.data(), 64, 48, blocks.data(), codes.data());
    // A code spans 9 x 9 pixels, so a 64 x 48 picture has codes for x up to 55 and y up to 39. The
    // last entry is that far corner.
    const struct {
        int x, y, code;
    } code_checks[] = {{0, 0, 255}, {1, 0, 207}, {0, 1, 205}, {10, 7, 0}, {55, 39, 148}};
    for (const auto& c : code_checks)
        EXPECT_EQ(codes[size_t(c.y * 64 + c.x)], c.code) << c.x << "," << c.y;
}

// Checks the first tier on four window positions: the deviation of the pixels, then each view's
// score. The figures tie together the code map, the model tables and the order in which groups are
// summed.
TEST(FaceChecks, LabWindows) {
    const auto s = picture_s();
    std::vector<uint16_t> blocks(64 * 48);
    std::vector<uint8_t> codes(64 * 48);
    detail::lab_codes(s.data(), 64, 48, blocks.data(), codes.data());
    // full is the sum over the whole stage, while exit and exit_sum give the group at which the
    // window was rejected and the running sum there. The two sums differ, so scoring has to go on
    // after the rejection.
    struct ViewResult {
        float full;
        int exit;
        float exit_sum;
    };
    const struct {
        int x, y;
        float sd;
        ViewResult views[3];
    } cases[] = {
        {0,
         0,
         73.5725327f,
         {{-12.9629011f, 1, -2.75722313f},
          {-15.2084103f, 0, -3.60115361f},
          {-16.6231346f, 3, -3.04096913f}}},
        {4,
         0,
         73.4079666f,
         {{-4.48506451f, 2, -2.62217832f},
          {-6.32804155f, 1, -3.20239091f},
          {-10.1744242f, 1, -3.19848204f}}},
        {8,
         4,
         73.5471344f,
         {{-19.5238705f, 1, -2.70471478f},
          {-9.38624477f, 3, -2.23293281f},
          {-18.7214851f, 0, -4.53169727f}}},
        {24,
         8,
         73.9358368f,
         {{-13.3347778f, 1, -2.85596561f},
          {-11.9106445f, 2, -3.84567523f},
          {-13.1307335f, 3, -4.54495287f}}},
    };
    // Window (24, 8) is the furthest one that fits: 24 + 40 = 64 and 8 + 40 = 48.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "window " << c.x << "," << c.y);
        EXPECT_FLOAT_EQ(detail::window_deviation(s.data() + c.y * 64 + c.x, 64), c.sd);
        for (int v = 0; v < 3; ++v) {
            // Codes share the picture's stride of 64, so the same offset selects the window in
            // both arrays.
            const auto r = detail::lab_classify(view(v), codes.data() + c.y * 64 + c.x, 64, false);
            EXPECT_FALSE(r.passed);
            EXPECT_FLOAT_EQ(r.score, c.views[v].full) << "view " << v;
            EXPECT_EQ(r.exit_group, c.views[v].exit) << "view " << v;
            EXPECT_FLOAT_EQ(r.exit_score, c.views[v].exit_sum) << "view " << v;
        }
    }
}

// Doubles a 20 x 20 patch. Target column 39 maps to source 19.5, beyond the last pixel, so it is
// extrapolated from columns 18 and 19: -0.5 * 194 + 1.5 * 238 = 260, which wraps to 4. At (0, 39)
// the same step gives -0.5 * 146 + 1.5 * 12 = -55, stored as 201.
TEST(FaceChecks, ResizeExtrapolatesAndWraps) {
    const auto s = picture_s();
    std::vector<uint8_t> s20(20 * 20), out(40 * 40);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 20; ++x) s20[size_t(y * 20 + x)] = s[size_t(y * 64 + x)];
    }
    detail::resize(s20.data(), 20, 20, out.data(), 40, 40);
    const struct {
        int x, y, v;
    } checks[] = {{38, 0, 238}, {39, 0, 4}, {0, 39, 201}, {1, 1, 12}, {39, 38, 205}, {39, 39, 187}};
    for (const auto& c : checks) EXPECT_EQ(out[size_t(c.y * 40 + c.x)], c.v) << c.x << "," << c.y;
    // The window extraction of a 20 x 20 box resizes the same way.
    const auto window = detail::extract_window(s.data(), 64, 48, 0, 0, 20, 20);
    EXPECT_TRUE(std::equal(window.begin(), window.end(), out.begin()));
}

// The resize written per pixel exactly as the arithmetic is defined (binary64, clamped index,
// extrapolated edges, wrapped byte), against the row-cached and integer routes of the detector.
TEST(FaceChecks, ResizeRoutesMatchThePerPixelDefinition) {
    // The fixed seed makes each run test the same 300 cases, so a failure can be repeated.
    std::mt19937 rng(17);
    for (int round = 0; round < 300; ++round) {
        // Sources are at least 2 pixels each way, because interpolation needs a right and a lower
        // neighbour.
        const int32_t sw = 2 + int32_t(rng() % 40), sh = 2 + int32_t(rng() % 40);
        int32_t dw, dh;
        switch (round % 3) {
            case 0:
                dw = 2 * sw, dh = 2 * sh;
                break;  // the first pyramid level
            case 1:
                dw = 1 + int32_t(rng() % 90), dh = 1 + int32_t(rng() % 90);
                break;
            default:
                // Equal widths change only the height. When dh also happens to equal sh, the case
                // becomes a plain copy.
                dw = sw, dh = 1 + int32_t(rng() % 90);
                break;
        }
        std::vector<uint8_t> src(size_t(sw * sh));
        // Extremes make the extrapolated edges leave 0..255.
        for (auto& p : src) p = rng() % 3 == 0 ? uint8_t(rng() % 2 ? 255 : 0) : uint8_t(rng());
        std::vector<uint8_t> got(size_t(dw * dh));
        detail::resize(src.data(), sw, sh, got.data(), dw, dh);
        // Source pixels per target pixel: 0.5 when the size doubles.
        const double rx = double(sw) / double(dw), ry = double(sh) / double(dh);
        for (int32_t y = 0; y < dh; ++y) {
            for (int32_t x = 0; x < dw; ++x) {
                uint8_t want;
                if (sw == dw && sh == dh) {
                    want = src[size_t(y * sw + x)];
                } else {
                    const double fx = rx * x, fy = ry * y;
                    // The index stops at sw - 2 so that ix + 1 is still inside the row. The
                    // fraction may then exceed 1, which is what extrapolates the edge.
                    const int32_t ix = std::min(int32_t(fx), sw - 2),
                                  iy = std::min(int32_t(fy), sh - 2);
                    const double ax = fx - ix, ay = fy - iy;
                    auto p = [&](int32_t i, int32_t j) { return double(src[size_t(j * sw + i)]); };
                    const double top = (1 - ax) * p(ix, iy) + ax * p(ix + 1, iy);
                    const double bottom = (1 - ax) * p(ix, iy + 1) + ax * p(ix + 1, iy + 1);
                    // The conversion to int32_t cuts towards zero, and the unsigned steps then
                    // keep the low byte. Going straight from a negative double to uint8_t would be
                    // undefined.
                    want = uint8_t(uint32_t(int32_t((1 - ay) * top + ay * bottom)));
                }
                // ASSERT ends the test at the first wrong pixel instead of printing thousands.
                ASSERT_EQ(got[size_t(y * dw + x)], want)
                    << sw << "x" << sh << " -> " << dw << "x" << dh << " at " << x << "," << y;
            }
        }
    }
}

// Follows one window from gradients to channels, raw features and normalised features, so the
// first failing step shows where a fault starts.
TEST(FaceChecks, SurfGradientsChannelsAndFeatures) {
    const auto s = picture_s();
    const Window w = top_left_window(s, 64);
    // Inside the window the gradient is right minus left: at x = 1, 18 - 0 = 18. At an edge the
    // one-sided difference is doubled: 2 * (8 - 0) = 16 at x = 0, and 2 * (2 - 174) = -344 at x =
    // 39.
    EXPECT_EQ(detail::gradient_x(w, 0, 0), 16);
    EXPECT_EQ(detail::gradient_x(w, 1, 0), 18);
    EXPECT_EQ(detail::gradient_x(w, 39, 0), -344);
    EXPECT_EQ(detail::gradient_y(w, 0, 0), 28);
    EXPECT_EQ(detail::gradient_y(w, 0, 1), 34);
    EXPECT_EQ(detail::gradient_y(w, 0, 39), -28);
    EXPECT_EQ(detail::gradient_x(w, 5, 7), -152);
    EXPECT_EQ(detail::gradient_y(w, 5, 7), -100);

    detail::SurfChannels ch;
    detail::surf_channels(w, ch);
    const int32_t totals[8] = {-12394, 66622, 12074, 81974, -8896, 76936, 14464, 66944};
    for (int c = 0; c < 8; ++c) EXPECT_EQ(ch.at(c, 39, 39), totals[c]) << "channel " << c;

    const std::array<int32_t, 32> raw1 = {2348,  2348, -1884, 3076, 2916,  4664, -1652, 1652,
                                          1474,  2078, -1538, 5322, 1876,  5088, -1636, 1952,
                                          1980,  2392, -2028, 5752, 2134,  3774, -1686, 1738,
                                          -1070, 3394, 1006,  3446, -1076, 1656, 1012,  1576};
    EXPECT_EQ(detail::surf_feature_raw(ch, 1), raw1);
    const float norm1[8] = {0.152427316f, 0.152427316f, -0.122305401f, 0.199687585f,
                            0.189300716f, 0.302777261f, -0.107244439f, 0.107244439f};
    // Normalising divides by the root of the sum of squares. For raw1 that sum is 237285152, its
    // root about 15404.06, and 2348 / 15404.06 gives 0.152427.
    const auto n1 = detail::surf_normalise(raw1);
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(n1[size_t(i)], norm1[i]) << i;
    const float norm29[8] = {0.164755851f, 0.180439636f, -0.148919791f, 0.336059302f,
                             0.192240536f, 0.321213007f, -0.127069086f, 0.129048601f};
    const auto n29 = detail::surf_normalise(detail::surf_feature_raw(ch, 29));
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(n29[size_t(i)], norm29[i]) << i;
    const int32_t raw56[8] = {984, 5504, 40, 8320, 1020, 13208, -772, 7404};
    const auto r56 = detail::surf_feature_raw(ch, 56);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r56[size_t(i)], raw56[i]) << i;
}

// The perceptron outputs of the three stages on windows that exercise normal values, wrapped
// squares (NaN features) and all-zero features.
TEST(FaceChecks, MlpOutputs) {
    const auto s = picture_s();
    Window stripes{};
    for (int y = 0; y < 40; ++y) {
        // Stripes two pixels wide make the horizontal gradient 255 or -255 at every inner column,
        // which drives the feature sums high.
        for (int x = 0; x < 40; ++x) stripes[size_t(y * 40 + x)] = (x / 2) % 2 == 1 ? 255 : 0;
    }
    const struct {
        const char* name;
        Window window;
        float outputs[3][4];
    } cases[] = {
        {"S40",
         top_left_window(s, 64),
         {{0.19213298f, 0.508477569f, 0.526113212f, 0.490278155f},
          {0.19807227f, 0.521306992f, 0.515973866f, 0.50704515f},
          {0.124158278f, 0.493809283f, 0.503595471f, 0.514272869f}}},
        {"stripes",
         stripes,
         {{9.35522053e-07f, 0.572310805f, 0.453022182f, 0.540003777f},
          {0.000334916258f, 0.44685486f, 0.492182344f, 0.636734247f},
          {0.0230727382f, 0.493465185f, 0.502513945f, 0.488477468f}}},
        {"black",
         Window{},
         {{5.63217839e-07f, 0.465620011f, 0.599497497f, 0.825798213f},
          {0.000466165715f, 0.497495443f, 0.52869612f, 0.600850701f},
          {0.228152722f, 0.492587298f, 0.482268423f, 0.486090511f}}},
    };
    // Both buffers are reused across windows and stages, so an output that depended on leftovers
    // from an earlier call would show up here.
    detail::SurfChannels ch;
    detail::MlpScratch scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        detail::surf_channels(c.window, ch);
        for (int st = 0; st < 3; ++st) {
            // Output 0 is the score and outputs 1 to 3 are the box corrections, in the order that
            // regress() takes them.
            const auto y = detail::mlp_outputs(stage(st), ch, scratch);
            for (int i = 0; i < 4; ++i)
                EXPECT_FLOAT_EQ(y[size_t(i)], c.outputs[st][i])
                    << "stage " << st << " output " << i;
        }
    }
    // The loop left the black window's channels in ch, so they are computed again for the stripes.
    detail::surf_channels(stripes, ch);
    const auto raw22 = detail::surf_feature_raw(ch, 22);
    // 46410 squared is 2153888100, past the int32_t maximum of 2147483647, so the square wraps.
    // The wrapped sum has no real root, hence the NaN, yet the stage outputs expected above are
    // still finite.
    EXPECT_EQ(raw22[0], 3570);
    EXPECT_EQ(raw22[1], 46410);
    EXPECT_EQ(raw22[9], 49980);
    EXPECT_TRUE(std::isnan(detail::surf_normalise(raw22)[0]));
}

// A correction of 0.5 means no change. In the first case the side is 239 + (2 * 0.494226187 - 1) *
// 239 + 0.5 = 236.74, cut to 236. Then x is 145 + (2 * 0.490819395 - 1) * 239 + (239 - 236) / 2 +
// 0.5 = 142.61, cut to 142, which keeps the box centred as its side shrinks.
TEST(FaceChecks, BoxRegression) {
    const struct {
        detail::Candidate in;
        std::array<float, 4> y;
        int x, yy, side;
    } cases[] = {
        {{145, 210, 239, 239, 0},
         {0.999900341f, 0.490819395f, 0.497765452f, 0.494226187f},
         142,
         210,
         236},
        {{294, 284, 31, 31, 0}, {0.9f, 0.524146974f, 0.523399293f, 0.591748953f}, 292, 282, 37},
        {{179, 268, 149, 149, 0}, {0.9f, 0.508547723f, 0.516220868f, 0.645848095f}, 160, 251, 192},
        {{212, 346, 20, 20, 0}, {0.9f, 0.513750792f, 0.586696029f, 0.499366075f}, 213, 349, 20},
    };
    for (const auto& c : cases) {
        const auto out = detail::regress(c.in, c.y);
        EXPECT_EQ(out.x, c.x);
        EXPECT_EQ(out.y, c.yy);
        EXPECT_EQ(out.w, c.side);
        EXPECT_EQ(out.h, c.side);
        // The score is the float output widened to double, so exact equality holds.
        EXPECT_EQ(out.score, double(c.y[0]));
    }
}

TEST(FaceChecks, DotProductUsesFourLanesThenTheTail) {
    // Values chosen so that the summation order shows in the result.
    std::vector<float> a(20, 1.0f), b(20, 1.0f);
    a[0] = 1e8f;  // lane 0 cancels these before the ones are lost; a plain sum loses three ones
    a[4] = -1e8f;
    float lanes[4] = {};
    for (int i = 0; i < 16; ++i) lanes[i % 4] += a[size_t(i)];
    // The lanes are added from left to right: 2 + 4 + 4 + 4 = 14. The four tail elements then
    // bring the sum to 18.
    float expected = ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3];
    for (int i = 16; i < 20; ++i) expected += a[size_t(i)];
    EXPECT_EQ(detail::mlp_dot(a.data(), b.data(), 20), expected);
    float plain = 0.0f;
    // Floats near 1e8 are 8 apart, so the ones at indices 1 to 3 vanish before -1e8 arrives. Only
    // the 15 ones after it count.
    for (float v : a) plain += v;
    EXPECT_EQ(expected, 18.0f);
    EXPECT_EQ(plain, 15.0f);
}

// 13.5: a pseudo-random picture through the whole cascade.
TEST(FaceChecks, NoisePictureCounts) {
    std::vector<uint8_t> pic(640 * 480);
    uint32_t v = 1;
    for (auto& p : pic) {
        // The 64-bit product cannot overflow, since v stays below 2^31. The first step gives
        // 1103527590; divided by 65536 that is 16838, and modulo 256 it is 198, the value expected
        // in pic[0].
        v = uint32_t((1103515245ull * v + 12345) % 2147483648ull);
        p = uint8_t((v / 65536) % 256);
    }
    EXPECT_EQ(pic[0], 198);
    EXPECT_EQ(pic[5], 251);
    EXPECT_EQ(std::accumulate(pic.begin(), pic.end(), uint64_t{0}), 39'286'482u);
    detail::Trace trace;
    const auto list =
        detail::run_detection(model(), {20, 0.8f, 4, 4}, pic.data(), 640, 480, &trace);
    // ASSERT is needed here because levels[0] is read next. From a scale of 2 and a factor of 0.8,
    // the fifteenth level is about 42 pixels high and a sixteenth, at about 34, could not hold a
    // 40-pixel window.
    ASSERT_EQ(trace.levels.size(), 15u);
    EXPECT_EQ(trace.levels[0].width, 1280);
    EXPECT_EQ(trace.levels[0].height, 960);
    // With steps of 4 there are (1280 - 40) / 4 + 1 = 311 positions across and (960 - 40) / 4 + 1
    // = 231 down, and 311 * 231 = 71841.
    EXPECT_EQ(trace.levels[0].windows, 71'841u);
    EXPECT_EQ(trace.levels[0].accepted, (std::vector<size_t>{142, 721, 702}));
    std::vector<size_t> accepted(3);
    // Adds up the windows accepted by each of the three views over the whole pyramid.
    for (const auto& l : trace.levels) {
        for (size_t i = 0; i < 3; ++i) accepted[i] += l.accepted[i];
    }
    EXPECT_EQ(accepted, (std::vector<size_t>{287, 1559, 1468}));
    EXPECT_EQ(trace.suppressed_views, (std::vector<size_t>{283, 1503, 1428}));
    ASSERT_GE(trace.stages.size(), 2u);
    // The views are pooled after suppression: 283 + 1503 + 1428 = 3214 candidates enter the first
    // perceptron stage.
    EXPECT_EQ(trace.stages[0].in, 3214u);
    EXPECT_EQ(trace.stages[0].accepted, 3u);
    EXPECT_EQ(trace.stages[0].suppressed, 3u);
    // Nothing survives the second stage, so the final list must be empty.
    EXPECT_EQ(trace.stages[1].accepted, 0u);
    EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace portrayer::face
