// The detector's vector kernels, built once for SSE2 and once for AVX2; the processor's best set is
// chosen at run time. Both give the same results bit for bit: integer work is exact in any width,
// and every floating-point value is computed with the same operations in the same order (lanes hold
// different values side by side, never parts of one sum).
#pragma once

#include <cstdint>

#include "face/internal.h"

namespace portrayer::face::detail {

struct Kernels {
    void (*resize_rows)(const uint8_t* src, int32_t sw, int32_t sh, int32_t dw, int32_t dh,
                        const ResizeAxis& cols, const ResizeAxis& rows, int32_t y0, int32_t y1,
                        uint8_t* out, ResizeWork& work);
    void (*lab_codes)(const uint8_t* level, int32_t w, int32_t rows, uint16_t* blocks,
                      uint8_t* codes);
    // Sums of pixels and of squared pixels per column over the 40 level rows from `rows` down
    // (step 0), or the previous sums moved `step` rows down (1 to 39), `rows` being the first row
    // of the previous window row.
    void (*column_sums)(const uint8_t* rows, int32_t w, int32_t step, uint32_t* sum, uint32_t* sq);
    // The windows x = 0, step_x, ... of a window row that pass the deviation test, from the column
    // sums, written to xs; returns their number. pre_sum and pre_sq are scratch of w + 1 entries.
    int32_t (*contrasted_windows)(const uint32_t* sum, const uint32_t* sq, int32_t w,
                                  int32_t step_x, uint32_t* pre_sum, uint32_t* pre_sq, int32_t* xs);
    // The window's columns [0, columns) at least (all of them for an unscaled box).
    void (*extract_window)(const uint8_t* gray, int32_t width, int32_t height, int32_t x, int32_t y,
                           int32_t w, int32_t h, int32_t columns, WindowAxes& axes, Window& out);
    // Integral columns [0, columns) of the rows set in `rows`; reads window columns up to
    // `columns` (all when it is 39 or 40).
    void (*surf_channels)(const Window& window, SurfChannels& out, uint64_t rows, int32_t columns);
    // One perceptron layer for `count` windows (their inputs one after another, and likewise
    // their outputs): outputs from inputs, ReLU (hidden) or sigmoid (last) applied.
    void (*mlp_layer)(const MlpLayer& layer, const float* in, float* out, int32_t count, bool last);
};

// The widest set this processor runs (AVX2 or SSE2).
Isa best_isa();
const Kernels& kernels(Isa isa);

namespace sse2 {
extern const Kernels kKernels;
}
namespace avx2 {
extern const Kernels kKernels;
}

}  // namespace portrayer::face::detail
