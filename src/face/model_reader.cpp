/*
 * Parses the bytes of a face model into tiers, branches and stages, and builds the fixed table of
 * patches that the MLP feature ids index. One Reader carries the position through all the nested
 * calls: read_model walks tiers and branches and hands each stage to read_lab or read_mlp, which
 * must consume exactly their own record, or the next field would be read from the wrong place. The
 * first missing or out-of-range value ends the parse with an error naming a byte position, so a
 * caller gets either a complete, checked model or none.
 */
#include "face/model_reader.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <string>

namespace portrayer::face {
namespace {

// Bounds-checked little-endian reader: every read is checked against the bytes that remain.
class Reader {
public:
    // Keeps only a view, so the bytes must outlive the reader.
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    size_t offset() const { return pos_; }
    size_t remaining() const { return bytes_.size() - pos_; }

    bool i32(int32_t& out) {
        uint32_t u;
        if (!u32(u)) return false;
        out = static_cast<int32_t>(u);
        return true;
    }
    bool f32(float& out) {
        uint32_t u;
        if (!u32(u)) return false;
        out = std::bit_cast<float>(u);
        return true;
    }
    // Reads `count` values of 4 bytes each after checking that they are all there.
    bool f32s(std::vector<float>& out, uint64_t count) {
        // Dividing the remaining bytes, rather than multiplying count by 4, cannot overflow, and
        // checking before the resize keeps a huge count in a short file from allocating memory. On
        // failure neither out nor the position changes.
        if (count > remaining() / 4) return false;
        out.resize(count);
        for (auto& v : out) f32(v);
        return true;
    }
    bool i32s(std::vector<int32_t>& out, uint64_t count) {
        if (count > remaining() / 4) return false;
        out.resize(count);
        for (auto& v : out) i32(v);
        return true;
    }

private:
    // Assembles the value byte by byte, so the host's byte order and the data's alignment do not
    // matter. A failed read leaves the position where it was.
    bool u32(uint32_t& out) {
        if (remaining() < 4) return false;
        const uint8_t* p = bytes_.data() + pos_;
        out = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        pos_ += 4;
        return true;
    }

    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

// The offset is that of the next unread byte, so it lies just past the rejected value or, for
// lists checked after reading, past the whole list.
Error malformed(const Reader& r, std::string_view what) {
    return make_error(fmt::format("malformed face model at byte {}: {}", r.offset(), what));
}
// Failed reads do not advance, so the offset is where the missing field should have begun.
Error truncated(const Reader& r, std::string_view what) {
    return make_error(fmt::format("truncated face model at byte {}: {} missing", r.offset(), what));
}

Result<LabStage> read_lab(Reader& r) {
    int32_t k = 0, bins = 0;
    if (!r.i32(k)) return truncated(r, "LAB feature count");
    // Whole groups only: the classifiers test the sum once per group of 10, and features after the
    // last full group would never be tested.
    if (k <= 0 || k % kLabGroup != 0) return malformed(r, fmt::format("LAB feature count {}", k));
    if (!r.i32(bins)) return truncated(r, "LAB bin count");
    // The file stores the highest bin number, 255, while each table has 256 entries, one for every
    // value of a code byte.
    if (bins != kLabBins - 1) return malformed(r, fmt::format("LAB bin count {}", bins));
    LabStage stage;
    std::vector<int32_t> raw;
    if (!r.i32s(raw, uint64_t(k) * 2)) return truncated(r, "LAB feature positions");
    // The last position at which a 9 x 9 neighbourhood still fits the window: 40 - 9 = 31,
    // covering pixels 31 to 39.
    constexpr int32_t max_pos = kWindowSize - 9;
    for (int32_t i = 0; i < k; ++i) {
        LabStage::Position p{raw[2 * i], raw[2 * i + 1]};
        if (p.x < 0 || p.x > max_pos || p.y < 0 || p.y > max_pos) {
            return malformed(r, fmt::format("LAB feature {} at ({}, {})", i, p.x, p.y));
        }
        stage.positions.push_back(p);
    }
    std::vector<float> thresholds;
    if (!r.f32s(thresholds, uint64_t(k))) return truncated(r, "LAB thresholds");
    // The file has a threshold for every feature, but only the one closing each group is used: for
    // k = 30, those at 9, 19 and 29.
    for (int32_t i = kLabGroup - 1; i < k; i += kLabGroup)
        stage.group_thresholds.push_back(thresholds[i]);
    if (!r.f32s(stage.tables, uint64_t(k) * kLabBins)) return truncated(r, "LAB tables");
    return stage;
}

Result<MlpStage> read_mlp(Reader& r) {
    int32_t layer_count = 0, feature_count = 0, input_size = 0;
    if (!r.i32(layer_count)) return truncated(r, "MLP layer count");
    // The count includes the input layer, which has no weights of its own, so 3 means two weighted
    // layers.
    if (layer_count < 3) return malformed(r, fmt::format("MLP layer count {}", layer_count));
    if (!r.i32(feature_count)) return truncated(r, "MLP feature count");
    if (feature_count <= 0) {
        return malformed(r, fmt::format("MLP feature count {}", feature_count));
    }
    MlpStage stage;
    if (!r.i32s(stage.feature_ids, uint64_t(feature_count))) return truncated(r, "MLP feature ids");
    for (int32_t id : stage.feature_ids) {
        if (id < 1 || id > kFeaturePoolSize)
            return malformed(r, fmt::format("MLP feature id {}", id));
    }
    if (!r.f32(stage.threshold)) return truncated(r, "MLP threshold");
    if (!r.i32(input_size)) return truncated(r, "MLP input size");
    // Each feature supplies 32 inputs. The product is taken in 64 bits because a large feature
    // count would overflow 32.
    if (int64_t{input_size} != int64_t{32} * feature_count) {
        return malformed(
            r, fmt::format("MLP input size {} for {} features", input_size, feature_count));
    }
    int32_t inputs = input_size;
    for (int32_t l = 1; l < layer_count; ++l) {
        MlpLayer layer;
        layer.inputs = inputs;
        if (!r.i32(layer.outputs)) return truncated(r, "MLP layer size");
        if (layer.outputs <= 0)
            return malformed(r, fmt::format("MLP layer size {}", layer.outputs));
        // Both factors are positive and below 2^31, so the 64-bit product cannot wrap and slip
        // past the length check.
        if (!r.f32s(layer.weights, uint64_t(inputs) * uint64_t(layer.outputs))) {
            return truncated(r, "MLP weights");
        }
        if (!r.f32s(layer.biases, uint64_t(layer.outputs))) return truncated(r, "MLP biases");
        const int32_t blocked = mlp_blocked_inputs(inputs);
        const int32_t run_count = (layer.outputs + 7) / 8;
        // Zero-filled first, so the unused outputs of the last run stay zero: 10 outputs make 2
        // runs, with places 10 to 15 as padding. Layers of 4 inputs or fewer have no blocked
        // inputs and get an empty list.
        layer.runs.assign(size_t(run_count) * size_t(blocked) * 8, 0.0f);
        for (int32_t o = 0; o < layer.outputs; ++o) {
            for (int32_t i = 0; i < blocked; ++i) {
                // A block of 32 holds 8 outputs by 4 inputs. With 12 inputs, 8 are blocked, so
                // output 9, input 6 lands at (1 * 2 + 1) * 32 + 1 * 4 + 2 = 102.
                layer.runs[(size_t(o / 8) * size_t(blocked / 4) + size_t(i / 4)) * 32 +
                           size_t(o % 8) * 4 + size_t(i % 4)] =
                    layer.weights[size_t(o) * size_t(inputs) + size_t(i)];
            }
        }
        // Layers are chained: the file gives only output sizes, and each layer's input size is the
        // previous layer's output size.
        inputs = layer.outputs;
        stage.layers.push_back(std::move(layer));
    }
    // After the loop, inputs holds the size of the last layer's output.
    if (inputs < 4) return malformed(r, fmt::format("MLP output size {}", inputs));
    return stage;
}

}  // namespace

Result<Model> read_model(std::span<const uint8_t> bytes) {
    Reader r(bytes);
    Model model;
    int32_t tier_count = 0;
    if (!r.i32(tier_count)) return truncated(r, "tier count");
    if (tier_count < 2) return malformed(r, fmt::format("tier count {}", tier_count));
    for (int32_t t = 0; t < tier_count; ++t) {
        Tier tier;
        int32_t branch_count = 0;
        if (!r.i32(branch_count)) return truncated(r, "branch count");
        if (branch_count <= 0) return malformed(r, fmt::format("branch count {}", branch_count));
        for (int32_t b = 0; b < branch_count; ++b) {
            Branch branch;
            int32_t stage_count = 0;
            if (!r.i32(stage_count)) return truncated(r, "stage count");
            if (stage_count <= 0 || (t == 0 && stage_count != 1)) {
                return malformed(r, fmt::format("stage count {} in tier {}", stage_count, t));
            }
            for (int32_t s = 0; s < stage_count; ++s) {
                int32_t kind = -1;
                if (!r.i32(kind)) return truncated(r, "stage kind");
                // The kind is implied by the tier, LAB in tier 0 and MLP after it; checking it
                // here keeps a record from being parsed in the wrong format.
                if (kind != (t == 0 ? 0 : 1)) {
                    return malformed(r, fmt::format("stage kind {} in tier {}", kind, t));
                }
                if (kind == 0) {
                    auto lab = read_lab(r);
                    if (!lab) return std::move(lab).error();
                    branch.stages.emplace_back(std::move(lab).value());
                } else {
                    auto mlp = read_mlp(r);
                    if (!mlp) return std::move(mlp).error();
                    branch.stages.emplace_back(std::move(mlp).value());
                }
            }
            int32_t source_count = 0;
            if (!r.i32(source_count)) return truncated(r, "source count");
            if (source_count > 0) {
                if (t == 0) return malformed(r, "sources listed for a tier-0 branch");
                if (!r.i32s(branch.sources, uint64_t(source_count))) return truncated(r, "sources");
                // Tier 0 was rejected above and finished tiers are already in the model, so
                // tiers[t - 1] exists and its branch count is final.
                const auto previous = int32_t(model.tiers[t - 1].branches.size());
                for (int32_t src : branch.sources) {
                    if (src < 0 || src >= previous) {
                        return malformed(r, fmt::format("source branch {} of tier {}", src, t));
                    }
                }
            }
            tier.branches.push_back(std::move(branch));
        }
        model.tiers.push_back(std::move(tier));
    }
    if (r.remaining() != 0) {
        return malformed(r, fmt::format("{} bytes left over", r.remaining()));
    }
    return model;
}

// Built on the first call and shared afterwards. The loop order fixes what each feature id means,
// so reordering the aspects or loops would silently give a trained model other patches: id 1 is
// the 16 x 16 patch at (0, 0), id 2 the one at (16, 0), id 3 the one at (0, 16).
const std::array<FeaturePatch, kFeaturePoolSize>& feature_pool() {
    // Patches of five aspects (width unit, height unit), each size on a grid of 16 pixels.
    static const std::array<FeaturePatch, kFeaturePoolSize> pool = [] {
        std::array<FeaturePatch, kFeaturePoolSize> out{};
        constexpr int aspects[5][2] = {{1, 1}, {1, 2}, {2, 1}, {2, 3}, {3, 2}};
        constexpr int move = 16, min_side = 16;
        size_t n = 0;
        for (const auto& [wu, hu] : aspects) {
            for (int h = min_side; h <= kWindowSize; ++h) {
                // Both sides must be even, so that a patch splits into 2 x 2 equal cells, and must
                // keep the aspect exactly.
                if (h % 2 != 0 || h % hu != 0) continue;
                const int w = h / hu * wu;
                if (w % 2 != 0 || w < min_side || w > kWindowSize) continue;
                for (int y = 0; y <= kWindowSize - h; y += move) {
                    for (int x = 0; x <= kWindowSize - w; x += move) {
                        // The aspects yield 28 + 6 + 6 + 8 + 8 = 56 patches, which fills the array
                        // exactly; the test keeps writes in bounds if the constants change.
                        if (n < out.size()) out[n] = FeaturePatch{x, y, w, h};
                        ++n;
                    }
                }
            }
        }
        return out;
    }();
    return pool;
}

}  // namespace portrayer::face
