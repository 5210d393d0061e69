#include "face/detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "face/internal.h"
#include "face/model_reader.h"

namespace portrayer::face {

using detail::Candidate;
using detail::Settings;
using detail::Trace;

namespace {

constexpr float kProposalIou = 0.8f;
constexpr float kFinalIou = 0.3f;
// Level rows are computed in bands of about this many pixels (at least one window high), so that
// memory stays small whatever the picture size.
constexpr size_t kBandPixels = size_t{1} << 20;

// Scans one pyramid level band by band and appends the proposals of each view, in the order of
// window rows, then columns.
class LevelScanner {
public:
    LevelScanner(const std::vector<const LabStage*>& views, std::vector<std::vector<Candidate>>& out,
                 Trace* trace)
        : views_(views), out_(out), trace_(trace) {}

    void scan(const uint8_t* gray, int32_t width, int32_t height, float scale, int32_t lw, int32_t lh,
              const Settings& settings) {
        if (trace_) {
            trace_->levels.push_back({lw, lh, 0, {}});
            trace_->levels.back().accepted.assign(views_.size(), 0);
        }
        if (lw < kWindowSize || lh < kWindowSize) return;
        const auto cols = detail::resize_axis(width, lw);
        const auto rows = detail::resize_axis(height, lh);
        const size_t stride = size_t(lw);
        const int32_t band_rows =
            std::min(lh, std::max<int32_t>(kWindowSize + settings.step_y, int32_t(kBandPixels / stride)));
        level_.resize(size_t(band_rows) * stride);
        codes_.resize(size_t(band_rows) * stride);
        blocks_.resize(size_t(band_rows) * stride);

        // Feature offsets for this level's row stride.
        offsets_.resize(views_.size());
        for (size_t v = 0; v < views_.size(); ++v) {
            offsets_[v].clear();
            for (const auto& p : views_[v]->positions) offsets_[v].push_back(uint32_t(p.y * lw + p.x));
        }
        const int32_t box = int32_t(double(float(kWindowSize) / scale) + 0.5);

        int32_t first = 0;  // first level row held in the buffers
        int32_t end = 0;    // level rows [first, end) are held; codes for [first, end - 8)
        for (int32_t y = 0; y <= lh - kWindowSize;) {
            // Keep the rows this band shares with the previous one.
            if (y < end) {
                const size_t keep = size_t(end - y);
                std::memmove(level_.data(), level_.data() + size_t(y - first) * stride, keep * stride);
                if (keep > 8) {
                    std::memmove(codes_.data(), codes_.data() + size_t(y - first) * stride,
                                 (keep - 8) * stride);
                }
            } else {
                end = y;
            }
            first = y;
            // Windows rows y .. last fit in the band.
            int32_t last = y;
            while (last + settings.step_y <= lh - kWindowSize &&
                   last + settings.step_y + kWindowSize - first <= band_rows) {
                last += settings.step_y;
            }
            const int32_t new_end = last + kWindowSize;
            detail::resize_rows(gray, width, height, lw, lh, cols, rows, end, new_end,
                                level_.data() + size_t(end - first) * stride);
            // Codes for rows [code_from, new_end - 8) from level rows [code_from, new_end).
            const int32_t code_from = std::max(first, end - 8);
            detail::lab_codes(level_.data() + size_t(code_from - first) * stride, lw, new_end - code_from,
                              blocks_.data(), codes_.data() + size_t(code_from - first) * stride);
            end = new_end;

            for (int32_t wy = y; wy <= last; wy += settings.step_y) {
                const uint8_t* code_row = codes_.data() + size_t(wy - first) * stride;
                const uint8_t* level_row = level_.data() + size_t(wy - first) * stride;
                const int32_t box_y = int32_t(double(float(wy) / scale) + 0.5);
                for (int32_t wx = 0; wx <= lw - kWindowSize; wx += settings.step_x) {
                    if (trace_) ++trace_->levels.back().windows;
                    float deviation = -1.0f;  // computed once, for the first view that passes
                    for (size_t v = 0; v < views_.size(); ++v) {
                        float score;
                        if (!classify(v, code_row + wx, score)) continue;
                        if (deviation < 0.0f) deviation = detail::window_deviation(level_row + wx, lw);
                        if (!(deviation > 10.0f)) continue;
                        const int32_t box_x = int32_t(double(float(wx) / scale) + 0.5);
                        out_[v].push_back(Candidate{box_x, box_y, box, box, double(score)});
                        if (trace_) ++trace_->levels.back().accepted[v];
                    }
                }
            }
            y = last + settings.step_y;
        }
    }

private:
    bool classify(size_t view, const uint8_t* code, float& score) const {
        const LabStage& stage = *views_[view];
        const uint32_t* off = offsets_[view].data();
        const float* table = stage.tables.data();
        const size_t k_count = stage.feature_count();
        float s = 0.0f;
        for (size_t g = 0; g * kLabGroup < k_count; ++g) {
            for (size_t k = g * kLabGroup; k < (g + 1) * kLabGroup; ++k) {
                s += table[k * kLabBins + code[off[k]]];
            }
            if (s < stage.group_thresholds[g]) return false;
        }
        score = s;
        return true;
    }

    const std::vector<const LabStage*>& views_;
    std::vector<std::vector<Candidate>>& out_;
    Trace* trace_;
    std::vector<uint8_t> level_, codes_;
    std::vector<uint16_t> blocks_;
    std::vector<std::vector<uint32_t>> offsets_;
};

// Runs one SURF-MLP stage over its input list, in order.
std::vector<Candidate> run_mlp_stage(const MlpStage& stage, const std::vector<Candidate>& in,
                                     const uint8_t* gray, int32_t width, int32_t height,
                                     Trace* trace) {
    std::vector<Candidate> out;
    detail::SurfChannels channels;
    detail::MlpScratch scratch;
    for (const Candidate& c : in) {
        if (int64_t{c.x} + c.w <= 0 || int64_t{c.y} + c.h <= 0) continue;
        // Entirely right of or below the picture: an all-black window, which no stage accepts.
        if (c.x >= width || c.y >= height) continue;
        // Too small to resize.
        if (c.w < 2 || c.h < 2) continue;
        const auto window = detail::extract_window(gray, width, height, c.x, c.y, c.w, c.h);
        detail::surf_channels(window, channels);
        const auto y = detail::mlp_outputs(stage, channels, scratch);
        if (!(y[0] > stage.threshold)) continue;
        out.push_back(detail::regress(c, y));
    }
    if (trace) trace->stages.push_back({in.size(), out.size(), 0});
    return out;
}

}  // namespace

namespace detail {

std::vector<Candidate> run_detection(const Model& model, const Settings& settings, const uint8_t* gray,
                                     uint32_t width, uint32_t height, Trace* trace) {
    // Levels are resized from the picture with a 2 x 2 neighbourhood.
    if (gray == nullptr || width < 2 || height < 2) return {};
    const float max_scale = float(kWindowSize) / float(settings.min_face_size);
    // Level sizes must stay well inside 32-bit integers (and boxes inside 32-bit areas).
    if (double(std::max(width, height)) * max_scale >= double(1 << 30)) return {};
    const auto w = int32_t(width), h = int32_t(height);

    // Tier 0: one LAB classifier per view over the pyramid.
    const auto& tiers = model.tiers;
    std::vector<const LabStage*> views;
    for (const auto& branch : tiers[0].branches) views.push_back(&std::get<LabStage>(branch.stages[0]));
    std::vector<std::vector<Candidate>> slots(views.size());
    {
        LevelScanner scanner(views, slots, trace);
        const float min_scale = pyramid_min_scale(width, height);
        for (float scale = max_scale; scale >= min_scale; scale *= settings.scale_factor) {
            const auto size = level_size(width, height, scale);
            scanner.scan(gray, w, h, scale, size.width, size.height, settings);
        }
    }
    for (auto& slot : slots) {
        slot = suppress(std::move(slot), kProposalIou);
        if (trace) trace->suppressed_views.push_back(slot.size());
    }

    // Later tiers: each branch takes the outputs of its source branches, in the listed order.
    for (size_t t = 1; t < tiers.size(); ++t) {
        const bool last_tier = t + 1 == tiers.size();
        std::vector<std::vector<Candidate>> next;
        for (const auto& branch : tiers[t].branches) {
            std::vector<Candidate> list;
            for (int32_t src : branch.sources) {
                const auto& s = slots[size_t(src)];
                list.insert(list.end(), s.begin(), s.end());
            }
            for (size_t s = 0; s < branch.stages.size(); ++s) {
                list = run_mlp_stage(std::get<MlpStage>(branch.stages[s]), list, gray, w, h, trace);
                if (s + 1 < branch.stages.size()) {
                    list = suppress(std::move(list), kProposalIou);
                } else if (last_tier) {
                    list = suppress(std::move(list), kFinalIou);
                } else {
                    continue;
                }
                if (trace) trace->stages.back().suppressed = list.size();
            }
            next.push_back(std::move(list));
        }
        slots = std::move(next);
    }
    return slots.empty() ? std::vector<Candidate>{} : std::move(slots[0]);
}

}  // namespace detail

FaceDetector::FaceDetector(std::unique_ptr<const Model> model) : model_(std::move(model)) {}
FaceDetector::FaceDetector(FaceDetector&&) noexcept = default;
FaceDetector& FaceDetector::operator=(FaceDetector&&) noexcept = default;
FaceDetector::~FaceDetector() = default;

Result<FaceDetector> FaceDetector::create(std::span<const uint8_t> model) {
    auto parsed = read_model(model);
    if (!parsed) return wrap_error("invalid face model", std::move(parsed).error());
    return FaceDetector(std::make_unique<const Model>(std::move(parsed).value()));
}

void FaceDetector::set_min_face_size(int32_t size) {
    if (size >= 1) min_face_size_ = size;
}
void FaceDetector::set_score_thresh(double thresh) { score_thresh_ = thresh; }
void FaceDetector::set_image_pyramid_scale_factor(float factor) {
    if (factor > 0.0f && factor < 1.0f) scale_factor_ = factor;
}
void FaceDetector::set_window_step(int32_t step_x, int32_t step_y) {
    if (step_x >= 1) step_x_ = step_x;
    if (step_y >= 1) step_y_ = step_y;
}

std::vector<Face> FaceDetector::detect(const uint8_t* gray, uint32_t width, uint32_t height) const {
    const Settings settings{min_face_size_, scale_factor_, step_x_, step_y_};
    const auto list = detail::run_detection(*model_, settings, gray, width, height, nullptr);
    // The list is cut at its first entry below the threshold (held in binary32), not filtered.
    const double thresh = double(float(score_thresh_));
    std::vector<Face> faces;
    for (const Candidate& c : list) {
        if (c.score < thresh) break;
        faces.push_back(Face{c.x, c.y, uint32_t(c.w), uint32_t(c.h), c.score});
    }
    return faces;
}

}  // namespace portrayer::face
