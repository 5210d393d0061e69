// The detector end to end: the test photographs against the reference's detections, the traced
// counts of one photograph, the threshold, degenerate pictures and the suppression sort.
#include "face/detector.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "corpus.h"
#include "expect_faces.h"
#include "face/internal.h"
#include "face/kernels.h"
#include "face/lab_lanes.h"
#include "face/model.h"
#include "face/sort.h"
#include "img_proc/codec.h"
#include "support/sanitizers.h"

namespace portrayer::face {
namespace {

#if defined(PORTRAYER_UNDER_ASAN) || defined(PORTRAYER_UNDER_TSAN)
// Sanitized builds run about ten times slower: the corpus is limited to the smaller photographs.
constexpr uint64_t kMaxCorpusPixels = 1'000'000;
#else
// With this limit the size check in the corpus test can never skip a photograph, since no 64-bit
// product exceeds it.
constexpr uint64_t kMaxCorpusPixels = UINT64_MAX;
#endif

// Each call builds a new detector, so a setter used by one test cannot leak into another. The
// direct `run_detection` calls repeat 20, 0.8 and the 4 x 4 step by hand and must be changed
// together with these lines. The threshold of 2.0 has no counterpart there, because
// `run_detection` returns the uncut list.
FaceDetector service_detector() {
    auto det = FaceDetector::create(builtin_model());
    EXPECT_TRUE(det);
    det->set_min_face_size(20);
    det->set_score_thresh(2.0);
    det->set_image_pyramid_scale_factor(0.8f);
    det->set_window_step(4, 4);
    return std::move(det).value();
}

// The model is parsed on the first call and kept for the whole run, so references to its stages
// stay valid in the tests that hold them.
const Model& model() {
    static const Model m = std::move(read_model(builtin_model())).value();
    return m;
}

// The checks are EXPECT because a fatal gtest assertion needs a function returning void. If
// decoding fails, `width` and `height` are left as the caller set them and the result is empty.
// The callers' zeros then fail their size or hash check before any detection is judged.
std::vector<uint8_t> gray_of(const std::string& file, uint32_t& width, uint32_t& height) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(testing::read_file(std::string(PORTRAYER_TESTDATA_DIR) + "/" + file, bytes))
        << file;
    auto image = img_proc::decode_image(bytes);
    EXPECT_TRUE(image) << file << ": " << (image ? "" : image.error().long_form());
    if (!image) return {};
    width = image->width;
    height = image->height;
    return img_proc::to_gray(*image);
}

// Every photograph through each instruction set's kernels (AVX2 where the processor has it, and the
// SSE2 baseline), and through the detector as the service uses it.
TEST(FaceDetector, FindsTheReferenceFacesOnEveryTestPhotograph) {
    std::string error;
    const auto corpus = testing::load_corpus(PORTRAYER_TESTDATA_DIR, &error);
    // The exact count keeps the test from passing on a corpus that loaded partly or not at all.
    ASSERT_EQ(corpus.size(), 28u) << error;
    const FaceDetector det = service_detector();
    // SSE2 goes first, so `lists[0]` below is the baseline that the other instruction set is
    // compared with.
    std::vector<detail::Isa> isas = {detail::Isa::sse2};
    if (detail::best_isa() == detail::Isa::avx2) isas.push_back(detail::Isa::avx2);
    // This check is not fatal: on a processor without AVX2 the test is reported as failed, but the
    // SSE2 comparison still runs to the end.
    EXPECT_EQ(isas.size(), 2u) << "this processor has no AVX2: only the SSE2 kernels are checked";
    for (const auto& entry : corpus) {
        SCOPED_TRACE(entry.file);
        if (uint64_t{entry.width} * entry.height > kMaxCorpusPixels) continue;
        uint32_t w = 0, h = 0;
        const auto gray = gray_of(entry.file, w, h);
        ASSERT_EQ(w, entry.width);
        ASSERT_EQ(h, entry.height);
        // The reference faces hold for these exact gray pixels. Checking the hash first separates
        // a change in decoding or gray conversion from a change in the detector.
        ASSERT_EQ(testing::sha256_hex(gray.data(), gray.size()), entry.gray_sha256);
        // The helper's fatal assertions return from the helper alone, so a wrong face count here
        // does not stop the remaining kernels and photographs.
        auto check = [&](const std::vector<Face>& faces) {
            testing::expect_reference_faces(faces, entry.faces);
        };
        check(det.detect(gray.data(), w, h));
        std::vector<std::vector<detail::Candidate>> lists;
        for (const detail::Isa isa : isas) {
            SCOPED_TRACE(isa == detail::Isa::avx2 ? "avx2" : "sse2");
            lists.push_back(
                detail::run_detection(model(), {20, 0.8f, 4, 4, isa}, gray.data(), w, h, nullptr));
            std::vector<Face> faces;
            for (const auto& c : lists.back()) {
                // This has to be a break, to cut the list as the detector does. The list is not
                // sorted by score: the traced portrait gives 18.41, 0.99, 1.14, and skipping low
                // entries instead could keep a later one that the detector drops.
                if (c.score < 2.0) break;
                faces.push_back(Face{c.x, c.y, uint32_t(c.w), uint32_t(c.h), c.score});
            }
            check(faces);
        }
        // The whole lists, below the threshold too, are the same bit for bit.
        for (size_t k = 1; k < lists.size(); ++k) {
            // Equal lengths are asserted first so that index `i` is valid in both lists. Scores
            // are compared exactly, not within the helper's 1e-4, so a kernel that adds its terms
            // in another order and rounds differently fails here.
            ASSERT_EQ(lists[k].size(), lists[0].size());
            for (size_t i = 0; i < lists[0].size(); ++i) {
                EXPECT_EQ(lists[k][i].x, lists[0][i].x);
                EXPECT_EQ(lists[k][i].y, lists[0][i].y);
                EXPECT_EQ(lists[k][i].w, lists[0][i].w);
                EXPECT_EQ(lists[k][i].score, lists[0][i].score);
            }
        }
    }
}

// The row classifier against the one-window classifier on every window of a noise picture's code
// map, whose rows give all counts of contrasted windows modulo the batch width.
TEST(FaceDetector, RowClassifierMatchesOneWindowAtATime) {
    // The sequence of `mt19937` is fixed by the standard, and the values are reduced with %
    // instead of a library distribution, whose results may differ between libraries.
    std::mt19937 rng(9);
    const int32_t w = 173, h = 60;
    std::vector<uint8_t> pic(size_t(w) * h);
    // Noise of 0 to 63 lies on a base of 0, 64 or 128. The largest value is 191, so the cast loses
    // nothing.
    for (auto& p : pic) p = uint8_t(rng() % 64 + (rng() % 3) * 64);
    std::vector<uint16_t> blocks(pic.size());
    std::vector<uint8_t> codes(pic.size());
    detail::lab_codes(pic.data(), w, h, blocks.data(), codes.data());
    size_t passed_total = 0;
    for (const auto& branch : model().tiers[0].branches) {
        const auto& view = std::get<LabStage>(branch.stages[0]);
        std::vector<uint32_t> offsets;
        // A position becomes one offset from the window's top left pixel, valid for this row width
        // alone. The first view's first position (9, 9) gives 9 * 173 + 9 = 1566.
        for (const auto& p : view.positions) offsets.push_back(uint32_t(p.y * w + p.x));
        for (int32_t y = 0; y + kWindowSize <= h; ++y) {
            for (int32_t count = 1; count <= (w - kWindowSize) / 3 + 1; count += 7) {
                // Both arrays get a whole batch of room past `count`. With 40-pixel windows the
                // loop reaches a count of 43, whose last window starts at 42 * 3 = 126 and ends at
                // 166, within the 173 columns.
                std::vector<int32_t> xs(size_t(count) + detail::kLabBatch);
                std::vector<float> scores(xs.size());
                for (int32_t i = 0; i < count; ++i) xs[size_t(i)] = i * 3;
                const uint8_t* row = codes.data() + size_t(y) * size_t(w);
                // `xs` is both input and output. It goes in with the window starts and comes back
                // with the accepted ones moved to the front in their old order, `scores[k]`
                // belonging to `xs[k]`. The starts are therefore recomputed as `i * 3` below and
                // not read back.
                const int32_t passed = detail::lab_classify_row(view, offsets.data(), row,
                                                                xs.data(), scores.data(), count);
                int32_t k = 0;
                for (int32_t i = 0; i < count; ++i) {
                    const auto one = detail::lab_classify(view, row + i * 3, w);
                    if (!one.passed) continue;
                    // Slots from `passed` on may still hold old window starts, so the bound is
                    // checked before slot `k` is read.
                    ASSERT_LT(k, passed);
                    EXPECT_EQ(xs[size_t(k)], i * 3);
                    EXPECT_EQ(scores[size_t(k)], one.score);
                    ++k;
                }
                // The loop catches windows the row classifier missed; this catches extra ones it
                // reported after the last match.
                EXPECT_EQ(k, passed);
                passed_total += size_t(passed);
            }
        }
    }
    // If the noise were rejected everywhere, the comparisons above would all be skipped and the
    // test would prove nothing.
    EXPECT_GT(passed_total, 0u);
}

// The deviation test through each instruction set's column sums, for several window steps, against
// the one-window deviation; the picture mixes flat, mild and strong contrast.
TEST(FaceDetector, ContrastedWindowsMatchTheDeviationOfEachWindow) {
    std::mt19937 rng(6);
    const int32_t w = 203, h = 52;
    std::vector<uint8_t> pic(size_t(w) * h);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // The bands hold 100 to 101, 100 to 134 and 100 to 219. The middle one is the hard
            // case: 35 equally likely values have a deviation of sqrt((35 * 35 - 1) / 12), about
            // 10.1, right beside the limit of 10.
            const int32_t spread = x < 60 ? 2 : x < 130 ? 35 : 120;  // sd about 0.6, 10, 35
            pic[size_t(y) * w + size_t(x)] = uint8_t(100 + int32_t(rng() % unsigned(spread)));
        }
    }
    std::vector<detail::Isa> isas = {detail::Isa::sse2};
    if (detail::best_isa() == detail::Isa::avx2) isas.push_back(detail::Isa::avx2);
    for (const detail::Isa isa : isas) {
        const auto& k = detail::kernels(isa);
        for (const int32_t step : {1, 2, 3, 4, 8, 12}) {
            SCOPED_TRACE(step);
            const size_t n = static_cast<size_t>(w);
            std::vector<uint32_t> sum(n), sq(n), pre_sum(n + 1), pre_sq(n + 1);
            std::vector<int32_t> xs(n);
            for (int32_t y = 0; y + kWindowSize <= h; ++y) {
                // The column sums are carried from row to row. Row 0 builds them with a third
                // argument of 0; later rows pass 1 and a pointer to the row above, and update
                // `sum` and `sq` in place. The rows must therefore be visited in order with none
                // left out, and both arrays must outlive the loop body.
                if (y == 0) {
                    k.column_sums(pic.data(), w, 0, sum.data(), sq.data());
                } else {
                    k.column_sums(pic.data() + size_t(y - 1) * w, w, 1, sum.data(), sq.data());
                }
                const int32_t count = k.contrasted_windows(
                    sum.data(), sq.data(), w, step, pre_sum.data(), pre_sq.data(), xs.data());
                std::vector<int32_t> expected;
                for (int32_t x = 0; x + kWindowSize <= w; x += step) {
                    // The limit is strict: a window whose deviation is exactly 10 is not
                    // contrasted, and the kernels have to decide the same way.
                    if (detail::window_deviation(pic.data() + size_t(y) * w + size_t(x), w) > 10.0f)
                        expected.push_back(x);
                }
                // Comparing whole vectors checks the count, the positions and their ascending
                // order at once.
                ASSERT_EQ(std::vector<int32_t>(xs.begin(), xs.begin() + count), expected);
            }
        }
    }
}

// The gradient integrals of a window through each instruction set, whole and limited to the columns
// a stage reads, on windows with strong and with mild gradients.
TEST(FaceDetector, SurfChannelsAgreeAcrossKernelsAndColumnLimits) {
    std::mt19937 rng(4);
    std::vector<detail::Isa> isas = {detail::Isa::sse2};
    if (detail::best_isa() == detail::Isa::avx2) isas.push_back(detail::Isa::avx2);
    for (int round = 0; round < 20; ++round) {
        detail::Window window;
        // Odd rounds use the full range of a byte, even rounds just 100 to 115.
        for (auto& p : window) p = uint8_t(round % 2 ? rng() : rng() % 16 + 100);
        detail::SurfChannels whole;
        detail::surf_channels(window, whole, ~uint64_t{0}, detail::Isa::sse2);
        for (const detail::Isa isa : isas) {
            // 40 is the whole window. 32 and 16 end on a multiple of 16, 33 and 17 go one column
            // past it, and 39 and 9 leave longer remainders, so that loops over blocks of columns
            // meet both full and partial endings.
            for (const int32_t columns : {40, 39, 33, 32, 17, 16, 9}) {
                SCOPED_TRACE(columns);
                detail::SurfChannels part;
                detail::kernels(isa).surf_channels(window, part, ~uint64_t{0}, columns);
                for (int y = 0; y < kWindowSize; ++y) {
                    // Columns from `columns` on are not compared: a limited run owes its caller
                    // nothing there.
                    for (int x = 0; x < columns; ++x) {
                        for (int c = 0; c < 8; ++c) ASSERT_EQ(part.at(c, x, y), whole.at(c, x, y));
                    }
                }
            }
        }
    }
}

// Windows evaluated together by a perceptron stage (four at a time with AVX2, then the rest) give
// each window's own outputs, as one window at a time does.
TEST(FaceDetector, PerceptronGivesWindowsTogetherTheirOwnOutputs) {
    std::mt19937 rng(8);
    std::vector<detail::Isa> isas = {detail::Isa::sse2};
    if (detail::best_isa() == detail::Isa::avx2) isas.push_back(detail::Isa::avx2);
    std::vector<detail::SurfChannels> channels(9);
    for (size_t v = 0; v < channels.size(); ++v) {
        detail::Window window;
        for (auto& p : window) p = uint8_t(v % 2 ? rng() : rng() % 32 + 90);
        detail::surf_channels(window, channels[v]);
    }
    for (const auto& tier : model().tiers) {
        for (const auto& branch : tier.branches) {
            for (const auto& any : branch.stages) {
                // The view stages of tier 0 hold the other alternative of the variant, for which
                // `get_if` gives null.
                const auto* stage = std::get_if<MlpStage>(&any);
                if (stage == nullptr) continue;
                // Each feature contributes 32 inputs, so a stage with 4 features reads 128 values
                // per window and one with 16 reads 512.
                const size_t inputs = stage->feature_ids.size() * 32;
                detail::MlpScratch one;
                std::vector<std::array<float, 4>> alone;
                for (const auto& ch : channels)
                    alone.push_back(detail::mlp_outputs(*stage, ch, one, detail::Isa::sse2));
                for (const detail::Isa isa : isas) {
                    // In groups of four, 1 to 3 windows are remainder alone, 5 is one group and
                    // one left over, 8 is two full groups, and 9 is two groups and one left over.
                    for (const size_t count : {1u, 2u, 3u, 5u, 8u, 9u}) {
                        SCOPED_TRACE(count);
                        detail::MlpScratch together;
                        // The inputs of all windows lie end to end, window `v` starting at `v *
                        // inputs`; with 128 inputs, window 2 starts at 256. The resize must come
                        // first because `mlp_inputs` writes through a bare pointer.
                        together.a.resize(count * inputs);
                        for (size_t v = 0; v < count; ++v)
                            detail::mlp_inputs(*stage, channels[v], together.a.data() + v * inputs);
                        std::vector<std::array<float, 4>> outputs(count);
                        detail::mlp_run(*stage, int32_t(count), together, outputs.data(), isa);
                        // The comparison is exact. A window's outputs may not depend, even in the
                        // last bit, on how many others were run with it.
                        for (size_t v = 0; v < count; ++v) ASSERT_EQ(outputs[v], alone[v]) << v;
                    }
                }
            }
        }
    }
}

// The counts along one detection of the photograph 0_1_1.jpg, as measured on the reference.
TEST(FaceDetector, TracesThePortraitLikeTheReference) {
    uint32_t w = 0, h = 0;
    const auto gray = gray_of("0_1_1.jpg", w, h);
    // The numbers below belong to these exact pixels. A failed read or decode also ends here, with
    // the hash of an empty picture.
    ASSERT_EQ(testing::sha256_hex(gray.data(), gray.size()),
              "15e0a1698ef27362562530d8bf6f101e8eeafbf7fd1f9e8e47facb03e1b5c1c1");
    detail::Trace trace;
    const auto list = detail::run_detection(model(), {20, 0.8f, 4, 4}, gray.data(), w, h, &trace);
    // `windows` follows from the level size, the 40-pixel window and the step of 4. The first
    // level has (1100 - 40) / 4 + 1 = 266 columns and (1388 - 40) / 4 + 1 = 338 rows, which makes
    // 89908. `a0` to `a2` are the windows accepted by each of the three views.
    const struct {
        int32_t w, h;
        size_t windows, a0, a1, a2;
    } levels[] = {{1100, 1388, 89908, 49, 427, 399},
                  {880, 1110, 56548, 24, 315, 271},
                  {704, 888, 35571, 23, 226, 211},
                  {563, 710, 22008, 32, 160, 173},
                  {450, 568, 13699, 9, 145, 103},
                  {360, 454, 8424, 15, 108, 78},
                  {288, 363, 5103, 11, 66, 59},
                  {230, 291, 3024, 6, 34, 41},
                  {184, 232, 1813, 3, 26, 25},
                  {147, 186, 999, 3, 14, 18},
                  {118, 149, 560, 4, 7, 11},
                  {94, 119, 280, 3, 7, 2},
                  {75, 95, 126, 2, 5, 4},
                  {60, 76, 60, 1, 3, 2},
                  {48, 61, 18, 2, 5, 1}};
    ASSERT_EQ(trace.levels.size(), std::size(levels));
    for (size_t k = 0; k < std::size(levels); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(trace.levels[k].width, levels[k].w);
        EXPECT_EQ(trace.levels[k].height, levels[k].h);
        EXPECT_EQ(trace.levels[k].windows, levels[k].windows);
        EXPECT_EQ(trace.levels[k].accepted,
                  (std::vector<size_t>{levels[k].a0, levels[k].a1, levels[k].a2}));
    }
    // Each view's windows are collected over all levels and then suppressed: the `a0` column adds
    // up to 187, of which 160 remain. The three results, 160 + 1265 + 1152 = 2577, together form
    // the input of the first stage below.
    EXPECT_EQ(trace.suppressed_views, (std::vector<size_t>{160, 1265, 1152}));
    ASSERT_EQ(trace.stages.size(), 3u);
    EXPECT_EQ(trace.stages[0].in, 2577u);
    EXPECT_EQ(trace.stages[0].accepted, 448u);
    // Suppression after the first stage leaves 314 of its 448 accepted windows, which is the next
    // stage's input. The 68 accepted there all reach the last stage, whose 22 become the 3 entries
    // of the final list.
    EXPECT_EQ(trace.stages[0].suppressed, 314u);
    EXPECT_EQ(trace.stages[1].in, 314u);
    EXPECT_EQ(trace.stages[1].accepted, 68u);
    EXPECT_EQ(trace.stages[2].in, 68u);
    EXPECT_EQ(trace.stages[2].accepted, 22u);
    ASSERT_EQ(list.size(), 3u);
    const detail::Candidate expected[] = {{164, 219, 220, 220, 18.409391522407532},
                                          {225, 71, 19, 19, 0.98607999086380005},
                                          {185, 303, 57, 57, 1.1360778212547302}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].x, expected[i].x);
        EXPECT_EQ(list[i].y, expected[i].y);
        EXPECT_EQ(list[i].w, expected[i].w);
        EXPECT_NEAR(list[i].score, expected[i].score, 1e-6);
    }

    // Window crops and the stage outputs on them.
    const auto crop =
        detail::extract_window(gray.data(), int32_t(w), int32_t(h), 145, 210, 239, 239);
    // The plain pixel sum pins the crop's resampling without storing 1600 values. It also fixes
    // the input of the perceptron check below.
    uint32_t sum = 0;
    for (uint8_t p : crop) sum += p;
    EXPECT_EQ(sum, 162'571u);
    const auto padded =
        detail::extract_window(gray.data(), int32_t(w), int32_t(h), -10, -5, 60, 60);
    // This crop starts at negative coordinates, so its sum also depends on what is put in for
    // pixels outside the picture.
    sum = 0;
    for (uint8_t p : padded) sum += p;
    EXPECT_EQ(sum, 131'824u);
    detail::SurfChannels ch;
    detail::MlpScratch scratch;
    detail::surf_channels(crop, ch);
    const auto& stage_c = std::get<MlpStage>(model().tiers[2].branches[0].stages[0]);
    const auto y = detail::mlp_outputs(stage_c, ch, scratch);
    EXPECT_FLOAT_EQ(y[0], 0.999900341f);
    EXPECT_FLOAT_EQ(y[3], 0.494226187f);
}

// The threshold cuts the list at its first low entry; it does not filter it.
TEST(FaceDetector, ThresholdTruncatesTheList) {
    uint32_t w = 0, h = 0;
    const auto gray = gray_of("0_1_1.jpg", w, h);
    FaceDetector det = service_detector();
    // The list's scores are 18.41, 0.99 and 1.14 in that order. A threshold of 1.0 stops at the
    // second entry and gives one face although the third would pass; 0.98 lets all three through,
    // and 18.5 stops at the first.
    const struct {
        double thresh;
        size_t faces;
    } cases[] = {{2.0, 1}, {18.5, 0}, {1.0, 1}, {0.98, 3}, {0.0, 3}};
    for (const auto& c : cases) {
        det.set_score_thresh(c.thresh);
        EXPECT_EQ(det.detect(gray.data(), w, h).size(), c.faces) << c.thresh;
    }
}

TEST(FaceDetector, DegeneratePicturesGiveNoFace) {
    std::mt19937 rng(7);
    const struct {
        const char* name;
        uint32_t w, h;
        int kind;  // 0 black, 1 white, 2 gradient, 3 noise
        // The first level is the picture enlarged by 40 / 20 = 2, each next one is 0.8 times
        // smaller, and levels below 40 pixels on either side are not scanned. 40x40 gives 80, 64,
        // 51 and 40, four levels; 39x39 ends at 39 after three; 19x500 starts 38 wide and has
        // none.
        size_t levels;
    } cases[] = {
        {"1x1", 1, 1, 2, 0},        {"39x39", 39, 39, 2, 3},       {"40x40", 40, 40, 2, 4},
        {"41x41", 41, 41, 2, 4},    {"10000x40", 10000, 40, 2, 4}, {"40x10000", 40, 10000, 3, 4},
        {"black", 320, 240, 0, 12}, {"white", 320, 240, 1, 12},    {"noise", 320, 240, 3, 12},
        {"19x500", 19, 500, 3, 0},  {"2x2", 2, 2, 1, 0},
    };
    const FaceDetector det = service_detector();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pic(size_t(c.w) * c.h);
        for (uint32_t y = 0; y < c.h; ++y) {
            for (uint32_t x = 0; x < c.w; ++x) {
                uint8_t& p = pic[size_t(y) * c.w + x];
                p = c.kind == 0   ? 0
                    : c.kind == 1 ? 255
                    : c.kind == 2 ? uint8_t((x * 7 + y * 3) % 256)
                                  : uint8_t(rng());
            }
        }
        EXPECT_TRUE(det.detect(pic.data(), c.w, c.h).empty());
        detail::Trace trace;
        const auto list =
            detail::run_detection(model(), {20, 0.8f, 4, 4}, pic.data(), c.w, c.h, &trace);
        // The level count shows that the larger pictures really are scanned, so that an empty
        // answer means rejected windows and not a picture turned away at the start.
        EXPECT_EQ(trace.levels.size(), c.levels);
    }
    // A null picture is answered with an empty list, even when the size given is not zero.
    EXPECT_TRUE(det.detect(nullptr, 100, 100).empty());
}

// Seventeen significant digits identify a double uniquely, so equal texts mean equal scores, and a
// failure prints both lists in readable form.
std::string faces_text(const std::vector<Face>& faces) {
    std::string text;
    for (const Face& f : faces) {
        text += fmt::format("({} {} {} {} {:.17g}) ", f.x, f.y, f.width, f.height, f.score);
    }
    return text;
}

// A setting out of range is ignored: on a real face the detector answers exactly as before it.
// A setting in range changes the scan, never its safety.
TEST(FaceDetector, SettingsOutOfRangeAreIgnored) {
    uint32_t w = 0, h = 0;
    const auto gray = gray_of("portrait_200.jpg", w, h);  // one face, 89 pixels high
    const std::string defaults = faces_text(service_detector().detect(gray.data(), w, h));
    // Without a face here, the comparisons below could succeed by matching one empty list with
    // another.
    ASSERT_EQ(service_detector().detect(gray.data(), w, h).size(), 1u);
    const struct {
        const char* what;
        std::function<void(FaceDetector&)> set;
    } ignored[] = {
        {"min face size 0", [](FaceDetector& d) { d.set_min_face_size(0); }},
        {"min face size -30", [](FaceDetector& d) { d.set_min_face_size(-30); }},
        {"scale factor 1.5", [](FaceDetector& d) { d.set_image_pyramid_scale_factor(1.5f); }},
        {"scale factor 1", [](FaceDetector& d) { d.set_image_pyramid_scale_factor(1.0f); }},
        {"scale factor 0", [](FaceDetector& d) { d.set_image_pyramid_scale_factor(0.0f); }},
        {"scale factor -0.8", [](FaceDetector& d) { d.set_image_pyramid_scale_factor(-0.8f); }},
        {"scale factor NaN",
         [](FaceDetector& d) {
             // NaN needs its own case: each ordered comparison with it is false, so a test such as
             // `f <= 0 || f >= 1` would let it through.
             d.set_image_pyramid_scale_factor(std::numeric_limits<float>::quiet_NaN());
         }},
        {"window step 0 x -4", [](FaceDetector& d) { d.set_window_step(0, -4); }},
    };
    for (const auto& c : ignored) {
        // A new detector for each case keeps a value that was wrongly accepted from affecting the
        // next one.
        FaceDetector det = service_detector();
        c.set(det);
        EXPECT_EQ(faces_text(det.detect(gray.data(), w, h)), defaults) << c.what;
    }

    // One step ignored, the other taken.
    FaceDetector half = service_detector();
    // The two steps are judged separately: 0 is refused and leaves the earlier 4, while 8 is
    // taken, which must equal setting 4 and 8.
    half.set_window_step(0, 8);
    FaceDetector both = service_detector();
    both.set_window_step(4, 8);
    EXPECT_EQ(faces_text(half.detect(gray.data(), w, h)),
              faces_text(both.detect(gray.data(), w, h)));

    FaceDetector det = service_detector();
    // The face is 89 pixels high, so a minimum of 150 must lose it. This shows that a setting in
    // range does take effect.
    det.set_min_face_size(150);
    EXPECT_TRUE(det.detect(gray.data(), w, h).empty());
    det = service_detector();
    det.set_window_step(37, 53);
    // Steps this wide may jump over the face, so the number of faces is left open and just the
    // completion of the scan is checked.
    EXPECT_NO_FATAL_FAILURE((void)det.detect(gray.data(), w, h));
    det.set_window_step(1, 1);
    EXPECT_EQ(det.detect(gray.data(), w, h).size(), 1u);
}

// The suppression sort is the introsort of the toolchain's standard library (libstdc++), down to
// the order of equal scores; checked here against that library on lists full of ties.
TEST(FaceSort, MatchesTheLibraryIntrosortOnTies) {
    struct Item {
        double score;
        int id;
    };
    // The order is descending in spite of the name. It looks at the score alone, so `id`, the
    // original index, reveals which of several equal items ended up where.
    auto less = [](const Item& a, const Item& b) { return a.score > b.score; };
    std::mt19937 rng(11);
    for (int round = 0; round < 600; ++round) {
        // The first 100 rounds take the sizes 0 to 99 in turn, which covers the empty list, a
        // single item and lists short enough for insertion sort alone.
        const size_t n = round < 100 ? size_t(round) : size_t(rng() % 3000);
        const int distinct = 1 + int(rng() % 12);
        std::vector<Item> items(n);
        for (size_t i = 0; i < n; ++i)
            items[i] = {double(int(rng() % unsigned(distinct))) * 0.5, int(i)};
        // Every seventh round starts in ascending order, the reverse of what the sort must
        // produce.
        if (round % 7 == 0)
            std::sort(items.begin(), items.end(),
                      [](const Item& a, const Item& b) { return a.score < b.score; });
        auto ours = items, library = items, ours_heap = items, library_heap = items;
        detail::intro_sort(ours.data(), ours.data() + n, less);
        std::sort(library.begin(), library.end(), less);
        detail::heap_sort(ours_heap.data(), ours_heap.data() + n, less);
        // With its middle at the end, `partial_sort` is a heap sort of the whole range in
        // libstdc++. Introsort falls back on that when its recursion gets too deep, which random
        // lists may not provoke, so it is compared directly.
        std::partial_sort(library_heap.begin(), library_heap.end(), library_heap.end(), less);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(ours[i].id, library[i].id) << "round " << round << " at " << i;
            ASSERT_EQ(ours_heap[i].id, library_heap[i].id) << "heap round " << round << " at " << i;
        }
    }
}

// The indexed suppression takes the same decisions as the plain scan, ties and sums included.
TEST(FaceSuppression, IndexMatchesThePlainScan) {
    std::mt19937 rng(5);
    for (int round = 0; round < 120; ++round) {
        const size_t n = 1 + rng() % 1000;
        // Sides run from 20 to 75 in steps of 5, and up to 415 in every third round.
        const int sizes =
            1 + int(rng() % (round % 3 == 0 ? 80 : 12));  // some rounds exceed the groups
        std::vector<detail::Candidate> list(n);
        // Every fourth round has boxes of other shapes, and every fourth one crowds them into a
        // small area, so that many overlaps fall near the thresholds.
        const bool shaped = round % 4 == 1, crowded = round % 4 == 2;
        const unsigned spread_x = crowded ? 24 : 400, spread_y = crowded ? 18 : 300;
        for (auto& c : list) {
            const int32_t side = 20 + int32_t(rng() % unsigned(sizes)) * 5;
            const int32_t height = shaped ? side / 2 + int32_t(rng() % unsigned(side + 1)) : side;
            // The casts come before the subtraction so that coordinates down to -50 do not wrap as
            // unsigned. Up to 1000 boxes share 40 scores, which makes ties common, and multiples
            // of 0.25 add up exactly in a double, so summed scores do not depend on the order of
            // adding.
            c = {int32_t(rng() % spread_x) - 50, int32_t(rng() % spread_y) - 50, side, height,
                 double(rng() % 40) * 0.25};
        }
        for (float t : {0.8f, 0.3f}) {
            const auto a = detail::suppress(list, t);
            const auto b = detail::suppress_scan(list, t);
            ASSERT_EQ(a.size(), b.size());
            for (size_t i = 0; i < a.size(); ++i) {
                ASSERT_EQ(a[i].x, b[i].x);
                ASSERT_EQ(a[i].y, b[i].y);
                ASSERT_EQ(a[i].w, b[i].w);
                ASSERT_EQ(a[i].h, b[i].h);
                ASSERT_EQ(a[i].score, b[i].score);
            }
        }
    }
}

}  // namespace
}  // namespace portrayer::face
