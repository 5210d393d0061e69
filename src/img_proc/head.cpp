#include "img_proc/head.h"

#include <algorithm>
#include <cmath>

namespace portrayer::img_proc {

namespace {

// The mask's cells counted as the person. The mask's edge runs soft into the background above
// the hair: at one half the crown came out 2 % of the head's height too high on the test
// photographs, at 0.9 within 1 %.
constexpr float kPerson = 0.9F;
// Background cells in a row, going up a column, that end the head: a gap of fewer is a hole in
// the hair or a shadow, not the background.
constexpr int kBackgroundRun = 3;
// Where the crown is looked for: about this far above the forehead landmark along the face's axis,
// in face lengths (forehead landmark to chin), over this share of the face's width on each side.
constexpr double kApexAbove = 0.45;
constexpr double kBandHalfWidth = 0.22;
// The crown is the top of the hair mass, not of its highest strands: the median of the columns'
// tops (the band is narrow enough that the head's curve lowers it by well under 1 %).
constexpr double kCrownQuantile = 0.5;

struct Axis {
    MeshPoint forehead, chin;
    double length = 0;   // forehead landmark to chin
    double ux = 0, uy = 0;  // unit vector from the chin to the forehead
};

Axis axis_of(std::span<const MeshPoint> mesh) {
    Axis a{mesh[mesh_forehead], mesh[mesh_chin]};
    const double dx = a.forehead.x - a.chin.x, dy = a.forehead.y - a.chin.y;
    a.length = std::hypot(dx, dy);
    if (a.length > 0) {
        a.ux = dx / a.length;
        a.uy = dy / a.length;
    }
    return a;
}

}  // namespace

Region head_region(std::span<const MeshPoint> mesh) {
    if (mesh.size() < mesh_point_count) return {};
    const Axis a = axis_of(mesh);
    // From 0.7 face lengths below the chin to 1.3 above the forehead landmark: a crown of hair
    // standing high, and the neck below the chin for the mask's context.
    const double top = a.forehead.y - 1.3 * a.length;
    const double bottom = a.chin.y + 0.7 * a.length;
    const double side = bottom - top;
    const double apex_x = a.forehead.x + a.ux * kApexAbove * a.length;
    const double centre_x = (apex_x + a.chin.x) / 2;
    return Region{centre_x - side / 2, top, side, side};
}

Region fit_region(Region region, double width, double height) {
    auto fit = [](double start, double length, double limit) {
        if (length >= limit) return start;  // larger than the picture: as it was
        return std::clamp(start, 0.0, limit - length);
    };
    region.left = fit(region.left, region.width, width);
    region.top = fit(region.top, region.height, height);
    return region;
}

HeadMeasure measure_head(std::span<const MeshPoint> mesh, double presence,
                         const RegionMask& mask) {
    HeadMeasure measure;
    measure.presence = presence;
    if (mesh.size() < mesh_point_count) return measure;
    measure.mesh.assign(mesh.begin(), mesh.begin() + mesh_point_count);
    if (!(presence >= min_mesh_presence)) return measure;
    measure.chin_y = mesh[mesh_chin].y;

    const Axis a = axis_of(mesh);
    const Region& r = mask.region;
    if (mask.cols <= 0 || mask.rows <= kBackgroundRun || r.width <= 0 || r.height <= 0 ||
        mask.person.size() != static_cast<std::size_t>(mask.cols) * mask.rows || a.length <= 0) {
        return measure;
    }
    const double cell_w = r.width / mask.cols, cell_h = r.height / mask.rows;
    auto col_of = [&](double x) { return static_cast<int>(std::floor((x - r.left) / cell_w)); };
    auto row_of = [&](double y) { return static_cast<int>(std::floor((y - r.top) / cell_h)); };
    auto y_of = [&](double row) { return r.top + (row + 0.5) * cell_h; };

    const double width = std::hypot(mesh[mesh_cheek_right].x - mesh[mesh_cheek_left].x,
                                     mesh[mesh_cheek_right].y - mesh[mesh_cheek_left].y);
    const double apex_x = a.forehead.x + a.ux * kApexAbove * a.length;
    const int first_col = std::max(0, col_of(apex_x - kBandHalfWidth * width));
    const int last_col = std::min(mask.cols - 1, col_of(apex_x + kBandHalfWidth * width));
    const int start_row = std::clamp(row_of(a.forehead.y), 0, mask.rows - 1);
    // A head whose mask reaches within this of the picture's top runs on beyond it.
    const double cut_below = 1.5 * cell_h;

    std::vector<double> tops;
    int seen = 0, cut = 0, open = 0;
    for (int col = first_col; col <= last_col; ++col) {
        if (mask.at(start_row, col) < kPerson) continue;  // the mask does not see the head here
        ++seen;
        int last_in = start_row;
        int gap = 0;
        for (int row = start_row - 1; row >= 0 && gap < kBackgroundRun; --row) {
            if (mask.at(row, col) >= kPerson) {
                last_in = row;
                gap = 0;
            } else {
                ++gap;
            }
        }
        if (gap < kBackgroundRun) {
            // The region's top reached inside the head: above the picture it is cut, within it
            // the mask does not separate the head from what is around it.
            (r.top < cut_below ? cut : open) += 1;
            continue;
        }
        // Where the mask crosses one half between the last person cell and the one above it.
        const float inside = mask.at(last_in, col), outside = mask.at(last_in - 1, col);
        const double t = (inside - kPerson) / static_cast<double>(inside - outside);
        const double y = y_of(last_in) - t * cell_h;
        if (y < cut_below) {
            ++cut;
        } else {
            tops.push_back(y);
        }
    }
    if (seen < 3) return measure;
    if (cut * 10 >= seen * 3) {
        measure.crown_cut = true;
        return measure;
    }
    if (open * 2 > seen || tops.size() < 3) return measure;
    std::sort(tops.begin(), tops.end());
    measure.crown_y = tops[static_cast<std::size_t>(kCrownQuantile * (tops.size() - 1))];
    return measure;
}

std::optional<BackgroundFacts> background_behind(std::span<const MeshPoint> mesh,
                                                 const RegionMask& mask, const Image& upright) {
    // Below this the mask is sure the cell is not the person: the soft edge about the hair and
    // the shoulders is left out, so that the spread is the background's own.
    constexpr float kBackground = 0.1F;
    constexpr std::size_t kMinCells = 200;
    const Region& r = mask.region;
    if (mesh.size() < mesh_point_count || mask.cols <= 0 || mask.rows <= 0 || r.width <= 0 ||
        r.height <= 0 || mask.person.size() != static_cast<std::size_t>(mask.cols) * mask.rows ||
        upright.width == 0 || upright.height == 0 ||
        (upright.channels != 1 && upright.channels != 3 && upright.channels != 4) ||
        upright.pixels.size() < std::size_t{upright.width} * upright.height * upright.channels) {
        return std::nullopt;
    }
    const double cell_w = r.width / mask.cols, cell_h = r.height / mask.rows;
    // Down to the eyes' outer corners: beside the head and above it, not the shoulders, which
    // the mask's edge and a collar would muddy.
    const double eyes_y = (mesh[33].y + mesh[263].y) / 2;
    const int last_row = std::min(mask.rows - 1, static_cast<int>(std::floor((eyes_y - r.top) / cell_h)));
    double sum = 0, sum_sq = 0;
    std::size_t cells = 0;
    for (int row = 0; row <= last_row; ++row) {
        const double y = r.top + (row + 0.5) * cell_h;
        if (y < 0 || y >= upright.height) continue;
        const std::size_t py = static_cast<std::size_t>(y);
        for (int col = 0; col < mask.cols; ++col) {
            if (mask.at(row, col) >= kBackground) continue;
            const double x = r.left + (col + 0.5) * cell_w;
            if (x < 0 || x >= upright.width) continue;
            const uint8_t* p =
                upright.pixels.data() +
                (py * upright.width + static_cast<std::size_t>(x)) * upright.channels;
            // Rec. 601 luma, as the JPEG's own Y.
            const double luma =
                upright.channels == 1 ? p[0] : 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
            sum += luma;
            sum_sq += luma * luma;
            ++cells;
        }
    }
    if (cells < kMinCells) return std::nullopt;
    const double mean = sum / static_cast<double>(cells);
    const double variance = std::max(0.0, sum_sq / static_cast<double>(cells) - mean * mean);
    return BackgroundFacts{mean, std::sqrt(variance), cells};
}

namespace {

Status load(std::optional<nn::Network>& network, std::span<const uint8_t> model) {
    if (network) return {};
    Result<nn::Network> loaded = nn::Network::load(model);
    if (!loaded) return std::move(loaded).error();
    network.emplace(std::move(loaded).value());
    return {};
}

}  // namespace

Result<HeadMeasure> find_head(HeadNetworks& networks, const Image& upright, const Box& box,
                              PointFx left_eye, PointFx right_eye) {
    if (Status s = load(networks.mesh, nn::face_mesh_model()); !s) return std::move(s).error();
    if (Status s = load(networks.segmenter, nn::segmenter_model()); !s) {
        return std::move(s).error();
    }
    const nn::PictureView view{upright.width, upright.height, upright.channels,
                               std::size_t{upright.width} * upright.channels,
                               upright.pixels.data()};
    const nn::FaceBox face{static_cast<double>(box.x), static_cast<double>(box.y),
                           static_cast<double>(box.w), static_cast<double>(box.h)};
    Result<nn::FaceMesh> found = nn::run_face_mesh(*networks.mesh, view, face,
                                                   {left_eye.x, left_eye.y},
                                                   {right_eye.x, right_eye.y});
    if (!found) return std::move(found).error();
    std::vector<MeshPoint> mesh(mesh_point_count);
    for (std::size_t i = 0; i < mesh_point_count; ++i) {
        mesh[i] = {found->points[i].x, found->points[i].y, found->points[i].z};
    }

    // The mask of a square about the head, on whole pixels (what lies outside the picture is
    // black to the segmenter, so a head cut by the top edge ends there).
    const Region wanted = fit_region(head_region(mesh), upright.width, upright.height);
    const nn::PixelRect rect{static_cast<int64_t>(std::floor(wanted.left)),
                             static_cast<int64_t>(std::floor(wanted.top)),
                             std::max<int64_t>(1, static_cast<int64_t>(std::ceil(wanted.width))),
                             std::max<int64_t>(1, static_cast<int64_t>(std::ceil(wanted.height)))};
    networks.segmenter_input.resize(nn::kSegmenterInputSize);
    if (Status s = nn::crop_for_segmenter(view, rect, networks.segmenter_input); !s) {
        return std::move(s).error();
    }
    Result<std::span<const float>> person = networks.segmenter->run(networks.segmenter_input);
    if (!person) return std::move(person).error();
    RegionMask mask;
    mask.region = Region{static_cast<double>(rect.x), static_cast<double>(rect.y),
                         static_cast<double>(rect.width), static_cast<double>(rect.height)};
    mask.cols = mask.rows = static_cast<int>(nn::kSegmenterSide);
    mask.person.assign(person->begin(), person->end());
    HeadMeasure measure = measure_head(mesh, found->presence_score, mask);
    if (measure.chin_y) measure.background = background_behind(mesh, mask, upright);
    return measure;
}

}  // namespace portrayer::img_proc
