// Image pyramid levels, LAB codes and the LAB classifier.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "face/internal.h"
#include "face/kernels.h"

namespace portrayer::face::detail {

ResizeAxis resize_axis(int32_t src, int32_t dst) {
    ResizeAxis axis;
    resize_axis(src, dst, axis);
    return axis;
}

// Fills, for each destination index, the first of two neighbouring source indices and the weights
// of both. Reusing axis lets its vectors keep their capacity. src must be at least 2.
void resize_axis(int32_t src, int32_t dst, ResizeAxis& axis) {
    axis.index.resize(size_t(dst));
    axis.weight.resize(size_t(dst));
    axis.complement.resize(size_t(dst));
    const double ratio = double(src) / double(dst);
    for (int32_t d = 0; d < dst; ++d) {
        const double f = ratio * double(d);
        // Stops at src - 2 so that index + 1 is still a source pixel. With src = dst = 4, d = 3
        // gives index 2 and weight 1, which is source pixel 3.
        const int32_t i = std::min(int32_t(f), src - 2);
        const double a = f - double(i);
        axis.index[size_t(d)] = i;
        axis.weight[size_t(d)] = a;
        axis.complement[size_t(d)] = 1.0 - a;
    }
}

void resize_rows(const uint8_t* src, int32_t sw, int32_t sh, int32_t dw, int32_t dh,
                 const ResizeAxis& cols, const ResizeAxis& rows, int32_t y0, int32_t y1,
                 uint8_t* out, ResizeWork& work, Isa isa) {
    kernels(isa).resize_rows(src, sw, sh, dw, dh, cols, rows, y0, y1, out, work);
}

// Resizes a whole image in one call, as the single band of rows 0 to dh, with axes and work space
// made afresh.
void resize(const uint8_t* src, int32_t sw, int32_t sh, uint8_t* dst, int32_t dw, int32_t dh) {
    const ResizeAxis cols = resize_axis(sw, dw);
    const ResizeAxis rows = resize_axis(sh, dh);
    ResizeWork work;
    resize_rows(src, sw, sh, dw, dh, cols, rows, 0, dh, dst, work);
}

void lab_codes(const uint8_t* level, int32_t w, int32_t rows, uint16_t* blocks, uint8_t* codes,
               Isa isa) {
    kernels(isa).lab_codes(level, w, rows, blocks, codes);
}

// Scores one window, whose top-left code is codes[0]. The sum runs in feature order in binary32,
// as in lab_classify_row; another order could round differently and flip a threshold decision.
LabOutcome lab_classify(const LabStage& stage, const uint8_t* codes, int32_t stride,
                        bool early_exit) {
    LabOutcome out{true, 0.0f, -1, 0.0f};
    float s = 0.0f;
    const size_t k_count = stage.feature_count();
    const float* table = stage.tables.data();
    for (size_t k = 0; k < k_count; ++k, table += kLabBins) {
        const auto& p = stage.positions[k];
        s += table[codes[size_t(p.y) * size_t(stride) + size_t(p.x)]];
        // Only the first failing group is recorded, since passed is false from then on. A sum
        // equal to the threshold passes. Without early_exit the sum goes on, so score covers all
        // features while exit_score keeps the value at the failure.
        if (k % kLabGroup == kLabGroup - 1 && out.passed &&
            s < stage.group_thresholds[k / kLabGroup]) {
            out.passed = false;
            out.exit_group = int32_t(k / kLabGroup);
            out.exit_score = s;
            if (early_exit) break;
        }
    }
    out.score = s;
    return out;
}

float window_deviation(const uint8_t* level, int32_t stride) {
    // 32 bits suffice: the squares add up to at most 1600 * 255 * 255 = 104,040,000.
    uint32_t s1 = 0, s2 = 0;
    for (int y = 0; y < kWindowSize; ++y) {
        const uint8_t* p = level + size_t(y) * size_t(stride);
        for (int x = 0; x < kWindowSize; ++x) {
            s1 += p[x];
            s2 += uint32_t(p[x]) * p[x];
        }
    }
    // 1600 is the 40 x 40 pixel count. For a uniform window both means are exact, so the deviation
    // is exactly 0 and a caller dividing by it must allow for that.
    const double mean = double(s1) / 1600.0;
    const double m2 = double(s2) / 1600.0;
    return float(std::sqrt(m2 - mean * mean));
}

// The scale that shrinks the shorter side to one window: 640 x 480 gives 40 / 480, about 0.083.
float pyramid_min_scale(uint32_t width, uint32_t height) {
    return float(kWindowSize) / float(std::min(width, height));
}

// Fractions are cut off, not rounded: a width of 641 at scale 0.5 becomes 320.
LevelSize level_size(uint32_t width, uint32_t height, float scale) {
    return {int32_t(float(width) * scale), int32_t(float(height) * scale)};
}

}  // namespace portrayer::face::detail
