// The detector's building blocks, exposed for the detector itself and for its tests.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "face/model_reader.h"

namespace portrayer::face::detail {

// A box in picture coordinates with a score: a proposal, a stage candidate or a final face.
struct Candidate {
    int32_t x, y, w, h;
    double score;
};

// Instruction sets of the vector kernels (kernels.h); `best` is the widest this processor runs.
enum class Isa { best, sse2, avx2 };

// A buffer kept from one picture to the next: it only grows, and growing leaves its contents
// undefined (nothing is zero-filled that is about to be written).
template <class T>
class Buffer {
public:
    T* data() { return data_.get(); }
    T* reserve(size_t n) {
        if (n > capacity_) {
            data_ = std::make_unique_for_overwrite<T[]>(n);
            capacity_ = n;
        }
        return data_.get();
    }

private:
    std::unique_ptr<T[]> data_;
    size_t capacity_ = 0;
};

// ---- Resizing (bilinear in binary64, edges extrapolated, the byte wrapped) ----

// Per destination column (or row): the left source index, clamped to src - 2, and its weight.
struct ResizeAxis {
    std::vector<int32_t> index;
    std::vector<double> weight;      // a = f - index, may exceed 1 at the far edge
    std::vector<double> complement;  // 1 - a
};
void resize_axis(int32_t src, int32_t dst, ResizeAxis& axis);
ResizeAxis resize_axis(int32_t src, int32_t dst);

// Resizes a whole picture (src at least 2 x 2).
void resize(const uint8_t* src, int32_t sw, int32_t sh, uint8_t* dst, int32_t dw, int32_t dh);

// Two interpolated source rows, kept between calls.
struct ResizeWork {
    Buffer<double> top, bottom;
    Buffer<int32_t> upper, lower;
};
// Destination rows [y0, y1) of a resize, written to out with stride dw.
void resize_rows(const uint8_t* src, int32_t sw, int32_t sh, int32_t dw, int32_t dh,
                 const ResizeAxis& cols, const ResizeAxis& rows, int32_t y0, int32_t y1,
                 uint8_t* out, ResizeWork& work, Isa isa = Isa::best);

// ---- LAB codes and classifier ----

// Codes of a band of level rows: `rows` level rows of width w (stride w) give rows - 8 code rows,
// each with w - 8 defined codes (stride w). `blocks` is scratch of 8 * w entries: a ring of the
// 3 x 3 block sums' rows (block row r, of level rows r .. r + 2, at r % 8).
void lab_codes(const uint8_t* level, int32_t w, int32_t rows, uint16_t* blocks, uint8_t* codes,
               Isa isa = Isa::best);

struct LabOutcome {
    bool passed;         // every group passed (the deviation test is separate)
    float score;         // the sum where evaluation stopped (all features when it passed)
    int32_t exit_group;  // the first failing group, -1 when none failed
    float exit_score;    // the running sum at that group
};
// Evaluates one view on the window whose top-left code is at `codes` (row stride `stride`).
// With early_exit false every feature is summed (for checks), still reporting the first failing
// group.
LabOutcome lab_classify(const LabStage& stage, const uint8_t* codes, int32_t stride,
                        bool early_exit = true);

// Binary32 standard deviation of the 40 x 40 window at `level` (row stride `stride`).
float window_deviation(const uint8_t* level, int32_t stride);

// ---- Image pyramid ----

float pyramid_min_scale(uint32_t width, uint32_t height);
struct LevelSize {
    int32_t width, height;
};
LevelSize level_size(uint32_t width, uint32_t height, float scale);

// ---- SURF-MLP stages ----

using Window = std::array<uint8_t, 40 * 40>;

// The box's 40 x 40 window from the picture, zero padded outside it. The box must be at least 2
// x 2.
Window extract_window(const uint8_t* gray, int32_t width, int32_t height, int32_t x, int32_t y,
                      int32_t w, int32_t h, Isa isa = Isa::best);

// The source columns and rows of a box's window and their weights, kept between boxes of one size.
struct WindowAxes {
    int32_t w = -1, h = -1;
    int32_t ix[40], iy[40];
    double ax[40], bx[40], ay[40];
};

// Integral images of the eight gradient channels of a window.
struct SurfChannels {
    std::array<int32_t, 40 * 40 * 8> integral;  // inclusive, [y][x][channel]
    int32_t at(int c, int x, int y) const {
        return integral[(size_t(y) * 40 + size_t(x)) * 8 + size_t(c)];
    }
};
// Fills the integral rows whose bits are set in `rows` (bit y for row y); the others are left as
// they were.
void surf_channels(const Window& window, SurfChannels& out, uint64_t rows = ~uint64_t{0},
                   Isa isa = Isa::best);
// The integral rows that the cells of these features read.
uint64_t surf_rows(const std::vector<int32_t>& feature_ids);
// The number of integral columns (from the left) that the cells of these features read.
int32_t surf_columns(const std::vector<int32_t>& feature_ids);
// Gradients (for checks).
int32_t gradient_x(const Window& g, int x, int y);
int32_t gradient_y(const Window& g, int x, int y);

// The 32 raw cell sums of a pool feature (1-based id) and their normalised values.
std::array<int32_t, 32> surf_feature_raw(const SurfChannels& ch, int32_t id);
std::array<float, 32> surf_normalise(const std::array<int32_t, 32>& raw);

// Scratch for the perceptron, reused between windows.
struct MlpScratch {
    std::vector<float> a, b;
};
// Outputs of a stage's perceptron (at least 4: score, shift x, shift y, size).
std::array<float, 4> mlp_outputs(const MlpStage& stage, const SurfChannels& ch, MlpScratch& scratch,
                                 Isa isa = Isa::best);
// The same in two steps, for several windows at once: a window's inputs (32 per feature) to `in`;
// then the perceptron on `count` windows whose inputs lie one after another at the start of
// scratch.a, their outputs to outputs[0, count).
void mlp_inputs(const MlpStage& stage, const SurfChannels& ch, float* in);
void mlp_run(const MlpStage& stage, int32_t count, MlpScratch& scratch,
             std::array<float, 4>* outputs, Isa isa = Isa::best);

// The dot product in the perceptron's summation order (4 lanes, then the tail).
float mlp_dot(const float* a, const float* b, int32_t n);

// The box moved and rescaled by the outputs y1..y3.
Candidate regress(const Candidate& box, const std::array<float, 4>& y);

// ---- Non-maximum suppression ----

// Sorts by descending score, ties left in the order of the introsort every list order depends on.
void sort_by_score(std::vector<Candidate>& list);
// Suppression with an IoU threshold (0.8f or 0.3f); representatives keep their box and accumulate
// the scores of the candidates merged into them.
std::vector<Candidate> suppress(std::vector<Candidate> list, float iou_threshold);
// The same by a plain scan of every later candidate (small lists, and for checks).
std::vector<Candidate> suppress_scan(std::vector<Candidate> list, float iou_threshold);

// ---- The whole detection ----

struct Settings {
    int32_t min_face_size;
    float scale_factor;
    int32_t step_x;
    int32_t step_y;
    Isa isa = Isa::best;
};

// Counts along one detection, for checks.
struct Trace {
    struct Level {
        int32_t width, height;
        size_t windows;
        std::vector<size_t> accepted;  // per view
    };
    struct Stage {
        size_t in, accepted, suppressed;
    };
    std::vector<Level> levels;
    std::vector<size_t> suppressed_views;
    std::vector<Stage> stages;
};

// A detector's working memory, kept from one picture to the next so that a detector used for many
// pictures takes no fresh pages: the level bands, their codes and sums, the window lists and the
// stages' lists. Used by one detection at a time (`busy`).
struct Scratch {
    std::atomic_flag busy;
    Buffer<uint8_t> level, codes;
    Buffer<uint16_t> blocks;
    Buffer<uint32_t> col_sum, col_sq, pre_sum, pre_sq;
    Buffer<int32_t> contrasted, xs;
    Buffer<float> scores;
    std::vector<std::vector<uint32_t>> offsets;
    ResizeAxis cols, rows;
    ResizeWork resize;
    std::vector<uint32_t> order;
    std::vector<std::array<float, 4>> outputs;
    std::vector<uint8_t> evaluated;
    std::vector<uint32_t> batch;
    std::vector<std::array<uint32_t, 2>> copies;
    Window window;
    WindowAxes axes;
    SurfChannels channels;
    MlpScratch mlp;
};

// The detector's list before the score threshold: boxes and merged scores in list order. Without
// scratch the detection uses buffers of its own.
std::vector<Candidate> run_detection(const Model& model, const Settings& settings,
                                     const uint8_t* gray, uint32_t width, uint32_t height,
                                     Trace* trace, Scratch* scratch = nullptr);

}  // namespace portrayer::face::detail
