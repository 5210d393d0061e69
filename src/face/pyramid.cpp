// Image pyramid levels, LAB codes and the LAB classifier.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "face/internal.h"

namespace portrayer::face::detail {

ResizeAxis resize_axis(int32_t src, int32_t dst) {
    ResizeAxis axis;
    resize_axis(src, dst, axis);
    return axis;
}

void resize_axis(int32_t src, int32_t dst, ResizeAxis& axis) {
    axis.index.resize(size_t(dst));
    axis.weight.resize(size_t(dst));
    axis.complement.resize(size_t(dst));
    const double ratio = double(src) / double(dst);
    for (int32_t d = 0; d < dst; ++d) {
        const double f = ratio * double(d);
        const int32_t i = std::min(int32_t(f), src - 2);
        const double a = f - double(i);
        axis.index[size_t(d)] = i;
        axis.weight[size_t(d)] = a;
        axis.complement[size_t(d)] = 1.0 - a;
    }
}

namespace {

// The horizontal interpolation of one source row at every destination column.
void interpolate_row(const uint8_t* row, const ResizeAxis& cols, int32_t dw, double* out) {
    const int32_t* ix = cols.index.data();
    const double* ax = cols.weight.data();
    const double* bx = cols.complement.data();
    for (int32_t x = 0; x < dw; ++x)
        out[x] = bx[x] * double(row[ix[x]]) + ax[x] * double(row[ix[x] + 1]);
}

// Source row `row` interpolated at every column of a level twice as wide, in quarter units (exact:
// with weights 0, 0.5, 1 and, at the far edge, -0.5 and 1.5, every value is a multiple of 1/4).
void interpolate_row_2x(const uint8_t* row, int32_t sw, int32_t* out) {
    for (int32_t i = 0; i + 1 < sw; ++i) {
        out[2 * i] = 4 * row[i];
        out[2 * i + 1] = 2 * (row[i] + row[i + 1]);
    }
    out[2 * sw - 2] = 4 * row[sw - 1];
    out[2 * sw - 1] = 6 * row[sw - 1] - 2 * row[sw - 2];
}

// The level at scale 2 (the first level for the smallest face size 20): the binary64 arithmetic
// of the general route is exact there, so it is done in integers with the same results,
// extrapolated and wrapped edges included.
void resize_rows_2x(const uint8_t* src, int32_t sw, int32_t sh, int32_t dw, int32_t dh, int32_t y0,
                    int32_t y1, uint8_t* out, ResizeWork& work) {
    int32_t* upper = work.upper.reserve(size_t(dw));
    int32_t* lower = work.lower.reserve(size_t(dw));
    int32_t upper_row = -1, lower_row = -1;
    for (int32_t y = y0; y < y1; ++y) {
        // Destination row y blends source rows r and r + 1 with weights (w0, w1) / 2.
        const int32_t r = std::min(y / 2, sh - 2);
        const int32_t w0 = y == dh - 1 ? -1 : y % 2 == 1 ? 1 : y / 2 == r ? 2 : 0;
        const int32_t w1 = 2 - w0;
        if (r != upper_row) {
            if (r == lower_row) {
                std::swap(upper, lower);
                lower_row = -1;
            } else {
                interpolate_row_2x(src + size_t(r) * size_t(sw), sw, upper);
            }
            upper_row = r;
        }
        if (lower_row != r + 1) {
            interpolate_row_2x(src + size_t(r + 1) * size_t(sw), sw, lower);
            lower_row = r + 1;
        }
        uint8_t* o = out + size_t(y - y0) * size_t(dw);
        const int32_t* a = upper;
        const int32_t* b = lower;
        // value = (w0 a + w1 b) / 2 quarters; the byte is its truncation toward zero, wrapped.
        for (int32_t x = 0; x < dw; ++x)
            o[x] = uint8_t(uint32_t(((w0 * a[x] + w1 * b[x]) / 2) / 4));
    }
}

}  // namespace

void resize_rows(const uint8_t* src, int32_t sw, int32_t sh, int32_t dw, int32_t dh,
                 const ResizeAxis& cols, const ResizeAxis& rows, int32_t y0, int32_t y1,
                 uint8_t* out, ResizeWork& work) {
    if (sw == dw && sh == dh) {
        std::memcpy(out, src + size_t(y0) * size_t(sw), size_t(y1 - y0) * size_t(sw));
        return;
    }
    if (dw == 2 * sw && dh == 2 * sh) {
        resize_rows_2x(src, sw, sh, dw, dh, y0, y1, out, work);
        return;
    }
    // "top" of a destination row is the horizontal interpolation of source row iy, "bottom" that of
    // row iy + 1: the same values whichever destination row asks, so each source row is
    // interpolated once and the rows are only blended vertically.
    double* top = work.top.reserve(size_t(dw));
    double* bottom = work.bottom.reserve(size_t(dw));
    int32_t top_row = -1, bottom_row = -1;
    for (int32_t y = y0; y < y1; ++y) {
        const int32_t iy = rows.index[size_t(y)];
        if (iy == bottom_row) {
            std::swap(top, bottom);
            bottom_row = -1;
        } else if (iy != top_row) {
            interpolate_row(src + size_t(iy) * size_t(sw), cols, dw, top);
        }
        top_row = iy;
        if (iy + 1 != bottom_row)
            interpolate_row(src + size_t(iy + 1) * size_t(sw), cols, dw, bottom);
        bottom_row = iy + 1;
        const double ay = rows.weight[size_t(y)];
        const double by = rows.complement[size_t(y)];
        uint8_t* o = out + size_t(y - y0) * size_t(dw);
        const double* t = top;
        const double* b = bottom;
        for (int32_t x = 0; x < dw; ++x) o[x] = uint8_t(uint32_t(int32_t(by * t[x] + ay * b[x])));
    }
}

void resize(const uint8_t* src, int32_t sw, int32_t sh, uint8_t* dst, int32_t dw, int32_t dh) {
    const ResizeAxis cols = resize_axis(sw, dw);
    const ResizeAxis rows = resize_axis(sh, dh);
    ResizeWork work;
    resize_rows(src, sw, sh, dw, dh, cols, rows, 0, dh, dst, work);
}

void lab_codes(const uint8_t* level, int32_t w, int32_t rows, uint16_t* blocks, uint8_t* codes) {
    // Block sums of 3 x 3 pixels, for block rows 0 .. rows - 3 and columns 0 .. w - 3: three-row
    // column sums, then three of those side by side (in place: block x is written after column x
    // is last read).
    for (int32_t y = 0; y + 2 < rows; ++y) {
        const uint8_t* p0 = level + size_t(y) * size_t(w);
        const uint8_t* p1 = p0 + w;
        const uint8_t* p2 = p1 + w;
        uint16_t* b = blocks + size_t(y) * size_t(w);
        for (int32_t x = 0; x < w; ++x) b[x] = uint16_t(p0[x] + p1[x] + p2[x]);
        for (int32_t x = 0; x + 2 < w; ++x) b[x] = uint16_t(b[x] + b[x + 1] + b[x + 2]);
    }
    // Codes: one bit per outer block of the 3 x 3 grid, set when the centre block is not smaller.
    for (int32_t y = 0; y + 8 < rows; ++y) {
        const uint16_t* b0 = blocks + size_t(y) * size_t(w);
        const uint16_t* b3 = b0 + 3 * size_t(w);
        const uint16_t* b6 = b0 + 6 * size_t(w);
        uint8_t* c = codes + size_t(y) * size_t(w);
        for (int32_t x = 0; x + 8 < w; ++x) {
            const uint16_t centre = b3[x + 3];
            c[x] = uint8_t((centre >= b0[x]) << 7 | (centre >= b0[x + 3]) << 6 |
                           (centre >= b0[x + 6]) << 5 | (centre >= b3[x]) << 4 |
                           (centre >= b3[x + 6]) << 3 | (centre >= b6[x]) << 2 |
                           (centre >= b6[x + 3]) << 1 | (centre >= b6[x + 6]));
        }
    }
}

LabOutcome lab_classify(const LabStage& stage, const uint8_t* codes, int32_t stride,
                        bool early_exit) {
    LabOutcome out{true, 0.0f, -1, 0.0f};
    float s = 0.0f;
    const size_t k_count = stage.feature_count();
    const float* table = stage.tables.data();
    for (size_t k = 0; k < k_count; ++k, table += kLabBins) {
        const auto& p = stage.positions[k];
        s += table[codes[size_t(p.y) * size_t(stride) + size_t(p.x)]];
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
    uint32_t s1 = 0, s2 = 0;
    for (int y = 0; y < kWindowSize; ++y) {
        const uint8_t* p = level + size_t(y) * size_t(stride);
        for (int x = 0; x < kWindowSize; ++x) {
            s1 += p[x];
            s2 += uint32_t(p[x]) * p[x];
        }
    }
    const double mean = double(s1) / 1600.0;
    const double m2 = double(s2) / 1600.0;
    return float(std::sqrt(m2 - mean * mean));
}

float pyramid_min_scale(uint32_t width, uint32_t height) {
    return float(kWindowSize) / float(std::min(width, height));
}

LevelSize level_size(uint32_t width, uint32_t height, float scale) {
    return {int32_t(float(width) * scale), int32_t(float(height) * scale)};
}

}  // namespace portrayer::face::detail
