// The SURF-MLP stages: window extraction, gradient channels, features, perceptron, box regression.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "face/internal.h"
#include "face/kernels.h"

namespace portrayer::face::detail {

// Takes a candidate box in a gray picture through one perceptron stage and turns the result into a
// moved, resized box. The window cut from the picture becomes eight channel integrals, from which
// each feature id reads 32 values. These are normalised, laid end to end and fed through the
// stage's layers, and regress applies the four outputs to the box. Window, channel and layer work
// is dispatched through kernels(isa), while MlpScratch carries the values between layers.
Window extract_window(const uint8_t* gray, int32_t width, int32_t height, int32_t x, int32_t y,
                      int32_t w, int32_t h, Isa isa) {
    Window out;
    WindowAxes axes;
    kernels(isa).extract_window(gray, width, height, x, y, w, h, kWindowSize, axes, out);
    return out;
}

void surf_channels(const Window& window, SurfChannels& out, uint64_t rows, Isa isa) {
    kernels(isa).surf_channels(window, out, rows, kWindowSize);
}

// Sets bit y for each integral row that surf_feature_raw reads: the one above the patch and the
// last row of each cell pair. A patch with y = 4 and h = 8 needs rows 3, 7 and 11; with y = 0
// there is no row above. Ids count from 1.
uint64_t surf_rows(const std::vector<int32_t>& feature_ids) {
    uint64_t rows = 0;
    for (int32_t id : feature_ids) {
        const FeaturePatch p = feature_pool()[size_t(id - 1)];
        for (int32_t y : {p.y - 1, p.y + p.h / 2 - 1, p.y + 2 * (p.h / 2) - 1}) {
            if (y >= 0) rows |= uint64_t{1} << y;
        }
    }
    return rows;
}

// One past the rightmost column read. An odd width drops its last column: x = 3, w = 9 gives 11.
int32_t surf_columns(const std::vector<int32_t>& feature_ids) {
    int32_t columns = 0;
    for (int32_t id : feature_ids) {
        const FeaturePatch p = feature_pool()[size_t(id - 1)];
        columns = std::max(columns, p.x + 2 * (p.w / 2));
    }
    return columns;
}

int32_t gradient_x(const Window& g, int x, int y) {
    const uint8_t* row = g.data() + y * kWindowSize;
    // The one-sided border difference is doubled to match the two-pixel span inside: a ramp of 10
    // per pixel gives 20 everywhere.
    if (x == 0) return 2 * (row[1] - row[0]);
    if (x == kWindowSize - 1) return 2 * (row[x] - row[x - 1]);
    return row[x + 1] - row[x - 1];
}

int32_t gradient_y(const Window& g, int x, int y) {
    auto at = [&](int j) { return int32_t(g[size_t(j * kWindowSize + x)]); };
    if (y == 0) return 2 * (at(1) - at(0));
    if (y == kWindowSize - 1) return 2 * (at(y) - at(y - 1));
    return at(y + 1) - at(y - 1);
}

std::array<int32_t, 32> surf_feature_raw(const SurfChannels& ch, int32_t id) {
    const FeaturePatch p = feature_pool()[size_t(id - 1)];
    const int32_t cw = p.w / 2, chh = p.h / 2;
    std::array<int32_t, 32> raw{};
    for (int cell = 0; cell < 4; ++cell) {
        const int32_t x0 = p.x + (cell % 2) * cw, y0 = p.y + (cell / 2) * chh;
        const int32_t x1 = x0 + cw - 1, y1 = y0 + chh - 1;
        for (int c = 0; c < 8; ++c) {
            // The integrals include their own row and column and have no zero border, so cells
            // touching the left or top edge skip those terms.
            int32_t s = ch.at(c, x1, y1);
            if (x0 > 0) s -= ch.at(c, x0 - 1, y1);
            if (y0 > 0) s -= ch.at(c, x1, y0 - 1);
            if (x0 > 0 && y0 > 0) s += ch.at(c, x0 - 1, y0 - 1);
            raw[size_t(cell * 8 + c)] = s;
        }
    }
    return raw;
}

std::array<float, 32> surf_normalise(const std::array<int32_t, 32>& raw) {
    double q = 0.0;
    // The squares wrap in 32 bits (they can only overflow for near-maximal gradients over a cell).
    for (int32_t v : raw) q += double(int32_t(uint32_t(v) * uint32_t(v)));
    std::array<float, 32> out{};
    // A flat patch stays all zero instead of dividing by zero.
    if (q == 0.0) return out;
    const float n = float(std::sqrt(q));
    for (size_t i = 0; i < 32; ++i) out[i] = float(raw[i]) / n;
    return out;
}

float mlp_dot(const float* a, const float* b, int32_t n) {
    // Leaves one to four products for the tail loop: n = 8 blocks 4, n = 9 blocks 8. Regrouping
    // the sums would change the float rounding.
    const int32_t blocked = n > 4 ? 4 * ((n - 4 + 3) / 4) : 0;
    float acc0 = 0.0f, acc1 = 0.0f, acc2 = 0.0f, acc3 = 0.0f;
    for (int32_t i = 0; i < blocked; i += 4) {
        acc0 += a[i] * b[i];
        acc1 += a[i + 1] * b[i + 1];
        acc2 += a[i + 2] * b[i + 2];
        acc3 += a[i + 3] * b[i + 3];
    }
    float p = ((acc0 + acc1) + acc2) + acc3;
    for (int32_t i = blocked; i < n; ++i) p += a[i] * b[i];
    return p;
}

void mlp_inputs(const MlpStage& stage, const SurfChannels& ch, float* in) {
    // (The channel integrals must hold at least the rows surf_rows(stage.feature_ids) names.)
    for (size_t f = 0; f < stage.feature_ids.size(); ++f) {
        const auto normalised = surf_normalise(surf_feature_raw(ch, stage.feature_ids[f]));
        std::memcpy(in + f * 32, normalised.data(), sizeof normalised);
    }
}

// On entry scratch.a holds count rows of inputs, which are overwritten. The last layer must give
// at least four outputs.
void mlp_run(const MlpStage& stage, int32_t count, MlpScratch& scratch,
             std::array<float, 4>* outputs, Isa isa) {
    const Kernels& k = kernels(isa);
    size_t width = stage.feature_ids.size() * 32;
    for (size_t l = 0; l < stage.layers.size(); ++l) {
        const MlpLayer& layer = stage.layers[l];
        scratch.b.resize(size_t(count) * size_t(layer.outputs));
        k.mlp_layer(layer, scratch.a.data(), scratch.b.data(), count, l + 1 == stage.layers.size());
        // The results just written become the next layer's input.
        std::swap(scratch.a, scratch.b);
        width = size_t(layer.outputs);
    }
    for (int32_t v = 0; v < count; ++v) {
        const float* y = scratch.a.data() + size_t(v) * width;
        outputs[v] = {y[0], y[1], y[2], y[3]};
    }
}

std::array<float, 4> mlp_outputs(const MlpStage& stage, const SurfChannels& ch, MlpScratch& scratch,
                                 Isa isa) {
    scratch.a.resize(stage.feature_ids.size() * 32);
    mlp_inputs(stage, ch, scratch.a.data());
    std::array<float, 4> y;
    mlp_run(stage, 1, scratch, &y, isa);
    return y;
}

// An output of 0.5 means no change. With x = 100, w = 40 and y[3] = 0.75 the side becomes 60, and
// half the difference of -20 moves x to 90, keeping the centre.
Candidate regress(const Candidate& box, const std::array<float, 4>& y) {
    const float x0 = float(box.x), y0 = float(box.y), w = float(box.w), h = float(box.h);
    const float scaled = ((y[3] * 2.0f - 1.0f) * w) + w;
    const int32_t side = int32_t(double(scaled) + 0.5);
    const float ax = ((y[1] * 2.0f - 1.0f) * w) + x0;
    const float cx = w - float(side);
    const float ay = ((y[2] * 2.0f - 1.0f) * h) + y0;
    const float cy = h - float(side);
    Candidate out;
    out.x = int32_t((double(ax) + double(cx) * 0.5) + 0.5);
    out.y = int32_t((double(ay) + double(cy) * 0.5) + 0.5);
    out.w = side;
    out.h = side;
    out.score = double(y[0]);
    return out;
}

}  // namespace portrayer::face::detail
