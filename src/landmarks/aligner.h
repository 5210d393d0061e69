// Five face landmarks (the two eye centres, the nose tip, the two mouth corners) for a face box: a
// two-stage coarse-to-fine cascade of auto-encoder networks on gradient-orientation descriptors.
// Results are bit-compatible with the aligner the model was trained for (see the aligner design
// notes). Pure computation: no I/O, no state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.h"

namespace portrayer::landmarks {

// Picture coordinates: integer k is the centre of pixel k (the picture's left edge is at -0.5).
struct Point {
    float x;
    float y;
};

// In this order: the eye on the picture's left, the eye on the picture's right, the nose tip, the
// mouth corner on the picture's left, the mouth corner on the picture's right.
using Landmarks = std::array<Point, 5>;
enum : size_t { kLeftEye = 0, kRightEye = 1, kNose = 2, kLeftMouth = 3, kRightMouth = 4 };

// The face box, as the detector gives it.
struct Box {
    int32_t x;  // may be negative
    int32_t y;
    int32_t width;
    int32_t height;
};

// One network of the cascade: inputs -> logistic hidden layer -> linear outputs.
struct Network {
    int32_t hidden = 0;
    std::vector<float> hidden_weights;  // input-major: weight of input k for neuron j at k*hidden+j
    std::vector<float> hidden_bias;
    std::vector<float>
        output_weights;  // output-major: weight of neuron k for output j at j*hidden+k
    std::vector<float> output_bias;
};

struct Model {
    std::array<float, 10> mean_shape{};  // 0-based, in the 80 x 80 frame of the first stage
    std::array<Network, 2> stages;
};

// Parses and checks the model bytes: exact size, the expected layer sizes, every real finite.
Result<Model> read_model(std::span<const uint8_t> bytes);

// The model as built in (2,083,352 bytes).
std::span<const uint8_t> builtin_model();

class Aligner {
public:
    static Result<Aligner> create(std::span<const uint8_t> model);

    // The five points of the face in `box` on an 8-bit gray picture (row-major, stride = width).
    // No landmarks when the box's face region (the box widened by 5 % on each side and lengthened
    // by 10 % below, clipped to the picture) is smaller than 2 x 2 pixels. Safe to call from many
    // threads at once.
    std::optional<Landmarks> align(const uint8_t* gray, uint32_t width, uint32_t height,
                                   Box box) const;

private:
    explicit Aligner(std::shared_ptr<const Model> model) : model_(std::move(model)) {}
    std::shared_ptr<const Model> model_;
};

namespace detail {
// The 128-value descriptor of one 32 x 32 window (row-major bytes), normalised to unit length.
std::array<double, 128> window_descriptor(const uint8_t* window);
// exp for binary64, the same bits on every platform.
double exp_binary64(double x);
}  // namespace detail

}  // namespace portrayer::landmarks
