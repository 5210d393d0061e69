// The detector model as read from its file: tiers of branches of stages.
//
// File layout (little-endian i32 and binary32, no header, no padding):
//   tier count; per tier: branch count; per branch: stage count, then per stage its kind
//   (0 = LAB boosted classifier, 1 = SURF-MLP) and record, then a source count and, when it is
//   positive, that many indices of branches of the previous tier feeding this branch.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace portrayer::face {

inline constexpr int kWindowSize = 40;
inline constexpr int kLabBins = 256;
inline constexpr int kLabGroup = 10;  // the running score is checked after every 10th feature
inline constexpr int kFeaturePoolSize = 56;

// Boosted classifier on LAB codes for one view.
struct LabStage {
    struct Position {
        int32_t x;
        int32_t y;
    };
    std::vector<Position> positions;      // K offsets of 9 x 9 neighbourhoods, each in [0, 31]
    std::vector<float> group_thresholds;  // K / 10 thresholds, those at features 9, 19, ...
    std::vector<float> tables;            // K x 256 contributions, feature-major
    size_t feature_count() const { return positions.size(); }
};

struct MlpLayer {
    int32_t inputs = 0;
    int32_t outputs = 0;
    std::vector<float> weights;  // outputs x inputs, row-major by output neuron
    std::vector<float> biases;
    // The same weights regrouped for the vector kernels, which take eight outputs at a time and
    // their inputs four at a time: for each run of 8 outputs (the last one padded with zeros) and
    // each 4 of the inputs summed in lanes (mlp_blocked_inputs), the 8 outputs' 4 weights in a row.
    std::vector<float> runs;
};

// The leading inputs of a perceptron layer that its dot products sum in four lanes (the rest are
// added one by one): 4 x ceil((n - 4) / 4) for n > 4, else none.
inline int32_t mlp_blocked_inputs(int32_t n) {
    return n > 4 ? 4 * ((n - 4 + 3) / 4) : 0;
}

// Multilayer perceptron on SURF features; the last layer is the output (sigmoid), earlier ones
// ReLU.
struct MlpStage {
    std::vector<int32_t> feature_ids;  // 1-based ids into the feature pool
    float threshold = 0.5f;
    std::vector<MlpLayer> layers;
};

using Stage = std::variant<LabStage, MlpStage>;

struct Branch {
    std::vector<Stage> stages;
    std::vector<int32_t> sources;  // branches of the previous tier whose outputs feed this one
};

struct Tier {
    std::vector<Branch> branches;
};

struct Model {
    std::vector<Tier> tiers;
};

// Reads and checks a model: every count and length against the bytes that remain, the structure the
// detector needs (tier 0 of single LAB stages, later tiers of SURF-MLP stages), value ranges that
// keep every lookup in bounds, and no bytes left over.
Result<Model> read_model(std::span<const uint8_t> bytes);

// A patch of the 40 x 40 window, split into 2 x 2 cells.
struct FeaturePatch {
    int32_t x, y, w, h;
};
// The feature pool: ids 1..56 map to entries 0..55.
const std::array<FeaturePatch, kFeaturePoolSize>& feature_pool();

}  // namespace portrayer::face
