// The whole head of one face: the crown (the top of the head with its hair, where the hair mass
// ends against the background) and the chin (the lowest point of the chin's outline on the face's
// midline), in picture pixels of the upright picture. The chin comes from the face mesh, the crown
// from the person mask of a region about the head, walked up from the forehead. Pure computation:
// the networks are run by the caller.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "img_proc/codec.h"
#include "img_proc/thumbnail.h"
#include "nn/face_mesh.h"
#include "nn/network.h"
#include "platform/error.h"

namespace portrayer::img_proc {

inline constexpr std::size_t mesh_point_count = 468;
// Landmarks of the mesh that the measure reads: the top of the face outline (below the hairline),
// the chin, and the outline's points at the cheeks.
inline constexpr std::size_t mesh_forehead = 10, mesh_chin = 152, mesh_cheek_left = 234,
                             mesh_cheek_right = 454;
// Below this presence score the mesh is not taken as a face: nothing is measured.
inline constexpr double min_mesh_presence = 0.5;

struct MeshPoint {
    double x = 0, y = 0, z = 0;
    bool operator==(const MeshPoint&) const = default;
};

// A rectangle of the picture in pixels; it may reach beyond the picture's edges.
struct Region {
    double left = 0, top = 0, width = 0, height = 0;
    bool operator==(const Region&) const = default;
};

// The person mask over a region: `rows` × `cols` probabilities, row 0 at the region's top, each
// cell covering an equal part of the region (its value stands for the cell's centre).
struct RegionMask {
    Region region;
    int cols = 0, rows = 0;
    std::vector<float> person;
    float at(int row, int col) const { return person[static_cast<std::size_t>(row) * cols + col]; }
};

// The background beside and above the head, from the cells of the head's region that the person
// mask leaves out: its mean luminance (0 to 255) and that luminance's standard deviation.
struct BackgroundFacts {
    double mean = 0;
    double spread = 0;
    std::size_t cells = 0;  // mask cells read
    bool operator==(const BackgroundFacts&) const = default;
};

struct HeadMeasure {
    std::optional<double> crown_y;  // none when it is cut off or cannot be told
    std::optional<double> chin_y;
    bool crown_cut = false;  // the head goes on above the picture's top edge
    std::vector<MeshPoint> mesh = {};  // 468 points in picture pixels; empty when not run
    double presence = 0;          // the mesh's face-presence score, 0 to 1
    // None when too little background shows in the region (or no picture was read).
    std::optional<BackgroundFacts> background = {};
    bool operator==(const HeadMeasure&) const = default;
};

// The square region to segment for a face: about three times the height of the mesh's face
// (forehead to chin), the face in its lower middle, so that hair standing high is inside it.
Region head_region(std::span<const MeshPoint> mesh);

// The region moved (not resized) to lie within a picture of this size where it fits: the
// segmenter reads what lies outside as black, which it may take for dark hair.
Region fit_region(Region region, double width, double height);

// The crown and chin of the face the mesh covers, from the mask of head_region(mesh). A mesh whose
// presence is below min_mesh_presence gives neither; a mask that does not see the head at the
// forehead, or that does not end before the region's top, gives no crown.
HeadMeasure measure_head(std::span<const MeshPoint> mesh, double presence,
                         const RegionMask& mask);

// The background about the head in `mask` (the mask of head_region(mesh) over `upright`): the
// cells the mask leaves out (below 0.1) from the region's top down to the eyes, inside the
// picture, each read at its centre's pixel. None when fewer than 200 such cells show.
std::optional<BackgroundFacts> background_behind(std::span<const MeshPoint> mesh,
                                                 const RegionMask& mask, const Image& upright);

// The two networks a worker runs for head measures, loaded on its first head, and their input.
struct HeadNetworks {
    std::optional<nn::Network> mesh;
    std::optional<nn::Network> segmenter;
    std::vector<float> segmenter_input;
};

// The head of the face `box` (eye centres `left_eye`, the one on the picture's left, and
// `right_eye`) on an upright picture (1, 3 or 4 channels): the face mesh in two passes, then the
// person mask of head_region, then measure_head. Fails only when a network cannot be loaded or
// run.
Result<HeadMeasure> find_head(HeadNetworks& networks, const Image& upright, const Box& box,
                              PointFx left_eye, PointFx right_eye);

}  // namespace portrayer::img_proc
