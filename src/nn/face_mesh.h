// The face mesh around one face: its region of interest, the rotated 192x192 crop fed to the
// network, the 468 points mapped back to the picture, and the two-pass run that refines the region
// from the first pass's points. Also the person segmenter's input crop and the way back from its
// 256x256 mask to the picture. Everything here except run_face_mesh is pure arithmetic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error.h"

namespace portrayer::nn {

class Network;

// An 8-bit picture as its owner keeps it: 1 (gray), 3 (RGB) or 4 (RGBA) channels per pixel, rows
// `stride` bytes apart.
struct PictureView {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    std::size_t stride = 0;
    const std::uint8_t* pixels = nullptr;
};

// Picture coordinates in pixels: x to the right, y downwards, pixel (i, j) centred on (i, j).
struct Point2 {
    double x = 0, y = 0;
};
struct Point3 {
    double x = 0, y = 0, z = 0;  // z: depth in pixels, smaller is nearer the camera
};

// A face box of our detector, in picture pixels.
struct FaceBox {
    double x = 0, y = 0, width = 0, height = 0;
};

// The square the mesh network sees: centre, side and rotation (radians; positive when the eye on
// the picture's right is lower), in picture pixels.
struct FaceRoi {
    double cx = 0, cy = 0, side = 0, theta = 0;
};

inline constexpr std::size_t kMeshSide = 192;
inline constexpr std::size_t kMeshInputSize = kMeshSide * kMeshSide * 3;
inline constexpr std::size_t kMeshPoints = 468;
inline constexpr std::size_t kMeshOutputSize = kMeshPoints * 3;

// Mesh indices used here: the outer corners of the eye on the picture's left and on its right.
inline constexpr std::size_t kMeshLeftEyeOuter = 33;
inline constexpr std::size_t kMeshRightEyeOuter = 263;

using MeshPoints = std::array<Point3, kMeshPoints>;

// How a detector box becomes the first region: side = side_scale * the box's longer side (our boxes
// are square), centre = box centre moved down by shift_down * box width.
struct DetectionRoiRule {
    double side_scale = 1.6;
    double shift_down = 0.09;
};
// Our detector's boxes are tighter than the face the mesh wants around it: measured on the test
// faces, the region the mesh converges to is about 1.6 box widths and lies 0.09 widths lower.
inline constexpr DetectionRoiRule kOwnDetectorRule{1.6, 0.09};
// The mesh authors' rule for their own detector: 1.5 box widths, no shift.
inline constexpr DetectionRoiRule kMeshAuthorsRule{1.5, 0.0};

// The rotation that levels the line from `from` to `to`, in [-pi, pi).
double level_rotation(Point2 from, Point2 to);

// The first region from a detection: `left_eye` is the eye centre on the picture's left.
FaceRoi roi_from_detection(const FaceBox& box, Point2 left_eye, Point2 right_eye,
                           DetectionRoiRule rule = kOwnDetectorRule);

// The tracking rule: the centre of the points' bounding box (x and y), 1.5 times its longer side,
// rotation from the outer corner of the eye on the picture's left to the other one.
FaceRoi roi_from_landmarks(const MeshPoints& mesh);

// The picture point that tensor pixel (u, v) samples; (0, 0) is the region's corner.
Point2 roi_point(const FaceRoi& roi, double u, double v);

// Fills `out` (kMeshInputSize floats, 192x192 RGB, NHWC) with the region's crop: bilinear on the 8-bit
// picture with its border pixels repeated outside, rounded to 8 bits (halves up), then byte / 255.
// Gray pictures give R = G = B; alpha is dropped. Refuses a wrong-sized output or an empty picture.
Status crop_for_mesh(const PictureView& picture, const FaceRoi& roi, std::span<float> out);

// The network's 1404 raw values (x, y, z per point, in tensor pixels) as picture points.
MeshPoints map_landmarks(std::span<const float, kMeshOutputSize> raw, const FaceRoi& roi);

// The logistic of the presence logit. Whether a face is there is better decided on the logit
// itself (logit > 0), which is exact.
double presence_score(float logit);

struct FaceMesh {
    MeshPoints points{};
    float presence_logit = 0;
    double presence_score = 0;
    FaceRoi roi{};  // the region of the run that gave the points
};

// Two passes of the mesh network: on the region from the detection, then on the region its points
// give. `network` must be the face mesh.
Result<FaceMesh> run_face_mesh(Network& network, const PictureView& picture, const FaceBox& box,
                               Point2 left_eye, Point2 right_eye,
                               DetectionRoiRule rule = kOwnDetectorRule);

// The person segmenter sees a rectangle of the picture squeezed to 256x256 (the aspect ratio is not
// kept) and gives a 256x256 mask of the same rectangle.
inline constexpr std::size_t kSegmenterSide = 256;
inline constexpr std::size_t kSegmenterInputSize = kSegmenterSide * kSegmenterSide * 3;
inline constexpr std::size_t kSegmenterMaskSize = kSegmenterSide * kSegmenterSide;

// A rectangle of whole picture pixels; it may reach past the picture.
struct PixelRect {
    std::int64_t x = 0, y = 0;
    std::int64_t width = 0, height = 0;
};

// Fills `out` (kSegmenterInputSize floats, 256x256 RGB, NHWC): each tensor pixel is the mean of the
// rectangle's area it covers (pixels outside the picture count as black), rounded to 8 bits
// (halves up), then byte / 255. Gray as R = G = B, alpha dropped. Refuses an empty rectangle.
Status crop_for_segmenter(const PictureView& picture, const PixelRect& region, std::span<float> out);

// The mask's value at picture point (x, y) for the region it was made from: bilinear over the
// mask's pixel centres, held at its edges; 0 (background) outside the region.
float mask_value_at(std::span<const float> mask, const PixelRect& region, double x, double y);

}  // namespace portrayer::nn
