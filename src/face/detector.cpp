#include "face/detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "face/internal.h"
#include "face/kernels.h"
#include "face/lab_lanes.h"
#include "face/model_reader.h"

namespace portrayer::face {

using detail::Candidate;
using detail::Settings;
using detail::Trace;

namespace {

constexpr float kProposalIou = 0.8f;
constexpr float kFinalIou = 0.3f;
// Windows evaluated together by a perceptron stage.
constexpr size_t kMlpBatch = 8;
// Level rows are computed in bands of about this many pixels, so that memory stays small whatever
// the picture size: small enough that a band's level and codes stay in the processor's cache and a
// small picture touches few fresh pages (each a page fault, costly in a virtual machine), and at
// least a window and kMinBandSteps window rows high, so that the rows a band keeps from the one
// before (a window's height and a step) are moved for that many new ones on wide levels.
constexpr size_t kBandPixels = size_t{1} << 15;
constexpr int32_t kMinBandSteps = 8;

// Scans one pyramid level band by band and appends the proposals of each view, in the order of
// window rows, then columns.
class LevelScanner {
public:
    LevelScanner(const std::vector<const LabStage*>& views,
                 std::vector<std::vector<Candidate>>& out, Trace* trace, detail::Scratch& scratch)
        : views_(views), out_(out), trace_(trace), s_(scratch) {}

    void scan(const uint8_t* gray, int32_t width, int32_t height, float scale, int32_t lw,
              int32_t lh, const Settings& settings) {
        if (trace_) {
            trace_->levels.push_back({lw, lh, 0, {}});
            trace_->levels.back().accepted.assign(views_.size(), 0);
        }
        if (lw < kWindowSize || lh < kWindowSize) return;
        detail::resize_axis(width, lw, s_.cols);
        detail::resize_axis(height, lh, s_.rows);
        const size_t stride = size_t(lw);
        const auto band_rows = int32_t(std::min<int64_t>(
            lh, std::max<int64_t>(kWindowSize + int64_t{kMinBandSteps} * settings.step_y,
                                  int64_t(kBandPixels / stride))));
        // Bands hold at most kBandPixels unless their fewest rows are wider: sized for that
        // once, the buffers serve every level and picture without growing (the pages a small
        // picture does not use are never touched).
        const size_t band_pixels = std::max(kBandPixels, size_t(band_rows) * stride);
        uint8_t* level = s_.level.reserve(band_pixels);
        uint8_t* codes = s_.codes.reserve(band_pixels);
        uint16_t* blocks = s_.blocks.reserve(8 * stride);
        const size_t max_windows = size_t((lw - kWindowSize) / settings.step_x + 1);
        int32_t* contrasted = s_.contrasted.reserve(max_windows);
        int32_t* xs = s_.xs.reserve(max_windows + detail::kLabBatch);
        float* scores = s_.scores.reserve(max_windows + detail::kLabBatch);
        uint32_t* col_sum = s_.col_sum.reserve(stride);
        uint32_t* col_sq = s_.col_sq.reserve(stride);
        uint32_t* pre_sum = s_.pre_sum.reserve(stride + 1);
        uint32_t* pre_sq = s_.pre_sq.reserve(stride + 1);
        const detail::Kernels& k = detail::kernels(settings.isa);

        // Feature offsets for this level's row stride.
        s_.offsets.resize(views_.size());
        for (size_t v = 0; v < views_.size(); ++v) {
            s_.offsets[v].clear();
            for (const auto& p : views_[v]->positions)
                s_.offsets[v].push_back(uint32_t(int64_t{p.y} * lw + p.x));
        }
        const int32_t box = int32_t(double(float(kWindowSize) / scale) + 0.5);

        int32_t first = 0;  // first level row held in the buffers
        int32_t end = 0;    // level rows [first, end) are held; codes for [first, end - 8)
        for (int32_t y = 0; y <= lh - kWindowSize;) {
            // Keep the rows this band shares with the previous one, and the step before them: the
            // column sums then move on from the previous band's instead of starting afresh.
            const int32_t keep_from =
                y > 0 && settings.step_y < kWindowSize ? y - settings.step_y : y;
            if (keep_from < end) {
                const size_t keep = size_t(end - keep_from);
                std::memmove(level, level + size_t(keep_from - first) * stride, keep * stride);
                if (keep > 8) {
                    std::memmove(codes, codes + size_t(keep_from - first) * stride,
                                 (keep - 8) * stride);
                }
            } else {
                end = keep_from;
            }
            first = keep_from;
            // Windows rows y .. last fit in the band.
            int32_t last = y;
            while (last + settings.step_y <= lh - kWindowSize &&
                   last + settings.step_y + kWindowSize - first <= band_rows) {
                last += settings.step_y;
            }
            const int32_t new_end = last + kWindowSize;
            detail::resize_rows(gray, width, height, lw, lh, s_.cols, s_.rows, end, new_end,
                                level + size_t(end - first) * stride, s_.resize, settings.isa);
            // Codes for rows [code_from, new_end - 8) from level rows [code_from, new_end).
            const int32_t code_from = std::max(first, end - 8);
            detail::lab_codes(level + size_t(code_from - first) * stride, lw, new_end - code_from,
                              blocks, codes + size_t(code_from - first) * stride, settings.isa);
            end = new_end;

            for (int32_t wy = y; wy <= last; wy += settings.step_y) {
                const uint8_t* code_row = codes + size_t(wy - first) * stride;
                const int32_t box_y = int32_t(double(float(wy) / scale) + 0.5);
                // Column sums over the window rows: started on the level's first row, then moved
                // down.
                if (wy == 0 || settings.step_y >= kWindowSize) {
                    k.column_sums(level + size_t(wy - first) * stride, lw, 0, col_sum, col_sq);
                } else {
                    k.column_sums(level + size_t(wy - settings.step_y - first) * stride, lw,
                                  settings.step_y, col_sum, col_sq);
                }
                // The deviation test runs first: a window of too little contrast is never a
                // proposal whatever its LAB scores, and most windows of a photograph are that flat.
                const int32_t count = k.contrasted_windows(col_sum, col_sq, lw, settings.step_x,
                                                           pre_sum, pre_sq, contrasted);
                if (trace_) trace_->levels.back().windows += max_windows;
                if (count == 0) continue;
                for (size_t v = 0; v < views_.size(); ++v) {
                    std::copy(contrasted, contrasted + count, xs);
                    const int32_t passed = detail::lab_classify_row(
                        *views_[v], s_.offsets[v].data(), code_row, xs, scores, count);
                    for (int32_t i = 0; i < passed; ++i) {
                        const int32_t box_x = int32_t(double(float(xs[i]) / scale) + 0.5);
                        out_[v].push_back(Candidate{box_x, box_y, box, box, double(scores[i])});
                    }
                    if (trace_) trace_->levels.back().accepted[v] += size_t(passed);
                }
            }
            y = last + settings.step_y;
        }
    }

private:
    const std::vector<const LabStage*>& views_;
    std::vector<std::vector<Candidate>>& out_;
    Trace* trace_;
    detail::Scratch& s_;
};

// Runs one SURF-MLP stage over its input list. Candidates are evaluated by size, then in picture
// order (top to bottom) so that neighbouring boxes share cached picture rows; the output keeps the
// input order.
std::vector<Candidate> run_mlp_stage(const MlpStage& stage, const std::vector<Candidate>& in,
                                     const uint8_t* gray, int32_t width, int32_t height,
                                     detail::Isa isa, Trace* trace, detail::Scratch& scratch) {
    std::vector<uint32_t>& order = scratch.order;
    order.clear();
    for (uint32_t i = 0; i < in.size(); ++i) {
        const Candidate& c = in[i];
        if (int64_t{c.x} + c.w <= 0 || int64_t{c.y} + c.h <= 0) continue;
        // Entirely right of or below the picture: an all-black window, which no stage accepts.
        if (c.x >= width || c.y >= height) continue;
        // Too small to resize.
        if (c.w < 2 || c.h < 2) continue;
        order.push_back(i);
    }
    // Boxes of one size together (their windows share the source columns and weights), then top to
    // bottom; the same box from several views comes in a run.
    auto key = [&](uint32_t i) { return std::tuple(in[i].w, in[i].h, in[i].y, in[i].x, i); };
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
    std::vector<std::array<float, 4>>& outputs = scratch.outputs;
    outputs.resize(in.size());
    std::vector<uint8_t>& evaluated = scratch.evaluated;
    evaluated.assign(in.size(), 0);
    detail::SurfChannels& channels = scratch.channels;
    detail::Window& window = scratch.window;
    const uint64_t rows = detail::surf_rows(stage.feature_ids);
    const int32_t columns = detail::surf_columns(stage.feature_ids);
    const int32_t window_columns = std::min(columns + 1, int32_t{kWindowSize});
    const detail::Kernels& k = detail::kernels(isa);
    // Windows go through the perceptron kMlpBatch at a time: its weights are read once for all.
    const size_t input_size = stage.feature_ids.size() * 32;
    std::vector<uint32_t>& batch = scratch.batch;
    std::vector<std::array<uint32_t, 2>>& copies = scratch.copies;  // a box, the same box evaluated
    batch.clear();
    copies.clear();
    std::array<std::array<float, 4>, kMlpBatch> batch_outputs;
    scratch.mlp.a.resize(kMlpBatch * input_size);
    auto run_batch = [&] {
        detail::mlp_run(stage, int32_t(batch.size()), scratch.mlp, batch_outputs.data(), isa);
        for (size_t b = 0; b < batch.size(); ++b) outputs[batch[b]] = batch_outputs[b];
        batch.clear();
        scratch.mlp.a.resize(kMlpBatch * input_size);  // the layers leave other sizes
    };
    const Candidate* previous = nullptr;
    for (uint32_t i : order) {
        const Candidate& c = in[i];
        evaluated[i] = 1;
        // The same box from another view (or level) gives the same outputs.
        if (previous && previous->x == c.x && previous->y == c.y && previous->w == c.w &&
            previous->h == c.h) {
            copies.push_back({i, uint32_t(previous - in.data())});
            continue;
        }
        previous = &c;
        k.extract_window(gray, width, height, c.x, c.y, c.w, c.h, window_columns, scratch.axes,
                         window);
        k.surf_channels(window, channels, rows, columns);
        detail::mlp_inputs(stage, channels, scratch.mlp.a.data() + batch.size() * input_size);
        batch.push_back(i);
        if (batch.size() == kMlpBatch) run_batch();
    }
    if (!batch.empty()) run_batch();
    for (const auto& [box, same] : copies) outputs[box] = outputs[same];
    std::vector<Candidate> out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (evaluated[i] && outputs[i][0] > stage.threshold)
            out.push_back(detail::regress(in[i], outputs[i]));
    }
    if (trace) trace->stages.push_back({in.size(), out.size(), 0});
    return out;
}

}  // namespace

namespace detail {

std::vector<Candidate> run_detection(const Model& model, const Settings& settings,
                                     const uint8_t* gray, uint32_t width, uint32_t height,
                                     Trace* trace, Scratch* scratch) {
    std::unique_ptr<Scratch> own;
    if (!scratch) {
        own = std::make_unique_for_overwrite<Scratch>();
        scratch = own.get();
    }
    // Levels are resized from the picture with a 2 x 2 neighbourhood.
    if (gray == nullptr || width < 2 || height < 2) return {};
    const float max_scale = float(kWindowSize) / float(settings.min_face_size);
    // Level sides stay below 2^26 so that every offset into a level (at most 31 rows down) and
    // every box side fits in 32 bits; only absurd aspect ratios (a side of tens of millions of
    // pixels) reach that, and then nothing is detected.
    if (double(std::max(width, height)) * max_scale >= double(1 << 26)) return {};
    const auto w = int32_t(width), h = int32_t(height);

    // Tier 0: one LAB classifier per view over the pyramid.
    const auto& tiers = model.tiers;
    std::vector<const LabStage*> views;
    for (const auto& branch : tiers[0].branches)
        views.push_back(&std::get<LabStage>(branch.stages[0]));
    std::vector<std::vector<Candidate>> slots(views.size());
    {
        LevelScanner scanner(views, slots, trace, *scratch);
        const float min_scale = pyramid_min_scale(width, height);
        for (float scale = max_scale; scale >= min_scale;) {
            const auto size = level_size(width, height, scale);
            scanner.scan(gray, w, h, scale, size.width, size.height, settings);
            const float next = scale * settings.scale_factor;
            if (!(next < scale)) break;  // a factor within rounding of 1 would never end
            scale = next;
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
                list = run_mlp_stage(std::get<MlpStage>(branch.stages[s]), list, gray, w, h,
                                     settings.isa, trace, *scratch);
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

FaceDetector::FaceDetector(std::unique_ptr<const Model> model)
    : model_(std::move(model)), scratch_(std::make_unique_for_overwrite<detail::Scratch>()) {}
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
void FaceDetector::set_score_thresh(double thresh) {
    score_thresh_ = thresh;
}
void FaceDetector::set_image_pyramid_scale_factor(float factor) {
    if (factor > 0.0f && factor < 1.0f) scale_factor_ = factor;
}
void FaceDetector::set_window_step(int32_t step_x, int32_t step_y) {
    if (step_x >= 1) step_x_ = step_x;
    if (step_y >= 1) step_y_ = step_y;
}

std::vector<Face> FaceDetector::detect(const uint8_t* gray, uint32_t width, uint32_t height) const {
    const Settings settings{min_face_size_, scale_factor_, step_x_, step_y_};
    // The detector's own buffers serve one detection at a time; a detection started on another
    // thread meanwhile gets buffers of its own.
    detail::Scratch* scratch = scratch_.get();
    if (scratch->busy.test_and_set(std::memory_order_acquire)) scratch = nullptr;
    struct Release {
        detail::Scratch* s;
        ~Release() {
            if (s) s->busy.clear(std::memory_order_release);
        }
    } release{scratch};
    const auto list =
        detail::run_detection(*model_, settings, gray, width, height, nullptr, scratch);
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
