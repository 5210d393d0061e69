// The review thumbnail: the whole upright picture, small, with the chosen face, the crop frame and
// the other faces drawn on it, so that a reviewer sees at a glance what the crop was cut from.
// Made by the image worker while the decoded picture is in memory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "img_proc/codec.h"
#include "img_proc/orientation.h"
#include "platform/error.h"

namespace portrayer::img_proc {

// The thumbnail's longer side; a smaller picture keeps its size.
inline constexpr uint32_t kThumbnailLongSide = 320;
inline constexpr int kThumbnailQuality = 85;

// A box in whole pixels of the upright picture, as the pipeline's log lines show it.
struct Box {
    int64_t x = 0;
    int64_t y = 0;
    int64_t w = 0;
    int64_t h = 0;
    bool operator==(const Box&) const = default;
};

struct PixelSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

// The thumbnail's size for a width x height picture: the longer side long_side (or the picture's
// own size when that is smaller), the other in proportion, never below 1.
PixelSize thumbnail_size(uint32_t width, uint32_t height, uint32_t long_side = kThumbnailLongSide);

struct Rgb {
    uint8_t r, g, b;
};
inline constexpr Rgb kChosenColour{0, 230, 0};       // the chosen face and the frame
inline constexpr Rgb kOtherFaceColour{255, 0, 255};  // faces found but not chosen
inline constexpr Rgb kLandmarkColour{255, 64, 0};    // the chosen face's five points

// A position in pixels of the upright picture (its left edge at 0).
struct PointFx {
    double x = 0;
    double y = 0;
    bool operator==(const PointFx&) const = default;
};

// Draws the outline of `box` (in pixels of a picture `scale_x` and `scale_y` times as large) onto
// an RGBA picture, `thickness` pixels wide inside the box's edges; what lies outside the picture
// is left out.
void draw_outline(Image& rgba, const Box& box, double scale_x, double scale_y, Rgb colour,
                  uint32_t thickness);

// A straight line `thickness` pixels wide from a to b (in pixels of a picture `scale_x` and
// `scale_y` times as large) onto an RGBA picture; what lies outside the picture is left out.
void draw_line(Image& rgba, PointFx a, PointFx b, double scale_x, double scale_y, Rgb colour,
               uint32_t thickness);

// Marks drawn besides the boxes: the chosen face's five points, and a frame turned to level the
// eyes (its four corners in order round the frame), drawn in place of the upright frame.
struct ThumbnailMarks {
    std::vector<PointFx> points;
    std::optional<std::array<PointFx, 4>> turned_frame;
    // The head's crown and chin, drawn as short level lines across the face's width.
    std::vector<std::array<PointFx, 2>> head_lines;
    bool operator==(const ThumbnailMarks&) const = default;
};

// The thumbnail of a decoded picture stored in `orientation`: shrunk by an area average (a picture
// that fits is taken as it is), turned upright, the other faces outlined in kOtherFaceColour, then
// the chosen face and the frame in kChosenColour and the points in kLandmarkColour, encoded as JPEG.
// Boxes are in pixels of the upright picture.
struct Thumbnail {
    std::vector<uint8_t> jpeg;
    PixelSize size;
    bool operator==(const Thumbnail&) const = default;
};
Result<Thumbnail> make_thumbnail(const Image& stored, Orientation orientation,
                                 std::span<const Box> faces, std::optional<size_t> chosen,
                                 const std::optional<Box>& frame, const ThumbnailMarks& marks = {});

}  // namespace portrayer::img_proc
