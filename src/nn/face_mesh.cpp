#include "nn/face_mesh.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "nn/network.h"

namespace portrayer::nn {
namespace {

constexpr double kPi = std::numbers::pi;

// Maps an angle to [-pi, pi).
double normalize_radians(double a) { return a - 2 * kPi * std::floor((a + kPi) / (2 * kPi)); }

bool usable(const PictureView& p) {
    return p.pixels != nullptr && p.width > 0 && p.height > 0 &&
           (p.channels == 1 || p.channels == 3 || p.channels == 4) &&
           p.stride >= std::size_t{p.width} * p.channels;
}

// The picture's red, green and blue at pixel (x, y), which must lie inside it.
struct Rgb {
    std::uint8_t r, g, b;
};
Rgb rgb_at(const PictureView& p, std::size_t x, std::size_t y) {
    const std::uint8_t* px = p.pixels + y * p.stride + x * p.channels;
    if (p.channels == 1) return {px[0], px[0], px[0]};
    return {px[0], px[1], px[2]};
}

// The index of the lower of the two samples around coordinate t, and the clamped pair: far outside
// the picture both samples are the border pixel.
struct Taps {
    std::size_t i0, i1;
    double f;  // weight of i1
};
Taps taps(double t, std::uint32_t n) {
    if (std::isnan(t)) t = 0;
    const double last = double(n) - 1;
    // Clamped before the conversion so that any coordinate, however far off, converts safely.
    const double lower = std::floor(std::clamp(t, -1.0, last + 1));
    const double f = std::isfinite(t) ? std::clamp(t - lower, 0.0, 1.0) : 0.0;
    const auto clamp_index = [&](double i) { return std::size_t(std::clamp(i, 0.0, last)); };
    return {clamp_index(lower), clamp_index(lower + 1), f};
}

std::uint8_t round_to_byte(double v) {
    // Halves up, as the mesh's own crops were made.
    return std::uint8_t(std::clamp(std::floor(v + 0.5), 0.0, 255.0));
}

float byte_to_unit(std::uint8_t b) { return float(b) / 255.0f; }

}  // namespace

double level_rotation(Point2 from, Point2 to) {
    return normalize_radians(0 - std::atan2(-(to.y - from.y), to.x - from.x));
}

FaceRoi roi_from_detection(const FaceBox& box, Point2 left_eye, Point2 right_eye,
                           DetectionRoiRule rule) {
    FaceRoi roi;
    roi.cx = box.x + box.width / 2;
    roi.cy = box.y + box.height / 2 + rule.shift_down * box.width;
    roi.side = rule.side_scale * std::max(box.width, box.height);
    roi.theta = level_rotation(left_eye, right_eye);
    return roi;
}

FaceRoi roi_from_landmarks(const MeshPoints& mesh) {
    double min_x = mesh[0].x, max_x = mesh[0].x, min_y = mesh[0].y, max_y = mesh[0].y;
    for (const Point3& p : mesh) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    FaceRoi roi;
    roi.cx = (min_x + max_x) / 2;
    roi.cy = (min_y + max_y) / 2;
    roi.side = 1.5 * std::max(max_x - min_x, max_y - min_y);
    const Point3& a = mesh[kMeshLeftEyeOuter];
    const Point3& b = mesh[kMeshRightEyeOuter];
    roi.theta = level_rotation({a.x, a.y}, {b.x, b.y});
    return roi;
}

Point2 roi_point(const FaceRoi& roi, double u, double v) {
    // Tensor pixel 0 sits on the region's edge, not half a pixel inside; the way back
    // (map_landmarks) uses the same convention, so the two cancel.
    const double c = std::cos(roi.theta), s = std::sin(roi.theta);
    const double a = u / double(kMeshSide) - 0.5, b = v / double(kMeshSide) - 0.5;
    return {roi.cx + roi.side * (c * a - s * b), roi.cy + roi.side * (s * a + c * b)};
}

Status crop_for_mesh(const PictureView& picture, const FaceRoi& roi, std::span<float> out) {
    if (out.size() != kMeshInputSize) return make_error("the face mesh input must hold 192x192x3 values");
    if (!usable(picture)) return make_error("the picture to crop for the face mesh is empty");
    float* o = out.data();
    for (std::size_t v = 0; v < kMeshSide; ++v) {
        for (std::size_t u = 0; u < kMeshSide; ++u) {
            const Point2 p = roi_point(roi, double(u), double(v));
            const Taps tx = taps(p.x, picture.width), ty = taps(p.y, picture.height);
            const Rgb a = rgb_at(picture, tx.i0, ty.i0), b = rgb_at(picture, tx.i1, ty.i0);
            const Rgb c = rgb_at(picture, tx.i0, ty.i1), d = rgb_at(picture, tx.i1, ty.i1);
            const auto mix = [&](std::uint8_t p00, std::uint8_t p01, std::uint8_t p10, std::uint8_t p11) {
                const double top = (1 - tx.f) * p00 + tx.f * p01;
                const double bottom = (1 - tx.f) * p10 + tx.f * p11;
                return byte_to_unit(round_to_byte((1 - ty.f) * top + ty.f * bottom));
            };
            *o++ = mix(a.r, b.r, c.r, d.r);
            *o++ = mix(a.g, b.g, c.g, d.g);
            *o++ = mix(a.b, b.b, c.b, d.b);
        }
    }
    return {};
}

MeshPoints map_landmarks(std::span<const float, kMeshOutputSize> raw, const FaceRoi& roi) {
    MeshPoints points;
    const double c = std::cos(roi.theta), s = std::sin(roi.theta);
    const double n = double(kMeshSide);
    for (std::size_t k = 0; k < kMeshPoints; ++k) {
        const double xn = double(raw[3 * k]) / n, yn = double(raw[3 * k + 1]) / n;
        const double zn = double(raw[3 * k + 2]) / n;
        const double a = xn - 0.5, b = yn - 0.5;
        points[k] = {roi.cx + roi.side * (c * a - s * b), roi.cy + roi.side * (s * a + c * b),
                     zn * roi.side};
    }
    return points;
}

double presence_score(float logit) { return 1 / (1 + std::exp(-double(logit))); }

namespace {

struct MeshRun {
    MeshPoints points;
    float logit;
};

Result<MeshRun> run_once(Network& network, const PictureView& picture, const FaceRoi& roi,
                         std::vector<float>& input) {
    if (Status s = crop_for_mesh(picture, roi, input); !s) return std::move(s).error();
    auto landmarks = network.run(input);
    if (!landmarks) return wrap_error("the face mesh did not run", std::move(landmarks).error());
    if (landmarks->size() != kMeshOutputSize || network.output_count() < 2 ||
        network.output(1).size() != 1) {
        return make_error("the network gives no face mesh outputs");
    }
    return MeshRun{map_landmarks(landmarks->first<kMeshOutputSize>(), roi), network.output(1)[0]};
}

}  // namespace

Result<FaceMesh> run_face_mesh(Network& network, const PictureView& picture, const FaceBox& box,
                               Point2 left_eye, Point2 right_eye, DetectionRoiRule rule) {
    if (network.input_size() != kMeshInputSize) return make_error("the network is not the face mesh");
    std::vector<float> input(kMeshInputSize);
    const FaceRoi first_roi = roi_from_detection(box, left_eye, right_eye, rule);
    auto first = run_once(network, picture, first_roi, input);
    if (!first) return std::move(first).error();
    // The detector's box only roughly frames what the mesh was trained on; the region its own
    // points give does, and one such refinement is enough (a further one moves the side by ~1 %).
    const FaceRoi roi = roi_from_landmarks(first->points);
    auto second = run_once(network, picture, roi, input);
    if (!second) return std::move(second).error();
    FaceMesh mesh;
    mesh.points = second->points;
    mesh.presence_logit = second->logit;
    mesh.presence_score = presence_score(second->logit);
    mesh.roi = roi;
    return mesh;
}

namespace {

// One picture pixel's share of a tensor pixel along one axis, in 1/256 of a picture pixel.
struct Share {
    std::int64_t index;  // picture pixel, relative to the picture's origin
    std::uint64_t weight;
};

// For each tensor pixel along an axis of `extent` picture pixels starting at `origin`, the picture
// pixels it covers (those inside [0, limit)) with their coverage. Tensor pixel t covers
// [t * extent, (t + 1) * extent) in units of 1/256 picture pixel, picture pixel i [256 i, 256 i + 256).
std::vector<std::vector<Share>> shares(std::int64_t origin, std::int64_t extent, std::uint32_t limit) {
    constexpr std::int64_t n = std::int64_t(kSegmenterSide);
    std::vector<std::vector<Share>> out(kSegmenterSide);
    for (std::int64_t t = 0; t < n; ++t) {
        const std::int64_t begin = t * extent, end = (t + 1) * extent;
        for (std::int64_t i = begin / n; i * n < end; ++i) {
            const std::int64_t at = origin + i;
            if (at < 0 || at >= std::int64_t(limit)) continue;  // black: adds nothing
            const std::int64_t w = std::min(end, (i + 1) * n) - std::max(begin, i * n);
            out[std::size_t(t)].push_back({at, std::uint64_t(w)});
        }
    }
    return out;
}

}  // namespace

Status crop_for_segmenter(const PictureView& picture, const PixelRect& region, std::span<float> out) {
    if (out.size() != kSegmenterInputSize) {
        return make_error("the segmenter input must hold 256x256x3 values");
    }
    if (!usable(picture)) return make_error("the picture to crop for the segmenter is empty");
    // Bounded so that a tensor pixel's weighted sum (at most 255 * width * height units) cannot
    // overflow.
    constexpr std::int64_t kMaxExtent = std::int64_t{1} << 24;
    if (region.width <= 0 || region.height <= 0 || region.width > kMaxExtent ||
        region.height > kMaxExtent) {
        return make_error("the segmenter's region is empty or too large");
    }
    const auto columns = shares(region.x, region.width, picture.width);
    const auto rows = shares(region.y, region.height, picture.height);
    // Exact integer sums, so that a mean that is exactly a half rounds up wherever it occurs.
    const std::uint64_t area = std::uint64_t(region.width) * std::uint64_t(region.height);
    std::vector<std::uint64_t> row_sum(kSegmenterSide * 3), sum(kSegmenterSide * 3);
    for (std::size_t v = 0; v < kSegmenterSide; ++v) {
        std::fill(sum.begin(), sum.end(), 0);
        for (const Share& row : rows[v]) {
            std::fill(row_sum.begin(), row_sum.end(), 0);
            for (std::size_t u = 0; u < kSegmenterSide; ++u) {
                std::uint64_t r = 0, g = 0, b = 0;
                for (const Share& col : columns[u]) {
                    const Rgb p = rgb_at(picture, std::size_t(col.index), std::size_t(row.index));
                    r += p.r * col.weight;
                    g += p.g * col.weight;
                    b += p.b * col.weight;
                }
                row_sum[3 * u] = r;
                row_sum[3 * u + 1] = g;
                row_sum[3 * u + 2] = b;
            }
            for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += row_sum[k] * row.weight;
        }
        float* o = out.data() + v * kSegmenterSide * 3;
        for (std::size_t k = 0; k < sum.size(); ++k) {
            o[k] = byte_to_unit(std::uint8_t((2 * sum[k] + area) / (2 * area)));
        }
    }
    return {};
}

float mask_value_at(std::span<const float> mask, const PixelRect& region, double x, double y) {
    if (mask.size() != kSegmenterMaskSize || region.width <= 0 || region.height <= 0) return 0;
    // The region covers [x - 1/2, x + width - 1/2] in picture coordinates; the mask's pixel
    // centres are spread over it evenly.
    const double n = double(kSegmenterSide);
    const double left = double(region.x) - 0.5, top = double(region.y) - 0.5;
    if (!(x >= left && x <= left + double(region.width) && y >= top && y <= top + double(region.height))) {
        return 0;
    }
    const double tx = (x - left) * n / double(region.width) - 0.5;
    const double ty = (y - top) * n / double(region.height) - 0.5;
    const Taps a = taps(tx, kSegmenterSide), b = taps(ty, kSegmenterSide);
    const auto at = [&](std::size_t i, std::size_t j) { return double(mask[j * kSegmenterSide + i]); };
    const double top_row = (1 - a.f) * at(a.i0, b.i0) + a.f * at(a.i1, b.i0);
    const double bottom_row = (1 - a.f) * at(a.i0, b.i1) + a.f * at(a.i1, b.i1);
    return float((1 - b.f) * top_row + b.f * bottom_row);
}

}  // namespace portrayer::nn
